// Keys in the configuration dialogs of the real panels over a fake module: Enter never writes,
// a typed value stays until it is written or the user reads again, and a disabled button looks
// disabled under the program's own look.

#include "panels/common/features/panel_cm_multifuction_delay.h"
#include "panels/common/framework/theme.h"
#include "panels/special/panel_qex_tal1.h"
#include "tests/panels/common/dialog_rig.h"
#include "tests/support/function_codes.h"
#include "tests/support/modal_driver.h"

#include <QApplication>
#include <QComboBox>
#include <QtTest>

namespace {

constexpr int ON_BASE = 400;
constexpr int OFF_BASE = 450;
// What the button that opens a panel's delay dialog says.
const QString DELAY_OPENER = QStringLiteral("On/Off Delay");

// The host side of an open delay dialog, for a read the panel makes on its own.
DelaySource* delay_source_of(ModulePanel& panel) {
    for (QObject* child : panel.findChildren<QObject*>()) {
        if (auto* source = dynamic_cast<DelaySource*>(child))
            return source;
    }
    return dynamic_cast<DelaySource*>(&panel);
}

}  // namespace

class TestDialogKeys : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { apply_soft_light_palette(*qApp); }

    // Every kind whose panel opens a delay dialog.
    void delay_dialogs_write_only_by_a_click_data() { add_registry_rows(rows_with_button(DELAY_OPENER)); }
    void delay_dialogs_write_only_by_a_click() {
        QFETCH(QString, key);
        DialogRig rig(key);
        for (int ch = 0; ch < 24; ++ch) {
            rig.device.set_holding_registers(ON_BASE + ch, {10 + ch});
            rig.device.set_holding_registers(OFF_BASE + ch, {50 + ch});
        }
        QVERIFY(rig.attach());
        AlarmDelayDialog* dialog = rig.open<AlarmDelayDialog>(DELAY_OPENER);
        QVERIFY(dialog);
        QTRY_COMPARE(dialog->off_edit(1)->text(), QStringLiteral("51"));
        QVERIFY(rig.writes_settled());
        QCOMPARE(rig.writes(), 0);

        // Enter in an untouched field, then in the same field edited: no row is written.
        QLineEdit* field = dialog->off_edit(1);
        press_enter(field);
        press_enter(dialog->on_edit(0));
        type_into(field, QStringLiteral("999"));
        press_enter(field);
        QVERIFY(rig.writes_settled());
        QCOMPARE(rig.writes(), 0);
        QCOMPARE(field->text(), QStringLiteral("999"));

        // A read the panel makes after the focus moved on leaves the typed value as it is.
        dialog->on_edit(0)->setFocus();
        const int reads = rig.device.count_requests(FC_READ_HOLDING, OFF_BASE);
        delay_source_of(*rig.panel)->request_alarm_delay_refresh();
        QTRY_VERIFY(rig.device.count_requests(FC_READ_HOLDING, OFF_BASE) > reads);
        QVERIFY(settle(*rig.panel, rig.device));
        QCOMPARE(field->text(), QStringLiteral("999"));
        QCOMPARE(dialog->off_edit(0)->text(), QStringLiteral("50"));

        // Write All sends it, with every untouched pair as read.
        QTest::mouseClick(dialog->write_button(), Qt::LeftButton);
        QVERIFY(rig.writes_settled());
        const int rows = dialog->row_count();
        QCOMPARE(rig.device.holding_registers(OFF_BASE + 1, 1), QVector<int>{999});
        QCOMPARE(rig.device.holding_registers(OFF_BASE, 1), QVector<int>{50});
        QCOMPARE(rig.device.holding_registers(ON_BASE + rows - 1, 1), QVector<int>{10 + rows - 1});

        // "Read Once" asks for the module's values: they replace what was typed.
        rig.device.set_holding_registers(OFF_BASE + 1, {77});
        type_into(field, QStringLiteral("5"));
        QPushButton* read_once = nullptr;
        for (QPushButton* b : dialog->findChildren<QPushButton*>())
            read_once = b->text() == QStringLiteral("Read Once") ? b : read_once;
        QVERIFY(read_once);
        QTest::mouseClick(read_once, Qt::LeftButton);
        QTRY_COMPARE(field->text(), QStringLiteral("77"));
    }

    void a_disabled_write_all_looks_disabled() {
        DialogRig rig(QStringLiteral("DO8"));
        QVERIFY(rig.attach());
        AlarmDelayDialog* dialog = rig.open<AlarmDelayDialog>(DELAY_OPENER);
        QVERIFY(dialog);
        QVERIFY(looks_disabled_when_disabled(dialog->write_button()));
        QVERIFY(looks_disabled_when_disabled(dialog->row_write_button(0)));
    }

    // Enter on the sensor-type dialog as it opened neither applies it nor writes the type back;
    // only the button does.
    void enter_on_the_sensor_dialog_writes_nothing() {
        DialogRig rig(QStringLiteral("QEX_TAL1"));
        rig.device.set_holding_registers(0, {1});
        // The panel learns the module's sensor type from its polls.
        QVERIFY(rig.attach(100));
        auto* qex = static_cast<QexTal1Panel*>(rig.panel.get());
        QTRY_COMPARE(qex->current_sensor_type, 1);
        QVERIFY(rig.writes_settled());
        bool stayed_open = false;
        when_modal_shown<SensorConfigDialog>([&](SensorConfigDialog* dialog) {
            press_enter(dialog->type_combo);
            stayed_open = dialog->isVisible() && dialog->result() == QDialog::Rejected;
            dialog->reject();
        });
        rig.button(QStringLiteral("Sensor Config"))->click();
        QVERIFY(stayed_open);
        QVERIFY(rig.writes_settled());
        QCOMPARE(rig.writes(), 0);

        when_modal_shown<SensorConfigDialog>([](SensorConfigDialog* dialog) {
            dialog->type_combo->setCurrentIndex(2);
            QTest::keyClick(dialog->apply_button, Qt::Key_Space);
        });
        rig.button(QStringLiteral("Sensor Config"))->click();
        QTRY_COMPARE(rig.writes(), 1);
        QCOMPARE(rig.device.holding_registers(0, 1), QVector<int>{2});
    }
};

QTEST_MAIN(TestDialogKeys)
#include "test_dialog_keys.moc"
