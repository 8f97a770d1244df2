// The Connection Setup dialog: its fields from the saved settings, the port list kept by
// name, mode visibility and the record it hands back.

#include "app/connection_modes.h"
#include "app/mainwindow_dialogs_connection.h"
#include "panels/common/framework/theme.h"
#include "tests/support/recorders.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

#include <memory>

namespace {

using Ports = QList<SerialPortEntry>;

// A port list the test can change between scans.
struct FakePorts {
    // Shared between the test and the function given to the dialog, so a change made here is seen
    // at the next scan.
    std::shared_ptr<Ports> ports = std::make_shared<Ports>();
    ComMgr::PortSource source() const {
        // The lambda holds its own reference, which keeps the list alive as long as the dialog can
        // scan. Each call returns a copy of the list as it stands at that moment.
        return [list = ports] { return *list; };
    }
};

// Builds a dialog without a parent, so the returned pointer is its sole owner. The defaults use
// the keys of the saved settings; an empty object means nothing was saved. The mode and device id
// arguments are what the dialog falls back on when those keys are absent.
std::unique_ptr<ConnectionSetupDialog> make_dialog(const QJsonObject& defaults, const FakePorts& ports,
                                                   const QString& mode = MODE_RTU_SERIAL, int device_id = 1) {
    return std::make_unique<ConnectionSetupDialog>(nullptr, baud_value_list(), parity_mode_list(), mode, device_id,
                                                   defaults, ports.source());
}

}  // namespace

// Tests the dialog alone, without a main window or a device. Settings go in through make_dialog(),
// the tests work the widgets directly, and get_params() gives back the record or nothing. Serial
// ports come from FakePorts, so the results do not depend on the machine. Tests about focus show
// the dialog and need a platform that can activate a window.
class TestConnectionDialog : public QObject {
    Q_OBJECT
private slots:
    void defaults_without_saved_settings();
    void saved_values_fill_fields_data();
    void saved_values_fill_fields();
    void saved_port_is_selected_by_name();
    void refresh_keeps_selected_port_by_name();
    void no_port_blocks_serial_mode_only();
    void mode_choice_shows_matching_group();
    void record_holds_the_entries();
    void a_field_clicked_or_tabbed_into_keeps_the_keys_data();
    void a_field_clicked_or_tabbed_into_keeps_the_keys();
    void enter_in_a_field_then_enter_connects();
};

void TestConnectionDialog::defaults_without_saved_settings() {
    FakePorts ports;
    auto dialog = make_dialog({}, ports, MODE_MODBUS_TCP, 5);
    QCOMPARE(dialog->mode_combo->currentText(), QStringLiteral("Modbus TCP"));
    // Comes from the argument, as the mode does; the other fields show the dialog's own defaults.
    QCOMPARE(dialog->device_id_spin->value(), 5);
    QCOMPARE(dialog->baud_combo->currentText(), QStringLiteral("19200"));
    QCOMPARE(dialog->parity_index_combo->currentText(), QStringLiteral("8N1"));
    QCOMPARE(dialog->ip_edit->text(), QStringLiteral("192.168.0.7"));
    QCOMPARE(dialog->port_spin->value(), 23);
    QCOMPARE(dialog->panel_refresh_spin->value(), 250);
    QCOMPARE(dialog->timeout_spin->value(), 2000);
    QCOMPARE(dialog->request_gap_spin->value(), 20);
    QVERIFY(!dialog->keep_panel_connected_check->isChecked());
    // An empty scan leaves a placeholder entry in the list, and the disabled box keeps it from
    // being taken for a choice.
    QCOMPARE(dialog->com_combo->currentText(), QStringLiteral("No port"));
    QVERIFY(!dialog->com_combo->isEnabled());
}

// Each row saves one key and names the text its field must then show. Numbers out of range are
// pulled to the nearest limit: port 70000 becomes 65535, device id 300 becomes 247, timeout 10
// becomes 50. Values that cannot be used fall back in a way that depends on the field.
void TestConnectionDialog::saved_values_fill_fields_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("saved");
    QTest::addColumn<QString>("shown");
    QTest::newRow("baud as number") << "baud" << QJsonValue(9600) << "9600";
    QTest::newRow("baud whole number with fraction") << "baud" << QJsonValue(19200.0) << "19200";
    QTest::newRow("baud as whole-number text") << "baud" << QJsonValue(QStringLiteral("57600")) << "57600";
    // A saved rate that matches no entry ends at 300, not at the 19200 shown when nothing is
    // saved. Text counts as a rate only when it is a whole number, so "57600" is found and
    // "19200.0" is not.
    QTest::newRow("baud text with fraction matches nothing") << "baud" << QJsonValue(QStringLiteral("19200.0")) << "300";
    QTest::newRow("baud not in table") << "baud" << QJsonValue(9601) << "300";
    QTest::newRow("tcp port beyond range") << "tcp_port" << QJsonValue(70000) << "65535";
    QTest::newRow("device id beyond range") << "device_id" << QJsonValue(300) << "247";
    // Text that is no number gives way to the device id passed to the dialog, which is 3 in this
    // test.
    QTest::newRow("device id unreadable") << "device_id" << QJsonValue(QStringLiteral("abc")) << "3";
    QTest::newRow("timeout below range") << "timeout" << QJsonValue(10) << "50";
    QTest::newRow("parity outside list") << "parity_index" << QJsonValue(9) << "8N1";
    QTest::newRow("parity in list") << "parity_index" << QJsonValue(4) << "8E2";
    // An unknown mode becomes serial, even though the test passes Modbus TCP as the argument. The
    // argument counts when the key is absent, not when its value is bad.
    QTest::newRow("mode unknown") << "mode" << QJsonValue(QStringLiteral("tcp")) << "Modbus RTU (RS-485)";
    QTest::newRow("mode trimmed") << "mode" << QJsonValue(QStringLiteral(" socket_telnet ")) << "Modbus RTU over TCP";
}

void TestConnectionDialog::saved_values_fill_fields() {
    QFETCH(QString, key);
    QFETCH(QJsonValue, saved);
    QFETCH(QString, shown);
    FakePorts ports;
    auto dialog = make_dialog(QJsonObject{{key, saved}}, ports, MODE_MODBUS_TCP, 3);
    // Maps each saved key to the widget that shows it. A new row with a key not listed here would
    // get a null field, and the check below would crash on it, so extend both together.
    const QMap<QString, QWidget*> fields{{QStringLiteral("baud"), dialog->baud_combo},
                                         {QStringLiteral("tcp_port"), dialog->port_spin},
                                         {QStringLiteral("device_id"), dialog->device_id_spin},
                                         {QStringLiteral("timeout"), dialog->timeout_spin},
                                         {QStringLiteral("parity_index"), dialog->parity_index_combo},
                                         {QStringLiteral("mode"), dialog->mode_combo}};
    QWidget* field = fields.value(key);
    // The two kinds of field need different calls. For a spin box text() includes any prefix or
    // suffix, so the expected text has to hold it too.
    if (auto* combo = qobject_cast<QComboBox*>(field))
        QCOMPARE(combo->currentText(), shown);
    else
        QCOMPARE(qobject_cast<QSpinBox*>(field)->text(), shown);
}

void TestConnectionDialog::saved_port_is_selected_by_name() {
    FakePorts ports;
    *ports.ports = {{QStringLiteral("/dev/ttyS0"), QStringLiteral("ttyS0")},
                    {QStringLiteral("/dev/ttyUSB1"), QStringLiteral("USB Serial")},
                    {QStringLiteral("/dev/ttyUSB0"), QStringLiteral("USB Serial")}};
    auto dialog = make_dialog({{QStringLiteral("com_port"), QStringLiteral("/dev/ttyS0")}}, ports);
    QVERIFY(dialog->com_combo->isEnabled());
    QCOMPARE(dialog->com_combo->count(), 3);
    // The separator is part of the comparison, so a longer name such as /dev/ttyS01 would not
    // pass.
    QVERIFY(dialog->com_combo->currentText().startsWith(QStringLiteral("/dev/ttyS0 | ")));

    // A saved port that is no longer plugged in falls back to the first entry instead of leaving
    // the box without a selection.
    auto absent = make_dialog({{QStringLiteral("com_port"), QStringLiteral("/dev/ttyACM7")}}, ports);
    QCOMPARE(absent->com_combo->currentIndex(), 0);
}

void TestConnectionDialog::refresh_keeps_selected_port_by_name() {
    FakePorts ports;
    *ports.ports = {{QStringLiteral("/dev/ttyUSB1"), QStringLiteral("USB Serial")},
                    {QStringLiteral("/dev/ttyUSB2"), QStringLiteral("USB Serial")}};
    auto dialog = make_dialog({}, ports);
    // Selects /dev/ttyUSB2, the port the refresh has to hold on to.
    dialog->com_combo->setCurrentIndex(1);

    // A port plugged in that sorts before the selected one.
    ports.ports->append({QStringLiteral("/dev/ttyUSB0"), QStringLiteral("USB Serial")});
    // In name order the new port pushes ttyUSB2 from index 1 to index 2. A selection kept by index
    // would now point at ttyUSB1.
    dialog->refresh_ports_btn->click();
    QCOMPARE(dialog->com_combo->count(), 3);
    QVERIFY(dialog->com_combo->currentText().startsWith(QStringLiteral("/dev/ttyUSB2 | ")));

    // The selected port unplugged, the list shorter than before.
    *ports.ports = {{QStringLiteral("/dev/ttyUSB0"), QStringLiteral("USB Serial")}};
    dialog->refresh_ports_btn->click();
    QCOMPARE(dialog->com_combo->count(), 1);
    // With its name gone, the selection moves to the first entry. The old index would lie past the
    // end of the one-entry list.
    QCOMPARE(dialog->com_combo->currentIndex(), 0);

    // With the last port gone, the box must return to the disabled placeholder it shows when
    // opened without ports.
    ports.ports->clear();
    dialog->refresh_ports_btn->click();
    QCOMPARE(dialog->com_combo->currentText(), QStringLiteral("No port"));
    QVERIFY(!dialog->com_combo->isEnabled());
}

void TestConnectionDialog::no_port_blocks_serial_mode_only() {
    FakePorts ports;
    BoxRecorder boxes;
    boxes.start();
    auto dialog = make_dialog({}, ports);
    // Serial mode without a port gives no record, and the user is told why in a message box. The
    // recorder has to be started before this call to catch it.
    QVERIFY(!dialog->get_params());
    QCOMPARE(boxes.lines(), QStringList{QStringLiteral("Invalid Connection Settings | Please select a valid COM port "
                                                       "or switch to a network mode (TCP/RTU over TCP).")});

    dialog->mode_combo->setCurrentIndex(dialog->mode_combo->findData(MODE_SOCKET_TELNET));
    const std::optional<QJsonObject> params = dialog->get_params();
    QVERIFY(params);
    // Still the one box from the first call, so the network mode raised no complaint.
    QCOMPARE(boxes.boxes.size(), 1);
    // The placeholder "No port" must not end up in the record as if it were a port name.
    QCOMPARE(params->value(QStringLiteral("com_port")).toString(), QString());
}

void TestConnectionDialog::mode_choice_shows_matching_group() {
    FakePorts ports;
    auto dialog = make_dialog({}, ports);
    // isVisible() is false for the children of a window that is not shown, so the checks on the
    // groups mean nothing before this.
    dialog->show();
    QVERIFY(dialog->rtu_group->isVisible());
    QVERIFY(!dialog->tcp_group->isVisible());

    dialog->mode_combo->setCurrentIndex(dialog->mode_combo->findData(MODE_MODBUS_TCP));
    QVERIFY(!dialog->rtu_group->isVisible());
    QVERIFY(dialog->tcp_group->isVisible());
    QCOMPARE(dialog->tcp_group->title(), QStringLiteral("Modbus TCP Settings"));

    // Both network modes share one group, so the title alone tells the user which of them is being
    // set up.
    dialog->mode_combo->setCurrentIndex(dialog->mode_combo->findData(MODE_SOCKET_TELNET));
    QCOMPARE(dialog->tcp_group->title(), QStringLiteral("Modbus RTU over TCP Settings"));
    // Choosing a mode hands the focus to Connect. That may happen a little later, from the event
    // loop, so the check waits.
    QTRY_COMPARE(QApplication::focusWidget(), dialog->btn_connect);
}

void TestConnectionDialog::record_holds_the_entries() {
    FakePorts ports;
    *ports.ports = {{QStringLiteral("/dev/ttyUSB0"), QStringLiteral("USB Serial")}};
    auto dialog = make_dialog({{QStringLiteral("baud"), 115200}, {QStringLiteral("keep_panel_connected"), true}}, ports);
    dialog->parity_index_combo->setCurrentIndex(2);
    dialog->ip_edit->setText(QStringLiteral("  10.0.0.5  "));
    const std::optional<QJsonObject> params = dialog->get_params();
    QVERIFY(params);
    // Compares the whole record, so a key too many or too few fails as well. The address is
    // recorded, without its blanks, even in serial mode. The parentheses around the object keep
    // the preprocessor from splitting the macro's arguments at the commas inside the braces.
    QCOMPARE(*params, (QJsonObject{{QStringLiteral("mode"), MODE_RTU_SERIAL},
                                   {QStringLiteral("device_id"), 1},
                                   {QStringLiteral("com_port"), QStringLiteral("/dev/ttyUSB0")},
                                   {QStringLiteral("baud"), 115200},
                                   {QStringLiteral("ip"), QStringLiteral("10.0.0.5")},
                                   {QStringLiteral("tcp_port"), 23},
                                   {QStringLiteral("panel_refresh"), 250},
                                   {QStringLiteral("timeout"), 2000},
                                   {QStringLiteral("request_gap_ms"), 20},
                                   {QStringLiteral("keep_panel_connected"), true},
                                   {QStringLiteral("parity_index"), 2}}));
}

// Runs the same test for both ways of leaving the address field, since a click and the Tab key
// move the focus along different paths.
void TestConnectionDialog::a_field_clicked_or_tabbed_into_keeps_the_keys_data() {
    QTest::addColumn<bool>("by_tab");
    QTest::newRow("click") << false;
    QTest::newRow("tab") << true;
}

// Leaving the address field ends its editing; the port field the user went to must still take
// the keys typed next.
void TestConnectionDialog::a_field_clicked_or_tabbed_into_keeps_the_keys() {
    QFETCH(bool, by_tab);
    FakePorts ports;
    // The saved port differs from the 1503 typed later, so keys that went astray leave 1502 in the
    // record.
    auto dialog = make_dialog({{QStringLiteral("tcp_port"), 1502}}, ports, MODE_MODBUS_TCP);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowActive(dialog.get()));
    // Once shown, the dialog puts the focus on Connect. Waiting for that first keeps it from
    // interfering with the click that follows.
    QTRY_COMPARE(QApplication::focusWidget(), dialog->btn_connect);
    QTest::mouseClick(dialog->ip_edit, Qt::LeftButton);
    QTRY_COMPARE(QApplication::focusWidget(), dialog->ip_edit);
    if (by_tab)
        QTest::keyClick(dialog->ip_edit, Qt::Key_Tab);
    else
        QTest::mouseClick(dialog->port_spin, Qt::LeftButton);
    // Relies on the port field coming right after the address field in the tab order.
    QCOMPARE(QApplication::focusWidget(), dialog->port_spin);
    QCoreApplication::processEvents();  // where a deferred hand-back would run
    // The keys go to whichever widget has the focus now, as they would for a user. Sending them
    // straight to port_spin would hide a focus that had moved away.
    QWidget* typed_into = QApplication::focusWidget();
    // Selects the old number, so that the typed digits replace it and are not added to it.
    QTest::keyClick(typed_into, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(typed_into, QStringLiteral("1503"));
    QCOMPARE(QApplication::focusWidget(), dialog->port_spin);
    const std::optional<QJsonObject> params = dialog->get_params();
    QVERIFY(params);
    QCOMPARE(params->value(QStringLiteral("tcp_port")).toInt(), 1503);
}

// What the hand-back is for: Enter in a field moves the focus to "Connect", so a second Enter
// presses it.
void TestConnectionDialog::enter_in_a_field_then_enter_connects() {
    FakePorts ports;
    auto dialog = make_dialog({}, ports, MODE_MODBUS_TCP);
    // Counts the presses of Connect. The first Enter must add none and the second exactly one.
    QSignalSpy pressed(dialog->btn_connect, &QPushButton::clicked);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowActive(dialog.get()));
    QTest::mouseClick(dialog->port_spin, Qt::LeftButton);
    QTest::keyClick(dialog->port_spin, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(dialog->port_spin, QStringLiteral("1503"));
    QTest::keyClick(dialog->port_spin, Qt::Key_Return);
    // The focus moves after the key has been handled, so this waits for it. The second Enter is
    // sent to the focused widget and would land in the port field if it came too soon.
    QTRY_COMPARE(QApplication::focusWidget(), dialog->btn_connect);
    // Enter in a QDialog normally presses its default button. The first one may only finish the
    // entry and move the focus.
    QCOMPARE(pressed.size(), 0);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(pressed.size(), 1);
    // The typed port must survive both Enter keys instead of going back to the default 23.
    QCOMPARE(dialog->port_spin->value(), 1503);
}

// These tests need the QApplication that this main() creates, both for the widgets and for
// focusWidget().
QTEST_MAIN(TestConnectionDialog)
#include "test_connection_dialog.moc"
