#include "app/counting_modbus_client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

namespace {

// The owner's callbacks must never stop a request: whatever they throw is dropped here.
template <typename Fn>
void call_quietly(Fn&& fn) {
    try {
        fn();
    } catch (...) {
    }
}

// The longest single pause of the pacing wait: a close() that begins meanwhile waits at most
// this long for the lock, whatever the gap.
constexpr double PAUSE_SLICE_S = 0.05;

ModbusReply closing_reply() {
    return ModbusReply::make_failed(QStringLiteral("Link closing"));
}

}  // namespace

class CountingModbusClient::LinkHold {
public:
    explicit LinkHold(CountingModbusClient& client) : _guard(*client._lock), _holders(client._holders) {
        ++_holders;
    }
    ~LinkHold() { --_holders; }
    LinkHold(const LinkHold&) = delete;
    LinkHold& operator=(const LinkHold&) = delete;

private:
    std::lock_guard<std::mutex> _guard;
    std::atomic_int& _holders;
};

PacingClock PacingClock::steady() {
    return {
        [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        },
        [](double seconds) {
            // Rounded up: a pause cut short by a nanosecond would break the gap.
            std::this_thread::sleep_for(
                std::chrono::ceil<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
        },
    };
}

CountingModbusClient::CountingModbusClient(ModbusClientPtr inner, std::function<Generation()> get_generation,
                                           std::function<void(Generation)> on_attempt,
                                           std::function<void(Generation)> on_success,
                                           std::shared_ptr<std::mutex> lock,
                                           std::function<double()> get_min_gap_s, PacingClock clock)
    : _inner(std::move(inner)),
      _get_generation(std::move(get_generation)),
      _on_attempt(std::move(on_attempt)),
      _on_success(std::move(on_success)),
      _lock(lock ? std::move(lock) : std::make_shared<std::mutex>()),
      _get_min_gap_s(std::move(get_min_gap_s)),
      _clock(std::move(clock)) {}

std::shared_ptr<CountingModbusClient> CountingModbusClient::as_counting(const ModbusClientPtr& client) {
    return std::dynamic_pointer_cast<CountingModbusClient>(client);
}

bool CountingModbusClient::wait_for_gap() {
    double gap = 0.0;
    call_quietly([&] {
        if (_get_min_gap_s)
            gap = _get_min_gap_s();
    });
    if (!std::isfinite(gap) || gap <= 0.0 || !_last_call_ts)
        return true;
    for (double remaining = gap - (_clock.now() - *_last_call_ts); remaining > 0.0;) {
        if (_closing.load())
            return false;
        const double step = std::min(remaining, PAUSE_SLICE_S);
        _clock.sleep(step);
        remaining -= step;
    }
    return !_closing.load();
}

void CountingModbusClient::flush_serial_input() {
    call_quietly([&] {
        if (_inner->has_serial_port() && _inner->is_open())
            _inner->flush_input();
    });
}

template <typename Request>
ModbusReply CountingModbusClient::counted(Request&& request) {
    // Read before waiting for the lock: a reset while we wait makes this request's
    // attempt and answer belong to the old count, so neither is counted.
    Generation gen = -1;
    call_quietly([&] {
        if (_get_generation)
            gen = _get_generation();
    });

    if (_closing.load())
        return closing_reply();
    const LinkHold hold(*this);
    // A closed link sends nothing, so there is no gap to keep: it answers failed at once rather
    // than after a pause of up to the whole gap.
    if (_inner->is_open() && !wait_for_gap())
        return closing_reply();
    flush_serial_input();
    call_quietly([&] {
        if (_on_attempt)
            _on_attempt(gen);
    });

    ModbusReply reply = request(*_inner);

    // A reply that raised never reached the device: the previous end still paces the
    // next request, and there is no stale answer to discard.
    if (reply.raised())
        return reply;
    _last_call_ts = _clock.now();
    if (_is_success(reply)) {
        call_quietly([&] {
            if (_on_success)
                _on_success(gen);
        });
    } else {
        flush_serial_input();
    }
    return reply;
}

bool CountingModbusClient::connect() {
    const LinkHold hold(*this);
    return _inner->connect();
}

void CountingModbusClient::close() {
    ++_closing;
    {
        const LinkHold hold(*this);
        _inner->close();
    }
    --_closing;
}

bool CountingModbusClient::is_open() const { return _inner->is_open(); }
QString CountingModbusClient::last_error() const { return _inner->last_error(); }
double CountingModbusClient::timeout() const { return _inner->timeout(); }
void CountingModbusClient::set_timeout(double seconds) { _inner->set_timeout(seconds); }
int CountingModbusClient::retries() const { return _inner->retries(); }
void CountingModbusClient::set_retries(int n) { _inner->set_retries(n); }
bool CountingModbusClient::has_serial_port() const { return _inner->has_serial_port(); }

void CountingModbusClient::flush_input() {
    // Under the lock like every other use of the port: a flush in the middle of a
    // request would throw away its answer.
    const LinkHold hold(*this);
    _inner->flush_input();
}

ModbusReply CountingModbusClient::read_coils(int address, int count, int device_id) {
    return counted([&](ModbusClient& c) { return c.read_coils(address, count, device_id); });
}

ModbusReply CountingModbusClient::read_discrete_inputs(int address, int count, int device_id) {
    return counted([&](ModbusClient& c) { return c.read_discrete_inputs(address, count, device_id); });
}

ModbusReply CountingModbusClient::read_holding_registers(int address, int count, int device_id) {
    return counted([&](ModbusClient& c) { return c.read_holding_registers(address, count, device_id); });
}

ModbusReply CountingModbusClient::read_input_registers(int address, int count, int device_id) {
    return counted([&](ModbusClient& c) { return c.read_input_registers(address, count, device_id); });
}

ModbusReply CountingModbusClient::write_coil(int address, bool value, int device_id) {
    return counted([&](ModbusClient& c) { return c.write_coil(address, value, device_id); });
}

ModbusReply CountingModbusClient::write_register(int address, int value, int device_id) {
    return counted([&](ModbusClient& c) { return c.write_register(address, value, device_id); });
}

ModbusReply CountingModbusClient::write_coils(int address, const QVector<bool>& values, int device_id) {
    return counted([&](ModbusClient& c) { return c.write_coils(address, values, device_id); });
}

ModbusReply CountingModbusClient::write_registers(int address, const QVector<int>& values, int device_id) {
    return counted([&](ModbusClient& c) { return c.write_registers(address, values, device_id); });
}
