#pragma once
// What the analog-input module panels (4CH 0-20mA, 4CH 0-10V, 8CH 0-20mA, voltage & current)
// share: the panel that drives the analog-input worker through the panel protocol, with the
// analog-input feature, the communication-settings block and, on two modules, the client
// (master) mode access. Each module declares its traits; the voltage & current panel also
// replaces a few operations.

#include "panels/common/screen_pieces/comm_settings_block.h"
#include "panels/common/screen_pieces/master_mode_dialog.h"
#include "panels/common/features/panel_cm_multifuction_ai.h"
#include "panels/common/features/panel_cm_multifuction_ai_dialogs.h"
#include "panels/common/features/panel_cm_multifuction_ai_worker.h"
#include "panels/common/framework/panel_common_analog.h"
#include "panels/common/framework/worker_pair.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <optional>

class QCloseEvent;
class QGridLayout;
class QHBoxLayout;
class QGroupBox;
class QLabel;
class QPushButton;
class QTimer;

// The module's own dialogs, made by the panel at their opening.
using DataTypeDialogFactory = DataTypeDialog* (*)(QWidget* parent, bool is_float);
using AlarmDialogFactory = AlarmConfigDialog* (*)(QWidget* parent, AlarmConfigSource& source);
using MasterModeDialogFactory = MasterModeConfigDialog* (*)(QWidget* parent, MasterModeAccess& panel);

template <class Dialog>
DataTypeDialog* make_data_type_dialog_of(QWidget* parent, bool is_float) {
    return new Dialog(parent, is_float);
}
template <class Dialog>
AlarmConfigDialog* make_alarm_dialog_of(QWidget* parent, AlarmConfigSource& source) {
    return new Dialog(parent, source);
}
template <class Dialog>
MasterModeConfigDialog* make_master_mode_dialog_of(QWidget* parent, MasterModeAccess& panel) {
    return new Dialog(parent, panel);
}

// The analog-input modules' data type chooser with the module's channel count and the note on
// its raw unit; the alarm editor of a module with signed 16-bit limits.
DataTypeDialogTexts analog_data_type_texts(int channels, const QString& note);
AlarmConfigDialogSpec analog_alarm_spec(int channels, int height);

// What one analog-input module does differently at its panel.
struct AiPanelTraits {
    int channels;
    int module_uid;
    QString thread_name;
    QString brand;        // the line above the title banner
    QString title;        // the title banner's base text
    QString group_title;  // the channel group box
    int row_height;
    // The calibration dialog's gain calculator maximum raw value, where the module sets one.
    std::optional<double> gain_calc_raw{};
    DataTypeDialogFactory data_type_dialog;
    AlarmDialogFactory alarm_dialog;
    // The client (master) mode button and dialog; none on modules without the block.
    MasterModeDialogFactory master_mode_dialog = nullptr;
    std::optional<int> AI_MASTER_MODE_ADDR{};
    // The button row puts the client (master) mode before the communication settings.
    bool master_mode_button_first = false;
    CommSettingsForm comm_form = CommSettingsForm::guarded;
    // The timing pill in a footer with whole milliseconds, and the online mark that skips
    // restyling while already online for the same unit id; otherwise both pills stay hidden.
    bool footer_and_online_mark = false;
    // The communication-settings address timer stops at the start of attach; otherwise at
    // detach and close.
    bool address_timer_stops_at_attach = false;
};

// An analog-input module panel.
class AiModulePanel : public AnalogPanelBase, public AiHost, public MasterModeAccess, public AiFeatureKeys {
    Q_OBJECT
public:

    // stop_polling and pause_polling, start_polling and resume_polling do the same.
    bool stop_polling() override { return pause_polling(); }
    bool pause_polling() override;
    bool start_polling() override { return resume_polling(); }
    bool resume_polling() override;
    QTimer* main_poll_timer() const override { return poll_timer; }

    // AiHost.
    analog_input_panel& ai_feature() override { return *ai; }
    QWidget* ai_host_widget() override { return this; }
    AiRegisterMap ai_register_map() const override { return feature_register_map(); }
    bool ai_connected() const override { return connected; }
    bool ai_comm_down() const override { return _comm_down; }
    bool ai_has_worker() const override { return worker_pair().exists(); }
    void _set_online() override;
    std::optional<double> _cm_gain_calc_raw() const override { return _traits.gain_calc_raw; }
    // Not connected ("Device not connected.") is refused first, then comm-down.
    bool ai_dialog_precheck() override { return _dialog_precheck(); }
    AlarmConfigDialog* make_alarm_config_dialog(QWidget* parent, AlarmConfigSource& source) override;
    DataTypeDialog* make_data_type_dialog(QWidget* parent, bool is_float) override;

    // The client (master) mode block, on the UI thread with polling paused around each call.
    ReadResult read_master_mode_config() override;
    std::optional<QString> write_master_mode_config(const MasterModeConfig& config) override;

    const AiPanelTraits& traits() const { return _traits; }
    AiModbusWorker* _worker() const { return static_cast<AiModbusWorker*>(worker_pair().base_worker()); }
    QThread* _thread() const { return worker_pair().thread(); }

    bool _dialog_precheck();
    void _set_offline();
    void _request_poll();

    // Openers of the buttons.
    virtual void _open_config_dialog();
    virtual void _open_alarm_config_dialog();
    virtual void _open_ai_latched_alarm_status_dialog();
    virtual void _open_master_mode_dialog();
    void _open_data_type();

    analog_input_panel* ai = nullptr;
    CommSettingsBlock* comm_settings = nullptr;
    QTimer* poll_timer = nullptr;
    QLabel* status_label = nullptr;
    TimingPill* timing_label = nullptr;
    QPointer<MasterModeConfigDialog> _master_mode_dialog;
    bool _is_online = false;
    int _last_uid = -1;

signals:
    void _sig_poll();

public slots:
    void _on_analog(const QList<double>& values);
    void _on_ai_alarm_status(const QList<bool>& bits);
    // Every answer of the worker's writes: once no other write is out, the stored copies are
    // read again if one of the writes answered since the last such read was taken.
    void _on_write_done(bool ok, const QString& text);
    void _update_timing_text(double ms);

protected:
    AiModulePanel(QWidget* parent, AiPanelTraits traits);

    // The module's pair (build_worker_pair), wired to the panel and the analog feature.
    void start_worker() override;
    void configure_worker() override;
    // Pending calibration writes are forgotten before the worker serves the new link.
    void on_attaching() override;
    // Channel names, online look and the stored configuration reads, then the first poll.
    void on_attached() override;
    void on_refreshed() override;
    void on_detached() override;
    // The error pill, and every value "--".
    void on_comm_down() override;
    void on_comm_recovered() override { _set_online(); }
    // Replaces the pair with a new one of the module's worker type.
    virtual void build_worker_pair() = 0;

    // What differs on the voltage & current panel.
    // After the channel names at attach and refresh.
    virtual void _after_relabel() {}
    // The configuration reads at attach and refresh.
    virtual void _attach_reads();
    // The reads after a good write.
    virtual void _reads_after_write();
    // After the pause flag is cleared at detach.
    virtual void _after_detach_unpause() {}

    // The client (master) mode dialog after the precheck: built at the first opening, read
    // again at every later one, shown; null when refused or the module has none.
    MasterModeConfigDialog* show_master_mode_dialog();
    void closeEvent(QCloseEvent* event) override;

private:
    // What attach and refresh show and read of the link before their first poll.
    void show_link();
    // After a failed write or client (master) mode access: one poll while polling is paused,
    // which takes the panel down when the link is lost.
    void _poll_after_failure();
    void _build_screen();
    // The parts of the screen, top to bottom, below the header.
    QGroupBox* _build_channel_group();
    QGridLayout* _build_dialog_buttons();
    // The status label, hidden: the title banner alone shows the state.
    QLabel* _build_status_label();
    TimingPill* _build_timing_pill();
    // The timing pill in a row of its own, on the panels that show it.
    QHBoxLayout* _build_footer();
    PillLook pill_look(const char* border) const;

    const AiPanelTraits _traits;
};

// A module panel with the pair of its own worker type.
template <class Base, class Worker>
class AiWorkerHolder : public WorkerPairHolder<Base, Worker> {
public:
    using WorkerPairHolder<Base, Worker>::WorkerPairHolder;

protected:
    void build_worker_pair() override { this->start_worker_pair(this->_pair, this->traits().thread_name); }
};
