/*
 * Counts the requests and good answers of the current link and turns a good answer into a banner
 * refresh. The wrapped client reports from the thread that runs the request, with the generation
 * it read beforehand, and a report from an older generation is ignored. A counted answer asks the
 * paint timing for a refresh, which later calls _refresh_banner on the UI thread, where generation
 * and owner's condition are checked afresh.
 */
#include "app/comm_counters.h"

#include "app/preferences.h"
#include "platform/json_io.h"

#include <algorithm>
#include <utility>

std::shared_ptr<CommCounters> CommCounters::create(UiInvokerPtr invoker, BannerHooks hooks, PacingClock clock) {
    // The timing is made after the object, not in its constructor, because weak_from_this() is
    // empty until make_shared has finished.
    auto counters = std::make_shared<CommCounters>(Passkey{}, std::move(hooks), clock);
    // A refresh that runs while the last holder drops the counters on another thread finds
    // nothing to refresh.
    counters->_banner_timing = BannerPaintTiming::create(
        std::move(invoker), std::move(clock),
        {counters->_hooks.may_refresh,
         [weak = counters->weak_from_this()] {
             if (auto self = weak.lock())
                 self->_refresh_banner();
         },
         [weak = counters->weak_from_this()] {
             const auto self = weak.lock();
             const auto link = self ? self->_link.lock() : nullptr;
             return link && link->link_busy();
         }});
    return counters;
}

CommCounters::CommCounters(Passkey, BannerHooks hooks, PacingClock clock)
    : _hooks(std::move(hooks)), _clock(std::move(clock)) {}

ModbusClientPtr CommCounters::_wrap_client_for_counting(const ModbusClientPtr& client) {
    // A second proxy on the same lock would wait for a mutex its own thread already holds.
    if (!client || CountingModbusClient::as_counting(client))
        return client;
    // The proxy keeps the counters alive: a worker thread that outlives the window
    // still counts into live memory.
    auto self = shared_from_this();
    auto link = std::make_shared<CountingModbusClient>(
        client,
        [self] { return self->_get_comm_counter_generation(); },
        [self](Generation gen) { self->_on_comm_attempt(gen); },
        [self](Generation gen) { self->_on_comm_success(gen); },
        _modbus_lock,
        [self] { return self->_get_modbus_min_gap_s(); },
        _clock);
    _link = link;
    return link;
}

void CommCounters::_reset_comm_counters() {
    // Goes before the zeroing: the other way round, a request of the old generation could still
    // pass the check and count onto the fresh zeros.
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
    // Stored before the request, so the refresh it leads to finds the matching generation.
    _last_answer_generation.store(gen);
    _banner_timing->request();
}

void CommCounters::_refresh_banner() {
    // An answer at generation 3 followed by a reset to 4 shows nothing until generation 4 has its
    // own answer.
    if (_last_answer_generation.load() != _comm_counter_generation.load())
        return;
    if (_hooks.may_refresh && !_hooks.may_refresh())
        return;
    if (_hooks.show_online)
        _hooks.show_online();
}
