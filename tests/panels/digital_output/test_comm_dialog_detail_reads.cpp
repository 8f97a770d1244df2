// The panels whose multi-function inputs go on being read while the communication-settings
// dialog is open: the input and coil polls stop, the detail reads do not.

#include "panels/common/screen_pieces/device_settings_dialog.h"
#include "panels/digital_input/panel_48di.h"
#include "panels/digital_output/panel_12di12do.h"
#include "tests/support/device_link.h"
#include "tests/support/modal_driver.h"
#include "tests/support/recorders.h"
#include "tests/support/work_barrier.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

constexpr int FC_READ_COILS = 1;
constexpr int FC_READ_DISCRETE = 2;
constexpr int FC_READ_HOLDING = 3;
constexpr int POLL_MS = 30;

using MakePanel = std::function<std::unique_ptr<DiModulePanel>()>;

// The input and coil polls: the detail reads of an input in plain mode read its one bit.
int poll_reads(const FakeDevice& device) {
    const QVector<ModbusRequestInfo> requests = device.requests();
    return int(std::count_if(requests.begin(), requests.end(), [](const ModbusRequestInfo& r) {
        return (r.function == FC_READ_DISCRETE || r.function == FC_READ_COILS) && r.count > 1;
    }));
}

template <class P>
MakePanel maker() {
    return [] { return std::make_unique<P>(); };
}

}  // namespace

Q_DECLARE_METATYPE(MakePanel)

class TestCommDialogDetailReads : public QObject {
    Q_OBJECT

private slots:
    void detail_reads_go_on_while_the_dialog_is_open_data() {
        QTest::addColumn<int>("uid");
        QTest::addColumn<MakePanel>("make");
        QTest::newRow("48DI") << Di48Panel::MODULE_UID << maker<Di48Panel>();
        QTest::newRow("12DI+12DO") << Dido12Panel::MODULE_UID << maker<Dido12Panel>();
    }
    void detail_reads_go_on_while_the_dialog_is_open() {
        QFETCH(int, uid);
        QFETCH(MakePanel, make);
        DeviceLink link(uid);
        BoxRecorder boxes;
        boxes.start();
        std::unique_ptr<DiModulePanel> panel = make();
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
            detail_tick = ticks.wait(5000);
            settled = settle(*panel, device) && settled;
            detail_reads = device.count_requests(FC_READ_HOLDING, DiFeatureKeys::DI_MODE_ADDR);
            input_and_coil_reads = poll_reads(device);
            dialog->btn_close->click();
        });
        QPushButton* settings = nullptr;
        for (QPushButton* button : panel->findChildren<QPushButton*>())
            settings = button->text() == QStringLiteral("Baud Rate / Bit Config...") ? button : settings;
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
