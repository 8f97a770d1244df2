#pragma once
// The Modbus Server (Slave) Simulator window: a view over the four tables by function code,
// editing of single values, a CONNECT / DISCONNECT button (and F2) that starts or stops the
// server, and a status line with the link, the read counters and the TCP clients.

#include "tools/panel_slave_simulator_datastore.h"
#include "tools/panel_slave_simulator_dialog.h"

#include <QAbstractTableModel>
#include <QDialog>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QMainWindow>
#include <QPair>
#include <QWidget>

#include <array>
#include <memory>

class QApplication;
class QComboBox;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTableView;
class QThread;
class QTimer;
class QVBoxLayout;

// The simulator process's look: Fusion, the program's light palette (without its link
// colour) and the three-rule application style sheet.
void apply_palette(QApplication& app);

struct FcColors {
    const char* tab;
    const char* bg;
    const char* hover;
    const char* border;
};
// Function codes 1..4 at indexes 0..3.
extern const std::array<FcColors, 4> FC_COLORS;

// One row per view row; the Value texts are set in one go at each refresh.
class SimTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;

    void rebuild(int fc, int start, int length);
    // Value texts of every row; `on` marks the rows of a bit table that are set.
    void set_values(const QStringList& texts, const QList<bool>& on);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    int _fc = FC_DI;
    int _start = 1;
    QStringList _texts;
    QList<bool> _on;
};

class EditValueDialog : public QDialog {
    Q_OBJECT
public:
    EditValueDialog(QWidget* parent, int fc, int address, int current_value);
    // Bits: 1 when ON is checked. Registers: the typed integer literal clamped to
    // 0..65535; a text that does not read as one gives 0.
    int get_value() const;

    QRadioButton* on_radio = nullptr;
    QRadioButton* off_radio = nullptr;
    QLineEdit* value_edit = nullptr;

private:
    int _fc;
};

class SlaveSimulatorPanel : public QWidget {
    Q_OBJECT
public:
    explicit SlaveSimulatorPanel(QWidget* parent = nullptr);
    ~SlaveSimulatorPanel() override;

    // Stops the timers and any server run, waiting for its thread at most SERVER_WAIT_MS.
    void shut_down();

    int _get_reg_count_needed() const;
    QString _addr_display(int address) const;
    static QString _get_local_ip();
    QString _build_online_status_text() const;

    static QString _btn_blue();
    static QString _btn_red();
    static QString _fc_tab_active(int fc);
    static QString _fc_tab_inactive();

    static constexpr int SERVER_WAIT_MS = 2000;
    static constexpr int REFRESH_MS = 500;
    // The read counter is shown at most this often, and this long after the read at the latest.
    static constexpr int COUNT_SHOW_MS = 50;

    std::shared_ptr<SimDatastore> datastore;
    QThread* _server_thread = nullptr;
    ServerWorker* _worker = nullptr;
    bool running = false;
    bool starting = false;
    bool stopping = false;
    bool server_failed = false;
    QList<QPair<QString, int>> connected_clients;
    QString last_remote_address = QStringLiteral("--");
    qint64 rx_count = 0;
    qint64 tx_count = 0;
    // The map written to the settings file: the stored one as read until a dialog is
    // accepted, then the accepted one.
    QJsonObject _conn;
    // The map that seeds the next dialog: _conn with what the dialog cannot show replaced.
    QJsonObject _dialog_conn;
    // The parameters of the run that was started last.
    SimConnParams _params;
    FcSettingsTable _fc_settings;
    int current_fc = FC_DI;
    int view_start = 1;
    int view_length = 10;
    QString view_data_type;
    QTimer* _display_timer = nullptr;
    QTimer* _status_timer = nullptr;
    QTimer* _count_timer = nullptr;  // single shot: shows the read counter the worker keeps

    QPushButton* connect_btn = nullptr;
    std::array<QPushButton*, 4> fc_tabs{};
    QSpinBox* start_spin = nullptr;
    QSpinBox* length_spin = nullptr;
    QLabel* data_type_label = nullptr;
    QComboBox* data_type_combo = nullptr;
    QTableView* table = nullptr;
    SimTableModel* model = nullptr;
    QLabel* status_label = nullptr;

public slots:
    void _on_connect_clicked();
    void _refresh_table();
    void _on_cell_double_clicked(int row, int col);

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    void _on_server_started();
    void _on_server_stopped();
    void _on_server_error(const QString& text);
    void _on_client_connected(const QString& address, int port);
    void _on_client_lost(const QString& address, int port);
    void _on_request_counted();
    void _show_read_count();
    void _update_client_status();

private:
    void _build_ui();
    // The parts of the screen, top to bottom, then the signals of the view's controls.
    QHBoxLayout* _build_title_row();
    QGroupBox* _build_view_settings();
    QHBoxLayout* _build_table_tabs(QGroupBox* group);
    QHBoxLayout* _build_view_controls(QGroupBox* group);
    QTableView* _build_table();
    QVBoxLayout* _build_footer();
    void _connect_view_controls();
    void _on_settings_changed(int fc);
    // The view takes the current function code's stored settings.
    void _take_view_settings();
    void _on_data_type_changed();
    void _style_tabs();
    void _show_data_type_row();
    void _rebuild_table_model();
    void _save_prefs();
    void _start_server();
    void _stop_server();
    void _finish_server_thread();
    void _set_button(const QString& text, int width, const QString& style, bool enabled);
    void _set_status(const QString& text, const QString& style);
    void _end_of_run_reset();

    // The local address as last looked up; the lookup reads every network interface, so the
    // status line takes it at most once per refresh period.
    QString _local_ip_for_status() const;
    mutable QString _local_ip;
    mutable QElapsedTimer _local_ip_age;

    // Signals of a run that is no longer the current one are ignored.
    int _run_id = 0;
};

class SlaveSimulatorWindow : public QMainWindow {
    Q_OBJECT
public:
    static const QString WINDOW_TITLE;

    SlaveSimulatorWindow();
    SlaveSimulatorPanel* panel() const { return _panel; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    SlaveSimulatorPanel* _panel;
};
