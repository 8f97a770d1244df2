#include "platform/modbus_server.h"

#include "platform/modbus_frames.h"
#include "platform/net_socket.h"
#include "platform/serial_custom_baud.h"

#include <modbus/modbus.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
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
    : _tables(std::make_unique<Tables>())
{
    const int bits = std::max(bit_count, 0);
    const int regs = std::max(register_count, 0);
    _tables->map = modbus_mapping_new(bits, bits, regs, regs);
    if (!_tables->map)
        throw std::bad_alloc();
}

ModbusTableStore::~ModbusTableStore()
{
    modbus_mapping_free(_tables->map);
}

int ModbusTableStore::size(ModbusTable table) const
{
    // The sizes are fixed at construction, so no lock is needed to read them.
    return _tables->size(table);
}

QVector<int> ModbusTableStore::get_values(ModbusTable table, int start, int count) const
{
    std::lock_guard lock(_mutex);
    const int n = _tables->size(table);
    QVector<int> out;
    if (start < 0 || start >= n || count <= 0)
        return out;
    count = std::min(count, n - start);
    out.reserve(count);
    if (const uint8_t* b = _tables->bits(table)) {
        for (int i = 0; i < count; ++i)
            out.append(b[start + i] ? 1 : 0);
    } else {
        const uint16_t* r = _tables->registers(table);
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
    std::lock_guard lock(_mutex);
    const int n = _tables->size(table);
    if (start < 0 || start > n || values.size() > n - start)
        return false;
    for (int v : values) {
        if (!_tables->fits(table, v))
            return false;
    }
    for (int i = 0; i < values.size(); ++i)
        _tables->put(table, start + i, values[i]);
    return true;
}

void ModbusTableStore::clear()
{
    std::lock_guard lock(_mutex);
    modbus_mapping_t* m = _tables->map;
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

// A link with this many requests waiting is not read until they are answered, so the kernel
// holds its sender back instead of the server dropping requests.
constexpr size_t MAX_QUEUED_FRAMES = 64;
// What one link gets per round of the loop, so that one busy master cannot starve the others.
constexpr size_t READ_CHUNK = 4096;
// Answers go out only when POLLOUT was reported: 16 of at most 260 bytes fit in the room it
// promises on a socket of the default send buffer (16 KiB), so no answer is cut short.
constexpr int ANSWERS_PER_ROUND = 16;
constexpr size_t RTU_MAX_ADU = MODBUS_RTU_MAX_ADU_LENGTH;
constexpr size_t RTU_MIN_ADU = 4;  // unit, function, CRC
constexpr auto RTU_OVER_TCP_QUIET = std::chrono::milliseconds(100);
constexpr int PROTOCOL_ADDRESSES = 65536;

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

// Length of the RTU request frame at `p` (with `avail` bytes there): 0 for a function whose
// length we cannot tell, -1 while the bytes that tell it have not arrived.
int rtu_request_length(const uint8_t* p, size_t avail)
{
    if (avail < 2)
        return -1;
    switch (p[1]) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS:
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_SINGLE_REGISTER: return 8;
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: return avail < 7 ? -1 : 9 + p[6];
    default: return 0;
    }
}

bool rtu_crc_ok(const uint8_t* p, size_t length)
{
    const uint16_t crc = modbus_crc16(p, length - 2);
    return p[length - 2] == (crc & 0xFF) && p[length - 1] == (crc >> 8);
}

// True when a whole request of a served function with a good CRC starts at `p`.
bool served_frame_at(const uint8_t* p, size_t avail)
{
    const int length = rtu_request_length(p, avail);
    return length > 0 && static_cast<size_t>(length) <= std::min(avail, RTU_MAX_ADU)
           && rtu_crc_ok(p, static_cast<size_t>(length));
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

// A request waiting in a link's receive buffer.
struct FrameRef {
    size_t offset;
    size_t length;
};

struct Link {
    int fd = -1;
    bool is_client = false;  // a TCP client; the serial port is the other kind
    QString address;
    int port = 0;

    // Received bytes. Frames are answered where they lie: `scan` is where framing goes on,
    // the queue holds the frames found before it, and the bytes before both are spent.
    std::vector<uint8_t> rx;
    size_t scan = 0;
    Clock::time_point last_rx{};
    std::array<FrameRef, MAX_QUEUED_FRAMES> queue{};
    size_t head = 0;
    size_t queued = 0;

    struct Pending {
        Request request;
        ModbusRequestAction action;
        Clock::time_point due;
    };
    std::optional<Pending> pending;  // the front frame, held back until `due`
    bool closing = false;  // to be closed at the next sweep
    bool dead = false;     // serial port that failed: no longer watched

    bool full() const { return queued == queue.size(); }
    void push(size_t offset, size_t length)
    {
        queue[(head + queued) % queue.size()] = {offset, length};
        ++queued;
    }
    const FrameRef& front() const { return queue[head]; }
    void pop()
    {
        head = (head + 1) % queue.size();
        --queued;
    }
    // A frame can be answered now.
    bool ready(Clock::time_point now) const { return queued > 0 && (!pending || pending->due <= now); }

    // Spent bytes go before a read: all of them when nothing is left, else once a read's worth
    // has gathered in front of what is still needed.
    void compact()
    {
        const size_t keep = queued > 0 ? front().offset : scan;
        if (keep == rx.size()) {
            rx.clear();
            scan = 0;
        } else if (keep >= READ_CHUNK) {
            rx.erase(rx.begin(), rx.begin() + static_cast<long>(keep));
            scan -= keep;
            for (size_t i = 0; i < queued; ++i)
                queue[(head + i) % queue.size()].offset -= keep;
        }
    }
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
    void extract(Link& link, bool quiet) { tcp_framing ? extract_mbap(link) : extract_rtu(link, quiet); }
    void extract_mbap(Link& link);
    void extract_rtu(Link& link, bool quiet);
    void pump(Link& link);
    // Decodes the front frame and answers it, or holds it back; false when it is held.
    bool begin(Link& link);
    void execute(Link& link, const Request& req, const ModbusRequestAction& action);
    void send_exception(Link& link, const Request& req, int code);
    modbus_t* ctx_for(const Link& link);
    const uint8_t* front_adu(const Link& link) const { return link.rx.data() + link.front().offset; }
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
    quiet = RTU_OVER_TCP_QUIET;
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
    link.compact();
    uint8_t buf[READ_CHUNK];
    ssize_t n;
    do {
        n = ::read(link.fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        link.rx.insert(link.rx.end(), buf, buf + n);
        link.last_rx = Clock::now();
        extract(link, false);
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    // End of stream or a failure: a client is gone; a serial port that fails stays failed.
    if (link.is_client)
        link.closing = true;
    else
        link.dead = true;
}

void ModbusServer::Impl::extract_mbap(Link& link)
{
    while (!link.full()) {
        const uint8_t* p = link.rx.data() + link.scan;
        const size_t avail = link.rx.size() - link.scan;
        if (avail < 6)
            return;
        const size_t length = static_cast<size_t>(be16(p + 4));
        if (length < 2 || length > MODBUS_MAX_PDU_LENGTH + 1) {
            // Not Modbus TCP framing: there is no way to find the next frame, so stop listening to it.
            link.closing = true;
            link.scan = link.rx.size();
            return;
        }
        const size_t total = 6 + length;
        if (avail < total)
            return;
        if (be16(p + 2) == 0)  // protocol identifier: Modbus
            link.push(link.scan, total);
        link.scan += total;
    }
}

// RTU frames carry no length: it follows from the function code, and a frame ends in silence.
// Bytes that start no frame with a good CRC are dropped until a frame starts.
void ModbusServer::Impl::extract_rtu(Link& link, bool quiet_now)
{
    while (!link.full()) {
        const uint8_t* p = link.rx.data() + link.scan;
        const size_t avail = link.rx.size() - link.scan;
        if (avail == 0)
            return;
        if (avail < RTU_MIN_ADU) {
            if (quiet_now)
                link.scan = link.rx.size();
            return;
        }
        const int length = rtu_request_length(p, avail);
        if (length < 0 || static_cast<size_t>(length) > avail) {
            if (!quiet_now)
                return;  // the rest may still come
            ++link.scan;
            continue;
        }
        if (length > 0) {
            if (static_cast<size_t>(length) <= RTU_MAX_ADU && rtu_crc_ok(p, static_cast<size_t>(length))) {
                link.push(link.scan, static_cast<size_t>(length));
                link.scan += static_cast<size_t>(length);
            } else {
                ++link.scan;
            }
            continue;
        }
        // A function we do not serve: its frame is what came before the silence, and it never
        // runs across the start of a request we do serve (a master may send one right after it).
        size_t end = 0;
        const size_t reach = std::min(avail - 1, RTU_MAX_ADU);
        for (size_t q = 1; q <= reach && end == 0; ++q) {
            if (served_frame_at(p + q, avail - q))
                end = q;
        }
        if (end == 0) {
            if (avail > RTU_MAX_ADU) {
                ++link.scan;  // too long for one frame: this byte starts none
                continue;
            }
            if (!quiet_now)
                return;
            end = avail;
        }
        // One CRC test over the whole candidate; a failed one drops it all.
        if (end >= RTU_MIN_ADU && rtu_crc_ok(p, end))
            link.push(link.scan, end);
        link.scan += end;
    }
}

void ModbusServer::Impl::pump(Link& link)
{
    for (int answered = 0; answered < ANSWERS_PER_ROUND && !link.closing && link.queued > 0; ++answered) {
        if (link.pending) {
            if (Clock::now() < link.pending->due)
                break;
            const Link::Pending p = std::move(*link.pending);
            link.pending.reset();
            execute(link, p.request, p.action);
        } else if (!begin(link)) {
            break;
        }
        link.pop();
    }
    // Frames that did not fit in the queue wait in the buffer.
    if (!link.closing && !link.full())
        extract(link, false);
}

bool ModbusServer::Impl::begin(Link& link)
{
    const uint8_t* adu = front_adu(link);
    const size_t size = link.front().length;
    const size_t header = tcp_framing ? 7 : 1;
    const size_t trailer = tcp_framing ? 0 : 2;
    const int unit = adu[header - 1];
    if (unit != config.unit_id)
        return true;  // another device's request, or a broadcast: never answered, never applied

    Request req;
    req.info.unit_id = unit;
    switch (decode_pdu(adu + header, size - header - trailer, &req)) {
    case Decode::not_a_request:
        return true;
    case Decode::unknown_function:
        send_exception(link, req, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
        return true;
    case Decode::malformed:
        send_exception(link, req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        return true;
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
        link.pending = Link::Pending{req, action, Clock::now() + std::chrono::milliseconds(action.delay_ms)};
        return false;
    }
    execute(link, req, action);
    return true;
}

void ModbusServer::Impl::execute(Link& link, const Request& req, const ModbusRequestAction& action)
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
        send_exception(link, req,
                       code >= 1 && code < MODBUS_EXCEPTION_MAX ? code : MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
        return;
    }
    case ModbusRequestAction::Kind::answer:
        break;
    }

    // Table entries past the protocol's last address are no device's registers.
    const int reachable = std::min(store->size(table_of(req.info.function)), PROTOCOL_ADDRESSES);
    if (const int fault = request_fault(req, reachable)) {
        send_exception(link, req, fault);
        return;
    }
    if (is_read(req.info.function))
        notify(owner->on_table_read, req.info);

    int rc;
    {
        std::lock_guard lock(store->mutex());
        rc = modbus_reply(ctx_for(link), front_adu(link), static_cast<int>(link.front().length),
                          store->tables_locked().map);
    }
    if (rc < 0) {
        if (link.is_client)
            link.closing = true;
        return;
    }
    notify(owner->on_answer_sent, req.info);
}

void ModbusServer::Impl::send_exception(Link& link, const Request& req, int code)
{
    const int rc = modbus_reply_exception(ctx_for(link), front_adu(link), static_cast<unsigned>(code));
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
    while (!owner->_stop_requested.load()) {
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

        // A link is read while its queue has room and written to when a frame can be answered;
        // the wait ends at the first held answer that falls due or RTU silence that ends a frame.
        const auto now = Clock::now();
        auto next = Clock::time_point::max();
        fds.clear();
        polled.clear();
        fds.push_back({wake[0], POLLIN, 0});
        if (listener >= 0)
            fds.push_back({listener, POLLIN, 0});
        for (auto& link : links) {
            if (link->dead)
                continue;
            short events = 0;
            if (!link->full())
                events |= POLLIN;
            if (link->ready(now))
                events |= POLLOUT;
            else if (link->pending)
                next = std::min(next, link->pending->due);
            if (!tcp_framing && !link->full() && link->scan < link->rx.size())
                next = std::min(next, link->last_rx + quiet);
            fds.push_back({link->fd, events, 0});
            polled.push_back(link.get());
        }
        int timeout_ms = -1;
        if (next != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
            timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
        }

        const int rc = ::poll(fds.data(), fds.size(), timeout_ms);
        if (rc < 0 && errno != EINTR)
            break;

        if (fds[0].revents) {
            char sink[64];
            while (::read(wake[0], sink, sizeof sink) > 0) {
            }
        }
        if (owner->_stop_requested.load())
            break;
        size_t i = 1;
        if (listener >= 0 && (fds[i++].revents & POLLIN))
            accept_clients();
        for (Link* link : polled) {
            const short revents = fds[i++].revents;
            const bool was_full = link->full();
            if (revents & (POLLIN | POLLHUP | POLLERR))
                read_link(*link);
            if (revents & POLLOUT)
                pump(*link);
            // A link that was not read gets its silence timed from now on, not from its last read.
            if (was_full && !link->full())
                link->last_rx = Clock::now();
        }

        if (!tcp_framing) {
            const auto later = Clock::now();
            for (auto& link : links) {
                if (!link->full() && link->scan < link->rx.size() && later - link->last_rx >= quiet)
                    extract_rtu(*link, true);
            }
        }
    }
}

ModbusServer::ModbusServer(ModbusServerConfig config, std::shared_ptr<ModbusTableStore> store)
    : _impl(std::make_unique<Impl>(this, std::move(config), std::move(store)))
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
    return _impl->listen(error ? error : &ignored);
}

int ModbusServer::bound_port() const
{
    std::lock_guard lock(_impl->state_mutex);
    return _impl->bound_port;
}

void ModbusServer::serve()
{
    {
        std::lock_guard lock(_impl->state_mutex);
        // Without its wake-up pipe the loop could never be stopped, so it does not start.
        if (_stop_requested.load() || _impl->serving || _impl->wake[0] < 0) {
            if (!_impl->serving)
                _impl->close_everything(false);
            return;
        }
        _impl->serving = true;
    }
    _impl->run();
    // The clients hear of the end here, on the serving thread, as they heard of their start.
    for (auto& link : _impl->links) {
        if (link->is_client)
            _impl->close_link(*link, true);
    }
    std::lock_guard lock(_impl->state_mutex);
    _impl->close_everything(false);
    _impl->serving = false;
}

void ModbusServer::stop()
{
    _stop_requested.store(true);
    _impl->poke();
    std::lock_guard lock(_impl->state_mutex);
    if (!_impl->serving)
        _impl->close_everything(false);
}

void ModbusServer::drop_clients()
{
    _impl->drop_requested.store(true);
    _impl->poke();
}
