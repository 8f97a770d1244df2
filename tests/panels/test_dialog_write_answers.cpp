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
#include "panels/digital_output/panel_12di12do.h"
#include "panels/digital_output/panel_24di24do.h"
#include "panels/digital_output/panel_4di4do.h"
#include "panels/special/panel_444_20ma.h"
#include "tests/panels/common/dialog_rig.h"
#include "tests/support/fake_device.h"
#include "tests/support/function_codes.h"
#include "tests/support/recorders.h"
#include "tests/support/work_barrier.h"

#include "app/counting_modbus_client.h"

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

}  // namespace

class TestDialogWriteAnswers : public QObject {
    Q_OBJECT
private slots:
    void each_dialog_acts_on_its_own_answers_data() {
        QTest::addColumn<int>("index");
        for (int i = 0; i < cases().size(); ++i)
            QTest::newRow(cases()[i].name) << i;
    }
    void each_dialog_acts_on_its_own_answers() {
        QFETCH(int, index);
        cases()[index].run();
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
        DialogRig rig(key);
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
        // has nothing left to free; the held answer cannot free the one it keeps.
        QTRY_VERIFY(!dialog || dialog->write_button()->isEnabled());
        rig.device.release_held();
        QVERIFY(settle(*rig.panel, rig.device));
        if (dialog)
            QVERIFY(dialog->write_button()->isEnabled());
    }
};

QTEST_MAIN(TestDialogWriteAnswers)
#include "test_dialog_write_answers.moc"
