#include "app/counting_modbus_client.h"
#include "panels/common/framework/worker_ops.h"
#include "tests/support/fake_device.h"
#include "tests/support/fake_modbus_client.h"
#include "tests/support/function_codes.h"

#include <QtTest>
#include <algorithm>
#include <memory>
#include <mutex>

namespace {

// Short pauses, so that a register failing three times costs little here.
RetriedWriteRule quick_rule(const QString& attempt_text = QStringLiteral("Device timeout")) {
    RetriedWriteRule rule;
    rule.attempt_text = attempt_text;
    rule.failed_attempt_pause = std::chrono::milliseconds(1);
    return rule;
}

// A link time-out that a starved device stays inside, and a short one for a silent device.
constexpr double RIG_TIMEOUT_S = 1.0;
constexpr double SILENT_TIMEOUT_S = 0.1;

struct Rig {
    explicit Rig(double timeout_s = RIG_TIMEOUT_S) {
        link = device.make_client(timeout_s);
        link->connect();
        client = std::make_shared<CountingModbusClient>(link, nullptr, nullptr, nullptr,
                                                        std::make_shared<std::mutex>(), nullptr);
    }
    // The writes to `address` the device has logged. A request that timed out may still be on
    // its way in: a read answered after it on the same link says the device has taken it.
    int logged_writes(int address) {
        device.set_silent(false);
        client->set_timeout(RIG_TIMEOUT_S);
        client->read_holding_registers(0, 1, device.unit_id());
        return device.count_requests(FC_WRITE_REGISTER, address);
    }
    FakeDevice device;
    ModbusClientPtr link;
    ModbusClientPtr client;
};

}  // namespace

class TestWorkerOps : public QObject {
    Q_OBJECT
private slots:
    void the_real_pauses_are_the_defaults() {
        const RetriedWriteRule rule;
        QCOMPARE(rule.attempts, 3);
        QCOMPARE(rule.failed_attempt_pause.count(), 150);
        QCOMPARE(REGISTER_WRITTEN_PAUSE.count(), 100);
        QCOMPARE(rule.attempt_text, QStringLiteral("Device timeout"));
    }

    void a_good_write_takes_one_attempt() {
        Rig rig;
        const RetriedWriteResult result = write_register_retried(*rig.client, 400, -1, rig.device.unit_id(), quick_rule());
        QVERIFY(result.ok);
        QVERIFY(result.reason.isEmpty());
        QCOMPARE(rig.device.count_requests(FC_WRITE_REGISTER, 400), 1);
        QCOMPARE(rig.device.holding_registers(400, 1), QVector<int>{0xFFFF});
    }

    void failed_answers_take_three_attempts_and_name_the_first_data() {
        QTest::addColumn<bool>("silent");
        QTest::addColumn<QString>("attempt_text");
        QTest::newRow("exception answer") << false << "Device timeout";
        QTest::newRow("no answer") << true << "Timeout";
    }
    void failed_answers_take_three_attempts_and_name_the_first() {
        QFETCH(bool, silent);
        QFETCH(QString, attempt_text);
        Rig rig(silent ? SILENT_TIMEOUT_S : RIG_TIMEOUT_S);
        if (silent)
            rig.device.set_silent(true);
        else
            rig.device.set_exception_for(FC_WRITE_REGISTER, 450, 452, 2);
        const RetriedWriteResult result =
            write_register_retried(*rig.client, 452, 7, rig.device.unit_id(), quick_rule(attempt_text));
        QVERIFY(!result.ok);
        QCOMPARE(result.reason, attempt_text + QStringLiteral(" (attempt 1)"));
        QCOMPARE(rig.logged_writes(452), 3);
        QCOMPARE(write_failed_text(452, result.reason), QStringLiteral("Write failed at 40453: ") + result.reason);
    }

    void a_stop_ends_the_retries() {
        // Stopped after the first failed attempt (as Disconnect stops the worker): nothing more
        // goes out to the silent device.
        Rig rig(SILENT_TIMEOUT_S);
        rig.device.set_silent(true);
        RetriedWriteRule rule = quick_rule();
        rule.stopped = [] { return true; };
        const RetriedWriteResult result = write_register_retried(*rig.client, 452, 7, rig.device.unit_id(), rule);
        QVERIFY(!result.ok);
        QCOMPARE(result.reason, QStringLiteral("Device timeout (attempt 1)"));
        QCOMPARE(rig.logged_writes(452), 1);
    }

    // Which attempt names the failure: the last one that failed outright, else the first
    // unanswered one; a good attempt ends the write at once.
    void the_reason_of_mixed_attempts_data() {
        QTest::addColumn<QString>("attempts");  // n: no answer, f: failed outright, o: ok
        QTest::addColumn<QString>("reason");    // empty: written
        QTest::addColumn<int>("requests");
        QTest::newRow("unanswered, then outright") << "nfn" << "Exception: f2" << 3;
        QTest::newRow("two outright") << "ffn" << "Exception: f2" << 3;
        QTest::newRow("outright, then unanswered") << "fnn" << "Exception: f1" << 3;
        QTest::newRow("good at the second") << "no" << "" << 2;
    }
    void the_reason_of_mixed_attempts() {
        QFETCH(QString, attempts);
        QFETCH(QString, reason);
        QFETCH(int, requests);
        FakeModbusClient client;
        client.connect();
        for (int i = 0; i < attempts.size(); ++i) {
            const QChar kind = attempts[i];
            const QString text = QString(kind) + QString::number(i + 1);
            client.push_reply(FakeModbusClient::Op::write_register,
                              kind == u'n'   ? ModbusReply::make_no_response(text)
                              : kind == u'f' ? ModbusReply::make_failed(text)
                                             : ModbusReply::make_ok());
        }
        const RetriedWriteResult result = write_register_retried(client, 400, 5, 1, quick_rule());
        QCOMPARE(result.ok, reason.isEmpty());
        QCOMPARE(result.reason, reason);
        const auto calls = client.calls();
        QCOMPARE(int(std::count_if(calls.begin(), calls.end(),
                                   [](const auto& call) { return call.op == FakeModbusClient::Op::write_register; })),
                 requests);
    }

    void a_call_that_fails_outright_names_the_exception() {
        Rig rig;
        rig.link->close();
        const RetriedWriteResult result = write_register_retried(*rig.client, 400, 1, rig.device.unit_id(), quick_rule());
        QVERIFY(!result.ok);
        QVERIFY2(result.reason.startsWith(QStringLiteral("Exception: ")), qPrintable(result.reason));
        QVERIFY(result.reason.size() > QStringLiteral("Exception: ").size());
        QCOMPARE(rig.device.count_requests(FC_WRITE_REGISTER), 0);
    }
};

QTEST_GUILESS_MAIN(TestWorkerOps)
#include "test_worker_ops.moc"
