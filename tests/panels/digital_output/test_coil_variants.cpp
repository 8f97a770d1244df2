// A new output module written as a worker and a traits table: its worker alone decides whether the
// panel has on/off delays, with their wiring and their button, so no traits table can build a
// delay button wired to nothing.

#include "panels/digital_output/do_common.h"
#include "panels/digital_output/panel_2do.h"
#include "tests/support/device_link.h"
#include "tests/support/work_barrier.h"

#include <QPushButton>
#include <QTest>
#include <memory>

namespace {

constexpr int POINTS = Do2Panel::POINT_LENGTH;

class PlainVariantWorker : public CoilOutputWorker {
public:
    PlainVariantWorker() : CoilOutputWorker(POINTS) {}
};

class DelayVariantWorker : public CoilDelayWorker {
public:
    DelayVariantWorker() : CoilDelayWorker(POINTS) {}
};

// The 2DO's traits table (a configuration row, no status bar) on either worker.
template <class Worker>
class VariantPanel : public CoilWorkerHolder<Worker> {
public:
    VariantPanel() : CoilWorkerHolder<Worker>(nullptr, Do2Panel().traits()) {}
};

bool any_delay_button(const QWidget& panel) {
    for (const QPushButton* button : panel.findChildren<QPushButton*>()) {
        if (button->text().contains(QStringLiteral("Delay")))
            return true;
    }
    return false;
}

}  // namespace

class TestCoilVariants : public QObject {
    Q_OBJECT

private slots:
    void worker_decides_the_delays_data() {
        QTest::addColumn<bool>("delays");
        QTest::newRow("coil worker") << false;
        QTest::newRow("delay worker") << true;
    }
    void worker_decides_the_delays() {
        QFETCH(bool, delays);
        DeviceLink link(Do2Panel::MODULE_UID);
        std::unique_ptr<CoilOutputPanel> panel;
        if (delays)
            panel = std::make_unique<VariantPanel<DelayVariantWorker>>();
        else
            panel = std::make_unique<VariantPanel<PlainVariantWorker>>();
        panel->show();
        // Any connect the panel makes with nothing at one end fails the test here.
        panel->attach_client(link.client, 1, QStringLiteral("Modbus TCP"), 60000);
        QVERIFY(settle(*panel, link.device));

        // The settings button has its place whatever the module has.
        QVERIFY(panel->baudpar_btn && panel->baudpar_btn->isVisible());
        QCOMPARE(panel->delays != nullptr, delays);
        QCOMPARE(panel->delay_cfg_btn != nullptr, delays);
        QCOMPARE(any_delay_button(*panel), delays);
        if (delays) {
            QTest::mouseClick(panel->delay_cfg_btn, Qt::LeftButton);
            QVERIFY(panel->delays->dialog() && panel->delays->dialog()->isVisible());
            QVERIFY(settle(*panel, link.device));
        }
        panel->shutdown_worker_fast(1000);
    }
};

QTEST_MAIN(TestCoilVariants)
#include "test_coil_variants.moc"
