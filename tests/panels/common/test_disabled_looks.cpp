// Every style sheet that styles buttons, each through a real button of the window, dialog or
// panel that sets it: a disabled button is drawn in other colours than the same button enabled.
// And the buttons that switch all outputs are disabled exactly while they cannot act.

#include "app/Perlix.h"
#include "panels/common/screen_pieces/device_settings_dialog.h"
#include "panels/common/screen_pieces/output_buttons.h"
#include "panels/common/features/panel_cm_multifuction_ai_dialogs.h"
#include "panels/common/features/panel_cm_multifuction_delay.h"
#include "panels/common/framework/theme.h"
#include "panels/common/framework/ui_lookup.h"
#include "panels/digital_output/panel_8do.h"
#include "panels/special/panel_2ao.h"
#include "panels/special/panel_444_20ma.h"
#include "panels/special/panel_dlms.h"
#include "tests/support/device_link.h"
#include "tests/support/fake_ai_host.h"
#include "tests/support/modal_driver.h"
#include "tests/support/recorders.h"
#include "tests/support/work_barrier.h"

#include <QApplication>
#include <QHash>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>
#include <cmath>
#include <functional>

namespace {

// The colour a button is filled with and the one its text is drawn in, as painted: the most
// frequent colour of its middle, and of the colours found there more than a stray pixel's worth
// the one farthest from it (the core of the glyphs; their edges blend into the fill).
struct Look {
    QColor fill;
    QColor ink;
};

double distance(const QColor& a, const QColor& b) {
    return std::hypot(a.red() - b.red(), a.green() - b.green(), a.blue() - b.blue());
}

Look look_of(QPushButton* button) {
    const QImage image = button->grab().toImage();
    // The middle holds the text and none of the border.
    const QRect middle(image.width() / 6, image.height() / 4, image.width() * 2 / 3, image.height() / 2);
    QHash<QRgb, int> counts;
    for (int y = middle.top(); y <= middle.bottom(); ++y)
        for (int x = middle.left(); x <= middle.right(); ++x)
            ++counts[image.pixel(x, y)];
    Look look;
    int fill_count = 0;
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        if (it.value() > fill_count) {
            look.fill = QColor::fromRgb(it.key());
            fill_count = it.value();
        }
    }
    look.ink = look.fill;
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        const QColor colour = QColor::fromRgb(it.key());
        if (it.value() >= 3 && distance(colour, look.fill) > distance(look.ink, look.fill))
            look.ink = colour;
    }
    return look;
}

QString text_of(const Look& look) { return look.fill.name() + QStringLiteral(" / ") + look.ink.name(); }

using Check = std::function<void(QPushButton*)>;
// Builds a real host, shows it and hands `check` the button while the host lives.
using Scene = std::function<void(const Check&)>;

void in_main_window(const Check& check, QPushButton* MainWindow::*button) {
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window._show_comm_banner(QStringLiteral("Refreshing..."), QStringLiteral("Stopping threads"),
                             QStringLiteral("info"));
    check(window.*button);
}

// An AI host on a fake module with one of its dialogs open.
template <class Dialog>
void in_ai_dialog(const Check& check, Dialog* (analog_input_panel::*open)(),
                  const std::function<QPushButton*(Dialog*)>& button) {
    AiRig rig;
    Dialog* dialog = (rig.host.ai.*open)();
    QVERIFY(dialog);
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QVERIFY(rig.settle());
    check(button(dialog));
}

template <class Panel>
void in_panel(const Check& check, const std::function<QPushButton*(Panel&)>& button) {
    Panel panel;
    panel.resize(1000, 700);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    check(button(panel));
}

class ClientWindow : public QWidget, public ClientHolder {
public:
    ModbusClientPtr client;
    ModbusClientPtr held_client() const override { return client; }
};

BaudParityOptions written_options() {
    BaudParityOptions options;
    options.baud_values = baud_value_list();
    options.parity_modes = parity_mode_list();
    options.write_config_cb = [](int, int, int, int) { return WriteConfigResult(true); };
    return options;
}

void in_device_settings(const Check& check) {
    ClientWindow window;
    BaudParityDialog dialog(&window, written_options());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    check(dialog.btn_write_config);
}

// The "Config Written" box after a write, with its reset button.
void in_config_written_box(const Check& check) {
    DeviceLink link(8);
    ClientWindow window;
    window.client = link.client;
    BaudParityDialog dialog(&window, written_options());
    dialog.show();
    bool seen = false;
    click_in_next_modal<QMessageBox>(QStringLiteral("CLOSE"), [&](QMessageBox* box) {
        auto* reset = qobject_cast<QPushButton*>(find_button(box, QStringLiteral("Reset Device")));
        seen = reset != nullptr;
        if (reset)
            check(reset);
    });
    dialog.btn_write_config->click();
    QVERIFY(seen);
}

// The 2AO's own calibration dialog, opened on an attached panel: its buttons carry a sheet of
// their own.
void in_2ao_calibration(const Check& check, QPushButton* (CalibrationDialogBase::*button)() const) {
    DeviceLink link(AO2Panel::MODULE_UID);
    AO2Panel panel;
    panel.attach_client(link.client, 1, QStringLiteral("TCP"), 250);
    AO2CalibrationConfigDialog* dialog = panel._open_calibration_dialog();
    QVERIFY(dialog);
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    check((dialog->*button)());
    panel.detach_client();
}

struct LookRow {
    const char* name;
    Scene scene;
};

QList<LookRow> look_rows() {
    using Ai = analog_input_panel;
    return {
        {"banner Retry", [](const Check& c) { in_main_window(c, &MainWindow::refresh_btn); }},
        {"connect button", [](const Check& c) { in_main_window(c, &MainWindow::connect_btn); }},
        {"simulator launch", [](const Check& c) { in_main_window(c, &MainWindow::_launch_sim_btn); }},
        {"device settings Write Config", &in_device_settings},
        {"device settings Reset Device", &in_config_written_box},
        {"alarm config Write",
         [](const Check& c) {
             in_ai_dialog<AlarmConfigDialog>(c, &Ai::_open_alarm_config_dialog, &AlarmConfigDialog::write_button);
         }},
        {"delay Write All",
         [](const Check& c) {
             in_ai_dialog<AlarmDelayDialog>(c, &Ai::_open_alarm_delay_dialog, &AlarmDelayDialog::write_button);
         }},
        {"calibration Write",
         [](const Check& c) {
             in_ai_dialog<CalibrationConfigDialog>(c, &Ai::_open_calibration_dialog,
                                                   &CalibrationConfigDialog::write_button);
         }},
        {"calibration Calculate",
         [](const Check& c) {
             in_ai_dialog<CalibrationConfigDialog>(c, &Ai::_open_calibration_dialog,
                                                   &CalibrationConfigDialog::calculate_button);
         }},
        {"2AO calibration Write",
         [](const Check& c) { in_2ao_calibration(c, &CalibrationDialogBase::write_button); }},
        {"2AO calibration Calculate",
         [](const Check& c) { in_2ao_calibration(c, &CalibrationDialogBase::calculate_button); }},
        {"latched alarm counter reset",
         [](const Check& c) {
             in_ai_dialog<AiLatchedAlarmStatusDialog>(c, &Ai::_open_ai_latched_alarm_status_dialog,
                                                      [](AiLatchedAlarmStatusDialog* d) { return d->reset_button(0); });
         }},
        {"8DO ALL ON", [](const Check& c) { in_panel<Do8Panel>(c, [](Do8Panel& p) { return p.all_on_btn; }); }},
        {"8DO output", [](const Check& c) { in_panel<Do8Panel>(c, [](Do8Panel& p) { return p.outputs->buttons[0]; }); }},
        {"KRX-444-20mA All ON",
         [](const Check& c) { in_panel<Krx444_20maPanel>(c, [](Krx444_20maPanel& p) { return p.all_on_btn; }); }},
        {"DLMS Baud / Bit Config",
         [](const Check& c) { in_panel<DlmsPanel>(c, [](DlmsPanel& p) { return p.comm_button; }); }},
    };
}

}  // namespace

class TestDisabledLooks : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { apply_soft_light_palette(*qobject_cast<QApplication*>(qApp)); }

    void a_disabled_button_looks_disabled_data() {
        QTest::addColumn<int>("row");
        const QList<LookRow> rows = look_rows();
        for (int i = 0; i < rows.size(); ++i)
            QTest::newRow(rows[i].name) << i;
    }
    void a_disabled_button_looks_disabled() {
        QFETCH(int, row);
        std::optional<Look> enabled;
        std::optional<Look> disabled;
        look_rows()[row].scene([&](QPushButton* button) {
            if (!button)
                return;
            button->setEnabled(true);
            enabled = look_of(button);
            button->setEnabled(false);
            disabled = look_of(button);
        });
        QVERIFY(enabled && disabled);
        // The text changes colour: a button that cannot act reads as greyed out.
        QVERIFY2(distance(enabled->ink, disabled->ink) > 40,
                 qPrintable(QStringLiteral("enabled %1, disabled %2").arg(text_of(*enabled), text_of(*disabled))));
    }

    // "ALL ON" / "ALL OFF" act while the panel may write, and only then look able to.
    void all_buttons_follow_the_panel() {
        DeviceLink link(Do8Panel::MODULE_UID);
        BoxRecorder boxes;
        boxes.start();
        Do8Panel panel;
        QVERIFY(!panel.all_on_btn->isEnabled());  // before any link
        panel.attach_client(link.client, 1, QStringLiteral("TCP"), 40);
        QTRY_VERIFY(panel.all_on_btn->isEnabled());
        QVERIFY(panel.all_off_btn->isEnabled());
        QVERIFY(settle(panel, [&] { return int(link.wire().filter(QRegularExpression("^15:")).size()); }));
        QTest::mouseClick(panel.all_on_btn, Qt::LeftButton);
        QTRY_COMPARE(link.device.coils(0, 8), QVector<bool>(8, true));

        link.device.set_silent(true);
        QTRY_VERIFY_WITH_TIMEOUT(panel.comm_down(), SILENCE_MS);
        QVERIFY(!panel.all_on_btn->isEnabled());
        QVERIFY(!panel.all_off_btn->isEnabled());
        link.device.set_silent(false);

        panel.detach_client();
        QVERIFY(!panel.all_on_btn->isEnabled());
        QVERIFY(!panel.all_off_btn->isEnabled());
    }
};

QTEST_MAIN(TestDisabledLooks)
#include "test_disabled_looks.moc"
