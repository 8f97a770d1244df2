#pragma once
// A small digital-input panel on the panel bases, with a worker of its own, for driving the
// bases, the worker pair and the digital-input feature against a fake device. It uses the
// standard register map of the digital-input modules (X1 and X2 multi-function).

#include "panels/common/panel_cm_multifuction_di.h"
#include "panels/common/panel_common.h"
#include "panels/common/worker_pair.h"

#include <QList>
#include <QStringList>
#include <QVector>
#include <atomic>
#include <optional>
#include <utility>

class QLabel;
class QTimer;

class FakeDiWorker : public ModbusWorker {
    Q_OBJECT
public:
    // (logical input, register offset) of each multi-function input.
    using ModeChannels = QList<std::pair<int, int>>;
    explicit FakeDiWorker(ModeChannels mode_channels) : mode_channels_(std::move(mode_channels)) {}

    void configure(ModbusClientPtr client, int unit_id, int di_length);

public slots:
    void poll();
    void poll_details();
    void read_latch_inputs();
    void read_latch_counters();
    void reset_latch_counter(int index);
    void write_di_mode(int register_offset, int mode);
    void write_di_ppr(int register_offset, int ppr);

signals:
    void di_status_ready(const QVector<bool>& bits);
    void details_ready(const DiDetails& details);
    void latch_ready(const QVector<bool>& bits);
    void latch_counter_ready(const QVector<int>& counters);
    void write_done(bool ok, const QString& text);
    void comm_error(const QString& text);

private:
    using Read = ModbusReply (ModbusClient::*)(int address, int count, int device_id);
    // One read of di_length entries; nothing when stopped, without a client, or when the answer
    // failed or came short (comm_error then carries `failure`, or the client's text).
    std::optional<ModbusReply> read_block(Read read, int address, const QString& failure);
    void write_register(int address, int value, const QString& done_text);

    const ModeChannels mode_channels_;
    std::atomic_int di_length_{8};
};

class FakeDiHost : public DigitalPanelBase, public StatusPanelDiHost {
    Q_OBJECT
public:
    static constexpr int DI_STATUS_ADDR = 0;
    static constexpr int DI_LATCH_STATUS_ADDR = 200;
    static constexpr int LATCH_COUNTER_ADDR = 250;
    static constexpr int LATCH_RESET_COIL_ADDR = 250;
    static constexpr int DI_MODE_ADDR = 800;
    static constexpr int DI_PPR_ADDR = 810;
    static constexpr int DI_RPS_ADDR = 800;
    static constexpr int DI_RPM_ADDR = 810;
    static constexpr int DI_COUNTER_ADDR = 820;
    static constexpr int COUNTER_RESET_COIL_ADDR = 800;
    static constexpr int DI_PPR_MIN = 1;
    static constexpr int DI_PPR_MAX = 10000;

    explicit FakeDiHost(QWidget* parent = nullptr);

    // A test makes the host incomplete or changes its map through these, before attaching.
    DiRegisterMap registers = DiRegisterMap::of<FakeDiHost>();
    std::optional<int> input_count = 8;
    std::optional<int> latch_count = 8;

    digital_input_panel* di = nullptr;
    QTimer* timer = nullptr;
    QTimer* _detail_timer = nullptr;
    WorkerPair<FakeDiWorker> _pair;
    QLabel* title = nullptr;
    QLabel* status = nullptr;
    QList<QLabel*> pills;
    DiDetailLabels x1_labels;
    DiDetailLabels x2_labels;

    // What reached the panel.
    int polls_painted = 0;
    QStringList write_results;

    void attach_client(ModbusClientPtr new_client, int new_unit_id, const QString& new_mode, int poll_ms) override;
    void detach_client() override;
    void shutdown_worker_fast(int wait_ms) override { _pair.shutdown(wait_ms); }
    QTimer* main_poll_timer() const override { return timer; }
    QTimer* detail_timer() const override { return _detail_timer; }

    const DiRegisterMap& di_register_map() const override { return registers; }
    std::optional<int> di_length() const override { return input_count; }
    std::optional<int> latch_channel_count() const override { return latch_count; }
    ModbusWorker* di_worker() const override { return _pair.worker(); }

signals:
    void _sig_poll();

protected:
    void _request_poll() override;
    bool _refresh_worker() override;

private:
    void _ensure_worker();
    void _apply_di_status(const QVector<bool>& bits);
    void _on_comm_error(const QString& text);
    void _on_write_done(bool ok, const QString& text);
};
