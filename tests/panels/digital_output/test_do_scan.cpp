// The output, relay and mixed module panels as a user meets them: connect, scan, and the panel of
// the module that answered opens; its buttons follow the device's coils and, on the mixed
// modules, its indicators the discrete inputs.

#include "app/Perlix.h"
#include "panels/digital_output/do_common.h"
#include "panels/digital_output/panel_12di12do.h"
#include "panels/digital_output/panel_24di24do.h"
#include "panels/digital_output/panel_4di4do.h"
#include "tests/support/scan_rig.h"

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <memory>

namespace {

QList<QPushButton*> output_buttons(ModulePanel* panel) {
    if (auto* coil = dynamic_cast<CoilOutputPanel*>(panel))
        return coil->outputs->buttons;
    if (auto* mixed = dynamic_cast<Di24d24Panel*>(panel))
        return mixed->outputs->buttons;
    if (auto* mixed = dynamic_cast<Dido12Panel*>(panel))
        return mixed->outputs->buttons;
    if (auto* mixed = dynamic_cast<Dido4Panel*>(panel))
        return mixed->outputs->buttons;
    return {};
}

// "ON", "OFF" or "--" for input i of a mixed panel; empty for a panel without inputs.
QString shown_input(ModulePanel* panel, int i) {
    if (auto* mixed = dynamic_cast<Di24d24Panel*>(panel)) {
        const QString style = mixed->di_indicators[i]->styleSheet();
        if (style.contains(QStringLiteral("#D3D3D3")))
            return QStringLiteral("--");
        return style.contains(QStringLiteral("background:") + THEME.text("ACCENT_COLOR")) ? QStringLiteral("ON")
                                                                                          : QStringLiteral("OFF");
    }
    if (auto* mixed = dynamic_cast<Dido12Panel*>(panel))
        return mixed->di_labels[i]->text().section(QStringLiteral(": "), 1);
    if (auto* mixed = dynamic_cast<Dido4Panel*>(panel))
        return mixed->di->_di_labels[i]->text();
    return {};
}

}  // namespace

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

    void silent_device_and_retry_data() {
        QTest::addColumn<int>("uid");
        QTest::newRow("8DO") << 8;
        QTest::newRow("14RO") << 16;
        QTest::newRow("24DI + 24DO") << 1;
        QTest::newRow("12DI + 12DO") << 5;
        QTest::newRow("4DI + 4DO") << 6;
    }

    void silent_device_and_retry() {
        QFETCH(int, uid);
        ScanRig rig(uid);
        QVERIFY(rig.connect_and_scan());
        ModulePanel* panel = rig.shown();
        QVERIFY(panel);
        const QList<QPushButton*> buttons = output_buttons(panel);
        QTRY_VERIFY(buttons[0]->isEnabled());

        rig.device.set_silent(true);
        QTRY_VERIFY_WITH_TIMEOUT(rig.window->_comm_lost_state, 6000);
        QVERIFY(!buttons[0]->isEnabled());

        rig.device.set_silent(false);
        rig.device.set_coils(0, {true});
        QVERIFY(wait_for_jobs(*rig.window));
        rig.window->refresh_btn->click();
        QVERIFY(wait_for_jobs(*rig.window));
        QTRY_VERIFY_WITH_TIMEOUT(!rig.window->_comm_lost_state, 6000);
        QTRY_VERIFY(buttons[0]->isChecked());
        QVERIFY(buttons[0]->isEnabled());
    }
};

QTEST_MAIN(TestDoScan)
#include "test_do_scan.moc"
