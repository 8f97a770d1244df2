// The output, relay and mixed module panels as a user meets them: connect, scan, and the panel of
// the module that answered opens; its buttons follow the device's coils and, on the mixed
// modules, its indicators the discrete inputs.

#include "app/Perlix.h"
#include "tests/panels/digital_output/do_views.h"
#include "tests/support/scan_rig.h"

#include <QStackedWidget>
#include <QTest>
#include <memory>

class TestDoScan : public QObject {
    Q_OBJECT

private slots:
    void a_scanned_panel_follows_its_device_data() {
        QTest::addColumn<int>("uid");
        QTest::addColumn<bool>("has_inputs");
        QTest::newRow("24DO") << 4 << false;
        QTest::newRow("8DO") << 8 << false;
        QTest::newRow("2DO") << 15 << false;
        QTest::newRow("14RO") << 16 << false;
        QTest::newRow("24DI + 24DO") << 1 << true;
        QTest::newRow("12DI + 12DO") << 5 << true;
        QTest::newRow("4DI + 4DO") << 6 << true;
    }

    void a_scanned_panel_follows_its_device() {
        QFETCH(int, uid);
        QFETCH(bool, has_inputs);
        ScanRig rig(uid);
        rig.device.set_coils(1, {true});
        rig.device.set_discrete_inputs(0, {true});
        QVERIFY(rig.connect_and_scan());
        ModulePanel* panel = rig.shown();
        QVERIFY(panel);
        const QList<QPushButton*> buttons = output_buttons(panel);
        QVERIFY(buttons.size() > 1);
        QTRY_VERIFY(buttons[1]->isChecked());
        QVERIFY(!buttons[0]->isChecked());
        if (has_inputs)
            QTRY_COMPARE(shown_input(panel, 0), QStringLiteral("ON"));

        rig.device.set_coils(1, {false});
        rig.device.set_discrete_inputs(0, {false});
        QTRY_VERIFY(!buttons[1]->isChecked());
        if (has_inputs)
            QTRY_COMPARE(shown_input(panel, 0), QStringLiteral("OFF"));
        QVERIFY(rig.boxes.boxes.isEmpty());
    }
};

QTEST_MAIN(TestDoScan)
#include "test_do_scan.moc"
