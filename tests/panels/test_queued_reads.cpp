// Reads a panel queued before a detach, or before it went down, never reach the device: each
// would hold the link for a slow answer or a time-out while the main window, or the next panel,
// waits behind it. A write sent without a handle still goes out; one whose sender was told at the
// detach that it was interrupted does not start (going down loses no write). The rows are the
// kinds whose panels have digital inputs or outputs, by what each panel shows of itself, each on
// a slow or silent fake module.

#include "app/module_registry.h"
#include "panels/common/framework/message_boxes.h"
#include "panels/common/framework/module_panel.h"
#include "panels/common/screen_pieces/output_buttons.h"
#include "panels/common/features/panel_cm_multifuction_delay.h"
#include "panels/common/features/panel_cm_multifuction_di.h"
#include "tests/support/device_link.h"
#include "tests/support/registry_rows.h"
#include "tests/support/work_barrier.h"

#include <QHash>
#include <QTest>
#include <algorithm>
#include <functional>
#include <memory>

namespace {

const QString MODE_TEXT = QStringLiteral("Modbus TCP");
// A poll period no test outlives: only the reads the test and the attach queue go out.
constexpr int IDLE_POLL_MS = 600000;
constexpr int SLOW_ANSWER_MS = 300;

bool is_read(const ModbusRequestInfo& request) { return request.function >= 1 && request.function <= 4; }

struct Rig {
    explicit Rig(const ModuleRow& row) : link(row.uid), panel(create_module_panel(row, nullptr)) {}
    ~Rig() { panel->shutdown_worker_fast(1500); }

    // Attaches, then queues behind the first poll what the panel can read besides it, and one
    // write the user asks for: the first output switched on (sent without a handle), else the
    // first latch counter reset (with one).
    // The function and address of that write.
    std::pair<int, int> attach_and_queue() {
        panel->attach_client(link.client, link.device.unit_id(), MODE_TEXT, IDLE_POLL_MS);
        auto* di = panel->findChild<digital_input_panel*>();
        if (di) {
            di->_poll_details();
            di->request_latch_read_once();
            di->request_latch_counter_refresh();
        }
        if (auto* delays = panel->findChild<OutputDelayFeature*>())
            delays->request_relay_delay_refresh();
        if (auto* outputs = panel->findChild<OutputButtons*>()) {
            outputs->write_point(0, true);
            return {5, 0};
        }
        di->request_latch_reset(0);
        return {5, 250};
    }
    int reads() const {
        const QVector<ModbusRequestInfo> log = link.device.requests();
        return int(std::count_if(log.begin(), log.end(), is_read));
    }
    bool arrived(std::pair<int, int> write) const { return link.device.count_requests(write.first, write.second) > 0; }

    DeviceLink link;
    std::unique_ptr<ModulePanel> panel;
};

// What a kind's panel shows of itself on a quick module: whether the rig can queue reads and a
// write on it (it has digital inputs or outputs), whether its worker serves the next attach,
// and how many reads its detail poll sends as one group.
struct Seen {
    bool queues = false;
    bool keeps_worker = false;
    int detail_reads = 0;
};

Seen seen_of(const ModuleRow& row) {
    static QHash<QString, Seen> seen;
    if (const auto known = seen.constFind(row.key); known != seen.constEnd())
        return *known;
    Seen found;
    if (row.cls && row.key != TEST_STATION_KEY) {
        Rig rig(row);
        auto* di = rig.panel->findChild<digital_input_panel*>();
        found.queues = di || rig.panel->findChild<OutputButtons*>();
        if (found.queues) {
            rig.panel->attach_client(rig.link.client, rig.link.device.unit_id(), MODE_TEXT, IDLE_POLL_MS);
            settle(*rig.panel, rig.link.device);
            if (di) {
                rig.link.device.clear_requests();
                di->_poll_details();
                settle(*rig.panel, rig.link.device);
                found.detail_reads = rig.reads();
            }
            rig.panel->detach_client();
            settle(*rig.panel, rig.link.device);
            found.keeps_worker = rig.panel->worker_thread() != nullptr;
        }
    }
    seen.insert(row.key, found);
    return found;
}

void add_rows(const std::function<bool(const Seen&)>& takes) {
    add_registry_rows([&takes](const ModuleRow& row) { return takes(seen_of(row)); });
}

}  // namespace

class TestQueuedReads : public QObject {
    Q_OBJECT
private slots:
    // A write that fails on a silent module says so in a box; here nobody reads it.
    void initTestCase() {
        MessageBoxService::set_test_hook([](const MessageBoxService::Record&) { return int(QMessageBox::Ok); });
    }

    // The panels whose worker serves the next attach.
    void reads_queued_before_a_detach_stay_unsent_data() {
        add_rows([](const Seen& seen) { return seen.queues && seen.keeps_worker; });
    }
    void reads_queued_before_a_detach_stay_unsent() {
        QFETCH(QString, key);
        Rig rig(*module_by_key(key));
        rig.link.device.set_delay_ms(SLOW_ANSWER_MS);
        const auto write = rig.attach_and_queue();
        // The first poll is on the wire, everything else waits behind it.
        QTRY_VERIFY(!rig.link.device.requests().isEmpty());
        rig.panel->detach_client();
        QVERIFY(settle(*rig.panel, rig.link.device));
        QVERIFY2(rig.panel->worker_thread(), "the row keeps its worker across a detach");
        QCOMPARE(rig.reads(), 1);
        const bool with_handle = rig.panel->findChild<OutputButtons*>() == nullptr;
        QCOMPARE(rig.arrived(write), !with_handle);
    }

    // Every panel the rig can queue on, whatever it does with its worker at a detach.
    void reads_queued_before_the_panel_went_down_stay_unsent_data() {
        add_rows([](const Seen& seen) { return seen.queues; });
    }
    void reads_queued_before_the_panel_went_down_stay_unsent() {
        QFETCH(QString, key);
        Rig rig(*module_by_key(key));
        rig.link.device.set_silent(true);
        const auto write = rig.attach_and_queue();
        // The first poll goes unanswered and takes the panel down; what the attach and the user
        // queued behind it is then as old as the link's loss.
        QTRY_VERIFY_WITH_TIMEOUT(rig.panel->comm_down(), SILENCE_MS);
        QVERIFY(settle(*rig.panel, rig.link.device));
        QCOMPARE(rig.reads(), 1);
        QVERIFY(rig.arrived(write));
    }

    // The panels whose worker serves the next attach and whose detail poll reads a group.
    void a_detail_group_stops_at_a_detach_data() {
        add_rows([](const Seen& seen) { return seen.keeps_worker && seen.detail_reads > 1; });
    }
    void a_detail_group_stops_at_a_detach() {
        QFETCH(QString, key);
        Rig rig(*module_by_key(key));
        rig.link.device.set_delay_ms(SLOW_ANSWER_MS);
        rig.panel->attach_client(rig.link.client, rig.link.device.unit_id(), MODE_TEXT, IDLE_POLL_MS);
        QVERIFY(settle(*rig.panel, rig.link.device));
        rig.link.device.clear_requests();
        rig.panel->findChild<digital_input_panel*>()->_poll_details();
        // The group's first read is on the wire when the panel is detached.
        QTRY_VERIFY(!rig.link.device.requests().isEmpty());
        rig.panel->detach_client();
        QVERIFY(settle(*rig.panel, rig.link.device));
        QCOMPARE(rig.link.device.requests().size(), 1);
    }
};

QTEST_MAIN(TestQueuedReads)
#include "test_queued_reads.moc"
