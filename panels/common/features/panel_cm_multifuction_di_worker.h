#pragma once
// The worker side of the digital-input feature: the registers every module with multi-function
// inputs has, the Modbus worker that reads and writes them, and the wiring between that worker
// and the feature component.

#include "panels/common/features/panel_cm_multifuction_di.h"
#include "panels/common/framework/panel_keys.h"
#include "panels/common/framework/worker_ops.h"
#include "panels/common/framework/worker_pair.h"

#include <QString>
#include <QVector>
#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>

// The registers of the digital-input features, the same on every module that has them
// (zero-based protocol addresses). A panel declares them by deriving from this struct.
struct DiFeatureKeys {
    static constexpr int DI_STATUS_ADDR = 0;           // discrete inputs: live input states
    static constexpr int DI_LATCH_STATUS_ADDR = 200;   // discrete inputs: latched states
    static constexpr int LATCH_COUNTER_ADDR = 250;     // input registers: latch counters
    static constexpr int LATCH_RESET_COIL_ADDR = 250;  // coils: latch-counter resets
    static constexpr int DI_MODE_ADDR = 800;           // holding registers: 0 discrete, 1 RPM/RPS, 2 counter
    static constexpr int DI_PPR_ADDR = 810;            // holding registers: pulses per revolution
    static constexpr int DI_RPS_ADDR = 800;            // input registers: signed revolutions per second
    static constexpr int DI_RPM_ADDR = 810;            // input registers: signed revolutions per minute
    static constexpr int DI_COUNTER_ADDR = 820;        // input registers: 32-bit counters, low word first
    static constexpr int COUNTER_RESET_COIL_ADDR = 800;  // coils: production-counter resets
    static constexpr int DI_PPR_MIN = 1;
    static constexpr int DI_PPR_MAX = 10000;
};

// A multi-function input: its logical number (X1 = 1) and the offset k of its registers.
struct DiChannel {
    int input;
    int offset;
};

// The channel map of a panel's DI_MODE_CHANNELS and DI_MODE_OFFSETS, pair by pair.
template <std::size_t N>
QVector<DiChannel> channel_map(const std::array<int, N>& inputs, const std::array<int, N>& offsets) {
    QVector<DiChannel> map;
    for (std::size_t i = 0; i < N; ++i)
        map.append({inputs[i], offsets[i]});
    return map;
}

// The words of a latched-block read: the failure text and the prefix of the client's own error.
struct LatchReadTexts {
    QString failed;
    QString raised_prefix;
};

// The Modbus work of a digital-input panel, on the panel's worker thread. The four modules differ
// only in their Profile; each has its own subclass in its panel's unit. Any other panel on the
// same registers builds one with a profile of its own.
class DiModbusWorker : public ModbusWorker {
    Q_OBJECT
public:
    enum class DetailForm {
        // X1 and X2: both mode registers, then both PPR registers; no map without both modes.
        fixed_pair,
        // Mode then PPR for each entry of the channel map; an input whose mode read fails is left out.
        channel_map,
    };
    struct Profile {
        QVector<DiChannel> channels;
        DetailForm detail_form;
        // The poll and the latch reads count their failures and announce the first good read after them.
        bool counts_failures;
        // Put before the client's text when the poll request itself failed.
        QString poll_failure_prefix;
        int default_length;
        // The detail poll reads the pulses per revolution as signed words (a module that keeps
        // them so).
        bool signed_ppr = false;
    };

    explicit DiModbusWorker(Profile profile);

    // Stores the link and the block of inputs every following request uses; clears the stop flag.
    void configure(ModbusClientPtr client, int unit_id, int di_address, int di_length);
    int di_address() const;
    int di_length() const;
    const Profile& profile() const { return _profile; }

public slots:
    // A module whose poll reads more than its inputs replaces it.
    virtual void poll();
    void poll_details();
    void read_latch_inputs();
    void read_latch_counters();
    void reset_latch_counter(int index);
    // The production-counter reset pulse on `coil`; reports nothing.
    void reset_production_counter(int coil);
    void write_di_mode(int register_offset, int mode_value);
    void write_di_ppr(int register_offset, int ppr_value);

signals:
    void di_status_ready(const QVector<bool>& bits);
    void details_ready(const DiDetails& details);
    void latch_ready(const QVector<bool>& bits);
    void latch_counter_ready(const QVector<int>& counters);
    void write_done(bool ok, const QString& text);
    void comm_error(const QString& text);
    void comm_recovered();

protected:
    // Failures counted (when the profile counts them) and the first good read after them
    // announced, before or after that read's data.
    void count_failure();
    void count_success_before_data();
    void count_success_after_data();

private:
    struct Request {
        ModbusClientPtr client;
        int unit_id;
        int address;
        int length;
    };
    // The configuration as it stands when a request starts; no client once stopped.
    Request request() const;
    // A read of `length` entries; a short answer counts as a failed one.
    void read_latch_block(bool bits, int address, const LatchReadTexts& texts);
    bool accepts_offset(int register_offset) const;
    void write_holding(const Request& r, int address, int value, const QString& done_text,
                       const QString& failed_text, const QString& raised_prefix);

    const Profile _profile;
    mutable std::mutex _block_mutex;  // di_address and di_length, set by configure from the UI thread
    int _di_address = 0;
    int _di_length;
    int _consecutive_errors = 0;  // worker thread only
};

// One detail poll of `channels` under `lock` (the modes, the pulses per revolution, then each
// input's value by its mode), sent through `worker`'s group so that a stop ends it. Nothing when
// the poll was dropped (a mode missing in the fixed pair, the link lost, the worker stopped) or
// read no input.
std::optional<DiDetails> read_di_details(const ModbusWorker& worker, ModbusClient& client, std::mutex& lock,
                                         int device_id, const QVector<DiChannel>& channels,
                                         DiModbusWorker::DetailForm form, bool signed_ppr);

// A block of `length` latched states (`bits`) or latch counters from `address` under `lock`;
// a short answer is a failure. W has the signals latch_ready, latch_counter_ready and
// comm_error; `on_failure` and `after_data` count the outcome for the worker.
template <class W>
void serve_latch_read(W& worker, std::mutex& lock, const ModbusClientPtr& client, int device_id, bool bits,
                      int address, int length, const LatchReadTexts& texts, const std::function<void()>& on_failure,
                      const std::function<void()>& after_data) {
    if (!client)
        return;
    ModbusReply reply;
    {
        const std::lock_guard<std::mutex> guard(lock);
        reply = bits ? client->read_discrete_inputs(address, length, device_id)
                     : client->read_input_registers(address, length, device_id);
    }
    const qsizetype got = bits ? reply.bits.size() : reply.registers.size();
    if (const auto failed = read_failure_text(reply, got, length, texts.failed, texts.raised_prefix)) {
        on_failure();
        emit worker.comm_error(*failed);
        return;
    }
    if (bits) {
        emit worker.latch_ready(reply.bits.mid(0, length));
    } else {
        QVector<int> counters;
        counters.reserve(length);
        for (int i = 0; i < length; ++i)
            counters.append(reply.registers[i]);
        emit worker.latch_counter_ready(counters);
    }
    // Here the data goes before the recovery notice.
    after_data();
}

// The latch-counter reset pulse of input `index` (0 .. length - 1) under `lock`.
WriteOutcome reset_latch_pulse(ModbusClient& client, std::mutex& lock, int index, int length, int device_id);

// The feature's own requests and results between `di` and the pair's worker; the panel wires its
// poll, write and communication results itself. W has the digital-input worker's slots and
// result signals (a DiModbusWorker, or a module worker of its own with the same ones).
template <class W>
void connect_di_feature(WorkerPair<W>& pair, digital_input_panel* di) {
    pair.connect_read(di, &digital_input_panel::_sig_poll_details, &W::poll_details);
    pair.connect_read(di, &digital_input_panel::_sig_read_latch_inputs, &W::read_latch_inputs);
    pair.connect_read(di, &digital_input_panel::_sig_read_latch_counters, &W::read_latch_counters);
    pair.connect_request(di, &digital_input_panel::_sig_write_latch_reset, &W::reset_latch_counter);
    pair.connect_request(di, &digital_input_panel::_sig_reset_production_counter,
                         &W::reset_production_counter);
    pair.connect_request(di, &digital_input_panel::_sig_write_di_mode, &W::write_di_mode);
    pair.connect_request(di, &digital_input_panel::_sig_write_di_ppr, &W::write_di_ppr);
    pair.connect_result(&W::details_ready, di, &digital_input_panel::_apply_details);
    pair.connect_result(&W::latch_ready, di, &digital_input_panel::_on_latch_inputs);
    pair.connect_result(&W::latch_counter_ready, di, &digital_input_panel::_on_latch_counters);
}
