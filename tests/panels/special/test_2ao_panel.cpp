// The 2AO panel against a fake module: what a scan opens and shows in both data types, every
// write as it reaches the wire, input that must not reach it, polling held back around writes
// and configuration access, what is typed while a write is out, a refused write that takes the
// window down, a pair left behind by a slow detach, and the dialogs' status lines, which give
// each message its full time.

#include "panels/common/framework/status_line.h"
#include "panels/special/panel_2ao.h"
#include "tests/support/device_link.h"
#include "tests/support/modal_driver.h"
#include "tests/support/recorders.h"
#include "tests/support/scan_rig.h"
#include "tests/support/wait_limit.h"
#include "tests/support/work_barrier.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTimer>
#include <QValidator>
#include <QTest>
#include <cmath>
#include <functional>
#include <memory>

namespace {

constexpr int POLL_MS = 30;

// The two registers of a float, low word first.
QVector<int> words_of(double value) {
    const auto words = AO2Worker::_encode_float_words(value);
    return words ? QVector<int>{(*words)[0], (*words)[1]} : QVector<int>{};
}

void choose_data_type(AO2Panel& panel, bool use_float) {
    when_modal_shown<DataTypeDialog>([use_float](DataTypeDialog* dialog) {
        (use_float ? dialog->rb_float : dialog->rb_int)->setChecked(true);
        dialog->apply_button()->click();
    });
    panel._open_data_type();
}

struct PanelRig {
    PanelRig() : rig(AO2Panel::MODULE_UID), panel(std::make_unique<AO2Panel>()) { boxes.start(); }
    ~PanelRig() { panel->detach_client(); }
    void attach(int poll_ms = POLL_MS) { panel->attach_client(rig.client, 1, QStringLiteral("TCP"), poll_ms); }
    // The writes since the last clear.
    QStringList writes() const { return rig.wire().filter(QRegularExpression(QStringLiteral("^(5|6|15|16):"))); }
    int polls() const { return rig.device.count_requests(3, 0) + rig.device.count_requests(3, 20); }
    // The work barrier over the writes: the panel polls on meanwhile.
    bool settle_writes() const { return settle(*panel, [this] { return int(writes().size()); }); }
    void type_and_write(int channel, const QString& text) {
        panel->ao_widgets[channel].input_edit->setText(text);
        panel->ao_widgets[channel].write_btn->click();
    }

    DeviceLink rig;
    BoxRecorder boxes;
    std::unique_ptr<AO2Panel> panel;
};

}  // namespace

class Test2aoPanel : public QObject {
    Q_OBJECT

private slots:
    void float_words_are_taken_as_they_are() {
        QCOMPARE(AO2Worker::_decode_float(0x0000, 0x3F80), 1.0);
        QCOMPARE(words_of(1.0), (QVector<int>{0x0000, 0x3F80}));
        // No plausibility range and no swap: a NaN stays a NaN, a large value stays large.
        QVERIFY(std::isnan(AO2Worker::_decode_float(0x0000, 0x7FC0)));
        QCOMPARE(AO2Worker::_decode_float(0x0000, 0x4F80), 4294967296.0);
        // What single precision cannot hold is not encoded.
        QVERIFY(!AO2Worker::_encode_float_words(1e39));
        QVERIFY(!AO2Worker::_encode_float_words(INFINITY));
        QVERIFY(!AO2Worker::_encode_float_words(NAN));
    }

    void a_scan_opens_the_panel_with_both_data_types() {
        ScanRig rig(AO2Panel::MODULE_UID);
        rig.device.set_holding_registers(0, {1234, 20000});
        rig.device.set_holding_registers(20, words_of(1.5) + QVector<int>{0x0000, 0x7FC0});
        QVERIFY(rig.connect_and_scan());
        auto* panel = rig.shown<AO2Panel>();
        QVERIFY(panel);
        QTRY_COMPARE(panel->ao_widgets[0].current_val->text(), QStringLiteral("1234"));
        QCOMPARE(panel->ao_widgets[1].current_val->text(), QStringLiteral("20000"));
        QCOMPARE(panel->ao_widgets[1].input_edit->text(), QStringLiteral("20000"));
        QCOMPARE(panel->ao_widgets[0].status->text(), QStringLiteral("CONNECTED"));
        QCOMPARE(panel->ao_widgets[0].channel_label->text(), QStringLiteral("Channel 1 (AO1: 40001)"));
        QVERIFY(panel->title_label->text().contains(QStringLiteral("ANALOG OUTPUT CONTROL")));

        choose_data_type(*panel, true);
        QTRY_COMPARE(panel->ao_widgets[0].current_val->text(), QStringLiteral("1.50000000"));
        // A NaN register shows as what it is, not as zero.
        QCOMPARE(panel->ao_widgets[1].current_val->text(), QStringLiteral("nan"));
        QCOMPARE(panel->ao_widgets[1].channel_label->text(), QStringLiteral("Channel 2 (AO2: 40023-40024)"));
        QVERIFY(panel->scale_note_label->text().startsWith(QStringLiteral("Display Mode: Float")));
    }

    void writes_reach_the_wire_as_given() {
        struct Case {
            const char* name;
            std::function<void(PanelRig&)> act;
            QStringList wire;
        };
        const auto calibrate = [](const QStringList& fields) {
            return [fields](PanelRig& r) {
                AO2CalibrationConfigDialog* dialog = r.panel->_open_calibration_dialog();
                QVERIFY(dialog);
                for (int ch = 0; ch < 2; ++ch) {
                    dialog->offset_edit(ch)->setText(fields[2 * ch]);
                    dialog->gain_edit(ch)->setText(fields[2 * ch + 1]);
                }
                dialog->write_button()->click();
            };
        };
        const QString one_five = QStringLiteral("%1,%2").arg(words_of(1.5)[0]).arg(words_of(1.5)[1]);
        const QVector<int> minus = words_of(-5.5);
        const QVector<int> big = words_of(25.0);
        const QList<Case> cases = {
            {"integer outputs, both ends", [](PanelRig& r) { r.type_and_write(0, "0"); r.type_and_write(1, "20000"); },
             {"6:0=0", "6:1=20000"}},
            {"float outputs, no range test",
             [](PanelRig& r) {
                 choose_data_type(*r.panel, true);
                 r.type_and_write(0, "-5.5");
                 r.type_and_write(1, "25");
             },
             {QStringLiteral("16:20=%1,%2").arg(minus[0]).arg(minus[1]),
              QStringLiteral("16:22=%1,%2").arg(big[0]).arg(big[1])}},
            {"offsets and gains, low word first", calibrate({"100", "1.5", "-1", "1"}),
             {"6:900=100", "6:901=65535", "16:920=" + one_five, "16:922=0,16256"}},
            {"an AO2 offset beyond int16 stops after AO1", calibrate({"100", "1", "40000", "1"}), {"6:900=100"}},
            {"client-mode block, one register at a time",
             [](PanelRig& r) { QVERIFY(!r.panel->write_master_mode_config({1, 2, 40001, 2})); },
             {"6:990=1", "6:991=2", "6:992=40001", "6:993=2"}},
            {"client-mode dialog writes what it shows",
             [](PanelRig& r) {
                 MasterModeConfigDialog* dialog = r.panel->_open_master_mode_dialog();
                 QVERIFY(dialog);
                 dialog->data_type_combo->setCurrentIndex(1);
                 dialog->start_address_edit->setText(QString());
                 dialog->write_button->click();
             },
             {"6:990=0", "6:991=1", "6:992=0", "6:993=1"}},
            {"communication settings, five registers",
             [](PanelRig& r) { r.panel->comm_settings->_write_comm_config(3, 1, 1, 50); },
             {"6:101=3", "6:102=1", "6:103=1", "6:104=50"}},
        };
        for (const Case& c : cases) {
            PanelRig r;
            r.attach();
            QTRY_VERIFY(r.polls() > 0);
            r.rig.device.clear_requests();
            c.act(r);
            QTRY_VERIFY2(r.writes().size() >= c.wire.size(), c.name);
            QVERIFY(r.settle_writes());
            QTest::qWait(50);
            QVERIFY(r.settle_writes());
            QVERIFY2(r.writes() == c.wire, qPrintable(QStringLiteral("%1: %2").arg(c.name, r.writes().join(' '))));
        }
    }

    void refused_input_never_reaches_the_wire() {
        struct Case {
            const char* name;
            bool use_float;
            QString text;
            QString box;
        };
        const QString invalid = QStringLiteral("Invalid Input | Please enter a valid numeric value.");
        const QString range = QStringLiteral("Invalid Range | Integer mode expects 0 to 20000 (0 to 20.000 mA).");
        const QList<Case> outputs = {
            {"above the range", false, "20001", range},  {"below the range", false, "-1", range},
            {"not a number", false, "abc", invalid},     {"a lone minus", true, "-", invalid},
            {"beyond single", true, "1e39", invalid},    {"not finite", true, "inf", invalid},
            {"empty: nothing at all", false, " ", QString()},
        };
        PanelRig r;
        r.attach();
        QTRY_VERIFY(r.polls() > 0);
        for (const Case& c : outputs) {
            if (c.use_float != r.panel->is_float_mode)
                choose_data_type(*r.panel, c.use_float);
            r.boxes.boxes.clear();
            r.rig.device.clear_requests();
            r.type_and_write(0, c.text);
            QCOMPARE(r.boxes.lines(), c.box.isEmpty() ? QStringList{} : QStringList{c.box});
            QVERIFY2(!r.panel->any_write_out(), c.name);
        }

        // The calibration and client-mode dialogs refuse in their status line.
        AO2CalibrationConfigDialog* calibration = r.panel->_open_calibration_dialog();
        QVERIFY(calibration);
        const QList<std::pair<QStringList, QString>> fields = {
            {{"x", "1"}, "AO1: invalid offset value."},
            {{"0", "abc"}, "AO1: invalid gain value (max 8 decimals)."},
            {{"0", "1e39"}, "AO1: invalid gain value (max 8 decimals)."},
        };
        for (const auto& [values, status] : fields) {
            calibration->offset_edit(0)->setText(values[0]);
            calibration->gain_edit(0)->setText(values[1]);
            calibration->write_button()->click();
            QCOMPARE(calibration->status_label()->text(), status);
        }
        MasterModeConfigDialog* master = r.panel->_open_master_mode_dialog();
        QVERIFY(master);
        master->start_address_edit->setText(QStringLiteral("70000"));
        master->write_button->click();
        QCOMPARE(master->_status_lbl->text(), QStringLiteral("Please enter valid values."));

        // Not connected: the box, and the dialogs do not open.
        r.panel->detach_client();
        r.boxes.boxes.clear();
        r.type_and_write(0, QStringLiteral("5"));
        QVERIFY(!r.panel->_open_calibration_dialog());
        QCOMPARE(r.boxes.lines(), (QStringList{"Error | Module not connected.", "Error | Device not connected."}));
        QVERIFY(r.settle_writes());
        QTest::qWait(50);
        QVERIFY(r.settle_writes());
        QCOMPARE(r.writes(), QStringList{});
    }

    // A day of reconnects and data-type switches leaves the fields as they were: the panel
    // holds the validators it had, and the keys typed go through the data type's.
    void attaches_leave_the_fields_as_they_were() {
        PanelRig r;
        const auto validators = [&] { return r.panel->findChildren<QValidator*>().size(); };
        const qsizetype at_start = validators();
        QLineEdit* edit = r.panel->ao_widgets[0].input_edit;
        for (bool use_float : {true, false, true}) {
            choose_data_type(*r.panel, use_float);
            for (int attach = 0; attach < 5; ++attach)
                r.attach();
            r.panel->detach_client();
            QCOMPARE(validators(), at_start);
            edit->clear();
            QTest::keyClicks(edit, QStringLiteral("-1.5x"));
            QCOMPARE(edit->text(), use_float ? QStringLiteral("-1.5") : QStringLiteral("15"));
        }
    }

    void no_poll_while_a_write_is_pending() {
        PanelRig r;
        r.attach();
        QTRY_VERIFY(r.polls() > 0);
        r.rig.device.set_delay_ms(150);
        // Taken on the UI thread right after the panel handled the answer: any poll logged
        // after the write by then was sent while the write was pending.
        QStringList at_answer;
        connect(r.panel->_worker(), &AO2Worker::write_complete, r.panel.get(), [&] { at_answer = r.rig.wire(); },
                Qt::QueuedConnection);
        r.rig.device.clear_requests();
        r.type_and_write(0, QStringLiteral("700"));
        r.type_and_write(1, QStringLiteral("800"));
        // Typed over while the write is out: the answer shows what was sent.
        r.panel->ao_widgets[1].input_edit->setText(QStringLiteral("999"));
        QVERIFY(!r.panel->poll_timer->isActive());

        // A calibration write meanwhile keeps polling paused.
        AO2CalibrationConfigDialog* dialog = r.panel->_open_calibration_dialog();
        QVERIFY(dialog);
        dialog->write_button()->click();
        QVERIFY(!r.panel->poll_timer->isActive());

        QTRY_VERIFY(!r.panel->any_write_out());
        QTRY_VERIFY(!at_answer.isEmpty());
        const int write = int(at_answer.indexOf(QStringLiteral("6:1=800")));
        QVERIFY(write >= 0);
        QCOMPARE(at_answer.mid(write).filter(QRegularExpression(QStringLiteral("^3:(0|20)$"))), QStringList{});
        // The write shows the value it sent, then polling resumes.
        QCOMPARE(r.panel->ao_widgets[1].current_val->text(), QStringLiteral("800"));
        QCOMPARE(r.panel->ao_widgets[1].input_edit->text(), QStringLiteral("800"));
        QVERIFY(r.panel->poll_timer->isActive());
        const int polls = r.polls();
        QTRY_VERIFY(r.polls() > polls);
    }

    // A gain the module holds as NaN shows as zero. Left as it was read, Write refuses it for
    // that cause and sends nothing; a field refused for what was typed keeps its own refusal, and
    // a typed gain in its place is written.
    void a_stored_gain_that_is_no_number_must_be_typed() {
        PanelRig r;
        r.rig.device.set_holding_registers(920, words_of(1.5) + QVector<int>{0x0000, 0x7FC0});
        r.panel->show();
        QVERIFY(QTest::qWaitForWindowExposed(r.panel.get()));
        r.attach();
        QTRY_VERIFY(r.polls() > 0);
        QTest::mouseClick(r.panel->buttons[0], Qt::LeftButton);  // "Analog Calibration"
        AO2CalibrationConfigDialog* dialog = r.panel->_calibration_dialog;
        QVERIFY(dialog);
        QCOMPARE(dialog->gain_edit(1)->text(), QStringLiteral("0.00000000"));
        r.rig.device.clear_requests();

        const auto write = [&](int ch, const QString& typed) {
            if (!typed.isEmpty()) {
                dialog->gain_edit(ch)->selectAll();
                QTest::keyClicks(dialog->gain_edit(ch), typed);
            }
            QTest::mouseClick(dialog->write_button(), Qt::LeftButton);
            return dialog->status_label()->text();
        };
        const QString stored_nan = QStringLiteral("AO2: the module's stored gain is not a number; type a gain.");
        QCOMPARE(write(1, QString()), stored_nan);
        QCOMPARE(write(0, QStringLiteral(".")), QStringLiteral("AO1: invalid gain value (max 8 decimals)."));
        QCOMPARE(write(0, QStringLiteral("1.5")), stored_nan);
        QCOMPARE(r.writes(), QStringList{});

        QCOMPARE(write(1, QStringLiteral("2")), QStringLiteral("Offset and gain written successfully."));
        const QString one_five = QStringLiteral("16:920=%1,%2").arg(words_of(1.5)[0]).arg(words_of(1.5)[1]);
        QCOMPARE(r.writes(), (QStringList{"6:900=0", "6:901=0", one_five, "16:922=0,16384"}));
    }

    void the_calibration_dialog_reads_and_calculates() {
        PanelRig r;
        r.rig.device.set_holding_registers(900, {100, 65535});
        r.rig.device.set_holding_registers(920, words_of(1.5) + words_of(-2.0));
        r.attach();
        AO2CalibrationConfigDialog* dialog = r.panel->_open_calibration_dialog();
        QVERIFY(dialog);
        QCOMPARE(dialog->offset_edit(1)->text(), QStringLiteral("-1"));
        QCOMPARE(dialog->gain_edit(0)->text(), QStringLiteral("1.50000000"));
        QCOMPARE(dialog->gain_edit(1)->text(), QStringLiteral("-2.00000000"));

        const QList<std::tuple<QString, QString, QString, QString>> calculations = {
            {"4000", "100", "0.00625000", "Gain calculated."},
            {"30000", "100", "-0.01000000", "Gain calculated."},
            {"20000", "100", "", "Cannot calculate gain: 20000 - Offset must not be zero."},
            {"", "100", "", "Please enter valid Offset and Engineering values."},
        };
        for (const auto& [offset, engineering, result, status] : calculations) {
            dialog->calc_offset_edit()->setText(offset);
            dialog->calc_engineering_edit()->setText(engineering);
            dialog->calculate_button()->click();
            QCOMPARE(dialog->calc_result_edit()->text(), result);
            QCOMPARE(dialog->status_label()->text(), status);
        }

        // A failed read at the next opening changes no field.
        r.rig.device.set_exception_for(3, 920, 923, 2);
        dialog->offset_edit(0)->setText(QStringLiteral("7"));
        dialog->hide();
        QCOMPARE(r.panel->_open_calibration_dialog(), dialog);
        QCOMPARE(dialog->status_label()->text(), QStringLiteral("Failed to read 4 register(s) at 40921."));
        QCOMPARE(dialog->offset_edit(0)->text(), QStringLiteral("7"));
    }

    // A message in a dialog's status line keeps its full time however soon it follows another:
    // "Gain calculated." and a refused Write shortly before its end once left the refusal up for
    // a blink. The first message's time is made to end at once, so no test waits it out.
    void a_status_message_keeps_its_full_time() {
        struct Case {
            const char* name;
            // Opens the dialog and shows a first message; answers the dialog's status line.
            std::function<StatusLine*(AO2Panel&)> first;
            QString first_text;
            std::function<void(AO2Panel&)> second;
            QString second_text;
        };
        const QList<Case> cases = {
            {"calibration",
             [](AO2Panel& panel) -> StatusLine* {
                 AO2CalibrationConfigDialog* dialog = panel._open_calibration_dialog();
                 if (!dialog)
                     return nullptr;
                 dialog->calculate_button()->click();
                 return dialog->status_line();
             },
             QStringLiteral("Gain calculated."),
             [](AO2Panel& panel) {
                 panel._calibration_dialog->offset_edit(1)->setText(QStringLiteral("40000"));
                 panel._calibration_dialog->write_button()->click();
             },
             QStringLiteral("Value out of int16 range.")},
            {"client mode",
             [](AO2Panel& panel) -> StatusLine* {
                 MasterModeConfigDialog* dialog = panel._open_master_mode_dialog();
                 if (!dialog)
                     return nullptr;
                 dialog->start_address_edit->setText(QStringLiteral("70000"));
                 dialog->write_button->click();
                 return dialog->status_line();
             },
             QStringLiteral("Please enter valid values."),
             [](AO2Panel& panel) {
                 panel._master_mode_dialog->start_address_edit->setText(QStringLiteral("40001"));
                 panel._master_mode_dialog->write_button->click();
             },
             QStringLiteral("Client (Master) mode written successfully.")},
        };
        for (const Case& c : cases) {
            PanelRig r;
            r.attach();
            StatusLine* line = c.first(*r.panel);
            QVERIFY2(line, c.name);
            QCOMPARE(line->label()->text(), c.first_text);
            QTimer* clear = line->clear_timer();
            QVERIFY(clear->isActive());
            clear->start(0);
            c.second(*r.panel);
            // A window in which the first message's end passes: the second stays, its own full
            // time still ahead.
            QTest::qWait(50);
            QVERIFY2(line->label()->text() == c.second_text, qPrintable(line->label()->text()));
            QVERIFY(clear->isActive());
            QCOMPARE(clear->interval(), StatusLine::CLEAR_MS);
            // Its own end empties the line.
            clear->start(0);
            QTRY_COMPARE(line->label()->text(), QString());
        }
    }

    // A long value widens both rows' value boxes at once; once it is gone they come back to the
    // floor that every ordinary value of the data type keeps, and so does a long typed value.
    void the_value_boxes_fit_the_values_shown_now() {
        PanelRig r;
        r.rig.device.set_holding_registers(0, {20000, 0});
        r.rig.device.set_holding_registers(20, words_of(-1234567.875) + words_of(3.4e38));
        r.panel->resize(900, 700);
        r.panel->show();
        r.panel->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(r.panel.get()));
        r.attach();
        const AO2Panel::ChannelWidgets& ao1 = r.panel->ao_widgets[0];
        const AO2Panel::ChannelWidgets& ao2 = r.panel->ao_widgets[1];
        QTRY_COMPARE(ao1.current_val->text(), QStringLiteral("20000"));
        const auto widths = [&] { return QList<int>{ao1.current_val->width(), ao1.input_edit->width(),
                                                    ao2.current_val->width(), ao2.input_edit->width()}; };
        const QList<int> integer_floor = widths();
        QScrollBar* sideways = r.panel->findChild<QScrollArea*>()->horizontalScrollBar();
        const int integer_scroll = sideways->maximum();

        click_in_next_modal<DataTypeDialog>(QStringLiteral("Apply"), [](DataTypeDialog* d) { d->rb_float->setChecked(true); });
        QTest::mouseClick(r.panel->buttons[1], Qt::LeftButton);  // "Data Type"
        QTRY_COMPARE(ao2.current_val->text(), QStringLiteral("339999995214436424907732413799364296704.00000000"));
        QTRY_VERIFY(ao1.current_val->width() > 3 * integer_floor[0]);
        QCOMPARE(ao2.current_val->width(), ao1.current_val->width());

        // Ordinary floats: one width for all of them, whatever their length.
        // What a label or a field needs for its text; a field draws it inside a 2 px border and
        // margin each side, and the cursor after it.
        const auto text_width = [](const auto* shown) { return shown->fontMetrics().horizontalAdvance(shown->text()); };
        QList<int> float_floor;
        for (double value : {0.0, -99999.5, 12.25}) {
            r.rig.device.set_holding_registers(20, words_of(value) + words_of(1.0));
            QTRY_COMPARE(ao1.current_val->text(), QString::number(value, 'f', 8));
            QTRY_COMPARE(ao1.input_edit->text(), QString::number(value, 'f', 8));
            if (float_floor.isEmpty())
                float_floor = widths();
            QCOMPARE(widths(), float_floor);
            QVERIFY(ao1.current_val->contentsRect().width() >= text_width(ao1.current_val));
            QVERIFY(ao1.input_edit->width() - 10 >= text_width(ao1.input_edit));
        }
        QVERIFY(float_floor[0] < 2 * integer_floor[0]);

        // Typed: the field grows with the text and comes back as it is deleted; leaving it gives
        // it back to the module's value.
        QLineEdit* typed = ao2.input_edit;
        r.panel->activateWindow();  // back from the data type dialog
        QVERIFY(QTest::qWaitForWindowActive(r.panel.get()));
        typed->setFocus();
        QTRY_VERIFY(typed->hasFocus());
        typed->selectAll();
        QTest::keyClicks(typed, QStringLiteral("123456789012345678901234567890.5"));
        QVERIFY(typed->width() > 2 * float_floor[1]);
        QCOMPARE(ao1.input_edit->width(), typed->width());
        QVERIFY(typed->width() - 10 >= text_width(typed));
        for (int i = 0; i < 25; ++i)
            QTest::keyClick(typed, Qt::Key_Backspace);
        QCOMPARE(widths(), float_floor);
        ao1.input_edit->setFocus();
        QTRY_COMPARE(typed->text(), QStringLiteral("1.00000000"));

        // Back to integer: the rows are as narrow as before the long values came.
        r.rig.device.set_holding_registers(20, words_of(-1234567.875) + words_of(3.4e38));
        QTRY_VERIFY(ao1.current_val->width() > 3 * integer_floor[0]);
        click_in_next_modal<DataTypeDialog>(QStringLiteral("Apply"), [](DataTypeDialog* d) { d->rb_int->setChecked(true); });
        QTest::mouseClick(r.panel->buttons[1], Qt::LeftButton);
        QTRY_COMPARE(ao1.input_edit->text(), QStringLiteral("20000"));
        QTRY_COMPARE(ao2.input_edit->text(), QStringLiteral("0"));
        QTRY_COMPARE(widths(), integer_floor);
        QTRY_COMPARE(sideways->maximum(), integer_scroll);
    }

    void a_refused_write_takes_the_panel_down() {
        ScanRig rig(AO2Panel::MODULE_UID);
        rig.device.set_holding_registers(0, {10, 20});
        QVERIFY(rig.connect_and_scan());
        auto* panel = rig.shown<AO2Panel>();
        QVERIFY(panel);
        QTRY_COMPARE(panel->ao_widgets[1].current_val->text(), QStringLiteral("20"));

        // A refused write: comm-down at once, the written channel marked apart.
        rig.device.set_exception_for(6, 0, 0, 4);
        QSignalSpy lost(panel, &ModulePanel::comm_lost);
        panel->ao_widgets[0].input_edit->setText(QStringLiteral("5"));
        panel->ao_widgets[0].write_btn->click();
        QTRY_VERIFY(panel->comm_down());
        QCOMPARE(lost.value(0).value(0).toString(), QStringLiteral("Write failed for channel 1"));
        QTRY_COMPARE(panel->ao_widgets[0].status->text(), QStringLiteral("WRITE ERR"));
        QCOMPARE(panel->ao_widgets[1].status->text(), QStringLiteral("TIME-OUT"));
        QTRY_VERIFY(rig.window->_comm_lost_state);
    }

    void a_pair_left_by_a_slow_detach_is_replaced() {
        PanelRig r;
        r.attach();
        QTRY_VERIFY(r.polls() > 0);
        // A slow answer, never a time-out, however little CPU the device's thread gets.
        r.rig.client->set_timeout(10.0);
        constexpr int SLOW_ANSWER_MS = 3000;
        r.rig.device.set_delay_ms(SLOW_ANSWER_MS);
        const int before = r.polls();
        QTRY_VERIFY(r.polls() > before);
        const QPointer<QThread> old_thread = r.panel->_thread();  // a new thread may take a deleted one's address
        r.panel->detach_client();
        QVERIFY(!r.panel->_thread());

        r.rig.device.set_delay_ms(0);
        r.rig.device.set_holding_registers(0, {42, 43});
        r.attach();
        QVERIFY(r.panel->_thread() && r.panel->_thread() != old_thread.data());
        // The new pair's first poll waits for the link until the old pair's slow answer is in.
        QTRY_COMPARE_WITH_TIMEOUT(r.panel->ao_widgets[0].current_val->text(), QStringLiteral("42"),
                                  SLOW_ANSWER_MS + ORDINARY_WAIT_MS);
    }

    // What the user types into a channel while its write is out stays through that write's
    // answer and the reads after it, even the very text that was sent; a field left alone since
    // the send shows the value written and follows the module again. A second write sent
    // meanwhile holds the field until its own answer.
    void typing_while_a_write_is_out_stays() {
        struct Case {
            const char* name;
            QString typed;       // typed while the first write is out; empty: nothing
            bool written;        // and written too (Enter), its answer held in turn
            QString at_answer;   // the field once the first write was taken
            QString after_read;  // the field once the module shows another value
        };
        const QList<Case> cases = {
            {"left alone", QString(), false, "1.50000000", "3.00000000"},
            {"typed again", "2.25", false, "2.25", "2.25"},
            {"typed the same again", "1.5", false, "1.5", "1.5"},
            {"written again", "2.25", true, "2.25", "3.00000000"},
        };
        const auto float_write = [](double value) {
            return [words = words_of(value)](const ModbusRequestInfo& request) {
                return request.function == 16 && request.address == 20 && request.values == words;
            };
        };
        for (const Case& c : cases) {
            PanelRig r;
            choose_data_type(*r.panel, true);
            r.attach();
            const AO2Panel::ChannelWidgets& ao1 = r.panel->ao_widgets[0];
            QLineEdit* edit = ao1.input_edit;
            QTRY_COMPARE(edit->text(), QStringLiteral("0.00000000"));
            const auto enter = [edit](const QString& text) {
                edit->selectAll();
                QTest::keyClicks(edit, text);
                QTest::keyClick(edit, Qt::Key_Return);
            };

            if (c.written) {
                // Both sent before any answer is delivered; the second one's answer is held.
                r.rig.device.hold_next_answer(float_write(2.25));
                enter(QStringLiteral("1.5"));
                enter(c.typed);
            } else {
                r.rig.device.hold_next_answer(float_write(1.5));
                enter(QStringLiteral("1.5"));
                QTRY_VERIFY(r.rig.device.holding());
                if (!c.typed.isEmpty()) {
                    edit->selectAll();
                    QTest::keyClicks(edit, c.typed);
                }
                r.rig.device.release_held();
            }
            QTRY_COMPARE(ao1.current_val->text(), QStringLiteral("1.50000000"));
            QVERIFY2(edit->text() == c.at_answer, qPrintable(QStringLiteral("%1: %2").arg(c.name, edit->text())));
            if (c.written) {
                QVERIFY(r.panel->any_write_out());
                QTRY_VERIFY(r.rig.device.holding());
                r.rig.device.release_held();
                QTRY_COMPARE(ao1.current_val->text(), QStringLiteral("2.25000000"));
                QCOMPARE(edit->text(), QStringLiteral("2.25000000"));
            }

            r.rig.device.set_holding_registers(20, words_of(3.0));
            QTRY_COMPARE(ao1.current_val->text(), QStringLiteral("3.00000000"));
            QVERIFY2(edit->text() == c.after_read, qPrintable(QStringLiteral("%1: %2").arg(c.name, edit->text())));
        }
    }

    // The field the main window focuses when the panel opens follows the module until the user
    // types in it: an Enter on it never drives the output to a value the user did not give.
    void an_untouched_focused_field_follows_the_module() {
        ScanRig rig(AO2Panel::MODULE_UID);
        rig.device.set_holding_registers(0, {12000, 300});
        rig.window->show();
        QVERIFY(QTest::qWaitForWindowActive(rig.window.get()));
        QVERIFY(rig.connect_and_scan());
        auto* panel = rig.shown<AO2Panel>();
        QVERIFY(panel);
        QLineEdit* ao1 = panel->ao_widgets[0].input_edit;
        QTRY_VERIFY(ao1->hasFocus());
        const auto ao1_writes = [&] { return rig.device.count_requests(6, 0) + rig.device.count_requests(16, 0); };
        // The work barrier over AO1's writes: whatever an Enter queued has reached the device.
        const auto drain = [&] { QVERIFY(settle(*panel, ao1_writes)); };

        QTest::keyClick(ao1, Qt::Key_Return);
        QTRY_COMPARE(ao1->text(), QStringLiteral("12000"));
        QTest::keyClick(ao1, Qt::Key_Enter);
        drain();
        QCOMPARE(ao1_writes(), 0);
        // Still focused and untouched: a new value of the module shows.
        rig.device.set_holding_registers(0, {12500});
        QTRY_COMPARE(ao1->text(), QStringLiteral("12500"));

        // Typed: the field keeps the user's text against the polls, and Enter writes it.
        ao1->selectAll();
        QTest::keyClicks(ao1, QStringLiteral("700"));
        rig.device.set_holding_registers(0, {13000});
        QTRY_COMPARE(panel->ao_widgets[0].current_val->text(), QStringLiteral("13000"));
        QCOMPARE(ao1->text(), QStringLiteral("700"));
        QTest::keyClick(ao1, Qt::Key_Return);
        drain();
        QCOMPARE(ao1_writes(), 1);
        QCOMPARE(rig.device.holding_registers(0, 1), QVector<int>{700});
        // Written: it follows the module again.
        rig.device.set_holding_registers(0, {900});
        QTRY_COMPARE(ao1->text(), QStringLiteral("900"));

        // Typed, then left without writing: the module's value comes back.
        QTest::keyClicks(ao1, QStringLiteral("5"));
        panel->ao_widgets[1].input_edit->setFocus();
        QTRY_COMPARE(ao1->text(), QStringLiteral("900"));
        drain();
        QCOMPARE(ao1_writes(), 1);
    }
};

QTEST_MAIN(Test2aoPanel)
#include "test_2ao_panel.moc"
