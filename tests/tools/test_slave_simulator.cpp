// The simulator window: its register view, value editing, connection dialog, settings file
// and the server's start, stop and failure as the user sees them.

#include "panels/common/framework/message_boxes.h"
#include "platform/modbus_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/file_bytes.h"
#include "tests/support/full_disk.h"
#include "tests/support/modal_driver.h"
#include "tests/support/recorders.h"
#include "tests/tools/tools_test_support.h"
#include "tools/panel_slave_simulator.h"

#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableView>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Reads a cell's text through the model, so it works on a panel that was never shown. Column 1
// holds the address; the default column 2 holds the value.
QString cell(const SlaveSimulatorPanel& panel, int row, int col = 2) {
    return panel.model->data(panel.model->index(row, col), Qt::DisplayRole).toString();
}

// A lister over a port list the test changes.
ComMgr fake_ports(std::shared_ptr<QList<SerialPortEntry>> ports) {
    // The lambda shares ownership of the list and copies it at each call. What a test changes
    // later therefore appears at the dialog's next refresh, and the list lives as long as the
    // lister.
    return ComMgr(18, [ports] { return *ports; }, {});
}

}  // namespace

// Each slot drives its own panel or window, and the settings file is what could carry over between
// them. Dialogs are modal and block the call that opens them, so a slot registers its handler with
// when_modal_shown() first and triggers the dialog afterwards.
class TestSlaveSimulator : public QObject {
    Q_OBJECT

    // F2 as the user presses it: the window is active again once a dialog has closed.
    static void press_f2(SlaveSimulatorPanel& panel) {
        panel.activateWindow();
        // Activation is up to the window system and arrives through the event loop, so it has to
        // be awaited before the key is sent. Callers that must not run the event loop can't use
        // this helper.
        QVERIFY(QTest::qWaitForWindowActive(&panel));
        QTest::keyClick(&panel, Qt::Key_F2);
    }

    // Starts a TCP server from the connection dialog, as the user does with F2.
    void start_tcp(SlaveSimulatorPanel& panel, int port, int device_id = 1) {
        // The handler has to be registered before the key press, which returns only when the
        // dialog has closed. On return the start has been requested, but the server may not be
        // listening yet; callers wait for the button text.
        when_modal_shown<ConnectionDialog>([port, device_id](ConnectionDialog* d) {
            // The mode is chosen by its stored key, so the test doesn't depend on the label or the
            // position in the list.
            d->mode_combo->setCurrentIndex(d->mode_combo->findData(QStringLiteral("tcp")));
            d->host_edit->setText(QStringLiteral("127.0.0.1"));
            d->port_spin->setValue(port);
            d->device_id_spin->setValue(device_id);
            d->start_btn->click();
        });
        press_f2(panel);
    }

private slots:
    // QtTest calls this before each test function and again before each data row, so a view saved
    // by one row can't become the starting point of the next.
    void init() { QFile::remove(_get_sim_prefs_file()); }

    void window_opens_on_the_discrete_inputs() {
        SlaveSimulatorWindow window;
        window.show();
        QCOMPARE(window.windowTitle(), QStringLiteral("Modbus Server (Slave) Simulator — Tolva"));
        SlaveSimulatorPanel& panel = *window.panel();
        // At least 680 x 480, and never smaller than the panel needs to show its texts whole.
        QVERIFY(window.minimumWidth() >= 680 && window.minimumHeight() >= 480);
        // Compares with the panel's own hint because the width its texts need depends on the font
        // in use.
        QVERIFY(window.minimumWidth() >= panel.minimumSizeHint().width());
        QCOMPARE(panel.current_fc, FC_DI);
        // The buttons are indexed by function code minus one, here and throughout the tests.
        QVERIFY(panel.fc_tabs[FC_DI - 1]->isChecked());
        QVERIFY(!panel.fc_tabs[FC_COIL - 1]->isChecked());
        QCOMPARE(panel.model->rowCount(), 10);
        // The address is the table's offset plus the start address plus the row: 10000 + 1 + 0 in
        // the first row and 10000 + 1 + 9 in the last.
        QCOMPARE(cell(panel, 0, 1), QStringLiteral("10001"));
        QCOMPARE(cell(panel, 9, 1), QStringLiteral("10010"));
        // Must be read before anything runs the event loop: the values are filled in by the timer,
        // and after its first tick this cell shows "OFF".
        QCOMPARE(cell(panel, 0), QStringLiteral("--"));
        QVERIFY(!panel.data_type_combo->isVisible());
        QCOMPARE(panel.status_label->text(), QStringLiteral("OFFLINE"));
        QCOMPARE(panel.connect_btn->text(), QStringLiteral("CONNECT / DISCONNECT…"));
        // The idle button is 260 wide only until the first run. Later slots expect 200 while
        // connected and 300 after a stop or a failed start.
        QCOMPARE(panel.connect_btn->width(), 260);
        QTRY_COMPARE(cell(panel, 0), QStringLiteral("OFF"));  // the display timer
        QVERIFY(!QFile::exists(_get_sim_prefs_file()));  // nothing written until the view changes
    }

    // Follows one panel through grouping, the ends of the tables and the separate view kept for
    // each function code. Later steps build on the words, the length and the type set by earlier
    // ones, so their order matters.
    void register_views_group_multi_word_values() {
        SlaveSimulatorPanel panel;
        panel.fc_tabs[FC_HR - 1]->click();
        // The panel is never shown here, so isVisible() would be false for each child; isHidden()
        // tells whether the selector itself was hidden.
        QVERIFY(!panel.data_type_combo->isHidden());
        // Five rows show addresses 1 to 5, which are indexes 0 to 4. The third float needs indexes
        // 4 and 5, so the view has to read one word beyond its last row.
        panel.length_spin->setValue(5);
        // 1.5 and 2.0 as "Floating Pt" (low word first); the third value needs index 5.
        const QList<int> words{0x0000, 0x3FC0, 0x0000, 0x4000, 0x0000, 0x4040};
        for (int i = 0; i < words.size(); ++i)
            panel.datastore->set_value(FC_HR, i, words[i]);
        panel.data_type_combo->setCurrentIndex(panel.data_type_combo->findData(QStringLiteral("floating_pt")));
        QCOMPARE(cell(panel, 0), QStringLiteral("1.500000"));
        QCOMPARE(cell(panel, 1), QString());
        QCOMPARE(cell(panel, 2), QStringLiteral("2.000000"));
        QCOMPARE(cell(panel, 3), QString());
        // A complete value instead of "--" proves that the extra word was read.
        QCOMPARE(cell(panel, 4), QStringLiteral("3.000000"));

        // A double needs indexes 0 to 3, but only 0 to 2 are in view. The exact number doesn't
        // matter, only that the group counts as complete and its other rows are blank.
        panel.length_spin->setValue(3);
        panel.data_type_combo->setCurrentIndex(panel.data_type_combo->findData(QStringLiteral("dbl_float")));
        QVERIFY(cell(panel, 0) != QStringLiteral("--"));
        QCOMPARE(cell(panel, 1), QString());
        QCOMPARE(cell(panel, 2), QString());

        // Past the end of the tables: registers show "--", coils "OFF".
        panel.data_type_combo->setCurrentIndex(panel.data_type_combo->findData(QStringLiteral("unsigned_decimal")));
        // Row 0 is the last register but one, row 1 the last, and row 2 lies past the end. The
        // length of 3 set above is what makes these three rows exist.
        panel.start_spin->setValue(NUM_REGS_REG - 1);
        QCOMPARE(cell(panel, 1), QStringLiteral("0"));  // the last register
        QCOMPARE(cell(panel, 2), QStringLiteral("--"));
        panel.fc_tabs[FC_COIL - 1]->click();
        panel.start_spin->setValue(NUM_REGS_BIT - 1);
        QCOMPARE(cell(panel, 2), QStringLiteral("OFF"));

        // Each code keeps its own view, also a start beyond the coil table's size.
        panel.fc_tabs[FC_HR - 1]->click();
        QCOMPARE(panel.start_spin->value(), NUM_REGS_REG - 1);
        // The address column adds 40000 to the full start address, here well above five digits'
        // usual range, without wrapping.
        QCOMPARE(cell(panel, 0, 1), QString::number(40000 + NUM_REGS_REG - 1));
    }

    // Pairs typed text with the stored word. The range here is 0 to 65535, so "-5" stores 0,
    // whereas the converter's single-register entry would turn a negative number into its 16-bit
    // pattern.
    void edits_store_the_typed_value_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("stored");
        QTest::newRow("hex") << "0x1F" << 31;
        QTest::newRow("decimal") << " 31 " << 31;
        QTest::newRow("binary") << "0b1_1111" << 31;
        QTest::newRow("above the range") << "70000" << 65535;
        QTest::newRow("negative") << "-5" << 0;
        // Text that is no integer literal stores 0 and doesn't leave the old value in place. "010"
        // falls under this too, because of its leading zero.
        QTest::newRow("not a number") << "abc" << 0;
        QTest::newRow("leading zero") << "010" << 0;
    }
    void edits_store_the_typed_value() {
        QFETCH(QString, text);
        QFETCH(int, stored);
        SlaveSimulatorPanel panel;
        panel.fc_tabs[FC_HR - 1]->click();
        // With the view starting at 100, row 3 is address 103. The data store counts from zero, so
        // that register has index 102.
        panel.start_spin->setValue(100);
        // The old value is neither 0 nor any expected result, so a row that stores 0 proves that a
        // write took place.
        panel.datastore->set_value(FC_HR, 102, 9);
        QString title;
        QString shown;
        // Title and text are copied out inside the handler, as the dialog is open only then.
        // Capturing by reference works because the dialog runs within the call below, while these
        // variables exist.
        when_modal_shown<EditValueDialog>([&](EditValueDialog* d) {
            title = d->windowTitle();
            shown = d->value_edit->text();
            d->value_edit->setText(text);
            d->accept();
        });
        // Row 3 is clicked in column 0: the whole row opens the editor, not just the value column.
        panel._on_cell_double_clicked(3, 0);
        QCOMPARE(title, QStringLiteral("Edit Holding Register @ address 103"));
        QCOMPARE(shown, QStringLiteral("9"));
        QCOMPARE(panel.datastore->get_values(FC_HR, 102, 1), QList<int>{stored});
    }

    // Masters can only read discrete inputs, but the simulator's user must be able to set them, or
    // they could never show anything but "OFF".
    void bit_edit_works_on_read_only_tables() {
        SlaveSimulatorPanel panel;  // opens on the discrete inputs
        when_modal_shown<EditValueDialog>([](EditValueDialog* d) {
            // A failed check inside the handler leaves the handler only, so the dialog would stay
            // open without being accepted.
            QVERIFY(d->off_radio->isChecked());
            d->on_radio->setChecked(true);
            d->accept();
        });
        panel._on_cell_double_clicked(0, 2);
        QCOMPARE(panel.datastore->get_values(FC_DI, 0, 1), QList<int>{1});
        // Read straight after the edit, without running the event loop, so the edit itself must
        // update the view and not leave it to the timer.
        QCOMPARE(cell(panel, 0), QStringLiteral("ON"));
    }

    // Compares the raw bytes, so indentation, key order and the missing newline at the end are all
    // fixed. The panel opens on function code 2, so only that entry gets the new length; the
    // others are written with their defaults.
    void view_changes_write_the_settings_file_byte_for_byte() {
        // A stored conn stays as read until a dialog is accepted.
        write_file(_get_sim_prefs_file(), R"({"conn": {"mode": "tcp", "port": 1502}, "fc_settings": {}})");
        SlaveSimulatorPanel panel;
        panel.length_spin->setValue(12);
        const QByteArray expected =
            "{\n"
            "  \"conn\": {\n"
            "    \"mode\": \"tcp\",\n"
            "    \"port\": 1502\n"
            "  },\n"
            "  \"fc_settings\": {\n"
            "    \"1\": [\n      1,\n      10,\n      \"signed_decimal\"\n    ],\n"
            "    \"2\": [\n      1,\n      12,\n      \"signed_decimal\"\n    ],\n"
            "    \"3\": [\n      1,\n      10,\n      \"signed_decimal\"\n    ],\n"
            "    \"4\": [\n      1,\n      10,\n      \"signed_decimal\"\n    ]\n"
            "  }\n"
            "}";
        QCOMPARE(read_file(_get_sim_prefs_file()), expected);
    }

    void an_unreadable_settings_file_is_kept_before_the_first_save() {
        const QString bad = _get_sim_prefs_file() + QStringLiteral(".bad");
        // init() removes only the settings file, so a ".bad" copy left by an aborted run has to be
        // cleared here.
        QFile::remove(bad);
        // The text breaks off in the middle of an object, so the JSON parser rejects the file as a
        // whole.
        const QByteArray content = R"({"conn": {"mode": "tcp", "port": 15)";
        write_file(_get_sim_prefs_file(), content);
        LogCapture log;
        SlaveSimulatorPanel panel;
        panel.length_spin->setValue(12);  // saves the settings
        // The unreadable bytes must be kept unchanged under the other name, since the save has
        // just replaced the original with a fresh file.
        QCOMPARE(read_file(bad), content);
        QVERIFY(read_file(_get_sim_prefs_file()).contains("\"fc_settings\""));
        // The expected text stops at the bracket because the reason after it comes from the
        // parser.
        QVERIFY(log.contains(QStringLiteral("perlix.settings:Settings file ") + _get_sim_prefs_file() + " not used ("));
        QFile::remove(bad);
    }

    void a_view_change_on_a_full_disk_keeps_the_settings_file() {
        const QByteArray stored = R"({"conn": {"mode": "tcp", "port": 1502}, "fc_settings": {}})";
        write_file(_get_sim_prefs_file(), stored);
        SlaveSimulatorPanel panel;
        // Created after the panel, so it captures only what the save logs and nothing from
        // loading.
        LogCapture log;
        {
            // The limit holds only within this block and is lifted before the file and the log are
            // examined. The check of active() stops the test if the limit could not be set, when
            // nothing would be proved.
            FileSizeLimit full(16);
            QVERIFY(full.active());
            panel.length_spin->setValue(12);  // saves the settings
        }
        // A failed save must leave the earlier file complete, neither cut short nor empty.
        QCOMPARE(read_file(_get_sim_prefs_file()), stored);
        QVERIFY(log.contains("perlix.settings:Settings file " + _get_sim_prefs_file() + " not saved ("));
    }

    // An entry is a list of start, length and data type, stored under its function code. The last
    // column tells whether that entry is taken as a whole or replaced by the defaults.
    void stored_view_settings_are_checked_data() {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<int>("fc");
        QTest::addColumn<bool>("kept");
        QTest::newRow("good") << QByteArray(R"([5, 20, "hex"])") << 1 << true;
        QTest::newRow("start 0") << QByteArray(R"([0, 20, "hex"])") << 1 << false;
        QTest::newRow("start past the coils") << QByteArray(R"([65001, 20, "hex"])") << 1 << false;
        // The limit on the start depends on the table: 70000 is fine for holding registers, while
        // 65001 is already refused for coils.
        QTest::newRow("register start above the coils") << QByteArray(R"([70000, 20, "hex"])") << 3 << true;
        QTest::newRow("fraction") << QByteArray(R"([5.5, 20, "hex"])") << 3 << false;
        QTest::newRow("two items") << QByteArray(R"([5, 20])") << 2 << false;
        QTest::newRow("text start") << QByteArray(R"(["5", 20, "hex"])") << 4 << false;
        QTest::newRow("length 0") << QByteArray(R"([5, 0, "hex"])") << 4 << false;
        // Parsed, these are whole numbers; as written they are not.
        QTest::newRow("start written 5.0") << QByteArray(R"([5.0, 20, "hex"])") << 1 << false;
        // The parser turns 5e0 into the same number as 5, so only the file's text can tell them
        // apart.
        QTest::newRow("start written 5e0") << QByteArray(R"([5e0, 20, "hex"])") << 3 << false;
        QTest::newRow("length written 2E1") << QByteArray(R"([5, 2E1, "hex"])") << 2 << false;
        // The "1.5e0" here stands inside a string, so the search for fractions must skip quoted
        // text. The type itself isn't checked at this point.
        QTest::newRow("fraction in the data type's text") << QByteArray(R"([5, 20, "1.5e0"])") << 4 << true;
    }
    void stored_view_settings_are_checked() {
        QFETCH(QByteArray, entry);
        QFETCH(int, fc);
        QFETCH(bool, kept);
        // The other codes' entries, written whole, stay whatever this one is.
        QByteArray entries;
        // Builds the four entries in order and puts the tested one in its place. For code 3 that
        // gives [2, 3, "hex"] under 1, 2 and 4, and the row's entry under 3.
        for (int other = FC_COIL; other <= FC_IR; ++other)
            entries += (other == FC_COIL ? "" : ", ") + ('"' + QByteArray::number(other) + "\": ") +
                       (other == fc ? entry : QByteArray(R"([2, 3, "hex"])"));
        // The port written 5.0 lies outside fc_settings and must not cause any view entry to be
        // refused.
        write_file(_get_sim_prefs_file(), "{\"conn\": {\"port\": 5.0}, \"fc_settings\": {" + entries + "}}");
        SlaveSimulatorPanel panel;
        // Kept rows differ only in start and type, so both are taken from the row itself.
        // Splitting [5, 20, "hex"] at the quotes gives hex as part 1.
        const FcViewSettings stored{entry.startsWith("[70000") ? 70000 : 5, 20,
                                    QString::fromUtf8(entry).section(u'"', 1, 1)};
        for (int other = FC_COIL; other <= FC_IR; ++other) {
            // A refused entry falls back as a whole: [5, 0, "hex"] gives the default start and
            // type too, not just a default length.
            const FcViewSettings expected =
                other != fc ? FcViewSettings{2, 3, QStringLiteral("hex")} : kept ? stored : FcViewSettings{};
            QCOMPARE(panel._fc_settings[other - 1], expected);
        }
    }

    // The file's text is walked to tell 5.0 from 5 in any file the parser takes: one that begins
    // with a byte-order mark, or nests deeper than the walk goes, where no entry can be told and
    // each counts as not whole.
    void a_start_written_5_0_is_found_in_any_file_the_parser_takes_data() {
        QTest::addColumn<QByteArray>("before");  // bytes before the object
        QTest::addColumn<QByteArray>("member");  // a member before fc_settings
        QTest::addColumn<bool>("whole_entries_kept");
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF") << QByteArray() << true;
        // The 100 nested lists are valid JSON and load normally, but lie deeper than the walk over
        // the text goes.
        QTest::newRow("deep nesting") << QByteArray()
                                      << "\"deep\": " + QByteArray(100, '[') + QByteArray(100, ']') + ", " << false;
    }
    void a_start_written_5_0_is_found_in_any_file_the_parser_takes() {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, member);
        QFETCH(bool, whole_entries_kept);
        write_file(_get_sim_prefs_file(), before + "{" + member +
                                              R"("fc_settings": {"1": [5.0, 20, "hex"], "2": [2, 3, "hex"], )"
                                              R"("3": [2, 3, "hex"], "4": [2, 3, "hex"]}})");
        SlaveSimulatorPanel panel;
        // The entry written 5.0 is refused in both rows, either because it was found or because no
        // entry could be told.
        QCOMPARE(panel._fc_settings[0], FcViewSettings{});
        // When the walk gives up, the well-written entries fall back to the defaults as well:
        // refusing a good entry is preferred to accepting a fraction unnoticed.
        const FcViewSettings whole = whole_entries_kept ? FcViewSettings{2, 3, QStringLiteral("hex")} : FcViewSettings{};
        for (int fc = FC_DI; fc <= FC_IR; ++fc)
            QCOMPARE(panel._fc_settings[fc - 1], whole);
    }

    // The unknown key is kept as read until the user changes something. Meanwhile the words show
    // as unsigned and the selector, which has no such item, stands on signed_decimal, so the two
    // differ on purpose.
    void unknown_stored_data_type_shows_unsigned_words() {
        write_file(_get_sim_prefs_file(), R"({"fc_settings": {"3": [1, 2, "weird"]}})");
        SlaveSimulatorPanel panel;
        panel.datastore->set_value(FC_HR, 0, 65535);
        panel.fc_tabs[FC_HR - 1]->click();
        QCOMPARE(panel.view_data_type, QStringLiteral("weird"));
        QCOMPARE(cell(panel, 0), QStringLiteral("65535"));
        QCOMPARE(panel.data_type_combo->currentData().toString(), QStringLiteral("signed_decimal"));
        // The next change stores the selector's key.
        panel.length_spin->setValue(3);
        QCOMPARE(panel._fc_settings[FC_HR - 1].data_type, QStringLiteral("signed_decimal"));
        // The length change stored the selector's type, so the same word 65535 now reads as signed
        // -1.
        QCOMPARE(cell(panel, 0), QStringLiteral("-1"));
    }

    // Stored values go straight into the dialog here, without the panel's check on loading, so the
    // dialog has to cope with bad ones by itself.
    void connection_dialog_defaults_and_stored_values_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("device_id");
        QTest::addColumn<int>("baud");
        QTest::addColumn<int>("parity_index");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("serial_port");
        QTest::newRow("nothing stored") << QByteArray("{}") << "rtu_serial" << 1 << 19200 << 0 << 502 << "/dev/ttyUSB0";
        QTest::newRow("main window's mode key")
            << QByteArray(R"({"mode": "modbus_tcp"})") << "rtu_serial" << 1 << 19200 << 0 << 502 << "/dev/ttyUSB0";
        // Spin boxes take the nearer end, 300 becoming 247 and port 0 becoming 1. Selectors take
        // their first item: rate 300 and parity index 0.
        QTest::newRow("out of range")
            << QByteArray(R"({"mode": "tcp", "device_id": 300, "port": 0, "baudrate": 12345, "parity_index": 7})")
            << "tcp" << 247 << 300 << 0 << 1 << "/dev/ttyUSB0";
        // Numbers written as text are accepted, and the fraction of 1502.9 is cut off, not rounded
        // up to 1503.
        QTest::newRow("texts and fractions")
            << QByteArray(R"({"mode": "rtu_over_tcp", "device_id": "12", "port": 1502.9, "baudrate": "9600",
                             "parity_index": 5, "serial_port": "/dev/ttyS1"})")
            << "rtu_over_tcp" << 12 << 9600 << 5 << 1502 << "/dev/ttyS1";
        // Values that can't be read as numbers give the defaults, not the lower end of the range
        // as numbers below it would.
        QTest::newRow("unreadable") << QByteArray(R"({"device_id": "x", "port": null, "timeout": []})") << "rtu_serial"
                                    << 1 << 19200 << 0 << 502 << "/dev/ttyUSB0";
    }
    void connection_dialog_defaults_and_stored_values() {
        QFETCH(QByteArray, stored);
        QFETCH(QString, mode);
        QFETCH(int, device_id);
        QFETCH(int, baud);
        QFETCH(int, parity_index);
        QFETCH(int, port);
        QFETCH(QString, serial_port);
        auto ports = std::make_shared<QList<SerialPortEntry>>(
            QList<SerialPortEntry>{{QStringLiteral("/dev/ttyUSB0"), QStringLiteral("USB serial")},
                                   {QStringLiteral("/dev/ttyS1"), QStringLiteral("16550A")}});
        // The port list is passed in, so the result doesn't depend on the serial ports of the
        // machine running the test.
        ConnectionDialog dialog(nullptr, QJsonDocument::fromJson(stored).object(), fake_ports(ports));
        const SimConnParams p = dialog.get_params();
        QCOMPARE(p.mode, mode);
        QCOMPARE(p.device_id, device_id);
        QCOMPARE(p.baudrate, baud);
        QCOMPARE(p.parity_index, parity_index);
        QCOMPARE(p.port, port);
        QCOMPARE(p.serial_port, serial_port);
        QCOMPARE(p.host, QStringLiteral("0.0.0.0"));
        // The dialog is never shown, so isHidden() is asked, as isVisible() would be false in
        // every mode. Both network modes share one group and differ in its title.
        QCOMPARE(dialog.rtu_group->isHidden(), mode != QLatin1String("rtu_serial"));
        QCOMPARE(dialog.tcp_group->title(), mode == QLatin1String("rtu_over_tcp")
                                                ? QStringLiteral("Modbus RTU over TCP Settings")
                                                : QStringLiteral("Modbus TCP Settings"));
    }

    void connection_dialog_params_and_port_refresh() {
        auto ports = std::make_shared<QList<SerialPortEntry>>(
            QList<SerialPortEntry>{{QStringLiteral("/dev/ttyUSB0"), QStringLiteral("USB serial")},
                                   {QStringLiteral("/dev/ttyUSB1"), QStringLiteral("USB serial")}});
        // The stored timeout of 40 lies below the spin box's minimum, so the parameters further
        // down carry 50.
        ConnectionDialog dialog(nullptr, QJsonObject{{QStringLiteral("timeout"), 40}}, fake_ports(ports));
        dialog.bit_combo->setCurrentIndex(5);
        dialog.host_edit->setText(QStringLiteral("   "));
        dialog.port_combo->setCurrentIndex(1);
        SimConnParams p = dialog.get_params();
        QCOMPARE(p.parity, QStringLiteral("O"));
        QCOMPARE(p.parity_index, 5);
        QCOMPARE(p.stopbits, 2);
        QCOMPARE(p.host, QStringLiteral("0.0.0.0"));
        QCOMPARE(p.timeout, 50);
        QCOMPARE(p.request_gap_ms, 20);

        // Refresh keeps the chosen port while it is there, else falls back to the first.
        ports->prepend({QStringLiteral("/dev/ttyACM0"), QStringLiteral("USB modem")});
        dialog.refresh_btn->click();
        // The new port at the front moved ttyUSB1 from index 1 to 2, so the choice must be
        // restored by name; restoring the index would select ttyUSB0.
        QCOMPARE(dialog.get_params().serial_port, QStringLiteral("/dev/ttyUSB1"));
        // Removes the chosen ttyUSB1 and leaves ttyACM0 and ttyUSB0, so the selection falls to the
        // first of them.
        ports->removeLast();
        dialog.refresh_btn->click();
        QCOMPARE(dialog.get_params().serial_port, QStringLiteral("/dev/ttyACM0"));
        ports->clear();
        dialog.refresh_btn->click();
        QVERIFY(!dialog.port_combo->isEnabled());
        QCOMPARE(dialog.port_combo->currentText(), QStringLiteral("No port found"));
        // The placeholder text in the selector must not be passed on as a port name.
        QCOMPARE(dialog.get_params().serial_port, QString());
    }

    // Takes one server through start, two masters, stop, a second start and closing the window.
    // Status changes come from the server thread through the event loop, so most of them are
    // awaited with QTRY macros and not read at once.
    void server_runs_stops_and_restarts_from_the_window() {
        SlaveSimulatorWindow window;
        SlaveSimulatorPanel& panel = *window.panel();
        window.show();
        const int port = free_tcp_port();
        start_tcp(panel, port, 4);
        QTRY_COMPARE(panel.connect_btn->text(), QStringLiteral("DISCONNECT"));
        QCOMPARE(panel.connect_btn->width(), 200);
        QVERIFY(panel.running);
        // The accepted dialog was stored before the start.
        QCOMPARE(_load_sim_prefs().value(QStringLiteral("conn")).toObject().value(QStringLiteral("port")).toInt(),
                 port);

        ModbusClientPtr first = make_tcp_client(QStringLiteral("127.0.0.1"), port, 0.5);
        ModbusClientPtr second = make_tcp_client(QStringLiteral("127.0.0.1"), port, 0.5);
        QVERIFY(first->connect());
        QVERIFY(!first->write_register(7, 4242, 4).isError());
        QVERIFY(!first->read_holding_registers(0, 10, 4).isError());
        // One write and one read were served, but the counters stand at 1: only the read is
        // counted.
        QTRY_VERIFY(panel.status_label->text().startsWith(QStringLiteral("ONLINE (rx: 1 / tx: 1)  —  ")));
        QVERIFY(second->connect());
        // With two masters connected, one address is shown and the rest appear as a number. Both
        // come from the same host, so connections are counted here, not distinct addresses.
        QTRY_VERIFY(panel.status_label->text().endsWith(
            QStringLiteral("Port : %1  —  Remote IP : 127.0.0.1  (ID 4)  (+1 more)").arg(port)));
        second->close();
        QTRY_VERIFY(panel.status_label->text().endsWith(QStringLiteral("Remote IP : 127.0.0.1  (ID 4)")));
        first->close();
        QTRY_VERIFY(panel.status_label->text().endsWith(QStringLiteral("Remote IP : --  (ID 4)")));

        // The master's write shows in the view.
        panel.fc_tabs[FC_HR - 1]->click();
        // The master's register address counts from zero, so its register 7 is row 7 of a view
        // that starts at address 1.
        QCOMPARE(cell(panel, 7), QStringLiteral("4242"));

        // While the server runs, the same key stops it and opens no dialog, so no handler is
        // registered here.
        press_f2(panel);
        // Read without waiting: the button must change and lock at once, before the server thread
        // has ended.
        QCOMPARE(panel.connect_btn->text(), QStringLiteral("Stopping…"));
        QVERIFY(!panel.connect_btn->isEnabled());
        QTRY_COMPARE(panel.connect_btn->text(), QStringLiteral("CONNECT / DISCONNECT…"));
        QCOMPARE(panel.connect_btn->width(), 300);
        QCOMPARE(panel.status_label->text(), QStringLiteral("OFFLINE"));
        QVERIFY(!panel._server_thread);
        QCOMPARE(cell(panel, 7), QStringLiteral("4242"));  // the tables stay until the next start

        // A new start begins with zero tables and serves again on the same port.
        start_tcp(panel, port, 4);
        QTRY_COMPARE(panel.connect_btn->text(), QStringLiteral("DISCONNECT"));
        // The 4242 from the first run was still on show after the stop, so this zero can only come
        // from the new start clearing the tables.
        QCOMPARE(cell(panel, 7), QStringLiteral("0"));
        QVERIFY(first->connect());
        QVERIFY(!first->read_coils(0, 8, 4).isError());
        first->close();

        // Closing the window stops the server.
        window.close();
        // No waiting here: the thread must already be gone when close() returns. The refused
        // connection after it shows that the port was released too.
        QVERIFY(!panel._server_thread);
        QVERIFY(!first->connect());
    }

    // Masters reading at full speed: the window hears of the reads in a few notices, not one
    // per read, and its counter ends at exactly the reads served.
    void read_counter_keeps_up_with_a_read_load() {
        SlaveSimulatorWindow window;
        SlaveSimulatorPanel& panel = *window.panel();
        window.show();
        const int port = free_tcp_port();
        start_tcp(panel, port, 3);
        QTRY_COMPARE(panel.connect_btn->text(), QStringLiteral("DISCONNECT"));
        // The worker belongs to the running server, so the spy can be attached only once the start
        // is through. It must also be in place before the first master connects, or notices would
        // be missed.
        QSignalSpy notices(panel._worker, &ServerWorker::request_counted);

        constexpr int MASTERS = 4;
        constexpr int READS = 500;
        // Four threads add to this count at once, hence the atomic. The masters only count
        // failures, and the check is made on the test's own thread.
        std::atomic_int failed{0};
        std::vector<std::thread> masters;
        for (int m = 0; m < MASTERS; ++m) {
            masters.emplace_back([&] {
                ModbusClientPtr client = make_tcp_client(QStringLiteral("127.0.0.1"), port, 2.0);
                if (!client->connect()) {
                    // A master that can't connect performs none of its reads, so all 500 count as
                    // failed.
                    failed += READS;
                    return;
                }
                for (int i = 0; i < READS; ++i)
                    failed += client->read_holding_registers(0, 10, 3).isError() ? 1 : 0;
                client->close();
            });
        }
        // The window goes on answering while they read.
        QTRY_VERIFY(notices.count() > 0);
        for (std::thread& t : masters)
            t.join();
        QCOMPARE(failed.load(), 0);
        const QString total = QString::number(MASTERS * READS);
        // The total is 4 * 500 = 2000, and arg() fills both places marked %1. Equality matters
        // here: grouping reads into fewer notices must not lose any.
        QTRY_VERIFY(panel.status_label->text().startsWith(QStringLiteral("ONLINE (rx: %1 / tx: %1)  —  ").arg(total)));
        QTRY_VERIFY(panel.status_label->text().endsWith(QStringLiteral("Remote IP : --  (ID 3)")));
        // Counted only after the final total has arrived, so no notice is still on its way. The
        // limit is 2000 / 4 = 500, which a notice for each read would far exceed.
        QVERIFY2(notices.count() < MASTERS * READS / 4, qPrintable(QString::number(notices.count())));
        window.close();
    }

    void busy_port_shows_server_error() {
        BoxRecorder boxes;
        // Recording has to start before the failure, or a real message box would open and block
        // the test.
        boxes.start();
        QTcpServer holder;
        // Port 0 lets the system pick a free port. The listener lives until the slot ends, so the
        // port stays taken during the whole start attempt.
        QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
        SlaveSimulatorPanel panel;
        panel.show();
        start_tcp(panel, holder.serverPort());
        // Read directly after the dialog closed; once the event loop runs, the failure may already
        // have replaced this text.
        QCOMPARE(panel.connect_btn->text(), QStringLiteral("Starting…"));
        // The connect action is ignored while starting: no second dialog. It runs before the
        // event loop can deliver the failure, so the start is surely still under way.
        // The guard outlives this test while it polls on: once the test is over it leaves the
        // next test's dialog alone.
        auto second_dialog = std::make_shared<bool>(false);
        when_modal_shown<ConnectionDialog>([seen = std::weak_ptr<bool>(second_dialog)](ConnectionDialog* d) {
            if (const std::shared_ptr<bool> flag = seen.lock()) {
                *flag = true;
                d->reject();
            }
        }, 200);
        // Called directly and not through press_f2(), whose wait for the active window would run
        // the event loop and could let the failure in first.
        panel._on_connect_clicked();
        QVERIFY(!*second_dialog);
        QTRY_COMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes[0].kind, MessageBoxService::Record::Kind::critical);
        QCOMPARE(boxes.boxes[0].title, QStringLiteral("Server Error"));
        const QStringList lines = boxes.boxes[0].text.split(u'\n');
        QCOMPARE(lines.mid(0, 2), (QStringList{QStringLiteral("Failed to start server:"), QString()}));
        QVERIFY(!lines.value(2).isEmpty());
        QCOMPARE(lines.mid(3, 5), (QStringList{QString(), QStringLiteral("Common causes:"),
                                               QStringLiteral("• Port already in use — try a different port"),
                                               QStringLiteral("• Firewall blocking the port"),
                                               QStringLiteral("• COM port in use by another application")}));
        // Only the start and the end of this last cause are fixed; the name between them is left
        // open.
        QVERIFY(lines.value(8).startsWith(QStringLiteral("• ")));
        QVERIFY(lines.value(8).endsWith(QStringLiteral(" not installed (RTU serial mode)")));
        QCOMPARE(panel.status_label->text(), QStringLiteral("ERROR"));
        QCOMPARE(panel.connect_btn->text(), QStringLiteral("CONNECT / DISCONNECT…"));
        QCOMPARE(panel.connect_btn->width(), 300);
        QVERIFY(panel.connect_btn->isEnabled());
        // The run's own end leaves the failure on show.
        QTRY_VERIFY(!panel.starting && !panel._server_thread);
        // Delivers whatever the ended run still has queued, so a late change of the status to
        // "OFFLINE" would be caught by the comparison after it.
        QCoreApplication::processEvents();
        QCOMPARE(panel.status_label->text(), QStringLiteral("ERROR"));
    }

    // Sets the fields by hand, so no server or serial device is needed. Parity index 4 has to
    // appear as 8E2, eight data bits, even parity and two stop bits, and the device path takes the
    // place of the remote address.
    void serial_status_line() {
        SlaveSimulatorPanel panel;
        panel._params.mode = QStringLiteral("rtu_serial");
        panel._params.serial_port = QStringLiteral("/dev/ttyUSB0");
        panel._params.baudrate = 9600;
        panel._params.parity_index = 4;
        panel._params.device_id = 12;
        panel.rx_count = panel.tx_count = 3;
        QCOMPARE(panel._build_online_status_text(),
                 QStringLiteral("ONLINE (rx: 3 / tx: 3)  —  /dev/ttyUSB0 @ 9600 8E2  (ID 12)"));
    }

    // A stored connection value the simulator cannot use is replaced as its dialog would show
    // it (a spin box's nearer end, a selector's first item, else the row's default), with one
    // log line, and the next dialog offers the replacement. Until a dialog is accepted the file
    // keeps the values as stored. Good values stay as written, unlogged.
    void unusable_stored_connection_values_fall_back_data() {
        // The columns are the key, the value as written in the file and the value used instead,
        // both as JSON text. Equal texts in the last two mark a good value, for which no log line
        // is expected.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QByteArray>("loaded");
        QTest::newRow("device id 300") << "device_id" << QByteArray("300") << QByteArray("247");
        QTest::newRow("device id 0") << "device_id" << QByteArray("0") << QByteArray("1");
        QTest::newRow("device id as word") << "device_id" << QByteArray("\"x\"") << QByteArray("1");
        QTest::newRow("port 0") << "port" << QByteArray("0") << QByteArray("1");
        QTest::newRow("negative port") << "port" << QByteArray("-502") << QByteArray("1");
        QTest::newRow("port 70000") << "port" << QByteArray("70000") << QByteArray("65535");
        // Null isn't a number below the range but no number at all, so it gives the default 502,
        // where port 0 gives the lower end 1.
        QTest::newRow("port null") << "port" << QByteArray("null") << QByteArray("502");
        QTest::newRow("timeout 40") << "timeout" << QByteArray("40") << QByteArray("50");
        QTest::newRow("gap -1") << "request_gap_ms" << QByteArray("-1") << QByteArray("0");
        QTest::newRow("gap as list") << "request_gap_ms" << QByteArray("[]") << QByteArray("20");
        QTest::newRow("main window's mode key") << "mode" << QByteArray("\"modbus_tcp\"") << QByteArray("\"rtu_serial\"");
        QTest::newRow("mode as number") << "mode" << QByteArray("1") << QByteArray("\"rtu_serial\"");
        // A number that isn't on the list gives the first item, 300. In the next row the value
        // isn't a number, and the default 19200 is used.
        QTest::newRow("rate off the list") << "baudrate" << QByteArray("12345") << QByteArray("300");
        QTest::newRow("rate as list") << "baudrate" << QByteArray("[9600]") << QByteArray("19200");
        QTest::newRow("parity_index 7") << "parity_index" << QByteArray("7") << QByteArray("0");
        QTest::newRow("host as number") << "host" << QByteArray("12") << QByteArray("\"0.0.0.0\"");
        // A host can be text and still be unusable: at 300 characters it is longer than a DNS name
        // may be.
        QTest::newRow("overlong host") << "host" << '"' + QByteArray(300, 'h') + '"' << QByteArray("\"0.0.0.0\"");
        QTest::newRow("good device id") << "device_id" << QByteArray("247") << QByteArray("247");
        QTest::newRow("good port") << "port" << QByteArray("65535") << QByteArray("65535");
        QTest::newRow("good rate") << "baudrate" << QByteArray("9600") << QByteArray("9600");
        QTest::newRow("good mode") << "mode" << QByteArray("\"rtu_over_tcp\"") << QByteArray("\"rtu_over_tcp\"");
    }
    void unusable_stored_connection_values_fall_back() {
        QFETCH(QString, key);
        QFETCH(QByteArray, stored);
        QFETCH(QByteArray, loaded);
        // stopbits accompanies the tested key so that the last comparison also shows that
        // neighbouring members survive a save and no defaults are added.
        write_file(_get_sim_prefs_file(),
                   "{\"conn\": {\"stopbits\": 2, \"" + key.toUtf8() + "\": " + stored + "}}");
        LogCapture log;
        SlaveSimulatorPanel panel;
        // The value is wrapped in a list because the JSON parser works on whole documents, whose
        // top level is taken as an object or a list. The first element is then the bare value.
        const QJsonValue expected = QJsonDocument::fromJson("[" + loaded + "]").array().at(0);
        const QStringList lines = log.records().filter(QStringLiteral("perlix.settings:slave_sim_prefs.json: "));
        if (stored == loaded) {
            QCOMPARE(lines, QStringList{});
        } else {
            // Exactly one line, so the replacement must not be logged a second time when another
            // part of the panel reads the value.
            QCOMPARE(lines.size(), 1);
            QVERIFY2(lines[0].contains(": " + key + " = "), qPrintable(lines[0]));
            QVERIFY2(lines[0].endsWith(" " + loaded + " used"), qPrintable(lines[0]));
        }
        panel.show();
        QJsonValue shown;
        when_modal_shown<ConnectionDialog>([&key, &shown](ConnectionDialog* d) {
            // Read before the dialog closes, through the same conversion that a save uses, so key
            // and type can be compared directly.
            shown = sim_conn_to_json(d->get_params()).value(key);
            // Escape rejects the dialog. Accepting it would store the replacement and defeat the
            // check of the file at the end.
            QTest::keyClick(d, Qt::Key_Escape);
        });
        press_f2(panel);
        QCOMPARE(shown, expected);
        panel.length_spin->setValue(12);  // saves the settings
        const QJsonObject conn =
            QJsonDocument::fromJson(read_file(_get_sim_prefs_file())).object().value("conn").toObject();
        const QJsonValue as_stored = QJsonDocument::fromJson("[" + stored + "]").array().at(0);
        // The file must still hold the unusable value: after loading 300 as 247, device_id is
        // written back as 300 until the user accepts a dialog.
        QCOMPARE(conn, (QJsonObject{{"stopbits", 2}, {key, as_stored}}));
    }

    // If conn is no object, its members can't be checked one by one, so it is replaced as a whole,
    // with a single log line that quotes the stored value.
    void a_stored_conn_that_is_no_object_is_logged() {
        write_file(_get_sim_prefs_file(), R"({"conn": "tcp", "fc_settings": {}})");
        LogCapture log;
        SlaveSimulatorPanel panel;
        QCOMPARE(log.records().filter(QStringLiteral("perlix.settings:")),
                 QStringList{QStringLiteral(
                     "perlix.settings:slave_sim_prefs.json: conn = \"tcp\" is not an object; default {} used")});
        // An empty object makes the next dialog open with its own defaults.
        QCOMPARE(panel._dialog_conn, QJsonObject());
    }
};

// Widgets need a full QApplication, which this main function creates.
QTEST_MAIN(TestSlaveSimulator)
#include "test_slave_simulator.moc"
