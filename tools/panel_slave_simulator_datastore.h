#pragma once
// The simulator's four tables and the Modbus server run that serves them.
//
// The GUI thread owns the data store and views and edits it; each server run has a
// ServerWorker on a QThread of its own that reaches the window only through its queued
// signals. The tables are shared by both threads under the store's lock.

#include "platform/modbus_server.h"

#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

inline constexpr int FC_COIL = 1;
inline constexpr int FC_DI = 2;
inline constexpr int FC_HR = 3;
inline constexpr int FC_IR = 4;
inline constexpr int NUM_REGS_BIT = 65000;
// More than the 65536 protocol addresses: the entries above 65535 are for the window only.
inline constexpr int NUM_REGS_REG = 128000;

// Connection parameters of one server run, as the connection dialog gives them.
struct SimConnParams {
    QString mode = QStringLiteral("rtu_serial");  // "rtu_serial", "tcp" or "rtu_over_tcp"
    QString host = QStringLiteral("0.0.0.0");
    int port = 502;
    QString serial_port;
    int baudrate = 19200;
    QString parity = QStringLiteral("N");
    int parity_index = 0;
    int stopbits = 1;
    int device_id = 1;
    int timeout = 2000;
    int request_gap_ms = 20;

    bool is_tcp_mode() const { return mode == QLatin1String("tcp") || mode == QLatin1String("rtu_over_tcp"); }
    bool operator==(const SimConnParams&) const = default;
};

class SimDatastore {
public:
    explicit SimDatastore(int bit_size = NUM_REGS_BIT, int reg_size = NUM_REGS_REG, int device_id = 1);

    int device_id() const { return _device_id; }
    // Entries of the function code's table: the bit tables for 1 and 2, registers otherwise.
    int _num_for_fc(int fc) const { return fc == FC_COIL || fc == FC_DI ? _bit_size : _reg_size; }

    // The store the server answers from.
    std::shared_ptr<ModbusTableStore> server_context() const { return _store; }

    // Values from `start` on, `count` cut to the table's end: bits as 0/1, registers
    // 0..65535. Empty for a range outside the table. Never reported as a server read.
    QList<int> get_values(int fc, int start, int count) const;
    // One value; an index outside the table changes nothing.
    void set_value(int fc, int index, int value);
    // All four tables back to zero; on_access and server_reading stay.
    void reset();

    // The server calls this for every read of a table it answers.
    void note_server_read() const;

    // Set before a run's thread starts and left alone while it runs.
    std::function<void()> on_access;
    bool server_reading = false;

private:
    int _bit_size;
    int _reg_size;
    int _device_id;
    std::shared_ptr<ModbusTableStore> _store;
};

class ServerWorker : public QObject {
    Q_OBJECT
public:
    ServerWorker(std::shared_ptr<SimDatastore> datastore, SimConnParams params);
    ~ServerWorker() override;

    // Thread-safe and idempotent; a stop that comes before the server exists is honoured
    // as soon as the run reaches it.
    void stop();

    // How long a stopped run waits before it reports `stopped`, so that masters see their
    // connections closed before the port may be bound again.
    static constexpr int LINGER_MS = 600;
    static const QString LISTEN_FAILED_TEXT;

    // On the server thread, for every read of a table: counts it and, unless a notice is
    // still on its way, sends `request_counted`. However fast masters read, one notice at a
    // time waits in the window's queue.
    void count_read();
    // The reads served in this run; from now on the next read sends a notice again.
    qint64 take_read_count();

public slots:
    // The whole run, on the run's thread; returns when the run has ended.
    void run();

signals:
    void started();
    void stopped();  // last signal of every run, exactly once
    void error(const QString& text);
    void client_connected(const QString& address, int port);
    void client_lost(const QString& address, int port);
    void request_counted();  // reads were counted since the last take_read_count()

private:
    std::shared_ptr<SimDatastore> _datastore;
    SimConnParams _params;
    std::mutex _server_mutex;
    ModbusServer* _server = nullptr;  // only while the run has one, under _server_mutex
    std::atomic_bool _stop_requested{false};
    std::atomic<qint64> _reads{0};
    std::atomic_bool _notice_pending{false};
};
