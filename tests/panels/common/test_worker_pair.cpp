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
    // Stays in the slot until the test releases it, then sends its result.
    void hold_then_answer(int value) {
        entered.release();
        go.acquire();
        emit result(value);
    }
    // Stays in the slot until the test releases it, and answers nothing.
    void hold_silently(int) {
        entered.release();
        go.acquire();
    }
    // Sends two requests as one group, held between them, and answers whether both went out;
    // `sent` counts those that did.
    void send_two_held(int) {
        for (int part = 0; part < 2; ++part) {
            if (part == 1) {
                entered.release();
                go.acquire();
            }
            send_in_group([this] {
                sent.fetch_add(1);
                return ModbusReply{};
            });
        }
        emit result(sent.load() == 2 ? 1 : 0);
    }
    // Counts the slots that ran.
    void count(int) { ran.fetch_add(1); }

public:
    std::atomic_int sent{0};
    std::atomic_int ran{0};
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

// Counts the calls posted to the application object, where the pair posts what it tells the UI
// thread of its writes.
class PostCounter : public QObject {
public:
    PostCounter() { QCoreApplication::instance()->installEventFilter(this); }
    int posts = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == QCoreApplication::instance() && event->type() == QEvent::MetaCall)
            ++posts;
        return QObject::eventFilter(watched, event);
    }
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

    // Each write sent with send_write ends exactly once through its own handle: answered by its
    // own slot's answer (not another sender's), lost when its slot ends without one, lost at once
    // when a new generation starts or the pair goes.
    void each_write_hears_its_own_answer_or_its_loss() {
        Requester mine;
        Requester other;
        Requester quiet;
        WorkerPair<GateWorker> pair;
        GateWorker* worker = pair.rebuild(QStringLiteral("gate"));
        pair.connect_request(&mine, &Requester::ask, &GateWorker::answer_then_hold);
        pair.connect_request(&other, &Requester::ask, &GateWorker::answer_then_hold);
        pair.connect_request(&quiet, &Requester::ask, &GateWorker::hold_silently);
        Requester late;
        pair.connect_request(&late, &Requester::ask, &GateWorker::hold_then_answer);
        pair.connect_write_answers(&GateWorker::result,
                                   [](int value) { return WriteResult::answer(value > 0, QString::number(value)); });
        QList<WriteResult> heard;
        const auto listen = [&](const SentWrite& write) {
            write.when_ended(this, [&](const WriteResult& result) { heard << result; });
        };

        emit other.ask(1);
        const SentWrite answered = send_write([&] { emit mine.ask(2); });
        const SentWrite silent = send_write([&] { emit quiet.ask(0); });
        listen(answered);
        listen(silent);
        QVERIFY(answered.out() && silent.out() && pair.any_write_out());
        for (int i = 0; i < 3; ++i) {
            QVERIFY(worker->entered.tryAcquire(1, ORDINARY_WAIT_MS));
            worker->go.release();
        }
        QTRY_COMPARE(heard.size(), 2);
        QVERIFY(heard[0].taken());
        QCOMPARE(heard[0].text, QString("2"));
        QVERIFY(!heard[1].answered);
        QVERIFY(!pair.any_write_out());

        // Out at a new generation: lost at once, and its late answer changes nothing.
        const SentWrite cut = send_write([&] { emit late.ask(3); });
        listen(cut);
        QVERIFY(worker->entered.tryAcquire(1, ORDINARY_WAIT_MS));
        pair.start_new_generation();
        QCOMPARE(heard.size(), 3);
        QVERIFY(!heard[2].answered);
        worker->go.release();
        // Out when the pair goes: lost at once.
        const SentWrite dropped = send_write([&] { emit late.ask(4); });
        listen(dropped);
        QVERIFY(worker->entered.tryAcquire(1, ORDINARY_WAIT_MS));
        QPointer<QThread> thread = pair.thread();
        pair.release();
        QCOMPARE(heard.size(), 4);
        QVERIFY(!heard[3].answered);
        worker->go.release();
        // The late answers, posted before the thread ended, reach a book with nothing out.
        QTRY_VERIFY(!thread || thread->isFinished());
        QCoreApplication::processEvents();
        QCOMPARE(heard.size(), 4);
    }

    // A read sent with send_read ends through its handle once its result reached the receiver
    // (the values first), lost when its slot ends without one or it is cut off unsent; it is no
    // write out. Whatever order they listened in, a source's late listener hears after the
    // sender.
    void a_read_ends_with_its_values_or_its_loss() {
        Requester mine;
        Requester quiet;
        WorkerPair<GateWorker> pair;
        GateWorker* worker = pair.rebuild(QStringLiteral("gate"));
        pair.connect_read(&mine, &Requester::ask, &GateWorker::answer_then_hold);
        pair.connect_read(&quiet, &Requester::ask, &GateWorker::hold_silently);
        QList<int> values;
        pair.connect_read_answer(&GateWorker::result, this, [&](int value) { values << value; });
        QStringList heard;
        const auto listen = [&](const SentWrite& read, const QString& name) {
            read.when_ended_after_sender(this, [&, name](const WriteResult&) { heard << name + QStringLiteral(" box"); });
            read.when_ended(this, [&, name](const WriteResult& result) {
                heard << QStringLiteral("%1 %2 after %3 values").arg(name, result.answered ? "answered" : "lost").arg(values.size());
            });
        };

        const SentWrite answered = send_read([&] { emit mine.ask(7); });
        const SentWrite silent = send_read([&] { emit quiet.ask(0); });
        listen(answered, QStringLiteral("answered"));
        listen(silent, QStringLiteral("silent"));
        QVERIFY(answered.out() && silent.out());
        QVERIFY(!pair.any_write_out());
        for (int i = 0; i < 2; ++i) {
            QVERIFY(worker->entered.tryAcquire(1, ORDINARY_WAIT_MS));
            worker->go.release();
        }
        QTRY_COMPARE(heard.size(), 4);
        QCOMPARE(heard, (QStringList{"answered answered after 1 values", "answered box", "silent lost after 1 values",
                                     "silent box"}));

        // Queued behind a held read when the panel goes down: cut off unsent, so lost.
        heard.clear();
        emit mine.ask(8);
        QVERIFY(worker->entered.tryAcquire(1, ORDINARY_WAIT_MS));
        const SentWrite cut = send_read([&] { emit mine.ask(9); });
        listen(cut, QStringLiteral("cut"));
        pair.start_new_read_generation();
        worker->go.release();
        QTRY_COMPARE(heard.size(), 2);
        QCOMPARE(heard.first(), QStringLiteral("cut lost after 2 values"));

        // Out at a new generation, then when the pair goes: lost at once, each.
        for (const QString& name : {QStringLiteral("attach"), QStringLiteral("release")}) {
            heard.clear();
            const SentWrite read = send_read([&] { emit quiet.ask(0); });
            listen(read, name);
            QVERIFY(worker->entered.tryAcquire(1, ORDINARY_WAIT_MS));
            if (name == QLatin1String("attach"))
                pair.start_new_generation();
            else
                pair.release();
            QCOMPARE(heard, (QStringList{name + QStringLiteral(" lost after 2 values"), name + QStringLiteral(" box")}));
            worker->go.release();
        }
    }

    // A write that a new generation or the release loses sends nothing more: a queued one does
    // not start, a group stops at its next request. One whose answer left the worker before the
    // cut keeps that answer: the module took it.
    void a_lost_write_sends_nothing_more_data() {
        QTest::addColumn<bool>("release");
        QTest::newRow("new generation") << false;
        QTest::newRow("release") << true;
    }
    void a_lost_write_sends_nothing_more() {
        QFETCH(bool, release);
        Requester answered;
        Requester group;
        Requester queued;
        WorkerPair<GateWorker> pair;
        GateWorker* worker = pair.rebuild(QStringLiteral("gate"));
        pair.connect_request(&answered, &Requester::ask, &GateWorker::answer_then_hold);
        pair.connect_request(&group, &Requester::ask, &GateWorker::send_two_held);
        pair.connect_request(&queued, &Requester::ask, &GateWorker::count);
        pair.connect_write_answers(&GateWorker::result, [](int value) { return WriteResult::answer(true, QString::number(value)); });
        const auto cut = [&] {
            if (release)
                pair.release();
            else
                pair.start_new_generation();
        };

        // Answered, held after its answer left; the cut comes before the UI took the answer.
        std::optional<WriteResult> first;
        const SentWrite before = send_write([&] { emit answered.ask(5); });
        before.when_ended(this, [&](const WriteResult& result) { first = result; });
        QVERIFY(worker->entered.tryAcquire(1, ORDINARY_WAIT_MS));
        cut();
        QVERIFY(before.out());
        worker->go.release();
        QTRY_VERIFY(first.has_value());
        QVERIFY(first->taken());
        QCOMPARE(first->text, QString("5"));
        if (release)
            return;

        // A group held after its first request, a write queued behind it: the cut loses both.
        const SentWrite running = send_write([&] { emit group.ask(0); });
        const SentWrite waiting = send_write([&] { emit queued.ask(0); });
        QVERIFY(worker->entered.tryAcquire(1, ORDINARY_WAIT_MS));
        QCOMPARE(worker->sent.load(), 1);
        cut();
        QVERIFY(!running.out() && !waiting.out());
        worker->go.release();
        QVERIFY(QMetaObject::invokeMethod(worker, [] {}, Qt::BlockingQueuedConnection));
        QCOMPARE(worker->sent.load(), 1);
        QCOMPARE(worker->ran.load(), 0);
        // A write sent after the cut goes out as ever.
        const SentWrite next = send_write([&] { emit queued.ask(0); });
        QTRY_COMPARE(worker->ran.load(), 1);
    }

    // A shut-down detach stops the worker, waits for its thread, then releases the pair. A group
    // that the stop ended answers failed only because of that stop: its write stays lost, not
    // refused. A write the module took while the stop waited is taken.
    void a_stop_ends_only_what_it_cut_data() {
        QTest::addColumn<bool>("group");
        QTest::newRow("a group the stop ended") << true;
        QTest::newRow("a write taken during the wait") << false;
    }
    void a_stop_ends_only_what_it_cut() {
        QFETCH(bool, group);
        Requester requester;
        WorkerPair<GateWorker> pair;
        GateWorker* worker = pair.rebuild(QStringLiteral("gate"));
        pair.connect_request(&requester, &Requester::ask,
                             group ? &GateWorker::send_two_held : &GateWorker::hold_then_answer);
        pair.connect_write_answers(&GateWorker::result,
                                   [](int value) { return WriteResult::answer(value > 0, QString::number(value)); });
        std::optional<WriteResult> heard;
        const SentWrite write = send_write([&] { emit requester.ask(5); });
        write.when_ended(this, [&](const WriteResult& result) { heard = result; });
        QVERIFY(worker->entered.tryAcquire(1, ORDINARY_WAIT_MS));
        pair.stop_worker();
        worker->go.release();
        QVERIFY(QMetaObject::invokeMethod(worker, [] {}, Qt::BlockingQueuedConnection));
        // Read before the release, which may delete the worker once its thread has ended.
        QCOMPARE(worker->sent.load(), group ? 1 : 0);
        pair.release();
        QTRY_VERIFY(heard.has_value());
        QCOMPARE(heard->answered, !group);
        QCOMPARE(heard->taken(), !group);
    }

    // A write wakes the UI thread once: with its answer, or, when its slot returned without one,
    // with its loss.
    void a_write_posts_its_end_once_data() {
        QTest::addColumn<bool>("answers");
        QTest::newRow("answered") << true;
        QTest::newRow("silent") << false;
    }
    void a_write_posts_its_end_once() {
        QFETCH(bool, answers);
        Requester requester;
        WorkerPair<GateWorker> pair;
        GateWorker* worker = pair.rebuild(QStringLiteral("gate"));
        if (answers)
            pair.connect_request(&requester, &Requester::ask, &GateWorker::answer_then_hold);
        else
            pair.connect_request(&requester, &Requester::ask, &GateWorker::hold_silently);
        pair.connect_write_answers(&GateWorker::result, [](int value) { return WriteResult::answer(true, QString::number(value)); });
        PostCounter counter;
        const SentWrite write = send_write([&] { emit requester.ask(1); });
        QVERIFY(worker->entered.tryAcquire(1, ORDINARY_WAIT_MS));
        worker->go.release();
        QTRY_VERIFY(!write.out());
        // What the worker could still post for this write was posted before its slot returned.
        QVERIFY(QMetaObject::invokeMethod(worker, [] {}, Qt::BlockingQueuedConnection));
        QCoreApplication::processEvents();
        QCOMPARE(counter.posts, 1);
    }

    void a_write_of_several_ends_with_the_last_of_them_data() {
        QTest::addColumn<QList<int>>("ends");  // per part: 1 taken, 0 refused, -1 lost
        QTest::addColumn<int>("whole");
        QTest::addColumn<QString>("text");
        QTest::newRow("all taken") << QList<int>{1, 1} << 1 << "b";
        QTest::newRow("the first refusal") << QList<int>{1, 0, 0} << 0 << "b";
        QTest::newRow("a refusal before a loss") << QList<int>{-1, 0} << 0 << "b";
        QTest::newRow("a loss") << QList<int>{1, -1} << -1 << "";
    }
    void a_write_of_several_ends_with_the_last_of_them() {
        QFETCH(QList<int>, ends);
        QFETCH(int, whole);
        QFETCH(QString, text);
        WriteBook book;
        QList<SentWrite> parts;
        for (int i = 0; i < ends.size(); ++i)
            parts << book.open(WriteBook::Number(i + 1));
        const SentWrite all = SentWrite::all_of(parts + QList<SentWrite>{SentWrite()});
        std::optional<WriteResult> heard;
        all.when_ended(this, [&](const WriteResult& result) { heard = result; });
        for (int i = 0; i < ends.size(); ++i) {
            QVERIFY(!heard && all.out());
            const QString part_text = QString(QChar('a' + i));
            book.answer(WriteBook::Number(i + 1),
                        ends[i] < 0 ? WriteResult::lost() : WriteResult::answer(ends[i] == 1, part_text));
        }
        QVERIFY(heard && !all.out());
        QCOMPARE(heard->answered, whole >= 0);
        QCOMPARE(heard->ok, whole == 1);
        QCOMPARE(heard->text, text);
        QVERIFY(!SentWrite::all_of({SentWrite()}).sent());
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
