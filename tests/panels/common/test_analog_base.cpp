/*
 * Runs the shared analog panel base through a minimal subclass and a fake client, covering the
 * status pills and title, the timing label, attach and detach, the gate on polls and the refresh
 * of a paused panel. The tests set the base's state flags directly, then read back what the
 * probe's overrides recorded and how often its poll signal was emitted. A granted poll keeps the
 * worker's poll request taken, and no slot here answers the signal, so a test that wants another
 * poll releases the request itself.
 */
#include "panels/common/framework/panel_common_analog.h"
#include "tests/support/fake_modbus_client.h"

#include <QFontMetrics>
#include <QLabel>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <cmath>

namespace {

// The smallest analog panel: a poll timer, a poll signal, a pair the test can take away or
// leave unable to serve, and counters for the refresh steps.
class ProbePanel : public AnalogPanelBase {
    Q_OBJECT
public:
    // The title carries <, > and & on purpose: the pill tests expect them back as HTML entities.
    // The timer is created idle, so a running timer later means the base started it.
    ProbePanel() {
        title = new QLabel(this);
        pill = new QLabel(this);
        bind_title_label(title, QStringLiteral("MODBUS 4CH <0-20mA> & CO"));
        poll_timer = new QTimer(this);
    }

    QTimer* main_poll_timer() const override { return poll_timer; }

    // Passes the signal by member pointer, leaving the base to decide whether to emit it; the
    // result tells whether a poll went out.
    bool poll() { return request_analog_poll(&ProbePanel::_sig_poll); }

    QLabel* title = nullptr;
    QLabel* pill = nullptr;
    QTimer* poll_timer = nullptr;
    WorkerPair<ModbusWorker> pair;
    // When false, start_worker() does nothing, so a pair whose worker was stopped stays without
    // one.
    bool worker_can_serve = true;
    ModbusClientPtr worker_client;
    int worker_unit = 0;
    int holding_rereads = 0;

signals:
    void _sig_poll();

protected:
    WorkerPairCore& worker_pair() override { return pair; }
    const WorkerPairCore& worker_pair() const override { return pair; }
    void start_worker() override {
        if (worker_can_serve)
            start_worker_pair(pair, QStringLiteral("probe-worker"));
    }
    // Copies the link as the panel holds it at this moment, so a refresh that configured the
    // worker before storing its new client and unit would leave the old ones here.
    void configure_worker() override {
        worker_client = client;
        worker_unit = unit_id;
    }
    void on_attached() override {}
    void on_detached() override {}
    // Polls from inside the hook, so one successful refresh shows up as one reread and one emitted
    // poll.
    void on_refreshed() override {
        ++holding_rereads;
        poll();
    }
};

// Builds the whole style sheet for an exact comparison: a changed property order or spacing in the
// base's pills fails the tests too.
QString pill_style(const QString& bg, const QString& color, const QString& padding, int font, const QString& border) {
    return QStringLiteral("background:%1;color:%2;padding:%3;border-radius:6px;font-weight:bold;font-size:%4px;border:%5;")
        .arg(bg, color, padding)
        .arg(font)
        .arg(border);
}

}  // namespace

class TestAnalogBase : public QObject {
    Q_OBJECT
private slots:
    void pills_switch_the_title_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("override_look");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("style");
        QTest::addColumn<QString>("title_text");
        QTest::addColumn<QString>("title_background");
        const QString escaped = "MODBUS 4CH &lt;0-20mA&gt; &amp; CO";
        QTest::newRow("online") << 0 << false << "ONLINE (DEVICE 3)"
                                << pill_style("#28A745", "#FFFFFF", "10px", 11, "1px solid #1E7E34")
                                << "<div style='text-align:center;'>SELECTED DEVICE : " + escaped + "</div>"
                                << "#E6F4EA";
        // Differs from the row above only in padding: a caller's look must reach the pill and
        // leave the title as it was.
        QTest::newRow("online, own look") << 0 << true << "ONLINE (DEVICE 3)"
                                          << pill_style("#28A745", "#FFFFFF", "6px 12px", 11, "1px solid #1E7E34")
                                          << "<div style='text-align:center;'>SELECTED DEVICE : " + escaped + "</div>"
                                          << "#E6F4EA";
        QTest::newRow("time-out") << 1 << false << "TIME-OUT (DEVICE 3)"
                                  << pill_style("#DC3545", "#FFFFFF", "10px", 11, "1px solid #C82333") << escaped
                                  << "#F8D7DA";
        QTest::newRow("offline") << 2 << false << "OFFLINE"
                                 << pill_style("#D9DDE5", "#6C757D", "10px", 11, "1px solid #C0C5D0") << escaped
                                 << "#D9DDE5";
    }
    void pills_switch_the_title() {
        QFETCH(int, state);
        QFETCH(bool, override_look);
        QFETCH(QString, text);
        QFETCH(QString, style);
        QFETCH(QString, title_text);
        QFETCH(QString, title_background);
        ProbePanel panel;
        PillLook look = AnalogPanelBase::analog_look();
        if (override_look)
            look.padding = "6px 12px";
        switch (state) {
        case 0: panel.set_online_status(panel.pill, 3, {}, look); break;
        case 1: panel.set_error_status(panel.pill, 3, {}, look); break;
        default: panel.set_offline_status(panel.pill, {}, look); break;
        }
        QCOMPARE(panel.pill->text(), text);
        QCOMPARE(panel.pill->styleSheet(), style);
        QCOMPARE(panel.title->text(), title_text);
        QVERIFY(panel.title->styleSheet().contains("background:" + title_background + ";"));
        // Without a pill label only the title changes.
        panel.set_title_offline();
        // The title has just been put offline, so the online text can only come back through the
        // call with a null pill.
        if (state == 0) {
            panel.set_online_status(nullptr, 3);
            QCOMPARE(panel.title->text(), title_text);
        }
    }

    void timing_pill() {
        TimingPill label{QFont()};
        AnalogPanelBase::reset_timing_label(&label);
        QCOMPARE(label.text(), QString("Last: -- ms"));
        QCOMPARE(label.styleSheet(), pill_style("#D9DDE5", "#0056B3", "10px", 11, "1px solid #C0C5D0"));
        QVERIFY(label.alignment() & Qt::AlignHCenter);
        // Measured in the style sheet's 11 px bold font, as the label shows its text.
        label.ensurePolished();
        QCOMPARE(label.font().pixelSize(), 11);
        const QFontMetrics metrics(label.font());
        // The width fits the wider of the placeholder and a long reading, so the pill need not
        // grow when values arrive. The extra 20 equals the 10px padding on both sides.
        QCOMPARE(label.minimumWidth(), std::max(metrics.horizontalAdvance("Last: -- ms"),
                                                metrics.horizontalAdvance("Last: 8888.8 ms")) + 20);
        AnalogPanelBase::update_timing_label(&label, 12.345);
        QCOMPARE(label.text(), QString("Last: 12.3 ms"));
        // NaN gives the "--" placeholder instead of a number, and the third argument replaces
        // "Last".
        AnalogPanelBase::update_timing_label(&label, std::nan(""), "Poll");
        QCOMPARE(label.text(), QString("Poll: -- ms"));
        AnalogPanelBase::update_timing_label(nullptr, 1.0);  // no label: nothing happens
    }

    void binding_and_clearing() {
        ProbePanel panel;
        auto client = std::make_shared<FakeModbusClient>();
        // Starts from a nonzero retry count so that the zero expected after the attach must have
        // been set by it.
        client->set_retries(3);
        panel.attach_client(client, 7, "Modbus TCP", 250);
        QCOMPARE(panel.unit_id, 7);
        QCOMPARE(panel._poll_ms, 250);
        QVERIFY(panel.connected);
        QCOMPARE(client->retries(), 0);
        // Attaches again without a detach: the new unit and interval replace the old ones, and an
        // interval of 0 is stored as given.
        panel.attach_client(client, 1, "Modbus TCP", 0);
        QCOMPARE(panel.unit_id, 1);
        QCOMPARE(panel._poll_ms, 0);
        panel._comm_down = true;
        panel.detach_client();
        QVERIFY(!panel.connected);
        QVERIFY(!panel._comm_down);
        QVERIFY(!panel.client);
    }

    void poll_gate() {
        ProbePanel panel;
        QSignalSpy polls(&panel, &ProbePanel::_sig_poll);
        QVERIFY(!panel.poll());  // not connected
        panel.attach_client(std::make_shared<FakeModbusClient>(), 1, "Modbus TCP", 250);
        panel._comm_down = true;
        QVERIFY(!panel.poll());
        panel._comm_down = false;
        panel._polling_paused = true;
        QVERIFY(!panel.poll());
        panel._polling_paused = false;
        QVERIFY(panel.poll());
        // One poll outstanding per worker: a tick while it is pending sends nothing.
        QVERIFY(!panel.poll());
        panel.pair.worker()->poll_request.release();
        QVERIFY(panel.poll());
        // Of the six attempts so far, only the two that returned true emitted the signal.
        QCOMPARE(polls.count(), 2);
        // No worker: nothing is sent.
        panel.pair.release();
        QVERIFY(!panel.poll());
        QCOMPARE(polls.count(), 2);
    }

    void refresh_restarts_a_paused_panel_on_the_same_link_as_its_worker() {
        ProbePanel panel;
        QSignalSpy polls(&panel, &ProbePanel::_sig_poll);
        QVERIFY(!panel.refresh({}, 1, "Modbus TCP", 250));
        QVERIFY(!panel.connected);
        QCOMPARE(polls.count(), 0);

        panel.attach_client(std::make_shared<FakeModbusClient>(), 1, "Modbus TCP", 250);
        // Either flag alone would block a poll, so refresh has to clear both before on_refreshed()
        // runs, or the poll count below would stay at 0.
        panel._polling_paused = true;
        panel._comm_down = true;
        auto other = std::make_shared<FakeModbusClient>();
        QVERIFY(panel.refresh(other, 9, "Modbus TCP", 500));
        QVERIFY(!panel._polling_paused);
        QVERIFY(!panel._comm_down);
        QCOMPARE(panel.mode, QString("Modbus TCP"));
        QVERIFY(panel.poll_timer->isActive());
        QCOMPARE(panel.poll_timer->interval(), 500);
        QCOMPARE(panel.holding_rereads, 1);
        QCOMPARE(polls.count(), 1);
        QCOMPARE(panel.worker_client, ModbusClientPtr(other));
        QCOMPARE(panel.worker_unit, 9);

        // No worker can serve: the caller must attach afresh.
        panel.pair.worker()->poll_request.release();
        // Stopped by hand, so a timer found active after the failed refresh would have been
        // started by it.
        panel.poll_timer->stop();
        panel.worker_can_serve = false;
        panel.pair.stop_worker();
        QVERIFY(!panel.refresh(other, 9, "Modbus TCP", 500));
        QVERIFY(!panel.connected);
        QVERIFY(!panel.poll_timer->isActive());
        QCOMPARE(polls.count(), 1);
    }
};

QTEST_MAIN(TestAnalogBase)
#include "test_analog_base.moc"
