#pragma once
// Workers and their threads. Every panel does its Modbus work in a worker QObject that lives on
// a QThread of its own; the panel holds the two through a WorkerPair and talks to the worker
// only by queued signals, except for the direct configure() and stop() calls.
//
// The rules this file enforces:
//  - a QThread is never destroyed while it runs: a released pair goes to the WorkerReaper, which
//    deletes it once the thread has finished; at exit the reaper waits a bounded time and leaves
//    whatever still runs undeleted;
//  - a pair whose thread was asked to quit or interrupted, or whose worker was stopped, is never
//    used again (usable() is false from then on; the panel builds a new pair);
//  - when a pair is released, its results stop reaching the panel first, including results that
//    were already queued: no late result repaints a detached panel or a newly attached one;
//  - each attach and detach of a kept pair starts a new generation: results of requests sent
//    before it are dropped and their claims no longer hold up the next poll;
//  - at most one poll (and one detail poll) is outstanding per worker (OutstandingRequest).

#include "platform/modbus_client.h"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

// Which attach of the panel a request and its result belong to. The panel starts a new
// generation at attach and at detach; results of requests sent before it are dropped on arrival,
// and a claim made before it no longer blocks the next poll. Shared by the worker, its claims and
// the queued deliveries, so none of them outlives the counter.
struct AttachGeneration {
    using Value = std::uint64_t;
    std::atomic<Value> current{1};
    // The generation of the request whose slot runs now (0: a slot not reached through
    // connect_request, which takes the current one); worker thread only.
    std::atomic<Value> running{0};
    Value of_running_slot() const {
        const Value stamp = running.load();
        return stamp ? stamp : current.load();
    }
};

// One request of a kind in flight at a time. The panel claims the slot on the UI thread when it
// sends the request; the worker frees it when the request's slot ends, by whatever path (result,
// failure or a silent return), so a request that ends without a result never wedges polling.
// A claim of an earlier generation counts as free: the request it stands for was cut off.
class OutstandingRequest {
public:
    explicit OutstandingRequest(std::shared_ptr<AttachGeneration> generation)
        : generation_(std::move(generation)) {}

    // True when nothing of the current generation was outstanding; the request then counts as
    // outstanding.
    bool try_claim();
    // Frees the claim of the running slot's generation; a newer claim stays.
    void release();
    bool pending() const;

    // Frees the slot when the worker's request slot returns, or earlier through now().
    class Release {
    public:
        explicit Release(OutstandingRequest& request) : request_(request) {}
        ~Release() { now(); }
        // Frees it at once, e.g. before the result goes out, so that a poll sent from that
        // result finds the slot free.
        void now() {
            if (!done_)
                request_.release();
            done_ = true;
        }
        Release(const Release&) = delete;
        Release& operator=(const Release&) = delete;

    private:
        OutstandingRequest& request_;
        bool done_ = false;
    };

private:
    std::shared_ptr<AttachGeneration> generation_;
    std::atomic<AttachGeneration::Value> claimed_{0};  // 0: free
};

// Base of every panel worker. configure_link() and stop() are the direct calls from the UI thread:
// they touch only the small config mutex and atomics, never _lock, which a long write may hold
// for seconds.
class ModbusWorker : public QObject {
    Q_OBJECT
public:
    ModbusWorker() = default;

    // Stores the link every following request uses; a stopped worker stays stopped.
    void configure_link(ModbusClientPtr client, int unit_id);
    void stop() { _stop.store(true); }
    bool stop_requested() const { return _stop.load(); }

    // The attach generation this worker's requests, claims and results are stamped with.
    const std::shared_ptr<AttachGeneration>& generation() const { return generation_; }
    // Starts a new generation: the outstanding claims and every result of a request sent
    // before are cut off. UI thread.
    void start_new_generation() { generation_->current.fetch_add(1); }

    // One request of a slot that sends several (a detail poll, the writes of a dialog, a retried
    // write): once the worker is stopped nothing more goes out and the request answers failed,
    // so a stopped worker ends its group at the next request instead of finishing it behind the
    // user's Disconnect. Worker thread.
    template <typename Request>
    ModbusReply send_in_group(Request&& request) const {
        if (stop_requested())
            return ModbusReply::make_failed(QStringLiteral("Stopped"));
        return std::forward<Request>(request)();
    }

private:
    // Declared before the claims, which share it.
    std::shared_ptr<AttachGeneration> generation_ = std::make_shared<AttachGeneration>();

public:
    // Claimed by the panel when it sends a poll / detail poll, freed by the worker's slot.
    OutstandingRequest poll_request{generation_};
    OutstandingRequest detail_request{generation_};

protected:
    struct Link {
        ModbusClientPtr client;
        int unit_id = 1;
    };
    // The configured link, copied once at the start of a request so that a configure_link() from
    // the UI thread never changes it under a running request.
    Link link() const;

    // Held around the worker's client calls; only the worker's own thread takes it.
    std::mutex _lock;
    std::atomic_bool _stop{false};

private:
    mutable std::mutex config_mutex_;
    Link link_;
};

// Process-wide owner of released pairs whose thread may still run.
class WorkerReaper : public QObject {
    Q_OBJECT
public:
    static WorkerReaper& instance();

    // Takes the pair over; it is deleted on the UI thread once its thread has finished.
    void adopt(QThread* thread, QObject* worker);
    // Pairs still waiting for their thread to finish.
    int pending() const { return int(entries_.size()); }
    // At exit: asks every thread to quit, waits at most wait_ms in all, deletes those that ended
    // and leaves the rest undeleted (a running QThread must not be destroyed).
    void shutdown(int wait_ms);

private:
    WorkerReaper() = default;
    struct Entry {
        QThread* thread;
        QObject* worker;
    };
    void reap(QThread* thread);
    QList<Entry> entries_;
};

// The type-independent half of WorkerPair. Movable, not copyable; destroying a handle releases
// its pair.
class WorkerPairCore {
public:
    WorkerPairCore() = default;
    ~WorkerPairCore() { release(); }
    WorkerPairCore(WorkerPairCore&& other) noexcept { take(other); }
    WorkerPairCore& operator=(WorkerPairCore&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    WorkerPairCore(const WorkerPairCore&) = delete;
    WorkerPairCore& operator=(const WorkerPairCore&) = delete;

    bool exists() const { return thread_ != nullptr; }
    // The pair can serve: its thread runs, was neither asked to quit nor interrupted, and its
    // worker was not stopped.
    bool usable() const;
    // A pair that exists but must not be used again.
    bool retiring() const { return exists() && !usable(); }
    QThread* thread() const { return thread_; }
    ModbusWorker* base_worker() const { return worker_; }

    // Stops the worker; the pair is retiring from now on (queued requests return at their guard).
    void stop_worker();
    // Stops the worker, interrupts and quits the thread, waits at most wait_ms for it and then
    // releases the pair. True when the thread ended within the wait.
    bool shutdown(int wait_ms);
    // Cuts the results off from their receivers, disconnects the requests, stops the worker,
    // asks the thread to quit and hands both to the reaper. The handle is empty afterwards.
    void release();

    // Checked on the UI thread as each result arrives; a result it refuses is dropped (a panel
    // passes "it holds a client", so nothing repaints a detached panel).
    void set_result_guard(std::function<bool()> guard);

    // Starts a new attach generation on the worker (see AttachGeneration); the panel calls it at
    // attach and at detach.
    void start_new_generation() {
        if (worker_)
            worker_->start_new_generation();
    }

    // Queued request: `signal` of `sender` (a panel or a feature component) runs `slot` on the
    // worker thread, stamped with the generation current when the signal was sent. Disconnected
    // when the pair is released.
    template <typename Sender, typename SignalFn, typename Target, typename... Args>
    void connect_request(Sender* sender, SignalFn signal, void (Target::*slot)(Args...)) {
        auto* target = static_cast<Target*>(worker_);
        std::shared_ptr<AttachGeneration> generation = worker_->generation();
        connections_.append(QObject::connect(
            sender, signal, target,
            // Runs on the sender's thread, so the stamp is the generation of the sending.
            [target, slot, generation](Args... args) {
                const AttachGeneration::Value stamp = generation->current.load();
                QMetaObject::invokeMethod(
                    target,
                    [target, slot, generation, stamp, args...] {
                        generation->running.store(stamp);
                        (target->*slot)(args...);
                        generation->running.store(0);
                    },
                    Qt::QueuedConnection);
            },
            Qt::DirectConnection));
    }

    // Result: `signal` of the worker runs `slot` on the receiver's (UI) thread while the pair is
    // held, the result guard lets it through and no new generation started since the request
    // that sent it. `slot` is a member function of Receiver or a callable taking the signal's
    // arguments.
    template <typename Worker, typename... Args, typename Receiver, typename Slot>
    void connect_result(void (Worker::*signal)(Args...), Receiver* receiver, Slot slot) {
        std::shared_ptr<Delivery> delivery = delivery_;
        std::shared_ptr<AttachGeneration> generation = worker_->generation();
        auto* worker = static_cast<Worker*>(worker_);
        connections_.append(QObject::connect(
            worker, signal, worker,
            // Runs on the worker thread as the result is sent.
            [delivery, generation, receiver, slot](Args... args) {
                const AttachGeneration::Value stamp = generation->of_running_slot();
                QMetaObject::invokeMethod(
                    receiver,
                    [delivery, generation, stamp, receiver, slot, args...] {
                        if (!delivery->open() || generation->current.load() != stamp)
                            return;
                        if constexpr (std::is_member_function_pointer_v<Slot>)
                            (receiver->*slot)(args...);
                        else
                            slot(args...);
                    },
                    Qt::QueuedConnection);
            },
            Qt::DirectConnection));
    }

protected:
    // Takes a fresh worker (no parent), moves it to a new thread and starts the thread.
    void adopt_new(ModbusWorker* worker, const QString& thread_name);

private:
    void take(WorkerPairCore& other) noexcept;

    QThread* thread_ = nullptr;
    ModbusWorker* worker_ = nullptr;
    bool retired_ = false;                 // stopped, asked to quit or interrupted through this handle
    // Whether results still reach their receivers; read and written on the UI thread only.
    struct Delivery {
        bool live = true;
        std::function<bool()> guard;
        bool open() const { return live && (!guard || guard()); }
    };
    std::shared_ptr<Delivery> delivery_;
    QList<QMetaObject::Connection> connections_;
};

template <class W>
class WorkerPair : public WorkerPairCore {
    static_assert(std::is_base_of_v<ModbusWorker, W>, "a panel worker derives from ModbusWorker");

public:
    W* worker() const { return static_cast<W*>(base_worker()); }

    // Releases the current pair, if any, and starts a new one with a new W(args...).
    template <typename... Args>
    W* rebuild(const QString& thread_name, Args&&... args) {
        return rebuild_as<W>(thread_name, std::forward<Args>(args)...);
    }
    // The same with a worker of a type derived from W, for panels whose worker type varies.
    template <class Sub, typename... Args>
    Sub* rebuild_as(const QString& thread_name, Args&&... args) {
        static_assert(std::is_base_of_v<W, Sub>);
        release();
        auto* fresh = new Sub(std::forward<Args>(args)...);
        adopt_new(fresh, thread_name);
        return fresh;
    }
};
