#include "panels/common/framework/worker_pair.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lc_writes, "perlix.writes")

// ---------------------------------------------------------------------------------------------
// Writes and their answers

void SentWrite::State::end(const WriteResult& ended) {
    if (result)
        return;
    result = ended;
    // A listener may send the next write; it is heard by listeners of its own.
    const QList<Listener> heard = std::exchange(listeners, {});
    for (const Listener& listener : heard) {
        if (listener.context)
            listener.slot(ended);
    }
}

void SentWrite::when_ended(const QObject* context, Slot slot) const {
    if (!_state || !context)
        return;
    if (_state->result) {
        slot(*_state->result);
        return;
    }
    _state->listeners.append({QPointer<const QObject>(context), std::move(slot)});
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
            if (part->result->refused() && !refused)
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

SentWrite WriteBook::open(Number number) {
    auto state = std::make_shared<SentWrite::State>();
    _out.insert(number, state);
    return SentWrite(state);
}

void WriteBook::answer(Number number, const WriteResult& result) {
    const std::shared_ptr<SentWrite::State> state = _out.take(number);
    if (state)
        state->end(result);
}

void WriteBook::lose_all() {
    const QHash<Number, std::shared_ptr<SentWrite::State>> out = std::exchange(_out, {});
    for (const std::shared_ptr<SentWrite::State>& state : out)
        state->end(WriteResult::lost());
}

namespace {

// The send_write under way on this thread, if any.
thread_local QList<WriteCapture::Taken>* running_capture = nullptr;

}  // namespace

bool WriteCapture::take(const std::shared_ptr<WriteBook>& book, WriteBook::Number number) {
    if (!running_capture || !book)
        return false;
    running_capture->append({book, number});
    return true;
}

QList<WriteCapture::Taken> WriteCapture::run(const std::function<void()>& emit_request) {
    QList<Taken> taken;
    QList<Taken>* outer = std::exchange(running_capture, &taken);
    emit_request();
    running_capture = outer;
    return taken;
}

SentWrite send_write(const std::function<void()>& emit_request) {
    const QList<WriteCapture::Taken> taken = WriteCapture::run(emit_request);
    if (taken.size() != 1) {
        // A sender that emits nothing (a signal not wired) or several requests in one send
        // would wait for an answer that is not its own, or for none at all.
        const QByteArray text = QByteArrayLiteral("send_write emitted ") + QByteArray::number(taken.size())
                                + QByteArrayLiteral(" requests; exactly one must go out");
#ifndef NDEBUG
        qFatal("%s", text.constData());
#endif
        qCCritical(lc_writes).noquote() << text;
        if (taken.isEmpty())
            return {};
    }
    return taken.first().book->open(taken.first().number);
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
