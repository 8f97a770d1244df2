// The panel protocol as every module panel must keep it, checked once for each registry row that
// has a panel, each against a fake module of its kind over the counting client. The checks see
// only the ModulePanel members, its signals and the device's request log, so a new panel gets
// them from its registry row alone; what it polls is its own ("some request for this unit id").

#include "app/module_registry.h"
#include "panels/common/module_panel.h"
#include "tests/support/device_link.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <memory>

namespace {

const QString MODE_TEXT = QStringLiteral("Modbus TCP");
constexpr int POLL_MS = 30;
// A poll period no test outlives: only the polls an attach sends itself go out.
constexpr int IDLE_POLL_MS = 600000;

// Waits until the device's request log has not grown for `quiet_ms` (bounded); its size then.
int settle(const FakeDevice& device, int quiet_ms = 400) {
    int seen = int(device.requests().size());
    QElapsedTimer still;
    still.start();
    QElapsedTimer total;
    total.start();
    while (still.elapsed() < quiet_ms && total.elapsed() < 8000) {
        QTest::qWait(20);
        const int now = int(device.requests().size());
        if (now != seen) {
            seen = now;
            still.restart();
        }
    }
    return seen;
}

// A row's panel on a fake module of the row's kind.
struct ProtocolRig {
    explicit ProtocolRig(const ModuleRow& row) : link(row.uid), panel(create_module_panel(row, nullptr)) {}
    ~ProtocolRig() {
        if (panel)
            panel->shutdown_worker_fast(1500);
    }

    void attach(int poll_ms = POLL_MS) {
        panel->attach_client(link.client, link.device.unit_id(), MODE_TEXT, poll_ms);
        // Some panels give the link a longer time-out at attach; the tests keep it short.
        link.client->set_timeout(0.2);
    }
    int requests() const { return int(link.device.requests().size()); }
    // True once `more` requests arrived after the first `from`.
    bool polled(int from, int more = 1) const {
        return QTest::qWaitFor([&] { return requests() >= from + more; }, 5000);
    }

    DeviceLink link;
    std::unique_ptr<ModulePanel> panel;
};

}  // namespace

class TestPanelProtocol : public QObject {
    Q_OBJECT

    // One row per registry row with a panel, the Test Station aside.
    static void panel_rows() {
        QTest::addColumn<QString>("key");
        for (const ModuleRow& row : MODULE_REGISTRY) {
            if (row.cls && row.key != TEST_STATION_KEY)
                QTest::newRow(qPrintable(row.key)) << row.key;
        }
    }

    static std::unique_ptr<ProtocolRig> rig_of_row() {
        QFETCH_GLOBAL(QString, key);
        const ModuleRow* row = module_by_key(key);
        return row ? std::make_unique<ProtocolRig>(*row) : nullptr;
    }

private slots:
    void initTestCase_data() { panel_rows(); }

    void attach_twice_gives_one_poll_stream() {
        // What one attach sends by itself, then the same panel attached twice: twice that. A
        // first worker still wired to the panel would answer every request of the second.
        auto once = rig_of_row();
        once->attach(IDLE_POLL_MS);
        const int single = settle(once->link.device);
        // The sensor module's attach asks for no cycle: its first comes one period later.
        QFETCH_GLOBAL(QString, key);
        QVERIFY(single > 0 || key == QStringLiteral("QEX_TAL1"));

        auto twice = rig_of_row();
        twice->attach(IDLE_POLL_MS);
        QCOMPARE(settle(twice->link.device), single);
        twice->attach(IDLE_POLL_MS);
        QCOMPARE(settle(twice->link.device), 2 * single);

        // Attached again at a real period, it polls on; detached, it falls silent.
        twice->attach();
        QVERIFY(twice->polled(twice->requests(), 3));
        twice->panel->detach_client();
        const int after = settle(twice->link.device);
        QTest::qWait(5 * POLL_MS);
        QCOMPARE(twice->requests(), after);
    }

    void a_result_after_detach_reports_nothing() {
        auto rig = rig_of_row();
        rig->attach();
        QVERIFY(rig->polled(0, 2));
        // The next request waits on the device while the panel is detached; its answer, with
        // changed inputs, comes back to a panel without a client.
        rig->link.device.set_delay_ms(150);
        QVector<bool> bits(64, true);
        rig->link.device.set_discrete_inputs(0, bits);
        rig->link.device.set_input_registers(0, QVector<int>(64, 1234));
        QVERIFY(rig->polled(rig->requests()));
        QSignalSpy ok(rig->panel.get(), &ModulePanel::comm_ok);
        QSignalSpy updated(rig->panel.get(), &ModulePanel::io_updated);
        rig->panel->detach_client();
        settle(rig->link.device);
        QCoreApplication::processEvents();
        QVERIFY(ok.isEmpty());
        QVERIFY(updated.isEmpty());
        QVERIFY(!rig->panel->comm_down());
    }

    void refresh_needs_a_client_and_addresses_the_new_unit() {
        auto rig = rig_of_row();
        QVERIFY(!rig->panel->refresh(nullptr, 1, MODE_TEXT, POLL_MS));
        QCOMPARE(settle(rig->link.device, 200), 0);

        rig->attach();
        QVERIFY(rig->polled(0));
        QFETCH_GLOBAL(QString, key);
        DeviceLink other(module_by_key(key)->uid, 5);
        QVERIFY(rig->panel->refresh(other.client, 5, MODE_TEXT, POLL_MS));
        QTRY_VERIFY_WITH_TIMEOUT(other.device.requests().size() >= 3, 5000);
        const auto sent = other.device.requests();
        QVERIFY(std::all_of(sent.begin(), sent.end(), [](const ModbusRequestInfo& r) { return r.unit_id == 5; }));
    }

    void shutdown_then_attach_polls_again() {
        auto rig = rig_of_row();
        rig->attach();
        QVERIFY(rig->polled(0));
        rig->panel->shutdown_worker_fast(1500);
        const int before = settle(rig->link.device);
        rig->attach();
        QVERIFY(rig->polled(before, 3));
    }

    void a_silent_device_takes_the_panel_down() {
        auto rig = rig_of_row();
        rig->attach();
        QVERIFY(rig->polled(0));
        QSignalSpy lost(rig->panel.get(), &ModulePanel::comm_lost);
        rig->link.device.set_silent(true);
        QTRY_VERIFY_WITH_TIMEOUT(!lost.isEmpty(), 5000);
        QVERIFY(rig->panel->comm_down());
    }

    void a_time_out_from_before_a_reattach_is_dropped() {
        auto rig = rig_of_row();
        rig->attach();
        QVERIFY(rig->polled(0));
        // A request goes out to the silent device, the panel is detached (another module
        // picked) and attached again (picked back) while it waits for its time-out.
        rig->link.device.set_silent(true);
        QVERIFY(rig->polled(rig->requests()));
        rig->panel->detach_client();
        rig->link.device.set_silent(false);
        QSignalSpy lost(rig->panel.get(), &ModulePanel::comm_lost);
        rig->attach();
        // The worker runs one request at a time: answered requests of the new attach mean the
        // old time-out has come and gone.
        QVERIFY(rig->polled(rig->requests(), 3));
        QCoreApplication::processEvents();
        QVERIFY(lost.isEmpty());
        QVERIFY(!rig->panel->comm_down());
        QVERIFY(rig->panel->main_poll_timer() && rig->panel->main_poll_timer()->isActive());
    }

    void a_stopped_worker_sends_no_more_of_its_group() {
        // A slow device and the panel's whole round (its poll, then its detail reads, asked for at
        // once): shut down in the middle, the worker sends at most the request it had begun.
        auto rig = rig_of_row();
        rig->link.device.set_delay_ms(100);
        rig->attach(IDLE_POLL_MS);
        if (QTimer* details = rig->panel->detail_timer())
            details->start(0);
        // A panel whose first cycle waits for its first tick (the sensor module) gets it now.
        QFETCH_GLOBAL(QString, key);
        if (key == QStringLiteral("QEX_TAL1"))
            rig->panel->main_poll_timer()->start(1);
        QVERIFY(rig->polled(0, 2));
        const int at_stop = rig->requests();
        rig->panel->shutdown_worker_fast(1500);
        QVERIFY(settle(rig->link.device) <= at_stop + 1);
    }

    void a_zero_cycle_polls_from_each_result_not_from_a_spinning_timer() {
        auto rig = rig_of_row();
        rig->attach(0);
        QVERIFY(rig->polled(0, 10));
        QTimer* timer = rig->panel->main_poll_timer();
        QVERIFY(!timer || !timer->isActive() || timer->interval() > 0);
        QVERIFY(!rig->panel->comm_down());
    }
};

QTEST_MAIN(TestPanelProtocol)
#include "test_panel_protocol.moc"
