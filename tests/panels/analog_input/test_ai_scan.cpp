// The analog-input panels as a user meets them: connect, scan, and the panel of the module that
// answered opens and follows its values and pills; the voltage & current panel, paused for an open
// dialog, through a write that loses the link and the Retry that brings it back.

#include "panels/analog_input/panel_2vi.h"
#include "panels/analog_input/panel_4ch_10v.h"
#include "panels/analog_input/panel_4ch_20ma.h"
#include "panels/analog_input/panel_8ch_20ma.h"
#include "tests/support/scan_rig.h"
#include "tests/support/work_barrier.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace {

QString value_text(AiModulePanel& panel, int i) {
    return panel.ai->_ai_labels.value(i)->text();
}

// The link's own time-out (ScanRig's), one a starved device stays inside.
constexpr int LINK_TIMEOUT_MS = 1000;
// The link's time-out while the device is silent, so that a write's three attempts at a register
// and a poll stay short. Only what goes out to the silent device meets it: an answer the device
// gives never races it.
constexpr int SILENT_TIMEOUT_MS = 200;
// A calibration write that meets a silent device: three attempts at an offset and three at a
// gain, each its time-out and the pause after it, then a poll of two reads.
constexpr int SILENT_WRITE_MS = 2 * 3 * (SILENT_TIMEOUT_MS + 150) + 2 * SILENT_TIMEOUT_MS;

enum class WriteFault { refused, silent, dropped };

// The scanned voltage & current panel, online.
Ch2viPanel* scanned_voltage_current(ScanRig& rig) {
    if (!rig.connect_and_scan(LINK_TIMEOUT_MS))
        return nullptr;
    auto* panel = rig.shown<Ch2viPanel>();
    if (!panel || !QTest::qWaitFor([&] { return rig.window->_comm_status_label->text().startsWith("ONLINE"); }))
        return nullptr;
    return panel;
}

// Retry by F5 in the comm-lost state: the panel comes back with `dialog` still up, and polls
// nothing while it is.
void retry_keeps_the_dialog_and_its_pause(ScanRig& rig, Ch2viPanel& panel, const QDialog& dialog) {
    QVERIFY(rig.window->_comm_lost_state);
    // F5's own slot: the dialog, not the window, has the keyboard.
    rig.window->_on_refresh_shortcut();
    QCOMPARE(rig.window->_refresh_attempts, 1);
    QTRY_VERIFY_WITH_TIMEOUT(panel.connected && !panel.comm_down(), RETRY_RUN_MS + ORDINARY_WAIT_MS);
    QVERIFY(wait_for_jobs(*rig.window));
    QVERIFY(!rig.window->_comm_lost_state);
    QVERIFY2(rig.window->_comm_status_label->text().startsWith("ONLINE"),
             qPrintable(rig.window->_comm_status_label->text()));
    QVERIFY(dialog.isVisible());

    // Attached again under the open dialog, the panel keeps its pause.
    QVERIFY(!panel.poll_timer->isActive());
    QVERIFY(settle(panel, rig.device));
    rig.device.clear_requests();
    QTest::qWait(10 * panel._poll_ms);
    QVERIFY(settle(panel, rig.device));
    QCOMPARE(int(rig.device.requests().size()), 0);
}

// Closing the last dialog ends the pause: a poll goes out at once.
void closing_the_dialog_resumes_polling(ScanRig& rig, Ch2viPanel& panel, QDialog& dialog) {
    dialog.reject();
    QVERIFY(panel.poll_timer->isActive());
    QTRY_VERIFY(rig.device.count_requests(2) + rig.device.count_requests(4) >= 1);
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

    // The calibration dialog open (polling paused), two offsets typed, Write; the device refuses
    // the second offset, or the link is lost after the first offset's answer.
    void a_calibration_write_that_loses_the_link_takes_the_panel_down_data() {
        QTest::addColumn<WriteFault>("fault");
        QTest::addColumn<QString>("status");
        QTest::newRow("refused: the panel stays online")
            << WriteFault::refused << "Write failed at 40602: Device timeout (attempt 1)";
        QTest::newRow("device silent") << WriteFault::silent << "Write failed at 40602: Device timeout (attempt 1)";
        QTest::newRow("link dropped") << WriteFault::dropped << "Write failed at 40602: Exception: Not connected";
    }
    void a_calibration_write_that_loses_the_link_takes_the_panel_down() {
        QFETCH(WriteFault, fault);
        QFETCH(QString, status);
        ScanRig rig(Ch2viPanel::MODULE_UID);
        Ch2viPanel* panel = scanned_voltage_current(rig);
        QVERIFY(panel);
        panel->_open_config_dialog();
        QPointer<CalibrationConfigDialog> dialog = panel->ai->_calibration_dialog;
        QVERIFY(dialog && dialog->isVisible());
        QVERIFY(!panel->poll_timer->isActive());
        // Paused, the panel falls silent once the dialog's reads are in.
        QVERIFY(settle(*panel, rig.device));
        dialog->offset_edit(0)->setText("-12");
        dialog->offset_edit(1)->setText("34");

        const auto offset = [](int address) {
            return [address](const ModbusRequestInfo& r) { return r.function == 6 && r.address == address; };
        };
        if (fault == WriteFault::refused)
            rig.device.set_exception_for(6, 601, 601, 4);
        else
            rig.device.hold_next_answer(offset(fault == WriteFault::silent ? 600 : 601));
        dialog->write_button()->click();
        if (fault == WriteFault::silent) {
            // The first offset is answered on the link's own time-out; the device falls silent at
            // the second, which goes out on the short one.
            QTRY_VERIFY(rig.device.holding());
            rig.device.fall_silent_at(offset(601));
            rig.window->client->set_timeout(SILENT_TIMEOUT_MS / 1000.0);
            rig.device.release_held();
        } else if (fault == WriteFault::dropped) {
            // The first offset was answered; the second never is.
            QTRY_VERIFY(rig.device.holding());
            QCOMPARE(rig.device.holding_registers(600, 1), QVector<int>{65524});
            rig.device.set_silent(true);
            rig.device.drop_connections();
            rig.device.release_held();
            // Back at once, but the link the program holds is gone.
            QTRY_COMPARE(rig.device.client_count(), 0);
            rig.device.set_silent(false);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->write_out(), SILENT_WRITE_MS + ORDINARY_WAIT_MS);
        QCOMPARE(dialog->status_label()->text(), status);
        QCOMPARE(rig.device.holding_registers(600, 1), QVector<int>{65524});

        if (fault == WriteFault::refused) {
            QVERIFY(settle(*panel, rig.device));
            QVERIFY(panel->connected);
            QVERIFY(!panel->comm_down());
            QVERIFY(!rig.window->_comm_lost_state);
            QVERIFY(rig.window->_comm_status_label->text().startsWith("ONLINE"));
            QVERIFY(!panel->poll_timer->isActive());
            return;
        }

        QTRY_VERIFY_WITH_TIMEOUT(rig.window->_comm_lost_state, SILENT_WRITE_MS + ORDINARY_WAIT_MS);
        QVERIFY(panel->comm_down());
        QVERIFY2(rig.window->_comm_status_label->text().startsWith("MODBUS message TIME-OUT"),
                 qPrintable(rig.window->_comm_status_label->text()));
        rig.device.set_silent(false);
        rig.window->client->set_timeout(LINK_TIMEOUT_MS / 1000.0);
        retry_keeps_the_dialog_and_its_pause(rig, *panel, *dialog);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(dialog->offset_edit(0)->text(), QString("-12"));
        QCOMPARE(dialog->offset_edit(1)->text(), QString("34"));
        // And the same Write now reaches the module.
        dialog->write_button()->click();
        QTRY_VERIFY(!dialog->write_out());
        QCOMPARE(rig.device.holding_registers(600, 2), (QVector<int>{65524, 34}));
        closing_the_dialog_resumes_polling(rig, *panel, *dialog);
    }

    // The client (master) mode block is written on the UI thread, through the window's link.
    void a_client_mode_write_that_loses_the_link_takes_the_panel_down() {
        ScanRig rig(Ch2viPanel::MODULE_UID);
        Ch2viPanel* panel = scanned_voltage_current(rig);
        QVERIFY(panel);
        panel->_open_master_mode_dialog();
        QPointer<MasterModeConfigDialog> dialog = panel->_master_mode_dialog;
        QVERIFY(dialog && dialog->isVisible());
        QVERIFY(settle(*panel, rig.device));
        dialog->start_address_edit->setText("1234");

        rig.device.drop_connections();
        QTRY_COMPARE(rig.device.client_count(), 0);
        dialog->write_button->click();
        QCOMPARE(dialog->_status_lbl->text(), QString("Connection closed by the device"));
        QTRY_VERIFY(rig.window->_comm_lost_state);
        QVERIFY(panel->comm_down());
        QVERIFY(rig.window->_comm_status_label->text().startsWith("MODBUS message TIME-OUT"));

        retry_keeps_the_dialog_and_its_pause(rig, *panel, *dialog);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(dialog->start_address_edit->text(), QString("1234"));
        closing_the_dialog_resumes_polling(rig, *panel, *dialog);
    }
};

QTEST_MAIN(TestAiScan)
#include "test_ai_scan.moc"
