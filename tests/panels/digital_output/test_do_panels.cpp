// The output and relay module panels over a real link: the buttons follow the device's coils,
// every write as it reaches the wire, refused writes and silence, and the on/off delays.

#include "panels/common/features/panel_cm_multifuction_delay.h"
#include "panels/digital_output/panel_14ro.h"
#include "panels/digital_output/panel_24do.h"
#include "panels/digital_output/panel_2do.h"
#include "panels/digital_output/panel_8do.h"
#include "tests/support/device_link.h"
#include "tests/support/function_codes.h"
#include "tests/support/modal_driver.h"
#include "tests/support/recorders.h"
#include "tests/support/work_barrier.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <memory>

namespace {

using PanelFactory = std::function<CoilOutputPanel*()>;

// Turns a module id into a function that builds its panel, so a data row needs to carry only an
// int. An id without a case of its own ends up as a Ro14Panel, so another module needs a case here
// as well as a row in add_modules.
PanelFactory factory_for(int uid) {
    switch (uid) {
    case Do8Panel::MODULE_UID: return [] { return new Do8Panel; };
    case Do2Panel::MODULE_UID: return [] { return new Do2Panel; };
    case Do24Panel::MODULE_UID: return [] { return new Do24Panel; };
    default: return [] { return new Ro14Panel; };
    }
}

// A module on a fake device and its panel attached over the counting client.
struct DoRig : DeviceLink {
    // The base, the recorder and the panel exist before this body runs, so boxes are recorded from
    // before the first attach.
    explicit DoRig(int uid) : DeviceLink(uid), panel(factory_for(uid)()) { boxes.start(); }
    // This body runs before the members and the DeviceLink base are destroyed, so the worker is
    // shut down while the panel, the client and the device still exist.
    ~DoRig() { panel->shutdown_worker_fast(1000); }
    // The short default period lets coil changes show within a QTRY wait. Tests that count
    // requests pass a long one, so that no tick adds to the log.
    void attach(int poll_ms = 30) { panel->attach_client(client, 1, QStringLiteral("Modbus TCP"), poll_ms); }
    // Attached without poll ticks; true once the attach's own reads (the coils, then the delays)
    // were answered, with the request log emptied.
    bool attach_quiet() {
        // A period of a minute outlasts these tests: what the log holds afterwards comes from
        // attach itself or from an action of the test.
        attach(60000);
        // settle comes first in the chain, so the counts are taken behind the barrier. The enabled
        // button shows that the coil answer was applied, not just sent. A panel with a null delays
        // pointer skips the last check.
        const bool settled = settle(*panel, device) && panel->outputs->buttons[0]->isEnabled() &&
                             device.count_requests(FC_READ_COILS) == 1 &&
                             (!panel->delays || device.count_requests(FC_READ_HOLDING, 450) == 1);
        // Emptied after the counts were taken, and also when a check failed. From here on, wire
        // entry 0 is the first request the test itself causes.
        device.clear_requests();
        return settled;
    }
    // This is the button's state, not the coil's: the two may differ until a poll or a read-back
    // comes in.
    bool checked(int i) const { return panel->outputs->buttons[i]->isChecked(); }

    // Declared before panel, so it is destroyed after it and the recorder is still there while the
    // panel goes.
    BoxRecorder boxes;
    std::unique_ptr<CoilOutputPanel> panel;
};

// The rows for tests that must hold on all four modules. The column's name and type have to match
// QFETCH(int, uid) in each test that uses them.
void add_modules() {
    QTest::addColumn<int>("uid");
    QTest::newRow("8DO") << Do8Panel::MODULE_UID;
    QTest::newRow("2DO") << Do2Panel::MODULE_UID;
    QTest::newRow("24DO") << Do24Panel::MODULE_UID;
    QTest::newRow("14RO") << Ro14Panel::MODULE_UID;
}

}  // namespace

class TestDoPanels : public QObject {
    Q_OBJECT

private slots:
    void buttons_follow_the_coils_data() { add_modules(); }
    void buttons_follow_the_coils() {
        QFETCH(int, uid);
        DoRig rig(uid);
        // Only the first and the last coil are set, which shows up a shifted or short read. With n
        // = 8 these are coils 0 and 7, and the label must read "ACTIVE: 2/8".
        const int n = rig.panel->point_length;
        rig.device.set_coils(0, {true});
        rig.device.set_coils(n - 1, {true});
        rig.attach();
        // Only this check waits. Both coils arrive in the same answer, so the last button must be
        // on as soon as the first one is.
        QTRY_VERIFY(rig.checked(0));
        QVERIFY(rig.checked(n - 1));
        QVERIFY(rig.panel->outputs->buttons[0]->isEnabled());
        // The label is optional: panels that leave the pointer null skip this check here and after
        // the detach.
        if (rig.panel->active_label)
            QCOMPARE(rig.panel->active_label->text(), QStringLiteral("ACTIVE: 2/%1").arg(n));
        // The coil beyond the module's outputs is never asked for.
        for (const ModbusRequestInfo& r : rig.device.requests()) {
            // The log also holds other requests, such as the delay reads, whose counts have
            // nothing to do with n.
            if (r.function == FC_READ_COILS)
                QCOMPARE(r.count, n);
        }
        rig.device.set_coils(0, {false});
        QTRY_VERIFY(!rig.checked(0));

        // The checks after this do not wait, so the detach has to reset the panel before it
        // returns. Coil n - 1 is still on in the device, so its button can only have been cleared
        // by the detach.
        rig.panel->detach_client();
        for (QPushButton* button : rig.panel->outputs->buttons)
            QVERIFY(!button->isChecked() && !button->isEnabled());
        if (rig.panel->active_label)
            QCOMPARE(rig.panel->active_label->text(), QStringLiteral("ACTIVE: 0/%1").arg(n));
    }

    void a_click_writes_one_output_and_reads_back_data() { add_modules(); }
    void a_click_writes_one_output_and_reads_back() {
        QFETCH(int, uid);
        DoRig rig(uid);
        // With no timer polls, a coil read after the click can only be the write's own read-back.
        QVERIFY(rig.attach_quiet());
        // The device turns another output on meanwhile: the read-back shows it at once.
        rig.device.set_coils(0, {true});
        rig.panel->outputs->buttons[1]->click();
        // Entries are written as function:address, with =value for writes: "5:1=1" turns coil 1 on
        // and "1:0" reads coils from 0. value() gives an empty string for a missing entry, so the
        // retries can ask for entry 1 before it exists.
        QTRY_COMPARE(rig.wire().value(1), QStringLiteral("1:0"));
        QCOMPARE(rig.wire().value(0), QStringLiteral("5:1=1"));
        QTRY_VERIFY(rig.checked(0));
        QVERIFY(rig.checked(1));
    }

    void all_on_and_all_off_data() { add_modules(); }
    void all_on_and_all_off() {
        QFETCH(int, uid);
        DoRig rig(uid);
        const int n = rig.panel->point_length;
        QVERIFY(rig.attach_quiet());
        rig.panel->all_on_btn->click();
        // The read-back comes after the write, so once it is logged the list is not empty and
        // first() is the write. It must be one request for n coils from address 0, not n single
        // writes.
        QTRY_COMPARE(rig.device.count_requests(FC_READ_COILS), 1);
        const ModbusRequestInfo write = rig.device.requests().first();
        QCOMPARE(write.function, FC_WRITE_COILS);
        QCOMPARE(write.address, 0);
        QCOMPARE(write.values, QVector<int>(n, 1));
        QTRY_VERIFY(rig.checked(n - 1));
        rig.panel->all_off_btn->click();
        QTRY_VERIFY(!rig.checked(n - 1));
        // The device is asked too, since the button alone would not show that the other coils went
        // off.
        QCOMPARE(rig.device.coils(0, n), QVector<bool>(n, false));
    }

    void a_refused_write_takes_the_panel_down_and_puts_the_button_back() {
        DoRig rig(Do8Panel::MODULE_UID);
        QSignalSpy lost(rig.panel.get(), &ModulePanel::comm_lost);
        // Only single coil writes are refused, for coils 0 to 7. Reads still answer, so
        // attach_quiet succeeds with the rule already set.
        rig.device.set_exception_for(FC_WRITE_COIL, 0, 7, 2);
        QVERIFY(rig.attach_quiet());
        rig.panel->outputs->buttons[2]->click();
        QTRY_COMPARE(lost.size(), 1);
        // The device did answer here, with an exception: the expected text covers a refusal as
        // well as silence.
        QCOMPARE(lost[0][0].toString(), QStringLiteral("Write coil failed (timeout / no response)."));
        // The click itself checked the button, so the failure has to take that back.
        QVERIFY(!rig.checked(2));
        QVERIFY(rig.panel->comm_down());
        QVERIFY(!rig.panel->outputs->buttons[2]->isEnabled());
        QVERIFY(!rig.panel->timer->isActive());
        // No read-back and no second write.
        QCOMPARE(rig.wire(), QStringList{QStringLiteral("5:2=1")});

        // Recovery: refresh restarts polling; the next good read brings the buttons back.
        rig.device.clear_exceptions();
        QVERIFY(rig.panel->refresh(rig.client, 1, QStringLiteral("Modbus TCP"), 30));
        QTRY_VERIFY(rig.panel->outputs->buttons[2]->isEnabled());
        QVERIFY(!rig.panel->comm_down());
    }

    void nothing_reaches_the_wire_while_down_or_detached() {
        DoRig rig(Do24Panel::MODULE_UID);
        // Silent before the attach, so the attach's first coil read is the request that times out.
        rig.device.set_silent(true);
        QSignalSpy lost(rig.panel.get(), &ModulePanel::comm_lost);
        rig.attach(60000);
        // The signal comes only after the client's own time-out, so the wait has its own limit
        // instead of QTRY's default of five seconds.
        QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, SILENCE_MS);
        QCOMPARE(lost[0][0].toString(), QStringLiteral("Read coils failed (timeout / no response)."));
        rig.device.set_silent(false);
        // The delay read the attach queued behind the failed poll waits out no second time-out.
        QVERIFY(settle(*rig.panel, rig.device));
        // The device answers again by now, yet the queued delay read must not be sent: the panel
        // dropped it when the poll failed.
        QCOMPARE(rig.wire(), QStringList{QStringLiteral("1:0")});
        rig.device.clear_requests();

        // The methods are called directly because a disabled button ignores click(), which would
        // prove nothing about the guards behind it. The list has the right 24 entries, so a wrong
        // size cannot be the reason for a refusal.
        const auto try_everything = [&] {
            rig.panel->outputs->write_point(0, true);
            rig.panel->outputs->all_on();
            rig.panel->delays->request_relay_delay_write(QList<OnOffDelay>(24));
            rig.panel->delays->request_relay_delay_write_single(0, 1, 1);
        };
        try_everything();  // comm-down
        QVERIFY(!rig.checked(0));
        rig.panel->detach_client();
        try_everything();
        QVERIFY(settle(*rig.panel, rig.device));
        // A request put off by a timer or a queued call would not be in the queue at the first
        // barrier; the pause lets it get there and the second barrier brings it out.
        QTest::qWait(100);
        QVERIFY(settle(*rig.panel, rig.device));
        QCOMPARE(rig.device.requests().size(), 0);
    }

    void delay_writes_reach_the_wire_in_order() {
        DoRig rig(Do2Panel::MODULE_UID);
        QVERIFY(rig.attach_quiet());
        rig.panel->delay_cfg_btn->click();
        // The click returns with the dialog open, so it does not block and the test can work on it
        // directly.
        auto* dialog = rig.panel->delays->dialog();
        QVERIFY(dialog && dialog->isVisible());
        // Opening reads the device.
        QTRY_COMPARE(rig.device.count_requests(FC_READ_HOLDING, 450), 1);
        QCOMPARE(dialog->row_count(), 2);
        // The opening's answers fill the fields: type into them once they are in.
        QVERIFY(settle(*rig.panel, rig.device));
        // Four different values make each register recognisable. Row i belongs at 400 + i for the
        // on-delay and 450 + i for the off-delay; 65535 is the most a 16-bit register holds.
        dialog->on_edit(0)->setText(QStringLiteral("5"));
        dialog->off_edit(0)->setText(QStringLiteral("6"));
        dialog->on_edit(1)->setText(QStringLiteral("7"));
        dialog->off_edit(1)->setText(QStringLiteral("65535"));
        rig.device.clear_requests();
        dialog->write_button()->click();
        // After the write the dialog reads the device again.
        QTRY_COMPARE(rig.device.count_requests(FC_READ_HOLDING, 450), 1);
        // The order is output by output, on before off, not all on-delays first. mid(0, 4) leaves
        // out the reads that follow.
        QCOMPARE(rig.wire().mid(0, 4), (QStringList{QStringLiteral("6:400=5"), QStringLiteral("6:450=6"),
                                                    QStringLiteral("6:401=7"), QStringLiteral("6:451=65535")}));
        QTRY_COMPARE(dialog->off_edit(1)->text(), QStringLiteral("65535"));
        QVERIFY(rig.boxes.boxes.isEmpty());

        // The answers to the read after the write fill the fields as well; typed too early, the 9
        // would be overwritten.
        QVERIFY(settle(*rig.panel, rig.device));
        rig.device.clear_requests();
        dialog->on_edit(1)->setText(QStringLiteral("9"));
        dialog->row_write_button(1)->click();
        QTRY_COMPARE(rig.device.count_requests(FC_READ_HOLDING, 450), 1);
        // A row is written as a pair: only the on-delay was changed, yet 451 is sent again with
        // its old value. Row 0 is not sent.
        QCOMPARE(rig.wire().mid(0, 2), (QStringList{QStringLiteral("6:401=9"), QStringLiteral("6:451=65535")}));

        // Refused in the dialog: nothing is sent.
        QVERIFY(settle(*rig.panel, rig.device));
        rig.device.clear_requests();
        dialog->on_edit(0)->setText(QStringLiteral("70000"));
        dialog->write_button()->click();
        // No wait is needed: the dialog checks its fields within the click. The rows count from 0
        // but are named from DO1.
        QCOMPARE(rig.boxes.lines(), QStringList{QStringLiteral("Invalid | DO1: delay must be 0..65535.")});
        QVERIFY(settle(*rig.panel, rig.device));
        QTest::qWait(50);
        QVERIFY(settle(*rig.panel, rig.device));
        QCOMPARE(rig.device.count_requests(FC_WRITE_REGISTER), 0);

        // Detach closes the dialog; the next opening builds a new one.
        rig.panel->detach_client();
        QVERIFY(!rig.panel->delays->dialog());
    }

    void a_refused_delay_register_ends_the_write() {
        DoRig rig(Do8Panel::MODULE_UID);
        // Register 452 is 450 + 2, the off-delay of the third output, so the write breaks off in
        // the middle of a pair.
        rig.device.set_exception_for(FC_WRITE_REGISTER, 452, 452, 2);
        QVERIFY(rig.attach_quiet());
        QList<OnOffDelay> delays;
        // Each register gets its own value: output 0 has 10 and 20, output 1 has 11 and 21, output
        // 2 has 12 and 22.
        for (int i = 0; i < 8; ++i)
            delays << OnOffDelay{10 + i, 20 + i};
        rig.panel->delays->request_relay_delay_write(delays);
        // The text counts registers from 40001, so 452 appears as 40453. The three attempts end in
        // one box, not three.
        QTRY_COMPARE(rig.boxes.lines(),
                     QStringList{QStringLiteral("Write | Write failed at 40453: Device timeout (attempt 1)")});
        // Outputs 1 and 2 and the on-delay of output 3 stay written; three attempts at 452.
        QCOMPARE(rig.device.holding_registers(400, 3), (QVector<int>{10, 11, 12}));
        // The 22 was refused, so the third off-delay keeps its 0.
        QCOMPARE(rig.device.holding_registers(450, 3), (QVector<int>{20, 21, 0}));
        QCOMPARE(rig.device.count_requests(FC_WRITE_REGISTER, 452), 3);
        // Register 403, the on-delay of the fourth output, would have been next.
        QCOMPARE(rig.device.count_requests(FC_WRITE_REGISTER, 403), 0);
        // A refused coil write takes the panel down; a refused delay write only raises a box.
        QVERIFY(!rig.panel->comm_down());
    }

    void the_worker_refuses_what_does_not_fit() {
        DoRig rig(Do8Panel::MODULE_UID);
        QVERIFY(rig.attach_quiet());
        rig.panel->delays->request_relay_delay_write(QList<OnOffDelay>(7));
        // Channels count from 0 here, so 8 is one past the last, and the box names it as 9.
        rig.panel->delays->request_relay_delay_write_single(8, 1, 1);
        QList<OnOffDelay> third_too_long(8);
        third_too_long[2].on = 70000;
        rig.panel->delays->request_relay_delay_write(third_too_long);
        // The three requests are handled in the order of the calls, so the boxes can be compared
        // as one list.
        QTRY_COMPARE(rig.boxes.lines().size(), 3);
        QCOMPARE(rig.boxes.lines(), (QStringList{
                                        QStringLiteral("Write | Digital output delay config must include 8 channels."),
                                        QStringLiteral("Write | Invalid digital output channel: 9."),
                                        QStringLiteral("Write | DO3: on delay out of range 0..65535."),
                                    }));
        // The outputs before the bad one are written.
        QCOMPARE(rig.device.count_requests(FC_WRITE_REGISTER), 4);
    }

    void delay_dialog_openers_refuse() {
        DoRig rig(Do8Panel::MODULE_UID);
        // Pressed before any attach, so this opener is refused for want of a client; the second
        // press below meets a client that is down.
        rig.panel->delay_cfg_btn->click();
        rig.device.set_silent(true);
        rig.attach(60000);
        QTRY_VERIFY_WITH_TIMEOUT(rig.panel->comm_down(), SILENCE_MS);
        rig.panel->delay_cfg_btn->click();
        QCOMPARE(rig.boxes.lines(), (QStringList{QStringLiteral("Error | Device not connected."),
                                                 QStringLiteral("Communication Error | Device is timing out.")}));
        QVERIFY(!rig.panel->delays->dialog());
    }

    void a_failed_delay_read_takes_the_panel_down() {
        DoRig rig(Do24Panel::MODULE_UID);
        QSignalSpy lost(rig.panel.get(), &ModulePanel::comm_lost);
        // The delays of 24 outputs span 450 to 473 in the off block, so one refused register in
        // the middle fails the whole read.
        rig.device.set_exception_for(FC_READ_HOLDING, 470, 470, 2);
        rig.attach(60000);
        QTRY_COMPARE(lost.size(), 1);
        QCOMPARE(lost[0][0].toString(), QStringLiteral("Failed to read digital output on/off delay registers."));
        QVERIFY(rig.panel->comm_down());
    }

    void comm_settings_plain_and_guarded_data() {
        QTest::addColumn<int>("uid");
        QTest::addColumn<bool>("reports_read_failure");
        QTest::newRow("8DO plain") << Do8Panel::MODULE_UID << false;
        QTest::newRow("2DO plain") << Do2Panel::MODULE_UID << false;
        QTest::newRow("24DO guarded") << Do24Panel::MODULE_UID << true;
        QTest::newRow("14RO guarded") << Ro14Panel::MODULE_UID << true;
    }
    void comm_settings_plain_and_guarded() {
        QFETCH(int, uid);
        QFETCH(bool, reports_read_failure);
        DoRig rig(uid);
        QVERIFY(rig.attach_quiet());
        rig.device.set_exception_for(FC_READ_HOLDING, 100, 102, 2);
        // Set up before the click below, because that click does not return until the dialog is
        // closed.
        when_modal_shown<QDialog>([&rig](QDialog* dialog) {
            // A failed QTRY_COMPARE returns from the lambda at once; without the guard the dialog
            // would stay open and the click would hang.
            const auto leave = qScopeGuard([dialog] { dialog->reject(); });    // also when a check fails
            QTRY_COMPARE(rig.device.count_requests(FC_READ_HOLDING, 100), 1);  // the read at opening
        });
        rig.panel->baudpar_btn->click();
        // Counted again once the dialog is closed: the refused read was not repeated.
        QCOMPARE(rig.device.count_requests(FC_READ_HOLDING, 100), 1);
        QCOMPARE(rig.boxes.boxes.size(), reports_read_failure ? 1 : 0);
        if (reports_read_failure)
            QCOMPARE(rig.boxes.boxes.first().title, QStringLiteral("Read Error"));
        // Polling goes on once the dialog is closed.
        QVERIFY(rig.panel->timer->isActive());
    }

    // Presses of "Write All" in a quick run (a held Enter): one full delay write at a time, each
    // waiting for the answer to the last, and the coil polls go on between them.
    void one_full_delay_write_at_a_time() {
        DoRig rig(Do8Panel::MODULE_UID);
        rig.attach();
        // Both of the attach's reads must be in before the log is emptied, or a late one would be
        // taken for the read at the dialog's opening.
        QTRY_VERIFY(rig.device.count_requests(FC_READ_COILS) > 0 && rig.device.count_requests(FC_READ_HOLDING, 450) > 0);
        rig.device.clear_requests();
        rig.panel->delay_cfg_btn->click();
        AlarmDelayDialog* dialog = rig.panel->delays->dialog();
        QVERIFY(dialog);
        QTRY_COMPARE(rig.device.count_requests(FC_READ_HOLDING, 450), 1);
        QPushButton* write_all = dialog->write_button();
        // Polls queued behind a write are served after it: once two more coil reads are in, every
        // write sent before them has reached the device.
        const auto served = [&] {
            const int polls = rig.device.count_requests(FC_READ_COILS);
            return QTest::qWaitFor([&] { return rig.device.count_requests(FC_READ_COILS) >= polls + 2; });
        };
        rig.device.clear_requests();
        for (int round = 1; round <= 2; ++round) {
            // The first press disables the button and click() does nothing on a disabled button,
            // so the other four send nothing.
            for (int press = 0; press < 5; ++press)
                write_all->click();
            QVERIFY(!write_all->isEnabled());
            QTRY_VERIFY(write_all->isEnabled());
            QVERIFY(served());
            // One press writes 8 outputs with 2 registers each, 16 in all; five accepted presses
            // would make 80. The log is kept between the rounds, so the second must reach 32.
            QCOMPARE(rig.device.count_requests(FC_WRITE_REGISTER), 16 * round);
        }
        const QStringList wire = rig.wire();
        const auto writes = wire.filter(QRegularExpression(QStringLiteral("^6:")));
        // Both rounds send the same texts, but within a round each address occurs once. The first
        // match of writes[15] is therefore the end of round one, and searching on from there finds
        // writes[16] as the start of round two.
        const qsizetype end_of_first = wire.indexOf(writes[15]);
        const qsizetype start_of_second = wire.indexOf(writes[16], end_of_first + 1);
        // A coil read between the two runs shows that the delay writes did not hold up the
        // polling.
        QVERIFY(wire.mid(end_of_first, start_of_second - end_of_first).contains(QStringLiteral("1:0")));
    }
};

QTEST_MAIN(TestDoPanels)
#include "test_do_panels.moc"
