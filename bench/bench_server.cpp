// The server side of the benches, in a process of its own so that the master's timing does
// not share a process, an allocator or a CPU with it.
//
//   bench_server sim|logged|raw tcp|rtu_over_tcp [cpu]
//
// sim:    the simulator's own server run (ServerWorker over a SimDatastore of the simulator's
//         sizes, its reads counted as the window counts them), without the window.
// logged: the server the simulator runs (ModbusServer over the store of a SimDatastore of the
//         same sizes), which tells what it was asked: a line "log <ms>" on its standard input
//         makes it print "seen <n>" after that many milliseconds, then one line
//         "<microseconds since the first> <function> <address> <count>" for each of the n
//         requests it got in them.
// raw:    a bare libmodbus server of the same tables' sizes: select over the clients, then
//         modbus_receive and modbus_reply.
// Each prints "port N" once it listens on 127.0.0.1 and serves until its standard input
// closes.

#include "bench/bench_support.h"
#include "platform/net_socket.h"
#include "tools/panel_slave_simulator_datastore.h"

#include <QCoreApplication>

#include <modbus/modbus.h>

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

void say_port(int port)
{
    std::printf("port %d\n", port);
    std::fflush(stdout);
}

// A port that was free a moment ago, for a server that binds by number.
int free_port()
{
    int port = 0;
    QString error;
    const int fd = tcp_listen(QStringLiteral("127.0.0.1"), 0, &port, &error);
    if (fd < 0)
        return 0;
    ::close(fd);
    return port;
}

int serve_sim(bench::Transport transport)
{
    SimConnParams params;
    params.mode = QString::fromLatin1(bench::transport_arg(transport));
    params.host = QStringLiteral("127.0.0.1");
    params.port = free_port();
    params.device_id = bench::UNIT_ID;
    auto datastore = std::make_shared<SimDatastore>(NUM_REGS_BIT, NUM_REGS_REG, bench::UNIT_ID);
    datastore->server_reading = true;
    ServerWorker worker(datastore, params);
    datastore->on_access = [&worker] { worker.count_read(); };
    QObject::connect(&worker, &ServerWorker::started, [&params] { say_port(params.port); });
    QObject::connect(&worker, &ServerWorker::error, [](const QString& text) {
        std::printf("error %s\n", qPrintable(text));
        std::fflush(stdout);
    });
    std::thread watcher([&worker] {
        char sink[64];
        while (::read(STDIN_FILENO, sink, sizeof sink) > 0) {
        }
        worker.stop();
    });
    worker.run();
    watcher.join();
    return 0;
}

// The requests of a time window, as the server decoded them.
class RequestLog {
public:
    void note(const ModbusRequestInfo& request)
    {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard guard(_mutex);
        if (recording_)
            seen_.push_back({now, request.function, request.address, request.count});
    }
    void record_for(int ms)
    {
        {
            std::lock_guard guard(_mutex);
            seen_.clear();
            recording_ = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        std::lock_guard guard(_mutex);
        recording_ = false;
        std::printf("seen %zu\n", seen_.size());
        for (const Seen& request : seen_) {
            const auto since = std::chrono::duration_cast<std::chrono::microseconds>(request.at - seen_.front().at);
            std::printf("%lld %d %d %d\n", static_cast<long long>(since.count()), request.function, request.address,
                        request.count);
        }
        std::fflush(stdout);
    }

private:
    struct Seen {
        std::chrono::steady_clock::time_point at;
        int function;
        int address;
        int count;
    };
    std::mutex _mutex;
    bool recording_ = false;
    std::vector<Seen> seen_;
};

int serve_logged(bench::Transport transport)
{
    const auto datastore = std::make_shared<SimDatastore>(NUM_REGS_BIT, NUM_REGS_REG, bench::UNIT_ID);
    ModbusServerConfig config;
    config.kind = transport == bench::Transport::tcp ? ModbusServerConfig::Kind::tcp
                                                     : ModbusServerConfig::Kind::rtu_over_tcp;
    config.host = QStringLiteral("127.0.0.1");
    config.port = 0;
    config.unit_id = bench::UNIT_ID;
    ModbusServer server(config, datastore->server_context());
    RequestLog log;
    server.request_hook = [&log](const ModbusRequestInfo& request) {
        log.note(request);
        return ModbusRequestAction{};
    };
    server.on_table_read = [datastore](const ModbusRequestInfo&) { datastore->note_server_read(); };
    QString error;
    if (!server.listen(&error)) {
        std::printf("error %s\n", qPrintable(error));
        return 1;
    }
    say_port(server.bound_port());
    std::thread serving([&server] { server.serve(); });
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        int ms = 0;
        if (std::sscanf(line, "log %d", &ms) == 1 && ms > 0)
            log.record_for(ms);
    }
    server.stop();
    serving.join();
    return 0;
}

int serve_raw(bench::Transport transport)
{
    int port = 0;
    QString error;
    const int listener = tcp_listen(QStringLiteral("127.0.0.1"), 0, &port, &error);
    if (listener < 0) {
        std::printf("error %s\n", qPrintable(error));
        return 1;
    }
    modbus_t* ctx = transport == bench::Transport::tcp ? modbus_new_tcp("127.0.0.1", port)
                                                       : modbus_new_rtu("rtu-over-tcp", 19200, 'N', 8, 1);
    modbus_mapping_t* map = modbus_mapping_new(NUM_REGS_BIT, NUM_REGS_BIT, NUM_REGS_REG, NUM_REGS_REG);
    if (!ctx || !map) {
        std::printf("error no libmodbus context\n");
        return 1;
    }
    modbus_set_slave(ctx, bench::UNIT_ID);
    ignore_sigpipe();
    say_port(port);

    std::vector<int> clients;
    uint8_t query[MODBUS_MAX_ADU_LENGTH];
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(STDIN_FILENO, &readable);
        FD_SET(listener, &readable);
        int top = std::max(STDIN_FILENO, listener);
        for (int fd : clients) {
            FD_SET(fd, &readable);
            top = std::max(top, fd);
        }
        if (select(top + 1, &readable, nullptr, nullptr, nullptr) < 0)
            continue;
        if (FD_ISSET(STDIN_FILENO, &readable)) {
            char sink[64];
            if (::read(STDIN_FILENO, sink, sizeof sink) <= 0)
                break;
        }
        if (FD_ISSET(listener, &readable)) {
            QString address;
            int peer = 0;
            const int fd = tcp_accept(listener, &address, &peer);
            if (fd >= 0) {
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // libmodbus waits by itself
                clients.push_back(fd);
            }
        }
        for (auto it = clients.begin(); it != clients.end();) {
            if (!FD_ISSET(*it, &readable)) {
                ++it;
                continue;
            }
            modbus_set_socket(ctx, *it);
            const int rc = modbus_receive(ctx, query);
            if (rc > 0)
                modbus_reply(ctx, query, rc, map);
            if (rc < 0) {
                ::close(*it);
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (int fd : clients)
        ::close(fd);
    modbus_set_socket(ctx, -1);
    modbus_free(ctx);
    modbus_mapping_free(map);
    ::close(listener);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const bool sim = argc >= 3 && std::strcmp(argv[1], "sim") == 0;
    const bool logged = argc >= 3 && std::strcmp(argv[1], "logged") == 0;
    const bool raw = argc >= 3 && std::strcmp(argv[1], "raw") == 0;
    const bool tcp = argc >= 3 && std::strcmp(argv[2], "tcp") == 0;
    const bool rtu = argc >= 3 && std::strcmp(argv[2], "rtu_over_tcp") == 0;
    if (!(sim || logged || raw) || !(tcp || rtu) || argc > 4) {
        std::fprintf(stderr, "usage: bench_server sim|logged|raw tcp|rtu_over_tcp [cpu]\n");
        return 2;
    }
    if (argc == 4 && !bench::pin_to_cpu(std::atoi(argv[3])))
        std::fprintf(stderr, "bench_server: cannot pin to CPU %s; running unpinned\n", argv[3]);
    const bench::Transport transport = tcp ? bench::Transport::tcp : bench::Transport::rtu_over_tcp;
    if (logged)
        return serve_logged(transport);
    return sim ? serve_sim(transport) : serve_raw(transport);
}
