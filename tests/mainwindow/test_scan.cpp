// Identification block, scan, manual choice and panel hosting.

#include "tests/mainwindow/mainwindow_fixture.h"


#include <stdexcept>

// Drives the main window against a fake device and checks how an identification answer becomes an
// open panel. The path under test runs from the raw identification bytes through the registry row
// that has the reported uid to a panel that is made, attached and put on the stack; manual choice
// joins it at the row. TestPanel stands in for the real panels and counts attaches and shutdowns,
// and _make_panel is swapped where making or attaching a panel has to fail. Tests that need a link
// call connect() on a Rig of their own first, so no window or device state passes between them.
class TestScan : public QObject {
    Q_OBJECT
private slots:
    void parses_identification_block_data();
    void parses_identification_block();
    void combo_lists_every_registry_row();
    void scan_opens_panel_of_reported_module();
    void scan_of_shown_module_keeps_panel();
    void scan_finding_nothing_offers_manual_choice_data();
    void scan_finding_nothing_offers_manual_choice();
    void scan_without_link_warns();
    void scan_with_failing_attach_leaves_panel_soft_detached();
    void manual_choice_without_link_only_names_module();
    void manual_choice_of_panel_missing_from_build();
    void manual_choice_with_failing_attach();
    void test_station_is_opened_without_identification_read();
    void panel_signals_are_connected_once();
};

// Each block is 26 bytes of text padded with zeros, then four single bytes. The uid comes first,
// at offset 26, so "\x07" is expected as 7 and "\x13" as 19.
void TestScan::parses_identification_block_data() {
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QString>("info");
    QTest::addColumn<int>("uid");
    QByteArray seven = QByteArray("ABCDEFG").leftJustified(26, '\0');
    seven.append("\x07\x01\x02\x03", 4);
    QTest::newRow("seven characters then zeros") << seven << "ABCDEFG" << 7;
    QByteArray control = QByteArray("TO\x01LVA").leftJustified(26, '\0');
    control.append("\x13\x01\x02\x03", 4);
    QTest::newRow("control character dropped") << control << "TOLVA" << 19;
    QByteArray high = QByteArray("A\x7f\xc3Z~ ").leftJustified(26, '\0');
    // The explicit length 4 is needed: taken as a C string, this literal would end after its first
    // byte and leave the block three bytes short.
    high.append("\x14\x00\x00\x00", 4);
    // 0x7f (127) and 0xc3 (195) fall outside the kept range, while '~' (126) and the trailing
    // space (32) are its two ends, so the text is not trimmed.
    QTest::newRow("only 32..126 kept") << high << "AZ~ " << 20;
}

void TestScan::parses_identification_block() {
    QFETCH(QByteArray, block);
    QFETCH(QString, info);
    QFETCH(int, uid);
    const std::optional<DeviceInfoFields> fields = MainWindow::_parse_device_info_fields(block);
    QVERIFY(fields);
    QCOMPARE(fields->info, info);
    QCOMPARE(fields->uid, std::optional<int>(uid));
    // The cast keeps the expected value in 0..255; a plain char may be signed and would turn a
    // byte above 127 negative.
    QCOMPARE(fields->hw, std::optional<int>(static_cast<unsigned char>(block.at(27))));
    QCOMPARE(fields->build, std::optional<int>(static_cast<unsigned char>(block.at(29))));

    // A short answer lacks the fields it does not reach; an empty one has none.
    const std::optional<DeviceInfoFields> cut = MainWindow::_parse_device_info_fields(block.left(27));
    QCOMPARE(cut->uid, std::optional<int>(uid));
    QVERIFY(!cut->hw && !cut->build);
    QVERIFY(!MainWindow::_parse_device_info_fields(QByteArray()));
}

// A row's idx is used directly as its combo position, with position 0 taken by the placeholder,
// hence the one extra entry. The placeholder carries no data, which tells it apart from a module.
void TestScan::combo_lists_every_registry_row() {
    auto window = make_window();
    QComboBox* combo = window->module_select_combo;
    QCOMPARE(combo->count(), int(MODULE_REGISTRY.size()) + 1);
    QCOMPARE(combo->itemText(0), QStringLiteral("Select Module"));
    QVERIFY(!combo->itemData(0).isValid());
    for (const ModuleRow& row : MODULE_REGISTRY) {
        QCOMPARE(combo->itemData(row.idx).toString(), row.key);
        QCOMPARE(combo->itemText(row.idx), row.name);
    }
    // Fixed positions on top of the loop: the loop takes idx from the registry itself, so it would
    // still pass if rows were renumbered. Other tests here count on 12 and 1.
    QCOMPARE(combo->itemData(12).toString(), QStringLiteral("CH8_20MA"));
    QCOMPARE(combo->itemText(1), QStringLiteral("Modbus Test Station"));
}

void TestScan::scan_opens_panel_of_reported_module() {
    Rig rig;
    rig.device.preset_module(19, QStringLiteral("KS-8AI"), 4, 5, 6);
    MainWindow* window = rig.window.get();
    QVERIFY(rig.connect());
    // Drops whatever connecting has sent, so that the count of identification reads below covers
    // the scan alone.
    rig.device.clear_requests();

    // The checks follow without any wait, so the panel must be made, attached and shown by the
    // time scan_modules() returns.
    window->scan_modules();
    auto* panel = qobject_cast<TestPanel*>(window->panels.value(QStringLiteral("CH8_20MA")));
    QVERIFY(panel);
    QCOMPARE(window->stack->currentWidget(), panel);
    QCOMPARE(window->_active_panel, panel);
    QCOMPARE(window->module_select_combo->currentIndex(), 12);
    QCOMPARE(window->detected_module_label->text(), QStringLiteral("8CH 0-20mA Module (Device ID=1)"));
    QCOMPARE(window->device_info_label->text(),
             QStringLiteral("Connected: %1\n8CH 0-20mA Module | Device ID: 1\nInfo: KS-8AI | HW: 4 | FW: 5 | Build: 6")
                 .arg(window->_conn_desc));
    QCOMPARE(panel->attach_count, 1);
    QCOMPARE(panel->unit_id, 1);
    QCOMPARE(panel->mode, QStringLiteral("Modbus TCP"));
    QCOMPARE(panel->poll_ms, 30);
    QCOMPARE(panel->module_key(), QStringLiteral("CH8_20MA"));
    // Once to find the module, once for the Device Info box.
    QCOMPARE(rig.device.count_requests(4, 1000), 2);
    QVERIFY(window->scan_btn->isEnabled());
    QVERIFY(rig.boxes.boxes.isEmpty());
    }

// A second scan that reports the same module must reuse the panel: still one entry in panels, the
// same pointer on the stack, and attach_count going from 1 to 2 because the existing panel is
// attached again.
void TestScan::scan_of_shown_module_keeps_panel() {
    Rig rig;
    rig.device.preset_module(7);
    MainWindow* window = rig.window.get();
    QVERIFY(rig.connect());
    window->scan_modules();
    auto* panel = qobject_cast<TestPanel*>(window->panels.value(QStringLiteral("DI8")));
    QVERIFY(panel);

    window->scan_modules();
    QCOMPARE(window->panels.size(), 1);
    QCOMPARE(window->stack->currentWidget(), panel);
    QCOMPARE(panel->attach_count, 2);
    QVERIFY(panel->connected);
    }

void TestScan::scan_finding_nothing_offers_manual_choice_data() {
    QTest::addColumn<int>("uid");
    QTest::addColumn<bool>("exception");
    // Searches upward for the first uid without a registry row, so the case stays valid when
    // modules are added. It starts at 1 because zero has a row of its own.
    int free_uid = 1;
    while (module_by_uid(free_uid))
        ++free_uid;
    QTest::newRow("uid no row has") << free_uid << false;
    QTest::newRow("uid zero") << 0 << false;
    // 7 is the uid of the 8DI module, so here only the exception answer keeps the scan from
    // finding a panel.
    QTest::newRow("exception answer") << 7 << true;
}

void TestScan::scan_finding_nothing_offers_manual_choice() {
    QFETCH(int, uid);
    QFETCH(bool, exception);
    Rig rig;
    rig.device.preset_module(uid);
    if (exception)
        rig.device.set_exception_for(4, 1000, 1014, 2);
    MainWindow* window = rig.window.get();
    QVERIFY(rig.connect());
    {
        // Moves the combo off the placeholder so that the check for index 0 after the scan proves
        // a reset. Signals are blocked so the move is not taken as a manual choice, and the scope
        // ends the block before the scan runs.
        const QSignalBlocker block(window->module_select_combo);
        window->module_select_combo->setCurrentIndex(5);
    }

    window->scan_modules();
    QCOMPARE(window->detected_module_label->text(), QStringLiteral("No module detected. Select manually:"));
    QCOMPARE(window->module_select_combo->currentIndex(), 0);
    QCOMPARE(window->stack->currentWidget(), window->welcome_page);
    QVERIFY(window->welcome_page->text().startsWith(QStringLiteral("No module detected.")));
    QVERIFY(window->panels.isEmpty());
    // Finding no module is not a lost link: the connection stays up, so a module can still be
    // chosen by hand.
    QVERIFY(window->connected);
    QVERIFY(rig.boxes.boxes.isEmpty());
    }

void TestScan::scan_without_link_warns() {
    BoxRecorder boxes;
    boxes.start();
    auto window = make_window();
    window->scan_modules();
    QCOMPARE(box_titles(boxes), QStringList{QStringLiteral("Not Connected")});
    QCOMPARE(last_box_text(boxes), QStringLiteral("Please connect first!"));
    QVERIFY(window->scan_btn->isEnabled());
    // The override cursor belongs to the whole application, so one left behind by the early return
    // would outlast this window.
    QVERIFY(!QApplication::overrideCursor());
}

void TestScan::scan_with_failing_attach_leaves_panel_soft_detached() {
    Rig rig;
    rig.device.preset_module(7);
    MainWindow* window = rig.window.get();
    // Must be in place before the scan, which makes the panel through it. The panel is made
    // normally and fails only when it is attached.
    window->_make_panel = [](const ModuleRow&, QWidget* parent) -> ModulePanel* {
        auto* panel = new TestPanel(parent);
        panel->attach_failure = QStringLiteral("worker would not start");
        return panel;
    };
    QVERIFY(rig.connect());

    window->scan_modules();
    auto* panel = qobject_cast<TestPanel*>(window->panels.value(QStringLiteral("DI8")));
    QVERIFY(panel);
    QCOMPARE(panel->shutdown_count, 1);
    QVERIFY(!panel->client && !panel->connected);
    // Unlike a failed manual choice, a failed scan leaves no active panel and goes back to the
    // welcome page, though the panel object stays in panels.
    QVERIFY(!window->_active_panel);
    QCOMPARE(window->detected_module_label->text(), QStringLiteral("Scan failed. Select manually:"));
    QCOMPARE(window->module_select_combo->currentIndex(), 0);
    QCOMPARE(window->stack->currentWidget(), window->welcome_page);
    QCOMPARE(window->_comm_status_label->text(), QStringLiteral("Module Error - Failed to attach 8DI Module: Device offline"));
    }

void TestScan::manual_choice_without_link_only_names_module() {
    auto window = make_window();
    open_panel(*window, QStringLiteral("DI8"));
    QCOMPARE(window->detected_module_label->text(), QStringLiteral("8DI Module"));
    QVERIFY(window->panels.isEmpty());
}

void TestScan::manual_choice_of_panel_missing_from_build() {
    Rig rig;
    MainWindow* window = rig.window.get();
    // Only DI8 can be made; a null result stands for a panel the build lacks. DI8 is opened first
    // so the test can see that the failed choice of DO24 also detaches the panel that was in use.
    window->_make_panel = [](const ModuleRow& row, QWidget* parent) -> ModulePanel* {
        return row.key == QLatin1String("DI8") ? new TestPanel(parent) : nullptr;
    };
    QVERIFY(rig.connect());
    TestPanel* previous = rig.open(QStringLiteral("DI8"));
    QVERIFY(previous && previous->connected);

    rig.open(QStringLiteral("DO24"));
    QCOMPARE(box_titles(rig.boxes), QStringList{QStringLiteral("Module Selection Failed")});
    QVERIFY(last_box_text(rig.boxes).contains(QStringLiteral("The 24DO Module panel is not available in this build.")));
    QVERIFY(!previous->connected);
    QVERIFY(!window->_active_panel);
    QCOMPARE(window->stack->currentWidget(), window->welcome_page);
    // The row stays in the combo box.
    QCOMPARE(window->module_select_combo->currentText(), QStringLiteral("24DO Module"));
    }

void TestScan::manual_choice_with_failing_attach() {
    Rig rig;
    MainWindow* window = rig.window.get();
    // Longer than the box shows: of the 120 characters only the first 100 may appear, and the
    // exact comparison below fails if more get through.
    const QString long_error = QStringLiteral("x").repeated(120);
    window->_make_panel = [long_error](const ModuleRow&, QWidget* parent) -> ModulePanel* {
        auto* panel = new TestPanel(parent);
        panel->attach_failure = long_error;
        return panel;
    };
    QVERIFY(rig.connect());

    TestPanel* panel = rig.open(QStringLiteral("DO8"));
    QVERIFY(panel);
    QCOMPARE(box_titles(rig.boxes), QStringList{QStringLiteral("Module Selection Failed")});
    QCOMPARE(last_box_text(rig.boxes), QStringLiteral("Could not attach to module.\n\nDevice may be offline or not responding.\n"
                                               "Error: ") +
                                    long_error.left(100));
    QCOMPARE(window->_comm_status_label->text(), QStringLiteral("Module Error - Failed to attach 8DO Module: Device offline"));
    // isHidden() reads the button's own state, so the check does not depend on the window being on
    // screen.
    QVERIFY(!window->refresh_btn->isHidden());
    // Soft-detached but still shown, so Retry can bring it back.
    QCOMPARE(window->stack->currentWidget(), panel);
    QCOMPARE(window->_active_panel, panel);
    QVERIFY(!panel->connected);
    QCOMPARE(panel->shutdown_count, 1);
    }

void TestScan::test_station_is_opened_without_identification_read() {
    Rig rig;
    MainWindow* window = rig.window.get();
    QVERIFY(rig.connect());
    rig.device.clear_requests();
    // Kept for comparison: opening the test station must leave the device text as it was, since
    // nothing is read from the device to replace it.
    const QString info = window->device_info_label->text();

    window->_open_test_station_panel();
    auto* panel = qobject_cast<TestPanel*>(window->panels.value(QStringLiteral("TEST")));
    QVERIFY(panel && panel->connected);
    QCOMPARE(window->module_select_combo->currentIndex(), 1);
    QCOMPARE(rig.device.count_requests(4, 1000), 0);
    QCOMPARE(window->device_info_label->text(), info);
    }

// Both scans attach the same panel. If its signals were connected again on each attach, the single
// comm_lost below would be counted twice and _comm_fail_count would be 2.
void TestScan::panel_signals_are_connected_once() {
    Rig rig;
    rig.device.preset_module(7);
    MainWindow* window = rig.window.get();
    QVERIFY(rig.connect());
    window->scan_modules();
    window->scan_modules();
    auto* panel = qobject_cast<TestPanel*>(window->panels.value(QStringLiteral("DI8")));
    QVERIFY(panel);
    // Stops the panel's own timer so that the signal emitted by hand is the only one that can
    // change the count.
    panel->timer->stop();

    emit panel->comm_lost(QStringLiteral("late"));
    QCOMPARE(window->_comm_fail_count, 1);
    }

QTEST_MAIN(TestScan)
#include "test_scan.moc"
