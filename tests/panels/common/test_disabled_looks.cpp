// Each place that adds the disabled look to a style sheet, through a real control of the window,
// dialog or panel that sets that sheet, and each kind of control that the application's own sheet
// gives the look to: a disabled control is drawn in the theme's disabled greys, in other colours
// than the same control enabled. And the buttons that switch all outputs are disabled exactly
// while they cannot act.

#include "app/Perlix.h"
#include "app/connection_modes.h"
#include "app/mainwindow_dialogs_connection.h"
#include "panels/common/screen_pieces/device_settings_dialog.h"
#include "panels/common/screen_pieces/master_mode_dialog.h"
#include "panels/common/screen_pieces/output_buttons.h"
#include "panels/common/features/panel_cm_multifuction_ai_dialogs.h"
#include "panels/common/features/panel_cm_multifuction_delay.h"
#include "panels/common/features/panel_cm_multifuction_di.h"
#include "panels/common/features/panel_cm_multifuction_di_dialogs.h"
#include "panels/common/framework/theme.h"
#include "panels/common/framework/ui_lookup.h"
#include "panels/digital_output/panel_8do.h"
#include "panels/special/panel_2ao.h"
#include "panels/special/panel_444_20ma.h"
#include "panels/special/panel_dlms.h"
#include "panels/special/panel_qex_tal1.h"
#include "tests/mainwindow/mainwindow_fixture.h"
#include "tests/support/device_link.h"
#include "tests/support/fake_ai_host.h"
#include "tests/support/fake_di_host.h"
#include "tests/support/fake_modbus_client.h"
#include "tests/support/modal_driver.h"
#include "tests/support/recorders.h"
#include "tests/support/work_barrier.h"
#include "tests/tools/tools_test_support.h"
#include "tools/panel_slave_simulator.h"
#include "tools/panel_slave_simulator_dialog.h"
#include "tools/panel_test_station.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHash>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QtTest>
#include <cmath>
#include <functional>
#include <memory>

namespace {

// The colour a control is filled with and the one its text is drawn in, as painted: the most
// frequent colour inside its border, and of the colours found there more than a stray pixel's
// worth the one farthest from it (the core of the glyphs; their edges blend into the fill).
struct Look {
    QColor fill;
    QColor ink;
};

double distance(const QColor& a, const QColor& b) {
    return std::hypot(a.red() - b.red(), a.green() - b.green(), a.blue() - b.blue());
}

// The control's look enabled and disabled. The ink is sought only where the two differ, so
// that what the state leaves alone (a coloured emoji beside the text) is not taken for text.
std::pair<Look, Look> looks_of(QWidget* control) {
    control->setEnabled(true);
    const QImage enabled = control->grab().toImage();
    control->setEnabled(false);
    const QImage disabled = control->grab().toImage();
    // The middle half of the height, and the width but a border's room: the text and none of
    // the border or its rounded corners.
    const int inset = std::min(4, enabled.width() / 4);
    const QRect inside(inset, enabled.height() / 4, enabled.width() - 2 * inset, enabled.height() / 2);
    const auto look = [&](const QImage& image, const QImage& other) {
        QHash<QRgb, int> counts;
        QHash<QRgb, int> changed;
        for (int y = inside.top(); y <= inside.bottom(); ++y) {
            for (int x = inside.left(); x <= inside.right(); ++x) {
                ++counts[image.pixel(x, y)];
                if (image.pixel(x, y) != other.pixel(x, y))
                    ++changed[image.pixel(x, y)];
            }
        }
        Look found;
        int fill_count = 0;
        for (auto it = counts.begin(); it != counts.end(); ++it) {
            if (it.value() > fill_count) {
                found.fill = QColor::fromRgb(it.key());
                fill_count = it.value();
            }
        }
        found.ink = found.fill;
        for (auto it = changed.begin(); it != changed.end(); ++it) {
            const QColor colour = QColor::fromRgb(it.key());
            if (it.value() >= 3 && distance(colour, found.fill) > distance(found.ink, found.fill))
                found.ink = colour;
        }
        return found;
    };
    return {look(enabled, disabled), look(disabled, enabled)};
}

bool shows_text(QWidget* control) {
    const auto* button = qobject_cast<QAbstractButton*>(control);
    return !button || !button->text().isEmpty();
}

QString text_of(const Look& look) { return look.fill.name() + QStringLiteral(" / ") + look.ink.name(); }

using Check = std::function<void(QWidget*)>;
// Builds a real host, shows it and hands `check` the control while the host lives.
using Scene = std::function<void(const Check&)>;

void in_main_window(const Check& check, const std::function<QWidget*(MainWindow&)>& control) {
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window._show_comm_banner(QStringLiteral("Refreshing..."), QStringLiteral("Stopping threads"),
                             QStringLiteral("info"));
    check(control(window));
}

// The main window with its link open: the connect button in its DISCONNECT look.
void in_connected_main_window(const Check& check) {
    FakeDevice device(FakeDevice::Kind::tcp, 1);
    BoxRecorder boxes;
    boxes.start();
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(connect_window(window, prefs_for(device, 1000)));
    QCOMPARE(window.connect_btn->text(), QStringLiteral("DISCONNECT"));
    check(window.connect_btn);
    QVERIFY(wait_for_jobs(window));
}

// An AI host on a fake module with one of its dialogs open.
template <class Dialog>
void in_ai_dialog(const Check& check, Dialog* (analog_input_panel::*open)(),
                  const std::function<QWidget*(Dialog*)>& control) {
    AiRig rig;
    Dialog* dialog = (rig.host.ai.*open)();
    QVERIFY(dialog);
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QVERIFY(rig.settle());
    check(control(dialog));
}

template <class Host>
void in_widget(const Check& check, const std::function<QWidget*(Host&)>& control) {
    Host host;
    host.resize(1000, 700);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    check(control(host));
}

// A dialog made on its own, without a parent.
template <class Dialog>
void in_dialog(const Check& check, const std::function<std::unique_ptr<Dialog>()>& make,
               const std::function<QWidget*(Dialog&)>& control) {
    const std::unique_ptr<Dialog> dialog = make();
    QVERIFY(dialog);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    check(control(*dialog));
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

void in_device_settings(const Check& check, const std::function<QWidget*(BaudParityDialog&)>& control) {
    ClientWindow window;
    BaudParityDialog dialog(&window, written_options());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    check(control(dialog));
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

// A dialog of an attached 2AO panel, once what it read at its opening is in: the calibration
// dialog, whose buttons carry a sheet of their own, and the master-mode dialog.
template <class Dialog>
void in_2ao_dialog(const Check& check, Dialog* (AO2Panel::*open)(), const std::function<QWidget*(Dialog&)>& control) {
    DeviceLink link(AO2Panel::MODULE_UID);
    AO2Panel panel;
    panel.attach_client(link.client, 1, QStringLiteral("TCP"), 600000);
    Dialog* dialog = (panel.*open)();
    QVERIFY(dialog);
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QVERIFY(settle(panel, link.device));
    check(control(*dialog));
    panel.detach_client();
}

// A digital-input host with a link, whose mode dialog shows input X5.
void in_di_mode_dialog(const Check& check, const std::function<QWidget*(DiModeDialog&)>& control) {
    FakeDiHost host;
    host.client = std::make_shared<FakeModbusClient>();
    host.connected = true;
    host.registers.DI_MODE_CHANNELS = QVector<int>{1, 2, 5, 6};
    host.registers.DI_MODE_OFFSETS = QVector<int>{0, 1, 2, 3};
    in_dialog<DiModeDialog>(
        check, [&host] { return std::unique_ptr<DiModeDialog>(DiModeDialog::create(&host, host.di->mode_source(), 5, 7, 20000)); },
        control);
}

void in_latch_input_dialog(const Check& check) {
    FakeDiHost host;
    host.client = std::make_shared<FakeModbusClient>();
    host.connected = true;
    host.di->_open_latch_input_dialog();
    LatchInputDialog* dialog = host.di->_latch_dialog();
    QVERIFY(dialog);
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    check(find_button(dialog, QStringLiteral("Read Once")));
}

QList<SerialPortEntry> no_ports() { return {}; }

// The connection-setup dialog on a system without serial ports.
void in_connection_setup(const Check& check, const std::function<QWidget*(ConnectionSetupDialog&)>& control,
                         const QString& mode = MODE_RTU_SERIAL) {
    in_dialog<ConnectionSetupDialog>(
        check,
        [&mode] {
            return std::make_unique<ConnectionSetupDialog>(nullptr, baud_value_list(), parity_mode_list(), mode, 1,
                                                           QJsonObject{}, &no_ports);
        },
        control);
}

void in_simulator_settings(const Check& check) {
    in_dialog<ConnectionDialog>(
        check, [] { return std::make_unique<ConnectionDialog>(nullptr, QJsonObject{}, ComMgr(18, &no_ports, {})); },
        [](ConnectionDialog& d) { return d.port_combo; });
}

// The simulator's window with its server running: the connect button in its DISCONNECT look.
void in_running_simulator(const Check& check) {
    SlaveSimulatorWindow window;
    SlaveSimulatorPanel& panel = *window.panel();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const int port = free_tcp_port();
    when_modal_shown<ConnectionDialog>([port](ConnectionDialog* d) {
        d->mode_combo->setCurrentIndex(d->mode_combo->findData(QStringLiteral("tcp")));
        d->host_edit->setText(QStringLiteral("127.0.0.1"));
        d->port_spin->setValue(port);
        d->start_btn->click();
    });
    panel._on_connect_clicked();
    QTRY_COMPARE(panel.connect_btn->text(), QStringLiteral("DISCONNECT"));
    check(panel.connect_btn);
    panel._on_connect_clicked();
    QTRY_VERIFY(!panel.running);
}

TestStationPanel* test_station(ModulePanel& panel) { return dynamic_cast<TestStationPanel*>(&panel); }

void in_test_station(const Check& check) {
    const std::unique_ptr<ModulePanel> panel(create_module_panel(*module_by_key(TEST_STATION_KEY), nullptr));
    panel->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    QVERIFY(test_station(*panel));
    check(test_station(*panel)->start_poll_btn);
}

struct LookRow {
    const char* name;
    Scene scene;
};

// One row for each place that adds the disabled look to a sheet, through a control that sheet
// colours, and one for each kind of control the application's sheet gives it to where no other
// sheet colours it.
QList<LookRow> look_rows() {
    using Ai = analog_input_panel;
    using Dialog = BaudParityDialog;
    using Setup = ConnectionSetupDialog;
    return {
        // The application's sheet.
        {"banner Retry", [](const Check& c) { in_main_window(c, [](MainWindow& w) { return w.refresh_btn; }); }},
        {"device settings Write Config",
         [](const Check& c) { in_device_settings(c, [](Dialog& d) { return d.btn_write_config; }); }},
        {"device settings BAUD RATE",
         [](const Check& c) { in_device_settings(c, [](Dialog& d) { return d.baud_index_combo; }); }},
        {"device settings BIT SETTING",
         [](const Check& c) { in_device_settings(c, [](Dialog& d) { return d.parity_index_combo; }); }},
        {"connection setup No port", [](const Check& c) { in_connection_setup(c, [](Setup& d) { return d.com_combo; }); }},
        {"connection setup Device ID",
         [](const Check& c) { in_connection_setup(c, [](Setup& d) { return d.device_id_spin; }); }},
        {"connection setup IP address",
         [](const Check& c) { in_connection_setup(c, [](Setup& d) { return d.ip_edit; }, MODE_MODBUS_TCP); }},
        {"connection setup auto-retry",
         [](const Check& c) { in_connection_setup(c, [](Setup& d) { return d.keep_panel_connected_check; }); }},
        {"simulator settings No port", &in_simulator_settings},
        {"calibration Write",
         [](const Check& c) {
             in_ai_dialog<CalibrationConfigDialog>(c, &Ai::_open_calibration_dialog,
                                                   &CalibrationConfigDialog::write_button);
         }},
        // The main window's own buttons.
        {"connect button", [](const Check& c) { in_main_window(c, [](MainWindow& w) { return w.connect_btn; }); }},
        {"connect button DISCONNECT", &in_connected_main_window},
        {"simulator launch", [](const Check& c) { in_main_window(c, [](MainWindow& w) { return w._launch_sim_btn; }); }},
        // The kept dialogs' sheet, over each kind it colours.
        {"alarm config Write",
         [](const Check& c) {
             in_ai_dialog<AlarmConfigDialog>(c, &Ai::_open_alarm_config_dialog, &AlarmConfigDialog::write_button);
         }},
        {"alarm config mode",
         [](const Check& c) {
             in_ai_dialog<AlarmConfigDialog>(c, &Ai::_open_alarm_config_dialog,
                                             [](AlarmConfigDialog* d) { return d->mode_combo(0); });
         }},
        {"alarm config Min",
         [](const Check& c) {
             in_ai_dialog<AlarmConfigDialog>(c, &Ai::_open_alarm_config_dialog,
                                             [](AlarmConfigDialog* d) { return d->min_edit(0); });
         }},
        {"delay Write All",
         [](const Check& c) {
             in_ai_dialog<AlarmDelayDialog>(c, &Ai::_open_alarm_delay_dialog, &AlarmDelayDialog::write_button);
         }},
        {"latched alarm counter reset",
         [](const Check& c) {
             in_ai_dialog<AiLatchedAlarmStatusDialog>(c, &Ai::_open_ai_latched_alarm_status_dialog,
                                                      [](AiLatchedAlarmStatusDialog* d) { return d->reset_button(0); });
         }},
        // The dialogs' own sheets.
        {"device settings Reset Device", &in_config_written_box},
        {"master mode Write",
         [](const Check& c) {
             in_2ao_dialog<MasterModeConfigDialog>(c, &AO2Panel::_open_master_mode_dialog,
                                                   [](MasterModeConfigDialog& d) { return d.write_button; });
         }},
        {"2AO calibration Write",
         [](const Check& c) {
             in_2ao_dialog<AO2CalibrationConfigDialog>(c, &AO2Panel::_open_calibration_dialog,
                                                       [](AO2CalibrationConfigDialog& d) { return d.write_button(); });
         }},
        {"2AO calibration Calculate",
         [](const Check& c) {
             in_2ao_dialog<AO2CalibrationConfigDialog>(
                 c, &AO2Panel::_open_calibration_dialog,
                 [](AO2CalibrationConfigDialog& d) { return d.calculate_button(); });
         }},
        {"DI mode Write", [](const Check& c) { in_di_mode_dialog(c, [](DiModeDialog& d) { return d.findChild<QPushButton*>(); }); }},
        {"latch input Read Once", &in_latch_input_dialog},
        {"counter reset choice",
         [](const Check& c) {
             in_dialog<CounterResetChooser>(
                 c,
                 [] {
                     return std::make_unique<CounterResetChooser>(
                         nullptr, QList<CounterResetChooser::Choice>{{1, QStringLiteral("Reset X1 Counter")}});
                 },
                 [](CounterResetChooser& d) { return d.findChild<QPushButton*>(); });
         }},
        // The panels' and tools' own sheets.
        {"8DO ALL ON", [](const Check& c) { in_widget<Do8Panel>(c, [](Do8Panel& p) { return p.all_on_btn; }); }},
        {"8DO output", [](const Check& c) { in_widget<Do8Panel>(c, [](Do8Panel& p) { return p.outputs->buttons[0]; }); }},
        {"KRX-444-20mA All ON",
         [](const Check& c) { in_widget<Krx444_20maPanel>(c, [](Krx444_20maPanel& p) { return p.all_on_btn; }); }},
        {"DLMS Baud / Bit Config",
         [](const Check& c) { in_widget<DlmsPanel>(c, [](DlmsPanel& p) { return p.comm_button; }); }},
        {"QEX Sensor Config",
         [](const Check& c) { in_widget<QexTal1Panel>(c, [](QexTal1Panel& p) { return p.sensor_config_button; }); }},
        {"Test Station Start Poll", &in_test_station},
        {"simulator DISCONNECT", &in_running_simulator},
        {"simulator tab shown",
         [](const Check& c) {
             in_widget<SlaveSimulatorPanel>(c, [](SlaveSimulatorPanel& p) { return p.fc_tabs[FC_DI - 1]; });
         }},
        {"simulator tab not shown",
         [](const Check& c) {
             in_widget<SlaveSimulatorPanel>(c, [](SlaveSimulatorPanel& p) { return p.fc_tabs[FC_COIL - 1]; });
         }},
    };
}

}  // namespace

class TestDisabledLooks : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { apply_soft_light_palette(*qobject_cast<QApplication*>(qApp)); }

    void a_disabled_control_looks_disabled_data() {
        QTest::addColumn<int>("row");
        const QList<LookRow> rows = look_rows();
        for (int i = 0; i < rows.size(); ++i)
            QTest::newRow(rows[i].name) << i;
    }
    void a_disabled_control_looks_disabled() {
        QFETCH(int, row);
        std::optional<Look> enabled;
        std::optional<Look> disabled;
        bool text = true;
        look_rows()[row].scene([&](QWidget* control) {
            if (!control)
                return;
            text = shows_text(control);
            control->clearFocus();
            const auto [on, off] = looks_of(control);
            enabled = on;
            disabled = off;
        });
        QVERIFY(enabled && disabled);
        // A control that cannot act reads as greyed out, in the theme's greys: its text takes the
        // palette's disabled text colour (one with no text greys its fill instead), on the panel
        // colour, or on the style's own shade of it where the style draws the control's face.
        const QColor grey_text = qApp->palette().color(QPalette::Disabled, QPalette::Text);
        const QColor panel(THEME.text("PANEL_COLOR"));
        const bool greyed = text ? distance(enabled->ink, disabled->ink) > 40 && distance(disabled->ink, grey_text) < 30
                                 : distance(enabled->fill, disabled->fill) > 25;
        QVERIFY2(greyed && distance(disabled->fill, panel) < 50,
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
