/*
 * Checks that UiInvoker carries callables from other threads to the thread of its target object
 * and runs them there in the order posted. post returns whether the call was accepted, which does
 * not yet mean that it will run. Queued calls run when the event loop turns, so the tests turn it
 * themselves.
 */
#include "app/ui_invoker.h"

#include <QCoreApplication>
#include <QThread>
#include <QtTest>
#include <memory>
#include <stdexcept>
#include <thread>

class TestUiInvoker : public QObject {
    Q_OBJECT

private slots:
    void runs_posts_from_other_threads_on_target_thread_in_order() {
        QObject target;
        auto invoker = std::make_shared<UiInvoker>(&target);
        QStringList ran;
        QList<QThread*> threads;
        bool all_posted = true;
        std::thread job([&] {
            for (const QString& name : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}) {
                // The name is captured by value because the loop variable is gone when the call
                // runs.
                all_posted &= invoker->post([&, name] {
                    ran << name;
                    threads << QThread::currentThread();
                });
            }
        });
        // Joining before the loop turns also shows that post does not wait for the call to run.
        // The lists are then touched by this thread alone.
        job.join();
        QVERIFY(all_posted);
        QTRY_COMPARE(ran, (QStringList{"a", "b", "c"}));
        for (QThread* t : threads)
            QCOMPARE(t, target.thread());
    }

    void drops_calls_once_shut_down_even_when_already_queued() {
        QObject target;
        auto invoker = std::make_shared<UiInvoker>(&target);
        int ran = 0;
        QVERIFY(invoker->post([&] { ++ran; }));
        invoker->shutdown();
        QVERIFY(invoker->is_shut_down());
        QVERIFY(!invoker->post([&] { ++ran; }));
        // Would deliver the first call, which was accepted before the shutdown and must still be
        // dropped.
        QCoreApplication::processEvents();
        QCOMPARE(ran, 0);
    }

    void drops_calls_when_target_is_gone_or_callable_empty() {
        auto target = std::make_unique<QObject>();
        auto invoker = std::make_shared<UiInvoker>(target.get());
        // Tested while the target is alive, so the refusal can only come from the empty callable.
        QVERIFY(!invoker->post({}));
        target.reset();
        QVERIFY(!invoker->post([] {}));
    }

    void throwing_callable_is_logged_and_later_ones_still_run() {
        QObject target;
        auto invoker = std::make_shared<UiInvoker>(&target);
        bool later_ran = false;
        // Has to be set up before the message is logged; the test also fails if the message does
        // not come.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^UI callback failed: .*boom$"));
        invoker->post([] { throw std::runtime_error("boom"); });
        invoker->post([&] { later_ran = true; });
        QTRY_VERIFY(later_ran);
    }
};

QTEST_GUILESS_MAIN(TestUiInvoker)
#include "test_ui_invoker.moc"
