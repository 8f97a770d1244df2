#include "app/comm_counters.h"

#include "app/preferences.h"
#include "platform/json_io.h"

#include <QTimer>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {
constexpr double kBannerRefreshInterval_s = 0.08;
}  // namespace

std::shared_ptr<CommCounters> CommCounters::create(UiInvokerPtr invoker, BannerHooks hooks, PacingClock clock) {
    return std::make_shared<CommCounters>(Passkey{}, std::move(invoker), std::move(hooks), std::move(clock));
}

CommCounters::CommCounters(Passkey, UiInvokerPtr invoker, BannerHooks hooks, PacingClock clock)
    : invoker_(std::move(invoker)), hooks_(std::move(hooks)), clock_(std::move(clock)) {}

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
    if (!invoker_ || _refresh_queued.exchange(true))
        return;
    auto run = [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->_run_banner_refresh();
    };
    const double wait_s = _last_counter_ui_update_ts.load() + kBannerRefreshInterval_s - clock_.now();
    if (wait_s <= 0) {
        invoker_->post(std::move(run));
        return;
    }
    // The timer is started on the UI thread, and what it runs is posted again so that a window
    // that began to close in the meantime drops it.
    const int wait_ms = static_cast<int>(std::ceil(wait_s * 1000.0));
    invoker_->post([invoker = invoker_, run = std::move(run), wait_ms] {
        QTimer::singleShot(wait_ms, Qt::PreciseTimer, [invoker, run] { invoker->post(run); });
    });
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
