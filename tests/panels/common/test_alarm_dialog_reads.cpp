// The alarm editors of every panel that has one, over a fake module of the kind: what the user
// typed or chose outlasts every read the user did not ask for (the opening's, the one after a
// write the module refused or took, the one of a new attach) until a Write the module took sent
// it or "Read Once" asks for the module's values; Write sends one sequence at a time; and the
// dialog says when its own read is under way and when it was lost.

#include "panels/common/features/panel_cm_multifuction_ai_dialogs.h"
#include "tests/panels/common/dialog_rig.h"
#include "tests/support/function_codes.h"
#include "tests/support/wait_limit.h"
#include "tests/support/worker_hold.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSemaphore>
#include <QTest>
#include <QThread>
#include <memory>
#include <utility>

namespace {

constexpr int ALARM_MODE_ADDR = 660;
constexpr int ALARM_MIN_ADDR = 680;
constexpr int ALARM_MAX_ADDR = 700;
constexpr int ALARM_OUTPUT_ADDR = 720;

const QString ALARM_OPENER = QStringLiteral("Alarm Config");
const QString READING = QStringLiteral("Reading the alarm configuration from the module...");
const QString READ_LOST =
    QStringLiteral("Could not read the alarm configuration from the module. Press Read Once to try again.");

int row_count(const AlarmConfigDialog& dialog) {
    int rows = 0;
    while (dialog.min_edit(rows))
        ++rows;
    return rows;
}

// The register the dialog's write sequence ends with: the last row's output relay, or its max.
int last_written_register(const AlarmConfigDialog& dialog) {
    const int last = row_count(dialog) - 1;
    return (dialog.output_combo(0) ? ALARM_OUTPUT_ADDR : ALARM_MAX_ADDR) + last;
}

bool writes_to(const ModbusRequestInfo& r, int address) {
    return is_write(r.function) && r.address <= address && address < r.address + std::max(1, r.count);
}

int writes_to(const FakeDevice& device, int address) {
    int n = 0;
    for (const ModbusRequestInfo& r : device.requests())
        n += writes_to(r, address) ? 1 : 0;
    return n;
}

// Holds the answer to the `nth` configuration read from now; the link waits it out.
void hold_alarm_read(DialogRig& rig, int nth) {
    rig.client->set_timeout(SILENCE_MS / 1000.0);
    rig.device.hold_next_answer([nth, seen = 0](const ModbusRequestInfo& r) mutable {
        return r.function == FC_READ_HOLDING && r.address == ALARM_MODE_ADDR && ++seen == nth;
    });
}

// The panel's side of its alarm editor.
AlarmConfigSource* alarm_source(ModulePanel& panel) {
    for (QObject* child : panel.findChildren<QObject*>()) {
        if (auto* source = dynamic_cast<AlarmConfigSource*>(child))
            return source;
    }
    return nullptr;
}

// The user's own choice of the next item, by the keyboard.
void choose_next(QComboBox* combo) {
    combo->setFocus();
    QTest::keyClick(combo, Qt::Key_Down);
}

}  // namespace

class TestAlarmDialogReads : public QObject {
    Q_OBJECT
private:
    int alarm_reads(const DialogRig& rig) const { return rig.device.count_requests(FC_READ_HOLDING, ALARM_MODE_ADDR); }

private slots:
    // Every kind whose panel opens an alarm editor.
    void initTestCase_data() { add_registry_rows(rows_with_button(ALARM_OPENER)); }
    void initTestCase() { QVERIFY(named_row_is_taken(rows_with_button(ALARM_OPENER))); }

    void the_rows_wait_for_the_module_configuration() {
        DialogRig rig(row_of_test().key);
        rig.device.set_holding_registers(ALARM_MIN_ADDR, {100, 101});
        QVERIFY(rig.attach());
        hold_alarm_read(rig, 1);
        auto* dialog = rig.open<AlarmConfigDialog>(ALARM_OPENER);
        QVERIFY(dialog);

        // Before the module's configuration is in, the dialog says so and takes no typing.
        QVERIFY(dialog->read_note()->isVisible());
        QCOMPARE(dialog->read_note()->text(), READING);
        QTest::keyClicks(dialog->min_edit(0), QStringLiteral("111"));
        QCOMPARE(dialog->min_edit(0)->text(), QStringLiteral("0"));
        QVERIFY(!dialog->min_edit(0)->isEnabled());
        QVERIFY(!dialog->mode_combo(0)->isEnabled());
        QVERIFY(!dialog->write_button()->isEnabled());
        QVERIFY(dialog->read_button()->isEnabled());

        QTRY_VERIFY(rig.device.holding());
        rig.device.release_held();
        QTRY_VERIFY(dialog->write_button()->isEnabled());
        QCOMPARE(dialog->min_edit(0)->text(), QStringLiteral("100"));
        QCOMPARE(dialog->min_edit(1)->text(), QStringLiteral("101"));
        QVERIFY(dialog->min_edit(0)->isEnabled());
        QVERIFY(!dialog->read_note()->isVisible());
    }

    void typing_outlasts_the_opening_read_landing_late() {
        DialogRig rig(row_of_test().key);
        rig.device.set_holding_registers(ALARM_MIN_ADDR, {100, 101});
        QVERIFY(rig.attach());
        // The panel's own read (as the attach makes on some kinds) asked before the dialog's,
        // answered first; the dialog's waits.
        hold_alarm_read(rig, 2);
        AlarmConfigSource* source = alarm_source(*rig.panel);
        QVERIFY(source);
        QVERIFY(source->request_alarm_config_refresh().sent());
        auto* dialog = rig.open<AlarmConfigDialog>(ALARM_OPENER);
        QVERIFY(dialog);

        // The first configuration in fills the rows and opens them; the note says the dialog's
        // own read is still on its way.
        QTRY_VERIFY(dialog->write_button()->isEnabled());
        QCOMPARE(dialog->min_edit(0)->text(), QStringLiteral("100"));
        QCOMPARE(dialog->min_edit(1)->text(), QStringLiteral("101"));
        QVERIFY(dialog->read_note()->isVisible());
        QCOMPARE(dialog->read_note()->text(), READING);

        // Typed meanwhile, the value outlasts that read landing after it.
        type_into(dialog->min_edit(0), QStringLiteral("111"));
        QTRY_VERIFY(rig.device.holding());
        rig.device.release_held();
        QVERIFY(settle(*rig.panel, rig.device));
        QVERIFY(!dialog->read_note()->isVisible());
        QCOMPARE(dialog->min_edit(0)->text(), QStringLiteral("111"));
        QCOMPARE(dialog->min_edit(1)->text(), QStringLiteral("101"));
    }

    void typed_fields_outlast_reads_nobody_asked_for() {
        DialogRig rig(row_of_test().key);
        rig.device.set_holding_registers(ALARM_MIN_ADDR, {100, 101, 102, 103, 104, 105, 106, 107});
        QVERIFY(rig.attach());
        auto* dialog = rig.open<AlarmConfigDialog>(ALARM_OPENER);
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->write_button()->isEnabled());
        QVERIFY(settle(*rig.panel, rig.device));
        const int last = row_count(*dialog) - 1;
        const int last_register = last_written_register(*dialog);
        QCOMPARE(dialog->min_edit(last)->text(), QString::number(100 + last));

        // A write the module refuses at its first register, and the reads that follow it: what
        // the user typed and chose stays, not only the value the module refused.
        type_into(dialog->min_edit(0), QStringLiteral("111"));
        choose_next(dialog->mode_combo(1));
        const QString chosen_mode = dialog->mode_combo(1)->currentText();
        for (int function : {6, 16})
            rig.device.set_exception_for(function, ALARM_MODE_ADDR, ALARM_MODE_ADDR, 4);
        QTest::mouseClick(dialog->write_button(), Qt::LeftButton);
        QVERIFY(!dialog->write_button()->isEnabled());
        QTRY_VERIFY(dialog->write_button()->isEnabled());
        QCOMPARE(writes_to(rig.device, ALARM_MIN_ADDR), 0);
        QVERIFY(settle(*rig.panel, rig.device));
        QCOMPARE(dialog->min_edit(0)->text(), QStringLiteral("111"));
        QCOMPARE(dialog->mode_combo(1)->currentText(), chosen_mode);
        rig.device.clear_exceptions();

        // A write the module takes: Write waits for its answer (a second press sends nothing), what
        // was typed while it was out stays, and the fields it sent follow the module again. The
        // link waits out the answer the test holds.
        rig.client->set_timeout(SILENCE_MS / 1000.0);
        rig.device.hold_next_answer(
            [last_register](const ModbusRequestInfo& r) { return writes_to(r, last_register); });
        const int last_register_writes = writes_to(rig.device, last_register);
        QTest::mouseClick(dialog->write_button(), Qt::LeftButton);
        QTRY_VERIFY(rig.device.holding());
        QVERIFY(!dialog->write_button()->isEnabled());
        const QImage disabled_look = dialog->write_button()->grab().toImage();
        QTest::mouseClick(dialog->write_button(), Qt::LeftButton);
        type_into(dialog->min_edit(last), QStringLiteral("333"));
        // Another master changes what the sequence already wrote.
        rig.device.set_holding_registers(ALARM_MIN_ADDR, {121});
        rig.device.set_holding_registers(ALARM_MAX_ADDR, {555});
        const int reads = alarm_reads(rig);
        rig.device.release_held();
        QTRY_VERIFY(dialog->write_button()->isEnabled());
        QTRY_VERIFY(alarm_reads(rig) > reads);
        QVERIFY(settle(*rig.panel, rig.device));
        QCOMPARE(writes_to(rig.device, last_register), last_register_writes + 1);
        QVERIFY(dialog->write_button()->grab().toImage() != disabled_look);
        QCOMPARE(dialog->min_edit(last)->text(), QStringLiteral("333"));
        QCOMPARE(dialog->min_edit(0)->text(), QStringLiteral("121"));
        QCOMPARE(dialog->max_edit(0)->text(), QStringLiteral("555"));
        QCOMPARE(dialog->mode_combo(1)->currentText(), chosen_mode);  // the module holds it now

        // A new attach, as the Retry after a lost link makes, reads again on some kinds: typing
        // stays all the same.
        type_into(dialog->min_edit(0), QStringLiteral("777"));
        rig.panel->attach_client(rig.client, 1, QStringLiteral("Modbus TCP"), 600000);
        QVERIFY(settle(*rig.panel, rig.device));
        QCOMPARE(dialog->min_edit(0)->text(), QStringLiteral("777"));
        QCOMPARE(dialog->min_edit(last)->text(), QStringLiteral("333"));

        // "Read Once" gives every field the module's values.
        rig.device.set_holding_registers(ALARM_MIN_ADDR + last, {444});
        QTest::mouseClick(dialog->read_button(), Qt::LeftButton);
        QTRY_COMPARE(dialog->min_edit(last)->text(), QStringLiteral("444"));
        QCOMPARE(dialog->min_edit(0)->text(), QStringLiteral("121"));
    }

    // A detach, or an attach again as the Retry makes, leaves the answer to the write that is
    // out with the old worker: it never reaches the dialog, so Write is usable again at once.
    void write_is_usable_again_when_a_detach_or_attach_loses_its_answer_data() {
        QTest::addColumn<bool>("detach");
        QTest::newRow("detached") << true;
        QTest::newRow("attached again") << false;
    }
    void write_is_usable_again_when_a_detach_or_attach_loses_its_answer() {
        QFETCH(bool, detach);
        DialogRig rig(row_of_test().key);
        rig.device.set_holding_registers(ALARM_MIN_ADDR, {100, 101});
        QVERIFY(rig.attach());
        auto* dialog = rig.open<AlarmConfigDialog>(ALARM_OPENER);
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->write_button()->isEnabled());
        QVERIFY(settle(*rig.panel, rig.device));

        // The answer to the write's first register is held (the link waits it out).
        rig.client->set_timeout(SILENCE_MS / 1000.0);
        rig.device.hold_next_answer([](const ModbusRequestInfo& r) { return is_write(r.function); });
        QTest::mouseClick(dialog->write_button(), Qt::LeftButton);
        QTRY_VERIFY(rig.device.holding());
        QVERIFY(!dialog->write_button()->isEnabled());

        if (detach)
            rig.panel->detach_client();
        else
            rig.panel->attach_client(rig.client, 1, QStringLiteral("Modbus TCP"), 600000);
        QTRY_VERIFY(dialog->write_button()->isEnabled());

        // The held answer, let go, changes nothing; attached, Write sends a sequence of its own.
        rig.device.release_held();
        QVERIFY(settle(*rig.panel, rig.device));
        QVERIFY(dialog->write_button()->isEnabled());
        if (detach)
            return;
        const int last_register = last_written_register(*dialog);
        const int last_register_writes = writes_to(rig.device, last_register);
        QTest::mouseClick(dialog->write_button(), Qt::LeftButton);
        QVERIFY(!dialog->write_button()->isEnabled());
        QTRY_VERIFY(dialog->write_button()->isEnabled());
        QVERIFY(settle(*rig.panel, rig.device));
        QCOMPARE(writes_to(rig.device, last_register), last_register_writes + 1);
    }

    void a_lost_opening_read_says_so_and_a_reopening_asks_again() {
        DialogRig rig(row_of_test().key);
        rig.device.set_holding_registers(ALARM_MIN_ADDR, {100, 101});
        QVERIFY(rig.attach());
        rig.client->set_timeout(0.3);
        rig.device.set_silent(true);
        // The dialog's read waits behind the held worker: under way, and its time-out not begun.
        WorkerHold hold(rig.panel->worker_thread());
        QVERIFY(hold.entered());
        auto* dialog = rig.open<AlarmConfigDialog>(ALARM_OPENER);
        QVERIFY(dialog);
        QCOMPARE(dialog->read_note()->text(), READING);
        hold.release();

        // The read times out and the panel goes down: no read is under way any more.
        QTRY_VERIFY_WITH_TIMEOUT(rig.panel->comm_down(), SILENCE_MS);
        QVERIFY(dialog->read_note()->isVisible());
        QCOMPARE(dialog->read_note()->text(), READ_LOST);
        QVERIFY(!dialog->min_edit(0)->isEnabled());
        QVERIFY(!dialog->write_button()->isEnabled());
        QVERIFY(dialog->read_button()->isEnabled());

        // "Read Once" with no link sends nothing, says it could not read, and says why in the
        // box a Write would show now.
        QVERIFY(settle(*rig.panel, rig.device));
        const int reads = alarm_reads(rig);
        rig.boxes.boxes.clear();
        QVERIFY(!alarm_source(*rig.panel)->write_precheck());
        const QStringList write_refusal = rig.boxes.lines();
        QCOMPARE(write_refusal.size(), 1);
        rig.boxes.boxes.clear();
        QTest::mouseClick(dialog->read_button(), Qt::LeftButton);
        QCOMPARE(rig.boxes.lines(), write_refusal);
        QCOMPARE(dialog->read_note()->text(), READ_LOST);
        QVERIFY(settle(*rig.panel, rig.device));
        QCOMPARE(alarm_reads(rig), reads);

        // Hidden, the link back (the Retry attaches the panel again), opened again: it asks the
        // module, or has its values from the attach's own read.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QVERIFY(!dialog->isVisible());
        rig.device.set_silent(false);
        rig.client->set_timeout(1.0);
        rig.panel->attach_client(rig.client, 1, QStringLiteral("Modbus TCP"), 600000);
        QCOMPARE(rig.open<AlarmConfigDialog>(ALARM_OPENER), dialog);
        QTRY_VERIFY(dialog->write_button()->isEnabled());
        QVERIFY(settle(*rig.panel, rig.device));
        QVERIFY(!dialog->read_note()->isVisible());
        QCOMPARE(dialog->min_edit(1)->text(), QStringLiteral("101"));
        QVERIFY(dialog->min_edit(1)->isEnabled());
    }
};

QTEST_MAIN(TestAlarmDialogReads)
#include "test_alarm_dialog_reads.moc"
