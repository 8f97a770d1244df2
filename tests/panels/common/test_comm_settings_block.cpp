/*
 * Runs the communication settings block and its modal dialog on a bare panel, with a FakeDevice
 * answering Modbus requests in place of a module. A Bench ties these together: requests go from
 * the block through a counting client, which stamps the time of each attempt, to the device, which
 * logs what arrives. Tests that need the dialog arm a callback first, then make the call that
 * opens it; the callback acts inside the open dialog and stores what it saw, and the checks follow
 * once the dialog has closed. Four forms of the block are compared (guarded, plain, five_register,
 * quiet), mostly by table rows. A box recorder captures message boxes, so their wording can be
 * compared too.
 */
#include "panels/common/screen_pieces/comm_settings_block.h"

#include "app/counting_modbus_client.h"
#include "panels/common/framework/message_boxes.h"
#include "panels/common/framework/panel_common.h"
#include "panels/common/framework/ui_lookup.h"
#include "tests/support/fake_device.h"
#include "tests/support/modal_driver.h"
#include "tests/support/recorders.h"
#include "tests/support/wait_limit.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

namespace {

// The link's time-out: one a starved device stays inside, and a short one for the cases of a
// silent device, so that each read it meets is given up quickly.
constexpr double LINK_TIMEOUT_S = 1.0;
constexpr double SILENT_TIMEOUT_S = 0.2;

// A module panel reduced to what the block uses: the connection fields of PanelStatusBase,
// a poll timer and a detail timer; it holds its client for the dialog as the panels do.
class TestPanel : public PanelStatusBase, public ClientHolder {
public:
    ModbusClientPtr held_client() const override { return client; }
    // Both timers are children of the panel, so they are deleted with it.
    QTimer* timer = new QTimer(this);
    QTimer* _detail_timer = new QTimer(this);
    bool _polling_paused = false;

    // The starting poll interval differs from the 300 ms that Bench puts in _poll_ms, so a timer
    // still at its old interval can be told from one restarted at the panel's period.
    TestPanel() {
        timer->setInterval(250);
        _detail_timer->setInterval(2000);
    }
    QTimer* main_poll_timer() const override { return timer; }
    QTimer* detail_timer() const override { return _detail_timer; }

protected:
    // No worker: the block makes its requests on the UI thread.
    PanelProtocol protocol() const override { return {}; }
    // Both overloads hand out the same pair. Nothing here starts or configures it, since the
    // worker hooks below are empty.
    WorkerPairCore& worker_pair() override { return pair; }
    const WorkerPairCore& worker_pair() const override { return pair; }
    void start_worker() override {}
    void configure_worker() override {}
    void on_attached() override {}
    void on_detached() override {}
    void on_refreshed() override {}

private:
    WorkerPairCore pair;
};

// The main window as the dialog's soft reset meets it: disconnecting detaches the panel.
class FakeMainWindow : public QWidget, public ConnectionControl {
public:
    TestPanel* panel = nullptr;
    // Counts the requests to open the connection setup; the soft reset test waits for it to reach
    // 1.
    int setups = 0;
    // The panel is detached while it still has its client, and only then is the client dropped.
    // The panel pointer must be set before this runs, which Bench does.
    void disconnect_client() override {
        panel->detach_client();
        panel->client.reset();
    }
    void open_connection_setup() override { ++setups; }
};

using Form = CommSettingsForm;

// A device, a panel attached to it through the counting client, and the panel's block.
struct Bench {
    // The order of these members matters. They are destroyed in reverse, so main_window goes first
    // and deletes the panel, its child, while the device that the panel's client talks to still
    // exists.
    FakeDevice device;
    FakeMainWindow main_window;
    TestPanel* panel = new TestPanel();
    CommSettingsBlock* block = nullptr;
    // Milliseconds on `clock` at which each request attempt was reported by the counting client.
    // The vector is shared with the client's callback, which holds its own reference to it.
    std::shared_ptr<std::vector<qint64>> attempt_ms = std::make_shared<std::vector<qint64>>();
    QElapsedTimer clock;

    explicit Bench(Form form, StatusPanelCommHost::DetailTimer detail = StatusPanelCommHost::DetailTimer::pause,
                   bool detailed_texts = false) {
        // The clock starts before the client is made, because the client's callback reads it and
        // an unstarted QElapsedTimer has no defined elapsed time.
        clock.start();
        // The panel was created without a parent; from here the main window owns it, so nothing
        // else may delete it.
        panel->setParent(&main_window);
        main_window.panel = panel;
        device.preset_module(7);
        ModbusClientPtr inner = device.make_client(LINK_TIMEOUT_S);
        inner->connect();
        // The wrapper is what the panel sees, so its attempts are timed before they reach the
        // inner client. The callback captures `this` for the clock, so a Bench must stay where it
        // was built.
        panel->client = std::make_shared<CountingModbusClient>(
            inner, nullptr, [times = attempt_ms, this](auto) { times->push_back(clock.elapsed()); }, nullptr,
            std::make_shared<std::mutex>(), [] { return 0.0; });
        panel->unit_id = 1;
        panel->connected = true;
        panel->_poll_ms = 300;
        panel->timer->start();
        panel->_detail_timer->start();
        // The 9 is the baud index the block starts from: write_outcomes expects to find it, with
        // parity index 0, after every write that is not to be remembered.
        block = new CommSettingsBlock(
            panel,
            std::make_unique<StatusPanelCommHost>(*panel, detail, [p = panel](bool paused) { p->_polling_paused = paused; }),
            {form, 7, 9, detailed_texts});
    }

    // FC 06 requests as (address, value).
    QList<std::pair<int, int>> register_writes() const {
        // Built from the device's log, so a request that the client refused does not appear, while
        // one that the device answered with an exception does.
        QList<std::pair<int, int>> writes;
        for (const ModbusRequestInfo& request : device.requests()) {
            // value(0) yields 0 instead of asserting if a request carries no values.
            if (request.function == 6)
                writes << std::pair{request.address, request.values.value(0)};
        }
        return writes;
    }
    // The device stops answering, and the link gives up on it quickly.
    void go_silent() {
        // Shortens the time-out before the silence begins, so that the first unanswered read is
        // already a short one. The panel must still have its client.
        panel->client->set_timeout(SILENT_TIMEOUT_S);
        device.set_silent(true);
    }
    // The address tick and the configuration read both start at register 100; only the count tells
    // them apart. The tick asks for 1 register, the configuration read for 3 or 5, so a press of
    // the read button is not counted here.
    int address_reads() const {
        int reads = 0;
        for (const ModbusRequestInfo& request : device.requests())
            reads += request.function == 3 && request.address == 100 && request.count == 1;
        return reads;
    }
};

}  // namespace

// Each test function builds its own Bench, so no device or panel state passes from one row to the
// next. The recorder is the one thing they share.
class TestCommSettingsBlock : public QObject {
    Q_OBJECT

    BoxRecorder recorder;

private slots:
    // Qt Test calls this after every test function and every data row, a failed one included, so
    // recording never runs on into the next.
    void cleanup() { recorder.stop(); }

    // The connected flag and the client are withdrawn one at a time, because either one missing
    // must be enough to refuse the dialog.
    void opening_needs_a_link_data() {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("client");
        QTest::newRow("not connected") << false << true;
        QTest::newRow("no client") << true << false;
    }
    void opening_needs_a_link() {
        QFETCH(bool, connected);
        QFETCH(bool, client);
        Bench bench(Form::guarded);
        bench.panel->connected = connected;
        if (!client)
            bench.panel->client.reset();
        // No callback is armed for a dialog here, so the call below has to return by itself; a
        // dialog that did open would stay up with nothing to close it.
        recorder.start();
        bench.block->_show_baud_parity_dialog();
        QCOMPARE(recorder.lines(), QStringList{QStringLiteral("Not Connected | Please connect first!")});
        QVERIFY(bench.device.requests().isEmpty());
        QVERIFY(bench.panel->timer->isActive());  // polling untouched
        QVERIFY(!bench.block->_addr_timer->isActive());
    }

    // detail_paused is about the time the dialog is open, restarted about the time after it
    // closes. In the last row the link is lost in between, so what was paused has to stay paused.
    void timers_pause_while_open_data() {
        QTest::addColumn<int>("detail");
        QTest::addColumn<bool>("goes_down");
        QTest::addColumn<bool>("detail_paused");
        QTest::addColumn<bool>("restarted");
        using D = StatusPanelCommHost::DetailTimer;
        QTest::newRow("poll and detail timer") << int(D::pause) << false << true << true;
        QTest::newRow("detail timer keeps running") << int(D::keep_running) << false << false << true;
        QTest::newRow("comm-down while open") << int(D::pause) << true << true << false;
    }
    void timers_pause_while_open() {
        QFETCH(int, detail);
        QFETCH(bool, goes_down);
        QFETCH(bool, detail_paused);
        QFETCH(bool, restarted);
        Bench bench(Form::guarded, StatusPanelCommHost::DetailTimer(detail));
        // Neither the panel's first interval nor its poll period, so the 300 checked at the end
        // can only come from a restart that applies _poll_ms.
        bench.panel->timer->setInterval(999);
        // poll_ran, paused, address_read and was_set start at the value that fails, so a callback
        // that never ran cannot pass for a good result.
        bool poll_ran = true, detail_ran = !detail_paused, paused = false, address_read = false, was_set = false;
        click_in_next_modal<BaudParityDialog>(QStringLiteral("Close"), [&](BaudParityDialog* dialog) {
            poll_ran = bench.panel->timer->isActive();
            detail_ran = bench.panel->_detail_timer->isActive();
            paused = bench.panel->_polling_paused;
            address_read = bench.block->_addr_timer->isActive();
            was_set = bench.block->_baud_parity_dialog == dialog;
            // Imitates what a panel looks like after losing communication; the block has to notice
            // this at closing time, since at opening the link was up.
            if (goes_down) {
                bench.panel->_comm_down = true;
                bench.panel->connected = false;
            }
        });
        bench.block->_show_baud_parity_dialog();
        QVERIFY(!poll_ran);
        QCOMPARE(detail_ran, !detail_paused);
        QVERIFY(paused);
        QVERIFY(address_read);
        QVERIFY(was_set);
        QVERIFY(!bench.block->_baud_parity_dialog);
        QVERIFY(!bench.block->_addr_timer->isActive());  // "Close" ends the address read too
        QCOMPARE(bench.panel->timer->isActive(), restarted);
        // In the comm-down row restarted is false and detail_paused true, so the timer must be
        // stopped. In the keep_running row it was never paused, so it must be active whatever the
        // restart does.
        QCOMPARE(bench.panel->_detail_timer->isActive(), restarted || !detail_paused);
        QCOMPARE(bench.panel->_polling_paused, !restarted);
        if (restarted) {
            QCOMPARE(bench.panel->timer->interval(), 300);  // the panel's poll period
            QCOMPARE(bench.panel->_detail_timer->interval(), 2000);
        }
        QCOMPARE(bench.device.count_requests(3, 100), 1);  // the read at opening
    }

    // The registers run from 100: address, baud index, parity index, and for the five-register
    // form also mode and poll interval. Out-of-range values differ by form: guarded turns baud 14
    // into 9 and parity 6 into 0, plain leaves both combos without a selection (-1), and the
    // five-register form shows mode 9 as 0 but poll interval 65535 as it is. Forms that read three
    // registers keep mode 0 and poll interval 10.
    void read_fills_the_dialog_data() {
        QTest::addColumn<int>("form");
        QTest::addColumn<QVector<int>>("registers");
        QTest::addColumn<int>("baud");
        QTest::addColumn<int>("parity");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("poll");
        QTest::newRow("guarded") << int(Form::guarded) << QVector<int>{5, 13, 2} << 13 << 2 << 0 << "10";
        QTest::newRow("guarded, outside the tables") << int(Form::guarded) << QVector<int>{5, 14, 6} << 9 << 0 << 0 << "10";
        QTest::newRow("plain, outside the tables") << int(Form::plain) << QVector<int>{5, 20, 7} << -1 << -1 << 0 << "10";
        QTest::newRow("five registers") << int(Form::five_register) << QVector<int>{3, 4, 1, 1, 25} << 4 << 1 << 1 << "25";
        QTest::newRow("five registers, any extra values") << int(Form::five_register) << QVector<int>{3, 4, 1, 9, 65535}
                                                          << 4 << 1 << 0 << "65535";
        QTest::newRow("quiet") << int(Form::quiet) << QVector<int>{2, 7, 3} << 7 << 3 << 0 << "10";
    }
    void read_fills_the_dialog() {
        QFETCH(int, form);
        QFETCH(QVector<int>, registers);
        QFETCH(int, baud);
        QFETCH(int, parity);
        QFETCH(int, mode);
        QFETCH(QString, poll);
        Bench bench{Form(form)};
        QVERIFY(bench.device.set_holding_registers(100, registers));
        QString address;
        // The start value is -2 because -1 is a real result here: it is the index of a combo box
        // with no selection.
        int shown_baud = -2, shown_parity = -2, shown_mode = -2;
        QString shown_poll;
        click_in_next_modal<BaudParityDialog>(QStringLiteral("Close"), [&](BaudParityDialog* dialog) {
            // The block reads on the UI thread, so the fields already hold the answer when click()
            // returns and can be copied at once.
            dialog->btn_read->click();
            address = dialog->address_edit->text();
            shown_baud = dialog->baud_index_combo->currentIndex();
            shown_parity = dialog->parity_index_combo->currentIndex();
            shown_mode = dialog->device_mode_combo->currentIndex();
            shown_poll = dialog->poll_interval_edit->text();
        });
        bench.block->_show_baud_parity_dialog();
        QCOMPARE(address, QString::number(registers[0]));
        QCOMPARE(shown_baud, baud);
        QCOMPARE(shown_parity, parity);
        QCOMPARE(shown_mode, mode);
        QCOMPARE(shown_poll, poll);
        // The length of a row's register list doubles as the expected size of the read: 3 for
        // guarded, plain and quiet, 5 for five_register.
        QCOMPARE(bench.device.requests().last().count, registers.size());
    }

    // `cleared` tells whether a failed read empties the address field. The quiet form empties it
    // without a box, while plain neither shows a box nor touches the field.
    void read_failures_data() {
        QTest::addColumn<int>("form");
        QTest::addColumn<bool>("detailed");
        QTest::addColumn<QString>("box");  // empty: silent
        QTest::addColumn<bool>("cleared");
        const QString normal = QStringLiteral(
            "Read Error | Failed to read config registers.\nPort is open but device is not responding.");
        QTest::newRow("guarded") << int(Form::guarded) << false << normal << true;
        QTest::newRow("guarded, 24DI texts")
            << int(Form::guarded) << true
            << QStringLiteral("Read Error | Failed to read config registers.\nPort is open but device is not "
                              "responding (timeout or wiring/power issue).")
            << true;
        QTest::newRow("five registers") << int(Form::five_register) << false << normal << true;
        QTest::newRow("quiet") << int(Form::quiet) << false << QString() << true;
        QTest::newRow("plain") << int(Form::plain) << false << QString() << false;
    }
    void read_failures() {
        QFETCH(int, form);
        QFETCH(bool, detailed);
        QFETCH(QString, box);
        QFETCH(bool, cleared);
        Bench bench(Form(form), StatusPanelCommHost::DetailTimer::pause, detailed);
        // The device falls silent before the dialog opens, so any read made at opening fails as
        // well, not just the one from the button.
        bench.go_silent();
        recorder.start();
        QString address;
        qsizetype boxes_before = -1, boxes_after = -1;
        click_in_next_modal<BaudParityDialog>(QStringLiteral("Close"), [&](BaudParityDialog* dialog) {
            // 77 is a marker the device never supplied: finding it afterwards means that the
            // failed read left the field alone.
            dialog->set_address_value(77);
            // Counted right before the click, so that boxes raised while the dialog opened are not
            // put down to the read button.
            boxes_before = recorder.boxes.size();
            dialog->btn_read->click();
            boxes_after = recorder.boxes.size();
            address = dialog->address_edit->text();
        });
        bench.block->_show_baud_parity_dialog();
        QCOMPARE(address, cleared ? QString() : QStringLiteral("77"));
        QCOMPARE(boxes_after - boxes_before, box.isEmpty() ? 0 : 1);
        // Covers boxes from the whole time the dialog was open. In the silent rows `box` is empty,
        // so any recorded line fails the comparison.
        for (const QString& line : recorder.lines())
            QCOMPARE(line, box);
    }

    void guarded_write_on_the_wire() {
        Bench bench(Form::guarded);
        recorder.start();
        QElapsedTimer took;
        took.start();
        // Mode 1 and poll interval 70000 are passed on purpose: the guarded form has no registers
        // for them, so it must neither send them nor reject 70000 as out of range.
        const WriteConfigResult result = bench.block->_write_comm_config(13, 2, 1, 70000);
        QVERIFY(took.elapsed() >= 100);  // a pause after each register
        QVERIFY(!result.has_value());
        QCOMPARE(bench.register_writes(), (QList<std::pair<int, int>>{{101, 13}, {102, 2}}));
        // One attempt for each register, with no repeats; the gap between the two is then measured
        // from start to start, and has to include the 50 ms pause after the first.
        QCOMPARE(bench.attempt_ms->size(), 2u);
        QVERIFY2(bench.attempt_ms->at(1) - bench.attempt_ms->at(0) >= 50,
                 qPrintable(QString::number(bench.attempt_ms->at(1) - bench.attempt_ms->at(0))));
        QCOMPARE(bench.device.holding_registers(101, 2), (QVector<int>{13, 2}));
        QCOMPARE(recorder.lines(), QStringList{QStringLiteral("Config Written | Device ID 1\nBaud set to 115200\nParity set "
                                                         "to 8O1\n\nConfiguration updated successfully.\nPower cycle the "
                                                         "device if required.")});
        QCOMPARE(bench.block->_current_baud_index, 13);
        QCOMPARE(bench.block->_current_parity_index, 2);
    }

    // Each form reports in its own way. Guarded, plain and quiet return no value after an
    // attempted write and leave the outcome to the box, while five_register returns true or false.
    // Plain and quiet return false without a box when there is no link to write over.
    void write_outcomes_data() {
        QTest::addColumn<int>("form");
        QTest::addColumn<QList<int>>("args");  // baud, parity, mode, poll
        QTest::addColumn<QString>("fault");    // "", "exception 101", "exception 103", "closed", "unlinked", "detailed"
        QTest::addColumn<QList<int>>("written");
        QTest::addColumn<QString>("box");
        QTest::addColumn<int>("result");  // -1 none, 0 false, 1 true
        QTest::addColumn<bool>("stored");
        const QString some_failed = QStringLiteral("Write Error | Failed to write some configuration registers.");
        // The exception hits register 101, yet 102 is still expected: a failed register does not
        // stop the ones after it. The failure shows in the box and in the indexes not being kept.
        QTest::newRow("guarded: exception answer, both written")
            << int(Form::guarded) << QList<int>{10, 1, 0, 0} << "exception 101" << QList<int>{101, 102} << some_failed
            << -1 << false;
        QTest::newRow("guarded: 24DI text")
            << int(Form::guarded) << QList<int>{10, 1, 0, 0} << "exception 101 detailed" << QList<int>{101, 102}
            << some_failed + QStringLiteral("\nPort may be connected but device is not responding (timeout).") << -1
            << false;
        QTest::newRow("guarded: baud index") << int(Form::guarded) << QList<int>{14, 0, 0, 0} << "" << QList<int>{}
                                             << "Invalid | Baud index 14 out of range." << -1 << false;
        QTest::newRow("guarded: parity index") << int(Form::guarded) << QList<int>{9, -1, 0, 0} << "" << QList<int>{}
                                               << "Invalid | Parity index -1 out of range." << -1 << false;
        QTest::newRow("guarded: not connected") << int(Form::guarded) << QList<int>{9, 0, 0, 0} << "unlinked"
                                                << QList<int>{} << "Not Connected | Please connect first!" << -1 << false;
        QTest::newRow("guarded: link closed") << int(Form::guarded) << QList<int>{9, 0, 0, 0} << "closed" << QList<int>{}
                                              << "Write Error | {refusal}" << -1 << false;
        QTest::newRow("five: success") << int(Form::five_register) << QList<int>{11, 3, 1, 600} << ""
                                       << QList<int>{101, 102, 103, 104} << "" << 1 << true;
        QTest::newRow("five: exception, all four written")
            << int(Form::five_register) << QList<int>{11, 3, 1, 600} << "exception 103"
            << QList<int>{101, 102, 103, 104} << some_failed << 0 << false;
        // 65536 is the first value that no longer fits a 16-bit register. The form checks this
        // before it sends anything, so the three valid settings are not written either.
        QTest::newRow("five: poll interval too large")
            << int(Form::five_register) << QList<int>{11, 3, 1, 65536} << "" << QList<int>{}
            << "Invalid | Poll interval 65536 out of range." << -1 << false;
        QTest::newRow("five: negative poll interval")
            << int(Form::five_register) << QList<int>{11, 3, 1, -5} << "" << QList<int>{}
            << "Invalid | Poll interval -5 out of range." << -1 << false;
        QTest::newRow("five: link closed") << int(Form::five_register) << QList<int>{11, 3, 1, 600} << "closed"
                                           << QList<int>{} << "Write Error | {refusal}" << 0 << false;
        // The plain form does not remember what it wrote: even after a success the block's current
        // indexes stay at 9 and 0.
        QTest::newRow("plain: success, indexes not kept") << int(Form::plain) << QList<int>{11, 3, 0, 0} << ""
                                                          << QList<int>{101, 102} << "Success | Configuration updated."
                                                          << -1 << false;
        QTest::newRow("plain: exception answer") << int(Form::plain) << QList<int>{11, 3, 0, 0} << "exception 101"
                                                 << QList<int>{101, 102} << some_failed << -1 << false;
        // The plain form does no range check of its own. The -1 reaches the client, which refuses
        // it, and the client's message is what the box shows.
        QTest::newRow("plain: index -1 is refused, nothing sent")
            << int(Form::plain) << QList<int>{-1, 3, 0, 0} << "" << QList<int>{}
            << "Error | {refusal}" << -1 << false;
        QTest::newRow("plain: no client") << int(Form::plain) << QList<int>{9, 0, 0, 0} << "no client" << QList<int>{}
                                          << "" << 0 << false;
        QTest::newRow("quiet: success")
            << int(Form::quiet) << QList<int>{7, 0, 0, 0} << "" << QList<int>{101, 102}
            << "Config Written | Configuration updated successfully.\nPower cycle the device if required." << -1 << true;
        QTest::newRow("quiet: exception answer") << int(Form::quiet) << QList<int>{7, 0, 0, 0} << "exception 101"
                                                 << QList<int>{101, 102} << "Write Error | Failed to write configuration."
                                                 << -1 << false;
        QTest::newRow("quiet: not connected") << int(Form::quiet) << QList<int>{7, 0, 0, 0} << "unlinked" << QList<int>{}
                                              << "" << 0 << false;
    }
    void write_outcomes() {
        QFETCH(int, form);
        QFETCH(QList<int>, args);
        QFETCH(QString, fault);
        QFETCH(QList<int>, written);
        QFETCH(QString, box);
        QFETCH(int, result);
        QFETCH(bool, stored);
        Bench bench(Form(form), StatusPanelCommHost::DetailTimer::pause, fault.contains(QLatin1String("detailed")));
        if (fault.startsWith(QLatin1String("exception"))) {
            // "exception " is ten characters long, so mid(10, 3) takes the register number:
            // "exception 101 detailed" gives 101. The trailing word is read separately, where the
            // Bench is built.
            const int address = fault.mid(10, 3).toInt();
            bench.device.set_exception_for(6, address, address, 2);
        } else if (fault == QLatin1String("closed")) {
            bench.panel->client->close();
        } else if (fault == QLatin1String("unlinked")) {
            bench.panel->connected = false;
        } else if (fault == QLatin1String("no client")) {
            bench.panel->client.reset();
        }
        // The client's own words for a request it refuses (nothing is sent).
        if (box.contains(QLatin1String("{refusal}")))
            box.replace(QLatin1String("{refusal}"), bench.panel->client->write_register(101, args[0], 1).error);
        // Recording starts after the probe write above, so the list holds only boxes from the call
        // under test. The rows without a client have no {refusal} in their text, so the probe is
        // never made through an empty pointer.
        recorder.start();
        const WriteConfigResult answer = bench.block->_write_comm_config(args[0], args[1], args[2], args[3]);
        // Folds the optional result into one number for the table: -1 for no value, otherwise 0 or
        // 1.
        QCOMPARE(answer.has_value() ? int(*answer) : -1, result);
        QList<int> addresses;
        for (const auto& [address, value] : bench.register_writes())
            addresses << address;
        QCOMPARE(addresses, written);
        // The rows that reach four registers share the arguments 11, 3, 1, 600, so their values
        // can be checked here against fixed numbers.
        if (written.size() == 4)
            QCOMPARE(bench.register_writes(), (QList<std::pair<int, int>>{{101, 11}, {102, 3}, {103, 1}, {104, 600}}));
        QCOMPARE(recorder.lines(), box.isEmpty() ? QStringList() : QStringList{box});
        QCOMPARE(bench.block->_current_baud_index, stored ? args[0] : 9);
        QCOMPARE(bench.block->_current_parity_index, stored ? args[1] : 0);
    }

    void write_config_through_the_dialog_data() {
        QTest::addColumn<int>("form");
        QTest::addColumn<int>("baud_register");
        QTest::addColumn<QString>("verdict");
        QTest::addColumn<int>("writes");
        QTest::newRow("guarded: written") << int(Form::guarded) << 9 << QStringLiteral("Config Written") << 2;
        // Baud 20 is beyond the combo's entries, so the read leaves it at index -1. That -1 is
        // then what the write passes on, and the client refuses it.
        QTest::newRow("plain: baud 20 leaves no selection, index -1 refused")
            << int(Form::plain) << 20 << QStringLiteral("Write Failed") << 0;
        QTest::newRow("five: poll interval out of range")
            << int(Form::five_register) << 9 << QStringLiteral("Write Failed") << 0;
    }
    void write_config_through_the_dialog() {
        QFETCH(int, form);
        QFETCH(int, baud_register);
        QFETCH(QString, verdict);
        QFETCH(int, writes);
        Bench bench{Form(form)};
        // Sets address, baud, parity, mode and poll interval in one go; the forms that read three
        // registers ignore the last two.
        bench.device.set_holding_registers(100, {1, baud_register, 0, 0, 10});
        click_in_next_modal<BaudParityDialog>(QStringLiteral("Close"), [&](BaudParityDialog* dialog) {
            dialog->btn_read->click();
            if (Form(form) == Form::five_register)
                dialog->poll_interval_edit->setText(QStringLiteral("70000"));
            // Started after the read, so the single box expected below can only come from the
            // write.
            recorder.start();
            dialog->btn_write_config->click();
        });
        bench.block->_show_baud_parity_dialog();
        // Only the dialog's verdict shows; the block's own boxes were muted.
        QCOMPARE(recorder.boxes.size(), 1);
        QCOMPARE(recorder.boxes[0].title, verdict);
        QCOMPARE(bench.device.count_requests(6), writes);
    }

    // Each row leaves the dialog by a different route, since a timer stopped only by the Close
    // button would go on reading after Escape or a window close.
    void address_read_every_second_until_any_close_data() {
        QTest::addColumn<int>("form");
        QTest::addColumn<QString>("how");
        QTest::newRow("guarded, Close button") << int(Form::guarded) << QStringLiteral("Close");
        QTest::newRow("plain, Escape") << int(Form::plain) << QStringLiteral("escape");
        QTest::newRow("five registers, window close") << int(Form::five_register) << QStringLiteral("window");
    }
    void address_read_every_second_until_any_close() {
        QFETCH(int, form);
        QFETCH(QString, how);
        Bench bench{Form(form)};
        bool ticked = false, shows_new_address = false;
        int reads_at_close = -1;
        when_modal_shown<BaudParityDialog>([&](BaudParityDialog* dialog) {
            // A failing QTRY macro returns from this callback only. Without the guard the dialog
            // would stay open and the call that shows it would not return.
            const auto leave = qScopeGuard([dialog] { dialog->reject(); });  // also when a check fails
            QCOMPARE(bench.block->_addr_timer->interval(), 1000);
            // Changed while the dialog is open, and the read button is never pressed, so the field
            // can only show 42 through the block's own reads.
            bench.device.set_holding_registers(100, {42});
            QTRY_VERIFY(bench.address_reads() >= 1);
            ticked = true;
            QTRY_COMPARE(dialog->address_edit->text(), QStringLiteral("42"));
            shows_new_address = true;
            // Taken just before leaving; the equal count after the dialog has closed shows that
            // closing neither starts another read nor lets one through.
            reads_at_close = bench.address_reads();
            if (how == QLatin1String("escape"))
                QTest::keyClick(dialog, Qt::Key_Escape);
            else if (how == QLatin1String("window"))
                dialog->close();
            else
                dialog->btn_close->click();
        });
        bench.block->_show_baud_parity_dialog();
        QVERIFY(ticked);
        QVERIFY(shows_new_address);
        QVERIFY(!bench.block->_addr_timer->isActive());
        QCOMPARE(bench.address_reads(), reads_at_close);
    }

    void guarded_address_read_empties_the_field_when_the_device_is_silent() {
        Bench bench(Form::guarded);
        bool emptied = false;
        when_modal_shown<BaudParityDialog>([&](BaudParityDialog* dialog) {
            const auto leave = qScopeGuard([dialog] { dialog->reject(); });  // also when a check fails
            // Waits for a filled field first, so that finding it empty later proves that it was
            // cleared and not that it was never set.
            QTRY_COMPARE(dialog->address_edit->text(), QStringLiteral("1"));  // the read at opening
            bench.go_silent();
            QTRY_VERIFY(dialog->address_edit->text().isEmpty());
            emptied = bench.address_reads() >= 1;
        });
        bench.block->_show_baud_parity_dialog();
        QVERIFY(emptied);
    }

    void a_silent_device_leaves_the_ui_its_second_between_reads() {
        Bench bench(Form::guarded);
        // Each read waits longer than the tick: reads must not follow each other back to back.
        bench.panel->client->set_timeout(1.5);
        // The number of attempts made before the silence; it marks where the unanswered reads
        // begin in attempt_ms.
        size_t first = 0;
        std::vector<qint64> silent_reads;  // when each read after the silence began
        QList<size_t> reads_at_tick;       // reads begun so far, at each turn of the UI's probe
        when_modal_shown<BaudParityDialog>([&](BaudParityDialog* dialog) {
            const auto leave = qScopeGuard([dialog] { dialog->reject(); });
            QTRY_COMPARE(dialog->address_edit->text(), QStringLiteral("1"));  // the read at opening
            bench.device.set_silent(true);
            first = bench.attempt_ms->size();
            // The probe lives on the UI thread, so it fires only while the event loop turns; a
            // read that blocks the thread silences it for as long as the read waits.
            QTimer probe;
            QObject::connect(&probe, &QTimer::timeout, [&] { reads_at_tick << bench.attempt_ms->size(); });
            probe.start(20);
            // Two reads, each a time-out and a tick after the one before.
            QTRY_VERIFY_WITH_TIMEOUT(bench.attempt_ms->size() >= first + 2, 2 * (1500 + 1000) + ORDINARY_WAIT_MS);
            // Copies the attempts from the first silent one on, because the later checks need them
            // after the dialog has gone.
            silent_reads.assign(bench.attempt_ms->begin() + qsizetype(first), bench.attempt_ms->end());
        });
        bench.block->_show_baud_parity_dialog();
        QVERIFY(silent_reads.size() >= 2);
        // With `first` at 1, the first silent read raises the count to 2 and the second to 3. For
        // i = 1 the probe must have seen 2, which it can do only between the end of one read and
        // the start of the next. The time check asks for at least 2450 ms, which allows 50 ms for
        // timer inaccuracy.
        for (size_t i = 1; i < silent_reads.size(); ++i) {
            // The next read began once the one before had waited out its time-out and a whole
            // tick had passed after it...
            QVERIFY2(silent_reads[i] - silent_reads[i - 1] >= 1500 + 1000 - 50,
                     qPrintable(QString::number(silent_reads[i] - silent_reads[i - 1])));
            // ...in which the UI thread went on with its own work.
            QVERIFY(reads_at_tick.contains(first + i));
        }
    }

    void soft_reset_leaves_the_panel_detached_and_stopped() {
        Bench bench(Form::guarded);
        // The reset question appears as a consequence of pressing Write Config, so the click that
        // answers it has to be armed inside this callback, before that button is pressed.
        click_in_next_modal<BaudParityDialog>(QStringLiteral("Write Config"), [](BaudParityDialog*) {
            click_in_next_modal<QMessageBox>(QStringLiteral("Reset Device"));
        });
        bench.block->_show_baud_parity_dialog();
        // The reset is a single-register write to address 1000, and it must go out exactly once.
        QCOMPARE(bench.device.count_requests(6, 1000), 1);
        QVERIFY(!bench.panel->connected);
        // Closing the dialog normally restarts the timers; after a reset the panel is detached, so
        // that restart must not happen.
        QVERIFY(!bench.panel->timer->isActive());
        QVERIFY(!bench.panel->_detail_timer->isActive());
        QVERIFY(!bench.block->_addr_timer->isActive());
        // Waited for and not checked at once, so the setup may also be opened from a later turn of
        // the event loop.
        QTRY_COMPARE(bench.main_window.setups, 1);
    }
};

// Supplies main() with the QApplication that widgets need. The .moc file has to be included
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestCommSettingsBlock)
#include "test_comm_settings_block.moc"
