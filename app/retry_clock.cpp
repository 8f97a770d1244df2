/*
 * Each wait carries the number of its start, since a call already handed to the clock stays
 * queued: a later start or stop moves the counter and the old call returns unused.
 */
#include "app/retry_clock.h"

#include <QTimer>

RetryClock RetryClock::steady() {
    // Lengths the user can count on: a coarse timer may fire up to 5% early.
    return {[](int ms, QObject* context, std::function<void()> fn) {
        QTimer::singleShot(ms, Qt::PreciseTimer, context, std::move(fn));
    }};
}

RetryWait::RetryWait(const RetryClock& clock, QObject* context, std::function<void()> due)
    : _clock(clock), _context(context), _due(std::move(due)) {}

void RetryWait::start(int ms) {
    const int mine = ++_started;
    _active = true;
    _interval_ms = ms;
    _clock.single_shot(ms, _context, [this, mine] {
        if (!_active || mine != _started)
            return;
        // Cleared first, so `due` may start the wait again.
        _active = false;
        _due();
    });
}

void RetryWait::stop() {
    _active = false;
    ++_started;
}
