// A message that says the program's wiring is at fault fails the test function that was running
// when it came, whatever the test asserts:
//  - a warning of QObject::connect or QObject::disconnect (a null sender or receiver, a signal or
//    slot that does not exist): a button wired to nothing, a result that never arrives;
//  - a write sent against the rules of send_write (its emit sent no request or several, so its
//    sender waits for an answer not its own or for none; or it ran off the UI thread): heard
//    through WriteCapture's fault hook, which a debug build would otherwise end the program at,
//    so that the fault is the failure of the test that hits it in every build and the suite
//    goes on past it.
// The program logs such a fault and goes on, as it must on a plant floor; in a test it must not
// pass unseen. QTest::ignoreMessage does not silence it: mend the fault instead.
//
// QTest puts its own message handler in place when it starts logging, inside qExec, and passes
// nothing on to the one before it; so the check has to go on top of QTest's handler after that
// start. This unit defines qExec from QTest's own public steps, so the test's main runs the steps
// with the check put in between. It is linked into every test executable as an object file, not
// through the support library: an archive's member would replace Qt's qExec only while the
// archive stood before Qt's test library on the link line, and an object file does whatever the
// order.
//
// Two cases escape the check: a message while a QEXPECT_FAIL is pending counts as that expected
// failure, and a message from a thread that outlives its test function fails the next one.

#include "panels/common/framework/worker_pair.h"

#include <QByteArray>
#include <QMessageLogContext>
#include <QObject>
#include <QString>
#include <QTest>
#include <QtGlobal>

namespace {

QtMessageHandler passed_on = nullptr;  // QTest's handler

// What fault the message reports, or null when it reports none.
const char* fault_of(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const QByteArray category(context.category ? context.category : "");
    if (type == QtWarningMsg &&
        (category.startsWith("qt.core.qobject.connect") || message.startsWith(QLatin1String("QObject::connect")) ||
         message.startsWith(QLatin1String("QObject::disconnect"))))
        return "A connect was refused";
    return nullptr;
}

void check_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // The message is logged as every other one is (or swallowed, when the test ignores it), then
    // fails the running test all the same.
    if (passed_on)
        passed_on(type, context, message);
    if (const char* fault = fault_of(type, context, message)) {
        const QByteArray text = QByteArray(fault) + ": " + message.toLocal8Bit();
        QTest::qFail(text.constData(), context.file ? context.file : __FILE__, context.file ? context.line : __LINE__);
    }
}

void fail_on_write_fault(const QByteArray& text) {
    const QByteArray failure = QByteArrayLiteral("A write was sent against the rules of send_write: ") + text;
    QTest::qFail(failure.constData(), __FILE__, __LINE__);
}

}  // namespace

int QTest::qExec(QObject* test_object, int argc, char** argv) {
    qInit(test_object, argc, argv);
    passed_on = qInstallMessageHandler(check_message);
    WriteCapture::set_fault_hook(fail_on_write_fault);
    const int failures = qRun();
    WriteCapture::set_fault_hook(nullptr);
    qInstallMessageHandler(passed_on);
    passed_on = nullptr;
    qCleanup();
    return failures;
}
