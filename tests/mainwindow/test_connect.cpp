// Opening and closing the link: the three modes, failures, F2 toggling, quick connect,
// disconnect and the close event.

#include "app/mainwindow_dialogs_connection.h"
#include "app/preferences.h"
#include "platform/json_io.h"
#include "tests/mainwindow/mainwindow_fixture.h"

#include <QCloseEvent>
#include <QFile>
#include <QTcpServer>

namespace {

// A loopback port nobody listens on.
int closed_port() {
    // Port 0 lets the system pick a free port. Closing the listener frees it again, so a connect
    // to that number is refused as long as no other program takes it in the meantime.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    // Read before close(), because serverPort() returns 0 on a server that is not listening.
    const int port = probe.serverPort();
    probe.close();
    return port;
}

}  // namespace

// Drives a real MainWindow through its connection paths. Tests that need a link build a Rig, which
// holds the window, a fake device and a box recorder; the others call make_window() and, where
// message boxes matter, start their own BoxRecorder. The tests read the window's own members
// directly, so renaming one breaks them.
class TestConnect : public QObject {
    Q_OBJECT
private slots:
    void connects_in_each_mode_data();
    void connects_in_each_mode();
    void failed_connect_explains_data();
    void failed_connect_explains();
    void no_serial_port_is_reported();
    void dialog_connect_saves_settings_and_opens_link();
    void f2_disconnects_and_reopens_dialog_only_in_comm_lost_state();
    void quick_connect_refuses_invalid_saved_settings();
    void quick_connect_with_open_link_runs_followup_at_once();
    void disconnect_keeps_selected_module();
    void close_event_saves_preferences_byte_exact();
};

void TestConnect::connects_in_each_mode_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("desc_prefix");
    QTest::newRow("tcp") << MODE_MODBUS_TCP << "TCP 127.0.0.1:";
    QTest::newRow("rtu over tcp") << MODE_SOCKET_TELNET << "Modbus RTU over TCP 127.0.0.1:";
    QTest::newRow("serial") << MODE_RTU_SERIAL << "RTU on ";
}

void TestConnect::connects_in_each_mode() {
    QFETCH(QString, mode);
    QFETCH(QString, desc_prefix);
    Rig rig(device_kind_for(mode));
    // A fake device that cannot start on this machine skips the row instead of failing it, and
    // passes on the device's own error text.
    if (!rig.device.is_running())
        QSKIP(qPrintable(QStringLiteral("fake device not available: ") + rig.device.error()));
    MainWindow* window = rig.window.get();

    QVERIFY(rig.connect());
    QVERIFY(rig.boxes.boxes.isEmpty());
    QVERIFY(CountingModbusClient::as_counting(window->client));
    QVERIFY(window->_conn_desc.startsWith(desc_prefix));
    // The serial description has no run-time part beyond the port name, so it is compared in full,
    // including the default 19200 8N1.
    if (mode == MODE_RTU_SERIAL)
        QCOMPARE(window->_conn_desc, QStringLiteral("RTU on %1 @ 19200 8N1").arg(rig.device.serial_port()));
    QCOMPARE(window->connect_btn->text(), QStringLiteral("DISCONNECT"));
    QCOMPARE(window->device_info_label->text(),
             QStringLiteral("Connected: %1\nNow select a module or press Scan to start Modbus communication.")
                 .arg(window->_conn_desc));
    // The link really carries requests, in the chosen framing.
    rig.device.preset_module(7);
    QVERIFY(!window->client->read_input_registers(1000, 15, 1).isError());
    // The client keeps its timeout in seconds and the constant is in milliseconds. Dividing by
    // 1000.0 keeps the fraction: 250 would give 0.25, where integer division gives 0.
    QCOMPARE(window->client->timeout(), ANSWERING_LINK_MS / 1000.0);
}

void TestConnect::failed_connect_explains_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("tried");
    // One port serves both network rows. It is picked while the table is built, before the first
    // row runs, and goes into the expected text from which the test reads it back.
    const int port = closed_port();
    QTest::newRow("tcp") << MODE_MODBUS_TCP << QStringLiteral("TCP 127.0.0.1:%1").arg(port);
    QTest::newRow("rtu over tcp") << MODE_SOCKET_TELNET << QStringLiteral("Modbus RTU over TCP 127.0.0.1:%1").arg(port);
    QTest::newRow("serial") << MODE_RTU_SERIAL << QStringLiteral("RTU on /dev/ttyPERLIX_MISSING @ 19200 8N1");
}

void TestConnect::failed_connect_explains() {
    QFETCH(QString, mode);
    QFETCH(QString, tried);
    BoxRecorder boxes;
    boxes.start();
    auto window = make_window();
    ConnectionPrefs prefs;
    prefs.mode = mode;
    prefs.ip = QStringLiteral("127.0.0.1");
    prefs.tcp_port = tried.section(u':', -1).toInt();
    prefs.com_port = QStringLiteral("/dev/ttyPERLIX_MISSING");
    prefs.timeout = 200;
    bool scanned = false;
    window->_last_conn_prefs = prefs;
    // The follow-up stands for the scan that a successful connect would start. Here it just sets a
    // flag, so the end of the test can tell whether it ran.
    window->_quick_connect_with_followup([&] { scanned = true; }, {});

    // A cleared busy flag marks the end of the attempt. The macro runs the event loop while it
    // waits, so the outcome can arrive; the checks below would be too early without it.
    QTRY_VERIFY(!window->_connect_busy);
    QCOMPARE(box_titles(boxes), QStringList{QStringLiteral("Connection Failed")});
    // Just the fixed opening of the message is compared, which leaves room for further text after
    // it.
    QVERIFY2(last_box_text(boxes).startsWith(QStringLiteral("Could not connect.\n\nTried: %1\nPort/IP may be wrong, or "
                                                         "cable is not connected.")
                                              .arg(tried)),
             qPrintable(last_box_text(boxes)));
    QVERIFY(!window->connected);
    QVERIFY(!window->client);
    QCOMPARE(window->connect_btn->text(), QStringLiteral("CONNECT / DISCONNECT..."));
    QVERIFY(window->connect_btn->isEnabled());
    // A failed connect must drop the follow-up, not postpone it. The stored action has to be
    // empty, and one more pass through the event loop gives a queued call its chance to run before
    // the flag is checked.
    QVERIFY(!window->_after_connect_action);
    QCoreApplication::processEvents();
    QVERIFY(!scanned);
}

void TestConnect::no_serial_port_is_reported() {
    BoxRecorder boxes;
    boxes.start();
    auto window = make_window();
    ConnectionPrefs prefs;
    // The same placeholder text the connection dialog shows for an empty port list. Mode, baud
    // rate and parity keep their defaults, which is where "RTU on ... @ 19200 8N1" in the message
    // comes from.
    prefs.com_port = QStringLiteral("No port");
    window->_connect_with_params(prefs);
    QTRY_COMPARE(boxes.boxes.size(), 1);
    QCOMPARE(last_box_text(boxes),
             QStringLiteral("Could not connect.\n\nTried: RTU on No port @ 19200 8N1\nNo serial port detected! Plug in a "
                            "USB device."));
}

void TestConnect::dialog_connect_saves_settings_and_opens_link() {
    Rig rig;
    MainWindow* window = rig.window.get();
    int openings = 0;
    // Stands in for the modal run of the dialog, which would block the test. It fills the fields
    // as a user would and presses Connect last, since the entries have to be in place by then;
    // result() then reports how the dialog ended. The cast to a reference throws if the window
    // opens some other dialog.
    window->_exec_dialog = [&](QDialog& dialog) {
        ++openings;
        auto& setup = dynamic_cast<ConnectionSetupDialog&>(dialog);
        setup.mode_combo->setCurrentIndex(setup.mode_combo->findData(MODE_MODBUS_TCP));
        // The blanks around the address must be gone from both the description and the saved file.
        setup.ip_edit->setText(QStringLiteral("  127.0.0.1 "));
        setup.port_spin->setValue(rig.device.port());
        setup.device_id_spin->setValue(9);
        setup.timeout_spin->setValue(300);
        setup.keep_panel_connected_check->setChecked(true);
        setup.btn_connect->click();
        return dialog.result();
    };

    window->open_connection_setup();
    QCOMPARE(openings, 1);
    // The link may open after open_connection_setup() has returned, so this waits instead of
    // checking once.
    QTRY_VERIFY(window->connected);
    QCOMPARE(window->current_mode, MODE_MODBUS_TCP);
    QCOMPARE(window->current_device_id(), 9);
    QCOMPARE(window->_conn_desc, QStringLiteral("TCP 127.0.0.1:%1").arg(rig.device.port()));

    const std::optional<QJsonObject> saved = read_json_object_file(get_config_file());
    QVERIFY(saved);
    QCOMPARE(saved->value(QStringLiteral("ip")).toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(saved->value(QStringLiteral("device_id")).toInt(), 9);
    QCOMPARE(saved->value(QStringLiteral("keep_panel_connected")).toBool(), true);
    // A network mode forgets the serial port.
    QCOMPARE(saved->value(QStringLiteral("com_port")).toString(), QString());
    // The baud rate was not touched in the dialog. Index 9 belongs to the default 19200; the file
    // in the close event test pairs the same two values.
    QCOMPARE(saved->value(QStringLiteral("baud_index")).toInt(), 9);
    QVERIFY(rig.boxes.boxes.isEmpty());
    }

void TestConnect::f2_disconnects_and_reopens_dialog_only_in_comm_lost_state() {
    Rig rig;
    MainWindow* window = rig.window.get();
    int openings = 0;
    // Rejecting the dialog keeps it from starting a new connection, so the counter alone tells
    // whether F2 opened it.
    window->_exec_dialog = [&](QDialog&) {
        ++openings;
        return static_cast<int>(QDialog::Rejected);
    };
    // Shortcuts react to keys only in the active window, so F2 could go unnoticed without this
    // wait.
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));

    // With a healthy link F2 only disconnects.
    QVERIFY(rig.connect());
    QTest::keyClick(window, Qt::Key_F2);
    QVERIFY(!window->connected);
    QCOMPARE(openings, 0);
    QCOMPARE(window->connect_btn->text(), QStringLiteral("CONNECT / DISCONNECT..."));

    // In the comm-lost state it disconnects and offers the settings at once.
    QVERIFY(rig.connect());
    // The panel is opened before the device goes silent, so the test can also check that F2
    // disconnects the panel and brings back the welcome page.
    TestPanel* panel = rig.open(QStringLiteral("DI8"));
    QVERIFY(panel);
    rig.silence();
    QTRY_VERIFY(window->_comm_lost_state);
    QTest::keyClick(window, Qt::Key_F2);
    QCOMPARE(openings, 1);
    QVERIFY(!window->connected);
    QVERIFY(!window->_comm_lost_state);
    QVERIFY(!panel->connected);
    QCOMPARE(window->stack->currentWidget(), window->welcome_page);

    // Without a link F2 opens the dialog.
    QTest::keyClick(window, Qt::Key_F2);
    // Counted from the start of the test: none for the healthy link, one for the lost one, and
    // this one.
    QCOMPARE(openings, 2);
    }

void TestConnect::quick_connect_refuses_invalid_saved_settings() {
    BoxRecorder boxes;
    boxes.start();
    auto window = make_window();
    ConnectionPrefs prefs;
    prefs.mode = MODE_MODBUS_TCP;
    // A blank cannot be part of a hostname, so the check of the saved settings has to stop the
    // attempt.
    prefs.ip = QStringLiteral("plc 01");
    window->_last_conn_prefs = prefs;
    window->quick_connect_and_scan();
    QCOMPARE(box_titles(boxes), QStringList{QStringLiteral("Invalid Saved Settings")});
    QCOMPARE(last_box_text(boxes), QStringLiteral("Please enter a valid IPv4, IPv6 address, or hostname."));
    // Checked without waiting: the refusal comes before any work begins, so neither the busy flag
    // nor a background job may be left behind.
    QVERIFY(!window->_connect_busy);
    QCOMPARE(window->background_jobs_running(), 0);
}

void TestConnect::quick_connect_with_open_link_runs_followup_at_once() {
    Rig rig;
    rig.device.preset_module(7);
    MainWindow* window = rig.window.get();
    QVERIFY(rig.connect());
    const QString desc = window->_conn_desc;

    // F3 after connecting: the scan runs now, on the link that is open.
    window->quick_connect_and_scan();
    // None of these checks waits, so the scan has to be finished when quick_connect_and_scan()
    // returns. An unchanged description and a clear busy flag show that no new connect was begun.
    // Module 7, preset above, is the one reported as "8DI Module".
    QVERIFY(!window->_connect_busy);
    QCOMPARE(window->_conn_desc, desc);
    QCOMPARE(window->detected_module_label->text(), QStringLiteral("8DI Module (Device ID=1)"));
    }

void TestConnect::disconnect_keeps_selected_module() {
    Rig rig;
    MainWindow* window = rig.window.get();
    QVERIFY(rig.connect());
    TestPanel* panel = rig.open(QStringLiteral("DI8"));
    QVERIFY(panel && panel->connected);

    window->disconnect_client();
    QCOMPARE(window->module_select_combo->currentText(), QStringLiteral("8DI Module"));
    // The plain module name, without the "(Device ID=1)" that a scan adds.
    QCOMPARE(window->detected_module_label->text(), QStringLiteral("8DI Module"));
    QCOMPARE(window->device_info_label->text(),
             QStringLiteral("Disconnected. Click CONNECT / DISCONNECT... to connect again."));
    // The panel is still used after the disconnect, so disconnecting must stop it without deleting
    // it. Its timer has to be off as well, or it would go on firing with no link behind it.
    QVERIFY(!panel->connected);
    QVERIFY(!panel->timer->isActive());
    QVERIFY(!window->_active_panel);
    QCOMPARE(window->_comm_tx_count(), 0);
    QVERIFY(window->_comm_status_label->text().isEmpty());
    QCOMPARE(window->stack->currentWidget(), window->welcome_page);
    }

// Compares the whole file as text, so indentation, key order and the missing newline at the end
// all count. The order is not alphabetical, as QJsonObject would sort it, so the writer has to
// keep its own. Values not set here, such as baud, timeout and panel_refresh, show the defaults of
// ConnectionPrefs.
void TestConnect::close_event_saves_preferences_byte_exact() {
    auto window = make_window();
    ConnectionPrefs prefs;
    prefs.mode = MODE_SOCKET_TELNET;
    // Saved unchanged although the mode is a network one. Connecting through the dialog in a
    // network mode blanks the port instead.
    prefs.com_port = QStringLiteral("/dev/ttyUSB0");
    prefs.ip = QStringLiteral("plc-01.local");
    prefs.tcp_port = 502;
    prefs.keep_panel_connected = true;
    window->_last_conn_prefs = prefs;
    // The saved device_id comes from this spin box; the preferences above do not set it.
    window->device_id_spin->setValue(17);

    // close() delivers the close event before it returns, so the file can be read straight away.
    window->close();
    QVERIFY(window->_is_closing);
    QFile file(get_config_file());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()),
             QStringLiteral("{\n"
                            "  \"mode\": \"socket_telnet\",\n"
                            "  \"device_id\": 17,\n"
                            "  \"com_port\": \"/dev/ttyUSB0\",\n"
                            "  \"baud\": 19200,\n"
                            "  \"ip\": \"plc-01.local\",\n"
                            "  \"tcp_port\": 502,\n"
                            "  \"panel_refresh\": 250,\n"
                            "  \"timeout\": 2000,\n"
                            "  \"request_gap_ms\": 20,\n"
                            "  \"keep_panel_connected\": true,\n"
                            "  \"baud_index\": 9,\n"
                            "  \"parity_index\": 0\n"
                            "}"));
}

// Supplies main() with a QApplication, which widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(TestConnect)
#include "test_connect.moc"
