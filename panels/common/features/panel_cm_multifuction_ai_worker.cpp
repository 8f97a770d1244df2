/*
 * Reads and writes a module's analog-input settings over Modbus and polls its live values and
 * status bits. A worker slot takes an AiRequest from ai_request(), hands it to one of the free
 * functions, and turns the returned result into signals through deliver_ai_read or report_write.
 * The free functions keep no state of their own: channel count, texts and checks come from the
 * request's form, and the request lock keeps polls and configuration traffic apart. The client is
 * tested for null before the lock is taken and before anything is sent. Polls and configuration
 * reads count their failures in the same _recovery.
 */
#include "panels/common/features/panel_cm_multifuction_ai_worker.h"

#include "panels/common/framework/panel_keys.h"
#include "panels/common/framework/worker_ops.h"

#include <QElapsedTimer>
#include <QMetaType>
#include <array>
#include <cmath>
#include <mutex>

namespace {

const QString BUSY_TEXT = QStringLiteral("Worker busy / no client.");

// Selects three things that must agree: the client call in send_read, the reply vector counted in
// failure_of and the numbering in numbers_read.
enum class Table { holding, input, discrete };

// "first-last": the numbers of the `count` entries of `table` from `address`.
QString numbers_read(Table table, int address, int count) {
    const int first = table == Table::holding ? holding_register_number(address)
                      : table == Table::input ? input_register_number(address)
                                              : discrete_input_number(address);
    // The last number is inclusive, hence the minus one: 4 entries whose first number is N give
    // "N-(N+3)".
    return QStringLiteral("%1-%2").arg(first).arg(first + count - 1);
}

// One read through the worker's group; the caller holds the lock.
ModbusReply send_read(const AiRequest& r, Table table, int address, int count) {
    // The client is dereferenced unchecked, so a caller must have ruled out a request without a
    // link first.
    return r.worker.send_in_group([&] {
        if (table == Table::holding)
            return r.client->read_holding_registers(address, count, r.device_id);
        if (table == Table::input)
            return r.client->read_input_registers(address, count, r.device_id);
        return r.client->read_discrete_inputs(address, count, r.device_id);
    });
}

// Gives nothing for a good reply of at least `count` entries. The callers index the reply up to
// count - 1 on the strength of that, with no bounds check of their own.
std::optional<QString> failure_of(const ModbusReply& reply, Table table, int count, const QString& failed_text,
                                  const QString& raised_prefix) {
    // Discrete inputs arrive as bits and the other two tables as registers, so the length has to
    // be taken from the vector that the table fills.
    const qsizetype got = table == Table::discrete ? reply.bits.size() : reply.registers.size();
    return read_failure_text(reply, got, count, failed_text, raised_prefix);
}

// A block of `count` entries under a hold of its own, its failure text naming the block.
AiReadResult<ModbusReply> read_block(const AiRequest& r, Table table, int address, int count,
                                     const AiReadTexts& texts) {
    // An empty result has neither data nor failure, and deliver_ai_read then emits nothing and
    // counts nothing.
    if (!r.client)
        return {};
    ModbusReply reply;
    {
        // The hold covers the exchange alone; the failure text and any conversion of the data are
        // worked out after the lock is free.
        const std::lock_guard<std::mutex> guard(r.lock);
        reply = send_read(r, table, address, count);
    }
    if (const auto failed =
            failure_of(reply, table, count, texts.failed.arg(numbers_read(table, address, count)), texts.raised_prefix))
        return {std::nullopt, *failed};
    return {reply};
}

// Converts the data where there is some and passes a failure on unchanged. An empty failure stays
// empty, so a read without a link remains silent through this step too.
template <class T, class Convert>
AiReadResult<T> converted(const AiReadResult<ModbusReply>& read, Convert&& convert) {
    if (!read.data)
        return {std::nullopt, read.failure};
    return {convert(*read.data)};
}

// The registers of an alarm configuration's fields, in the order they are read and written.
QList<int> alarm_field_addresses(const AiWorkerForm& form) {
    // The position in this list is the field number used everywhere else: set_alarm_field switches
    // on it and write_analog_alarm_config indexes its values by it. A change of order has to be
    // made in all three. Channel ch of a field lies at its address + ch, so the upper limit (field
    // 2) of the fourth channel is register 700 + 3 = 703.
    QList<int> addresses{AiFeatureKeys::AI_ALARM_MODE_ADDR, AiFeatureKeys::AI_ALARM_MIN_ADDR,
                         AiFeatureKeys::AI_ALARM_MAX_ADDR};
    // Without an output address the list has three entries, so the output is neither read nor
    // written.
    if (form.alarm_output_addr)
        addresses << *form.alarm_output_addr;
    return addresses;
}

void set_alarm_field(AiAlarmConfig& config, qsizetype field, quint16 raw) {
    switch (field) {
    case 0: config.mode = raw; break;
    // Limits are signed while registers are not: a raw 65436 is a limit of -100. Mode and output
    // are taken as they come.
    case 1: config.min = signed16(raw); break;
    case 2: config.max = signed16(raw); break;
    // Reached by field 3 alone, which exists only when the form has an alarm output address.
    default: config.output = raw; break;
    }
}

// One register a channel, each by `value`.
AiReadResult<QList<int>> read_channel_words(const AiRequest& r, Table table, int address, const AiReadTexts& texts,
                                            int (*value)(quint16)) {
    // `value` is a plain function pointer, so the lambdas given for it cannot capture anything.
    const int n = r.form.channels;
    return converted<QList<int>>(read_block(r, table, address, n, texts), [n, value](const ModbusReply& reply) {
        QList<int> values;
        for (int i = 0; i < n; ++i)
            values << value(reply.registers[i]);
        return values;
    });
}

}  // namespace

AiReadResult<QList<int>> read_analog_offsets(const AiRequest& r) {
    // Offsets are two's complement in the register: raw 65526 is read as -10.
    return read_channel_words(r, Table::holding, AiFeatureKeys::AI_OFFSET_ADDR, r.form.offset_read,
                              [](quint16 raw) { return signed16(raw); });
}

AiReadResult<QList<AiGain>> read_analog_gains(const AiRequest& r) {
    // Two registers a channel: 4 channels ask for 8 registers, 620 to 627.
    const int n = r.form.channels;
    return converted<QList<AiGain>>(read_block(r, Table::holding, AiFeatureKeys::AI_GAIN_ADDR, 2 * n, r.form.gain_read),
                                    [n](const ModbusReply& reply) {
                                        QList<AiGain> gains;
                                        for (int i = 0; i < n; ++i) {
                                            // The third channel (i = 2) takes reply entries 4 and
                                            // 5, which are registers 624 and 625.
                                            const quint16 first = reply.registers[2 * i];
                                            const quint16 second = reply.registers[2 * i + 1];
                                            // The raw words travel with the decoded value so that
                                            // write_analog_gains can send an untouched gain back
                                            // bit for bit, without a trip through decoding and
                                            // encoding.
                                            gains << AiGain{_decode_float(first, second), {{first, second}}};
                                        }
                                        return gains;
                                    });
}

AiReadResult<QList<AiAlarmConfig>> read_analog_alarm_config(const AiRequest& r) {
    // This read calls send_read directly instead of read_block, so it has to make the check for a
    // link itself.
    if (!r.client)
        return {};
    const int n = r.form.channels;
    const QList<int> addresses = alarm_field_addresses(r.form);
    const AiReadTexts& texts = r.form.alarm_config_read;
    QList<AiAlarmConfig> configs(n);
    // Held across all the requests so that no write changes the configuration halfway through.
    // read_block locks the same mutex, which is not recursive, and so must not be called from
    // here.
    const std::lock_guard<std::mutex> guard(r.lock);
    // With 4 channels and no output the blocks take 3 requests, at 660, 680 and 700, where single
    // reads take 12.
    if (r.form.alarm_read == AiWorkerForm::AlarmRead::blocks) {
        // The blocks under one hold: one failing drops the others.
        for (qsizetype field = 0; field < addresses.size(); ++field) {
            const ModbusReply reply = send_read(r, Table::holding, addresses[field], n);
            if (const auto failed = failure_of(reply, Table::holding, n, texts.failed, texts.raised_prefix))
                return {std::nullopt, *failed};
            for (int ch = 0; ch < n; ++ch)
                set_alarm_field(configs[ch], field, reply.registers[ch]);
        }
        return {configs};
    }
    // The single reads under one hold; the first channel with a failed one ends the read.
    QString failed;
    // The test for a failure stands in the channel loop only, so the remaining fields of a failing
    // channel are still asked for before the read ends.
    for (int ch = 0; ch < n && failed.isEmpty(); ++ch) {
        for (qsizetype field = 0; field < addresses.size(); ++field) {
            const ModbusReply reply = send_read(r, Table::holding, addresses[field] + ch, 1);
            const auto text = failure_of(reply, Table::holding, 1, texts.failed, texts.raised_prefix);
            // The first failure is kept unless a later field of the channel raises an error, which
            // replaces it. If mode comes back short, min raises and max comes back short, the text
            // is that of min; of two raised errors the later one remains.
            if (text && (failed.isEmpty() || reply.raised()))
                failed = *text;
            if (!text)
                set_alarm_field(configs[ch], field, reply.registers[0]);
        }
    }
    // Asked before the failure is looked at, so that a read cut short by the stop is not counted
    // and reported as a communication failure. Fields already read are dropped with it.
    if (r.worker.request_cut_off())
        return {};
    if (!failed.isEmpty())
        return {std::nullopt, failed};
    // The third member is notice_first: deliver_ai_read then announces the recovery before it
    // hands over the data.
    return {configs, QString(), true};
}

// The register map marks these inputs as cleared when read, so an additional call takes latched
// alarms away from whoever reads next.
AiReadResult<QList<bool>> read_analog_latched_alarms(const AiRequest& r) {
    const int n = r.form.channels;
    return converted<QList<bool>>(
        read_block(r, Table::discrete, AiFeatureKeys::DI_AI_ALARM_LATCH_STATUS_ADDR, n, r.form.latched_read),
        [n](const ModbusReply& reply) { return reply.bits.mid(0, n); });
}

AiReadResult<QList<int>> read_analog_alarm_counters(const AiRequest& r) {
    // Counters are unsigned, unlike the offsets: raw 65535 stays 65535.
    return read_channel_words(r, Table::input, AiFeatureKeys::AI_ALARM_COUNTER_ADDR, r.form.counter_read,
                              [](quint16 raw) { return int(raw); });
}

std::optional<WriteOutcome> config_write_refusal(const AiRequest& r, qsizetype entries, const char* what) {
    if (!r.client)
        return WriteOutcome{false, BUSY_TEXT};
    // A null `what` skips the count check, which is how the offsets of an all_first form pass with
    // fewer or more entries than channels.
    if (what && entries != r.form.channels) {
        return WriteOutcome{false, QStringLiteral("%1 must include %2 channels.")
                                       .arg(QLatin1String(what))
                                       .arg(r.form.channels)};
    }
    return std::nullopt;
}

// Needs a request with a client and a `registers` function: the client is dereferenced unchecked,
// and calling an empty std::function throws.
WriteOutcome write_channels(const AiRequest& r, int count, const ChannelWrite& write) {
    RetriedWriteRule rule;
    rule.attempt_text = write.attempt_text;
    rule.stopped = [&r] { return r.worker.request_cut_off(); };
    // The refusal and registers functions run under this hold too, so neither may take the request
    // lock.
    const std::lock_guard<std::mutex> guard(r.lock);
    for (int ch = 0; ch < count; ++ch) {
        // The function is optional; the gain write leaves it unset because its values are checked
        // beforehand.
        if (write.refusal) {
            const QString refusal = write.refusal(ch);
            if (!refusal.isEmpty())
                return {false, refusal};
        }
        const QList<std::pair<int, int>> registers = write.registers(ch);
        // One group per register, or the channel's words as one (a float pauses after both).
        QList<QList<std::pair<int, int>>> groups;
        // The second channel's alarm row, registers 661, 681 and 701, becomes three groups of one.
        // Its gain, registers 622 and 623, stays one group of two.
        if (write.pause_per_register) {
            for (const auto& item : registers)
                groups.append({item});
        } else {
            groups.append(registers);
        }
        for (const auto& group : std::as_const(groups)) {
            // A failure ends the whole write at once and nothing is rolled back. In an alarm row
            // the mode may already be written when the lower limit fails.
            if (const auto failed = write_group_retried(*r.client, r.device_id, group, rule))
                return {false, *failed};
        }
    }
    return {true, write.done};
}

WriteOutcome write_analog_offsets(const AiRequest& r, const QList<int>& offsets) {
    const bool per_channel = r.form.offset_check == AiWorkerForm::OffsetCheck::per_channel;
    // Only the per_channel form insists on one offset a channel, so the other passes no name and
    // with it no count check.
    if (const auto refused = config_write_refusal(r, offsets.size(), per_channel ? "Offset config" : nullptr))
        return *refused;
    // An int can hold more than a register does; a value outside this range would not survive the
    // conversion to 16 bits.
    const auto out_of_range = [&](int i) { return offsets[i] < -32768 || offsets[i] > 32767; };
    ChannelWrite write;
    // With offsets 10, 40000 and 5, the per_channel form writes the first channel and is refused
    // at the second, while the all_first form returns before anything is sent. The lambdas refer
    // to locals of this function, which works because write_channels uses them before it returns.
    if (per_channel) {
        write.refusal = [&](int ch) { return out_of_range(ch) ? r.form.offset_refusal(ch) : QString(); };
    } else {
        for (int i = 0; i < offsets.size(); ++i) {
            if (out_of_range(i))
                return {false, r.form.offset_refusal(i)};
        }
    }
    write.registers = [&](int ch) {
        // An offset of -10 for the third channel goes out as 65526 to register 602.
        return QList<std::pair<int, int>>{{AiFeatureKeys::AI_OFFSET_ADDR + ch, s16_to_u16(offsets[ch])}};
    };
    write.done = r.form.offsets_done;
    // The count is that of the list, not of the form: under all_first, two offsets touch registers
    // 600 and 601 only.
    return write_channels(r, int(offsets.size()), write);
}

WriteOutcome write_analog_gains(const AiRequest& r, const QList<AiGain>& gains) {
    if (const auto refused = config_write_refusal(r, gains.size(), "Gain config"))
        return *refused;
    // A gain as read goes back as the module holds it; an infinite gain is no gain either.
    QList<std::array<quint16, 2>> words;
    for (int ch = 0; ch < gains.size(); ++ch) {
        const double value = gains[ch].value;
        // Registers kept from a read win over the value, so code that changes the value of a gain
        // must also clear its registers or the old words go out again. NaN and infinity yield no
        // words and are refused below.
        const auto encoded = gains[ch].registers ? gains[ch].registers
                             : std::isfinite(value) ? _encode_float_words(value)
                                                    : std::nullopt;
        // This loop runs ahead of write_channels, so one bad gain in the last channel leaves all
        // the others unwritten.
        if (!encoded)
            return {false, QStringLiteral("CH%1: invalid gain value.").arg(ch + 1)};
        words << *encoded;
    }
    ChannelWrite write;
    write.registers = [&](int ch) {
        const int address = AiFeatureKeys::AI_GAIN_ADDR + 2 * ch;
        // The words go out in the order in which read_analog_gains took them, first word at the
        // lower address; swapping them in one place only would break the round trip.
        return QList<std::pair<int, int>>{{address, words[ch][0]}, {address + 1, words[ch][1]}};
    };
    // Keeps the pause from falling between the two halves of one float.
    write.pause_per_register = false;
    write.done = r.form.gains_done;
    return write_channels(r, int(words.size()), write);
}

WriteOutcome write_analog_alarm_config(const AiRequest& r, const QList<AiAlarmConfig>& configs) {
    if (const auto refused = config_write_refusal(r, configs.size(), "Alarm config"))
        return *refused;
    const QList<int> addresses = alarm_field_addresses(r.form);
    ChannelWrite write;
    // The wrapper is set even when the form's own function is not, and calling an empty
    // std::function throws, so a form used for this write must have an alarm_refusal.
    write.refusal = [&](int ch) { return r.form.alarm_refusal(ch, configs[ch]); };
    write.registers = [&](int ch) {
        const AiAlarmConfig& c = configs[ch];
        // In the order of alarm_field_addresses; the output is listed regardless but sent only if
        // there is a fourth address. Mode 2 with limits -100 and 500 on the second channel writes
        // 661 = 2, 681 = 65436 and 701 = 500.
        const int values[] = {c.mode, s16_to_u16(c.min), s16_to_u16(c.max), c.output};
        QList<std::pair<int, int>> registers;
        for (qsizetype field = 0; field < addresses.size(); ++field)
            registers.append({addresses[field] + ch, values[field]});
        return registers;
    };
    write.done = r.form.alarm_done;
    return write_channels(r, int(configs.size()), write);
}

WriteOutcome reset_analog_alarm_counter(const AiRequest& r, int index) {
    if (!r.client)
        return {false, BUSY_TEXT};
    // Keeps the pulse inside the feature's coils: with 4 channels only 600 to 603 can be reached.
    if (index < 0 || index >= r.form.channels)
        return {false, QStringLiteral("Invalid AI alarm counter channel.")};
    // The lock is passed on and not taken here, unlike in the reads and writes above.
    return reset_pulse(*r.client, r.lock, AiFeatureKeys::AI_ALARM_COUNTER_RESET_COIL_ADDR + index, r.device_id,
                       {QStringLiteral("AI alarm counter reset."), QStringLiteral("AI alarm counter reset failed at coil %1."),
                        QStringLiteral("AI alarm counter reset exception: ")});
}

AiRegisterMap AiFeatureKeys::feature_register_map() {
    // Each address is copied by hand, so a new key reaches the dialogs only once it is assigned
    // here. The alarm mode, min and max addresses are not assigned; the functions above use them
    // directly.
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

namespace {

// The analog modules' alarm rows: a mode 0..4, and both limits 0..limit where the profile gives
// the channel one, else within the signed 16-bit range.
QString analog_alarm_refusal(const QVector<int>& limits, int ch, const AiAlarmConfig& config) {
    const QString name = QStringLiteral("AI%1").arg(ch + 1);
    if (config.mode < 0 || config.mode > 4)
        return name + QStringLiteral(": invalid mode.");
    // The choice is made for each channel: with a single limit in the list, the first channel is
    // held to 0..limit and the second falls through to the signed range. An empty string means the
    // row may be written.
    if (ch < limits.size())
        return alarm_range_refusal(name, config.min, config.max, limits[ch]).value_or(QString());
    // Min is tested before max, so with both out of range the text names min.
    for (const auto& [value, which] : {std::pair{config.min, "min"}, std::pair{config.max, "max"}}) {
        if (value < -32768 || value > 32767)
            return QStringLiteral("%1: %2 out of range.").arg(name, QLatin1String(which));
    }
    return QString();
}

AiWorkerForm analog_module_form(const AiModbusWorker::Profile& profile) {
    // Everything not set here keeps the form's defaults: alarm configuration read in blocks, no
    // alarm output, and offsets checked channel by channel.
    AiWorkerForm form;
    form.channels = profile.channels;
    // The limits are captured by value, so the function does not depend on the profile it was made
    // from.
    form.alarm_refusal = [limits = profile.alarm_limits](int ch, const AiAlarmConfig& config) {
        return analog_alarm_refusal(limits, ch, config);
    };
    return form;
}

}  // namespace

// The form is built from the member _profile, the parameter having been moved from. This relies on
// _profile being declared before _form, since members are initialized in declaration order.
AiModbusWorker::AiModbusWorker(Profile profile)
    : _profile(std::move(profile)), _form(analog_module_form(_profile)), _recovery(_profile.recover_after) {
    // Lets the alarm rows travel through queued signal connections, which the crossing between the
    // panel's and the worker's threads needs.
    qRegisterMetaType<QList<AiAlarmConfig>>();
}

void AiModbusWorker::configure(ModbusClientPtr client, int unit_id) {
    _poll_phase.store(0);
    if (_profile.recover_after > 1)
        _recovery.reset();
    configure_link(std::move(client), unit_id);
    // Cleared last: while the flag is still set usable_client() hands out no client, so no request
    // can start on the previous link in between.
    _stop.store(false);
}

ModbusClientPtr AiModbusWorker::usable_client(int& unit_id) const {
    // One copy of the link, so that client and unit id belong together even if configure() runs
    // meanwhile. The unit id is filled in even when no client is returned.
    const Link configured = link();
    unit_id = configured.unit_id;
    return _stop.load() ? nullptr : configured.client;
}

// Used by the poll; deliver_ai_read does the same for the configuration reads on the same
// _recovery, so a failure in either extends one common run.
void AiModbusWorker::count_failure(const QString& text) {
    _recovery.failure();
    emit comm_error(text);
}

void AiModbusWorker::count_success() {
    if (_recovery.success())
        emit comm_recovered();
}

AiRequest AiModbusWorker::ai_request() {
    int unit = 1;
    ModbusClientPtr client = usable_client(unit);
    // The request refers to this worker's lock and form and must not outlive it. A null client is
    // passed on as it is: reads then end silently and writes answer with the busy text.
    return {*this, _lock, std::move(client), unit, _form};
}

// The caller must hold _lock. A failure emits comm_error under that hold, so a slot connected
// directly to it must not take the lock.
std::optional<QVector<quint16>> AiModbusWorker::read_registers(ModbusClient& client, int unit_id, int address,
                                                               const QString& failure_text, int count) {
    const ModbusReply reply = send_in_group([&] { return client.read_input_registers(address, count, unit_id); });
    if (const auto failed = read_failure_text(reply, reply.registers.size(), count, failure_text,
                                              QStringLiteral("Poll error: "))) {
        count_failure(*failed);
        return std::nullopt;
    }
    return reply.registers.mid(0, count);
}

// ---------------------------------------------------------------------------------------------
// Poll

void AiModbusWorker::poll() {
    // Also covers the return without a client, which has no done.now() of its own.
    OutstandingRequest::Release done(poll_request);
    int unit = 1;
    const ModbusClientPtr client = usable_client(unit);
    if (!client)
        return;
    const int n = _profile.channels;
    const int phase = _poll_phase.load();
    // Switched before the read, so a failed phase is not repeated at once: the next poll goes to
    // the other half and this one's turn comes again after it.
    _poll_phase.store(phase == 0 ? 1 : 0);
    // Started before the lock is taken, so the time sent by timing_ready includes any wait behind
    // a configuration request. Only the value phase reports it.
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
        // A poll cycle of 0 ms sends the next poll from this result: the slot must be free by then.
        done.now();
        // Raised errors go first because they carry the client's own text; if both replies raised,
        // the sensor's is reported and a single failure is counted.
        for (const ModbusReply* reply : {&sensor, &alarm}) {
            if (reply->raised()) {
                count_failure(QStringLiteral("Poll error: ") + reply->error);
                return;
            }
        }
        // Both blocks must be good before either signal goes out, so the status bits arrive as a
        // pair or not at all. The size tests also cover the begin() + n below.
        if (sensor.isError() || alarm.isError() || sensor.bits.size() < n || alarm.bits.size() < n) {
            count_failure(QStringLiteral("Failed to read sensor/alarm status inputs."));
            return;
        }
        emit sensor_ready(QList<bool>(sensor.bits.begin(), sensor.bits.begin() + n));
        emit ai_alarm_ready(QList<bool>(alarm.bits.begin(), alarm.bits.begin() + n));
        count_success();
        return;
    }

    // Loaded once, so that address, register count and decoding agree even if the mode changes
    // during the poll.
    const bool use_float = _use_float.load();
    std::optional<QVector<quint16>> registers;
    {
        const std::lock_guard<std::mutex> guard(_lock);
        // For 4 channels this asks for 8 registers from 20 in float mode, or 4 registers from 0 in
        // raw mode.
        registers = read_registers(*client, unit, use_float ? AiFeatureKeys::AI_FLOAT_ADDR : AiFeatureKeys::AI_RAW_ADDR,
                                   QStringLiteral("Failed to read analog input registers."), use_float ? 2 * n : n);
    }
    done.now();
    if (!registers)
        return;
    QList<double> values;
    values.reserve(n);
    for (int i = 0; i < n; ++i) {
        // Raw counts are signed thousandths: 12500 gives 12.5 and 65036, which is -500, gives
        // -0.5. Float values are passed on unscaled.
        values << (use_float ? _decode_float((*registers)[2 * i], (*registers)[2 * i + 1])
                             : signed16((*registers)[i]) / 1000.0);
    }
    emit analog_ready(values);
    emit timing_ready(clock.nsecsElapsed() / 1.0e6);
    count_success();
}

// ---------------------------------------------------------------------------------------------
// Reads of the configuration and the counters

void AiModbusWorker::read_holdings() {
    // The read is complete and the lock released before deliver_ai_read emits anything. The
    // temporary request lives until the end of this statement, long enough for the references it
    // holds.
    deliver_ai_read(*this, _recovery, read_analog_offsets(ai_request()), &AiModbusWorker::holding_ready);
}

void AiModbusWorker::read_gains() {
    deliver_ai_read(*this, _recovery, read_analog_gains(ai_request()), &AiModbusWorker::gain_ready);
}

void AiModbusWorker::read_alarm_config() {
    deliver_ai_read(*this, _recovery, read_analog_alarm_config(ai_request()), &AiModbusWorker::alarm_ready);
}

void AiModbusWorker::read_ai_alarm_latched_status() {
    deliver_ai_read(*this, _recovery, read_analog_latched_alarms(ai_request()), &AiModbusWorker::ai_alarm_latched_ready);
}

void AiModbusWorker::read_ai_alarm_counters() {
    deliver_ai_read(*this, _recovery, read_analog_alarm_counters(ai_request()), &AiModbusWorker::ai_alarm_counter_ready);
}

// ---------------------------------------------------------------------------------------------
// Writes

void AiModbusWorker::reset_ai_alarm_counter(int index) {
    // One write_done goes out for each call, refused or not, so a caller waiting for the answer
    // gets one even without a link.
    report_write(*this, reset_analog_alarm_counter(ai_request(), index));
}

void AiModbusWorker::write_holdings(const QList<int>& offsets) {
    report_write(*this, write_analog_offsets(ai_request(), offsets));
}

void AiModbusWorker::write_gains(const QList<AiGain>& gains) {
    report_write(*this, write_analog_gains(ai_request(), gains));
}

void AiModbusWorker::write_alarm_config(const QList<AiAlarmConfig>& configs) {
    report_write(*this, write_analog_alarm_config(ai_request(), configs));
}
