#pragma once
// A Modbus device for tests: a real ModbusServer on 127.0.0.1 (a free port) or on a socat pty
// pair, serving on a thread of its own, with tables a test fills, a log of the requests it
// received and faults it can be told to show. Every member is thread-safe.

#include "platform/modbus_client.h"
#include "platform/modbus_server.h"

#include <QString>
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class QProcess;
class QTemporaryDir;

// Runs a server's serve() on a thread of its own; stops the server and joins the thread when it goes.
class ServerThread {
public:
    explicit ServerThread(ModbusServer& server);
    ~ServerThread() { stop_and_join(); }
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    void stop_and_join();
    bool finished() const { return finished_.load(); }  // serve() has returned

private:
    ModbusServer& server_;
    std::atomic_bool finished_{false};
    std::thread _thread;
};

// Two ptys joined by socat, a serial line without hardware: one end for the server, the other
// for the master. socat is told to end when the thread that started it ends, so a test process
// that dies leaves no pty pair behind; start it from a thread that outlives the pair.
class SocatPtyPair {
public:
    SocatPtyPair();
    ~SocatPtyPair();
    SocatPtyPair(const SocatPtyPair&) = delete;
    SocatPtyPair& operator=(const SocatPtyPair&) = delete;

    // False with *error set when socat is missing or made no pair in time.
    bool start(QString* error);
    QString server_end() const;
    QString client_end() const;
    qint64 pid() const;  // socat's; 0 when it does not run

private:
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<QProcess> socat_;
};

class FakeDevice {
public:
    enum class Kind { tcp, rtu_over_tcp, rtu_serial };

    // The serial kind needs socat; without it the device does not run (see is_running / error).
    explicit FakeDevice(Kind kind = Kind::tcp, int unit_id = 1, int table_size = 65536);
    ~FakeDevice();
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;

    bool is_running() const { return running_; }
    QString error() const { return error_; }

    Kind kind() const { return kind_; }
    QString host() const { return QStringLiteral("127.0.0.1"); }
    int port() const { return port_; }              // the bound TCP port; 0 for the serial kind
    int unit_id() const { return unit_id_; }
    QString serial_port() const;  // serial kind: the pty a master opens
    qint64 helper_pid() const;     // serial kind: the socat that joins the ptys
    int serial_baud() const { return 19200; }
    // An unopened client of the matching kind, aimed at this device.
    ModbusClientPtr make_client(double timeout_s = 0.2) const;
    std::shared_ptr<ModbusTableStore> store() const { return store_; }

    // Tables; false (and no change) when a value or the range does not fit.
    bool set_coils(int address, const QVector<bool>& values);
    bool set_discrete_inputs(int address, const QVector<bool>& values);
    bool set_holding_registers(int address, const QVector<int>& values);
    bool set_input_registers(int address, const QVector<int>& values);
    QVector<bool> coils(int address, int count) const;
    QVector<bool> discrete_inputs(int address, int count) const;
    QVector<int> holding_registers(int address, int count) const;
    QVector<int> input_registers(int address, int count) const;

    // The identification block of a module of kind `uid` (input registers 1000..1014, each
    // register low byte first: bytes 0..25 text, 26 uid, 27 hardware, 28 firmware, 29 build),
    // and the communication settings (holding registers 100..102: address = unit id,
    // baud index 9 = 19200, bit setting 0 = 8N1).
    void preset_module(int uid, const QString& text = QStringLiteral("TOLVA TEST MODULE"), int hw = 1,
                       int fw = 1, int build = 1);

    // Every well-formed request for our unit, in arrival order, faults or not.
    QVector<ModbusRequestInfo> requests() const;
    void clear_requests();
    // Requests of `function` (and starting at `address`, unless it is -1).
    int count_requests(int function, int address = -1) const;
    // Answers (data or exception) that went out. Each is counted just after it was sent, so a
    // client may hold an answer a moment before it shows here: poll for it (QTRY_COMPARE).
    int answers_sent() const;
    // TCP clients connected now.
    int client_count() const;

    // Faults. Silent: no request is answered. An exception answers `code` to every request of
    // `function` that touches first_address..last_address. A delay holds every answer back.
    void set_silent(bool silent);
    // Falls silent at the next request `which` takes: it and every later one go unanswered, as
    // after set_silent(true); the ones before it are answered.
    void fall_silent_at(std::function<bool(const ModbusRequestInfo&)> which);
    void set_exception_for(int function, int first_address, int last_address, int code);
    void clear_exceptions();
    void set_delay_ms(int ms);
    // Holds the answer to the next request (the next one `which` takes, when given) until
    // release_held(): the device takes no other request meanwhile, as one busy with a slow
    // request. For showing the order of events without a clock: what happens while the answer
    // is held happens before it arrives. The answer is read from the tables at its release, so
    // values set while it is held go out in it and in no earlier answer.
    void hold_next_answer(std::function<bool(const ModbusRequestInfo&)> which = {});
    bool holding() const;  // a request is held now
    void release_held();
    // Closes every TCP connection now; the device goes on listening.
    void drop_connections();

private:
    struct ExceptionRule {
        int function;
        int first;
        int last;
        int code;
    };

    ModbusRequestAction on_request(const ModbusRequestInfo& info);
    QVector<bool> bits_of(ModbusTable table, int address, int count) const;

    const Kind kind_;
    const int unit_id_;
    bool running_ = false;
    QString error_;
    int port_ = 0;

    std::shared_ptr<ModbusTableStore> store_;
    std::unique_ptr<ModbusServer> server_;
    std::unique_ptr<ServerThread> serving_;

    std::unique_ptr<SocatPtyPair> pty_;

    mutable std::mutex _mutex;  // the log, the counters and the faults
    QVector<ModbusRequestInfo> log_;
    int answers_ = 0;
    int clients_ = 0;
    bool silent_ = false;
    std::function<bool(const ModbusRequestInfo&)> silent_at_;
    int delay_ms_ = 0;
    bool hold_next_ = false;
    std::function<bool(const ModbusRequestInfo&)> hold_which_;
    bool holding_ = false;
    std::condition_variable released_;
    QVector<ExceptionRule> exceptions_;
};
