#include "panels/common/features/panel_cm_multifuction_ai_dialogs.h"
#include "panels/common/framework/worker_ops.h"
#include "tests/panels/common/dialog_rig.h"
#include "tests/support/fake_ai_host.h"
#include "tests/support/modal_driver.h"
#include "tests/support/wait_limit.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QLayout>
#include <QtTest>

namespace {

// A write of `registers` pauses after each one; its result comes after those pauses.
int written_after(int registers) { return registers * int(REGISTER_WRITTEN_PAUSE.count()) + ORDINARY_WAIT_MS; }

bool has_label(const QWidget* root, const QString& text) {
    return label_texts(root).contains(text);
}

// The module's float32, low word first, as the gain registers hold it.
QVector<int> float_words(float value) {
    // The bits are copied, not converted, so the words are the IEEE-754 pattern: 0.005f is
    // 0x3BA3D70A and gives {0xD70A, 0x3BA3}, 1.0f is 0x3F800000 and gives {0, 0x3F80}. memcpy is
    // used because reading a float through an integer pointer is undefined in C++.
    quint32 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return {int(bits & 0xFFFF), int(bits >> 16)};
}

// Opens the dialog by the feature's own path, with the subscriptions and reads that belong to it.
// The pointer is the one the feature keeps, so a test must not delete it.
CalibrationConfigDialog* open_calibration(AiRig& rig) {
    rig.host.ai._open_calibration_dialog();
    return rig.host.ai._calibration_dialog;
}

// The feature's calibration source, but for its two writes: each is out until the test answers
// it in `writes` (the offsets as 1, the gains as 2).
class HeldWritesSource : public CalibrationSource {
public:
    // Holds only a reference, so the rig that owns the feature has to be declared before this
    // source and a dialog using the source after it; destruction then runs in the right order.
    explicit HeldWritesSource(analog_input_panel& ai) : _ai(ai) {}
    WriteBook writes;
    QList<WriteResult> boxes;

    // The getters and the two subscriptions go to the real feature, so a dialog on this source has
    // the same channels, register map and stored values as one the feature opens.
    int channel_count() const override { return _ai.channel_count(); }
    AiRegisterMap ai_register_map() const override { return _ai.ai_register_map(); }
    QList<int> stored_offsets() const override { return _ai.stored_offsets(); }
    QList<AiGain> stored_gains() const override { return _ai.stored_gains(); }
    std::optional<double> gain_calc_raw() const override { return _ai.gain_calc_raw(); }
    QMetaObject::Connection subscribe_holdings(QObject* receiver, OffsetsSlot slot) override {
        return _ai.subscribe_holdings(receiver, std::move(slot));
    }
    QMetaObject::Connection subscribe_gains(QObject* receiver, GainsSlot slot) override {
        return _ai.subscribe_gains(receiver, std::move(slot));
    }
    // The refreshes ask for nothing, so a dialog on this source causes no device reads of its own.
    void request_holding_refresh() override {}
    void request_gain_refresh() override {}
    // Lets each Write through to the two requests below, whatever the state of the link.
    bool write_precheck() override { return true; }
    // The values are ignored: the tests that use this source look at how results are combined, not
    // at what is sent. The same numbers are opened again by the next Write, which works because
    // the earlier pair has been answered by then.
    SentWrite request_holding_write(const QList<int>&) override { return writes.open(1); }
    SentWrite request_gain_write(const QList<AiGain>&) override { return writes.open(2); }
    void show_write_box(const WriteResult& result) override { boxes << result; }

private:
    analog_input_panel& _ai;
};

}  // namespace

// The tests share no members; each builds its own rig or widgets, so they can run alone or in
// another order. Qt Test calls a slot named with `_data` before its namesake, which then runs once
// per row and takes the columns by name with QFETCH.
class TestAiDialogs : public QObject {
    Q_OBJECT
private slots:
    void data_type_starts_on_the_current_choice_data() {
        QTest::addColumn<bool>("is_float");
        QTest::addColumn<bool>("pick_float");
        QTest::newRow("integer, unchanged") << false << false;
        QTest::newRow("float to integer") << true << false;
        QTest::newRow("integer to float") << false << true;
    }
    void data_type_starts_on_the_current_choice() {
        QFETCH(bool, is_float);
        QFETCH(bool, pick_float);
        DataTypeDialog dialog(nullptr, is_float);
        QCOMPARE(dialog.windowTitle(), QString("Data Register Type (30001-30004 / 30021-30028)"));
        QCOMPARE(dialog.rb_float->isChecked(), is_float);
        QCOMPARE(dialog.rb_int->text(), QString("Integer (30001-30004)"));
        (pick_float ? dialog.rb_float : dialog.rb_int)->setChecked(true);
        // The choice is read from `use_float` only after Apply has closed the dialog, so the row
        // with an unchanged choice also shows that Apply accepts without a change.
        dialog.apply_button()->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.use_float, pick_float);
    }

    void data_type_runner_answers_the_choice_only_when_accepted() {
        QWidget parent;
        DataTypeDialogTexts texts;
        texts.cancel_button = true;
        // The runner blocks in a modal loop, so the clicks have to be queued before it is called.
        // The zero timer fires inside that loop, when the dialog is the active modal widget.
        QTimer::singleShot(0, [] {
            auto* d = qobject_cast<DataTypeDialog*>(QApplication::activeModalWidget());
            QVERIFY(d);
            d->rb_float->setChecked(true);
            d->apply_button()->click();
        });
        QCOMPARE(run_data_type_dialog(&parent, false, texts), std::optional<bool>(true));
        QVERIFY(parent.findChildren<DataTypeDialog*>().isEmpty());  // dropped after the run

        QTimer::singleShot(0, [] {
            auto* d = qobject_cast<DataTypeDialog*>(QApplication::activeModalWidget());
            QVERIFY(d);
            d->rb_int->setChecked(true);
            find_button(d, "Cancel")->click();
        });
        // The run starts on float and integer is picked before Cancel, so neither true nor false
        // may come back: an empty optional keeps "cancelled" apart from "integer".
        QCOMPARE(run_data_type_dialog(&parent, true, texts), std::nullopt);

        // The window goes away while the chooser runs: nothing is answered, nothing is touched.
        auto* doomed = new QWidget;
        // The parent lives on the heap because it is deleted inside the runner's loop, and the
        // dialog, its child, goes with it. The runner has to notice this when the loop returns,
        // before it reads the dialog's choice.
        QTimer::singleShot(0, [doomed] { delete doomed; });
        QCOMPARE(run_data_type_dialog(doomed, false, texts), std::nullopt);
    }

    void calibration_shows_the_register_numbers() {
        AiRig rig;
        CalibrationConfigDialog* dialog = open_calibration(rig);
        QVERIFY(dialog);
        QVERIFY(has_label(dialog, "Offset Registers: 40601-40604 (int16, 0.001 mA per count)    "
                                  "Gain Registers: 40621-40628 (IEEE-754 float)"));
        QVERIFY(has_label(dialog, "AI2"));
        QVERIFY(has_label(dialog, "40602"));
        // A gain takes two registers, so channel n starts at 40621 + 2 * (n - 1): AI2 has
        // 40623-40624. Offsets take one each, which puts AI2 at 40602.
        QVERIFY(has_label(dialog, "40623-40624"));
        QVERIFY(has_label(dialog, "Formula: Gain = Maximum Engineering Value / ( Maximum Raw Analog Value(20000) - Offset)"));
        QCOMPARE(dialog->gain_edit(0)->text(), QString("1.00000000"));
    }

    void calibration_refuses_the_first_bad_field_and_sends_nothing_data() {
        QTest::addColumn<int>("channel");
        QTest::addColumn<QString>("offset");
        QTest::addColumn<QString>("gain");
        QTest::addColumn<QString>("status");
        QTest::newRow("empty offset") << 1 << "" << "1.0" << "AI2: invalid offset value.";
        QTest::newRow("lone minus offset") << 3 << "-" << "1.0" << "AI4: invalid offset value.";
        QTest::newRow("lone point gain") << 0 << "5" << "." << "AI1: invalid gain value (max 8 decimals).";
        QTest::newRow("gain beyond single precision")
            << 2 << "0" << "340282350000000000000000000000000000000000.0"
            << "AI3: invalid gain value (max 8 decimals).";
    }
    // The check goes channel by channel, offset and gain together, not through all offsets first:
    // in the "lone point gain" row AI1's gain is named although AI4's offset "x" is bad too.
    void calibration_refuses_the_first_bad_field_and_sends_nothing() {
        QFETCH(int, channel);
        QFETCH(QString, offset);
        QFETCH(QString, gain);
        QFETCH(QString, status);
        AiRig rig;
        CalibrationConfigDialog* dialog = open_calibration(rig);
        // setText bypasses a validator on the field, so texts that typing might never leave behind
        // still reach the check made by Write.
        dialog->offset_edit(channel)->setText(offset);
        dialog->gain_edit(channel)->setText(gain);
        // A later channel's bad field is not the one named.
        dialog->offset_edit(3)->setText(channel == 3 ? offset : QString("x"));
        dialog->write_button()->click();
        QCOMPARE(dialog->status_label()->text(), status);
        QVERIFY(dialog->status_label()->styleSheet().contains("#DC3545"));
        QVERIFY(!dialog->write_out());
        // Without the barrier a write still waiting in the queue would not be counted yet, and the
        // zero below would prove nothing.
        QVERIFY(rig.settle());
        QCOMPARE(rig.write_requests(), 0);
    }

    void calibration_write_reports_in_its_status_line() {
        AiRig rig;
        CalibrationConfigDialog* dialog = open_calibration(rig);
        for (int ch = 0; ch < 4; ++ch) {
            // Gives -10, -20, -30 and -40. A register is unsigned, so they are stored in two's
            // complement: -10 becomes 65536 - 10 = 65526, and -40 becomes 65496.
            dialog->offset_edit(ch)->setText(QString::number(-10 * (ch + 1)));
            dialog->gain_edit(ch)->setText("0.00500000");
        }
        dialog->write_button()->click();
        // The write is out as soon as the click returns; its result needs the event loop, so this
        // check cannot race it.
        QVERIFY(dialog->write_out());
        // Twelve registers are written: four offsets of one register and four gains of two. The
        // single text stands for both results.
        QTRY_COMPARE_WITH_TIMEOUT(dialog->status_label()->text(), QString("Offset and gain updated."), written_after(12));
        QVERIFY(dialog->status_label()->styleSheet().contains("#28A745"));
        QCOMPARE(rig.device.holding_registers(600, 4), (QVector<int>{65526, 65516, 65506, 65496}));
        // Only AI1's gain is compared, in the low-word-first order that the device must receive.
        QCOMPARE(rig.device.holding_registers(620, 2), float_words(0.005f));
        QVERIFY(rig.boxes.isEmpty());
        // The panel's re-reads bring the written values back into the fields.
        QTRY_COMPARE(rig.host.ai.holding_offsets, (QList<int>{-10, -20, -30, -40}));

        // A result that is not the dialog's is shown by its own sender, in a box; the status line
        // keeps to the dialog's writes.
        QVERIFY(rig.host.ai.request_alarm_config_write(QList<AiAlarmConfig>(4)).sent());
        QTRY_COMPARE_WITH_TIMEOUT(rig.boxes.size(), 1, written_after(24));
        QCOMPARE(rig.boxes.first().text, QString("Analog alarm configuration updated."));
        QVERIFY(dialog->status_label()->text() != rig.boxes.first().text);
        rig.boxes.clear();

        // A failed write: its text in red once both results are in.
        rig.device.set_exception_for(6, 620, 627, 2);
        // Only addresses 620 to 627 are refused, so the offsets go in and the gains fail at their
        // first register, 620, shown as 40621. One failure is enough to turn the whole outcome
        // red.
        dialog->write_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->write_out(), written_after(12));
        QCOMPARE(dialog->status_label()->text(), QString("Write failed at 40621: Device timeout (attempt 1)"));
        QVERIFY(dialog->status_label()->styleSheet().contains("#DC3545"));
        QVERIFY(rig.boxes.isEmpty());
    }

    // The rows cover the rules for combining two results: two successes give one fixed text, a
    // failure's own text wins and is trimmed, and a failure without text gets a general one.
    void calibration_result_bookkeeping_data() {
        QTest::addColumn<bool>("first_ok");
        QTest::addColumn<QString>("first_text");
        QTest::addColumn<bool>("second_ok");
        QTest::addColumn<QString>("status");
        QTest::newRow("both good") << true << "Analog offset updated." << true << "Offset and gain updated.";
        QTest::newRow("offset failed") << false << " CH3: offset out of range. " << true << "CH3: offset out of range.";
        QTest::newRow("empty failure text") << true << "ok" << false << "Calibration write failed.";
    }
    void calibration_result_bookkeeping() {
        QFETCH(bool, first_ok);
        QFETCH(QString, first_text);
        QFETCH(bool, second_ok);
        QFETCH(QString, status);
        AiRig rig;
        HeldWritesSource source(rig.host.ai);
        // Created directly, not opened by the feature, so that it writes through the held source;
        // here the test owns the dialog.
        std::unique_ptr<CalibrationConfigDialog> dialog(CalibrationConfigDialog::create(&rig.host, source));
        QVERIFY(dialog);
        dialog->show();
        dialog->write_button()->click();
        QVERIFY(dialog->write_out());
        QVERIFY(!dialog->write_button()->isEnabled());
        // An answer to no write of the dialog's changes nothing.
        source.writes.answer(7, WriteResult::answer(true, "not the dialog's"));
        // After the first of the two answers the status line stays empty and the button disabled,
        // even if that answer is a failure. The outcome is told once, when both are in.
        source.writes.answer(1, WriteResult::answer(first_ok, first_text));
        QCOMPARE(dialog->status_label()->text(), QString());
        QVERIFY(dialog->write_out());
        source.writes.answer(2, WriteResult::answer(second_ok, second_ok ? "Analog gain updated." : ""));
        QCOMPARE(dialog->status_label()->text(), status);
        QVERIFY(!dialog->write_out());
        QVERIFY(dialog->write_button()->isEnabled());
        // A late answer to the same write is not heard again.
        source.writes.answer(2, WriteResult::answer(true, "late"));
        // The write is closed by its second answer, so the later success cannot overwrite a
        // failure already shown.
        QCOMPARE(dialog->status_label()->text(), status);
        QVERIFY(source.boxes.isEmpty());

        // Put away, the dialog's outcome goes to the panel's box instead.
        dialog->write_button()->click();
        // Hidden after the click and before the answers: what counts is whether the dialog is
        // visible when the outcome is known, not when Write was pressed. The two results still
        // make one box.
        dialog->hide();
        source.writes.answer(1, WriteResult::answer(first_ok, first_text));
        source.writes.answer(2, WriteResult::answer(second_ok, second_ok ? "Analog gain updated." : ""));
        QCOMPARE(source.boxes.size(), 1);
        QCOMPARE(source.boxes.first().text, status);
    }

    // Put away while its write is out, the calibration dialog tells of the write cut short (by a
    // new attach, as the Retry's) in the panel's "Write" box, once the attach is over, and not in
    // the status line nobody sees.
    void a_hidden_calibration_write_cut_short_says_so_in_the_box() {
        DialogRig rig(QStringLiteral("CH4_20MA"));
        QVERIFY(rig.attach());
        auto* dialog = rig.open<CalibrationConfigDialog>(QStringLiteral("Analog Calibration"));
        QVERIFY(dialog);
        QVERIFY(settle(*rig.panel, rig.device));
        // The answer to the write's first register is held; the link waits it out.
        rig.client->set_timeout(SILENCE_MS / 1000.0);
        rig.device.hold_next_answer([](const ModbusRequestInfo& r) { return is_write(r.function); });
        QTest::mouseClick(dialog->write_button(), Qt::LeftButton);
        QTRY_VERIFY(rig.device.holding());
        // Escape only hides the dialog, and it goes on listening for the result of its write. The
        // answer is still held here, so the write is certainly unfinished.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QVERIFY(!dialog->isVisible());
        // Emptied so that the exact comparison below sees only what the new attach brings.
        rig.boxes.boxes.clear();

        rig.panel->attach_client(rig.client, 1, QStringLiteral("Modbus TCP"), 600000);
        // Checked before the event loop runs again: no box may open while attach_client is still
        // at work. The next line lets the loop run, and the box appears.
        QVERIFY(rig.boxes.lines().isEmpty());
        QTRY_COMPARE(rig.boxes.lines(), QStringList{QStringLiteral("Write | ") + WRITE_INTERRUPTED_TEXT});
        QCOMPARE(dialog->status_label()->text(), QString());
        // The held answer has to go out before the barrier, which would otherwise have to wait for
        // the link to give up on it.
        rig.device.release_held();
        QVERIFY(settle(*rig.panel, rig.device));
    }

    // The result is engineering / (raw maximum - offset) with eight decimals: 100 / (20000 - 0) =
    // 0.00500000 and 10 / (10000 - 0) = 0.00100000. An offset of 20000 makes the divisor zero and
    // is refused.
    void gain_calculator_data() {
        QTest::addColumn<double>("raw_max");
        QTest::addColumn<QString>("offset");
        QTest::addColumn<QString>("engineering");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("status");
        QTest::newRow("default") << 20000.0 << "0" << "100" << "0.00500000" << "Gain calculated.";
        QTest::newRow("offset at the raw maximum") << 20000.0 << "20000" << "100" << ""
                                                  << "Cannot calculate gain: 20000 - Offset must not be zero.";
        QTest::newRow("0-10 V module") << 10000.0 << "0" << "10" << "0.00100000" << "Gain calculated.";
        QTest::newRow("no engineering value") << 20000.0 << "0" << "-" << ""
                                              << "Please enter valid Offset and Engineering values.";
    }
    void gain_calculator() {
        QFETCH(double, raw_max);
        QFETCH(QString, offset);
        QFETCH(QString, engineering);
        QFETCH(QString, result);
        QFETCH(QString, status);
        AiRig rig;
        // For the default maximum the host is left as it is, so those rows go through the dialog's
        // fallback and not through a value that happens to be equal.
        if (raw_max != CM_MAX_RAW_FOR_GAIN_CALC)
            rig.host.gain_calc_raw = raw_max;
        CalibrationConfigDialog* dialog = open_calibration(rig);
        QCOMPARE(dialog->calc_engineering_edit()->text(), QString("100"));
        // An old result is put in first, so the rows that expect an empty field show that a
        // refused calculation clears it.
        dialog->calc_result_edit()->setText("stale");
        dialog->calc_offset_edit()->setText(offset);
        dialog->calc_engineering_edit()->setText(engineering);
        dialog->calculate_button()->click();
        QCOMPARE(dialog->calc_result_edit()->text(), result);
        QCOMPARE(dialog->status_label()->text(), status);
        QVERIFY(has_label(dialog, QString("Formula: Gain = Maximum Engineering Value / ( Maximum Raw Analog "
                                          "Value(%1) - Offset)")
                                      .arg(qint64(raw_max))));
    }

    void offsets_read_spare_the_field_being_edited() {
        AiRig rig;
        CalibrationConfigDialog* dialog = open_calibration(rig);
        dialog->activateWindow();
        // A field has the keyboard focus only in an active window; without this wait the field
        // would not count as being edited and the read would overwrite it.
        QVERIFY(QTest::qWaitForWindowActive(dialog));
        dialog->offset_edit(2)->setFocus();
        dialog->offset_edit(2)->selectAll();
        // Typed by key, not with setText, since only user input marks a line edit as modified. The
        // selection before it makes "77" replace the old text instead of joining it.
        QTest::keyClicks(dialog->offset_edit(2), "77");
        // Three values for four channels: field 0 takes 1, field 2 keeps the typed 77 instead of
        // 3, and field 3 has no value in the read and stays at 0.
        rig.host.ai._on_holdings({1, 2, 3});
        QCOMPARE(dialog->offset_edit(0)->text(), QString("1"));
        QCOMPARE(dialog->offset_edit(2)->text(), QString("77"));
        QCOMPARE(dialog->offset_edit(3)->text(), QString("0"));
        // So small a gain must appear in fixed notation with eight decimals, as the field accepts
        // it, and not as 1.9e-05. The second channel is missing from the read and keeps its gain.
        rig.host.ai._on_gains(gains_without_registers({0.000019}));
        QCOMPARE(dialog->gain_edit(0)->text(), QString("0.00001900"));
        QCOMPARE(dialog->gain_edit(1)->text(), QString("1.00000000"));
    }

    void alarm_config_fills_its_rows_from_a_read() {
        AiRig rig;
        rig.host.ai._open_alarm_config_dialog();
        AlarmConfigDialog* dialog = rig.host.ai._alarm_config_dialog;
        QVERIFY(has_label(dialog, "Min (0.001 mA)"));
        // Set away from the default so that "unchanged" can be told from "reset to 0" when the
        // read brings a mode the list does not have.
        dialog->mode_combo(2)->setCurrentIndex(3);
        dialog->min_edit(1)->setFocus();
        dialog->min_edit(1)->setText("123");
        // Each entry is mode, minimum, maximum, output. The third has an unknown mode but its
        // other values are still taken, and the fourth row gets no entry, so it keeps its
        // defaults.
        rig.host.ai._on_alarm_config({AiAlarmConfig{1, -500, 18000, 2}, AiAlarmConfig{}, AiAlarmConfig{9, 5, 6, 1}});
        QCOMPARE(dialog->mode_combo(0)->currentText(), QString("1 - Outside Min or Max"));
        QCOMPARE(dialog->min_edit(0)->text(), QString("-500"));
        QCOMPARE(dialog->max_edit(0)->text(), QString("18000"));
        QCOMPARE(dialog->output_combo(0)->currentText(), QString("2 - RL2"));
        QCOMPARE(dialog->min_edit(1)->text(), QString("0"));  // focused, but not typed into: it takes the read
        QCOMPARE(dialog->mode_combo(2)->currentText(), QString("3 - Min Only"));  // mode 9: unchanged
        QCOMPARE(dialog->min_edit(2)->text(), QString("5"));
        QCOMPARE(dialog->output_combo(2)->currentText(), QString("1 - RL1"));
        QCOMPARE(dialog->mode_combo(3)->currentText(), QString("0 - Disabled"));
        QCOMPARE(dialog->output_combo(3)->currentText(), QString("0 - No Output"));
    }

    void alarm_config_write_validates_then_sends_all_rows() {
        AiRig rig;
        rig.host.ai._open_alarm_config_dialog();
        AlarmConfigDialog* dialog = rig.host.ai._alarm_config_dialog;
        QTRY_VERIFY(rig.device.count_requests(3, 720) >= 2);  // attach + opening
        QTRY_VERIFY(dialog->write_button()->isEnabled());                        // a read came in
        dialog->min_edit(2)->setText("-");
        dialog->max_edit(3)->setText("x");
        // Rows 3 and 4 are both bad; one box names the first of them, and nothing is sent.
        dialog->write_button()->click();
        QCOMPARE(rig.boxes.size(), 1);
        QCOMPARE(rig.boxes[0].title, QString("Invalid"));
        QCOMPARE(rig.boxes[0].text, QString("RL3: invalid min/max value."));

        // An empty limit is allowed and goes out as 0, unlike the lone "-" above.
        dialog->min_edit(2)->setText("");
        dialog->max_edit(3)->setText("");
        dialog->mode_combo(0)->setCurrentIndex(4);
        dialog->min_edit(0)->setText("-32000");
        dialog->max_edit(0)->setText("32000");
        dialog->output_combo(0)->setCurrentIndex(3);
        QCOMPARE(rig.write_requests(), 0);
        dialog->write_button()->click();
        QTRY_COMPARE(rig.host.write_results.size(), 1);
        // The module keeps each setting in a block of its own, not row by row: modes from 660,
        // minimums from 680, maximums from 700, outputs from 720. Row 1 is therefore the first
        // register of each block, and its minimum of -32000 is stored as 33536.
        QCOMPARE(rig.device.holding_registers(660, 4), (QVector<int>{4, 0, 0, 0}));
        QCOMPARE(rig.device.holding_registers(680, 4), (QVector<int>{65536 - 32000, 0, 0, 0}));
        QCOMPARE(rig.device.holding_registers(700, 1), (QVector<int>{32000}));
        QCOMPARE(rig.device.holding_registers(720, 4), (QVector<int>{3, 0, 0, 0}));
    }

    void kept_dialogs_stay_subscribed_when_hidden_and_rearm_after_a_close() {
        AiRig rig;
        rig.host.ai._open_alarm_config_dialog();
        AlarmConfigDialog* dialog = rig.host.ai._alarm_config_dialog;
        QVERIFY(rig.settle());
        QCOMPARE(rig.device.count_requests(3, 660), 2);  // the attach's read and the opening's
        QTest::keyClick(dialog, Qt::Key_Escape);
        QVERIFY(!dialog->isVisible());
        QVERIFY(dialog->is_subscribed());
        // A read that arrives while the dialog is hidden still fills it, which is why reopening it
        // can do without a new one.
        rig.host.ai._on_alarm_config({AiAlarmConfig{2, 1, 2, 0}});
        QCOMPARE(dialog->mode_combo(0)->currentText(), QString("2 - Max Only"));
        // Re-opening a hidden dialog reads nothing.
        rig.host.ai._open_alarm_config_dialog();
        QCOMPARE(rig.host.ai._alarm_config_dialog, dialog);
        QVERIFY(rig.settle());
        QCOMPARE(rig.device.count_requests(3, 660), 2);
        // Closing, unlike Escape, ends the subscription. The mode 3 fed in next does not arrive,
        // and the next opening has to subscribe and read again, which takes the count from 2 to 3.
        dialog->close();
        QVERIFY(!dialog->is_subscribed());
        rig.host.ai._on_alarm_config({AiAlarmConfig{3, 1, 2, 0}});
        QCOMPARE(dialog->mode_combo(0)->currentText(), QString("2 - Max Only"));
        rig.host.ai._open_alarm_config_dialog();
        QVERIFY(dialog->is_subscribed());
        QTRY_COMPARE(rig.device.count_requests(3, 660), 3);
    }

    void latched_status_shows_rows_and_resets_one_counter() {
        AiRig rig;
        rig.device.set_input_registers(600, {5, 6, 7, 8});
        rig.host.ai._open_ai_latched_alarm_status_dialog();
        AiLatchedAlarmStatusDialog* dialog = rig.host.ai._ai_alarm_status_dialog;
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), QString("Analog Input Latched Alarm Status (10641-10644 / 30601-30604)"));
        QVERIFY(has_label(dialog, "AI Latched Alarm Status: 10641-10644 (auto clears on read) | "
                                  "Alarm Counter: 30601-30604 | Reset Coils: 601-604"));
        QCOMPARE(dialog->row_caption(0)->text(), QString("CH1 (10641)"));
        QCOMPARE(dialog->reset_button(0)->text(), QString("Reset (601)"));
        // 700 px unless its texts need more.
        QCOMPARE(dialog->width(), std::max(700, dialog->layout()->minimumSize().width()));
        QTRY_COMPARE(dialog->counter_label(3)->text(), QString("counter(30604) : 8"));

        // Two states for four channels: the rows without one show OFF.
        rig.host.ai._on_ai_alarm_latched_status({true, false});
        QCOMPARE(dialog->status_pill(0)->text(), QString("ON"));
        QCOMPARE(dialog->status_pill(1)->text(), QString("OFF"));
        QCOMPARE(dialog->status_pill(3)->text(), QString("OFF"));

        // Reset of row 2: coil 601 (address 601) pulsed, the counters read again.
        rig.device.set_input_registers(601, {0});
        dialog->reset_button(1)->click();
        // Function 5 goes to the same coil twice, once for each edge of the pulse.
        QTRY_COMPARE(rig.device.count_requests(5, 601), 2);
        QTRY_COMPARE(dialog->counter_label(1)->text(), QString("counter(30602) : 0"));
        // The reset is a write: with the dialog visible, the panel reads the latches again.
        QTRY_COMPARE(rig.latched_reads(), 2);
    }

    // The module clears its latches when they are read, so an extra read could lose an alarm
    // nobody has seen. The counters have no such effect and may be read every second; the two are
    // counted separately here for that reason.
    void latched_status_reads_the_latches_once_per_opening_after_a_close() {
        AiRig rig;
        rig.host.ai._open_ai_latched_alarm_status_dialog();
        AiLatchedAlarmStatusDialog* dialog = rig.host.ai._ai_alarm_status_dialog;
        QTRY_COMPARE(rig.latched_reads(), 1);
        QVERIFY(dialog->counter_timer()->isActive());
        QTest::keyClick(dialog, Qt::Key_Escape);
        QVERIFY(!dialog->counter_timer()->isActive());  // put away, it reads nothing
        // Reopened: the counters again, and every second, the latches not.
        QVERIFY(rig.settle());
        // Taken with the timer stopped and the queue drained, so a higher count later can only
        // come from the reopening.
        const int counters_before = rig.device.count_requests(4, 600);
        rig.host.ai._open_ai_latched_alarm_status_dialog();
        QVERIFY(dialog->counter_timer()->isActive());
        QTRY_VERIFY(rig.device.count_requests(4, 600) > counters_before);
        QVERIFY(rig.settle());
        // The barrier comes first so that a latch read queued by the reopening would show in this
        // count.
        QCOMPARE(rig.latched_reads(), 1);
        // A close, unlike Escape, makes the next opening a fresh one, which reads the latches
        // again.
        dialog->close();
        QVERIFY(!dialog->counter_timer()->isActive());
        rig.host.ai._open_ai_latched_alarm_status_dialog();
        QVERIFY(dialog->counter_timer()->isActive());
        QTRY_COMPARE(rig.latched_reads(), 2);
        // "Read Once" reads them again, with the counters.
        const int counter_reads = rig.device.count_requests(4, 600);
        dialog->read_button()->click();
        QTRY_COMPARE(rig.latched_reads(), 3);
        QTRY_VERIFY(rig.device.count_requests(4, 600) > counter_reads);
    }

    void latched_status_fits_two_channels() {
        AiRig rig(2);
        rig.host.ai._open_ai_latched_alarm_status_dialog();
        AiLatchedAlarmStatusDialog* dialog = rig.host.ai._ai_alarm_status_dialog;
        QCOMPARE(dialog->channel_count(), 2);
        // A row past the channel count has no widgets, and its accessor answers null.
        QVERIFY(!dialog->row_caption(2));
        // 700 px unless its texts need more.
        QCOMPARE(dialog->width(), std::max(700, dialog->layout()->minimumSize().width()));
        // The height follows the content, so two channels leave no empty space where four rows
        // would be.
        QCOMPARE(dialog->height(), dialog->sizeHint().height());
    }
};

// Supplies the main function with a QApplication, which widgets need. The class has Q_OBJECT
// inside a .cpp file, so its moc output is included after it.
QTEST_MAIN(TestAiDialogs)
#include "test_ai_dialogs.moc"
