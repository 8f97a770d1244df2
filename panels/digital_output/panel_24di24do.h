#pragma once
// The 24DI + 24DO module: 24 inputs and 24 outputs read in alternation, latched inputs with their
// counters, and the outputs' on/off delays.

#include "panels/common/screen_pieces/comm_settings_block.h"
#include "panels/common/screen_pieces/input_indicators.h"
#include "panels/common/features/panel_cm_multifuction_di.h"
#include "panels/common/features/panel_cm_multifuction_di_worker.h"
#include "panels/digital_output/do_common.h"

#include <QList>
#include <utility>

class QGroupBox;
class QHBoxLayout;
class QLabel;
class QVBoxLayout;
class QPushButton;
class QTimer;

class Di24d24ModbusWorker : public DiModbusWorker {
    Q_OBJECT
public:
    static constexpr int RELAY_ON_DELAY_ADDR = 400;
    static constexpr int RELAY_OFF_DELAY_ADDR = 450;

    Di24d24ModbusWorker();

    // Stores the link and both blocks.
    void configure(ModbusClientPtr client, int unit_id, int di_address, int do_address, int di_length, int do_length);

public slots:
    void poll();
    void write_single(int index, bool state);
    void write_all(bool state);
    void read_relay_delay();
    void write_relay_delay(const QList<OnOffDelay>& configs);
    void write_single_relay_delay(int channel_index, int on_delay, int off_delay);

signals:
    void do_status_ready(const QVector<bool>& bits);
    void timing_ready(double ms);
    void write_failed(int index, bool state);
    void relay_delay_ready(const QList<OnOffDelay>& configs);

private:
    struct Request {
        ModbusClientPtr client;  // null once stopped
        int unit_id;
        AlternatingPoll::Range range;
    };
    Request request() const;
    // One request of the current phase and its result; a poll's claim is freed before that.
    void poll_step(const Request& r, OutstandingRequest::Release* poll_claim = nullptr);
    DelayBlock delay_block(const Request& r) const {
        return {RELAY_ON_DELAY_ADDR, RELAY_OFF_DELAY_ADDR, r.range.do_length};
    }

    CoilRange _outputs;
    AlternatingPoll _phases;
    OnOffDelayOps _delays;
};

class Di24d24Panel : public WorkerPairHolder<DigitalPanelBase, Di24d24ModbusWorker>, public StatusPanelDiHost {
    Q_OBJECT
public:
    static constexpr int MODULE_UID = 1;
    static constexpr int DI_LATCH_STATUS_ADDR = 200;
    static constexpr int LATCH_RESET_COIL_ADDR = 250;
    static constexpr int LATCH_COUNTER_ADDR = 250;
    static constexpr int RELAY_ON_DELAY_ADDR = Di24d24ModbusWorker::RELAY_ON_DELAY_ADDR;
    static constexpr int RELAY_OFF_DELAY_ADDR = Di24d24ModbusWorker::RELAY_OFF_DELAY_ADDR;

    explicit Di24d24Panel(QWidget* parent = nullptr);

    QTimer* main_poll_timer() const override { return timer; }

    // DigitalInputHost: the latched inputs alone.
    const DiRegisterMap& di_register_map() const override { return _registers; }
    std::optional<int> di_length() const override { return DI_LENGTH; }
    std::optional<int> latch_channel_count() const override { return DI_LENGTH; }
    ModbusWorker* di_worker() const override { return _pair.worker(); }

    Di24d24ModbusWorker* _worker() const { return _pair.worker(); }
    QThread* _thread() const { return _pair.thread(); }

    int di_address = 0;
    int do_address = 0;
    QVector<bool> inputs;
    InputIndicators input_indicators;
    const QList<QLabel*>& di_indicators = input_indicators.labels();
    OutputButtons* outputs = nullptr;
    QPushButton* all_on_btn = nullptr;
    QPushButton* all_off_btn = nullptr;
    QPushButton* delay_cfg_btn = nullptr;
    QPushButton* latch_status_btn = nullptr;
    QPushButton* baudpar_btn = nullptr;
    TimingPill* timing_label = nullptr;
    QLabel* active_label = nullptr;
    digital_input_panel* di = nullptr;
    OutputDelayFeature* delays = nullptr;
    CommSettingsBlock* comm_settings = nullptr;
    QTimer* timer = nullptr;

    void update_active();

signals:
    void _sig_poll();

public slots:
    void _apply_di_status(const QVector<bool>& bits);
    void _apply_do_status(const QVector<bool>& bits);
    void _on_write_done(bool ok);

protected:
    void start_worker() override;
    void configure_worker() override;
    // The pair stays across detach; a new generation cuts off what an earlier attach sent.
    PanelProtocol protocol() const override { return {}; }
    // The first poll, then the relay delays, the latched inputs and their counters.
    void on_attached() override;
    void on_refreshed() override;
    void on_detached() override;
    // Only the coils result leaves comm-down and reports; each error repeats the whole change.
    CommDownPolicy comm_down_policy() const override {
        return {.every_error_resets = true, .good_read_reports_ok = true, .recovery_reports_ok = false};
    }
    void on_comm_down() override;
    void _request_poll() override;

private:
    void build_ui();
    // A group of inputs or outputs: compact, its legend below the title.
    static std::pair<QGroupBox*, QVBoxLayout*> points_group(const QString& title);
    QGroupBox* build_inputs();
    QGroupBox* build_outputs();
    QVBoxLayout* build_config_rows();
    QHBoxLayout* build_status_bar();
    void paint_inputs(bool known);

    static constexpr int DI_LENGTH = 24;
    static constexpr int DO_LENGTH = 24;
    const DiRegisterMap _registers;
};
