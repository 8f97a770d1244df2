#pragma once
// The time the window's Retry waits on: the pause before a Retry starts and the automatic
// Retry's period. Real time by default; replaceable so tests can drive time, as the link's
// pacing clock is.

#include <QObject>

#include <functional>

struct RetryClock {
    // Runs fn on context's thread once ms have passed; nothing when context is gone by then.
    std::function<void(int ms, QObject* context, std::function<void()> fn)> single_shot;

    static RetryClock steady();
};

// A single-shot wait on a RetryClock: started again, it starts over; stopped, it never calls.
class RetryWait {
public:
    // `due` runs on context's thread; the clock is read at each start, so it may be replaced
    // while no wait is pending.
    RetryWait(const RetryClock& clock, QObject* context, std::function<void()> due);

    void start(int ms);
    void stop();
    bool isActive() const { return _active; }
    int interval() const { return _interval_ms; }

private:
    const RetryClock& _clock;
    QObject* _context;
    std::function<void()> _due;
    bool _active = false;
    int _interval_ms = 0;
    int _started = 0;  // numbers each start: the call of an earlier one does nothing
};
