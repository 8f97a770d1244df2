// The life of a Write in the dialog that sent it, on every kind whose panel has such a dialog:
// where the keys go while the Write waits, who hears its end first, and what a write cut short
// says. The kinds come from the panels' own buttons.

#include "panels/common/features/panel_cm_multifuction_ai.h"
#include "panels/common/features/panel_cm_multifuction_ai_dialogs.h"
#include "panels/common/features/panel_cm_multifuction_delay.h"
#include "panels/common/features/panel_cm_multifuction_di.h"
#include "tests/panels/common/dialog_rig.h"
#include "tests/support/function_codes.h"
#include "tests/support/wait_limit.h"
#include "tests/support/worker_hold.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

namespace {

const QString CALIBRATION_OPENER = QStringLiteral("Analog Calibration");
const QString ALARM_OPENER = QStringLiteral("Alarm Config");
const QString DELAY_OPENER = QStringLiteral("On/Off Delay");

// A dialog whose Write waits while its write is out: the field a user types into and the
// button that sends it.
struct WaitingWrite {
    QPointer<QDialog> dialog;
    QLineEdit* field = nullptr;
    QPushButton* write = nullptr;
};

// The writing dialogs, by the button that opens them and what each sends from.
struct DialogKind {
    const char* name;
    QString opener;
    // The panel's form of the dialog is the one whose Write waits.
    bool (*waits)(ModulePanel&);
    WaitingWrite (*open)(DialogRig&);
};

bool is_analog(ModulePanel& panel) {
    return dynamic_cast<AiHost*>(&panel) != nullptr;
}

// The panel's delay dialog has a Write on each row.
bool has_row_writes(ModulePanel& panel) {
    for (QObject* child : panel.findChildren<QObject*>()) {
        if (auto* source = dynamic_cast<DelaySource*>(child))
            return source->delay_dialog_settings().delay_individual_write && source->has_request_alarm_delay_write_single();
    }
    return false;
}

const QList<DialogKind>& dialog_kinds() {
    static const QList<DialogKind> kinds{
        {"calibration", CALIBRATION_OPENER, is_analog,
         [](DialogRig& rig) {
             auto* d = rig.open<CalibrationConfigDialog>(CALIBRATION_OPENER);
             return d ? WaitingWrite{d, d->offset_edit(0), d->write_button()} : WaitingWrite{};
         }},
        {"alarm editor", ALARM_OPENER, [](ModulePanel&) { return true; },
         [](DialogRig& rig) {
             auto* d = rig.open<AlarmConfigDialog>(ALARM_OPENER);
             return d ? WaitingWrite{d, d->min_edit(0), d->write_button()} : WaitingWrite{};
         }},
        {"delays", DELAY_OPENER, [](ModulePanel&) { return true; },
         [](DialogRig& rig) {
             auto* d = rig.open<AlarmDelayDialog>(DELAY_OPENER);
             return d ? WaitingWrite{d, d->on_edit(0), d->write_button()} : WaitingWrite{};
         }},
        {"delay row", DELAY_OPENER, has_row_writes,
         [](DialogRig& rig) {
             auto* d = rig.open<AlarmDelayDialog>(DELAY_OPENER);
             return d ? WaitingWrite{d, d->on_edit(1), d->row_write_button(1)} : WaitingWrite{};
         }},
    };
    return kinds;
}

// The writing dialogs again, with the field the user was in the control after the Write in
// the keyboard's order: the very control Qt gives the keyboard to, its text all selected, as the
// Write is disabled.
const QList<DialogKind>& dialog_kinds_and_next_fields() {
    static const QList<DialogKind> kinds =
        dialog_kinds() + QList<DialogKind>{
                             {"calibration, the calculator's Offset after Write", CALIBRATION_OPENER, is_analog,
                              [](DialogRig& rig) {
                                  auto* d = rig.open<CalibrationConfigDialog>(CALIBRATION_OPENER);
                                  return d ? WaitingWrite{d, d->calc_offset_edit(), d->write_button()} : WaitingWrite{};
                              }},
                             {"delay row, the next row's On", DELAY_OPENER, has_row_writes,
                              [](DialogRig& rig) {
                                  auto* d = rig.open<AlarmDelayDialog>(DELAY_OPENER);
                                  return d ? WaitingWrite{d, d->on_edit(1), d->row_write_button(0)} : WaitingWrite{};
                              }},
                         };
    return kinds;
}

// One row per kind of panel and writing dialog of `kinds` it has; `with_calibration` false
// leaves out the calibration dialog, which shows its own end in its status line.
void add_dialog_rows(bool with_calibration = true, const QList<DialogKind>& kinds = dialog_kinds()) {
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("dialog");
    for (const ModuleRow& row : MODULE_REGISTRY) {
        for (int i = 0; i < kinds.size(); ++i) {
            const DialogKind& kind = kinds[i];
            if (!with_calibration && kind.opener == CALIBRATION_OPENER)
                continue;
            if (row_panel_has(row, [&](ModulePanel& panel) {
                    return button_with_text(panel, kind.opener) && kind.waits(panel);
                }))
                QTest::newRow(qPrintable(row.key + QStringLiteral(": ") + QLatin1String(kind.name))) << row.key << i;
        }
    }
}

// The rig of a row, its dialog open with the module's values in.
struct Opened {
    explicit Opened(const QString& key, int kind, const QList<DialogKind>& kinds = dialog_kinds(),
                    double link_s = DEVICE_LINK_TIMEOUT_S)
        : rig(key, link_s) {
        if (!rig.attach())
            return;
        write = kinds[kind].open(rig);
        if (write.dialog)
            ready = settle(*rig.panel, rig.device) && write.write->isEnabled();
    }
    void hold_the_write() {
        rig.device.hold_next_answer([](const ModbusRequestInfo& r) { return is_write(r.function); });
    }

    DialogRig rig;
    WaitingWrite write;
    bool ready = false;
    // The writes that had reached the module when the write was cut short.
    int written_at_cut = 0;
};

// Types into the open dialog's field, sends its Write, and cuts the write short with `cut` once it
// is on the wire: the dialog says it was interrupted (its status line, else its source's box at
// the next event, no modal loop inside the cut), and where the dialog stays, its Write is free
// with what the user typed in the field. Notes the writes that reached the module by the cut.
void cut_short(Opened& o, const std::function<bool()>& cut) {
    type_into(o.write.field, QStringLiteral("7"));
    QTest::mouseClick(o.write.write, Qt::LeftButton);
    o.rig.boxes.boxes.clear();
    auto* calibration = qobject_cast<CalibrationConfigDialog*>(o.write.dialog.data());
    QPointer<QLineEdit> field = o.write.field;
    QPointer<QPushButton> write = o.write.write;
    QVERIFY2(cut(), "the write never reached the module");
    o.written_at_cut = o.rig.writes();
    if (calibration) {
        QCOMPARE(calibration->status_label()->text(), WRITE_INTERRUPTED_TEXT);
    } else {
        QVERIFY(o.rig.boxes.lines().isEmpty());
        QTRY_COMPARE(o.rig.boxes.lines(), QStringList{QStringLiteral("Write | ") + WRITE_INTERRUPTED_TEXT});
    }
    if (write) {
        QVERIFY(write->isEnabled());
        QCOMPARE(field->text(), QStringLiteral("7"));
    }
}

}  // namespace

class TestWriteLife : public QObject {
    Q_OBJECT
private slots:
    // The Write is disabled while its write is out; the keyboard stays in the field the user
    // was in, its cursor where the user left it and nothing selected, and a key typed at once
    // goes on there.
    void the_keys_stay_where_the_user_was_data() { add_dialog_rows(true, dialog_kinds_and_next_fields()); }
    void the_keys_stay_where_the_user_was() {
        QFETCH(QString, key);
        QFETCH(int, dialog);
        Opened o(key, dialog, dialog_kinds_and_next_fields());
        QVERIFY(o.ready);
        o.hold_the_write();
        type_into(o.write.field, QStringLiteral("56"));
        QTest::keyClick(o.write.field, Qt::Key_Left);
        QTest::mouseClick(o.write.write, Qt::LeftButton);
        QVERIFY(!o.write.write->isEnabled());
        QCOMPARE(QApplication::focusWidget(), o.write.field);
        QVERIFY(!o.write.field->hasSelectedText());
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("1"));
        QCOMPARE(o.write.field->text(), QStringLiteral("516"));
        QTRY_VERIFY(o.rig.device.holding());
        o.rig.device.release_held();
        QTRY_VERIFY(o.write.write->isEnabled());
        QVERIFY(settle(*o.rig.panel, o.rig.device));
    }

    // The sending dialog takes its write's end before any box of its panel opens: behind the
    // box the refused write has freed its Write already.
    void the_dialog_hears_before_any_box_data() { add_dialog_rows(false); }
    void the_dialog_hears_before_any_box() {
        QFETCH(QString, key);
        QFETCH(int, dialog);
        Opened o(key, dialog);
        QVERIFY(o.ready);
        QList<bool> write_free_at_box;
        MessageBoxService::set_test_hook([&](const MessageBoxService::Record&) {
            write_free_at_box << o.write.write->isEnabled();
            return 0;
        });
        o.rig.device.set_exception_for(FC_WRITE_REGISTER, 0, 65535, 2);
        o.rig.device.set_exception_for(FC_WRITE_REGISTERS, 0, 65535, 2);
        QTest::mouseClick(o.write.write, Qt::LeftButton);
        QTRY_VERIFY(!write_free_at_box.isEmpty());
        QCOMPARE(write_free_at_box, QList<bool>{true});
        QVERIFY(settle(*o.rig.panel, o.rig.device));
    }

    // A write cut short by a new attach (a Scan's, a Retry's) says so in the dialog that sent it,
    // what the user typed stays with the Write free again, and what the dialog says is what the
    // wire did: nothing of the write goes out after the cut, on a kind whose worker serves the
    // next attach as on one whose worker goes. The link outwaits the held answer, so only the
    // cut can end the write.
    void a_write_cut_short_says_so_data() { add_dialog_rows(); }
    void a_write_cut_short_says_so() {
        QFETCH(QString, key);
        QFETCH(int, dialog);
        Opened o(key, dialog, dialog_kinds(), HOLDING_LINK_S);
        QVERIFY(o.ready);
        o.hold_the_write();
        cut_short(o, [&o] {
            if (!QTest::qWaitFor([&o] { return o.rig.device.holding(); }, ORDINARY_WAIT_MS))
                return false;
            o.rig.panel->attach_client(o.rig.client, 1, QStringLiteral("Modbus TCP"), 600000);
            return true;
        });
        o.rig.device.release_held();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(o.rig.writes_settled());
        QCOMPARE(o.rig.writes(), o.written_at_cut);
        QVERIFY(settle(*o.rig.panel, o.rig.device));
    }

    // A Disconnect stops the worker and waits for it before its pair goes: the group that the
    // stop ended answers failed only because of that stop, so the write is called interrupted,
    // not refused at a register that was never sent. The module answers while the Disconnect
    // waits.
    void a_write_cut_by_a_disconnect_says_so_data() { add_dialog_rows(); }
    void a_write_cut_by_a_disconnect_says_so() {
        QFETCH(QString, key);
        QFETCH(int, dialog);
        Opened o(key, dialog, dialog_kinds(), HOLDING_LINK_S);
        QVERIFY(o.ready);
        o.rig.device.set_delay_ms(300);
        cut_short(o, [&o] {
            if (!QTest::qWaitFor([&o] { return o.rig.writes() > 0; }, ORDINARY_WAIT_MS))
                return false;
            // As the main window's Disconnect does: every worker stopped first, then the detach.
            o.rig.panel->shutdown_worker_fast(ORDINARY_WAIT_MS);
            o.rig.panel->detach_client();
            return true;
        });
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(o.rig.writes(), o.written_at_cut);
    }
    // The writes sent from a panel's own source, no dialog waiting on them, say the same in the
    // source's box: the latched-input and alarm-counter resets and a DI mode.
    void a_source_write_cut_short_says_so_data() {
        using Send = std::function<void(ModulePanel&)>;
        QTest::addColumn<QString>("key");
        QTest::addColumn<Send>("send");
        const auto di = [](ModulePanel& p) { return p.findChild<digital_input_panel*>(); };
        QTest::newRow("DI8: latched-input reset")
            << QStringLiteral("DI8") << Send([di](ModulePanel& p) { di(p)->request_latch_reset(0); });
        QTest::newRow("DI8: X1 mode")
            << QStringLiteral("DI8") << Send([di](ModulePanel& p) { di(p)->request_di_mode_write(1, 1); });
        QTest::newRow("CH4_20MA: alarm counter reset")
            << QStringLiteral("CH4_20MA") << Send([](ModulePanel& p) {
                   p.findChild<analog_input_panel*>()->request_ai_alarm_counter_reset(0);
               });
    }
    void a_source_write_cut_short_says_so() {
        QFETCH(QString, key);
        QFETCH(std::function<void(ModulePanel&)>, send);
        DialogRig rig(key);
        QVERIFY(rig.attach());
        rig.device.hold_next_answer([](const ModbusRequestInfo& r) { return is_write(r.function); });
        send(*rig.panel);
        QTRY_VERIFY(rig.device.holding());
        rig.boxes.boxes.clear();
        rig.panel->attach_client(rig.client, 1, QStringLiteral("Modbus TCP"), 600000);
        QTRY_COMPARE(rig.boxes.lines(), QStringList{QStringLiteral("Write | ") + WRITE_INTERRUPTED_TEXT});
        rig.device.release_held();
        QVERIFY(settle(*rig.panel, rig.device));
    }

    // The production-counter reset answers nothing by design: a detach while it is on its way
    // is no write cut short, and says nothing.
    void a_counter_reset_cut_short_stays_silent() {
        DialogRig rig(QStringLiteral("DI8"));
        QVERIFY(rig.attach());
        auto* feature = rig.panel->findChild<digital_input_panel*>();
        QVERIFY(feature);
        rig.device.hold_next_answer([](const ModbusRequestInfo& r) { return is_write(r.function); });
        feature->_do_reset_single_counter(1);
        QTRY_VERIFY(rig.device.holding());
        rig.panel->detach_client();
        rig.device.release_held();
        QVERIFY(rig.writes_settled());
        QVERIFY(rig.boxes.lines().isEmpty());
    }

    // The alarm editor's own read, lost to a new attach, says so at once: the pair's book ends
    // it, with nothing in the panel's attach for it.
    void a_read_lost_to_a_new_attach_says_so() {
        DialogRig rig(QStringLiteral("CH4_20MA"));
        QVERIFY(rig.attach());
        // The dialog's read waits unsent behind the held worker, its time-out not begun.
        auto hold = std::make_unique<WorkerHold>(rig.panel->worker_thread());
        QVERIFY(hold->entered());
        auto* dialog = rig.open<AlarmConfigDialog>(ALARM_OPENER);
        QVERIFY(dialog);
        QVERIFY(dialog->read_note()->text().startsWith(QStringLiteral("Reading")));
        QTimer::singleShot(0, dialog, [&hold] { hold.reset(); });
        rig.panel->attach_client(rig.client, 1, QStringLiteral("Modbus TCP"), 600000);
        QVERIFY(dialog->read_note()->text().startsWith(QStringLiteral("Could not read")));
        QTRY_VERIFY(dialog->write_button()->isEnabled());
        QVERIFY(settle(*rig.panel, rig.device));
    }
};

QTEST_MAIN(TestWriteLife)
#include "test_write_life.moc"
