/*
 * Checks the shared base of the device panels through a fake host and a fake Modbus client. The
 * first tests cover plain helpers: loose number conversion, timers, title and pill styles, the
 * timing label and the legend. The later ones attach a client, which gives the host a worker on
 * its own thread; polls go out through _sig_poll, the client records them, and results come back
 * through the event loop. Those tests therefore wait for a known state before each step, and
 * mostly use a 5000 ms period so that the timer adds no poll of its own to the counts.
 */
#include "panels/common/framework/panel_common.h"
#include "tests/support/fake_di_host.h"
#include "tests/support/fake_modbus_client.h"
#include "tests/support/work_barrier.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QSemaphore>
#include <QSignalSpy>
#include <QtTest>
#include <cmath>
#include <limits>

namespace {

using Op = FakeModbusClient::Op;

// A host whose title prefix a test may override.
class PrefixHost : public FakeDiHost {
public:
    // The prefix is a member of the base that tests cannot reach from outside, so this subclass
    // opens a way to it.
    void set_prefix(const QString& prefix) { _title_online_prefix = prefix; }
};

// A host for which no worker can ever serve a link.
class UnservedHost : public FakeDiHost {
protected:
    // With an empty override no thread or worker comes into being, which is how a refresh that
    // nobody can serve is produced.
    void start_worker() override {}
};

// The client is connected before it is handed out, so a failing attach or refresh cannot be blamed
// on a closed link.
std::shared_ptr<FakeModbusClient> open_client() {
    auto client = std::make_shared<FakeModbusClient>();
    client->connect();
    return client;
}

// A negative device_id counts the polls of every unit; otherwise only those sent to that unit.
// Requests other than read_discrete_inputs are left out.
int polls_seen(const FakeModbusClient& client, int device_id = -1) {
    int n = 0;
    for (const auto& call : client.requests())
        n += call.op == Op::read_discrete_inputs && (device_id < 0 || call.device_id == device_id);
    return n;
}

// Rebuilds the expected style sheet character by character, so a change in the order or spacing of
// the title style breaks the comparison. The border is passed as literal text, the two colours as
// theme keys.
QString title_style(const char* background, const char* color, const QString& border) {
    return QStringLiteral("color:%1;padding:10px;background:%2;border-radius:8px;border:%3;font-size:20px;"
                          "font-weight:900;letter-spacing:0.4px;")
        .arg(THEME.text(color), THEME.text(background), border);
}

}  // namespace

class TestPanelBases : public QObject {
    Q_OBJECT
private slots:
    // Runs after the test's host is destroyed and waits until the reaper has no worker left, so
    // that no thread of one test runs on into the next.
    void cleanup() { QTRY_COMPARE(WorkerReaper::instance().pending(), 0); }

    // The fallback passed by the test is 5, so an expected 5 means that the value was refused.
    void loose_whole_numbers_data() {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<int>("expected");
        QTest::newRow("text") << QVariant("12") << 12;
        QTest::newRow("text with blanks and sign") << QVariant(" -3 ") << -3;
        QTest::newRow("fraction cut toward zero") << QVariant(7.9) << 7;
        QTest::newRow("negative fraction") << QVariant(-7.9) << -7;
        QTest::newRow("not a number text") << QVariant("abc") << 5;
        // Text must be a whole number as it stands: "7.5" is refused, while the number 7.9 above
        // is cut to 7.
        QTest::newRow("decimal text") << QVariant("7.5") << 5;
        QTest::newRow("absent") << QVariant() << 5;
        QTest::newRow("nan") << QVariant(std::nan("")) << 5;
        // 2 to the power of 40 does not fit an int and is clamped to the largest one instead of
        // wrapping or falling back.
        QTest::newRow("beyond int") << QVariant(qint64(1) << 40) << std::numeric_limits<int>::max();
    }
    void loose_whole_numbers() {
        QFETCH(QVariant, value);
        QFETCH(int, expected);
        QCOMPARE(PanelStatusBase::_coerce_int(value, 5), expected);
    }

    void poll_period_has_no_bounds_and_falls_back() {
        // Zero is a valid period and does not trigger the fallback of 250.
        QCOMPARE(PanelStatusBase::_coerce_poll_ms(0, 250), 0);
        QCOMPARE(PanelStatusBase::_coerce_poll_ms("x", 250), 250);
        // When the fallback cannot be read either, the result is 0.
        QCOMPARE(PanelStatusBase::_coerce_int("x", "also not"), 0);
        QTimer timer;
        // An unreadable period still starts the timer, with interval 0. The null timers below are
        // simply ignored.
        PanelStatusBase::_safe_start_timer(&timer, "x");
        QVERIFY(timer.isActive());
        QCOMPARE(timer.interval(), 0);
        PanelStatusBase::_safe_start_timer(nullptr, 5);
        PanelStatusBase::_safe_stop_timer(nullptr);
    }

    void title_states_show_the_base_text_literally() {
        FakeDiHost host;
        QLabel label;
        // The blanks at both ends are trimmed, and the markup characters must come out escaped
        // because the label is set to rich text.
        host.bind_title_label(&label, QStringLiteral(" Tom's <B> & \"C\" "));
        const QString escaped = QStringLiteral("Tom&#x27;s &lt;B&gt; &amp; &quot;C&quot;");
        QCOMPARE(label.text(), escaped);
        QCOMPARE(label.textFormat(), Qt::RichText);
        QCOMPARE(label.alignment(), Qt::AlignCenter);
        QVERIFY(label.wordWrap());

        host.set_title_online();
        // Only the online state adds the prefix and the centring div; error and offline go back to
        // the bare escaped text.
        QCOMPARE(label.text(), "<div style='text-align:center;'>SELECTED DEVICE : " + escaped + "</div>");
        QCOMPARE(label.styleSheet(), title_style("TITLE_BG_ONLINE", "TITLE_TEXT_ONLINE", "2px solid #28A745"));
        host.set_title_error();
        QCOMPARE(label.text(), escaped);
        QCOMPARE(label.styleSheet(), title_style("TITLE_BG_ERROR", "TITLE_TEXT_ERROR", "2px solid #DC3545"));
        host.set_title_offline();
        QCOMPARE(label.text(), escaped);
        QCOMPARE(label.styleSheet(), title_style("TITLE_BG_OFFLINE", "TITLE_TEXT_OFFLINE", "1px solid #C0C5D0"));
    }

    void an_empty_base_text_takes_the_label_text_once() {
        FakeDiHost host;
        QLabel label(QStringLiteral("A & B"));
        host.bind_title_label(&label, QString());
        // Two state changes in a row show that the label text is taken once. Reading it back each
        // time would escape it again and turn &amp; into &amp;amp;.
        host.set_title_offline();
        host.set_title_error();
        QCOMPARE(label.text(), QStringLiteral("A &amp; B"));
    }

    void an_empty_online_prefix_leaves_the_base_text_alone() {
        PrefixHost host;
        // An empty prefix must also drop the " : " that follows it, leaving just the base text
        // inside the div.
        host.set_prefix(QString());
        host.set_title_online();
        QCOMPARE(host.title->text(), QStringLiteral("<div style='text-align:center;'>MODBUS 8DI CONTROLLER</div>"));
        QVERIFY(host.title->styleSheet().contains("background:" + THEME.text("TITLE_BG_ONLINE")));
    }

    void title_operations_without_a_label_do_nothing() {
        FakeDiHost host;
        // Fetched before the label is unbound, so the test can still see that the old label was
        // left untouched.
        QLabel* old = host.title;
        host.bind_title_label(nullptr, QStringLiteral("X"));
        host.set_title_online();
        host.set_title_error();
        QCOMPARE(old->text(), QStringLiteral("MODBUS 8DI CONTROLLER"));
    }

    void status_pills_and_the_title_switch_together() {
        FakeDiHost host;
        QLabel pill;
        const auto pill_style = [](const char* background, const char* color, const char* border) {
            return QStringLiteral("background:%1;color:%2;padding:8px;border-radius:6px;font-weight:bold;"
                                  "font-size:14px;border:%3;")
                .arg(THEME.text(background), THEME.text(color), THEME.text(border));
        };
        host.set_online_status(&pill, 3);
        QCOMPARE(pill.text(), QStringLiteral("ONLINE (DEVICE 3)"));
        QCOMPARE(pill.styleSheet(), pill_style("ONLINE_COLOR", "STATUS_COLOR_WHITE", "STATUS_BORDER_ONLINE"));
        // The div appears in the online title alone, so it proves that the title changed along
        // with the pill.
        QVERIFY(host.title->text().startsWith(QLatin1String("<div")));

        host.set_error_status(&pill, 5);
        QCOMPARE(pill.text(), QStringLiteral("TIME-OUT (DEVICE 5)"));
        QCOMPARE(pill.styleSheet(), pill_style("ERROR_COLOR", "STATUS_COLOR_WHITE", "STATUS_BORDER_ERROR"));
        QVERIFY(host.title->styleSheet().contains("background:" + THEME.text("TITLE_BG_ERROR")));

        host.set_offline_status(&pill);
        QCOMPARE(pill.text(), QStringLiteral("OFFLINE"));
        QCOMPARE(pill.styleSheet(), pill_style("PANEL_COLOR", "STATUS_COLOR_GRAY", "STATUS_BORDER_OFFLINE"));

        // Without a pill only the title changes.
        host.set_error_status(nullptr, 5);
        QVERIFY(host.title->styleSheet().contains("background:" + THEME.text("TITLE_BG_ERROR")));
        QCOMPARE(pill.text(), QStringLiteral("OFFLINE"));

        // The third argument replaces the word ONLINE, while the device number is still appended.
        host.set_online_status(&pill, 2, QStringLiteral("READY"));
        QCOMPARE(pill.text(), QStringLiteral("READY (DEVICE 2)"));
    }

    void timing_and_active_labels_data() {
        QTest::addColumn<double>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("one decimal") << 12.345 << "Last: 12.3 ms";
        QTest::newRow("whole") << 7.0 << "Last: 7.0 ms";
        // Times that are not finite show the same dashes as a label that was reset.
        QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << "Last: -- ms";
        QTest::newRow("nan") << std::nan("") << "Last: -- ms";
    }
    void timing_and_active_labels() {
        QFETCH(double, ms);
        QFETCH(QString, text);
        // The braces matter: with round brackets the compiler would read this line as the
        // declaration of a function.
        TimingPill label{QFont()};
        DigitalPanelBase::update_timing_label(&label, ms);
        QCOMPARE(label.text(), text);
        const QString accent_pill =
            QStringLiteral("background:%1;color:%2;padding:8px;border-radius:6px;font-weight:bold;font-size:14px;"
                           "border:1px solid #C0C5D0;")
                .arg(THEME.text("PANEL_COLOR"), THEME.text("ACCENT_COLOR"));
        QCOMPARE(label.styleSheet(), accent_pill);
        // A font set by a style sheet reaches font() only once the widget is polished, and the
        // width below is measured with that font.
        label.ensurePolished();
        QCOMPARE(label.font().pixelSize(), 14);
        // The width is made for a time of four digits and one decimal, plus 24 pixels. Equal
        // minimum and maximum keep it fixed for shorter times.
        const int width = QFontMetrics(label.font()).horizontalAdvance("Last: 8888.8 ms") + 24;
        QCOMPARE(label.minimumWidth(), width);
        QCOMPARE(label.maximumWidth(), width);  // a new time never lays the bar out again
        QCOMPARE(label.minimumHeight(), label.maximumHeight());
        DigitalPanelBase::reset_timing_label(&label);
        QCOMPARE(label.text(), QStringLiteral("Last: -- ms"));
        QLabel active(QStringLiteral("Active: 3"));
        DigitalPanelBase::style_active_label(&active);
        QCOMPARE(active.styleSheet(), accent_pill);
        QCOMPARE(active.text(), QStringLiteral("Active: 3"));
    }

    // With a long time-out an answer can take longer than the width was made for: the pill
    // grows to the time rather than cut it.
    void a_time_wider_than_the_pill_widens_it() {
        TimingPill label{QFont()};
        // 29999.9 has one digit more than the 8888.8 the normal width is made for, so the fixed
        // width has to move up.
        DigitalPanelBase::update_timing_label(&label, 29999.9);
        QCOMPARE(label.text(), QStringLiteral("Last: 29999.9 ms"));
        QVERIFY(label.minimumWidth() >= QFontMetrics(label.font()).horizontalAdvance(label.text()) + 24);
        QCOMPARE(label.maximumWidth(), label.minimumWidth());
    }

    void the_legend_row_shows_off_then_on() {
        QVBoxLayout layout;
        DigitalPanelBase::add_binary_legend_row(&layout);
        QCOMPARE(layout.count(), 1);
        auto* row = qobject_cast<QHBoxLayout*>(layout.itemAt(0)->layout());
        QVERIFY(row);
        QCOMPARE(row->spacing(), 10);
        QStringList texts;
        QList<QSize> boxes;
        for (int i = 0; i < row->count(); ++i) {
            if (auto* label = qobject_cast<QLabel*>(row->itemAt(i)->widget())) {
                // A label without text is one of the colour boxes, so its size is collected; the
                // others give the captions in their order.
                if (label->text().isEmpty())
                    boxes << label->maximumSize();
                else
                    texts << label->text();
                // A layout does not own its widgets, and this one sits on no widget that would
                // adopt them, so the test deletes each label.
                delete label;
            }
        }
        QCOMPARE(texts, (QStringList{"OFF", "ON"}));
        QCOMPARE(boxes, (QList<QSize>{QSize(28, 20), QSize(28, 20)}));
    }

    void refresh_without_a_client_reports_false() {
        FakeDiHost host;
        QVERIFY(!host.refresh(nullptr, 4, QStringLiteral("Modbus TCP"), 100));
        QVERIFY(!host.connected);
        // The unit is stored even though the refresh fails for want of a client.
        QCOMPARE(host.unit_id, 4);
    }

    void refresh_fails_unconnected_when_no_worker_can_serve() {
        UnservedHost host;
        QSignalSpy polls(&host, &FakeDiHost::_sig_poll);
        QVERIFY(!host.refresh(open_client(), 4, QStringLiteral("Modbus TCP"), 100));
        QVERIFY(!host.connected);
        // A failed refresh must not leave the timer running, or it would go on asking for polls
        // that nobody serves.
        QVERIFY(!host.timer->isActive());
        QCOMPARE(polls.count(), 0);
    }

    void refresh_moves_the_worker_to_the_new_client_and_unit() {
        auto first = open_client();
        auto second = open_client();
        FakeDiHost host;
        host.attach_client(first, 1, QStringLiteral("Modbus TCP"), 5000);
        QTRY_COMPARE(polls_seen(*first, 1), 1);
        DiModbusWorker* worker = host._pair.worker();
        // The first request has to be over before the refresh, as an outstanding one would hold
        // back the next poll.
        QTRY_VERIFY(!worker->poll_request.pending());

        QVERIFY(host.refresh(second, 7, QStringLiteral("Modbus TCP"), 4000));
        // The same worker is kept and pointed at the new client; the poll counts below show that
        // the first client gets nothing more.
        QCOMPARE(host._pair.worker(), worker);
        QCOMPARE(host.timer->interval(), 4000);
        QTRY_COMPARE(polls_seen(*second, 7), 1);
        QCOMPARE(polls_seen(*first), 1);
    }

    // Two ways for a pair to become unusable are crossed with the two ways of bringing the panel
    // back, attach and refresh.
    void a_retired_pair_is_replaced_data() {
        QTest::addColumn<bool>("by_refresh");
        QTest::addColumn<bool>("interrupt");
        QTest::newRow("stopped worker, attach") << false << false;
        QTest::newRow("interrupted thread, attach") << false << true;
        QTest::newRow("stopped worker, refresh") << true << false;
        QTest::newRow("interrupted thread, refresh") << true << true;
    }
    void a_retired_pair_is_replaced() {
        QFETCH(bool, by_refresh);
        QFETCH(bool, interrupt);
        auto client = open_client();
        FakeDiHost host;
        host.attach_client(client, 1, QStringLiteral("Modbus TCP"), 5000);
        QTRY_COMPARE(polls_seen(*client), 1);
        // A QPointer turns null when the worker is deleted. The comparison below then holds even
        // if a new worker gets the same address, and the last check can wait for the deletion.
        QPointer<DiModbusWorker> old = host._pair.worker();
        if (interrupt)
            host._pair.thread()->requestInterruption();
        else
            host._pair.stop_worker();

        if (by_refresh)
            QVERIFY(host.refresh(client, 1, QStringLiteral("Modbus TCP"), 5000));
        else
            host.attach_client(client, 1, QStringLiteral("Modbus TCP"), 5000);
        QVERIFY(host._pair.worker() != old);
        QVERIFY(host._pair.usable());
        // The second poll can come only from the new pair, since the old one was stopped before
        // it.
        QTRY_COMPARE(polls_seen(*client), 2);
        QTRY_VERIFY(!old);  // the old pair was reaped
    }

    void the_gate_holds_polls_while_comm_down_until_refresh() {
        auto client = open_client();
        FakeDiHost host;
        host.attach_client(client, 1, QStringLiteral("Modbus TCP"), 5000);
        // With no request outstanding, _comm_down is the only thing left that can hold the next
        // poll back.
        QTRY_VERIFY(!host._pair.worker()->poll_request.pending());
        QSignalSpy sent(&host, &FakeDiHost::_sig_poll);
        host._comm_down = true;
        host.request_digital_poll(host._pair.worker(), &FakeDiHost::_sig_poll);
        QCOMPARE(sent.count(), 0);
        QVERIFY(host.refresh(client, 1, QStringLiteral("Modbus TCP"), 5000));
        QVERIFY(!host._comm_down);
        // The count is checked without running the event loop, so the refresh itself has to clear
        // the flag and send the poll.
        QCOMPARE(sent.count(), 1);
    }

    void a_zero_ms_poll_keeps_one_request_outstanding() {
        auto client = open_client();
        // Each answer takes 5 ms while the timer fires at 0 ms, so requests would pile up if every
        // tick sent one.
        client->set_delay(std::chrono::milliseconds(5));
        FakeDiHost host;
        // The spy is set up before the attach so that it counts the first poll too; the comparison
        // at the end needs all of them.
        QSignalSpy sent(&host, &FakeDiHost::_sig_poll);
        host.attach_client(client, 1, QStringLiteral("Modbus TCP"), 0);
        QTRY_VERIFY(polls_seen(*client) >= 10);
        host.detach_client();
        // Every poll sent reaches the device at once: nothing piled up behind the worker.
        QTRY_COMPARE(polls_seen(*client), int(sent.count()));
        QCOMPARE(client->max_in_flight(), 1);
    }

    void late_results_never_repaint_a_detached_panel_data() {
        QTest::addColumn<bool>("release_pair");
        QTest::newRow("pair kept at detach") << false;
        QTest::newRow("pair released") << true;
    }
    void late_results_never_repaint_a_detached_panel() {
        QFETCH(bool, release_pair);
        auto client = open_client();
        // All inputs answer on, so a late repaint would show: the pills start as OFF.
        client->set_responder([](const FakeModbusClient::Call& call) {
            ModbusReply reply = ModbusReply::make_ok();
            reply.bits.fill(true, call.count);
            return reply;
        });
        client->hold_requests();
        FakeDiHost host;
        host.attach_client(client, 1, QStringLiteral("Modbus TCP"), 5000);
        // Waits until the worker is inside its request, so that the detach below really happens
        // while an answer is due.
        QTRY_COMPARE(client->in_flight(), 1);
        QPointer<QThread> thread = host._pair.thread();
        if (release_pair)
            host.shutdown_worker_fast(0);
        host.detach_client();
        // The answer is let go only after the detach, which makes it late in both cases.
        client->release_requests();
        QTRY_COMPARE(polls_seen(*client), 1);
        if (release_pair)
            QTRY_VERIFY(!thread);  // the worker's result was queued before its thread ended
        else
            QVERIFY(drain_worker_thread(host._pair.thread()));
        // Delivers whatever result was queued for the host; only after this do the checks for an
        // unchanged panel mean anything.
        QCoreApplication::processEvents();
        QCOMPARE(host.polls_painted, 0);
        QCOMPARE(host.pills[0]->text(), QStringLiteral("OFF"));
        QCOMPARE(host.status->text(), QStringLiteral("OFFLINE"));
    }

    void a_released_pairs_failure_does_not_take_the_new_attach_down() {
        auto client = open_client();
        // Atomic because the old and the new worker call the responder from different threads, and
        // here their calls overlap.
        std::atomic_int answered{0};
        QSemaphore first_may_fail;
        client->set_responder([&](const FakeModbusClient::Call& call) {
            // The first call blocks on the semaphore and then fails; every later one succeeds at
            // once. The client thus answers the new pair while the old request still hangs.
            if (answered++ == 0) {
                first_may_fail.acquire();
                return ModbusReply::make_no_response(QStringLiteral("timed out"));
            }
            ModbusReply reply = ModbusReply::make_ok();
            reply.bits.fill(false, call.count);
            return reply;
        });
        FakeDiHost host;
        QSignalSpy lost(&host, &ModulePanel::comm_lost);
        host.attach_client(client, 1, QStringLiteral("Modbus TCP"), 5000);
        // The old pair has to be in its request before it is released, or the new pair might take
        // the first, failing answer.
        QTRY_COMPARE(client->in_flight(), 1);
        QPointer<QThread> old_thread = host._pair.thread();
        host.shutdown_worker_fast(0);
        host.attach_client(client, 1, QStringLiteral("Modbus TCP"), 5000);
        // The new attach must have painted its poll before the old failure is let loose, so that
        // there is an online state to lose.
        QTRY_COMPARE(host.polls_painted, 1);
        first_may_fail.release();
        // Once the old thread is gone its failure has been sent, and the events processed next
        // would carry it to the host.
        QTRY_VERIFY(!old_thread);
        QCoreApplication::processEvents();
        QVERIFY(!host._comm_down);
        QCOMPARE(lost.count(), 0);
        QCOMPARE(host.status->text(), QStringLiteral("ONLINE (DEVICE 1)"));
    }
};

QTEST_MAIN(TestPanelBases)
#include "test_panel_bases.moc"
