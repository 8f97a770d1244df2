// A connect warning fails the test function that was running; every other warning passes as it
// did. Each case runs this executable again with one inner test and reads its verdict.

#include <QCoreApplication>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <cstring>

namespace {

constexpr char INNER[] = "--inner";
// The data tag of the outer test travels to the inner process in this variable, so the row names
// below and the strings compared in run() must stay the same.
constexpr char CASE_VARIABLE[] = "CONNECT_CHECK_CASE";

// The inner test: one function that does what its case says and asserts nothing.
class InnerCase : public QObject {
    Q_OBJECT

private slots:
    void run() {
        const QByteArray which = qgetenv(CASE_VARIABLE);
        QObject sender;
        // A typed null pointer lets the connect compile, so that it is refused at run time, with a
        // warning.
        QObject* nobody = nullptr;
        if (which == "null receiver")
            QObject::connect(&sender, &QObject::objectNameChanged, nobody, &QObject::deleteLater);
        else if (which == "unknown signal")
            QObject::connect(&sender, SIGNAL(no_such_signal()), &sender, SLOT(deleteLater()));
        else if (which == "other warning")
            qWarning("An ordinary warning");
    }
};

}  // namespace

class TestConnectWarningCheck : public QObject {
    Q_OBJECT

private slots:
    void connect_warnings_fail_the_test_data() {
        QTest::addColumn<bool>("fails");
        // Text that must appear in the inner run's output; it proves that the case logged its
        // message, whatever the verdict.
        QTest::addColumn<QString>("shown");
        QTest::newRow("null receiver") << true << QStringLiteral("invalid nullptr parameter");
        QTest::newRow("unknown signal") << true << QStringLiteral("No such signal");
        QTest::newRow("other warning") << false << QStringLiteral("QWARN  : InnerCase::run() An ordinary warning");
    }
    void connect_warnings_fail_the_test() {
        QFETCH(bool, fails);
        QFETCH(QString, shown);
        QProcess inner;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(CASE_VARIABLE), QString::fromLatin1(QTest::currentDataTag()));
        inner.setProcessEnvironment(environment);
        // Both output streams land in one text, so the searches below need not know which stream a
        // line went to.
        inner.setProcessChannelMode(QProcess::MergedChannels);
        inner.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(INNER)});
        QVERIFY(inner.waitForFinished(60000));
        const QString output = QString::fromLocal8Bit(inner.readAll());
        QVERIFY2(output.contains(shown), qPrintable(output));
        // A crash can also leave a non-zero code, so it is ruled out before the code is taken as a
        // verdict.
        QCOMPARE(inner.exitStatus(), QProcess::NormalExit);
        QCOMPARE(inner.exitCode() != 0, fails);
        QCOMPARE(output.contains(QStringLiteral("FAIL!  : InnerCase::run()")), fails);
    }
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], INNER) == 0) {
        InnerCase inner;
        // An argument count of 1 hides the --inner switch from QTest, which would refuse it as an
        // unknown option.
        return QTest::qExec(&inner, 1, argv);
    }
    TestConnectWarningCheck test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_connect_warning_check.moc"
