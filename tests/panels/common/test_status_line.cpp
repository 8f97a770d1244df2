// A dialog's status line keeps each message its full time from when the user could first read
// it, however long the UI thread is held after the message was set.

#include "panels/common/framework/status_line.h"
#include "tests/support/label_reading.h"
#include "tests/support/wait_limit.h"

#include <QLabel>
#include <QTest>
#include <QWidget>

#include <chrono>
#include <thread>

class TestStatusLine : public QObject {
    Q_OBJECT
private slots:
    // A message set inside a step that then holds the UI thread past the message's time (as a
    // Scan's blocking identification reads do) is on screen its full time once it is painted.
    void a_message_keeps_its_time_from_its_first_paint() {
        QWidget window;
        auto* label = new QLabel(&window);
        label->resize(400, 30);
        auto* line = new StatusLine(label, QStringLiteral("font-size: 11px;"));
        window.resize(400, 30);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        const QString text = QStringLiteral("The write was interrupted");
        const LabelReading reading(label, text, line->clear_timer());
        line->show_message(text, false);
        // The setup: the thread that would paint the label is busy past the message's time.
        std::this_thread::sleep_for(std::chrono::milliseconds(StatusLine::CLEAR_MS + 500));

        QTRY_VERIFY(reading.seen());
        QCOMPARE(label->text(), text);
        QTRY_VERIFY_WITH_TIMEOUT(reading.gone(), StatusLine::CLEAR_MS + ORDINARY_WAIT_MS);
        QVERIFY2(reading.read_for_ms() >= StatusLine::CLEAR_MS, qPrintable(QString::number(reading.read_for_ms())));
        QCOMPARE(label->text(), QString());
    }

    // The same message again, once the first was read: setting its look paints it again, so it
    // does not wait for a paint that never comes, and it ends.
    void the_same_message_again_ends_too() {
        QWidget window;
        auto* label = new QLabel(&window);
        auto* line = new StatusLine(label, QStringLiteral("font-size: 11px;"));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QString text = QStringLiteral("Please enter valid values.");
        const LabelReading first(label, text);
        line->show_message(text, false);
        QTRY_VERIFY(first.seen());
        line->show_message(text, false);
        QTRY_COMPARE_WITH_TIMEOUT(label->text(), QString(), StatusLine::CLEAR_MS + ORDINARY_WAIT_MS);
    }
};

QTEST_MAIN(TestStatusLine)
#include "test_status_line.moc"
