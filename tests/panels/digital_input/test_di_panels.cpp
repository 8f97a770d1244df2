// The four digital-input panels attached to a fake module over the counting client: live inputs,
// value fields by DI mode, the feature's dialogs on the wire, communication settings, comm loss
// and recovery, and the worker pair's life across detach and shutdown.

#include "panels/common/screen_pieces/device_settings_dialog.h"
#include "panels/common/features/panel_cm_multifuction_di_dialogs.h"
#include "panels/digital_input/panel_24di.h"
#include "panels/digital_input/panel_2di.h"
#include "panels/digital_input/panel_48di.h"
#include "panels/digital_input/panel_8di.h"
#include "tests/panels/digital_input/di_rig.h"
#include "tests/support/modal_driver.h"
#include "tests/support/recorders.h"
#include "tests/support/work_barrier.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <memory>

namespace {

// Handed to the panel at every attach and refresh in these tests; the title checks look for the
// SELECTED DEVICE wording instead.
const QString MODE_TEXT = QStringLiteral("Modbus TCP");
// The poll interval given to the panel, short enough that many polls fit into the default wait of
// the QTRY macros.
constexpr int POLL_MS = 30;
// The link's time-out while the device is silent, so that it is declared lost quickly.
constexpr double SILENT_TIMEOUT_S = 0.2;

enum class Kind { di8, di2, di24, di48 };

// The switch has no default, so a compiler can warn when a new enumerator is left out. The 0 after
// it is reached only by a value outside the enum.
int uid_of(Kind kind) {
    switch (kind) {
    case Kind::di8: return Di8Panel::MODULE_UID;
    case Kind::di2: return Di2Panel::MODULE_UID;
    case Kind::di24: return Di24Panel::MODULE_UID;
    case Kind::di48: return Di48Panel::MODULE_UID;
    }
    return 0;
}

// Pairs with uid_of: a kind has to give the panel class whose MODULE_UID the fake module answers
// with, so a new kind needs a case in both functions.
std::unique_ptr<DiModulePanel> make_panel(Kind kind) {
    switch (kind) {
    case Kind::di8: return std::make_unique<Di8Panel>();
    case Kind::di2: return std::make_unique<Di2Panel>();
    case Kind::di24: return std::make_unique<Di24Panel>();
    case Kind::di48: return std::make_unique<Di48Panel>();
    }
    return nullptr;
}

// "1" for each input shown on, "0" for each other; what is missing when an input is not shown.
QString states(DiModulePanel& panel, int count) {
    // Character i stands for input i counted from zero, so "10" means X1 on and X2 off. Whatever
    // is not ON gives a "0", including the "--" of a greyed input, so a test about greying has to
    // ask shown_state instead.
    QString out;
    for (int i = 0; i < count; ++i) {
        if (!shown_input(panel, i).label)
            return missing_input_text(i);
        out += shown_state(panel, i) == QStringLiteral("ON") ? QLatin1Char('1') : QLatin1Char('0');
    }
    return out;
}

// The reverse of states(): the character at position i becomes the bit at discrete input address
// i, so one pattern can both feed the device and be compared with the screen.
QVector<bool> bits_of(const QString& pattern) {
    QVector<bool> bits;
    for (QChar c : pattern)
        bits << (c == QLatin1Char('1'));
    return bits;
}

// The input number counts from 1 here, X2 being 2, whereas shown_state and states count from 0. A
// field without a label gives an empty text, which matches neither a value nor "--", so a
// comparison with either fails.
QString detail_text(DiModulePanel& panel, int input, const char* field) {
    const DiDetailLabels labels = panel.di->di_detail_labels.value(input);
    const QString name = QString::fromLatin1(field);
    // Counter is the last resort of this chain: a name that is none of the other three ends there
    // as well, so a misspelt field reads the counter label.
    QLabel* label = name == QLatin1String("discrete") ? labels.discrete.data()
                    : name == QLatin1String("rps")    ? labels.rps.data()
                    : name == QLatin1String("rpm")    ? labels.rpm.data()
                                                      : labels.counter.data();
    return label ? label->text() : QString();
}

// Gives the first button whose caption begins with the text, or null. The callers click the result
// unchecked, so the text has to match the start of the caption exactly, line break included.
QPushButton* button_starting(QWidget& panel, const QString& start) {
    for (auto* button : panel.findChildren<QPushButton*>()) {
        if (button->text().startsWith(start))
            return button;
    }
    return nullptr;
}

// Sends one poll past the panel's gate once the previous one has ended; the worker frees the
// claim when its poll slot returns, after any result is on its way.
void send_poll(DiModulePanel& panel) {
    // QVERIFY leaves only this helper: after a time-out the test is marked as failed and no poll
    // goes out, but the caller carries on. A successful try_claim keeps the claim taken for the
    // poll emitted next.
    QVERIFY(QTest::qWaitFor([&] { return panel._worker()->poll_request.try_claim(); }));
    emit panel._sig_poll();
}

// An entry is the function code, the zero-based address and, for a write, the value: 6:801=2
// writes 2 to the register the screen calls 40802. The whole entry has to match, not a part of it.
bool wire_has(const DiRig& rig, const QString& request) {
    return rig.wire().contains(request);
}

// A panel on a fake module of its kind.
struct PanelRig : DiRig {
    // The DiRig base is built before the panel and destroyed after it, so the device and the rig's
    // hold on the client outlast the panel. Members go in reverse order, which ends the box
    // recorder first.
    explicit PanelRig(Kind k) : DiRig(uid_of(k)), kind(k), panel(make_panel(k)) { boxes.start(); }
    // The link keeps the time-out its panel gives it (the 8DI and 2DI panels: 2 s), one a
    // starved device stays inside.
    void attach() { panel->attach_client(client, 1, MODE_TEXT, POLL_MS); }
    // The device stops answering, and the link gives up on it quickly; answering again, it
    // has the time-out it had before.
    void go_silent() {
        // Has to be read before the next line overwrites it. For an attached 8DI panel this keeps
        // 2.0 while the link runs on 0.2. Two calls without answer_again between them would keep
        // 0.2 as the value to restore.
        answering_timeout_s = client->timeout();
        client->set_timeout(SILENT_TIMEOUT_S);
        device.set_silent(true);
    }
    // Only valid after go_silent: until that has run, answering_timeout_s is 0, and that would
    // become the link's time-out.
    void answer_again() {
        device.set_silent(false);
        client->set_timeout(answering_timeout_s);
    }
    double answering_timeout_s = 0;
    Kind kind;
    std::unique_ptr<DiModulePanel> panel;
    BoxRecorder boxes;
};

}  // namespace

// Lets Kind travel through the test data columns. The macro specialises a Qt template, so it
// stands at global scope, outside the unnamed namespace and ahead of the first column that uses
// the type.
Q_DECLARE_METATYPE(Kind)

class TestDiPanels : public QObject {
    Q_OBJECT

private slots:
    // Within a row no input is on in both patterns, so the second one shows inputs going off as
    // well as coming on. The 48DI row lights the last input alone and then the first alone, which
    // covers both ends of the range.
    void live_inputs_follow_the_device_data() {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("8DI") << Kind::di8 << "10000001" << "01100000";
        QTest::newRow("2DI") << Kind::di2 << "10" << "01";
        QTest::newRow("24DI") << Kind::di24 << "100000000000000010000001" << "010000000000000000000110";
        QTest::newRow("48DI") << Kind::di48 << QString(47, QLatin1Char('0')) + "1" << "1" + QString(47, QLatin1Char('0'));
    }

    void live_inputs_follow_the_device() {
        QFETCH(Kind, kind);
        QFETCH(QString, first);
        QFETCH(QString, second);
        PanelRig rig(kind);
        rig.device.set_discrete_inputs(0, bits_of(first));
        rig.attach();
        // The pattern's length doubles as the module's input count. An input without a label turns
        // the whole result into the missing-input text, so the failure message names the gap.
        QTRY_COMPARE(states(*rig.panel, int(first.size())), first);
        QVERIFY(rig.panel->title_label->text().contains(QStringLiteral("SELECTED DEVICE : MODBUS")));
        rig.device.set_discrete_inputs(0, bits_of(second));
        QTRY_COMPARE(states(*rig.panel, int(second.size())), second);
        // One request for all inputs, of exactly the module's count.
        const auto requests = rig.device.requests();
        // Function 2 is the Modbus read of discrete inputs. One matching request is enough, so
        // reads with another count may stand beside it in the log.
        QVERIFY(std::any_of(requests.begin(), requests.end(), [&](const ModbusRequestInfo& r) {
            return r.function == 2 && r.address == 0 && r.count == first.size();
        }));
    }

    void value_fields_by_mode_data() {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<int>("input");
        // The channel's place among the mode registers, which is not its input number: on the 24DI
        // X5 is 2 and X6 is 3, on the 48DI X25 is 0 and X29 is 2. X6 thus has its mode at 803 and
        // its counter at 826, shown as 30827.
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("expected");
        QTest::newRow("8DI X1 discrete") << Kind::di8 << 1 << 0 << 0 << "discrete" << "input (10001) : X1 ON";
        QTest::newRow("8DI X2 rps") << Kind::di8 << 2 << 1 << 1 << "rps" << "rps (30802) : -1.00";
        QTest::newRow("8DI X2 rpm") << Kind::di8 << 2 << 1 << 1 << "rpm" << "rpm (30812) : 12.0";
        QTest::newRow("2DI X2 counter") << Kind::di2 << 2 << 1 << 2 << "counter" << "counter (30823 long) : 131073";
        QTest::newRow("24DI X5 rps") << Kind::di24 << 5 << 2 << 1 << "rps" << "rps (30803) : -1.00";
        QTest::newRow("24DI X6 counter") << Kind::di24 << 6 << 3 << 2 << "counter" << "counter (30827 long) : 131073";
        QTest::newRow("48DI X29 discrete") << Kind::di48 << 29 << 2 << 0 << "discrete" << "input (10029) : X29 ON";
        QTest::newRow("48DI X25 counter") << Kind::di48 << 25 << 0 << 2 << "counter" << "counter (30821 long) : 131073";
    }

    void value_fields_by_mode() {
        QFETCH(Kind, kind);
        QFETCH(int, input);
        QFETCH(int, offset);
        QFETCH(int, mode);
        QFETCH(QString, field);
        QFETCH(QString, expected);
        PanelRig rig(kind);
        rig.device.set_holding_registers(800 + offset, {mode});
        // Input numbers start at 1 and addresses at 0: X29 is set at address 28 and shown as
        // 10029.
        rig.device.set_discrete_inputs(input - 1, {true});
        // The speed register is read as a signed 16-bit number, so 65535 has to show as -1.00. An
        // unsigned reading would show 65535.00.
        rig.device.set_input_registers(800 + offset, {65535});
        rig.device.set_input_registers(810 + offset, {12});
        // A counter fills two registers, hence the doubled offset: offset 1 starts at 822. The
        // words 1 and 2 give 1 + 2 * 65536 = 131073, while the opposite word order would give
        // 65538, so the row tells the two apart.
        rig.device.set_input_registers(820 + 2 * offset, {1, 2});  // low word first
        rig.attach();
        rig.panel->di->_poll_details();  // what the 2 s detail timer does
        // This comparison waits and the ones below do not, so it has to come first: once the
        // expected value shows, the details have reached the panel.
        QTRY_COMPARE(detail_text(*rig.panel, input, qPrintable(field)), expected);
        // Only the fields of the input's mode carry a value.
        for (const char* other : {"discrete", "rps", "rpm", "counter"}) {
            // Mode 0 owns the discrete field, mode 1 both speed fields and mode 2 the counter.
            // qstrcmp returns 0 for equal texts, hence the negations.
            const bool of_mode = (mode == 0 && !qstrcmp(other, "discrete"))
                                 || (mode == 1 && (!qstrcmp(other, "rps") || !qstrcmp(other, "rpm")))
                                 || (mode == 2 && !qstrcmp(other, "counter"));
            if (!of_mode)
                QCOMPARE(detail_text(*rig.panel, input, other), QStringLiteral("--"));
        }
    }

    void mode_and_ppr_written_from_the_dialog() {
        PanelRig rig(Kind::di8);
        rig.attach();
        QTRY_VERIFY(rig.panel->_worker());
        bool seen = false;
        // Set up before the click, because the click does not return until the dialog has closed.
        // The seen flag proves that the checks in here ran at all; a failing QCOMPARE leaves only
        // the lambda, not the test.
        when_modal_shown<DiModeDialog>([&](DiModeDialog* dialog) {
            seen = true;
            QCOMPARE(dialog->windowTitle(), QStringLiteral("X2 Mode/PPR (40802 / 40812)"));
            // The combo's index is the mode number itself: index 2 goes out as the value 2 in
            // 6:801=2.
            dialog->combo()->setCurrentIndex(2);
            find_button(dialog, QStringLiteral("Write Mode"))->click();
            dialog->ppr_edit()->setText(QStringLiteral("60"));
            find_button(dialog, QStringLiteral("Write PPR"))->click();
            dialog->reject();
        });
        button_starting(*rig.panel, QStringLiteral("X2 Mode/PPR\n(40802/40812)"))->click();
        QVERIFY(seen);
        // The dialog is closed by now, but the writes are carried out by the worker, so their
        // arrival on the wire has to be waited for.
        QTRY_VERIFY(wire_has(rig, QStringLiteral("6:801=2")));
        QTRY_VERIFY(wire_has(rig, QStringLiteral("6:811=60")));
        // The new mode shows once the module has been read again.
        rig.device.set_input_registers(822, {7, 0});
        QTRY_COMPARE(detail_text(*rig.panel, 2, "counter"), QStringLiteral("counter (30823 long) : 7"));
        // Accepted writes raise no message box. A refused one would leave a line here, as
        // refused_write_is_shown demonstrates.
        QVERIFY(rig.boxes.lines().isEmpty());
    }

    void refused_write_is_shown() {
        PanelRig rig(Kind::di24);
        // Only function 6, the single register write, is refused for addresses 800 to 813; reads
        // still succeed, so the link itself stays up.
        rig.device.set_exception_for(6, 800, 813, 4);
        rig.attach();
        // Takes the input number, not the offset: X5 has offset 2, so the write goes to 802 and
        // the message names 40803.
        rig.panel->di->request_di_mode_write(5, 1);
        QTRY_COMPARE(rig.boxes.lines(), QStringList{QStringLiteral("Write | DI mode write failed at 40803.")});
    }

    void production_counter_reset_pulses_its_coil() {
        PanelRig rig(Kind::di24);
        rig.attach();
        click_in_next_modal<CounterResetChooser>(QStringLiteral("Reset X5 Counter (Coil 00803)"));
        button_starting(*rig.panel, QStringLiteral("Production Counter Reset\n(Coils 801-804)"))->click();
        // The OFF write ends the pulse, so waiting for it lets the log copied next cover the
        // pulse. X5 has offset 2, hence coil 802, which the chooser's button calls 00803.
        QTRY_VERIFY(wire_has(rig, QStringLiteral("5:802=0")));
        const QStringList wire = rig.wire();
        QVERIFY(wire.indexOf(QStringLiteral("5:802=1")) < wire.indexOf(QStringLiteral("5:802=0")));
    }

    void latched_inputs_counters_and_reset() {
        PanelRig rig(Kind::di8);
        // Latched inputs start at address 200 and their counters at 250, with one register per
        // counter, unlike the two-word counters of the detail fields. Row 2 of the dialog
        // therefore reads 252, shown as 30253.
        rig.device.set_discrete_inputs(200, {true, false, true});
        rig.device.set_input_registers(250, {5, 0, 7});
        rig.attach();
        button_starting(*rig.panel, QStringLiteral("Latch Input and Counters\n(10201-10208 / 30251-30258)"))->click();
        // Unlike the mode dialog, this one leaves the test running while it is open, so it is
        // fetched from the feature and worked on directly.
        LatchInputDialog* dialog = rig.panel->di->_latch_dialog();
        QVERIFY(dialog);
        QCOMPARE(dialog->rows(), 8);
        QTRY_COMPARE(dialog->status_label(0)->text(), QStringLiteral("ON"));
        QCOMPARE(dialog->status_label(1)->text(), QStringLiteral("OFF"));
        QTRY_COMPARE(dialog->counter_label(2)->text(), QStringLiteral("counter(30253) : 7"));

        // Empties the log so that the pulse found below can only come from the Reset button.
        rig.device.clear_requests();
        find_button(dialog, QStringLiteral("Reset (253)"))->click();
        QTRY_VERIFY(wire_has(rig, QStringLiteral("5:252=0")));
        QVERIFY(wire_has(rig, QStringLiteral("5:252=1")));
        // The test clears the register itself; what is checked is that the open dialog reads the
        // counter again and shows the new value.
        rig.device.set_input_registers(252, {0});
        QTRY_COMPARE(dialog->counter_label(2)->text(), QStringLiteral("counter(30253) : 0"));
        dialog->close();
    }

    void communication_settings_read_and_write() {
        PanelRig rig(Kind::di2);
        // Address, baud index and parity index, in that order: 1, 11 and 3 have to appear as 1,
        // "11 - 57600" and "3 - 8N2".
        rig.device.set_holding_registers(100, {1, 11, 3});
        rig.attach();
        rig.device.clear_requests();
        bool timers_paused = false;
        QString shown;
        when_modal_shown<BaudParityDialog>([&](BaudParityDialog* dialog) {
            // The address field fills once the settings have been read, so this wait keeps the
            // texts from being collected too early.
            QTRY_VERIFY(!dialog->address_edit->text().isEmpty());
            shown = dialog->address_edit->text() + QLatin1Char('/') + dialog->baud_index_combo->currentText() + QLatin1Char('/')
                    + dialog->parity_index_combo->currentText();
            // Noted while the dialog is open and checked after it has closed, since both timers
            // have to be running again by then.
            timers_paused = !rig.panel->timer->isActive() && !rig.panel->_detail_timer->isActive();
            dialog->baud_index_combo->setCurrentIndex(13);
            dialog->parity_index_combo->setCurrentIndex(1);
            dialog->btn_write_config->click();
            dialog->btn_close->click();
        });
        button_starting(*rig.panel, QStringLiteral("Baud Rate / Bit Config..."))->click();
        QCOMPARE(shown, QStringLiteral("1/11 - 57600/3 - 8N2"));
        QVERIFY(timers_paused);
        // No waiting here or below: the settings have been written and the timers restarted by the
        // time the click that opened the dialog returns.
        QVERIFY(wire_has(rig, QStringLiteral("6:101=13")));
        QVERIFY(wire_has(rig, QStringLiteral("6:102=1")));
        QCOMPARE(rig.device.holding_registers(101, 2), QVector<int>({13, 1}));
        QVERIFY(rig.panel->timer->isActive());
        QVERIFY(rig.panel->_detail_timer->isActive());
    }

    void comm_loss_and_recovery_data() {
        QTest::addColumn<Kind>("kind");
        // Whether the panel greys what it can no longer vouch for while down, and whether it
        // reports each good poll to the main window; the others keep the inputs shown and report
        // only the worker's recovery notice.
        QTest::addColumn<bool>("blanks");
        QTest::addColumn<bool>("reports_each_poll");
        QTest::newRow("8DI") << Kind::di8 << false << false;
        QTest::newRow("2DI") << Kind::di2 << false << false;
        QTest::newRow("24DI") << Kind::di24 << true << true;
        QTest::newRow("48DI") << Kind::di48 << true << true;
    }

    void comm_loss_and_recovery() {
        QFETCH(Kind, kind);
        QFETCH(bool, blanks);
        QFETCH(bool, reports_each_poll);
        PanelRig rig(kind);
        DiModulePanel& panel = *rig.panel;
        rig.device.set_discrete_inputs(0, {true});
        rig.attach();
        QTRY_COMPARE(shown_state(panel, 0), QStringLiteral("ON"));
        // The spies start only after a good value has been shown, so a report from the first
        // connection is not mistaken for one of the loss.
        QSignalSpy lost(&panel, &ModulePanel::comm_lost);
        QSignalSpy ok(&panel, &ModulePanel::comm_ok);

        rig.go_silent();
        QTRY_VERIFY_WITH_TIMEOUT(!lost.isEmpty(), SILENCE_MS);
        QCOMPARE(lost.first().first().toString(), QStringLiteral("Read discrete inputs failed (timeout / no response)."));
        QVERIFY(panel.comm_down());
        QVERIFY(!panel.connected);
        // A panel that is down asks for nothing by itself: both timers stay stopped until a
        // refresh.
        QVERIFY(!panel.timer->isActive());
        QVERIFY(!panel._detail_timer->isActive());
        QVERIFY(panel.title_label->styleSheet().contains(THEME.text("TITLE_BG_ERROR")));
        QCOMPARE(shown_state(panel, 0), blanks ? QStringLiteral("--") : QStringLiteral("ON"));

        // Retry's way back: the device answers again and the main window refreshes the panel.
        rig.answer_again();
        rig.device.set_discrete_inputs(0, {false, true});
        // The spy has been recording since before the loss, and a panel that reports each good
        // poll may have filled it then.
        ok.clear();
        QVERIFY(panel.refresh(rig.client, 1, MODE_TEXT, POLL_MS));
        QVERIFY(panel.timer->isActive());
        QVERIFY(panel._detail_timer->isActive());
        // Input 1 was off before the loss, so its ON needs a new read. Input 0 would prove
        // nothing, as the 8DI and 2DI panels keep its old ON on the screen.
        QTRY_COMPARE(shown_state(panel, 1), QStringLiteral("ON"));
        QVERIFY(!panel.comm_down());
        QVERIFY(panel.title_label->text().contains(QStringLiteral("SELECTED DEVICE :")));
        // After a refresh the 8DI and 2DI panels report nothing, though the link is back. They do
        // report when a good read arrives while they are still down, which is the next test.
        QCOMPARE(!ok.isEmpty(), reports_each_poll);
    }

    void a_good_read_queued_while_down_revives_the_panel() {
        PanelRig rig(Kind::di8);
        DiModulePanel& panel = *rig.panel;
        rig.attach();
        QTRY_VERIFY(panel.title_label->text().contains(QStringLiteral("SELECTED DEVICE :")));
        QSignalSpy ok(&panel, &ModulePanel::comm_ok);
        QSignalSpy updated(&panel, &ModulePanel::io_updated);
        rig.go_silent();
        QTRY_VERIFY_WITH_TIMEOUT(panel.comm_down(), SILENCE_MS);
        rig.answer_again();
        send_poll(panel);  // a poll that was already on its way
        // No refresh has happened here, so the single report is the recovery itself, and one
        // io_updated belongs to it.
        QTRY_COMPARE(ok.size(), 1);
        QCOMPARE(updated.size(), 1);
        QVERIFY(!panel.comm_down());
        QVERIFY(panel.connected);
        QVERIFY(!panel.timer->isActive());  // the main window restarts polling through refresh
        send_poll(panel);
        // The second poll has to run its course before the count means anything: a good read on a
        // panel that is already up must add no further report.
        QVERIFY(settle(panel, rig.device));
        QCOMPARE(ok.size(), 1);
    }

    void results_after_detach_are_dropped() {
        PanelRig rig(Kind::di24);
        DiModulePanel& panel = *rig.panel;
        rig.device.set_discrete_inputs(0, {true});
        rig.attach();
        QTRY_COMPARE(shown_state(panel, 0), QStringLiteral("ON"));
        // Holding the answer back for 100 ms leaves time to detach while the request is still
        // under way.
        rig.device.set_delay_ms(100);
        rig.device.set_discrete_inputs(0, {false});
        send_poll(panel);
        panel.detach_client();
        // As many answers as requests means that the late one has been sent. The event loop then
        // runs once, so that a result already queued for the panel would be delivered.
        QTRY_COMPARE(rig.device.answers_sent(), int(rig.device.requests().size()));
        QCoreApplication::processEvents();
        // The late answer carried an OFF for this input. Showing "--" proves that it was dropped,
        // where applying it would show OFF.
        QCOMPARE(shown_state(panel, 0), QStringLiteral("--"));
        QVERIFY(!panel.title_label->text().contains(QStringLiteral("SELECTED DEVICE :")));
    }

    void refresh_points_the_worker_at_the_new_link() {
        PanelRig rig(Kind::di2);
        rig.attach();
        QTRY_VERIFY(rig.device.count_requests(2) > 0);
        DiRig other(Di2Panel::MODULE_UID, 5);
        // The first device has no input set, so "01" can only have come through the second link.
        other.device.set_discrete_inputs(0, {false, true});
        QVERIFY(rig.panel->refresh(other.client, 5, MODE_TEXT, POLL_MS));
        QTRY_COMPARE(states(*rig.panel, 2), QStringLiteral("01"));
    }

    void a_retired_pair_is_replaced() {
        PanelRig rig(Kind::di48);
        rig.attach();
        // Held weakly: the old pair may be reaped at once and its address taken by the new worker.
        QPointer<DiModbusWorker> first = rig.panel->_worker();
        QVERIFY(first);
        // A stopped worker ignores polls until it is configured afresh, so the attach below has to
        // bring up a different one with no stop requested.
        first->stop();  // as the main window's shutdown does
        rig.panel->detach_client();
        rig.attach();
        QVERIFY(rig.panel->_worker());
        // Either the old worker is already gone, and the weak pointer null, or it still exists and
        // must not be the one in use.
        QVERIFY(!first || rig.panel->_worker() != first.data());
        QVERIFY(!rig.panel->_worker()->stop_requested());
        QVERIFY(rig.panel->_thread()->isRunning() || QTest::qWaitFor([&] { return rig.panel->_thread()->isRunning(); }));

        // The other way to lose the pair: here no worker is left at all, and the next attach has
        // to build one that really polls, which the ON below proves.
        rig.panel->shutdown_worker_fast(1500);
        QVERIFY(!rig.panel->_worker());
        rig.device.set_discrete_inputs(0, {true});
        rig.attach();
        QTRY_COMPARE(shown_state(*rig.panel, 0), QStringLiteral("ON"));
    }

    void the_8di_and_2di_panels_give_the_link_two_seconds() {
        // A time-out of the rig's own that the panels could not have set, yet one a starved
        // device stays inside.
        constexpr double OWN_TIMEOUT_S = 1.5;
        PanelRig rig(Kind::di8);
        rig.client->set_timeout(OWN_TIMEOUT_S);
        rig.panel->attach_client(rig.client, 1, MODE_TEXT, POLL_MS);
        QCOMPARE(rig.client->timeout(), 2.0);
        // The counterpart: a 24DI panel leaves the link's time-out as it found it, so 1.5 stays.
        PanelRig wide(Kind::di24);
        wide.client->set_timeout(OWN_TIMEOUT_S);
        wide.panel->attach_client(wide.client, 1, MODE_TEXT, POLL_MS);
        QCOMPARE(wide.client->timeout(), OWN_TIMEOUT_S);
    }
};

// The moc output is included below because the class with Q_OBJECT is defined in this source file
// and not in a header.
QTEST_MAIN(TestDiPanels)
#include "test_di_panels.moc"
