#include "app/comm_counters.h"

#include "app/preferences.h"
#include "platform/json_io.h"

#include <QAbstractEventDispatcher>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {
constexpr double kBannerRefreshInterval_s = 0.08;
// The longest a refresh waits for a turn of the UI thread that is taken anyway; the answers of
// one poll come a request gap apart (20 ms by default).
constexpr double kBannerCoalesce_s = 0.05;
}  // namespace

std::shared_ptr<CommCounters> CommCounters::create(UiInvokerPtr invoker, BannerHooks hooks, PacingClock clock) {
    return std::make_shared<CommCounters>(Passkey{}, std::move(invoker), std::move(hooks), std::move(clock));
}

CommCounters::CommCounters(Passkey, UiInvokerPtr invoker, BannerHooks hooks, PacingClock clock)
    : invoker_(std::move(invoker)), hooks_(std::move(hooks)), clock_(std::move(clock)) {}

CommCounters::~CommCounters() {
    // The last holder may be a worker thread; the timer goes with the UI thread's next turn.
    if (_refresh_timer)
        _refresh_timer->deleteLater();
}

ModbusClientPtr CommCounters::_wrap_client_for_counting(const ModbusClientPtr& client) {
    if (!client || CountingModbusClient::as_counting(client))
        return client;
    // The proxy keeps the counters alive: a worker thread that outlives the window
    // still counts into live memory.
    auto self = shared_from_this();
    return std::make_shared<CountingModbusClient>(
        client,
        [self] { return self->_get_comm_counter_generation(); },
        [self](Generation gen) { self->_on_comm_attempt(gen); },
        [self](Generation gen) { self->_on_comm_success(gen); },
        _modbus_lock,
        [self] { return self->_get_modbus_min_gap_s(); },
        clock_);
}

void CommCounters::_reset_comm_counters() {
    _comm_counter_generation.fetch_add(1);
    _comm_tx_count.store(0);
    _comm_rx_count.store(0);
}

void CommCounters::_set_modbus_min_gap_from_params(const QJsonObject& params, int default_ms) {
    const qint64 gap_ms = coerce_int(params.value(QStringLiteral("request_gap_ms"))).value_or(default_ms);
    // Beyond the settable range a gap would stall every request of the link.
    _modbus_min_gap_s.store(static_cast<double>(std::clamp<qint64>(gap_ms, 0, REQUEST_GAP_MAX_MS)) / 1000.0);
}

void CommCounters::_on_comm_attempt(Generation gen) {
    if (gen == _comm_counter_generation.load())
        _comm_tx_count.fetch_add(1);
}

void CommCounters::_on_comm_success(Generation gen) {
    if (gen != _comm_counter_generation.load())
        return;
    _comm_rx_count.fetch_add(1);
    _last_answer_generation.store(gen);
    _request_banner_refresh();
}

void CommCounters::_request_banner_refresh() {
    // A later answer while one waits posts nothing: the UI thread wakes for its results anyway,
    // and the refresh is painted in that turn.
    if (!invoker_ || _refresh_queued.exchange(true))
        return;
    const double wait_s = std::max(kBannerCoalesce_s,
                                   _last_counter_ui_update_ts.load() + kBannerRefreshInterval_s - clock_.now());
    const int wait_ms = static_cast<int>(std::ceil(wait_s * 1000.0));
    invoker_->post([weak = weak_from_this(), wait_ms, epoch = _banner_epoch.load()] {
        if (auto self = weak.lock())
            self->_arm_banner_refresh(wait_ms, epoch);
    });
}

void CommCounters::_arm_banner_refresh(int wait_ms, std::uint64_t epoch) {
    // Asked for before the owner showed a banner of its own: the refresh would replace it.
    if (epoch != _banner_epoch.load())
        return;
    // A refresh the owner refuses now (a Retry runs, the link was lost) would otherwise show
    // after what the Retry or the loss shows of its own.
    if (hooks_.may_refresh && !hooks_.may_refresh()) {
        _refresh_queued.store(false);
        return;
    }
    _refresh_armed = true;
    if (!_refresh_timer) {
        _refresh_timer = new QTimer;
        _refresh_timer->setSingleShot(true);
        _refresh_timer->setTimerType(Qt::PreciseTimer);
        // What the timer runs is posted again so that a window that began to close drops it.
        QObject::connect(_refresh_timer, &QTimer::timeout, [invoker = invoker_, weak = weak_from_this()] {
            invoker->post([weak] {
                if (auto self = weak.lock(); self && self->_refresh_armed) {
                    self->_disarm();
                    self->_run_banner_refresh();
                }
            });
        });
        // The end of a turn of the UI thread, which took the answer's results.
        if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance())
            QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, _refresh_timer,
                             [weak = weak_from_this()] {
                                 if (auto self = weak.lock())
                                     self->_run_waiting_refresh_in_this_turn();
                             });
    }
    _refresh_timer->start(wait_ms);
}

bool CommCounters::_link_idle() const {
    // Every request holds the link's lock from before its pause to its end.
    if (!_modbus_lock->try_lock())
        return false;
    _modbus_lock->unlock();
    return true;
}

void CommCounters::_drop_waiting_refresh() {
    _banner_epoch.fetch_add(1);
    _refresh_queued.store(false);
    _disarm();
}

void CommCounters::_disarm() {
    _refresh_armed = false;
    if (_refresh_timer)
        _refresh_timer->stop();
}

void CommCounters::_run_waiting_refresh_in_this_turn() {
    // While a further request of the poll is under way its answer is waited for, to be shown
    // with this one.
    if (!_refresh_armed || !invoker_ || invoker_->is_shut_down()
        || clock_.now() < _last_counter_ui_update_ts.load() + kBannerRefreshInterval_s || !_link_idle())
        return;
    _disarm();
    _run_banner_refresh();
}

void CommCounters::_run_banner_refresh() {
    _refresh_queued.store(false);
    _last_counter_ui_update_ts.store(clock_.now());
    if (_last_answer_generation.load() != _comm_counter_generation.load())
        return;
    if (hooks_.may_refresh && !hooks_.may_refresh())
        return;
    if (hooks_.show_online)
        hooks_.show_online();
}
