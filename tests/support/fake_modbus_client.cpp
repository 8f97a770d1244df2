/*
 * Plays a Modbus link in memory. The read and write methods all pass through request(), which
 * refuses calls on a closed client or with bad arguments, counts the request as in flight, waits
 * while requests are held, sleeps for the set delay, takes its answer from reply_for() and logs
 * the call. One mutex guards the shared state, but it is free during the hold, the delay and a
 * responder's run, so requests from several threads can overlap. connect() has to succeed before
 * any request is answered.
 */
#include "tests/support/fake_modbus_client.h"

#include <algorithm>

namespace {

// The protocol's quantity limits per request, as a real link enforces them.
constexpr int MAX_READ_BITS = 2000;
constexpr int MAX_READ_REGISTERS = 125;
constexpr int MAX_WRITE_BITS = 1968;
constexpr int MAX_WRITE_REGISTERS = 123;

bool arguments_valid(int address, int count, const QVector<int>& values, int device_id, int max_count) {
    if (device_id < 0 || device_id > 247 || count < 1 || count > max_count)
        return false;
    // The last address touched must fit in 16 bits: address 65535 with count 1 passes, with count
    // 2 it ends at 65536 and is refused.
    if (address < 0 || address + count - 1 > 65535)
        return false;
    // Reads pass an empty list, for which this is true.
    return std::all_of(values.begin(), values.end(), [](int v) { return v >= 0 && v <= 65535; });
}

bool is_read(FakeModbusClient::Op op) {
    return op == FakeModbusClient::Op::read_coils || op == FakeModbusClient::Op::read_discrete_inputs ||
           op == FakeModbusClient::Op::read_holding_registers || op == FakeModbusClient::Op::read_input_registers;
}

bool reads_bits(FakeModbusClient::Op op) {
    return op == FakeModbusClient::Op::read_coils || op == FakeModbusClient::Op::read_discrete_inputs;
}

}  // namespace

void FakeModbusClient::push_reply(Op op, ModbusReply reply) {
    std::lock_guard<std::mutex> guard(_mutex);
    queued_[op].push_back(std::move(reply));
}

// An empty function removes the responder, and reads answer zeros again.
void FakeModbusClient::set_responder(std::function<ModbusReply(const Call&)> responder) {
    std::lock_guard<std::mutex> guard(_mutex);
    responder_ = std::move(responder);
}

void FakeModbusClient::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> guard(_mutex);
    delay_ = delay;
}

// Only reads and writes wait; connect() and close() go through while requests are held.
void FakeModbusClient::hold_requests() {
    std::lock_guard<std::mutex> guard(_mutex);
    held_ = true;
}

void FakeModbusClient::release_requests() {
    {
        std::lock_guard<std::mutex> guard(_mutex);
        held_ = false;
    }
    // Wakes every waiter, as several threads may be held at once.
    released_.notify_all();
}

// Takes effect at the next connect(); a client that is already open stays open until then.
void FakeModbusClient::set_connect_result(bool ok, const QString& error) {
    std::lock_guard<std::mutex> guard(_mutex);
    connect_ok_ = ok;
    connect_error_ = error;
}

std::vector<FakeModbusClient::Call> FakeModbusClient::calls() const {
    std::vector<Call> result;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        result = calls_;
    }
    // Calls are logged as they end, so overlapping ones can be out of start order. If A runs from
    // 0 to 50 ms and B from 10 to 20 ms, the log holds B, A and this returns A, B.
    std::stable_sort(result.begin(), result.end(), [](const Call& a, const Call& b) { return a.start < b.start; });
    return result;
}

std::vector<FakeModbusClient::Call> FakeModbusClient::requests() const {
    std::vector<Call> result = calls();
    std::erase_if(result, [](const Call& c) { return c.op == Op::connect || c.op == Op::close; });
    return result;
}

int FakeModbusClient::flush_count() const {
    std::lock_guard<std::mutex> guard(_mutex);
    return flushes_;
}

int FakeModbusClient::in_flight() const {
    std::lock_guard<std::mutex> guard(_mutex);
    return in_flight_;
}

int FakeModbusClient::max_in_flight() const {
    std::lock_guard<std::mutex> guard(_mutex);
    return max_in_flight_;
}

// Takes the mutex itself, so a caller must have let go of it first; locking it twice on one thread
// would deadlock. The end time is taken before the lock, so waiting for it does not lengthen the
// call.
void FakeModbusClient::log(Call call) {
    call.end = Clock::now();
    std::lock_guard<std::mutex> guard(_mutex);
    calls_.push_back(std::move(call));
}

bool FakeModbusClient::connect() {
    Call call{Op::connect, 0, 0, {}, 0, std::this_thread::get_id(), Clock::now(), {}};
    bool ok = false;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        // A refused connect also closes a client that was open, and it is logged like a successful
        // one.
        _open = connect_ok_;
        _last_error = connect_ok_ ? QString() : connect_error_;
        ok = _open;
    }
    log(std::move(call));
    return ok;
}

// A request already past its open check still gets its answer, because _open is not looked at
// again.
void FakeModbusClient::close() {
    Call call{Op::close, 0, 0, {}, 0, std::this_thread::get_id(), Clock::now(), {}};
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _open = false;
    }
    log(std::move(call));
}

bool FakeModbusClient::is_open() const {
    std::lock_guard<std::mutex> guard(_mutex);
    return _open;
}

QString FakeModbusClient::last_error() const {
    std::lock_guard<std::mutex> guard(_mutex);
    return _last_error;
}

double FakeModbusClient::timeout() const {
    std::lock_guard<std::mutex> guard(_mutex);
    return _timeout_s;
}

// Stored for timeout() to return; it does not limit how long a request is held or delayed.
void FakeModbusClient::set_timeout(double seconds) {
    std::lock_guard<std::mutex> guard(_mutex);
    _timeout_s = seconds;
}

int FakeModbusClient::retries() const {
    std::lock_guard<std::mutex> guard(_mutex);
    return _retries;
}

void FakeModbusClient::set_retries(int n) {
    std::lock_guard<std::mutex> guard(_mutex);
    _retries = n;
}

void FakeModbusClient::flush_input() {
    std::lock_guard<std::mutex> guard(_mutex);
    ++flushes_;
}

ModbusReply FakeModbusClient::reply_for(const Call& call) {
    std::function<ModbusReply(const Call&)> responder;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        auto& queue = queued_[call.op];
        if (!queue.empty()) {
            ModbusReply reply = std::move(queue.front());
            queue.pop_front();
            return reply;
        }
        // Copied under the lock, so another thread may replace the responder while this copy runs.
        responder = responder_;
    }
    // Outside the mutex, so a responder may look at the log or queue further replies.
    if (responder)
        return responder(call);
    // A write gets a plain ok with no data; a read gets `count` false bits or zero registers.
    ModbusReply reply = ModbusReply::make_ok();
    if (reads_bits(call.op))
        reply.bits.fill(false, call.count);
    else if (is_read(call.op))
        reply.registers.fill(0, call.count);
    return reply;
}

ModbusReply FakeModbusClient::request(Op op, int address, int count, QVector<int> values, int device_id,
                                      int max_count) {
    // The start time is taken before the hold and the delay, so the logged duration includes both.
    Call call{op, address, count, std::move(values), device_id, std::this_thread::get_id(), Clock::now(), {}};
    std::chrono::milliseconds delay{0};
    {
        std::unique_lock<std::mutex> lock(_mutex);
        if (!_open)
            return ModbusReply::make_failed(QStringLiteral("Not connected"));
        // Checks call.values because the parameter has been moved from. A refusal returns before
        // any queued reply is used up.
        if (!arguments_valid(address, count, call.values, device_id, max_count))
            return ModbusReply::make_failed(QStringLiteral("Invalid argument"));
        // Counted before the wait, so a test can hold requests and watch in_flight() to learn that
        // they have arrived.
        max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
        // Waiting gives up the mutex, which lets other requests enter and release_requests() clear
        // the flag.
        released_.wait(lock, [this] { return !held_; });
        // Read after the hold, so a delay set while the request was held applies to it.
        delay = delay_;
    }
    if (delay.count() > 0)
        std::this_thread::sleep_for(delay);
    ModbusReply reply = reply_for(call);
    {
        std::lock_guard<std::mutex> guard(_mutex);
        // The count drops before the call is logged, so in_flight() can show 0 a moment before
        // calls() has the entry.
        --in_flight_;
    }
    log(std::move(call));
    return reply;
}

ModbusReply FakeModbusClient::read_coils(int address, int count, int device_id) {
    return request(Op::read_coils, address, count, {}, device_id, MAX_READ_BITS);
}

ModbusReply FakeModbusClient::read_discrete_inputs(int address, int count, int device_id) {
    return request(Op::read_discrete_inputs, address, count, {}, device_id, MAX_READ_BITS);
}

ModbusReply FakeModbusClient::read_holding_registers(int address, int count, int device_id) {
    return request(Op::read_holding_registers, address, count, {}, device_id, MAX_READ_REGISTERS);
}

ModbusReply FakeModbusClient::read_input_registers(int address, int count, int device_id) {
    return request(Op::read_input_registers, address, count, {}, device_id, MAX_READ_REGISTERS);
}

ModbusReply FakeModbusClient::write_coil(int address, bool value, int device_id) {
    // The value travels as 0 or 1, the form in which the log keeps bits.
    return request(Op::write_coil, address, 1, {value ? 1 : 0}, device_id, 1);
}

ModbusReply FakeModbusClient::write_register(int address, int value, int device_id) {
    return request(Op::write_register, address, 1, {value}, device_id, 1);
}

ModbusReply FakeModbusClient::write_coils(int address, const QVector<bool>& values, int device_id) {
    QVector<int> bits;
    bits.reserve(values.size());
    for (bool b : values)
        bits.push_back(b ? 1 : 0);
    // An empty list gives count 0, which an open client refuses as an invalid argument, as it does
    // 1969 bits.
    return request(Op::write_coils, address, static_cast<int>(values.size()), std::move(bits), device_id,
                   MAX_WRITE_BITS);
}

ModbusReply FakeModbusClient::write_registers(int address, const QVector<int>& values, int device_id) {
    // The quantity comes from the list itself, so 123 values pass and 124 are refused.
    return request(Op::write_registers, address, static_cast<int>(values.size()), values, device_id,
                   MAX_WRITE_REGISTERS);
}
