// What every module panel shows through the main window, checked once for each registry row that
// a scan can open, each against a fake module of its kind: the scan opens the row's panel and it
// polls; a device that falls silent takes the window into its comm-lost state with the panel down
// and its polling stopped, and Retry brings both back once the device answers again. Each family's
// own tests check only what its panel itself shows meanwhile. CTest runs each row as an entry of
// its own (PERLIX_PANEL_ROW names it), side by side.

#include "tests/support/registry_rows.h"
#include "tests/support/scan_rig.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace {

// Requests for the panel's device that arrived after the first `from`.
bool polls_after(const FakeDevice& device, int from, int more = 2) {
    return QTest::qWaitFor([&] { return int(device.requests().size()) >= from + more; }, 6000);
}

}  // namespace

class TestPanelRetry : public QObject {
    Q_OBJECT

    // The rows a scan can open.
    static bool opened_by_scan(const ModuleRow& row) { return row.cls && row.uid >= 0; }

private slots:
    void initTestCase_data() { add_registry_rows(opened_by_scan); }
    void initTestCase() { QVERIFY2(named_row_is_taken(opened_by_scan), "PERLIX_PANEL_ROW: no row a scan opens"); }

    void scan_opens_the_module_panel() {
        const ModuleRow& row = row_of_test();
        ScanRig rig(row.uid);
        QVERIFY(rig.connect_and_scan());
        ModulePanel* panel = rig.shown();
        QVERIFY(panel);
        QCOMPARE(panel->module_key(), row.key);
        QCOMPARE(rig.window->panels.value(row.key), panel);
        QVERIFY(polls_after(rig.device, int(rig.device.requests().size())));
        QVERIFY(!panel->comm_down());
        QVERIFY(!rig.window->_comm_lost_state);
        QVERIFY(rig.boxes.boxes.isEmpty());
    }

    void silent_device_and_retry() {
        const ModuleRow& row = row_of_test();
        ScanRig rig(row.uid);
        QVERIFY(rig.connect_and_scan());
        ModulePanel* panel = rig.shown();
        QVERIFY(panel);
        QVERIFY(polls_after(rig.device, int(rig.device.requests().size())));

        rig.device.set_silent(true);
        QTRY_VERIFY_WITH_TIMEOUT(rig.window->_comm_lost_state, 8000);
        QVERIFY(panel->comm_down());
        QTimer* timer = panel->main_poll_timer();
        QVERIFY(!timer || !timer->isActive());
        QTRY_VERIFY(rig.window->device_info_label->text().contains(QStringLiteral("Communication lost / timeout.")));

        rig.device.set_silent(false);
        QVERIFY(wait_for_jobs(*rig.window));
        rig.window->refresh_btn->click();
        QVERIFY(wait_for_jobs(*rig.window));
        QTRY_VERIFY_WITH_TIMEOUT(!rig.window->_comm_lost_state, 8000);
        QTRY_VERIFY(!panel->comm_down());
        QTRY_VERIFY(timer == nullptr || timer->isActive());
        // Polled again, not only the Retry's own reads.
        QVERIFY(polls_after(rig.device, int(rig.device.requests().size())));
        QTRY_VERIFY(rig.window->_comm_status_label->text().startsWith(QStringLiteral("ONLINE")));
    }
};

QTEST_MAIN(TestPanelRetry)
#include "test_panel_retry.moc"
