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
//  - each attach and detach starts a new generation: results of requests sent before it are
//    dropped and their claims no longer hold up the next poll;
//  - a read queued in an earlier generation, or before the panel went down, returns without
//    sending (a group of reads stops at its next request); a write sent with send_write that a
//    new generation lost does not start, or stops at its next request, so a write called
//    interrupted sends nothing more; a write sent without a handle still goes out;
//  - at most one poll (and one detail poll) is outstanding per worker (OutstandingRequest);
//  - a write sent with send_write, or a read sent with send_read, gives its sender a SentWrite,
//    through which exactly one of "answered" or "lost" comes back: each sender on a shared
//    worker hears its own answers only, and none waits for an answer that will never come.

#include "platform/modbus_client.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

// Which attach of the panel a request and its result belong to, and which reads may still go out.
// The panel starts a new generation at attach and at detach: results of requests sent before it
// are dropped on arrival. Each new generation is also a new read generation, and so is the panel
// going down: a read sent in an earlier read generation returns without sending, and a claim made
// in one no longer blocks the next poll. Shared by the worker, its claims and the queued
// deliveries, so none of them outlives the counters.
struct AttachGeneration {
    using Value = std::uint64_t;
    std::atomic<Value> current{1};
    std::atomic<Value> reads{1};
    // The stamps of the request whose slot runs now (0: a slot not reached through
    // connect_read or connect_request, which takes the current ones), and whether it is a read;
    // worker thread only.
    std::atomic<Value> running{0};
    std::atomic<Value> running_reads{0};
    std::atomic_bool running_is_read{false};
    // Every request sent through connect_read or connect_request is numbered from 1 as it is sent
    // (on the sender's thread), and the slot it runs knows its number, so an answer names the
    // request it answers (connect_write_answers); 0 while no such slot runs.
    std::atomic<Value> requests_sent{0};
    std::atomic<Value> running_request{0};
    // The running slot's request was sent with send_write or send_read: its answer goes to its
    // sender; and whether the slot has answered it yet.
    std::atomic_bool running_tracked{false};
    std::atomic_bool running_answered{false};
    // The running slot has delivered a result through connect_result (a read sent with
    // send_read must deliver its values as its answer instead).
    std::atomic_bool running_delivered{false};
    // The running slot has given its tracked request the answer: true the first time only.
    bool first_answer_of_running_slot() {
        return running_tracked.load() && !running_answered.exchange(true);
    }
    Value of_running_slot() const {
        const Value stamp = running.load();
        return stamp ? stamp : current.load();
    }
    Value reads_of_running_slot() const {
        const Value stamp = running_reads.load();
        return stamp ? stamp : reads.load();
    }
    // The running slot is a read whose read generation has ended: it sends and reports nothing more.
    bool running_read_cut_off() const { return running_is_read.load() && reads_of_running_slot() != reads.load(); }
    // The running slot's request has a handle and a new generation began since it was sent: its
    // sender was told it was lost, so it sends nothing more.
    bool running_request_lost() const { return running_tracked.load() && of_running_slot() != current.load(); }
};

// What became of one request sent to a panel's worker (a write, or a read its sender waits
// for): answered, with whether it went through and the worker's text, or lost: its answer will
// never reach the panel (a detach, a new attach, the pair released as the link went, or the
// worker's slot ended without answering). A read is answered when its result reached the panel.
struct WriteResult {
    bool answered = false;
    bool ok = false;
    QString text;

    static WriteResult answer(bool ok, const QString& text) { return {true, ok, text}; }
    static WriteResult lost() { return {}; }
    // The module took the write.
    bool taken() const { return answered && ok; }
    // The worker answered that the write did not go through: the module refused it, or the
    // request itself failed (no answer in time, the link broke). A lost write is not this.
    bool failed() const { return answered && !ok; }
};

// What a sender tells the user of a write that was lost: part of it may have gone out. A write is
// lost inside an attach, a detach or a release, so a box that says it waits for the next event
// (MessageBoxService::warning_after_this_step).
inline const QString WRITE_INTERRUPTED_TEXT =
    QStringLiteral("The write was interrupted before the module answered: it may hold only part of the values.");

// The handle a sender keeps of one write it sent (send_write): the write is out until exactly one
// WriteResult comes back through it. A default one stands for no write (none was sent). Copies
// share the write. UI thread only.
class SentWrite {
public:
    using Slot = std::function<void(const WriteResult&)>;

    SentWrite() = default;

    bool sent() const { return _state != nullptr; }
    // Sent and not ended yet: "a write of mine is out".
    bool out() const { return _state && !_state->result; }
    // `slot` hears the result once, while `context` lives: when it comes, or at once when it
    // came already. Nothing for a write that was not sent.
    void when_ended(const QObject* context, Slot slot) const;
    // The same, but heard only once every when_ended listener has been: a source's box, which
    // runs a modal loop, so that the dialog that sent the write takes its outcome first.
    void when_ended_after_sender(const QObject* context, Slot slot) const;

    // One write made of several sent together (a dialog's one Write that sends two requests):
    // it ends when the last of them has ended. Its result is the first refusal among them, in
    // the order given; else lost when one was lost; else taken, with the last one's text. Parts
    // that were not sent are left out; none sent: not sent.
    static SentWrite all_of(const QList<SentWrite>& writes);

private:
    friend class WriteBook;
    struct Listener {
        QPointer<const QObject> context;
        Slot slot;
    };
    struct State {
        std::optional<WriteResult> result;
        QList<Listener> listeners;
        QList<Listener> late_listeners;  // when_ended_after_sender
        // The first result ends the write; later ones are not heard.
        void end(const WriteResult& result);
    };
    void listen(const QObject* context, Slot slot, bool late) const;
    explicit SentWrite(std::shared_ptr<State> state) : _state(std::move(state)) {}

    std::shared_ptr<State> _state;
};

// The requests out on one pair's worker that their senders wait for, by request number: the
// writes, and the reads sent with send_read. The pair ends them: an answer, or lost when the
// answer will not come. UI thread only; the worker thread reaches it through posted calls.
class WriteBook {
public:
    using Number = AttachGeneration::Value;
    enum class Kind { write, read };

    // A request numbered `number` has been sent: its handle.
    SentWrite open(Number number, Kind kind = Kind::write);
    // Its answer came (delivered) or was dropped (lost).
    void answer(Number number, const WriteResult& result);
    // The worker's answer to request `number`, posted from the worker, arrived here; `in_time`:
    // it was neither dropped on the way nor sent after its generation ended. An answer the worker
    // gave before a new generation began is the request's outcome even when the cut came first
    // here (arrived()).
    void answer_from_worker(Number number, const WriteResult& result, bool in_time);
    // Every request still out is lost, but for those the worker already answered in their
    // generation (arrived()): their answers are on their way and end them.
    void lose_all();
    // Worker thread: the answer to request `number` leaves the worker in its own generation.
    void note_arrived(Number number);
    // Every request still out is forgotten without an end: their senders go with the pair.
    void forget_all() { _out.clear(); }
    bool any_write_out() const;

private:
    struct Entry {
        std::shared_ptr<SentWrite::State> state;
        Kind kind;
        // lose_all kept it: its answer had left the worker before the cut.
        bool answered_before_cut = false;
    };
    // Whether the worker's answer to `number` left it in its generation; forgets the note.
    bool take_arrived(Number number);
    QHash<Number, Entry> _out;
    // The requests the worker has answered whose answers have not reached the book yet; the one
    // part the worker thread writes, so under its own lock.
    std::mutex _arrived_lock;
    QList<Number> _arrived;
};

// The requests a send_write or send_read emits, as the pair's wiring takes their numbers on the
// sender's thread.
class WriteCapture {
public:
    struct Taken {
        std::shared_ptr<WriteBook> book;
        WriteBook::Number number;
    };
    // Called by the wiring of every request as it is sent: the kind of the send under way on
    // this thread, which then owns the request; none when no send is under way.
    static std::optional<WriteBook::Kind> take(const std::shared_ptr<WriteBook>& book, WriteBook::Number number);
    // A fault of the caller's wiring of a request with a handle: logged at critical in
    // "perlix.writes", and fatal in a debug build unless a fault hook is set. Either thread.
    static void fault(const QByteArray& text);

    // Runs `emit_request` and opens what it sent in its book as `kind`. The emit must send
    // exactly one request, from the UI thread, whose book it is: anything else is a fault of the
    // caller, logged at critical and fatal in a debug build unless a fault hook is set (off the
    // UI thread: nothing sent; none sent: the handle says not sent; several: the first is the one
    // followed).
    static SentWrite send(const std::function<void()>& emit_request, WriteBook::Kind kind);

    // Hears each such fault, on the thread of the send, in place of a debug build's end: a test
    // build's check (tests/support/logged_fault_check.cpp) fails the running test there, so that
    // the fault is that test's failure in every build and the suite goes on. Null: none.
    using FaultHook = void (*)(const QByteArray& text);
    static void set_fault_hook(FaultHook hook);
};

// Sends the write that `emit_request` emits to a panel's worker (a request signal wired through
// the panel's pair) and gives its sender the handle that hears the answer (the worker's write
// answer, connect_write_answers).
SentWrite send_write(const std::function<void()>& emit_request);
// The same for a read its sender waits for: answered when its result (connect_read_answer)
// reached the panel, the values first; lost when it will not.
SentWrite send_read(const std::function<void()>& emit_request);

// One request of a kind in flight at a time. The panel claims the slot on the UI thread when it
// sends the request; the worker frees it when the request's slot ends, by whatever path (result,
// failure or a silent return), so a request that ends without a result never wedges polling.
// A claim of an earlier read generation counts as free: the request it stands for was cut off.
class OutstandingRequest {
public:
    explicit OutstandingRequest(std::shared_ptr<AttachGeneration> generation)
        : _generation(std::move(generation)) {}

    // True when nothing of the current read generation was outstanding; the request then counts
    // as outstanding.
    bool try_claim();
    // Frees the claim of the running slot's read generation; a newer claim stays.
    void release();
    bool pending() const;

    // Frees the slot when the worker's request slot returns, or earlier through now().
    class Release {
    public:
        explicit Release(OutstandingRequest& request) : _request(request) {}
        ~Release() { now(); }
        // Frees it at once, e.g. before the result goes out, so that a poll sent from that
        // result finds the slot free.
        void now() {
            if (!_done)
                _request.release();
            _done = true;
        }
        Release(const Release&) = delete;
        Release& operator=(const Release&) = delete;

    private:
        OutstandingRequest& _request;
        bool _done = false;
    };

private:
    std::shared_ptr<AttachGeneration> _generation;
    std::atomic<AttachGeneration::Value> _claimed{0};  // 0: free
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
    const std::shared_ptr<AttachGeneration>& generation() const { return _generation; }
    // Starts a new generation: the outstanding claims, the reads not yet sent and every result of
    // a request sent before are cut off. UI thread.
    void start_new_generation() {
        _generation->current.fetch_add(1);
        _generation->reads.fetch_add(1);
    }
    // Starts a new read generation (the panel went down): the reads not yet sent and the
    // outstanding claims are cut off; writes and their results are not. Either thread.
    void start_new_read_generation() { _generation->reads.fetch_add(1); }

    // The running request must send nothing more: the worker was stopped, the read it belongs to
    // was cut off, or the write it belongs to was lost to a new generation (its sender has told
    // the user it was interrupted). A slot that sends several requests asks it before each after
    // the first. Worker thread.
    bool request_cut_off() const {
        return stop_requested() || _generation->running_read_cut_off() || _generation->running_request_lost();
    }

    // One request of a slot that sends several (a detail poll, the writes of a dialog, a retried
    // write): once the request is cut off (request_cut_off), nothing more goes out and the
    // request answers failed, so the group ends at its next request instead of finishing behind
    // the user's Disconnect, a Scan or a switch to another module. Worker thread.
    template <typename Request>
    ModbusReply send_in_group(Request&& request) const {
        if (request_cut_off())
            return ModbusReply::make_failed(QStringLiteral("Stopped"));
        return std::forward<Request>(request)();
    }

private:
    // Declared before the claims, which share it.
    std::shared_ptr<AttachGeneration> _generation = std::make_shared<AttachGeneration>();

public:
    // Claimed by the panel when it sends a poll / detail poll, freed by the worker's slot.
    OutstandingRequest poll_request{_generation};
    OutstandingRequest detail_request{_generation};

protected:
    // The guard of a read slot that its wiring queues as a request (connect_request): marks the
    // running slot as a read and answers whether it may go out, false when it was queued in an
    // earlier read generation. Worker thread.
    bool read_may_go_out() const {
        _generation->running_is_read.store(true);
        return !_generation->running_read_cut_off();
    }
    // The running slot was sent in an earlier attach generation: what it reports is dropped, so a
    // read it would make only for its own report (a write's read-back) is not worth sending.
    bool results_dropped() const { return _generation->of_running_slot() != _generation->current.load(); }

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
    mutable std::mutex _config_mutex;
    Link _link;
};

// Process-wide owner of released pairs whose thread may still run.
class WorkerReaper : public QObject {
    Q_OBJECT
public:
    static WorkerReaper& instance();

    // Takes the pair over; it is deleted on the UI thread once its thread has finished.
    void adopt(QThread* thread, QObject* worker);
    // Pairs still waiting for their thread to finish.
    int pending() const { return int(_entries.size()); }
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
    QList<Entry> _entries;
};

// The type-independent half of WorkerPair. Movable, not copyable; destroying a handle releases
// its pair.
class WorkerPairCore {
public:
    WorkerPairCore() = default;
    ~WorkerPairCore() {
        // The pair goes with its panel, and the senders of its requests with it: none is left to
        // hear them end, and a box a sender showed now would run a modal loop in a destructor.
        if (_writes)
            _writes->forget_all();
        release();
    }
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

    bool exists() const { return _thread != nullptr; }
    // The pair can serve: its thread runs, was neither asked to quit nor interrupted, and its
    // worker was not stopped.
    bool usable() const;
    // A pair that exists but must not be used again.
    bool retiring() const { return exists() && !usable(); }
    QThread* thread() const { return _thread; }
    ModbusWorker* base_worker() const { return _worker; }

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
    // attach and at detach. The answers of the requests still out will be dropped: they are lost.
    void start_new_generation() {
        if (_worker)
            _worker->start_new_generation();
        if (_writes)
            _writes->lose_all();
    }
    // A write sent with send_write through this pair is out: "a write of mine is out", for a
    // panel that holds its polls back meanwhile.
    bool any_write_out() const { return _writes && _writes->any_write_out(); }
    // Starts a new read generation on the worker; the panel calls it when it goes down.
    void start_new_read_generation() {
        if (_worker)
            _worker->start_new_read_generation();
    }

    // Queued read: `signal` of `sender` (a panel or a feature component) runs `slot` on the
    // worker thread unless a new read generation began since the signal was sent; then it
    // returns without sending anything. Disconnected when the pair is released.
    template <typename Sender, typename SignalFn, typename Target, typename... Args>
    void connect_read(Sender* sender, SignalFn signal, void (Target::*slot)(Args...)) {
        connect_queued(sender, signal, slot, true);
    }
    // Queued request that goes out whatever came since it was sent: a write, a reset or a
    // setting the user asked for; but one sent with send_write or send_read that a new
    // generation lost does not start (its sender has been told). A read wired so guards itself
    // (ModbusWorker::read_may_go_out).
    template <typename Sender, typename SignalFn, typename Target, typename... Args>
    void connect_request(Sender* sender, SignalFn signal, void (Target::*slot)(Args...)) {
        connect_queued(sender, signal, slot, false);
    }

    // Result: `signal` of the worker runs `slot` on the receiver's (UI) thread while the pair is
    // held, the result guard lets it through and no new generation started since the request
    // that sent it; a read cut off reports nothing. `slot` is a member function of Receiver or a
    // callable taking the signal's arguments.
    template <typename Worker, typename... Args, typename Receiver, typename Slot>
    void connect_result(void (Worker::*signal)(Args...), Receiver* receiver, Slot slot) {
        connect_delivery(signal, receiver, slot, Deliver::result);
    }
    // The result of a read its sender may wait for (send_read): delivered as a result, and it
    // answers that read's handle. Only read slots may send it: a tracked write's slot sending it
    // would have its write taken for answered. A read sent with send_read whose slot delivers
    // its values through connect_result instead, and nothing through this, is a wiring fault
    // (WriteCapture::fault): its handle would end lost right behind its values.
    template <typename Worker, typename... Args, typename Receiver, typename Slot>
    void connect_read_answer(void (Worker::*signal)(Args...), Receiver* receiver, Slot slot) {
        connect_delivery(signal, receiver, slot, Deliver::read_answer);
    }
    // The worker's answer to a write, `to_result` making a WriteResult of the signal's arguments:
    // it ends the SentWrite of the request whose slot sent it (send_write), or loses it where a
    // result would be dropped. A worker with a `write_done(bool ok, const QString& text)` signal
    // has it wired so when its pair is built (WorkerPair::rebuild).
    template <typename Worker, typename... Args, typename ToResult>
    void connect_write_answers(void (Worker::*signal)(Args...), ToResult to_result) {
        std::shared_ptr<Delivery> delivery = _delivery;
        std::shared_ptr<AttachGeneration> generation = _worker->generation();
        std::shared_ptr<WriteBook> writes = _writes;
        auto* worker = static_cast<Worker*>(_worker);
        _connections.append(QObject::connect(
            worker, signal, worker,
            // Runs on the worker thread as the answer is sent.
            [delivery, generation, writes, worker, to_result](Args... args) {
                if (!generation->first_answer_of_running_slot())
                    return;
                const AttachGeneration::Value stamp = generation->of_running_slot();
                const AttachGeneration::Value request = generation->running_request.load();
                const WriteResult result = to_result(args...);
                // The answer is the write's outcome when the module took the write, or when it
                // came in its own generation from a worker that was not stopped: a cut that comes
                // here before the answer does finds the note and leaves the write to it. A group
                // that a stop or a cut ended answers failed only because of that cut, so its
                // write stays lost.
                if (result.taken() || !worker->request_cut_off())
                    writes->note_arrived(request);
                post_to_ui([delivery, generation, writes, stamp, request, result] {
                    const bool delivered = delivery->open() && generation->current.load() == stamp;
                    writes->answer_from_worker(request, result, delivered);
                });
            },
            Qt::DirectConnection));
    }
    // The answers to the requests sent without a handle (an output button's relay write):
    // delivered as results, for a panel that shows their failures itself.
    template <typename Worker, typename... Args, typename Receiver, typename Slot>
    void connect_answers_without_handle(void (Worker::*signal)(Args...), Receiver* receiver, Slot slot) {
        connect_delivery(signal, receiver, slot, Deliver::without_handle);
    }
    // The result at which the panel goes down (a communication error): delivered as a result,
    // and from the moment the worker sends it the reads queued behind it return unsent, before
    // the panel has even seen it.
    template <typename Worker, typename... Args, typename Receiver, typename Slot>
    void connect_loss(void (Worker::*signal)(Args...), Receiver* receiver, Slot slot) {
        connect_delivery(signal, receiver, slot, Deliver::loss);
    }

protected:
    // Takes a fresh worker (no parent), moves it to a new thread and starts the thread.
    void adopt_new(ModbusWorker* worker, const QString& thread_name);

private:
    void take(WorkerPairCore& other) noexcept;

    // Queues `fn` on the UI thread, behind what the worker posted before it.
    static void post_to_ui(std::function<void()> fn);

    template <typename Sender, typename SignalFn, typename Target, typename... Args>
    void connect_queued(Sender* sender, SignalFn signal, void (Target::*slot)(Args...), bool read) {
        auto* target = static_cast<Target*>(_worker);
        std::shared_ptr<AttachGeneration> generation = _worker->generation();
        std::shared_ptr<WriteBook> writes = _writes;
        _connections.append(QObject::connect(
            sender, signal, target,
            // Runs on the sender's thread, so the stamps are those of the sending.
            [target, slot, generation, writes, read](Args... args) {
                const AttachGeneration::Value stamp = generation->current.load();
                const AttachGeneration::Value reads = generation->reads.load();
                const AttachGeneration::Value number = generation->requests_sent.fetch_add(1) + 1;
                const std::optional<WriteBook::Kind> kind = WriteCapture::take(writes, number);
                const bool tracked = kind.has_value();
                const bool tracked_read = kind == WriteBook::Kind::read;
                QMetaObject::invokeMethod(
                    target,
                    [target, slot, generation, writes, read, stamp, reads, number, tracked, tracked_read, args...] {
                        bool answered = false;
                        // A read of an ended read generation, or a request whose sender was
                        // told it was lost, sends nothing.
                        const bool lost = tracked && generation->current.load() != stamp;
                        if ((!read || generation->reads.load() == reads) && !lost) {
                            generation->running.store(stamp);
                            generation->running_reads.store(reads);
                            generation->running_is_read.store(read);
                            generation->running_request.store(number);
                            generation->running_tracked.store(tracked);
                            generation->running_delivered.store(false);
                            generation->running_answered.store(false);
                            (target->*slot)(args...);
                            answered = generation->running_answered.load();
                            // Its values went out as a plain result, so its handle would end
                            // lost right behind them: the read is wired wrong.
                            if (tracked_read && !answered && generation->running_delivered.load())
                                WriteCapture::fault(QByteArrayLiteral(
                                    "a read sent with send_read delivered its values through connect_result; "
                                    "wire them with connect_read_answer"));
                            generation->running.store(0);
                            generation->running_reads.store(0);
                            generation->running_is_read.store(false);
                            generation->running_request.store(0);
                            generation->running_tracked.store(false);
                            generation->running_answered.store(false);
                        }
                        // A tracked request whose slot ended without an answer (stopped, cut off)
                        // is lost; one answered ends by the answer already posted.
                        if (tracked && !answered)
                            post_to_ui([writes, number] { writes->answer(number, WriteResult::lost()); });
                    },
                    Qt::QueuedConnection);
            },
            Qt::DirectConnection));
    }

    enum class Deliver { result, loss, without_handle, read_answer };
    template <typename Worker, typename... Args, typename Receiver, typename Slot>
    void connect_delivery(void (Worker::*signal)(Args...), Receiver* receiver, Slot slot, Deliver kind) {
        std::shared_ptr<Delivery> delivery = _delivery;
        std::shared_ptr<AttachGeneration> generation = _worker->generation();
        std::shared_ptr<WriteBook> book = _writes;
        auto* worker = static_cast<Worker*>(_worker);
        _connections.append(QObject::connect(
            worker, signal, worker,
            // Runs on the worker thread as the result is sent.
            [delivery, generation, book, receiver, slot, kind](Args... args) {
                if (generation->running_read_cut_off())
                    return;
                if (kind == Deliver::without_handle && generation->running_tracked.load())
                    return;
                if (kind == Deliver::result)
                    generation->running_delivered.store(true);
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
                // Posted behind the result itself, so the sender has the values when its handle
                // ends.
                if (kind == Deliver::read_answer && generation->first_answer_of_running_slot()) {
                    const AttachGeneration::Value request = generation->running_request.load();
                    post_to_ui([delivery, generation, book, stamp, request] {
                        const bool delivered = delivery->open() && generation->current.load() == stamp;
                        book->answer(request, delivered ? WriteResult::answer(true, {}) : WriteResult::lost());
                    });
                }
                if (kind == Deliver::loss)
                    generation->reads.fetch_add(1);
            },
            Qt::DirectConnection));
    }

    QThread* _thread = nullptr;
    ModbusWorker* _worker = nullptr;
    bool _retired = false;                 // stopped, asked to quit or interrupted through this handle
    // Whether results still reach their receivers; read and written on the UI thread only.
    struct Delivery {
        bool live = true;
        std::function<bool()> guard;
        bool open() const { return live && (!guard || guard()); }
    };
    std::shared_ptr<Delivery> _delivery;
    // The writes sent through this pair that are out; lost all at once when the pair goes.
    std::shared_ptr<WriteBook> _writes;
    QList<QMetaObject::Connection> _connections;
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
        if constexpr (requires { &Sub::write_done; }) {
            connect_write_answers(&Sub::write_done,
                                  [](bool ok, const QString& text) { return WriteResult::answer(ok, text); });
        }
        return fresh;
    }
};
