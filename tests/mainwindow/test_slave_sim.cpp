// Launching the simulator as a process of its own, with a stand-in for the program.

#include "tests/mainwindow/mainwindow_fixture.h"
#include "tests/support/wait_limit.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QTemporaryDir>

#include <csignal>

namespace {

// QTemporaryDir creates only the last folder of its template, so the base must exist first. It
// swaps the six X's for letters that make the name unique.
QString temp_template() {
    const QString base = qEnvironmentVariable("PERLIX_TEST_TMP", QDir::tempPath());
    QDir().mkpath(base);
    return base + QStringLiteral("/sim-XXXXXX");
}

// A stand-in executable that notes each start (pid, folder, arguments) and then waits.
// Whatever it started is killed when the stand-in goes.
class StandIn {
public:
    StandIn() : dir_(temp_template()) {
        program_ = dir_.filePath(QStringLiteral("perlix-stand-in"));
        QFile script(program_);
        script.open(QIODevice::WriteOnly);
        // `exec` turns the shell into `sleep` under the same pid, so the pid logged from `$$`
        // stays that of the running process and can be compared with the launched one or killed.
        script.write("#!/bin/sh\necho \"$$ $(pwd) $*\" >> \"$0.log\"\nexec sleep 30\n");
        // Closing flushes the text and gives up the write handle; a script still open for writing
        // can be refused as busy when it is started.
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // The body runs before `dir_` is destroyed, so the log that names the pids is still there to
    // read.
    ~StandIn() {
        for (const QStringList& start : starts())
            ::kill(static_cast<pid_t>(start.value(0).toLongLong()), SIGKILL);
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    // The constructor goes on even when no folder could be made, so a test checks this before it
    // uses the program.
    bool ok() const { return dir_.isValid(); }
    QString program() const { return program_; }
    QString folder() const { return QFileInfo(program_).absolutePath(); }
    // One entry per start: pid, working folder, arguments.
    QList<QStringList> starts() const {
        QFile log(program_ + QStringLiteral(".log"));
        QList<QStringList> out;
        // No log yet means no start yet: the empty list lets a caller poll the count up from 0.
        if (!log.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray& line : log.readAll().split('\n')) {
            // The newline that ends each entry leaves an empty last piece, which is no start. "412
            // /tmp/sim-a --slave-sim" becomes three fields.
            if (!line.isEmpty())
                out.append(QString::fromUtf8(line).split(u' '));
        }
        return out;
    }

private:
    QTemporaryDir dir_;
    QString program_;
};

}  // namespace

class TestSlaveSim : public QObject {
    Q_OBJECT
private slots:
    void starts_own_program_by_default();
    void launch_starts_one_simulator_that_outlives_window();
    void failed_launch_is_reported();
};

void TestSlaveSim::starts_own_program_by_default() {
    // The default is the running executable, here this test itself, so the test only compares the
    // path and launches nothing.
    auto window = make_window();
    QCOMPARE(window->_slave_sim_program, QCoreApplication::applicationFilePath());
}

void TestSlaveSim::launch_starts_one_simulator_that_outlives_window() {
    // Declared before the window, so it is destroyed after it and ends whatever is still running,
    // even when a check fails midway.
    StandIn stand_in;
    QVERIFY(stand_in.ok());
    BoxRecorder boxes;
    boxes.start();
    auto window = make_window();
    window->_slave_sim_program = stand_in.program();

    QElapsedTimer clock;
    // Started before the click, so the measured time can't come out shorter than the button's real
    // wait.
    clock.start();
    window->_launch_sim_btn->click();
    QVERIFY(!window->_launch_sim_btn->isEnabled());
    QCOMPARE(window->_launch_sim_btn->text(), QStringLiteral(u"⏳  Starting..."));
    QVERIFY(window->_slave_sim_proc);
    // The script writes its line some time after the launch returns, hence the retry.
    QTRY_COMPARE(stand_in.starts().size(), 1);
    // The button comes back after the full 4000 ms, never before.
    QTRY_VERIFY_WITH_TIMEOUT(window->_launch_sim_btn->isEnabled(), 4000 + ORDINARY_WAIT_MS);
    QVERIFY2(clock.elapsed() >= 4000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(window->_launch_sim_btn->text(), QStringLiteral(u"🖥  Launch Server (Slave) Simulator"));
    const QStringList start = stand_in.starts().first();
    QCOMPARE(start.value(0).toLongLong(), window->_slave_sim_proc->pid);
    QCOMPARE(start.value(1), stand_in.folder());
    QCOMPARE(start.mid(2), QStringList{QStringLiteral("--slave-sim")});

    // While it runs, a click starts no second one.
    window->_on_launch_slave_sim();
    QVERIFY(process_still_runs(*window->_slave_sim_proc));
    QCOMPARE(stand_in.starts().size(), 1);

    // Once it has ended, the next click starts a new one.
    const LaunchedProcess first = *window->_slave_sim_proc;
    ::kill(static_cast<pid_t>(first.pid), SIGKILL);
    // A launch while the old process still counts as running would start nothing, as checked
    // above.
    QTRY_VERIFY(!process_still_runs(first));
    window->_on_launch_slave_sim();
    QTRY_COMPARE(stand_in.starts().size(), 2);
    // A copy, because closing the window empties the member while the pid is still needed below.
    const LaunchedProcess second = *window->_slave_sim_proc;
    QVERIFY(second.pid != first.pid);

    // Closing the main window forgets the simulator but leaves it running.
    window->close();
    QVERIFY(!window->_slave_sim_proc);
    window.reset();
    QVERIFY(process_still_runs(second));
    QVERIFY(boxes.boxes.isEmpty());
}

void TestSlaveSim::failed_launch_is_reported() {
    BoxRecorder boxes;
    boxes.start();
    auto window = make_window();
    window->_slave_sim_program = QStringLiteral("/nonexistent/perlix");
    window->_on_launch_slave_sim();
    QCOMPARE(box_titles(boxes), QStringList{QStringLiteral("Slave Simulator")});
    QVERIFY(last_box_text(boxes).startsWith(QStringLiteral("Could not launch Slave Simulator:\n")));
    // Some reason must follow the fixed first line; its wording is left open.
    QVERIFY(last_box_text(boxes).size() > QStringLiteral("Could not launch Slave Simulator:\n").size());
    // After a failure the button is back at once, without the 4000 ms wait.
    QVERIFY(window->_launch_sim_btn->isEnabled());
    QCOMPARE(window->_launch_sim_btn->text(), QStringLiteral(u"🖥  Launch Server (Slave) Simulator"));
    QVERIFY(!window->_slave_sim_proc);
}

QTEST_MAIN(TestSlaveSim)
#include "test_slave_sim.moc"
