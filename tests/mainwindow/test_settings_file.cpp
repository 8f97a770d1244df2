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

    // A stored rate or port that the record's whole number cannot hold as written (beyond 32 bits,
    // a fraction, a text) is the user's until a dialog is accepted: a close writes it back as the
    // file held it, with nothing to log.
    void stored_link_values_survive_a_close_data() {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QByteArray>("written");  // the same value, as the writer puts it
        QTest::newRow("port 1e300") << QByteArray("tcp_port") << QByteArray("1e300") << QByteArray("1e+300");
        QTest::newRow("port past 64 bits") << QByteArray("tcp_port") << QByteArray("99999999999999999999")
                                           << QByteArray("1e+20");
        QTest::newRow("port past 32 bits") << QByteArray("tcp_port") << QByteArray("4294985646")
                                           << QByteArray("4294985646");
        QTest::newRow("port below 32 bits") << QByteArray("tcp_port") << QByteArray("-4294967296")
                                            << QByteArray("-4294967296");
        QTest::newRow("port with a fraction") << QByteArray("tcp_port") << QByteArray("18350.5") << QByteArray("18350.5");
        QTest::newRow("port as text") << QByteArray("tcp_port") << QByteArray("\"502\"") << QByteArray("\"502\"");
        QTest::newRow("baud with a fraction") << QByteArray("baud") << QByteArray("9600.5") << QByteArray("9600.5");
        QTest::newRow("baud 1e300") << QByteArray("baud") << QByteArray("1e300") << QByteArray("1e+300");
    }
    void stored_link_values_survive_a_close() {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, stored);
        QFETCH(QByteArray, written);
        write_file(get_config_file(),
                   "{\"mode\": \"modbus_tcp\", \"ip\": \"127.0.0.1\", \"" + key + "\": " + stored + "}");
        LogCapture log;
        auto window = make_window();
        window->close();
        const QByteArray saved = read_file(get_config_file());
        QVERIFY2(saved.contains("\"" + key + "\": " + written + ","), saved.constData());
        QCOMPARE(log.records().filter(QStringLiteral("perlix.settings:")), QStringList{});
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
