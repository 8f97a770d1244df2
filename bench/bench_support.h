#pragma once
// What the two benches share: the server in a process of its own, CPU pinning, a bare
// libmodbus master link, and the statistics of per-round ratios.

#include <QString>

#include <memory>
#include <vector>

class QProcess;
typedef struct _modbus modbus_t;

namespace bench {

enum class Transport { tcp, rtu_over_tcp };
const char* transport_name(Transport t);  // "Modbus TCP", "RTU over TCP"
const char* transport_arg(Transport t);   // "tcp", "rtu_over_tcp": what bench_server takes

constexpr int UNIT_ID = 1;

// The CPUs this process may run on, in order.
std::vector<int> usable_cpus();
// Pins the calling thread (and the threads and processes it starts later) to the CPUs; false
// where refused.
bool pin_to_cpus(const std::vector<int>& cpus);
bool pin_to_cpu(int cpu);

// bench_server, started beside this executable, serving on a free loopback port. It stops
// when this goes (its standard input closes).
class ServerProcess {
public:
    // `impl` is "sim" (the simulator's own server worker and data store, headless) or "raw"
    // (a bare libmodbus server); `cpu` < 0 leaves it unpinned.
    ServerProcess(const QString& impl, Transport transport, int cpu);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }  // 0 when it did not start
    QString error() const { return error_; }

    // A line to the server's standard input (a command of its mode) and the lines it answers.
    void send(const QByteArray& line);
    // The next line it prints, without its end; empty when none came in time.
    QByteArray read_line(int timeout_ms);

private:
    std::unique_ptr<QProcess> process_;
    int port_ = 0;
    QString error_;
};

// A bare libmodbus master context on 127.0.0.1; RTU over TCP gets an RTU context on a
// socket of its own.
class RawLink {
public:
    RawLink(Transport transport, int port);
    ~RawLink();
    RawLink(const RawLink&) = delete;
    RawLink& operator=(const RawLink&) = delete;

    bool ok() const { return _ctx != nullptr; }
    bool read_registers(int address, int count);
    bool write_registers(int address, int count);

private:
    modbus_t* _ctx = nullptr;
};

// The optional arguments [requests per run] [rounds], over the defaults in *n and *rounds;
// false when they are not two whole numbers of at least 1.
bool read_counts(int argc, char** argv, int* n, int* rounds);

// CPU time of this process so far, in seconds.
double process_cpu_seconds();

struct Quartiles {
    double q1 = 0;
    double median = 0;
    double q3 = 0;
};
Quartiles quartiles(std::vector<double> values);

// "0.98 (q1 0.96, q3 1.01)"
QString ratio_text(const Quartiles& q);
QString fixed(double value, int decimals);

}  // namespace bench
