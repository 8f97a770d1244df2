// The simulator's tables and its server runs, with an independent master on each of the
// three links (serial RTU over a socat pty pair).

#include "platform/modbus_client.h"
#include "tests/tools/tools_test_support.h"
#include "tools/panel_slave_simulator_datastore.h"

#include <QTcpServer>
#include <QThread>
#include <QtTest>

#include <memory>

namespace {

// One server run on its own thread; its signals are recorded on the test's thread.
class Run : public QObject {
public:
    // The worker is created without a parent because moveToThread() refuses an object that has
    // one. All connections are made before start(), so no signal of an early failure can be
    // missed.
    Run(std::shared_ptr<SimDatastore> datastore, const SimConnParams& params)
        : worker(new ServerWorker(datastore, params)) {
        worker->moveToThread(&thread);
        // The hook holds a bare pointer to the worker, so the datastore may call it only while
        // this Run is alive.
        datastore->on_access = [w = worker] { emit w->request_counted(); };
        connect(&thread, &QThread::started, worker, &ServerWorker::run);
        // With `this` as the context object, this slot and those below run on the test's thread
        // through its event queue. The lists therefore need no lock, but an entry appears only
        // once the test's event loop turns, which is why the tests wait with QTRY macros.
        connect(worker, &ServerWorker::started, this, [this] { events.append(QStringLiteral("started")); });
        connect(worker, &ServerWorker::stopped, this, [this] { events.append(QStringLiteral("stopped")); });
        connect(worker, &ServerWorker::error, this, [this](const QString& text) {
            events.append(QStringLiteral("error"));
            error_text = text;
        });
        connect(worker, &ServerWorker::client_connected, this,
                [this](const QString& a, int p) { connections.append({true, a, p}); });
        connect(worker, &ServerWorker::client_lost, this,
                [this](const QString& a, int p) { connections.append({false, a, p}); });
        connect(worker, &ServerWorker::request_counted, this, [this] { ++counted; });
    }
    void start() { thread.start(); }
    // stop() is called directly from the test's thread and comes first so that a run still going
    // can end. The worker may be deleted only after wait() returns, since its code executes on
    // that thread. If the thread was not started, quit() and wait() have nothing to do.
    ~Run() override {
        worker->stop();
        thread.quit();
        thread.wait();
        delete worker;
    }

    struct Connection {
        bool connected;
        QString address;
        int port;
    };
    QThread thread;
    ServerWorker* worker;
    QStringList events;
    QString error_text;
    QList<Connection> connections;
    // Raised by a queued call, so it lags behind the read that caused it.
    int counted = 0;
};

// Fills only what the two TCP modes need; the serial fields keep their defaults.
SimConnParams tcp_params(const QString& mode, int port, int device_id = 1) {
    SimConnParams p;
    p.mode = mode;
    p.host = QStringLiteral("127.0.0.1");
    p.port = port;
    p.device_id = device_id;
    return p;
}

}  // namespace

class TestSlaveSimulatorServer : public QObject {
    Q_OBJECT
private slots:
    void get_values_cuts_at_the_table_end_data() {
        QTest::addColumn<int>("fc");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("expected");
        // One cell is left from the last index on, so a request for 10 yields 1.
        QTest::newRow("last coil") << FC_COIL << NUM_REGS_BIT - 1 << 10 << 1;
        // The table size itself is the first index outside, hence an empty list and not an error.
        QTest::newRow("past the coils") << FC_COIL << NUM_REGS_BIT << 10 << 0;
        QTest::newRow("discrete inputs") << FC_DI << 0 << 10 << 10;
        QTest::newRow("holding registers near the end") << FC_HR << NUM_REGS_REG - 10 << 20 << 10;
        // 70000 does not fit a 16-bit Modbus address, yet all 5 values come back: the register
        // tables are larger than a master can address.
        QTest::newRow("input registers above the protocol range") << FC_IR << 70000 << 5 << 5;
        QTest::newRow("no count") << FC_HR << 0 << 0 << 0;
        // A negative start empties the whole result. It is not cut to the part inside, which would
        // be the 4 cells 0..3.
        QTest::newRow("negative start") << FC_HR << -1 << 5 << 0;
    }
    void get_values_cuts_at_the_table_end() {
        QFETCH(int, fc);
        QFETCH(int, start);
        QFETCH(int, count);
        QFETCH(int, expected);
        SimDatastore ds;
        QCOMPARE(ds.get_values(fc, start, count).size(), expected);
    }

    void set_value_and_reset() {
        SimDatastore ds(NUM_REGS_BIT, NUM_REGS_REG, 3);
        int notices = 0;
        ds.on_access = [&notices] { ++notices; };
        // Set to true here only to show further down that reset() clears the values but leaves
        // this flag alone.
        ds.server_reading = true;
        ds.set_value(FC_HR, 100000, 7);  // beyond any master's reach, still kept
        ds.set_value(FC_COIL, 5, 1);
        ds.set_value(FC_HR, NUM_REGS_REG, 9);  // outside: no change, no failure
        QCOMPARE(ds.get_values(FC_HR, 100000, 1), QList<int>{7});
        // Starts one cell early, so it also shows that the neighbour at 4 was left at 0.
        QCOMPARE(ds.get_values(FC_COIL, 4, 2), (QList<int>{0, 1}));
        QCOMPARE(notices, 0);  // the window's own reads are never counted
        ds.reset();
        QCOMPARE(ds.get_values(FC_HR, 100000, 1), QList<int>{0});
        QCOMPARE(ds.get_values(FC_COIL, 5, 1), QList<int>{0});
        QVERIFY(ds.server_reading);
        // The notice arrives after reset(), so the reset has kept the hook as well as the flag.
        ds.note_server_read();
        QCOMPARE(notices, 1);
        QCOMPARE(ds.device_id(), 3);
    }

    void serves_reads_and_writes_data() {
        QTest::addColumn<QString>("mode");
        QTest::newRow("Modbus TCP") << "tcp";
        QTest::newRow("RTU over TCP") << "rtu_over_tcp";
        QTest::newRow("serial RTU") << "rtu_serial";
    }
    void serves_reads_and_writes() {
        QFETCH(QString, mode);
        // Declared before the master and the run, so it is destroyed after both and the pty pair
        // outlives the ends that use it.
        std::unique_ptr<SocatPtyPair> pty;
        SimConnParams params;
        ModbusClientPtr master;
        if (mode == QLatin1String("rtu_serial")) {
            pty = std::make_unique<SocatPtyPair>();
            QString why;
            QVERIFY2(pty->start(&why), qPrintable(why));
            params.mode = mode;
            params.serial_port = pty->server_end();
            params.baudrate = 19200;
            params.device_id = 5;
            // The master opens the other end of the pair with the same 19200 baud as the server.
            // Its unit id is not set here but passed with each request.
            master = make_serial_rtu_client(pty->client_end(), 19200, 'N', 1, 8, 0.3);
        } else {
            const int port = free_tcp_port();
            params = tcp_params(mode, port, 5);
            master = mode == QLatin1String("tcp") ? make_tcp_client(params.host, port, 0.3)
                                                  : make_rtu_over_tcp_client(params.host, port, 0.3);
        }
        auto ds = std::make_shared<SimDatastore>(NUM_REGS_BIT, NUM_REGS_REG, 5);
        ds->server_reading = true;
        ds->set_value(FC_IR, 2, 4321);
        ds->set_value(FC_DI, 1, 1);
        Run run(ds, params);
        run.start();
        // The server opens its link on another thread, so a master that connected before "started"
        // could find nothing there.
        QTRY_COMPARE(run.events, QStringList{QStringLiteral("started")});
        QVERIFY2(master->connect(), qPrintable(master->last_error()));

        // Address 5 on the wire is index 5 in the table; neither side shifts it by one.
        QVERIFY(!master->write_register(5, 777, 5).isError());
        QVERIFY(!master->write_coils(10, {true, false, true}, 5).isError());
        QCOMPARE(ds->get_values(FC_HR, 5, 1), QList<int>{777});
        QCOMPARE(ds->get_values(FC_COIL, 10, 3), (QList<int>{1, 0, 1}));
        QCOMPARE(run.counted, 0);  // writes are not reads

        const ModbusReply regs = master->read_input_registers(0, 4, 5);
        QVERIFY(!regs.isError());
        // The read covers 0..3, so the 4321 stored at index 2 is the third value and the untouched
        // cells read 0.
        QCOMPARE(regs.registers, (QVector<quint16>{0, 0, 4321, 0}));
        const ModbusReply bits = master->read_discrete_inputs(0, 3, 5);
        QCOMPARE(bits.bits, (QVector<bool>{false, true, false}));
        // Counted by request and not by value: 4 registers and 3 bits make 2.
        QTRY_COMPARE(run.counted, 2);

        // Another unit id gets no answer at all.
        QCOMPARE(master->read_holding_registers(0, 1, 6).status, ModbusReply::Status::no_response);
        master->close();

        run.worker->stop();
        run.worker->stop();  // a second stop changes nothing
        // The whole list is compared, so a second "stopped" or a stray "error" would fail here.
        QTRY_COMPARE(run.events, (QStringList{QStringLiteral("started"), QStringLiteral("stopped")}));
    }

    void tcp_clients_are_reported_by_address_and_port() {
        const int port = free_tcp_port();
        auto ds = std::make_shared<SimDatastore>();
        Run run(ds, tcp_params(QStringLiteral("tcp"), port));
        run.start();
        QTRY_COMPARE(run.events.size(), 1);
        ModbusClientPtr first = make_tcp_client(QStringLiteral("127.0.0.1"), port, 0.3);
        ModbusClientPtr second = make_tcp_client(QStringLiteral("127.0.0.1"), port, 0.3);
        QVERIFY(first->connect());
        QVERIFY(second->connect());
        // No request has been sent yet, so connecting alone is enough to be reported.
        QTRY_COMPARE(run.connections.size(), 2);
        QVERIFY(run.connections[0].connected && run.connections[1].connected);
        QCOMPARE(run.connections[0].address, QStringLiteral("127.0.0.1"));
        // Both clients come from the same address; the port is all that tells them apart in the
        // checks below.
        QVERIFY(run.connections[0].port != run.connections[1].port);

        first->close();
        QTRY_COMPARE(run.connections.size(), 3);
        QVERIFY(!run.connections[2].connected);
        QCOMPARE(run.connections[2].port, run.connections[0].port);

        // Stopping closes the connection that is left.
        run.worker->stop();
        // Losses and "stopped" reach the same receiver in the order they were emitted. Once
        // "stopped" is here, the fourth connection entry must be here too, so the next line can
        // compare without waiting. It fails if the server reports its end before its lost clients.
        QTRY_COMPARE(run.events.size(), 2);
        QCOMPARE(run.connections.size(), 4);
        QCOMPARE(run.connections[3].port, run.connections[1].port);
        QVERIFY(!run.connections[3].connected);
    }

    void busy_port_fails_the_run() {
        // Keeps the port occupied for the whole test; port 0 lets the system choose a free one.
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
        auto ds = std::make_shared<SimDatastore>();
        Run run(ds, tcp_params(QStringLiteral("tcp"), holder.serverPort()));
        run.start();
        // A failed start still ends with "stopped" and gives no "started", so whoever waits for
        // the end of a run needs only one signal.
        QTRY_COMPARE(run.events, (QStringList{QStringLiteral("error"), QStringLiteral("stopped")}));
        QVERIFY(!run.error_text.isEmpty());
    }

    void stop_before_the_run_starts_is_honoured() {
        const int port = free_tcp_port();
        auto ds = std::make_shared<SimDatastore>();
        Run run(ds, tcp_params(QStringLiteral("tcp"), port));
        // The request must be remembered until run() begins; if run() cleared it on entry, the
        // server would come up and "started" would be recorded.
        run.worker->stop();
        run.start();
        QTRY_COMPARE(run.events, QStringList{QStringLiteral("stopped")});
        ModbusClientPtr master = make_tcp_client(QStringLiteral("127.0.0.1"), port, 0.3);
        QVERIFY(!master->connect());  // nothing listens
    }
};

QTEST_MAIN(TestSlaveSimulatorServer)
#include "test_slave_simulator_server.moc"
