// Round-trip cost of the counting client, the path every request of the program takes.
//
// Reads of 10 holding registers (FC 03) against the simulator's own server in a process of its
// own (bench_server), once on a bare libmodbus context and once through CountingModbusClient
// over the platform client (request gap 0), for Modbus TCP and for RTU framing over TCP.
// Client and server are pinned to a CPU each where the machine has two. Each round times
// both paths twice, in the order raw, counting, counting, raw, swapped from one round to the
// next, so that a slow spell of the machine falls on both alike; the figure is the median of
// the rounds' throughput ratios, with its quartiles, and each path's client CPU time per
// request.
//
//   modbus_roundtrip [requests per run (default 1000)] [rounds (default 60)]
//
// Many short rounds rather than a few long ones: a busy machine's slow spells are long next to
// one round, so most rounds see both paths under the same load.

#include "app/comm_counters.h"
#include "bench/bench_support.h"
#include "platform/modbus_client.h"

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <iostream>

namespace {

using bench::Transport;

constexpr int REGISTER_COUNT = 10;
constexpr int WARM_UP = 200;

struct Timing {
    double seconds = 0;
    double cpu = 0;
};

// n requests; false when one did not answer with the registers asked for.
bool timed(const std::function<bool()>& request, int n, Timing* total)
{
    const double cpu0 = bench::process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        if (!request())
            return false;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    total->seconds += took.count();
    total->cpu += bench::process_cpu_seconds() - cpu0;
    return true;
}

bool bench_transport(Transport transport, int n, int rounds, int server_cpu)
{
    const char* name = bench::transport_name(transport);
    bench::ServerProcess server(QStringLiteral("sim"), transport, server_cpu);
    if (server.port() == 0) {
        std::cerr << name << ": the server did not start: " << qPrintable(server.error()) << '\n';
        return false;
    }

    auto counters = CommCounters::create(nullptr, {});
    counters->_set_modbus_min_gap_from_params({{QStringLiteral("request_gap_ms"), 0}});
    const ModbusClientPtr platform = transport == Transport::tcp
                                         ? make_tcp_client(QStringLiteral("127.0.0.1"), server.port(), 2.0)
                                         : make_rtu_over_tcp_client(QStringLiteral("127.0.0.1"), server.port(), 2.0);
    const ModbusClientPtr counting = counters->_wrap_client_for_counting(platform);
    if (!counting->connect()) {
        std::cerr << name << ": the client did not connect: " << qPrintable(counting->last_error()) << '\n';
        return false;
    }
    bench::RawLink raw(transport, server.port());
    if (!raw.ok()) {
        std::cerr << name << ": the bare context did not connect\n";
        return false;
    }

    const std::function<bool()> paths[2] = {
        [&raw] { return raw.read_registers(0, REGISTER_COUNT); },
        [&counting] {
            const ModbusReply reply = counting->read_holding_registers(0, REGISTER_COUNT, bench::UNIT_ID);
            return !reply.isError() && reply.registers.size() == REGISTER_COUNT;
        },
    };
    Timing warm;
    for (const auto& path : paths) {
        if (!timed(path, WARM_UP, &warm)) {
            std::cerr << name << ": requests failed\n";
            return false;
        }
    }

    std::vector<double> ratios;
    Timing totals[2];
    for (int round = 0; round < rounds; ++round) {
        Timing t[2];
        const int first = round % 2;  // 0: raw, counting, counting, raw; 1: the other way round
        for (int path : {first, 1 - first, 1 - first, first}) {
            if (!timed(paths[path], n, &t[path])) {
                std::cerr << name << ": requests failed\n";
                return false;
            }
        }
        ratios.push_back(t[0].seconds / t[1].seconds);  // counting throughput over raw throughput
        for (int path : {0, 1}) {
            totals[path].seconds += t[path].seconds;
            totals[path].cpu += t[path].cpu;
        }
    }
    counting->close();

    const double requests = 2.0 * n * rounds;
    const auto per_request_us = [requests](const Timing& t) { return bench::fixed(t.cpu / requests * 1e6, 1); };
    const auto rate = [requests](const Timing& t) { return bench::fixed(requests / t.seconds, 0); };
    std::cout << name << ": counting/raw median " << qPrintable(bench::ratio_text(bench::quartiles(ratios)))
              << "; client CPU per request raw " << qPrintable(per_request_us(totals[0])) << " us, counting "
              << qPrintable(per_request_us(totals[1])) << " us; raw " << qPrintable(rate(totals[0]))
              << " req/s, counting " << qPrintable(rate(totals[1])) << " req/s" << std::endl;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int n = 1000;
    int rounds = 60;
    if (!bench::read_counts(argc, argv, &n, &rounds)) {
        std::cerr << "usage: modbus_roundtrip [requests per run] [rounds]\n";
        return 2;
    }

    const std::vector<int> cpus = bench::usable_cpus();
    int server_cpu = -1;
    if (cpus.size() >= 2 && bench::pin_to_cpu(cpus[cpus.size() - 2])) {
        server_cpu = cpus.back();
        std::cout << "client on CPU " << cpus[cpus.size() - 2] << ", server on CPU " << server_cpu << '\n';
    } else {
        std::cout << "client and server unpinned\n";
    }
    std::cout << rounds << " rounds of " << n << " reads of " << REGISTER_COUNT
              << " holding registers per path and turn\n";
    bool ok = bench_transport(Transport::tcp, n, rounds, server_cpu);
    ok = bench_transport(Transport::rtu_over_tcp, n, rounds, server_cpu) && ok;
    return ok ? 0 : 1;
}
