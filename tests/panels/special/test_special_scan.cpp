// The meter and sensor-host panels as a user meets them: connect, scan, the panel of the module
// that answered opens and follows its device; a device that goes silent, and Retry.

#include "panels/special/panel_dlms.h"
#include "panels/special/panel_qex_tal1.h"
#include "tests/support/scan_rig.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace {

// The window's Retry, waited out.
bool retry(ScanRig& rig) {
    if (!wait_for_jobs(*rig.window))
        return false;
    rig.window->refresh_btn->click();
    return wait_for_jobs(*rig.window);
}

QString meter_value(const DlmsPanel& panel, const QString& key, const QString& row) {
    const auto labels = panel.section_widgets.value(key).rows.value(row);
    return labels.first ? labels.first->text() : QString();
}

const QString FREQUENCY = QStringLiteral("30061–30062 Frequency");

}  // namespace

class TestSpecialScan : public QObject {
    Q_OBJECT

private slots:
    // The meter fills its cards, keeps them through the first failed cycle, blanks them when it
    // falls at the second in a row and fills them again after Retry.
    void meter_scan_loss_and_retry() {
        ScanRig rig(DlmsPanel::MODULE_UID);
        rig.device.set_input_registers(60, {5000, 0});
        QVERIFY(rig.connect_and_scan());
        auto* panel = rig.shown<DlmsPanel>();
        QVERIFY(panel);
        QTRY_COMPARE(meter_value(*panel, QStringLiteral("instant"), FREQUENCY), QStringLiteral("50.00"));
        rig.device.set_input_registers(60, {4990, 0});
        QTRY_COMPARE(meter_value(*panel, QStringLiteral("instant"), FREQUENCY), QStringLiteral("49.90"));

        rig.device.set_silent(true);
        QTRY_COMPARE_WITH_TIMEOUT(panel->_error_count, 1, 3000);
        QVERIFY(!rig.window->_comm_lost_state);
        QCOMPARE(meter_value(*panel, QStringLiteral("instant"), FREQUENCY), QStringLiteral("49.90"));
        QTRY_VERIFY_WITH_TIMEOUT(rig.window->_comm_lost_state, 6000);
        QCOMPARE(meter_value(*panel, QStringLiteral("instant"), FREQUENCY), QStringLiteral("--"));

        rig.device.set_silent(false);
        rig.device.set_input_registers(60, {5010, 0});
        QVERIFY(retry(rig));
        QTRY_VERIFY_WITH_TIMEOUT(!rig.window->_comm_lost_state, 6000);
        QTRY_COMPARE(meter_value(*panel, QStringLiteral("instant"), FREQUENCY), QStringLiteral("50.10"));
    }

    // The sensor module follows its channels and shows them again after a loss and Retry.
    void sensor_scan_loss_and_retry() {
        ScanRig rig(QexTal1Panel::MODULE_UID);
        rig.device.set_input_registers(0, {215, 0, 0, 0});
        QVERIFY(rig.connect_and_scan());
        auto* panel = rig.shown<QexTal1Panel>();
        QVERIFY(panel);
        QLabel* value = panel->sensor_rows[0].value;
        QTRY_COMPARE(value->text(), QStringLiteral("215 °C"));
        rig.device.set_discrete_inputs(0, {true});
        QTRY_COMPARE(panel->sensor_rows[0].status->text(), QStringLiteral("OPEN"));
        QCOMPARE(value->text(), QStringLiteral("---"));

        rig.device.set_silent(true);
        QTRY_VERIFY_WITH_TIMEOUT(rig.window->_comm_lost_state, 6000);

        rig.device.set_silent(false);
        rig.device.set_discrete_inputs(0, {false});
        rig.device.set_input_registers(0, {220});
        QVERIFY(retry(rig));
        QTRY_VERIFY_WITH_TIMEOUT(!rig.window->_comm_lost_state, 6000);
        QTRY_COMPARE(value->text(), QStringLiteral("220 °C"));
    }
};

QTEST_MAIN(TestSpecialScan)
#include "test_special_scan.moc"
