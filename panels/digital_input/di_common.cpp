/*
 * Polls a digital input module over Modbus and drives the panel that shows it. DiModulePanel stays
 * on the UI thread and sends its requests as signals through the worker pair; DiModbusWorker runs
 * them on its own thread, takes a snapshot of link and input block for each, and answers with
 * signals. One timer drives the status poll, another the detail poll of modes, pulses per
 * revolution and values. Attach and detach each start a new generation, which cuts off the results
 * of earlier requests. The first communication error stops both timers, and attach and refresh
 * start them again.
 */
#include "panels/digital_input/di_common.h"

#include "panels/common/message_boxes.h"

#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace {

const QString BUSY_TEXT = QStringLiteral("Worker busy / no client.");
constexpr int DETAIL_POLL_MS = 2000;
constexpr int BUTTON_HEIGHT = 45;

// The reads of one detail poll. Once a request failed outright (the link is not usable), went
// unanswered or the worker was stopped, nothing more is sent and the whole poll is dropped: a
// silent device costs one time-out, not one per register, and Disconnect does not wait behind
// the rest of the group.
class DetailReader {
public:
    // Keeps references only, so a reader must not outlive the worker and client it was built with;
    // poll_details() makes one per poll, on the stack. The caller holds the worker's request lock.
    DetailReader(const ModbusWorker& worker, ModbusClient& client, int device_id)
        : worker_(worker), client_(client), device_id_(device_id) {}

    std::optional<QVector<quint16>> holding(int address, int count) {
        return registers(&ModbusClient::read_holding_registers, address, count);
    }
    std::optional<QVector<quint16>> input(int address, int count) {
        return registers(&ModbusClient::read_input_registers, address, count);
    }
    // Asks for a single bit. Like the register reads it answers nothing, without sending, once the
    // poll has ended, so callers can go on calling and check ended() once after the last read.
    std::optional<bool> discrete(int address) {
        if (ended_)
            return std::nullopt;
        const ModbusReply reply =
            worker_.send_in_group([&] { return client_.read_discrete_inputs(address, 1, device_id_); });
        if (!accept(reply, reply.bits.size(), 1))
            return std::nullopt;
        return reply.bits[0];
    }
    bool ended() const { return ended_; }

private:
    using Read = ModbusReply (ModbusClient::*)(int address, int count, int device_id);

    // Shared by holding() and input(), which differ only in the client method passed as `read`. A
    // result that is present holds exactly `count` registers, since shorter answers are refused
    // and longer ones cut, so callers may index up to count - 1 without a check.
    std::optional<QVector<quint16>> registers(Read read, int address, int count) {
        if (ended_)
            return std::nullopt;
        const ModbusReply reply = worker_.send_in_group([&] { return (client_.*read)(address, count, device_id_); });
        if (!accept(reply, reply.registers.size(), count))
            return std::nullopt;
        return reply.registers.mid(0, count);
    }
    // Settles two separate questions: whether the poll goes on, and whether this answer can be
    // used. A device's error answer or a short one fails just this read, and the next is still
    // sent; a failed call or a missing response ends the poll.
    bool accept(const ModbusReply& reply, qsizetype got, int wanted) {
        // Assigned afresh for each reply, yet it can't fall back to false: once it is true, the
        // readers return before they get here.
        ended_ = reply.raised() || reply.status == ModbusReply::Status::no_response;
        return !reply.isError() && got >= wanted;
    }

    const ModbusWorker& worker_;
    ModbusClient& client_;
    const int device_id_;
    bool ended_ = false;
};

// Unwraps a read of one or more registers. at(0) relies on registers() never handing out fewer
// than were asked for, so a count of 0 must not be passed here.
std::optional<int> first_register(const std::optional<QVector<quint16>>& values) {
    if (!values)
        return std::nullopt;
    return int(values->at(0));
}

// The value read for input `channel` in `mode`; nothing for a mode without a value.
void read_mode_value(DetailReader& reader, const DiChannel& channel, int mode, DiChannelDetails& values) {
    // The register blocks are indexed by the channel's offset, while the discrete input in mode 0
    // goes by its input number. The two need not match, so don't swap one for the other.
    const int k = channel.offset;
    switch (mode) {
    case 0:
        // Input numbers start at 1 and addresses at the base, so input 7 is read at DI_STATUS_ADDR
        // + 6.
        values.discrete = reader.discrete(DiFeatureKeys::DI_STATUS_ADDR + channel.input - 1);
        break;
    case 1: {
        // Both speeds are read before either is stored, and each stands alone: if one read fails
        // with an error answer, the other value is still kept. The raw words are taken as signed
        // 16-bit numbers.
        const auto rps = first_register(reader.input(DiFeatureKeys::DI_RPS_ADDR + k, 1));
        const auto rpm = first_register(reader.input(DiFeatureKeys::DI_RPM_ADDR + k, 1));
        if (rps)
            values.rps = double(signed16(quint16(*rps)));
        if (rpm)
            values.rpm = double(signed16(quint16(*rpm)));
        break;
    }
    case 2:
        // A counter takes two registers, hence the step of 2 per channel: offset 0 reads words 0
        // and 1, offset 1 reads words 2 and 3. Both come from one request, so the halves belong to
        // the same read.
        if (const auto words = reader.input(DiFeatureKeys::DI_COUNTER_ADDR + 2 * k, 2))
            values.counter = counter32(words->at(0), words->at(1));
        break;
    default:
        break;
    }
}

// Made without a parent; the layout it is added to hands it to a widget once that layout is
// installed. The "--" stands for no value, the same text _reset_detail_labels() puts back.
QLabel* detail_value_label() {
    auto* label = new QLabel(QStringLiteral("--"));
    QFont font(QStringLiteral("Arial"), 9);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    label->setMinimumHeight(26);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QStringLiteral("color:%1;background:#FFFFFF;border:1px solid #C0C5D0;border-radius:4px;")
                             .arg(THEME.text("TEXT_COLOR")));
    return label;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// DiModbusWorker

DiModbusWorker::DiModbusWorker(Profile profile) : profile_(std::move(profile)), di_length_(profile_.default_length) {
    qRegisterMetaType<DiDetails>();
}

// Called directly from the UI thread, so it takes just the short mutexes and never _lock, which a
// running request may hold for a whole time-out. Address and length change under one guard, so
// request() can't pair a new address with an old length.
void DiModbusWorker::configure(ModbusClientPtr client, int unit_id, int di_address, int di_length) {
    {
        const std::lock_guard<std::mutex> guard(block_mutex_);
        di_address_ = di_address;
        // A length below 1 becomes 1, so each later read asks for at least one input and size
        // checks against the length can't pass on an empty answer.
        di_length_ = std::max(1, di_length);
    }
    configure_link(std::move(client), unit_id);
}

int DiModbusWorker::di_address() const {
    const std::lock_guard<std::mutex> guard(block_mutex_);
    return di_address_;
}

int DiModbusWorker::di_length() const {
    const std::lock_guard<std::mutex> guard(block_mutex_);
    return di_length_;
}

// The snapshot each slot starts from: link, address and length are copied here, so a configure()
// during the request affects only the next one. A stopped worker yields a null client, which gives
// the slots one test for both "stopped" and "not configured".
DiModbusWorker::Request DiModbusWorker::request() const {
    const Link configured = link();
    Request r{_stop.load() ? nullptr : configured.client, configured.unit_id, 0, 1};
    const std::lock_guard<std::mutex> guard(block_mutex_);
    r.address = di_address_;
    r.length = di_length_;
    return r;
}

// Profiles that don't count failures leave the counter at 0, and therefore never emit
// comm_recovered either.
void DiModbusWorker::count_failure() {
    if (profile_.counts_failures)
        ++_consecutive_errors;
}

// Used by poll(): after failures the recovery notice goes out ahead of the input states, so the
// panel has cleared its down state by the time the data arrives. With three failures counted, the
// next good poll emits comm_recovered once and the following one emits none.
void DiModbusWorker::count_success_before_data() {
    if (profile_.counts_failures && _consecutive_errors > 0)
        emit comm_recovered();
    _consecutive_errors = 0;
}

// The latch reads use this variant, called once their data has been emitted. Both variants share
// one counter, so whichever read succeeds first after a failure announces the recovery and the
// other stays silent.
void DiModbusWorker::count_success_after_data() {
    if (profile_.counts_failures && _consecutive_errors > 0) {
        _consecutive_errors = 0;
        emit comm_recovered();
    }
}

// Runs on the worker thread for each status request. The claim is freed on every way out, the
// silent return without a client included; otherwise that poll would stay outstanding and hold up
// the next one.
void DiModbusWorker::poll() {
    OutstandingRequest::Release done(poll_request);
    const Request r = request();
    if (!r.client)
        return;
    ModbusReply reply;
    {
        // The lock covers the client call only. The signals go out after it is released, so no
        // slot or delivery code runs under it.
        const std::lock_guard<std::mutex> guard(_lock);
        reply = r.client->read_discrete_inputs(r.address, r.length, r.unit_id);
    }
    // A poll cycle of 0 ms sends the next poll from this result: the slot must be free by then.
    done.now();
    // Modbus packs discrete inputs into whole bytes, so an answer may carry more bits than were
    // asked for: a request for 6 can bring 8. Extra bits are cut off, and too few count as a
    // failure.
    if (!reply.isError() && reply.bits.size() >= r.length) {
        count_success_before_data();
        emit di_status_ready(reply.bits.mid(0, r.length));
        return;
    }
    // The failure is counted before the error is emitted; the next good read compares against this
    // count to decide whether there is a recovery to announce.
    count_failure();
    emit comm_error(reply.raised() ? profile_.poll_failure_prefix + reply.error
                                   : QStringLiteral("Read discrete inputs failed (timeout / no response)."));
}

// Gathers the details of all channels under one hold of _lock and emits them in a single signal.
// It reports no communication error and counts no failure: a poll that comes to nothing ends
// silently, and the status poll is the one that tells the panel the link is down.
void DiModbusWorker::poll_details() {
    const OutstandingRequest::Release done(detail_request);
    const Request r = request();
    if (!r.client)
        return;
    DiDetails details;
    {
        const std::lock_guard<std::mutex> guard(_lock);
        DetailReader reader(*this, *r.client, r.unit_id);
        QVector<DiChannel> read_inputs;
        // This form reads all modes, then all pulses per revolution, and gives up the whole poll
        // when a single mode is missing. The other form goes channel by channel and leaves out
        // just the channel whose mode could not be read.
        if (profile_.detail_form == DetailForm::fixed_pair) {
            QVector<std::optional<int>> modes;
            for (const DiChannel& channel : profile_.channels)
                modes.append(first_register(reader.holding(DiFeatureKeys::DI_MODE_ADDR + channel.offset, 1)));
            QVector<std::optional<int>> pprs;
            for (const DiChannel& channel : profile_.channels)
                pprs.append(first_register(reader.holding(DiFeatureKeys::DI_PPR_ADDR + channel.offset, 1)));
            // Tested only after the second group of reads, so the order of requests on the link
            // stays mode, mode, PPR, PPR for two channels even if a mode was refused. A missing
            // PPR doesn't drop anything; its field stays empty.
            if (std::any_of(modes.begin(), modes.end(), [](const auto& mode) { return !mode; }))
                return;
            for (qsizetype i = 0; i < profile_.channels.size(); ++i) {
                DiChannelDetails& values = details.channels[profile_.channels[i].input];
                values.mode = modes[i];
                values.ppr = pprs[i];
            }
            read_inputs = profile_.channels;
        } else {
            for (const DiChannel& channel : profile_.channels) {
                const auto mode = first_register(reader.holding(DiFeatureKeys::DI_MODE_ADDR + channel.offset, 1));
                // An error answer skips this channel alone. If the link has ended, the remaining
                // reads answer nothing without sending, so the loop runs out quickly and the
                // ended() test below drops the poll.
                if (!mode)
                    continue;
                DiChannelDetails& values = details.channels[channel.input];
                values.mode = mode;
                values.ppr = first_register(reader.holding(DiFeatureKeys::DI_PPR_ADDR + channel.offset, 1));
                read_inputs.append(channel);
            }
        }
        // read_inputs holds just the channels whose mode was stored above, which is what makes
        // dereferencing values.mode valid. A channel added to the list without a mode would break
        // that.
        for (const DiChannel& channel : std::as_const(read_inputs)) {
            DiChannelDetails& values = details.channels[channel.input];
            read_mode_value(reader, channel, *values.mode, values);
        }
        // Values already collected are thrown away too, so the panel never gets a mixture of fresh
        // channels and ones the poll didn't reach.
        if (reader.ended())
            return;
    }
    // Empty when the profile has no channels or, in the channel-by-channel form, when each mode
    // read was refused; sending it would give the panel nothing to show.
    if (!details.channels.isEmpty())
        emit details_ready(details);
}

// Common path of the two latch reads: `bits` selects discrete inputs and latch_ready, otherwise
// input registers and latch_counter_ready. The start address comes from the caller and only the
// length from the configured block. Failures feed the same counter and comm_error signal as the
// status poll, so a failed latch read can take the panel down as well.
void DiModbusWorker::read_latch_block(bool bits, int address, const QString& failed_text,
                                      const QString& raised_prefix) {
    const Request r = request();
    if (!r.client)
        return;
    ModbusReply reply;
    {
        const std::lock_guard<std::mutex> guard(_lock);
        reply = bits ? r.client->read_discrete_inputs(address, r.length, r.unit_id)
                     : r.client->read_input_registers(address, r.length, r.unit_id);
    }
    // The size is taken from the list that matches the kind of read; the other list says nothing
    // about this answer.
    const qsizetype got = bits ? reply.bits.size() : reply.registers.size();
    if (reply.isError() || got < r.length) {
        count_failure();
        emit comm_error(reply.raised() ? raised_prefix + reply.error : failed_text);
        return;
    }
    if (bits) {
        emit latch_ready(reply.bits.mid(0, r.length));
    } else {
        // Each 16-bit register is one counter, widened to int so that values above 32767 stay
        // positive.
        QVector<int> counters;
        counters.reserve(r.length);
        for (int i = 0; i < r.length; ++i)
            counters.append(reply.registers[i]);
        emit latch_counter_ready(counters);
    }
    // Here the data goes before the recovery notice.
    count_success_after_data();
}

void DiModbusWorker::read_latch_inputs() {
    read_latch_block(true, DiFeatureKeys::DI_LATCH_STATUS_ADDR, QStringLiteral("Failed to read latched status."),
                     QStringLiteral("Latched input read error: "));
}

void DiModbusWorker::read_latch_counters() {
    read_latch_block(false, DiFeatureKeys::LATCH_COUNTER_ADDR, QStringLiteral("Failed to read latch counters."),
                     QStringLiteral("Latch counter read error: "));
}

// Unlike the reads, which return silently without a client, each write slot answers with
// write_done on every path, so the user always learns what became of the click. `index` counts
// from 0: with 8 inputs, 0 to 7 are accepted.
void DiModbusWorker::reset_latch_counter(int index) {
    const Request r = request();
    if (!r.client) {
        emit write_done(false, BUSY_TEXT);
        return;
    }
    if (index < 0 || index >= r.length) {
        emit write_done(false, QStringLiteral("Invalid latch channel."));
        return;
    }
    const int coil = DiFeatureKeys::LATCH_RESET_COIL_ADDR + index;
    ModbusReply on;
    {
        // Held for the whole pulse, the 50 ms pause included.
        const std::lock_guard<std::mutex> guard(_lock);
        on = pulse_coil(*r.client, coil, r.unit_id);
    }
    // The outcome rests on the ON write, the only reply pulse_coil() passes on. A failed call
    // shows its own error text, and any other failure names the coil by its display number, not
    // its raw address.
    if (!on.isError())
        emit write_done(true, QStringLiteral("Latch counter reset."));
    else if (on.raised())
        emit write_done(false, QStringLiteral("Latch reset exception: ") + on.error);
    else
        emit write_done(false, QStringLiteral("Latch reset failed at coil %1.").arg(coil_number(coil)));
}

// Limits writes to the offsets listed in the profile. The offset is added straight to a register
// address, so an unlisted one would land in a register that belongs to something else.
bool DiModbusWorker::accepts_offset(int register_offset) const {
    return std::any_of(profile_.channels.begin(), profile_.channels.end(),
                       [register_offset](const DiChannel& channel) { return channel.offset == register_offset; });
}

// Sends one write, without a retry, and turns the reply into write_done. The caller has already
// checked that r.client is set and the value is in range. `failed_text` needs a %1 for the
// register number; `raised_prefix` is simply put in front of the error.
void DiModbusWorker::write_holding(const Request& r, int address, int value, const QString& done_text,
                                   const QString& failed_text, const QString& raised_prefix) {
    ModbusReply reply;
    {
        const std::lock_guard<std::mutex> guard(_lock);
        reply = r.client->write_register(address, value, r.unit_id);
    }
    if (!reply.isError())
        emit write_done(true, done_text);
    else if (reply.raised())
        emit write_done(false, raised_prefix + reply.error);
    else
        emit write_done(false, failed_text.arg(holding_register_number(address)));
}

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
    // The same three modes that read_mode_value() knows: 0 reads the discrete input, 1 the speeds,
    // 2 the counter. A new mode has to be added in both places, or it can't be written or shows no
    // value.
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
    // The limits appear in the message as well, so text and check can't drift apart.
    if (ppr_value < DiFeatureKeys::DI_PPR_MIN || ppr_value > DiFeatureKeys::DI_PPR_MAX) {
        emit write_done(false, QStringLiteral("DI PPR must be %1..%2.")
                                   .arg(DiFeatureKeys::DI_PPR_MIN)
                                   .arg(DiFeatureKeys::DI_PPR_MAX));
        return;
    }
    // The mask keeps the low 16 bits, so 70000 would go out as 4464. The range check above is what
    // prevents that, provided DI_PPR_MAX stays within 65535.
    write_holding(r, DiFeatureKeys::DI_PPR_ADDR + register_offset, ppr_value & 0xFFFF, QStringLiteral("DI PPR written."),
                  QStringLiteral("DI PPR write failed at %1."), QStringLiteral("DI PPR write exception: "));
}

// ---------------------------------------------------------------------------------------------
// DiModulePanel

DiModulePanel::DiModulePanel(QWidget* parent, DiPanelTraits traits, const DiRegisterMap& registers)
    : DigitalPanelBase(parent),
      StatusPanelDiHost(this),
      inputs(traits.input_count, false),
      traits_(std::move(traits)),
      registers_(registers) {
    // The feature component is a child of the panel and must exist before the detail timer is
    // connected to it below. _ensure_worker() later uses it as both sender and receiver.
    di = new digital_input_panel(*this, this);

    // No interval is set here because the poll cycle comes with each attach; the detail timer has
    // a fixed one. Neither runs until a client is attached or refreshed.
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &DiModulePanel::_request_poll);
    _detail_timer = new QTimer(this);
    _detail_timer->setInterval(DETAIL_POLL_MS);
    connect(_detail_timer, &QTimer::timeout, di, &digital_input_panel::_poll_details);

    CommSettingsOptions options;
    options.form = CommSettingsForm::guarded;
    options.module_uid = traits_.module_uid;
    options.detailed_failure_texts = traits_.comm_detailed_texts;
    comm_settings = new CommSettingsBlock(
        this,
        std::make_unique<StatusPanelCommHost>(*this, traits_.comm_dialog_pauses_details
                                                         ? StatusPanelCommHost::DetailTimer::pause
                                                         : StatusPanelCommHost::DetailTimer::keep_running),
        options);
}

// Null while no pair exists: before the first _ensure_worker() and after shutdown_worker_fast().
// The cast relies on start_worker() putting a DiModbusWorker, or a type derived from it, into the
// pair.
DiModbusWorker* DiModulePanel::_worker() const {
    return static_cast<DiModbusWorker*>(worker_pair().base_worker());
}

QThread* DiModulePanel::_thread() const {
    return worker_pair().thread();
}

void DiModulePanel::_ensure_worker() {
    // A pair that was stopped or asked to quit never serves again.
    if (worker_pair().usable())
        return;
    // start_worker() replaces the pair, and releasing the old one cuts its connections, so each
    // new pair has to be wired in full here. A request or result added to the worker needs its
    // line below, or it goes nowhere.
    start_worker();
    WorkerPairCore& pair = worker_pair();
    // Requests are stamped with the generation at the moment of sending and then queued to the
    // worker thread.
    pair.connect_request(this, &DiModulePanel::_sig_poll, &DiModbusWorker::poll);
    pair.connect_request(di, &digital_input_panel::_sig_poll_details, &DiModbusWorker::poll_details);
    pair.connect_request(di, &digital_input_panel::_sig_read_latch_inputs, &DiModbusWorker::read_latch_inputs);
    pair.connect_request(di, &digital_input_panel::_sig_read_latch_counters, &DiModbusWorker::read_latch_counters);
    pair.connect_request(di, &digital_input_panel::_sig_write_latch_reset, &DiModbusWorker::reset_latch_counter);
    pair.connect_request(di, &digital_input_panel::_sig_write_di_mode, &DiModbusWorker::write_di_mode);
    pair.connect_request(di, &digital_input_panel::_sig_write_di_ppr, &DiModbusWorker::write_di_ppr);
    // Results are queued back to the UI thread and dropped there if the generation has changed
    // since their request was sent.
    pair.connect_result(&DiModbusWorker::di_status_ready, this, &DiModulePanel::_apply_di_status);
    pair.connect_result(&DiModbusWorker::details_ready, di, &digital_input_panel::_apply_details);
    pair.connect_result(&DiModbusWorker::latch_ready, di, &digital_input_panel::_on_latch_inputs);
    pair.connect_result(&DiModbusWorker::latch_counter_ready, di, &digital_input_panel::_on_latch_counters);
    pair.connect_result(&DiModbusWorker::write_done, this, &DiModulePanel::_on_write_done);
    pair.connect_result(&DiModbusWorker::comm_error, this, &DiModulePanel::_on_comm_error);
    pair.connect_result(&DiModbusWorker::comm_recovered, this, &DiModulePanel::_on_comm_recovered);
}

// The worker is configured each time, also when the pair is kept, because a kept worker would
// otherwise go on using the previous client and unit. Must come before a poll is requested.
bool DiModulePanel::_refresh_worker() {
    _ensure_worker();
    _worker()->configure(client, unit_id, DI_STATUS_ADDR, traits_.input_count);
    return worker_pair().usable();
}

// Waits at most wait_ms and leaves the handle empty, whether or not the thread ended in time. The
// next _ensure_worker() then builds a new pair.
void DiModulePanel::shutdown_worker_fast(int wait_ms) {
    worker_pair().shutdown(wait_ms);
}

void DiModulePanel::_request_poll() {
    request_digital_poll(_worker(), &DiModulePanel::_sig_poll);
}

void DiModulePanel::attach_client(ModbusClientPtr new_client, int new_unit_id, const QString& new_mode,
                                  int poll_ms) {
    // new_client is moved from here, so everything after it uses the member `client`, which may be
    // null.
    init_digital_connection(std::move(new_client), new_unit_id, new_mode, poll_ms);
    if (traits_.attach_timeout_s && client)
        client->set_timeout(*traits_.attach_timeout_s);
    // A request of an earlier attach that still waits on the link must neither hold up this
    // attach's first poll nor report its time-out here.
    worker_pair().start_new_generation();
    _refresh_worker();
    set_title_online();
    start_poll_cycle(timer, _poll_ms);
    _detail_timer->start();
    // Polls at once instead of waiting for the first timer tick. By now the worker has its new
    // link and the claims of the earlier generation no longer count.
    _request_poll();
    if (traits_.details_at_attach)
        di->_poll_details();
}

// The worker pair is kept, so a later attach can use it again. The new generation starts before
// the connection is cleared and the labels are reset; a result already queued can't repaint them
// afterwards.
void DiModulePanel::detach_client() {
    comm_settings->_stop_auto_addr_read();
    worker_pair().start_new_generation();
    clear_digital_connection();
    _safe_stop_timer(timer);
    _safe_stop_timer(_detail_timer);
    set_title_offline();
    // `inputs` can hold only true and false, so a detached panel reads as all off here; the
    // unknown state exists only in the painting.
    inputs.fill(false);
    if (traits_.blank_when_down) {
        paint_inputs_unknown();
        _reset_detail_labels();
    }
}

bool DiModulePanel::refresh(ModbusClientPtr new_client, int new_unit_id, const QString& new_mode, int poll_ms) {
    // Binds the values, makes the worker serve them, restarts the poll timer and polls once.
    if (!DigitalPanelBase::refresh(std::move(new_client), new_unit_id, new_mode, poll_ms))
        return false;
    if (traits_.refresh_sets_title_online)
        set_title_online();
    // Restarts the two-second interval, and also brings the detail timer back after
    // _on_comm_error() has stopped it.
    _detail_timer->start();
    if (traits_.details_at_refresh)
        di->_poll_details();
    return true;
}

void DiModulePanel::_apply_di_status(const QVector<bool>& bits) {
    // With this trait every good poll announces the link as up. Without it, comm_ok comes only
    // from _on_comm_recovered(), once per recovery.
    if (traits_.good_poll_reports_ok) {
        if (_comm_down) {
            _comm_down = false;
            connected = true;
        }
        emit comm_ok();
        emit io_updated();
    }
    inputs = fitted_list(bits, traits_.input_count, false);
    paint_inputs(bits);
    set_title_online();
    // Comes last because with a poll cycle of 0 ms the next poll is sent from here, after this
    // result has been stored and painted.
    continue_poll_cycle(timer, [this] { _request_poll(); });
}

void DiModulePanel::_on_comm_recovered() {
    if (!client)
        return;
    connected = true;
    if (!_comm_down)
        return;
    _comm_down = false;
    // Avoids a second announcement: with good_poll_reports_ok set, the status result that follows
    // a poll's recovery notice emits both signals itself.
    if (!traits_.good_poll_reports_ok) {
        emit comm_ok();
        emit io_updated();
    }
}

void DiModulePanel::_on_comm_error(const QString& text) {
    // Only the first error of an outage stops the timers and resets the display, unless the trait
    // asks for it on each error. comm_lost below is emitted for every error either way.
    if (!_comm_down || traits_.every_error_resets) {
        _comm_down = true;
        connected = false;
        _safe_stop_timer(timer);
        _safe_stop_timer(_detail_timer);
        if (traits_.blank_when_down) {
            paint_inputs_unknown();
            _reset_detail_labels();
        }
        set_title_error();
    }
    emit comm_lost(text.isEmpty() ? QStringLiteral("No response from device") : text);
}

// Receives the outcome of mode, PPR and latch reset writes. A failure opens a warning, unless its
// text is empty; a success shows no message and reads the values back from the device instead.
void DiModulePanel::_on_write_done(bool ok, const QString& text) {
    if (!ok) {
        if (!text.isEmpty())
            MessageBoxService::warning(this, QStringLiteral("Write"), text);
        return;
    }
    // Show the new modes, pulses per revolution and counters.
    di->_poll_details();
    if (traits_.write_refreshes_latches) {
        di->request_latch_counter_refresh();
        di->request_latch_read_once();
    }
}

void DiModulePanel::_reset_detail_labels() {
    for (const DiDetailLabels& labels : std::as_const(di->di_detail_labels)) {
        for (QLabel* label : {labels.discrete.data(), labels.rps.data(), labels.rpm.data(), labels.counter.data()}) {
            // Entries may be null and are skipped.
            if (label)
                label->setText(QStringLiteral("--"));
        }
    }
}

void DiModulePanel::style_dialog_button(QPushButton* button) {
    button->setFixedHeight(BUTTON_HEIGHT);
    button->setCursor(Qt::PointingHandCursor);
}

// The caption shows the mode and PPR registers by their display numbers, worked out from the
// input's register offset. Using `di` as the connection's context ends the connection when that
// object goes away.
QPushButton* DiModulePanel::mode_button(int input, QWidget* parent) {
    const int k = di->_resolve_di_register_offset(input);
    auto* button = new QPushButton(QStringLiteral("X%1 Mode/PPR\n(%2/%3)")
                                       .arg(input)
                                       .arg(holding_register_number(DI_MODE_ADDR + k))
                                       .arg(holding_register_number(DI_PPR_ADDR + k)),
                                   parent);
    style_dialog_button(button);
    connect(button, &QPushButton::clicked, di, [this, input] { di->_open_di_mode_dialog(input); });
    return button;
}

QPushButton* DiModulePanel::counter_reset_button(const QString& coil_separator, QWidget* parent) {
    // The list must not be empty, since first() and last() are taken from it. The caption spans
    // the coils of the first and last channel, so it reads correctly as a range when the list is
    // in ascending order.
    const QVector<int> channels = di->_di_mode_channel_list();
    const int first = coil_number(COUNTER_RESET_COIL_ADDR + di->_resolve_di_register_offset(channels.first()));
    const int last = coil_number(COUNTER_RESET_COIL_ADDR + di->_resolve_di_register_offset(channels.last()));
    auto* button = new QPushButton(
        QStringLiteral("Production Counter Reset\n(Coils %1%2%3)").arg(first).arg(coil_separator).arg(last), parent);
    style_dialog_button(button);
    connect(button, &QPushButton::clicked, di, &digital_input_panel::_reset_production_counter);
    return button;
}

QPushButton* DiModulePanel::latch_button(QWidget* parent) {
    // The last address of a block of n is its base plus n - 1: with 8 inputs the captions run from
    // the base to base + 7.
    const int n = traits_.input_count;
    auto* button = new QPushButton(QStringLiteral("Latch Input and Counters\n(%1-%2 / %3-%4)")
                                       .arg(discrete_input_number(DI_LATCH_STATUS_ADDR))
                                       .arg(discrete_input_number(DI_LATCH_STATUS_ADDR + n - 1))
                                       .arg(input_register_number(LATCH_COUNTER_ADDR))
                                       .arg(input_register_number(LATCH_COUNTER_ADDR + n - 1)),
                                   parent);
    style_dialog_button(button);
    connect(button, &QPushButton::clicked, di, &digital_input_panel::_open_latch_input_dialog);
    return button;
}

QPushButton* DiModulePanel::comm_settings_button(QWidget* parent) {
    QPushButton* button = comm_settings->create_button(parent);
    style_dialog_button(button);
    return button;
}

// Builds one block per channel and registers its labels in di_detail_labels under the input
// number, where _reset_detail_labels() finds them. Building the grid a second time would replace
// those entries, leaving the first grid's labels without updates.
QGridLayout* DiModulePanel::build_detail_grid(int min_column_width) {
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(8);
    const QVector<int> channels = di->_di_mode_channel_list();
    for (qsizetype j = 0; j < channels.size(); ++j) {
        const int n = channels[j];
        auto* block = new QVBoxLayout;
        block->setContentsMargins(0, 0, 0, 0);
        block->setSpacing(6);
        auto* header = new QLabel(QStringLiteral("X%1 Value").arg(n));
        header->setFont(QFont(QStringLiteral("Arial"), 10, QFont::Bold));
        header->setAlignment(Qt::AlignCenter);
        header->setStyleSheet(QStringLiteral("color:#FFFFFF;background:%1;border-radius:4px;")
                                  .arg(THEME.text("ACCENT_COLOR")));
        block->addWidget(header);
        DiDetailLabels labels;
        labels.discrete = detail_value_label();
        labels.rpm = detail_value_label();
        labels.rps = detail_value_label();
        labels.counter = detail_value_label();
        for (QLabel* label : {labels.discrete.data(), labels.rpm.data(), labels.rps.data(), labels.counter.data()})
            block->addWidget(label);
        di->di_detail_labels.insert(n, labels);
        // Two blocks to a row: j = 0 and 1 go to row 0, j = 2 starts row 1 at column 0.
        grid->addLayout(block, int(j / 2), int(j % 2));
    }
    for (int column = 0; column < 2; ++column) {
        grid->setColumnStretch(column, 0);
        if (min_column_width > 0)
            grid->setColumnMinimumWidth(column, min_column_width);
    }
    return grid;
}

QBoxLayout* DiModulePanel::build_header(const QString& brand, const QString& title, const HeaderLook& look) {
    auto* header = new QVBoxLayout;
    header->setSpacing(look.spacing);
    auto* brand_label = new QLabel(brand);
    brand_label->setAlignment(Qt::AlignCenter);
    brand_label->setFont(QFont(QStringLiteral("Arial"), look.brand_point_size, look.brand_bold ? QFont::Bold : QFont::Normal));
    QString brand_style = QStringLiteral("color:#7C4DFF;");
    if (!look.brand_padding.isEmpty())
        brand_style += QStringLiteral("padding:%1;").arg(look.brand_padding);
    brand_label->setStyleSheet(brand_style);
    header->addWidget(brand_label);

    auto* title_label_widget = new QLabel(title);
    title_label_widget->setFont(QFont(QStringLiteral("Arial"), 18, QFont::Bold));
    title_label_widget->setAlignment(Qt::AlignCenter);
    title_label_widget->setStyleSheet(
        QStringLiteral("color:%1;padding:%2;background:%3;border-radius:8px;border:1px solid #C0C5D0;")
            .arg(THEME.text("TEXT_COLOR"), look.title_padding, THEME.text("PANEL_COLOR")));
    header->addWidget(title_label_widget);
    // The label has to be bound before set_title_offline(), so that the new title starts out in
    // its offline look.
    bind_title_label(title_label_widget, title);
    set_title_offline();
    return header;
}

QGroupBox* DiModulePanel::styled_group_box(const QString& title, const GroupLook& look) {
    auto* group = new QGroupBox(title);
    // Each arg() fills the lowest marker still open, so the calls below must follow the order of
    // %1 to %6. A style value added in the middle means renumbering the markers.
    group->setStyleSheet(QStringLiteral("QGroupBox { font-weight:bold; color:%1; border:1px solid #C0C5D0; "
                                        "border-radius:%2px; margin:2px; padding-top:%3px; font-size:%4px; "
                                        "background:%5; }"
                                        "QGroupBox::title { subcontrol-origin:margin; left:%6px; padding:0 4px; }"
                                        // Plain texts inside (the legend) sit on the group's colour,
                                        // not on the window's.
                                        "QGroupBox QLabel { background:transparent; }")
                             .arg(THEME.text("TEXT_COLOR"))
                             .arg(look.radius)
                             .arg(look.top_padding)
                             .arg(look.font_px)
                             .arg(THEME.text("PANEL_COLOR"))
                             .arg(look.title_left));
    return group;
}

// Needs at least one mode channel, because counter_reset_button() takes the first and last of the
// list. The stretch at the end of each row keeps the buttons to the left.
QBoxLayout* DiModulePanel::build_button_rows() {
    auto* rows = new QVBoxLayout;
    rows->setSpacing(10);
    rows->setContentsMargins(8, 10, 8, 10);
    auto* first = new QHBoxLayout;
    first->setSpacing(12);
    for (int n : di->_di_mode_channel_list())
        first->addWidget(mode_button(n, this));
    first->addWidget(counter_reset_button(QStringLiteral("-"), this));
    first->addWidget(latch_button(this));
    first->addStretch();
    rows->addLayout(first);
    auto* second = new QHBoxLayout;
    second->setContentsMargins(0, 4, 0, 0);
    second->addWidget(comm_settings_button(this));
    second->addStretch();
    rows->addLayout(second);
    return rows;
}

QString indicator_style(IndicatorState state, int radius) {
    QString color, background, border;
    // Unknown gets a grey look of its own, so an input without a reading can't be mistaken for one
    // that is off.
    switch (state) {
    case IndicatorState::on:
        color = QStringLiteral("#FFFFFF");
        background = THEME.text("ACCENT_COLOR");
        border = QStringLiteral("#00408A");
        break;
    case IndicatorState::off:
        color = THEME.text("TEXT_COLOR");
        background = THEME.text("INPUT_COLOR");
        border = QStringLiteral("#C0C5D0");
        break;
    case IndicatorState::unknown:
        color = QStringLiteral("#999999");
        background = QStringLiteral("#D3D3D3");
        border = QStringLiteral("#C0C5D0");
        break;
    }
    return QStringLiteral("color:%1;background:%2;border:2px solid %3;border-radius:%4px;font-weight:bold;")
        .arg(color, background, border)
        .arg(radius);
}
