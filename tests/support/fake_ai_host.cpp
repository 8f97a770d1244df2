#include "tests/support/fake_ai_host.h"

#include "app/counting_modbus_client.h"
#include "panels/common/worker_ops.h"

#include <QTest>
#include <QVBoxLayout>
#include <cstring>

namespace {

constexpr int RAW_ADDR = 0;
constexpr int FLOAT_ADDR = 20;
constexpr int SENSOR_OPEN_ADDR = 620;
constexpr int ALARM_STATUS_ADDR = 600;
constexpr int ALARM_LATCH_ADDR = 640;
constexpr int OFFSET_ADDR = 600;
constexpr int GAIN_ADDR = 620;
constexpr int ALARM_MODE_ADDR = 660;
constexpr int ALARM_MIN_ADDR = 680;
constexpr int ALARM_MAX_ADDR = 700;
constexpr int ALARM_OUTSEL_ADDR = 720;
constexpr int ALARM_COUNTER_ADDR = 600;
constexpr int COUNTER_RESET_COIL_ADDR = 600;
constexpr int ON_DELAY_ADDR = 400;
constexpr int OFF_DELAY_ADDR = 450;

// Float32 from two registers, low word first.
double decode_float(quint16 low, quint16 high) {
    const quint32 bits = (quint32(high) << 16) | low;
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

QVector<int> encode_float(double value) {
    const float f = float(value);
    quint32 bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return {int(bits & 0xFFFF), int(bits >> 16)};
}

int s16(quint16 value) {
    return value >= 0x8000 ? int(value) - 0x10000 : int(value);
}

int u16(int value) {
    return value & 0xFFFF;
}

}  // namespace

std::optional<QVector<quint16>> FakeAiWorker::read_registers(bool holding, int address, int count,
                                                            const QString& failure_text) {
    const Link l = link();
    if (_stop.load() || !l.client)
        return std::nullopt;
    std::lock_guard<std::mutex> guard(_lock);
    const ModbusReply reply = holding ? l.client->read_holding_registers(address, count, l.unit_id)
                                      : l.client->read_input_registers(address, count, l.unit_id);
    if (reply.isError() || reply.registers.size() < count) {
        emit comm_error(failure_text);
        return std::nullopt;
    }
    return reply.registers;
}

std::optional<QVector<bool>> FakeAiWorker::read_bits(int address, int count, const QString& failure_text) {
    const Link l = link();
    if (_stop.load() || !l.client)
        return std::nullopt;
    std::lock_guard<std::mutex> guard(_lock);
    const ModbusReply reply = l.client->read_discrete_inputs(address, count, l.unit_id);
    if (reply.isError() || reply.bits.size() < count) {
        emit comm_error(failure_text);
        return std::nullopt;
    }
    return reply.bits;
}

bool FakeAiWorker::write_block(int address, const QVector<int>& values) {
    const Link l = link();
    if (_stop.load() || !l.client) {
        emit write_done(false, QStringLiteral("Worker busy / no client."));
        return false;
    }
    std::lock_guard<std::mutex> guard(_lock);
    const ModbusReply reply = l.client->write_registers(address, values, l.unit_id);
    if (reply.isError()) {
        emit write_done(false, QStringLiteral("Write failed at %1: %2").arg(40001 + address).arg(reply.error));
        return false;
    }
    return true;
}

void FakeAiWorker::poll() {
    OutstandingRequest::Release release(poll_request);
    const int count = use_float_ ? 2 * n_ : n_;
    const auto regs = read_registers(false, use_float_ ? FLOAT_ADDR : RAW_ADDR, count,
                                     QStringLiteral("Failed to read analog input registers."));
    if (!regs)
        return;
    QList<double> values;
    for (int i = 0; i < n_; ++i)
        values << (use_float_ ? decode_float((*regs)[2 * i], (*regs)[2 * i + 1]) : s16((*regs)[i]) / 1000.0);
    emit analog_ready(values);
    const auto sensor = read_bits(SENSOR_OPEN_ADDR, n_, QStringLiteral("Failed to read sensor/alarm status inputs."));
    const auto alarm = read_bits(ALARM_STATUS_ADDR, n_, QStringLiteral("Failed to read sensor/alarm status inputs."));
    if (!sensor || !alarm)
        return;
    emit sensor_ready(QList<bool>(sensor->begin(), sensor->end()));
    emit ai_alarm_ready(QList<bool>(alarm->begin(), alarm->end()));
}

void FakeAiWorker::read_holdings() {
    if (const auto regs = read_registers(true, OFFSET_ADDR, n_, QStringLiteral("Failed to read offset registers."))) {
        QList<int> offsets;
        for (quint16 r : *regs)
            offsets << s16(r);
        emit holding_ready(offsets);
    }
}

void FakeAiWorker::write_holdings(const QList<int>& offsets) {
    if (offsets.size() != n_) {
        emit write_done(false, QStringLiteral("Offset config must include %1 channels.").arg(n_));
        return;
    }
    QVector<int> values;
    for (int i = 0; i < n_; ++i) {
        if (offsets[i] < -32768 || offsets[i] > 32767) {
            emit write_done(false, QStringLiteral("CH%1: offset out of range.").arg(i + 1));
            return;
        }
        values << u16(offsets[i]);
    }
    if (write_block(OFFSET_ADDR, values))
        emit write_done(true, QStringLiteral("Analog offset updated."));
}

void FakeAiWorker::read_gains() {
    if (const auto regs = read_registers(true, GAIN_ADDR, 2 * n_, QStringLiteral("Failed to read gain registers."))) {
        QList<double> gains;
        for (int i = 0; i < n_; ++i)
            gains << decode_float((*regs)[2 * i], (*regs)[2 * i + 1]);
        emit gain_ready(gains);
    }
}

void FakeAiWorker::write_gains(const QList<double>& gains) {
    if (gains.size() != n_) {
        emit write_done(false, QStringLiteral("Gain config must include %1 channels.").arg(n_));
        return;
    }
    QVector<int> values;
    for (double gain : gains)
        values << encode_float(gain);
    if (write_block(GAIN_ADDR, values))
        emit write_done(true, QStringLiteral("Analog gain updated."));
}

void FakeAiWorker::read_alarm_config() {
    const QString failure = QStringLiteral("Failed to read alarm config registers.");
    const auto modes = read_registers(true, ALARM_MODE_ADDR, n_, failure);
    const auto mins = modes ? read_registers(true, ALARM_MIN_ADDR, n_, failure) : std::nullopt;
    const auto maxs = mins ? read_registers(true, ALARM_MAX_ADDR, n_, failure) : std::nullopt;
    const auto outs = maxs ? read_registers(true, ALARM_OUTSEL_ADDR, n_, failure) : std::nullopt;
    if (!outs)
        return;
    QList<AiAlarmConfig> configs;
    for (int i = 0; i < n_; ++i)
        configs << AiAlarmConfig{(*modes)[i], s16((*mins)[i]), s16((*maxs)[i]), (*outs)[i]};
    emit alarm_ready(configs);
}

void FakeAiWorker::write_alarm_config(const QList<AiAlarmConfig>& configs) {
    if (configs.size() != n_) {
        emit write_done(false, QStringLiteral("Alarm config must include %1 channels.").arg(n_));
        return;
    }
    QVector<int> modes, mins, maxs, outs;
    for (int ch = 0; ch < n_; ++ch) {
        const AiAlarmConfig& c = configs[ch];
        if (c.mode < 0 || c.mode > 4) {
            emit write_done(false, QStringLiteral("RL%1: invalid mode %2.").arg(ch + 1).arg(c.mode));
            return;
        }
        modes << c.mode;
        mins << u16(c.min);
        maxs << u16(c.max);
        outs << c.output;
    }
    if (write_block(ALARM_MODE_ADDR, modes) && write_block(ALARM_MIN_ADDR, mins) && write_block(ALARM_MAX_ADDR, maxs)
        && write_block(ALARM_OUTSEL_ADDR, outs))
        emit write_done(true, QStringLiteral("Analog alarm configuration updated."));
}

void FakeAiWorker::read_alarm_delay() {
    const QString failure = QStringLiteral("Failed to read alarm delay registers.");
    const auto on = read_registers(true, ON_DELAY_ADDR, n_, failure);
    const auto off = on ? read_registers(true, OFF_DELAY_ADDR, n_, failure) : std::nullopt;
    if (!off)
        return;
    QList<OnOffDelay> delays;
    for (int i = 0; i < n_; ++i)
        delays << OnOffDelay{(*on)[i], (*off)[i]};
    emit alarm_delay_ready(delays);
}

void FakeAiWorker::write_alarm_delay(const QList<OnOffDelay>& delays) {
    if (delays.size() != n_) {
        emit write_done(false, QStringLiteral("Alarm delay config must include %1 channels.").arg(n_));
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

void FakeAiWorker::write_alarm_delay_single(int index, int on, int off) {
    if (write_block(ON_DELAY_ADDR + index, {on}) && write_block(OFF_DELAY_ADDR + index, {off}))
        emit write_done(true, QStringLiteral("RL%1 on/off delay updated.").arg(index + 1));
}

void FakeAiWorker::read_ai_alarm_latched_status() {
    if (const auto bits = read_bits(ALARM_LATCH_ADDR, n_, QStringLiteral("Failed to read AI latched alarm status.")))
        emit ai_alarm_latched_ready(QList<bool>(bits->begin(), bits->end()));
}

void FakeAiWorker::read_ai_alarm_counters() {
    if (const auto regs = read_registers(false, ALARM_COUNTER_ADDR, n_,
                                         QStringLiteral("Failed to read AI alarm counters."))) {
        QList<int> counters;
        for (quint16 r : *regs)
            counters << int(r);
        emit ai_alarm_counter_ready(counters);
    }
}

void FakeAiWorker::reset_ai_alarm_counter(int index) {
    const Link l = link();
    if (_stop.load() || !l.client) {
        emit write_done(false, QStringLiteral("Worker busy / no client."));
        return;
    }
    std::lock_guard<std::mutex> guard(_lock);
    const ModbusReply reply = pulse_coil(*l.client, COUNTER_RESET_COIL_ADDR + index, l.unit_id);
    if (reply.isError())
        emit write_done(false, QStringLiteral("AI alarm counter reset failed at coil %1.")
                                   .arg(COUNTER_RESET_COIL_ADDR + index + 1));
    else
        emit write_done(true, QStringLiteral("AI alarm counter reset."));
}

// ---------------------------------------------------------------------------------------------

AiRegisterMap FakeAiHost::analog_keys() {
    AiRegisterMap keys;
    keys.AI_RAW_ADDR = RAW_ADDR;
    keys.AI_FLOAT_ADDR = FLOAT_ADDR;
    keys.DI_SENSOR_OPEN_ADDR = SENSOR_OPEN_ADDR;
    keys.DI_AI_ALARM_STATUS_ADDR = ALARM_STATUS_ADDR;
    keys.AI_OFFSET_ADDR = OFFSET_ADDR;
    keys.AI_GAIN_ADDR = GAIN_ADDR;
    keys.DI_AI_ALARM_LATCH_STATUS_ADDR = ALARM_LATCH_ADDR;
    keys.AI_ALARM_COUNTER_ADDR = ALARM_COUNTER_ADDR;
    keys.AI_ALARM_COUNTER_RESET_COIL_ADDR = COUNTER_RESET_COIL_ADDR;
    return keys;
}

FakeAiHost::FakeAiHost(int channels, QWidget* parent)
    : QWidget(parent), ai(*this, channels), channels_(channels) {
    auto* layout = new QVBoxLayout(this);
    for (int i = 0; i < channels; ++i) {
        for (QList<QLabel*>* list : {&channel_labels, &value_labels, &sensor_labels, &alarm_labels}) {
            auto* label = new QLabel;
            layout->addWidget(label);
            *list << label;
        }
    }
    ai.set_channel_widgets(channel_labels, value_labels, sensor_labels, alarm_labels);
}

FakeAiHost::~FakeAiHost() = default;

void FakeAiHost::attach(ModbusClientPtr client, int unit_id) {
    FakeAiWorker* w = _pair.rebuild(QStringLiteral("fake-ai"), channels_);
    _pair.connect_request(this, &FakeAiHost::_sig_poll, &FakeAiWorker::poll);
    _pair.connect_request(this, &FakeAiHost::_sig_ping, &FakeAiWorker::ping);
    _pair.connect_request(this, &FakeAiHost::_sig_write_alarm_delay_single, &FakeAiWorker::write_alarm_delay_single);
    _pair.connect_request(&ai, &analog_input_panel::_sig_set_float_mode, &FakeAiWorker::set_float_mode);
    _pair.connect_request(&ai, &analog_input_panel::_sig_read_holdings, &FakeAiWorker::read_holdings);
    _pair.connect_request(&ai, &analog_input_panel::_sig_write_holdings, &FakeAiWorker::write_holdings);
    _pair.connect_request(&ai, &analog_input_panel::_sig_read_gains, &FakeAiWorker::read_gains);
    _pair.connect_request(&ai, &analog_input_panel::_sig_write_gains, &FakeAiWorker::write_gains);
    _pair.connect_request(&ai, &analog_input_panel::_sig_read_alarm_config, &FakeAiWorker::read_alarm_config);
    _pair.connect_request(&ai, &analog_input_panel::_sig_write_alarm_config, &FakeAiWorker::write_alarm_config);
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
    _pair.connect_result(&FakeAiWorker::alarm_ready, &ai, &analog_input_panel::_on_alarm_config);
    _pair.connect_result(&FakeAiWorker::alarm_delay_ready, &ai, &analog_input_panel::_on_alarm_delay);
    _pair.connect_result(&FakeAiWorker::ai_alarm_latched_ready, &ai, &analog_input_panel::_on_ai_alarm_latched_status);
    _pair.connect_result(&FakeAiWorker::ai_alarm_counter_ready, &ai, &analog_input_panel::_on_ai_alarm_counters);
    _pair.connect_result(&FakeAiWorker::write_done, this, &FakeAiHost::_on_write_done);
    _pair.connect_result(&FakeAiWorker::comm_error, this, [this](const QString& text) { comm_errors << text; });

    w->configure_link(std::move(client), unit_id);
    connected = true;
    comm_down = false;
    emit ai._sig_set_float_mode(ai.is_float_mode);
    ai._refresh_ai_channel_labels();
    ai.request_stored_config_reads();
}

void FakeAiHost::detach() {
    connected = false;
    _pair.release();
}

bool FakeAiHost::poll() {
    if (!connected || !_pair.exists() || !_pair.worker()->poll_request.try_claim())
        return false;
    emit _sig_poll();
    return true;
}

void FakeAiHost::request_alarm_delay_write_single(int index, int on, int off) {
    if (connected)
        emit _sig_write_alarm_delay_single(index, on, off);
}

void FakeAiHost::_on_write_done(bool ok, const QString& text) {
    write_results << qMakePair(ok, text);
    ai.handle_write_done(ok, text);
}

// ---------------------------------------------------------------------------------------------

QStringList label_texts(const QWidget* root) {
    QStringList out;
    for (const QLabel* label : root->findChildren<QLabel*>())
        out << label->text();
    return out;
}

AiRig::AiRig(int channels)
    : client(std::make_shared<CountingModbusClient>(device.make_client(0.2), nullptr, nullptr, nullptr,
                                                    std::make_shared<std::mutex>(), nullptr)),
      host(channels) {
    MessageBoxService::set_test_hook([this](const MessageBoxService::Record& record) {
        boxes << record;
        return int(QMessageBox::Ok);
    });
    client->connect();
    host.attach(client);
}

AiRig::~AiRig() {
    MessageBoxService::set_test_hook({});
}

int AiRig::write_requests() const {
    int n = 0;
    for (const ModbusRequestInfo& request : device.requests()) {
        if (request.function == 5 || request.function == 6 || request.function == 15 || request.function == 16)
            ++n;
    }
    return n;
}

bool AiRig::settle() {
    bool answered = false;
    const QMetaObject::Connection marker =
        QObject::connect(host.worker(), &FakeAiWorker::pong, &host, [&answered] { answered = true; });
    host.ping();
    const bool in_time = QTest::qWaitFor([&answered] { return answered; }, 2000);
    QObject::disconnect(marker);
    return in_time;
}
