#include "panels/common/framework/worker_pair.h"
#include "tests/support/wait_limit.h"

#include <QPointer>
#include <QSemaphore>
#include <QtTest>

namespace {

// A worker whose request can be held in the middle until the test lets it go.
class GateWorker : public ModbusWorker {
    Q_OBJECT
public:
    QSemaphore entered;
    QSemaphore go;

public slots:
    // Sends its result, then stays in the slot until the test releases it.
    void answer_then_hold(int value) {
        emit result(value);
        entered.release();
        go.acquire();
    }
    // A poll that returns without any result when the worker is stopped.
    void poll() {
        const OutstandingRequest::Release done(poll_request);
        if (stop_requested())
            return;
        emit result(-1);
    }

signals:
    void result(int value);
};

class Requester : public QObject {
    Q_OBJECT
signals:
    void ask(int value);
    void poll();
};

// A new pair whose worker is inside a request (its result 1 sent) when this returns.
GateWorker* start_held(WorkerPair<GateWorker>& pair, Requester& requester) {
    GateWorker* worker = pair.rebuild(QStringLiteral("gate"));
    pair.connect_request(&requester, &Requester::ask, &GateWorker::answer_then_hold);
    emit requester.ask(1);
    return worker->entered.tryAcquire(1, ORDINARY_WAIT_MS) ? worker : nullptr;
}

}  // namespace

class TestWorkerPair : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { QTRY_COMPARE(WorkerReaper::instance().pending(), 0); }

    void a_released_pair_lives_until_its_thread_ends() {
        Requester requester;
        WorkerPair<GateWorker> pair;
        GateWorker* worker = start_held(pair, requester);
        QVERIFY(worker);
        QPointer<QThread> thread = pair.thread();
        QPointer<GateWorker> alive = worker;

        pair.release();
        QVERIFY(!pair.exists());
        // Still running a request: handed to the reaper, neither deleted nor destroyed.
        QCOMPARE(WorkerReaper::instance().pending(), 1);
        QVERIFY(thread && thread->isRunning());
        QVERIFY(alive);

        worker->go.release();
        QTRY_VERIFY(!thread);
        QVERIFY(!alive);
    }

    void a_retired_pair_is_never_usable_again_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("worker stopped") << "stop";
        QTest::newRow("stopped, then configured again") << "stop+configure";
        QTest::newRow("thread interrupted") << "interrupt";
        QTest::newRow("thread ended") << "quit";
    }
    void a_retired_pair_is_never_usable_again() {
        QFETCH(QString, how);
        WorkerPair<GateWorker> pair;
        GateWorker* worker = pair.rebuild(QStringLiteral("gate"));
        QVERIFY(pair.usable());
        QVERIFY(!pair.retiring());
        if (how.startsWith(QLatin1String("stop")))
            pair.stop_worker();
        if (how == QLatin1String("stop+configure")) {
            worker->configure_link(nullptr, 3);
            // A new link does not revive a stopped worker.
            QVERIFY(worker->stop_requested());
        }
        if (how == QLatin1String("interrupt"))
            pair.thread()->requestInterruption();
        if (how == QLatin1String("quit")) {
            pair.thread()->quit();
            QVERIFY(pair.thread()->wait(ORDINARY_WAIT_MS));
        }
        QVERIFY(!pair.usable());
        QVERIFY(pair.retiring());
    }

    void results_of_a_released_pair_are_dropped_even_when_already_queued() {
        Requester requester;
        int delivered = 0;
        WorkerPair<GateWorker> pair;
        GateWorker* worker = pair.rebuild(QStringLiteral("gate"));
        pair.connect_request(&requester, &Requester::ask, &GateWorker::answer_then_hold);
        pair.connect_result(&GateWorker::result, this, [&](int) { ++delivered; });

        emit requester.ask(1);
        QVERIFY(worker->entered.tryAcquire(1, ORDINARY_WAIT_MS));
        QTRY_COMPARE(delivered, 1);

        // The second result is queued to the UI thread before the release, delivered after it.
        emit requester.ask(2);
        worker->go.release();
        QVERIFY(worker->entered.tryAcquire(1, ORDINARY_WAIT_MS));
        pair.release();
        worker->go.release();
        QCoreApplication::processEvents();
        QCOMPARE(delivered, 1);
    }

    void the_result_guard_decides_each_delivery() {
        Requester requester;
        bool open = false;
        QList<int> delivered;
        WorkerPair<GateWorker> pair;
        GateWorker* worker = pair.rebuild(QStringLiteral("gate"));
        pair.connect_request(&requester, &Requester::ask, &GateWorker::answer_then_hold);
        pair.connect_result(&GateWorker::result, this, [&](int value) { delivered << value; });
        pair.set_result_guard([&] { return open; });

        emit requester.ask(1);
        QVERIFY(worker->entered.tryAcquire(1, ORDINARY_WAIT_MS));
        worker->go.release();
        QCoreApplication::processEvents();  // the first result arrives while the guard is shut
        open = true;
        emit requester.ask(2);
        QVERIFY(worker->entered.tryAcquire(1, ORDINARY_WAIT_MS));
        worker->go.release();
        QTRY_COMPARE(delivered, QList<int>{2});
    }

    void an_answer_names_the_request_it_answers() {
        Requester mine;
        Requester other;
        SentRequests sent;
        QList<QPair<int, SentRequests::Number>> answers;
        WorkerPair<GateWorker> pair;
        GateWorker* worker = pair.rebuild(QStringLiteral("gate"));
        pair.connect_request(&mine, &Requester::ask, &GateWorker::answer_then_hold);
        pair.connect_request(&other, &Requester::ask, &GateWorker::answer_then_hold);
        pair.connect_answer(&GateWorker::result, this,
                            [&](int value, SentRequests::Number request) { answers << qMakePair(value, request); });
        // Not following the pair yet: nothing counts as sent.
        QCOMPARE(sent.send([&] { emit mine.ask(0); }), std::nullopt);
        sent.follow(pair);

        emit other.ask(1);
        const std::optional<SentRequests::Number> number = sent.send([&] { emit mine.ask(2); });
        QVERIFY(number);
        // A sender whose signal reaches no worker sent nothing.
        Requester unwired;
        QCOMPARE(sent.send([&] { emit unwired.ask(3); }), std::nullopt);
        for (int i = 0; i < 3; ++i) {
            QVERIFY(worker->entered.tryAcquire(1, ORDINARY_WAIT_MS));
            worker->go.release();
        }
        QTRY_COMPARE(answers.size(), 3);
        QCOMPARE(answers[2], qMakePair(2, *number));
        QVERIFY(answers[1].second != *number);
        QVERIFY(answers[1].second != 0);
        // A result sent outside a numbered request names none (queued, so it comes on the
        // worker's thread after the last slot returned).
        QMetaObject::invokeMethod(worker, [worker] { emit worker->result(9); }, Qt::QueuedConnection);
        QTRY_COMPARE(answers.size(), 4);
        QCOMPARE(answers[3], qMakePair(9, SentRequests::Number(0)));
    }

    void a_poll_is_outstanding_until_its_slot_ends_by_any_path() {
        Requester requester;
        WorkerPair<GateWorker> pair;
        GateWorker* worker = pair.rebuild(QStringLiteral("gate"));
        pair.connect_request(&requester, &Requester::poll, &GateWorker::poll);

        QVERIFY(worker->poll_request.try_claim());
        QVERIFY(!worker->poll_request.try_claim());
        emit requester.poll();
        QTRY_VERIFY(!worker->poll_request.pending());

        // A stopped worker returns without a result; the slot still frees the claim.
        worker->stop();
        QVERIFY(worker->poll_request.try_claim());
        emit requester.poll();
        QTRY_VERIFY(!worker->poll_request.pending());
    }

    void reaper_shutdown_waits_a_bounded_time_and_leaves_running_threads() {
        Requester requester;
        WorkerPair<GateWorker> busy;
        GateWorker* stuck = start_held(busy, requester);
        QVERIFY(stuck);
        QPointer<QThread> stuck_thread = busy.thread();
        WorkerPair<GateWorker> idle;
        idle.rebuild(QStringLiteral("idle"));
        QPointer<QThread> idle_thread = idle.thread();
        busy.release();
        idle.release();
        WorkerReaper::instance().shutdown(ORDINARY_WAIT_MS);
        // The idle pair ended and went; the stuck one stays, undeleted and still running.
        QVERIFY(!idle_thread);
        QCOMPARE(WorkerReaper::instance().pending(), 1);
        QVERIFY(stuck_thread && stuck_thread->isRunning());

        stuck->go.release();
        QTRY_VERIFY(!stuck_thread);
    }

    void shutdown_reports_whether_the_thread_ended_in_time() {
        Requester requester;
        WorkerPair<GateWorker> pair;
        GateWorker* worker = start_held(pair, requester);
        QVERIFY(worker);
        QVERIFY(!pair.shutdown(20));
        QVERIFY(!pair.exists());
        worker->go.release();

        WorkerPair<GateWorker> idle;
        idle.rebuild(QStringLiteral("idle"));
        QVERIFY(idle.shutdown(ORDINARY_WAIT_MS));
    }
};

QTEST_MAIN(TestWorkerPair)
#include "test_worker_pair.moc"
