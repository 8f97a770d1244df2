/*
 * Serves four Modbus tables, picked by function code, from a server that lives for one run on its
 * own thread. run() builds the server from the connection parameters, publishes its pointer under
 * a mutex so that stop() can reach it from another thread, then listens and serves until stopped.
 * Client events leave as signals; table reads go to the data store's on_access hook. The pointer
 * is withdrawn before the server is destroyed, and stopped comes last.
 */
#include "tools/panel_slave_simulator_datastore.h"

#include <QThread>

namespace {

ModbusTable table_for_fc(int fc) {
    switch (fc) {
    case FC_COIL: return ModbusTable::coils;
    case FC_DI: return ModbusTable::discrete_inputs;
    case FC_HR: return ModbusTable::holding_registers;
    default: return ModbusTable::input_registers;
    }
}

// A mode other than the two TCP ones means serial. The unit id is the data store's, not
// params.device_id.
ModbusServerConfig server_config(const SimConnParams& params, int unit_id) {
    ModbusServerConfig cfg;
    if (params.mode == QLatin1String("tcp"))
        cfg.kind = ModbusServerConfig::Kind::tcp;
    else if (params.mode == QLatin1String("rtu_over_tcp"))
        cfg.kind = ModbusServerConfig::Kind::rtu_over_tcp;
    else
        cfg.kind = ModbusServerConfig::Kind::rtu_serial;
    cfg.host = params.host;
    cfg.port = params.port;
    cfg.serial_port = params.serial_port;
    cfg.baud = params.baudrate;
    cfg.parity = params.parity.isEmpty() ? 'N' : params.parity.at(0).toLatin1();
    cfg.stop_bits = params.stopbits;
    cfg.unit_id = unit_id;
    return cfg;
}

}  // namespace

// ---------------------------------------------------------------------------------------

SimDatastore::SimDatastore(int bit_size, int reg_size, int device_id)
    : _bit_size(bit_size),
      _reg_size(reg_size),
      _device_id(device_id),
      _store(std::make_shared<ModbusTableStore>(bit_size, reg_size)) {}

QList<int> SimDatastore::get_values(int fc, int start, int count) const {
    const int size = _num_for_fc(fc);
    if (start < 0 || start >= size || count <= 0)
        return {};
    // The guard above leaves at least one entry, so the cut count stays positive: 10 bits from
    // 64995 in a table of 65000 give 5.
    return _store->get_values(table_for_fc(fc), start, std::min(count, size - start));
}

void SimDatastore::set_value(int fc, int index, int value) {
    _store->set_value(table_for_fc(fc), index, value);
}

// Clears the store in place, so a server holding server_context() goes on answering from the same
// object.
void SimDatastore::reset() { _store->clear(); }

void SimDatastore::note_server_read() const {
    if (server_reading && on_access)
        on_access();
}

// ---------------------------------------------------------------------------------------

const QString ServerWorker::LISTEN_FAILED_TEXT = QStringLiteral("Could not start listen, please check address.");

ServerWorker::ServerWorker(std::shared_ptr<SimDatastore> datastore, SimConnParams params)
    : _datastore(std::move(datastore)), _params(std::move(params)) {}

ServerWorker::~ServerWorker() = default;

void ServerWorker::run() {
    auto server = std::make_unique<ModbusServer>(server_config(_params, _datastore->device_id()),
                                                 _datastore->server_context());
    server->on_client_connected = [this](const QString& address, int port) { emit client_connected(address, port); };
    server->on_client_lost = [this](const QString& address, int port) { emit client_lost(address, port); };
    const std::shared_ptr<SimDatastore> datastore = _datastore;
    server->on_table_read = [datastore](const ModbusRequestInfo&) { datastore->note_server_read(); };
    {
        // stop() sets its flag before it takes this mutex. Either the flag is seen here, or stop()
        // finds the published pointer; no stop request falls between the two.
        std::lock_guard guard(_server_mutex);
        _server = server.get();
        if (_stop_requested)
            server->stop();
    }

    if (!server->stop_requested()) {
        QString failure;
        if (!server->listen(&failure)) {
            emit error(failure.isEmpty() ? LISTEN_FAILED_TEXT : failure);
        } else if (!server->stop_requested()) {
            emit started();
            server->serve();
        }
    }

    server->stop();
    {
        std::lock_guard guard(_server_mutex);
        _server = nullptr;
    }
    server.reset();
    QThread::msleep(LINGER_MS);
    emit stopped();
}

void ServerWorker::count_read() {
    // Three reads before the window takes the count add 3 but send one signal, as exchange()
    // returns true for the second and third.
    _reads.fetch_add(1, std::memory_order_relaxed);
    if (!_notice_pending.exchange(true))
        emit request_counted();
}

qint64 ServerWorker::take_read_count() {
    // Cleared first: a read counted after it sends a notice of its own.
    _notice_pending.store(false);
    return _reads.load();
}

void ServerWorker::stop() {
    _stop_requested = true;
    std::lock_guard guard(_server_mutex);
    if (_server)
        _server->stop();
}
