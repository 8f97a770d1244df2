#include "platform/modbus_client.h"

#include "platform/net_socket.h"
#include "platform/serial_custom_baud.h"

#include <modbus/modbus.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <functional>
#include <mutex>
#include <vector>

namespace {

enum class LinkKind { serial_rtu, tcp, rtu_over_tcp };

struct LinkSettings {
    LinkKind kind = LinkKind::tcp;
    QString target;  // the device path (serial) or the host (TCP kinds)
    int tcp_port = 0;
    int baud = 0;
    char parity = 'N';
    int stop_bits = 1;
    int byte_size = 8;
};

constexpr int kMaxAddress = 0xFFFF;
constexpr double kMinTimeout = 0.001;
constexpr double kMaxTimeout = 3600.0;
constexpr double kMaxByteTimeout = 0.5;

double clamp_timeout(double seconds)
{
    return std::clamp(seconds, kMinTimeout, kMaxTimeout);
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
    if (err > MODBUS_ENOBASE && err < MODBUS_ENOBASE + MODBUS_EXCEPTION_MAX) {
        const int code = err - MODBUS_ENOBASE;
        return ModbusReply::make_exception(
            code, QStringLiteral("Modbus exception %1 (%2)").arg(code).arg(exception_name(code)));
    }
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

// Why a request must not be sent; empty when it may.
QString check_request(int device_id, int address, int count, int max_count)
{
    if (device_id < 0 || device_id > 247)
        return QStringLiteral("Unit id %1 out of range 0..247").arg(device_id);
    if (address < 0 || address > kMaxAddress)
        return QStringLiteral("Address %1 out of range 0..65535").arg(address);
    if (count < 1 || count > max_count)
        return QStringLiteral("Count %1 out of range 1..%2").arg(count).arg(max_count);
    if (address + count - 1 > kMaxAddress)
        return QStringLiteral("Address %1 with count %2 passes address 65535").arg(address).arg(count);
    return {};
}

QString check_value(int value, int address)
{
    if (value < 0 || value > 0xFFFF)
        return QStringLiteral("Value %1 for address %2 out of range 0..65535").arg(value).arg(address);
    return {};
}

class LibmodbusClient final : public ModbusClient {
public:
    LibmodbusClient(LinkSettings settings, double timeout_s)
        : settings_(std::move(settings)), timeout_s_(clamp_timeout(std::isfinite(timeout_s) ? timeout_s : 1.0))
    {
    }
    ~LibmodbusClient() override { close(); }

    bool connect() override;
    void close() override
    {
        std::lock_guard lock(link_mutex_);
        close_locked();
    }
    bool is_open() const override { return open_.load(); }
    QString last_error() const override
    {
        std::lock_guard lock(error_mutex_);
        return last_error_;
    }

    double timeout() const override { return timeout_s_.load(); }
    void set_timeout(double seconds) override
    {
        if (std::isfinite(seconds))
            timeout_s_.store(clamp_timeout(seconds));
    }
    int retries() const override { return retries_.load(); }
    void set_retries(int n) override { retries_.store(std::max(n, 0)); }

    bool has_serial_port() const override { return settings_.kind == LinkKind::serial_rtu && open_.load(); }
    void flush_input() override
    {
        std::lock_guard lock(link_mutex_);
        if (ctx_)
            drain_locked();
    }

    ModbusReply read_coils(int address, int count, int device_id) override
    {
        return read_bits(address, count, device_id, modbus_read_bits);
    }
    ModbusReply read_discrete_inputs(int address, int count, int device_id) override
    {
        return read_bits(address, count, device_id, modbus_read_input_bits);
    }
    ModbusReply read_holding_registers(int address, int count, int device_id) override
    {
        return read_registers(address, count, device_id, modbus_read_registers);
    }
    ModbusReply read_input_registers(int address, int count, int device_id) override
    {
        return read_registers(address, count, device_id, modbus_read_input_registers);
    }

    ModbusReply write_coil(int address, bool value, int device_id) override
    {
        if (const QString why = check_request(device_id, address, 1, 1); !why.isEmpty())
            return ModbusReply::make_failed(why);
        return transact(device_id, 1, [&](modbus_t* ctx) { return modbus_write_bit(ctx, address, value ? 1 : 0); });
    }

    ModbusReply write_register(int address, int value, int device_id) override
    {
        QString why = check_request(device_id, address, 1, 1);
        if (why.isEmpty())
            why = check_value(value, address);
        if (!why.isEmpty())
            return ModbusReply::make_failed(why);
        return transact(device_id, 1, [&](modbus_t* ctx) {
            return modbus_write_register(ctx, address, static_cast<uint16_t>(value));
        });
    }

    ModbusReply write_coils(int address, const QVector<bool>& values, int device_id) override
    {
        const int count = static_cast<int>(values.size());
        if (const QString why = check_request(device_id, address, count, MODBUS_MAX_WRITE_BITS); !why.isEmpty())
            return ModbusReply::make_failed(why);
        std::vector<uint8_t> bits(values.begin(), values.end());
        return transact(device_id, count,
                        [&](modbus_t* ctx) { return modbus_write_bits(ctx, address, count, bits.data()); });
    }

    ModbusReply write_registers(int address, const QVector<int>& values, int device_id) override
    {
        const int count = static_cast<int>(values.size());
        if (const QString why = check_request(device_id, address, count, MODBUS_MAX_WRITE_REGISTERS); !why.isEmpty())
            return ModbusReply::make_failed(why);
        std::vector<uint16_t> regs;
        regs.reserve(values.size());
        for (int i = 0; i < count; ++i) {
            if (const QString why = check_value(values[i], address + i); !why.isEmpty())
                return ModbusReply::make_failed(why);
            regs.push_back(static_cast<uint16_t>(values[i]));
        }
        return transact(device_id, count,
                        [&](modbus_t* ctx) { return modbus_write_registers(ctx, address, count, regs.data()); });
    }

private:
    using BitRead = int (*)(modbus_t*, int, int, uint8_t*);
    using RegisterRead = int (*)(modbus_t*, int, int, uint16_t*);

    ModbusReply read_bits(int address, int count, int device_id, BitRead read)
    {
        if (const QString why = check_request(device_id, address, count, MODBUS_MAX_READ_BITS); !why.isEmpty())
            return ModbusReply::make_failed(why);
        std::vector<uint8_t> bits(static_cast<size_t>(count));
        ModbusReply reply = transact(device_id, count, [&](modbus_t* ctx) { return read(ctx, address, count, bits.data()); });
        if (!reply.isError()) {
            reply.bits.reserve(count);
            for (uint8_t b : bits)
                reply.bits.append(b != 0);
        }
        return reply;
    }

    ModbusReply read_registers(int address, int count, int device_id, RegisterRead read)
    {
        if (const QString why = check_request(device_id, address, count, MODBUS_MAX_READ_REGISTERS); !why.isEmpty())
            return ModbusReply::make_failed(why);
        std::vector<uint16_t> regs(static_cast<size_t>(count));
        ModbusReply reply = transact(device_id, count, [&](modbus_t* ctx) { return read(ctx, address, count, regs.data()); });
        if (!reply.isError())
            reply.registers = QVector<quint16>(regs.begin(), regs.end());
        return reply;
    }

    // One request on the open link: unit id and time-outs applied, stale input drained, then `op`,
    // which answers libmodbus's count of values (`expected` when all went well) or -1.
    ModbusReply transact(int device_id, int expected, const std::function<int(modbus_t*)>& op)
    {
        std::lock_guard lock(link_mutex_);
        if (!ctx_)
            return ModbusReply::make_failed(QStringLiteral("Not connected"));
        modbus_set_slave(ctx_, device_id);
        apply_timeouts_locked();
        if (!drain_locked())
            return ModbusReply::make_failed(last_error());

        errno = 0;
        const int rc = op(ctx_);
        const int err = errno;
        if (rc == expected)
            return ModbusReply::make_ok();
        if (rc >= 0)
            return ModbusReply::make_no_response(QStringLiteral("Wrong-length answer from the device"));
        bool link_dead = false;
        ModbusReply reply = reply_for_error(err, &link_dead);
        if (link_dead)
            fail_link_locked(reply.error);
        return reply;
    }

    void apply_timeouts_locked()
    {
        const auto set = [this](int (*setter)(modbus_t*, uint32_t, uint32_t), double seconds) {
            const long long us = std::max(std::llround(seconds * 1e6), 1000LL);
            setter(ctx_, static_cast<uint32_t>(us / 1'000'000), static_cast<uint32_t>(us % 1'000'000));
        };
        const double t = timeout_s_.load();
        set(modbus_set_response_timeout, t);
        set(modbus_set_byte_timeout, std::min(t, kMaxByteTimeout));
    }

    // Discards whatever is waiting, such as the late answer to a request that timed out.
    // False (and the link closed) when the link turned out to be dead.
    bool drain_locked()
    {
        if (settings_.kind == LinkKind::serial_rtu) {
            if (modbus_flush(ctx_) == 0)
                return true;
            const int err = errno;
            if (err != EIO && err != ENXIO && err != ENODEV && err != EBADF)
                return true;  // a port that cannot flush still carries requests
            fail_link_locked(QStringLiteral("Link lost: %1").arg(error_text(err)));
            return false;
        }
        QString why;
        if (drain_socket(modbus_get_socket(ctx_), &why))
            return true;
        fail_link_locked(why);
        return false;
    }

    modbus_t* open_link(QString* error);

    void fail_link_locked(const QString& why)
    {
        set_error(why);
        close_locked();
    }

    void close_locked()
    {
        if (!ctx_)
            return;
        if (settings_.kind == LinkKind::serial_rtu) {
            modbus_close(ctx_);
        } else {
            const int fd = modbus_get_socket(ctx_);
            if (fd >= 0)
                ::close(fd);
            modbus_set_socket(ctx_, -1);
        }
        modbus_free(ctx_);
        ctx_ = nullptr;
        open_.store(false);
    }

    void set_error(const QString& text)
    {
        std::lock_guard lock(error_mutex_);
        last_error_ = text;
    }

    const LinkSettings settings_;
    std::atomic<double> timeout_s_;
    std::atomic_int retries_{0};
    std::atomic_bool open_{false};

    std::mutex link_mutex_;  // held for every use of ctx_: requests, connect, close, flush
    modbus_t* ctx_ = nullptr;

    mutable std::mutex error_mutex_;
    QString last_error_;
};

modbus_t* LibmodbusClient::open_link(QString* error)
{
    const LinkSettings& s = settings_;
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

    const int fd = tcp_connect(s.target, s.tcp_port, timeout_s_.load(), error);
    if (fd < 0)
        return nullptr;
    modbus_t* ctx = nullptr;
    if (s.kind == LinkKind::tcp) {
        ctx = modbus_new_tcp_pi(s.target.toUtf8().constData(), QByteArray::number(s.tcp_port).constData());
    } else {
        // RTU framing and CRC from libmodbus, carried over our TCP socket instead of a serial port.
        const QByteArray name = QStringLiteral("%1:%2").arg(s.target).arg(s.tcp_port).toUtf8();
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
    std::lock_guard lock(link_mutex_);
    close_locked();
    QString error;
    ctx_ = open_link(&error);
    set_error(error);
    open_.store(ctx_ != nullptr);
    return ctx_ != nullptr;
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
    LinkSettings s;
    s.kind = LinkKind::serial_rtu;
    s.target = port;
    s.baud = baud;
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
    ignore_sigpipe();
    return make_network_client(LinkKind::rtu_over_tcp, host, port, timeout_s);
}
