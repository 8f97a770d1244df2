// Throughput of the simulator's server next to a bare libmodbus server of the same build.
//
// Both servers run in processes of their own (bench_server sim and bench_server raw), pinned
// to the same CPU where the machine has more than one; 1 and then 4 connections, each a bare
// libmodbus master on a thread of its own (on the other CPUs), alternate reads of 10 holding
// registers (FC 03) and writes of 10 (FC 16). Each round drives both servers twice, in the
// order sim, raw, raw, sim, swapped from one round to the next; the figure is the median of
// the rounds' throughput ratios with its quartiles.
//
//   sim_load [requests per connection and run (default 2000)] [rounds (default 9)]

#include "bench/bench_support.h"

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

namespace {

using bench::Transport;

constexpr int REGISTER_COUNT = 10;

// Seconds for `connections` masters to make `n` requests each; negative when one failed.
double drive(Transport transport, int port, int connections, int n, const std::vector<int>& client_cpus)
{
    std::atomic_int ready{0};
    std::atomic_bool go{false};
    std::atomic_bool failed{false};
    std::vector<std::thread> masters;
    for (int c = 0; c < connections; ++c) {
        masters.emplace_back([&, c] {
            if (!client_cpus.empty())
                bench::pin_to_cpu(client_cpus[static_cast<size_t>(c) % client_cpus.size()]);
            bench::RawLink link(transport, port);
            ++ready;
            while (!go) {
                std::this_thread::yield();
            }
            if (!link.ok()) {
                failed = true;
                return;
            }
            for (int i = 0; i < n && !failed; ++i) {
                const bool ok = i % 2 == 0 ? link.read_registers(0, REGISTER_COUNT)
                                           : link.write_registers(100, REGISTER_COUNT);
                if (!ok)
                    failed = true;
            }
        });
    }
    while (ready < connections) {
        std::this_thread::yield();
    }
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (std::thread& t : masters)
        t.join();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return failed ? -1.0 : took.count();
}

bool bench_load(Transport transport, int connections, int n, int rounds, int server_cpu,
                const std::vector<int>& client_cpus)
{
    const QString name = QStringLiteral("%1, %2 connection%3")
                             .arg(QString::fromLatin1(bench::transport_name(transport)))
                             .arg(connections)
                             .arg(connections == 1 ? "" : "s");
    bench::ServerProcess sim(QStringLiteral("sim"), transport, server_cpu);
    bench::ServerProcess raw(QStringLiteral("raw"), transport, server_cpu);
    for (const bench::ServerProcess* server : {&sim, &raw}) {
        if (server->port() == 0) {
            std::cerr << qPrintable(name) << ": a server did not start: " << qPrintable(server->error()) << '\n';
            return false;
        }
    }
    const int ports[2] = {sim.port(), raw.port()};
    for (int port : ports) {  // warm-up
        if (drive(transport, port, connections, 200, client_cpus) < 0) {
            std::cerr << qPrintable(name) << ": requests failed\n";
            return false;
        }
    }

    std::vector<double> ratios;
    double totals[2] = {0, 0};
    for (int round = 0; round < rounds; ++round) {
        double t[2] = {0, 0};
        const int first = round % 2;  // 0: sim, raw, raw, sim; 1: the other way round
        for (int server : {first, 1 - first, 1 - first, first}) {
            const double s = drive(transport, ports[server], connections, n, client_cpus);
            if (s < 0) {
                std::cerr << qPrintable(name) << ": requests failed\n";
                return false;
            }
            t[server] += s;
        }
        ratios.push_back(t[1] / t[0]);  // sim throughput over raw throughput
        totals[0] += t[0];
        totals[1] += t[1];
    }
    const double requests = 2.0 * connections * n * rounds;
    std::cout << qPrintable(name) << ": sim/raw median " << qPrintable(bench::ratio_text(bench::quartiles(ratios)))
              << "; sim " << qPrintable(bench::fixed(requests / totals[0], 0)) << " req/s, raw "
              << qPrintable(bench::fixed(requests / totals[1], 0)) << " req/s" << std::endl;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int n = 2000;
    int rounds = 9;
    if (!bench::read_counts(argc, argv, &n, &rounds)) {
        std::cerr << "usage: sim_load [requests per connection and run] [rounds]\n";
        return 2;
    }

    std::vector<int> cpus = bench::usable_cpus();
    int server_cpu = -1;
    if (cpus.size() >= 2) {
        server_cpu = cpus.back();
        cpus.pop_back();
        std::cout << "servers on CPU " << server_cpu << ", masters on the other " << cpus.size() << " CPUs\n";
    } else {
        cpus.clear();
        std::cout << "servers and masters unpinned\n";
    }
    std::cout << rounds << " rounds of " << n << " requests per connection, server and turn (FC 03 and FC 16 of "
              << REGISTER_COUNT << " registers, alternating)\n";
    bool ok = true;
    for (Transport transport : {Transport::tcp, Transport::rtu_over_tcp}) {
        for (int connections : {1, 4})
            ok = bench_load(transport, connections, n, rounds, server_cpu, cpus) && ok;
    }
    return ok ? 0 : 1;
}
