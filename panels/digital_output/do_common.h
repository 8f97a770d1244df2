#pragma once
// What the digital output, relay and mixed modules share: the coil requests and their texts, the
// alternating poll of the mixed modules' workers, the coil output worker of the output and relay
// modules, the output buttons, and the coil-output panel that the 8DO, 2DO, 24DO and 14RO panels
// are built from.

#include "panels/common/screen_pieces/comm_settings_block.h"
#include "panels/common/screen_pieces/output_buttons.h"
#include "panels/common/features/panel_cm_multifuction_delay.h"
#include "panels/common/framework/panel_common.h"
#include "panels/common/framework/panel_keys.h"
#include "panels/common/framework/worker_pair.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QVector>
#include <atomic>
#include <functional>
#include <mutex>
#include <type_traits>

class QBoxLayout;
class QGridLayout;
class QHBoxLayout;
class QGroupBox;
class QLabel;
class QPushButton;
class QTimer;

// ---------------------------------------------------------------------------------------------
// Worker side

// One read of a block of bits, timed from before the worker's lock was taken (so the wait for it,
// for the link's lock and for the request gap count too).
struct BitRead {
    bool ok = false;      // answered with at least the bits asked for; `bits` holds exactly those
    bool raised = false;  // nothing usable was exchanged
    QVector<bool> bits;
    QString error;  // the client's text
    double ms = 0.0;
};
// The table a bit read asks for.
enum class BitTable { coils, discrete_inputs };
BitRead read_bits_timed(ModbusClient& client, std::mutex& lock, BitTable table, int address, int count, int unit_id);

// One output written. On an error answer write_failed comes before comm_error, on a raised
// failure after it. True when the device took the write.
template <class W>
bool write_one_output(W& worker, ModbusClient& client, std::mutex& lock, int address, int index, bool state,
                      int unit_id) {
    ModbusReply reply;
    {
        const std::lock_guard<std::mutex> guard(lock);
        reply = client.write_coil(address, state, unit_id);
    }
    if (!reply.isError())
        return true;
    if (reply.raised()) {
        emit worker.comm_error(QStringLiteral("Write coil exception: ") + reply.error);
        emit worker.write_failed(index, state);
    } else {
        emit worker.write_failed(index, state);
        emit worker.comm_error(QStringLiteral("Write coil failed (timeout / no response)."));
    }
    return false;
}

// Every output set to `state` in one request. True when the device took the write.
template <class W>
bool write_all_outputs(W& worker, ModbusClient& client, std::mutex& lock, int address, int count, bool state,
                       int unit_id) {
    ModbusReply reply;
    {
        const std::lock_guard<std::mutex> guard(lock);
        reply = client.write_coils(address, QVector<bool>(count, state), unit_id);
    }
    if (!reply.isError())
        return true;
    emit worker.comm_error(reply.raised() ? QStringLiteral("Write coils exception: ") + reply.error
                                          : QStringLiteral("Write coils failed (timeout / no response)."));
    return false;
}

// The poll of the mixed modules: one request per step, the inputs in phase 0 and the coils in
// phase 1; the phase flips after every step, failed ones included.
class AlternatingPoll {
public:
    struct Options {
        QString inputs_failed;  // error or short answer, inputs phase
        QString coils_failed;   // the same, coils phase
        QString raised_prefix;  // put before the client's text when the request raised
        bool configure_resets_phase = false;
    };
    enum class Phase { inputs = 0, coils = 1 };
    struct Range {
        int di_address;
        int di_length;
        int do_address;
        int do_length;
    };
    struct Step {
        Phase phase;
        BitRead read;
        QString failure;  // empty when the read succeeded
    };

    explicit AlternatingPoll(Options options) : _options(std::move(options)) {}

    // The worker was configured (UI thread).
    void configured() {
        if (_options.configure_resets_phase)
            _phase.store(0);
    }
    Step step(ModbusClient& client, std::mutex& lock, const Range& range, int unit_id);

    // Reports a step through `worker`: a failure by its comm_error (after `on_failure`), a good
    // read by `inputs_signal` or `coils_signal` (after `before_data`).
    template <class W, class InputsSignal, class CoilsSignal>
    static void report(W& worker, const Step& step, InputsSignal inputs_signal, CoilsSignal coils_signal,
                       const std::function<void()>& on_failure = {}, const std::function<void()>& before_data = {}) {
        if (!step.failure.isEmpty()) {
            if (on_failure)
                on_failure();
            emit worker.comm_error(step.failure);
            return;
        }
        if (before_data)
            before_data();
        if (step.phase == Phase::inputs)
            emit(worker.*inputs_signal)(step.read.bits);
        else
            emit(worker.*coils_signal)(step.read.bits);
    }

private:
    const Options _options;
    std::atomic_int _phase{0};
};

// The coil range of an output worker, set from the UI thread by configure.
class CoilRange {
public:
    explicit CoilRange(int length) : _length(length) {}
    void set(int address, int length);
    int address() const;
    int length() const;

private:
    mutable std::mutex _mutex;
    int _address = 0;
    int _length;
};

// The worker of the output and relay modules: reads the output coils, writes one or all of them
// and reads them back at once after a good write.
class CoilOutputWorker : public ModbusWorker {
    Q_OBJECT
public:
    explicit CoilOutputWorker(int point_length);

    // Stores the link and the coil range every following request uses; a stopped worker stays
    // stopped (a pair is never used again once stopped).
    void configure(ModbusClientPtr client, int unit_id, int start_address, int point_length);

public slots:
    void poll();
    void write_single(int index, bool state);
    void write_all(bool state);

signals:
    void status_ready(const QVector<bool>& bits);
    void timing_ready(double ms);
    void write_failed(int index, bool state);
    void comm_error(const QString& text);

protected:
    struct Request {
        ModbusClientPtr client;  // null once stopped
        int unit_id;
        int address;
        int length;
    };
    Request request() const;

private:
    // Reads and reports the coils; a poll's claim is freed before the result goes out.
    void read_coils(const Request& r, OutstandingRequest::Release* poll_claim = nullptr);

    CoilRange _range;
};

// The output modules' worker: the coil worker and the delays of every output.
class CoilDelayWorker : public CoilOutputWorker {
    Q_OBJECT
public:
    static constexpr int RELAY_ON_DELAY_ADDR = 400;
    static constexpr int RELAY_OFF_DELAY_ADDR = 450;

    explicit CoilDelayWorker(int point_length, DelayPauses pauses = {});

public slots:
    void read_relay_delay();
    void write_relay_delay(const QList<OnOffDelay>& configs);
    void write_single_relay_delay(int channel_index, int on_delay, int off_delay);

signals:
    void relay_delay_ready(const QList<OnOffDelay>& configs);
    void write_done(bool ok, const QString& text);

private:
    DelayBlock block(int length) const { return {RELAY_ON_DELAY_ADDR, RELAY_OFF_DELAY_ADDR, length}; }
    OnOffDelayOps _delays;
};

// ---------------------------------------------------------------------------------------------
// Panel side

// What the delay dialog shows of `count` outputs: "Digital Output", rows "DO1".., a Write per
// row, registers from 400 and 450.
DelayDialogSettings output_delay_settings(int count);

// What one output or relay module does differently on the screen. Whether it has on/off delays is
// not among them: its worker decides that (see CoilWorkerHolder).
struct CoilPanelTraits {
    int point_length;
    int module_uid;
    QString thread_name;
    QString brand;
    QString title;
    QString group_title;
    QString button_prefix;  // "Y" or "RL"
    int grid_columns;
    // An empty row of this height between two rows of buttons (0: none).
    int row_gap;
    // The configuration row: the delay button (on a module with delays) and the settings button. A
    // module without delays that has a status bar puts its settings button there and has no
    // configuration row.
    enum class ConfigRow {
        grid,  // in a grid with the given spacings, each button 200 to 260 px wide
        row,   // in a row, the delay button at least 260 px wide
    } config_row = ConfigRow::grid;
    int config_h_spacing = 0;
    int config_v_spacing = 0;
    bool status_bar;  // timing and active count
    CommSettingsForm comm_form;
    bool delays_at_refresh = false;  // read the delays again at every refresh
};

class CoilOutputPanel : public DigitalPanelBase {
    Q_OBJECT
public:
    QTimer* main_poll_timer() const override { return timer; }

    const CoilPanelTraits& traits() const { return _traits; }
    CoilOutputWorker* _worker() const;
    QThread* _thread() const;

    int start_address = 0;
    int point_length;
    OutputButtons* outputs = nullptr;  // output i at index i
    QGridLayout* io_grid = nullptr;
    QLabel* active_label = nullptr;  // null without a status bar
    TimingPill* timing_label = nullptr;  // null without a status bar
    QPushButton* delay_cfg_btn = nullptr;
    QPushButton* baudpar_btn = nullptr;
    QPushButton* all_on_btn = nullptr;
    QPushButton* all_off_btn = nullptr;
    OutputDelayFeature* delays = nullptr;  // null when the worker serves no delays
    CommSettingsBlock* comm_settings = nullptr;
    QTimer* timer = nullptr;

    void update_active();

signals:
    void _sig_poll();

public slots:
    void _apply_status(const QVector<bool>& bits);

protected:
    // `worker_serves_delays`: the pair's worker is a CoilDelayWorker, so the panel has the delay
    // feature and its button. CoilWorkerHolder gives it from the worker type.
    CoilOutputPanel(QWidget* parent, CoilPanelTraits traits, bool worker_serves_delays);

    // The pair stays across detach; a new generation cuts off what an earlier attach sent.
    PanelProtocol protocol() const override { return {}; }
    void configure_worker() override;
    void on_attached() override;
    void on_detached() override;
    void on_refreshed() override;
    // The poll, timing and communication connections every coil worker has.
    void wire_coil_worker(WorkerPairCore& pair);

    void _request_poll() override;
    // The panels of the family leave comm-down at every good read and report it; each error
    // repeats the whole change.
    CommDownPolicy comm_down_policy() const override {
        return {.every_error_resets = true, .good_read_reports_ok = true, .recovery_reports_ok = false};
    }
    void on_comm_down() override;

private:
    void build_ui();
    QBoxLayout* build_config_row();
    QBoxLayout* build_status_bar(bool with_settings);

    const CoilPanelTraits _traits;
};

// A coil-output panel with the pair of its module's worker type. The worker type alone decides the
// on/off delays: a worker on CoilDelayWorker gives the panel the delay feature, its wiring and the
// delay button; a worker on CoilOutputWorker gives none of the three.
template <class Worker>
class CoilWorkerHolder : public WorkerPairHolder<CoilOutputPanel, Worker> {
    static_assert(std::is_base_of_v<CoilOutputWorker, Worker>,
                  "a coil-output panel's worker derives from CoilDelayWorker (outputs with on/off delays) "
                  "or from CoilOutputWorker (no delays)");

public:
    static constexpr bool HAS_DELAYS = std::is_base_of_v<CoilDelayWorker, Worker>;

    CoilWorkerHolder(QWidget* parent, CoilPanelTraits traits)
        : WorkerPairHolder<CoilOutputPanel, Worker>(parent, std::move(traits), HAS_DELAYS) {}

protected:
    void start_worker() override {
        WorkerPair<Worker>& pair = this->_pair;
        this->start_worker_pair(pair, this->traits().thread_name);
        this->wire_coil_worker(pair);
        connect_output_buttons(pair, this->outputs);
        if constexpr (HAS_DELAYS) {
            connect_delay_feature(pair, this->delays);
            pair.connect_result(&CoilDelayWorker::write_done, this->delays,
                                [delays = this->delays](bool ok, const QString&) { delays->_on_write_done(ok); });
        }
    }
};
