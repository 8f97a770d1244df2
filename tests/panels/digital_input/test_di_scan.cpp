// The digital-input panels as a user meets them: connect, scan, and the panel of the module that
// answered opens and follows its inputs; a device that goes silent and comes back through Retry.

#include "app/Perlix.h"
#include "panels/digital_input/panel_24di.h"
#include "panels/digital_input/panel_2di.h"
#include "panels/digital_input/panel_48di.h"
#include "panels/digital_input/panel_8di.h"
#include "tests/panels/digital_input/di_rig.h"
#include "tests/support/scan_rig.h"

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <memory>

class TestDiScan : public QObject {
    Q_OBJECT

private slots:
    void scan_opens_the_module_panel_data() {
        QTest::addColumn<int>("uid");
        QTest::addColumn<QString>("key");
        QTest::newRow("8DI") << 7 << "DI8";
        QTest::newRow("2DI") << 14 << "DI2";
        QTest::newRow("24DI") << 3 << "DI24";
        QTest::newRow("48DI") << 2 << "DI48";
    }

    void scan_opens_the_module_panel() {
        QFETCH(int, uid);
        QFETCH(QString, key);
        ScanRig rig(uid);
        rig.device.set_discrete_inputs(0, {true});
        QVERIFY(rig.connect_and_scan());
        DiModulePanel* panel = rig.shown<DiModulePanel>();
        QVERIFY(panel);
        QCOMPARE(panel->module_key(), key);
        QTRY_COMPARE(shown_state(*panel, 0), QStringLiteral("ON"));
        rig.device.set_discrete_inputs(0, {false});
        QTRY_COMPARE(shown_state(*panel, 0), QStringLiteral("OFF"));
    }

    void silent_device_and_retry_data() {
        QTest::addColumn<int>("uid");
        // The 8DI panel gives the link 2 s per request, so its loss shows later.
        QTest::newRow("8DI") << 7;
        QTest::newRow("24DI") << 3;
    }

    void silent_device_and_retry() {
        QFETCH(int, uid);
        ScanRig rig(uid);
        rig.device.set_discrete_inputs(0, {true});
        QVERIFY(rig.connect_and_scan());
        DiModulePanel* panel = rig.shown<DiModulePanel>();
        QVERIFY(panel);
        QTRY_COMPARE(shown_state(*panel, 0), QStringLiteral("ON"));

        rig.device.set_silent(true);
        QTRY_VERIFY_WITH_TIMEOUT(rig.window->_comm_lost_state, 6000);
        QVERIFY(panel->comm_down());
        QVERIFY(!panel->timer->isActive());
        QTRY_VERIFY(rig.window->device_info_label->text().contains(QStringLiteral("Communication lost / timeout.")));

        rig.device.set_silent(false);
        rig.device.set_discrete_inputs(0, {false, true});
        QVERIFY(wait_for_jobs(*rig.window));
        rig.window->refresh_btn->click();
        QVERIFY(wait_for_jobs(*rig.window));
        QTRY_VERIFY_WITH_TIMEOUT(!rig.window->_comm_lost_state, 6000);
        QTRY_VERIFY(panel->timer->isActive());
        QTRY_COMPARE(shown_state(*panel, 1), QStringLiteral("ON"));
        QVERIFY(!panel->comm_down());
    }
};

QTEST_MAIN(TestDiScan)
#include "test_di_scan.moc"
