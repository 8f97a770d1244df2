/*
 * Checks how message boxes are muted and postponed. A test hook stands in for the user and records
 * the boxes that get through. SuppressAllMessageBoxes swallows boxes for the length of a scope and
 * remembers whether one of them meant a failure, while HoldBoxesAfterStep keeps back boxes sent
 * with warning_after_this_step until the last hold has ended and the event loop runs again. The
 * tests steer both through object lifetime, so the order of declarations and resets matters.
 */
#include "panels/common/framework/message_boxes.h"

#include <QWidget>
#include <QtTest>

#include <memory>

class TestMessageBoxes : public QObject {
    Q_OBJECT
private slots:
    // The hooks capture locals of the test by reference, so the hook is removed after each test
    // and each data row, once those locals are gone.
    void cleanup() { MessageBoxService::set_test_hook({}); }

    void muting_outcomes_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("failed");
        using K = MessageBoxService::Record::Kind;
        // The kind decides here: information passes although its text says failed, and the warning
        // below counts as a failure with a harmless text. The custom rows depend on their words.
        QTest::newRow("information") << int(K::information) << "Done" << "Write failed" << false;
        QTest::newRow("warning") << int(K::warning) << "Note" << "All good" << true;
        QTest::newRow("critical") << int(K::critical) << "Note" << "All good" << true;
        QTest::newRow("question") << int(K::question) << "Sure?" << "Proceed" << true;
        QTest::newRow("custom with error word") << int(K::custom) << "Write" << "Device TIMEOUT" << true;
        // The phrase "could not" is split between title and text, so neither string holds it
        // whole.
        QTest::newRow("custom word across title and text") << int(K::custom) << "Could" << " not" << true;
        QTest::newRow("custom title word") << int(K::custom) << "Unable" << "x" << true;
        QTest::newRow("custom plain") << int(K::custom) << "Saved" << "Values stored." << false;
    }
    void muting_outcomes() {
        QFETCH(int, kind);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(bool, failed);
        int shown = 0;
        MessageBoxService::set_test_hook([&](const MessageBoxService::Record&) { ++shown; return 0; });
        using K = MessageBoxService::Record::Kind;
        bool seen = false;
        {
            SuppressAllMessageBoxes mute;
            switch (K(kind)) {
            case K::information: MessageBoxService::information(nullptr, title, text); break;
            case K::warning: MessageBoxService::warning(nullptr, title, text); break;
            case K::critical: MessageBoxService::critical(nullptr, title, text); break;
            case K::question: QCOMPARE(MessageBoxService::question(nullptr, title, text), QMessageBox::Ok); break;
            case K::custom: {
                QMessageBox box(QMessageBox::NoIcon, title, text);
                // The hook returns 0 as well, so this result cannot tell a muted box from a shown
                // one; the count checked below can.
                QCOMPARE(MessageBoxService::exec(box), 0);
                break;
            }
            }
            // Read inside the block, because mute is gone once it ends.
            seen = mute.failure_seen();
        }
        QCOMPARE(seen, failed);
        QCOMPARE(shown, 0);
        // After the scope, boxes reach the user (here: the hook) again.
        MessageBoxService::warning(nullptr, title, text);
        QCOMPARE(shown, 1);
    }

    void nested_scopes_restore_the_outer_one() {
        SuppressAllMessageBoxes outer;
        {
            SuppressAllMessageBoxes inner;
            MessageBoxService::warning(nullptr, "t", "x");
            QVERIFY(inner.failure_seen());
        }
        QVERIFY(!outer.failure_seen());
        MessageBoxService::critical(nullptr, "t", "x");
        QVERIFY(outer.failure_seen());
    }

    // The boxes that wait for the next event wait for the last hold too, in the order they
    // came, and even its end shows none inside the step that ends it.
    void boxes_after_a_step_wait_for_the_last_hold() {
        QStringList shown;
        MessageBoxService::set_test_hook([&](const MessageBoxService::Record& box) {
            shown << box.text;
            return 0;
        });
        QWidget parent;
        // Kept on the heap so that reset() can end the hold in mid-test.
        auto outer = std::make_unique<HoldBoxesAfterStep>();
        {
            const HoldBoxesAfterStep inner;
            MessageBoxService::warning_after_this_step(&parent, "Write", "first");
        }
        MessageBoxService::warning_after_this_step(&parent, "Write", "second");
        // inner has ended by now, so outer alone keeps both boxes back while events run.
        QCoreApplication::processEvents();
        QVERIFY(shown.isEmpty());
        outer.reset();
        QVERIFY(shown.isEmpty());
        QTRY_COMPARE(shown, (QStringList{"first", "second"}));
    }

    // A held box goes with its parent; one whose hold ends inside a muting scope is swallowed
    // there and marks it failed, as one sent inside the scope would be.
    void held_boxes_go_with_their_parent_or_a_muting_scope() {
        int shown = 0;
        MessageBoxService::set_test_hook([&](const MessageBoxService::Record&) {
            ++shown;
            return 0;
        });
        {
            const HoldBoxesAfterStep hold;
            // Declared after hold, so parent is destroyed first and the box loses its parent while
            // it is still held.
            auto parent = std::make_unique<QWidget>();
            MessageBoxService::warning_after_this_step(parent.get(), "Write", "gone");
        }
        bool failed = false;
        {
            auto hold = std::make_unique<HoldBoxesAfterStep>();
            QWidget parent;
            MessageBoxService::warning_after_this_step(&parent, "Write", "muted");
            SuppressAllMessageBoxes mute;
            // The hold has to end while mute is alive, and the flag has to be read before the
            // block closes.
            hold.reset();
            failed = mute.failure_seen();
        }
        QVERIFY(failed);
        // A box sent after both, behind them in the queue, shows that they never come.
        QWidget parent;
        MessageBoxService::warning_after_this_step(&parent, "Write", "after");
        QTRY_COMPARE(shown, 1);
        QCoreApplication::processEvents();
        QCOMPARE(shown, 1);
    }
};

QTEST_MAIN(TestMessageBoxes)
#include "test_message_boxes.moc"
