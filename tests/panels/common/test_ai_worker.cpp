// The analog-input worker against a fake module over the counting client: the two poll phases
// and their failures, the recovery rules, and every write read off the device's request log.

#include "panels/analog_input/panel_2vi.h"
#include "panels/analog_input/panel_4ch_20ma.h"
#include "panels/analog_input/panel_8ch_20ma.h"
#include "tests/support/device_link.h"
#include "tests/support/function_codes.h"

#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <memory>

namespace {

// An exception answer fails a request while the link stays open. Closing the link is the other
// failure used here, and it is reported with a different text.
constexpr int EXCEPTION_DEVICE_FAILURE = 4;

// Every signal of a worker, in the order it came.
struct Events {
    // The handlers run directly inside the emitting call, so a test can check the log as soon as a
    // worker method returns. They capture this object's address without a context object: it must
    // not be moved or copied, and it must live as long as the worker can still emit.
    explicit Events(AiModbusWorker& worker) {
        auto note = [this](const QString& what) { log << what; };
        QObject::connect(&worker, &AiModbusWorker::sensor_ready, [=, this](const QList<bool>& bits) {
            note(QStringLiteral("sensor"));
            sensor = bits;
        });
        QObject::connect(&worker, &AiModbusWorker::ai_alarm_ready, [=, this](const QList<bool>& bits) {
            note(QStringLiteral("alarm"));
            alarm = bits;
        });
        QObject::connect(&worker, &AiModbusWorker::analog_ready, [=, this](const QList<double>& v) {
            note(QStringLiteral("analog"));
            values = v;
        });
        // The measured time itself is dropped; a test can only check that the signal came, and
        // where in the order.
        QObject::connect(&worker, &AiModbusWorker::timing_ready, [=](double) { note(QStringLiteral("timing")); });
        QObject::connect(&worker, &AiModbusWorker::holding_ready, [=, this](const QList<int>& v) {
            note(QStringLiteral("offsets"));
            offsets = v;
        });
        QObject::connect(&worker, &AiModbusWorker::gain_ready, [=, this](const QList<AiGain>& v) {
            note(QStringLiteral("gains"));
            gains = v;
        });
        QObject::connect(&worker, &AiModbusWorker::alarm_ready, [=, this](const QList<AiAlarmConfig>& v) {
            note(QStringLiteral("alarm config"));
            alarms = v;
        });
        // The prefix folds the success flag into the text, so one string comparison checks both
        // the outcome and the message.
        QObject::connect(&worker, &AiModbusWorker::write_done, [=](bool ok, const QString& text) {
            note((ok ? QStringLiteral("done: ") : QStringLiteral("refused: ")) + text);
        });
        QObject::connect(&worker, &AiModbusWorker::comm_error,
                         [=](const QString& text) { note(QStringLiteral("error: ") + text); });
        QObject::connect(&worker, &AiModbusWorker::comm_recovered, [=] { note(QStringLiteral("recovered")); });
    }
    // The log keeps the whole sequence, while each list below holds just the latest payload of its
    // signal. A list that was never delivered stays empty.
    QStringList log;
    QList<bool> sensor, alarm;
    QList<double> values;
    QList<AiGain> gains;
    QList<int> offsets;
    QList<AiAlarmConfig> alarms;
};

// Takes the concrete worker type because the profile, with its channel count, limits and recovery
// rule, comes from the class. The client belongs to the rig, so the rig must be declared first and
// outlive the worker.
template <class Worker>
std::unique_ptr<Worker> configured(DeviceLink& rig) {
    auto worker = std::make_unique<Worker>();
    worker->configure(rig.client, 1);
    return worker;
}

// Keeps coil writes (function 5) and single-register writes (function 6) in the order sent, and
// drops reads. An entry reads "function:address=value", so "6:600=100" is the value 100 written to
// register 600.
QStringList writes_only(const QStringList& wire) {
    QStringList out;
    for (const QString& item : wire) {
        if (item.startsWith(QLatin1String("5:")) || item.startsWith(QLatin1String("6:")))
            out << item;
    }
    return out;
}

}  // namespace

// Workers are called directly in the test's thread, with no timer or queue in between, so each
// call has finished its requests and signals when it returns.
class TestAiWorker : public QObject {
    Q_OBJECT

private slots:
    void poll_alternates_status_bits_and_values() {
        DeviceLink rig(9);
        rig.device.set_discrete_inputs(620, {true, false, false, true});
        rig.device.set_discrete_inputs(600, {false, true, false, false});
        // Registers are signed thousandths: 20000 gives 20.0, 0xFFFF is -1 and gives -0.001, and
        // 4250 gives 4.25.
        rig.device.set_input_registers(0, {20000, 0xFFFF, 0, 4250});
        auto worker = configured<Ai4_20maWorker>(rig);
        Events events(*worker);

        // The first poll after configuration reads the status bits, sensors before alarms; the
        // values wait for the second.
        worker->poll();
        QCOMPARE(events.log, (QStringList{"sensor", "alarm"}));
        QCOMPARE(events.sensor, (QList<bool>{true, false, false, true}));
        QCOMPARE(events.alarm, (QList<bool>{false, true, false, false}));
        worker->poll();
        // mid(2) skips the two entries of the first poll, so that this poll is shown to have read
        // no status bits again.
        QCOMPARE(events.log.mid(2), (QStringList{"analog", "timing"}));
        QCOMPARE(events.values, (QList<double>{20.0, -0.001, 0.0, 4.25}));

        // Float mode reads two registers a channel, low word first.
        worker->set_float_mode(true);
        // With the words swapped back, the pairs are 0x3F800000 (1.0), 0x4145851F (12.345),
        // 0x47C35000 (100000.0) and 0xC0200000 (-2.5).
        rig.device.set_input_registers(20, {0x0000, 0x3F80, 0x851F, 0x4145, 0x5000, 0x47C3, 0x0000, 0xC020});
        // After two polls the next phase is status bits again, so it takes two more to reach the
        // values.
        worker->poll();
        worker->poll();
        QCOMPARE(events.values.size(), 4);
        QCOMPARE(events.values[0], 1.0);
        // Compared in single precision, because 12.345f widened to double is not equal to the
        // double 12.345.
        QCOMPARE(float(events.values[1]), 12.345f);
        QCOMPARE(events.values[2], 0.0);  // 100000.0 fails both word orders
        QCOMPARE(events.values[3], -2.5);
        // Values could look right by chance, so the request log confirms an input-register read
        // starting at the float block.
        QVERIFY(rig.wire().contains("4:20"));
    }

    void a_failed_status_read_drops_both_lists_and_the_next_poll_reads_values() {
        DeviceLink rig(9);
        // Only the sensor inputs fail. The alarm inputs at 600 still answer, yet no alarm signal
        // may appear, since both lists are delivered together or not at all.
        rig.device.set_exception_for(FC_READ_DISCRETE, 620, 623, EXCEPTION_DEVICE_FAILURE);
        auto worker = configured<Ai4_20maWorker>(rig);
        Events events(*worker);
        worker->poll();
        QCOMPARE(events.log, (QStringList{"error: Failed to read sensor/alarm status inputs."}));
        // The alarm read was made all the same.
        QCOMPARE(rig.device.count_requests(FC_READ_DISCRETE, 600), 1);
        // The phase moves on even after a failure, so broken status inputs cannot keep the values
        // from being read. For this worker one good read is enough to recover, and that signal
        // comes after the data.
        worker->poll();
        QCOMPARE(events.log.mid(1), (QStringList{"analog", "timing", "recovered"}));

        rig.link->close();
        worker->poll();
        // Only the start of the message is fixed, as the rest depends on the error that the closed
        // link produces.
        QVERIFY(events.log.last().startsWith("error: Poll error: "));
    }

    // Each row pairs a string of steps with an equally long string of results. With "fsfs" every
    // good read stands alone, so a worker that needs two in a row never recovers; one more "s"
    // completes a pair at the fifth step.
    void recovery_needs_the_profiles_good_reads_in_a_row_data() {
        QTest::addColumn<bool>("two_in_a_row");
        QTest::addColumn<QString>("steps");      // f: a failed read, s: a good one
        QTest::addColumn<QString>("recovered");  // r: comm_recovered came after that step
        QTest::newRow("one: the first good read") << false << "fss" << "-r-";
        QTest::newRow("two: the second in a row") << true << "fss" << "--r";
        QTest::newRow("two: a failure breaks the streak") << true << "fsfs" << "----";
        QTest::newRow("two: broken, then two") << true << "fsfss" << "----r";
    }
    void recovery_needs_the_profiles_good_reads_in_a_row() {
        QFETCH(bool, two_in_a_row);
        QFETCH(QString, steps);
        QFETCH(QString, recovered);
        // The device must match the worker: 20 goes with the two-channel worker that needs two
        // good reads, 9 with the four-channel one that needs one.
        DeviceLink rig(two_in_a_row ? 20 : 9);
        std::unique_ptr<AiModbusWorker> worker;
        if (two_in_a_row)
            worker = configured<Ai2viWorker>(rig);
        else
            worker = configured<Ai4_20maWorker>(rig);
        QSignalSpy spy(worker.get(), &AiModbusWorker::comm_recovered);
        QString seen;
        for (QChar step : steps) {
            // The range covers the offset registers that read_holdings asks for, so the call fails
            // as a read. A good step removes all exceptions, and a later "f" sets this one anew.
            if (step == 'f')
                rig.device.set_exception_for(3, 600, 620, EXCEPTION_DEVICE_FAILURE);
            else
                rig.device.clear_exceptions();
            // Comparing the count before and after each step ties the signal to the read that
            // caused it; a total at the end would not show when it came.
            const qsizetype before = spy.count();
            worker->read_holdings();
            seen += spy.count() > before ? 'r' : '-';
        }
        QCOMPARE(seen, recovered);
    }

    void configuration_reads_convert_their_blocks() {
        DeviceLink rig(19);
        // Offsets are signed 16-bit numbers: 0xFFFF reads as -1 and 32768 as -32768.
        rig.device.set_holding_registers(600, {0xFFFF, 5, 0, 0, 0, 0, 0, 32768});
        // Low word first, this pair is 0x3F800000, a gain of 1.0. The result has to keep the two
        // raw registers beside the converted number.
        rig.device.set_holding_registers(620, {0x0000, 0x3F80});
        rig.device.set_holding_registers(660, {4, 1});
        // An alarm configuration is gathered from three blocks: modes at 660, minimums at 680 and
        // maximums at 700, each indexed by channel. 0xFF38 is 65336, which as a signed number is
        // -200.
        rig.device.set_holding_registers(680, {0xFF38, 0});
        rig.device.set_holding_registers(700, {32767, 0});
        auto worker = configured<Ai8_20maWorker>(rig);
        Events events(*worker);
        worker->read_holdings();
        worker->read_gains();
        worker->read_alarm_config();
        QCOMPARE(events.offsets, (QList<int>{-1, 5, 0, 0, 0, 0, 0, -32768}));
        QCOMPARE(events.gains.size(), 8);
        QCOMPARE(events.gains[0], (AiGain{1.0, {{0x0000, 0x3F80}}}));
        QCOMPARE(events.alarms.size(), 8);
        QCOMPARE(events.alarms[0], (AiAlarmConfig{4, -200, 32767, 0}));
        QCOMPARE(events.alarms[1].mode, 1);

        // One of the three alarm blocks failing drops the whole configuration.
        rig.device.set_exception_for(3, 700, 707, EXCEPTION_DEVICE_FAILURE);
        worker->read_alarm_config();
        QCOMPARE(events.log.last(), QString("error: Failed to read alarm config registers."));
        rig.device.set_exception_for(3, 600, 607, EXCEPTION_DEVICE_FAILURE);
        worker->read_holdings();
        // The message uses register numbers rather than offsets: 600 plus 40001 is 40601, and
        // eight channels end at 40608.
        QCOMPARE(events.log.last(), QString("error: Failed to read offset registers 40601-40608."));
    }

    // Each row names a device, a call, the exact writes expected in order, and the one message
    // that must follow. Rows with an empty write list prove that the check came before the first
    // write.
    void writes_on_the_wire_data() {
        QTest::addColumn<int>("uid");
        QTest::addColumn<std::function<void(AiModbusWorker&)>>("action");
        QTest::addColumn<QStringList>("wire");
        QTest::addColumn<QString>("result");
        using Act = std::function<void(AiModbusWorker&)>;
        // Negative offsets go out as their 16-bit pattern: -1 as 65535 and -32768 as 32768.
        QTest::newRow("offsets, masked to 16 bits")
            << 9 << Act([](AiModbusWorker& w) { w.write_holdings({100, -1, 0, -32768}); })
            << QStringList{"6:600=100", "6:601=65535", "6:602=0", "6:603=32768"} << "done: Analog offset updated.";
        // Each offset is checked just before its own write. 40000 is above 32767, so channel 3
        // stops the run with channels 1 and 2 already changed and channel 4 not reached.
        QTest::newRow("an offset out of range stops at its channel")
            << 9 << Act([](AiModbusWorker& w) { w.write_holdings({100, 200, 40000, 0}); })
            << QStringList{"6:600=100", "6:601=200"} << "refused: CH3: offset out of range.";
        // The count is checked before anything is sent, so a list of three for four channels
        // changes nothing.
        QTest::newRow("offsets of the wrong count")
            << 9 << Act([](AiModbusWorker& w) { w.write_holdings({1, 2, 3}); }) << QStringList{}
            << "refused: Offset config must include 4 channels.";
        // Each gain fills two registers from 620 on: 1.0 is 0x3F800000, sent as 0 and 16256, and
        // -2.5 is 0xC0200000, sent as 0 and 49184.
        QTest::newRow("gains, low word first")
            << 20 << Act([](AiModbusWorker& w) { w.write_gains(gains_without_registers({1.0, -2.5})); })
            << QStringList{"6:620=0", "6:621=16256", "6:622=0", "6:623=49184"} << "done: Analog gain updated.";
        // 1e39 fits a double but not a float, whose limit is near 3.4e38. Gains are all checked
        // before the first write, unlike offsets, so the valid first channel is not written
        // either.
        QTest::newRow("a gain beyond single precision writes nothing")
            << 20 << Act([](AiModbusWorker& w) { w.write_gains(gains_without_registers({1.0, 1e39})); }) << QStringList{}
            << "refused: CH2: invalid gain value.";
        QTest::newRow("a gain that is no number writes nothing")
            << 20 << Act([](AiModbusWorker& w) { w.write_gains(gains_without_registers({std::nan(""), 1.0})); }) << QStringList{}
            << "refused: CH1: invalid gain value.";
        QTest::newRow("an infinite gain writes nothing")
            << 20 << Act([](AiModbusWorker& w) { w.write_gains(gains_without_registers({1.0, INFINITY})); }) << QStringList{}
            << "refused: CH2: invalid gain value.";
        // The writes go channel by channel, not block by block: 660, 680 and 700, then 661, 681
        // and 701. A minimum of 500 with a maximum of 100 passes, as each limit is checked only
        // against its range.
        QTest::newRow("alarms: mode, min, max per channel; min above max accepted")
            << 20 << Act([](AiModbusWorker& w) { w.write_alarm_config({{2, 500, 100, 0}, {4, 0, 20000, 0}}); })
            << QStringList{"6:660=2", "6:680=500", "6:700=100", "6:661=4", "6:681=0", "6:701=20000"}
            << "done: Analog alarm configuration updated.";
        QTest::newRow("alarm mode 5 writes nothing")
            << 9 << Act([](AiModbusWorker& w) { w.write_alarm_config({{5, 0, 0, 0}, {}, {}, {}}); }) << QStringList{}
            << "refused: AI1: invalid mode.";
        // -5 is sent as 65531. The second channel's maximum of 32768 is one too high, and since a
        // channel is checked completely before its first write, not even its mode goes out.
        QTest::newRow("signed limits: an earlier channel stays written")
            << 9 << Act([](AiModbusWorker& w) { w.write_alarm_config({{1, -5, 5, 0}, {1, 0, 32768, 0}, {}, {}}); })
            << QStringList{"6:660=1", "6:680=65531", "6:700=5"} << "refused: AI2: max out of range.";
        // On this module the range depends on the channel: 10001 is refused on the first, while
        // the second takes up to 20000.
        QTest::newRow("voltage & current limits per channel")
            << 20 << Act([](AiModbusWorker& w) { w.write_alarm_config({{1, 10001, 0, 0}, {}}); }) << QStringList{}
            << "refused: AI1: min must be 0..10000.";
        QTest::newRow("voltage & current: a negative max on the current channel")
            << 20 << Act([](AiModbusWorker& w) { w.write_alarm_config({{0, 0, 10000, 0}, {0, 0, -1, 0}}); })
            << QStringList{"6:660=0", "6:680=0", "6:700=10000"} << "refused: AI2: max must be 0..20000.";
        // Channels count from zero, so 2 addresses coil 602. It is set and then cleared, which
        // leaves it ready for the next reset.
        QTest::newRow("counter reset pulses its coil")
            << 9 << Act([](AiModbusWorker& w) { w.reset_ai_alarm_counter(2); })
            << QStringList{"5:602=1", "5:602=0"} << "done: AI alarm counter reset.";
        // The same index 2 is valid with four channels, but this module has two, so only 0 and 1
        // exist.
        QTest::newRow("counter reset of a channel the module lacks")
            << 20 << Act([](AiModbusWorker& w) { w.reset_ai_alarm_counter(2); }) << QStringList{}
            << "refused: Invalid AI alarm counter channel.";
    }
    void writes_on_the_wire() {
        QFETCH(int, uid);
        QFETCH(std::function<void(AiModbusWorker&)>, action);
        QFETCH(QStringList, wire);
        QFETCH(QString, result);
        DeviceLink rig(uid);
        std::unique_ptr<AiModbusWorker> worker;
        if (uid == 20)
            worker = configured<Ai2viWorker>(rig);
        else
            worker = configured<Ai4_20maWorker>(rig);
        Events events(*worker);
        // Requests made before the action are removed, so the log holds nothing but what the
        // action sent.
        rig.device.clear_requests();
        action(*worker);
        QCOMPARE(writes_only(rig.wire()), wire);
        // The log must hold exactly one entry: a write reports once, and the worker sends no data
        // signals of its own after it.
        QCOMPARE(events.log, QStringList{result});
    }

    void a_register_that_keeps_failing_gets_three_attempts() {
        DeviceLink rig(9);
        // Only the second channel's register fails, so the log shows a success, the repeated
        // attempts, and whether the later channels are still tried.
        rig.device.set_exception_for(FC_WRITE_REGISTER, 601, 601, EXCEPTION_DEVICE_FAILURE);
        auto worker = configured<Ai4_20maWorker>(rig);
        Events events(*worker);
        rig.device.clear_requests();
        worker->write_holdings({1, 2, 3, 4});
        // Register 601 appears three times, and 602 and 603 not at all: the worker gives up on the
        // whole list at the first register that stays refused.
        QCOMPARE(writes_only(rig.wire()), (QStringList{"6:600=1", "6:601=2", "6:601=2", "6:601=2"}));
        QCOMPARE(events.log, QStringList{"refused: Write failed at 40602: Device timeout (attempt 1)"});
        // A failed write is no communication error.
        worker->read_holdings();
        // This worker recovers at the first good read, so if the failed write had counted as a
        // communication error, the read above would have logged "recovered".
        QVERIFY(!events.log.contains("recovered"));
    }

    void a_stopped_worker_reads_nothing_and_refuses_writes() {
        DeviceLink rig(9);
        auto worker = configured<Ai4_20maWorker>(rig);
        Events events(*worker);
        // Stopping comes after configuration, so the refusals below are due to the stop and not to
        // a client that was never set.
        worker->stop();
        rig.device.clear_requests();
        worker->poll();
        worker->read_gains();
        worker->write_holdings({0, 0, 0, 0});
        worker->reset_ai_alarm_counter(0);
        QCOMPARE(rig.wire(), QStringList{});
        // Two entries for four calls: the poll and the gain read end silently, while each write
        // must answer, because its caller waits for a result.
        QCOMPARE(events.log, (QStringList{"refused: Worker busy / no client.", "refused: Worker busy / no client."}));
    }
};

QTEST_MAIN(TestAiWorker)
#include "test_ai_worker.moc"
