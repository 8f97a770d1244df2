/*
 * Drives the baud rate and parity dialog with recorded callbacks, a fake device and fake parent
 * widgets. The dialog takes its work from BaudParityOptions and looks up its client, device id and
 * main window among its parents, so a test picks the behaviour by what it puts there. A write runs
 * the panel's callback, judges the outcome and ends in one box; from the success box the user may
 * reset the device, which leads to a disconnect and the Connection Setup. Those boxes block, so a
 * test starts the recorder or arms click_in_next_modal before it clicks.
 */
#include "panels/common/screen_pieces/device_settings_dialog.h"

#include "app/counting_modbus_client.h"
#include "panels/common/framework/message_boxes.h"
#include "panels/common/framework/theme.h"
#include "panels/common/framework/ui_lookup.h"
#include "tests/support/fake_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/modal_driver.h"
#include "tests/support/recorders.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

#include <stdexcept>

namespace {

// The link's time-out: one a starved device stays inside, and a short one for a silent device.
constexpr double LINK_TIMEOUT_S = 1.0;
constexpr double SILENT_TIMEOUT_S = 0.2;

// The main window as the dialog sees it: the link's client, the device id, disconnect and
// reopening the Connection Setup.
class FakeMainWindow : public QWidget, public ClientHolder, public DeviceIdSource, public ConnectionControl {
public:
    ModbusClientPtr client;
    int device_id = 1;
    int disconnects = 0;
    int setups = 0;
    qint64 setup_delay_ms = -1;  // from the disconnect to the Connection Setup
    QElapsedTimer since_disconnect;

    ModbusClientPtr held_client() const override { return client; }
    int current_device_id() const override { return device_id; }
    void disconnect_client() override {
        ++disconnects;
        // Starts the clock that open_connection_setup reads, so setup_delay_ms means something
        // only when the disconnect comes first.
        since_disconnect.start();
    }
    void open_connection_setup() override {
        ++setups;
        setup_delay_ms = since_disconnect.elapsed();
    }
};

// A panel that keeps its own client: the nearest holder answers, even when it holds none.
class HolderPanel : public QWidget, public ClientHolder {
public:
    using QWidget::QWidget;
    ModbusClientPtr client;
    ModbusClientPtr held_client() const override { return client; }
};

// The shared client as the program makes it: the counting proxy around the device's link.
ModbusClientPtr counting_client_for(const FakeDevice& device) {
    ModbusClientPtr inner = device.make_client(LINK_TIMEOUT_S);
    // Connects before wrapping, so the proxy gets a link that is already up; a failed connect
    // gives null, which the dialog sees as having no client.
    if (!inner->connect())
        return nullptr;
    return std::make_shared<CountingModbusClient>(inner, nullptr, nullptr, nullptr, std::make_shared<std::mutex>(),
                                                  [] { return 0.0; });
}

// Counts what the dialog asks of its panel; each entry of writes holds the arguments in the order
// baud index, parity index, mode, poll interval. The callbacks made by options_for refer to this
// object, so it must outlive the dialog.
struct CallbackLog {
    int starts = 0;
    int stops = 0;
    int reads = 0;
    QList<QList<int>> writes;
};

// Builds valid options whose callbacks report to log. The default uid 7 shows no extra fields, and
// the indexes 9 and 0 mean 19200 and 8N1. Without a write of its own a test gets one that notes
// the arguments and returns nullopt, which gives no verdict and passes as success when no box
// speaks against it.
BaudParityOptions options_for(CallbackLog& log, std::optional<int> uid = 7, WriteConfigCallback write = {}) {
    BaudParityOptions options;
    options.baud_values = baud_value_list();
    options.parity_modes = parity_mode_list();
    options.current_baud_index = 9;
    options.current_parity_index = 0;
    options.module_uid = uid;
    options.read_cb = [&log] { ++log.reads; };
    options.start_auto_read_cb = [&log] { ++log.starts; };
    options.stop_auto_read_cb = [&log] { ++log.stops; };
    options.write_config_cb = write ? write : [&log](int baud, int parity, int mode, int poll) -> WriteConfigResult {
        log.writes << QList<int>{baud, parity, mode, poll};
        return std::nullopt;
    };
    return options;
}

// Gives the full text expected in the success box, which shows values and not indexes, such as
// 38400 for baud index 10. The test compares the whole string, so the double spaces, the line of
// 42 blanks and the 41-character rules all count.
QString config_written(const QString& switch_value, const QString& baud, const QString& parity) {
    const QString rule(41, QChar(0x2500));
    return QStringList{QStringLiteral("Switch Value  :  ") + switch_value,
                       QStringLiteral("Baud Rate     :  ") + baud,
                       QStringLiteral("Parity            :  ") + parity,
                       QString(),
                       QStringLiteral("Configuration written to device successfully."),
                       QString(),
                       rule,
                       QStringLiteral("RESET DEVICE"),
                       QStringLiteral("  Software  will try to reset the device."),
                       QStringLiteral("  Baud / parity changes apply automatically"),
                       QStringLiteral("  Make sure the  switch is set to 01~99 before clicking reset."),
                       QString(42, QLatin1Char(' ')),
                       QStringLiteral("CLOSE  and manual power cycle"),
                       QStringLiteral("  Power OFF then ON the device."),
                       QStringLiteral("  Set the device switch to 01~99 before"),
                       QStringLiteral("  powering on so it uses the new settings."),
                       rule}
        .join(QLatin1Char('\n'));
}

enum class PanelWrite { info_box, warning_box, custom_timeout, custom_hyphenated, none, returns_false, returns_true, throws };

}  // namespace

class TestDeviceSettingsDialog : public QObject {
    Q_OBJECT

    BoxRecorder recorder;

private slots:
    // QtTest runs this after every test function and data row, even one that stopped at a failed
    // check, so a recorder left running cannot take the boxes of the next test.
    void cleanup() { recorder.stop(); }

    // extra_widget shows for the uids 19 and 11 but not for 7 or a missing uid. The baud table has
    // 14 entries, so 13 is the last valid index; 14 and a parity of -1 lie outside and fall back
    // to entry 0.
    void form_rows_and_preselection_data() {
        QTest::addColumn<int>("uid");  // -1: none given
        QTest::addColumn<int>("baud");
        QTest::addColumn<int>("parity");
        QTest::addColumn<bool>("extra");
        QTest::addColumn<int>("shown_baud");
        QTest::addColumn<int>("shown_parity");
        QTest::newRow("8CH 0-20mA") << 19 << 13 << 5 << true << 13 << 5;
        QTest::newRow("2AO") << 11 << 9 << 0 << true << 9 << 0;
        QTest::newRow("8DI") << 7 << 7 << 1 << false << 7 << 1;
        QTest::newRow("no uid, indexes outside the tables") << -1 << 14 << -1 << false << 0 << 0;
    }
    void form_rows_and_preselection() {
        QFETCH(int, uid);
        QFETCH(int, baud);
        QFETCH(int, parity);
        QFETCH(bool, extra);
        QFETCH(int, shown_baud);
        QFETCH(int, shown_parity);
        CallbackLog log;
        BaudParityOptions options = options_for(log, uid < 0 ? std::nullopt : std::optional<int>(uid));
        options.current_baud_index = baud;
        options.current_parity_index = parity;
        BaudParityDialog dialog(nullptr, options);
        // isVisible() on a child is true only while its window is shown, so the extra_widget check
        // needs this call.
        dialog.show();
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Baud Rate / Bit Setting Config"));
        QCOMPARE(log.starts, 1);
        QCOMPARE(dialog.extra_widget->isVisible(), extra);
        QCOMPARE(dialog.baud_index_combo->count(), 14);
        QCOMPARE(dialog.baud_index_combo->itemText(9), QStringLiteral("9 - 19200"));
        QCOMPARE(dialog.parity_index_combo->itemText(0), QStringLiteral("0 - 8N1"));
        QCOMPARE(dialog.baud_index_combo->currentIndex(), shown_baud);
        QCOMPARE(dialog.parity_index_combo->currentIndex(), shown_parity);
        QCOMPARE(dialog.device_mode_combo->itemText(0), QStringLiteral("0 - Server (Slave) "));
        QCOMPARE(dialog.device_mode_combo->itemText(1), QStringLiteral("1 - Client (Master)"));
        QCOMPARE(dialog.address_edit->placeholderText(), QStringLiteral("Unknown"));
        QVERIFY(dialog.address_edit->isReadOnly());

        dialog.set_address_value(42);
        QCOMPARE(dialog.address_edit->text(), QStringLiteral("42"));
        // No value empties the field, which lets the placeholder Unknown show.
        dialog.set_address_value(std::nullopt);
        QCOMPARE(dialog.address_edit->text(), QString());
        dialog.set_extra_values(1, 25);
        QCOMPARE(dialog.device_mode_combo->currentIndex(), 1);
        dialog.set_extra_values(7, 30);  // no such mode: the choice stays
        QCOMPARE(dialog.device_mode_combo->currentIndex(), 1);
        // The poll value is taken even though the mode in the same call was refused.
        QCOMPARE(dialog.poll_interval_edit->text(), QStringLiteral("30"));
        dialog.btn_read->click();
        QCOMPARE(log.reads, 1);
    }

    // Poll text that is no whole number, such as abc, 2.5 or nothing, becomes 1000 and not the 10
    // first shown. A whole number keeps its sign, so -5 stays -5, and one too large for int ends
    // at the highest int.
    void write_passes_the_choices_data() {
        QTest::addColumn<QString>("poll_text");
        QTest::addColumn<int>("poll");
        QTest::newRow("untouched") << QStringLiteral("10") << 10;
        QTest::newRow("letters") << QStringLiteral("abc") << 1000;
        QTest::newRow("empty") << QString() << 1000;
        QTest::newRow("fraction") << QStringLiteral("2.5") << 1000;
        QTest::newRow("negative") << QStringLiteral("-5") << -5;
        QTest::newRow("blanks and sign") << QStringLiteral(" +42 ") << 42;
        QTest::newRow("beyond any register") << QStringLiteral("99999999999999999999") << std::numeric_limits<int>::max();
    }
    void write_passes_the_choices() {
        QFETCH(QString, poll_text);
        QFETCH(int, poll);
        CallbackLog log;
        BaudParityDialog dialog(nullptr, options_for(log));
        dialog.baud_index_combo->setCurrentIndex(12);
        dialog.parity_index_combo->setCurrentIndex(4);
        dialog.poll_interval_edit->setText(poll_text);
        // The write ends in a box that would otherwise wait for a click; the recorder takes it and
        // lets click() return.
        recorder.start();
        dialog.btn_write_config->click();
        QCOMPARE(log.writes, (QList<QList<int>>{{12, 4, 0, poll}}));
    }

    // A bool returned by the callback is the verdict. With nullopt the boxes it raised decide: a
    // warning or the text Write timeout means failure, while an information box, the spelling
    // time-out or no box at all means success. An exception counts as failure.
    void write_outcome_data() {
        QTest::addColumn<int>("panel_write");
        QTest::addColumn<bool>("success");
        QTest::newRow("only its own information box") << int(PanelWrite::info_box) << true;
        QTest::newRow("a warning box") << int(PanelWrite::warning_box) << false;
        QTest::newRow("own box: Write timeout") << int(PanelWrite::custom_timeout) << false;
        QTest::newRow("own box: time-out only") << int(PanelWrite::custom_hyphenated) << true;
        QTest::newRow("returns none") << int(PanelWrite::none) << true;
        QTest::newRow("returns false") << int(PanelWrite::returns_false) << false;
        QTest::newRow("returns true") << int(PanelWrite::returns_true) << true;
        QTest::newRow("throws") << int(PanelWrite::throws) << false;
    }
    void write_outcome() {
        QFETCH(int, panel_write);
        QFETCH(bool, success);
        FakeMainWindow main_window;
        main_window.device_id = 7;
        auto* panel = new HolderPanel(&main_window);
        CallbackLog log;
        const auto write = [panel, panel_write](int, int, int, int) -> WriteConfigResult {
            switch (PanelWrite(panel_write)) {
            case PanelWrite::info_box:
                MessageBoxService::information(panel, QStringLiteral("Config Written"), QStringLiteral("Done."));
                return std::nullopt;
            case PanelWrite::warning_box:
                MessageBoxService::warning(panel, QStringLiteral("Write Error"), QStringLiteral("Failed."));
                return std::nullopt;
            case PanelWrite::custom_timeout:
            case PanelWrite::custom_hyphenated: {
                const bool timeout = PanelWrite(panel_write) == PanelWrite::custom_timeout;
                // No icon and a neutral title leave the text as the one thing that can mark this
                // box as a failure.
                QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Note"),
                                timeout ? QStringLiteral("Write timeout") : QStringLiteral("Waited for a time-out"));
                MessageBoxService::exec(box);
                return std::nullopt;
            }
            case PanelWrite::none:
                return std::nullopt;
            case PanelWrite::returns_false:
                return false;
            case PanelWrite::returns_true:
                return true;
            case PanelWrite::throws:
                throw std::runtime_error("boom");
            }
            return std::nullopt;
        };
        BaudParityDialog dialog(panel, options_for(log, 7, write));
        LogCapture captured;
        recorder.start();
        dialog.btn_write_config->click();

        // The panel's own boxes never reach the user; only the dialog's verdict does.
        QCOMPARE(recorder.boxes.size(), 1);
        if (success) {
            QCOMPARE(recorder.boxes[0].title, QStringLiteral("Config Written"));
            QCOMPARE(recorder.boxes[0].kind, MessageBoxService::Record::Kind::custom);
        } else {
            QCOMPARE(recorder.boxes[0].kind, MessageBoxService::Record::Kind::warning);
            QCOMPARE(recorder.boxes[0].title, QStringLiteral("Write Failed"));
            QCOMPARE(recorder.boxes[0].text,
                     QStringLiteral("Could not write configuration to Device ID 7.\nCheck the connection and try again."));
        }
        // The exception stops inside the dialog: it reaches the log and leads to the failure box,
        // but not to the caller of click().
        QCOMPARE(captured.contains(QStringLiteral("perlix.dialogs:write_config_cb raised: boom")),
                 PanelWrite(panel_write) == PanelWrite::throws);
        // The muting ended with the write: boxes show again.
        MessageBoxService::warning(nullptr, QStringLiteral("After"), QStringLiteral("x"));
        QCOMPARE(recorder.boxes.size(), 2);
        QCOMPARE(log.stops, 0);  // a write leaves the dialog open
    }

    // Reset Device is offered only if a client is found, and an empty address field appears as
    // Unknown in the box.
    void config_written_box_data() {
        QTest::addColumn<bool>("client");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("switch_value");
        QTest::newRow("with a client") << true << QStringLiteral("5") << QStringLiteral("5");
        QTest::newRow("no client, address unknown") << false << QString() << QStringLiteral("Unknown");
    }
    void config_written_box() {
        QFETCH(bool, client);
        QFETCH(QString, address);
        QFETCH(QString, switch_value);
        FakeDevice device;
        FakeMainWindow main_window;
        if (client)
            main_window.client = counting_client_for(device);
        // A plain QWidget is no ClientHolder, so the lookup goes on up to main_window.
        auto* panel = new QWidget(&main_window);
        CallbackLog log;
        BaudParityDialog dialog(panel, options_for(log));
        dialog.address_edit->setText(address);
        dialog.baud_index_combo->setCurrentIndex(10);
        dialog.parity_index_combo->setCurrentIndex(2);

        QString text;
        QStringList buttons;
        QString default_button;
        // Armed before the click, because click() returns only after the box has closed. The text
        // and button names are copied out while the box is still open.
        click_in_next_modal<QMessageBox>(QStringLiteral("CLOSE"), [&](QMessageBox* box) {
            text = box->text();
            for (QAbstractButton* button : box->buttons())
                buttons << button->text();
            default_button = box->defaultButton() ? box->defaultButton()->text() : QString();
        });
        dialog.btn_write_config->click();
        QCOMPARE(text, config_written(switch_value, QStringLiteral("38400"), QStringLiteral("8O1")));
        // Sorted so that the order in which the box lists its buttons does not matter; the
        // expected lists are already in alphabetical order.
        buttons.sort();
        const QStringList expected_buttons = client ? QStringList{QStringLiteral("CLOSE"), QStringLiteral("Reset Device")}
                                                    : QStringList{QStringLiteral("CLOSE")};
        QCOMPARE(buttons, expected_buttons);
        QCOMPARE(default_button, QStringLiteral("CLOSE"));
        QCOMPARE(device.count_requests(6), 0);  // CLOSE sends nothing
    }

    void every_close_stops_the_address_read_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("Close button") << QStringLiteral("close button");
        QTest::newRow("Escape") << QStringLiteral("escape");
        QTest::newRow("window close") << QStringLiteral("window");
    }
    // The count must be exactly 1 on each path: 0 would leave the address read running after the
    // dialog has closed, and 2 would mean that one close is handled twice.
    void every_close_stops_the_address_read() {
        QFETCH(QString, how);
        CallbackLog log;
        BaudParityDialog dialog(nullptr, options_for(log));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(log.stops, 0);
        if (how == QLatin1String("close button"))
            dialog.btn_close->click();
        else if (how == QLatin1String("escape"))
            QTest::keyClick(&dialog, Qt::Key_Escape);
        else
            dialog.close();
        QVERIFY(!dialog.isVisible());
        QCOMPARE(log.stops, 1);
    }

    // Plays a whole successful reset through exec(): write, Reset Device, wait, close, disconnect,
    // Connection Setup.
    void reset_on_the_wire_reconnects() {
        FakeDevice device;
        QVERIFY(device.is_running());
        FakeMainWindow main_window;
        main_window.client = counting_client_for(device);
        QVERIFY(main_window.client);
        auto* panel = new QWidget(&main_window);
        CallbackLog log;
        auto* dialog = new BaudParityDialog(panel, options_for(log));

        // While the module restarts the dialog takes no input.
        bool disabled_while_waiting = false;
        // Fires from the event loop, so it also shows that the dialog keeps handling events during
        // the wait. The request count limits the check to the time after the reset went out, and
        // isVisible() leaves out the time after closing.
        QTimer watch;
        connect(&watch, &QTimer::timeout, [&] {
            if (device.count_requests(6, RESET_REGISTER_ADDRESS) > 0 && dialog->isVisible())
                disabled_while_waiting = disabled_while_waiting || !dialog->isEnabled();
        });
        watch.start(20);

        // Two modals open one inside the other. The outer callback runs while the dialog is up and
        // arms the second click before Write Config is pressed, since that press blocks until the
        // message box is answered.
        click_in_next_modal<BaudParityDialog>(QStringLiteral("Write Config"), [](BaudParityDialog*) {
            click_in_next_modal<QMessageBox>(QStringLiteral("Reset Device"));
        });
        QElapsedTimer clock;
        clock.start();
        const int result = dialog->exec();
        QCOMPARE(result, 0);
        QVERIFY(clock.elapsed() >= BaudParityDialog::RESET_WAIT_MS);
        QVERIFY(disabled_while_waiting);

        const QVector<ModbusRequestInfo> requests = device.requests();
        // One function 6 write, which sets a single register, is the only request to reach the
        // device. Unit 1 is the default id of FakeMainWindow.
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].function, 6);
        QCOMPARE(requests[0].address, RESET_REGISTER_ADDRESS);
        QCOMPARE(requests[0].values, QVector<int>{RESET_MAGIC_VALUE});
        QCOMPARE(requests[0].unit_id, 1);
        QCOMPARE(log.stops, 1);
        QCOMPARE(main_window.disconnects, 1);
        // The disconnect is done when exec() returns, but the setup may open later from the event
        // loop, so this waits. The 90 ms bound below keeps the two from running back to back.
        QTRY_COMPARE(main_window.setups, 1);
        QVERIFY(main_window.setup_delay_ms >= 90);
        // log is declared after main_window and so destroyed before it. Deleting the dialog here
        // keeps it from outliving the log its callbacks refer to, as it would if left to its
        // parent.
        delete dialog;
    }

    // An exception answer and a missing answer lead to the same general reason, while a closed
    // link gives the client's own error text.
    void reset_failures_keep_the_dialog_open_data() {
        QTest::addColumn<QString>("fault");
        QTest::newRow("exception answer") << QStringLiteral("exception");
        QTest::newRow("no answer") << QStringLiteral("silent");
        QTest::newRow("link closed") << QStringLiteral("closed");
    }
    void reset_failures_keep_the_dialog_open() {
        QFETCH(QString, fault);
        FakeDevice device;
        FakeMainWindow main_window;
        main_window.device_id = 3;
        auto* panel = new HolderPanel(&main_window);
        // The silent case has to sit out the whole time-out, so it gets the short one.
        ModbusClientPtr inner =
            device.make_client(fault == QLatin1String("silent") ? SILENT_TIMEOUT_S : LINK_TIMEOUT_S);
        QString reason = QStringLiteral("Device did not acknowledge the reset command.");
        if (fault == QLatin1String("closed")) {
            // This client is never connected. Making the same write once by hand yields the error
            // text expected in the box, so the test does not depend on its wording.
            reason = inner->write_register(RESET_REGISTER_ADDRESS, RESET_MAGIC_VALUE, 3).error;
            QVERIFY(!reason.isEmpty());
        } else {
            QVERIFY(inner->connect());
        }
        panel->client = inner;
        if (fault == QLatin1String("exception"))
            device.set_exception_for(6, RESET_REGISTER_ADDRESS, RESET_REGISTER_ADDRESS, 4);
        device.set_silent(fault == QLatin1String("silent"));
        CallbackLog log;
        BaudParityDialog dialog(panel, options_for(log));
        dialog.show();

        // The first box has to be real so that Reset Device can be clicked. The recorder starts
        // from within it and so catches just the Reset Failed box that follows.
        click_in_next_modal<QMessageBox>(QStringLiteral("Reset Device"), [this](QMessageBox*) { recorder.start(); });
        dialog.btn_write_config->click();
        QCOMPARE(recorder.boxes.size(), 1);
        QCOMPARE(recorder.boxes[0].kind, MessageBoxService::Record::Kind::warning);
        QCOMPARE(recorder.boxes[0].title, QStringLiteral("Reset Failed"));
        QCOMPARE(recorder.boxes[0].text, QStringLiteral("Could not send reset command to Device ID 3.\n\n%1\n\n"
                                               "Please power cycle the device manually.\n"
                                               "Remember to set the switch to 01-99 before powering on.")
                                    .arg(reason));
        QVERIFY(dialog.isVisible());
        // A reset disables the dialog while it waits, so a failure must leave it enabled; with the
        // link kept and the address read still running, the user can try again.
        QVERIFY(dialog.isEnabled());
        QCOMPARE(log.stops, 0);
        QCOMPARE(main_window.disconnects, 0);
    }

    // Without a ConnectionControl among the parents the reset still goes out and the dialog
    // closes, but nothing can disconnect or open the setup, so an information box asks the user to
    // do it.
    void reset_without_a_main_window_asks_for_a_manual_reconnect() {
        FakeDevice device;
        HolderPanel panel;
        panel.client = counting_client_for(device);
        CallbackLog log;
        BaudParityDialog dialog(&panel, options_for(log));
        dialog.show();

        click_in_next_modal<QMessageBox>(QStringLiteral("Reset Device"), [this](QMessageBox*) { recorder.start(); });
        dialog.btn_write_config->click();
        QVERIFY(!dialog.isVisible());
        QCOMPARE(device.count_requests(6, RESET_REGISTER_ADDRESS), 1);
        QCOMPARE(recorder.boxes.size(), 1);
        QCOMPARE(recorder.boxes[0].kind, MessageBoxService::Record::Kind::information);
        QCOMPARE(recorder.boxes[0].title, QStringLiteral("Reset Sent"));
        QCOMPARE(recorder.boxes[0].text, QStringLiteral("Reset command sent successfully.\n"
                                               "Please reconnect manually using the Connection Setup."));
    }

    // Three separate searches, each ending at the first parent with the interface it needs.
    // HolderPanel is a ClientHolder, so its null client is the answer, but it has neither of the
    // other interfaces, so the id 12 and the main window come from above it.
    void lookups_take_the_nearest_ancestor() {
        FakeDevice device;
        FakeMainWindow main_window;
        main_window.client = counting_client_for(device);
        main_window.device_id = 12;
        auto* panel = new HolderPanel(&main_window);  // holds no client
        CallbackLog log;
        BaudParityDialog under_panel(panel, options_for(log));
        QCOMPARE(under_panel._get_client(), ModbusClientPtr());
        QCOMPARE(under_panel._get_device_id(), 12);
        QCOMPARE(under_panel._get_main_window(), static_cast<ConnectionControl*>(&main_window));

        // With no parent at all the client and main window are null and the id falls back to 1.
        BaudParityDialog alone(nullptr, options_for(log));
        QCOMPARE(alone._get_client(), ModbusClientPtr());
        QCOMPARE(alone._get_device_id(), 1);
        QCOMPARE(alone._get_main_window(), nullptr);
    }
};

QTEST_MAIN(TestDeviceSettingsDialog)
#include "test_device_settings_dialog.moc"
