#pragma once
// A worker thread held in place, for a test that needs what a panel queues to wait unsent.

#include "tests/support/wait_limit.h"

#include <QMetaObject>
#include <QObject>
#include <QSemaphore>
#include <QThread>
#include <memory>
#include <utility>

// Holds a worker thread in a call queued behind what was sent to it so far, until release():
// what the panel queues meanwhile waits there unsent, so no time-out of it has begun.
class WorkerHold {
public:
    explicit WorkerHold(QThread* thread) {
        auto* marker = new QObject;
        marker->moveToThread(thread);
        QMetaObject::invokeMethod(
            marker,
            [entered = _entered, go = _go, marker] {
                entered->release();
                go->tryAcquire(1, HOLD_BOUND_MS);
                delete marker;
            },
            Qt::QueuedConnection);
    }
    ~WorkerHold() { release(); }
    WorkerHold(const WorkerHold&) = delete;
    WorkerHold& operator=(const WorkerHold&) = delete;

    // The thread is inside the held call.
    bool entered() const { return _entered->tryAcquire(1, ORDINARY_WAIT_MS); }
    void release() {
        if (!std::exchange(_released, true))
            _go->release();
    }

private:
    // Only a test that never releases the hold reaches it.
    static constexpr int HOLD_BOUND_MS = 30000;
    std::shared_ptr<QSemaphore> _entered = std::make_shared<QSemaphore>();
    std::shared_ptr<QSemaphore> _go = std::make_shared<QSemaphore>();
    bool _released = false;
};
