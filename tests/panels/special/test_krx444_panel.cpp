// The KRX-444-20mA panel against a fake module: what a scan opens and shows, every write as it
// reaches the wire, input that must not reach it, no polls behind a guarded write and no latched
// alarm read unseen, one re-read of the configuration for a Write of two requests, a refused
// relay write that takes the window down, a released pair replaced while its late answer changes
// nothing, and the worker's own reading and writing rules.

#include "panels/common/features/panel_cm_multifuction_ai_dialogs.h"
#include "panels/common/features/panel_cm_multifuction_di_dialogs.h"
#include "panels/common/framework/worker_ops.h"
#include "panels/special/panel_444_20ma.h"
#include "tests/support/device_link.h"
#include "tests/support/modal_driver.h"
#include "tests/support/recorders.h"
#include "tests/support/scan_rig.h"
#include "tests/support/wait_limit.h"
#include "tests/support/work_barrier.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <functional>
#include <memory>

namespace {

constexpr int POLL_MS = 30;

// How long a write of this many registers takes the worker: it pauses after each one.
int write_time_ms(qsizetype registers) { return int(registers) * int(REGISTER_WRITTEN_PAUSE.count()); }

QVector<int> words_of(double value) {
    const auto words = _encode_float_words(value);
    return {(*words)[0], (*words)[1]};
}

void choose_data_type(Krx444_20maPanel& panel, bool use_float) {
    when_modal_shown<DataTypeDialog>([use_float](DataTypeDialog* dialog) {
        (use_float ? dialog->rb_float : dialog->rb_int)->setChecked(true);
        dialog->apply_button()->click();
    });
    panel.data_type_btn->click();
}

// Runs the X<n> mode dialog: `act` sets its fields and clicks, then it is closed.
void in_mode_dialog(Krx444_20maPanel& panel, int n, const std::function<void(DiModeDialog*)>& act) {
    when_modal_shown<DiModeDialog>([act](DiModeDialog* dialog) {
        act(dialog);
        dialog->close();
    });
    (n == 1 ? panel.di1_mode_btn : panel.di2_mode_btn)->click();
}

// The poll's reads: discrete inputs, coils, analog values, and the detail reads.
const QRegularExpression POLL_READ(QStringLiteral("^(1:0|2:(0|1|600|620)|4:(0|20|800|801|810|811|820|822)|3:(800|801|810|811))$"));
const QRegularExpression WRITE(QStringLiteral("^(5|6|15|16):"));

struct PanelRig {
    PanelRig() : rig(Krx444_20maPanel::MODULE_UID), panel(std::make_unique<Krx444_20maPanel>()) { boxes.start(); }
    ~PanelRig() { panel->detach_client(); }
    void attach(int poll_ms = POLL_MS) { panel->attach_client(rig.client, 1, QStringLiteral("TCP"), poll_ms); }
    QStringList writes() const { return rig.wire().filter(WRITE); }
    // Attached, the relay buttons following their first coil read, everything the attach queued
    // sent, the log cleared. The panel polls on.
    void attach_and_settle() {
        attach();
        QTRY_VERIFY(panel->relays->buttons[0]->isEnabled());
        QVERIFY(drain_worker_thread(panel->worker_thread()));
        rig.device.clear_requests();
    }
    // The work barrier over the writes.
    bool settle_writes() const { return settle(*panel, [this] { return int(writes().size()); }); }
    // The reads besides the polls and the registers written, and the barrier over them.
    QStringList other_reads() const {
        QStringList out;
        for (const QString& item : rig.wire()) {
            if (!POLL_READ.match(item).hasMatch() && !WRITE.match(item).hasMatch())
                out << item;
        }
        return out;
    }
    bool settle_other_reads() const { return settle(*panel, [this] { return int(other_reads().size()); }); }

    DeviceLink rig;
    BoxRecorder boxes;
    std::unique_ptr<Krx444_20maPanel> panel;
};

// A calibration write sent without its dialog: its result in the panel's "Write" box, as the
// dialog shows it when put away.
void box_the_result(PanelRig& r, const SentWrite& write) {
    write.when_ended(r.panel.get(), [&r](const WriteResult& result) { r.panel->ai->show_write_box(result); });
}

// The alarm editor, open and showing the module's configuration (until then it takes no input);
// none when it did not open or never got the configuration.
AlarmConfigDialog* open_alarm_dialog(PanelRig& r) {
    AlarmConfigDialog* dialog = r.panel->ai->_open_alarm_config_dialog();
    if (dialog && !QTest::qWaitFor([dialog] { return dialog->write_button()->isEnabled(); }))
        return nullptr;
    return dialog;
}

}  // namespace

class TestKrx444Panel : public QObject {
    Q_OBJECT

private slots:
    void a_scan_opens_the_panel_with_its_values() {
        ScanRig rig(Krx444_20maPanel::MODULE_UID);
        FakeDevice& d = rig.device;
        d.set_input_registers(0, {20000, 65535, 0, 1234});
        d.set_input_registers(20, words_of(1.5) + words_of(-2.25) + words_of(0.0) + words_of(19.875));
        d.set_discrete_inputs(0, {true, false, true, false});
        d.set_discrete_inputs(600, {true, false, false, false});
        d.set_discrete_inputs(620, {false, true, false, false});
        d.set_coils(0, {true, false, false, true});
        // X1 counts revolutions, X2 production; the pulses are kept signed.
        d.set_holding_registers(800, {1, 2});
        d.set_holding_registers(810, {60, 65535});
        d.set_input_registers(800, {5});
        d.set_input_registers(810, {65236});
        d.set_input_registers(822, {1, 2});
        QVERIFY(rig.connect_and_scan());
        auto* panel = rig.shown<Krx444_20maPanel>();
        QVERIFY(panel);

        QTRY_COMPARE(panel->ai->_ai_labels[0]->text(), QStringLiteral("20000"));
        QCOMPARE(panel->ai->_ai_labels[1]->text(), QStringLiteral("-1"));
        QCOMPARE(panel->ai->_ai_labels[3]->text(), QStringLiteral("1234"));
        QCOMPARE(panel->ai->_ai_channel_labels[2]->text(), QStringLiteral("AI3 (30003)"));
        QCOMPARE(panel->ai->_sensor_labels[1]->text(), QStringLiteral("Sensor Open (10622)"));
        QCOMPARE(panel->ai->_sensor_labels[0]->text(), QStringLiteral("Sensor Connected (10621)"));
        QCOMPARE(panel->ai->_alarm_labels[0]->text(), QStringLiteral("Alarm On (10601)"));
        QCOMPARE(panel->ai->_alarm_labels[1]->text(), QStringLiteral("Alarm Open (10602)"));
        QCOMPARE(panel->di->_di_labels[0]->text(), QStringLiteral("ON"));
        QCOMPARE(panel->di->_di_labels[1]->text(), QStringLiteral("OFF"));
        QCOMPARE(panel->di->_di_labels[2]->text(), QStringLiteral("ON"));
        const QList<bool> checked = {true, false, false, true};
        for (int i = 0; i < 4; ++i) {
            QVERIFY(panel->relays->buttons[i]->isEnabled());
            QCOMPARE(panel->relays->buttons[i]->isChecked(), checked[i]);
        }
        QVERIFY(panel->title_label->text().contains(QStringLiteral("MODBUS KRX-444-20mA CONTROLLER")));

        // X1 and X2 each by their own mode, after the first detail poll.
        const DiDetailLabels x1 = panel->di->di_detail_labels.value(1);
        const DiDetailLabels x2 = panel->di->di_detail_labels.value(2);
        QTRY_COMPARE(x1.rps->text(), QStringLiteral("rps (30801) : 5.00"));
        QCOMPARE(x1.rpm->text(), QStringLiteral("rpm (30811) : -300.0"));
        QCOMPARE(x1.discrete->text(), QStringLiteral("--"));
        QCOMPARE(x1.counter->text(), QStringLiteral("--"));
        QCOMPARE(x2.counter->text(), QStringLiteral("counter (30823 long) : 131073"));
        QCOMPARE(x2.rps->text(), QStringLiteral("--"));
        QCOMPARE(panel->di->_get_di_ppr_cache(2), -1);

        // Floats, and relays following the coils as they change.
        choose_data_type(*panel, true);
        QCOMPARE(panel->ai->_ai_channel_labels[1]->text(), QStringLiteral("AI2 (float 30023)"));
        QTRY_COMPARE(panel->ai->_ai_labels[0]->text(), QStringLiteral("1.500"));
        QCOMPARE(panel->ai->_ai_labels[1]->text(), QStringLiteral("-2.250"));
        QCOMPARE(panel->ai->_ai_labels[3]->text(), QStringLiteral("19.875"));
        d.set_coils(0, {false, true, false, false});
        QTRY_VERIFY(panel->relays->buttons[1]->isChecked());
        QVERIFY(!panel->relays->buttons[0]->isChecked());
    }

    void writes_reach_the_wire_as_given() {
        struct Case {
            const char* name;
            std::function<void(PanelRig&)> act;
            QStringList wire;
        };
        const QVector<int> one_five = words_of(1.5);
        const QList<Case> cases = {
            {"one relay", [](PanelRig& r) { r.panel->relays->buttons[1]->click(); }, {"5:1=1"}},
            {"all relays", [](PanelRig& r) { r.panel->all_on_btn->click(); }, {"15:0=1,1,1,1"}},
            {"X2 mode",
             [](PanelRig& r) {
                 in_mode_dialog(*r.panel, 2, [](DiModeDialog* dialog) {
                     dialog->combo()->setCurrentIndex(1);
                     find_button(dialog, QStringLiteral("Write Mode"))->click();
                 });
             },
             {"6:801=1"}},
            {"X1 pulses per revolution",
             [](PanelRig& r) {
                 in_mode_dialog(*r.panel, 1, [](DiModeDialog* dialog) {
                     dialog->ppr_edit()->setText(QStringLiteral("600"));
                     find_button(dialog, QStringLiteral("Write PPR"))->click();
                 });
             },
             {"6:810=600"}},
            {"latch reset X3",
             [](PanelRig& r) {
                 LatchInputDialog* dialog = r.panel->di->_latch_dialog();
                 if (!dialog) {
                     r.panel->latch_input_btn->click();
                     dialog = r.panel->di->_latch_dialog();
                 }
                 find_button(dialog, QStringLiteral("Reset (253)"))->click();
             },
             {"5:252=1", "5:252=0"}},
            {"alarm counter reset AI4",
             [](PanelRig& r) { r.panel->ai->_open_ai_latched_alarm_status_dialog()->reset_button(3)->click(); },
             {"5:603=1", "5:603=0"}},
            {"production counter reset X2",
             [](PanelRig& r) {
                 when_modal_shown<QDialog>([](QDialog* chooser) {
                     find_button(chooser, QStringLiteral("Reset X2 Counter (Coil 00802)"))->click();
                 });
                 r.panel->reset_counter_btn->click();
             },
             {"5:801=1", "5:801=0"}},
            {"offsets, then gains low word first",
             [](PanelRig& r) {
                 CalibrationConfigDialog* dialog = r.panel->ai->_open_config_dialog();
                 const QStringList offsets{"100", "-1", "0", "7"};
                 for (int ch = 0; ch < 4; ++ch) {
                     dialog->offset_edit(ch)->setText(offsets[ch]);
                     dialog->gain_edit(ch)->setText(ch == 0 ? QStringLiteral("1.5") : QStringLiteral("1"));
                 }
                 dialog->write_button()->click();
             },
             {"6:600=100", "6:601=65535", "6:602=0", "6:603=7", QStringLiteral("6:620=%1").arg(one_five[0]),
              QStringLiteral("6:621=%1").arg(one_five[1]), "6:622=0", "6:623=16256", "6:624=0", "6:625=16256",
              "6:626=0", "6:627=16256"}},
            {"alarm configuration with its relay",
             [](PanelRig& r) {
                 AlarmConfigDialog* dialog = open_alarm_dialog(r);
                 QVERIFY(dialog);
                 dialog->mode_combo(0)->setCurrentIndex(1);
                 dialog->min_edit(0)->setText(QStringLiteral("-100"));
                 dialog->max_edit(0)->setText(QStringLiteral("20000"));
                 dialog->output_combo(0)->setCurrentIndex(2);
                 dialog->write_button()->click();
             },
             {"6:660=1", "6:680=65436", "6:700=20000", "6:720=2", "6:661=0", "6:681=0", "6:701=0", "6:721=0",
              "6:662=0", "6:682=0", "6:702=0", "6:722=0", "6:663=0", "6:683=0", "6:703=0", "6:723=0"}},
            {"all delays",
             [](PanelRig& r) {
                 AlarmDelayDialog* dialog = r.panel->ai->_open_alarm_delay_dialog();
                 for (int row = 0; row < 4; ++row) {
                     dialog->on_edit(row)->setText(QString::number(10 + row));
                     dialog->off_edit(row)->setText(QString::number(20 + row));
                 }
                 dialog->write_button()->click();
             },
             {"6:400=10", "6:450=20", "6:401=11", "6:451=21", "6:402=12", "6:452=22", "6:403=13", "6:453=23"}},
            {"one row of delays",
             [](PanelRig& r) {
                 AlarmDelayDialog* dialog = r.panel->ai->_open_alarm_delay_dialog();
                 dialog->on_edit(2)->setText(QStringLiteral("65535"));
                 dialog->off_edit(2)->setText(QStringLiteral("8"));
                 dialog->row_write_button(2)->click();
             },
             {"6:402=65535", "6:452=8"}},
            {"communication settings", [](PanelRig& r) { r.panel->comm_settings->_write_comm_config(3, 1, 0, 0); },
             {"6:101=3", "6:102=1"}},
        };
        for (const Case& c : cases) {
            PanelRig r;
            r.attach_and_settle();
            c.act(r);
            QTRY_VERIFY2_WITH_TIMEOUT(r.writes().size() >= c.wire.size(), c.name,
                                      write_time_ms(c.wire.size()) + ORDINARY_WAIT_MS);
            QVERIFY(r.settle_writes());
            QTest::qWait(100);
            QVERIFY(r.settle_writes());
            QVERIFY2(r.writes() == c.wire, qPrintable(QStringLiteral("%1: %2").arg(c.name, r.writes().join(' '))));
            QVERIFY2(r.boxes.lines().filter(QRegularExpression(QStringLiteral("^(Write|Error|Invalid) "))).isEmpty(),
                     qPrintable(r.boxes.lines().join('\n')));
        }
    }

    void refused_input_never_reaches_the_wire() {
        PanelRig r;
        r.attach_and_settle();
        struct Case {
            const char* name;
            std::function<void(PanelRig&)> act;
            QString box;
        };
        const QList<Case> cases = {
            {"pulses below the range",
             [](PanelRig& r) {
                 in_mode_dialog(*r.panel, 1, [](DiModeDialog* dialog) {
                     dialog->ppr_edit()->setText(QStringLiteral("0"));
                     find_button(dialog, QStringLiteral("Write PPR"))->click();
                 });
             },
             "Error | Pulses per revolution must be 1..10000."},
            {"a delay beyond 16 bits",
             [](PanelRig& r) {
                 AlarmDelayDialog* dialog = r.panel->ai->_open_alarm_delay_dialog();
                 dialog->on_edit(0)->setText(QStringLiteral("65536"));
                 dialog->row_write_button(0)->click();
             },
             "Invalid | RL1: delay must be 0..65535."},
            {"an alarm limit that is no number",
             [](PanelRig& r) {
                 AlarmConfigDialog* dialog = open_alarm_dialog(r);
                 QVERIFY(dialog);
                 dialog->min_edit(1)->setText(QStringLiteral("x"));
                 dialog->write_button()->click();
             },
             "Invalid | RL2: invalid min/max value."},
            // What the dialogs let through, the worker refuses before its first register.
            {"an alarm limit beyond the module's",
             [](PanelRig& r) {
                 QList<AiAlarmConfig> configs(4);
                 configs[0].max = 32001;
                 r.panel->request_alarm_config_write(configs);
             },
             "Write | RL1: max out of range."},
            {"an offset beyond 16 bits",
             [](PanelRig& r) { box_the_result(r, r.panel->ai->request_holding_write({0, 40000, 0, 0})); },
             "Write | 40602: out of range -32768..32767"},
            {"a gain that is not finite", [](PanelRig& r) { box_the_result(r, r.panel->ai->request_gain_write(gains_without_registers({1.0, NAN, 1.0, 1.0}))); },
             "Write | CH2: invalid gain value."},
            {"a gain beyond single precision",
             [](PanelRig& r) { box_the_result(r, r.panel->ai->request_gain_write(gains_without_registers({1.0, 1.0, 1.0, 1e39}))); }, "Write | CH4: invalid gain value."},
            {"pulses beyond the range, sent anyway",
             [](PanelRig& r) { r.panel->di->request_di_ppr_write(2, 10001); }, "Write | DI PPR must be 1..10000."},
            {"one delay row beyond the relays",
             [](PanelRig& r) { r.panel->request_alarm_delay_write_single(4, 1, 1); }, "Write | Invalid relay channel: 5."},
        };
        for (const Case& c : cases) {
            r.boxes.boxes.clear();
            c.act(r);
            QTRY_VERIFY2(!r.boxes.lines().isEmpty(), c.name);
            QCOMPARE(r.boxes.lines(), QStringList{c.box});
            for (QDialog* dialog : r.panel->findChildren<QDialog*>())
                dialog->hide();
        }
        // A relay click that cannot be sent (a Retry under way) puts the button back.
        r.panel->clear_client_for_retry();
        QVERIFY(r.panel->relays->buttons[0]->isEnabled());
        r.panel->relays->buttons[0]->click();
        QVERIFY(!r.panel->relays->buttons[0]->isChecked());
        r.panel->all_on_btn->click();
        QVERIFY(r.settle_writes());
        QTest::qWait(100);
        QVERIFY(r.settle_writes());
        QCOMPARE(r.writes(), QStringList{});
    }

    void a_guarded_write_holds_polls_back_and_latched_alarms_are_read_only_when_shown() {
        PanelRig r;
        r.attach_and_settle();
        r.panel->_detail_timer->start(10);
        AlarmConfigDialog* alarms = open_alarm_dialog(r);
        QVERIFY(alarms);
        alarms->write_button()->click();
        QVERIFY(r.panel->any_write_out());
        // Four fields of four channels.
        QTRY_VERIFY_WITH_TIMEOUT(!r.panel->any_write_out(), write_time_ms(4 * 4) + ORDINARY_WAIT_MS);
        // A poll or detail poll asked for during the write would have waited behind it and be the
        // first request after its last register; the re-reads of the answer come first instead.
        const int last = int(r.rig.wire().lastIndexOf(QStringLiteral("6:723=0")));
        QVERIFY(last >= 0);
        QTRY_VERIFY(r.rig.wire().size() > last + 1);
        QCOMPARE(r.rig.wire()[last + 1], QStringLiteral("3:600"));
        // Polling goes on, and the good write reads the configuration again, but no latched alarm.
        QTRY_VERIFY(r.rig.wire().mid(last).contains(QStringLiteral("3:720")));
        QTRY_VERIFY(!r.rig.wire().mid(last).filter(POLL_READ).isEmpty());
        QCOMPARE(r.rig.device.count_requests(2, 640), 0);
        alarms->hide();

        // With the latched alarm dialog shown, a good write reads them again; hidden, no more.
        AiLatchedAlarmStatusDialog* latched = r.panel->ai->_open_ai_latched_alarm_status_dialog();
        QTRY_COMPARE(r.rig.device.count_requests(2, 640), 1);
        r.panel->relays->buttons[0]->click();
        QTRY_COMPARE(r.rig.device.count_requests(2, 640), 2);
        latched->hide();
        r.panel->relays->buttons[0]->click();
        QTRY_COMPARE(r.rig.device.count_requests(3, 720), 3);
        QVERIFY(settle(*r.panel, [&r] { return r.rig.device.count_requests(2, 640); }));
        QTest::qWait(100);
        QVERIFY(settle(*r.panel, [&r] { return r.rig.device.count_requests(2, 640); }));
        QCOMPARE(r.rig.device.count_requests(2, 640), 2);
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
        // Offsets, gains, alarm configuration, relay delays, alarm counters.
        const QString reread = QStringLiteral("3:600 3:620 3:660 3:680 3:700 3:720 3:661 3:681 3:701 3:721 3:662 "
                                              "3:682 3:702 3:722 3:663 3:683 3:703 3:723 3:400 3:450 4:600");
        PanelRig r;
        r.attach_and_settle();
        CalibrationConfigDialog* dialog = r.panel->ai->_open_config_dialog();
        QVERIFY(dialog);
        if (refused_from >= 0)
            r.rig.device.set_exception_for(6, refused_from, refused_to, 4);
        QVERIFY(r.settle_other_reads());
        r.rig.device.clear_requests();
        dialog->write_button()->click();
        // The pauses after twelve registers written at most; a refusal ends its request sooner.
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->write_out(), write_time_ms(12) + ORDINARY_WAIT_MS);
        QVERIFY(r.settle_other_reads());
        QCOMPARE(r.other_reads().join(' '), QStringList(rereads, reread).join(' '));
    }

    // The offsets taken, the gains lost with the pair (a detach while their answer was out): no
    // re-read stays due for them, and a refused write after the next attach reads nothing.
    void a_write_lost_with_its_pair_leaves_no_reread_due() {
        PanelRig r;
        // The held answer must not time out: its late answer would trip up the next attach.
        r.rig.client->set_timeout(10.0);
        r.attach_and_settle();
        CalibrationConfigDialog* dialog = r.panel->ai->_open_config_dialog();
        QVERIFY(dialog);
        r.rig.device.hold_next_answer([](const ModbusRequestInfo& request) {
            return request.function == 6 && request.address == 620;
        });
        dialog->write_button()->click();
        // The offsets' answer was posted before the gains went out: it is delivered here.
        QTRY_VERIFY(r.rig.device.holding());
        QCoreApplication::processEvents();
        r.panel->detach_client();
        r.rig.device.release_held();
        r.attach_and_settle();
        r.boxes.boxes.clear();
        r.panel->request_alarm_delay_write_single(4, 1, 1);
        QTRY_COMPARE(r.boxes.lines(), QStringList{"Write | Invalid relay channel: 5."});
        QVERIFY(r.settle_other_reads());
        QCOMPARE(r.other_reads().join(' '), QString());
    }

    void a_refused_relay_write_takes_the_panel_down() {
        ScanRig rig(Krx444_20maPanel::MODULE_UID);
        rig.device.set_coils(0, {true, true, false, false});
        QVERIFY(rig.connect_and_scan());
        auto* panel = rig.shown<Krx444_20maPanel>();
        QVERIFY(panel);
        QTRY_VERIFY(panel->relays->buttons[2]->isEnabled());

        // A relay write the module refuses: down at once, then the box.
        rig.boxes.boxes.clear();
        rig.device.set_exception_for(5, 0, 3, 4);
        QSignalSpy lost(panel, &ModulePanel::comm_lost);
        panel->relays->buttons[2]->click();
        QTRY_VERIFY(panel->comm_down());
        QCOMPARE(lost.value(0).value(0).toString(), QStringLiteral("Write relay failed (timeout / no response)."));
        QTRY_COMPARE(rig.boxes.lines(), QStringList{"Write | Relay write failed."});
        QTRY_VERIFY(rig.window->_comm_lost_state);
    }

    void a_released_pair_is_replaced_and_its_late_answer_changes_nothing() {
        PanelRig r;
        // No request of this story may time out, however little CPU the device's thread gets: a
        // time-out would leave its late answer on the link for the next attach to trip over.
        r.rig.client->set_timeout(10.0);
        r.attach_and_settle();
        // A relay write the module will refuse, its answer held back while the panel moves on (and
        // waited for: the link itself gets no stale answer).
        r.rig.device.set_exception_for(5, 0, 3, 4);
        r.rig.device.set_delay_ms(300);
        const int answers = r.rig.device.answers_sent();
        r.panel->relays->buttons[0]->click();
        QTRY_VERIFY(r.rig.wire().contains(QStringLiteral("5:0=1")));
        const QPointer<QThread> old_thread = r.panel->_thread();
        r.panel->detach_client();
        QVERIFY(!r.panel->_thread());

        r.rig.device.set_delay_ms(0);
        r.rig.device.set_input_registers(0, {42, 0, 0, 0});
        r.attach();
        QVERIFY(r.panel->_thread() && r.panel->_thread() != old_thread);
        QSignalSpy lost(r.panel.get(), &ModulePanel::comm_lost);
        // The refusal went out to the old worker; the new one serves.
        QTRY_VERIFY(r.rig.device.answers_sent() > answers);
        QTRY_COMPARE(r.panel->ai->_ai_labels[0]->text(), QStringLiteral("42"));
        QCoreApplication::processEvents();
        QVERIFY(lost.isEmpty());
        QVERIFY(!r.panel->comm_down());
        QCOMPARE(r.boxes.lines(), QStringList{});
    }

    // The worker alone, its slots called on the test's thread over a real link.
    void the_worker_reads_and_recovers_by_its_rules() {
        DeviceLink link(Krx444_20maPanel::MODULE_UID);
        Krx444Worker worker;
        worker.configure(link.client, 1);
        QSignalSpy analog(&worker, &Krx444Worker::analog_ready);
        QSignalSpy errors(&worker, &Krx444Worker::comm_error);
        QSignalSpy recovered(&worker, &Krx444Worker::comm_recovered);
        QSignalSpy alarms(&worker, &Krx444Worker::alarm_ready);

        // Raw 65535 is -0.001 mA, 20000 is 20 mA; a short float answer is a failed read.
        link.device.set_input_registers(0, {65535, 20000, 0, 0});
        for (int i = 0; i < 3; ++i)
            worker.poll();
        QCOMPARE(analog.count(), 1);
        QCOMPARE(analog[0][0].value<QList<double>>().mid(0, 2), (QList<double>{-0.001, 20.0}));
        worker.set_float_mode(true);
        link.device.set_exception_for(4, 26, 27, 2);
        for (int i = 0; i < 3; ++i)
            worker.poll();
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors[0][0].toString(), QStringLiteral("Failed to read analog inputs."));
        link.device.clear_exceptions();

        // Failure, good, failure, good, good: one recovery, after the last.
        worker.poll();
        QCOMPARE(recovered.count(), 0);
        link.device.set_silent(true);
        worker.poll();
        link.device.set_silent(false);
        QCOMPARE(errors.count(), 2);
        worker.poll();
        QCOMPARE(recovered.count(), 0);
        worker.poll();
        QCOMPARE(recovered.count(), 1);
        worker.poll();
        QCOMPARE(recovered.count(), 1);

        // Alarm configuration: mode and output unsigned, limits signed, channel by channel.
        link.device.set_holding_registers(660, {4, 0, 0, 0});
        link.device.set_holding_registers(680, {65436, 0, 0, 0});
        link.device.set_holding_registers(700, {32000, 0, 0, 0});
        link.device.set_holding_registers(720, {3, 0, 0, 0});
        worker.read_alarm_config();
        QCOMPARE(alarms.count(), 1);
        QCOMPARE(alarms[0][0].value<QList<AiAlarmConfig>>().value(0), (AiAlarmConfig{4, -100, 32000, 3}));
    }

    void the_worker_writes_by_its_rules() {
        DeviceLink link(Krx444_20maPanel::MODULE_UID);
        Krx444Worker worker;
        worker.configure(link.client, 1);
        QSignalSpy done(&worker, &Krx444Worker::write_done);
        const auto last_text = [&] { return done.last().value(1).toString(); };
        const auto writes = [&] { return link.wire().filter(WRITE); };

        // A bad third channel leaves the first two written.
        QList<AiAlarmConfig> configs(4);
        configs[2].min = -32001;
        worker.write_alarm_config(configs);
        QCOMPARE(last_text(), QStringLiteral("RL3: min out of range."));
        QCOMPARE(writes().size(), 8);

        // A refused register is retried three times and named; the single row words it its own way.
        link.device.clear_requests();
        link.device.set_exception_for(6, 451, 451, 4);
        worker.write_alarm_delay({{1, 2}, {3, 4}, {5, 6}, {7, 8}});
        QCOMPARE(last_text(), QStringLiteral("Write failed at 40452: Device timeout (attempt 1)"));
        QCOMPARE(writes(), (QStringList{"6:400=1", "6:450=2", "6:401=3", "6:451=4", "6:451=4", "6:451=4"}));
        worker.write_alarm_delay_single(1, 3, 4);
        QCOMPARE(last_text(), QStringLiteral("Write failed at 40452: Timeout (attempt 1)"));

        // A stopped worker writes nothing.
        worker.stop();
        link.device.clear_requests();
        worker.write_relay(0, true);
        QCOMPARE(last_text(), QStringLiteral("Worker busy / no client."));
        QCOMPARE(writes(), QStringList{});
    }
};

QTEST_MAIN(TestKrx444Panel)
#include "test_krx444_panel.moc"
