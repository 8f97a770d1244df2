#include "panels/common/framework/worker_pair.h"

#include <QDeadlineTimer>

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
    _retired = false;
    _thread->start();
}

void WorkerPairCore::take(WorkerPairCore& other) noexcept {
    _thread = std::exchange(other._thread, nullptr);
    _worker = std::exchange(other._worker, nullptr);
    _retired = std::exchange(other._retired, false);
    _delivery = std::move(other._delivery);
    _connections = std::move(other._connections);
    other._connections.clear();
}
