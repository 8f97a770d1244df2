#pragma once
// The Modbus Test Station: a generic master that reads any table of the current device,
// once or by polling, shows registers in the chosen display type, writes holding
// registers by editing their cells, toggles single coils and forces runs of coils.
//
// Every request is made by TestStationWorker on a thread of its own; the panel reaches it
// through queued signals only (plus the field-setting configure() and stop()).

#include "panels/common/framework/module_panel.h"
#include "panels/common/framework/worker_pair.h"
#include "platform/modbus_client.h"

#include <QDialog>
#include <QLineEdit>
#include <QList>
#include <QMap>
#include <QSet>
#include <QStyledItemDelegate>

#include <functional>
#include <mutex>
#include <optional>

class QFormLayout;
class QGroupBox;
class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTableWidget;
class QTableWidgetItem;
class QVBoxLayout;

class TestStationWorker : public ModbusWorker {
    Q_OBJECT
public:
    // Same text for a time-out and for an exception answer: the user's next step is the same.
    static const QString NO_RESPONSE_TEXT;

    TestStationWorker() = default;

    // Called from the UI thread; only sets fields. A request under way keeps the values it
    // started with.
    void configure(ModbusClientPtr client, int unit_id, int func_code, int address, int length);

    // The user's 1-based address as the protocol's 0-based one (0 and below give 0).
    static int _to_client_addr(int ref) { return ref <= 0 ? 0 : ref - 1; }

public slots:
    void reset() { _stop = false; }
    // A timer poll: frees poll_request when it ends, whatever the outcome.
    void poll();
    // A read the user asked for; independent of the timer's outstanding poll.
    void read_once();
    void write_single_register(int address, int value);
    void write_multiple_registers(int address, const QList<int>& values);
    void write_single_coil(int address, bool state);
    void write_multiple_coils(int address, const QList<bool>& values);

signals:
    // Coils and discrete inputs as 0/1, registers as 0..65535; exactly `length` items.
    void data_ready(const QList<int>& values);
    void comm_error(const QString& text);
    void timing_ready(double ms);
    void write_success(const QString& text);

private:
    struct Request {
        int func_code = 2;
        int address = 0;
        int length = 10;
    };
    Request request() const;
    // One read of the request; a poll passes its claim, freed once the answer is in.
    void read(OutstandingRequest::Release* poll_claim = nullptr);
    // What tells the four writes apart.
    struct WriteSpec {
        QString failed;         // "... failed at address N", without the full stop
        QString raised_prefix;  // put before the client's own text
        int count;              // values written; 0 is refused before anything goes out
        std::function<ModbusReply(ModbusClient&, int unit_id)> request;
        std::function<QString(const QString& elapsed_ms)> success;
    };
    // Makes the request and sends its outcome: a failure text, or the success text and the time.
    void run_write(const WriteSpec& spec);

    mutable std::mutex _request_mutex;
    Request _request;
};

// The Value column's editor: opens with a cursor and no selected text.
class NoSelectLineEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit NoSelectLineEdit(QWidget* parent = nullptr);

protected:
    void focusInEvent(QFocusEvent* event) override;
};

class ValueDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void destroyEditor(QWidget* editor, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

signals:
    void editing_started(int row) const;
    void editing_finished(int row) const;
};

// Parts of the tools' small ON/OFF dialogs (this one and the simulator's value editor).
struct OnOffChoice {
    QRadioButton* on;
    QRadioButton* off;
};
// A "Value:" row of two exclusive radio buttons, `on` checked when `checked_on`.
OnOffChoice add_on_off_row(QDialog* dialog, QFormLayout* form, const QString& on_text, const QString& off_text,
                           bool checked_on);
// The form above an OK / Cancel box that accepts or rejects the dialog.
void finish_ok_cancel_dialog(QDialog* dialog, QFormLayout* form);

class ForceCoilDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int MAX_COILS = 1968;  // the most one FC 15 request carries

    explicit ForceCoilDialog(QWidget* parent = nullptr, int default_address = 1, int default_count = 1);

    struct Values {
        int address;
        int count;
        bool on;
    };
    Values get_values() const;

    QSpinBox* address_spin = nullptr;
    QSpinBox* count_spin = nullptr;
    QRadioButton* on_radio = nullptr;
    QRadioButton* off_radio = nullptr;
};

class TestStationPanel : public ModulePanel {
    Q_OBJECT
public:
    explicit TestStationPanel(QWidget* parent = nullptr);
    ~TestStationPanel() override;

    void attach_client(ModbusClientPtr client, int unit_id, const QString& mode, int poll_ms) override;
    void detach_client() override;
    bool refresh(ModbusClientPtr client, int unit_id, const QString& mode, int poll_ms) override;

    QTimer* main_poll_timer() const override { return timer; }
    QThread* worker_thread() const override { return _pair.thread(); }
    bool comm_down() const override { return _comm_down; }
    void shutdown_worker_fast(int wait_ms) override;
    void clear_client_for_retry() override;

    int _get_reg_count_needed() const;

    // The panel's state, read by the main window and by tests.
    ModbusClientPtr client;
    bool connected = false;
    int unit_id = 1;
    int func_code = 2;
    int address = 1;
    int length = 10;
    QString data_type;
    bool _comm_down = false;
    bool _write_in_progress = false;
    int _consecutive_errors = 0;
    int _error_threshold = 1;
    int _poll_ms = DEFAULT_POLL_MS;
    bool _polling_enabled = false;
    bool _polling_was_enabled_before_fault = false;
    bool _single_read_pending = false;
    bool _refresh_once_after_reg_write = false;
    bool _coil_write_warned_for_func = false;
    std::optional<int> _editing_row;
    QMap<int, QString> _last_values;
    QSet<int> _bold_rows;
    QTimer* timer = nullptr;
    WorkerPair<TestStationWorker> _pair;

    static constexpr int DEFAULT_POLL_MS = 500;
    static constexpr int MIN_POLL_MS = 50;
    static constexpr int VALUE_COL = 2;

    QComboBox* func_combo = nullptr;
    QSpinBox* addr_spin = nullptr;
    QSpinBox* len_spin = nullptr;
    QLabel* data_type_label = nullptr;
    QComboBox* data_type_combo = nullptr;
    QPushButton* read_once_btn = nullptr;
    QPushButton* start_poll_btn = nullptr;
    QPushButton* stop_poll_btn = nullptr;
    QPushButton* force_coils_btn = nullptr;
    QTableWidget* table = nullptr;
    ValueDelegate* value_delegate = nullptr;
    QLabel* status_label = nullptr;
    QLabel* timing_label = nullptr;

signals:
    void _sig_poll();
    void _sig_read_once();
    void _sig_write_reg(int address, int value);
    void _sig_write_regs(int address, const QList<int>& values);
    void _sig_write_coil(int address, bool state);
    void _sig_write_coils(int address, const QList<bool>& values);
    void _sig_reset();

public slots:
    void _start_poll();
    void _stop_poll();
    void _read_once();
    void _request_poll();
    void _toggle_coil_row(int row);
    void _open_force_coils_dialog();

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    void _apply_data(const QList<int>& values);
    void _on_comm_error(const QString& msg);
    void _on_timing(double ms);
    void _on_write_success(const QString& text);
    void _on_settings_changed();
    void _on_data_type_changed();
    void _on_item_changed(QTableWidgetItem* item);
    void _on_selection_changed();

private:
    void _build_ui();
    // The parts of the screen, top to bottom, then the signals of its controls.
    QVBoxLayout* _build_scroll_content();
    QVBoxLayout* _build_header(QWidget* content);
    QGroupBox* _build_request_settings(QWidget* content);
    QTableWidget* _build_table(QWidget* content);
    QVBoxLayout* _build_footer(QWidget* content);
    void _connect_controls();
    // Binds client and unit id, clears the failure state and readies the worker pair.
    void _take_link(ModbusClientPtr new_client, int new_unit_id, int poll_ms);
    void _ensure_worker();
    void _configure_worker();
    void _rebuild_table_model();
    void _set_all_values(const QString& text);
    void _set_value_cell(int row, const QString& text, bool highlighted);
    void _restore_cell(QTableWidgetItem* item);
    void _send_write_marks();
    bool _can_write() const { return connected && !_comm_down && _pair.exists(); }
    bool _refuse_when_busy();
    void _set_poll_buttons(bool polling);
    void _set_status_offline();
    void _set_status_online();
    void _set_status_failed();
    void _show_data_type_row();
};
