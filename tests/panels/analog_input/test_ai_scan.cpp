// The analog-input panels as a user meets them: connect, scan, and the panel of the module that
// answered opens and follows its values and pills.

#include "panels/analog_input/panel_2vi.h"
#include "panels/analog_input/panel_4ch_10v.h"
#include "panels/analog_input/panel_4ch_20ma.h"
#include "panels/analog_input/panel_8ch_20ma.h"
#include "tests/support/scan_rig.h"

#include <QLabel>
#include <QTest>

namespace {

QString value_text(AiModulePanel& panel, int i) {
    return panel.ai->_ai_labels.value(i)->text();
}

}  // namespace

class TestAiScan : public QObject {
    Q_OBJECT

private slots:
    void scan_opens_the_panel_that_follows_its_device_data() {
        QTest::addColumn<int>("uid");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("raw_shown");    // raw register 4250 on channel 1
        QTest::addColumn<QString>("float_shown");  // 12.5f on channel 2
        QTest::newRow("4CH 0-20mA") << 9 << "CH4_20MA" << "4250" << "12.500";
        QTest::newRow("4CH 0-10V") << 10 << "CH10V" << "4250" << "12.500";
        QTest::newRow("8CH 0-20mA") << 19 << "CH8_20MA" << "4250" << "12.500";
        QTest::newRow("Voltage & current") << 20 << "VI2" << "4250" << "12.500 mA";
    }
    void scan_opens_the_panel_that_follows_its_device() {
        QFETCH(int, uid);
        QFETCH(QString, key);
        QFETCH(QString, raw_shown);
        QFETCH(QString, float_shown);
        ScanRig rig(uid);
        rig.device.set_input_registers(0, {4250});
        rig.device.set_input_registers(22, {0x0000, 0x4148});  // 12.5f, low word first
        rig.device.set_discrete_inputs(621, {true});
        rig.device.set_discrete_inputs(600, {true});
        QVERIFY(rig.connect_and_scan());
        auto* panel = rig.shown<AiModulePanel>();
        QVERIFY(panel);
        QCOMPARE(panel->module_key(), key);
        QTRY_COMPARE(value_text(*panel, 0), raw_shown);
        QTRY_COMPARE(panel->ai->_sensor_labels[1]->text(), QString("Sensor Open (10622)"));
        QCOMPARE(panel->ai->_alarm_labels[0]->text(), QString("Alarm On (10601)"));

        // Float values: the choice reaches the running worker.
        panel->ai->is_float_mode = true;
        emit panel->ai->_sig_set_float_mode(true);
        QTRY_COMPARE(value_text(*panel, 1), float_shown);
    }
};

QTEST_MAIN(TestAiScan)
#include "test_ai_scan.moc"
