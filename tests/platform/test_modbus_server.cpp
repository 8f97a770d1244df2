// The Modbus server: its tables, what it answers and to whom, what it reports, how it stops.

#include "platform/modbus_frames.h"
#include "platform/modbus_server.h"
#include "platform/net_socket.h"
#include "tests/support/fake_device.h"
#include "tests/support/wait_limit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

using Kind = FakeDevice::Kind;
using Status = ModbusReply::Status;

Q_DECLARE_METATYPE(FakeDevice::Kind)

namespace {

// Whether a socket this process holds listens on TCP `port`: the kernel's table of TCP sockets,
// matched by inode against this process's open descriptors.
bool this_process_listens_on(int port) {
    QSet<QString> mine;
    for (const QFileInfo& fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = fd.symLinkTarget().section(QLatin1Char('/'), -1);
        if (target.startsWith(QLatin1String("socket:[")))
            mine.insert(target.mid(8).chopped(1));
    }
    const QString listening = QStringLiteral("0A");
    for (const QString& table : {QStringLiteral("/proc/net/tcp"), QStringLiteral("/proc/net/tcp6")}) {
        QFile file(table);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine();  // the heading
        while (!file.atEnd()) {
            const QStringList fields = QString::fromLatin1(file.readLine()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (fields.size() < 10 || fields[3] != listening)
                continue;
            if (fields[1].section(QLatin1Char(':'), 1).toInt(nullptr, 16) == port && mine.contains(fields[9]))
                return true;
        }
    }
    return false;
}

QByteArray bytes(std::initializer_list<int> list)
{
    QByteArray out;
    for (int b : list)
        out.append(static_cast<char>(b));
    return out;
}

QByteArray be16(int v)
{
    return bytes({(v >> 8) & 0xFF, v & 0xFF});
}

// A Modbus master that sends whatever bytes a test gives it, over TCP or RTU-over-TCP framing.
class RawPeer {
public:
    RawPeer(bool rtu, int port) : rtu_(rtu)
    {
        socket_.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
        socket_.waitForConnected(ORDINARY_WAIT_MS);
    }

    bool connected() const { return socket_.state() == QAbstractSocket::ConnectedState; }
    int local_port() const { return socket_.localPort(); }
    QTcpSocket& socket() { return socket_; }

    // The frame carrying `pdu` for `unit`: an MBAP header, or the unit in front and the CRC behind.
    QByteArray frame(int unit, const QByteArray& pdu)
    {
        if (rtu_) {
            QByteArray f = bytes({unit}) + pdu;
            const uint16_t crc = modbus_crc16(reinterpret_cast<const uint8_t*>(f.constData()),
                                              static_cast<size_t>(f.size()));
            return f + bytes({crc & 0xFF, crc >> 8});
        }
        ++tid_;
        return be16(tid_) + be16(0) + be16(static_cast<int>(pdu.size()) + 1) + bytes({unit}) + pdu;
    }

    void send_raw(const QByteArray& raw)
    {
        socket_.write(raw);
        socket_.waitForBytesWritten(ORDINARY_WAIT_MS);
    }
    void send(int unit, const QByteArray& pdu) { send_raw(frame(unit, pdu)); }

    // The PDU of the next answer; empty when none came within the time.
    QByteArray answer(int timeout_ms = ORDINARY_WAIT_MS) {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            const int total = answer_length();
            if (total > 0 && buffer_.size() >= total) {
                const QByteArray adu = buffer_.left(total);
                buffer_.remove(0, total);
                return rtu_ ? adu.mid(1, total - 3) : adu.mid(7);
            }
            const int left = timeout_ms - static_cast<int>(clock.elapsed());
            if (left <= 0 || !socket_.waitForReadyRead(left))
                return {};
            buffer_ += socket_.readAll();
        }
    }

private:
    int answer_length() const
    {
        const auto at = [this](int i) { return static_cast<quint8>(buffer_[i]); };
        if (!rtu_)
            return buffer_.size() < 6 ? 0 : 6 + ((at(4) << 8) | at(5));
        if (buffer_.size() < 3)
            return 0;
        const int fc = at(1);
        if (fc & 0x80)
            return 5;
        if (fc >= 1 && fc <= 4)
            return 5 + at(2);
        return 8;
    }

    bool rtu_;
    int tid_ = 0;
    QTcpSocket socket_;
    QByteArray buffer_;
};

// What a server reported, gathered from its serving thread.
struct Reports {
    std::mutex mutex;
    QVector<QPair<QString, int>> connected;
    QVector<QPair<QString, int>> lost;
    QVector<ModbusRequestInfo> reads;

    void hook_up(ModbusServer& server)
    {
        server.on_client_connected = [this](const QString& a, int p) {
            std::lock_guard lock(mutex);
            connected.append({a, p});
        };
        server.on_client_lost = [this](const QString& a, int p) {
            std::lock_guard lock(mutex);
            lost.append({a, p});
        };
        server.on_table_read = [this](const ModbusRequestInfo& info) {
            std::lock_guard lock(mutex);
            reads.append(info);
        };
    }
    int connected_count() { std::lock_guard lock(mutex); return static_cast<int>(connected.size()); }
    int lost_count() { std::lock_guard lock(mutex); return static_cast<int>(lost.size()); }
    int read_count() { std::lock_guard lock(mutex); return static_cast<int>(reads.size()); }
};

ModbusServerConfig loopback_config(Kind kind)
{
    ModbusServerConfig config;
    config.kind = kind == Kind::tcp ? ModbusServerConfig::Kind::tcp : ModbusServerConfig::Kind::rtu_over_tcp;
    config.host = QStringLiteral("127.0.0.1");
    config.port = 0;
    config.unit_id = 1;
    return config;
}

struct Snapshot {
    QVector<int> tables[4];
    bool operator==(const Snapshot& o) const
    {
        return std::equal(std::begin(tables), std::end(tables), std::begin(o.tables));
    }
};

Snapshot snapshot(const ModbusTableStore& store)
{
    Snapshot s;
    int i = 0;
    for (ModbusTable t : {ModbusTable::coils, ModbusTable::discrete_inputs, ModbusTable::holding_registers,
                          ModbusTable::input_registers})
        s.tables[i++] = store.get_values(t, 0, store.size(t));
    return s;
}

// One malformed, misaddressed or otherwise unusable request; never a good write for unit 1.
QByteArray bad_frame(QRandomGenerator& rng, RawPeer& peer, bool rtu, bool* reconnect)
{
    const auto r = [&rng](int lo, int hi) { return static_cast<int>(rng.bounded(lo, hi + 1)); };
    const auto random_bytes = [&](int n) {
        QByteArray b;
        for (int i = 0; i < n; ++i)
            b.append(static_cast<char>(r(0, 255)));
        return b;
    };
    static const int FUNCTIONS[] = {1, 2, 3, 4, 5, 6, 15, 16};
    const int fc = FUNCTIONS[r(0, 7)];
    const int address = r(0, 65535);
    switch (r(0, 7)) {
    case 0:
        *reconnect = !rtu;  // no TCP framing can follow garbage
        return random_bytes(r(1, 40));
    case 1:  // a good request, for another unit or as a broadcast
        return peer.frame(r(0, 1) ? 0 : r(2, 247),
                          bytes({fc}) + be16(address) + be16(r(1, 10))
                              + (fc >= 15 ? bytes({r(1, 2) * (fc == 16 ? 2 : 1)}) + random_bytes(4) : QByteArray()));
    case 2:  // a read of no values, or of too many
        return peer.frame(1, bytes({r(1, 4)}) + be16(address) + be16(r(0, 1) ? 0 : r(2001, 65535)));
    case 3:  // a register write whose byte count disagrees with its quantity
        return peer.frame(1, bytes({16}) + be16(address) + be16(2) + bytes({3}) + random_bytes(3));
    case 4: {  // a coil write with a value that is neither ON nor OFF
        int value = r(1, 0xFEFF);
        return peer.frame(1, bytes({5}) + be16(address) + be16(value));
    }
    case 5: {  // a function the device does not serve
        int f = r(7, 127);
        if (f == 15 || f == 16)
            f = 8;
        return peer.frame(1, bytes({f}) + random_bytes(r(0, 12)));
    }
    case 6: {  // a good write, damaged in transit
        QByteArray f = peer.frame(1, bytes({6}) + be16(address) + be16(r(0, 65535)));
        if (rtu) {
            f[f.size() - 1] = static_cast<char>(f[f.size() - 1] ^ 0x5A);
        } else {
            f.chop(1);  // the PDU is one byte short of its length field
            *reconnect = true;
        }
        return f;
    }
    default: {  // the first part of a good write; the rest never comes
        const QByteArray f = peer.frame(1, bytes({16}) + be16(address) + be16(1) + bytes({2}) + be16(r(0, 65535)));
        if (!rtu)
            *reconnect = true;
        return f.left(r(1, static_cast<int>(f.size()) - 1));
    }
    }
}

// The command-line switch that makes this executable a process holding a serial fake device
// until it is killed.
constexpr char HOLD_SERIAL_DEVICE[] = "--hold-serial-device";

int hold_serial_device(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    FakeDevice device(Kind::rtu_serial);
    // socat's pid, then the folder of the pty links, which a killed process cannot remove.
    std::printf("%lld %s\n", static_cast<long long>(device.is_running() ? device.helper_pid() : 0),
                qPrintable(QFileInfo(device.serial_port()).path()));
    std::fflush(stdout);
    for (;;)
        ::pause();
}

// Running and not a zombie (a container's first process may never reap one).
bool process_alive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && line.mid(close + 2, 1) != "Z";
}

}  // namespace

class TestModbusServer : public QObject {
    Q_OBJECT

private:
    static void add_tcp_kinds()
    {
        QTest::addColumn<Kind>("kind");
        QTest::newRow("tcp") << Kind::tcp;
        QTest::newRow("rtu_over_tcp") << Kind::rtu_over_tcp;
    }

private slots:
    void table_store_keeps_to_its_sizes()
    {
        ModbusTableStore store(65000, 128000);
        QCOMPARE(store.size(ModbusTable::coils), 65000);
        QCOMPARE(store.size(ModbusTable::input_registers), 128000);
        QVERIFY(store.set_value(ModbusTable::coils, 64999, 7));
        QCOMPARE(store.get_values(ModbusTable::coils, 64999, 10), QVector<int>{1});
        QVERIFY(store.get_values(ModbusTable::coils, 65000, 1).isEmpty());
        QVERIFY(store.get_values(ModbusTable::coils, -1, 2).isEmpty());
        QVERIFY(store.get_values(ModbusTable::coils, 0, 0).isEmpty());
        QCOMPARE(store.get_values(ModbusTable::holding_registers, 127990, 20).size(), 10);

        // Beyond the protocol's addresses a register is still kept.
        QVERIFY(store.set_value(ModbusTable::holding_registers, 100000, 65535));
        QCOMPARE(store.get_values(ModbusTable::holding_registers, 100000, 1), QVector<int>{65535});

        QVERIFY(!store.set_value(ModbusTable::holding_registers, 5, 65536));
        QVERIFY(!store.set_value(ModbusTable::input_registers, 5, -1));
        QVERIFY(!store.set_value(ModbusTable::discrete_inputs, 65000, 1));
        QVERIFY(!store.set_values(ModbusTable::holding_registers, 127999, {1, 2}));
        QVERIFY(!store.set_values(ModbusTable::holding_registers, 0, {1, 70000}));
        QCOMPARE(store.get_values(ModbusTable::holding_registers, 0, 2), (QVector<int>{0, 0}));

        store.clear();
        QCOMPARE(store.get_values(ModbusTable::coils, 64999, 1), QVector<int>{0});
        QCOMPARE(store.get_values(ModbusTable::holding_registers, 100000, 1), QVector<int>{0});
    }

    // Requests for another unit and broadcasts get no answer and change nothing: the answer that
    // follows them belongs to the read sent after them.
    void answers_only_its_own_unit_data() { add_tcp_kinds(); }
    void answers_only_its_own_unit()
    {
        QFETCH(Kind, kind);
        FakeDevice device(kind, 1);
        QVERIFY(device.is_running());
        RawPeer peer(kind != Kind::tcp, device.port());
        QVERIFY(peer.connected());

        peer.send(2, bytes({6}) + be16(5) + be16(77));
        peer.send(0, bytes({6}) + be16(6) + be16(88));
        peer.send(0, bytes({16}) + be16(7) + be16(1) + bytes({2}) + be16(99));
        peer.send(1, bytes({3}) + be16(5) + be16(3));
        QCOMPARE(peer.answer(), bytes({3, 6, 0, 0, 0, 0, 0, 0}));
        QCOMPARE(device.holding_registers(5, 3), (QVector<int>{0, 0, 0}));
        QCOMPARE(device.requests().size(), 1);
        QTRY_COMPARE(device.answers_sent(), 1);

        // The real client sees a device that does not answer for unit 2.
        auto client = device.make_client(0.1);
        QVERIFY(client->connect());
        QCOMPARE(client->read_coils(0, 1, 2).status, Status::no_response);
        QCOMPARE(client->read_coils(0, 1, 1).status, Status::ok);
    }

    // Quantity, byte count and address are checked before any table is touched, and answered
    // with the exception a real device gives.
    void refuses_bad_requests_as_a_device_does_data() { add_tcp_kinds(); }
    void refuses_bad_requests_as_a_device_does()
    {
        QFETCH(Kind, kind);
        auto store = std::make_shared<ModbusTableStore>(100, 100);
        ModbusServer server(loopback_config(kind), store);
        Reports reports;
        reports.hook_up(server);
        QString error;
        QVERIFY2(server.listen(&error), qPrintable(error));
        ServerThread serving(server);
        RawPeer peer(kind != Kind::tcp, server.bound_port());
        QVERIFY(peer.connected());

        const QVector<QPair<QByteArray, QByteArray>> cases = {
            {bytes({3}) + be16(95) + be16(10), bytes({0x83, 2})},
            {bytes({4}) + be16(0) + be16(0), bytes({0x84, 3})},
            {bytes({3}) + be16(0) + be16(126), bytes({0x83, 3})},
            {bytes({1}) + be16(0) + be16(2001), bytes({0x81, 3})},
            {bytes({2}) + be16(99) + be16(2), bytes({0x82, 2})},
            {bytes({5}) + be16(5) + be16(0x1234), bytes({0x85, 3})},
            {bytes({5}) + be16(100) + be16(0xFF00), bytes({0x85, 2})},
            {bytes({6}) + be16(100) + be16(1), bytes({0x86, 2})},
            {bytes({16}) + be16(0) + be16(2) + bytes({3, 1, 2, 3}), bytes({0x90, 3})},
            {bytes({16}) + be16(0) + be16(124) + bytes({0}), bytes({0x90, 3})},
            {bytes({16}) + be16(99) + be16(2) + bytes({4, 0, 1, 0, 2}), bytes({0x90, 2})},
            {bytes({15}) + be16(0) + be16(9) + bytes({1, 0xFF}), bytes({0x8F, 3})},
            {bytes({15}) + be16(95) + be16(9) + bytes({2, 0xFF, 1}), bytes({0x8F, 2})},
            {bytes({0x2B, 0x0E, 1, 0}), bytes({0xAB, 1})},
            {bytes({7}), bytes({0x87, 1})},
            {bytes({3}) + be16(98) + be16(2), bytes({3, 4, 0, 0, 0, 0})},
        };
        for (const auto& [request, expected] : cases) {
            peer.send(1, request);
            QCOMPARE(peer.answer(), expected);
        }
        // No function code at all, or an exception answer's code: nothing to answer.
        peer.send(1, bytes({0x83, 2}));
        peer.send(1, bytes({0}));
        peer.send(1, bytes({3}) + be16(0) + be16(1));
        QCOMPARE(peer.answer(), bytes({3, 2, 0, 0}));
        if (kind == Kind::tcp) {
            // A PDU longer than its function allows.
            peer.send(1, bytes({6}) + be16(1) + be16(1) + bytes({0}));
            QCOMPARE(peer.answer(), bytes({0x86, 3}));
        }
        QVERIFY(snapshot(*store) == snapshot(ModbusTableStore(100, 100)));
        QCOMPARE(reports.read_count(), 2);  // only the good reads reached a table
    }

    // Protocol addresses end at 65535; table entries beyond them are no device's registers.
    void requests_past_the_last_address_are_refused()
    {
        auto store = std::make_shared<ModbusTableStore>(65000, 128000);
        QVERIFY(store->set_values(ModbusTable::holding_registers, 65534, {11, 22, 33}));
        ModbusServer server(loopback_config(Kind::tcp), store);
        QString error;
        QVERIFY(server.listen(&error));
        ServerThread serving(server);
        RawPeer peer(false, server.bound_port());
        QVERIFY(peer.connected());

        const QVector<QPair<QByteArray, QByteArray>> cases = {
            {bytes({3}) + be16(65535) + be16(2), bytes({0x83, 2})},
            {bytes({16}) + be16(65530) + be16(10) + bytes({20}) + QByteArray(20, 1), bytes({0x90, 2})},
            {bytes({3}) + be16(65534) + be16(2), bytes({3, 4, 0, 11, 0, 22})},
            {bytes({6}) + be16(65535) + be16(5), bytes({6, 0xFF, 0xFF, 0, 5})},
        };
        for (const auto& [request, expected] : cases) {
            peer.send(1, request);
            QCOMPARE(peer.answer(), expected);
        }
        QCOMPARE(store->get_values(ModbusTable::holding_registers, 65530, 7), (QVector<int>{0, 0, 0, 0, 11, 5, 33}));
    }

    // RTU frames carry no length of their own: stray bytes before a request, or a request of a
    // function the device does not serve, must not take the good request that follows with them.
    void rtu_framing_keeps_requests_after_stray_bytes()
    {
        FakeDevice device(Kind::rtu_over_tcp, 1);
        QVERIFY(device.is_running());
        QVERIFY(device.set_holding_registers(0, {0x1234}));
        RawPeer peer(true, device.port());
        QVERIFY(peer.connected());
        const QByteArray read = peer.frame(1, bytes({3}) + be16(0) + be16(1));

        // Four stray bytes whose CRC, taken over them and the request, happens to match.
        peer.send_raw(bytes({7, 0x41, 0x94, 0xA5}) + read);
        QCOMPARE(peer.answer(), bytes({3, 2, 0x12, 0x34}));
        // An unserved function right before a served one: each is its own frame.
        peer.send_raw(peer.frame(1, bytes({0x2B, 0x0E, 1, 0})) + read);
        QCOMPARE(peer.answer(), bytes({0xAB, 1}));
        QCOMPARE(peer.answer(), bytes({3, 2, 0x12, 0x34}));
        // Stray bytes with no request behind them end at the silence; the next request is served.
        // The pause is the silence on the line, longer than the server's 100 ms, which the server
        // times on its own clock; it asserts nothing. A starved server that reads the bytes and the
        // request at once drops the bytes all the same, as in the case above.
        peer.send_raw(bytes({9, 0x55, 1, 2, 3}));
        QTest::qWait(250);
        peer.send_raw(read);
        QCOMPARE(peer.answer(), bytes({3, 2, 0x12, 0x34}));
    }

    // Modbus TCP allows many requests in flight: however many come in one write, each is
    // answered, in order.
    void pipelined_requests_are_all_answered_data() { add_tcp_kinds(); }
    void pipelined_requests_are_all_answered()
    {
        QFETCH(Kind, kind);
        FakeDevice device(kind, 1);
        QVERIFY(device.is_running());
        RawPeer peer(kind != Kind::tcp, device.port());
        QVERIFY(peer.connected());
        constexpr int REQUESTS = 300;
        QByteArray burst;
        for (int i = 0; i < REQUESTS; ++i)
            burst += peer.frame(1, bytes({6}) + be16(i) + be16(i + 1000));
        peer.send_raw(burst);
        for (int i = 0; i < REQUESTS; ++i)
            QCOMPARE(peer.answer(), bytes({6}) + be16(i) + be16(i + 1000));
        QCOMPARE(device.holding_registers(REQUESTS - 1, 1), QVector<int>{REQUESTS - 1 + 1000});
    }

    // A master that streams requests and never reads its answers is held back by the kernel;
    // the other masters of the server are served all the while.
    void a_master_that_reads_nothing_stalls_no_other_data() { add_tcp_kinds(); }
    void a_master_that_reads_nothing_stalls_no_other()
    {
        QFETCH(Kind, kind);
        ModbusServer server(loopback_config(kind), std::make_shared<ModbusTableStore>(100, 100));
        QString error;
        QVERIFY(server.listen(&error));
        ServerThread serving(server);

        RawPeer framer(kind != Kind::tcp, server.bound_port());
        QByteArray block;
        for (int i = 0; i < 1000; ++i)
            block += framer.frame(1, bytes({3}) + be16(0) + be16(10));
        std::atomic_bool stop{false};
        std::atomic_bool streaming{false};
        std::thread streamer([&] {
            QString why;
            const int fd = tcp_connect(QStringLiteral("127.0.0.1"), server.bound_port(), 2.0, &why);
            if (fd < 0)
                return;
            while (!stop) {
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, 20) > 0 && ::send(fd, block.constData(), size_t(block.size()), MSG_NOSIGNAL) > 0)
                    streaming = true;
            }
            ::close(fd);
        });
        QTRY_VERIFY(streaming.load());

        auto client = kind == Kind::tcp ? make_tcp_client(QStringLiteral("127.0.0.1"), server.bound_port(), 1.0)
                                        : make_rtu_over_tcp_client(QStringLiteral("127.0.0.1"), server.bound_port(), 1.0);
        QVERIFY(client->connect());
        for (int i = 0; i < 200; ++i) {
            const ModbusReply r = client->write_register(1, i, 1);
            QVERIFY2(r.status == Status::ok, qPrintable(QStringLiteral("request %1: %2").arg(i).arg(r.error)));
        }
        stop = true;
        streamer.join();
    }

    void reports_clients_and_reads_and_serves_them_together()
    {
        auto store = std::make_shared<ModbusTableStore>(100, 100);
        QVERIFY(store->set_values(ModbusTable::input_registers, 10, {5, 6}));
        ModbusServer server(loopback_config(Kind::tcp), store);
        Reports reports;
        reports.hook_up(server);
        QString error;
        QVERIFY(server.listen(&error));
        ServerThread serving(server);

        auto first = std::make_unique<RawPeer>(false, server.bound_port());
        RawPeer second(false, server.bound_port());
        QVERIFY(first->connected() && second.connected());
        const int first_port = first->local_port();
        QTRY_COMPARE(reports.connected_count(), 2);

        first->send(1, bytes({4}) + be16(10) + be16(2));
        second.send(1, bytes({4}) + be16(11) + be16(1));
        second.send(1, bytes({6}) + be16(0) + be16(9));
        QCOMPARE(second.answer(), bytes({4, 2, 0, 6}));
        QCOMPARE(second.answer(), bytes({6, 0, 0, 0, 9}));
        QCOMPARE(first->answer(), bytes({4, 4, 0, 5, 0, 6}));
        QCOMPARE(reports.read_count(), 2);  // the write is no read
        {
            std::lock_guard lock(reports.mutex);
            QCOMPARE(reports.reads[0].function, 4);
            QCOMPARE(reports.reads[0].address, 10);
            QCOMPARE(reports.reads[0].count, 2);
            QVERIFY(reports.connected.contains(qMakePair(QStringLiteral("127.0.0.1"), first_port)));
        }

        first.reset();
        QTRY_COMPARE(reports.lost_count(), 1);
        {
            std::lock_guard lock(reports.mutex);
            QCOMPARE(reports.lost[0], qMakePair(QStringLiteral("127.0.0.1"), first_port));
        }
        second.send(1, bytes({3}) + be16(0) + be16(1));
        QCOMPARE(second.answer(), bytes({3, 2, 0, 9}));
    }

    void request_hook_decides_data() { add_tcp_kinds(); }
    void request_hook_decides()
    {
        QFETCH(Kind, kind);
        auto store = std::make_shared<ModbusTableStore>(100, 100);
        ModbusServer server(loopback_config(kind), store);
        server.request_hook = [](const ModbusRequestInfo& info) {
            ModbusRequestAction action;
            if (info.address == 1)
                action.kind = ModbusRequestAction::Kind::ignore;
            if (info.address == 2) {
                action.kind = ModbusRequestAction::Kind::exception;
                action.exception_code = 99;  // no such code: the device reports a failure
            }
            if (info.address == 3)
                action.kind = ModbusRequestAction::Kind::drop_connection;
            return action;
        };
        QString error;
        QVERIFY(server.listen(&error));
        ServerThread serving(server);
        RawPeer peer(kind != Kind::tcp, server.bound_port());

        peer.send(1, bytes({6}) + be16(1) + be16(11));
        peer.send(1, bytes({6}) + be16(2) + be16(22));
        QCOMPARE(peer.answer(), bytes({0x86, 4}));
        QCOMPARE(store->get_values(ModbusTable::holding_registers, 1, 2), (QVector<int>{0, 0}));

        // A connection dropped under a request leaves the client failed and closed.
        auto client = kind == Kind::tcp ? make_tcp_client(QStringLiteral("127.0.0.1"), server.bound_port(), 1.0)
                                        : make_rtu_over_tcp_client(QStringLiteral("127.0.0.1"), server.bound_port(), 1.0);
        QVERIFY(client->connect());
        const ModbusReply r = client->write_register(3, 33, 1);
        QCOMPARE(r.status, Status::failed);
        QVERIFY(!client->is_open());
        QCOMPARE(store->get_values(ModbusTable::holding_registers, 3, 1), QVector<int>{0});
    }

    // Random and broken frames neither crash the server nor change a table, and it goes on serving.
    void survives_random_frames_data() { add_tcp_kinds(); }
    void survives_random_frames()
    {
        QFETCH(Kind, kind);
        const bool rtu = kind != Kind::tcp;
        FakeDevice device(kind, 1);
        QVERIFY(device.is_running());
        QVector<int> pattern;
        QVector<bool> bits;
        for (int i = 0; i < 2000; ++i) {
            pattern.append((i * 31) & 0xFFFF);
            bits.append(i % 3 == 0);
        }
        QVERIFY(device.set_holding_registers(0, pattern));
        QVERIFY(device.set_input_registers(0, pattern));
        QVERIFY(device.set_coils(0, bits));
        const Snapshot before = snapshot(*device.store());

        // A well-behaved master stays connected throughout.
        auto steady = device.make_client(1.0);
        QVERIFY(steady->connect());

        QRandomGenerator rng(20240611);
        auto peer = std::make_unique<RawPeer>(rtu, device.port());
        for (int i = 0; i < 500; ++i) {
            if (!peer->connected()) {
                peer = std::make_unique<RawPeer>(rtu, device.port());
                QVERIFY(peer->connected());
            }
            bool reconnect = false;
            peer->send_raw(bad_frame(rng, *peer, rtu, &reconnect));
            peer->socket().readAll();
            if (reconnect)
                peer = std::make_unique<RawPeer>(rtu, device.port());
        }
        peer.reset();

        const ModbusReply r = steady->read_holding_registers(100, 50, 1);
        QVERIFY2(r.status == Status::ok, qPrintable(r.error));
        for (int k = 0; k < 50; ++k)
            QCOMPARE(int(r.registers[k]), pattern[100 + k]);
        QVERIFY(snapshot(*device.store()) == before);
        // The server counts an answer once it is on the wire, after the client may have read it.
        QTRY_VERIFY(device.answers_sent() > 0);
        auto fresh = device.make_client(1.0);
        QVERIFY(fresh->connect());
        QCOMPARE(fresh->read_coils(0, 3, 1).bits, (QVector<bool>{true, false, false}));
    }

    void fake_device_presets_a_module()
    {
        FakeDevice device(Kind::tcp, 12);
        QVERIFY(device.is_running());
        device.preset_module(19, QStringLiteral("KRX-8CH"), 2, 3, 250);
        auto client = device.make_client();
        QVERIFY(client->connect());
        const ModbusReply block = client->read_input_registers(1000, 15, 12);
        QCOMPARE(block.registers.size(), 15);
        QByteArray raw;
        for (quint16 reg : block.registers)
            raw += bytes({reg & 0xFF, reg >> 8});
        QCOMPARE(raw.left(8), QByteArray("KRX-8CH\0", 8));
        QCOMPARE(raw.mid(26), bytes({19, 2, 3, 250}));
        QCOMPARE(client->read_holding_registers(100, 3, 12).registers, (QVector<quint16>{12, 9, 0}));
    }

    void stop_before_serve_is_honoured_data()
    {
        QTest::addColumn<bool>("stop_before_listen");
        QTest::newRow("before listen") << true;
        QTest::newRow("after listen") << false;
    }
    void stop_before_serve_is_honoured()
    {
        QFETCH(bool, stop_before_listen);
        ModbusServer server(loopback_config(Kind::tcp), std::make_shared<ModbusTableStore>(8, 8));
        QString error;
        if (stop_before_listen)
            server.stop();
        QVERIFY(server.listen(&error));
        const int port = server.bound_port();
        QVERIFY(this_process_listens_on(port));
        if (!stop_before_listen)
            server.stop();
        ServerThread serving(server);
        QTRY_VERIFY(serving.finished());
        // Nothing of this process listens any more. A probe by connecting could reach a server
        // of another test run in parallel that has since been given the freed port.
        QVERIFY(!this_process_listens_on(port));
    }

    void stop_with_clients_and_a_pending_answer_returns_promptly()
    {
        ModbusServer server(loopback_config(Kind::tcp), std::make_shared<ModbusTableStore>(8, 8));
        server.request_hook = [](const ModbusRequestInfo&) {
            ModbusRequestAction action;
            action.delay_ms = 60'000;
            return action;
        };
        Reports reports;
        reports.hook_up(server);
        QString error;
        QVERIFY(server.listen(&error));
        ServerThread serving(server);
        RawPeer a(false, server.bound_port());
        RawPeer b(false, server.bound_port());
        QTRY_COMPARE(reports.connected_count(), 2);
        a.send(1, bytes({3}) + be16(0) + be16(1));

        server.stop();
        QTRY_VERIFY(serving.finished());
        QTRY_COMPARE(reports.lost_count(), 2);
        QVERIFY(a.answer(1000).isEmpty());
        QCOMPARE(a.socket().state(), QAbstractSocket::UnconnectedState);
        QVERIFY(!b.socket().waitForReadyRead(1000) || b.socket().readAll().isEmpty());
        QCOMPARE(b.socket().state(), QAbstractSocket::UnconnectedState);
    }

    // A test process that dies takes the socat of its serial fake device with it.
    void serial_helper_ends_with_its_process()
    {
        QProcess holder;
        holder.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(HOLD_SERIAL_DEVICE)});
        QVERIFY(holder.waitForStarted(ORDINARY_WAIT_MS));
        // The child starts, then waits for socat to start and to make its ptys: three steps, each
        // within the ordinary limit.
        QTRY_VERIFY_WITH_TIMEOUT(holder.canReadLine(), 3 * ORDINARY_WAIT_MS);
        const QList<QByteArray> said = holder.readLine().trimmed().split(' ');
        const qint64 socat = said.value(0).toLongLong();
        const auto remove_links = qScopeGuard([&said] {
            if (said.value(1).contains("/pty-"))
                QDir(QString::fromLocal8Bit(said.value(1))).removeRecursively();
        });
        if (socat == 0 && QStandardPaths::findExecutable(QStringLiteral("socat")).isEmpty())
            QSKIP("socat is not installed");
        QVERIFY(socat > 0);
        QVERIFY(process_alive(socat));
        holder.kill();  // no destructor runs
        QVERIFY(holder.waitForFinished(ORDINARY_WAIT_MS));
        QTRY_VERIFY(!process_alive(socat));
    }

    void port_in_use_is_refused()
    {
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
        ModbusServerConfig config = loopback_config(Kind::tcp);
        config.port = holder.serverPort();
        ModbusServer server(config, std::make_shared<ModbusTableStore>(8, 8));
        QString error;
        QVERIFY(!server.listen(&error));
        QVERIFY2(error.contains(QString::number(config.port)), qPrintable(error));

        ModbusServerConfig bad_unit = loopback_config(Kind::tcp);
        bad_unit.unit_id = 0;
        ModbusServer no_unit(bad_unit, std::make_shared<ModbusTableStore>(8, 8));
        QVERIFY(!no_unit.listen(&error));

        ModbusServerConfig serial;
        serial.kind = ModbusServerConfig::Kind::rtu_serial;
        serial.serial_port = QStringLiteral("/nonexistent/ttyS9");
        ModbusServer no_port(serial, std::make_shared<ModbusTableStore>(8, 8));
        QVERIFY(!no_port.listen(&error));
        QVERIFY(error.contains(serial.serial_port));
    }
};

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], HOLD_SERIAL_DEVICE) == 0)
        return hold_serial_device(argc, argv);
    QCoreApplication app(argc, argv);
    TestModbusServer test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_modbus_server.moc"
