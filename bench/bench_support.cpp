/*
 * Runs bench_server as a child process, talks to it in text lines over its standard streams, and
 * gives the benches a bare libmodbus link, CPU pinning and ratio statistics. A ServerProcess must
 * come first, since the port it reads from the child is what a RawLink connects to. Neither
 * constructor throws on failure: the caller checks port() or ok() before going on. CPU time and
 * quartiles serve the later step, when the measured rounds are summed up.
 */
#include "bench/bench_support.h"

#include "platform/net_socket.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>

#include <modbus/modbus.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

namespace bench {

const char* transport_name(Transport t)
{
    return t == Transport::tcp ? "Modbus TCP" : "RTU over TCP";
}

const char* transport_arg(Transport t)
{
    return t == Transport::tcp ? "tcp" : "rtu_over_tcp";
}

std::vector<int> usable_cpus()
{
    // Pid 0 means the calling thread. A failed query gives an empty list, which callers must
    // expect.
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpu);
    }
    return cpus;
}

bool pin_to_cpus(const std::vector<int>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus)
        CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

bool pin_to_cpu(int cpu)
{
    return pin_to_cpus({cpu});
}

ServerProcess::ServerProcess(const QString& impl, Transport transport, int cpu)
    : process_(std::make_unique<QProcess>())
{
    const QString program = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("bench_server"));
    QStringList args{impl, QString::fromLatin1(transport_arg(transport))};
    if (cpu >= 0)
        args.append(QString::number(cpu));
    // Only the error channel is passed through to the bench's own; standard output stays readable
    // here, because the port line arrives on it.
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_->start(program, args);
    if (!process_->waitForStarted(5000)) {
        error_ = QStringLiteral("cannot start %1").arg(program);
        return;
    }
    // The server says its port once it listens.
    const QByteArray line = read_line(10000);
    if (line.isEmpty()) {
        error_ = QStringLiteral("%1 %2 did not say its port").arg(program, args.join(u' '));
        return;
    }
    // "port 5020" leaves "5020" after the five characters are cut. Any other first line, such as
    // "error ...", is kept whole as the error and port_ stays 0.
    if (!line.startsWith("port ")) {
        error_ = QString::fromLocal8Bit(line);
        return;
    }
    port_ = line.mid(5).toInt();
}

ServerProcess::~ServerProcess()
{
    if (process_->state() == QProcess::NotRunning)
        return;
    // End of input is the server's signal to stop. It gets 5 s to leave by itself before it is
    // killed, and the second wait collects the killed process.
    process_->closeWriteChannel();
    if (!process_->waitForFinished(5000)) {
        process_->kill();
        process_->waitForFinished(2000);
    }
}

void ServerProcess::send(const QByteArray& line)
{
    // QProcess buffers the write; the wait pushes it into the pipe without a running event loop.
    process_->write(line + '\n');
    process_->waitForBytesWritten(5000);
}

QByteArray ServerProcess::read_line(int timeout_ms)
{
    // A partly received line stays buffered until its end arrives.
    while (!process_->canReadLine()) {
        if (!process_->waitForReadyRead(timeout_ms))
            return {};
    }
    return process_->readLine().trimmed();
}

RawLink::RawLink(Transport transport, int port)
{
    QString error;
    const int fd = tcp_connect(QStringLiteral("127.0.0.1"), port, 2.0, &error);
    if (fd < 0)
        return;
    _ctx = transport == Transport::tcp ? modbus_new_tcp("127.0.0.1", port)
                                       : modbus_new_rtu("rtu-over-tcp", 19200, 'N', 8, 1);
    if (!_ctx) {
        ::close(fd);
        return;
    }
    // The context takes over the connected socket, so modbus_connect is not called and the serial
    // settings of the RTU context are never applied to a device. From here modbus_close closes the
    // socket.
    modbus_set_socket(_ctx, fd);
    modbus_set_slave(_ctx, UNIT_ID);
    modbus_set_response_timeout(_ctx, 2, 0);
}

RawLink::~RawLink()
{
    if (!_ctx)
        return;
    modbus_close(_ctx);
    modbus_free(_ctx);
}

bool RawLink::read_registers(int address, int count)
{
    uint16_t regs[MODBUS_MAX_READ_REGISTERS];
    return modbus_read_registers(_ctx, address, count, regs) == count;
}

bool RawLink::write_registers(int address, int count)
{
    // The caller keeps count within MODBUS_MAX_WRITE_REGISTERS, as the loop fills the array by it.
    uint16_t regs[MODBUS_MAX_WRITE_REGISTERS];
    for (int i = 0; i < count; ++i)
        regs[i] = static_cast<uint16_t>(address + i);
    return modbus_write_registers(_ctx, address, count, regs) == count;
}

bool read_counts(int argc, char** argv, int* n, int* rounds)
{
    if (argc > 3)
        return false;
    bool ok = true;
    if (argc > 1)
        *n = QString::fromLocal8Bit(argv[1]).toInt(&ok);
    if (ok && argc > 2)
        *rounds = QString::fromLocal8Bit(argv[2]).toInt(&ok);
    // The defaults pass through the same check as given values.
    return ok && *n >= 1 && *rounds >= 1;
}

double process_cpu_seconds()
{
    // This clock adds up the time of all threads, so a client's helper threads count too.
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Quartiles quartiles(std::vector<double> values)
{
    Quartiles q;
    if (values.empty())
        return q;
    std::sort(values.begin(), values.end());
    // Linear interpolation between the closest ranks.
    const auto at = [&values](double p) {
        // For 1, 2, 3, 4 and p = 0.25, pos is 0.75 and the result 1 + (2 - 1) * 0.75 = 1.75. With
        // a single value, hi is held at index 0.
        const double pos = p * static_cast<double>(values.size() - 1);
        const auto lo = static_cast<size_t>(pos);
        const size_t hi = std::min(lo + 1, values.size() - 1);
        return values[lo] + (values[hi] - values[lo]) * (pos - static_cast<double>(lo));
    };
    q.q1 = at(0.25);
    q.median = at(0.5);
    q.q3 = at(0.75);
    return q;
}

QString fixed(double value, int decimals)
{
    return QString::number(value, 'f', decimals);
}

QString ratio_text(const Quartiles& q)
{
    return QStringLiteral("%1 (q1 %2, q3 %3)").arg(fixed(q.median, 2), fixed(q.q1, 2), fixed(q.q3, 2));
}

}  // namespace bench
