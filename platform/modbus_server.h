#pragma once
// One Modbus server (slave) for the simulator and the tests' fake devices:
// Modbus TCP, RTU frames over TCP, or serial RTU, answering exactly one unit id
// from four tables kept in a locked store.

#include <QString>
#include <QVector>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

enum class ModbusTable { coils = 1, discrete_inputs = 2, holding_registers = 3, input_registers = 4 };

// The four sequential tables, each starting at address 0, of sizes fixed at construction.
// Every access to their values takes the store's mutex; the server holds it once for each
// request it answers from them.
class ModbusTableStore {
public:
    ModbusTableStore(int bit_count, int register_count);
    ~ModbusTableStore();
    ModbusTableStore(const ModbusTableStore&) = delete;
    ModbusTableStore& operator=(const ModbusTableStore&) = delete;

    int size(ModbusTable table) const;  // fixed at construction; takes no lock
    // Values from `start` on; count is cut to the table's end; bits come as 0/1.
    QVector<int> get_values(ModbusTable table, int start, int count) const;
    // Stores one value (bits: non-zero is true; registers: 0..65535). False and no change when out of range.
    bool set_value(ModbusTable table, int index, int value);
    bool set_values(ModbusTable table, int start, const QVector<int>& values);
    // All four tables back to zero.
    void clear();

    std::mutex& mutex() const { return _mutex; }
    // The raw tables; only while mutex() is held.
    struct Tables;
    Tables& tables_locked() { return *_tables; }

private:
    mutable std::mutex _mutex;
    std::unique_ptr<Tables> _tables;
};

// A decoded request, as the server saw it before answering.
struct ModbusRequestInfo {
    int function = 0;   // Modbus function code
    int address = 0;
    int count = 0;      // quantity of bits or registers
    int unit_id = 0;
    QVector<int> values;  // written values (FC 05, 06, 15, 16)
};

// What to do with a request; lets test devices misbehave on purpose.
struct ModbusRequestAction {
    enum class Kind { answer, ignore, exception, drop_connection } kind = Kind::answer;
    int exception_code = 0;
    int delay_ms = 0;  // wait before answering (or before ignoring / dropping)
};

struct ModbusServerConfig {
    enum class Kind { tcp, rtu_over_tcp, rtu_serial };
    Kind kind = Kind::tcp;
    QString host = QStringLiteral("0.0.0.0");
    int port = 502;  // 0 picks a free port (see ModbusServer::bound_port)
    QString serial_port;
    int baud = 19200;
    char parity = 'N';
    int stop_bits = 1;
    int unit_id = 1;
};

class ModbusServer {
public:
    ModbusServer(ModbusServerConfig config, std::shared_ptr<ModbusTableStore> store);
    ~ModbusServer();  // stops and closes; the caller has joined the thread running serve()
    ModbusServer(const ModbusServer&) = delete;
    ModbusServer& operator=(const ModbusServer&) = delete;

    // Binds the address (TCP kinds) or opens the port (serial). False with *error set on failure.
    bool listen(QString* error);
    int bound_port() const;
    // Runs the request loop on the calling thread until stop(). A stop() that came earlier,
    // even before listen(), makes it return at once.
    void serve();
    // Thread-safe, idempotent; wakes the loop. Closes the listener and all client connections.
    void stop();
    bool stop_requested() const { return _stop_requested.load(); }
    // Thread-safe; closes every TCP client connection at once (each is reported as lost) and
    // goes on serving. The serial port is not a connection and stays open.
    void drop_clients();

    // Set before serve(); all run on the serving thread, never under the store's mutex (so they
    // may use the store), and what they throw is swallowed.
    // TCP clients, with the peer's address and port; at stop() every client still connected is lost.
    std::function<void(const QString& address, int port)> on_client_connected;
    std::function<void(const QString& address, int port)> on_client_lost;
    // Every read of a table (FC 01-04) for our unit that passed the checks, before it is answered.
    std::function<void(const ModbusRequestInfo&)> on_table_read;
    // Every well-formed request for our unit (FC 01-06, 15, 16), before anything is done with it;
    // its quantity, byte count and address are checked after it.
    // Other function codes are answered ILLEGAL FUNCTION without it.
    std::function<ModbusRequestAction(const ModbusRequestInfo&)> request_hook;
    // Every answer (data or exception) that went out for our unit, after it was sent.
    std::function<void(const ModbusRequestInfo&)> on_answer_sent;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
    std::atomic_bool _stop_requested{false};
};
