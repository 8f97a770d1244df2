#pragma once
// The request/answer counters of the open link, shown in the banner as "(rx/tx : …)".
//
// The main window owns one (by shared_ptr, since the client of every link holds it too)
// and wraps each freshly opened client with _wrap_client_for_counting. The counters and
// their generation are written on whichever thread makes a request and reset on the UI
// thread, so they are atomics; a reset bumps the generation, and an attempt or answer
// whose request read an older generation is not counted.
//
// A good answer asks for a refresh of the "ONLINE" banner; BannerPaintTiming says when it
// runs. It shows the owner's banner with the counts of that moment when no reset came after
// the last answer and the owner's condition holds.

#include "app/banner_paint_timing.h"
#include "app/counting_modbus_client.h"
#include "app/ui_invoker.h"

#include <QJsonObject>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class CommCounters : public std::enable_shared_from_this<CommCounters> {
    struct Passkey {};

public:
    using Generation = CountingModbusClient::Generation;

    struct BannerHooks {
        // On the UI thread: may the banner be refreshed now (link open, not comm-lost, no Retry)?
        std::function<bool()> may_refresh;
        // On the UI thread: shows the "ONLINE" banner (level "ok", no details) with the counters.
        std::function<void()> show_online;
    };

    static std::shared_ptr<CommCounters> create(UiInvokerPtr invoker, BannerHooks hooks,
                                                PacingClock clock = PacingClock::steady());
    CommCounters(Passkey, BannerHooks hooks, PacingClock clock);
    CommCounters(const CommCounters&) = delete;
    CommCounters& operator=(const CommCounters&) = delete;

    // Null for null; the same object when it already is a counting client; otherwise a
    // new proxy on the current _modbus_lock that counts into this object.
    ModbusClientPtr _wrap_client_for_counting(const ModbusClientPtr& client);

    void _reset_comm_counters();
    Generation _get_comm_counter_generation() const { return _comm_counter_generation.load(); }

    // request_gap_ms of the connection record, in seconds, kept within 0..10 s;
    // default_ms when the key is missing or not a whole number.
    void _set_modbus_min_gap_from_params(const QJsonObject& params, int default_ms = 20);
    double _get_modbus_min_gap_s() const { return _modbus_min_gap_s.load(); }

    void _on_comm_attempt(Generation gen);
    void _on_comm_success(Generation gen);

    // When the banner refresh that answers ask for runs.
    BannerPaintTiming& banner_timing() { return *_banner_timing; }

    // The link's lock; the owner gives each new link a fresh one before wrapping its client.
    // UI thread only.
    std::shared_ptr<std::mutex> _modbus_lock = std::make_shared<std::mutex>();

    std::atomic<double> _modbus_min_gap_s{0.02};
    std::atomic<std::int64_t> _comm_tx_count{0};
    std::atomic<std::int64_t> _comm_rx_count{0};
    std::atomic<Generation> _comm_counter_generation{0};

private:
    // UI thread: the banner refresh, when BannerPaintTiming runs it.
    void _refresh_banner();

    std::atomic<Generation> _last_answer_generation{0};
    BannerHooks _hooks;
    PacingClock _clock;
    BannerPaintTimingPtr _banner_timing;
    // UI thread only: the proxy of the link made last, which knows whether a request holds it.
    std::weak_ptr<CountingModbusClient> _link;
};

using CommCountersPtr = std::shared_ptr<CommCounters>;
