#include "platform/modbus_server.h"

#include "platform/modbus_frames.h"
#include "platform/net_socket.h"
#include "platform/serial_custom_baud.h"

#include <modbus/modbus.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <new>
#include <optional>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Table store

struct ModbusTableStore::Tables {
    modbus_mapping_t* map = nullptr;

    int size(ModbusTable table) const
    {
        switch (table) {
        case ModbusTable::coils: return map->nb_bits;
        case ModbusTable::discrete_inputs: return map->nb_input_bits;
        case ModbusTable::holding_registers: return map->nb_registers;
        case ModbusTable::input_registers: return map->nb_input_registers;
        }
        return 0;
    }
    uint8_t* bits(ModbusTable table) const
    {
        return table == ModbusTable::coils ? map->tab_bits
               : table == ModbusTable::discrete_inputs ? map->tab_input_bits : nullptr;
    }
    uint16_t* registers(ModbusTable table) const
    {
        return table == ModbusTable::holding_registers ? map->tab_registers
               : table == ModbusTable::input_registers ? map->tab_input_registers : nullptr;
    }
    // Bits take any value (non-zero is true); registers only 0..65535.
    bool fits(ModbusTable table, int value) const
    {
        return bits(table) || (value >= 0 && value <= 0xFFFF);
    }
    void put(ModbusTable table, int index, int value)
    {
        if (uint8_t* b = bits(table))
            b[index] = value != 0 ? 1 : 0;
        else
            registers(table)[index] = static_cast<uint16_t>(value);
    }
};

ModbusTableStore::ModbusTableStore(int bit_count, int register_count)
    : tables_(std::make_unique<Tables>())
{
    const int bits = std::max(bit_count, 0);
    const int regs = std::max(register_count, 0);
    tables_->map = modbus_mapping_new(bits, bits, regs, regs);
    if (!tables_->map)
        throw std::bad_alloc();
}

ModbusTableStore::~ModbusTableStore()
{
    modbus_mapping_free(tables_->map);
}

int ModbusTableStore::size(ModbusTable table) const
{
    std::lock_guard lock(mutex_);
    return tables_->size(table);
}

QVector<int> ModbusTableStore::get_values(ModbusTable table, int start, int count) const
{
    std::lock_guard lock(mutex_);
    const int n = tables_->size(table);
    QVector<int> out;
    if (start < 0 || start >= n || count <= 0)
        return out;
    count = std::min(count, n - start);
    out.reserve(count);
    if (const uint8_t* b = tables_->bits(table)) {
        for (int i = 0; i < count; ++i)
            out.append(b[start + i] ? 1 : 0);
    } else {
        const uint16_t* r = tables_->registers(table);
        for (int i = 0; i < count; ++i)
            out.append(r[start + i]);
    }
    return out;
}

bool ModbusTableStore::set_value(ModbusTable table, int index, int value)
{
    return set_values(table, index, {value});
}

bool ModbusTableStore::set_values(ModbusTable table, int start, const QVector<int>& values)
{
    std::lock_guard lock(mutex_);
    const int n = tables_->size(table);
    if (start < 0 || start > n || values.size() > n - start)
        return false;
    for (int v : values) {
        if (!tables_->fits(table, v))
            return false;
    }
    for (int i = 0; i < values.size(); ++i)
        tables_->put(table, start + i, values[i]);
    return true;
}

void ModbusTableStore::clear()
{
    std::lock_guard lock(mutex_);
    modbus_mapping_t* m = tables_->map;
    if (m->tab_bits) std::memset(m->tab_bits, 0, static_cast<size_t>(m->nb_bits));
    if (m->tab_input_bits) std::memset(m->tab_input_bits, 0, static_cast<size_t>(m->nb_input_bits));
    if (m->tab_registers) std::memset(m->tab_registers, 0, sizeof(uint16_t) * static_cast<size_t>(m->nb_registers));
    if (m->tab_input_registers)
        std::memset(m->tab_input_registers, 0, sizeof(uint16_t) * static_cast<size_t>(m->nb_input_registers));
}

// ---------------------------------------------------------------------------------------------
// Server

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxQueuedFrames = 64;        // requests waiting behind a delayed answer
constexpr size_t kRtuMaxAdu = MODBUS_RTU_MAX_ADU_LENGTH;
constexpr auto kRtuOverTcpQuiet = std::chrono::milliseconds(100);

// A request decoded from its PDU.
struct Request {
    ModbusRequestInfo info;
    int byte_count = 0;  // FC 15/16: the byte count field
    int raw_value = 0;   // FC 05/06: the value field as sent
};

enum class Decode { ok, unknown_function, malformed, not_a_request };

int be16(const uint8_t* p)
{
    return (p[0] << 8) | p[1];
}

Decode decode_pdu(const uint8_t* pdu, size_t len, Request* req)
{
    ModbusRequestInfo& info = req->info;
    info.function = pdu[0];
    switch (info.function) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS:
        if (len != 5)
            return Decode::malformed;
        info.address = be16(pdu + 1);
        info.count = be16(pdu + 3);
        return Decode::ok;
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
        if (len != 5)
            return Decode::malformed;
        info.address = be16(pdu + 1);
        info.count = 1;
        req->raw_value = be16(pdu + 3);
        if (info.function == MODBUS_FC_WRITE_SINGLE_COIL)
            info.values = {req->raw_value == 0xFF00 ? 1 : req->raw_value};
        else
            info.values = {req->raw_value};
        return Decode::ok;
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: {
        if (len < 6 || len != 6 + static_cast<size_t>(pdu[5]))
            return Decode::malformed;
        info.address = be16(pdu + 1);
        info.count = be16(pdu + 3);
        req->byte_count = pdu[5];
        const uint8_t* data = pdu + 6;
        if (info.function == MODBUS_FC_WRITE_MULTIPLE_COILS) {
            const int n = std::min(info.count, req->byte_count * 8);
            for (int i = 0; i < n; ++i)
                info.values.append((data[i / 8] >> (i % 8)) & 1);
        } else {
            const int n = std::min(info.count, req->byte_count / 2);
            for (int i = 0; i < n; ++i)
                info.values.append(be16(data + 2 * i));
        }
        return Decode::ok;
    }
    default:
        // Codes 0 and 128..255 are no function at all (from 128 on they mark exception answers).
        return info.function == 0 || info.function >= 0x80 ? Decode::not_a_request : Decode::unknown_function;
    }
}

ModbusTable table_of(int function)
{
    switch (function) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_MULTIPLE_COILS: return ModbusTable::coils;
    case MODBUS_FC_READ_DISCRETE_INPUTS: return ModbusTable::discrete_inputs;
    case MODBUS_FC_READ_INPUT_REGISTERS: return ModbusTable::input_registers;
    default: return ModbusTable::holding_registers;
    }
}

bool is_read(int function)
{
    return function >= MODBUS_FC_READ_COILS && function <= MODBUS_FC_READ_INPUT_REGISTERS;
}

// The exception a careful device gives before touching any table: 0 when the request is good.
// Quantity and byte count come first (ILLEGAL DATA VALUE), then the address range.
int request_fault(const Request& req, int table_size)
{
    const ModbusRequestInfo& info = req.info;
    int max_count = 1;
    bool value_ok = true;
    switch (info.function) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS: max_count = MODBUS_MAX_READ_BITS; break;
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS: max_count = MODBUS_MAX_READ_REGISTERS; break;
    case MODBUS_FC_WRITE_SINGLE_COIL: value_ok = req.raw_value == 0 || req.raw_value == 0xFF00; break;
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
        max_count = MODBUS_MAX_WRITE_BITS;
        value_ok = req.byte_count == (info.count + 7) / 8;
        break;
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        max_count = MODBUS_MAX_WRITE_REGISTERS;
        value_ok = req.byte_count == info.count * 2;
        break;
    default: break;
    }
    if (info.count < 1 || info.count > max_count || !value_ok)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    if (info.address + info.count > table_size)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    return 0;
}

// Length of the RTU request frame at the start of `rx`: 0 for a function whose length we
// cannot tell, -1 while the bytes that tell it have not arrived.
int rtu_request_length(const std::vector<uint8_t>& rx)
{
    switch (rx[1]) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS:
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_SINGLE_REGISTER: return 8;
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: return rx.size() < 7 ? -1 : 9 + rx[6];
    default: return 0;
    }
}

bool rtu_crc_ok(const std::vector<uint8_t>& rx, size_t length)
{
    const uint16_t crc = modbus_crc16(rx.data(), length - 2);
    return rx[length - 2] == (crc & 0xFF) && rx[length - 1] == (crc >> 8);
}

// Calls a user callback; whatever it throws must not take the serving thread down.
template <class Fn, class... Args>
void notify(const Fn& fn, const Args&... args)
{
    if (!fn)
        return;
    try {
        fn(args...);
    } catch (...) {
    }
}

struct Link {
    int fd = -1;
    bool is_client = false;  // a TCP client; the serial port is the other kind
    QString address;
    int port = 0;
    std::vector<uint8_t> rx;
    Clock::time_point last_rx{};
    std::deque<std::vector<uint8_t>> frames;
    struct Pending {
        std::vector<uint8_t> adu;
        Request request;
        ModbusRequestAction action;
        Clock::time_point due;
    };
    std::optional<Pending> pending;
    bool closing = false;  // to be closed at the next sweep
    bool dead = false;     // serial port that failed: no longer watched
};

}  // namespace

struct ModbusServer::Impl {
    ModbusServer* owner = nullptr;
    ModbusServerConfig config;
    std::shared_ptr<ModbusTableStore> store;
    bool tcp_framing = true;
    Clock::duration quiet{};

    int wake[2] = {-1, -1};
    std::atomic_bool drop_requested{false};

    std::mutex state_mutex;  // serving, listener, links and ctx between stop() and serve()
    bool serving = false;
    int listener = -1;
    int bound_port = 0;
    modbus_t* ctx = nullptr;  // TCP kinds: answers go out through it on each client's socket
    std::vector<std::unique_ptr<Link>> links;

    Impl(ModbusServer* o, ModbusServerConfig c, std::shared_ptr<ModbusTableStore> s)
        : owner(o), config(std::move(c)), store(std::move(s))
    {
        tcp_framing = config.kind == ModbusServerConfig::Kind::tcp;
        if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
            wake[0] = wake[1] = -1;
    }

    ~Impl()
    {
        close_everything(false);
        if (wake[0] >= 0) ::close(wake[0]);
        if (wake[1] >= 0) ::close(wake[1]);
    }

    void poke()
    {
        if (wake[1] >= 0) {
            const char b = 1;
            [[maybe_unused]] ssize_t n = ::write(wake[1], &b, 1);
        }
    }

    void close_link(Link& link, bool report)
    {
        if (link.fd < 0)
            return;
        if (link.is_client) {
            ::close(link.fd);
            if (report)
                notify(owner->on_client_lost, link.address, link.port);
        } else {
            modbus_close(ctx);  // the serial port: restores its settings and closes it
        }
        link.fd = -1;
    }

    // Closes the listener, the port and every client; `report` tells the clients' loss.
    void close_everything(bool report)
    {
        for (auto& link : links)
            close_link(*link, report);
        links.clear();
        if (listener >= 0) {
            ::close(listener);
            listener = -1;
        }
        if (ctx) {
            modbus_free(ctx);
            ctx = nullptr;
        }
    }

    bool listen(QString* error);
    void run();

    void accept_clients();
    void read_link(Link& link);
    void extract_mbap(Link& link);
    void extract_rtu(Link& link, bool quiet);
    void queue_frame(Link& link, std::vector<uint8_t> adu);
    void pump(Link& link);
    void begin(Link& link, std::vector<uint8_t> adu);
    void execute(Link& link, const std::vector<uint8_t>& adu, const Request& req, const ModbusRequestAction& action);
    void send_exception(Link& link, const std::vector<uint8_t>& adu, const Request& req, int code);
    modbus_t* ctx_for(const Link& link);
};

bool ModbusServer::Impl::listen(QString* error)
{
    std::lock_guard lock(state_mutex);
    if (listener >= 0 || !links.empty()) {
        *error = QStringLiteral("The server is already listening");
        return false;
    }
    if (wake[0] < 0) {
        *error = QStringLiteral("Cannot create the server's wake-up pipe");
        return false;
    }
    if (config.unit_id < 1 || config.unit_id > 247) {
        *error = QStringLiteral("Unit id %1 out of range 1..247").arg(config.unit_id);
        return false;
    }

    if (config.kind == ModbusServerConfig::Kind::rtu_serial) {
        const QByteArray device = config.serial_port.toLocal8Bit();
        if (device.isEmpty() || config.baud <= 0 || (config.stop_bits != 1 && config.stop_bits != 2)
            || (config.parity != 'N' && config.parity != 'E' && config.parity != 'O')) {
            *error = QStringLiteral("Invalid serial settings for port '%1'").arg(config.serial_port);
            return false;
        }
        ctx = modbus_new_rtu(device.constData(), config.baud, config.parity, 8, config.stop_bits);
        if (!ctx) {
            *error = QStringLiteral("Invalid serial settings for port '%1'").arg(config.serial_port);
            return false;
        }
        modbus_set_debug(ctx, FALSE);
        modbus_set_slave(ctx, config.unit_id);
        if (modbus_connect(ctx) != 0) {
            *error = QStringLiteral("Cannot open serial port %1: %2")
                         .arg(config.serial_port, QString::fromLocal8Bit(modbus_strerror(errno)));
            modbus_free(ctx);
            ctx = nullptr;
            return false;
        }
        const int fd = modbus_get_socket(ctx);
        if (!ensure_serial_port_speed(fd, config.baud, config.serial_port, error)) {
            modbus_close(ctx);
            modbus_free(ctx);
            ctx = nullptr;
            return false;
        }
        // One character is 11 bit times at most; a frame ends after a silence of several characters.
        const auto char_time = std::chrono::microseconds(11'000'000LL / config.baud);
        quiet = std::max<Clock::duration>(std::chrono::milliseconds(50), 7 * char_time);
        auto link = std::make_unique<Link>();
        link->fd = fd;
        links.push_back(std::move(link));
        return true;
    }

    listener = tcp_listen(config.host, config.port, &bound_port, error);
    if (listener < 0)
        return false;
    ctx = tcp_framing ? modbus_new_tcp(nullptr, 0) : modbus_new_rtu("rtu-over-tcp", 19200, 'N', 8, 1);
    if (!ctx) {
        ::close(listener);
        listener = -1;
        *error = QStringLiteral("Cannot create the Modbus context");
        return false;
    }
    modbus_set_debug(ctx, FALSE);
    modbus_set_slave(ctx, config.unit_id);
    quiet = kRtuOverTcpQuiet;
    return true;
}

modbus_t* ModbusServer::Impl::ctx_for(const Link& link)
{
    if (link.is_client)
        modbus_set_socket(ctx, link.fd);
    return ctx;
}

void ModbusServer::Impl::accept_clients()
{
    for (;;) {
        auto link = std::make_unique<Link>();
        link->fd = tcp_accept(listener, &link->address, &link->port);
        if (link->fd < 0)
            return;
        link->is_client = true;
        Link& added = *link;
        links.push_back(std::move(link));
        notify(owner->on_client_connected, added.address, added.port);
    }
}

void ModbusServer::Impl::read_link(Link& link)
{
    uint8_t buf[512];
    for (;;) {
        const ssize_t n = ::read(link.fd, buf, sizeof buf);
        if (n > 0) {
            link.rx.insert(link.rx.end(), buf, buf + n);
            link.last_rx = Clock::now();
            if (tcp_framing)
                extract_mbap(link);
            else
                extract_rtu(link, false);
            if (link.closing || static_cast<size_t>(n) < sizeof buf)
                return;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // End of stream or a failure: a client is gone; a serial port that fails stays failed.
        if (link.is_client)
            link.closing = true;
        else
            link.dead = true;
        return;
    }
}

void ModbusServer::Impl::queue_frame(Link& link, std::vector<uint8_t> adu)
{
    if (link.frames.size() < kMaxQueuedFrames)
        link.frames.push_back(std::move(adu));
}

void ModbusServer::Impl::extract_mbap(Link& link)
{
    auto& rx = link.rx;
    while (rx.size() >= 6) {
        const size_t length = static_cast<size_t>(be16(rx.data() + 4));
        if (length < 2 || length > MODBUS_MAX_PDU_LENGTH + 1) {
            // Not Modbus TCP framing: there is no way to find the next frame, so stop listening to it.
            link.closing = true;
            rx.clear();
            return;
        }
        const size_t total = 6 + length;
        if (rx.size() < total)
            return;
        if (be16(rx.data() + 2) == 0)  // protocol identifier: Modbus
            queue_frame(link, std::vector<uint8_t>(rx.begin(), rx.begin() + static_cast<long>(total)));
        rx.erase(rx.begin(), rx.begin() + static_cast<long>(total));
    }
}

// RTU frames carry no length: it follows from the function code, and a frame ends in silence.
// Bytes that cannot start a frame with a good CRC are dropped one by one until one does.
void ModbusServer::Impl::extract_rtu(Link& link, bool quiet_now)
{
    auto& rx = link.rx;
    auto drop = [&rx](size_t n) { rx.erase(rx.begin(), rx.begin() + static_cast<long>(n)); };
    while (!rx.empty()) {
        if (rx.size() < 4) {
            if (quiet_now)
                rx.clear();
            return;
        }
        const int length = rtu_request_length(rx);
        if (length == 0) {
            // A function we do not serve: its frame is whatever came before the silence.
            if (!quiet_now && rx.size() < kRtuMaxAdu)
                return;
            const size_t n = std::min(rx.size(), kRtuMaxAdu);
            if (rtu_crc_ok(rx, n)) {
                queue_frame(link, std::vector<uint8_t>(rx.begin(), rx.begin() + static_cast<long>(n)));
                drop(n);
            } else {
                drop(1);
            }
            continue;
        }
        if (length > static_cast<int>(kRtuMaxAdu)) {
            drop(1);
            continue;
        }
        if (length < 0 || static_cast<size_t>(length) > rx.size()) {
            if (!quiet_now)
                return;
            drop(1);
            continue;
        }
        if (rtu_crc_ok(rx, static_cast<size_t>(length))) {
            queue_frame(link, std::vector<uint8_t>(rx.begin(), rx.begin() + length));
            drop(static_cast<size_t>(length));
        } else {
            drop(1);
        }
    }
}

void ModbusServer::Impl::pump(Link& link)
{
    while (!link.closing) {
        if (link.pending) {
            if (Clock::now() < link.pending->due)
                return;
            const Link::Pending p = std::move(*link.pending);
            link.pending.reset();
            execute(link, p.adu, p.request, p.action);
            continue;
        }
        if (link.frames.empty())
            return;
        std::vector<uint8_t> adu = std::move(link.frames.front());
        link.frames.pop_front();
        begin(link, std::move(adu));
    }
}

void ModbusServer::Impl::begin(Link& link, std::vector<uint8_t> adu)
{
    const size_t header = tcp_framing ? 7 : 1;
    const size_t trailer = tcp_framing ? 0 : 2;
    const int unit = adu[header - 1];
    if (unit != config.unit_id)
        return;  // another device's request, or a broadcast: never answered, never applied

    Request req;
    req.info.unit_id = unit;
    switch (decode_pdu(adu.data() + header, adu.size() - header - trailer, &req)) {
    case Decode::not_a_request:
        return;
    case Decode::unknown_function:
        send_exception(link, adu, req, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
        return;
    case Decode::malformed:
        send_exception(link, adu, req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        return;
    case Decode::ok:
        break;
    }

    ModbusRequestAction action;
    if (owner->request_hook) {
        try {
            action = owner->request_hook(req.info);
        } catch (...) {
            action = ModbusRequestAction{};
        }
    }
    if (action.delay_ms > 0) {
        link.pending = Link::Pending{std::move(adu), req, action,
                                     Clock::now() + std::chrono::milliseconds(action.delay_ms)};
        return;
    }
    execute(link, adu, req, action);
}

void ModbusServer::Impl::execute(Link& link, const std::vector<uint8_t>& adu, const Request& req,
                                 const ModbusRequestAction& action)
{
    switch (action.kind) {
    case ModbusRequestAction::Kind::ignore:
        return;
    case ModbusRequestAction::Kind::drop_connection:
        if (link.is_client)
            link.closing = true;
        return;  // a serial line cannot be dropped: the request just goes unanswered
    case ModbusRequestAction::Kind::exception: {
        const int code = action.exception_code;
        send_exception(link, adu, req,
                       code >= 1 && code < MODBUS_EXCEPTION_MAX ? code : MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
        return;
    }
    case ModbusRequestAction::Kind::answer:
        break;
    }

    const ModbusTable table = table_of(req.info.function);
    if (const int fault = request_fault(req, store->size(table))) {
        send_exception(link, adu, req, fault);
        return;
    }
    if (is_read(req.info.function))
        notify(owner->on_table_read, req.info);

    int rc;
    {
        std::lock_guard lock(store->mutex());
        rc = modbus_reply(ctx_for(link), adu.data(), static_cast<int>(adu.size()), store->tables_locked().map);
    }
    if (rc < 0) {
        if (link.is_client)
            link.closing = true;
        return;
    }
    notify(owner->on_answer_sent, req.info);
}

void ModbusServer::Impl::send_exception(Link& link, const std::vector<uint8_t>& adu, const Request& req, int code)
{
    const int rc = modbus_reply_exception(ctx_for(link), adu.data(), static_cast<unsigned>(code));
    if (rc < 0) {
        if (link.is_client)
            link.closing = true;
        return;
    }
    notify(owner->on_answer_sent, req.info);
}

void ModbusServer::Impl::run()
{
    std::vector<pollfd> fds;
    std::vector<Link*> polled;
    while (!owner->stop_requested_.load()) {
        for (auto& link : links)
            pump(*link);

        const bool drop_all = drop_requested.exchange(false);
        for (auto it = links.begin(); it != links.end();) {
            Link& link = **it;
            if (link.closing || (drop_all && link.is_client)) {
                close_link(link, true);
                it = links.erase(it);
            } else {
                ++it;
            }
        }

        auto next = Clock::time_point::max();
        for (auto& link : links) {
            if (link->pending)
                next = std::min(next, link->pending->due);
            if (!tcp_framing && !link->rx.empty())
                next = std::min(next, link->last_rx + quiet);
        }
        int timeout_ms = -1;
        if (next != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
            timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
        }

        fds.clear();
        polled.clear();
        fds.push_back({wake[0], POLLIN, 0});
        if (listener >= 0)
            fds.push_back({listener, POLLIN, 0});
        for (auto& link : links) {
            if (!link->dead) {
                fds.push_back({link->fd, POLLIN, 0});
                polled.push_back(link.get());
            }
        }
        const int rc = ::poll(fds.data(), fds.size(), timeout_ms);
        if (rc < 0 && errno != EINTR)
            break;

        if (fds[0].revents) {
            char sink[64];
            while (::read(wake[0], sink, sizeof sink) > 0) {
            }
        }
        if (owner->stop_requested_.load())
            break;
        size_t i = 1;
        if (listener >= 0 && (fds[i++].revents & POLLIN))
            accept_clients();
        for (Link* link : polled) {
            if (fds[i++].revents)
                read_link(*link);
        }

        if (!tcp_framing) {
            const auto now = Clock::now();
            for (auto& link : links) {
                if (!link->rx.empty() && now - link->last_rx >= quiet)
                    extract_rtu(*link, true);
            }
        }
    }
}

ModbusServer::ModbusServer(ModbusServerConfig config, std::shared_ptr<ModbusTableStore> store)
    : impl_(std::make_unique<Impl>(this, std::move(config), std::move(store)))
{
}

ModbusServer::~ModbusServer()
{
    stop();
}

bool ModbusServer::listen(QString* error)
{
    ignore_sigpipe();  // answers over RTU-over-TCP are written with write()
    QString ignored;
    return impl_->listen(error ? error : &ignored);
}

int ModbusServer::bound_port() const
{
    std::lock_guard lock(impl_->state_mutex);
    return impl_->bound_port;
}

void ModbusServer::serve()
{
    {
        std::lock_guard lock(impl_->state_mutex);
        // Without its wake-up pipe the loop could never be stopped, so it does not start.
        if (stop_requested_.load() || impl_->serving || impl_->wake[0] < 0) {
            if (!impl_->serving)
                impl_->close_everything(false);
            return;
        }
        impl_->serving = true;
    }
    impl_->run();
    // The clients hear of the end here, on the serving thread, as they heard of their start.
    for (auto& link : impl_->links) {
        if (link->is_client)
            impl_->close_link(*link, true);
    }
    std::lock_guard lock(impl_->state_mutex);
    impl_->close_everything(false);
    impl_->serving = false;
}

void ModbusServer::stop()
{
    stop_requested_.store(true);
    impl_->poke();
    std::lock_guard lock(impl_->state_mutex);
    if (!impl_->serving)
        impl_->close_everything(false);
}

void ModbusServer::drop_clients()
{
    impl_->drop_requested.store(true);
    impl_->poke();
}
