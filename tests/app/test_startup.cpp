/*
 * Exercises what the program does around its start: the simulator switch, the log file, exceptions
 * escaping from event handlers, the logo and the resource path. The binary has two roles, chosen
 * in main: it runs the tests, or as a child process it only writes log records and exits. The
 * tests append to one log file, so each notes the file's length first and then looks only at the
 * text behind that mark. The application object is created before either role starts, because
 * logging and event delivery are tested through it.
 */
#include "app/app_support.h"
#include "app/preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <stdexcept>

// Only the first name lies under "perlix."; the second merely starts with the same letters, to
// show that the log filter does not accept a bare prefix.
Q_LOGGING_CATEGORY(lc_test, "perlix.test")
Q_LOGGING_CATEGORY(lc_lookalike, "perlixish")

namespace {

// The log sits in the folder of the configuration file, so redirecting that folder moves both.
QString log_path() { return QFileInfo(get_config_file()).absolutePath() + QStringLiteral("/Perlix_errors.log"); }

// A file that is missing or cannot be opened reads as empty, which makes the mark 0.
QByteArray log_content() {
    QFile file(log_path());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Throws on QEvent::User and counts QEvent::User + 1, so a test can provoke a failure and then see
// that later events still arrive. Other events take the normal path.
class Thrower : public QObject {
    Q_OBJECT
public:
    int delivered = 0;
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User)
            throw std::runtime_error("boom");
        if (e->type() == QEvent::Type(QEvent::User + 1)) {
            ++delivered;
            return true;
        }
        return QObject::event(e);
    }
};

constexpr int CHILD_RECORDS = 300;

// Run as a child: log records as fast as possible into the shared file.
int write_records_and_exit(const QString& tag) {
    // Must come before the first record, otherwise the records would not go through the program's
    // own log handler.
    setup_app_logging();
    // Long records make a torn or mixed write visible: a whole line has to end with all 200
    // letters.
    const QString padding(200, u'x');
    for (int i = 0; i < CHILD_RECORDS; ++i)
        qCInfo(lc_test).noquote() << tag << i << padding;
    return 0;
}

}  // namespace

class TestStartup : public QObject {
    Q_OBJECT
    qsizetype log_mark_ = 0;

    QByteArray new_log_text() const { return log_content().mid(log_mark_); }

private slots:
    void initTestCase() { setup_app_logging(); }
    // Qt Test calls this before each test function and each data row, so text from earlier ones is
    // left out.
    void init() { log_mark_ = log_content().size(); }

    // The switch has to match one whole argument, case included, but may stand anywhere behind the
    // program name.
    void slave_sim_switch_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("simulator");
        QTest::newRow("alone") << QStringList{"perlix", "--slave-sim"} << true;
        QTest::newRow("after other arguments") << QStringList{"perlix", "-x", "y", "--slave-sim"} << true;
        QTest::newRow("none") << QStringList{"perlix"} << false;
        QTest::newRow("with a value") << QStringList{"perlix", "--slave-sim=1"} << false;
        QTest::newRow("further letters") << QStringList{"perlix", "--slave-simulator"} << false;
        QTest::newRow("other case") << QStringList{"perlix", "--SLAVE-SIM"} << false;
    }
    void slave_sim_switch() {
        QFETCH(QStringList, args);
        // QTEST compares the result with the "simulator" column of the current data row.
        QTEST(wants_slave_sim(args), "simulator");
    }

    void records_reach_the_log_file() {
        qCInfo(lc_app) << "plain info";
        qCWarning(lc_test) << "careful";
        qCCritical(lc_test).noquote() << "broken\n  at the second line";
        // This record and the next two must leave no trace: the comparison below covers the whole
        // new text, so one extra line would fail it. They are excluded by level, by category name
        // and by the default category.
        qCDebug(lc_test) << "debug stays on the console";
        qCWarning(lc_lookalike) << "not ours";
        qWarning() << "Qt chatter";
        QCOMPARE(new_log_text(), QByteArray("INFO:perlix.app:plain info\n"
                                            "WARNING:perlix.test:careful\n"
                                            "ERROR:perlix.test:broken\n  at the second line\n"));
    }

    void two_processes_share_the_file_record_by_record() {
        QProcess a, b;
        const QString self = QCoreApplication::applicationFilePath();
        a.start(self, {"--write-log-records", "A"});
        // Started before waiting for the first, so that both processes can write at the same time.
        b.start(self, {"--write-log-records", "B"});
        QVERIFY(a.waitForFinished(20000) && b.waitForFinished(20000));
        QCOMPARE(a.exitCode() + b.exitCode(), 0);
        const QList<QByteArray> lines = new_log_text().split('\n');
        const QByteArray padding(200, 'x');
        int from_a = 0, from_b = 0;
        // Splitting at newlines leaves an empty piece after the last record, hence the skip.
        for (const QByteArray& line : lines) {
            if (line.isEmpty())
                continue;
            // A line made of two interleaved records would lack the prefix or the full padding.
            // What passes and is not from A is counted for B, and each count must reach 300.
            QVERIFY2(line.startsWith("INFO:perlix.test:") && line.endsWith(padding), line.constData());
            (line.startsWith("INFO:perlix.test:A ") ? from_a : from_b)++;
        }
        QCOMPARE(from_a, CHILD_RECORDS);
        QCOMPARE(from_b, CHILD_RECORDS);
    }

    void records_go_to_stderr_without_a_log_file() {
        QTemporaryDir home;
        // A folder where the log file belongs: the file cannot be opened.
        QVERIFY(QDir().mkpath(home.filePath("tolva/Perlix/Perlix_errors.log")));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Only the child gets this variable, so its configuration folder moves into the temporary
        // one while this process keeps its own log.
        env.insert("XDG_CONFIG_HOME", home.path());
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {"--write-log-records", "C"});
        QVERIFY(child.waitForFinished(20000));
        QCOMPARE(child.exitCode(), 0);
        const QByteArray err = child.readAllStandardError();
        // Each of the 300 records has to appear on stderr; losing the file must not lose records.
        QCOMPARE(err.count("INFO:perlix.test:C "), CHILD_RECORDS);
    }

    void failing_handler_is_logged_and_the_loop_goes_on() {
        Thrower thrower;
        QEvent failing(QEvent::User);
        // sendEvent delivers at once and does not take ownership, so the event may live on the
        // stack. The exception must be caught inside the application object, which then reports
        // the event as not handled.
        QVERIFY(!QCoreApplication::sendEvent(&thrower, &failing));
        QVERIFY(new_log_text().startsWith("ERROR:perlix.app:Unhandled exception in Qt event loop\n"
                                          "std::runtime_error: boom\n"));

        bool after = false;
        QTimer::singleShot(0, &thrower, [] { throw std::logic_error("from a timer"); });
        QTimer::singleShot(0, &thrower, [&after] { after = true; });
        // postEvent takes ownership, so this event is on the heap.
        QCoreApplication::postEvent(&thrower, new QEvent(QEvent::Type(QEvent::User + 1)));
        QTRY_VERIFY(after && thrower.delivered == 1);
        // One entry comes from the sendEvent above and one from the timer; the mark has not moved
        // in between.
        QCOMPARE(new_log_text().count("Unhandled exception in Qt event loop"), 2);
        QVERIFY(new_log_text().contains("std::logic_error: from a timer\n"));
    }

    void base64_images_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("plain") << "aGVsbG8=" << QByteArray("hello");
        // Blanks, tabs and line breaks are dropped even inside a group of four: " aGV s\nbG8=\t"
        // becomes "aGVsbG8=", which is "hello".
        QTest::newRow("whitespace anywhere") << " aGV s\nbG8=\t" << QByteArray("hello");
        QTest::newRow("data URL") << "data:image/png;base64,aGVs\nbG8=" << QByteArray("hello");
    }
    void base64_images() {
        QFETCH(QString, text);
        QTEST(decode_base64_image(text), "bytes");
    }

    void logo_failures_data() {
        QTest::addColumn<QString>("base64");
        QTest::addColumn<QString>("error");
        QTest::newRow("not Base64") << "@@@@" << "Invalid Base64 data";
        QTest::newRow("not a PNG") << "aGVsbG8=" << "Decoded bytes are not a PNG file";
        // Carries the eight-byte PNG signature followed by four bytes that are no PNG chunk, so it
        // passes the signature check and fails only when the image is loaded.
        QTest::newRow("broken PNG") << QString::fromLatin1(QByteArray("\x89PNG\r\n\x1a\nrest").toBase64())
                                    << "Failed to load pixmap from embedded PNG data";
    }
    void logo_failures() {
        QFETCH(QString, base64);
        QFETCH(QString, error);
        try {
            create_logo_pixmap(base64);
            QFAIL("no failure");
        } catch (const std::runtime_error& e) {
            QCOMPARE(QString::fromUtf8(e.what()), error);
        }
        // The widget takes the same bad data without throwing and shows the program name as text
        // instead.
        std::unique_ptr<QLabel> label(create_logo_widget(nullptr, base64));
        QCOMPARE(label->text(), QStringLiteral("Perlix"));
    }

    void logo_widget_and_info_frame() {
        std::unique_ptr<QLabel> label(create_logo_widget(nullptr));
        const QPixmap logo = label->pixmap();
        QVERIFY(!logo.isNull());
        // The logo must stay within 180 by 80 and touch at least one limit, as an image scaled to
        // fit does: 400 by 100 would become 180 by 45.
        QVERIFY(logo.width() <= 180 && logo.height() <= 80);
        QVERIFY(logo.width() == 180 || logo.height() == 80);
        QCOMPARE(label->alignment(), Qt::AlignHCenter | Qt::AlignTop);
        QCOMPARE(label->styleSheet(), QStringLiteral("background: transparent;"));

        std::unique_ptr<QFrame> frame(makeinfoframe(nullptr));
        QCOMPARE(frame->frameShape(), QFrame::NoFrame);
        QCOMPARE(frame->styleSheet(), QStringLiteral("QFrame {background-color:#D9DDE5;border-radius:6px;"
                                                     "padding:6px 8px;border:2px solid #0056B3;}"));
    }

    void resources_lie_beside_the_executable() {
        QCOMPARE(get_resource_path("Perlix.ico"), QCoreApplication::applicationDirPath() + "/Perlix.ico");
    }
};

// The SafeApplication under test is the application object; started with
// --write-log-records TAG the binary is a second process writing into the shared log.
int main(int argc, char** argv) {
    SafeApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    // The child role needs exactly this form; other arguments go on to Qt Test as its own options.
    if (args.size() == 3 && args.at(1) == u"--write-log-records")
        return write_records_and_exit(args.at(2));
    TestStartup test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_startup.moc"
