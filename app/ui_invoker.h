#pragma once
// Hands work from background threads to the UI thread.
//
// The window and every background job hold the same invoker by shared_ptr. Jobs post
// callables; they run on the target's thread in the order posted. Once the owner began
// to close (shutdown()) or the target object is gone, posted callables are dropped,
// including those already queued, so no late result ever touches a closing window.

#include <QObject>
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class UiInvoker {
public:
    explicit UiInvoker(QObject* target);
    UiInvoker(const UiInvoker&) = delete;
    UiInvoker& operator=(const UiInvoker&) = delete;

    // Queues fn on the target's thread. False (and fn dropped) when fn is empty, the
    // invoker was shut down or the target no longer exists. Callable from any thread.
    bool post(std::function<void()> fn);

    // From now on every callable is dropped, queued or not. The owner calls it when it
    // begins to close, and at the latest in its destructor. Never undone.
    void shutdown();
    bool is_shut_down() const { return _closing->load(); }

private:
    std::mutex _mutex;
    QPointer<QObject> _target;
    // Shared with the queued calls, which may outlive the invoker itself.
    std::shared_ptr<std::atomic_bool> _closing = std::make_shared<std::atomic_bool>(false);
};

using UiInvokerPtr = std::shared_ptr<UiInvoker>;
