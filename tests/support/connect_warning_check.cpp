// A warning of QObject::connect or QObject::disconnect (a null sender or receiver, a signal or
// slot that does not exist) is a wiring fault: a button wired to nothing, a result that never
// arrives. It fails the test function that was running when it came, whatever the test asserts.
//
// QTest puts its own message handler in place when it starts logging, inside qExec, and passes
// nothing on to the one before it; so the check has to go on top of QTest's handler after that
// start. This unit defines qExec from QTest's own public steps, so the test's main runs the steps
// with the check put in between. It is linked into every test executable as an object file, not
// through the support library: an archive's member would replace Qt's qExec only while the
// archive stood before Qt's test library on the link line, and an object file does whatever the
// order.
//
// Two cases escape the check: a warning while a QEXPECT_FAIL is pending counts as that expected
// failure, and a warning from a thread that outlives its test function fails the next one.

#include <QByteArray>
#include <QMessageLogContext>
#include <QObject>
#include <QString>
#include <QTest>
#include <QtGlobal>

namespace {

QtMessageHandler passed_on = nullptr;  // QTest's handler

bool is_connect_warning(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtWarningMsg)
        return false;
    const QByteArray category(context.category ? context.category : "");
    return category.startsWith("qt.core.qobject.connect") || message.startsWith(QLatin1String("QObject::connect")) ||
           message.startsWith(QLatin1String("QObject::disconnect"));
}

void check_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // The warning is logged as every other one is, then fails the running test.
    if (passed_on)
        passed_on(type, context, message);
    if (is_connect_warning(type, context, message)) {
        const QByteArray text = "A connect was refused (see the warning above): " + message.toLocal8Bit();
        QTest::qFail(text.constData(), context.file ? context.file : __FILE__, context.file ? context.line : __LINE__);
    }
}

}  // namespace

int QTest::qExec(QObject* test_object, int argc, char** argv) {
    qInit(test_object, argc, argv);
    passed_on = qInstallMessageHandler(check_message);
    const int failures = qRun();
    qInstallMessageHandler(passed_on);
    passed_on = nullptr;
    qCleanup();
    return failures;
}
