// The communication banner, the counters it shows and the hand-over of work to the UI thread.

#include "app/mainwindow_dialogs_about.h"
#include "tests/mainwindow/mainwindow_fixture.h"
#include "tests/support/manual_clock.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QToolButton>


#include <cstdio>
#include <stdexcept>
#include <thread>

class TestBanner : public QObject {
    Q_OBJECT
private slots:
    void banner_text_and_look_data();
    void banner_text_and_look();
    void counters_follow_title_once_counted();
    void clearing_restores_idle_banner();
    void ui_callbacks_run_in_order_and_survive_failures();
    void ui_callbacks_after_close_are_dropped();
    void found_as_ancestor_by_panels();
    void about_button_opens_about_dialog();
    void a_missing_icon_is_reported_once();
    void the_last_counts_of_a_burst_of_answers_show();
    void an_answer_shows_its_counts_in_the_paint_of_its_results();
};

void TestBanner::banner_text_and_look_data() {
    QTest::addColumn<QString>("details");
    QTest::addColumn<QString>("level");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("frame_style");
    QTest::addColumn<bool>("retry_shown");
    const QString red = QStringLiteral("QFrame {background:#F8D7DA; border-radius:6px; border:1px solid #F1AEB5;}");
    QTest::newRow("error") << QString() << "error" << "MODBUS message TIME-OUT" << red << true;
    QTest::newRow("unknown level is an error") << "x" << "warning" << "MODBUS message TIME-OUT - x" << red << true;
    QTest::newRow("ok") << QString() << "ok" << "MODBUS message TIME-OUT"
                        << "QFrame {background:#D1E7DD; border-radius:6px; border:1px solid #A3CFBB;}" << false;
    QTest::newRow("info") << "Pinging" << "info" << "MODBUS message TIME-OUT - Pinging"
                          << "QFrame {background:#CFE2FF; border-radius:6px; border:1px solid #9EC5FE;}" << true;
}

void TestBanner::banner_text_and_look() {
    QFETCH(QString, details);
    QFETCH(QString, level);
    QFETCH(QString, text);
    QFETCH(QString, frame_style);
    QFETCH(bool, retry_shown);
    auto window = make_window();
    window->_reset_comm_counters();
    window->_show_comm_banner(QStringLiteral("MODBUS message TIME-OUT"), details, level);
    QCOMPARE(window->_comm_status_label->text(), text);
    QCOMPARE(window->_comm_banner->styleSheet(), frame_style);
    QCOMPARE(!window->refresh_btn->isHidden(), retry_shown);
    // Showing the button never enables it: that belongs to Retry.
    window->refresh_btn->setEnabled(false);
    window->_show_comm_banner(QStringLiteral("again"), {}, level);
    QVERIFY(!window->refresh_btn->isEnabled());
}

void TestBanner::counters_follow_title_once_counted() {
    auto window = make_window();
    const CommCountersPtr& counters = window->comm_counters();
    counters->_comm_rx_count = 12;
    counters->_comm_tx_count = 13;
    window->_show_comm_banner(QStringLiteral("MODBUS message TIME-OUT"));
    QCOMPARE(window->_comm_status_label->text(), QStringLiteral("MODBUS message TIME-OUT (rx/tx : 12/13)"));

    counters->_comm_rx_count = 0;
    counters->_comm_tx_count = 1;
    window->_show_comm_banner(QStringLiteral("ONLINE"), QStringLiteral("Communication restored (at 10:00:00)."),
                              QStringLiteral("ok"));
    QCOMPARE(window->_comm_status_label->text(),
             QStringLiteral("ONLINE - Communication restored (at 10:00:00). (rx/tx : 0/1)"));
}

void TestBanner::clearing_restores_idle_banner() {
    auto window = make_window();
    const QString idle = window->_comm_banner->styleSheet();
    window->_show_comm_banner(QStringLiteral("TIME-OUT"));
    window->_clear_comm_banner();
    QVERIFY(window->_comm_status_label->text().isEmpty());
    QCOMPARE(window->_comm_banner->styleSheet(), idle);
    QVERIFY(window->refresh_btn->isHidden());
    QCOMPARE(idle, QStringLiteral("QFrame {background-color:#D9DDE5; border-radius:6px; border:1px solid #C5CAD3;}"));
}

void TestBanner::ui_callbacks_run_in_order_and_survive_failures() {
    auto window = make_window();
    QStringList ran;
    const auto ui_thread = QThread::currentThread();
    bool on_ui_thread = true;
    std::thread worker([&] {
        window->_ui_invoke([&] { ran << QStringLiteral("first"); });
        window->_ui_invoke([] { throw std::runtime_error("boom"); });
        window->_ui_invoke([&] {
            on_ui_thread = QThread::currentThread() == ui_thread;
            ran << QStringLiteral("third");
        });
    });
    worker.join();
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("boom")));
    QTRY_COMPARE(ran, (QStringList{QStringLiteral("first"), QStringLiteral("third")}));
    QVERIFY(on_ui_thread);
}

void TestBanner::ui_callbacks_after_close_are_dropped() {
    auto window = make_window();
    bool ran = false;
    window->_ui_invoke([&] { ran = true; });
    window->close();
    window->_ui_invoke([&] { ran = true; });
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QVERIFY(!ran);
}

void TestBanner::found_as_ancestor_by_panels() {
    Rig rig;
    MainWindow* window = rig.window.get();
    QVERIFY(rig.connect());
    TestPanel* panel = rig.open(QStringLiteral("TEST"));
    QVERIFY(panel);
    window->device_id_spin->setValue(42);

    QCOMPARE(nearest_ancestor<ClientHolder>(panel)->held_client(), window->client);
    QCOMPARE(nearest_ancestor<DeviceIdSource>(panel)->current_device_id(), 42);
    // The Test Station reports through its top-level window.
    nearest_ancestor<CommBannerHost>(panel)->_show_comm_banner(QStringLiteral("MODBUS message TIME-OUT"),
                                                               QStringLiteral("No response"), QStringLiteral("error"));
    QVERIFY(window->_comm_status_label->text().startsWith(QStringLiteral("MODBUS message TIME-OUT - No response")));
    nearest_ancestor<ConnectionControl>(panel)->disconnect_client();
    QVERIFY(!window->connected);
    }

void TestBanner::about_button_opens_about_dialog() {
    auto window = make_window();
    QString shown;
    window->_exec_dialog = [&](QDialog& dialog) {
        if (auto* about = dynamic_cast<AboutDialog*>(&dialog))
            shown = about->browser->toPlainText();
        return static_cast<int>(QDialog::Accepted);
    };
    window->about_btn->click();
    QVERIFY(shown.contains(QStringLiteral("Perlix")));
    // The version the build gives the program, so that a new release changes no test.
    QVERIFY(shown.contains(QStringLiteral("Version " PERLIX_VERSION)));
}

void TestBanner::a_missing_icon_is_reported_once() {
    // A copy of this program in a folder without the icon builds a window and prints its records.
    const QString base = qEnvironmentVariable("PERLIX_TEST_TMP", QDir::tempPath());
    QDir().mkpath(base);
    QTemporaryDir dir(base + QStringLiteral("/icon-XXXXXX"));
    QVERIFY(dir.isValid());
    const QString copy = dir.filePath(QStringLiteral("perlix-without-icon"));
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), copy));
    QVERIFY(QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    QProcess child;
    child.start(copy, {QStringLiteral("--build-window")});
    QVERIFY(child.waitForFinished(20000));
    QCOMPARE(child.exitCode(), 0);
    const QStringList records = QString::fromUtf8(child.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(records, QStringList{QStringLiteral("perlix.app:App icon not found at %1").arg(dir.filePath("Perlix.ico"))});
}

namespace {

// A connected window whose panel polls no more, so that only the test's own requests count.
bool connect_without_polls(Rig& rig) {
    if (!rig.connect())
        return false;
    TestPanel* panel = rig.open(QStringLiteral("DI48"));
    if (!panel)
        return false;
    panel->timer->stop();
    return true;
}

QString counts_banner(const Rig& rig) {
    return QStringLiteral("ONLINE (rx/tx : %1/%2)").arg(rig.window->_comm_rx_count()).arg(rig.window->_comm_tx_count());
}

}  // namespace

// Answers closer together than the banner's refresh interval, with no poll report after them:
// the counters alone bring the banner to each answer's counts.
void TestBanner::the_last_counts_of_a_burst_of_answers_show() {
    Rig rig;
    QVERIFY(connect_without_polls(rig));
    for (int i = 0; i < 3; ++i) {
        QVERIFY(!rig.window->client->read_input_registers(0, 1, rig.device.unit_id()).isError());
        QTRY_COMPARE(rig.banner(), counts_banner(rig));
    }
}

// A poll's results repaint the window: the banner's counts go into that paint, not into one of
// their own later (only posted calls are delivered below, no timer runs).
void TestBanner::an_answer_shows_its_counts_in_the_paint_of_its_results() {
    ManualClock time;
    Rig rig(FakeDevice::Kind::tcp, time.clock());
    QVERIFY(connect_without_polls(rig));
    time.advance(0.1);                               // past the wait of the refreshes asked for so far
    QTRY_COMPARE(rig.banner(), counts_banner(rig));  // the last poll's refresh has run
    QCoreApplication::processEvents();               // and the paint it asked for
    time.advance(0.1);                               // longer than the banner's interval since then
    QVERIFY(!rig.window->client->read_input_registers(0, 1, rig.device.unit_id()).isError());
    rig.window->device_info_label->setText(QStringLiteral("a poll's result"));
    QCoreApplication::sendPostedEvents();
    QCOMPARE(rig.banner(), counts_banner(rig));
}

namespace {

void print_own_records(QtMsgType, const QMessageLogContext& context, const QString& message) {
    if (context.category && QByteArray(context.category).startsWith("perlix"))
        std::printf("%s:%s\n", context.category, qUtf8Printable(message));
}

}  // namespace

// Started with --build-window, the binary only builds a main window and prints the perlix
// records it made.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (QCoreApplication::arguments().value(1) == u"--build-window") {
        qInstallMessageHandler(print_own_records);
        MainWindow window;
        return 0;
    }
    TestBanner test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_banner.moc"
