// The Modbus Test Station against a real fake device, through the counting client, as a
// user's request travels.

#include "app/counting_modbus_client.h"
#include "app/module_registry.h"
#include "panels/common/framework/message_boxes.h"
#include "panels/common/framework/ui_lookup.h"
#include "tests/support/fake_device.h"
#include "tests/support/modal_driver.h"
#include "tests/support/silent_device.h"
#include "tools/panel_test_station.h"

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>
#include <QtTest>

#include <atomic>
#include <memory>
#include <optional>

namespace {

// Stands in for the main window: records the banner calls.
class BannerHost : public QWidget, public CommBannerHost {
public:
    struct Call {
        QString title, details, level;
    };
    QList<Call> calls;
    void _show_comm_banner(const QString& title, const QString& details, const QString& level) override {
        calls.append({title, details, level});
    }
};

// A link that waits for answers as long as the tests do; the cases of a silent device shorten it.
ModbusClientPtr counting_client(const FakeDevice& device) {
    // The limit is kept in milliseconds and passed on in seconds; dividing by 1000.0 keeps the
    // fraction. Each client gets a mutex of its own, so two clients in one test do not block each
    // other through it.
    auto client = std::make_shared<CountingModbusClient>(device.make_client(ANSWERING_LINK_MS / 1000.0), nullptr,
                                                         nullptr, nullptr, std::make_shared<std::mutex>(), nullptr);
    client->connect();
    return client;
}

// Answers every box with `answer` and remembers what was asked (the write questions need a Yes).
struct AnsweringBoxes {
    QList<MessageBoxService::Record> records;
    int answer = QMessageBox::Yes;
    AnsweringBoxes() {
        // The hook is static state that points back to this object, so the object must stay in
        // place while it is set, and only one should exist at a time.
        MessageBoxService::set_test_hook([this](const MessageBoxService::Record& r) {
            records.append(r);
            // `answer` is read when a box opens, so a test can switch from No to Yes between two
            // edits.
            return answer;
        });
    }
    // Without this, a box in a later test would write into the destroyed list.
    ~AnsweringBoxes() { MessageBoxService::set_test_hook({}); }
};

QString value_text(const TestStationPanel& panel, int row) {
    const QTableWidgetItem* item = panel.table->item(row, TestStationPanel::VALUE_COL);
    return item ? item->text() : QStringLiteral("<none>");
}

// Selects by the stored function code and not by position, so the order of the entries may change.
// An unknown code gives index -1, which clears the selection.
void select_function(TestStationPanel& panel, int fc) {
    panel.func_combo->setCurrentIndex(panel.func_combo->findData(fc));
}

void select_data_type(TestStationPanel& panel, const QString& key) {
    panel.data_type_combo->setCurrentIndex(panel.data_type_combo->findData(key));
}

// Types `text` into the Value cell of `row` and commits it with Enter.
void edit_cell(TestStationPanel& panel, int row, const QString& text) {
    // The row must already have a Value item, so the panel has to be attached and long enough
    // before a cell is edited.
    QTableWidgetItem* item = panel.table->item(row, TestStationPanel::VALUE_COL);
    panel.table->setCurrentItem(item);
    panel.table->editItem(item);
    // Editors closed before are hidden until the event loop deletes them.
    NoSelectLineEdit* editor = nullptr;
    // isHidden() asks about the editor itself, while isVisible() would also need its parents to be
    // shown. If several match, the last one found is used.
    for (auto* e : panel.table->findChildren<NoSelectLineEdit*>())
        if (!e->isHidden())
            editor = e;
    // A failure here returns from this helper only; it is recorded, but the calling test carries
    // on.
    QVERIFY(editor);
    editor->setText(text);
    QTest::keyClick(editor, Qt::Key_Return);
    QCoreApplication::processEvents();  // the delegate commits on the next turn of the loop
}



}  // namespace

class TestTestStation : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeDevice> device;
    std::unique_ptr<BannerHost> host;
    // Owned by the host as its child widget, so it must not be deleted here and is valid only
    // until the host is reset.
    TestStationPanel* panel = nullptr;
    ModbusClientPtr client;

private slots:
    // Qt Test runs this before each test function and each data row, so request log and tables
    // start fresh. If a check fails here, the test itself is skipped.
    void init() {
        device = std::make_unique<FakeDevice>();
        QVERIFY2(device->is_running(), qPrintable(device->error()));
        host = std::make_unique<BannerHost>();
        panel = new TestStationPanel(host.get());
        client = counting_client(*device);
    }
    void cleanup() {
        // The order follows who uses whom: the panel uses the client and the client talks to the
        // device, so the device goes last.
        host.reset();  // deletes the panel; its pair goes to the reaper
        client.reset();
        device.reset();
    }

    void registry_row_makes_the_station() {
        const ModuleRow* row = module_by_key(TEST_STATION_KEY);
        QVERIFY(row);
        // The host is the parent, so cleanup() frees this second panel together with the fixture's
        // own.
        ModulePanel* made = create_module_panel(*row, host.get());
        QVERIFY(qobject_cast<TestStationPanel*>(made));
        QCOMPARE(made->module_key(), TEST_STATION_KEY);
    }

    void starts_offline_and_attach_makes_no_request() {
        QCOMPARE(panel->table->rowCount(), 0);
        QCOMPARE(panel->status_label->text(), QStringLiteral("OFFLINE"));

        // The interval of 20 ms is deliberately too short; see the check of _poll_ms below.
        panel->attach_client(client, 7, QStringLiteral("Modbus TCP"), 20);
        QCOMPARE(panel->table->rowCount(), 10);
        // Column 1 holds the address as the user knows it: for discrete inputs, number 1 is shown
        // as 10001, so ten rows end at 10010.
        QCOMPARE(panel->table->item(0, 1)->text(), QStringLiteral("10001"));
        QCOMPARE(panel->table->item(9, 1)->text(), QStringLiteral("10010"));
        for (int r = 0; r < 10; ++r)
            QCOMPARE(value_text(*panel, r), QStringLiteral("--"));
        QCOMPARE(panel->status_label->text(), QStringLiteral("ONLINE (DEVICE 7)"));
        // 20 was asked for and 50 is used: short intervals are raised.
        QCOMPARE(panel->_poll_ms, 50);
        QVERIFY(!panel->timer->isActive());
        QVERIFY(device->requests().isEmpty());
    }

    void read_once_reads_each_function_data() {
        QTest::addColumn<int>("fc");
        QTest::addColumn<QString>("first_address");
        QTest::addColumn<QStringList>("texts");
        // The first address is the user's 5 behind the prefix of the table: none for coils, 1 for
        // discrete inputs, 4 for holding registers, 3 for input registers. The prefix is not the
        // function code: function 3 shows 40005 and function 4 shows 30005.
        QTest::newRow("01 coils") << 1 << "5" << QStringList{"ON", "OFF", "ON"};
        QTest::newRow("02 discrete inputs") << 2 << "10005" << QStringList{"OFF", "ON", "ON"};
        // Registers are shown as signed 16-bit numbers by default, so the stored 65535 appears as
        // -1.
        QTest::newRow("03 holding registers") << 3 << "40005" << QStringList{"-1", "2", "300"};
        // Both sides of the sign change: 32767 stays as it is, 32768 becomes -32768.
        QTest::newRow("04 input registers") << 4 << "30005" << QStringList{"7", "-32768", "32767"};
    }
    void read_once_reads_each_function() {
        QFETCH(int, fc);
        QFETCH(QString, first_address);
        QFETCH(QStringList, texts);
        // The four tables get different values at the same address, so reading with the wrong
        // function would show the wrong texts.
        device->set_coils(4, {true, false, true});
        device->set_discrete_inputs(4, {false, true, true});
        device->set_holding_registers(4, {65535, 2, 300});
        device->set_input_registers(4, {7, 32768, 32767});

        panel->attach_client(client, 1, QString(), 250);
        select_function(*panel, fc);
        panel->addr_spin->setValue(5);
        panel->len_spin->setValue(3);
        // The address column follows the spin boxes at once, before any read.
        QCOMPARE(panel->table->item(0, 1)->text(), first_address);
        QSignalSpy io(panel, &ModulePanel::io_updated);
        panel->read_once_btn->click();
        QTRY_COMPARE(io.count(), 1);
        for (int r = 0; r < 3; ++r)
            QCOMPARE(value_text(*panel, r), texts[r]);
        const QVector<ModbusRequestInfo> log = device->requests();
        // Three values, one request: the range is read as a block and not cell by cell.
        QCOMPARE(log.size(), 1);
        QCOMPARE(log[0].function, fc);
        QCOMPARE(log[0].address, 4);  // the user's address 5 is protocol address 4
        QCOMPARE(log[0].count, 3);
        // The time comes by a result of its own, after the values.
        QTRY_VERIFY(panel->timing_label->text() != QStringLiteral("Last: -- ms"));
        QVERIFY(QRegularExpression(QStringLiteral(R"(^Last: \d+\.\d ms$)")).match(panel->timing_label->text()).hasMatch());
    }

    void two_register_types_fill_every_second_row() {
        // 1.5 as "Floating Pt": low word first.
        device->set_holding_registers(0, {0x0000, 0x3FC0, 0x0000, 0x4000, 0x1234});
        // Five registers make two floats and one word left over: rows 0 and 1 give 1.5
        // (0x3FC00000), rows 2 and 3 give 2.0 (0x40000000).
        panel->attach_client(client, 1, QString(), 250);
        select_function(*panel, 3);
        select_data_type(*panel, QStringLiteral("floating_pt"));
        panel->len_spin->setValue(5);
        QSignalSpy io(panel, &ModulePanel::io_updated);
        panel->_read_once();
        QTRY_COMPARE(io.count(), 1);
        QCOMPARE(value_text(*panel, 0), QStringLiteral("1.500000"));
        // The second row of a pair has an item with empty text, so it cannot be mistaken for a
        // value of its own.
        QCOMPARE(value_text(*panel, 1), QString());
        QCOMPARE(value_text(*panel, 2), QStringLiteral("2.000000"));
        QCOMPARE(value_text(*panel, 3), QString());
        // The fifth register has no partner, so the row keeps its placeholder although 0x1234 was
        // read.
        QCOMPARE(value_text(*panel, 4), QStringLiteral("--"));
    }

    // The worker's four writes, called directly, with their exact texts.
    void worker_writes_report_exact_texts() {
        // This worker stays on the test's thread, so each call returns after its signals were
        // emitted and the spies can be compared without waiting.
        TestStationWorker worker;
        worker.configure(client, 1, 3, 1, 10);
        QSignalSpy ok(&worker, &TestStationWorker::write_success);
        QSignalSpy failed(&worker, &TestStationWorker::comm_error);
        QSignalSpy timing(&worker, &TestStationWorker::timing_ready);
        // Each text ends with the duration to one decimal, such as " (3.2ms)". Only that number
        // varies, so the rest is matched exactly.
        const QString ms = QStringLiteral(R"( \(\d+\.\dms\)$)");

        worker.write_single_register(5, 1234);
        // 65535 + 3 is 65538, or 0x10002; its low 16 bits are 2, the value expected in the device
        // below.
        worker.write_multiple_registers(10, {1, 65535 + 3, 3});
        worker.write_single_coil(3, true);
        worker.write_multiple_coils(10, {true, true, true});
        QCOMPARE(failed.count(), 0);
        QCOMPARE(ok.count(), 4);
        QCOMPARE(timing.count(), 4);
        QVERIFY(QRegularExpression(QStringLiteral("^Register 5 = 1234") + ms).match(ok[0][0].toString()).hasMatch());
        // The range names its last address and not a count: 10 + 3 - 1 = 12.
        QVERIFY(QRegularExpression(QStringLiteral("^Registers 10\\.\\.12 written") + ms)
                    .match(ok[1][0].toString())
                    .hasMatch());
        QVERIFY(QRegularExpression(QStringLiteral("^Coil 3 = ON") + ms).match(ok[2][0].toString()).hasMatch());
        QVERIFY(QRegularExpression(QStringLiteral("^Coils 10\\.\\.12 = ON") + ms).match(ok[3][0].toString()).hasMatch());
        // Worker calls take the user's numbers from 1, the device counts from 0. Register 5 is
        // therefore found at 4, registers 10..12 at 9..11 and coil 3 at 2.
        QCOMPARE(device->holding_registers(4, 1), QVector<int>{1234});
        QCOMPARE(device->holding_registers(9, 3), (QVector<int>{1, 2, 3}));  // masked to 16 bits
        QCOMPARE(device->coils(2, 1), QVector<bool>{true});
        QCOMPARE(device->coils(9, 3), (QVector<bool>{true, true, true}));

        // Empty lists are refused before anything goes out.
        device->clear_requests();
        worker.write_multiple_coils(5, {});
        worker.write_multiple_registers(6, {});
        QCOMPARE(failed.count(), 2);
        QCOMPARE(failed[0][0].toString(), QStringLiteral("Write multiple coils failed at address 5: empty values."));
        QCOMPARE(failed[1][0].toString(), QStringLiteral("Write multiple registers failed at address 6: empty values."));
        QVERIFY(device->requests().isEmpty());
    }

    // `text` is only the start of the expected message, because what follows "Poll exception: "
    // depends on the error. An exception answer gets the same text as a time-out, so the user
    // cannot tell the two apart from the message.
    void worker_failures_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("text");
        QTest::newRow("time-out") << "silent" << TestStationWorker::NO_RESPONSE_TEXT;
        QTest::newRow("exception answer") << "exception" << TestStationWorker::NO_RESPONSE_TEXT;
        QTest::newRow("closed link") << "closed" << QStringLiteral("Poll exception: ");
    }
    void worker_failures() {
        QFETCH(QString, fault);
        QFETCH(QString, text);
        if (fault == QLatin1String("silent"))
            go_silent(*device, *client);
        else if (fault == QLatin1String("exception"))
            device->set_exception_for(4, 0, 100, 2);
        else
            client->close();
        TestStationWorker worker;
        // Function 4 is the one the exception case is set for, and the ten polled addresses lie
        // within its range.
        worker.configure(client, 1, 4, 1, 10);
        QSignalSpy data(&worker, &TestStationWorker::data_ready);
        QSignalSpy failed(&worker, &TestStationWorker::comm_error);
        QSignalSpy timing(&worker, &TestStationWorker::timing_ready);
        worker.poll();
        QCOMPARE(failed.count(), 1);
        QVERIFY2(failed[0][0].toString().startsWith(text), qPrintable(failed[0][0].toString()));
        // A failed poll emits one comm_error and nothing else, so old values and times are not
        // replaced by it.
        QCOMPARE(data.count(), 0);
        QCOMPARE(timing.count(), 0);
    }

    void stopped_worker_is_silent_until_reset() {
        TestStationWorker worker;
        worker.configure(client, 1, 2, 1, 4);
        QSignalSpy data(&worker, &TestStationWorker::data_ready);
        QSignalSpy failed(&worker, &TestStationWorker::comm_error);
        // stop() lasts beyond the current call: later polls and writes return without a request or
        // a signal until reset() lifts it.
        worker.stop();
        worker.poll();
        worker.write_single_coil(1, true);
        // Neither count can be negative, so a sum of 0 means that both are 0.
        QCOMPARE(data.count() + failed.count(), 0);
        QVERIFY(device->requests().isEmpty());
        worker.reset();
        worker.poll();
        QCOMPARE(data.count(), 1);
        QCOMPARE(data[0][0].value<QList<int>>().size(), 4);
    }

    // Goes through an edit refused by the user, one refused by the panel and one accepted, then
    // one that meets a write still under way. The counts build on each other, so the order of the
    // steps matters.
    void holding_register_edit_asks_and_writes() {
        AnsweringBoxes boxes;
        device->set_holding_registers(0, {11, 22});
        panel->attach_client(client, 1, QString(), 250);
        select_function(*panel, 3);
        panel->len_spin->setValue(2);
        QSignalSpy io(panel, &ModulePanel::io_updated);
        panel->_read_once();
        QTRY_COMPARE(io.count(), 1);

        // No: the previous text comes back and nothing is written.
        boxes.answer = QMessageBox::No;
        edit_cell(*panel, 0, QStringLiteral("0x7FFF"));
        QCOMPARE(boxes.records.size(), 1);
        QCOMPARE(boxes.records[0].title, QStringLiteral("Confirm write"));
        // Hexadecimal input is accepted, and the question shows it in decimal: 0x7FFF is 32767.
        QCOMPARE(boxes.records[0].text, QStringLiteral("Write value 32767 to holding register 1?"));
        QCOMPARE(value_text(*panel, 0), QStringLiteral("11"));

        // Text that is no integer literal is refused without a question.
        edit_cell(*panel, 1, QStringLiteral("010"));
        // The count is still 1, so the text was rejected before the question; the leading zero is
        // enough for that.
        QCOMPARE(boxes.records.size(), 1);
        QCOMPARE(value_text(*panel, 1), QStringLiteral("22"));

        // Yes: written, and with polling off the table reads the new state back. The device
        // holds its answer until the next edit has met the write in progress.
        boxes.answer = QMessageBox::Yes;
        // Only function 6, the single register write, is held. The read that follows the write
        // uses function 3 and passes freely.
        device->hold_next_answer([](const ModbusRequestInfo& r) { return r.function == 6; });
        edit_cell(*panel, 0, QStringLiteral("-1"));
        // The flag is set as soon as the user has agreed, not when the worker gets to the write.
        // That closes the gap in which a second edit could slip in.
        QVERIFY(panel->_write_in_progress);
        // A second edit before the answer arrives is refused.
        edit_cell(*panel, 1, QStringLiteral("5"));
        QCOMPARE(boxes.records.last().title, QStringLiteral("Busy"));
        QCOMPARE(boxes.records.last().text, QStringLiteral("Another write is in progress. Please wait."));
        QCOMPARE(value_text(*panel, 1), QStringLiteral("22"));

        // The write travels through the worker's thread, so the test waits until the device really
        // holds the answer before it releases it.
        QTRY_VERIFY(device->holding());
        device->release_held();
        QTRY_COMPARE(io.count(), 2);  // the read after the write
        QCOMPARE(value_text(*panel, 0), QStringLiteral("-1"));
        // -1 is stored as 65535, its 16-bit pattern. The 22 shows that the edit refused as busy
        // did not reach the device.
        QCOMPARE(device->holding_registers(0, 2), (QVector<int>{65535, 22}));
        // Of the four edits in this test only one was sent.
        QCOMPARE(device->count_requests(6), 1);
        QVERIFY(!panel->_write_in_progress);
    }

    void multi_register_edit_writes_words_in_display_order() {
        AnsweringBoxes boxes;
        panel->attach_client(client, 1, QString(), 250);
        select_function(*panel, 3);
        select_data_type(*panel, QStringLiteral("floating_pt"));
        panel->addr_spin->setValue(3);
        // The cell has not been read yet, so a value may be written without knowing the old one.
        // The spaces are gone in the question below.
        edit_cell(*panel, 0, QStringLiteral(" 1.5 "));
        QCOMPARE(boxes.records.value(0).text, QStringLiteral("Write value 1.5 to holding register 3?"));
        QTRY_COMPARE(value_text(*panel, 0), QStringLiteral("1.500000"));
        // The user's address 3 is protocol address 2. 1.5 is 0x3FC00000, and this type puts the
        // low word 0x0000 first, as it does when reading.
        QCOMPARE(device->holding_registers(2, 2), (QVector<int>{0x0000, 0x3FC0}));
        // Both words go in a single function 16 request, so the float is not split over two
        // writes.
        QCOMPARE(device->count_requests(16), 1);
    }

    void coil_click_confirms_once_per_function() {
        AnsweringBoxes boxes;
        panel->attach_client(client, 1, QString(), 250);
        select_function(*panel, 1);
        panel->addr_spin->setValue(4);
        const auto click_value = [&](int row) {
            // visualItemRect() gives viewport coordinates, so the click has to go to the viewport
            // and not to the table itself.
            const QRect rect = panel->table->visualItemRect(panel->table->item(row, TestStationPanel::VALUE_COL));
            QTest::mouseClick(panel->table->viewport(), Qt::LeftButton, {}, rect.center());
        };
        click_value(0);  // shows "--": writes ON
        QCOMPARE(boxes.records.size(), 1);
        QCOMPARE(boxes.records[0].text,
                 QStringLiteral("Write value ON to coil 4?\nThis warrning won't appear again"));
        // The next click writes the opposite of what the cell shows, so it must wait until ON has
        // been painted.
        QTRY_COMPARE(value_text(*panel, 0), QStringLiteral("ON"));
        QCOMPARE(device->coils(3, 1), QVector<bool>{true});

        click_value(0);  // shows ON now: writes OFF, without a question
        QCOMPARE(boxes.records.size(), 1);
        QTRY_COMPARE(value_text(*panel, 0), QStringLiteral("OFF"));
        QCOMPARE(device->coils(3, 1), QVector<bool>{false});

        // Another function and back: the question comes again.
        select_function(*panel, 2);
        select_function(*panel, 1);
        // Row 1 is coil 5, protocol address 4. It still shows no state, so the click writes ON.
        click_value(1);
        QCOMPARE(boxes.records.size(), 2);
        QTRY_COMPARE(device->coils(4, 1), QVector<bool>{true});
    }

    void force_coils_sends_one_request() {
        AnsweringBoxes boxes;
        // Without a client there is a message and no dialog. A dialog here would block the test,
        // since nothing is set up to close it.
        panel->_open_force_coils_dialog();  // not attached yet
        QCOMPARE(boxes.records.value(0).title, QStringLiteral("Offline"));
        QCOMPARE(boxes.records.value(0).text, QStringLiteral("Device is not connected."));

        panel->attach_client(client, 1, QString(), 250);
        bool shown = false;
        // Must be set up before the click: the modal dialog keeps click() from returning, and this
        // function is what closes it.
        when_modal_shown<ForceCoilDialog>([&](ForceCoilDialog* d) {
            shown = true;
            QCOMPARE(d->count_spin->maximum(), ForceCoilDialog::MAX_COILS);
            d->count_spin->setValue(ForceCoilDialog::MAX_COILS + 5);  // clamped to the limit
            d->accept();
        });
        panel->force_coils_btn->click();
        // Guards against a click that opens no dialog, in which case the checks inside the
        // function would not have run.
        QVERIFY(shown);
        // The device logs a request before it writes its tables.
        QTRY_COMPARE(device->coils(0, 3), (QVector<bool>{true, true, true}));
        QCOMPARE(device->count_requests(15), 1);
        // The log may also hold reads, such as the one after the write, so only function 15 is
        // checked. Its count is the limit and not limit + 5.
        for (const ModbusRequestInfo& r : device->requests())
            if (r.function == 15)
                QCOMPARE(r.count, ForceCoilDialog::MAX_COILS);
        // The single record is the "Offline" message from the beginning.
        QCOMPARE(boxes.records.size(), 1);  // no question for forcing
    }

    // A range past the last address goes nowhere, and the failure names it in the numbers the
    // user typed.
    void a_range_past_the_last_address_names_the_users_addresses_data() {
        QTest::addColumn<bool>("force");
        QTest::addColumn<QString>("details");
        // Both rows use start 65530 and length 10, so the last address would be 65530 + 10 - 1 =
        // 65539. The addresses in the text count from 1, which makes 65536 the last valid one.
        QTest::newRow("Read Once") << false
                                   << "Poll exception: Addresses 65530..65539 pass the last address 65536";
        QTest::newRow("Force Multiple Coils")
            << true << "Write multiple coils exception: Addresses 65530..65539 pass the last address 65536";
    }
    void a_range_past_the_last_address_names_the_users_addresses() {
        QFETCH(bool, force);
        QFETCH(QString, details);
        panel->attach_client(client, 1, QString(), 250);
        select_function(*panel, 1);
        panel->addr_spin->setValue(65530);
        panel->len_spin->setValue(10);
        QSignalSpy lost(panel, &ModulePanel::comm_lost);
        if (force) {
            // The dialog is accepted as it opens; the expected text shows that it takes start and
            // length over from the panel.
            when_modal_shown<ForceCoilDialog>([](ForceCoilDialog* d) { d->accept(); });
            QTest::mouseClick(panel->force_coils_btn, Qt::LeftButton);
        } else {
            QTest::mouseClick(panel->read_once_btn, Qt::LeftButton);
        }
        QTRY_COMPARE(lost.count(), 1);
        QCOMPARE(lost[0][0].toString(), details);
        // The signal and the banner carry the same details, and one failure gives one banner.
        QCOMPARE(host->calls.size(), 1);
        QCOMPARE(host->calls[0].details, details);
        // The status shows the same word as for a silent device, although nothing was sent. Only
        // the details tell the cases apart.
        QCOMPARE(panel->status_label->text(), QStringLiteral("TIME-OUT"));
        QVERIFY(device->requests().isEmpty());
    }

    void slow_device_gets_one_timer_poll_at_a_time() {
        // Keeps the first answer outstanding well beyond the short loop below.
        device->set_delay_ms(500);
        panel->attach_client(client, 1, QString(), 250);
        panel->_polling_enabled = true;  // as after Start Poll, without the timer's own ticks
        QSignalSpy sent(panel, &TestStationPanel::_sig_poll);
        // The loop does not return to the event loop, so no answer can be delivered in between.
        // The first call sends a poll and the other four find it still open.
        for (int i = 0; i < 5; ++i)
            panel->_request_poll();
        QCOMPARE(sent.count(), 1);
    }

    void failure_stops_polling_until_the_user_or_main_window_resumes() {
        panel->attach_client(client, 1, QString(), 50);
        QSignalSpy lost(panel, &ModulePanel::comm_lost);
        QSignalSpy ok(panel, &ModulePanel::comm_ok);
        QSignalSpy io(panel, &ModulePanel::io_updated);
        panel->start_poll_btn->click();
        // More than one painted result without a Read Once shows that the timer is driving the
        // reads.
        QTRY_VERIFY(io.count() >= 2);

        go_silent(*device, *client);
        QTRY_COMPARE_WITH_TIMEOUT(lost.count(), 1, FIRST_SILENCE_MS);
        QCOMPARE(lost[0][0].toString(), TestStationWorker::NO_RESPONSE_TEXT);
        QCOMPARE(panel->status_label->text(), QStringLiteral("TIME-OUT"));
        QVERIFY(panel->_comm_down);
        // The timer has kept running at 50 ms, but the failure is announced only once.
        QCOMPARE(host->calls.size(), 1);
        QCOMPARE(host->calls[0].title, QStringLiteral("MODBUS message TIME-OUT"));
        QCOMPARE(host->calls[0].details, TestStationWorker::NO_RESPONSE_TEXT);
        QCOMPARE(host->calls[0].level, QStringLiteral("error"));
        // The timer runs on but asks for nothing; "Stop Poll" stays highlighted.
        QVERIFY(panel->timer->isActive());
        QVERIFY(!panel->_polling_enabled);
        QVERIFY(panel->stop_poll_btn->styleSheet().contains(QStringLiteral("#DC3545")));
        // Created after the failure, so it counts only what is sent from here on. Neither a tick
        // nor a click on Start Poll may ask a device that is marked as down.
        QSignalSpy sent(panel, &TestStationPanel::_sig_poll);
        panel->_request_poll();
        panel->start_poll_btn->click();
        QCOMPARE(sent.count(), 0);
        QVERIFY(!panel->_polling_enabled);

        // A Read Once that fails again keeps the memory that the user was polling.
        panel->read_once_btn->click();
        QTRY_COMPARE(lost.count(), 2);
        // Polling was already off when this second failure came. Storing the current state again
        // would overwrite the memory with false, and the later refresh could not resume.
        QVERIFY(panel->_polling_was_enabled_before_fault);

        // Read Once recovers the station without resuming the polling.
        answer_again(*device, *client);
        // The number of results so far, the base for the two counts that follow.
        const int painted = int(io.count());
        panel->read_once_btn->click();
        QTRY_COMPARE(ok.count(), 1);
        // Exactly one more result: the user's read, with no timer poll behind it.
        QTRY_COMPARE(int(io.count()), painted + 1);
        QCOMPARE(panel->status_label->text(), QStringLiteral("ONLINE (DEVICE 1)"));
        QVERIFY(!panel->_comm_down);
        QVERIFY(!panel->_polling_enabled);

        // The main window's refresh brings the user's polling back.
        QVERIFY(panel->refresh(nullptr, 1, QString(), 50));
        QVERIFY(panel->_polling_enabled);
        // One result from Read Once and at least two from the resumed polling give painted + 3.
        // The refresh passed a null client, so the panel went on with the one it had.
        QTRY_VERIFY(io.count() >= painted + 3);

        panel->stop_poll_btn->click();
        // A stopped station shows "-" and a detached or unread one shows "--"; the two
        // placeholders are not interchangeable.
        QCOMPARE(value_text(*panel, 0), QStringLiteral("-"));
        panel->detach_client();
        QCOMPARE(value_text(*panel, 0), QStringLiteral("--"));
        QCOMPARE(panel->status_label->text(), QStringLiteral("OFFLINE"));
    }

    // Two kinds of "was polling" are kept apart: one broken off by a failure returns with the next
    // attach, one that was simply running when the panel was detached does not.
    void failure_memory_survives_detach_but_user_polling_does_not() {
        panel->attach_client(client, 1, QString(), 50);
        QSignalSpy lost(panel, &ModulePanel::comm_lost);
        panel->_start_poll();
        go_silent(*device, *client);
        QTRY_COMPARE_WITH_TIMEOUT(lost.count(), 1, FIRST_SILENCE_MS);
        // The device must answer again before the new attach, or the resumed polling could fail at
        // once and switch itself off before the checks.
        answer_again(*device, *client);
        panel->detach_client();
        panel->attach_client(client, 1, QString(), 50);
        QVERIFY(panel->_polling_enabled);
        QVERIFY(panel->timer->isActive());

        // Polling the user had on, without a failure, ends for good with a detach.
        panel->detach_client();
        // The memory of the failure was used up by the attach above, so this one starts idle.
        panel->attach_client(client, 1, QString(), 50);
        QVERIFY(!panel->_polling_enabled);
        QVERIFY(!panel->timer->isActive());
    }

    void results_after_the_client_was_dropped_are_ignored() {
        panel->attach_client(client, 1, QString(), 250);
        // Atomic because the worker's thread raises it while the test's thread reads it.
        std::atomic_int emitted{0};
        // A direct connection runs on the worker's thread as part of the emission. Slots are
        // called in the order they were connected, and the panel connected first, so a count of 1
        // proves that its copy is already queued.
        connect(panel->_pair.worker(), &TestStationWorker::data_ready, panel->_pair.worker(),
                [&emitted] { ++emitted; }, Qt::DirectConnection);
        QSignalSpy io(panel, &ModulePanel::io_updated);
        panel->_read_once();
        // Called without a return to the event loop, so the panel cannot have handled the result
        // yet.
        panel->clear_client_for_retry();  // a Retry starts before the answer is delivered
        // The panel's queued copy of the result was posted before this counter moved.
        QTRY_COMPARE(emitted.load(), 1);
        // Delivers the queued result. Without this turn of the loop the next check would pass even
        // if the panel still accepted old results.
        QCoreApplication::processEvents();
        QCOMPARE(io.count(), 0);
        QCOMPARE(value_text(*panel, 0), QStringLiteral("--"));
    }

    void refresh_rebuilds_a_dropped_pair() {
        // The refresh also brings the device the main window now addresses.
        FakeDevice other(FakeDevice::Kind::tcp, 9);
        QVERIFY(other.is_running());
        ModbusClientPtr other_client = counting_client(other);
        panel->attach_client(client, 1, QString(), 50);
        panel->_start_poll();
        panel->shutdown_worker_fast(1500);  // as the main window's Retry does
        // The pair is gone but the wish to poll is not, which is what the refresh below relies on.
        QVERIFY(!panel->_pair.exists());
        QVERIFY(!panel->timer->isActive());

        QSignalSpy io(panel, &ModulePanel::io_updated);
        QVERIFY(panel->refresh(other_client, 9, QString(), 50));
        QVERIFY(panel->_pair.usable());
        // No button is clicked after the refresh, so this result comes from the new pair working
        // by itself.
        QTRY_VERIFY(io.count() >= 1);
        // The request reached the second device with unit id 9, so the new client and the new id
        // were both taken over.
        QCOMPARE(other.requests().last().unit_id, 9);

        panel->detach_client();
        // A null client means "keep the present one". After a detach there is none to keep, so the
        // refresh reports failure.
        QVERIFY(!panel->refresh(nullptr, 1, QString(), 50));
    }
};

QTEST_MAIN(TestTestStation)
#include "test_test_station.moc"
