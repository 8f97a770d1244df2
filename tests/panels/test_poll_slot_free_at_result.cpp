// A poll slot frees its claim once its last answer is in and before it sends its results, so a
// poll asked for from a result finds the slot free. The main polls show it through the 0 ms
// cycle (test_zero_poll_cycle); these polls have no cycle that runs from their results, so the
// test takes each result signal by a direct connection, at the moment the slot sends it, and
// asks the claim there. A slot that frees its claim only when it returns sends its results while
// the claim still holds.

#include "panels/digital_input/panel_8di.h"
#include "panels/special/panel_444_20ma.h"
#include "panels/special/panel_qex_tal1.h"
#include "tests/support/device_link.h"
#include "tools/panel_test_station.h"

#include <QTest>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Each result signal the worker sent, with the state of the claim at that moment.
struct ClaimAtResults {
    const OutstandingRequest* claim = nullptr;
    QStringList sent;

    template <class Worker, class Declaring, class... Args>
    void watch(Worker* worker, void (Declaring::*signal)(Args...), const QString& name) {
        QObject::connect(
            worker, signal, worker,
            [this, name](Args...) { sent << name + (claim->pending() ? QStringLiteral(": claimed") : QStringLiteral(": free")); },
            Qt::DirectConnection);
    }
};

// A worker of the kind on the link, its result signals watched; `poll` runs the slot once its
// claim is taken.
struct ArmedPoll {
    std::shared_ptr<ModbusWorker> worker;
    OutstandingRequest* claim = nullptr;
    std::function<void()> poll;
};

struct PollRow {
    const char* name;
    int uid;
    QStringList results;
    std::function<ArmedPoll(const ModbusClientPtr&, ClaimAtResults&)> arm;
};

const std::vector<PollRow>& poll_rows() {
    static const std::vector<PollRow> rows{
        {"digital-input detail poll", Di8Panel::MODULE_UID, {"details_ready"},
         [](const ModbusClientPtr& client, ClaimAtResults& watch) {
             auto worker = std::make_shared<Di8ModbusWorker>();
             worker->configure(client, 1, 0, 8);
             watch.watch(worker.get(), &DiModbusWorker::details_ready, QStringLiteral("details_ready"));
             return ArmedPoll{worker, &worker->detail_request, [w = worker.get()] { w->poll_details(); }};
         }},
        {"KRX-444-20mA detail poll", Krx444Keys::MODULE_UID, {"details_ready"},
         [](const ModbusClientPtr& client, ClaimAtResults& watch) {
             auto worker = std::make_shared<Krx444Worker>();
             worker->configure(client, 1);
             watch.watch(worker.get(), &Krx444Worker::details_ready, QStringLiteral("details_ready"));
             return ArmedPoll{worker, &worker->detail_request, [w = worker.get()] { w->poll_details(); }};
         }},
        {"QEX-TAL1 poll", QexTal1Panel::MODULE_UID, {"config_read", "data_ready"},
         [](const ModbusClientPtr& client, ClaimAtResults& watch) {
             auto worker = std::make_shared<QexTal1Worker>();
             worker->configure_link(client, 1);
             watch.watch(worker.get(), &QexTal1Worker::config_read, QStringLiteral("config_read"));
             watch.watch(worker.get(), &QexTal1Worker::data_ready, QStringLiteral("data_ready"));
             return ArmedPoll{worker, &worker->poll_request, [w = worker.get()] { w->poll(); }};
         }},
        // The Test Station reads any device: here ten holding registers of an 8DI module.
        {"Test Station poll", Di8Panel::MODULE_UID, {"data_ready", "timing_ready"},
         [](const ModbusClientPtr& client, ClaimAtResults& watch) {
             auto worker = std::make_shared<TestStationWorker>();
             worker->configure(client, 1, 3, 1, 10);
             watch.watch(worker.get(), &TestStationWorker::data_ready, QStringLiteral("data_ready"));
             watch.watch(worker.get(), &TestStationWorker::timing_ready, QStringLiteral("timing_ready"));
             return ArmedPoll{worker, &worker->poll_request, [w = worker.get()] { w->poll(); }};
         }},
    };
    return rows;
}

}  // namespace

class TestPollSlotFreeAtResult : public QObject {
    Q_OBJECT
private slots:
    void each_poll_frees_its_slot_before_its_results_data() {
        QTest::addColumn<int>("row");
        for (std::size_t i = 0; i < poll_rows().size(); ++i)
            QTest::newRow(poll_rows()[i].name) << int(i);
    }
    void each_poll_frees_its_slot_before_its_results() {
        QFETCH(int, row);
        const PollRow& spec = poll_rows()[std::size_t(row)];
        DeviceLink link(spec.uid);
        ClaimAtResults watch;
        const ArmedPoll armed = spec.arm(link.client, watch);
        watch.claim = armed.claim;

        // Claimed as the panel claims it when it sends the poll; a second claim is refused.
        QVERIFY(armed.claim->try_claim());
        QVERIFY(!armed.claim->try_claim());
        armed.poll();

        QStringList expected;
        for (const QString& result : spec.results)
            expected << result + QStringLiteral(": free");
        QCOMPARE(watch.sent, expected);
        QVERIFY(!armed.claim->pending());
    }
};

QTEST_MAIN(TestPollSlotFreeAtResult)
#include "test_poll_slot_free_at_result.moc"
