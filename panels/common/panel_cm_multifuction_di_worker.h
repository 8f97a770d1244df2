#pragma once
// The worker side of the digital-input feature: the registers every module with multi-function
// inputs has, the Modbus worker that reads and writes them, and the wiring between that worker
// and the feature component.

#include "panels/common/panel_cm_multifuction_di.h"
#include "panels/common/panel_keys.h"
#include "panels/common/worker_pair.h"

#include <QString>
#include <QVector>
#include <array>
#include <cstddef>
#include <mutex>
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
    const Profile& profile() const { return profile_; }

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
    void read_latch_block(bool bits, int address, const QString& failed_text, const QString& raised_prefix);
    bool accepts_offset(int register_offset) const;
    void write_holding(const Request& r, int address, int value, const QString& done_text,
                       const QString& failed_text, const QString& raised_prefix);

    const Profile profile_;
    mutable std::mutex block_mutex_;  // di_address and di_length, set by configure from the UI thread
    int di_address_ = 0;
    int di_length_;
    int consecutive_errors_ = 0;  // worker thread only
};

// The feature's own requests and results between `di` and the pair's worker; the panel wires its
// poll, write and communication results itself.
template <class W>
void connect_di_feature(WorkerPair<W>& pair, digital_input_panel* di) {
    static_assert(std::is_base_of_v<DiModbusWorker, W>);
    pair.connect_request(di, &digital_input_panel::_sig_poll_details, &W::poll_details);
    pair.connect_request(di, &digital_input_panel::_sig_read_latch_inputs, &W::read_latch_inputs);
    pair.connect_request(di, &digital_input_panel::_sig_read_latch_counters, &W::read_latch_counters);
    pair.connect_request(di, &digital_input_panel::_sig_write_latch_reset, &W::reset_latch_counter);
    pair.connect_request(di, &digital_input_panel::_sig_reset_production_counter,
                         &W::reset_production_counter);
    pair.connect_request(di, &digital_input_panel::_sig_write_di_mode, &W::write_di_mode);
    pair.connect_request(di, &digital_input_panel::_sig_write_di_ppr, &W::write_di_ppr);
    pair.connect_result(&DiModbusWorker::details_ready, di, &digital_input_panel::_apply_details);
    pair.connect_result(&DiModbusWorker::latch_ready, di, &digital_input_panel::_on_latch_inputs);
    pair.connect_result(&DiModbusWorker::latch_counter_ready, di, &digital_input_panel::_on_latch_counters);
}
