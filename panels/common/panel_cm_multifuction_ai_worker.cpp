/*
 * Polls the analog inputs of a Modbus device and reads or writes their offsets, gains and alarm
 * settings, handing results on as Qt signals. A request first takes the client and unit from
 * usable_client, which yields nothing after a stop or before configure, and the bus traffic then
 * runs under _lock so that requests do not interleave. Reads end in a data signal or comm_error
 * and feed the failure tracking in recovery_. Writes bypass that tracking and answer with
 * write_done, carrying either success or the first refusal.
 */
#include "panels/common/panel_cm_multifuction_ai_worker.h"

#include "panels/common/panel_keys.h"
#include "panels/common/worker_ops.h"

#include <QElapsedTimer>
#include <QMetaType>
#include <cmath>
#include <mutex>

namespace {

const QString BUSY_TEXT = QStringLiteral("Worker busy / no client.");

}  // namespace

// Each address is copied by hand, so a field added to AiRegisterMap has to be assigned here as
// well.
AiRegisterMap AiFeatureKeys::feature_register_map() {
    AiRegisterMap map;
    map.AI_RAW_ADDR = AI_RAW_ADDR;
    map.AI_FLOAT_ADDR = AI_FLOAT_ADDR;
    map.DI_SENSOR_OPEN_ADDR = DI_SENSOR_OPEN_ADDR;
    map.DI_AI_ALARM_STATUS_ADDR = DI_AI_ALARM_STATUS_ADDR;
    map.AI_OFFSET_ADDR = AI_OFFSET_ADDR;
    map.AI_GAIN_ADDR = AI_GAIN_ADDR;
    map.DI_AI_ALARM_LATCH_STATUS_ADDR = DI_AI_ALARM_LATCH_STATUS_ADDR;
    map.AI_ALARM_COUNTER_ADDR = AI_ALARM_COUNTER_ADDR;
    map.AI_ALARM_COUNTER_RESET_COIL_ADDR = AI_ALARM_COUNTER_RESET_COIL_ADDR;
    return map;
}

// ---------------------------------------------------------------------------------------------

AiModbusWorker::AiModbusWorker(Profile profile) : profile_(std::move(profile)), recovery_(profile_.recover_after) {
    // Registration lets the list of alarm settings travel through queued connections between
    // threads. In the initializer list, recovery_ reads profile_ and not the moved-from parameter,
    // so profile_ has to stay declared ahead of it.
    qRegisterMetaType<QList<AiAlarmConfig>>();
}

// Polling restarts with the status phase. The stop flag is cleared last, so after a stop
// usable_client keeps refusing until the new link is in place.
void AiModbusWorker::configure(ModbusClientPtr client, int unit_id) {
    _poll_phase.store(0);
    // With a threshold of 1 or lower, the tracked failure state carries over to the new link.
    if (profile_.recover_after > 1)
        recovery_.reset();
    configure_link(std::move(client), unit_id);
    _stop.store(false);
}

// Client and unit come from a single link() call and so belong to the same configuration. The unit
// is filled in even when the returned client is null.
ModbusClientPtr AiModbusWorker::usable_client(int& unit_id) const {
    const Link configured = link();
    unit_id = configured.unit_id;
    return _stop.load() ? nullptr : configured.client;
}

// Emits comm_error for each failure, whereas count_success emits comm_recovered only when
// recovery_ reports a recovery.
void AiModbusWorker::count_failure(const QString& text) {
    recovery_.failure();
    emit comm_error(text);
}

void AiModbusWorker::count_success() {
    if (recovery_.success())
        emit comm_recovered();
}

// Inclusive range of register or input numbers for error texts. A first number of 101 with 2 per
// channel and 8 channels gives 101 + 16 - 1, so "101-116".
QString AiModbusWorker::block_text(int first_number, int per_channel) const {
    return QStringLiteral("%1-%2").arg(first_number).arg(first_number + per_channel * profile_.channels - 1);
}

// Expects the caller to hold _lock. A failure is counted and reported here, so callers just return
// on nullopt; success is left to them, because one operation may need several blocks.
std::optional<QVector<quint16>> AiModbusWorker::read_registers(ModbusClient& client, int unit_id, bool holding,
                                                               int address, const QString& failure_text,
                                                               const QString& raised_prefix, int count) {
    const ModbusReply reply = send_in_group([&] {
        return holding ? client.read_holding_registers(address, count, unit_id)
                       : client.read_input_registers(address, count, unit_id);
    });
    if (const auto failed = read_failure_text(reply, reply.registers.size(), count, failure_text, raised_prefix)) {
        count_failure(*failed);
        return std::nullopt;
    }
    // Cuts off surplus registers, since callers such as read_holdings loop over the whole list and
    // would otherwise emit extra channels.
    return reply.registers.mid(0, count);
}

// ---------------------------------------------------------------------------------------------
// Poll

void AiModbusWorker::poll() {
    // Scope object that releases poll_request on every way out, including the early return without
    // a client.
    const OutstandingRequest::Release done(poll_request);
    int unit = 1;
    const ModbusClientPtr client = usable_client(unit);
    if (!client)
        return;
    const int n = profile_.channels;
    // Calls alternate between status bits (phase 0) and analog values (phase 1), so a full refresh
    // takes two polls. The phase is switched before the request, so a failing read does not keep
    // the other kind from its turn.
    const int phase = _poll_phase.load();
    _poll_phase.store(phase == 0 ? 1 : 0);
    // Started ahead of the lock, so the time reported by timing_ready includes waiting for other
    // bus users. Only the analog phase reports it.
    QElapsedTimer clock;
    clock.start();

    if (phase == 0) {
        ModbusReply sensor;
        ModbusReply alarm;
        {
            const std::lock_guard<std::mutex> guard(_lock);
            sensor = client->read_discrete_inputs(AiFeatureKeys::DI_SENSOR_OPEN_ADDR, n, unit);
            alarm = send_in_group([&] { return client->read_discrete_inputs(AiFeatureKeys::DI_AI_ALARM_STATUS_ADDR, n, unit); });
        }
        // The first raised reply ends the poll, so a poll counts at most one failure even if both
        // reads raised.
        for (const ModbusReply* reply : {&sensor, &alarm}) {
            if (reply->raised()) {
                count_failure(QStringLiteral("Poll error: ") + reply->error);
                return;
            }
        }
        // Both replies are checked before either is emitted, so listeners get the two lists
        // together or not at all. The size test also keeps begin() + n below within the received
        // bits.
        if (sensor.isError() || alarm.isError() || sensor.bits.size() < n || alarm.bits.size() < n) {
            count_failure(QStringLiteral("Failed to read sensor/alarm status inputs."));
            return;
        }
        emit sensor_ready(QList<bool>(sensor.bits.begin(), sensor.bits.begin() + n));
        emit ai_alarm_ready(QList<bool>(alarm.bits.begin(), alarm.bits.begin() + n));
        count_success();
        return;
    }

    // Read once, so that address, register count and decoding agree even if the setting changes
    // during the request.
    const bool use_float = _use_float.load();
    std::optional<QVector<quint16>> registers;
    {
        const std::lock_guard<std::mutex> guard(_lock);
        registers = read_registers(*client, unit, false, use_float ? AiFeatureKeys::AI_FLOAT_ADDR : AiFeatureKeys::AI_RAW_ADDR,
                                   QStringLiteral("Failed to read analog input registers."),
                                   QStringLiteral("Poll error: "), use_float ? 2 * n : n);
    }
    if (!registers)
        return;
    QList<double> values;
    values.reserve(n);
    for (int i = 0; i < n; ++i) {
        // Channel i takes words 2i and 2i + 1 in float mode, so channel index 3 uses words 6 and
        // 7. A raw register is signed thousandths: 64536 becomes -1000 and then -1.0.
        values << (use_float ? _decode_float((*registers)[2 * i], (*registers)[2 * i + 1])
                             : signed16((*registers)[i]) / 1000.0);
    }
    emit analog_ready(values);
    emit timing_ready(clock.nsecsElapsed() / 1.0e6);
    count_success();
}

// ---------------------------------------------------------------------------------------------
// Reads of the configuration and the counters

std::optional<QVector<quint16>> AiModbusWorker::read_block(bool holding, int address, int count,
                                                           const QString& failure_text, const QString& raised_prefix) {
    // A missing client gives nullopt without any signal, while a failed read has already been
    // reported by read_registers. The lock ends with this function, so callers decode and emit
    // their data outside it.
    int unit = 1;
    const ModbusClientPtr client = usable_client(unit);
    if (!client)
        return std::nullopt;
    const std::lock_guard<std::mutex> guard(_lock);
    return read_registers(*client, unit, holding, address, failure_text, raised_prefix, count);
}

// One signed register per channel: a raw 65535 is emitted as -1.
void AiModbusWorker::read_holdings() {
    const auto registers =
        read_block(true, AiFeatureKeys::AI_OFFSET_ADDR, profile_.channels,
                   QStringLiteral("Failed to read offset registers %1.").arg(block_text(holding_register_number(AiFeatureKeys::AI_OFFSET_ADDR), 1)),
                   QStringLiteral("Offset read error: "));
    if (!registers)
        return;
    QList<int> offsets;
    for (quint16 raw : *registers)
        offsets << signed16(raw);
    emit holding_ready(offsets);
    count_success();
}

// Each gain spans two registers, which is why both the count and the range in the error text use 2
// per channel.
void AiModbusWorker::read_gains() {
    const auto registers =
        read_block(true, AiFeatureKeys::AI_GAIN_ADDR, 2 * profile_.channels,
                   QStringLiteral("Failed to read gain registers %1.").arg(block_text(holding_register_number(AiFeatureKeys::AI_GAIN_ADDR), 2)),
                   QStringLiteral("Gain read error: "));
    if (!registers)
        return;
    QList<double> gains;
    for (int i = 0; i < profile_.channels; ++i)
        gains << _decode_float((*registers)[2 * i], (*registers)[2 * i + 1]);
    emit gain_ready(gains);
    count_success();
}

void AiModbusWorker::read_alarm_config() {
    // Settings are stored by kind, not by channel, so three block reads fill one list of configs.
    // It is emitted only once complete; a failed block discards what was gathered.
    int unit = 1;
    const ModbusClientPtr client = usable_client(unit);
    if (!client)
        return;
    const int n = profile_.channels;
    const QString failed = QStringLiteral("Failed to read alarm config registers.");
    const QString raised = QStringLiteral("Alarm config read error: ");
    QList<AiAlarmConfig> configs(n);
    {
        // The three blocks under one hold: one failing drops the other two.
        const std::lock_guard<std::mutex> guard(_lock);
        // The order is tied to the block index below: 0 fills mode, 1 fills min and 2 fills max.
        const int bases[] = {AiFeatureKeys::AI_ALARM_MODE_ADDR, AiFeatureKeys::AI_ALARM_MIN_ADDR,
                             AiFeatureKeys::AI_ALARM_MAX_ADDR};
        for (int block = 0; block < 3; ++block) {
            const auto registers = read_registers(*client, unit, true, bases[block], failed, raised, n);
            if (!registers)
                return;
            for (int i = 0; i < n; ++i) {
                const quint16 raw = (*registers)[i];
                // The mode stays unsigned while the limits are signed, so a raw 65436 in a limit
                // block means -100.
                if (block == 0)
                    configs[i].mode = raw;
                else
                    (block == 1 ? configs[i].min : configs[i].max) = signed16(raw);
            }
        }
    }
    emit alarm_ready(configs);
    count_success();
}

void AiModbusWorker::read_ai_alarm_latched_status() {
    int unit = 1;
    const ModbusClientPtr client = usable_client(unit);
    if (!client)
        return;
    const int n = profile_.channels;
    ModbusReply reply;
    {
        const std::lock_guard<std::mutex> guard(_lock);
        reply = client->read_discrete_inputs(AiFeatureKeys::DI_AI_ALARM_LATCH_STATUS_ADDR, n, unit);
    }
    if (reply.raised()) {
        count_failure(QStringLiteral("AI latched alarm read error: ") + reply.error);
        return;
    }
    // A short reply counts as a failure, because the copy below takes n bits from the start.
    if (reply.isError() || reply.bits.size() < n) {
        count_failure(QStringLiteral("Failed to read AI latched alarm status (%1).")
                          .arg(block_text(discrete_input_number(AiFeatureKeys::DI_AI_ALARM_LATCH_STATUS_ADDR), 1)));
        return;
    }
    emit ai_alarm_latched_ready(QList<bool>(reply.bits.begin(), reply.bits.begin() + n));
    count_success();
}

// Counters are unsigned, so 65535 stays 65535 here where an offset would become -1.
void AiModbusWorker::read_ai_alarm_counters() {
    const auto registers = read_block(false, AiFeatureKeys::AI_ALARM_COUNTER_ADDR, profile_.channels,
                                      QStringLiteral("Failed to read AI alarm counters (%1).")
                                          .arg(block_text(input_register_number(AiFeatureKeys::AI_ALARM_COUNTER_ADDR), 1)),
                                      QStringLiteral("AI alarm counter read error: "));
    if (!registers)
        return;
    QList<int> counters;
    for (quint16 raw : *registers)
        counters << int(raw);
    emit ai_alarm_counter_ready(counters);
    count_success();
}

// ---------------------------------------------------------------------------------------------
// Writes

void AiModbusWorker::reset_ai_alarm_counter(int index) {
    int unit = 1;
    const ModbusClientPtr client = usable_client(unit);
    if (!client) {
        emit write_done(false, BUSY_TEXT);
        return;
    }
    // _lock is passed on and not taken here; the locking is left to the pulse routine.
    const WriteOutcome outcome = reset_ai_alarm_counter_pulse(*client, _lock, index, profile_.channels, unit);
    emit write_done(outcome.ok, outcome.text);
}

// The index is zero-based and added to the first reset coil, so index 3 pulses the fourth coil.
// The range check comes first because a larger index would address a coil outside the block. The
// outcome is returned, not emitted, so this works without a worker object.
WriteOutcome reset_ai_alarm_counter_pulse(ModbusClient& client, std::mutex& lock, int index, int channels,
                                          int device_id) {
    if (index < 0 || index >= channels)
        return {false, QStringLiteral("Invalid AI alarm counter channel.")};
    return reset_pulse(client, lock, AiFeatureKeys::AI_ALARM_COUNTER_RESET_COIL_ADDR + index, device_id,
                       {QStringLiteral("AI alarm counter reset."), QStringLiteral("AI alarm counter reset failed at coil %1."),
                        QStringLiteral("AI alarm counter reset exception: ")});
}

// A null result means write_done(false) has already been emitted, so callers return without a
// signal of their own. The number of entries must match the channel count exactly; a longer list
// is refused too.
ModbusClientPtr AiModbusWorker::write_client(int& unit_id, qsizetype entries, const char* what) {
    const ModbusClientPtr client = usable_client(unit_id);
    if (!client) {
        emit write_done(false, BUSY_TEXT);
        return nullptr;
    }
    if (entries != profile_.channels) {
        emit write_done(false, QStringLiteral("%1 config must include %2 channels.")
                                   .arg(QLatin1String(what))
                                   .arg(profile_.channels));
        return nullptr;
    }
    return client;
}

// Expects _lock to be held. Emits write_done only on failure, leaving the success signal to the
// caller after its last write, so each request gets one answer.
bool AiModbusWorker::write_retried(ModbusClient& client, int unit_id, const QList<std::pair<int, int>>& writes) {
    RetriedWriteRule rule;
    // Lets a stop request be noticed while the group is being written, not just at the start of
    // the operation.
    rule.stopped = [this] { return stop_requested(); };
    const auto failed = write_group_retried(client, unit_id, writes, rule);
    if (failed)
        emit write_done(false, *failed);
    return !failed;
}

void AiModbusWorker::write_holdings(const QList<int>& offsets) {
    int unit = 1;
    const ModbusClientPtr client = write_client(unit, offsets.size(), "Offset");
    if (!client)
        return;
    const int n = profile_.channels;
    {
        const std::lock_guard<std::mutex> guard(_lock);
        for (int i = 0; i < n; ++i) {
            // Tested just before it is written: the channels before it stay written.
            if (offsets[i] < -32768 || offsets[i] > 32767) {
                emit write_done(false, QStringLiteral("CH%1: offset out of range.").arg(i + 1));
                return;
            }
            // Each channel is its own group, so a retry concerns that channel alone. An offset of
            // -5 goes out as 65531.
            if (!write_retried(*client, unit, {{AiFeatureKeys::AI_OFFSET_ADDR + i, s16_to_u16(offsets[i])}}))
                return;
        }
    }
    emit write_done(true, QStringLiteral("Analog offset updated."));
}

void AiModbusWorker::write_gains(const QList<double>& gains) {
    int unit = 1;
    const ModbusClientPtr client = write_client(unit, gains.size(), "Gain");
    if (!client)
        return;
    const int n = profile_.channels;
    // Every gain is encoded before anything is written; an infinite one is no gain either.
    QList<std::array<quint16, 2>> words;
    // A bad gain in the last channel therefore leaves the device untouched, unlike offsets and
    // alarm settings, which are checked channel by channel while writing.
    for (int i = 0; i < n; ++i) {
        const auto encoded = std::isfinite(gains[i]) ? _encode_float_words(gains[i]) : std::nullopt;
        if (!encoded) {
            emit write_done(false, QStringLiteral("CH%1: invalid gain value.").arg(i + 1));
            return;
        }
        words << *encoded;
    }
    {
        const std::lock_guard<std::mutex> guard(_lock);
        for (int ch = 0; ch < n; ++ch) {
            const int address = AiFeatureKeys::AI_GAIN_ADDR + 2 * ch;
            // Both words of a float go in one group, since a new first word beside an old second
            // word would form a different number. Channel index 2 uses the base address plus 4 and
            // plus 5.
            if (!write_retried(*client, unit, {{address, words[ch][0]}, {address + 1, words[ch][1]}}))
                return;
        }
    }
    emit write_done(true, QStringLiteral("Analog gain updated."));
}

void AiModbusWorker::write_alarm_config(const QList<AiAlarmConfig>& configs) {
    int unit = 1;
    const ModbusClientPtr client = write_client(unit, configs.size(), "Alarm");
    if (!client)
        return;
    const int n = profile_.channels;
    {
        const std::lock_guard<std::mutex> guard(_lock);
        // Each channel is checked just before its own writes, so a refusal at AI3 leaves AI1 and
        // AI2 already updated.
        for (int ch = 0; ch < n; ++ch) {
            const AiAlarmConfig& config = configs[ch];
            const QString name = QStringLiteral("AI%1").arg(ch + 1);
            if (config.mode < 0 || config.mode > 4) {
                emit write_done(false, name + QStringLiteral(": invalid mode."));
                return;
            }
            // The profile may list limits for fewer channels than it has. With 4 limits and 8
            // channels, AI5 to AI8 are only held to the signed 16-bit range.
            if (ch < profile_.alarm_limits.size()) {
                if (const auto refusal = alarm_range_refusal(name, config.min, config.max, profile_.alarm_limits[ch])) {
                    emit write_done(false, *refusal);
                    return;
                }
            } else {
                for (const auto& [value, which] : {std::pair{config.min, "min"}, std::pair{config.max, "max"}}) {
                    if (value < -32768 || value > 32767) {
                        emit write_done(false, QStringLiteral("%1: %2 out of range.").arg(name, QLatin1String(which)));
                        return;
                    }
                }
            }
            const std::pair<int, int> writes[] = {{AiFeatureKeys::AI_ALARM_MODE_ADDR + ch, config.mode},
                                                  {AiFeatureKeys::AI_ALARM_MIN_ADDR + ch, s16_to_u16(config.min)},
                                                  {AiFeatureKeys::AI_ALARM_MAX_ADDR + ch, s16_to_u16(config.max)}};
            // Three separate groups in the order mode, min, max. If one fails, the earlier ones
            // stay written and the remaining channels are skipped.
            for (const auto& write : writes) {
                if (!write_retried(*client, unit, {write}))
                    return;
            }
        }
    }
    emit write_done(true, QStringLiteral("Analog alarm configuration updated."));
}
