// The panels whose multi-function inputs go on being read while the communication-settings
// dialog is open: the input and coil polls stop, the detail reads do not. The rows are the
// digital-input module panels that say their dialog leaves the detail timer running.

#include "panels/common/di_module_base/di_module_panel.h"
#include "panels/common/screen_pieces/device_settings_dialog.h"
#include "tests/support/device_link.h"
#include "tests/support/function_codes.h"
#include "tests/support/modal_driver.h"
#include "tests/support/recorders.h"
#include "tests/support/registry_rows.h"
#include "tests/support/wait_limit.h"
#include "tests/support/work_barrier.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

constexpr int POLL_MS = 30;

const QString SETTINGS_BUTTON = QStringLiteral("Baud Rate / Bit Config...");

// The input and coil polls: the detail reads of an input in plain mode read its one bit.
int poll_reads(const FakeDevice& device) {
    const QVector<ModbusRequestInfo> requests = device.requests();
    return int(std::count_if(requests.begin(), requests.end(), [](const ModbusRequestInfo& r) {
        return (r.function == FC_READ_DISCRETE || r.function == FC_READ_COILS) && r.count > 1;
    }));
}

// A digital-input module panel whose settings dialog leaves its detail timer running.
bool reads_details_beside_settings(ModulePanel& panel) {
    const auto* di = qobject_cast<DiModulePanel*>(&panel);
    return di && !di->traits().comm_dialog_pauses_details && panel.detail_timer()
           && button_with_text(panel, SETTINGS_BUTTON);
}

}  // namespace

class TestCommDialogDetailReads : public QObject {
    Q_OBJECT

private slots:
    void detail_reads_go_on_while_the_dialog_is_open_data() {
        add_registry_rows([](const ModuleRow& row) { return row_panel_has(row, reads_details_beside_settings); });
    }
    void detail_reads_go_on_while_the_dialog_is_open() {
        QFETCH(QString, key);
        const ModuleRow& row = *module_by_key(key);
        DeviceLink link(row.uid);
        BoxRecorder boxes;
        boxes.start();
        std::unique_ptr<ModulePanel> panel(create_module_panel(row, nullptr));
        panel->show();
        panel->attach_client(link.client, 1, QStringLiteral("Modbus TCP"), POLL_MS);
        FakeDevice& device = link.device;
        QTRY_VERIFY(poll_reads(device) > 0);

        bool polls_stopped = false;
        bool detail_tick = false;
        bool settled = false;
        int detail_reads = 0;
        int input_and_coil_reads = -1;
        when_modal_shown<BaudParityDialog>([&](BaudParityDialog* dialog) {
            polls_stopped = !panel->main_poll_timer()->isActive();
            QSignalSpy ticks(panel->detail_timer(), &QTimer::timeout);
            settled = settle(*panel, device);
            device.clear_requests();
            // The detail timer's own tick, and the reads it sent.
            detail_tick = ticks.wait(ORDINARY_WAIT_MS);
            settled = settle(*panel, device) && settled;
            detail_reads = device.count_requests(FC_READ_HOLDING, DiFeatureKeys::DI_MODE_ADDR);
            input_and_coil_reads = poll_reads(device);
            dialog->btn_close->click();
        });
        QPushButton* settings = button_with_text(*panel, SETTINGS_BUTTON);
        QVERIFY(settings);
        QTest::mouseClick(settings, Qt::LeftButton);

        QVERIFY(settled);
        QVERIFY(polls_stopped);
        QVERIFY(detail_tick);
        QVERIFY(detail_reads > 0);
        QCOMPARE(input_and_coil_reads, 0);
        // Closed, the dialog gives the polls back.
        QVERIFY(panel->main_poll_timer()->isActive());
        panel->shutdown_worker_fast(1000);
    }
};

QTEST_MAIN(TestCommDialogDetailReads)
#include "test_comm_dialog_detail_reads.moc"
