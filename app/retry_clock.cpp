#include "app/retry_clock.h"

#include <QTimer>

RetryClock RetryClock::steady() {
    // Lengths the user can count on: a coarse timer may fire up to 5% early.
    return {[](int ms, QObject* context, std::function<void()> fn) {
        QTimer::singleShot(ms, Qt::PreciseTimer, context, std::move(fn));
    }};
}

RetryWait::RetryWait(const RetryClock& clock, QObject* context, std::function<void()> due)
    : clock_(clock), context_(context), due_(std::move(due)) {}

void RetryWait::start(int ms) {
    const int mine = ++started_;
    active_ = true;
    interval_ms_ = ms;
    clock_.single_shot(ms, context_, [this, mine] {
        if (!active_ || mine != started_)
            return;
        active_ = false;
        due_();
    });
}

void RetryWait::stop() {
    active_ = false;
    ++started_;
}
