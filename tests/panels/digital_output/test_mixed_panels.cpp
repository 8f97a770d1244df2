// The mixed input and output module panels over a real link: the alternating poll, output writes
// and what follows them, latched inputs, and the delay writes of their own form.

#include "panels/digital_output/panel_24di24do.h"
#include "tests/panels/digital_input/di_rig.h"
#include "tests/support/recorders.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <memory>

namespace {

constexpr int FC_READ_COILS = 1;
constexpr int FC_READ_DISCRETE = 2;
constexpr int FC_READ_HOLDING = 3;
constexpr int FC_WRITE_COIL = 5;
constexpr int FC_WRITE_REGISTER = 6;
constexpr int FC_WRITE_COILS = 15;

struct Di24d24Rig : DiRig {
    Di24d24Rig() : DiRig(Di24d24Panel::MODULE_UID), panel(std::make_unique<Di24d24Panel>()) { boxes.start(); }
    ~Di24d24Rig() { panel->shutdown_worker_fast(1000); }
    // Attached without poll ticks; true once the attach's own requests were answered, with the
    // request log emptied.
    bool attach_quiet() {
        panel->attach_client(client, 1, QStringLiteral("Modbus TCP"), 60000);
        const bool settled = QTest::qWaitFor([&] {
            return device.count_requests(FC_READ_DISCRETE, 0) == 1 && device.count_requests(FC_READ_HOLDING, 450) == 1
                   && device.count_requests(4, 250) == 1;
        });
        QCoreApplication::processEvents();
        device.clear_requests();
        return settled;
    }

    BoxRecorder boxes;
    std::unique_ptr<Di24d24Panel> panel;
};

}  // namespace

class TestMixedPanels : public QObject {
    Q_OBJECT

private slots:
    void inputs_and_coils_alternate_and_only_coils_report_success() {
        Di24d24Rig rig;
        rig.device.set_discrete_inputs(0, {true});
        rig.device.set_coils(0, {true});
        QSignalSpy ok(rig.panel.get(), &ModulePanel::comm_ok);
        QVERIFY(rig.attach_quiet());
        // The first poll read the inputs; the outputs are enabled by attach already.
        QVERIFY(rig.panel->outputs->buttons[0]->isEnabled());
        QVERIFY(!rig.panel->outputs->buttons[0]->isChecked());
        QCOMPARE(ok.size(), 0);
        QTRY_COMPARE(rig.panel->active_label->text(), QStringLiteral("X: 1/24  |  Y: 0/24"));

        QVERIFY(rig.panel->refresh(rig.client, 1, QStringLiteral("Modbus TCP"), 60000));  // one poll
        QTRY_VERIFY(rig.panel->outputs->buttons[0]->isChecked());
        QCOMPARE(ok.size(), 1);
        QCOMPARE(rig.wire(), QStringList{QStringLiteral("1:0")});
        QCOMPARE(rig.device.requests().first().count, 24);
    }

    void a_write_is_followed_by_one_poll_step() {
        Di24d24Rig rig;
        QVERIFY(rig.attach_quiet());  // the next step reads the coils
        rig.panel->outputs->buttons[4]->click();
        QTRY_COMPARE(rig.wire().size(), 2);
        QCOMPARE(rig.wire(), (QStringList{QStringLiteral("5:4=1"), QStringLiteral("1:0")}));
        QTRY_VERIFY(rig.panel->outputs->buttons[4]->isChecked());
        // The next step reads the inputs.
        rig.device.clear_requests();
        rig.panel->all_on_btn->click();
        QTRY_COMPARE(rig.device.count_requests(FC_READ_DISCRETE, 0), 1);
        QCOMPARE(rig.device.requests().first().function, FC_WRITE_COILS);
        QCOMPARE(rig.device.requests().first().values, QVector<int>(24, 1));
    }

    void a_refused_write_and_a_failed_coil_read() {
        Di24d24Rig rig;
        QSignalSpy lost(rig.panel.get(), &ModulePanel::comm_lost);
        rig.device.set_exception_for(FC_WRITE_COIL, 0, 23, 2);
        QVERIFY(rig.attach_quiet());
        rig.panel->outputs->buttons[4]->click();
        QTRY_COMPARE(lost.size(), 1);
        QCOMPARE(lost[0][0].toString(), QStringLiteral("Write coil failed (timeout / no response)."));
        QVERIFY(!rig.panel->outputs->buttons[4]->isChecked());
        QVERIFY(rig.panel->comm_down());
        QVERIFY(!rig.panel->outputs->buttons[4]->isEnabled());

        // After a refresh the coils phase fails: polling stops with its own text.
        rig.device.clear_exceptions();
        rig.device.set_exception_for(FC_READ_COILS, 0, 23, 2);
        QVERIFY(rig.panel->refresh(rig.client, 1, QStringLiteral("Modbus TCP"), 60000));
        QTRY_COMPARE(lost.size(), 2);
        QCOMPARE(lost[1][0].toString(), QStringLiteral("Read coils failed (timeout / no response)."));
        QVERIFY(!rig.panel->timer->isActive());
    }

    void latch_counter_reset_pulses_its_coil() {
        Di24d24Rig rig;
        QVERIFY(rig.attach_quiet());
        rig.panel->di->request_latch_reset(2);
        QTRY_COMPARE(rig.device.count_requests(FC_WRITE_COIL, 252), 2);
        QCOMPARE(rig.wire().mid(0, 2), (QStringList{QStringLiteral("5:252=1"), QStringLiteral("5:252=0")}));
        QVERIFY(rig.boxes.boxes.isEmpty());
    }

    void delay_writes_make_one_attempt_per_register() {
        Di24d24Rig rig;
        rig.device.set_exception_for(FC_WRITE_REGISTER, 404, 404, 2);
        QVERIFY(rig.attach_quiet());
        QList<OnOffDelay> delays(24, OnOffDelay{3, 4});
        rig.panel->delays->request_relay_delay_write(delays);
        QTRY_COMPARE(rig.boxes.lines(), QStringList{QStringLiteral("Write | Write failed at 40405.")});
        QCOMPARE(rig.device.count_requests(FC_WRITE_REGISTER, 404), 1);
        QCOMPARE(rig.device.holding_registers(400, 4), QVector<int>(4, 3));
        QCOMPARE(rig.device.holding_registers(450, 5), (QVector<int>{4, 4, 4, 4, 0}));

        rig.boxes.boxes.clear();
        rig.panel->delays->request_relay_delay_write(QList<OnOffDelay>(23));
        rig.panel->delays->request_relay_delay_write_single(24, 1, 1);
        rig.panel->delays->request_relay_delay_write_single(0, 70000, 1);
        QTRY_COMPARE(rig.boxes.lines().size(), 3);
        QCOMPARE(rig.boxes.lines(), (QStringList{QStringLiteral("Write | Delay config must include 24 channels."),
                                                 QStringLiteral("Write | Invalid channel: 25."),
                                                 QStringLiteral("Write | DO1: on delay out of range.")}));

        // A good single row: no box; the delays are read again.
        rig.boxes.boxes.clear();
        rig.device.clear_exceptions();
        rig.device.clear_requests();
        rig.panel->delays->request_relay_delay_write_single(5, 7, 8);
        QTRY_COMPARE(rig.device.count_requests(FC_READ_HOLDING, 450), 1);
        QCOMPARE(rig.wire().mid(0, 2), (QStringList{QStringLiteral("6:405=7"), QStringLiteral("6:455=8")}));
        QVERIFY(rig.boxes.boxes.isEmpty());
    }

    void detach_greys_the_inputs_and_keeps_the_dialogs() {
        Di24d24Rig rig;
        rig.device.set_discrete_inputs(0, {true});
        QVERIFY(rig.attach_quiet());
        rig.panel->delay_cfg_btn->click();
        QVERIFY(rig.panel->delays->dialog());
        rig.panel->detach_client();
        QCOMPARE(rig.panel->active_label->text(), QStringLiteral("X: 0/24  |  Y: 0/24"));
        QVERIFY(rig.panel->di_indicators[0]->styleSheet().contains(QStringLiteral("#D3D3D3")));
        QVERIFY(rig.panel->delays->dialog() && rig.panel->delays->dialog()->isVisible());
        rig.device.clear_requests();
        rig.panel->delays->request_alarm_delay_refresh();
        QTest::qWait(50);
        QCOMPARE(rig.device.requests().size(), 0);
    }
};

QTEST_MAIN(TestMixedPanels)
#include "test_mixed_panels.moc"
