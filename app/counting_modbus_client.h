#pragma once
// The one client every request of the program goes through.
//
// CountingModbusClient wraps the link's client: the eight requests are serialised by the
// link's lock, kept at least the minimum gap apart (end of one request to start of the
// next), preceded by a serial input flush (and followed by one when they fail), and
// reported to the owner's counters. connect() and close() take the same lock, so a link
// is never opened or closed under a request another thread is running. close() goes first:
// from the moment it is called until it returns, requests that wait for the lock or for
// their pacing gap, and new ones, answer failed without sending anything, so the UI thread
// waits at most for the one request already on the wire. Everything else reaches the inner
// client unchanged.

#include "platform/modbus_client.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// Monotonic time in seconds and a way to wait; replaceable so tests can drive time.
struct PacingClock {
    std::function<double()> now;
    std::function<void(double seconds)> sleep;

    static PacingClock steady();
};

class CountingModbusClient final : public ModbusClient {
public:
    using Generation = std::int64_t;

    // Every callback may be empty. One that throws is ignored: the request still runs.
    // A gap that cannot be read, or is not above 0, means no pause.
    CountingModbusClient(ModbusClientPtr inner, std::function<Generation()> get_generation,
                         std::function<void(Generation)> on_attempt,
                         std::function<void(Generation)> on_success,
                         std::shared_ptr<std::mutex> lock,
                         std::function<double()> get_min_gap_s,
                         PacingClock clock = PacingClock::steady());

    // The proxy behind `client`, or null when it is a plain client (or null).
    static std::shared_ptr<CountingModbusClient> as_counting(const ModbusClientPtr& client);
    const ModbusClientPtr& inner() const { return _inner; }

    // A good answer: anything but an error reply.
    static bool _is_success(const ModbusReply& reply) { return !reply.isError(); }

    bool connect() override;
    void close() override;
    bool is_open() const override;
    QString last_error() const override;
    double timeout() const override;
    void set_timeout(double seconds) override;
    int retries() const override;
    void set_retries(int n) override;
    bool has_serial_port() const override;
    void flush_input() override;

    // A request (or connect, close, flush) holds the link's lock at this moment.
    bool link_busy() const { return _holders.load() > 0; }

    ModbusReply read_coils(int address, int count, int device_id) override;
    ModbusReply read_discrete_inputs(int address, int count, int device_id) override;
    ModbusReply read_holding_registers(int address, int count, int device_id) override;
    ModbusReply read_input_registers(int address, int count, int device_id) override;
    ModbusReply write_coil(int address, bool value, int device_id) override;
    ModbusReply write_register(int address, int value, int device_id) override;
    ModbusReply write_coils(int address, const QVector<bool>& values, int device_id) override;
    ModbusReply write_registers(int address, const QVector<int>& values, int device_id) override;

private:
    // The link's lock, held, and counted in _holders while it is.
    class LinkHold;

    template <typename Request>
    ModbusReply counted(Request&& request);
    // False when a close() began during the pause (the request must not go out).
    bool wait_for_gap();
    void flush_serial_input();

    ModbusClientPtr _inner;
    std::function<Generation()> _get_generation;
    std::function<void(Generation)> _on_attempt;
    std::function<void(Generation)> _on_success;
    std::shared_ptr<std::mutex> _lock;
    std::function<double()> _get_min_gap_s;
    PacingClock _clock;
    // End of the previous counted request that reached the device; only under _lock.
    std::optional<double> _last_call_ts;
    // Number of close() calls under way.
    std::atomic_int _closing{0};
    // Number of callers that hold _lock (at most one, unless another proxy shares the lock).
    std::atomic_int _holders{0};
};
