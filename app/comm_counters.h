#pragma once
// The request/answer counters of the open link, shown in the banner as "(rx/tx : …)".
//
// The main window owns one (by shared_ptr, since the client of every link holds it too)
// and wraps each freshly opened client with _wrap_client_for_counting. The counters and
// their generation are written on whichever thread makes a request and reset on the UI
// thread, so they are atomics; a reset bumps the generation, and an attempt or answer
// whose request read an older generation is not counted.
//
// After a good answer the banner is refreshed at most every 80 ms, and an answer that comes
// sooner is shown when the 80 ms are up: one refresh at a time is queued through the UI
// invoker. A refresh costs the window a paint of its own unless it goes into a turn of the UI
// thread that is taken anyway, so on the UI thread it waits, for at most 50 ms (or the rest
// of the 80 ms), for the turn that takes its answer's results (or a later answer's, while a
// further request of the poll holds the link) and runs before that turn's paint, or at its
// end: the answers of one poll and its results are painted once, together. No count waits
// longer than 80 ms. It shows the owner's "ONLINE" banner with the counts of that moment when
// no reset came after the last answer and the owner's condition holds, and is dropped when
// the owner shows a banner of its own in the meantime.

#include "app/counting_modbus_client.h"
#include "app/ui_invoker.h"

#include <QJsonObject>
#include <QTimer>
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
    CommCounters(Passkey, UiInvokerPtr invoker, BannerHooks hooks, PacingClock clock);
    ~CommCounters();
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

    // UI thread, in a turn taken anyway (the owner's window is about to paint, or the turn
    // ends): a refresh that waits runs now, when the 80 ms since the last one are up and no
    // request holds the link.
    void _run_waiting_refresh_in_this_turn();
    // UI thread, as the owner shows a banner of its own: a refresh that waits is dropped.
    void _drop_waiting_refresh();

    // The link's lock; the owner gives each new link a fresh one before wrapping its client.
    // UI thread only.
    std::shared_ptr<std::mutex> _modbus_lock = std::make_shared<std::mutex>();

    std::atomic<double> _modbus_min_gap_s{0.02};
    std::atomic<std::int64_t> _comm_tx_count{0};
    std::atomic<std::int64_t> _comm_rx_count{0};
    std::atomic<Generation> _comm_counter_generation{0};
    // Monotonic time (s) of the last banner refresh that ran.
    std::atomic<double> _last_counter_ui_update_ts{0.0};

private:
    // Queues a banner refresh unless one is queued already (it will show the latest counts).
    void _request_banner_refresh();
    // UI thread: the refresh waits for a turn taken anyway, or wait_ms at most.
    void _arm_banner_refresh(int wait_ms, std::uint64_t epoch);
    void _disarm();
    // No request holds the link now.
    bool _link_idle() const;
    void _run_banner_refresh();

    std::atomic<Generation> _last_answer_generation{0};
    std::atomic_bool _refresh_queued{false};
    // Moves on at each banner of the owner's own: refreshes asked for before it are dropped.
    std::atomic<std::uint64_t> _banner_epoch{0};
    // UI thread only: a refresh waits, and its time-out.
    bool _refresh_armed = false;
    QTimer* _refresh_timer = nullptr;
    UiInvokerPtr invoker_;
    BannerHooks hooks_;
    PacingClock clock_;
};

using CommCountersPtr = std::shared_ptr<CommCounters>;
