// Round-trip cost of the counting client.
//
// Times N reads of 10 holding registers (FC 03) against our own server on loopback (the
// tests' FakeDevice): on a bare libmodbus context, on the platform client alone, and
// through the path every request of the program takes (CountingModbusClient over the
// platform client, gap 0), for Modbus TCP and for RTU framing over TCP. Prints requests
// per second for each and the ratios. The budget for the counting path is at most 10%
// over the bare context.
//
//   modbus_roundtrip [N]     (default 2000)

#include "app/comm_counters.h"
#include "platform/modbus_client.h"
#include "tests/support/fake_device.h"

#include <QString>
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kUnitId = 1;
constexpr int kRegisterCount = 10;
constexpr int kWarmUp = 100;
constexpr int kRounds = 3;  // best of, to keep a busy machine's noise out
constexpr double kBudget = 1.10;

// One request; false when it did not answer with the registers asked for.
using Request = std::function<bool()>;

// Requests per second over n requests; -1 when any request failed.
double rate(const Request& request, int n) {
    for (int i = 0; i < kWarmUp; ++i) {
        if (!request())
            return -1;
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        if (!request())
            return -1;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return n / took.count();
}

// A bare libmodbus context; RTU over TCP gets an RTU context on a socket of our own.
struct RawLink {
    modbus_t* ctx = nullptr;

    RawLink(FakeDevice::Kind kind, int port) {
        if (kind == FakeDevice::Kind::tcp) {
            ctx = modbus_new_tcp("127.0.0.1", port);
            if (ctx && modbus_connect(ctx) != 0)
                release();
        } else {
            const int fd = connect_socket(port);
            if (fd >= 0) {
                ctx = modbus_new_rtu("rtu-over-tcp", 19200, 'N', 8, 1);
                if (ctx)
                    modbus_set_socket(ctx, fd);
                else
                    ::close(fd);
            }
        }
        if (ctx) {
            modbus_set_slave(ctx, kUnitId);
            modbus_set_response_timeout(ctx, 1, 0);
        }
    }
    ~RawLink() { release(); }
    RawLink(const RawLink&) = delete;
    RawLink& operator=(const RawLink&) = delete;

    bool read() const {
        uint16_t regs[kRegisterCount];
        return modbus_read_registers(ctx, 0, kRegisterCount, regs) == kRegisterCount;
    }

private:
    static int connect_socket(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return -1;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    void release() {
        if (!ctx)
            return;
        modbus_close(ctx);
        modbus_free(ctx);
        ctx = nullptr;
    }
};

QString fixed(double value, int decimals) { return QString::number(value, 'f', decimals); }

// Runs one kind; false when something failed.
bool bench_kind(FakeDevice::Kind kind, const char* name, int n) {
    FakeDevice device(kind, kUnitId, 64);
    if (!device.is_running()) {
        std::cerr << name << ": the server did not start: " << qPrintable(device.error()) << '\n';
        return false;
    }

    // The program's own wiring: counters, the link's lock, gap 0. The same platform
    // client is also timed on its own, to tell the proxy's share from the facade's.
    auto counters = CommCounters::create(nullptr, {});
    counters->_set_modbus_min_gap_from_params({{QStringLiteral("request_gap_ms"), 0}});
    const ModbusClientPtr platform = device.make_client(1.0);
    const ModbusClientPtr counting = counters->_wrap_client_for_counting(platform);
    if (!counting->connect()) {
        std::cerr << name << ": the client did not connect: " << qPrintable(counting->last_error()) << '\n';
        return false;
    }
    RawLink raw(kind, device.port());
    if (!raw.ctx) {
        std::cerr << name << ": the bare context did not connect\n";
        return false;
    }

    const auto read_through = [](const ModbusClientPtr& client) -> Request {
        return [client] {
            const ModbusReply reply = client->read_holding_registers(0, kRegisterCount, kUnitId);
            return !reply.isError() && reply.registers.size() == kRegisterCount;
        };
    };
    const Request paths[] = {[&raw] { return raw.read(); }, read_through(platform), read_through(counting)};
    double best[3] = {0, 0, 0};
    // Alternating rounds, so a slow spell of the machine hits every path alike.
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < 3; ++i) {
            const double r = rate(paths[i], n);
            if (r < 0) {
                std::cerr << name << ": requests failed\n";
                return false;
            }
            best[i] = std::max(best[i], r);
        }
    }
    counting->close();

    // Ratios of time per request.
    const double ratio = best[0] / best[2];
    std::cout << name << ": raw " << qPrintable(fixed(best[0], 0)) << " req/s, platform client "
              << qPrintable(fixed(best[1], 0)) << " req/s, counting " << qPrintable(fixed(best[2], 0))
              << " req/s; counting/raw " << qPrintable(fixed(ratio, 3))
              << (ratio <= kBudget ? " (within 10%)" : " (OVER the 10% budget)") << ", counting/platform "
              << qPrintable(fixed(best[1] / best[2], 3)) << '\n';
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int n = 2000;
    if (argc > 1) {
        bool ok = false;
        n = QString::fromLocal8Bit(argv[1]).toInt(&ok);
        if (!ok || n < 1) {
            std::cerr << "usage: modbus_roundtrip [N]   (N >= 1 requests per run)\n";
            return 2;
        }
    }
    std::cout << n << " reads of " << kRegisterCount << " holding registers, best of " << kRounds << " rounds\n";
    bool ok = bench_kind(FakeDevice::Kind::tcp, "Modbus TCP", n);
    ok = bench_kind(FakeDevice::Kind::rtu_over_tcp, "RTU over TCP", n) && ok;
    return ok ? 0 : 1;
}
