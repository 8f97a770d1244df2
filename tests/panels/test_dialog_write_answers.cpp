// Every kind whose panel serves more than one dialog that writes through its worker: a dialog's
// Write lock and its hold on what the user typed end only at the answer to its own write, never
// at another dialog's, and each failure is shown by the dialog that sent the write.
//
// The order of events is made without a clock: the device holds the answer to the locked
// dialog's first register while the other write, sent before it on the same worker, has been
// answered and shown.

#include "panels/analog_input/panel_2vi.h"
#include "panels/analog_input/panel_4ch_10v.h"
#include "panels/analog_input/panel_4ch_20ma.h"
#include "panels/analog_input/panel_8ch_20ma.h"
#include "panels/common/features/panel_cm_multifuction_ai_dialogs.h"
#include "panels/common/features/panel_cm_multifuction_delay.h"
#include "panels/common/features/panel_cm_multifuction_di_dialogs.h"
#include "panels/digital_input/panel_8di.h"
#include "panels/digital_output/panel_12di12do.h"
#include "panels/digital_output/panel_24di24do.h"
#include "panels/digital_output/panel_2do.h"
#include "panels/digital_output/panel_4di4do.h"
#include "panels/digital_output/panel_8do.h"
#include "panels/special/panel_444_20ma.h"
#include "tests/panels/common/dialog_rig.h"
#include "tests/support/fake_device.h"
#include "tests/support/function_codes.h"
#include "tests/support/recorders.h"
#include "tests/support/work_barrier.h"

#include "app/counting_modbus_client.h"

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <memory>
#include <mutex>

namespace {

// What the button that opens a panel's on/off delay dialog says.
const QString DELAY_OPENER = QStringLiteral("On/Off Delay");

// Long enough that no poll runs into the held answers; the first poll goes at attach.
constexpr int POLL_MS = 60000;

// A panel of kind Panel on a fake module whose link waits as long as the device holds an answer.
template <class Panel>
struct Rig {
    Rig() : device(FakeDevice::Kind::tcp, 1), panel(std::make_unique<Panel>()) {
        device.preset_module(Panel::MODULE_UID);
        link = device.make_client(30.0);
        link->connect();
        client = std::make_shared<CountingModbusClient>(link, nullptr, nullptr, nullptr, std::make_shared<std::mutex>(),
                                                        nullptr);
        boxes.start();
        panel->attach_client(client, 1, QStringLiteral("TCP"), POLL_MS);
    }
    ~Rig() {
        device.release_held();
        panel->detach_client();
    }
    bool settled() const { return settle(*panel, device); }
    // Holds the answer to the next register write (function 6 or 16).
    void hold_next_register_write() {
        device.hold_next_answer([](const ModbusRequestInfo& r) {
            return r.function == FC_WRITE_REGISTER || r.function == FC_WRITE_REGISTERS;
        });
    }

    FakeDevice device;
    ModbusClientPtr link;
    ModbusClientPtr client;
    BoxRecorder boxes;
    std::unique_ptr<Panel> panel;
};

// The alarm editor's Write goes out behind the calibration dialog's; the device refuses AI2's
// lower limit (40682). The calibration's answers, and the re-read they bring, neither free the
// editor's Write nor take what the user typed; the refusal is the editor's, in a box, and the
// typed limits stay for the next Write.
template <class Panel>
void alarm_editor_beside_calibration() {
    Rig<Panel> r;
    analog_input_panel* ai = r.panel->ai;
    QSignalSpy config_reads(ai, &analog_input_panel::alarm_config_updated);
    AlarmConfigDialog* alarm = ai->_open_alarm_config_dialog();
    QVERIFY(alarm);
    QTRY_VERIFY(alarm->write_button()->isEnabled());
    CalibrationConfigDialog* calibration = ai->_open_calibration_dialog();
    QVERIFY(calibration);
    QVERIFY(r.settled());

    r.device.set_exception_for(FC_WRITE_REGISTER, 681, 681, 2);
    calibration->write_button()->click();
    QVERIFY(calibration->write_out());
    type_into(alarm->min_edit(0), QStringLiteral("111"));
    type_into(alarm->min_edit(1), QStringLiteral("222"));
    // The alarm write's first register: after the calibration's, which the worker sends first.
    r.device.hold_next_answer([](const ModbusRequestInfo& req) { return req.address == 660; });
    alarm->write_button()->click();
    QVERIFY(!alarm->write_button()->isEnabled());

    QTRY_VERIFY(r.device.holding());
    QTRY_VERIFY(!calibration->write_out());
    QCOMPARE(calibration->status_label()->text(), QString("Offset and gain updated."));
    QVERIFY(!alarm->write_button()->isEnabled());
    QCOMPARE(alarm->min_edit(0)->text(), QString("111"));
    QCOMPARE(alarm->min_edit(1)->text(), QString("222"));

    const int reads_before = int(config_reads.count());
    r.device.release_held();
    QTRY_COMPARE(r.boxes.boxes.size(), 1);
    QCOMPARE(r.boxes.boxes.first().title, QString("Write"));
    QVERIFY2(r.boxes.boxes.first().text.startsWith("Write failed at 40682"), qPrintable(r.boxes.lines().join('\n')));
    QVERIFY(calibration->status_label()->text() != r.boxes.boxes.first().text);
    // The reads after the calibration's good write went behind the alarm write: they show the
    // module's 111 and its old AI2 limit, and the typed 222 holds against them.
    QTRY_VERIFY(config_reads.count() > reads_before);
    QVERIFY(r.settled());
    QCOMPARE(r.device.holding_registers(680, 2).value(0), 111);
    QVERIFY(alarm->write_button()->isEnabled());
    QCOMPARE(alarm->min_edit(0)->text(), QString("111"));
    QCOMPARE(alarm->min_edit(1)->text(), QString("222"));
}

// The delay dialog's Write goes out behind another write of the same worker (`other_write`),
// which the device refuses (every coil write fails). That refusal shows in its box and frees
// nothing of the delay dialog's; the delay write's own answer does, and the module took it.
template <class Panel>
void delay_dialog_behind(AlarmDelayDialog* (*open)(Panel&), void (*other_write)(Panel&)) {
    Rig<Panel> r;
    AlarmDelayDialog* delays = open(*r.panel);
    QVERIFY(delays);
    QVERIFY(r.settled());

    r.device.set_exception_for(FC_WRITE_COIL, 0, 65535, 2);
    other_write(*r.panel);
    r.hold_next_register_write();
    type_into(delays->on_edit(0), QStringLiteral("7"));
    delays->write_button()->click();
    QVERIFY(!delays->write_button()->isEnabled());

    QTRY_COMPARE(r.boxes.boxes.size(), 1);
    QCOMPARE(r.boxes.boxes.first().title, QString("Write"));
    QTRY_VERIFY(r.device.holding());
    QVERIFY(!delays->write_button()->isEnabled());
    QCOMPARE(delays->on_edit(0)->text(), QString("7"));

    r.device.release_held();
    QTRY_VERIFY(delays->write_button()->isEnabled());
    QVERIFY(r.settled());
    QCOMPARE(r.boxes.boxes.size(), 1);
    QCOMPARE(r.device.holding_registers(400, 1).value(0), 7);
    QCOMPARE(delays->on_edit(0)->text(), QString("7"));
}

template <class Panel>
AlarmDelayDialog* open_output_delays(Panel& panel) {
    panel.delays->_open_relay_delay_dialog();
    return panel.delays->dialog();
}

AlarmDelayDialog* open_relay_delays(Krx444_20maPanel& panel) {
    return panel.ai->_open_alarm_delay_dialog();
}

template <class Panel>
void latch_reset(Panel& panel) {
    panel.di->request_latch_reset(0);
}

void alarm_counter_reset(Krx444_20maPanel& panel) {
    panel.ai->request_ai_alarm_counter_reset(0);
}

struct Case {
    const char* name;
    std::function<void()> run;
};

const QList<Case>& cases() {
    static const QList<Case> all{
        {"4CH 0-20mA: alarm editor beside calibration", alarm_editor_beside_calibration<Ch4_20maPanel>},
        {"4CH 0-10V: alarm editor beside calibration", alarm_editor_beside_calibration<Ch10vPanel>},
        {"8CH 0-20mA: alarm editor beside calibration", alarm_editor_beside_calibration<Ch8_20maPanel>},
        {"voltage & current: alarm editor beside calibration", alarm_editor_beside_calibration<Ch2viPanel>},
        {"KRX-444-20mA: alarm editor beside calibration", alarm_editor_beside_calibration<Krx444_20maPanel>},
        {"KRX-444-20mA: relay delays behind an alarm counter reset",
         [] { delay_dialog_behind<Krx444_20maPanel>(open_relay_delays, alarm_counter_reset); }},
        {"KRX-444-20mA: relay delays behind a latch reset",
         [] { delay_dialog_behind<Krx444_20maPanel>(open_relay_delays, latch_reset<Krx444_20maPanel>); }},
        {"4DI+4DO: output delays behind a latch reset",
         [] { delay_dialog_behind<Dido4Panel>(open_output_delays<Dido4Panel>, latch_reset<Dido4Panel>); }},
        {"24DI+24DO: output delays behind a latch reset",
         [] { delay_dialog_behind<Di24d24Panel>(open_output_delays<Di24d24Panel>, latch_reset<Di24d24Panel>); }},
        {"12DI+12DO: output delays behind a latch reset",
         [] { delay_dialog_behind<Dido12Panel>(open_output_delays<Dido12Panel>, latch_reset<Dido12Panel>); }},
    };
    return all;
}

// The calibration dialog's Write waits while its write is out, so a second Write cannot be
// counted against the first one's answers; its last word is its own write's outcome, and a
// refused value stays typed through a read the user did not ask for.
template <class Panel>
void calibration_writes_one_at_a_time() {
    Rig<Panel> r;
    analog_input_panel* ai = r.panel->ai;
    const int offset_register = ai->ai_register_map().AI_OFFSET_ADDR.value();
    CalibrationConfigDialog* dialog = ai->_open_calibration_dialog();
    QVERIFY(dialog);
    QVERIFY(r.settled());

    type_into(dialog->offset_edit(0), QStringLiteral("55"));
    r.hold_next_register_write();
    dialog->write_button()->click();
    QVERIFY(dialog->write_out());
    QVERIFY(!dialog->write_button()->isEnabled());
    // Typed while the first write is out; a click now sends nothing.
    type_into(dialog->offset_edit(0), QStringLiteral("66"));
    dialog->write_button()->click();
    QTRY_VERIFY(r.device.holding());
    r.device.release_held();
    QTRY_VERIFY(!dialog->write_out());
    QCOMPARE(dialog->status_label()->text(), QString("Offset and gain updated."));
    QVERIFY(r.settled());
    QCOMPARE(r.device.holding_registers(offset_register, 1).value(0), 55);
    QCOMPARE(dialog->offset_edit(0)->text(), QString("66"));

    // The second write, refused at the offset the user changed.
    r.device.set_exception_for(FC_WRITE_REGISTER, offset_register, offset_register, 2);
    dialog->write_button()->click();
    QTRY_VERIFY(!dialog->write_out());
    QVERIFY2(dialog->status_label()->text().startsWith(
                 QStringLiteral("Write failed at %1").arg(holding_register_number(offset_register))),
             qPrintable(dialog->status_label()->text()));
    QVERIFY(dialog->status_label()->styleSheet().contains("#DC3545"));
    QVERIFY(dialog->write_button()->isEnabled());
    dialog->offset_edit(0)->clearFocus();
    ai->request_holding_refresh();
    QVERIFY(r.settled());
    QCOMPARE(dialog->offset_edit(0)->text(), QString("66"));
    QCOMPARE(r.device.holding_registers(offset_register, 1).value(0), 55);
    QVERIFY(r.boxes.boxes.isEmpty());
}

// What a dialog's field does after its write ends: a refused write keeps what the user typed
// through a read the user did not ask for; after one the module took, the field follows the
// module's values again. `read` asks for the values without the user.
struct HeldField {
    QLineEdit* field;
    QPushButton* write;
    std::function<void()> read;
    int address;
};
template <class Panel>
void typed_value_after_the_write(const std::function<HeldField(Panel&)>& open) {
    Rig<Panel> r;
    const HeldField held = open(*r.panel);
    QVERIFY(held.field);
    QVERIFY(r.settled());

    r.device.set_exception_for(FC_WRITE_REGISTER, held.address, held.address, 2);
    type_into(held.field, QStringLiteral("9"));
    held.write->click();
    QVERIFY(r.settled());
    QTRY_VERIFY(held.write->isEnabled());
    held.field->clearFocus();
    held.read();
    QVERIFY(r.settled());
    QCOMPARE(held.field->text(), QString("9"));

    r.device.clear_exceptions();
    held.write->click();
    QVERIFY(r.settled());
    QTRY_VERIFY(held.write->isEnabled());
    QCOMPARE(r.device.holding_registers(held.address, 1).value(0), 9);
    QVERIFY(r.device.set_holding_registers(held.address, {12}));
    held.read();
    QVERIFY(r.settled());
    QTRY_COMPARE(held.field->text(), QString("12"));
}

const QList<Case>& field_cases() {
    static const QList<Case> all{
        {"8DO: a delay row", [] {
             typed_value_after_the_write<Do8Panel>([](Do8Panel& panel) {
                 AlarmDelayDialog* dialog = open_output_delays(panel);
                 OutputDelayFeature* delays = panel.delays;
                 return HeldField{dialog->on_edit(0), dialog->write_button(),
                                  [delays] { delays->request_relay_delay_refresh(); }, 400};
             });
         }},
        {"4CH 0-20mA: a calibration offset", [] {
             typed_value_after_the_write<Ch4_20maPanel>([](Ch4_20maPanel& panel) {
                 CalibrationConfigDialog* dialog = panel.ai->_open_calibration_dialog();
                 analog_input_panel* ai = panel.ai;
                 return HeldField{dialog->offset_edit(1), dialog->write_button(),
                                  [ai] { ai->request_holding_refresh(); }, ai->ai_register_map().AI_OFFSET_ADDR.value() + 1};
             });
         }},
    };
    return all;
}

// How a dialog's panel stops serving it: it goes down at a communication error, or it is no
// longer connected (detached).
enum class Down { comm_lost, not_connected };

// A dialog left open while its panel goes down (or, where `down` says so, is no longer
// connected): its Write sends nothing and says why, with the refusal its opener shows then.
template <class Panel>
void write_while_down(const std::function<QPushButton*(Panel&)>& open, const QString& refusal,
                      Down down = Down::comm_lost) {
    Rig<Panel> r;
    QPushButton* write = open(*r.panel);
    QVERIFY(write);
    QVERIFY(r.settled());
    r.device.clear_requests();
    if (down == Down::comm_lost) {
        r.panel->_on_comm_error(QStringLiteral("No response from device"));
        QVERIFY(r.panel->comm_down());
    } else {
        r.panel->detach_client();
        QVERIFY(!r.panel->connected && !r.panel->comm_down());
    }
    write->click();
    QVERIFY(r.settled());
    QCOMPARE(r.boxes.lines(), QStringList{refusal});
    for (const ModbusRequestInfo& request : r.device.requests())
        QVERIFY(!is_write(request.function));
}

const QString TIMING_OUT = QStringLiteral("Communication Error | Device is timing out.");
const QString NOT_CONNECTED = QStringLiteral("Error | Device not connected.");

// The latched-input dialog's Reset of its first input.
QPushButton* latched_input_reset(Di8Panel& panel) {
    panel.di->_open_latch_input_dialog();
    LatchInputDialog* dialog = panel.di->_latch_dialog();
    return dialog ? button_with_text(*dialog, QStringLiteral("Reset (251)")) : nullptr;
}

const QList<Case>& down_cases() {
    static const QList<Case> all{
        {"8DO: delay dialog", [] {
             write_while_down<Do8Panel>([](Do8Panel& panel) { return open_output_delays(panel)->write_button(); },
                                        TIMING_OUT);
         }},
        {"2DO: a delay row", [] {
             write_while_down<Do2Panel>(
                 [](Do2Panel& panel) { return open_output_delays(panel)->row_write_button(0); }, TIMING_OUT);
         }},
        {"4CH 0-20mA: calibration", [] {
             write_while_down<Ch4_20maPanel>(
                 [](Ch4_20maPanel& panel) { return panel.ai->_open_calibration_dialog()->write_button(); }, NOT_CONNECTED);
         }},
        {"4CH 0-20mA: alarm editor", [] {
             write_while_down<Ch4_20maPanel>(
                 [](Ch4_20maPanel& panel) {
                     AlarmConfigDialog* dialog = panel.ai->_open_alarm_config_dialog();
                     return QTest::qWaitFor([dialog] { return dialog->write_button()->isEnabled(); }) ? dialog->write_button()
                                                                                                       : nullptr;
                 },
                 NOT_CONNECTED);
         }},
        {"4CH 0-20mA: latched alarm reset", [] {
             write_while_down<Ch4_20maPanel>(
                 [](Ch4_20maPanel& panel) { return panel.ai->_open_ai_latched_alarm_status_dialog()->reset_button(0); },
                 NOT_CONNECTED);
         }},
        {"KRX-444-20mA: calibration", [] {
             write_while_down<Krx444_20maPanel>(
                 [](Krx444_20maPanel& panel) { return panel.ai->_open_calibration_dialog()->write_button(); },
                 NOT_CONNECTED);
         }},
        {"8DI: latched input reset", [] { write_while_down<Di8Panel>(latched_input_reset, TIMING_OUT); }},
        {"8DI: latched input reset, not connected",
         [] { write_while_down<Di8Panel>(latched_input_reset, NOT_CONNECTED, Down::not_connected); }},
    };
    return all;
}

// One data row per case, by its name: the test function runs `run` of the row's case.
void add_case_rows(const QList<Case>& all) {
    QTest::addColumn<int>("index");
    for (int i = 0; i < all.size(); ++i)
        QTest::newRow(all[i].name) << i;
}

}  // namespace

class TestDialogWriteAnswers : public QObject {
    Q_OBJECT
private slots:
    void each_dialog_acts_on_its_own_answers_data() { add_case_rows(cases()); }
    void each_dialog_acts_on_its_own_answers() {
        QFETCH(int, index);
        cases()[index].run();
    }

    void calibration_writes_one_at_a_time_data() {
        QTest::addColumn<int>("kind");
        QTest::newRow("4CH 0-20mA") << 0;
        QTest::newRow("KRX-444-20mA") << 1;
    }
    void calibration_writes_one_at_a_time() {
        QFETCH(int, kind);
        if (kind == 0)
            ::calibration_writes_one_at_a_time<Ch4_20maPanel>();
        else
            ::calibration_writes_one_at_a_time<Krx444_20maPanel>();
    }

    void a_field_after_its_write_data() { add_case_rows(field_cases()); }
    void a_field_after_its_write() {
        QFETCH(int, index);
        field_cases()[index].run();
    }

    void a_write_that_cannot_go_out_says_why_data() { add_case_rows(down_cases()); }
    void a_write_that_cannot_go_out_says_why() {
        QFETCH(int, index);
        down_cases()[index].run();
    }

    // A row's Write leaves the focus in its row, in the field the user was in, with nothing
    // selected: typing at once goes on in that field.
    void a_row_write_keeps_the_focus_in_its_row() {
        Rig<Do2Panel> r;
        AlarmDelayDialog* dialog = open_output_delays(*r.panel);
        QVERIFY(dialog);
        QVERIFY(QTest::qWaitForWindowActive(dialog));
        QVERIFY(r.settled());
        for (QLineEdit* field : {dialog->on_edit(0), dialog->off_edit(0)}) {
            r.hold_next_register_write();
            type_into(field, QStringLiteral("5"));
            QTest::mouseClick(dialog->row_write_button(0), Qt::LeftButton);
            QVERIFY(!dialog->row_write_button(0)->isEnabled());
            QCOMPARE(QApplication::focusWidget(), field);
            QVERIFY(!field->hasSelectedText());
            QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("1"));
            QCOMPARE(field->text(), QString("51"));
            QTRY_VERIFY(r.device.holding());
            r.device.release_held();
            QTRY_VERIFY(dialog->row_write_button(0)->isEnabled());
            QVERIFY(r.settled());
        }
        QCOMPARE(dialog->on_edit(1)->text(), QString("0"));
    }

    // A delay write whose answer a detach or a new attach loses frees the dialog's Write at
    // once (a dialog the panel keeps across it), and the late answer changes nothing.
    void a_lost_delay_answer_frees_the_write_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("detach");
        for (const ModuleRow& row : MODULE_REGISTRY) {
            if (!rows_with_button(DELAY_OPENER)(row))
                continue;
            QTest::newRow(qPrintable(row.key + QStringLiteral(": detached"))) << row.key << true;
            QTest::newRow(qPrintable(row.key + QStringLiteral(": attached again"))) << row.key << false;
        }
    }
    void a_lost_delay_answer_frees_the_write() {
        QFETCH(QString, key);
        QFETCH(bool, detach);
        DialogRig rig(key, HOLDING_LINK_S);
        QVERIFY(rig.attach());
        QPointer<AlarmDelayDialog> dialog = rig.open<AlarmDelayDialog>(DELAY_OPENER);
        QVERIFY(dialog);
        QVERIFY(settle(*rig.panel, rig.device));
        rig.device.hold_next_answer([](const ModbusRequestInfo& r) { return is_write(r.function); });
        dialog->write_button()->click();
        QVERIFY(!dialog->write_button()->isEnabled());
        QTRY_VERIFY(rig.device.holding());

        if (detach)
            rig.panel->detach_client();
        rig.panel->attach_client(rig.client, 1, QStringLiteral("Modbus TCP"), 600000);
        // A panel that drops its dialog at a detach (deleted at the next turn of the event loop)
        // has nothing left to free; the held answer, which the link waits for longer than this
        // wait, cannot free the one it keeps.
        QTRY_VERIFY(!dialog || dialog->write_button()->isEnabled());
        rig.device.release_held();
        QVERIFY(settle(*rig.panel, rig.device));
        if (dialog)
            QVERIFY(dialog->write_button()->isEnabled());
    }
};

QTEST_MAIN(TestDialogWriteAnswers)
#include "test_dialog_write_answers.moc"
