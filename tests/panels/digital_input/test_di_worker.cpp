// The digital-input workers against a fake module: the poll and its failure count, the detail
// polls of both forms, the latch reads, the coil pulse and the guarded writes.

#include "panels/digital_input/panel_24di.h"
#include "panels/digital_input/panel_2di.h"
#include "panels/digital_input/panel_48di.h"
#include "panels/digital_input/panel_8di.h"
#include "tests/panels/digital_input/di_rig.h"
#include "tests/support/function_codes.h"

#include <QSignalSpy>
#include <QTest>
#include <memory>

namespace {

// Every signal of a worker, in the order it came.
struct Events {
    // The lambdas hold this object's address and have no receiver to disconnect them, so an Events
    // must not be copied or moved and must live as long as the worker emits. They run inside the
    // emit itself, which keeps the log in true order.
    explicit Events(DiModbusWorker& worker) {
        QObject::connect(&worker, &DiModbusWorker::di_status_ready, [this](const QVector<bool>& bits) {
            log << QStringLiteral("status");
            // Only the latest payload of each kind is kept; the log alone tells how many came.
            status = bits;
        });
        QObject::connect(&worker, &DiModbusWorker::details_ready, [this](const DiDetails& d) {
            log << QStringLiteral("details");
            details = d;
        });
        QObject::connect(&worker, &DiModbusWorker::latch_ready, [this](const QVector<bool>& bits) {
            log << QStringLiteral("latch");
            latch = bits;
        });
        QObject::connect(&worker, &DiModbusWorker::latch_counter_ready, [this](const QVector<int>& values) {
            log << QStringLiteral("counters");
            counters = values;
        });
        QObject::connect(&worker, &DiModbusWorker::write_done, [this](bool ok, const QString& text) {
            // An outcome and its text become one entry, such as "done:DI mode written.", so a
            // single list comparison checks the result, the wording and the order together.
            log << (ok ? QStringLiteral("done:") : QStringLiteral("refused:")) + text;
        });
        QObject::connect(&worker, &DiModbusWorker::comm_error,
                         [this](const QString& text) { log << QStringLiteral("error:") + text; });
        QObject::connect(&worker, &DiModbusWorker::comm_recovered, [this] { log << QStringLiteral("recovered"); });
    }
    QStringList log;
    QVector<bool> status;
    DiDetails details;
    QVector<bool> latch;
    QVector<int> counters;
};

// Sets the worker up for the inputs from address 0 on, length of them: with 8 a poll reads
// addresses 0 to 7. The worker stays on the test's own thread.
template <class Worker>
std::unique_ptr<Worker> configured(DiRig& rig, int length) {
    auto worker = std::make_unique<Worker>();
    worker->configure(rig.client, 1, 0, length);
    return worker;
}

}  // namespace

// The slots are called directly, without a panel or a worker thread. A slot has therefore sent its
// signals by the time it returns, and the checks follow without waiting.
class TestDiWorker : public QObject {
    Q_OBJECT

private slots:
    void poll_sends_exactly_the_module_inputs() {
        DiRig rig(Di8Panel::MODULE_UID);
        // The ninth input is on although the 8DI has only eight, so a worker that read or passed
        // on too much would show it. The 2DI worker on the same data has to give two bits, even
        // though a Modbus answer fills a whole byte.
        QVector<bool> sixteen(16, false);
        sixteen[0] = sixteen[7] = sixteen[8] = true;
        rig.device.set_discrete_inputs(0, sixteen);
        auto w8 = configured<Di8ModbusWorker>(rig, 8);
        Events e8(*w8);
        w8->poll();
        QCOMPARE(e8.status, QVector<bool>({true, false, false, false, false, false, false, true}));
        auto w2 = configured<Di2ModbusWorker>(rig, 2);
        Events e2(*w2);
        w2->poll();
        QCOMPARE(e2.status, QVector<bool>({true, false}));
        QCOMPARE(rig.device.requests().last().count, 2);
    }

    void failure_count_and_recovery_order() {
        DiRig rig(Di8Panel::MODULE_UID);
        auto worker = configured<Di8ModbusWorker>(rig, 8);
        Events e(*worker);
        rig.device.set_silent(true);
        worker->poll();
        rig.device.set_silent(false);
        worker->poll();
        worker->poll();
        // One failure gives one error. The next good poll announces the recovery before its data,
        // and the poll after that brings data alone.
        QCOMPARE(e.log, QStringList({QStringLiteral("error:Read discrete inputs failed (timeout / no response)."),
                                     QStringLiteral("recovered"), QStringLiteral("status"), QStringLiteral("status")}));

        // After a failure a good latch read gives its data before the recovery notice, and the
        // next good poll announces nothing more.
        e.log.clear();
        // The device now refuses instead of staying silent. Only addresses 0 to 7 are affected,
        // the range of the poll.
        rig.device.set_exception_for(FC_READ_DISCRETE, 0, 7, 4);
        worker->poll();
        rig.device.clear_exceptions();
        worker->read_latch_inputs();
        worker->poll();
        // The first entry, the error of the failed poll, is skipped. The latch read ends the
        // failure state itself, in the reverse order of a poll: data first, then the notice.
        QCOMPARE(e.log.mid(1), QStringList({QStringLiteral("latch"), QStringLiteral("recovered"), QStringLiteral("status")}));
    }

    void the_48di_worker_counts_nothing() {
        DiRig rig(2);
        auto worker = configured<Di48ModbusWorker>(rig, 48);
        Events e(*worker);
        rig.device.set_exception_for(FC_READ_DISCRETE, 0, 47, 4);
        worker->poll();
        rig.device.clear_exceptions();
        worker->poll();
        // The same failure and good poll on the 8DI worker would put "recovered" between these two
        // entries; this worker never sends it here.
        QCOMPARE(e.log, QStringList({QStringLiteral("error:Read discrete inputs failed (timeout / no response)."),
                                     QStringLiteral("status")}));
        QCOMPARE(e.status.size(), 48);
    }

    void a_closed_link_is_a_raised_failure() {
        DiRig rig(Di8Panel::MODULE_UID);
        // A closed link makes the request throw instead of coming back without data, and the
        // worker has to turn that into an error signal rather than let it escape.
        rig.client->close();
        auto w8 = configured<Di8ModbusWorker>(rig, 8);
        Events e8(*w8);
        w8->poll();
        w8->read_latch_counters();
        // The size is checked before the entries are indexed. Only the start of each text is
        // compared, since the rest comes from the exception.
        QCOMPARE(e8.log.size(), 2);
        QVERIFY2(e8.log[0].startsWith(QStringLiteral("error:Poll exception: ")), qPrintable(e8.log[0]));
        QVERIFY2(e8.log[1].startsWith(QStringLiteral("error:Latch counter read error: ")), qPrintable(e8.log[1]));
        auto w48 = configured<Di48ModbusWorker>(rig, 48);
        Events e48(*w48);
        w48->poll();
        // value(0) gives an empty text when nothing was logged, so the check fails with a message
        // instead of reading past the end. The 48DI wording differs from the 8DI one.
        QVERIFY2(e48.log.value(0).startsWith(QStringLiteral("error:Read discrete inputs exception: ")),
                 qPrintable(e48.log.value(0)));
    }

    void fixed_pair_details_data() {
        QTest::addColumn<QVector<int>>("modes");
        QTest::addColumn<bool>("ppr_fails");
        QTest::addColumn<bool>("x2_mode_fails");
        // The reads expected after the four setting reads, each as function and address: 2 reads a
        // discrete input, 3 a holding register and 4 an input register.
        QTest::addColumn<QStringList>("value_reads");
        // One group for each input: m is the mode, p the PPR, d the discrete state, s the rps, r
        // the rpm and c the counter. "2:m1p4s-1r12" is X2 in mode 1 with PPR 4, -1 rps and 12 rpm.
        // A value that was not read has no letter.
        QTest::addColumn<QString>("expected");
        QTest::newRow("discrete and speed") << QVector<int>{0, 1} << false << false
                                             << QStringList{"2:0", "4:801", "4:811"}
                                             << QStringLiteral("1:m0p3d1 2:m1p4s-1r12");
        QTest::newRow("counter low word first") << QVector<int>{2, 0} << false << false
                                                 << QStringList{"4:820", "2:1"} << QStringLiteral("1:m2p3c131073 2:m0p4d0");
        // A mode outside 0 to 2 is still passed on with its PPR, but leads to no value read.
        QTest::newRow("unknown mode reads no value") << QVector<int>{5, 5} << false << false << QStringList{}
                                                      << QStringLiteral("1:m5p3 2:m5p4");
        // A failed PPR read costs only the PPR; the mode is reported without it.
        QTest::newRow("PPR reads fail") << QVector<int>{5, 5} << true << false << QStringList{}
                                         << QStringLiteral("1:m5 2:m5");
        // A failed mode read for X2 drops the whole result, although X1 could be read: no value
        // reads and no signal, which the empty expected text stands for.
        QTest::newRow("X2 mode read fails") << QVector<int>{0, 0} << false << true << QStringList{} << QString();
    }

    void fixed_pair_details() {
        QFETCH(QVector<int>, modes);
        QFETCH(bool, ppr_fails);
        QFETCH(bool, x2_mode_fails);
        QFETCH(QStringList, value_reads);
        QFETCH(QString, expected);
        DiRig rig(Di8Panel::MODULE_UID);
        rig.device.set_holding_registers(800, {modes[0], modes[1]});
        rig.device.set_holding_registers(810, {3, 4});
        rig.device.set_discrete_inputs(0, {true, false});
        // X2 has offset 1, so its speeds are at 801 and 811; 65535 has to come out as -1. The
        // counter at 820 belongs to X1 and gives 1 + 2 * 65536 = 131073.
        rig.device.set_input_registers(801, {65535});
        rig.device.set_input_registers(811, {12});
        rig.device.set_input_registers(820, {1, 2});
        if (ppr_fails)
            rig.device.set_exception_for(FC_READ_HOLDING, 810, 811, 2);
        if (x2_mode_fails)
            rig.device.set_exception_for(FC_READ_HOLDING, 801, 801, 2);
        auto worker = configured<Di8ModbusWorker>(rig, 8);
        Events e(*worker);
        rig.device.clear_requests();
        worker->poll_details();

        // All four setting registers go first, in this order, whatever they answer.
        const QStringList wire = rig.wire();
        QCOMPARE(wire.mid(0, 4), QStringList({"3:800", "3:801", "3:810", "3:811"}));
        if (expected.isEmpty()) {
            // The log ends with the four setting reads: all of them are still sent, and nothing
            // follows.
            QCOMPARE(wire.size(), 4);
            QVERIFY(e.log.isEmpty());
            return;
        }
        QCOMPARE(wire.mid(4), value_reads);
        QCOMPARE(e.log, QStringList{QStringLiteral("details")});
        QStringList got;
        // The expected texts rely on the channels being walked in rising input number.
        for (auto it = e.details.channels.cbegin(); it != e.details.channels.cend(); ++it) {
            const DiChannelDetails& v = it.value();
            // A missing mode would print as m-9, which no row expects, so it cannot pass
            // unnoticed.
            QString text = QStringLiteral("%1:m%2").arg(it.key()).arg(v.mode.value_or(-9));
            if (v.ppr)
                text += QStringLiteral("p%1").arg(*v.ppr);
            // Asks whether a value is present, not whether it is true: an input that was read as
            // off prints d0, and one that was not read prints nothing.
            if (v.discrete)
                text += QStringLiteral("d%1").arg(int(*v.discrete));
            if (v.rps)
                text += QStringLiteral("s%1").arg(*v.rps);
            if (v.rpm)
                text += QStringLiteral("r%1").arg(*v.rpm);
            if (v.counter)
                text += QStringLiteral("c%1").arg(*v.counter);
            got << text;
        }
        QCOMPARE(got.join(QLatin1Char(' ')), expected);
    }

    void channel_map_details() {
        DiRig rig(3);
        // The four registers belong to X1, X2, X5 and X6 in that order, so X5 is in speed mode and
        // X6 counts.
        rig.device.set_holding_registers(800, {0, 0, 1, 2});
        rig.device.set_holding_registers(810, {1, 1, 60, 1});
        rig.device.set_exception_for(FC_READ_HOLDING, 800, 800, 2);  // X1's mode cannot be read
        rig.device.set_discrete_inputs(0, {false, true, false, false, false, false});
        rig.device.set_input_registers(802, {65535});
        rig.device.set_input_registers(812, {-1 & 0xFFFF});
        // X6 has offset 3, so its counter starts at 820 + 2 * 3 = 826, and 5 + 1 * 65536 makes
        // 65541.
        rig.device.set_input_registers(826, {5, 1});
        auto worker = configured<Di24ModbusWorker>(rig, 24);
        Events e(*worker);
        rig.device.clear_requests();
        worker->poll_details();
        // Here a channel's mode is followed at once by its PPR, and the values come after all
        // settings. X1's refused mode skips its PPR read at 810 and its value, while the other
        // channels go on, unlike the fixed pair, where one failed mode ends everything.
        QCOMPARE(rig.wire(), QStringList({"3:800", "3:801", "3:811", "3:802", "3:812", "3:803", "3:813", "2:1", "4:802",
                                          "4:812", "4:826"}));
        const auto& channels = e.details.channels;
        QVERIFY(!channels.contains(1));
        QCOMPARE(channels[2].discrete, std::optional<bool>(true));
        QCOMPARE(channels[5].mode, std::optional<int>(1));
        QCOMPARE(channels[5].ppr, std::optional<int>(60));
        QCOMPARE(channels[5].rps, std::optional<double>(-1.0));
        QCOMPARE(channels[5].rpm, std::optional<double>(-1.0));
        QCOMPARE(channels[6].counter, std::optional<quint32>(65541));

        // A module that answers none of the mode registers sends nothing at all.
        rig.device.set_exception_for(FC_READ_HOLDING, 800, 803, 2);
        e.log.clear();
        worker->poll_details();
        QVERIFY(e.log.isEmpty());
    }

    void the_48di_map_reads_its_own_inputs() {
        DiRig rig(2);
        rig.device.set_holding_registers(800, {2, 0, 0, 0});
        rig.device.set_input_registers(820, {5, 1});
        QVector<bool> bits(48, false);
        // Bit 28 is X29. The results are keyed by the module's own input numbers, so the four mode
        // registers lead to keys such as 25, 29 and 30.
        bits[28] = true;
        rig.device.set_discrete_inputs(0, bits);
        auto worker = configured<Di48ModbusWorker>(rig, 48);
        Events e(*worker);
        worker->poll_details();
        QCOMPARE(e.details.channels[25].counter, std::optional<quint32>(65541));
        QCOMPARE(e.details.channels[29].discrete, std::optional<bool>(true));
        QCOMPARE(e.details.channels[30].discrete, std::optional<bool>(false));
    }

    void latch_reset_pulse() {
        DiRig rig(Di8Panel::MODULE_UID);
        auto worker = configured<Di8ModbusWorker>(rig, 8);
        Events e(*worker);
        rig.device.clear_requests();
        // Channels count from 0, so 8 is the first one past the end of an 8DI. It is refused
        // before anything is sent.
        worker->reset_latch_counter(8);
        QCOMPARE(e.log.takeLast(), QStringLiteral("refused:Invalid latch channel."));
        QVERIFY(rig.device.requests().isEmpty());

        worker->reset_latch_counter(0);
        // The reset is a pulse on the coil at 250 plus the channel, ON and then OFF.
        QCOMPARE(rig.wire(), QStringList({"5:250=1", "5:250=0"}));
        QCOMPARE(e.log.takeLast(), QStringLiteral("done:Latch counter reset."));

        rig.device.clear_requests();
        rig.device.set_exception_for(FC_WRITE_COIL, 250, 250, 2);
        worker->reset_latch_counter(0);
        QCOMPARE(rig.wire(), QStringList({"5:250=1"}));  // no OFF write after a refused ON
        // The message counts coils from 1, so address 250 is named 251.
        QCOMPARE(e.log.takeLast(), QStringLiteral("refused:Latch reset failed at coil 251."));

        auto w48 = configured<Di48ModbusWorker>(rig, 48);
        Events e48(*w48);
        rig.device.clear_requests();
        // The last channel of the 48DI: 250 + 47 = 297. Channel 48 is then refused, so the limit
        // follows the module's size.
        w48->reset_latch_counter(47);
        QCOMPARE(rig.wire(), QStringList({"5:297=1", "5:297=0"}));
        w48->reset_latch_counter(48);
        QCOMPARE(e48.log, QStringList({"done:Latch counter reset.", "refused:Invalid latch channel."}));
    }

    void guarded_writes_data() {
        // Chooses the worker: the 24DI has four mode channels, offsets 0 to 3, and the 8DI has
        // two. Offset 2 is therefore refused on the 8DI and offset 4 on the 24DI.
        QTest::addColumn<bool>("wide_map");
        QTest::addColumn<bool>("ppr");
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QStringList>("wire");
        QTest::newRow("PPR 0") << false << true << 0 << 0 << "refused:DI PPR must be 1..10000." << QStringList{};
        // One past the upper limit; the last row shows that 10000 itself is accepted. The refused
        // rows expect an empty wire, so the check has to come before any request.
        QTest::newRow("PPR 10001") << false << true << 0 << 10001 << "refused:DI PPR must be 1..10000." << QStringList{};
        QTest::newRow("8DI offset 2") << false << false << 2 << 1 << "refused:Invalid DI mode channel." << QStringList{};
        QTest::newRow("24DI offset 4") << true << false << 4 << 1 << "refused:Invalid DI mode channel." << QStringList{};
        QTest::newRow("24DI PPR offset 4") << true << true << 4 << 5 << "refused:Invalid DI PPR channel." << QStringList{};
        QTest::newRow("mode 3") << false << false << 0 << 3 << "refused:Invalid DI mode value." << QStringList{};
        QTest::newRow("X2 mode") << false << false << 1 << 2 << "done:DI mode written." << QStringList{"6:801=2"};
        // Offset 3 is X6, and the PPR registers start at 810, hence 813.
        QTest::newRow("X6 PPR") << true << true << 3 << 10000 << "done:DI PPR written." << QStringList{"6:813=10000"};
    }

    void guarded_writes() {
        QFETCH(bool, wide_map);
        QFETCH(bool, ppr);
        QFETCH(int, offset);
        QFETCH(int, value);
        QFETCH(QString, expected);
        QFETCH(QStringList, wire);
        DiRig rig(wide_map ? 3 : Di8Panel::MODULE_UID);
        // Held by the base type so that the calls and checks below serve both workers.
        std::unique_ptr<DiModbusWorker> worker;
        if (wide_map)
            worker = configured<Di24ModbusWorker>(rig, 24);
        else
            worker = configured<Di8ModbusWorker>(rig, 8);
        Events e(*worker);
        rig.device.clear_requests();
        if (ppr)
            worker->write_di_ppr(offset, value);
        else
            worker->write_di_mode(offset, value);
        QCOMPARE(e.log, QStringList{expected});
        QCOMPARE(rig.wire(), wire);
    }

    void refused_writes_name_the_register() {
        DiRig rig(Di8Panel::MODULE_UID);
        // The range covers the mode registers as well as the PPR ones, so both kinds of write are
        // refused by the device and not by the worker's own checks.
        rig.device.set_exception_for(FC_WRITE_REGISTER, 800, 811, 4);
        auto worker = configured<Di8ModbusWorker>(rig, 8);
        Events e(*worker);
        worker->write_di_mode(1, 1);
        worker->write_di_ppr(0, 100);
        // The registers are named as the screen shows them: mode offset 1 is address 801, named
        // 40802, and PPR offset 0 is address 810, named 40811.
        QCOMPARE(e.log, QStringList({"refused:DI mode write failed at 40802.", "refused:DI PPR write failed at 40811."}));
    }

    void stop_and_configure_again() {
        DiRig rig(Di8Panel::MODULE_UID);
        auto worker = configured<Di8ModbusWorker>(rig, 8);
        Events e(*worker);
        worker->stop();
        rig.device.clear_requests();
        worker->poll();
        worker->poll_details();
        worker->read_latch_inputs();
        worker->write_di_mode(0, 1);
        // A stopped worker drops polls and reads without a word, but a write still gets an answer.
        // Nothing reaches the device in either case.
        QCOMPARE(e.log, QStringList{QStringLiteral("refused:Worker busy / no client.")});
        QVERIFY(rig.device.requests().isEmpty());
        // Configuring again lifts the stop, so the same worker polls and writes as before.
        worker->configure(rig.client, 1, 0, 8);
        worker->poll();
        worker->write_di_mode(0, 1);
        QCOMPARE(e.log.mid(1), QStringList({"status", "done:DI mode written."}));
    }
};

QTEST_MAIN(TestDiWorker)
#include "test_di_worker.moc"
