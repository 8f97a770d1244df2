#pragma once
// The 2AO module: two 0-20 mA current outputs, set as raw counts (holding 40001-40002) or as
// float values (40021-40024), with their offsets, gains and the client (master) mode block,
// which the panel reads and writes itself on the UI thread.

#include "panels/common/screen_pieces/comm_settings_block.h"
#include "panels/common/screen_pieces/master_mode_dialog.h"
#include "panels/common/features/panel_cm_multifuction_ai_dialogs.h"
#include "panels/common/framework/panel_common_analog.h"
#include "panels/common/framework/worker_pair.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <array>
#include <optional>
#include <variant>

class FixedFloatValidator;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QIntValidator;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QVBoxLayout;

// One poll's answer: AO1 and AO2 (whole counts in integer mode, floats in float mode), and the
// mode the read was made in.
struct Ao2Values {
    std::array<std::optional<double>, 2> ao_values;
    bool use_float = false;
};

class AO2Worker : public ModbusWorker {
    Q_OBJECT
public:
    static constexpr int REG_AO1 = 40001;
    static constexpr int REG_AO2 = 40002;
    static constexpr int REG_AO_FLOAT_START = 40021;

    void configure(ModbusClientPtr client, int unit_id = 1) { configure_link(std::move(client), unit_id); }

    // A float32 of two registers, low word first, taken as it is: no plausibility test, no word
    // swap, NaN and infinity patterns kept.
    static double _decode_float(quint16 low, quint16 high);
    // {low word, high word}; empty when the value is not finite or beyond single precision.
    static std::optional<std::array<quint16, 2>> _encode_float_words(double value);
    static int _get_offset(int shown_number) { return shown_number - 40001; }

public slots:
    void set_float_mode(bool use_float) { _use_float = use_float; }
    void poll();
    // `value` is a whole count in integer mode and a float in float mode.
    void write_ao(int channel, double value);

signals:
    void data_ready(const Ao2Values& values);
    void comm_error(const QString& text);
    void write_complete(int channel, bool success);

private:
    bool _use_float = false;  // worker thread only
};

class AO2DataTypeDialog : public DataTypeDialog {
public:
    AO2DataTypeDialog(QWidget* parent, bool is_float);
};

class AO2MasterModeConfigDialog : public MasterModeConfigDialog {
public:
    AO2MasterModeConfigDialog(QWidget* parent, MasterModeAccess& panel);
};

class AO2Panel;

// Offset and gain of both outputs, read and written through the panel's configuration access
// while the dialog waits.
class AO2CalibrationConfigDialog : public CalibrationDialogBase {
    Q_OBJECT
public:
    explicit AO2CalibrationConfigDialog(AO2Panel& panel);

    void _read_once();
    void _write_clicked() override;

protected:
    QList<QMetaObject::Connection> _make_subscriptions() override { return {}; }
    // Every opening asks for the module's values: what was typed and not written gives way.
    void _rearm(bool) override {
        _drop_user_edits();
        _read_once();
    }

private:
    AO2Panel& _panel;
};

class AO2Panel : public WorkerPairHolder<AnalogPanelBase, AO2Worker>, public MasterModeAccess {
    Q_OBJECT
public:
    static constexpr int MODULE_UID = 11;
    static constexpr int AO_RAW_MIN = 0;
    static constexpr int AO_RAW_MAX = 20000;
    static constexpr int AO_FLOAT_DECIMALS = 8;
    static constexpr int CHANNELS = 2;
    static constexpr int REG_OFFSET = 40901;
    static constexpr int REG_GAIN = 40921;
    static constexpr int REG_MASTER_MODE = 40991;

    explicit AO2Panel(QWidget* parent = nullptr);
    ~AO2Panel() override;

    QTimer* main_poll_timer() const override { return poll_timer; }
    bool first_poll_at_first_tick() const override { return true; }
    bool has_io_updated_signal() const override { return false; }

    AO2Worker* _worker() const { return _pair.worker(); }
    QThread* _thread() const { return _pair.thread(); }

    // Configuration access, on the UI thread with polling paused around each call. A read gives
    // its values or the failure text; a write nothing or the failure text.
    template <class T>
    struct Result {
        std::optional<T> value;
        QString error;
    };
    Result<QList<int>> read_offset_config();
    std::optional<QString> write_offset_config(const QList<int>& values);
    Result<QList<double>> read_gain_config();
    std::optional<QString> write_gain_config(const QList<double>& values);
    ReadResult read_master_mode_config() override;
    std::optional<QString> write_master_mode_config(const MasterModeConfig& config) override;

    void _pause_poll();
    void _resume_poll();

    // Buttons and keys.
    void _trigger_poll();
    void _on_write_click(int channel);
    void _open_data_type();
    bool _dialog_precheck();
    AO2CalibrationConfigDialog* _open_calibration_dialog();
    MasterModeConfigDialog* _open_master_mode_dialog();

    struct ChannelWidgets {
        QLabel* channel_label = nullptr;
        QLabel* current_val = nullptr;
        QLineEdit* input_edit = nullptr;
        // Made once with the field, as every attach refreshes the texts by data type; the data
        // type picks the one the field uses.
        QIntValidator* int_validator = nullptr;
        FixedFloatValidator* float_validator = nullptr;
        QPushButton* write_btn = nullptr;
        QLabel* status = nullptr;
        QString status_background;  // the one _set_pill gave the status pill last
    };
    std::array<ChannelWidgets, CHANNELS> ao_widgets;
    QLabel* scale_note_label = nullptr;
    QLabel* status_label = nullptr;
    QTimer* poll_timer = nullptr;
    CommSettingsBlock* comm_settings = nullptr;
    QList<QPushButton*> buttons;

    bool is_float_mode = false;
    // Each channel's last value write.
    std::array<SentWrite, CHANNELS> _channel_writes;
    QPointer<AO2CalibrationConfigDialog> _calibration_dialog;
    QPointer<MasterModeConfigDialog> _master_mode_dialog;

signals:
    void _sig_poll();
    void _sig_write(int channel, double value);
    void _sig_set_float_mode(bool use_float);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

    void start_worker() override;
    void configure_worker() override;
    // No poll now: the first read goes out at the first tick.
    void on_attached() override { _refresh_display_mode_ui(); }
    void on_detached() override;
    void on_refreshed() override { _trigger_poll(); }
    // Every good read leaves comm-down and reports it.
    CommDownPolicy comm_down_policy() const override {
        return {.every_error_resets = false, .good_read_reports_ok = true, .recovery_reports_ok = false};
    }
    // The pause ends; the error pill and every channel "TIME-OUT".
    void on_comm_down() override;

private:
    void _build_screen();
    // The parts of the screen, top to bottom: the brand and title, the output rows in their
    // box, the scale note, the dialog buttons, and the footer strip with the hidden pill.
    QVBoxLayout* _build_header();
    QFrame* _build_output_box();
    QHBoxLayout* _build_output_row(int ch, const QString& edit_style);
    QLabel* _build_scale_note();
    QGridLayout* _build_dialog_buttons();
    QFrame* _build_footer();
    void _refresh_display_mode_ui();
    void _update_ui_data(const Ao2Values& values);
    // The write of `value` to `channel` ended: taken, the readout shows the value written, and
    // the field too unless the user typed in it since the send. Polling resumes once no write is
    // out.
    void _on_write_ended(int channel, double value, const WriteResult& result);
    void _set_pill(int channel, const QString& text, const QString& background);
    // The channel's current value, with the value boxes fitted to it.
    void _show_current(int channel, const QString& text);
    QString _value_text(double value, bool use_float) const;

    // One request each, to the shown register number; the failure text or nothing.
    struct Regs {
        QVector<quint16> registers;
        QString error;
    };
    Regs _read_regs(int number, int count);
    std::optional<QString> _write_reg(int number, int value);
    std::optional<QString> _write_regs(int number, const QList<int>& values);
    // Runs `access` with polling paused, then resumes it.
    template <class Access>
    auto _paused(Access&& access);
};
