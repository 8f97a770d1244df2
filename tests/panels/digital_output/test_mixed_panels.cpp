// The mixed input and output module panels over a real link: the alternating poll, output writes
// and what follows them, latched inputs, and the delay writes of their own form.

#include "panels/common/features/panel_cm_multifuction_di_dialogs.h"
#include "panels/digital_output/panel_12di12do.h"
#include "panels/digital_output/panel_24di24do.h"
#include "panels/digital_output/panel_4di4do.h"
#include "tests/support/device_link.h"
#include "tests/support/function_codes.h"
#include "tests/support/recorders.h"
#include "tests/support/work_barrier.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <memory>

namespace {

// A mixed panel of type P on a fake module of its kind.
template <class P>
struct MixedRig : DeviceLink {
    // P picks both the panel and the module id of the fake device, so the two cannot be
    // mismatched.
    MixedRig() : DeviceLink(P::MODULE_UID), panel(std::make_unique<P>()) { boxes.start(); }
    // Runs while the panel, the client and the device still exist; they are destroyed after this
    // body.
    ~MixedRig() { panel->shutdown_worker_fast(1000); }
    void attach(int poll_ms) { panel->attach_client(client, 1, QStringLiteral("Modbus TCP"), poll_ms); }
    // Attached without poll ticks; true once the attach's own requests were answered, with the
    // request log emptied.
    bool attach_quiet() {
        // Ten minutes to the first tick, so the timer adds no request during a test.
        attach(600000);
        // The leading :: is needed because the member settle() hides the free function. The log is
        // looked at here, before the member call below empties it.
        const bool sent = ::settle(*panel, device) && !device.requests().isEmpty();
        // settle() stands first so that it runs, and empties the log, even when sent is false.
        return settle() && sent;
    }
    // True once what the panel queued has reached the device (the work barrier); the request log
    // is emptied then.
    bool settle() {
        const bool settled = ::settle(*panel, device);
        // Whatever a test wants to check in the log has to be read before this call.
        device.clear_requests();
        return settled;
    }

    BoxRecorder boxes;
    std::unique_ptr<P> panel;
};

// A stricter attach_quiet for this panel. It hides the template's version and does not override
// it, so a test gets it only by declaring its rig as Di24d24Rig.
struct Di24d24Rig : MixedRig<Di24d24Panel> {
    // Attached without poll ticks; true once the attach's own requests (inputs, delays, latch
    // counters) were answered, with the request log emptied.
    bool attach_quiet() {
        attach(60000);
        // Exactly one of each: the discrete inputs from 0, the off-delays from 450 and the input
        // registers (function 4) from 250. Coils are not part of the attach.
        const bool settled = ::settle(*panel, device) && device.count_requests(FC_READ_DISCRETE, 0) == 1 &&
                             device.count_requests(FC_READ_HOLDING, 450) == 1 && device.count_requests(4, 250) == 1;
        device.clear_requests();
        return settled;
    }
};

}  // namespace

class TestMixedPanels : public QObject {
    Q_OBJECT

private slots:
    void inputs_and_coils_alternate_and_only_coils_report_success() {
        Di24d24Rig rig;
        rig.device.set_discrete_inputs(0, {true});
        rig.device.set_coils(0, {true});
        // Created before the attach, so that a success reported by the first poll would be
        // counted.
        QSignalSpy ok(rig.panel.get(), &ModulePanel::comm_ok);
        QVERIFY(rig.attach_quiet());
        // The first poll read the inputs; the outputs are enabled by attach already.
        QVERIFY(rig.panel->outputs->buttons[0]->isEnabled());
        // Coil 0 is on in the device, but no coil read has been made yet.
        QVERIFY(!rig.panel->outputs->buttons[0]->isChecked());
        // An answered inputs step reports nothing on this panel; only the coils step emits
        // comm_ok.
        QCOMPARE(ok.size(), 0);
        // X counts inputs and Y outputs. Both have one on in the device, but only the X half has
        // been read so far.
        QTRY_COMPARE(rig.panel->active_label->text(), QStringLiteral("X: 1/24  |  Y: 0/24"));

        QVERIFY(rig.panel->refresh(rig.client, 1, QStringLiteral("Modbus TCP"), 60000));  // one poll
        QTRY_VERIFY(rig.panel->outputs->buttons[0]->isChecked());
        QCOMPARE(ok.size(), 1);
        // The refresh carries on with the step that was due, the coils, and does not repeat the
        // attach's delay and counter reads.
        QCOMPARE(rig.wire(), QStringList{QStringLiteral("1:0")});
        QCOMPARE(rig.device.requests().first().count, 24);
    }

    void a_write_is_followed_by_one_poll_step() {
        Di24d24Rig rig;
        QVERIFY(rig.attach_quiet());  // the next step reads the coils
        rig.panel->outputs->buttons[4]->click();
        QTRY_COMPARE(rig.wire().size(), 2);
        // The coils step happened to be due, so here it confirms the write as well.
        QCOMPARE(rig.wire(), (QStringList{QStringLiteral("5:4=1"), QStringLiteral("1:0")}));
        QTRY_VERIFY(rig.panel->outputs->buttons[4]->isChecked());
        // The next step reads the inputs.
        QVERIFY(rig.settle());  // and the log emptied
        rig.panel->all_on_btn->click();
        // The turn does not depend on what was written: the inputs are due now, so the step after
        // "all on" reads them and not the coils.
        QTRY_COMPARE(rig.device.count_requests(FC_READ_DISCRETE, 0), 1);
        QCOMPARE(rig.device.requests().first().function, FC_WRITE_COILS);
        QCOMPARE(rig.device.requests().first().values, QVector<int>(24, 1));
    }

    void a_refused_write_and_a_failed_coil_read() {
        Di24d24Rig rig;
        QSignalSpy lost(rig.panel.get(), &ModulePanel::comm_lost);
        // Only single coil writes are refused, so the attach still completes.
        rig.device.set_exception_for(FC_WRITE_COIL, 0, 23, 2);
        QVERIFY(rig.attach_quiet());
        rig.panel->outputs->buttons[4]->click();
        QTRY_COMPARE(lost.size(), 1);
        QCOMPARE(lost[0][0].toString(), QStringLiteral("Write coil failed (timeout / no response)."));
        // The click checked the button; the refusal has to undo that.
        QVERIFY(!rig.panel->outputs->buttons[4]->isChecked());
        QVERIFY(rig.panel->comm_down());
        QVERIFY(!rig.panel->outputs->buttons[4]->isEnabled());

        // After a refresh the coils phase fails: polling stops with its own text.
        rig.device.clear_exceptions();
        // The attach read the inputs and the refused write made no poll step, so the coils are
        // still due and the refresh's one poll meets this exception.
        rig.device.set_exception_for(FC_READ_COILS, 0, 23, 2);
        QVERIFY(rig.panel->refresh(rig.client, 1, QStringLiteral("Modbus TCP"), 60000));
        QTRY_COMPARE(lost.size(), 2);
        QCOMPARE(lost[1][0].toString(), QStringLiteral("Read coils failed (timeout / no response)."));
        QVERIFY(!rig.panel->timer->isActive());
    }

    void latch_counter_reset_pulses_its_coil() {
        Di24d24Rig rig;
        QVERIFY(rig.attach_quiet());
        // Latch channels count from 0, so channel 2 is coil 250 + 2 = 252.
        rig.panel->di->request_latch_reset(2);
        // A reset is two writes to the same coil, on and then off; waiting for both keeps the
        // comparison from seeing half a pulse.
        QTRY_COMPARE(rig.device.count_requests(FC_WRITE_COIL, 252), 2);
        QCOMPARE(rig.wire().mid(0, 2), (QStringList{QStringLiteral("5:252=1"), QStringLiteral("5:252=0")}));
        QVERIFY(rig.boxes.boxes.isEmpty());
    }

    void delay_writes_make_one_attempt_per_register() {
        Di24d24Rig rig;
        // Register 404 is the on-delay of the fifth output, so the write stops at the start of a
        // pair.
        rig.device.set_exception_for(FC_WRITE_REGISTER, 404, 404, 2);
        QVERIFY(rig.attach_quiet());
        QList<OnOffDelay> delays(24, OnOffDelay{3, 4});
        rig.panel->delays->request_relay_delay_write(delays);
        // 40001 + 404 gives 40405. The text has no attempt number, as this panel tries each
        // register once.
        QTRY_COMPARE(rig.boxes.lines(), QStringList{QStringLiteral("Write | Write failed at 40405.")});
        QCOMPARE(rig.device.count_requests(FC_WRITE_REGISTER, 404), 1);
        // Registers 400 to 403 hold 3 and 450 to 453 hold 4. Register 454 keeps its 0, because the
        // fifth output's off-delay is not sent after its on-delay failed.
        QCOMPARE(rig.device.holding_registers(400, 4), QVector<int>(4, 3));
        QCOMPARE(rig.device.holding_registers(450, 5), (QVector<int>{4, 4, 4, 4, 0}));

        // lines() would otherwise still hold the box from the refused register.
        rig.boxes.boxes.clear();
        rig.panel->delays->request_relay_delay_write(QList<OnOffDelay>(23));
        // Channels count from 0, so 24 is one too many and is shown as 25.
        rig.panel->delays->request_relay_delay_write_single(24, 1, 1);
        rig.panel->delays->request_relay_delay_write_single(0, 70000, 1);
        QTRY_COMPARE(rig.boxes.lines().size(), 3);
        QCOMPARE(rig.boxes.lines(), (QStringList{QStringLiteral("Write | Delay config must include 24 channels."),
                                                 QStringLiteral("Write | Invalid channel: 25."),
                                                 QStringLiteral("Write | DO1: on delay out of range.")}));

        // A good single row: no box; the delays are read again.
        rig.boxes.boxes.clear();
        rig.device.clear_exceptions();
        QVERIFY(rig.settle());  // and the log emptied
        rig.panel->delays->request_relay_delay_write_single(5, 7, 8);
        QTRY_COMPARE(rig.device.count_requests(FC_READ_HOLDING, 450), 1);
        // Channel 5 is written as a pair, 400 + 5 and 450 + 5, on-delay first.
        QCOMPARE(rig.wire().mid(0, 2), (QStringList{QStringLiteral("6:405=7"), QStringLiteral("6:455=8")}));
        QVERIFY(rig.boxes.boxes.isEmpty());
    }

    void detach_greys_the_inputs_and_keeps_the_dialogs() {
        Di24d24Rig rig;
        rig.device.set_discrete_inputs(0, {true});
        QVERIFY(rig.attach_quiet());
        rig.panel->delay_cfg_btn->click();
        QVERIFY(rig.panel->delays->dialog());
        QTRY_COMPARE(rig.device.count_requests(FC_READ_HOLDING, 450), 1);  // the opening's read
        rig.panel->detach_client();
        // Input 0 is still on in the device, so the zeros come from the detach and not from a
        // read. Nothing waits here: the label must be right when detach_client returns.
        QCOMPARE(rig.panel->active_label->text(), QStringLiteral("X: 0/24  |  Y: 0/24"));
        // This light grey marks an indicator without a known state.
        QVERIFY(rig.panel->di_indicators[0]->styleSheet().contains(QStringLiteral("#D3D3D3")));
        // This panel leaves its dialog open when detached; the 12DI + 12DO panel drops its own.
        QVERIFY(rig.panel->delays->dialog() && rig.panel->delays->dialog()->isVisible());
        QVERIFY(rig.settle());  // and the log emptied
        // The open dialog can still ask for a refresh, so the request itself must come to nothing
        // without a client.
        rig.panel->delays->request_alarm_delay_refresh();
        // This is the free settle, which leaves the log alone, so the final count covers
        // everything since the refresh was asked for. The second one catches a request that was
        // put off.
        QVERIFY(settle(*rig.panel, rig.device));
        QTest::qWait(50);
        QVERIFY(settle(*rig.panel, rig.device));
        QCOMPARE(rig.device.requests().size(), 0);
    }

    // ---- 12DI + 12DO

    void dido12_both_phases_report_and_writes_are_not_read_back() {
        MixedRig<Dido12Panel> rig;
        rig.device.set_coils(0, {true});
        QSignalSpy ok(rig.panel.get(), &ModulePanel::comm_ok);
        rig.attach(600000);
        // The first poll reads the inputs: success, but the outputs wait for the coils.
        QTRY_COMPARE(ok.size(), 1);
        // The 24DI + 24DO panel enables its outputs at the attach; this one must first know the
        // coils.
        QVERIFY(!rig.panel->outputs->buttons[0]->isEnabled());
        QVERIFY(rig.settle());
        // The coils step is due after the inputs, so one refresh is enough to enable the outputs.
        QVERIFY(rig.panel->refresh(rig.client, 1, QStringLiteral("Modbus TCP"), 600000));
        QTRY_VERIFY(rig.panel->outputs->buttons[0]->isChecked());
        QVERIFY(rig.panel->outputs->buttons[0]->isEnabled());
        // One success for the inputs and one for the coils at least.
        QVERIFY(ok.size() >= 2);

        // This timer sends reads of its own, which would get into the log that is compared as a
        // whole below.
        rig.panel->_detail_timer->stop();
        QVERIFY(rig.settle());  // the refresh's own requests
        rig.panel->outputs->buttons[3]->click();
        rig.panel->all_off_btn->click();
        QTRY_COMPARE(rig.device.count_requests(FC_WRITE_COILS), 1);
        QVERIFY(settle(*rig.panel, rig.device));
        // The time a late read-back would need to be queued; the barrier after it brings such a
        // read into the log.
        QTest::qWait(50);
        QVERIFY(settle(*rig.panel, rig.device));
        // No coil read after either write.
        QCOMPARE(rig.wire(), (QStringList{QStringLiteral("5:3=1"), QStringLiteral("15:0=0,0,0,0,0,0,0,0,0,0,0,0")}));
        // The buttons keep the click until the next coils poll.
        QVERIFY(rig.panel->outputs->buttons[3]->isChecked());
        // Button 0 was set by the last coils poll. "All off" has cleared its coil, but the display
        // does not change until the coils are read again.
        QVERIFY(rig.panel->outputs->buttons[0]->isChecked());
    }

    void dido12_mode_ppr_and_counter_writes() {
        MixedRig<Dido12Panel> rig;
        QVERIFY(rig.attach_quiet());
        // Input 5 lands at register 802 and, below, input 6 at 803. This differs from the 4DI
        // module, where input 2 lands at 801.
        rig.panel->di->request_di_mode_write(5, 1);
        QTRY_COMPARE(rig.device.holding_registers(802, 1), QVector<int>{1});
        // One above the limit of 10000; the zero count for register 813 below shows that it is
        // refused before the wire.
        rig.panel->di->request_di_ppr_write(6, 10001);
        QTRY_COMPARE(rig.boxes.lines(), QStringList{QStringLiteral("Write | DI PPR must be 1..10000.")});
        rig.panel->di->_do_reset_single_counter(6);
        // The counter reset is a pulse too: two writes to coil 803.
        QTRY_COMPARE(rig.device.count_requests(FC_WRITE_COIL, 803), 2);
        QCOMPARE(rig.device.count_requests(FC_WRITE_REGISTER, 813), 0);
        // The good mode write read the delays again, with the latches and details.
        QTRY_VERIFY(rig.device.count_requests(FC_READ_HOLDING, 450) >= 1);
    }

    void dido12_retried_delays_and_detach_drops_the_dialogs() {
        MixedRig<Dido12Panel> rig;
        // Register 406 is the on-delay of the seventh output, so six complete pairs are written
        // before it.
        rig.device.set_exception_for(FC_WRITE_REGISTER, 406, 406, 2);
        QVERIFY(rig.attach_quiet());
        rig.panel->delays->request_relay_delay_write(QList<OnOffDelay>(12, OnOffDelay{1, 2}));
        // 40001 + 406 gives 40407. Unlike the 24DI + 24DO panel, this one makes three attempts,
        // and the text carries an attempt number.
        QTRY_COMPARE(rig.boxes.lines(),
                     QStringList{QStringLiteral("Write | Write failed at 40407: Device timeout (attempt 1)")});
        QCOMPARE(rig.device.count_requests(FC_WRITE_REGISTER, 406), 3);
        QCOMPARE(rig.device.holding_registers(450, 6), QVector<int>(6, 2));

        rig.panel->di->_open_latch_input_dialog();
        rig.panel->delay_cfg_btn->click();
        // A QPointer turns null when its object is destroyed, so it can tell a deleted dialog from
        // one the panel has merely forgotten.
        QPointer<LatchInputDialog> latch = rig.panel->di->_latch_dialog();
        QVERIFY(latch && rig.panel->delays->dialog());
        rig.panel->detach_client();
        // The panel's own pointers must be null as soon as the detach returns.
        QVERIFY(!rig.panel->di->_latch_dialog());
        QVERIFY(!rig.panel->delays->dialog());
        QCOMPARE(rig.panel->di->latch_counters(), QVector<int>(12, 0));
        // The object itself may go later, from the event loop, so this check waits.
        QTRY_VERIFY(!latch);
        // The text of an input whose state is not known.
        QCOMPARE(rig.panel->di_labels[0]->text(), QStringLiteral("X1: --"));
    }

    // ---- 4DI + 4DO

    void dido4_attach_order_and_write_texts() {
        MixedRig<Dido4Panel> rig;
        rig.attach(600000);
        QTRY_COMPARE(rig.device.requests().size(), 4);
        // The order is the latched inputs from 200, the on-delays, the off-delays and last the
        // first poll step, which reads the inputs from 0.
        QCOMPARE(rig.wire(), (QStringList{QStringLiteral("2:200"), QStringLiteral("3:400"), QStringLiteral("3:450"),
                                          QStringLiteral("2:0")}));
        // Outputs wait for the first coil read.
        QVERIFY(!rig.panel->outputs->buttons[0]->isEnabled());

        QSignalSpy lost(rig.panel.get(), &ModulePanel::comm_lost);
        rig.device.set_exception_for(FC_WRITE_COIL, 0, 3, 2);
        // Called directly: the button is still disabled, so a click would do nothing.
        rig.panel->outputs->write_point(1, true);
        QTRY_COMPARE(rig.boxes.lines(), QStringList{QStringLiteral("Write | Relay write failed.")});
        // One refused write gives both a box and a comm_lost, each with its own text.
        QCOMPARE(lost.size(), 1);
        QCOMPARE(lost[0][0].toString(), QStringLiteral("Write relay failed (timeout / no response)."));
        QVERIFY(rig.panel->comm_down());
        QVERIFY(!rig.panel->poll_timer->isActive());
    }

    void dido4_refresh_starts_again_with_the_inputs() {
        MixedRig<Dido4Panel> rig;
        QVERIFY(rig.attach_quiet());  // its poll read the inputs: the coils would be next
        QSignalSpy ok(rig.panel.get(), &ModulePanel::comm_ok);
        QVERIFY(rig.panel->refresh(rig.client, 1, QStringLiteral("Modbus TCP"), 600000));
        // Checked right after refresh returns, with no wait for an answer: the success is reported
        // within the call.
        QCOMPARE(ok.size(), 1);
        QTRY_COMPARE(rig.device.requests().size(), 4);
        // The last entry is "2:0" and not "1:0", although the coils were due. This panel's refresh
        // starts the turn again and repeats the attach's reads.
        QCOMPARE(rig.wire(), (QStringList{QStringLiteral("2:200"), QStringLiteral("3:400"), QStringLiteral("3:450"),
                                          QStringLiteral("2:0")}));
        // Without a client refresh answers false and sends nothing.
        rig.panel->detach_client();
        QVERIFY(!rig.panel->refresh(nullptr, 1, QStringLiteral("Modbus TCP"), 600000));
    }

    void dido4_mode_ppr_latch_and_signed_ppr() {
        MixedRig<Dido4Panel> rig;
        // 40000 does not fit a signed 16-bit number: 40000 - 65536 = -25536, the value expected
        // from the cache below.
        rig.device.set_holding_registers(810, {40000, 1200});
        rig.device.set_holding_registers(800, {1, 0});
        QVERIFY(rig.attach_quiet());
        rig.panel->di->_poll_details();
        QTRY_COMPARE(rig.panel->di->_get_di_ppr_cache(1), -25536);
        QCOMPARE(rig.panel->di->_get_di_ppr_cache(2), 1200);

        // Mode, PPR and counter channels count from 1, so input 2 is register 801.
        rig.panel->di->request_di_mode_write(2, 1);
        QTRY_COMPARE(rig.device.holding_registers(801, 1), QVector<int>{1});
        rig.panel->di->request_di_ppr_write(1, 0);
        // Latch channels count from 0, so 4 is one past the last of the four inputs, while channel
        // 3 below is valid and pulses coil 253.
        rig.panel->di->request_latch_reset(4);
        QTRY_COMPARE(rig.boxes.lines().size(), 2);
        QCOMPARE(rig.boxes.lines(), (QStringList{QStringLiteral("Write | DI PPR must be 1..10000."),
                                                 QStringLiteral("Write | Invalid latch channel.")}));
        rig.panel->di->request_latch_reset(3);
        QTRY_COMPARE(rig.device.count_requests(FC_WRITE_COIL, 253), 2);
        rig.panel->di->_do_reset_single_counter(2);
        // The number 801 was a mode register above and is a coil here; the two address spaces are
        // separate.
        QTRY_COMPARE(rig.device.count_requests(FC_WRITE_COIL, 801), 2);

        QSignalSpy lost(rig.panel.get(), &ModulePanel::comm_lost);
        // Discrete inputs 200 to 203 are the 10201 to 10204 of the text, which counts from 10001.
        rig.device.set_exception_for(FC_READ_DISCRETE, 200, 203, 2);
        rig.panel->di->request_latch_read_once();
        QTRY_COMPARE(lost.size(), 1);
        QCOMPARE(lost[0][0].toString(), QStringLiteral("Failed to read latched status (10201-10204)."));
    }

    void dido4_detach_releases_the_worker_and_a_late_failure_is_dropped() {
        MixedRig<Dido4Panel> rig;
        QVERIFY(rig.attach_quiet());
        QVERIFY(rig.panel->_worker());
        // A request that waits on a silent device when the panel is detached.
        rig.device.set_silent(true);
        rig.panel->di->request_latch_read_once();
        // The request has to be on the wire before the detach, or it might be dropped from the
        // queue and never fail.
        QTRY_COMPARE(rig.device.count_requests(FC_READ_DISCRETE, 200), 1);
        rig.panel->detach_client();
        // The panel lets go of the worker at once and does not wait for the request to time out.
        QVERIFY(!rig.panel->_worker());
        rig.device.set_silent(false);
        // Created after the detach, so it counts only what reaches the panel from the second
        // attach on.
        QSignalSpy lost(rig.panel.get(), &ModulePanel::comm_lost);
        rig.attach(30);
        // The outputs wait for the first coil read, so this shows that the second attach is fully
        // at work while the old request may still be pending.
        QTRY_VERIFY(rig.panel->outputs->buttons[0]->isEnabled());
        // The released pair ends once its request timed out; its failure has arrived by then.
        QVERIFY(drain_worker_thread(nullptr));
        // The failure belongs to the released worker, so it must not take down the panel that has
        // been attached again.
        QCOMPARE(lost.size(), 0);
        QVERIFY(!rig.panel->comm_down());
    }
};

QTEST_MAIN(TestMixedPanels)
#include "test_mixed_panels.moc"
