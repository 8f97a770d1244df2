// The analog-input panels driven through the panel protocol against a fake module: what attach
// reads and shows, values and pills, comm loss and recovery, write results and the re-reads
// that follow them, the voltage & current panel's pausing dialogs and the client (master) mode
// access.

#include "panels/analog_input/panel_2vi.h"
#include "panels/analog_input/panel_4ch_10v.h"
#include "panels/analog_input/panel_4ch_20ma.h"
#include "panels/analog_input/panel_8ch_20ma.h"
#include "panels/common/framework/worker_ops.h"
#include "tests/support/device_link.h"
#include "tests/support/recorders.h"
#include "tests/support/wait_limit.h"
#include "tests/support/work_barrier.h"

#include <QApplication>
#include <QComboBox>
#include <QRadioButton>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <memory>

namespace {

constexpr int POLL_MS = 40;

template <class Panel>
struct PanelRig {
    PanelRig() : rig(Panel::MODULE_UID), panel(std::make_unique<Panel>()) { boxes.start(); }
    ~PanelRig() {
        if (panel)
            panel->detach_client();
    }
    void attach() { panel->attach_client(rig.client, 1, QStringLiteral("TCP"), POLL_MS); }
    QString value(int i) const { return panel->ai->_ai_labels.value(i)->text(); }
    // The requests since the last clear, without the polls' status and value reads.
    QStringList non_poll_wire() const {
        QStringList out;
        for (const QString& item : rig.wire()) {
            if (item != "2:620" && item != "2:600" && item != "4:0" && item != "4:20")
                out << item;
        }
        return out;
    }

    // The work barrier over the requests that are not polls (the polls go on): what the panel
    // queued has gone out. False when its work did not settle.
    bool settled() const { return settle(*panel, [this] { return int(non_poll_wire().size()); }); }
    // The barrier, then the log emptied: nothing queued before lands in the window that follows.
    bool settle_and_clear() {
        const bool done = settled();
        rig.device.clear_requests();
        return done;
    }

    // Requests run in order on the worker: once two more value reads have been made, whatever
    // the panel asked for before has been made too.
    void await_two_more_polls() {
        const int before = rig.device.count_requests(4, 0) + rig.device.count_requests(4, 20);
        QTRY_VERIFY(rig.device.count_requests(4, 0) + rig.device.count_requests(4, 20) >= before + 2);
    }

    DeviceLink rig;
    BoxRecorder boxes;
    std::unique_ptr<Panel> panel;
};

// Types `min` into the alarm editor's row and presses Write: the box it gives, and no write.
template <class Panel>
void check_refused_alarm_input(int row, const QString& min, const QString& box) {
    PanelRig<Panel> r;
    QSignalSpy read(r.panel->ai, &analog_input_panel::alarm_config_updated);
    r.attach();
    AlarmConfigDialog* dialog = r.panel->ai->_open_alarm_config_dialog();
    QVERIFY(dialog);
    // The reads' answers (the dialog's, and the attach's on panels that read there) must not
    // overwrite the edit below.
    const int reads = std::is_same_v<Panel, Ch2viPanel> ? 1 : 2;
    QTRY_COMPARE(read.count(), reads);
    QVERIFY(r.settle_and_clear());
    dialog->min_edit(row)->setText(min);
    r.boxes.boxes.clear();
    dialog->write_button()->click();
    QTRY_COMPARE(r.boxes.lines(), QStringList{box});
    QVERIFY(r.settled());
    QCOMPARE(r.rig.wire().filter(QRegularExpression("^6:")).join(' '), QString());
}

// Counts the layout requests any widget gets while it is installed.
class LayoutRequests : public QObject {
public:
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::LayoutRequest)
            ++count;
        return false;
    }
};

template <class Panel>
void check_time_lays_nothing_out() {
    PanelRig<Panel> r;
    r.panel->resize(1000, 700);
    r.panel->show();
    QVERIFY(QTest::qWaitForWindowExposed(r.panel.get()));
    r.attach();
    QTRY_VERIFY(r.panel->timing_label->text().contains(QRegularExpression("^Last: \\d+ ms$")));
    r.panel->detach_client();  // no answer of the device's may change the time below
    LayoutRequests requests;
    qApp->installEventFilter(&requests);
    // The detach's own relayout runs to its end first: each pass may post the next.
    for (int pass = 0; pass < 10; ++pass) {
        requests.count = 0;
        QCoreApplication::processEvents();
        if (requests.count == 0)
            break;
    }
    QCOMPARE(requests.count, 0);
    for (double ms : {3.0, 47.0, 512.0, 8.0}) {
        r.panel->_update_timing_text(ms);
        QCOMPARE(r.panel->timing_label->text(), QStringLiteral("Last: %1 ms").arg(ms));
        QCoreApplication::processEvents();
    }
    qApp->removeEventFilter(&requests);
    QCOMPARE(requests.count, 0);
}

}  // namespace

class TestAiPanels : public QObject {
    Q_OBJECT

private slots:
    void attach_reads_the_configuration_but_never_the_latched_alarms() {
        PanelRig<Ch4_20maPanel> r;
        QSignalSpy ok(r.panel.get(), &ModulePanel::comm_ok);
        r.attach();
        // Online at once, before any answer.
        QCOMPARE(ok.count(), 1);
        QVERIFY(r.panel->title_label->text().contains("SELECTED DEVICE :"));
        QTRY_VERIFY(r.rig.wire().size() >= 8);
        QCOMPARE(r.rig.wire().mid(0, 8).join(' '), QString("3:600 3:620 3:660 3:680 3:700 4:600 2:620 2:600"));
        QTRY_VERIFY(r.rig.device.count_requests(4, 0) >= 2);
        QVERIFY(r.settled());
        QCOMPARE(r.rig.device.count_requests(2, 640), 0);
    }

    void the_voltage_current_panel_only_polls_at_attach() {
        PanelRig<Ch2viPanel> r;
        r.attach();
        QTRY_VERIFY(r.rig.device.count_requests(4, 0) >= 2);
        QVERIFY(r.settled());
        QCOMPARE(r.non_poll_wire().join(' '), QString());
        QCOMPARE(r.panel->ai->_ai_channel_labels[0]->text(), QString("CH1 Voltage (30001) [0-10000]"));
        QCOMPARE(r.panel->ai->_ai_channel_labels[1]->text(), QString("CH2 Current (30002) [0-20000]"));
    }

    void values_and_pills_follow_the_device() {
        PanelRig<Ch8_20maPanel> r;
        r.rig.device.set_input_registers(0, {20000, 0xFFFF});
        r.rig.device.set_discrete_inputs(620, {false, true});
        r.rig.device.set_discrete_inputs(600, {true});
        r.attach();
        QTRY_COMPARE(r.value(0), QString("20000"));
        QCOMPARE(r.value(1), QString("-1"));
        QTRY_COMPARE(r.panel->ai->_sensor_labels[1]->text(), QString("Sensor Open (10622)"));
        QCOMPARE(r.panel->ai->_sensor_labels[0]->text(), QString("Sensor Connected (10621)"));
        QCOMPARE(r.panel->ai->_alarm_labels[0]->text(), QString("Alarm On (10601)"));
        QTRY_VERIFY(r.panel->timing_label->text().contains(QRegularExpression("^Last: \\d+ ms$")));
    }

    // The footer's time changes at every answer: it must repaint the pill alone, never lay the
    // panel out again (which would measure and repaint the whole page at each answer).
    void a_new_time_lays_nothing_out_again_data() {
        QTest::addColumn<QString>("key");
        QTest::newRow("voltage & current") << "VI2";
        QTest::newRow("8CH 0-20mA") << "CH8_20MA";
    }
    void a_new_time_lays_nothing_out_again() {
        QFETCH(QString, key);
        if (key == "VI2")
            check_time_lays_nothing_out<Ch2viPanel>();
        else
            check_time_lays_nothing_out<Ch8_20maPanel>();
    }

    void float_values_carry_their_units_on_the_voltage_current_panel() {
        PanelRig<Ch2viPanel> r;
        r.rig.device.set_input_registers(20, {0x0000, 0x4088, 0x0000, 0x4140});  // 4.25f, 12.0f
        r.panel->ai->is_float_mode = true;
        r.attach();
        QTRY_COMPARE(r.value(0), QString("4.250 V"));
        QCOMPARE(r.value(1), QString("12.000 mA"));
        QCOMPARE(r.panel->ai->_ai_channel_labels[1]->text(), QString("CH2 Current (float 30023)"));
    }

    void a_data_type_chosen_offline_holds_for_the_next_attach() {
        PanelRig<Ch8_20maPanel> r;
        QTimer::singleShot(0, [] {
            auto* d = qobject_cast<DataTypeDialog*>(QApplication::activeModalWidget());
            QVERIFY(d);
            QCOMPARE(d->rb_float->text(), QString("Float (30021-30036)"));
            d->rb_float->setChecked(true);
            d->apply_button()->click();
        });
        r.panel->_open_data_type();
        QVERIFY(r.panel->ai->is_float_mode);
        QCOMPARE(r.panel->ai->_ai_channel_labels[7]->text(), QString("AI8 (float 30035)"));
        QCOMPARE(r.rig.wire().join(' '), QString());
        r.attach();
        QTRY_VERIFY(r.rig.device.count_requests(4, 20) >= 1);
        QCOMPARE(r.rig.device.count_requests(4, 0), 0);
    }

    void comm_loss_and_recovery_through_refresh() {
        PanelRig<Ch10vPanel> r;
        QSignalSpy lost(r.panel.get(), &ModulePanel::comm_lost);
        r.rig.device.set_input_registers(0, {1234});
        r.attach();
        QTRY_COMPARE(r.value(0), QString("1234"));
        r.rig.device.set_silent(true);
        QTRY_VERIFY_WITH_TIMEOUT(r.panel->comm_down(), SILENCE_MS);
        QVERIFY(!r.panel->connected);
        QVERIFY(!r.panel->poll_timer->isActive());
        QCOMPARE(r.value(0), QString("--"));
        QVERIFY(r.panel->title_label->styleSheet().contains("#F8D7DA"));
        QVERIFY(!lost.isEmpty());

        // Openers refuse while comm-down with the not-connected text.
        r.boxes.boxes.clear();
        r.panel->_open_alarm_config_dialog();
        QCOMPARE(r.boxes.lines(), QStringList{"Error | Device not connected."});

        r.rig.device.set_silent(false);
        QVERIFY(r.panel->refresh(nullptr, 1, QString(), POLL_MS));
        QTRY_COMPARE(r.value(0), QString("1234"));
        QVERIFY(!r.panel->comm_down());
        QVERIFY(r.panel->poll_timer->isActive());
    }

    void a_counter_reset_shows_its_box_and_rereads_only_what_is_safe() {
        PanelRig<Ch4_20maPanel> r;
        r.attach();
        QTRY_VERIFY(r.rig.device.count_requests(4, 0) >= 1);
        AiLatchedAlarmStatusDialog* latched = r.panel->ai->_open_ai_latched_alarm_status_dialog();
        QVERIFY(latched);
        QTRY_COMPARE(r.rig.device.count_requests(2, 640), 1);
        QVERIFY(r.settle_and_clear());
        latched->reset_button(1)->click();
        QTRY_COMPARE(r.boxes.lines(), QStringList{"Write | AI alarm counter reset."});
        // With the latched dialog visible the reads after the write include its latched bits.
        QTRY_VERIFY(r.non_poll_wire().contains("2:640"));
        QVERIFY(r.settled());
        const QStringList wire = r.non_poll_wire();
        const QByteArray seen = wire.join(' ').toLatin1();
        // The dialog's own counter read runs every second and may land anywhere in between.
        QCOMPARE(wire.filter(QRegularExpression("^5:")).join(' '), QString("5:601=1 5:601=0"));
        QVERIFY2(wire.indexOf("5:601=0") < wire.indexOf("3:600"), seen.constData());
        QVERIFY2(wire.indexOf("3:600") < wire.indexOf("2:640"), seen.constData());

        // A failed write shows a warning and reads nothing.
        latched->hide();
        r.boxes.boxes.clear();
        r.rig.device.set_exception_for(5, 600, 603, 4);
        QVERIFY(r.settle_and_clear());
        latched->reset_button(0)->click();
        QTRY_COMPARE(r.boxes.lines(), QStringList{"Write | AI alarm counter reset failed at coil 601."});
        r.await_two_more_polls();
        QCOMPARE(r.non_poll_wire().filter(QRegularExpression("^3:")).join(' '), QString());
    }

    void a_calibration_write_reports_in_the_dialog() {
        PanelRig<Ch4_20maPanel> r;
        r.attach();
        CalibrationConfigDialog* dialog = r.panel->ai->_open_calibration_dialog();
        QVERIFY(dialog);
        QTRY_COMPARE(r.rig.device.count_requests(3, 620), 2);  // attach and the dialog's own read
        QVERIFY(r.settle_and_clear());
        dialog->offset_edit(0)->setText("-5");
        dialog->gain_edit(3)->setText("2.5");
        dialog->write_button()->click();
        QTRY_COMPARE(dialog->status_label()->text(), QString("Offset and gain updated."));
        QCOMPARE(r.boxes.lines(), QStringList{});
        const QStringList writes = r.rig.wire().filter(QRegularExpression("^6:"));
        QCOMPARE(writes.mid(0, 4).join(' '), QString("6:600=65531 6:601=0 6:602=0 6:603=0"));
        QCOMPARE(writes.mid(10).join(' '), QString("6:626=0 6:627=16416"));
    }

    // One calibration Write sends the offsets, then the gains: the configuration is read again
    // once, after the last answer, and still when the module took the offsets but refused the
    // gains, since it then holds part of what was sent.
    void one_calibration_write_reads_the_configuration_once_data() {
        QTest::addColumn<int>("refused_from");  // the registers refused, none when -1
        QTest::addColumn<int>("refused_to");
        QTest::addColumn<int>("rereads");
        QTest::newRow("both taken") << -1 << -1 << 1;
        QTest::newRow("offsets taken, gains refused") << 620 << 627 << 1;
        QTest::newRow("both refused") << 600 << 627 << 0;
    }
    void one_calibration_write_reads_the_configuration_once() {
        QFETCH(int, refused_from);
        QFETCH(int, refused_to);
        QFETCH(int, rereads);
        PanelRig<Ch4_20maPanel> r;
        r.attach();
        CalibrationConfigDialog* dialog = r.panel->ai->_open_calibration_dialog();
        QVERIFY(dialog);
        QTRY_COMPARE(r.rig.device.count_requests(3, 620), 2);  // attach and the dialog's own read
        if (refused_from >= 0)
            r.rig.device.set_exception_for(6, refused_from, refused_to, 4);
        QVERIFY(r.settle_and_clear());
        dialog->write_button()->click();
        // The worker pauses after each channel's offset and gain, and after each failed attempt
        // at the register refused in each request.
        const RetriedWriteRule rule;
        const auto pauses = 8 * REGISTER_WRITTEN_PAUSE + 2 * rule.attempts * rule.failed_attempt_pause;
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->write_out(), int(pauses.count()) + ORDINARY_WAIT_MS);
        QVERIFY(r.settled());
        // The reads besides the registers written: the block the attach reads, or nothing.
        QCOMPARE(r.non_poll_wire().filter(QRegularExpression("^(?!6:)")).join(' '),
                 QStringList(rereads, QStringLiteral("3:600 3:620 3:660 3:680 3:700 4:600")).join(' '));
    }

    // The offsets taken, the gains lost with the worker (a detach while their answer was out):
    // no re-read stays due for them, and a refused write after the next attach reads nothing.
    void a_write_lost_with_its_worker_leaves_no_reread_due() {
        PanelRig<Ch4_20maPanel> r;
        // The held answer must not time out: its late answer would trip up the next attach.
        r.rig.client->set_timeout(10.0);
        r.attach();
        CalibrationConfigDialog* dialog = r.panel->ai->_open_calibration_dialog();
        QVERIFY(dialog);
        QTRY_COMPARE(r.rig.device.count_requests(3, 620), 2);  // attach and the dialog's own read
        r.rig.device.hold_next_answer([](const ModbusRequestInfo& request) {
            return request.function == 6 && request.address == 620;
        });
        dialog->write_button()->click();
        // The offsets' answer was posted before the gains went out: it is delivered here.
        QTRY_VERIFY(r.rig.device.holding());
        QCoreApplication::processEvents();
        r.panel->detach_client();
        r.rig.device.release_held();
        r.attach();
        QVERIFY(r.settle_and_clear());
        r.boxes.boxes.clear();
        r.rig.device.set_exception_for(5, 600, 603, 4);
        r.panel->ai->request_ai_alarm_counter_reset(0);
        QTRY_COMPARE(r.boxes.lines(), QStringList{"Write | AI alarm counter reset failed at coil 601."});
        QVERIFY(r.settled());
        QCOMPARE(r.non_poll_wire().filter(QRegularExpression("^(?!5:)")).join(' '), QString());
    }

    void comm_settings_write_by_the_panels_form_data() {
        QTest::addColumn<bool>("five_registers");
        QTest::addColumn<int>("poll_interval");
        QTest::addColumn<QStringList>("wire");
        QTest::newRow("4CH 0-20mA: three registers") << false << 30 << QStringList{"6:101=9", "6:102=0"};
        QTest::newRow("8CH 0-20mA: five registers")
            << true << 30 << QStringList{"6:101=9", "6:102=0", "6:103=1", "6:104=30"};
        QTest::newRow("8CH 0-20mA: a poll interval out of range writes nothing") << true << -1 << QStringList{};
    }
    void comm_settings_write_by_the_panels_form() {
        QFETCH(bool, five_registers);
        QFETCH(int, poll_interval);
        QFETCH(QStringList, wire);
        const auto check = [&](auto& r) {
            r.attach();
            QVERIFY(r.settle_and_clear());
            r.panel->comm_settings->_write_comm_config(9, 0, 1, poll_interval);
            QCOMPARE(r.rig.wire().filter(QRegularExpression("^6:")).join(' '), wire.join(' '));
        };
        if (five_registers) {
            PanelRig<Ch8_20maPanel> eight;
            check(eight);
        } else {
            PanelRig<Ch4_20maPanel> four;
            check(four);
        }
    }

    void a_calibration_write_lost_with_its_worker_completes_nothing_later() {
        PanelRig<Ch4_20maPanel> r;
        r.attach();
        CalibrationConfigDialog* dialog = r.panel->ai->_open_calibration_dialog();
        QVERIFY(dialog);
        dialog->write_button()->click();
        QVERIFY(dialog->write_out());
        // Detached before any result: the results go with the old worker.
        r.panel->detach_client();
        r.attach();
        QVERIFY(!dialog->write_out());
        // The dialog says its write was cut short.
        QCOMPARE(dialog->status_label()->text(), WRITE_INTERRUPTED_TEXT);
        // Another write's result is not the dialog's: it shows in a box of its own.
        r.boxes.boxes.clear();
        r.panel->ai->request_ai_alarm_counter_reset(0);
        QTRY_COMPARE(r.boxes.lines(), QStringList{"Write | AI alarm counter reset."});
        QCOMPARE(dialog->status_label()->text(), WRITE_INTERRUPTED_TEXT);
    }

    void the_voltage_current_panel_goes_with_its_dialogs_open() {
        auto r = std::make_unique<PanelRig<Ch2viPanel>>();
        r->attach();
        r->panel->_open_config_dialog();
        r->panel->_open_master_mode_dialog();
        QCOMPARE(r->panel->_active_config_dialog_ids.size(), 2);
        // The dialogs are destroyed with the panel; their last signals must not reach it.
        r->panel.reset();
        r.reset();
    }

    void refused_alarm_input_never_reaches_the_wire_data() {
        QTest::addColumn<bool>("voltage_current");
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("min");
        QTest::addColumn<QString>("box");
        QTest::newRow("lone minus") << false << 2 << "-" << "Invalid | AI3: invalid min/max value.";
        QTest::newRow("voltage above its range") << true << 0 << "10001" << "Invalid | AI1: min must be 0..10000.";
        QTest::newRow("signed range left to the worker") << false << 0 << "40000" << "Write | AI1: min out of range.";
    }
    void refused_alarm_input_never_reaches_the_wire() {
        QFETCH(bool, voltage_current);
        QFETCH(int, row);
        QFETCH(QString, min);
        QFETCH(QString, box);
        if (voltage_current)
            check_refused_alarm_input<Ch2viPanel>(row, min, box);
        else
            check_refused_alarm_input<Ch4_20maPanel>(row, min, box);
    }

    void voltage_current_dialogs_pause_polling_until_the_last_closes() {
        PanelRig<Ch2viPanel> r;
        r.attach();
        QTRY_VERIFY(r.rig.device.count_requests(4, 0) >= 1);
        r.panel->_open_config_dialog();
        QVERIFY(!r.panel->poll_timer->isActive());
        r.panel->_open_master_mode_dialog();
        QVERIFY(r.panel->_master_mode_dialog);
        QCOMPARE(r.panel->_active_config_dialog_ids.size(), 2);
        r.panel->ai->_calibration_dialog->close();
        QVERIFY(!r.panel->poll_timer->isActive());
        // Paused, the panel falls silent: the whole log settles (the dialogs' reads, a poll begun).
        QVERIFY(settle(*r.panel, r.rig.device));
        r.rig.device.clear_requests();
        r.panel->_master_mode_dialog->reject();
        QVERIFY(r.panel->poll_timer->isActive());
        QTRY_VERIFY(!r.rig.wire().isEmpty());  // one poll at once

        // A successful write with no dialog visible reads nothing back.
        QVERIFY(r.settle_and_clear());
        r.panel->ai->request_ai_alarm_counter_reset(0);
        QTRY_COMPARE(r.boxes.lines(), QStringList{"Write | AI alarm counter reset."});
        r.await_two_more_polls();
        QCOMPARE(r.non_poll_wire().join(' '), QString("5:600=1 5:600=0"));
    }

    void client_mode_access_pauses_polling_around_itself() {
        PanelRig<Ch8_20maPanel> r;
        r.rig.device.set_holding_registers(790, {5, 1, 0, 9});
        r.attach();
        QTRY_VERIFY(r.rig.device.count_requests(4, 0) >= 1);
        r.panel->_open_master_mode_dialog();
        MasterModeConfigDialog* dialog = r.panel->_master_mode_dialog;
        QVERIFY(dialog);
        // Values outside the items show the first item; polling runs again after the read.
        QCOMPARE(dialog->register_type_combo->currentIndex(), 0);
        QCOMPARE(dialog->channel_count_combo->currentText(), QString("1 channel"));
        QCOMPARE(dialog->start_address_edit->text(), QString("0"));
        QVERIFY(r.panel->poll_timer->isActive());

        QVERIFY(r.settle_and_clear());
        dialog->start_address_edit->setText("70000");
        dialog->_write_clicked();
        QCOMPARE(dialog->_status_lbl->text(), QString("Please enter valid values."));
        QCOMPARE(r.rig.wire().filter(QRegularExpression("^6:")).join(' '), QString());

        dialog->start_address_edit->setText("");
        dialog->_write_clicked();
        QCOMPARE(dialog->_status_lbl->text(), QString("Client (Master) mode written successfully."));
        QCOMPARE(r.rig.wire().filter(QRegularExpression("^6:")).join(' '), QString("6:790=0 6:791=1 6:792=0 6:793=1"));
        QVERIFY(r.panel->poll_timer->isActive());
        // The fields are read back 400 ms after a good write, and again at every opening.
        QTRY_COMPARE(r.rig.device.count_requests(3, 790), 1);
        r.panel->_open_master_mode_dialog();
        QCOMPARE(r.rig.device.count_requests(3, 790), 2);

        r.rig.device.set_exception_for(6, 791, 791, 4);
        QVERIFY(r.settle_and_clear());
        QCOMPARE(r.panel->write_master_mode_config({1, 2, -1, 8}),
                 std::optional<QString>("Failed to write master mode register 40792."));
        QCOMPARE(r.rig.wire().filter(QRegularExpression("^6:")).join(' '), QString("6:790=1 6:791=2"));

        r.panel->detach_client();
        QCOMPARE(r.panel->read_master_mode_config().error, QString("Modbus client is not attached."));
    }
};

QTEST_MAIN(TestAiPanels)
#include "test_ai_panels.moc"
