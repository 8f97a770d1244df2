#include "app/banner_paint_timing.h"
#include "app/comm_counters.h"
#include "app/counting_modbus_client.h"
#include "app/ui_invoker.h"
#include "tests/support/fake_device.h"
#include "tests/support/fake_modbus_client.h"
#include "tests/support/manual_clock.h"

#include <QtTest>
#include <atomic>
#include <cmath>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using Op = FakeModbusClient::Op;

namespace {

// Manual time whose every read runs `at_read` while it is set (not within itself): what another
// thread does lands there, between two steps of the code that reads the clock.
struct InterleavingClock {
    struct State {
        double now = 100.0;
        std::function<void()> at_read;
        bool reading = false;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    PacingClock clock() const {
        return {[state = state] {
                    if (state->at_read && !state->reading) {
                        state->reading = true;
                        state->at_read();
                        state->reading = false;
                    }
                    return state->now;
                },
                [state = state](double s) { state->now += s; }};
    }
    void advance(double s) const { state->now += s; }
    double now() const { return state->now; }
};

// A request that another thread makes on the client and the fake holds until release():
// meanwhile it holds the link, as the next request of a poll would.
class HeldRequest {
public:
    HeldRequest(const ModbusClientPtr& client, FakeModbusClient& fake) : fake_(fake) {
        fake_.hold_requests();
        _thread = std::thread([client] { client->read_coils(0, 8, 1); });
        QTRY_COMPARE(fake_.in_flight(), 1);
    }
    ~HeldRequest() { release(); }
    void release() {
        if (!_thread.joinable())
            return;
        fake_.release_requests();
        _thread.join();
    }

private:
    FakeModbusClient& fake_;
    std::thread _thread;
};

std::shared_ptr<FakeModbusClient> open_fake() {
    auto fake = std::make_shared<FakeModbusClient>();
    fake->connect();
    return fake;
}

ModbusReply reply_of(ModbusReply::Status status) {
    switch (status) {
    case ModbusReply::Status::ok:
        return ModbusReply::make_ok();
    case ModbusReply::Status::exception:
        return ModbusReply::make_exception(2, QStringLiteral("Illegal data address"));
    case ModbusReply::Status::no_response:
        return ModbusReply::make_no_response(QStringLiteral("Response timed out"));
    case ModbusReply::Status::failed:
        break;
    }
    return ModbusReply::make_failed(QStringLiteral("Not connected"));
}

}  // namespace

class TestCountingClient : public QObject {
    Q_OBJECT

private slots:
    void requests_from_two_threads_run_one_at_a_time_and_keep_the_gap_data() {
        QTest::addColumn<int>("gap_ms");
        QTest::newRow("gap 20 ms") << 20;
        QTest::newRow("gap 0") << 0;
    }
    void requests_from_two_threads_run_one_at_a_time_and_keep_the_gap() {
        QFETCH(int, gap_ms);
        auto fake = open_fake();
        fake->set_delay(5ms);
        auto pauses = std::make_shared<std::atomic_int>(0);
        // Time stands still but for the pauses, which also really pass: however late a starved
        // machine runs the second request, it finds the gap not yet over.
        auto frozen = std::make_shared<std::atomic<double>>(100.0);
        PacingClock clock{[frozen] { return frozen->load(); },
                          [pauses, frozen, sleep = PacingClock::steady().sleep](double s) {
                              ++*pauses;
                              frozen->store(frozen->load() + s);
                              sleep(s);
                          }};
        CountingModbusClient proxy(fake, {}, {}, {}, std::make_shared<std::mutex>(),
                                   [gap_ms] { return gap_ms / 1000.0; }, clock);

        std::latch together(2);
        auto request = [&] {
            together.arrive_and_wait();
            proxy.read_holding_registers(0, 10, 1);
        };
        std::thread a(request), b(request);
        a.join();
        b.join();

        const auto reqs = fake->requests();
        QCOMPARE(reqs.size(), size_t(2));
        QVERIFY(reqs[0].thread != reqs[1].thread);
        QCOMPARE(fake->max_in_flight(), 1);
        QVERIFY(reqs[1].start >= reqs[0].end + std::chrono::milliseconds(gap_ms));
        // Only the second one waits; with no gap neither does.
        QCOMPARE(pauses->load(), gap_ms > 0 ? 1 : 0);
    }

    void pause_is_the_gap_minus_the_time_since_the_last_end_data() {
        QTest::addColumn<double>("gap_s");
        QTest::addColumn<bool>("gap_throws");
        QTest::addColumn<double>("elapsed_s");
        QTest::addColumn<double>("expected_pause_s");  // 0: no pause
        QTest::newRow("inside the gap") << 0.020 << false << 0.005 << 0.015;
        QTest::newRow("gap already over") << 0.020 << false << 0.025 << 0.0;
        QTest::newRow("gap zero") << 0.0 << false << 0.0 << 0.0;
        QTest::newRow("negative gap") << -0.5 << false << 0.0 << 0.0;
        QTest::newRow("gap not a number") << std::nan("") << false << 0.0 << 0.0;
        QTest::newRow("gap unreadable") << 0.020 << true << 0.0 << 0.0;
    }
    void pause_is_the_gap_minus_the_time_since_the_last_end() {
        QFETCH(double, gap_s);
        QFETCH(bool, gap_throws);
        QFETCH(double, elapsed_s);
        QFETCH(double, expected_pause_s);
        ManualClock time;
        auto fake = open_fake();
        CountingModbusClient proxy(
            fake, {}, {}, {}, {},
            [=]() -> double {
                if (gap_throws)
                    throw std::runtime_error("gap");
                return gap_s;
            },
            time.clock());

        QVERIFY(!proxy.read_input_registers(0, 2, 1).isError());
        QVERIFY(time.sleeps->empty());  // the first request of a link never waits
        time.advance(elapsed_s);
        QVERIFY(!proxy.read_input_registers(0, 2, 1).isError());
        if (expected_pause_s > 0) {
            QCOMPARE(time.sleeps->size(), size_t(1));
            QVERIFY(std::abs(time.sleeps->front() - expected_pause_s) < 1e-9);
        } else {
            QVERIFY(time.sleeps->empty());
        }
        QCOMPARE(fake->requests().size(), size_t(2));
    }

    void reply_decides_flush_stamp_and_answer_count_data() {
        QTest::addColumn<bool>("serial");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("flushes");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<bool>("stamped");
        using S = ModbusReply::Status;
        QTest::newRow("serial ok") << true << int(S::ok) << 1 << true << true;
        QTest::newRow("serial exception") << true << int(S::exception) << 2 << false << true;
        QTest::newRow("serial no response") << true << int(S::no_response) << 2 << false << true;
        QTest::newRow("serial raised") << true << int(S::failed) << 1 << false << false;
        QTest::newRow("tcp no response") << false << int(S::no_response) << 0 << false << true;
    }
    void reply_decides_flush_stamp_and_answer_count() {
        QFETCH(bool, serial);
        QFETCH(int, status);
        QFETCH(int, flushes);
        QFETCH(bool, answered);
        QFETCH(bool, stamped);
        ManualClock time;
        auto fake = open_fake();
        fake->set_has_serial_port(serial);
        int attempts = 0;
        int answers = 0;
        CountingModbusClient proxy(
            fake, [] { return CountingModbusClient::Generation(7); },
            [&](CountingModbusClient::Generation g) { attempts += g == 7; },
            [&](CountingModbusClient::Generation g) { answers += g == 7; }, {}, [] { return 0.020; },
            time.clock());

        proxy.read_coils(0, 8, 1);  // ends at t0
        const int flushes_before = fake->flush_count();
        const int answers_before = answers;
        time.advance(0.010);
        const ModbusReply scripted = reply_of(ModbusReply::Status(status));
        fake->push_reply(Op::write_register, scripted);
        const ModbusReply got = proxy.write_register(5, 1234, 1);  // waits 10 ms, ends at t0 + 20 ms

        QCOMPARE(int(got.status), status);
        QCOMPARE(got.error, scripted.error);
        QCOMPARE(fake->flush_count() - flushes_before, flushes);
        QCOMPARE(answers - answers_before, answered ? 1 : 0);
        QCOMPARE(attempts, 2);

        // The next request, 5 ms later, paces from the last stamped end: from t0 + 20 ms it
        // still waits; from t0 (a raised reply left no stamp) the gap is already over.
        time.advance(0.005);
        time.sleeps->clear();
        proxy.read_coils(0, 8, 1);
        QCOMPARE(time.sleeps->size(), size_t(stamped ? 1 : 0));
    }

    void callbacks_that_throw_do_not_stop_the_request() {
        auto fake = open_fake();
        fake->set_has_serial_port(true);
        auto boom = [](CountingModbusClient::Generation) { throw std::runtime_error("callback"); };
        CountingModbusClient proxy(
            fake, []() -> CountingModbusClient::Generation { throw std::runtime_error("generation"); }, boom,
            boom, {}, {});
        fake->push_reply(Op::read_holding_registers, ModbusReply::make_no_response(QStringLiteral("late")));
        QCOMPARE(proxy.read_holding_registers(0, 1, 1).status, ModbusReply::Status::no_response);
        QCOMPARE(proxy.read_holding_registers(0, 1, 1).registers, QVector<quint16>{0});
        QCOMPARE(fake->requests().size(), size_t(2));
    }

    void request_waiting_for_the_lock_across_a_reset_is_sent_but_not_counted() {
        QObject window;
        auto counters = CommCounters::create(std::make_shared<UiInvoker>(&window), {});
        auto fake = open_fake();
        std::atomic_int generation_reads{0};
        // The counters' own callbacks, with the generation read made visible to the test.
        CountingModbusClient proxy(
            fake,
            [&] {
                ++generation_reads;
                return counters->_get_comm_counter_generation();
            },
            [&](CountingModbusClient::Generation g) { counters->_on_comm_attempt(g); },
            [&](CountingModbusClient::Generation g) { counters->_on_comm_success(g); }, counters->_modbus_lock,
            [] { return 0.0; });

        fake->hold_requests();
        std::thread first([&] { proxy.read_coils(0, 4, 1); });
        QTRY_COMPARE(fake->in_flight(), 1);
        std::thread waiting([&] { proxy.read_coils(4, 4, 1); });
        QTRY_COMPARE(generation_reads.load(), 2);
        counters->_reset_comm_counters();
        fake->release_requests();
        first.join();
        waiting.join();

        QCOMPARE(fake->requests().size(), size_t(2));
        QCOMPARE(counters->_comm_tx_count.load(), 0);
        QCOMPARE(counters->_comm_rx_count.load(), 0);

        proxy.read_coils(0, 4, 1);
        QCOMPARE(counters->_comm_tx_count.load(), 1);
        QCOMPARE(counters->_comm_rx_count.load(), 1);
    }

    void connect_and_close_wait_for_a_running_request_data() {
        QTest::addColumn<bool>("close");
        QTest::newRow("close") << true;
        QTest::newRow("connect") << false;
    }
    void connect_and_close_wait_for_a_running_request() {
        QFETCH(bool, close);
        auto fake = open_fake();
        CountingModbusClient proxy(fake, {}, {}, {}, {}, {});
        fake->hold_requests();
        std::thread request([&] { proxy.read_discrete_inputs(0, 8, 1); });
        QTRY_COMPARE(fake->in_flight(), 1);
        std::atomic_bool calling{false};
        std::thread link([&] {
            calling = true;
            close ? proxy.close() : void(proxy.connect());
        });
        QTRY_VERIFY(calling.load());
        fake->release_requests();
        request.join();
        link.join();

        const auto calls = fake->calls();
        QCOMPARE(calls.size(), size_t(3));  // the opening connect, the read, the link call
        QCOMPARE(calls[1].op, Op::read_discrete_inputs);
        QCOMPARE(calls[2].op, close ? Op::close : Op::connect);
        QVERIFY(calls[2].start >= calls[1].end);
    }

    void settings_and_queries_reach_the_inner_client() {
        auto fake = std::make_shared<FakeModbusClient>();
        fake->set_retries(3);
        fake->set_has_serial_port(true);
        fake->set_connect_result(false, QStringLiteral("No such port"));
        ModbusClientPtr proxy = std::make_shared<CountingModbusClient>(fake, nullptr, nullptr, nullptr, nullptr,
                                                                       nullptr);
        proxy->set_retries(0);
        proxy->set_timeout(0.25);
        QCOMPARE(fake->retries(), 0);
        QCOMPARE(fake->timeout(), 0.25);
        QCOMPARE(proxy->timeout(), 0.25);
        QVERIFY(proxy->has_serial_port());
        QVERIFY(!proxy->connect());
        QVERIFY(!proxy->is_open());
        QCOMPARE(proxy->last_error(), QStringLiteral("No such port"));
        // Requests on a closed link are refused by the link itself, not swallowed.
        QCOMPARE(proxy->write_coil(0, true, 1).status, ModbusReply::Status::failed);
    }

    void wrapping_gives_one_proxy_counting_into_the_counters() {
        QObject window;
        auto counters = CommCounters::create(std::make_shared<UiInvoker>(&window), {});
        QVERIFY(!counters->_wrap_client_for_counting(nullptr));

        auto fake = open_fake();
        const ModbusClientPtr wrapped = counters->_wrap_client_for_counting(fake);
        const auto proxy = CountingModbusClient::as_counting(wrapped);
        QVERIFY(proxy);
        QCOMPARE(proxy->inner(), ModbusClientPtr(fake));
        QCOMPARE(counters->_wrap_client_for_counting(wrapped), wrapped);
        QVERIFY(!CountingModbusClient::as_counting(fake));

        wrapped->write_registers(10, {1, 2, 3}, 1);
        fake->push_reply(Op::read_input_registers, ModbusReply::make_no_response(QStringLiteral("timed out")));
        wrapped->read_input_registers(0, 1, 1);
        QCOMPARE(counters->_comm_tx_count.load(), 2);
        QCOMPARE(counters->_comm_rx_count.load(), 1);
    }

    void banner_refresh_is_posted_at_most_every_80_ms() {
        QObject window;
        ManualClock time;
        int shown = 0;
        auto counters = CommCounters::create(std::make_shared<UiInvoker>(&window),
                                             {[] { return true; }, [&] { ++shown; }}, time.clock());
        counters->_set_modbus_min_gap_from_params({{"request_gap_ms", 0}});
        auto fake = open_fake();
        const ModbusClientPtr client = counters->_wrap_client_for_counting(fake);

        time.advance(0.090);
        for (int i = 0; i < 12; ++i) {  // twelve answers within 44 ms
            QVERIFY(!client->read_holding_registers(0, 4, 1).isError());
            time.advance(0.004);
        }
        // The UI thread's turn for them: their posted calls and the turn's end.
        const auto turn = [&] {
            QCoreApplication::sendPostedEvents();
            counters->banner_timing().run_in_this_turn();
        };
        turn();
        QCOMPARE(shown, 1);
        turn();
        QCOMPARE(shown, 1);
        QCOMPARE(counters->_comm_rx_count.load(), 12);

        time.advance(0.085);
        client->read_holding_registers(0, 4, 1);
        turn();
        QCOMPARE(shown, 2);
    }

    // A refresh is painted in the turn of its answer's results when no further request of the
    // poll holds the link, else in the turn of a later answer's; in a paint or at the turn's end,
    // once the interval since the last one is up, and once. Its wait runs on the counters' clock:
    // when it is over, a turn shows the counts even while the link is held.
    void a_refresh_is_painted_in_a_turn_taken_anyway() {
        QObject window;
        ManualClock time;
        int shown = 0;
        std::int64_t rx_shown = -1;
        CommCounters* self = nullptr;
        auto counters = CommCounters::create(std::make_shared<UiInvoker>(&window), {[] { return true; }, [&] {
                                                 ++shown;
                                                 rx_shown = self->_comm_rx_count.load();
                                             }},
                                             time.clock());
        self = counters.get();
        counters->_set_modbus_min_gap_from_params({{"request_gap_ms", 0}});
        auto fake = open_fake();
        const ModbusClientPtr client = counters->_wrap_client_for_counting(fake);
        BannerPaintTiming& timing = counters->banner_timing();
        // The UI thread's turn for an answer's results: its posted calls, no timer, the turn's end.
        const auto turn = [&] {
            QCoreApplication::sendPostedEvents();
            timing.run_in_this_turn();
        };
        const auto answer = [&](double after_s) {
            time.advance(after_s);
            QVERIFY(!client->read_input_registers(0, 1, 1).isError());
            turn();
        };

        turn();  // nothing waits: a turn shows nothing
        QCOMPARE(shown, 0);
        answer(0.090);  // the poll's only request
        QCOMPARE(shown, 1);
        QCOMPARE(rx_shown, 1);

        {
            HeldRequest next_request(client, *fake);
            time.advance(0.090);
            counters->_on_comm_success(counters->_get_comm_counter_generation());  // the answer before it
            turn();
            turn();  // a paint while the poll goes on
            QCOMPARE(shown, 1);
            time.advance(0.020);
            next_request.release();  // the poll's second answer brings both
        }
        turn();
        QCOMPARE(shown, 2);
        QCOMPARE(rx_shown, 3);
        time.advance(0.200);  // past its wait, which must not show it a second time
        turn();
        QCOMPARE(shown, 2);
        answer(0.0);
        QCOMPARE(shown, 3);

        // Within 80 ms of the last refresh it waits for the rest.
        answer(0.010);
        time.advance(0.060);
        turn();
        QCOMPARE(shown, 3);
        time.advance(0.015);
        turn();
        QCOMPARE(shown, 4);
        QCOMPARE(rx_shown, 5);

        // A request that holds the link keeps the counts back 50 ms at most.
        HeldRequest slow_request(client, *fake);
        time.advance(0.090);
        counters->_on_comm_success(counters->_get_comm_counter_generation());
        turn();
        time.advance(0.045);
        turn();
        QCOMPARE(shown, 4);
        time.advance(0.010);
        turn();
        QCOMPARE(shown, 5);
        QCOMPARE(rx_shown, 6);
    }

    // Answers that come while a refresh runs, at any step of it, are shown by that refresh or by
    // one that keeps the 80 ms from it. A banner the window shows while an answer asks for a
    // refresh, at any step of the asking, is not replaced by that refresh; the next answer's is
    // shown again.
    void answers_and_banners_that_meet_a_refresh_data() {
        QTest::addColumn<bool>("banner");
        QTest::newRow("answers during a refresh") << false;
        QTest::newRow("a banner during an answer") << true;
    }
    void answers_and_banners_that_meet_a_refresh() {
        QFETCH(bool, banner);
        QObject window;
        InterleavingClock time;
        std::vector<double> shown_at;
        std::int64_t rx_shown = 0;
        CommCounters* self = nullptr;
        auto counters = CommCounters::create(std::make_shared<UiInvoker>(&window), {[] { return true; }, [&] {
                                                 shown_at.push_back(time.now());
                                                 rx_shown = self->_comm_rx_count.load();
                                             }},
                                             time.clock());
        self = counters.get();
        BannerPaintTiming& timing = counters->banner_timing();
        const auto answer = [&] { counters->_on_comm_success(counters->_get_comm_counter_generation()); };
        // The UI thread's turn for an answer's results: its posted calls, the turn's end.
        const auto turn = [&] {
            QCoreApplication::sendPostedEvents();
            timing.run_in_this_turn();
        };
        // The turns of the next 200 ms, one a millisecond.
        const auto turns = [&] {
            for (int ms = 0; ms < 200; ++ms) {
                time.advance(0.001);
                turn();
            }
        };

        time.advance(0.100);
        answer();
        turn();
        QCOMPARE(shown_at.size(), std::size_t(1));
        time.advance(0.100);
        if (banner) {
            time.state->at_read = [&] { timing.drop_waiting(); };
            answer();
            time.state->at_read = {};
            turns();
            QCOMPARE(shown_at.size(), std::size_t(1));
        } else {
            answer();
            time.state->at_read = answer;
            turn();
            time.state->at_read = {};
            QCOMPARE(shown_at.size(), std::size_t(2));
            turns();
        }
        answer();
        turns();
        QCOMPARE(rx_shown, counters->_comm_rx_count.load());
        for (std::size_t i = 1; i < shown_at.size(); ++i)
            QVERIFY2(shown_at[i] - shown_at[i - 1] >= 0.080 - 1e-9,
                     qPrintable(QStringLiteral("refresh %1 came %2 s after the one before")
                                    .arg(i)
                                    .arg(shown_at[i] - shown_at[i - 1])));
    }

    void banner_refresh_shows_only_for_the_current_count_and_when_allowed_data() {
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<bool>("reset_before_run");
        QTest::addColumn<bool>("window_closing");
        QTest::addColumn<bool>("shown");
        QTest::newRow("current and allowed") << true << false << false << true;
        QTest::newRow("counters reset meanwhile") << true << true << false << false;
        QTest::newRow("owner refuses (comm lost, Retry)") << false << false << false << false;
        QTest::newRow("window closing") << true << false << true << false;
    }
    void banner_refresh_shows_only_for_the_current_count_and_when_allowed() {
        QFETCH(bool, allowed);
        QFETCH(bool, reset_before_run);
        QFETCH(bool, window_closing);
        QFETCH(bool, shown);
        QObject window;
        ManualClock time;
        auto invoker = std::make_shared<UiInvoker>(&window);
        int refreshes = 0;
        auto counters = CommCounters::create(invoker, {[=] { return allowed; }, [&] { ++refreshes; }}, time.clock());
        counters->_on_comm_success(counters->_get_comm_counter_generation());
        if (reset_before_run)
            counters->_reset_comm_counters();
        if (window_closing)
            invoker->shutdown();
        time.advance(0.080);  // past the refresh's longest wait
        QCoreApplication::sendPostedEvents();
        counters->banner_timing().run_in_this_turn();
        QCOMPARE(refreshes, shown ? 1 : 0);
    }

    void close_goes_before_waiting_requests() {
        // A worker's next request waits out its gap under the link's lock; the UI thread's
        // close() must not wait behind it, and nothing more reaches the device. The gap is far
        // longer than any test: only the close can end the worker's wait in time.
        FakeDevice device;
        ModbusClientPtr link = device.make_client(0.5);
        QVERIFY(link->connect());
        auto lock = std::make_shared<std::mutex>();
        auto thawed = std::make_shared<std::atomic_bool>(false);
        PacingClock clock{[] { return 100.0; },
                          [thawed, sleep = PacingClock::steady().sleep](double s) {
                              if (!thawed->load())
                                  sleep(s);
                          }};
        auto gap_s = std::make_shared<std::atomic<double>>(1e6);
        CountingModbusClient proxy(link, {}, {}, {}, lock, [gap_s] { return gap_s->load(); }, clock);
        QVERIFY(!proxy.read_holding_registers(0, 1, 1).isError());

        ModbusReply paced;
        std::atomic_bool closed{false};
        std::thread worker([&] { paced = proxy.read_holding_registers(0, 1, 1); });
        std::thread closer;
        // Should the close wait behind the worker after all, the pauses end at once and so do both.
        const auto join = qScopeGuard([&] {
            thawed->store(true);
            if (closer.joinable())
                closer.join();
            if (worker.joinable())
                worker.join();
        });
        // The worker holds the link once it is pacing.
        QTRY_VERIFY(proxy.link_busy());
        closer = std::thread([&] {
            proxy.close();
            closed = true;
        });
        QVERIFY(QTest::qWaitFor([&] { return closed.load(); }));
        worker.join();
        QVERIFY(paced.raised());
        // A request on the closed link fails at once: it keeps no gap for a request never sent.
        QCOMPARE(proxy.read_holding_registers(0, 1, 1).status, ModbusReply::Status::failed);
        QCOMPARE(device.count_requests(3), 1);

        // Connected again, the link serves as before.
        gap_s->store(0.0);
        QVERIFY(proxy.connect());
        QVERIFY(!proxy.read_holding_registers(0, 1, 1).isError());
    }

    void gap_comes_from_the_connection_record_data() {
        QTest::addColumn<QJsonObject>("params");
        QTest::addColumn<double>("gap_s");
        QTest::newRow("absent") << QJsonObject{} << 0.020;
        QTest::newRow("number") << QJsonObject{{"request_gap_ms", 50}} << 0.050;
        QTest::newRow("zero") << QJsonObject{{"request_gap_ms", 0}} << 0.0;
        QTest::newRow("numeric text") << QJsonObject{{"request_gap_ms", "35"}} << 0.035;
        QTest::newRow("not a number") << QJsonObject{{"request_gap_ms", "abc"}} << 0.020;
        QTest::newRow("null") << QJsonObject{{"request_gap_ms", QJsonValue()}} << 0.020;
        QTest::newRow("negative") << QJsonObject{{"request_gap_ms", -5}} << 0.0;
        QTest::newRow("beyond the range") << QJsonObject{{"request_gap_ms", 1e9}} << 10.0;
    }
    void gap_comes_from_the_connection_record() {
        QFETCH(QJsonObject, params);
        QFETCH(double, gap_s);
        auto counters = CommCounters::create(nullptr, {});
        counters->_set_modbus_min_gap_from_params(params);
        QCOMPARE(counters->_get_modbus_min_gap_s(), gap_s);
    }
};

QTEST_GUILESS_MAIN(TestCountingClient)
#include "test_counting_client.moc"
