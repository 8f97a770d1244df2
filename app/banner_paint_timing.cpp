#include "app/banner_paint_timing.h"

#include <QAbstractEventDispatcher>
#include <QEvent>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

constexpr double REFRESH_INTERVAL_S = 0.08;
// The longest a refresh waits for a turn taken anyway; the answers of one poll come a request
// gap apart (20 ms by default).
constexpr double LONGEST_WAIT_S = 0.05;

// On the UI thread: hands the watched window's update requests, the paint about to come, to
// the timing.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(std::weak_ptr<BannerPaintTiming> timing) : _timing(std::move(timing)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::UpdateRequest) {
            if (auto timing = _timing.lock())
                timing->run_in_this_turn();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::weak_ptr<BannerPaintTiming> _timing;
};

}  // namespace

std::shared_ptr<BannerPaintTiming> BannerPaintTiming::create(UiInvokerPtr invoker, PacingClock clock, Hooks hooks) {
    return std::make_shared<BannerPaintTiming>(Passkey{}, std::move(invoker), std::move(clock), std::move(hooks));
}

BannerPaintTiming::BannerPaintTiming(Passkey, UiInvokerPtr invoker, PacingClock clock, Hooks hooks)
    : _invoker(std::move(invoker)), _clock(std::move(clock)), _hooks(std::move(hooks)) {}

BannerPaintTiming::~BannerPaintTiming() {
    // The last holder may be a worker thread; the UI side goes with the UI thread's next turn.
    if (_ui_side)
        _ui_side->deleteLater();
}

void BannerPaintTiming::request() {
    if (!_invoker)
        return;
    // The epoch is read first: a banner of the owner's own that comes after this read, even
    // while the refresh is being queued, drops it.
    const std::uint64_t epoch = _epoch.load();
    // A later answer while one of this epoch waits posts nothing: the UI thread wakes for its
    // results anyway, and the refresh is painted in that turn. One queued before a banner of the
    // owner's own is dropped where it arrives, and a new one takes its place.
    std::uint64_t queued = _queued.load();
    do {
        if (queued > epoch)
            return;
    } while (!_queued.compare_exchange_weak(queued, epoch + 1));
    const double now = _clock.now();
    const double deadline = now + std::max(LONGEST_WAIT_S, _last_refresh_s.load() + REFRESH_INTERVAL_S - now);
    _invoker->post([weak = weak_from_this(), deadline, epoch] {
        if (auto self = weak.lock())
            self->arm(deadline, epoch);
    });
}

void BannerPaintTiming::watch_paints_of(QObject* window) {
    if (!_ui_side)
        _ui_side = new PaintWatch(weak_from_this());
    window->installEventFilter(_ui_side);
}

void BannerPaintTiming::arm(double deadline, std::uint64_t epoch) {
    // Asked for before the owner showed a banner of its own: the refresh would replace it.
    if (epoch != _epoch.load())
        return;
    // A refresh the owner refuses now (a Retry runs, the link was lost) would otherwise show
    // after what the Retry or the loss shows of its own.
    if (_hooks.may_refresh && !_hooks.may_refresh()) {
        _queued.store(NONE_QUEUED);
        return;
    }
    if (!_ui_side)
        _ui_side = new PaintWatch(weak_from_this());
    if (!_wake) {
        _wake = new QTimer(_ui_side);
        _wake->setSingleShot(true);
        _wake->setTimerType(Qt::PreciseTimer);
        // What the timer runs is posted again so that a window that began to close drops it.
        QObject::connect(_wake, &QTimer::timeout, [invoker = _invoker, weak = weak_from_this()] {
            invoker->post([weak] {
                if (auto self = weak.lock())
                    self->wake_at_deadline();
            });
        });
        // The end of a turn of the UI thread, which took the answer's results.
        if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance())
            QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, _wake, [weak = weak_from_this()] {
                if (auto self = weak.lock())
                    self->run_in_this_turn();
            });
    }
    _armed = true;
    _deadline = deadline;
    wake_at_deadline();
}

void BannerPaintTiming::wake_at_deadline() {
    if (!_armed)
        return;
    const double left_s = _deadline - _clock.now();
    if (left_s <= 0.0) {
        disarm();
        run();
        return;
    }
    _wake->start(std::max(1, static_cast<int>(std::ceil(left_s * 1000.0))));
}

void BannerPaintTiming::drop_waiting() {
    // What is queued now belongs to the epoch that ends here: the next request replaces it.
    _epoch.fetch_add(1);
    disarm();
}

void BannerPaintTiming::disarm() {
    _armed = false;
    if (_wake)
        _wake->stop();
}

void BannerPaintTiming::run_in_this_turn() {
    if (!_armed || !_invoker || _invoker->is_shut_down())
        return;
    const double now = _clock.now();
    // While a further request of the poll is under way its answer is waited for, to be shown
    // with this one, as long as the wait is not over.
    if (now < _deadline
        && (now < _last_refresh_s.load() + REFRESH_INTERVAL_S || (_hooks.link_busy && _hooks.link_busy())))
        return;
    disarm();
    run();
}

void BannerPaintTiming::run() {
    // The time goes first: a request that finds nothing queued reckons its wait from this refresh.
    _last_refresh_s.store(_clock.now());
    _queued.store(NONE_QUEUED);
    if (_hooks.refresh)
        _hooks.refresh();
}
