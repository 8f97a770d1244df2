// A connect warning, or a write sent against the rules of send_write, fails the test function that
// was running, even where the test said to ignore its line, and in a debug build too, where such a
// write would end a program without the check; every other warning or critical line passes as it
// did. Each case runs this executable again with one inner test and reads its verdict.

#include "panels/common/framework/worker_pair.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>
#include <cstring>
#include <thread>

namespace {

constexpr char INNER[] = "--inner";
constexpr char CASE_VARIABLE[] = "CONNECT_CHECK_CASE";

// What send_write logs for an emit that sent no request.
constexpr char NO_REQUEST[] = "send_write emitted 0 requests; exactly one must go out";

Q_LOGGING_CATEGORY(lc_elsewhere, "perlix.elsewhere")

// A read whose values its pair is wired to deliver as a plain result, not as the read's answer.
class ReadWorker : public ModbusWorker {
    Q_OBJECT
public slots:
    void read() { emit values(1); }
signals:
    void values(int value);
};
class ReadSender : public QObject {
    Q_OBJECT
signals:
    void ask();
};

// The inner test: one function that does what its case says and asserts nothing.
class InnerCase : public QObject {
    Q_OBJECT

private slots:
    void run() {
        const QByteArray which = qgetenv(CASE_VARIABLE);
        QObject sender;
        QObject* nobody = nullptr;
        if (which == "null receiver, ignored")
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^QObject::connect")));
        else if (which == "write of no request, ignored")
            QTest::ignoreMessage(QtCriticalMsg, NO_REQUEST);
        if (which.startsWith("null receiver"))
            QObject::connect(&sender, &QObject::objectNameChanged, nobody, &QObject::deleteLater);
        else if (which == "unknown signal")
            QObject::connect(&sender, SIGNAL(no_such_signal()), &sender, SLOT(deleteLater()));
        else if (which == "other warning")
            qWarning("An ordinary warning");
        else if (which.startsWith("write of no request"))
            send_write([] {});
        else if (which == "write off the UI thread")
            std::thread([] { send_write([] {}); }).join();
        else if (which == "other critical")
            qCCritical(lc_elsewhere, "An ordinary critical line");
        else if (which == "read answered as a plain result") {
            ReadSender reader;
            WorkerPair<ReadWorker> pair;
            pair.rebuild(QStringLiteral("reader"));
            pair.connect_request(&reader, &ReadSender::ask, &ReadWorker::read);
            pair.connect_result(&ReadWorker::values, &reader, [](int) {});
            const SentWrite read = send_read([&] { emit reader.ask(); });
            (void)QTest::qWaitFor([&] { return !read.out(); });
        }
    }
};

}  // namespace

class TestLoggedFaultCheck : public QObject {
    Q_OBJECT

private slots:
    void logged_faults_fail_the_test_data() {
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("shown");
        QTest::newRow("null receiver") << true << QStringLiteral("invalid nullptr parameter");
        QTest::newRow("unknown signal") << true << QStringLiteral("No such signal");
        QTest::newRow("other warning") << false << QStringLiteral("QWARN  : InnerCase::run() An ordinary warning");
        QTest::newRow("write of no request") << true << QString::fromLatin1(NO_REQUEST);
        QTest::newRow("write off the UI thread") << true << QStringLiteral("send_write called off the UI thread");
        QTest::newRow("read answered as a plain result")
            << true << QStringLiteral("delivered its values through connect_result");
        QTest::newRow("other critical")
            << false << QStringLiteral("QCRITICAL: InnerCase::run() perlix.elsewhere: An ordinary critical line");
        // Ignored, the message is not shown as one; the failure still names it.
        QTest::newRow("null receiver, ignored") << true << QStringLiteral("A connect was refused");
        QTest::newRow("write of no request, ignored")
            << true
            << QStringLiteral("A write was sent against the rules of send_write: ") + QString::fromLatin1(NO_REQUEST);
    }
    void logged_faults_fail_the_test() {
        QFETCH(bool, fails);
        QFETCH(QString, shown);
        QProcess inner;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(CASE_VARIABLE), QString::fromLatin1(QTest::currentDataTag()));
        inner.setProcessEnvironment(environment);
        inner.setProcessChannelMode(QProcess::MergedChannels);
        inner.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(INNER)});
        QVERIFY(inner.waitForFinished(60000));
        const QString output = QString::fromLocal8Bit(inner.readAll());
        QVERIFY2(output.contains(shown), qPrintable(output));
        QCOMPARE(inner.exitStatus(), QProcess::NormalExit);
        QCOMPARE(inner.exitCode() != 0, fails);
        QCOMPARE(output.contains(QStringLiteral("FAIL!  : InnerCase::run()")), fails);
    }
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], INNER) == 0) {
        InnerCase inner;
        return QTest::qExec(&inner, 1, argv);
    }
    TestLoggedFaultCheck test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_logged_fault_check.moc"
