// At a poll cycle of 0 ms each poll result sends the next poll, so the worker frees its poll slot
// before it sends the result: the poll the panel asks for from its result slot goes out at once.
// A worker that frees the slot only when its request slot returns has that poll refused as
// outstanding whenever the UI thread takes the result first, and the cycle waits for the watch
// timer. The rows are the kinds whose panels run such a cycle, by what each panel shows of itself,
// each on a fake module of its kind.

#include "app/module_registry.h"
#include "panels/common/framework/panel_common.h"
#include "panels/special/panel_dlms.h"
#include "tests/support/device_link.h"
#include "tests/support/registry_rows.h"

#include <QHash>
#include <QMetaMethod>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <memory>

namespace {

const QString MODE_TEXT = QStringLiteral("Modbus TCP");
// A period no test outlives.
constexpr int IDLE_POLL_MS = 600000;
// The longest the worker is held in one signal: only a UI thread that no longer runs reaches it.
constexpr int HOLD_BOUND_MS = 30000;

bool same_request(const ModbusRequestInfo& a, const ModbusRequestInfo& b) {
    return a.function == b.function && a.address == b.address && a.count == b.count;
}

// The worker of a panel on the panel base, through the base's own pair hook, which a class
// derived from the base may name; the DLMS panel, outside the base, gives its own.
struct PanelWorker : PanelStatusBase {
    static QObject* of(ModulePanel& panel) {
        if (auto* dlms = dynamic_cast<DlmsPanel*>(&panel))
            return dlms->_worker();
        auto* base = dynamic_cast<PanelStatusBase*>(&panel);
        if (!base)
            return nullptr;
        WorkerPairCore& (PanelStatusBase::*pair)() = &PanelWorker::worker_pair;
        return (base->*pair)().base_worker();
    }
};

// Holds the worker thread in every signal its worker sends until the UI thread has run what the
// signal posted there, the panel's result slot among it: the panel asks for its next poll while
// the worker is still in the slot that sent the result, as a busy machine may run them. Deletes
// itself once the worker's thread has finished, so no signal ever reaches it freed.
class ResultHold : public QObject {
    Q_OBJECT
public:
    ResultHold(QObject* worker, QThread* thread) {
        const QMetaMethod hold = metaObject()->method(metaObject()->indexOfSlot("until_taken()"));
        const QMetaObject* meta = worker->metaObject();
        for (int i = QObject::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
            if (meta->method(i).methodType() == QMetaMethod::Signal)
                connect(worker, meta->method(i), this, hold, Qt::DirectConnection);
        }
        connect(thread, &QThread::finished, this, &QObject::deleteLater);
    }
    // The worker goes on without waiting from now on.
    void let_go() {
        _holding = false;
        _taken->release();
    }

public slots:
    void until_taken() {
        if (!_holding || QThread::currentThread() == thread())
            return;
        const std::shared_ptr<QSemaphore> taken = _taken;
        QMetaObject::invokeMethod(qApp, [taken] { taken->release(); }, Qt::QueuedConnection);
        taken->tryAcquire(1, HOLD_BOUND_MS);
    }

private:
    std::atomic_bool _holding{true};
    std::shared_ptr<QSemaphore> _taken = std::make_shared<QSemaphore>();
};

struct Rig {
    explicit Rig(const ModuleRow& row) : link(row.uid), panel(create_module_panel(row, nullptr)) {}
    ~Rig() { panel->shutdown_worker_fast(1500); }

    void attach_at_zero_ms() { panel->attach_client(link.client, link.device.unit_id(), MODE_TEXT, 0); }
    int times(const ModbusRequestInfo& request) const {
        const QVector<ModbusRequestInfo> log = link.device.requests();
        return int(std::count_if(log.begin(), log.end(), [&](const ModbusRequestInfo& r) { return same_request(r, request); }));
    }
    // The first request of the log that went out twice: a read of the poll, as what an attach
    // reads once goes out once.
    std::optional<ModbusRequestInfo> repeated() const {
        const QVector<ModbusRequestInfo> log = link.device.requests();
        for (const ModbusRequestInfo& r : log) {
            if (times(r) > 1)
                return r;
        }
        return std::nullopt;
    }

    DeviceLink link;
    std::unique_ptr<ModulePanel> panel;
};

// Whether the row's panel, attached at 0 ms, runs its cycle from its results with the poll timer
// only watching, and gives the test its worker.
bool runs_from_results(const ModuleRow& row) {
    static QHash<QString, bool> seen;
    if (const auto known = seen.constFind(row.key); known != seen.constEnd())
        return *known;
    bool found = false;
    if (row.cls) {
        Rig rig(row);
        rig.attach_at_zero_ms();
        const QTimer* timer = rig.panel->main_poll_timer();
        found = timer && timer->isActive() && timer->interval() == PanelStatusBase::POLL_WATCH_MS &&
                PanelWorker::of(*rig.panel);
        rig.panel->detach_client();
    }
    seen.insert(row.key, found);
    return found;
}

}  // namespace

class TestZeroPollCycle : public QObject {
    Q_OBJECT
private slots:
    void a_poll_asked_for_by_a_result_goes_out_at_once_data() { add_registry_rows(runs_from_results); }
    void a_poll_asked_for_by_a_result_goes_out_at_once() {
        QFETCH(QString, key);
        Rig rig(*module_by_key(key));
        rig.attach_at_zero_ms();
        if (QTimer* details = rig.panel->detail_timer())
            details->stop();
        auto* hold = new ResultHold(PanelWorker::of(*rig.panel), rig.panel->worker_thread());
        std::optional<ModbusRequestInfo> poll;
        QTRY_VERIFY((poll = rig.repeated()).has_value());

        // From here the watch timer picks nothing up: only the results send polls.
        rig.panel->main_poll_timer()->setInterval(IDLE_POLL_MS);
        const int from = rig.times(*poll);
        const bool went_on = QTest::qWaitFor([&] { return rig.times(*poll) >= from + 3; });
        hold->let_go();
        QVERIFY2(went_on, qPrintable(QStringLiteral("the poll of function %1 at %2 went out %3 more times")
                                         .arg(poll->function)
                                         .arg(poll->address)
                                         .arg(rig.times(*poll) - from)));
        QVERIFY(!rig.panel->comm_down());
        rig.panel->detach_client();
    }
};

QTEST_MAIN(TestZeroPollCycle)
#include "test_zero_poll_cycle.moc"
