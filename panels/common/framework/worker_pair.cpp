#include "panels/common/framework/worker_pair.h"

#include <QDeadlineTimer>

void ModbusWorker::configure_link(ModbusClientPtr client, int unit_id) {
    {
        const std::lock_guard<std::mutex> guard(config_mutex_);
        link_.client = std::move(client);
        link_.unit_id = unit_id;
    }
}

bool OutstandingRequest::try_claim() {
    const AttachGeneration::Value now = generation_->reads.load();
    AttachGeneration::Value held = claimed_.load();
    // Free (0) or held by a request of an earlier read generation, which was cut off.
    while (held != now) {
        if (claimed_.compare_exchange_weak(held, now))
            return true;
    }
    return false;
}

void OutstandingRequest::release() {
    AttachGeneration::Value mine = generation_->reads_of_running_slot();
    claimed_.compare_exchange_strong(mine, 0);
}

bool OutstandingRequest::pending() const {
    return claimed_.load() == generation_->reads.load();
}

ModbusWorker::Link ModbusWorker::link() const {
    const std::lock_guard<std::mutex> guard(config_mutex_);
    return link_;
}

WorkerReaper& WorkerReaper::instance() {
    // Never destroyed: pairs may still be handed over while static objects go away at exit.
    static WorkerReaper* reaper = new WorkerReaper;
    return *reaper;
}

void WorkerReaper::adopt(QThread* thread, QObject* worker) {
    entries_.append({thread, worker});
    QObject::connect(thread, &QThread::finished, this, [this, thread] { reap(thread); }, Qt::QueuedConnection);
    // The thread may have ended before the connection existed.
    if (thread->isFinished())
        reap(thread);
}

void WorkerReaper::reap(QThread* thread) {
    for (qsizetype i = 0; i < entries_.size(); ++i) {
        if (entries_[i].thread != thread)
            continue;
        const Entry entry = entries_.takeAt(i);
        entry.thread->wait();  // returns at once: the thread has finished
        delete entry.worker;
        delete entry.thread;
        return;
    }
}

void WorkerReaper::shutdown(int wait_ms) {
    const QDeadlineTimer deadline(std::max(0, wait_ms));
    for (const Entry& entry : std::as_const(entries_)) {
        entry.thread->requestInterruption();
        entry.thread->quit();
    }
    const QList<Entry> all = entries_;
    for (const Entry& entry : all) {
        if (entry.thread->wait(deadline))
            reap(entry.thread);
    }
}

bool WorkerPairCore::usable() const {
    return thread_ && !retired_ && thread_->isRunning() && !thread_->isInterruptionRequested()
           && !worker_->stop_requested();
}

void WorkerPairCore::stop_worker() {
    if (!worker_)
        return;
    worker_->stop();
    retired_ = true;
}

bool WorkerPairCore::shutdown(int wait_ms) {
    if (!thread_)
        return true;
    stop_worker();
    thread_->requestInterruption();
    thread_->quit();
    const bool ended = wait_ms > 0 ? thread_->wait(QDeadlineTimer(wait_ms)) : thread_->isFinished();
    release();
    return ended;
}

void WorkerPairCore::release() {
    if (!thread_)
        return;
    // Results first: anything already queued for the panel is dropped on arrival.
    delivery_->live = false;
    delivery_->guard = nullptr;
    for (const QMetaObject::Connection& connection : std::as_const(connections_))
        QObject::disconnect(connection);
    connections_.clear();
    stop_worker();
    thread_->requestInterruption();
    thread_->quit();
    WorkerReaper::instance().adopt(thread_, worker_);
    thread_ = nullptr;
    worker_ = nullptr;
    delivery_.reset();
    retired_ = false;
}

void WorkerPairCore::set_result_guard(std::function<bool()> guard) {
    if (delivery_)
        delivery_->guard = std::move(guard);
}

void WorkerPairCore::adopt_new(ModbusWorker* worker, const QString& thread_name) {
    thread_ = new QThread;
    thread_->setObjectName(thread_name);
    worker_ = worker;
    worker_->moveToThread(thread_);
    delivery_ = std::make_shared<Delivery>();
    retired_ = false;
    thread_->start();
}

void WorkerPairCore::take(WorkerPairCore& other) noexcept {
    thread_ = std::exchange(other.thread_, nullptr);
    worker_ = std::exchange(other.worker_, nullptr);
    retired_ = std::exchange(other.retired_, false);
    delivery_ = std::move(other.delivery_);
    connections_ = std::move(other.connections_);
    other.connections_.clear();
}
