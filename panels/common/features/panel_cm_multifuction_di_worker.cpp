/*
 * Carries out the digital-input requests over Modbus and reports the results by signal. Each
 * operation first takes a snapshot of client, unit and input block through request(), where a null
 * client means stopped or not connected. Device traffic runs under _lock, while _block_mutex
 * guards only the configured address and length. A detail poll is a group of reads under one lock,
 * whose result is delivered whole or not at all. Single polls and latch reads also feed the error
 * count that decides when a recovery is announced.
 */
#include "panels/common/features/panel_cm_multifuction_di_worker.h"

#include "panels/common/framework/worker_ops.h"

#include <algorithm>
#include <optional>

namespace {

// The answer to a latch reset or register write that finds no client. The two polls and the
// production-counter reset return silently in that case.
const QString BUSY_TEXT = QStringLiteral("Worker busy / no client.");

// The reads of one detail poll. Once a request failed outright (the link is not usable), went
// unanswered or the worker was stopped, nothing more is sent and the whole poll is dropped: a
// silent device costs one time-out, not one per register, and Disconnect does not wait behind
// the rest of the group.
class DetailReader {
public:
    // Keeps references only and takes no lock itself: the caller must hold the client's lock for
    // as long as the reader is in use.
    DetailReader(const ModbusWorker& worker, ModbusClient& client, int device_id)
        : _worker(worker), _client(client), _device_id(device_id) {}

    // An empty result means that the read failed, came back short or was not sent because the
    // group had ended. Otherwise exactly count values are returned.
    std::optional<QVector<quint16>> holding(int address, int count) {
        return registers(&ModbusClient::read_holding_registers, address, count);
    }
    std::optional<QVector<quint16>> input(int address, int count) {
        return registers(&ModbusClient::read_input_registers, address, count);
    }
    std::optional<bool> discrete(int address) {
        if (_ended)
            return std::nullopt;
        const ModbusReply reply =
            _worker.send_in_group([&] { return _client.read_discrete_inputs(address, 1, _device_id); });
        // accept must come first: it guarantees at least one bit before the first one is taken.
        if (!accept(reply, reply.bits.size(), 1))
            return std::nullopt;
        return reply.bits[0];
    }
    bool ended() const { return _ended; }

private:
    using Read = ModbusReply (ModbusClient::*)(int address, int count, int device_id);

    // One body serves both register kinds; the member pointer picks the client's read function.
    std::optional<QVector<quint16>> registers(Read read, int address, int count) {
        if (_ended)
            return std::nullopt;
        const ModbusReply reply = _worker.send_in_group([&] { return (_client.*read)(address, count, _device_id); });
        if (!accept(reply, reply.registers.size(), count))
            return std::nullopt;
        // Surplus registers are cut off, so callers can index from 0 to count - 1 without checking
        // the size again.
        return reply.registers.mid(0, count);
    }
    bool accept(const ModbusReply& reply, qsizetype got, int wanted) {
        // Only a raised error or a missing answer ends the group. Any other error reply, or one
        // that is too short, costs just this value, and the next read is still sent. As nothing is
        // sent once the flag is set, it cannot fall back to false.
        _ended = reply.raised() || reply.status == ModbusReply::Status::no_response;
        return !reply.isError() && got >= wanted;
    }

    const ModbusWorker& _worker;
    ModbusClient& _client;
    const int _device_id;
    bool _ended = false;
};

std::optional<int> first_register(const std::optional<QVector<quint16>>& values) {
    if (!values)
        return std::nullopt;
    // A present list has at least one entry, because DetailReader refuses shorter replies. The
    // value stays unsigned, 0 to 65535; callers that need a sign convert it.
    return int(values->at(0));
}

// The value read for input `channel` in `mode`; nothing for a mode without a value.
void read_mode_value(DetailReader& reader, const DiChannel& channel, int mode, DiChannelDetails& values) {
    const int k = channel.offset;
    switch (mode) {
    case 0:
        // This address follows the input number, which counts from 1, and not the channel offset:
        // input 3 is read at the start address + 2.
        values.discrete = reader.discrete(DiFeatureKeys::DI_STATUS_ADDR + channel.input - 1);
        break;
    case 1: {
        // RPS and RPM are read independently, so one can be present while the other is missing.
        const auto rps = first_register(reader.input(DiFeatureKeys::DI_RPS_ADDR + k, 1));
        const auto rpm = first_register(reader.input(DiFeatureKeys::DI_RPM_ADDR + k, 1));
        if (rps)
            values.rps = double(signed16(quint16(*rps)));
        if (rpm)
            values.rpm = double(signed16(quint16(*rpm)));
        break;
    }
    case 2:
        // Each counter takes two registers, so offset 3 starts 6 registers after the first
        // counter. Both words come from one request, so they belong to the same reply.
        if (const auto words = reader.input(DiFeatureKeys::DI_COUNTER_ADDR + 2 * k, 2))
            values.counter = counter32(words->at(0), words->at(1));
        break;
    // A mode outside 0 to 2 is no error: the channel keeps its mode and PPR and simply has no
    // value.
    default:
        break;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// DiModbusWorker

DiModbusWorker::DiModbusWorker(Profile profile) : _profile(std::move(profile)), _di_length(_profile.default_length) {
    // The type must be registered before details_ready can carry it through a queued connection to
    // another thread. The length is taken from the stored profile, as the argument has already
    // been moved from.
    qRegisterMetaType<DiDetails>();
}

// The stop flag is cleared last, so a request made after a stop and during the change still gets
// no client. The block mutex is released before the link is set, so this function does not hold it
// across that call.
void DiModbusWorker::configure(ModbusClientPtr client, int unit_id, int di_address, int di_length) {
    {
        const std::lock_guard<std::mutex> guard(_block_mutex);
        _di_address = di_address;
        // At least one input is always asked for; a length of 0 or below becomes 1.
        _di_length = std::max(1, di_length);
    }
    configure_link(std::move(client), unit_id);
    _stop.store(false);
}

// Locked because configure may change the block while another thread asks for it.
int DiModbusWorker::di_address() const {
    const std::lock_guard<std::mutex> guard(_block_mutex);
    return _di_address;
}

int DiModbusWorker::di_length() const {
    const std::lock_guard<std::mutex> guard(_block_mutex);
    return _di_length;
}

DiModbusWorker::Request DiModbusWorker::request() const {
    const Link configured = link();
    // After a stop the client is null even if the link still has one, so a single null check
    // covers both cases. The 0 and 1 are replaced under the mutex below, so address and length
    // come from the same configuration.
    Request r{_stop.load() ? nullptr : configured.client, configured.unit_id, 0, 1};
    const std::lock_guard<std::mutex> guard(_block_mutex);
    r.address = _di_address;
    r.length = _di_length;
    return r;
}

void DiModbusWorker::count_failure() {
    // With counting switched off in the profile, failures leave the counter alone, and so no
    // recovery is announced here either.
    if (_profile.counts_failures)
        ++_consecutive_errors;
}

void DiModbusWorker::count_success_before_data() {
    // Recovery is announced once per run of failures: after three failed polls the next good one
    // emits it, and the one after that does not. Here the signal goes out before the data and
    // before the counter is cleared.
    if (_profile.counts_failures && _consecutive_errors > 0)
        emit comm_recovered();
    _consecutive_errors = 0;
}

void DiModbusWorker::count_success_after_data() {
    // The counterpart for latch reads: it runs after the data has been delivered and clears the
    // counter before emitting.
    if (_profile.counts_failures && _consecutive_errors > 0) {
        _consecutive_errors = 0;
        emit comm_recovered();
    }
}

void DiModbusWorker::poll() {
    // Frees the request slot on every way out, including the early return without a client.
    OutstandingRequest::Release done(poll_request);
    const Request r = request();
    if (!r.client)
        return;
    ModbusReply reply;
    {
        // Held for the exchange only and released before any signal is emitted, so a directly
        // connected slot can start another request without blocking on it.
        const std::lock_guard<std::mutex> guard(_lock);
        reply = r.client->read_discrete_inputs(r.address, r.length, r.unit_id);
    }
    // A poll cycle of 0 ms sends the next poll from this result: the slot must be free by then.
    done.now();
    // Modbus packs bits into whole bytes, so a reply for 10 inputs may hold 16. Surplus bits are
    // cut off, while a shorter reply counts as a failure.
    if (!reply.isError() && reply.bits.size() >= r.length) {
        count_success_before_data();
        emit di_status_ready(reply.bits.mid(0, r.length));
        return;
    }
    count_failure();
    // A raised error brings its own text; every other failure, a short reply included, gets the
    // fixed one.
    emit comm_error(reply.raised() ? _profile.poll_failure_prefix + reply.error
                                   : QStringLiteral("Read discrete inputs failed (timeout / no response)."));
}

void DiModbusWorker::poll_details() {
    OutstandingRequest::Release done(detail_request);
    const Request r = request();
    if (!r.client)
        return;
    // The lock is handed over, not taken here, because read_di_details holds it itself and
    // std::mutex cannot be locked twice by one thread.
    const auto details =
        read_di_details(*this, *r.client, _lock, r.unit_id, _profile.channels, _profile.detail_form, _profile.signed_ppr);
    // The slot is freed before the signal, for the same reason as in poll(). A failed detail poll
    // is silent: it neither emits comm_error nor touches the error count.
    done.now();
    if (details)
        emit details_ready(*details);
}

std::optional<DiDetails> read_di_details(const ModbusWorker& worker, ModbusClient& client, std::mutex& lock,
                                         int device_id, const QVector<DiChannel>& channels,
                                         DiModbusWorker::DetailForm form, bool signed_ppr) {
    // A missing PPR stays missing; only a value that was read is converted.
    const auto ppr_value = [signed_ppr](std::optional<int> raw) -> std::optional<int> {
        if (raw && signed_ppr)
            return signed16(quint16(*raw));
        return raw;
    };
    DiDetails details;
    // Held for the whole group, so no other user of this lock can slip a request in between the
    // reads.
    const std::lock_guard<std::mutex> guard(lock);
    DetailReader reader(worker, client, device_id);
    QVector<DiChannel> read_inputs;
    // This form reads all modes, then all PPRs. One missing mode discards the result, whereas a
    // missing PPR just leaves that field empty as long as the group has not ended.
    if (form == DiModbusWorker::DetailForm::fixed_pair) {
        QVector<std::optional<int>> modes;
        for (const DiChannel& channel : channels)
            modes.append(first_register(reader.holding(DiFeatureKeys::DI_MODE_ADDR + channel.offset, 1)));
        QVector<std::optional<int>> pprs;
        for (const DiChannel& channel : channels)
            pprs.append(first_register(reader.holding(DiFeatureKeys::DI_PPR_ADDR + channel.offset, 1)));
        if (std::any_of(modes.begin(), modes.end(), [](const auto& mode) { return !mode; }))
            return std::nullopt;
        for (qsizetype i = 0; i < channels.size(); ++i) {
            DiChannelDetails& values = details.channels[channels[i].input];
            values.mode = modes[i];
            values.ppr = ppr_value(pprs[i]);
        }
        read_inputs = channels;
    } else {
        // The other form reads mode and PPR channel by channel and leaves out a channel whose mode
        // is missing. Once the group has ended, the remaining passes skip through without sending
        // anything.
        for (const DiChannel& channel : channels) {
            const auto mode = first_register(reader.holding(DiFeatureKeys::DI_MODE_ADDR + channel.offset, 1));
            if (!mode)
                continue;
            DiChannelDetails& values = details.channels[channel.input];
            values.mode = mode;
            values.ppr = ppr_value(first_register(reader.holding(DiFeatureKeys::DI_PPR_ADDR + channel.offset, 1)));
            read_inputs.append(channel);
        }
    }
    // Values come last because the mode decides what to read. Each channel in this list has had
    // its mode stored above, so the dereference always finds one.
    for (const DiChannel& channel : std::as_const(read_inputs)) {
        DiChannelDetails& values = details.channels[channel.input];
        read_mode_value(reader, channel, *values.mode, values);
    }
    // If the link fails at the second channel's counter, the first channel's finished values are
    // dropped too, so receivers never get half a poll. A result without a single channel is also
    // reported as nothing.
    if (reader.ended() || details.channels.isEmpty())
        return std::nullopt;
    return details;
}

// Both latch reads take the length of the configured input block, so there is one latch and one
// counter per input. The callbacks keep the error count here while the exchange itself is shared
// code.
void DiModbusWorker::read_latch_block(bool bits, int address, const LatchReadTexts& texts) {
    const Request r = request();
    serve_latch_read(
        *this, _lock, r.client, r.unit_id, bits, address, r.length, texts, [this] { count_failure(); },
        [this] { count_success_after_data(); });
}

void DiModbusWorker::read_latch_inputs() {
    // True selects the bit read; the counters below use the same path with false and read
    // registers.
    read_latch_block(true, DiFeatureKeys::DI_LATCH_STATUS_ADDR,
                     {QStringLiteral("Failed to read latched status."), QStringLiteral("Latched input read error: ")});
}

void DiModbusWorker::read_latch_counters() {
    read_latch_block(false, DiFeatureKeys::LATCH_COUNTER_ADDR,
                     {QStringLiteral("Failed to read latch counters."), QStringLiteral("Latch counter read error: ")});
}

void DiModbusWorker::reset_latch_counter(int index) {
    const Request r = request();
    if (!r.client) {
        emit write_done(false, BUSY_TEXT);
        return;
    }
    // The length comes from the same snapshot as the client, so the index is checked against the
    // block in force when the request began.
    const WriteOutcome outcome = reset_latch_pulse(*r.client, _lock, index, r.length, r.unit_id);
    emit write_done(outcome.ok, outcome.text);
}

WriteOutcome reset_latch_pulse(ModbusClient& client, std::mutex& lock, int index, int length, int device_id) {
    // The index counts from 0: with a length of 8, 0 to 7 pass and 8 is refused before anything is
    // sent.
    if (index < 0 || index >= length)
        return {false, QStringLiteral("Invalid latch channel.")};
    return reset_pulse(client, lock, DiFeatureKeys::LATCH_RESET_COIL_ADDR + index, device_id,
                       {QStringLiteral("Latch counter reset."), QStringLiteral("Latch reset failed at coil %1."),
                        QStringLiteral("Latch reset exception: ")});
}

// Expects the complete coil address; unlike the latch reset, no start address is added here.
void DiModbusWorker::reset_production_counter(int coil) {
    const Request r = request();
    if (!r.client)
        return;
    // Silent: the reset reports nothing, whatever the device answers.
    const std::lock_guard<std::mutex> guard(_lock);
    // The lock spans the whole pulse, so no other request under it can fall into the middle.
    pulse_coil(*r.client, coil, r.unit_id);
}

bool DiModbusWorker::accepts_offset(int register_offset) const {
    // Only offsets listed in the profile may be written; a profile without channels refuses them
    // all.
    return std::any_of(_profile.channels.begin(), _profile.channels.end(),
                       [register_offset](const DiChannel& channel) { return channel.offset == register_offset; });
}

// The request must hold a client, which both callers check first. The outcome is reported by
// exactly one write_done.
void DiModbusWorker::write_holding(const Request& r, int address, int value, const QString& done_text,
                                   const QString& failed_text, const QString& raised_prefix) {
    ModbusReply reply;
    {
        const std::lock_guard<std::mutex> guard(_lock);
        reply = r.client->write_register(address, value, r.unit_id);
    }
    // The lock is already released here. A raised error is reported with its own text after the
    // prefix, any other failure with the number of the register concerned.
    if (!reply.isError())
        emit write_done(true, done_text);
    else if (reply.raised())
        emit write_done(false, raised_prefix + reply.error);
    else
        emit write_done(false, failed_text.arg(holding_register_number(address)));
}

// Every refusal emits write_done and returns, so the requester gets an answer even when nothing
// was sent.
void DiModbusWorker::write_di_mode(int register_offset, int mode_value) {
    const Request r = request();
    if (!r.client) {
        emit write_done(false, BUSY_TEXT);
        return;
    }
    if (!accepts_offset(register_offset)) {
        emit write_done(false, QStringLiteral("Invalid DI mode channel."));
        return;
    }
    // The accepted range matches the three entries that the mode dialog offers.
    if (mode_value < 0 || mode_value > 2) {
        emit write_done(false, QStringLiteral("Invalid DI mode value."));
        return;
    }
    write_holding(r, DiFeatureKeys::DI_MODE_ADDR + register_offset, mode_value, QStringLiteral("DI mode written."),
                  QStringLiteral("DI mode write failed at %1."), QStringLiteral("DI mode write exception: "));
}

void DiModbusWorker::write_di_ppr(int register_offset, int ppr_value) {
    const Request r = request();
    if (!r.client) {
        emit write_done(false, BUSY_TEXT);
        return;
    }
    if (!accepts_offset(register_offset)) {
        emit write_done(false, QStringLiteral("Invalid DI PPR channel."));
        return;
    }
    // The limits are checked here again, whatever the dialog has already tested, and both of them
    // are valid values.
    if (ppr_value < DiFeatureKeys::DI_PPR_MIN || ppr_value > DiFeatureKeys::DI_PPR_MAX) {
        emit write_done(false, QStringLiteral("DI PPR must be %1..%2.")
                                   .arg(DiFeatureKeys::DI_PPR_MIN)
                                   .arg(DiFeatureKeys::DI_PPR_MAX));
        return;
    }
    // The mask gives the 16-bit register pattern: a negative value within the limits, such as -1,
    // would go out as 65535, while 0 to 65535 pass unchanged.
    write_holding(r, DiFeatureKeys::DI_PPR_ADDR + register_offset, ppr_value & 0xFFFF, QStringLiteral("DI PPR written."),
                  QStringLiteral("DI PPR write failed at %1."), QStringLiteral("DI PPR write exception: "));
}

