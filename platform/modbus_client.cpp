/*
 * Speaks Modbus as a client over three kinds of link, with one class and a libmodbus context
 * behind them. A read or write checks its arguments, builds a request PDU and passes it to
 * transact(), which drains stale input, sends, receives, checks the answer and turns a failure
 * into a reply. connect() must succeed before a request can go out. A link found dead is closed on
 * the spot, and requests then answer "Not connected" until the next connect(). One mutex
 * serialises the use of the context and a second guards the error text, so the status can be read
 * while a request waits.
 */
#include "platform/modbus_client.h"

#include "platform/net_socket.h"
#include "platform/serial_custom_baud.h"

#include <modbus/modbus.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// serial_rtu and rtu_over_tcp share the RTU framing, a unit id in front and a CRC behind, and
// differ in the carrier. tcp uses a header with a transaction id and has no CRC.
enum class LinkKind { serial_rtu, tcp, rtu_over_tcp };

// Fields that a link kind does not use keep their defaults: the network factories leave the serial
// ones alone, the serial factory leaves tcp_port at 0.
struct LinkSettings {
    LinkKind kind = LinkKind::tcp;
    QString target;  // the device path (serial) or the host (TCP kinds)
    int tcp_port = 0;
    int baud = 0;
    char parity = 'N';
    int stop_bits = 1;
    int byte_size = 8;
};

constexpr int MAX_ADDRESS = 0xFFFF;
constexpr double MIN_TIMEOUT = 0.001;
constexpr double MAX_TIMEOUT = 3600.0;
// The longest pause between the bytes of one answer. With a time-out of 3 s the device has 3 s to
// begin, and after that each gap may last 0.5 s.
constexpr double MAX_BYTE_TIMEOUT = 0.5;

double clamp_timeout(double seconds)
{
    // std::clamp does not stop a NaN, so both callers test std::isfinite first.
    return std::clamp(seconds, MIN_TIMEOUT, MAX_TIMEOUT);
}

QString error_text(int err)
{
    return QString::fromLocal8Bit(modbus_strerror(err));
}

QString exception_name(int code)
{
    switch (code) {
    case MODBUS_EXCEPTION_ILLEGAL_FUNCTION: return QStringLiteral("illegal function");
    case MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS: return QStringLiteral("illegal data address");
    case MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE: return QStringLiteral("illegal data value");
    case MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE: return QStringLiteral("device failure");
    case MODBUS_EXCEPTION_ACKNOWLEDGE: return QStringLiteral("acknowledge");
    case MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY: return QStringLiteral("device busy");
    case MODBUS_EXCEPTION_NEGATIVE_ACKNOWLEDGE: return QStringLiteral("negative acknowledge");
    case MODBUS_EXCEPTION_MEMORY_PARITY: return QStringLiteral("memory parity error");
    case MODBUS_EXCEPTION_GATEWAY_PATH: return QStringLiteral("gateway path unavailable");
    case MODBUS_EXCEPTION_GATEWAY_TARGET: return QStringLiteral("gateway target failed to respond");
    default: return QStringLiteral("undefined");
    }
}

// Turns a libmodbus failure into a reply; *link_dead tells that the link can no longer carry requests.
ModbusReply reply_for_error(int err, bool* link_dead)
{
    *link_dead = false;
    // libmodbus reports a device's exception as MODBUS_ENOBASE plus its code: exception 2 arrives
    // as MODBUS_ENOBASE + 2 and leaves here as code 2. The device did answer, so this is kept
    // apart from a missing response.
    if (err > MODBUS_ENOBASE && err < MODBUS_ENOBASE + MODBUS_EXCEPTION_MAX) {
        const int code = err - MODBUS_ENOBASE;
        return ModbusReply::make_exception(
            code, QStringLiteral("Modbus exception %1 (%2)").arg(code).arg(exception_name(code)));
    }
    // Broken or absent answers leave the link open, since the next request may succeed. The codes
    // from ECONNRESET to ENODEV mean that the socket or port itself is no longer usable.
    switch (err) {
    case ETIMEDOUT: return ModbusReply::make_no_response(QStringLiteral("No response from the device (time-out)"));
    case EMBBADCRC: return ModbusReply::make_no_response(QStringLiteral("Bad CRC in the answer"));
    case EMBBADDATA: return ModbusReply::make_no_response(QStringLiteral("Invalid answer from the device"));
    case MODBUS_ENOBASE:  // an exception answer with code 0, which no device may send
    case EMBBADEXC: return ModbusReply::make_no_response(QStringLiteral("Invalid exception answer"));
    case EMBUNKEXC: return ModbusReply::make_no_response(QStringLiteral("Unknown exception answer"));
    case EMBMDATA: return ModbusReply::make_no_response(QStringLiteral("Answer too long"));
    case EMBBADSLAVE: return ModbusReply::make_no_response(QStringLiteral("Answer from another unit id"));
    case ECONNRESET:
    case ECONNABORTED:
    case ECONNREFUSED:
    case EPIPE:
    case EBADF:
    case ENOTCONN:
    case ENOTSOCK:
    case ESHUTDOWN:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EIO:
    case ENXIO:
    case ENODEV:
        *link_dead = true;
        return ModbusReply::make_failed(QStringLiteral("Link lost: %1").arg(error_text(err)));
    default:
        return ModbusReply::make_failed(QStringLiteral("Request failed: %1").arg(error_text(err)));
    }
}

// A protocol address as the user counts it: every address the program shows starts at 1.
qint64 shown_address(int address) { return qint64(address) + 1; }

// Why a request must not be sent; empty when it may. The texts reach the user, so they name
// addresses as the user counts them.
QString check_request(int device_id, int address, int count, int max_count)
{
    if (device_id < 0 || device_id > 247)
        return QStringLiteral("Unit id %1 out of range 0..247").arg(device_id);
    if (address < 0 || address > MAX_ADDRESS)
        return QStringLiteral("Address %1 out of range 1..%2").arg(shown_address(address)).arg(shown_address(MAX_ADDRESS));
    if (count < 1 || count > max_count)
        return QStringLiteral("Count %1 out of range 1..%2").arg(count).arg(max_count);
    // The sum cannot overflow, as both parts are already bounded. Address 65535 with count 2 ends
    // at 65536 and is refused; the user reads it as 65536..65537 against the last address 65536.
    if (address + count - 1 > MAX_ADDRESS)
        return QStringLiteral("Addresses %1..%2 pass the last address %3")
            .arg(shown_address(address))
            .arg(shown_address(address + count - 1))
            .arg(shown_address(MAX_ADDRESS));
    return {};
}

QString check_value(int value, int address)
{
    if (value < 0 || value > 0xFFFF)
        return QStringLiteral("Value %1 for address %2 out of range 0..65535").arg(value).arg(shown_address(address));
    return {};
}

// Methods ending in _locked expect the caller to hold _link_mutex. The mutex is not recursive, so
// code that runs under it must call close_locked() and not close(), which would wait for itself.
class LibmodbusClient final : public ModbusClient {
public:
    // A time-out that is not finite becomes 1 s. Nothing is opened here; that is left to
    // connect().
    LibmodbusClient(LinkSettings settings, double timeout_s)
        : _settings(std::move(settings)), _timeout_s(clamp_timeout(std::isfinite(timeout_s) ? timeout_s : 1.0))
    {
    }
    ~LibmodbusClient() override { close(); }

    bool connect() override;
    void close() override
    {
        // Waits for a request in progress, because transact() holds the same mutex until the
        // answer or the time-out.
        std::lock_guard lock(_link_mutex);
        close_locked();
    }
    bool is_open() const override { return _open.load(); }
    QString last_error() const override
    {
        std::lock_guard lock(_error_mutex);
        return _last_error;
    }

    double timeout() const override { return _timeout_s.load(); }
    void set_timeout(double seconds) override
    {
        // Infinity or NaN leaves the old value in place. A new value counts from the next request
        // on, since transact() applies the time-outs each time.
        if (std::isfinite(seconds))
            _timeout_s.store(clamp_timeout(seconds));
    }
    int retries() const override { return _retries.load(); }
    void set_retries(int n) override { _retries.store(std::max(n, 0)); }

    bool has_serial_port() const override { return _settings.kind == LinkKind::serial_rtu && _open.load(); }
    void flush_input() override
    {
        std::lock_guard lock(_link_mutex);
        if (_ctx)
            drain_locked();
    }

    ModbusReply read_coils(int address, int count, int device_id) override
    {
        return read_bits(MODBUS_FC_READ_COILS, address, count, device_id);
    }
    ModbusReply read_discrete_inputs(int address, int count, int device_id) override
    {
        return read_bits(MODBUS_FC_READ_DISCRETE_INPUTS, address, count, device_id);
    }
    ModbusReply read_holding_registers(int address, int count, int device_id) override
    {
        return read_registers(MODBUS_FC_READ_HOLDING_REGISTERS, address, count, device_id);
    }
    ModbusReply read_input_registers(int address, int count, int device_id) override
    {
        return read_registers(MODBUS_FC_READ_INPUT_REGISTERS, address, count, device_id);
    }

    ModbusReply write_coil(int address, bool value, int device_id) override
    {
        if (const QString why = check_request(device_id, address, 1, 1); !why.isEmpty())
            return ModbusReply::make_failed(why);
        return transact(device_id, pdu_of(MODBUS_FC_WRITE_SINGLE_COIL, address, value ? 0xFF00 : 0), nullptr);
    }

    ModbusReply write_register(int address, int value, int device_id) override
    {
        QString why = check_request(device_id, address, 1, 1);
        if (why.isEmpty())
            why = check_value(value, address);
        if (!why.isEmpty())
            return ModbusReply::make_failed(why);
        return transact(device_id, pdu_of(MODBUS_FC_WRITE_SINGLE_REGISTER, address, value), nullptr);
    }

    ModbusReply write_coils(int address, const QVector<bool>& values, int device_id) override
    {
        const int count = static_cast<int>(values.size());
        if (const QString why = check_request(device_id, address, count, MODBUS_MAX_WRITE_BITS); !why.isEmpty())
            return ModbusReply::make_failed(why);
        Pdu pdu = pdu_of(MODBUS_FC_WRITE_MULTIPLE_COILS, address, count);
        // Eight coils to a byte, rounded up: 10 coils take 2 bytes. The bits start at index 6,
        // after function code, address, count and byte count, lowest bit first, so coil 9 is bit 1
        // of pdu[7].
        const size_t bytes = (static_cast<size_t>(count) + 7) / 8;
        pdu.push_back(static_cast<uint8_t>(bytes));
        pdu.resize(pdu.size() + bytes, 0);
        for (int i = 0; i < count; ++i) {
            if (values[i])
                pdu[6 + static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(1 << (i % 8));
        }
        return transact(device_id, pdu, nullptr);
    }

    ModbusReply write_registers(int address, const QVector<int>& values, int device_id) override
    {
        const int count = static_cast<int>(values.size());
        if (const QString why = check_request(device_id, address, count, MODBUS_MAX_WRITE_REGISTERS); !why.isEmpty())
            return ModbusReply::make_failed(why);
        Pdu pdu = pdu_of(MODBUS_FC_WRITE_MULTIPLE_REGISTERS, address, count);
        // Fits one byte because check_request() has capped the count at 123 registers, hence 246
        // bytes.
        pdu.push_back(static_cast<uint8_t>(2 * count));
        for (int i = 0; i < count; ++i) {
            // Checked while the PDU is still being built, so one bad value stops the whole write
            // before anything is sent.
            if (const QString why = check_value(values[i], address + i); !why.isEmpty())
                return ModbusReply::make_failed(why);
            pdu.push_back(static_cast<uint8_t>(values[i] >> 8));
            pdu.push_back(static_cast<uint8_t>(values[i] & 0xFF));
        }
        return transact(device_id, pdu, nullptr);
    }

private:
    // Function code and fields of one request, as they go on the wire.
    using Pdu = std::vector<uint8_t>;

    // Both fields go high byte first: 0x0102 becomes 01 02. These five bytes are the whole request
    // for reads and single writes, where second is a count or a value; the multiple writes append
    // their byte count and data.
    static Pdu pdu_of(int function, int first, int second)
    {
        return {static_cast<uint8_t>(function), static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first & 0xFF),
                static_cast<uint8_t>(second >> 8), static_cast<uint8_t>(second & 0xFF)};
    }

    ModbusReply read_bits(int function, int address, int count, int device_id)
    {
        if (const QString why = check_request(device_id, address, count, MODBUS_MAX_READ_BITS); !why.isEmpty())
            return ModbusReply::make_failed(why);
        std::vector<uint8_t> data;
        ModbusReply reply = transact(device_id, pdu_of(function, address, count), &data);
        // check_answer() has matched the byte count to the request, so the index stays inside
        // data. Bits come lowest first: of 10 bits, number 9 is bit 1 of data[1].
        if (!reply.isError()) {
            reply.bits.reserve(count);
            for (int i = 0; i < count; ++i)
                reply.bits.append(((data[static_cast<size_t>(i / 8)] >> (i % 8)) & 1) != 0);
        }
        return reply;
    }

    ModbusReply read_registers(int function, int address, int count, int device_id)
    {
        if (const QString why = check_request(device_id, address, count, MODBUS_MAX_READ_REGISTERS); !why.isEmpty())
            return ModbusReply::make_failed(why);
        std::vector<uint8_t> data;
        ModbusReply reply = transact(device_id, pdu_of(function, address, count), &data);
        if (!reply.isError()) {
            reply.registers.reserve(count);
            // High byte first: the data bytes 0x12 0x34 give the register 0x1234.
            for (size_t i = 0; i < static_cast<size_t>(count); ++i)
                reply.registers.append(static_cast<quint16>((data[2 * i] << 8) | data[2 * i + 1]));
        }
        return reply;
    }

    // One request on the open link: unit id and time-outs applied, stale input drained, `pdu`
    // sent and the answer checked against it. A read's data bytes land in *data.
    ModbusReply transact(int device_id, const Pdu& pdu, std::vector<uint8_t>* data)
    {
        std::lock_guard lock(_link_mutex);
        if (!_ctx)
            return ModbusReply::make_failed(QStringLiteral("Not connected"));
        modbus_set_slave(_ctx, device_id);
        apply_timeouts_locked();
        // On false the link is already closed and its reason stored, so _ctx is null and must not
        // be used past this point.
        if (!drain_locked())
            return ModbusReply::make_failed(last_error());

        const bool tcp = _settings.kind == LinkKind::tcp;
        // An answer that arrives too late for the drain still carries an older id and is refused
        // below. The counter wraps from 65535 to 0.
        const uint16_t tid = tcp ? ++_transaction_id : 0;
        uint8_t answer[MODBUS_MAX_ADU_LENGTH];
        errno = 0;
        int length = tcp ? send_tcp_locked(device_id, tid, pdu) : send_rtu_locked(device_id, pdu);
        if (length >= 0)
            length = modbus_receive_confirmation(_ctx, answer);
        // Saved at once, because later calls may change errno.
        int err = errno;
        if (length >= 0) {
            // Modbus TCP: transaction id, protocol id, length and unit id in the header; libmodbus
            // reads as many bytes as the function code calls for, so a length field that
            // disagrees is a broken answer. RTU: libmodbus has checked the CRC and answers 0
            // for a frame from another unit.
            const size_t header = tcp ? 7 : 1;
            const size_t trailer = tcp ? 0 : 2;
            const auto n = static_cast<size_t>(length);
            // An answer needs at least two PDU bytes, the function code and one more, so 9 bytes
            // for TCP and 5 for RTU. check_answer() reads both without looking at the length, so
            // shorter ones must stop here.
            if (n < header + trailer + 2)
                err = !tcp && n == 0 ? EMBBADSLAVE : EMBBADDATA;
            else if (tcp && (((answer[0] << 8) | answer[1]) != tid || answer[2] != 0 || answer[3] != 0 ||
                             static_cast<size_t>((answer[4] << 8) | answer[5]) != n - 6))
                err = EMBBADDATA;
            else if (answer[header - 1] != device_id)
                err = EMBBADSLAVE;
            else
                err = check_answer(pdu, answer + header, n - header - trailer);
            if (err == 0) {
                // The data start after the function code and the byte count and end before the
                // CRC, if there is one. Writes pass a null data, since their echo holds nothing to
                // keep.
                if (data)
                    data->assign(answer + header + 2, answer + n - trailer);
                return ModbusReply::make_ok();
            }
        }
        bool link_dead = false;
        ModbusReply reply = reply_for_error(err, &link_dead);
        if (link_dead)
            fail_link_locked(reply.error);
        return reply;
    }

    // Modbus TCP requests carry a transaction id of ours, so that the answer can be matched to it.
    int send_tcp_locked(int device_id, uint16_t tid, const Pdu& pdu)
    {
        uint8_t adu[MODBUS_TCP_MAX_ADU_LENGTH];
        // The length field counts the unit id and the PDU: a read with its 5 PDU bytes has length
        // 6 and takes 12 bytes on the wire.
        const size_t length = pdu.size() + 1;
        const uint8_t header[] = {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid & 0xFF), 0, 0,
                                  static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF),
                                  static_cast<uint8_t>(device_id)};
        std::memcpy(adu, header, sizeof header);
        std::memcpy(adu + sizeof header, pdu.data(), pdu.size());
        const size_t total = sizeof header + pdu.size();
        const int fd = modbus_get_socket(_ctx);
        const int wait_ms = static_cast<int>(std::ceil(_timeout_s.load() * 1000.0));
        // send() may take only part of the bytes, so each pass goes on from sent. An interrupted
        // call is repeated; a full socket buffer is given up to wait_ms to make room, and after
        // that the request counts as timed out.
        for (size_t sent = 0; sent < total;) {
            // With MSG_NOSIGNAL a closed peer shows up as EPIPE, which reply_for_error() treats as
            // a dead link, and not as a SIGPIPE, which ends the process by default.
            const ssize_t n = ::send(fd, adu + sent, total - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, wait_ms) > 0)
                    continue;
                errno = ETIMEDOUT;
            }
            return -1;
        }
        return static_cast<int>(total);
    }

    int send_rtu_locked(int device_id, const Pdu& pdu)
    {
        uint8_t raw[MODBUS_RTU_MAX_ADU_LENGTH];
        raw[0] = static_cast<uint8_t>(device_id);
        std::memcpy(raw + 1, pdu.data(), pdu.size());
        // raw holds no CRC, as libmodbus appends it while sending.
        return modbus_send_raw_request(_ctx, raw, static_cast<int>(pdu.size() + 1));
    }

    // Whether the answer's PDU fits the request: 0, or the libmodbus error it amounts to.
    static int check_answer(const Pdu& request, const uint8_t* answer, size_t n)
    {
        const int function = request[0];
        // An exception answer repeats the function code with the top bit set, so 0x03 comes back
        // as 0x83, and the exception code follows.
        if (answer[0] == (function | 0x80)) {
            const int code = answer[1];
            return code < MODBUS_EXCEPTION_MAX ? MODBUS_ENOBASE + code : EMBBADEXC;
        }
        if (answer[0] != function)
            return EMBBADDATA;
        const int quantity = (request[3] << 8) | request[4];
        switch (function) {
        case MODBUS_FC_READ_COILS:
        case MODBUS_FC_READ_DISCRETE_INPUTS:
            return answer[1] == (quantity + 7) / 8 && n == 2u + answer[1] ? 0 : EMBBADDATA;
        case MODBUS_FC_READ_HOLDING_REGISTERS:
        case MODBUS_FC_READ_INPUT_REGISTERS:
            // For 3 registers the byte count must be 6 and the whole PDU 8 bytes long. Both are
            // compared, so that the data handed to read_registers() has the length it indexes.
            return answer[1] == 2 * quantity && n == 2u + answer[1] ? 0 : EMBBADDATA;
        default:  // writes echo the address and the value or quantity
            // The four bytes after the function code must match the request. For a multiple write
            // these are address and count; its byte count and data are not echoed.
            return n == 5 && std::memcmp(answer + 1, request.data() + 1, 4) == 0 ? 0 : EMBBADDATA;
        }
    }

    void apply_timeouts_locked()
    {
        const auto set = [this](int (*setter)(modbus_t*, uint32_t, uint32_t), double seconds) {
            // libmodbus takes seconds and microseconds apart, the latter below a million: 1.5 s
            // becomes 1 and 500000. The floor of 1000 keeps the pair from being 0 and 0, which it
            // refuses as a response time-out.
            const long long us = std::max(std::llround(seconds * 1e6), 1000LL);
            setter(_ctx, static_cast<uint32_t>(us / 1'000'000), static_cast<uint32_t>(us % 1'000'000));
        };
        const double t = _timeout_s.load();
        set(modbus_set_response_timeout, t);
        set(modbus_set_byte_timeout, std::min(t, MAX_BYTE_TIMEOUT));
    }

    // Discards whatever is waiting, such as the late answer to a request that timed out.
    // False (and the link closed) when the link turned out to be dead.
    bool drain_locked()
    {
        if (_settings.kind == LinkKind::serial_rtu) {
            if (modbus_flush(_ctx) == 0)
                return true;
            const int err = errno;
            if (err != EIO && err != ENXIO && err != ENODEV && err != EBADF)
                return true;  // a port that cannot flush still carries requests
            fail_link_locked(QStringLiteral("Link lost: %1").arg(error_text(err)));
            return false;
        }
        QString why;
        if (drain_socket(modbus_get_socket(_ctx), &why))
            return true;
        fail_link_locked(why);
        return false;
    }

    modbus_t* open_link(QString* error);

    void fail_link_locked(const QString& why)
    {
        // Stored before the link closes, so a thread that sees is_open() turn false already finds
        // the reason in last_error().
        set_error(why);
        close_locked();
    }

    void close_locked()
    {
        // Makes a repeated close do nothing, as when the destructor runs after an explicit
        // close().
        if (!_ctx)
            return;
        if (_settings.kind == LinkKind::serial_rtu) {
            modbus_close(_ctx);
        } else {
            // On an RTU context modbus_close() would also restore terminal settings, which a
            // socket does not have, so the socket is closed directly. The context then forgets the
            // number, which the system may hand out again.
            const int fd = modbus_get_socket(_ctx);
            if (fd >= 0)
                ::close(fd);
            modbus_set_socket(_ctx, -1);
        }
        modbus_free(_ctx);
        _ctx = nullptr;
        _open.store(false);
    }

    void set_error(const QString& text)
    {
        std::lock_guard lock(_error_mutex);
        _last_error = text;
    }

    const LinkSettings _settings;
    std::atomic<double> _timeout_s;
    std::atomic_int _retries{0};
    // Tells whether _ctx is set to readers that do not take _link_mutex; connect() and
    // close_locked() keep the two in step.
    std::atomic_bool _open{false};

    std::mutex _link_mutex;  // held for every use of _ctx: requests, connect, close, flush
    modbus_t* _ctx = nullptr;
    uint16_t _transaction_id = 0;  // Modbus TCP only, under _link_mutex

    // May be taken while _link_mutex is held, as transact() does through last_error(). The reverse
    // order must not occur, or two threads could block each other.
    mutable std::mutex _error_mutex;
    QString _last_error;
};

// Returns a context that the caller then owns, or null. A failing path releases what it had
// opened, so the caller has nothing to clean up.
modbus_t* LibmodbusClient::open_link(QString* error)
{
    const LinkSettings& s = _settings;
    if (s.kind == LinkKind::serial_rtu) {
        if (s.target.isEmpty()) {
            *error = QStringLiteral("No serial port given");
            return nullptr;
        }
        if (s.baud <= 0 || (s.parity != 'N' && s.parity != 'E' && s.parity != 'O')
            || (s.stop_bits != 1 && s.stop_bits != 2) || s.byte_size < 5 || s.byte_size > 8) {
            *error = QStringLiteral("Invalid serial settings: %1 baud, %2%3%4")
                         .arg(s.baud).arg(s.byte_size).arg(QLatin1Char(s.parity)).arg(s.stop_bits);
            return nullptr;
        }
        const QByteArray device = s.target.toLocal8Bit();
        modbus_t* ctx = modbus_new_rtu(device.constData(), s.baud, s.parity, s.byte_size, s.stop_bits);
        if (!ctx) {
            *error = QStringLiteral("Invalid serial settings: %1").arg(error_text(errno));
            return nullptr;
        }
        modbus_set_debug(ctx, FALSE);
        if (modbus_connect(ctx) != 0) {
            *error = QStringLiteral("Cannot open serial port %1: %2").arg(s.target, error_text(errno));
            modbus_free(ctx);
            return nullptr;
        }
        // libmodbus knows only the classic rates and takes 9600 for any other without a word:
        // the rate the port really runs at is checked, and set as a custom rate where needed.
        if (!ensure_serial_port_speed(modbus_get_socket(ctx), s.baud, s.target, error)) {
            modbus_close(ctx);
            modbus_free(ctx);
            return nullptr;
        }
        return ctx;
    }

    const int fd = tcp_connect(s.target, s.tcp_port, _timeout_s.load(), error);
    if (fd < 0)
        return nullptr;
    modbus_t* ctx = nullptr;
    // modbus_connect() is not called on either network context: the connected socket from
    // tcp_connect() is handed over below, so these arguments open no second connection.
    if (s.kind == LinkKind::tcp) {
        ctx = modbus_new_tcp_pi(s.target.toUtf8().constData(), QByteArray::number(s.tcp_port).constData());
    } else {
        // RTU framing and CRC from libmodbus, carried over our TCP socket instead of a serial port.
        const QByteArray name = QStringLiteral("%1:%2").arg(s.target).arg(s.tcp_port).toUtf8();
        // The serial values only satisfy modbus_new_rtu(); without modbus_connect() no terminal is
        // set up from them.
        ctx = modbus_new_rtu(name.constData(), 19200, 'N', 8, 1);
    }
    if (!ctx) {
        ::close(fd);
        *error = QStringLiteral("Cannot create the Modbus context: %1").arg(error_text(errno));
        return nullptr;
    }
    modbus_set_debug(ctx, FALSE);
    modbus_set_socket(ctx, fd);
    return ctx;
}

bool LibmodbusClient::connect()
{
    std::lock_guard lock(_link_mutex);
    // The old link has to go first, since _ctx is about to be overwritten and its context and
    // descriptor would be lost.
    close_locked();
    QString error;
    _ctx = open_link(&error);
    // Stored after a success as well, so that the message of an earlier failure does not linger.
    set_error(error);
    _open.store(_ctx != nullptr);
    return _ctx != nullptr;
}

ModbusClientPtr make_network_client(LinkKind kind, const QString& host, int port, double timeout_s)
{
    LinkSettings s;
    s.kind = kind;
    s.target = host.trimmed();
    s.tcp_port = port;
    return std::make_shared<LibmodbusClient>(s, timeout_s);
}

}  // namespace

ModbusClientPtr make_serial_rtu_client(const QString& port, int baud, char parity, int stop_bits,
                                       int byte_size, double timeout_s)
{
    // Only collects the settings; bad values are reported by connect(), where open_link() checks
    // them.
    LinkSettings s;
    s.kind = LinkKind::serial_rtu;
    s.target = port;
    s.baud = baud;
    // open_link() compares with capital letters, so 'e' must become 'E'. The cast is needed
    // because std::toupper is undefined for a negative char.
    s.parity = static_cast<char>(std::toupper(static_cast<unsigned char>(parity)));
    s.stop_bits = stop_bits;
    s.byte_size = byte_size;
    return std::make_shared<LibmodbusClient>(s, timeout_s);
}

ModbusClientPtr make_tcp_client(const QString& host, int port, double timeout_s)
{
    return make_network_client(LinkKind::tcp, host, port, timeout_s);
}

ModbusClientPtr make_rtu_over_tcp_client(const QString& host, int port, double timeout_s)
{
    // libmodbus sends RTU frames with write(), which has no counterpart to MSG_NOSIGNAL, so on
    // this kind of link a closed peer can raise SIGPIPE.
    ignore_sigpipe();
    return make_network_client(LinkKind::rtu_over_tcp, host, port, timeout_s);
}
