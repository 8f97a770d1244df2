// Round-trip cost of the counting client.
//
// Times N reads of 10 holding registers (FC 03) against our own server on loopback,
// once on a bare libmodbus context and once through the path every request of the program
// takes (CountingModbusClient over the platform client, gap 0), for Modbus TCP and for RTU
// framing over TCP, and prints requests per second for each and their ratio. The budget
// for the counting path is at most 10% over the bare context.
//
//   modbus_roundtrip [N]     (default 2000)

#include "app/comm_counters.h"
#include "platform/modbus_client.h"
#include "platform/modbus_server.h"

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

    RawLink(ModbusServerConfig::Kind kind, int port) {
        if (kind == ModbusServerConfig::Kind::tcp) {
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
bool bench_kind(ModbusServerConfig::Kind kind, const char* name, int n) {
    ModbusServerConfig config;
    config.kind = kind;
    config.host = QStringLiteral("127.0.0.1");
    config.port = 0;
    config.unit_id = kUnitId;
    ModbusServer server(config, std::make_shared<ModbusTableStore>(64, 64));
    QString error;
    if (!server.listen(&error)) {
        std::cerr << name << ": server did not start: " << qPrintable(error) << '\n';
        return false;
    }
    const int port = server.bound_port();
    std::thread serving([&server] { server.serve(); });

    // The program's own wiring: counters, a fresh lock, gap 0.
    auto counters = CommCounters::create(nullptr, {});
    counters->_set_modbus_min_gap_from_params({{QStringLiteral("request_gap_ms"), 0}});
    const ModbusClientPtr inner = kind == ModbusServerConfig::Kind::tcp
                                      ? make_tcp_client(QStringLiteral("127.0.0.1"), port, 1.0)
                                      : make_rtu_over_tcp_client(QStringLiteral("127.0.0.1"), port, 1.0);
    const ModbusClientPtr client = counters->_wrap_client_for_counting(inner);
    if (!client->connect()) {
        std::cerr << name << ": the client did not connect: " << qPrintable(client->last_error()) << '\n';
        server.stop();
        serving.join();
        return false;
    }
    RawLink raw(kind, port);

    double raw_rate = 0;
    double counting_rate = 0;
    bool failed = !raw.ctx;
    if (!failed) {
        const Request raw_read = [&raw] { return raw.read(); };
        const Request counting_read = [&client] {
            const ModbusReply reply = client->read_holding_registers(0, kRegisterCount, kUnitId);
            return !reply.isError() && reply.registers.size() == kRegisterCount;
        };
        // Alternating rounds, so a slow spell of the machine hits both sides alike.
        for (int round = 0; round < kRounds && !failed; ++round) {
            const double raw_round = rate(raw_read, n);
            const double counting_round = rate(counting_read, n);
            failed = raw_round < 0 || counting_round < 0;
            raw_rate = std::max(raw_rate, raw_round);
            counting_rate = std::max(counting_rate, counting_round);
        }
    }
    client->close();
    server.stop();
    serving.join();

    if (failed) {
        std::cerr << name << (raw.ctx ? ": requests failed\n" : ": the bare context did not connect\n");
        return false;
    }
    const double ratio = raw_rate / counting_rate;  // time per request, counting over raw
    std::cout << name << ": raw " << qPrintable(fixed(raw_rate, 0)) << " req/s, counting "
              << qPrintable(fixed(counting_rate, 0)) << " req/s, ratio " << qPrintable(fixed(ratio, 3))
              << (ratio <= kBudget ? " (within 10%)" : " (OVER the 10% budget)") << '\n';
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
    bool ok = bench_kind(ModbusServerConfig::Kind::tcp, "Modbus TCP", n);
    ok = bench_kind(ModbusServerConfig::Kind::rtu_over_tcp, "RTU over TCP", n) && ok;
    return ok ? 0 : 1;
}
