/*
 * Drives the digital-input panel and its mode, counter-reset and latch dialogs through a fake
 * host, checking the texts a user would see and the registers and coils a request touches. Simple
 * cases set fields on the host and call the panel directly. End-to-end cases start a fake Modbus
 * device, attach a counting client to it and then read back the device's registers and request
 * log. A hook set before each test records message boxes in a list the tests compare. Dialogs that
 * block in their own event loop are operated by a timer, which has to be armed before the call
 * that opens them.
 */
#include "app/counting_modbus_client.h"
#include "panels/common/features/panel_cm_multifuction_di.h"
#include "panels/common/features/panel_cm_multifuction_di_dialogs.h"
#include "panels/common/framework/message_boxes.h"
#include "tests/support/fake_device.h"
#include "tests/support/fake_di_host.h"
#include "tests/support/fake_modbus_client.h"
#include "tests/support/function_codes.h"
#include "tests/support/wait_limit.h"

#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

namespace {

// The path a user's request takes: the counting client around a real link to the device, with
// a time-out a starved device stays inside.
ModbusClientPtr counting_client(const FakeDevice& device) {
    // connect() runs on the inner client before it is wrapped, so the wrapper is handed out with
    // the connection attempt already made. The mutex is new on each call, so clients from two
    // calls share no lock.
    ModbusClientPtr inner = device.make_client(1.0);
    inner->connect();
    return std::make_shared<CountingModbusClient>(inner, nullptr, nullptr, nullptr, std::make_shared<std::mutex>(),
                                                  nullptr);
}

// Runs `act` on the next modal dialog of type T once its event loop runs; *found tells whether
// one came within the ordinary limit. `act` must end the dialog.
template <class T>
std::shared_ptr<bool> when_modal(std::function<void(T*)> act) {
    // Shared by the caller and the timer's lambda, which holds its own copy of the pointer. The
    // caller reads the flag after the blocking call has returned, when the timer may already be
    // gone.
    auto found = std::make_shared<bool>(false);
    // The timer has no parent and deletes itself from its own handler. It has to work this way
    // because the caller is stuck inside the dialog's event loop while the timer fires.
    auto* poll = new QTimer;
    const QDeadlineTimer deadline(ORDINARY_WAIT_MS);
    QObject::connect(poll, &QTimer::timeout, poll, [=] {
        auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
        // A modal widget of another type also gives null here, so the poll waits past it until a T
        // shows up or the limit runs out.
        if (!dialog && !deadline.hasExpired())
            return;
        // deleteLater() only queues the deletion, so the lambda and its captured copies stay valid
        // while `act` runs below.
        poll->deleteLater();
        if (dialog) {
            *found = true;
            act(dialog);
        }
    });
    // A repeating 5 ms tick. Nothing happens until an event loop runs, so the test can arm this
    // first and then make the call that blocks.
    poll->start(5);
    return found;
}

// Compares the whole text, case included, and returns the first match among direct and nested
// children. The result is null when no button matches, so a test that clicks it straight away
// relies on the exact caption.
QPushButton* button_named(QWidget* parent, const QString& text) {
    for (auto* button : parent->findChildren<QPushButton*>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

// A host with a link, for the parts that only check that one exists.
void mark_connected(FakeDiHost& host) {
    host.client = std::make_shared<FakeModbusClient>();
    host.connected = true;
}

// Picks the writes to one coil out of the device's log, keeping the log's order, so index 0 is the
// earlier write of a pulse. The address counts from 0: the coil captioned 00802 is address 801.
// The list is a snapshot, which is why waiting checks call this again on each try.
QVector<ModbusRequestInfo> coil_writes(const FakeDevice& device, int address) {
    QVector<ModbusRequestInfo> out;
    for (const auto& request : device.requests()) {
        if (request.function == FC_WRITE_COIL && request.address == address)
            out << request;
    }
    return out;
}

}  // namespace

// Qt Test runs each private slot as a test, except init(), cleanup() and the `_data` slots. A slot
// with a `_data` partner runs once per row of its table, and init() and cleanup() surround each of
// those runs. `boxes` holds the message boxes recorded since the last init().
class TestDiFeature : public QObject {
    Q_OBJECT

    QList<MessageBoxService::Record> boxes;

private slots:
    // One test object serves all the tests, so the list is emptied here or a box from an earlier
    // test would be counted again. The hook captures `this` and answers each box with 0.
    void init() {
        boxes.clear();
        MessageBoxService::set_test_hook([this](const MessageBoxService::Record& record) {
            boxes << record;
            return 0;
        });
    }
    void cleanup() {
        // An empty function takes the hook away. The wait then runs the event loop until no worker
        // is pending, so that a thread from one test doesn't run on into the next. The test's
        // local host has been destroyed by this point.
        MessageBoxService::set_test_hook({});
        QTRY_COMPARE(WorkerReaper::instance().pending(), 0);
    }

    // An empty `channels` or `offsets` vector means that the host keeps its own setting. `offset`
    // is the one used for the mode register, while `shown_offset` is the one used for display,
    // which exists even for an input that has no mode register.
    void mode_channels_and_their_offsets_data() {
        QTest::addColumn<QVector<int>>("channels");
        QTest::addColumn<QVector<int>>("offsets");
        QTest::addColumn<QVector<int>>("expected_channels");
        QTest::addColumn<int>("input");
        QTest::addColumn<int>("offset");  // -1: no mode register
        QTest::addColumn<int>("shown_offset");
        // X2 is second in the default list {1, 2}, which gives offset 1. X3 in the next row is not
        // in the list, so it has no mode register, and its display offset is the input number
        // minus one, 2.
        QTest::newRow("default X2") << QVector<int>{} << QVector<int>{} << QVector<int>{1, 2} << 2 << 1 << 1;
        QTest::newRow("default X3") << QVector<int>{} << QVector<int>{} << QVector<int>{1, 2} << 3 << -1 << 2;
        // X5 stands at position 2 of the channels, and entry 2 of the declared offsets is 2. Plain
        // numbering by input would give 4.
        QTest::newRow("declared offsets") << QVector<int>{1, 2, 5, 6} << QVector<int>{0, 1, 2, 3}
                                          << QVector<int>{1, 2, 5, 6} << 5 << 2 << 2;
        // X3 is missing from {1, 2, 5, 6}, so the declared offsets don't apply and the display
        // falls back to 3 - 1 = 2.
        QTest::newRow("display fallback") << QVector<int>{1, 2, 5, 6} << QVector<int>{0, 1, 2, 3}
                                          << QVector<int>{1, 2, 5, 6} << 3 << -1 << 2;
        // The same fallback for input 0 would be 0 - 1 = -1, which is held at 0.
        QTest::newRow("never below zero") << QVector<int>{1, 2, 5, 6} << QVector<int>{0, 1, 2, 3}
                                          << QVector<int>{1, 2, 5, 6} << 0 << -1 << 0;
        // Two offsets can't be paired with four channels, so the whole offset list is ignored and
        // the position counts: X6 is at index 3.
        QTest::newRow("offsets of another length") << QVector<int>{1, 2, 5, 6} << QVector<int>{7, 8}
                                                   << QVector<int>{1, 2, 5, 6} << 6 << 3 << 3;
        // {2, 2, 0, -4, 1} loses the second 2 and the values below 1 but keeps its order, giving
        // {2, 1}. X1 is therefore at position 1, and the display follows that position instead of
        // 1 - 1 = 0.
        QTest::newRow("repeats and non-inputs dropped") << QVector<int>{2, 2, 0, -4, 1} << QVector<int>{}
                                                        << QVector<int>{2, 1} << 1 << 1 << 1;
        // When filtering leaves no channel, the default list {1, 2} comes back, so X1 gets offset
        // 0.
        QTest::newRow("nothing left") << QVector<int>{0} << QVector<int>{} << QVector<int>{1, 2} << 1 << 0 << 0;
    }
    void mode_channels_and_their_offsets() {
        QFETCH(QVector<int>, channels);
        QFETCH(QVector<int>, offsets);
        QFETCH(QVector<int>, expected_channels);
        QFETCH(int, input);
        QFETCH(int, offset);
        QFETCH(int, shown_offset);
        FakeDiHost host;
        // Assigned only when the row supplies values, so the "default" rows test what the host
        // brings along by itself.
        if (!channels.isEmpty())
            host.registers.DI_MODE_CHANNELS = channels;
        if (!offsets.isEmpty())
            host.registers.DI_MODE_OFFSETS = offsets;
        QCOMPARE(host.di->_di_mode_channel_list(), expected_channels);
        // The offset is optional. value_or(-1) turns an absent one into the -1 of the table, which
        // can't collide with a real offset.
        QCOMPARE(host.di->_di_mode_register_offset(input).value_or(-1), offset);
        QCOMPARE(host.di->_resolve_di_register_offset(input), shown_offset);
    }

    // Each row names an action and the exact text it must log. The test also reads that text to
    // decide which setting to remove, so a changed text has to keep the words the test looks for.
    void a_missing_key_or_count_ends_the_action_with_its_text_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("text");
        QTest::newRow("DI mode dialog without DI_PPR_MIN")
            << "mode dialog" << "Missing panel address key 'DI_PPR_MIN'. Define it in the individual panel.";
        QTest::newRow("DI mode dialog without DI_MODE_ADDR")
            << "mode dialog" << "Missing panel address key 'DI_MODE_ADDR'. Define it in the individual panel.";
        QTest::newRow("latched inputs dialog without its status key")
            << "latch dialog" << "Missing panel address key 'DI_LATCH_STATUS_ADDR'. Define it in the individual panel.";
        QTest::newRow("latched inputs dialog with no rows") << "latch dialog" << "'latch_channel_count' must be >= 1.";
        QTest::newRow("latched states without a count")
            << "latch states" << "Missing 'latch_channel_count' on panel. Define it in the individual panel.";
        QTest::newRow("input states without di_length")
            << "input states" << "Missing 'di_length' on panel. Define it in the individual panel.";
        QTest::newRow("counter reset without its coil")
            << "counter reset" << "Missing panel address key 'COUNTER_RESET_COIL_ADDR'. Define it in the individual panel.";
        QTest::newRow("detail texts without DI_RPS_ADDR")
            << "details" << "Missing panel address key 'DI_RPS_ADDR'. Define it in the individual panel.";
    }
    void a_missing_key_or_count_ends_the_action_with_its_text() {
        QFETCH(QString, action);
        QFETCH(QString, text);
        FakeDiHost host;
        // The dialog and reset openers check for a link first. Without this they would stop at
        // that refusal and never reach the missing key.
        mark_connected(host);
        if (text.contains("DI_PPR_MIN"))
            host.registers.DI_PPR_MIN.reset();
        if (text.contains("DI_MODE_ADDR"))
            host.registers.DI_MODE_ADDR.reset();
        if (text.contains("DI_LATCH_STATUS_ADDR"))
            host.registers.DI_LATCH_STATUS_ADDR.reset();
        // The same count has two failures with different texts: a count of 0 is present but too
        // small, while the reset count below is not defined at all.
        if (text.contains("must be"))
            host.latch_count = 0;
        if (text.startsWith("Missing 'latch"))
            host.latch_count.reset();
        if (text.contains("di_length"))
            host.input_count.reset();
        if (text.contains("COUNTER_RESET"))
            host.registers.COUNTER_RESET_COIL_ADDR.reset();
        if (text.contains("DI_RPS_ADDR"))
            host.registers.DI_RPS_ADDR.reset();

        // Has to come before the action. Qt Test swallows one matching message per call and fails
        // the test if that message never arrives, so this line is the check that the text is
        // logged as critical.
        QTest::ignoreMessage(QtCriticalMsg, text.toUtf8().constData());
        QSignalSpy states(host.di, &digital_input_panel::latch_inputs_updated);
        if (action == "mode dialog") {
            host.di->_open_di_mode_dialog(1);
        } else if (action == "latch dialog") {
            host.di->_open_latch_input_dialog();
            // A failed opening must not leave a half-built dialog behind, or the second attempt
            // would find it instead of reporting the key again. Each attempt logs once, so the
            // second one needs its own ignoreMessage().
            QVERIFY(!host.di->_latch_dialog());
            // The next opening tries again.
            QTest::ignoreMessage(QtCriticalMsg, text.toUtf8().constData());
            host.di->_open_latch_input_dialog();
        } else if (action == "latch states") {
            host.di->_on_latch_inputs({true});
        } else if (action == "input states") {
            host.di->_on_di({true});
        } else if (action == "counter reset") {
            host.di->_reset_production_counter();
        } else {
            // Mode 1 is the one whose texts name the rps register. Caching it for X1 first makes
            // the otherwise empty details run into the missing DI_RPS_ADDR.
            host.di->_set_di_mode_cache(1, 1);
            host.di->_apply_details(DiDetails{{{1, DiChannelDetails{}}}});
        }
        // Whatever the action, it stops before any visible effect: no dialog, no signal, and the
        // first pill still OFF although the input-states row delivers `true` for it. The failure
        // goes to the log and not to a message box.
        QVERIFY(!host.findChild<QDialog*>());
        QVERIFY(!host.di->_latch_dialog());
        QCOMPARE(states.count(), 0);
        QCOMPARE(host.pills[0]->text(), QStringLiteral("OFF"));
        QVERIFY(boxes.isEmpty());
    }

    // The mode decides which labels carry text: 0 the input state, 1 both speed labels, 2 the
    // counter. The others show "--". A label that belongs to the mode but has no value keeps its
    // register number and shows "--" after the colon.
    void detail_texts_follow_the_mode_data() {
        QTest::addColumn<int>("input");
        QTest::addColumn<DiChannelDetails>("values");
        QTest::addColumn<QStringList>("texts");  // discrete, rps, rpm, counter
        DiChannelDetails speed;
        speed.mode = 1;
        speed.rps = 12.5;
        QTest::newRow("speed without rpm") << 1 << speed
                                           << QStringList{"--", "rps (30801) : 12.50", "rpm (30811) : --", "--"};
        // Copies `speed`, so the mode is still 1. The numbers check the sign and the decimals: rps
        // has two (-1.00) and rpm has one (90.0).
        DiChannelDetails negative = speed;
        negative.rps = -1;
        negative.rpm = 90;
        QTest::newRow("X2 speed") << 2 << negative
                                  << QStringList{"--", "rps (30802) : -1.00", "rpm (30812) : 90.0", "--"};
        DiChannelDetails plain;
        plain.mode = 0;
        plain.discrete = true;
        QTest::newRow("X2 on") << 2 << plain << QStringList{"input (10002) : X2 ON", "--", "--", "--"};
        // The row above stored its own copy of `plain`, so changing the variable here affects only
        // the next row.
        plain.discrete.reset();
        QTest::newRow("X1 state not read") << 1 << plain << QStringList{"input (10001) : --", "--", "--", "--"};
        DiChannelDetails counter;
        counter.mode = 2;
        // 131073 is 2 * 65536 + 1, more than a single 16-bit register can hold, so a text built
        // from one word would show a different number.
        counter.counter = 131073;
        QTest::newRow("X2 counter") << 2 << counter << QStringList{"--", "--", "--", "counter (30823 long) : 131073"};
        DiChannelDetails unknown;
        // The rps and counter values are set on purpose: with a mode outside 0 to 2 they must not
        // appear in any label.
        unknown.mode = 3;
        unknown.rps = 1;
        unknown.counter = 4;
        QTest::newRow("unknown mode") << 1 << unknown << QStringList{"--", "--", "--", "--"};
    }
    void detail_texts_follow_the_mode() {
        QFETCH(int, input);
        QFETCH(DiChannelDetails, values);
        QFETCH(QStringList, texts);
        FakeDiHost host;
        host.di->_apply_details(DiDetails{{{input, values}}});
        // The details hold just this one input, so only the label set of that input is compared.
        const DiDetailLabels& labels = input == 1 ? host.x1_labels : host.x2_labels;
        QCOMPARE((QStringList{labels.discrete->text(), labels.rps->text(), labels.rpm->text(), labels.counter->text()}),
                 texts);
    }

    void an_input_missing_from_the_details_keeps_its_cached_mode() {
        FakeDiHost host;
        DiChannelDetails counter;
        counter.mode = 2;
        counter.ppr = 360;
        counter.counter = 5;
        host.di->_apply_details(DiDetails{{{2, counter}}});
        QCOMPARE(host.di->_get_di_ppr_cache(2), 360);
        // X1 was not in the applied details, so nothing has been cached for it and its PPR reads
        // as the host's minimum.
        QCOMPARE(host.di->_get_di_ppr_cache(1), FakeDiHost::DI_PPR_MIN);
        DiChannelDetails speed;
        speed.mode = 1;
        host.di->_apply_details(DiDetails{{{1, speed}}});
        // X2 is written again, in its cached mode, without a value.
        QCOMPARE(host.x2_labels.counter->text(), QStringLiteral("counter (30823 long) : --"));
        QCOMPARE(host.di->_get_di_mode_cache(2), 2);
        // An empty result changes nothing.
        host.di->_apply_details(DiDetails{});
        QCOMPARE(host.x1_labels.rps->text(), QStringLiteral("rps (30801) : --"));
    }

    void input_pills_repaint_only_on_change() {
        FakeDiHost host;
        // Two states arrive for eight pills. The first turns X1 on, and the six without a value
        // count as off, which the last pill and the full list confirm.
        host.di->_on_di({true, false});
        QCOMPARE(host.pills[0]->text(), QStringLiteral("ON"));
        QCOMPARE(host.pills[0]->styleSheet(), state_pill_style(StatePill::on));
        QCOMPARE(host.pills[7]->text(), QStringLiteral("OFF"));
        QCOMPARE(host.pills[7]->styleSheet(), state_pill_style(StatePill::off));
        QCOMPARE(host.di->di_states(), (QVector<bool>{true, false, false, false, false, false, false, false}));

        // Puts a marker on the pill by hand. Had the next call repainted it, the text would have
        // gone back to ON. Entries past the eighth are dropped, so they don't count as a change
        // either.
        host.pills[0]->setText(QStringLiteral("painted"));
        host.di->_on_di({true, false, false, false, false, false, false, false, true, true});  // same 8 states
        QCOMPARE(host.pills[0]->text(), QStringLiteral("painted"));

        // With no labels registered, the states must still be stored. Pill 1 keeps its old text
        // because the panel no longer reaches it.
        host.di->_di_labels.clear();
        host.di->_on_di({false, true});
        QCOMPARE(host.di->di_states()[1], true);
        QCOMPARE(host.pills[1]->text(), QStringLiteral("OFF"));
    }

    void latched_lists_fit_the_latch_count() {
        FakeDiHost host;
        QSignalSpy states(host.di, &digital_input_panel::latch_inputs_updated);
        QSignalSpy counters(host.di, &digital_input_panel::latch_counters_updated);
        // Ten entries are cut to the eight latch rows. The shorter lists below are filled up
        // instead, with false for states and 0 for counts.
        host.di->_on_latch_inputs(QVector<bool>(10, true));
        QCOMPARE(host.di->latch_inputs(), QVector<bool>(8, true));
        host.di->_on_latch_inputs({true, true, true});
        QCOMPARE(host.di->latch_inputs(), (QVector<bool>{true, true, true, false, false, false, false, false}));
        host.di->_on_latch_counters({4, 5});
        QCOMPARE(host.di->latch_counters(), (QVector<int>{4, 5, 0, 0, 0, 0, 0, 0}));
        QCOMPARE(states.count(), 2);
        QCOMPARE(counters.count(), 1);
        // The signal carries the fitted list of eight, not the two values that came in, so a
        // receiver can index any row.
        QCOMPARE(counters.last().first().value<QVector<int>>(), host.di->latch_counters());
    }

    // The host in these rows never gets a link. The latch opener tells a detached device from one
    // that is timing out, with its own title and text.
    void openers_refuse_without_a_link_data() {
        QTest::addColumn<QString>("opener");
        QTest::addColumn<bool>("comm_down");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("DI mode") << "mode" << false << "Error" << "Module not connected.";
        QTest::newRow("counter reset") << "reset" << false << "Error" << "Module not connected.";
        QTest::newRow("latched, detached") << "latch" << false << "Error" << "Device not connected.";
        QTest::newRow("latched, timing out") << "latch" << true << "Communication Error" << "Device is timing out.";
    }
    void openers_refuse_without_a_link() {
        QFETCH(QString, opener);
        QFETCH(bool, comm_down);
        QFETCH(QString, title);
        QFETCH(QString, text);
        FakeDiHost host;
        host._comm_down = comm_down;
        if (opener == "mode")
            host.di->_open_di_mode_dialog(1);
        else if (opener == "reset")
            host.di->_reset_production_counter();
        else
            host.di->_open_latch_input_dialog();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, title);
        QCOMPARE(boxes[0].text, text);
        // Timing out is shown as a critical box and a missing link as a warning.
        QCOMPARE(boxes[0].kind, comm_down ? MessageBoxService::Record::Kind::critical
                                          : MessageBoxService::Record::Kind::warning);
        QVERIFY(!host.findChild<QDialog*>());
    }

    void an_input_without_mode_register_is_refused() {
        FakeDiHost host;
        // With a link in place, the refusal below can only be about the input: X3 is not in the
        // default channels {1, 2}.
        mark_connected(host);
        QSignalSpy writes(host.di, &digital_input_panel::_sig_write_di_mode);
        host.di->_open_di_mode_dialog(3);
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, QStringLiteral("X3 mode is not supported on this panel."));
        // Calls the write requests directly, without the dialog, to show that they check the input
        // themselves. X3 has no register offset, so no mode write is signalled.
        host.di->request_di_mode_write(3, 1);
        host.di->request_di_ppr_write(3, 10);
        QCOMPARE(writes.count(), 0);
    }

    void the_mode_dialog_shows_the_inputs_registers_and_checks_its_values() {
        FakeDevice device;
        QVERIFY2(device.is_running(), qPrintable(device.error()));
        FakeDiHost host;
        host.registers.DI_MODE_CHANNELS = QVector<int>{1, 2, 5, 6};
        host.registers.DI_MODE_OFFSETS = QVector<int>{0, 1, 2, 3};
        host.attach_client(counting_client(device), device.unit_id(), QStringLiteral("Modbus TCP"), 600000);
        QSignalSpy modes(host.di, &digital_input_panel::_sig_write_di_mode);
        QSignalSpy pprs(host.di, &digital_input_panel::_sig_write_di_ppr);
        // Built for X5 with a current mode of 7 and a PPR of 20000, both outside what the dialog
        // offers. The pointer is declared after the host, so the dialog is destroyed first.
        std::unique_ptr<DiModeDialog> dialog(DiModeDialog::create(&host, host.di->mode_source(), 5, 7, 20000));
        QVERIFY(dialog);
        // X5 is third in the channel list, so its offset is 2 and its registers are 40801 + 2 and
        // 40811 + 2. Numbering by input would name 40805.
        QCOMPARE(dialog->windowTitle(), QStringLiteral("X5 Mode/PPR (40803 / 40813)"));
        QStringList labels;
        for (auto* label : dialog->findChildren<QLabel*>())
            labels << label->text();
        QCOMPARE(labels, (QStringList{"X5 mode (40803):", "Pulses per revolution (40813):"}));
        // 20000 is pulled down to the upper limit. Five characters are just enough to type 10000.
        QCOMPARE(dialog->ppr_edit()->text(), QStringLiteral("10000"));
        QCOMPARE(dialog->ppr_edit()->maxLength(), 5);
        QCOMPARE(dialog->combo()->currentText(), QStringLiteral("0 - Discrete Input"));

        // An unknown current mode writes mode 0, to the input's register offset.
        button_named(dialog.get(), "Write Mode")->click();
        QCOMPARE(modes.count(), 1);
        // The first argument is the register offset, 2, and not the input number, 5. The second is
        // the mode.
        QCOMPARE(modes[0], (QList<QVariant>{2, 0}));
        QCOMPARE(dialog->selected_mode(), 0);

        // An empty field counts as out of range: it brings up the box and no PPR write is
        // signalled.
        dialog->ppr_edit()->setText(QString());
        button_named(dialog.get(), "Write PPR")->click();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, QStringLiteral("Pulses per revolution must be 1..10000."));
        QCOMPARE(pprs.count(), 0);

        // After the link went down nothing is written and the dialog stays.
        host.connected = false;
        // The clicks so far worked on a hidden dialog. It is shown now because the last check
        // needs isVisible() to tell an open dialog from one that closed itself.
        dialog->show();
        button_named(dialog.get(), "Write Mode")->click();
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(boxes[1].text, QStringLiteral("Module not connected."));
        QCOMPARE(modes.count(), 1);
        QVERIFY(dialog->isVisible());
    }

    // Every box of the mode dialog stands over the dialog and takes its look: the refusal of
    // either Write without a link as much as a PPR out of range.
    void the_mode_dialogs_boxes_stand_over_it_data() {
        // In the "Write PPR, no link" row the field is empty as well, yet the expected text is
        // about the link. The link is therefore checked before the value.
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("text");
        QTest::newRow("Write Mode, no link") << false << "Write Mode" << "Module not connected.";
        QTest::newRow("Write PPR, no link") << false << "Write PPR" << "Module not connected.";
        QTest::newRow("Write PPR, out of range") << true << "Write PPR" << "Pulses per revolution must be 1..10000.";
    }
    void the_mode_dialogs_boxes_stand_over_it() {
        QFETCH(bool, connected);
        QFETCH(QString, button);
        QFETCH(QString, text);
        FakeDiHost host;
        if (connected)
            mark_connected(host);
        std::unique_ptr<DiModeDialog> dialog(DiModeDialog::create(&host, host.di->mode_source(), 1, 0, 1));
        QVERIFY(dialog);
        dialog->show();
        dialog->ppr_edit()->setText(QString());
        // With the hook in place no real box would open and there would be no parent to look at.
        // init() sets the hook again for the next row.
        MessageBoxService::set_test_hook({});  // the box itself, as the user meets it
        QWidget* parent = nullptr;
        QString shown;
        // Capturing locals by reference works because click() returns only after accept() has
        // ended the box.
        const auto found = when_modal<QMessageBox>([&](QMessageBox* box) {
            parent = box->parentWidget();
            shown = box->text();
            box->accept();
        });
        button_named(dialog.get(), button)->click();
        QVERIFY(*found);
        QCOMPARE(shown, text);
        QCOMPARE(parent, dialog.get());
    }

    // The range is 1..10000: 0 is raised to 1, 20000 is lowered to 10000, and 360 stays as it is.
    void the_mode_dialog_clamps_the_current_ppr_data() {
        QTest::addColumn<int>("ppr");
        QTest::addColumn<QString>("shown");
        QTest::newRow("below") << 0 << "1";
        QTest::newRow("above") << 20000 << "10000";
        QTest::newRow("inside") << 360 << "360";
    }
    void the_mode_dialog_clamps_the_current_ppr() {
        QFETCH(int, ppr);
        QFETCH(QString, shown);
        FakeDiHost host;
        // The host has no link here, so building the dialog doesn't depend on one. Only its write
        // buttons do.
        std::unique_ptr<DiModeDialog> dialog(DiModeDialog::create(&host, host.di->mode_source(), 1, 2, ppr));
        QCOMPARE(dialog->ppr_edit()->text(), shown);
        QCOMPARE(dialog->combo()->currentText(), QStringLiteral("2 - Production Counter"));
    }

    void mode_and_ppr_writes_reach_the_module_and_the_details_follow() {
        FakeDevice device;
        QVERIFY2(device.is_running(), qPrintable(device.error()));
        // Address 801 is register 30802, the rps of X2. 65535 read as a signed 16-bit number is
        // -1, which the label shows as -1.00.
        device.set_input_registers(801, {65535});
        device.set_input_registers(811, {90});
        FakeDiHost host;
        host.attach_client(counting_client(device), device.unit_id(), QStringLiteral("Modbus TCP"), 5000);

        QString title;
        // Both writes are made in one visit, since neither button closes the dialog. reject() then
        // ends it, so the blocking call below can return.
        auto found = when_modal<DiModeDialog>([&](DiModeDialog* dialog) {
            title = dialog->windowTitle();
            dialog->combo()->setCurrentIndex(1);
            button_named(dialog, "Write Mode")->click();
            dialog->ppr_edit()->setText(QStringLiteral("360"));
            button_named(dialog, "Write PPR")->click();
            dialog->reject();
        });
        host.di->_open_di_mode_dialog(2);
        QVERIFY(*found);
        QCOMPARE(title, QStringLiteral("X2 Mode/PPR (40802 / 40812)"));
        // The opener returns before the writes have necessarily reached the device, so the
        // registers are polled. Offset 1 of X2 puts the mode at address 801 and the PPR at 811.
        QTRY_COMPARE(device.holding_registers(801, 1), QVector<int>{1});
        QTRY_COMPARE(device.holding_registers(811, 1), QVector<int>{360});
        QTRY_COMPARE(host.x2_labels.rps->text(), QStringLiteral("rps (30802) : -1.00"));
        QCOMPARE(host.x2_labels.rpm->text(), QStringLiteral("rpm (30812) : 90.0"));
        QCOMPARE(host.x2_labels.counter->text(), QStringLiteral("--"));
        QTRY_COMPARE(host.di->_get_di_ppr_cache(2), 360);
        // The results come back in the order the buttons were clicked, mode first.
        QCOMPARE(host.write_results, (QStringList{"DI mode written.", "DI PPR written."}));
        QVERIFY(boxes.isEmpty());
    }

    // Coils are numbered by position in the channel list, so X5, third in line, gets 00801 + 2 =
    // 00803. Two buttons take a height of 194, and three take the same 238 as four.
    void the_counter_reset_chooser_names_each_counter_data() {
        QTest::addColumn<QVector<int>>("channels");
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<int>("height");
        QTest::newRow("X1 and X2") << QVector<int>{} << QStringList{"Reset X1 Counter (Coil 00801)", "Reset X2 Counter (Coil 00802)"}
                                   << 194;
        QTest::newRow("four inputs") << QVector<int>{1, 2, 5, 6}
                                     << QStringList{"Reset X1 Counter (Coil 00801)", "Reset X2 Counter (Coil 00802)",
                                                    "Reset X5 Counter (Coil 00803)", "Reset X6 Counter (Coil 00804)"}
                                     << 238;
        QTest::newRow("three inputs") << QVector<int>{1, 2, 5}
                                      << QStringList{"Reset X1 Counter (Coil 00801)", "Reset X2 Counter (Coil 00802)",
                                                     "Reset X5 Counter (Coil 00803)"}
                                      << 238;
    }
    void the_counter_reset_chooser_names_each_counter() {
        QFETCH(QVector<int>, channels);
        QFETCH(QStringList, buttons);
        QFETCH(int, height);
        FakeDiHost host;
        mark_connected(host);
        if (!channels.isEmpty())
            host.registers.DI_MODE_CHANNELS = channels;
        QStringList texts;
        QSize size;
        QString title;
        // Title, size and captions are copied out while the chooser is still open, then reject()
        // leaves without resetting anything.
        auto found = when_modal<CounterResetChooser>([&](CounterResetChooser* chooser) {
            title = chooser->windowTitle();
            size = chooser->size();
            for (auto* button : chooser->findChildren<QPushButton*>())
                texts << button->text();
            chooser->reject();
        });
        host.di->_reset_production_counter();
        QVERIFY(*found);
        QCOMPARE(title, QStringLiteral("Select Counter to Reset"));
        QCOMPARE(texts, buttons);
        // 370 wide unless the buttons need more in this font.
        QCOMPARE(size.height(), height);
        QVERIFY(size.width() >= 370);
    }

    void a_counter_reset_pulses_its_coil() {
        FakeDevice device;
        QVERIFY2(device.is_running(), qPrintable(device.error()));
        FakeDiHost host;
        host.attach_client(counting_client(device), device.unit_id(), QStringLiteral("Modbus TCP"), 5000);
        int result = -1;
        auto found = when_modal<CounterResetChooser>([&](CounterResetChooser* chooser) {
            // The click on the next line ends the chooser by itself, so its result has to be
            // caught through finished(), connected beforehand.
            connect(chooser, &QDialog::finished, this, [&](int r) { result = r; });
            button_named(chooser, "Reset X2 Counter (Coil 00802)")->click();
        });
        host.di->_reset_production_counter();
        QVERIFY(*found);
        QCOMPARE(result, int(QDialog::Accepted));
        // A reset is a pulse of two writes to the same coil, 1 and then 0. Waiting for the second
        // makes the snapshot below complete.
        QTRY_COMPARE(coil_writes(device, 801).size(), 2);
        const auto writes = coil_writes(device, 801);
        QCOMPARE(writes[0].values, QVector<int>{1});
        QCOMPARE(writes[1].values, QVector<int>{0});
        QCOMPARE(device.coils(801, 1), QVector<bool>{false});
        // Address 800 is the coil of X1, which must stay untouched when X2 is reset.
        QVERIFY(coil_writes(device, 800).isEmpty());
        QVERIFY(boxes.isEmpty());
    }

    void a_refused_counter_reset_writes_nothing_more() {
        FakeDevice device;
        QVERIFY2(device.is_running(), qPrintable(device.error()));
        // Makes the device refuse a coil write at address 800, the counter coil of X1, so the
        // first half of the pulse fails.
        device.set_exception_for(FC_WRITE_COIL, 800, 800, 2);
        FakeDiHost host;
        host.attach_client(counting_client(device), device.unit_id(), QStringLiteral("Modbus TCP"), 5000);
        // Taken before the reset. Once the count of reads at 800 has grown, the check below can no
        // longer be running ahead of a second write still to come.
        const int mode_reads = device.count_requests(FC_READ_HOLDING, 800);
        host.di->_do_reset_single_counter(1);
        // A detail poll queued behind the reset on the worker shows that the pulse has ended.
        host.di->_poll_details();
        QTRY_VERIFY(device.count_requests(FC_READ_HOLDING, 800) > mode_reads);
        // Only the 1 was tried. After its refusal the closing 0 is not sent, and no message box
        // appears.
        QCOMPARE(coil_writes(device, 800).size(), 1);
        QCOMPARE(coil_writes(device, 800)[0].values, QVector<int>{1});
        QVERIFY(boxes.isEmpty());
    }

    void the_latched_inputs_dialog_reads_shows_and_resets() {
        FakeDevice device;
        QVERIFY2(device.is_running(), qPrintable(device.error()));
        // Address 200 is input 10201 and address 250 is register 30251, so X1 and X3 are on and
        // the first three counts are 5, 6 and 7.
        device.set_discrete_inputs(200, {true, false, true});
        device.set_input_registers(250, {5, 6, 7});
        FakeDiHost host;
        host.attach_client(counting_client(device), device.unit_id(), QStringLiteral("Modbus TCP"), 5000);

        host.di->_open_latch_input_dialog();
        // This opener returns at once, unlike the mode dialog and the reset chooser, so the test
        // works on the open dialog directly without when_modal().
        LatchInputDialog* dialog = host.di->_latch_dialog();
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Latched Input (10201-10208 / 30251-30258)"));
        QCOMPARE(dialog->size().height(), 540);
        QStringList texts;
        for (auto* label : dialog->findChildren<QLabel*>())
            texts << label->text();
        QVERIFY(texts.contains("Latched Input Status: 10201-10208 | Counter: 30251-30258 | Reset Coils: 251-258"));
        QVERIFY(texts.contains("X1 (10201)"));
        QVERIFY(texts.contains("X8 (10208)"));
        QVERIFY(button_named(dialog, "Reset (251)"));
        QVERIFY(button_named(dialog, "Reset (258)"));

        // The values arrive after the dialog is up, so the first row is waited for. Row 4 shows 0
        // because the test set no count for it.
        QTRY_COMPARE(dialog->counter_label(0)->text(), QStringLiteral("counter(30251) : 5"));
        QCOMPARE(dialog->counter_label(3)->text(), QStringLiteral("counter(30254) : 0"));
        QTRY_COMPARE(dialog->status_label(0)->text(), QStringLiteral("ON"));
        QCOMPARE(dialog->status_label(1)->text(), QStringLiteral("OFF"));
        QCOMPARE(dialog->status_label(2)->styleSheet(), state_pill_style(StatePill::on));
        QVERIFY(dialog->counter_timer()->isActive());
        QCOMPARE(dialog->counter_timer()->interval(), 1000);

        // Reset of row 3: coil 252 pulsed, then the counters read again.
        const int counter_reads = device.count_requests(FC_READ_INPUT, 250);
        // The test zeroes the count on the device itself, so the 0 that appears in row 3 can only
        // come from a new read.
        device.set_input_registers(252, {0});
        button_named(dialog, "Reset (253)")->click();
        QTRY_COMPARE(coil_writes(device, 252).size(), 2);
        QTRY_VERIFY(device.count_requests(FC_READ_INPUT, 250) > counter_reads);
        QTRY_COMPARE(dialog->counter_label(2)->text(), QStringLiteral("counter(30253) : 0"));
        QTRY_COMPARE(host.write_results, QStringList{"Latch counter reset."});
    }

    void the_latched_inputs_dialog_requests_only_while_it_is_up() {
        FakeDevice device;
        QVERIFY2(device.is_running(), qPrintable(device.error()));
        FakeDiHost host;
        host.latch_count = 4;
        host.attach_client(counting_client(device), device.unit_id(), QStringLiteral("Modbus TCP"), 5000);
        // Counts the latched-status reads since the device started. The totals 1, 2 and 3 below
        // show which steps cause a read and which don't.
        const auto status_reads = [&] { return device.count_requests(FC_READ_DISCRETE, 200); };

        host.di->_open_latch_input_dialog();
        LatchInputDialog* dialog = host.di->_latch_dialog();
        QVERIFY(dialog);
        // The short form (320 px, or what its rows need at the least) for up to four rows.
        QVERIFY(dialog->size().height() >= 320);
        QVERIFY(dialog->size().height() < 540);
        QCOMPARE(dialog->rows(), 4);
        QTRY_COMPARE(status_reads(), 1);

        // Esc only hides: still subscribed, but no longer polling the counters; reopening reads
        // the counters, not the latched status.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QVERIFY(!dialog->isVisible());
        QVERIFY(dialog->subscribed());
        QVERIFY(!dialog->counter_timer()->isActive());
        host.di->_open_latch_input_dialog();
        // Reopening brings back the same dialog object, so what its labels showed before is still
        // there.
        QCOMPARE(host.di->_latch_dialog(), dialog);
        QVERIFY(dialog->isVisible());
        QVERIFY(dialog->counter_timer()->isActive());
        // "Read Once" is then the second latched-status read, and its answer the first to show X2 on.
        device.set_discrete_inputs(201, {true});
        button_named(dialog, "Read Once")->click();
        QTRY_COMPARE(dialog->status_label(1)->text(), QStringLiteral("ON"));
        // A total of 2 covers the first opening and "Read Once". The reopening after Esc added
        // none.
        QCOMPARE(status_reads(), 2);

        // Closing unsubscribes and stops the counters; reopening reads the status again.
        dialog->close();
        QVERIFY(!dialog->subscribed());
        QVERIFY(!dialog->counter_timer()->isActive());
        device.set_discrete_inputs(201, {false});
        // The panel receives this list while the dialog is unsubscribed, so the label keeps its
        // old ON.
        host.di->_on_latch_inputs({false, false});
        QCOMPARE(dialog->status_label(1)->text(), QStringLiteral("ON"));
        host.di->_open_latch_input_dialog();
        QVERIFY(dialog->subscribed());
        QVERIFY(dialog->counter_timer()->isActive());
        // Compared without waiting: the label is already OFF before the event loop runs again, so
        // it doesn't depend on the answer to the third read.
        QCOMPARE(dialog->status_label(1)->text(), QStringLiteral("OFF"));
        QTRY_COMPARE(status_reads(), 3);
    }
};

// Supplies main() with the QApplication that the widgets need. The .moc include below is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestDiFeature)
#include "test_di_feature.moc"
