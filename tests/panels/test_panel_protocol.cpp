// The panel protocol as every module panel must keep it, checked once for each registry row that
// has a panel, each against a fake module of its kind over the counting client. The checks see
// only the ModulePanel members, its signals and the device's request log, so a new panel gets
// them from its registry row alone; what it polls is its own ("some request for this unit id").

#include "panels/common/framework/module_panel.h"
#include "tests/support/device_link.h"
#include "tests/support/registry_rows.h"
#include "tests/support/work_barrier.h"

#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <optional>

namespace {

const QString MODE_TEXT = QStringLiteral("Modbus TCP");
constexpr int POLL_MS = 30;
// A poll period no test outlives: only the polls an attach sends itself go out.
constexpr int IDLE_POLL_MS = 600000;
// The link's time-out: one that no starved machine reaches (a sanitizer build on two busy CPUs
// included), and a short one that lets a silent device be declared lost quickly.
constexpr double RIG_TIMEOUT_S = 10.0;
constexpr double SILENT_TIMEOUT_S = 0.2;

bool same_request(const ModbusRequestInfo& a, const ModbusRequestInfo& b) {
    return a.function == b.function && a.address == b.address && a.count == b.count;
}

// A row's panel on a fake module of the row's kind.
struct ProtocolRig {
    explicit ProtocolRig(const ModuleRow& row) : link(row.uid), panel(create_module_panel(row, nullptr)) {}
    ~ProtocolRig() {
        if (panel)
            panel->shutdown_worker_fast(1500);
    }

    void attach(int poll_ms = POLL_MS) {
        // Set for the requests the attach sends at once, and again after it: some panels give
        // the link a time-out of their own at attach, and the rig's holds.
        link.client->set_timeout(timeout_s);
        panel->attach_client(link.client, link.device.unit_id(), MODE_TEXT, poll_ms);
        link.client->set_timeout(timeout_s);
    }
    // Stops the detail timer of a panel that has one, before it can fire: the reads it sends
    // come with the clock, so a case that counts what an attach sends by itself holds them.
    void hold_detail_reads() const {
        if (QTimer* details = panel->detail_timer())
            details->stop();
    }
    int requests() const { return int(link.device.requests().size()); }
    // Every table the modules are read from holds other values than before (and than the
    // presets), so that any result read after this shows on any panel.
    void change_every_value() {
        link.device.set_coils(0, QVector<bool>(64, true));
        link.device.set_discrete_inputs(0, QVector<bool>(64, true));
        link.device.set_holding_registers(0, QVector<int>(64, 1234));
        link.device.set_input_registers(0, QVector<int>(256, 1234));
    }
    // The work barrier: what the panel queued has reached the device. The request count then,
    // or -1 when the panel's work did not settle.
    int settled() const { return settle(*panel, link.device) ? requests() : -1; }
    // True once `more` requests arrived after the first `from`.
    bool polled(int from, int more = 1) const {
        return QTest::qWaitFor([&] { return requests() >= from + more; });
    }
    // The request that ends a poll cycle, learnt from the log: the cycle's first request is the
    // first one that goes out again, and its cycle ends with the request just before it, once
    // that one has gone out again too (a read the attach makes once is no part of the cycle). A
    // panel whose poll is a group of reads makes its result of that request's answer; one that
    // polls a single request has that request. Empty until the log shows so much.
    std::optional<ModbusRequestInfo> cycle_end() const {
        const QVector<ModbusRequestInfo> log = link.device.requests();
        const auto times = [&](const ModbusRequestInfo& request) {
            return std::count_if(log.begin(), log.end(),
                                 [&](const ModbusRequestInfo& r) { return same_request(r, request); });
        };
        const auto first =
            std::find_if(log.begin(), log.end(), [&](const ModbusRequestInfo& r) { return times(r) > 1; });
        if (first == log.end())
            return std::nullopt;
        const auto latest =
            std::find_if(log.rbegin(), log.rend(), [&](const ModbusRequestInfo& r) { return same_request(r, *first); });
        const ModbusRequestInfo& end = *std::next(latest);
        if (times(end) < 2)
            return std::nullopt;
        return end;
    }

    double timeout_s = RIG_TIMEOUT_S;
    DeviceLink link;
    std::unique_ptr<ModulePanel> panel;
};

}  // namespace

class TestPanelProtocol : public QObject {
    Q_OBJECT

    // The rows with a panel, the Test Station aside.
    static bool module_panel_row(const ModuleRow& row) { return row.cls && row.key != TEST_STATION_KEY; }

    static std::unique_ptr<ProtocolRig> rig_of_row() { return std::make_unique<ProtocolRig>(row_of_test()); }

private slots:
    void initTestCase_data() { add_registry_rows(module_panel_row); }
    void initTestCase() { QVERIFY2(named_row_is_taken(module_panel_row), "PERLIX_PANEL_ROW: no panel row"); }

    void attach_twice_gives_one_poll_stream() {
        // What one attach and a refresh after it send by themselves (a panel may wait for its
        // first tick to read, a refresh reads at once), then the same panel attached twice:
        // twice that. A first worker still wired to the panel would answer every request of
        // the second. The detail reads a timer sends are held: a slow run would add some.
        // Compared as the requests in order, so that a case that fails shows what went out.
        const auto attach_and_refresh = [](ProtocolRig& rig) {
            rig.attach(IDLE_POLL_MS);
            rig.hold_detail_reads();
            const bool attached = rig.settled() >= 0;
            rig.panel->refresh(rig.link.client, rig.link.device.unit_id(), MODE_TEXT, IDLE_POLL_MS);
            rig.hold_detail_reads();
            const bool refreshed = rig.settled() >= 0;
            return rig.link.wire() + (attached && refreshed ? QStringList{} : QStringList{"(did not settle)"});
        };
        auto once = rig_of_row();
        const QStringList single = attach_and_refresh(*once);
        QVERIFY(!single.isEmpty() || once->panel->first_poll_at_first_tick());

        auto twice = rig_of_row();
        QCOMPARE(attach_and_refresh(*twice).join(' '), single.join(' '));
        QCOMPARE(attach_and_refresh(*twice).join(' '), (single + single).join(' '));

        // Attached again at a real period, it polls on; detached, it falls silent.
        twice->attach();
        QVERIFY(twice->polled(twice->requests(), 3));
        twice->panel->detach_client();
        const int after = twice->settled();
        QVERIFY(after >= 0);
        QTest::qWait(5 * POLL_MS);
        QCOMPARE(twice->settled(), after);
    }

    void a_result_after_detach_reports_nothing() {
        auto rig = rig_of_row();
        // Large enough for the whole page, so that no scroll bar comes or goes with a text.
        rig->panel->resize(1920, 1400);
        rig->panel->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig->panel.get()));
        // The held answer must outlast the detach and the picture taken after it.
        rig->timeout_s = 30.0;
        rig->attach();
        std::optional<ModbusRequestInfo> end;
        QVERIFY(QTest::qWaitFor([&] { return (end = rig->cycle_end()).has_value(); }));
        // The request that ends the next cycle is held on the device until the panel is detached
        // and its picture taken. Its answer alone carries every value the panel could show
        // changed (they change while it is held), and comes back to a panel without a client.
        rig->link.device.hold_next_answer([end = *end](const ModbusRequestInfo& r) { return same_request(r, end); });
        QTRY_VERIFY(rig->link.device.holding());
        rig->change_every_value();
        QSignalSpy ok(rig->panel.get(), &ModulePanel::comm_ok);
        QSignalSpy updated(rig->panel.get(), &ModulePanel::io_updated);
        rig->panel->detach_client();
        // What the detach itself changes is laid out and painted first.
        QCoreApplication::processEvents();
        const QImage detached = rig->panel->grab().toImage();
        QVERIFY(rig->link.device.holding());
        rig->link.device.release_held();
        QVERIFY(rig->settled() >= 0);
        QVERIFY(ok.isEmpty());
        QVERIFY(updated.isEmpty());
        QVERIFY(!rig->panel->comm_down());
        // What the panel shows is what every panel has, whatever it reports: a result applied
        // would have changed it.
        QVERIFY(rig->panel->grab().toImage() == detached);

        // The picture does show such a result: attached again, the new values come in.
        rig->attach();
        QTRY_VERIFY(rig->panel->grab().toImage() != detached);
    }

    void refresh_needs_a_client_and_addresses_the_new_unit() {
        auto rig = rig_of_row();
        QVERIFY(!rig->panel->refresh(nullptr, 1, MODE_TEXT, POLL_MS));
        QCOMPARE(rig->settled(), 0);

        rig->attach();
        QVERIFY(rig->polled(0));
        DeviceLink other(row_of_test().uid, 5);
        QVERIFY(rig->panel->refresh(other.client, 5, MODE_TEXT, POLL_MS));
        QTRY_VERIFY(other.device.requests().size() >= 3);
        const auto sent = other.device.requests();
        QVERIFY(std::all_of(sent.begin(), sent.end(), [](const ModbusRequestInfo& r) { return r.unit_id == 5; }));
    }

    void shutdown_then_attach_polls_again() {
        auto rig = rig_of_row();
        rig->attach();
        QVERIFY(rig->polled(0));
        rig->panel->shutdown_worker_fast(1500);
        const int before = rig->settled();
        QVERIFY(before >= 0);
        rig->attach();
        QVERIFY(rig->polled(before, 3));
    }

    void a_silent_device_takes_the_panel_down() {
        auto rig = rig_of_row();
        rig->timeout_s = SILENT_TIMEOUT_S;
        rig->attach();
        QVERIFY(rig->polled(0));
        QSignalSpy lost(rig->panel.get(), &ModulePanel::comm_lost);
        rig->link.device.set_silent(true);
        QTRY_VERIFY_WITH_TIMEOUT(!lost.isEmpty(), SILENCE_MS);
        QVERIFY(rig->panel->comm_down());
    }

    void a_time_out_from_before_a_reattach_is_dropped() {
        auto rig = rig_of_row();
        rig->timeout_s = SILENT_TIMEOUT_S;
        rig->attach();
        QVERIFY(rig->polled(0));
        // A request goes out to the silent device, the panel is detached (another module
        // picked) and attached again (picked back) while it waits for its time-out.
        rig->link.device.set_silent(true);
        QVERIFY(rig->polled(rig->requests()));
        rig->panel->detach_client();
        rig->link.device.set_silent(false);
        QSignalSpy lost(rig->panel.get(), &ModulePanel::comm_lost);
        rig->timeout_s = RIG_TIMEOUT_S;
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
        // A panel without detail reads makes its round of polls at the real period.
        auto rig = rig_of_row();
        rig->link.device.set_delay_ms(100);
        QTimer* details = rig->panel->detail_timer();
        rig->attach(details ? IDLE_POLL_MS : POLL_MS);
        if (details)
            details->start(0);
        // A panel whose first cycle waits for its first tick gets it now.
        if (rig->panel->first_poll_at_first_tick())
            rig->panel->main_poll_timer()->start(1);
        QVERIFY(rig->polled(0, 2));
        const int at_stop = rig->requests();
        rig->panel->shutdown_worker_fast(1500);
        const int after = rig->settled();
        QVERIFY(after >= 0);
        QVERIFY(after <= at_stop + 1);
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
