/*
 * Puts the analog-input feature on a test widget and lets it talk to a fake device through a
 * worker on its own thread. A panel signal reaches a worker slot through the worker pair, the slot
 * makes its Modbus requests one block at a time, and its answer signal comes back to the panel or
 * the host. attach has to come before poll and before panel requests, since it makes both the
 * worker and these connections. AiRig joins device, client and host in that order and takes over
 * the message boxes while it lives.
 */
#include "tests/support/fake_ai_host.h"

#include "app/counting_modbus_client.h"
#include "panels/common/framework/worker_ops.h"
#include "tests/support/work_barrier.h"

#include <QTest>
#include <QVBoxLayout>
#include <cstring>

namespace {

constexpr int ALARM_OUTSEL_ADDR = 720;
constexpr int ON_DELAY_ADDR = 400;
constexpr int OFF_DELAY_ADDR = 450;

// Reads a register as two's complement: 65526 (0xFFF6) gives 65526 - 65536 = -10, and 32767 stays
// as it is. Alarm limits need this because a register itself has no sign.
int s16(quint16 value) {
    return value >= 0x8000 ? int(value) - 0x10000 : int(value);
}

}  // namespace

// A stopped worker, or one with no client, gives null without a signal; only a failed or short
// reply is reported. Callers therefore just return on null and add no error of their own.
std::optional<QVector<quint16>> FakeAiWorker::read_holding(int address, int count, const QString& failure_text) {
    const Link l = link();
    if (_stop.load() || !l.client)
        return std::nullopt;
    // The lock covers one request, not a whole sequence of blocks, so another user of it can get
    // in between two blocks.
    std::lock_guard<std::mutex> guard(_lock);
    const ModbusReply reply = l.client->read_holding_registers(address, count, l.unit_id);
    // A reply with fewer registers than asked for counts as a failure, because the callers index
    // up to count - 1 unchecked.
    if (reply.isError() || reply.registers.size() < count) {
        emit comm_error(failure_text);
        return std::nullopt;
    }
    return reply.registers;
}

// Reports failures only. Success is left to the caller, which knows when its last block is
// written, so a sequence of blocks ends in a single write_done.
bool FakeAiWorker::write_block(int address, const QVector<int>& values) {
    const Link l = link();
    if (_stop.load() || !l.client) {
        emit write_done(false, QStringLiteral("Worker busy / no client."));
        return false;
    }
    std::lock_guard<std::mutex> guard(_lock);
    const ModbusReply reply = l.client->write_registers(address, values, l.unit_id);
    if (reply.isError()) {
        // The text gives the address in holding-register notation: address 720 is reported as
        // 40721.
        emit write_done(false, QStringLiteral("Write failed at %1: %2").arg(40001 + address).arg(reply.error));
        return false;
    }
    return true;
}

void FakeAiWorker::read_alarm_config_with_outputs() {
    const int n = channel_count();
    const QString failure = QStringLiteral("Failed to read alarm config registers.");
    const auto modes = read_holding(AiFeatureKeys::AI_ALARM_MODE_ADDR, n, failure);
    // Each read depends on the one before, so the first failure skips the rest and a lost device
    // causes one comm_error instead of four. A filled outs then proves that the other three are
    // filled too.
    const auto mins = modes ? read_holding(AiFeatureKeys::AI_ALARM_MIN_ADDR, n, failure) : std::nullopt;
    const auto maxs = mins ? read_holding(AiFeatureKeys::AI_ALARM_MAX_ADDR, n, failure) : std::nullopt;
    const auto outs = maxs ? read_holding(ALARM_OUTSEL_ADDR, n, failure) : std::nullopt;
    if (!outs)
        return;
    QList<AiAlarmConfig> configs;
    for (int i = 0; i < n; ++i)
        configs << AiAlarmConfig{(*modes)[i], s16((*mins)[i]), s16((*maxs)[i]), (*outs)[i]};
    emit alarm_ready(configs);
}

// Checks the whole list before the first write, so a bad mode in the last channel leaves the
// device as it was. A failure during the writes is different: the blocks before it stay written.
void FakeAiWorker::write_alarm_config_with_outputs(const QList<AiAlarmConfig>& configs) {
    const int n = channel_count();
    if (configs.size() != n) {
        emit write_done(false, QStringLiteral("Alarm config must include %1 channels.").arg(n));
        return;
    }
    QVector<int> modes, mins, maxs, outs;
    for (int ch = 0; ch < n; ++ch) {
        const AiAlarmConfig& c = configs[ch];
        if (c.mode < 0 || c.mode > 4) {
            emit write_done(false, QStringLiteral("RL%1: invalid mode %2.").arg(ch + 1).arg(c.mode));
            return;
        }
        modes << c.mode;
        // Keeps the low 16 bits, the reverse of s16: -10 goes out as 65526.
        mins << (c.min & 0xFFFF);
        maxs << (c.max & 0xFFFF);
        outs << c.output;
    }
    // The && chain stops at the first block that fails. That block has already sent its own
    // write_done(false), so success is announced only when all four went through.
    if (write_block(AiFeatureKeys::AI_ALARM_MODE_ADDR, modes) && write_block(AiFeatureKeys::AI_ALARM_MIN_ADDR, mins) &&
        write_block(AiFeatureKeys::AI_ALARM_MAX_ADDR, maxs) && write_block(ALARM_OUTSEL_ADDR, outs))
        emit write_done(true, QStringLiteral("Analog alarm configuration updated."));
}

void FakeAiWorker::read_alarm_delay() {
    const int n = channel_count();
    const QString failure = QStringLiteral("Failed to read alarm delay registers.");
    const auto on = read_holding(ON_DELAY_ADDR, n, failure);
    // Read only after the on delays arrived, so a failure gives one error and no half-filled list
    // is emitted.
    const auto off = on ? read_holding(OFF_DELAY_ADDR, n, failure) : std::nullopt;
    if (!off)
        return;
    QList<OnOffDelay> delays;
    for (int i = 0; i < n; ++i)
        delays << OnOffDelay{(*on)[i], (*off)[i]};
    emit alarm_delay_ready(delays);
}

// The list is matched to channels by position, starting at the first register of each block, so
// its length has to equal the channel count.
void FakeAiWorker::write_alarm_delay(const QList<OnOffDelay>& delays) {
    if (delays.size() != channel_count()) {
        emit write_done(false, QStringLiteral("Alarm delay config must include %1 channels.").arg(channel_count()));
        return;
    }
    QVector<int> on, off;
    for (const OnOffDelay& d : delays) {
        on << d.on;
        off << d.off;
    }
    if (write_block(ON_DELAY_ADDR, on) && write_block(OFF_DELAY_ADDR, off))
        emit write_done(true, QStringLiteral("Alarm on/off delay updated."));
}

// The index counts from zero while the text counts from one: index 2 writes registers 402 and 452
// and reports RL3.
void FakeAiWorker::write_alarm_delay_single(int index, int on, int off) {
    if (write_block(ON_DELAY_ADDR + index, {on}) && write_block(OFF_DELAY_ADDR + index, {off}))
        emit write_done(true, QStringLiteral("RL%1 on/off delay updated.").arg(index + 1));
}

// ---------------------------------------------------------------------------------------------

AiRegisterMap FakeAiHost::analog_keys() {
    return AiFeatureKeys::feature_register_map();
}

// The labels are made here and handed to the panel, while the host widget owns them. The worker
// pair is declared after the panel and so is destroyed before it.
FakeAiHost::FakeAiHost(int channels, QWidget* parent)
    : QWidget(parent), ai(*this, channels), channels_(channels) {
    auto* layout = new QVBoxLayout(this);
    for (int i = 0; i < channels; ++i) {
        for (QList<QLabel*>* list : {&channel_labels, &value_labels, &sensor_labels, &alarm_labels}) {
            auto* label = new QLabel;
            // Adding the label to the layout also makes it a child of the host, which deletes it
            // later and lets label_texts find it.
            layout->addWidget(label);
            *list << label;
        }
    }
    ai.set_channel_widgets(channel_labels, value_labels, sensor_labels, alarm_labels);
}

FakeAiHost::~FakeAiHost() = default;

void FakeAiHost::attach(ModbusClientPtr client, int unit_id) {
    // The worker is new after each attach, so the connections below have to be made again every
    // time.
    FakeAiWorker* w = _pair.rebuild(QStringLiteral("fake-ai"), channels_);
    // The client is set before any request can arrive; without one the worker's reads end
    // silently.
    w->configure(std::move(client), unit_id);
    _pair.connect_request(this, &FakeAiHost::_sig_poll, &FakeAiWorker::poll);
    _pair.connect_request(this, &FakeAiHost::_sig_write_alarm_delay_single, &FakeAiWorker::write_alarm_delay_single);
    _pair.connect_request(&ai, &analog_input_panel::_sig_set_float_mode, &FakeAiWorker::set_float_mode);
    _pair.connect_request(&ai, &analog_input_panel::_sig_read_holdings, &FakeAiWorker::read_holdings);
    _pair.connect_request(&ai, &analog_input_panel::_sig_write_holdings, &FakeAiWorker::write_holdings);
    _pair.connect_request(&ai, &analog_input_panel::_sig_read_gains, &FakeAiWorker::read_gains);
    _pair.connect_request(&ai, &analog_input_panel::_sig_write_gains, &FakeAiWorker::write_gains);
    _pair.connect_request(&ai, &analog_input_panel::_sig_read_alarm_config,
                          &FakeAiWorker::read_alarm_config_with_outputs);
    _pair.connect_request(&ai, &analog_input_panel::_sig_write_alarm_config,
                          &FakeAiWorker::write_alarm_config_with_outputs);
    _pair.connect_request(&ai, &analog_input_panel::_sig_read_alarm_delay, &FakeAiWorker::read_alarm_delay);
    _pair.connect_request(&ai, &analog_input_panel::_sig_write_alarm_delay, &FakeAiWorker::write_alarm_delay);
    _pair.connect_request(&ai, &analog_input_panel::_sig_read_ai_alarm_latched_status,
                          &FakeAiWorker::read_ai_alarm_latched_status);
    _pair.connect_request(&ai, &analog_input_panel::_sig_read_ai_alarm_counters, &FakeAiWorker::read_ai_alarm_counters);
    _pair.connect_request(&ai, &analog_input_panel::_sig_write_ai_alarm_counter_reset,
                          &FakeAiWorker::reset_ai_alarm_counter);

    _pair.connect_result(&FakeAiWorker::analog_ready, &ai, &analog_input_panel::_on_analog);
    _pair.connect_result(&FakeAiWorker::sensor_ready, &ai, &analog_input_panel::_on_sensor);
    _pair.connect_result(&FakeAiWorker::ai_alarm_ready, &ai, &analog_input_panel::_on_ai_alarm_status);
    _pair.connect_result(&FakeAiWorker::holding_ready, &ai, &analog_input_panel::_on_holdings);
    _pair.connect_result(&FakeAiWorker::gain_ready, &ai, &analog_input_panel::_on_gains);
    _pair.connect_read_answer(&FakeAiWorker::alarm_ready, &ai, &analog_input_panel::_on_alarm_config);
    _pair.connect_result(&FakeAiWorker::alarm_delay_ready, &ai, &analog_input_panel::_on_alarm_delay);
    _pair.connect_result(&FakeAiWorker::ai_alarm_latched_ready, &ai, &analog_input_panel::_on_ai_alarm_latched_status);
    _pair.connect_result(&FakeAiWorker::ai_alarm_counter_ready, &ai, &analog_input_panel::_on_ai_alarm_counters);
    _pair.connect_result(&FakeAiWorker::write_done, this, &FakeAiHost::_on_write_done);
    _pair.connect_result(&FakeAiWorker::comm_error, this, [this](const QString& text) { comm_errors << text; });

    // The flags come before the requests below because the panel learns the state of the link from
    // them through ai_connected and ai_comm_down.
    connected = true;
    comm_down = false;
    // These emits have to follow the connections above, or the signals would reach nobody. The
    // float choice goes out ahead of the configuration reads.
    emit ai._sig_set_float_mode(ai.is_float_mode);
    ai._refresh_ai_channel_labels();
    ai.request_stored_config_reads();
}

void FakeAiHost::detach() {
    // Cleared first, so poll already refuses while the worker is being released.
    connected = false;
    _pair.release();
}

bool FakeAiHost::poll() {
    // try_claim stands last on purpose: the claim is taken only when the signal is sure to follow.
    // Claimed earlier, a refused poll would leave a request outstanding that nobody answers.
    if (!connected || !_pair.exists() || !_pair.worker()->poll_request.try_claim())
        return false;
    emit _sig_poll();
    return true;
}

void FakeAiHost::request_alarm_delay_write_single(int index, int on, int off) {
    emit _sig_write_alarm_delay_single(index, on, off);
}

// Keeps every result, good or bad, in order of arrival. Tests that compare the device's request
// log must expect further reads after a successful write.
void FakeAiHost::_on_write_done(bool ok, const QString& text) {
    write_results << qMakePair(ok, text);
    // As the analog-input panels do: the results themselves are shown by the dialogs' writes.
    if (ok)
        ai.request_stored_config_reads();
}

// ---------------------------------------------------------------------------------------------

QStringList label_texts(const QWidget* root) {
    QStringList out;
    for (const QLabel* label : root->findChildren<QLabel*>())
        out << label->text();
    return out;
}

// The link's time-out is one a starved device stays inside: no case of the rig has a silent device.
AiRig::AiRig(int channels)
    : client(std::make_shared<CountingModbusClient>(device.make_client(1.0), nullptr, nullptr, nullptr,
                                                    std::make_shared<std::mutex>(), nullptr)),
      host(channels) {
    // Set before attach, so a box raised during it is recorded too. Each box is answered with Ok
    // at once, which keeps a test from waiting for a click.
    MessageBoxService::set_test_hook([this](const MessageBoxService::Record& record) {
        boxes << record;
        return int(QMessageBox::Ok);
    });
    client->connect();
    host.attach(client);
}

AiRig::~AiRig() {
    // The hook holds a pointer to this rig, so it has to go before the members, boxes among them,
    // are destroyed.
    MessageBoxService::set_test_hook({});
}

// Works on the device's log, which is filled before the device decides on its answer, so refused
// and unanswered writes count as well.
int AiRig::write_requests() const {
    int n = 0;
    for (const ModbusRequestInfo& request : device.requests()) {
        if (request.function == 5 || request.function == 6 || request.function == 15 || request.function == 16)
            ++n;
    }
    return n;
}

bool AiRig::settle() {
    // Both values are passed as functions so that they are read when the barrier needs them; a
    // host without a worker gives a null thread.
    return settle_work([this] { return host.worker() ? host.worker()->thread() : nullptr; },
                       [this] { return int(device.requests().size()); });
}
