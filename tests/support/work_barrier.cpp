#include "tests/support/work_barrier.h"

#include "panels/common/framework/module_panel.h"
#include "panels/common/framework/worker_pair.h"
#include "tests/support/fake_device.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTest>
#include <atomic>
#include <memory>

namespace {

// Only a wedged worker or a thread that never ends reaches it; a settled round takes microseconds.
constexpr int ROUND_BOUND_MS = 10000;
// A panel that goes on polling never settles; a chain of follow-up requests is far shorter.
constexpr int MAX_ROUNDS = 200;

}  // namespace

bool drain_worker_thread(QThread* thread) {
    // Results already posted here may queue more work: deliver them before the marker goes out.
    QCoreApplication::sendPostedEvents();
    bool drained = true;
    QPointer<QThread> guarded(thread);
    if (guarded && guarded->isRunning()) {
        auto done = std::make_shared<std::atomic_bool>(false);
        auto* marker = new QObject;
        marker->moveToThread(guarded);
        QMetaObject::invokeMethod(
            marker,
            [done, marker] {
                done->store(true);
                delete marker;
            },
            Qt::QueuedConnection);
        // A thread that ends before it reaches the call has nothing more to send either.
        drained = QTest::qWaitFor([&] { return done->load() || !guarded || guarded->isFinished(); }, ROUND_BOUND_MS);
    }
    // A released pair may still finish the request it had begun.
    drained = QTest::qWaitFor([] { return WorkerReaper::instance().pending() == 0; }, ROUND_BOUND_MS) && drained;
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    return drained;
}

bool settle_work(const std::function<QThread*()>& worker_thread, const std::function<int()>& log_size) {
    // The results a round delivers last may queue one more request: two rounds in a row without
    // growth say that nothing was left.
    int seen = log_size();
    int still = 0;
    for (int round = 0; round < MAX_ROUNDS; ++round) {
        if (!drain_worker_thread(worker_thread()))
            return false;
        const int now = log_size();
        still = now == seen ? still + 1 : 0;
        if (still == 2)
            return true;
        seen = now;
    }
    return false;
}

bool settle(const ModulePanel& panel, const std::function<int()>& log_size) {
    return settle_work([&panel] { return panel.worker_thread(); }, log_size);
}

bool settle(const ModulePanel& panel, const FakeDevice& device) {
    return settle(panel, [&device] { return int(device.requests().size()); });
}
