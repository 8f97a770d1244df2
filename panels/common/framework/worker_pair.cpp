#include "panels/common/framework/worker_pair.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QThread>
#include <algorithm>

Q_LOGGING_CATEGORY(lc_writes, "perlix.writes")

// ---------------------------------------------------------------------------------------------
// Writes and their answers

void SentWrite::State::end(const WriteResult& ended) {
    if (result)
        return;
    result = ended;
    // A listener may send the next write; it is heard by listeners of its own. The sender's
    // listeners run first, then the late ones (a source's box, which may run a modal loop).
    const QList<Listener> heard = std::exchange(listeners, {}) + std::exchange(late_listeners, {});
    for (const Listener& listener : heard) {
        if (listener.context)
            listener.slot(ended);
    }
}

void SentWrite::listen(const QObject* context, Slot slot, bool late) const {
    if (!_state || !context)
        return;
    if (_state->result) {
        slot(*_state->result);
        return;
    }
    (late ? _state->late_listeners : _state->listeners).append({QPointer<const QObject>(context), std::move(slot)});
}

void SentWrite::when_ended(const QObject* context, Slot slot) const {
    listen(context, std::move(slot), false);
}

void SentWrite::when_ended_after_sender(const QObject* context, Slot slot) const {
    listen(context, std::move(slot), true);
}

SentWrite SentWrite::all_of(const QList<SentWrite>& writes) {
    QList<std::shared_ptr<State>> parts;
    for (const SentWrite& write : writes) {
        if (write._state)
            parts << write._state;
    }
    if (parts.isEmpty())
        return {};
    auto whole = std::make_shared<State>();
    // Each part tells the whole when it ends; the whole ends with the last of them. The parts
    // hold the whole, not the other way round, so a whole nobody keeps still ends.
    auto settle = [whole, parts] {
        std::optional<WriteResult> refused;
        bool lost = false;
        QString text;
        for (const std::shared_ptr<State>& part : parts) {
            if (!part->result)
                return;
            if (part->result->failed() && !refused)
                refused = part->result;
            lost = lost || !part->result->answered;
            text = part->result->text;
        }
        whole->end(refused ? *refused : lost ? WriteResult::lost() : WriteResult::answer(true, text));
    };
    for (const std::shared_ptr<State>& part : parts) {
        if (part->result)
            continue;
        part->listeners.append({QPointer<const QObject>(QCoreApplication::instance()),
                                [settle](const WriteResult&) { settle(); }});
    }
    settle();
    return SentWrite(whole);
}

SentWrite WriteBook::open(Number number, Kind kind) {
    auto state = std::make_shared<SentWrite::State>();
    _out.insert(number, {state, kind});
    return SentWrite(state);
}

void WriteBook::answer(Number number, const WriteResult& result) {
    const Entry entry = _out.take(number);
    if (entry.state)
        entry.state->end(result);
}

void WriteBook::answer_from_worker(Number number, const WriteResult& result, bool in_time) {
    take_arrived(number);
    const Entry entry = _out.take(number);
    if (entry.state)
        entry.state->end(in_time || entry.answered_before_cut ? result : WriteResult::lost());
}

void WriteBook::lose_all() {
    QList<std::shared_ptr<SentWrite::State>> lost;
    for (auto it = _out.begin(); it != _out.end();) {
        if (it->answered_before_cut || take_arrived(it.key())) {
            it->answered_before_cut = true;
            ++it;
        } else {
            lost << it->state;
            it = _out.erase(it);
        }
    }
    // Ended once the book is settled: a listener may send the next write.
    for (const std::shared_ptr<SentWrite::State>& state : std::as_const(lost))
        state->end(WriteResult::lost());
}

void WriteBook::note_arrived(Number number) {
    const std::lock_guard<std::mutex> guard(_arrived_lock);
    _arrived << number;
}

bool WriteBook::take_arrived(Number number) {
    const std::lock_guard<std::mutex> guard(_arrived_lock);
    return _arrived.removeOne(number);
}

bool WriteBook::any_write_out() const {
    return std::any_of(_out.cbegin(), _out.cend(), [](const Entry& entry) { return entry.kind == Kind::write; });
}

namespace {

// The send_write under way on this thread, if any.
thread_local QList<WriteCapture::Taken>* running_capture = nullptr;
thread_local WriteBook::Kind running_kind = WriteBook::Kind::write;

// Read by a send on any thread.
std::atomic<WriteCapture::FaultHook> fault_hook = nullptr;

}  // namespace

std::optional<WriteBook::Kind> WriteCapture::take(const std::shared_ptr<WriteBook>& book, WriteBook::Number number) {
    if (!running_capture || !book)
        return std::nullopt;
    running_capture->append({book, number});
    return running_kind;
}

void WriteCapture::fault(const QByteArray& text) {
    // A debug build stops at the fault, where it is seen; a test's hook makes it the failure of
    // the running test instead, and the program and the test go on.
    const FaultHook hook = fault_hook.load();
    if (hook)
        hook(text);
#ifndef NDEBUG
    else
        qFatal("%s", text.constData());
#endif
    qCCritical(lc_writes).noquote() << text;
}

void WriteCapture::set_fault_hook(FaultHook hook) {
    fault_hook.store(hook);
}

SentWrite WriteCapture::send(const std::function<void()>& emit_request, WriteBook::Kind kind) {
    // Both rules guard the book, which the UI thread alone keeps: a send from elsewhere would
    // race it, and one that emits nothing or several requests would wait for an answer that is
    // not its own, or for none at all.
    const QByteArray name = kind == WriteBook::Kind::write ? QByteArrayLiteral("send_write") : QByteArrayLiteral("send_read");
    const QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread()) {
        fault(name + QByteArrayLiteral(" called off the UI thread; nothing sent"));
        return {};
    }
    QList<Taken> taken;
    QList<Taken>* outer = std::exchange(running_capture, &taken);
    const WriteBook::Kind outer_kind = std::exchange(running_kind, kind);
    emit_request();
    running_capture = outer;
    running_kind = outer_kind;
    if (taken.size() != 1) {
        fault(name + QByteArrayLiteral(" emitted ") + QByteArray::number(taken.size())
              + QByteArrayLiteral(" requests; exactly one must go out"));
        if (taken.isEmpty())
            return {};
    }
    return taken.first().book->open(taken.first().number, kind);
}

SentWrite send_write(const std::function<void()>& emit_request) {
    return WriteCapture::send(emit_request, WriteBook::Kind::write);
}

SentWrite send_read(const std::function<void()>& emit_request) {
    return WriteCapture::send(emit_request, WriteBook::Kind::read);
}

void ModbusWorker::configure_link(ModbusClientPtr client, int unit_id) {
    {
        const std::lock_guard<std::mutex> guard(_config_mutex);
        _link.client = std::move(client);
        _link.unit_id = unit_id;
    }
}

bool OutstandingRequest::try_claim() {
    const AttachGeneration::Value now = _generation->reads.load();
    AttachGeneration::Value held = _claimed.load();
    // Free (0) or held by a request of an earlier read generation, which was cut off.
    while (held != now) {
        if (_claimed.compare_exchange_weak(held, now))
            return true;
    }
    return false;
}

void OutstandingRequest::release() {
    AttachGeneration::Value mine = _generation->reads_of_running_slot();
    _claimed.compare_exchange_strong(mine, 0);
}

bool OutstandingRequest::pending() const {
    return _claimed.load() == _generation->reads.load();
}

ModbusWorker::Link ModbusWorker::link() const {
    const std::lock_guard<std::mutex> guard(_config_mutex);
    return _link;
}

WorkerReaper& WorkerReaper::instance() {
    // Never destroyed: pairs may still be handed over while static objects go away at exit.
    static WorkerReaper* reaper = new WorkerReaper;
    return *reaper;
}

void WorkerReaper::adopt(QThread* thread, QObject* worker) {
    _entries.append({thread, worker});
    QObject::connect(thread, &QThread::finished, this, [this, thread] { reap(thread); }, Qt::QueuedConnection);
    // The thread may have ended before the connection existed.
    if (thread->isFinished())
        reap(thread);
}

void WorkerReaper::reap(QThread* thread) {
    for (qsizetype i = 0; i < _entries.size(); ++i) {
        if (_entries[i].thread != thread)
            continue;
        const Entry entry = _entries.takeAt(i);
        entry.thread->wait();  // returns at once: the thread has finished
        delete entry.worker;
        delete entry.thread;
        return;
    }
}

void WorkerReaper::shutdown(int wait_ms) {
    const QDeadlineTimer deadline(std::max(0, wait_ms));
    for (const Entry& entry : std::as_const(_entries)) {
        entry.thread->requestInterruption();
        entry.thread->quit();
    }
    const QList<Entry> all = _entries;
    for (const Entry& entry : all) {
        if (entry.thread->wait(deadline))
            reap(entry.thread);
    }
}

bool WorkerPairCore::usable() const {
    return _thread && !_retired && _thread->isRunning() && !_thread->isInterruptionRequested()
           && !_worker->stop_requested();
}

void WorkerPairCore::stop_worker() {
    if (!_worker)
        return;
    _worker->stop();
    _retired = true;
}

bool WorkerPairCore::shutdown(int wait_ms) {
    if (!_thread)
        return true;
    stop_worker();
    _thread->requestInterruption();
    _thread->quit();
    const bool ended = wait_ms > 0 ? _thread->wait(QDeadlineTimer(wait_ms)) : _thread->isFinished();
    release();
    return ended;
}

void WorkerPairCore::release() {
    if (!_thread)
        return;
    // Results first: anything already queued for the panel is dropped on arrival.
    _delivery->live = false;
    _delivery->guard = nullptr;
    for (const QMetaObject::Connection& connection : std::as_const(_connections))
        QObject::disconnect(connection);
    _connections.clear();
    stop_worker();
    _thread->requestInterruption();
    _thread->quit();
    WorkerReaper::instance().adopt(_thread, _worker);
    _thread = nullptr;
    _worker = nullptr;
    _delivery.reset();
    _retired = false;
    // No answer reaches the panel from now on.
    std::exchange(_writes, nullptr)->lose_all();
}

void WorkerPairCore::set_result_guard(std::function<bool()> guard) {
    if (_delivery)
        _delivery->guard = std::move(guard);
}

void WorkerPairCore::adopt_new(ModbusWorker* worker, const QString& thread_name) {
    _thread = new QThread;
    _thread->setObjectName(thread_name);
    _worker = worker;
    _worker->moveToThread(_thread);
    _delivery = std::make_shared<Delivery>();
    _writes = std::make_shared<WriteBook>();
    _retired = false;
    _thread->start();
}

void WorkerPairCore::post_to_ui(std::function<void()> fn) {
    // The application object lives on the UI thread, and posted calls run in the order posted,
    // so a write's answer always comes before the notice that its slot ended. A worker left
    // running at exit may answer after the application is gone: nobody waits for it then.
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void WorkerPairCore::take(WorkerPairCore& other) noexcept {
    _thread = std::exchange(other._thread, nullptr);
    _worker = std::exchange(other._worker, nullptr);
    _retired = std::exchange(other._retired, false);
    _delivery = std::move(other._delivery);
    _writes = std::move(other._writes);
    _connections = std::move(other._connections);
    other._connections.clear();
}
