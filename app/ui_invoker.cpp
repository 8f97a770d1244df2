#include "app/ui_invoker.h"

#include "app/app_support.h"

#include <QMetaObject>

namespace {

// Runs on the target's thread; a callable that throws is logged and the next one still runs.
void run_posted(const std::atomic_bool& closing, const std::function<void()>& fn) {
    if (closing.load())
        return;
    try {
        fn();
    } catch (...) {
        qCCritical(lc_app).noquote() << QStringLiteral("UI callback failed: %1").arg(current_exception_text());
    }
}
}  // namespace

UiInvoker::UiInvoker(QObject* target) : _target(target) {}

bool UiInvoker::post(std::function<void()> fn) {
    if (!fn)
        return false;
    // Held while queueing so that shutdown(), called before the target is destroyed,
    // cannot slip in between the check and the hand-over.
    std::lock_guard<std::mutex> guard(_mutex);
    if (_closing->load() || _target.isNull())
        return false;
    return QMetaObject::invokeMethod(
        _target.data(), [closing = _closing, fn = std::move(fn)] { run_posted(*closing, fn); },
        Qt::QueuedConnection);
}

void UiInvoker::shutdown() {
    std::lock_guard<std::mutex> guard(_mutex);
    _closing->store(true);
}
