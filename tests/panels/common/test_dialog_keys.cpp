// Keys in the configuration dialogs of the real panels over a fake module: Enter never writes,
// a typed value stays until it is written or the user reads again, a disabled button looks
// disabled under the program's own look, the keyboard is drawn wherever it is, and a key typed
// after a Write goes only where the user was.

#include "panels/common/features/panel_cm_multifuction_ai_dialogs.h"
#include "panels/common/features/panel_cm_multifuction_delay.h"
#include "panels/common/framework/theme.h"
#include "panels/special/panel_qex_tal1.h"
#include "tests/panels/common/dialog_rig.h"
#include "tests/support/function_codes.h"
#include "tests/support/modal_driver.h"

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QTimer>
#include <QtTest>
#include <functional>

namespace {

constexpr int ON_BASE = 400;
constexpr int OFF_BASE = 450;
// What the buttons that open a panel's delay dialog and its alarm editor say.
const QString DELAY_OPENER = QStringLiteral("On/Off Delay");
const QString ALARM_OPENER = QStringLiteral("Alarm Config");

// The host side of an open delay dialog, for a read the panel makes on its own.
DelaySource* delay_source_of(ModulePanel& panel) {
    for (QObject* child : panel.findChildren<QObject*>()) {
        if (auto* source = dynamic_cast<DelaySource*>(child))
            return source;
    }
    return dynamic_cast<DelaySource*>(&panel);
}

// What the dialog's window draws at the control now.
QImage drawn_at(QWidget* control) {
    QWidget* window = control->window();
    return window->grab(QRect(control->mapTo(window, QPoint(0, 0)), control->size()))
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// Whether two images of a widget differ at its edge: its outer two pixels, where no text
// cursor blinks.
bool edges_differ(const QImage& a, const QImage& b) {
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const bool edge = x < 2 || y < 2 || x >= a.width() - 2 || y >= a.height() - 2;
            if (edge && a.pixel(x, y) != b.pixel(x, y))
                return true;
        }
    }
    return false;
}

// True when the control is drawn otherwise at its edge with the keyboard than with the keyboard
// on the dialog itself. The control has the keyboard again afterwards.
bool drawn_with_keyboard(QWidget* control) {
    const QImage with = drawn_at(control);
    control->window()->setFocus(Qt::OtherFocusReason);
    const QImage without = drawn_at(control);
    control->setFocus(Qt::OtherFocusReason);
    return edges_differ(with, without);
}

// What every field and choice of the dialog shows.
QStringList shown_values(const QWidget& dialog) {
    QStringList values;
    for (const QLineEdit* edit : dialog.findChildren<QLineEdit*>())
        values << edit->text();
    for (const QComboBox* combo : dialog.findChildren<QComboBox*>())
        values << combo->currentText();
    return values;
}

// The configuration dialog of the panel on screen, shown or run modally.
ConfigDialog* dialog_up(ModulePanel& panel) {
    if (auto* modal = qobject_cast<ConfigDialog*>(QApplication::activeModalWidget()))
        return modal;
    for (ConfigDialog* dialog : panel.findChildren<ConfigDialog*>()) {
        if (dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

// Opens a dialog by the panel's button, whether the button shows it or runs it modally, and
// runs `check` on it once it has the keyboard; then puts it away. False when none opened and
// had the keyboard.
bool with_dialog_open(const DialogRig& rig, const QString& opener, const std::function<void(ConfigDialog*)>& check) {
    QPushButton* button = rig.button(opener);
    if (!button)
        return false;
    bool done = false;
    bool checked = false;
    // Polls inside the modal loop of a dialog the button runs, or after the click that shows one.
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        ConfigDialog* dialog = dialog_up(*rig.panel);
        if (!dialog)
            return;
        poll.stop();
        checked = QTest::qWaitForWindowActive(dialog);
        if (checked)
            check(dialog);
        dialog->reject();
        done = true;
    });
    poll.start();
    button->click();
    return QTest::qWaitFor([&done] { return done; }, ORDINARY_WAIT_MS) && checked;
}

}  // namespace

class TestDialogKeys : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { apply_soft_light_palette(*qApp); }

    // Every kind whose panel opens a delay dialog.
    void delay_dialogs_write_only_by_a_click_data() { add_registry_rows(rows_with_button(DELAY_OPENER)); }
    void delay_dialogs_write_only_by_a_click() {
        QFETCH(QString, key);
        DialogRig rig(key);
        for (int ch = 0; ch < 24; ++ch) {
            rig.device.set_holding_registers(ON_BASE + ch, {10 + ch});
            rig.device.set_holding_registers(OFF_BASE + ch, {50 + ch});
        }
        QVERIFY(rig.attach());
        AlarmDelayDialog* dialog = rig.open<AlarmDelayDialog>(DELAY_OPENER);
        QVERIFY(dialog);
        QTRY_COMPARE(dialog->off_edit(1)->text(), QStringLiteral("51"));
        QVERIFY(rig.writes_settled());
        QCOMPARE(rig.writes(), 0);

        // Enter in an untouched field, then in the same field edited: no row is written.
        QLineEdit* field = dialog->off_edit(1);
        press_enter(field);
        press_enter(dialog->on_edit(0));
        type_into(field, QStringLiteral("999"));
        press_enter(field);
        QVERIFY(rig.writes_settled());
        QCOMPARE(rig.writes(), 0);
        QCOMPARE(field->text(), QStringLiteral("999"));

        // A read the panel makes after the focus moved on leaves the typed value as it is.
        dialog->on_edit(0)->setFocus();
        const int reads = rig.device.count_requests(FC_READ_HOLDING, OFF_BASE);
        delay_source_of(*rig.panel)->request_alarm_delay_refresh();
        QTRY_VERIFY(rig.device.count_requests(FC_READ_HOLDING, OFF_BASE) > reads);
        QVERIFY(settle(*rig.panel, rig.device));
        QCOMPARE(field->text(), QStringLiteral("999"));
        QCOMPARE(dialog->off_edit(0)->text(), QStringLiteral("50"));

        // Write All sends it, with every untouched pair as read.
        QTest::mouseClick(dialog->write_button(), Qt::LeftButton);
        QVERIFY(rig.writes_settled());
        const int rows = dialog->row_count();
        QCOMPARE(rig.device.holding_registers(OFF_BASE + 1, 1), QVector<int>{999});
        QCOMPARE(rig.device.holding_registers(OFF_BASE, 1), QVector<int>{50});
        QCOMPARE(rig.device.holding_registers(ON_BASE + rows - 1, 1), QVector<int>{10 + rows - 1});

        // "Read Once" asks for the module's values: they replace what was typed.
        rig.device.set_holding_registers(OFF_BASE + 1, {77});
        type_into(field, QStringLiteral("5"));
        QPushButton* read_once = nullptr;
        for (QPushButton* b : dialog->findChildren<QPushButton*>())
            read_once = b->text() == QStringLiteral("Read Once") ? b : read_once;
        QVERIFY(read_once);
        QTest::mouseClick(read_once, Qt::LeftButton);
        QTRY_COMPARE(field->text(), QStringLiteral("77"));
    }

    void a_disabled_write_all_looks_disabled() {
        DialogRig rig(QStringLiteral("DO8"));
        QVERIFY(rig.attach());
        AlarmDelayDialog* dialog = rig.open<AlarmDelayDialog>(DELAY_OPENER);
        QVERIFY(dialog);
        QVERIFY(looks_disabled_when_disabled(dialog->write_button()));
        QVERIFY(looks_disabled_when_disabled(dialog->row_write_button(0)));
    }

    // Enter on the sensor-type dialog as it opened neither applies it nor writes the type back;
    // only the button does.
    void enter_on_the_sensor_dialog_writes_nothing() {
        DialogRig rig(QStringLiteral("QEX_TAL1"));
        rig.device.set_holding_registers(0, {1});
        // The panel learns the module's sensor type from its polls.
        QVERIFY(rig.attach(100));
        auto* qex = static_cast<QexTal1Panel*>(rig.panel.get());
        QTRY_COMPARE(qex->current_sensor_type, 1);
        QVERIFY(rig.writes_settled());
        bool stayed_open = false;
        when_modal_shown<SensorConfigDialog>([&](SensorConfigDialog* dialog) {
            press_enter(dialog->type_combo);
            stayed_open = dialog->isVisible() && dialog->result() == QDialog::Rejected;
            dialog->reject();
        });
        rig.button(QStringLiteral("Sensor Config"))->click();
        QVERIFY(stayed_open);
        QVERIFY(rig.writes_settled());
        QCOMPARE(rig.writes(), 0);

        when_modal_shown<SensorConfigDialog>([](SensorConfigDialog* dialog) {
            dialog->type_combo->setCurrentIndex(2);
            QTest::keyClick(dialog->apply_button, Qt::Key_Space);
        });
        rig.button(QStringLiteral("Sensor Config"))->click();
        QTRY_COMPARE(rig.writes(), 1);
        QCOMPARE(rig.device.holding_registers(0, 1), QVector<int>{2});
    }

    // Each kind of configuration dialog, opened by its panel's button: the control the keyboard
    // is in as it opens, and every control given the keyboard, is drawn with it.
    void the_keyboard_is_drawn_where_it_is_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("opener");
        const QList<std::pair<const char*, const char*>> dialogs{
            {"CH4_20MA", "Analog Calibration"},
            {"AO2", "Analog Calibration"},
            {"CH4_20MA", "Alarm Config"},
            {"DO8", "On/Off Delay"},
            {"CH4_20MA", "AI Latched Alarm"},
            {"CH4_20MA", "Data Type"},
            {"DI8", "X1 Mode"},
            {"DI8", "Latch Input"},
            {"DI8", "Production Counter Reset"},
            {"CH8_20MA", "Master"},
            {"DO8", "Baud Rate"},
            {"QEX_TAL1", "Sensor Config"},
        };
        for (const auto& [key, opener] : dialogs)
            QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(key, opener))) << key << opener;
    }
    void the_keyboard_is_drawn_where_it_is() {
        QFETCH(QString, key);
        QFETCH(QString, opener);
        DialogRig rig(key);
        QVERIFY(rig.attach());
        QVERIFY(with_dialog_open(rig, opener, [](ConfigDialog* dialog) {
            QWidget* opening = QApplication::focusWidget();
            QVERIFY(dialog->isAncestorOf(opening));
            QVERIFY2(drawn_with_keyboard(opening), opening->metaObject()->className());
            for (QWidget* control : dialog->findChildren<QWidget*>()) {
                if ((control->focusPolicy() & Qt::TabFocus) && control->isVisible() && control->isEnabled()) {
                    control->setFocus(Qt::OtherFocusReason);
                    QVERIFY2(drawn_with_keyboard(control), control->metaObject()->className());
                }
            }
        }));
    }

    // A key typed at once after the alarm editor's Write goes where the user was: back in the
    // Mode the user chose, drawn there; and when the user touched no control (Write clicked as
    // the editor opened, the keyboard where Qt put it: AI1's Mode, or Read Once while the rows
    // waited for the module's values), into no control, so nothing changes.
    void a_key_after_an_alarm_write_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("touched");
        for (const ModuleRow& row : MODULE_REGISTRY) {
            if (!rows_with_button(ALARM_OPENER)(row))
                continue;
            QTest::newRow(qPrintable(row.key + QStringLiteral(": untouched"))) << row.key << false;
            QTest::newRow(qPrintable(row.key + QStringLiteral(": AI1 Mode chosen"))) << row.key << true;
        }
    }
    void a_key_after_an_alarm_write() {
        QFETCH(QString, key);
        QFETCH(bool, touched);
        DialogRig rig(key);
        QVERIFY(rig.attach());
        auto* dialog = rig.open<AlarmConfigDialog>(ALARM_OPENER);
        QVERIFY(dialog);
        QVERIFY(settle(*rig.panel, rig.device));
        QTRY_VERIFY(dialog->write_button()->isEnabled());
        QComboBox* mode = dialog->mode_combo(0);
        if (touched) {
            mode->setFocus();
            QTest::keyClick(mode, Qt::Key_Down);
        }
        const QStringList shown = shown_values(*dialog);
        rig.device.hold_next_answer([](const ModbusRequestInfo& r) { return is_write(r.function); });
        QTest::mouseClick(dialog->write_button(), Qt::LeftButton);
        QVERIFY(!dialog->write_button()->isEnabled());
        if (touched) {
            QCOMPARE(QApplication::focusWidget(), mode);
            QVERIFY(drawn_with_keyboard(mode));
        } else {
            QCOMPARE(QApplication::focusWidget(), dialog);
        }
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("3"));
        QCOMPARE(mode->currentData().toInt(), touched ? 3 : 0);
        if (!touched) {
            QCOMPARE(shown_values(*dialog), shown);
            // The keyboard on the dialog itself is drawn nowhere: the dialog's edge looks as it
            // does with the keyboard in a control.
            const QImage on_no_control = drawn_at(dialog);
            mode->setFocus();
            QVERIFY(!edges_differ(drawn_at(dialog), on_no_control));
        }
        QTRY_VERIFY(rig.device.holding());
        rig.device.release_held();
        QTRY_VERIFY(dialog->write_button()->isEnabled());
        QVERIFY(settle(*rig.panel, rig.device));
    }
};

QTEST_MAIN(TestDialogKeys)
#include "test_dialog_keys.moc"
