/*
 * Runs the screen of a module with mA inputs, digital inputs and relays, together with the worker
 * that does its Modbus traffic. The panel emits request signals, the worker serves them through
 * the shared client under one lock, and its result signals go back to the panel and its two
 * features for digital and analog inputs. Polls go round three groups, and a claim flag keeps a
 * second poll from being sent while one is out. Configuration is read when the link starts and
 * again after a good write. The worker has to be configured before its slots do anything, because
 * without a client, or once stopped, they send nothing.
 */
#include "panels/special/panel_444_20ma.h"

#include "panels/common/screen_pieces/config_grid.h"
#include "panels/common/screen_pieces/content_scroll.h"
#include "panels/common/screen_pieces/input_indicators.h"
#include "panels/common/framework/kept_dialog.h"
#include "panels/common/framework/message_boxes.h"
#include "panels/common/framework/panel_keys.h"

#include <QCloseEvent>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>
#include <mutex>

namespace {

// The answer to a latch counter reset when the worker has no client or has been asked to stop.
const QString BUSY_TEXT = QStringLiteral("Worker busy / no client.");
constexpr int CONFIG_BUTTON_HEIGHT = 52;

// A delay fills one unsigned 16-bit register, so both ends are allowed: 0 and 65535 pass, -1 and
// 65536 do not.
bool delay_in_range(int value) {
    return value >= 0 && value <= 65535;
}

// Channel indexes count from 0 and relay names from 1, so index 0 is "RL1". The sum is made in 64
// bits so that the largest int cannot overflow.
QString relay_name(int channel_index) {
    return QStringLiteral("RL%1").arg(qint64(channel_index) + 1);
}

// "RL<n>: on delay out of range<range>." (the off delay likewise); empty when both fit.
QString delay_refusal(int channel_index, int on_delay, int off_delay, const QString& range) {
    // The on delay is tested first, so when both are out of range only the on delay is named.
    // Channel index 2 with an on delay of 70000 and the range text " 0..65535" gives "RL3: on
    // delay out of range 0..65535."
    for (const auto& [value, which] : {std::pair{on_delay, "on"}, std::pair{off_delay, "off"}}) {
        if (!delay_in_range(value))
            return QStringLiteral("%1: %2 delay out of range%3.").arg(relay_name(channel_index), QLatin1String(which), range);
    }
    return QString();
}

// Address and value pairs for one channel, the on delay first. The two delays lie in separate
// blocks, each indexed by channel. Nothing is checked here, so callers must have run delay_refusal
// on the values before they are sent.
QList<std::pair<int, int>> delay_registers(int channel_index, int on_delay, int off_delay) {
    return {{Krx444Keys::AI_ALARM_ON_DELAY_ADDR + channel_index, on_delay},
            {Krx444Keys::AI_ALARM_OFF_DELAY_ADDR + channel_index, off_delay}};
}

// "first-last" of `count` entries numbered from `first`.
QString number_range(int first, int count) {
    // Both ends belong to the range, hence the -1: first 10 and count 4 give "10-13".
    return QStringLiteral("%1-%2").arg(first).arg(first + count - 1);
}

// Describes this module to the shared analog read and write functions: channel count, addresses,
// checks and message texts. The worker builds it once and hands it over with every analog request,
// so a changed text or limit here reaches all of those calls.
AiWorkerForm krx_analog_form() {
    AiWorkerForm form;
    form.channels = Krx444Keys::CHANNELS;
    form.alarm_read = AiWorkerForm::AlarmRead::channel_singles;
    form.alarm_output_addr = Krx444Keys::AI_ALARM_OUTSEL_ADDR;
    form.offset_read = {QStringLiteral("Failed to read holding registers %1."), QStringLiteral("Holding read error: ")};
    // Gains report a plain failure in the same words as offsets; only the text is copied, so the
    // prefix for a raised error stays at the form's default.
    form.gain_read.failed = form.offset_read.failed;
    form.alarm_config_read.failed = QStringLiteral("Failed to read alarm configuration.");
    form.latched_read.raised_prefix = QStringLiteral("AI latched alarm status read error: ");
    form.offset_check = AiWorkerForm::OffsetCheck::all_first;
    // Names the holding register rather than the channel, because the calibration button also
    // shows its offsets by register number.
    form.offset_refusal = [](int i) {
        return QStringLiteral("%1: out of range -32768..32767").arg(holding_register_number(Krx444Keys::AI_OFFSET_ADDR + i));
    };
    // Tests mode, min, max and output in that order and returns the first fault found; an empty
    // string accepts the channel. Mode and output each take 0 to 4, and both limits may lie
    // anywhere from -ALARM_LIMIT to ALARM_LIMIT, ends included.
    form.alarm_refusal = [](int ch, const AiAlarmConfig& c) {
        const auto limited = [](int value) { return value >= -Krx444Keys::ALARM_LIMIT && value <= Krx444Keys::ALARM_LIMIT; };
        const QString name = relay_name(ch);
        if (c.mode < 0 || c.mode > 4)
            return QStringLiteral("%1: invalid mode %2.").arg(name).arg(c.mode);
        if (!limited(c.min))
            return name + QStringLiteral(": min out of range.");
        if (!limited(c.max))
            return name + QStringLiteral(": max out of range.");
        if (c.output < 0 || c.output > 4)
            return QStringLiteral("%1: invalid output %2.").arg(name).arg(c.output);
        return QString();
    };
    form.offsets_done = QStringLiteral("Write complete.");
    form.gains_done = QStringLiteral("Gain configuration updated.");
    form.alarm_done = QStringLiteral("Alarm configuration updated.");
    return form;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Krx444Worker

Krx444Worker::Krx444Worker() : _ai_form(krx_analog_form()) {
    // These types travel in signals between the worker's thread and the UI thread, and Qt has to
    // know them by then to copy them into a queued call.
    qRegisterMetaType<DiDetails>();
    qRegisterMetaType<QList<AiAlarmConfig>>();
    qRegisterMetaType<QList<OnOffDelay>>();
}

// Called directly by the panel, not through a queued signal, while the slots belong to the
// worker's thread. That is why the values the slots share with it are atomics or are read through
// link().
void Krx444Worker::configure(ModbusClientPtr client, int unit_id, int di_length) {
    // At least one input is kept, so that a length of 0 or less cannot lead to a read of no
    // inputs.
    _di_length.store(std::max(1, di_length));
    _poll_phase.store(0);
    _recovery.reset();
    configure_link(std::move(client), unit_id);
    // Cleared last: until then request() gives no client, so no slot can start on a half-changed
    // configuration.
    _stop.store(false);
}

// The client and unit id for one job. The link is copied once, so both values belong to the same
// configuration. A requested stop looks the same as having no client, which lets the slots cover
// both cases with one null test.
Krx444Worker::Request Krx444Worker::request() const {
    const Link configured = link();
    return {stop_requested() ? nullptr : configured.client, configured.unit_id};
}

// The client in the result may be null. The slots below pass it on untested and leave that case to
// the shared functions, which also take the lock from here instead of finding it already held.
AiRequest Krx444Worker::ai_request() {
    const Request r = request();
    return {*this, _lock, r.client, r.unit_id, _ai_form};
}

// For failures that are to be reported: notes the failure for the recovery logic, then sends the
// text to the panel. Call it once per failed job, not once per reply.
void Krx444Worker::count_failure(const QString& text) {
    _recovery.failure();
    emit comm_error(text);
}

// Each good read ends here, but comm_recovered goes out only when the recovery state says this
// success ended a run of failures.
void Krx444Worker::count_success() {
    if (_recovery.success())
        emit comm_recovered();
}

// One read of coils or input registers with its failure handling. An empty result means either no
// client, which is silent, or a failure that has already been counted and reported, so callers
// just return and must not count it again.
std::optional<ModbusReply> Krx444Worker::read_block(bool coils, int address, int count, const QString& failed_text,
                                                    const QString& raised_prefix) {
    const Request r = request();
    if (!r.client)
        return std::nullopt;
    ModbusReply reply;
    {
        // The lock covers only the exchange itself. Checking the reply and emitting signals happen
        // after it is released, so other users of the client do not wait for them.
        const std::lock_guard<std::mutex> guard(_lock);
        reply = coils ? r.client->read_coils(address, count, r.unit_id)
                      : r.client->read_input_registers(address, count, r.unit_id);
    }
    // Coils answer in bits and input registers in words, so the length compared with the requested
    // count has to come from the matching list.
    const qsizetype got = coils ? reply.bits.size() : reply.registers.size();
    if (const auto failed = read_failure_text(reply, got, count, failed_text, raised_prefix)) {
        count_failure(*failed);
        return std::nullopt;
    }
    return reply;
}

// ---------------------------------------------------------------------------------------------
// Poll: the discrete inputs, the relay coils and the analog values, one group per tick.

void Krx444Worker::poll() {
    // Gives back the claim that _request_poll took, on every way out. Without it an early return
    // would leave the claim taken and no further poll could be sent.
    OutstandingRequest::Release done(poll_request);
    const Request r = request();
    if (!r.client)
        return;
    const int phase = _poll_phase.load();
    // Moved on before the request is made, so the phases run 0, 1, 2, 0 whatever the outcome. A
    // group that fails waits for its next turn and does not hold up the other two.
    _poll_phase.store((phase + 1) % 3);
    const int n = di_length();
    const QString poll_error = QStringLiteral("Poll error: ");

    if (phase == 0) {
        // The order matters: the replies are handed out by position below, the first as input
        // states, the second as sensor states and the third as alarm states.
        const int addresses[] = {Krx444Keys::DI_STATUS_ADDR, Krx444Keys::DI_SENSOR_OPEN_ADDR,
                                 Krx444Keys::DI_AI_ALARM_STATUS_ADDR};
        QList<ModbusReply> replies;
        {
            // All three are asked for, whatever the first answers.
            const std::lock_guard<std::mutex> guard(_lock);
            for (int address : addresses)
                replies << send_in_group([&] { return r.client->read_discrete_inputs(address, n, r.unit_id); });
        }
        // Released before the results are emitted, because the panel may ask for the next poll as
        // soon as it handles them, and that request needs a free claim.
        done.now();
        QString failed;
        for (const ModbusReply& reply : std::as_const(replies)) {
            const auto text = read_failure_text(reply, reply.bits.size(), n, QStringLiteral("Failed to read discrete inputs."),
                                                poll_error);
            // The first failure's text is kept unless a later reply raised an error, which takes
            // its place and ends the search. With a short first reply and a raised second one, the
            // second one's text is reported.
            if (text && (failed.isEmpty() || reply.raised()))
                failed = *text;
            if (reply.raised())
                break;
        }
        // One bad reply discards the whole group, so the three result signals go out together or
        // not at all, and the group counts as a single failure.
        if (!failed.isEmpty()) {
            count_failure(failed);
            return;
        }
        count_success();
        emit di_ready(replies[0].bits.mid(0, n));
        emit sensor_ready(replies[1].bits.mid(0, n));
        emit ai_alarm_ready(replies[2].bits.mid(0, n));
        return;
    }

    // The relay coils are read back from the module on their turn, so the buttons follow its real
    // state and not merely the last click.
    if (phase == 1) {
        const auto reply = read_block(true, Krx444Keys::DO_CONTROL_ADDR, Krx444Keys::CHANNELS,
                                      QStringLiteral("Failed to read relay coils."), poll_error);
        done.now();
        if (!reply)
            return;
        count_success();
        emit relay_ready(reply->bits.mid(0, Krx444Keys::CHANNELS));
        return;
    }

    // Read once into a local, so that address, register count and decoding agree even if the data
    // type is switched during the request.
    const bool use_float = _use_float.load();
    const int channels = Krx444Keys::CHANNELS;
    // A float takes two registers per channel and a raw value one, so the count doubles in float
    // mode.
    const auto reply = read_block(false, use_float ? Krx444Keys::AI_FLOAT_ADDR : Krx444Keys::AI_RAW_ADDR,
                                  use_float ? 2 * channels : channels, QStringLiteral("Failed to read analog inputs."),
                                  poll_error);
    done.now();
    if (!reply)
        return;
    count_success();
    const QVector<quint16>& words = reply->registers;
    QList<double> values;
    // Float mode takes registers 2i and 2i+1 for channel i, so channel 1 uses words 2 and 3.
    // Integer mode reads a signed count of thousandths: 12345 becomes 12.345, and 65036 is -500 as
    // a signed value and becomes -0.5. The indexing relies on read_block having checked the
    // reply's length.
    for (int i = 0; i < channels; ++i)
        values << (use_float ? _decode_float(words[2 * i], words[2 * i + 1]) : u16_to_s16(words[i]) / 1000.0);
    emit analog_ready(values);
}

// Has its own claim, separate from the one for poll(), so a slow detail read does not stop the
// normal polls from being requested.
void Krx444Worker::poll_details() {
    OutstandingRequest::Release done(detail_request);
    const Request r = request();
    if (!r.client)
        return;
    // Failures stay silent: the next detail poll reads again.
    const auto details = read_di_details(*this, *r.client, _lock, r.unit_id, {{1, 0}, {2, 1}},
                                         DiModbusWorker::DetailForm::fixed_pair, true);
    done.now();
    if (details)
        emit details_ready(*details);
}

// ---------------------------------------------------------------------------------------------
// Reads of the configuration, the latched states and the counters

void Krx444Worker::read_holdings() {
    // The result goes out through the signal named last. Handing over _recovery lets this read
    // count towards the same loss and recovery state as the polls; the other analog reads below
    // work the same way.
    deliver_ai_read(*this, _recovery, read_analog_offsets(ai_request()), &Krx444Worker::holding_ready);
}

void Krx444Worker::read_gains() {
    deliver_ai_read(*this, _recovery, read_analog_gains(ai_request()), &Krx444Worker::gain_ready);
}

void Krx444Worker::read_alarm_config() {
    deliver_ai_read(*this, _recovery, read_analog_alarm_config(ai_request()), &Krx444Worker::alarm_ready);
}

// Reads both delay blocks and pairs them by channel. The panel gets either a complete list or a
// failure, never on delays without their off delays.
void Krx444Worker::read_alarm_delay() {
    const Request r = request();
    if (!r.client)
        return;
    const int n = Krx444Keys::CHANNELS;
    ModbusReply on;
    ModbusReply off;
    {
        // Held across both reads, so that no write using this lock can fall between them and leave
        // the two blocks from different moments.
        const std::lock_guard<std::mutex> guard(_lock);
        on = r.client->read_holding_registers(Krx444Keys::AI_ALARM_ON_DELAY_ADDR, n, r.unit_id);
        off = send_in_group([&] { return r.client->read_holding_registers(Krx444Keys::AI_ALARM_OFF_DELAY_ADDR, n, r.unit_id); });
    }
    // If a stop came in during the reads, the replies are dropped without being counted, since a
    // failure at that point says nothing about the link.
    if (stop_requested())
        return;
    const QString failed_text = QStringLiteral("Failed to read alarm on/off delay registers.");
    const QString raised = QStringLiteral("Alarm delay read error: ");
    const auto failed_on = read_failure_text(on, on.registers.size(), n, failed_text, raised);
    const auto failed_off = read_failure_text(off, off.registers.size(), n, failed_text, raised);
    if (failed_on || failed_off) {
        // Picks one text for the two reads. The on read's failure is preferred, except when it did
        // not raise and the off read did. If only one read failed, its text is used, so the
        // optional taken here always holds a value.
        count_failure(failed_on && (on.raised() || !off.raised()) ? *failed_on : *failed_off);
        return;
    }
    count_success();
    QList<OnOffDelay> delays;
    for (int ch = 0; ch < n; ++ch)
        delays << OnOffDelay{int(on.registers[ch]), int(off.registers[ch])};
    emit alarm_delay_ready(delays);
}

void Krx444Worker::read_ai_alarm_latched_status() {
    deliver_ai_read(*this, _recovery, read_analog_latched_alarms(ai_request()), &Krx444Worker::ai_alarm_latched_ready);
}

void Krx444Worker::read_ai_alarm_counters() {
    deliver_ai_read(*this, _recovery, read_analog_alarm_counters(ai_request()), &Krx444Worker::ai_alarm_counter_ready);
}

// The messages show register numbers while the request uses the address, so number_range is given
// the converted number. The failure callback only updates the recovery state and, unlike
// count_failure, emits no comm_error.
void Krx444Worker::read_latch_inputs() {
    const Request r = request();
    const int n = di_length();
    const int first = Krx444Keys::DI_LATCH_STATUS_ADDR;
    serve_latch_read(
        *this, _lock, r.client, r.unit_id, true, first, n,
        {QStringLiteral("Failed to read latched status (%1).").arg(number_range(discrete_input_number(first), n)),
         QStringLiteral("Latched input read error: ")},
        [this] { _recovery.failure(); }, [this] { count_success(); });
}

// Same path as read_latch_inputs, but with the flag false for words from input registers instead
// of bits from discrete inputs.
void Krx444Worker::read_latch_counters() {
    const Request r = request();
    const int n = di_length();
    const int first = Krx444Keys::LATCH_COUNTER_ADDR;
    serve_latch_read(
        *this, _lock, r.client, r.unit_id, false, first, n,
        {QStringLiteral("Failed to read latch counters (%1).").arg(number_range(input_register_number(first), n)),
         QStringLiteral("Latch counter read error: ")},
        [this] { _recovery.failure(); }, [this] { count_success(); });
}

// ---------------------------------------------------------------------------------------------
// Retried configuration writes

void Krx444Worker::write_holdings(const QList<int>& offsets) {
    report_write(*this, write_analog_offsets(ai_request(), offsets));
}

void Krx444Worker::write_gains(const QList<AiGain>& gains) {
    report_write(*this, write_analog_gains(ai_request(), gains));
}

void Krx444Worker::write_alarm_config(const QList<AiAlarmConfig>& configs) {
    report_write(*this, write_analog_alarm_config(ai_request(), configs));
}

// Writes the delays of all given channels. Both callbacks refer to the configs argument and are
// valid only during this call, so the ChannelWrite must not be kept after it.
void Krx444Worker::write_alarm_delay(const QList<OnOffDelay>& configs) {
    const AiRequest r = ai_request();
    if (const auto refused = config_write_refusal(r, configs.size(), "Alarm delay config")) {
        report_write(*this, *refused);
        return;
    }
    ChannelWrite write;
    write.refusal = [&](int ch) { return delay_refusal(ch, configs[ch].on, configs[ch].off, QStringLiteral(" 0..65535")); };
    write.registers = [&](int ch) { return delay_registers(ch, configs[ch].on, configs[ch].off); };
    write.done = QStringLiteral("Alarm on/off delay updated.");
    report_write(*this, write_channels(r, int(configs.size()), write));
}

// Writes the two delays of one relay. Each path ends in an answer, refusals included, so a dialog
// waiting for the result is not left hanging.
void Krx444Worker::write_alarm_delay_single(int channel_index, int on_delay, int off_delay) {
    // Every check comes before the link is looked at.
    if (channel_index < 0 || channel_index >= Krx444Keys::CHANNELS) {
        // The index may be any int here, so the sum is made in 64 bits; an index of 4 is reported
        // as channel 5.
        emit write_done(false, QStringLiteral("Invalid relay channel: %1.").arg(qint64(channel_index) + 1));
        return;
    }
    if (const QString refusal = delay_refusal(channel_index, on_delay, off_delay, QString()); !refusal.isEmpty()) {
        emit write_done(false, refusal);
        return;
    }
    const AiRequest r = ai_request();
    if (const auto refused = config_write_refusal(r, 0, nullptr)) {
        report_write(*this, *refused);
        return;
    }
    ChannelWrite write;
    // The write runs over a single entry whose position says nothing about the relay, so the
    // argument is ignored and channel_index taken instead. No refusal callback is set, as the
    // delays were checked above.
    write.registers = [&](int) { return delay_registers(channel_index, on_delay, off_delay); };
    write.attempt_text = QStringLiteral("Timeout");
    write.done = relay_name(channel_index) + QStringLiteral(" on/off delay updated.");
    report_write(*this, write_channels(r, 1, write));
}

// ---------------------------------------------------------------------------------------------
// Pulses and single writes

void Krx444Worker::reset_ai_alarm_counter(int index) {
    report_write(*this, reset_analog_alarm_counter(ai_request(), index));
}

// Answers through write_done on both paths. The lock is passed on to the pulse function, so it
// must not be held here.
void Krx444Worker::reset_latch_counter(int index) {
    const Request r = request();
    if (!r.client) {
        emit write_done(false, BUSY_TEXT);
        return;
    }
    const WriteOutcome outcome = reset_latch_pulse(*r.client, _lock, index, di_length(), r.unit_id);
    emit write_done(outcome.ok, outcome.text);
}

// Sends no write_done, neither for a missing client nor after the pulse, so the panel cannot wait
// for an answer to it.
void Krx444Worker::reset_production_counter(int coil) {
    const Request r = request();
    if (!r.client)
        return;
    // pulse_coil is not given the lock, so it is taken here and held for the whole pulse; no other
    // request under this lock can come between its steps.
    const std::lock_guard<std::mutex> guard(_lock);
    pulse_coil(*r.client, coil, r.unit_id);
}

void Krx444Worker::write_di_mode(int register_offset, int value) {
    const Request r = request();
    serve_di_mode_write<Krx444Keys>(*this, _lock, r.client, r.unit_id, register_offset, value);
}

void Krx444Worker::write_di_ppr(int register_offset, int value) {
    const Request r = request();
    serve_di_ppr_write<Krx444Keys>(*this, _lock, r.client, r.unit_id, register_offset, value);
}

// The relay buttons send this without a write handle, so a failure reaches the user through
// _on_relay_write_answer rather than through a dialog.
void Krx444Worker::write_relay(int index, bool state) {
    const Request r = request();
    serve_relay_write<Krx444Keys>(*this, _lock, r.client, r.unit_id, index, state);
}

void Krx444Worker::write_all_relays(bool state) {
    const Request r = request();
    serve_all_relays_write<Krx444Keys>(*this, _lock, r.client, r.unit_id, Krx444Keys::CHANNELS, state);
}

// ---------------------------------------------------------------------------------------------
// Krx444_20maPanel

Krx444_20maPanel::Krx444_20maPanel(QWidget* parent)
    : WorkerPairHolder(parent),
      StatusPanelDiHost(this),
      _registers(DiRegisterMap::of<Krx444_20maPanel>()) {
    // The features, relay buttons and communication block are made before build_ui, which places
    // their widgets and would otherwise use null pointers. _set_offline comes last because it sets
    // the title that build_ui creates.
    _poll_ms = DEFAULT_POLL_MS;
    di = new digital_input_panel(*this, this);
    ai = new analog_input_panel(*this, CHANNELS, this);
    // A click that is not sent (not connected) puts its button back.
    relays = new OutputButtons(this, [this] { return connected; });
    poll_timer = new QTimer(this);
    connect(poll_timer, &QTimer::timeout, this, &Krx444_20maPanel::_request_poll);
    _detail_timer = new QTimer(this);
    // The detail timer has a fixed interval of its own. It is not started here: start_link does
    // that and on_detached stops it.
    _detail_timer->setInterval(DETAIL_POLL_MS);
    connect(_detail_timer, &QTimer::timeout, di, &digital_input_panel::_poll_details);
    CommSettingsOptions options;
    options.form = CommSettingsForm::guarded;
    options.module_uid = MODULE_UID;
    // The detail reads go on while the dialog is open; only the poll timer pauses.
    comm_settings = new CommSettingsBlock(
        this, std::make_unique<StatusPanelCommHost>(*this, StatusPanelCommHost::DetailTimer::keep_running), options);
    build_ui();
    _set_offline();
}

Krx444_20maPanel::~Krx444_20maPanel() = default;

// Stacks the groups in one scrolling column, in the order they are added; the stretch at the end
// keeps them at the top when the window is taller than the content.
void Krx444_20maPanel::build_ui() {
    setStyleSheet(QStringLiteral("background-color:%1;").arg(THEME.text("BG_COLOR")));
    QWidget* content = scrolling_content(this, Qt::ScrollBarAlwaysOn);
    QVBoxLayout* layout = page_column(content, 10, 10);
    layout->addLayout(build_header(QStringLiteral("Tolva • KRX-444-20mA"), QStringLiteral("MODBUS KRX-444-20mA CONTROLLER"),
                                   {.spacing = 4, .brand_point_size = 10, .brand_bold = false,
                                    .brand_padding = QStringLiteral("2px 4px"), .title_padding = QStringLiteral("10px")}));
    layout->addWidget(build_analog_inputs());
    layout->addWidget(build_digital_inputs());
    layout->addWidget(build_relays());
    layout->addLayout(build_config(content));
    layout->addStretch();
}

QGroupBox* Krx444_20maPanel::build_analog_inputs() {
    // Name, value, sensor pill and alarm pill per channel.
    const QString text_color = THEME.text("TEXT_COLOR");
    const QString accent = THEME.text("ACCENT_COLOR");
    QGroupBox* group = styled_group_box(QStringLiteral("ANALOG INPUTS (mA)"), GROUP_LOOK);
    auto* grid = new QGridLayout(group);
    grid->setSpacing(10);
    const int widths[] = {170, 140, 120, 140};
    for (int column = 0; column < 4; ++column)
        grid->setColumnMinimumWidth(column, widths[column]);
    // Spare width goes to the value column alone; the others stay near their minimum.
    grid->setColumnStretch(1, 1);
    const QString green_pill = QStringLiteral("color:white;background:%1;border:1px solid #1E7E34;padding:6px;border-radius:4px;")
                                   .arg(THEME.text("ONLINE_COLOR"));
    QList<QLabel*> names, values, sensors, alarms;
    for (int i = 0; i < CHANNELS; ++i) {
        names << cell_label(QString(),
                            QStringLiteral("background:white;color:%1;padding:6px;border-radius:4px;border:1px solid %2;")
                                .arg(text_color, accent),
                            QFont(QStringLiteral("Arial"), 11, QFont::Bold));
        values << cell_label(QStringLiteral("0.000"), QStringLiteral("background:white;color:%1;border:1px solid %1;").arg(accent),
                             QFont(QStringLiteral("Courier"), 10, QFont::Bold));
        sensors << cell_label(QStringLiteral("Sensor Connected (%1)").arg(discrete_input_number(DI_SENSOR_OPEN_ADDR + i)),
                              green_pill);
        alarms << cell_label(QStringLiteral("Alarm Open (%1)").arg(discrete_input_number(DI_AI_ALARM_STATUS_ADDR + i)),
                             green_pill);
        // The column comes from the number of items already in the grid, so each row must add
        // exactly four. For channel 1 the count starts at 4 and the columns run 0, 1, 2, 3. Any
        // other item added to this grid would shift the labels after it.
        for (QLabel* label : {names.last(), values.last(), sensors.last(), alarms.last()})
            grid->addWidget(label, i, grid->count() % 4);
    }
    // The lists are indexed by channel. They have to be handed over before the label refresh,
    // which fills in the names created empty above.
    ai->set_channel_widgets(names, values, sensors, alarms);
    ai->_refresh_ai_channel_labels();
    return group;
}

QGroupBox* Krx444_20maPanel::build_digital_inputs() {
    QGroupBox* group = styled_group_box(QStringLiteral("DIGITAL INPUTS (4 POINTS)"), GROUP_LOOK);
    auto* grid = new QGridLayout(group);
    grid->setSpacing(6);
    // The table is built here but updated by the digital input feature, which gets its widgets
    // through this call.
    di->show_in(build_input_table(grid, CHANNELS, DI_STATUS_ADDR));
    return group;
}

QGroupBox* Krx444_20maPanel::build_relays() {
    // All on / all off, then the four relay buttons; always enabled, sent only while connected.
    QGroupBox* group = styled_group_box(QStringLiteral("RELAY OUTPUTS"), GROUP_LOOK);
    auto* grid = new QGridLayout(group);
    grid->setSpacing(10);
    // The position in this list is the channel index, and relay_name also makes the names used in
    // the worker's messages, so a button and an error about it agree.
    QStringList names;
    for (int i = 0; i < CHANNELS; ++i)
        names << relay_name(i);
    const OutputButtons::AllRow all = relays->lay_out_pairs(grid, names, -1);
    all_on_btn = all.on;
    all_off_btn = all.off;
    return group;
}

// The three numbers after each text are row, column and column span. The calibration button takes
// columns 0 and 1, so the next one in that row starts at 2. The register numbers are worked out
// from the address constants, so the captions follow a change of address.
QGridLayout* Krx444_20maPanel::build_config(QWidget* content) {
    // The dialogs of the features and the communication settings.
    ConfigGrid config(4, CONFIG_BUTTON_HEIGHT);
    const int n = CHANNELS;
    calibration_btn = config.add(QStringLiteral("Analog Calibration (Offset + Gain)\nOffset: %1  |  Gain: %2")
                                     .arg(number_range(holding_register_number(AI_OFFSET_ADDR), n),
                                          number_range(holding_register_number(AI_GAIN_ADDR), 2 * n)),
                                 0, 0, 2, this, [this] { ai->_open_config_dialog(); });
    data_type_btn = config.add(QStringLiteral("Data Type\n(%1/%2)")
                                   .arg(input_register_number(AI_RAW_ADDR))
                                   .arg(input_register_number(AI_FLOAT_ADDR)),
                               0, 2, 1, this, [this] { ai->_open_data_type(); });
    // The caption runs from the first mode register to the output selection of the last channel,
    // hence n - 1 on the last block.
    alarm_config_btn = config.add(QStringLiteral("Analog Input Alarm Config\n(%1-%2)")
                                      .arg(holding_register_number(AI_ALARM_MODE_ADDR))
                                      .arg(holding_register_number(AI_ALARM_OUTSEL_ADDR + n - 1)),
                                  0, 3, 1, this, [this] { ai->_open_alarm_config_dialog(); });
    delay_btn = config.add(QStringLiteral("Relay On/Off Delay\n(%1/%2)")
                               .arg(holding_register_number(AI_ALARM_ON_DELAY_ADDR))
                               .arg(holding_register_number(AI_ALARM_OFF_DELAY_ADDR)),
                           1, 0, 1, this, [this] { ai->_open_alarm_delay_dialog(); });
    latched_alarm_btn = config.add(QStringLiteral("AI Latched Alarm Status\n(%1)")
                                       .arg(number_range(discrete_input_number(DI_AI_ALARM_LATCH_STATUS_ADDR), n)),
                                   1, 1, 1, this, [this] { ai->_open_ai_latched_alarm_status_dialog(); });
    // This button belongs to the communication block, which creates and handles it; it is only
    // placed in the grid here.
    baudpar_btn = config.place(comm_settings->create_button(content), 1, 2);
    latch_input_btn = config.add(QStringLiteral("Latch Input and Counters\n(%1 / %2)")
                                     .arg(number_range(discrete_input_number(DI_LATCH_STATUS_ADDR), n),
                                          number_range(input_register_number(LATCH_COUNTER_ADDR), n)),
                                 2, 0, 1, this, [this] { di->_open_latch_input_dialog(); });
    // The dialog takes the input's number counted from 1, while its registers are offset from 0:
    // X1 uses the base addresses and X2 the ones after them.
    di1_mode_btn = config.add(QStringLiteral("X1 Mode/PPR\n(%1/%2)")
                                  .arg(holding_register_number(DI_MODE_ADDR))
                                  .arg(holding_register_number(DI_PPR_ADDR)),
                              2, 1, 1, this, [this] { di->_open_di_mode_dialog(1); });
    di2_mode_btn = config.add(QStringLiteral("X2 Mode/PPR\n(%1/%2)")
                                  .arg(holding_register_number(DI_MODE_ADDR + 1))
                                  .arg(holding_register_number(DI_PPR_ADDR + 1)),
                              2, 2, 1, this, [this] { di->_open_di_mode_dialog(2); });
    reset_counter_btn = config.add(QStringLiteral("Production Counter Reset\n(Coils %1/%2)")
                                       .arg(coil_number(COUNTER_RESET_COIL_ADDR))
                                       .arg(coil_number(COUNTER_RESET_COIL_ADDR + 1)),
                                   2, 3, 1, this, [this] { di->_reset_production_counter(); });
    return config.grid();
}

// ---------------------------------------------------------------------------------------------
// Worker pair

void Krx444_20maPanel::start_worker() {
    // Creates the pair and wires it. No client is set yet, so requests do nothing until
    // configure_worker has run.
    start_worker_pair(_pair, QStringLiteral("krx444-worker"));
    _pair.connect_read(this, &Krx444_20maPanel::_sig_poll, &Krx444Worker::poll);
    connect_output_buttons(_pair, relays, &Krx444Worker::write_relay, &Krx444Worker::write_all_relays);
    _pair.connect_request(this, &Krx444_20maPanel::_sig_write_alarm_delay_single, &Krx444Worker::write_alarm_delay_single);
    _pair.connect_read(ai, &analog_input_panel::_sig_read_alarm_delay, &Krx444Worker::read_alarm_delay);
    _pair.connect_request(ai, &analog_input_panel::_sig_write_alarm_delay, &Krx444Worker::write_alarm_delay);
    connect_di_feature(_pair, di);
    connect_ai_feature<Krx444Worker>(_pair, ai);
    // Just one signal of each poll group carries this step: input states, relay states or analog
    // values. The sensor and alarm signals come from the same group as the input states and leave
    // it out, so a group asks for the next poll once.
    const auto then_poll = [this] { continue_poll_cycle(poll_timer, [this] { _request_poll(); }); };
    _pair.connect_result(&Krx444Worker::di_ready, this, [this, then_poll](const QVector<bool>& bits) {
        di->_on_di(bits);
        then_poll();
    });
    _pair.connect_result(&Krx444Worker::sensor_ready, ai, &analog_input_panel::_on_sensor);
    _pair.connect_result(&Krx444Worker::ai_alarm_ready, ai, &analog_input_panel::_on_ai_alarm_status);
    _pair.connect_result(&Krx444Worker::relay_ready, this, [this, then_poll](const QVector<bool>& bits) {
        _on_relay(bits);
        then_poll();
    });
    _pair.connect_result(&Krx444Worker::analog_ready, this, [this, then_poll](const QList<double>& values) {
        ai->_on_analog(values);
        then_poll();
    });
    _pair.connect_result(&Krx444Worker::alarm_delay_ready, ai, &analog_input_panel::_on_alarm_delay);
    // write_done is connected twice. This connection sees the outcome only and decides about
    // reading the configuration again; the next one takes answers to writes sent without a handle
    // and shows their failures.
    _pair.connect_result(&Krx444Worker::write_done, this, [this](bool ok, const QString&) { _on_write_done(ok); });
    _pair.connect_answers_without_handle(&Krx444Worker::write_done, this, &Krx444_20maPanel::_on_relay_write_answer);
    _pair.connect_loss(&Krx444Worker::comm_error, this, &Krx444_20maPanel::_on_comm_error);
    _pair.connect_result(&Krx444Worker::comm_recovered, this, &Krx444_20maPanel::_on_comm_recovered);
}

void Krx444_20maPanel::configure_worker() {
    // CHANNELS is passed as the number of digital inputs, so the input polls and latch reads cover
    // as many inputs as there are analog channels.
    _worker()->configure(client, unit_id, CHANNELS);
    // A new worker starts in integer mode: the data type chosen earlier holds for it too.
    emit ai->_sig_set_float_mode(ai->is_float_mode);
}

void Krx444_20maPanel::request_link_reads() {
    // The alarm configuration and the latched alarms are read by their dialogs only.
    ai->request_holding_refresh();
    // Together with the offsets, delays and alarm counters this is asked for once per link start;
    // later changes are picked up by the reads after a good write.
    ai->request_gain_refresh();
    ai->request_alarm_delay_refresh();
    ai->request_ai_alarm_counter_refresh();
}

// Common to attaching and refreshing. A re-read still owed from before is dropped first, since the
// full set of reads that follows covers it. The first poll is requested at once instead of waiting
// for the timer.
void Krx444_20maPanel::start_link() {
    ai->_refresh_ai_channel_labels();
    _set_online();
    forget_reread_due();
    request_link_reads();
    _detail_timer->start();
    _request_poll();
}

// ---------------------------------------------------------------------------------------------
// Panel protocol

void Krx444_20maPanel::on_attached() {
    start_link();
}

// Ends what could still act on the old link: the automatic address read and the detail timer. The
// relay buttons are cleared so that they do not go on showing states of a module that is no longer
// connected.
void Krx444_20maPanel::on_detached() {
    comm_settings->_stop_auto_addr_read();
    _set_offline();
    relays->clear();
    _safe_stop_timer(_detail_timer);
}

void Krx444_20maPanel::on_refreshed() {
    start_link();
}

// The address read and the client are let go before the base class handles the close.
void Krx444_20maPanel::closeEvent(QCloseEvent* event) {
    comm_settings->_stop_auto_addr_read();
    detach_client();
    PanelStatusBase::closeEvent(event);
}

// ---------------------------------------------------------------------------------------------
// Requests

void Krx444_20maPanel::_request_poll() {
    Krx444Worker* worker = _worker();
    // The claim is tried last, after the other conditions, because only the worker's poll() gives
    // it back. Claiming and then not emitting would block every later poll.
    if (polls_allowed() && worker && worker->poll_request.try_claim())
        emit _sig_poll();
}

// The detail polls follow the same conditions as the main ones.
bool Krx444_20maPanel::di_detail_poll_allowed() const {
    return polls_allowed();
}

bool Krx444_20maPanel::ai_dialog_precheck() {
    // Communication loss is passed on only while connected, so a panel without a client is treated
    // as not connected and not as having lost its module.
    return kept_dialog_precheck(this, connected && _comm_down, connected);
}

void Krx444_20maPanel::request_alarm_config_write(const QList<AiAlarmConfig>& configs) {
    emit ai->_sig_write_alarm_config(configs);
}

void Krx444_20maPanel::request_alarm_delay_write(const QList<OnOffDelay>& configs) {
    emit ai->_sig_write_alarm_delay(configs);
}

// Uses the panel's own signal, whereas the write of all channels goes through the analog feature's
// signal; both end in the worker's write_done.
void Krx444_20maPanel::request_alarm_delay_write_single(int index, int on, int off) {
    emit _sig_write_alarm_delay_single(index, on, off);
}

DelayDialogSettings Krx444_20maPanel::delay_dialog_settings() const {
    DelayDialogSettings settings;
    settings.relay_channel_count = CHANNELS;
    settings.delay_target_name = QStringLiteral("Relay");
    settings.delay_channel_prefix = QStringLiteral("RL");
    // Goes with request_alarm_delay_write_single, which serves the write of one relay at a time.
    settings.delay_individual_write = true;
    settings.registers.AI_ALARM_ON_DELAY_ADDR = AI_ALARM_ON_DELAY_ADDR;
    settings.registers.AI_ALARM_OFF_DELAY_ADDR = AI_ALARM_OFF_DELAY_ADDR;
    return settings;
}

// ---------------------------------------------------------------------------------------------
// Results

void Krx444_20maPanel::_on_relay(const QVector<bool>& bits) {
    relays->show_states(bits);
}

void Krx444_20maPanel::_on_write_done(bool ok) {
    // A relay write, sent without a handle, is never out: its good answer reads at once unless a
    // dialog's write is out.
    if (!reread_now_after_answer(ok))
        return;
    // Whatever was written, a relay included; the latched alarms only while their dialog
    // shows them, since reading them clears them in the module.
    ai->request_holding_refresh();
    ai->request_gain_refresh();
    ai->request_alarm_config_refresh();
    ai->request_alarm_delay_refresh();
    ai->request_ai_alarm_counter_refresh();
    if (ai->latched_alarm_dialog_visible())
        ai->request_ai_alarm_latched_status_refresh();
}

void Krx444_20maPanel::_on_relay_write_answer(bool ok, const QString& text) {
    // Good relay writes stay silent, as the button states show the result; only a failure opens a
    // message.
    if (!ok)
        MessageBoxService::warning(this, QStringLiteral("Write"), text);
}

void Krx444_20maPanel::_set_online() {
    // While communication is down the error title stays, and comm_ok is not reported, whoever
    // calls this.
    if (_comm_down)
        return;
    // The title is set only on a change: when coming online, or when the unit id differs from the
    // last one shown, such as a switch from 1 to 2 without going offline. comm_ok is emitted on
    // every call that gets this far.
    if (!_is_online || _last_online_uid != unit_id) {
        _is_online = true;
        _last_online_uid = unit_id;
        set_title_online();
    }
    emit comm_ok();
}

// The last unit id may stay as it is, because the cleared flag alone makes the next _set_online
// set the title again.
void Krx444_20maPanel::_set_offline() {
    _is_online = false;
    set_title_offline();
}

void Krx444_20maPanel::on_comm_down() {
    // Cleared so that the first _set_online after the loss replaces the error title even though
    // the unit id is the same.
    _is_online = false;
    set_title_error();
    relays->disable_all();
}
