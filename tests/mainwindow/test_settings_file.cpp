// The main window's settings file as the user meets it across a start and a close: loose
// values in it and a file the program cannot use.

#include "app/mainwindow_dialogs_connection.h"
#include "app/preferences.h"
#include "tests/mainwindow/mainwindow_fixture.h"
#include "tests/support/file_bytes.h"
#include "tests/support/log_capture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QtTest>

namespace {

QString bad_copy() { return get_config_file() + QStringLiteral(".bad"); }

}  // namespace

class TestSettingsFile : public QObject {
    Q_OBJECT
private slots:
    void init() { QDir(QFileInfo(get_config_file()).absolutePath()).removeRecursively(); }

    void numbers_that_are_not_numbers_give_the_defaults() {
        write_file(get_config_file(), R"({"mode": "modbus_tcp", "baud": "abc", "tcp_port": "xyz", "ip": "127.0.0.1"})");
        auto window = make_window();
        QCOMPARE(window->_last_conn_prefs.baud, 19200);
        QCOMPARE(window->_last_conn_prefs.tcp_port, 23);
        window->close();
        const QJsonObject saved = QJsonDocument::fromJson(read_file(get_config_file())).object();
        QCOMPARE(saved.value("baud").toInt(), 19200);
        QCOMPARE(saved.value("tcp_port").toInt(), 23);
        QCOMPARE(saved.value("ip").toString(), QStringLiteral("127.0.0.1"));
        QVERIFY(!QFileInfo::exists(bad_copy()));
    }

    // A port out of range is the user's until a dialog is accepted: the dialog shows the nearer
    // bound, quick connect refuses it, and the close writes it back as it was.
    void a_port_out_of_range_stays_until_the_dialog_is_accepted() {
        write_file(get_config_file(), R"({"mode": "modbus_tcp", "ip": "127.0.0.1", "tcp_port": 70000})");
        BoxRecorder boxes;
        boxes.start();
        auto window = make_window();
        int shown_port = 0;
        window->_exec_dialog = [&](QDialog& dialog) {
            shown_port = dynamic_cast<ConnectionSetupDialog&>(dialog).port_spin->value();
            dialog.reject();
            return dialog.result();
        };
        window->show();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        QTest::keyClick(window.get(), Qt::Key_F2);
        QCOMPARE(shown_port, 65535);
        QTest::keyClick(window.get(), Qt::Key_F3);
        QCOMPARE(boxes.lines(), QStringList{QStringLiteral("Invalid Saved Settings | Please enter a valid port.")});
        QCOMPARE(window->background_jobs_running(), 0);
        window->close();
        QVERIFY(read_file(get_config_file()).contains("\"tcp_port\": 70000,"));

        // Accepted, the dialog's port is the one kept.
        window = make_window();
        window->_exec_dialog = [&](QDialog& dialog) {
            dynamic_cast<ConnectionSetupDialog&>(dialog).btn_connect->click();
            return dialog.result();
        };
        window->open_connection_setup();
        QVERIFY(read_file(get_config_file()).contains("\"tcp_port\": 65535,"));
        QVERIFY(wait_for_jobs(*window));
    }

    void an_unusable_file_is_kept_beside_it_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("a list") << QByteArray(R"([{"mode": "modbus_tcp"}])");
        QTest::newRow("cut short") << QByteArray(R"({"mode": "modbus_tcp", "device_id": 3)");
        QTest::newRow("empty") << QByteArray();
    }
    void an_unusable_file_is_kept_beside_it() {
        QFETCH(QByteArray, content);
        write_file(get_config_file(), content);
        LogCapture log;
        auto window = make_window();
        QCOMPARE(window->_last_conn_prefs, ConnectionPrefs{});
        window->close();
        QCOMPARE(read_file(bad_copy()), content);
        QCOMPARE(QJsonDocument::fromJson(read_file(get_config_file())).object().value("mode").toString(),
                 QStringLiteral("rtu_serial"));
        QVERIFY(log.contains(QStringLiteral("perlix.settings:Settings file %1 not used (").arg(get_config_file())));
        QVERIFY(log.contains(QStringLiteral("kept as %1").arg(bad_copy())));
    }

    void a_file_that_cannot_be_read_is_moved_aside() {
        // A folder in the file's place can be neither read nor copied, only moved.
        QVERIFY(QDir().mkpath(get_config_file() + QStringLiteral("/inside")));
        auto window = make_window();
        window->close();
        QVERIFY(QFileInfo(bad_copy() + QStringLiteral("/inside")).isDir());
        QVERIFY(read_file(get_config_file()).contains("\"mode\": \"rtu_serial\""));
    }
};

QTEST_MAIN(TestSettingsFile)
#include "test_settings_file.moc"
