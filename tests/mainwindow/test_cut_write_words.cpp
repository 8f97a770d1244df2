// What the program says of a write that a Scan cuts short, seen through the main window on a
// fake module: the calibration dialog's word stays readable its full time after a Scan that held
// the window.

#include "panels/common/features/panel_cm_multifuction_ai_dialogs.h"
#include "panels/common/framework/status_line.h"
#include "tests/panels/common/dialog_rig.h"
#include "tests/support/label_reading.h"
#include "tests/support/scan_rig.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>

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
};

QTEST_MAIN(TestCutWriteWords)
#include "test_cut_write_words.moc"
