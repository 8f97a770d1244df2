#pragma once
// The KRX-444-20mA universal module: four 0-20 mA inputs AI1-AI4 (raw counts or floats) with
// their sensor and alarm states, four digital inputs X1-X4 (X1 and X2 multi-function, all four
// latched), and four relays RL1-RL4, switched by hand or by the analog alarms, with on/off delays.
// The panel drops its worker pair at every detach without waiting for it.

#include "panels/common/screen_pieces/comm_settings_block.h"
#include "panels/common/features/panel_cm_multifuction_ai.h"
#include "panels/common/features/panel_cm_multifuction_ai_worker.h"
#include "panels/common/features/panel_cm_multifuction_delay.h"
#include "panels/common/features/panel_cm_multifuction_di.h"
#include "panels/common/features/panel_cm_multifuction_di_worker.h"
#include "panels/common/screen_pieces/output_buttons.h"
#include "panels/common/framework/worker_ops.h"
#include "panels/common/framework/worker_pair.h"

#include <QList>
#include <QString>
#include <QVector>
#include <atomic>
#include <optional>

class QCloseEvent;
class QGridLayout;
class QGroupBox;
class QPushButton;
class QTimer;

// The registers of the module (zero-based protocol addresses): the digital-input and analog-input
// features' maps at their usual places, and the module's relays, alarm outputs and relay delays.
struct Krx444Keys : DiFeatureKeys, AiFeatureKeys {
    static constexpr int MODULE_UID = 18;
    static constexpr int AI_ALARM_OUTSEL_ADDR = 720;     // holding: relay an alarm switches, 0 none, 1..4
    static constexpr int AI_ALARM_ON_DELAY_ADDR = 400;   // holding: relay on-delays, 10 ms units
    static constexpr int AI_ALARM_OFF_DELAY_ADDR = 450;  // holding: relay off-delays
    static constexpr int DO_CONTROL_ADDR = 0;            // coils: RL1..RL4
    static constexpr int CHANNELS = 4;                   // analog inputs, digital inputs and relays alike
    static constexpr int ALARM_LIMIT = 32000;            // |min| and |max| an alarm write accepts
};

class Krx444Worker : public ModbusWorker {
    Q_OBJECT
public:
    Krx444Worker();

    // Stores the link and the number of inputs read (at least 1); clears the stop flag; the poll
    // starts over at the discrete inputs and the failure count afresh.
    void configure(ModbusClientPtr client, int unit_id, int di_length = Krx444Keys::CHANNELS);
    int di_length() const { return _di_length.load(); }

public slots:
    void poll();
    void poll_details();
    void set_float_mode(bool use_float) { _use_float.store(use_float); }
    void read_holdings();
    void read_gains();
    void read_alarm_config();
    void read_alarm_delay();
    void read_ai_alarm_latched_status();
    void read_ai_alarm_counters();
    void read_latch_inputs();
    void read_latch_counters();
    void write_holdings(const QList<int>& offsets);
    void write_gains(const QList<AiGain>& gains);
    void write_alarm_config(const QList<AiAlarmConfig>& configs);
    void write_alarm_delay(const QList<OnOffDelay>& configs);
    void write_alarm_delay_single(int channel_index, int on_delay, int off_delay);
    void reset_ai_alarm_counter(int index);
    void reset_latch_counter(int index);
    // The production-counter reset pulse on `coil`; reports nothing.
    void reset_production_counter(int coil);
    void write_di_mode(int register_offset, int value);
    void write_di_ppr(int register_offset, int value);
    void write_relay(int index, bool state);
    void write_all_relays(bool state);

signals:
    void analog_ready(const QList<double>& values);
    void di_ready(const QVector<bool>& bits);
    void relay_ready(const QVector<bool>& bits);
    void sensor_ready(const QList<bool>& bits);
    void ai_alarm_ready(const QList<bool>& bits);
    void ai_alarm_latched_ready(const QList<bool>& bits);
    void ai_alarm_counter_ready(const QList<int>& counters);
    void latch_ready(const QVector<bool>& bits);
    void latch_counter_ready(const QVector<int>& counters);
    void holding_ready(const QList<int>& offsets);
    void gain_ready(const QList<AiGain>& gains);
    void details_ready(const DiDetails& details);
    void alarm_ready(const QList<AiAlarmConfig>& configs);
    void alarm_delay_ready(const QList<OnOffDelay>& configs);
    void write_done(bool ok, const QString& text);
    void comm_error(const QString& text);
    void comm_recovered();

private:
    struct Request {
        ModbusClientPtr client;  // null once stopped
        int unit_id;
    };
    Request request() const;
    AiRequest ai_request();
    void count_failure(const QString& text);
    void count_success();
    // One block of the poll (relay coils or input registers) under _lock; nothing once stopped,
    // or after its failure was counted and reported.
    std::optional<ModbusReply> read_block(bool coils, int address, int count, const QString& failed_text,
                                          const QString& raised_prefix);

    const AiWorkerForm _ai_form;
    std::atomic_int _di_length{Krx444Keys::CHANNELS};
    std::atomic_bool _use_float{false};
    std::atomic_int _poll_phase{0};
    ReadRecovery _recovery{2};
};

class Krx444_20maPanel : public WorkerPairHolder<PanelStatusBase, Krx444Worker>,
                         public StatusPanelDiHost,
                         public AiHost,
                         public Krx444Keys {
    Q_OBJECT
public:
    static constexpr int DEFAULT_POLL_MS = 750;
    static constexpr int DETAIL_POLL_MS = 2000;

    explicit Krx444_20maPanel(QWidget* parent = nullptr);
    ~Krx444_20maPanel() override;

    QTimer* main_poll_timer() const override { return poll_timer; }
    QTimer* detail_timer() const override { return _detail_timer; }
    bool has_io_updated_signal() const override { return false; }

    // DigitalInputHost.
    const DiRegisterMap& di_register_map() const override { return _registers; }
    std::optional<int> di_length() const override { return CHANNELS; }
    std::optional<int> latch_channel_count() const override { return CHANNELS; }
    ModbusWorker* di_worker() const override { return _pair.worker(); }
    // Not while a guarded configuration write is pending.
    bool di_detail_poll_allowed() const override;

    // AiHost.
    analog_input_panel& ai_feature() override { return *ai; }
    QWidget* ai_host_widget() override { return this; }
    AiRegisterMap ai_register_map() const override { return feature_register_map(); }
    bool ai_connected() const override { return connected; }
    bool ai_comm_down() const override { return _comm_down; }
    bool ai_has_worker() const override { return _pair.exists(); }
    void _set_online() override;
    // Not connected is refused first: a comm-down panel is not connected either.
    bool ai_dialog_precheck() override;
    // The writes without the feature's re-read: the panel reads everything again after a good
    // write. No poll goes out while a write of the panel's is out.
    void request_alarm_config_write(const QList<AiAlarmConfig>& configs) override;
    void request_alarm_delay_write(const QList<OnOffDelay>& configs) override;
    bool has_request_alarm_delay_write_single() const override { return true; }
    void request_alarm_delay_write_single(int index, int on, int off) override;
    DelayDialogSettings delay_dialog_settings() const override;
    // Only failures show a box.
    bool ai_write_success_box() const override { return false; }

    Krx444Worker* _worker() const { return _pair.worker(); }
    QThread* _thread() const { return _pair.thread(); }

    digital_input_panel* di = nullptr;
    analog_input_panel* ai = nullptr;
    CommSettingsBlock* comm_settings = nullptr;
    QTimer* poll_timer = nullptr;
    QTimer* _detail_timer = nullptr;  // started at attach and refresh
    OutputButtons* relays = nullptr;  // RL1..RL4
    QPushButton* all_on_btn = nullptr;
    QPushButton* all_off_btn = nullptr;
    QPushButton* calibration_btn = nullptr;
    QPushButton* data_type_btn = nullptr;
    QPushButton* alarm_config_btn = nullptr;
    QPushButton* delay_btn = nullptr;
    QPushButton* latched_alarm_btn = nullptr;
    QPushButton* baudpar_btn = nullptr;
    QPushButton* latch_input_btn = nullptr;
    QPushButton* di1_mode_btn = nullptr;
    QPushButton* di2_mode_btn = nullptr;
    QPushButton* reset_counter_btn = nullptr;
    bool _is_online = false;
    std::optional<int> _last_online_uid;

signals:
    void _sig_poll();
    void _sig_write_alarm_delay_single(int channel_index, int on_delay, int off_delay);

public slots:
    void _request_poll();
    void _on_relay(const QVector<bool>& bits);
    // Every answer of the worker's writes: once no other write is out, the stored copies are
    // read again if one of the writes answered since the last such read was taken.
    void _on_write_done(bool ok);
    // A relay write of the buttons failed: its box (the dialogs show their own).
    void _on_relay_write_answer(bool ok, const QString& text);

protected:
    void closeEvent(QCloseEvent* event) override;

    // Detach releases the pair without waiting: its thread finishes on its own. An attach on a
    // connected panel detaches first, so each attach gets a new pair.
    PanelProtocol protocol() const override {
        return {.pair_at_detach = PairAtDetach::release, .detach_wait_ms = 0,
                .attach_detaches_first = true, .attach_keeps_mode_without_one = false,
                .attach_disables_retries = true, .min_poll_ms = std::nullopt};
    }
    void start_worker() override;
    // The worker addresses the panel's link and reads the data type chosen earlier.
    void configure_worker() override;
    void on_attached() override;
    void on_detached() override;
    void on_refreshed() override;
    // The online mark ends; the title in its error state, the relays disabled (the states they
    // show stay).
    void on_comm_down() override;
    // The timers stay stopped: the main window restarts polling through refresh.
    void on_comm_recovered() override { _set_online(); }

private:
    bool polls_allowed() const { return connected && !_comm_down && !any_write_out(); }
    // Offsets, gains, relay delays and alarm counters, as at attach.
    void request_link_reads();
    // What attach and refresh show and read of the link, the detail timer and the first poll.
    void start_link();
    void _set_offline();
    void build_ui();
    QGroupBox* build_analog_inputs();
    QGroupBox* build_digital_inputs();
    QGroupBox* build_relays();
    QGridLayout* build_config(QWidget* content);

    static constexpr GroupLook GROUP_LOOK{.font_px = 13, .radius = 8, .top_padding = 8, .title_left = 10,
                                          .title_side_padding = 5};

    const DiRegisterMap _registers;
};
