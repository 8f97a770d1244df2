// The Modbus client over each kind of link, against a real server.

#include "platform/modbus_client.h"
#include "platform/net_socket.h"
#include "platform/modbus_server.h"
#include "platform/serial_custom_baud.h"
#include "tests/support/fake_device.h"

#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTcpServer>
#include <QtTest>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

using Kind = FakeDevice::Kind;
using Status = ModbusReply::Status;

// Lets the device kind be a column of a test table and be fetched by QFETCH.
Q_DECLARE_METATYPE(FakeDevice::Kind)

namespace {

// For a request that expects the device's answer: longer than any scheduling delay of the
// device's thread on a busy machine, so a late answer is never read as a time-out.
constexpr double ANSWER_TIMEOUT_S = 5.0;

bool socat_available()
{
    return !QStandardPaths::findExecutable(QStringLiteral("socat")).isEmpty();
}

// How a peer skews the header of its answers.
struct HeaderSkew {
    // With every field at its default the header is correct, so `HeaderSkew{}` serves as the row
    // that must succeed.
    int unit_delta = 0;
    int tid_delta = 0;
    int length_delta = 0;  // added to the true length field
    int length = 0;        // when not 0, the length field whatever follows
};

// A Modbus TCP peer on a thread of its own that answers every FC 03 and FC 06 request
// correctly, except that it skews the header's unit id, transaction id and length: what a
// gateway that mixes up its devices, or one that miscounts, would send.
class SkewedTcpPeer {
public:
    // Port 0 lets the system pick a free port. The socket is listening before the thread starts,
    // so a client may connect as soon as the constructor returns. If listening fails, no thread is
    // started.
    explicit SkewedTcpPeer(HeaderSkew skew) : skew_(skew)
    {
        QString error;
        listener_ = tcp_listen(QStringLiteral("127.0.0.1"), 0, &port_, &error);
        if (listener_ >= 0)
            _thread = std::thread([this] { serve(); });
    }
    ~SkewedTcpPeer()
    {
        // The order matters: the flag ends the loops, the join waits for the thread to leave them,
        // and only then is the listener closed, so the thread cannot use a closed descriptor.
        stop_ = true;
        if (_thread.joinable())
            _thread.join();
        if (listener_ >= 0)
            ::close(listener_);
    }
    int port() const { return port_; }

private:
    // Waits for `fd` to be readable; false when the peer is told to stop.
    bool wait_readable(int fd)
    {
        // Polling in steps of 20 ms lets the thread notice the stop flag soon even when no data
        // comes. A poll error counts as no data and the loop tries again.
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0)
                return true;
        }
        return false;
    }
    // Serves a single connection and then ends, so a client that dropped its link and connected
    // again would get no answers.
    void serve()
    {
        if (!wait_readable(listener_))
            return;
        QString address;
        int peer_port = 0;
        const int fd = tcp_accept(listener_, &address, &peer_port);
        QByteArray in;
        // A failed accept gives a negative descriptor and skips the loop. A closed link also
        // counts as readable; the read then returns 0 and ends the loop.
        while (fd >= 0 && wait_readable(fd)) {
            char buf[512];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            in.append(buf, static_cast<int>(n));
            // TCP may split or join requests, so bytes gather in `in` until one is complete. FC 03
            // and FC 06 requests are both 12 bytes: 7 of header and 5 of function, address and
            // value.
            while (in.size() >= 12) {
                const auto at = [&in](int i) { return static_cast<quint8>(in[i]); };
                // The length field counts what follows it, the unit id and the function data. For
                // these requests it is 6, so the total is 6 + 6 = 12.
                const int total = 6 + ((at(4) << 8) | at(5));
                if (in.size() < total)
                    break;
                const int tid = ((at(0) << 8) | at(1)) + skew_.tid_delta;
                QByteArray pdu;
                if (at(7) == 3) {
                    // Every register is answered with the value 7. For a count of 2 the data is 3,
                    // 4, 0, 7, 0, 7: the function, the byte count and two registers.
                    const int count = (at(10) << 8) | at(11);
                    pdu.append(char(3)).append(char(2 * count));
                    for (int i = 0; i < count; ++i)
                        pdu.append(char(0)).append(char(7));
                } else {
                    pdu = in.mid(7, 5);  // a write echoes its request
                }
                QByteArray out;
                out.append(char((tid >> 8) & 0xFF)).append(char(tid & 0xFF)).append(char(0)).append(char(0));
                // The true length is the function data plus one byte for the unit id. A read of
                // two registers gives 6 + 1 = 7, and a length_delta of 3 turns that into 10 while
                // the bytes sent stay the same.
                const int length = skew_.length != 0 ? skew_.length : int(pdu.size()) + 1 + skew_.length_delta;
                out.append(char((length >> 8) & 0xFF)).append(char(length & 0xFF));
                out.append(char(at(6) + skew_.unit_delta)).append(pdu);
                // MSG_NOSIGNAL keeps a client that has already gone from ending the test program
                // with SIGPIPE. The result can be ignored because the next read finds the closed
                // link.
                [[maybe_unused]] const ssize_t sent = ::send(fd, out.constData(), size_t(out.size()), MSG_NOSIGNAL);
                // Takes off only the request just answered; bytes of a following one stay for the
                // next turn.
                in.remove(0, total);
            }
        }
        if (fd >= 0)
            ::close(fd);
    }

    const HeaderSkew skew_;
    int listener_ = -1;
    int port_ = 0;
    // Atomic because the destructor sets it on one thread while the peer's thread reads it.
    std::atomic_bool stop_{false};
    std::thread _thread;
};

}  // namespace

// Stands outside the unnamed namespace because the macro specialises a Qt template and has to be
// used at global scope.
Q_DECLARE_METATYPE(HeaderSkew)

// The row's device must run; a serial row is skipped only where socat is missing.
#define REQUIRE_RUNNING(device)                                                                    \
    do {                                                                                           \
        if (!(device).is_running()) {                                                              \
            if ((device).kind() == Kind::rtu_serial && !socat_available())                        \
                QSKIP("socat is not installed");                                                   \
            QFAIL(qPrintable((device).error()));                                                   \
        }                                                                                          \
    } while (0)

class TestModbusClient : public QObject {
    Q_OBJECT

private:
    // Fills the rows for the tests that run over each link. The dropped connection test leaves out
    // the serial row, since it works with the device's count of connected clients.
    static void add_kinds(bool with_serial = true)
    {
        QTest::addColumn<Kind>("kind");
        QTest::newRow("tcp") << Kind::tcp;
        QTest::newRow("rtu_over_tcp") << Kind::rtu_over_tcp;
        if (with_serial)
            QTest::newRow("rtu_serial") << Kind::rtu_serial;
    }

private slots:
    // Qt Test calls the function ending in `_data` first and then runs the test of the same name
    // once for each row.
    void round_trip_of_every_request_data() { add_kinds(); }
    void round_trip_of_every_request()
    {
        QFETCH(Kind, kind);
        FakeDevice device(kind, 7);
        REQUIRE_RUNNING(device);
        // Ten coils do not fit in one byte, so the answer has to be unpacked across a byte
        // boundary. The start address 3 shows that bits are counted from the requested address.
        QVERIFY(device.set_coils(3, {true, false, true, true, false, false, true, false, true, true}));
        QVERIFY(device.set_discrete_inputs(0, {false, true, true}));
        // 65535 would come back as -1 if registers were treated as signed.
        QVERIFY(device.set_holding_registers(100, {0, 1, 65535}));
        QVERIFY(device.set_input_registers(1000, {0x4F54, 0x1234}));

        auto client = device.make_client(ANSWER_TIMEOUT_S);
        QVERIFY2(client->connect(), qPrintable(client->last_error()));
        QVERIFY(client->is_open());
        QCOMPARE(client->has_serial_port(), kind == Kind::rtu_serial);

        ModbusReply r = client->read_coils(3, 10, 7);
        QVERIFY2(r.status == Status::ok, qPrintable(r.error));
        QCOMPARE(r.bits, (QVector<bool>{true, false, true, true, false, false, true, false, true, true}));
        r = client->read_discrete_inputs(0, 3, 7);
        QCOMPARE(r.bits, (QVector<bool>{false, true, true}));
        r = client->read_holding_registers(100, 3, 7);
        QCOMPARE(r.registers, (QVector<quint16>{0, 1, 65535}));
        r = client->read_input_registers(1000, 2, 7);
        QCOMPARE(r.registers, (QVector<quint16>{0x4F54, 0x1234}));
        QVERIFY(r.error.isEmpty());

        // The writes are checked on the device's side below, not only by their status, so an
        // answer without a stored value would be noticed.
        QCOMPARE(client->write_coil(20, true, 7).status, Status::ok);
        QCOMPARE(client->write_register(200, 65535, 7).status, Status::ok);
        QCOMPARE(client->write_coils(30, {true, true, false, true}, 7).status, Status::ok);
        QCOMPARE(client->write_registers(300, {1, 2, 40000}, 7).status, Status::ok);
        QCOMPARE(device.coils(20, 1), QVector<bool>{true});
        QCOMPARE(device.holding_registers(200, 1), QVector<int>{65535});
        QCOMPARE(device.coils(30, 4), (QVector<bool>{true, true, false, true}));
        QCOMPARE(device.holding_registers(300, 3), (QVector<int>{1, 2, 40000}));

        const QVector<ModbusRequestInfo> log = device.requests();
        // Four reads and four writes, each sent once. The log keeps their order, so index 6 is
        // write_coils and index 7 is write_registers.
        QCOMPARE(log.size(), 8);
        QCOMPARE(log[6].function, 15);
        QCOMPARE(log[6].address, 30);
        QCOMPARE(log[6].count, 4);
        QCOMPARE(log[6].unit_id, 7);
        QCOMPARE(log[6].values, (QVector<int>{1, 1, 0, 1}));
        QCOMPARE(log[7].values, (QVector<int>{1, 2, 40000}));
        // The device works on its own thread and its count may lag behind the answers the client
        // already holds, so this waits for it.
        QTRY_COMPARE(device.answers_sent(), 8);
    }

    void exception_answer_keeps_its_code_data() { add_kinds(); }
    void exception_answer_keeps_its_code()
    {
        QFETCH(Kind, kind);
        FakeDevice device(kind);
        REQUIRE_RUNNING(device);
        // Function 3 fails with code 2 at addresses 10 to 20, both included. The read of 18 to 22
        // touches that range and fails; the later read of 21 and 22 lies just past it.
        device.set_exception_for(3, 10, 20, 2);
        device.set_exception_for(6, 0, 0, 4);
        auto client = device.make_client(ANSWER_TIMEOUT_S);
        QVERIFY(client->connect());

        ModbusReply r = client->read_holding_registers(18, 5, 1);
        QCOMPARE(r.status, Status::exception);
        QCOMPARE(r.exception_code, 2);
        // An exception is a real answer from the device: it is an error, but not a raised one, and
        // the link stays open.
        QVERIFY(r.isError());
        QVERIFY(!r.raised());
        QVERIFY(r.error.contains(QLatin1String("illegal data address")));
        r = client->write_register(0, 5, 1);
        QCOMPARE(r.status, Status::exception);
        QCOMPARE(r.exception_code, 4);
        // Outside the faulty range the device answers normally.
        QCOMPARE(client->read_holding_registers(21, 2, 1).status, Status::ok);
        QVERIFY(client->is_open());
    }

    void silent_device_gives_no_response_data() { add_kinds(); }
    void silent_device_gives_no_response()
    {
        QFETCH(Kind, kind);
        FakeDevice device(kind);
        REQUIRE_RUNNING(device);
        // Silent for far longer than any scheduling delay: the caller is back before the answer
        // goes out, so it was its own time-out that ended the wait.
        device.set_delay_ms(600'000);
        auto client = device.make_client(0.15);
        QVERIFY(client->connect());

        QElapsedTimer clock;
        clock.start();
        const ModbusReply r = client->read_input_registers(0, 4, 1);
        const qint64 waited_ms = clock.elapsed();
        // A time-out is an error the device caused by silence, not a failure of the link, so
        // raised() is false and the client stays open.
        QCOMPARE(r.status, Status::no_response);
        QVERIFY(r.isError() && !r.raised());
        QVERIFY(r.registers.isEmpty());
        QCOMPARE(device.answers_sent(), 0);
        // The bound lies 10 ms below the 150 ms time-out, which leaves room for timer rounding.
        QVERIFY2(waited_ms >= 140, "the caller must wait out its time-out before giving up");
        // The request did reach the device, and only once: the time-out was not followed by a
        // second attempt.
        QTRY_COMPARE(device.count_requests(4, 0), 1);
        QVERIFY(client->is_open());
    }

    void closed_client_sends_nothing_data() { add_kinds(); }
    void closed_client_sends_nothing()
    {
        QFETCH(Kind, kind);
        FakeDevice device(kind);
        REQUIRE_RUNNING(device);
        auto client = device.make_client(ANSWER_TIMEOUT_S);
        const ModbusReply never_opened = client->read_coils(0, 1, 1);
        // Using a client that was not opened gives a failed reply at once, with raised() true,
        // instead of connecting by itself.
        QCOMPARE(never_opened.status, Status::failed);
        QVERIFY(never_opened.raised());
        QCOMPARE(never_opened.error, QStringLiteral("Not connected"));

        QVERIFY(client->connect());
        QCOMPARE(client->read_coils(0, 1, 1).status, Status::ok);
        client->close();
        QVERIFY(!client->is_open());
        QCOMPARE(client->write_register(0, 1, 1).status, Status::failed);
        // Only the read made while the link was open reached the device; the write after close()
        // did not.
        QCOMPARE(device.requests().size(), 1);

        // The same client opens again.
        QVERIFY(client->connect());
        QCOMPARE(client->read_coils(0, 1, 1).status, Status::ok);
    }

    void dropped_connection_fails_and_reopens_data() { add_kinds(false); }
    void dropped_connection_fails_and_reopens()
    {
        QFETCH(Kind, kind);
        FakeDevice device(kind);
        REQUIRE_RUNNING(device);
        auto client = device.make_client();
        QVERIFY(client->connect());
        // Connecting can succeed before the device has accepted the link. Without this wait the
        // drop could come too early and find no connection to close.
        QTRY_COMPARE(device.client_count(), 1);
        device.drop_connections();
        QTRY_COMPARE(device.client_count(), 0);

        // The first request after the drop discovers it, fails with a reason and closes the
        // client. The next one is then refused as not connected, until connect() is called again.
        const ModbusReply r = client->read_holding_registers(0, 1, 1);
        QCOMPARE(r.status, Status::failed);
        QVERIFY(!r.error.isEmpty());
        QVERIFY(!client->is_open());
        QCOMPARE(client->read_holding_registers(0, 1, 1).error, QStringLiteral("Not connected"));

        QVERIFY(client->connect());
        QCOMPARE(client->read_holding_registers(0, 1, 1).status, Status::ok);
    }

    // The client must refuse bad arguments itself. The request log of the device shows whether
    // anything was sent, so it has to stay empty until the accepted requests begin.
    void out_of_range_arguments_send_nothing()
    {
        FakeDevice device;
        REQUIRE_RUNNING(device);
        auto client = device.make_client();
        QVERIFY(client->connect());
        ModbusClient& c = *client;

        // One more than a single request can carry: 1968 coils or 123 registers.
        const QVector<bool> coils_1969(1969, true);
        const QVector<int> regs_124(124, 1);
        // A text that names an address names it as the user counts, from 1.
        struct Refused {
            const char* name;
            std::function<ModbusReply()> request;
            QString text;  // empty: any text
        };
        // Requests take addresses from 0, messages name them from 1. Reading 100 registers from
        // 65500 would end at 65599, so the text says 65501..65600. The lambdas run only in the
        // loop below, where each reply is checked together with its row's name.
        const std::vector<Refused> refused = {
            {"address -1", [&] { return c.read_holding_registers(-1, 1, 1); }, "Address 0 out of range 1..65536"},
            {"address 65536", [&] { return c.read_input_registers(65536, 1, 1); }, "Address 65537 out of range 1..65536"},
            {"count 0", [&] { return c.read_holding_registers(0, 0, 1); }, {}},
            {"count -1", [&] { return c.read_coils(0, -1, 1); }, {}},
            {"registers 126", [&] { return c.read_input_registers(0, 126, 1); }, {}},
            {"bits 2001", [&] { return c.read_discrete_inputs(0, 2001, 1); }, {}},
            {"span past 65535", [&] { return c.read_holding_registers(65500, 100, 1); },
             "Addresses 65501..65600 pass the last address 65536"},
            {"unit -1", [&] { return c.read_coils(0, 1, -1); }, {}},
            {"unit 248", [&] { return c.read_coils(0, 1, 248); }, {}},
            {"value -1", [&] { return c.write_register(0, -1, 1); }, "Value -1 for address 1 out of range 0..65535"},
            {"value 65536", [&] { return c.write_register(0, 65536, 1); }, {}},
            {"coil address -1", [&] { return c.write_coil(-1, true, 1); }, {}},
            {"one value of many -1", [&] { return c.write_registers(0, {1, -1}, 1); },
             "Value -1 for address 2 out of range 0..65535"},
            {"write registers 124", [&] { return c.write_registers(0, regs_124, 1); }, {}},
            {"write registers none", [&] { return c.write_registers(0, {}, 1); }, {}},
            {"write coils 1969", [&] { return c.write_coils(0, coils_1969, 1); }, {}},
            {"write coils none", [&] { return c.write_coils(0, {}, 1); }, {}},
            {"write coils past 65535", [&] { return c.write_coils(65535, {true, true}, 1); },
             "Addresses 65536..65537 pass the last address 65536"},
        };
        for (const auto& [name, request, text] : refused) {
            const ModbusReply r = request();
            QVERIFY2(r.status == Status::failed, name);
            QVERIFY2(!r.error.isEmpty(), name);
            if (!text.isEmpty())
                QCOMPARE(r.error, text);
        }
        QCOMPARE(device.requests().size(), 0);

        // The limits themselves pass.
        const std::vector<std::function<ModbusReply()>> accepted = {
            [&] { return c.read_coils(0, 2000, 1); },
            [&] { return c.read_holding_registers(65536 - 125, 125, 1); },
            [&] { return c.write_registers(0, QVector<int>(123, 65535), 1); },
            [&] { return c.write_coils(65536 - 1968, QVector<bool>(1968, true), 1); },
            [&] { return c.write_coil(65535, true, 1); },
        };
        // Both the sizes and the ends of the address range are met: 125 registers from 65411 and
        // 1968 coils from 63568 each finish exactly at 65535.
        for (const auto& request : accepted)
            QCOMPARE(request().status, Status::ok);
        // The last coil was set to true by the writes above, so this read also proves that they
        // reached the top address.
        const ModbusReply bits = c.read_coils(65535, 1, 1);
        QCOMPARE(bits.bits, QVector<bool>{true});
        // The five accepted requests and the read of the last coil make six; none of the refused
        // ones is counted. Index 1 is the register read from 65411.
        QCOMPARE(device.requests().size(), 6);
        QCOMPARE(device.requests()[1].address, 65536 - 125);
    }

    // A late answer to a request that timed out must be thrown away, not read as the answer
    // to the next request (RTU framing has no transaction id to tell them apart).
    void late_answer_is_not_taken_for_the_next_data() { add_kinds(); }
    void late_answer_is_not_taken_for_the_next()
    {
        QFETCH(Kind, kind);
        FakeDevice device(kind);
        REQUIRE_RUNNING(device);
        QVERIFY(device.set_holding_registers(10, {111}));
        QVERIFY(device.set_holding_registers(20, {222}));
        auto client = device.make_client(0.1);
        QVERIFY(client->connect());

        // The answer is sent after 350 ms, but the client gives up after 100 ms, so the value 111
        // arrives when nobody waits for it.
        device.set_delay_ms(350);
        QCOMPARE(client->read_holding_registers(10, 1, 1).status, Status::no_response);
        // The second read must not start before the late answer has gone out, or there would be
        // nothing stale for it to meet.
        QTRY_COMPARE(device.answers_sent(), 1);
        if (kind == Kind::rtu_serial) {
            // socat relays the answer from one pty to the other: wait until all 7 bytes wait at ours.
            const int fd = ::open(device.serial_port().toLocal8Bit().constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
            QVERIFY(fd >= 0);
            // FIONREAD only counts the waiting bytes and takes none, so the stale answer is still
            // there for the client to deal with.
            const auto waiting = [fd] {
                int n = 0;
                return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
            };
            // An RTU answer with one register has 7 bytes: unit id, function, byte count, two of
            // data and two of checksum.
            QTRY_COMPARE(waiting(), 7);
            ::close(fd);
        }
        device.set_delay_ms(0);
        // Only the first read had to time out: the second may take as long as a busy machine
        // needs, and its answer still must be its own.
        client->set_timeout(5.0);
        const ModbusReply r = client->read_holding_registers(20, 1, 1);
        QVERIFY2(r.status == Status::ok, qPrintable(r.error));
        // The two registers hold different values, so a 111 here would mean that the old answer
        // was taken for the new one.
        QCOMPARE(r.registers, QVector<quint16>{222});
    }

    // Behind a TCP gateway the unit id picks the device: an answer from another unit, or to
    // another transaction, is no answer to this request, however good its data; nor is one
    // whose length field does not count the bytes that follow it.
    void tcp_answer_header_must_match_the_request_data()
    {
        QTest::addColumn<HeaderSkew>("skew");
        QTest::addColumn<QString>("error");
        const QString invalid = QStringLiteral("Invalid answer from the device");
        QTest::newRow("matching") << HeaderSkew{} << QString();
        QTest::newRow("another unit") << HeaderSkew{.unit_delta = 1} << QStringLiteral("Answer from another unit id");
        QTest::newRow("another transaction") << HeaderSkew{.tid_delta = 1} << invalid;
        // The true length is 7 for the read and 6 for the write. These rows claim far more, three
        // more, or less than was sent.
        QTest::newRow("length 65535") << HeaderSkew{.length = 65535} << invalid;
        QTest::newRow("length 3 beyond the bytes") << HeaderSkew{.length_delta = 3} << invalid;
        QTest::newRow("length 2") << HeaderSkew{.length = 2} << invalid;
    }
    void tcp_answer_header_must_match_the_request()
    {
        QFETCH(HeaderSkew, skew);
        QFETCH(QString, error);
        SkewedTcpPeer peer(skew);
        QVERIFY(peer.port() > 0);
        auto client = make_tcp_client(QStringLiteral("127.0.0.1"), peer.port(), 0.5);
        QVERIFY(client->connect());
        // The peer accepts one connection only, so all four requests share it. Leftover bytes of a
        // rejected answer must therefore not spoil the request after it.
        for (int round = 0; round < 2; ++round) {  // every request is checked, not only the first
            const ModbusReply read = client->read_holding_registers(0, 2, 1);
            const ModbusReply write = client->write_register(4, 9, 1);
            for (const ModbusReply& r : {read, write}) {
                // A rejected answer counts as no response, not as a failed link, and the error
                // text tells which check refused it.
                QCOMPARE(r.status, error.isEmpty() ? Status::ok : Status::no_response);
                QCOMPARE(r.error, error);
            }
            // The peer fills each register with 7. A rejected answer must not hand its data on,
            // even though that data is well formed.
            QCOMPARE(read.registers, error.isEmpty() ? (QVector<quint16>{7, 7}) : QVector<quint16>());
        }
        client->close();
    }

    void new_timeout_applies_to_the_next_request()
    {
        FakeDevice device;
        REQUIRE_RUNNING(device);
        auto client = device.make_client(0.05);
        QVERIFY(client->connect());
        // 300 ms is beyond the first time-out of 50 ms and well within the later one of 2 s.
        device.set_delay_ms(300);
        QCOMPARE(client->read_coils(0, 1, 1).status, Status::no_response);
        QTRY_COMPARE(device.answers_sent(), 1);  // the late answer is out of the way
        // The time-out is changed from another thread, and the join makes sure the change is
        // complete before the next request here.
        std::thread([&] { client->set_timeout(2.0); }).join();
        QCOMPARE(client->timeout(), 2.0);
        QCOMPARE(client->read_coils(0, 1, 1).status, Status::ok);

        client->set_retries(3);
        QCOMPARE(client->retries(), 3);
        // A negative number of retries is stored as 0.
        client->set_retries(-1);
        QCOMPARE(client->retries(), 0);
    }

    void failed_connects_say_why()
    {
        // Listening on port 0 yields a free port; once the probe is closed, nothing should be
        // listening there and a connect is refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const int closed_port = probe.serverPort();
        probe.close();

        auto tcp = make_tcp_client(QStringLiteral("127.0.0.1"), closed_port, 0.2);
        QVERIFY(!tcp->connect());
        QVERIFY(!tcp->is_open());
        QVERIFY2(tcp->last_error().contains(QString::number(closed_port)), qPrintable(tcp->last_error()));
        QCOMPARE(tcp->read_coils(0, 1, 1).status, Status::failed);

        auto rtu_tcp = make_rtu_over_tcp_client(QStringLiteral("127.0.0.1"), closed_port, 0.2);
        QVERIFY(!rtu_tcp->connect());
        QVERIFY(rtu_tcp->last_error().contains(QLatin1String("Cannot connect")));

        // 70000 is above the highest TCP port, 65535, and has to be refused rather than cut down
        // to 16 bits.
        QVERIFY(!make_tcp_client(QStringLiteral("127.0.0.1"), 70000, 0.2)->connect());

        const QString missing = QStringLiteral("/nonexistent/ttyUSB9");
        auto serial = make_serial_rtu_client(missing, 19200, 'N', 1, 8, 0.2);
        QVERIFY(!serial->connect());
        QVERIFY(serial->last_error().contains(missing));
        QVERIFY(!serial->has_serial_port());

        // The path is missing here too, yet the error speaks of the settings, so they are checked
        // before the port is opened.
        auto bad_parity = make_serial_rtu_client(missing, 19200, 'X', 1, 8, 0.2);
        QVERIFY(!bad_parity->connect());
        QVERIFY(bad_parity->last_error().contains(QLatin1String("Invalid serial settings")));
    }

    void host_names_and_ipv6()
    {
        // "localhost" may resolve to ::1 first; the device listens on 127.0.0.1 only.
        FakeDevice device;
        REQUIRE_RUNNING(device);
        // The blanks around the name must be removed before it is looked up.
        auto by_name = make_tcp_client(QStringLiteral(" localhost "), device.port(), ANSWER_TIMEOUT_S);
        QVERIFY2(by_name->connect(), qPrintable(by_name->last_error()));
        QCOMPARE(by_name->read_coils(0, 1, 1).status, Status::ok);

        auto store = std::make_shared<ModbusTableStore>(16, 16);
        QVERIFY(store->set_value(ModbusTable::holding_registers, 3, 4242));
        ModbusServerConfig config;
        config.host = QStringLiteral("::1");
        config.port = 0;
        ModbusServer server(config, store);
        QString error;
        // A machine without IPv6 loopback cannot run the rest, so the test is skipped there and
        // not failed.
        if (!server.listen(&error))
            QSKIP(qPrintable(QStringLiteral("no IPv6 loopback here: ") + error));
        // Starts once the server is listening and its port is known. Being declared after the
        // server, it is destroyed first, so it does not outlive the server it refers to.
        ServerThread serving(server);
        // An IPv6 address is accepted both plain and in square brackets.
        for (const QString& host : {QStringLiteral("::1"), QStringLiteral("[::1]")}) {
            auto client = make_tcp_client(host, server.bound_port(), ANSWER_TIMEOUT_S);
            QVERIFY2(client->connect(), qPrintable(client->last_error()));
            QCOMPARE(client->read_holding_registers(3, 1, 1).registers, QVector<quint16>{4242});
        }
    }

    // RTU framing over TCP writes with write(), which raises SIGPIPE on a closed socket.
    void write_to_a_closed_socket_fails_without_a_signal()
    {
        // The client is dropped at once and no connect is called; making it is enough for the
        // effect tested here.
        make_rtu_over_tcp_client(QStringLiteral("127.0.0.1"), 1, 0.1);  // sets the process up
        int pair[2];
        // With one end of the pair closed, a write to the other meets the same condition as a link
        // the peer has closed. Under the default signal handling it would end the whole test
        // program.
        QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
        ::close(pair[1]);
        const ssize_t rc = ::write(pair[0], "x", 1);
        // Saved at once, because the close that follows may change errno.
        const int err = errno;
        ::close(pair[0]);
        QCOMPARE(rc, ssize_t(-1));
        QCOMPARE(err, EPIPE);
    }

    // A rate libmodbus cannot set either runs at exactly that rate or the connect fails saying so.
    void custom_baud_rate_is_set_or_refused_data()
    {
        QTest::addColumn<int>("baud");
        for (int baud : {1800, 7200, 14400, 62500, 19200})
            QTest::newRow(qPrintable(QString::number(baud))) << baud;
    }
    void custom_baud_rate_is_set_or_refused()
    {
        QFETCH(int, baud);
        FakeDevice device(Kind::rtu_serial);
        REQUIRE_RUNNING(device);
        QVERIFY(device.set_input_registers(5, {77}));
        auto client = make_serial_rtu_client(device.serial_port(), baud, 'N', 1, 8, 0.3);
        // A refusal is a valid outcome, since not every system can set every rate, but the error
        // has to name the rate and the client must not be left open.
        if (!client->connect()) {
            QVERIFY2(client->last_error().contains(QString::number(baud)), qPrintable(client->last_error()));
            QVERIFY(!client->is_open());
            return;
        }
        // The line settings belong to the tty, so another descriptor on it shows the real rate.
        const int fd = ::open(device.serial_port().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        QVERIFY(fd >= 0);
        const int actual = serial_port_speed(fd);
        ::close(fd);
        QCOMPARE(actual, baud);
        // Setting the rate must also leave the port usable, so a request is made over it.
        QCOMPARE(client->read_input_registers(5, 1, 1).registers, QVector<quint16>{77});
    }

    void concurrent_requests_and_close()
    {
        FakeDevice device;
        REQUIRE_RUNNING(device);
        QVector<int> pattern;
        // Each register holds seven times its address, so a value shows which address it came from
        // and an answer handed to the wrong thread is noticed.
        for (int i = 0; i < 100; ++i)
            pattern.append(i * 7);
        QVERIFY(device.set_holding_registers(0, pattern));
        // Every request is answered: a time-out would end a thread before the close, and not on
        // the failure the close brings.
        auto client = device.make_client(ANSWER_TIMEOUT_S);
        QVERIFY(client->connect());

        // Four threads read until the link is closed under them; every answer they got must be
        // the right one, and every request after the close must fail.
        std::atomic_int ok{0};
        // The workers only count what they see and the main thread compares after the join,
        // because a failed QCOMPARE merely returns from the function it stands in.
        std::atomic_int wrong{0};
        std::atomic_int ended_on_failure{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < 4; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < 5000; ++i) {
                    // The threads start 13 addresses apart, at 0, 13, 26 and 39, so they ask for
                    // different data at the same time. The highest start is 89 and its last
                    // register 98, inside the 100 that were set.
                    const int address = (t * 13 + i) % 90;
                    const ModbusReply r = client->read_holding_registers(address, 10, 1);
                    if (r.status != Status::ok) {
                        if (r.status == Status::failed)
                            ++ended_on_failure;
                        return;
                    }
                    ++ok;
                    for (int k = 0; k < 10; ++k) {
                        // value() gives 0 for an entry that is not there, so a short answer does
                        // not lead to an access past the end.
                        if (r.registers.value(k) != (address + k) * 7)
                            ++wrong;
                    }
                }
            });
        }
        // Closing only after 40 good reads makes sure the link is in real use. The workers have up
        // to 20000 reads to do, so they are still busy at that point.
        while (ok.load() < 40)
            std::this_thread::yield();
        client->close();
        for (auto& w : workers)
            w.join();
        QCOMPARE(wrong.load(), 0);
        // Each of the four threads must have been stopped by a failed reply. One that ended on a
        // time-out or ran through all its reads would be missing from the count.
        QCOMPARE(ended_on_failure.load(), 4);
        QVERIFY(!client->is_open());
    }
};

// Runs the slots under an application object without a GUI. The generated moc code is included
// after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestModbusClient)
#include "test_modbus_client.moc"
