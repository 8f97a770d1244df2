#pragma once
// A ModbusClient whose answers a test writes: replies queued per operation or made by a
// function, a delay per request, a way to hold requests until the test lets them go, and
// a log of every call (arguments, thread, start and end). Starts closed, like a real link;
// requests on a closed client, or with arguments a real link refuses, answer `failed` and
// are not logged as sent. Safe to call from several threads at once; it does not
// serialise requests itself, so overlapping calls show in max_in_flight().

#include "platform/modbus_client.h"

#include <QString>
#include <QVector>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

class FakeModbusClient : public ModbusClient {
public:
    enum class Op {
        read_coils,
        read_discrete_inputs,
        read_holding_registers,
        read_input_registers,
        write_coil,
        write_register,
        write_coils,
        write_registers,
        connect,
        close,
    };
    using Clock = std::chrono::steady_clock;

    struct Call {
        Op op = Op::read_coils;
        int address = 0;
        int count = 0;        // quantity read or written
        QVector<int> values;  // written values (bits as 0/1)
        int device_id = 0;
        std::thread::id thread;
        Clock::time_point start;
        Clock::time_point end;
    };

    FakeModbusClient() = default;

    // Next reply for `op`; queued replies are used first, in order.
    void push_reply(Op op, ModbusReply reply);
    // Answers requests whose queue is empty; without one, reads answer zeros.
    void set_responder(std::function<ModbusReply(const Call&)> responder);
    // Each request takes this long before it answers.
    void set_delay(std::chrono::milliseconds delay);
    // While held, requests wait at their start until release_requests().
    void hold_requests();
    void release_requests();

    void set_connect_result(bool ok, const QString& error = {});
    void set_has_serial_port(bool serial) { serial_ = serial; }

    std::vector<Call> calls() const;     // requests sent, connect and close, in start order
    std::vector<Call> requests() const;  // the requests only
    int flush_count() const;
    int in_flight() const;
    int max_in_flight() const;

    bool connect() override;
    void close() override;
    bool is_open() const override;
    QString last_error() const override;
    double timeout() const override;
    void set_timeout(double seconds) override;
    int retries() const override;
    void set_retries(int n) override;
    bool has_serial_port() const override { return serial_; }
    void flush_input() override;

    ModbusReply read_coils(int address, int count, int device_id) override;
    ModbusReply read_discrete_inputs(int address, int count, int device_id) override;
    ModbusReply read_holding_registers(int address, int count, int device_id) override;
    ModbusReply read_input_registers(int address, int count, int device_id) override;
    ModbusReply write_coil(int address, bool value, int device_id) override;
    ModbusReply write_register(int address, int value, int device_id) override;
    ModbusReply write_coils(int address, const QVector<bool>& values, int device_id) override;
    ModbusReply write_registers(int address, const QVector<int>& values, int device_id) override;

private:
    ModbusReply request(Op op, int address, int count, QVector<int> values, int device_id, int max_count);
    ModbusReply reply_for(const Call& call);
    void log(Call call);

    mutable std::mutex _mutex;
    std::condition_variable released_;
    bool held_ = false;
    std::map<Op, std::deque<ModbusReply>> queued_;
    std::function<ModbusReply(const Call&)> responder_;
    std::chrono::milliseconds delay_{0};
    std::vector<Call> calls_;
    int flushes_ = 0;
    int in_flight_ = 0;
    int max_in_flight_ = 0;
    bool _open = false;
    bool connect_ok_ = true;
    QString connect_error_;
    QString _last_error;
    double _timeout_s = 1.0;
    int _retries = 0;
    std::atomic_bool serial_{false};
};
