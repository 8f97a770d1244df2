#pragma once
// When the banner shows the counts of the link's answers.
//
// Why the counts wait: a paint pass of the window costs far more than its pixels. The backing
// store copies what it painted to the display server and, before it paints over a region it
// sent, waits for the server's round trip. The counts change at every answer; refreshed the
// moment an answer comes, they would cost a paint pass of their own beside the one that shows
// the poll's results, and one pass less per poll saves a fifth to a quarter of the program's
// CPU on a busy analog panel. So a refresh waits on the UI thread for the turn that takes its
// poll's last answer anyway, and runs just before that turn's paint (the watched window's
// update request) or at the turn's end: the answers of one poll and its results are painted
// once, together.
//
// What it keeps:
// - at most one refresh per 80 ms: one is queued at a time, and a turn runs it only once the
//   80 ms since the last one are up;
// - no count waits long: a refresh waits at most 50 ms, or the rest of the 80 ms when that is
//   longer, from the answer that asked for it (on the given clock); then the next turn runs it
//   even while a further request holds the link, and a timer makes sure such a turn comes;
// - a refresh asked for before the owner showed a banner of its own (drop_waiting()) never
//   runs, so it cannot replace that banner.

#include "app/counting_modbus_client.h"
#include "app/ui_invoker.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class QObject;
class QTimer;

class BannerPaintTiming : public std::enable_shared_from_this<BannerPaintTiming> {
    struct Passkey {};

public:
    struct Hooks {
        // UI thread: may a refresh run now? One refused when it comes to the UI thread is dropped.
        std::function<bool()> may_refresh;
        // UI thread: the refresh itself.
        std::function<void()> refresh;
        // UI thread: a request holds the link now, so a further answer of the poll is coming.
        std::function<bool()> link_busy;
    };

    static std::shared_ptr<BannerPaintTiming> create(UiInvokerPtr invoker, PacingClock clock, Hooks hooks);
    BannerPaintTiming(Passkey, UiInvokerPtr invoker, PacingClock clock, Hooks hooks);
    ~BannerPaintTiming();
    BannerPaintTiming(const BannerPaintTiming&) = delete;
    BannerPaintTiming& operator=(const BannerPaintTiming&) = delete;

    // Any thread, at a good answer: queues a refresh unless one is queued already (it will
    // show the latest counts).
    void request();
    // UI thread: the window whose paints a waiting refresh goes into.
    void watch_paints_of(QObject* window);
    // UI thread, in a turn taken anyway: a waiting refresh runs now when its wait is over, or
    // when the 80 ms since the last one are up and no request holds the link.
    void run_in_this_turn();
    // UI thread, as the owner shows a banner of its own: a refresh asked for before is dropped.
    void drop_waiting();

private:
    void arm(double deadline, std::uint64_t epoch);
    void wake_at_deadline();
    void disarm();
    void run();

    // Moves on at each banner of the owner's own.
    std::atomic<std::uint64_t> _epoch{0};
    // The epoch of the refresh that is queued, plus one; NONE_QUEUED when none is.
    static constexpr std::uint64_t NONE_QUEUED = 0;
    std::atomic<std::uint64_t> _queued{NONE_QUEUED};
    // Clock time of the last refresh that ran.
    std::atomic<double> _last_refresh_s{0.0};
    // UI thread only: a refresh waits, until this clock time at the latest.
    bool _armed = false;
    double _deadline = 0.0;
    // UI thread only: wakes the thread for a deadline no turn meets, and watches the paints.
    QObject* _ui_side = nullptr;
    QTimer* _wake = nullptr;
    UiInvokerPtr _invoker;
    PacingClock _clock;
    Hooks _hooks;
};

using BannerPaintTimingPtr = std::shared_ptr<BannerPaintTiming>;
