// The digital-input panels as a user meets them: connect, scan, and the panel of the module that
// answered opens and follows its inputs; a Retry while its worker waits inside a request.

#include "app/Perlix.h"
#include "panels/digital_input/panel_24di.h"
#include "panels/digital_input/panel_2di.h"
#include "panels/digital_input/panel_48di.h"
#include "panels/digital_input/panel_8di.h"
#include "tests/panels/digital_input/di_rig.h"
#include "tests/support/scan_rig.h"

#include <QHash>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <memory>

namespace {

// Counts the style changes of every label of a widget tree.
class RestyleCounter : public QObject {
public:
    explicit RestyleCounter(QWidget* root) {
        for (QLabel* label : root->findChildren<QLabel*>())
            label->installEventFilter(this);
    }
    QHash<QObject*, int> counts;
    int total() const {
        int sum = 0;
        for (int n : counts)
            sum += n;
        return sum;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::StyleChange)
            ++counts[watched];
        return false;
    }
};

}  // namespace

class TestDiScan : public QObject {
    Q_OBJECT

private slots:
    void a_scanned_panel_follows_its_inputs_data() {
        QTest::addColumn<int>("uid");
        QTest::newRow("8DI") << 7;
        QTest::newRow("2DI") << 14;
        QTest::newRow("24DI") << 3;
        QTest::newRow("48DI") << 2;
    }

    void a_scanned_panel_follows_its_inputs() {
        QFETCH(int, uid);
        ScanRig rig(uid);
        rig.device.set_discrete_inputs(0, {true});
        QVERIFY(rig.connect_and_scan());
        DiModulePanel* panel = rig.shown<DiModulePanel>();
        QVERIFY(panel);
        QTRY_COMPARE(shown_state(*panel, 0), QStringLiteral("ON"));
        rig.device.set_discrete_inputs(0, {false});
        QTRY_COMPARE(shown_state(*panel, 0), QStringLiteral("OFF"));
    }

    void polls_that_change_nothing_restyle_nothing_data() {
        QTest::addColumn<int>("uid");
        QTest::newRow("24DI") << 3;
        QTest::newRow("48DI") << 2;
    }
    void polls_that_change_nothing_restyle_nothing() {
        QFETCH(int, uid);
        ScanRig rig(uid);
        rig.device.set_discrete_inputs(0, {true, false});
        QVERIFY(rig.connect_and_scan());
        DiModulePanel* panel = rig.shown<DiModulePanel>();
        QVERIFY(panel);
        QTRY_COMPARE(shown_state(*panel, 0), QStringLiteral("ON"));
        const QList<QLabel*> indicators = uid == 3 ? dynamic_cast<Di24Panel*>(panel)->indicators
                                                   : dynamic_cast<Di48Panel*>(panel)->indicators;
        const QStringList texts_before = [&] {
            QStringList texts;
            for (QLabel* indicator : indicators)
                texts << indicator->text();
            return texts;
        }();

        RestyleCounter restyles(panel);
        const int polls = rig.device.count_requests(2);
        QTRY_VERIFY(rig.device.count_requests(2) >= polls + 4);
        QCoreApplication::processEvents();
        QCOMPARE(restyles.total(), 0);

        // A changed input restyles its own indicator and no other.
        rig.device.set_discrete_inputs(1, {true});
        QTRY_COMPARE(shown_state(*panel, 1), QStringLiteral("ON"));
        const int settled = rig.device.count_requests(2);
        QTRY_VERIFY(rig.device.count_requests(2) >= settled + 2);
        QCoreApplication::processEvents();
        QCOMPARE(restyles.counts.value(indicators[1]), 1);
        QCOMPARE(restyles.total(), 1);
        for (int i = 0; i < indicators.size(); ++i) {
            if (i != 1)
                QCOMPARE(indicators[i]->text(), texts_before[i]);
        }
    }

    void retry_does_not_wait_for_a_worker_inside_a_request() {
        ScanRig rig(3);
        QVERIFY(connect_window(*rig.window, prefs_for(rig.device, 3000)));
        rig.window->scan_modules();
        auto* panel = rig.shown<DiModulePanel>();
        QVERIFY(panel);
        QTRY_VERIFY(panel->timer->isActive());
        // Every answer now takes 2 s: the worker sits inside a request when Retry is pressed.
        constexpr int SLOW_ANSWER_MS = 2000;
        rig.device.set_delay_ms(SLOW_ANSWER_MS);
        const qsizetype requests = rig.device.requests().size();
        QTRY_VERIFY(rig.device.requests().size() > requests);
        // Every request before it has been answered; this one's answer is held back.
        const int answers = int(rig.device.requests().size()) - 1;
        QTRY_COMPARE(rig.device.answers_sent(), answers);
        rig.window->_show_comm_banner(QStringLiteral("MODBUS message TIME-OUT"));

        rig.window->refresh_btn->click();
        // The click is back while the device still holds the answer the worker waits for.
        QCOMPARE(rig.device.answers_sent(), answers);
        QVERIFY(!panel->_worker());
        QVERIFY(rig.window->_comm_status_label->text().startsWith(QStringLiteral("Refreshing...")));
        rig.device.set_delay_ms(0);
        // The Retry goes on to its end and brings the panel back, once the answer the old worker
        // waits for (two seconds) has freed the link.
        QVERIFY(wait_for_jobs(*rig.window, SLOW_ANSWER_MS + RETRY_RUN_MS));
        QTRY_VERIFY2(rig.window->_comm_status_label->text().startsWith(QStringLiteral("ONLINE")),
                     qPrintable(rig.window->_comm_status_label->text()));
        QTRY_VERIFY(panel->timer->isActive());
        QVERIFY(panel->_worker());
    }
};

QTEST_MAIN(TestDiScan)
#include "test_di_scan.moc"
