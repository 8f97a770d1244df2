#include "tests/support/fake_di_host.h"

#include "panels/common/message_boxes.h"

#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

namespace {

double signed16(quint16 raw) {
    return raw >= 32768 ? double(int(raw) - 65536) : double(raw);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// FakeDiWorker

void FakeDiWorker::configure(ModbusClientPtr client, int unit_id, int di_length) {
    di_length_.store(di_length);
    configure_link(std::move(client), unit_id);
}

std::optional<ModbusReply> FakeDiWorker::read_block(Read read, int address, const QString& failure) {
    const Link link = this->link();
    if (_stop.load() || !link.client)
        return std::nullopt;
    const int n = di_length_.load();
    const std::lock_guard<std::mutex> guard(_lock);
    ModbusReply reply = ((*link.client).*read)(address, n, link.unit_id);
    if (reply.isError() || std::max(reply.bits.size(), reply.registers.size()) < n) {
        emit comm_error(failure.isEmpty() ? reply.error : failure);
        return std::nullopt;
    }
    reply.bits = reply.bits.mid(0, n);
    reply.registers = reply.registers.mid(0, n);
    return reply;
}

void FakeDiWorker::poll() {
    const OutstandingRequest::Release done(poll_request);
    if (const auto reply = read_block(&ModbusClient::read_discrete_inputs, FakeDiHost::DI_STATUS_ADDR, {}))
        emit di_status_ready(reply->bits);
}

void FakeDiWorker::poll_details() {
    const OutstandingRequest::Release done(detail_request);
    const Link link = this->link();
    if (_stop.load() || !link.client)
        return;
    ModbusClient& client = *link.client;
    const int id = link.unit_id;
    DiDetails details;
    const std::lock_guard<std::mutex> guard(_lock);
    for (const auto& [input, k] : mode_channels_) {
        const ModbusReply mode = client.read_holding_registers(FakeDiHost::DI_MODE_ADDR + k, 1, id);
        if (mode.isError() || mode.registers.isEmpty())
            return;
        DiChannelDetails& values = details.channels[input];
        values.mode = mode.registers[0];
        const ModbusReply ppr = client.read_holding_registers(FakeDiHost::DI_PPR_ADDR + k, 1, id);
        if (!ppr.isError() && !ppr.registers.isEmpty())
            values.ppr = ppr.registers[0];
        if (*values.mode == 0) {
            const ModbusReply bit = client.read_discrete_inputs(FakeDiHost::DI_STATUS_ADDR + input - 1, 1, id);
            if (!bit.isError() && !bit.bits.isEmpty())
                values.discrete = bit.bits[0];
        } else if (*values.mode == 1) {
            const ModbusReply rps = client.read_input_registers(FakeDiHost::DI_RPS_ADDR + k, 1, id);
            if (!rps.isError() && !rps.registers.isEmpty())
                values.rps = signed16(rps.registers[0]);
            const ModbusReply rpm = client.read_input_registers(FakeDiHost::DI_RPM_ADDR + k, 1, id);
            if (!rpm.isError() && !rpm.registers.isEmpty())
                values.rpm = signed16(rpm.registers[0]);
        } else if (*values.mode == 2) {
            const ModbusReply counter = client.read_input_registers(FakeDiHost::DI_COUNTER_ADDR + 2 * k, 2, id);
            if (!counter.isError() && counter.registers.size() >= 2)
                values.counter = quint32(counter.registers[1]) << 16 | counter.registers[0];
        }
    }
    emit details_ready(details);
}

void FakeDiWorker::read_latch_inputs() {
    if (const auto reply = read_block(&ModbusClient::read_discrete_inputs, FakeDiHost::DI_LATCH_STATUS_ADDR,
                                      QStringLiteral("Failed to read latched status.")))
        emit latch_ready(reply->bits);
}

void FakeDiWorker::read_latch_counters() {
    if (const auto reply = read_block(&ModbusClient::read_input_registers, FakeDiHost::LATCH_COUNTER_ADDR,
                                      QStringLiteral("Failed to read latch counters.")))
        emit latch_counter_ready(QVector<int>(reply->registers.begin(), reply->registers.end()));
}

void FakeDiWorker::reset_latch_counter(int index) {
    const Link link = this->link();
    if (_stop.load() || !link.client) {
        emit write_done(false, QStringLiteral("Worker busy / no client."));
        return;
    }
    const int coil = FakeDiHost::LATCH_RESET_COIL_ADDR + index;
    const std::lock_guard<std::mutex> guard(_lock);
    if (pulse_coil(*link.client, coil, link.unit_id).isError())
        emit write_done(false, QStringLiteral("Latch reset failed at coil %1.").arg(coil + 1));
    else
        emit write_done(true, QStringLiteral("Latch counter reset."));
}

void FakeDiWorker::write_register(int address, int value, const QString& done_text) {
    const Link link = this->link();
    if (_stop.load() || !link.client) {
        emit write_done(false, QStringLiteral("Worker busy / no client."));
        return;
    }
    const std::lock_guard<std::mutex> guard(_lock);
    const ModbusReply reply = link.client->write_register(address, value, link.unit_id);
    emit write_done(!reply.isError(), reply.isError() ? reply.error : done_text);
}

void FakeDiWorker::write_di_mode(int register_offset, int mode) {
    write_register(FakeDiHost::DI_MODE_ADDR + register_offset, mode, QStringLiteral("DI mode written."));
}

void FakeDiWorker::write_di_ppr(int register_offset, int ppr) {
    write_register(FakeDiHost::DI_PPR_ADDR + register_offset, ppr, QStringLiteral("DI PPR written."));
}

// ---------------------------------------------------------------------------------------------
// FakeDiHost

FakeDiHost::FakeDiHost(QWidget* parent) : DigitalPanelBase(parent), StatusPanelDiHost(this) {
    di = new digital_input_panel(*this, this);
    timer = new QTimer(this);
    _detail_timer = new QTimer(this);
    _detail_timer->setInterval(2000);
    connect(timer, &QTimer::timeout, this, &FakeDiHost::_request_poll);
    connect(_detail_timer, &QTimer::timeout, di, &digital_input_panel::_poll_details);

    auto* layout = new QVBoxLayout(this);
    title = new QLabel(QStringLiteral("MODBUS 8DI CONTROLLER"), this);
    bind_title_label(title, title->text());
    status = new QLabel(this);
    layout->addWidget(title);
    layout->addWidget(status);
    for (int i = 0; i < 8; ++i) {
        pills.append(new QLabel(QStringLiteral("OFF"), this));
        di->_di_labels.append(pills.last());
        layout->addWidget(pills.last());
    }
    for (DiDetailLabels* labels : {&x1_labels, &x2_labels}) {
        for (QPointer<QLabel>* field : {&labels->discrete, &labels->rps, &labels->rpm, &labels->counter}) {
            *field = new QLabel(QStringLiteral("--"), this);
            layout->addWidget(*field);
        }
    }
    di->di_detail_labels = {{1, x1_labels}, {2, x2_labels}};
}

void FakeDiHost::attach_client(ModbusClientPtr new_client, int new_unit_id, const QString& new_mode, int poll_ms) {
    init_digital_connection(std::move(new_client), new_unit_id, new_mode, poll_ms);
    _ensure_worker();
    _pair.worker()->configure(client, unit_id, input_count.value_or(8));
    set_online_status(status, unit_id);
    _safe_start_timer(timer, _poll_ms);
    _detail_timer->start();
    _request_poll();
}

void FakeDiHost::detach_client() {
    _safe_stop_timer(timer);
    _safe_stop_timer(_detail_timer);
    clear_digital_connection();
    set_offline_status(status);
}

void FakeDiHost::_request_poll() {
    request_digital_poll(_pair.worker(), &FakeDiHost::_sig_poll);
}

bool FakeDiHost::_refresh_worker() {
    _ensure_worker();
    _pair.worker()->configure(client, unit_id, input_count.value_or(8));
    return _pair.usable();
}

void FakeDiHost::_ensure_worker() {
    if (_pair.usable())
        return;
    FakeDiWorker::ModeChannels channels;
    for (int n : di->_di_mode_channel_list())
        channels.append({n, di->_resolve_di_register_offset(n)});
    start_worker_pair(_pair, QStringLiteral("fake-di-worker"), channels);
    _pair.connect_request(this, &FakeDiHost::_sig_poll, &FakeDiWorker::poll);
    _pair.connect_request(di, &digital_input_panel::_sig_poll_details, &FakeDiWorker::poll_details);
    _pair.connect_request(di, &digital_input_panel::_sig_read_latch_inputs, &FakeDiWorker::read_latch_inputs);
    _pair.connect_request(di, &digital_input_panel::_sig_read_latch_counters, &FakeDiWorker::read_latch_counters);
    _pair.connect_request(di, &digital_input_panel::_sig_write_latch_reset, &FakeDiWorker::reset_latch_counter);
    _pair.connect_request(di, &digital_input_panel::_sig_write_di_mode, &FakeDiWorker::write_di_mode);
    _pair.connect_request(di, &digital_input_panel::_sig_write_di_ppr, &FakeDiWorker::write_di_ppr);
    _pair.connect_result(&FakeDiWorker::di_status_ready, this, &FakeDiHost::_apply_di_status);
    _pair.connect_result(&FakeDiWorker::details_ready, di, &digital_input_panel::_apply_details);
    _pair.connect_result(&FakeDiWorker::latch_ready, di, &digital_input_panel::_on_latch_inputs);
    _pair.connect_result(&FakeDiWorker::latch_counter_ready, di, &digital_input_panel::_on_latch_counters);
    _pair.connect_result(&FakeDiWorker::write_done, this, &FakeDiHost::_on_write_done);
    _pair.connect_result(&FakeDiWorker::comm_error, this, &FakeDiHost::_on_comm_error);
}

void FakeDiHost::_apply_di_status(const QVector<bool>& bits) {
    ++polls_painted;
    di->_on_di(bits);
    set_title_online();
}

void FakeDiHost::_on_comm_error(const QString& text) {
    if (!_comm_down) {
        _comm_down = true;
        connected = false;
        _safe_stop_timer(timer);
        _safe_stop_timer(_detail_timer);
        set_error_status(status, unit_id);
    }
    emit comm_lost(text.isEmpty() ? QStringLiteral("No response from device") : text);
}

void FakeDiHost::_on_write_done(bool ok, const QString& text) {
    write_results.append(text);
    if (ok)
        di->_poll_details();
    else if (!text.isEmpty())
        MessageBoxService::warning(this, QStringLiteral("Write"), text);
}
