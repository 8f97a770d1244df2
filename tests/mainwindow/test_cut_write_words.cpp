// What the program says of a write that a Scan or a Retry cuts short, seen through the main
// window on a fake module: the calibration dialog's word stays readable its full time after a
// Scan that held the window, and the "interrupted" box of a Retry's detach waits until the Retry
// has done its work, however the Retry ends.

#include "panels/common/features/panel_cm_multifuction_ai_dialogs.h"
#include "panels/common/features/panel_cm_multifuction_delay.h"
#include "panels/common/framework/status_line.h"
#include "tests/panels/common/dialog_rig.h"
#include "tests/support/function_codes.h"
#include "tests/support/label_reading.h"
#include "tests/support/scan_rig.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <functional>

namespace {

// What the window showed when a box came.
struct AtBox {
    QString text;
    QString banner;
    bool retry_running;
    bool panel_polls;
    bool link_open;
};

}  // namespace

class TestCutWriteWords : public QObject {
    Q_OBJECT
private slots:
    // A Scan (F3) while the calibration Write is out: the dialog's red line is set inside the
    // Scan's detach, and the Scan's blocking reads of a slow module then hold the window past
    // the line's time. The line is read its full time from when it is painted.
    void the_calibration_word_outlasts_a_scan_that_holds_the_window() {
        ScanRig rig(module_by_key(QStringLiteral("CH4_20MA"))->uid);
        // The link waits longer than the module takes to answer.
        QVERIFY(rig.connect_and_scan(6000));
        QVERIFY(rig.shown());
        auto* dialog =
            open_dialog_by_button<CalibrationConfigDialog>(*rig.shown(), QStringLiteral("Analog Calibration"));
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->write_button()->isEnabled());

        rig.device.hold_next_answer([](const ModbusRequestInfo& r) { return is_write(r.function); });
        dialog->write_button()->click();
        QTRY_VERIFY(rig.device.holding());
        // From here the module answers slowly, the write on the wire too.
        rig.device.set_delay_ms(1500);
        rig.device.release_held();

        const LabelReading reading(dialog->status_label(), WRITE_INTERRUPTED_TEXT,
                                   dialog->status_line()->clear_timer());
        QElapsedTimer held;
        held.start();
        rig.window->scan_modules();
        // The setup: the Scan held the window past the line's time.
        QVERIFY2(held.elapsed() > StatusLine::CLEAR_MS, qPrintable(QString::number(held.elapsed())));
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->status_label()->text(), WRITE_INTERRUPTED_TEXT);

        QTRY_VERIFY(reading.seen());
        QTRY_VERIFY_WITH_TIMEOUT(reading.gone(), StatusLine::CLEAR_MS + ORDINARY_WAIT_MS);
        QVERIFY2(reading.read_for_ms() >= StatusLine::CLEAR_MS, qPrintable(QString::number(reading.read_for_ms())));
        rig.device.set_delay_ms(0);
    }

    // A Retry while the 8DO's delay Write is out: the Retry's detach cuts the write short, and
    // its "interrupted" box comes only once the Retry has ended: the panel back and polling, or
    // the Retry's failure on the banner; a Retry ended by a Disconnect lets it come after the
    // Disconnect, and one ended by closing the window takes it along unseen.
    void a_retry_waits_for_no_box_data() {
        using End = std::function<void(ScanRig&)>;
        using Check = std::function<void(const AtBox&)>;
        QTest::addColumn<End>("end");
        QTest::addColumn<bool>("box_comes");
        QTest::addColumn<Check>("check");
        QTest::newRow("back online") << End([](ScanRig&) {}) << true << Check([](const AtBox& at) {
            QVERIFY2(at.banner.startsWith(QStringLiteral("ONLINE")), qPrintable(at.banner));
            QVERIFY(at.panel_polls);
        });
        // Each ping answered with an exception: the Retry fails at once, without a time-out.
        QTest::newRow("no answer") << End([](ScanRig& rig) {
            rig.device.set_exception_for(FC_READ_HOLDING, 0, 65535, 4);
        }) << true << Check([](const AtBox& at) {
            QVERIFY2(at.banner.startsWith(QStringLiteral("TIME-OUT - No response")), qPrintable(at.banner));
            QVERIFY(!at.panel_polls);
        });
        QTest::newRow("disconnect") << End([](ScanRig& rig) { rig.window->disconnect_client(); }) << true
                                    << Check([](const AtBox& at) {
                                           QCOMPARE(at.banner, QString());
                                           QVERIFY(!at.link_open);
                                       });
        QTest::newRow("window closed") << End([](ScanRig& rig) { rig.window->close(); }) << false << Check();
    }
    void a_retry_waits_for_no_box() {
        QFETCH(std::function<void(ScanRig&)>, end);
        QFETCH(bool, box_comes);
        QFETCH(std::function<void(const AtBox&)>, check);
        ScanRig rig(module_by_key(QStringLiteral("DO8"))->uid);
        const ManualRetryClock retry_clock;
        rig.window->_retry_clock = retry_clock.clock();
        // Long enough that the held write is still out when the Retry comes, however slow the
        // machine.
        QVERIFY(rig.connect_and_scan(3000));
        ModulePanel* panel = rig.shown();
        QVERIFY(panel);
        auto* dialog = open_dialog_by_button<AlarmDelayDialog>(*panel, QStringLiteral("On/Off Delay"));
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->write_button()->isEnabled());

        QList<AtBox> boxes;
        MessageBoxService::set_test_hook([&](const MessageBoxService::Record& box) {
            MainWindow& window = *rig.window;
            QTimer* poll = panel->main_poll_timer();
            boxes << AtBox{box.text, window._comm_status_label->text(), window._refresh_busy || window._refresh_pending,
                           poll && poll->isActive() && !panel->comm_down(), window.connected};
            return 0;
        });
        rig.device.hold_next_answer([](const ModbusRequestInfo& r) { return is_write(r.function); });
        dialog->write_button()->click();
        QTRY_VERIFY(rig.device.holding());

        rig.window->refresh_btn->click();
        QVERIFY(rig.window->_refresh_pending);
        QVERIFY(boxes.isEmpty());
        rig.device.release_held();
        end(rig);
        // The Retry's own delay, then its thread.
        retry_clock.advance(200);
        QVERIFY(wait_for_jobs(*rig.window));
        if (!box_comes) {
            QVERIFY(boxes.isEmpty());
            // The Retry's hold went with it: a later box waits for nothing.
            QWidget other;
            MessageBoxService::warning_after_this_step(&other, QStringLiteral("Write"), QStringLiteral("later"));
            QTRY_COMPARE(boxes.size(), 1);
            return;
        }
        QTRY_COMPARE(boxes.size(), 1);
        QCOMPARE(boxes.first().text, WRITE_INTERRUPTED_TEXT);
        QVERIFY(!boxes.first().retry_running);
        check(boxes.first());
    }
};

QTEST_MAIN(TestCutWriteWords)
#include "test_cut_write_words.moc"
