#pragma once
// The 4DI + 4DO module: inputs X1..X4 (X1 and X2 multi-function) and outputs Y1..Y4 read in
// alternation, latched inputs with their counters, and the outputs' on/off delays. The panel
// stops and drops its worker at every detach.

#include "panels/common/screen_pieces/comm_settings_block.h"
#include "panels/common/features/panel_cm_multifuction_delay.h"
#include "panels/common/features/panel_cm_multifuction_di.h"
#include "panels/common/features/panel_cm_multifuction_di_worker.h"
#include "panels/digital_output/do_common.h"

#include <QList>
#include <functional>

class QGridLayout;
class QGroupBox;
class QLabel;
class QPushButton;
class QTimer;

// The registers of the module.
struct Di4DoKeys : DiFeatureKeys {
    static constexpr int DO_CONTROL_ADDR = 0;
    static constexpr int RELAY_ON_DELAY_ADDR = 400;
    static constexpr int RELAY_OFF_DELAY_ADDR = 450;
    static constexpr int RELAY_COUNT = 4;
};

class Di4DoWorker : public DiModbusWorker {
    Q_OBJECT
public:
    Di4DoWorker();

    // Stores the link and the number of inputs (at least 1); clears the stop flag; the next poll
    // reads the inputs.
    void configure(ModbusClientPtr client, int unit_id, int di_length = 4);

    // This module's own texts and checks: these slots, not the digital-input worker's of the same
    // name, are what the panel connects.
public slots:
    void poll();
    void read_latch_inputs();
    void read_latch_counters();
    void write_di_mode(int register_offset, int value);
    void write_di_ppr(int register_offset, int value);
    void read_relay_delay();
    void write_relay_delay(const QList<OnOffDelay>& configs);
    void write_single_relay_delay(int channel_index, int on_delay, int off_delay);
    void write_all_relays(bool state);
    void write_relay(int index, bool state);

signals:
    void di_ready(const QVector<bool>& bits);
    void relay_ready(const QVector<bool>& bits);
    void relay_delay_ready(const QList<OnOffDelay>& configs);

private:
    struct Request {
        ModbusClientPtr client;  // null once stopped
        int unit_id;
        int di_length;
    };
    Request request() const;
    DelayBlock delay_block() const {
        return {Di4DoKeys::RELAY_ON_DELAY_ADDR, Di4DoKeys::RELAY_OFF_DELAY_ADDR, Di4DoKeys::RELAY_COUNT};
    }

    AlternatingPoll _phases;
    OnOffDelayOps _delays;
};

class Dido4Panel : public WorkerPairHolder<PanelStatusBase, Di4DoWorker>, public StatusPanelDiHost, public Di4DoKeys {
    Q_OBJECT
public:
    static constexpr int MODULE_UID = 6;
    static constexpr int DEFAULT_POLL_MS = 750;

    explicit Dido4Panel(QWidget* parent = nullptr);

    QTimer* main_poll_timer() const override { return poll_timer; }
    QTimer* detail_timer() const override { return _detail_timer; }
    bool has_io_updated_signal() const override { return false; }

    // DigitalInputHost.
    const DiRegisterMap& di_register_map() const override { return _registers; }
    std::optional<int> di_length() const override { return 4; }
    std::optional<int> latch_channel_count() const override { return 4; }
    ModbusWorker* di_worker() const override { return _pair.worker(); }

    Di4DoWorker* _worker() const { return _pair.worker(); }
    QThread* _thread() const { return _pair.thread(); }

    digital_input_panel* di = nullptr;
    OutputDelayFeature* delays = nullptr;
    OutputButtons* outputs = nullptr;  // Y1..Y4
    CommSettingsBlock* comm_settings = nullptr;
    QTimer* poll_timer = nullptr;
    QTimer* _detail_timer = nullptr;  // made at the first attach
    QPushButton* all_on_btn = nullptr;
    QPushButton* all_off_btn = nullptr;
    QPushButton* latch_input_btn = nullptr;
    QPushButton* di1_mode_btn = nullptr;
    QPushButton* di2_mode_btn = nullptr;
    QPushButton* reset_counter_btn = nullptr;
    QPushButton* delay_cfg_btn = nullptr;
    QPushButton* baudpar_btn = nullptr;

signals:
    void _sig_poll();

public slots:
    void _request_poll();
    void _on_relay(const QVector<bool>& bits);
    // An output button's write failed: its box (the dialogs show their own).
    void _on_relay_write_answer(bool ok, const QString& text);

protected:
    // Detach stops the worker and waits 1000 ms for its thread; an attach on a connected panel
    // detaches first, so each attach gets a new pair.
    PanelProtocol protocol() const override {
        return {.pair_at_detach = PairAtDetach::shut_down, .detach_wait_ms = 1000,
                .attach_detaches_first = true, .attach_keeps_mode_without_one = false,
                .attach_disables_retries = true, .min_poll_ms = std::nullopt};
    }
    // The module's own latch, mode and PPR slots stand in for the feature's where it has them.
    void start_worker() override;
    void configure_worker() override { _worker()->configure(client, unit_id, 4); }
    void on_attached() override { start_link(); }
    void on_detached() override;
    void on_refreshed() override { start_link(); }
    void on_comm_down() override;

private:
    // What attach and refresh show and read of the link, the detail timer and the first poll.
    void start_link();
    void _set_online();
    void build_ui();
    QGroupBox* build_inputs();
    QGroupBox* build_outputs();
    QGridLayout* build_config(QWidget* content);

    const DiRegisterMap _registers;
};
