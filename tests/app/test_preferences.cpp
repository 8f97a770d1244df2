/*
 * Checks how connection settings travel between a JSON file on disk, the map that
 * load_user_prefs() returns and the ConnectionPrefs record the window uses. Most tests write raw
 * bytes to the path from get_config_file(), load them, and compare the map, the record, the
 * captured log or the file's bytes afterwards. Saving is held to an exact byte layout and, when it
 * fails, to leaving what was on disk in place. The tests share that one real path, so each starts
 * by clearing its folder.
 */
#include "app/preferences.h"
#include "tests/support/file_bytes.h"
#include "tests/support/full_disk.h"
#include "tests/support/log_capture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QtTest>

namespace {

// Goes through get_config_file() on each call, which also creates the folder when it is missing.
// Tests may therefore write into the returned folder at once, even straight after init() has
// removed it.
QString config_dir() { return QFileInfo(get_config_file()).absolutePath(); }

// QJsonDocument yields an empty object when the text is malformed or its top level is not an
// object. A typo in a row's JSON thus shows up as missing keys, not as a parse error.
QJsonObject object_of(const QByteArray& json) { return QJsonDocument::fromJson(json).object(); }

}  // namespace

// Qt Test runs the private slots in order of declaration. A slot whose name ends in _data is not a
// test itself: it fills the table for the slot of the same name without the suffix, which then
// runs once for each row.
class TestPreferences : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before each test function and again before each data row, so no row sees
    // a file left by the one before.
    void init() {
        // Removing the whole folder, not just the current settings file, also clears the older
        // file that the migration test puts beside it. Left there, that file would be picked up by
        // the next load.
        QDir(config_dir()).removeRecursively();
    }

    void config_file_lies_in_the_user_folder() {
        const QString expected = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                                 QStringLiteral("/tolva/Perlix/Perlix_config.json");
        QCOMPARE(get_config_file(), expected);
        QVERIFY(QFileInfo(config_dir()).isDir());  // made when missing
    }

    // Pins the file byte for byte: two-space indent, a fixed key order and no newline at the end.
    // QJsonObject keeps its keys sorted, so this order has to come from the saving code. Fields
    // not set here, such as baud and timeout, show the defaults of ConnectionPrefs.
    void saved_file_is_exact() {
        ConnectionPrefs prefs;
        prefs.mode = QStringLiteral("modbus_tcp");
        prefs.device_id = 7;
        prefs.com_port = QStringLiteral("/dev/ttyUSB0");
        prefs.ip = QString::fromUtf8("plc-\xc3\xbc\xf0\x9f\x98\x80.local");
        prefs.tcp_port = 502;
        prefs.keep_panel_connected = true;
        QVERIFY(save_user_prefs(prefs.to_json_object()));
        QCOMPARE(read_file(get_config_file()),
                 QByteArray("{\n  \"mode\": \"modbus_tcp\",\n  \"device_id\": 7,\n  \"com_port\": \"/dev/ttyUSB0\",\n"
                            "  \"baud\": 19200,\n  \"ip\": \"plc-\\u00fc\\ud83d\\ude00.local\",\n  \"tcp_port\": 502,\n"
                            "  \"panel_refresh\": 250,\n  \"timeout\": 2000,\n  \"request_gap_ms\": 20,\n"
                            "  \"keep_panel_connected\": true,\n  \"baud_index\": 9,\n  \"parity_index\": 0\n}"));
        // The round trip proves that the escaped host name and the other values come back equal,
        // not just that the text looks right.
        QCOMPARE(connection_prefs_from_map(load_user_prefs()), prefs);
    }

    // Text that holds a number is converted and a fraction is cut, so "300" and 300.7 both load as
    // 300. Out-of-range numbers give the default rather than the nearest bound: a timeout of 49
    // becomes 2000, not a lower limit. An empty stored column means the key is absent from the
    // file.
    void loaded_values_are_validated_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QByteArray>("loaded");
        QTest::newRow("refresh 0 stays") << "panel_refresh" << QByteArray("0") << QByteArray("0");
        QTest::newRow("refresh above range") << "panel_refresh" << QByteArray("120001") << QByteArray("250");
        QTest::newRow("refresh as text") << "panel_refresh" << QByteArray("\"300\"") << QByteArray("300");
        QTest::newRow("refresh as word") << "panel_refresh" << QByteArray("\"fast\"") << QByteArray("250");
        QTest::newRow("refresh fraction") << "panel_refresh" << QByteArray("300.7") << QByteArray("300");
        QTest::newRow("refresh missing") << "panel_refresh" << QByteArray() << QByteArray("250");
        QTest::newRow("timeout below range") << "timeout" << QByteArray("49") << QByteArray("2000");
        QTest::newRow("timeout top bound") << "timeout" << QByteArray("30000") << QByteArray("30000");
        QTest::newRow("gap top bound") << "request_gap_ms" << QByteArray("10000") << QByteArray("10000");
        QTest::newRow("gap negative") << "request_gap_ms" << QByteArray("-1") << QByteArray("20");
        QTest::newRow("retry Yes with blanks") << "keep_panel_connected" << QByteArray("\" Yes \"") << QByteArray("true");
        QTest::newRow("retry no") << "keep_panel_connected" << QByteArray("\"no\"") << QByteArray("false");
        QTest::newRow("retry 1") << "keep_panel_connected" << QByteArray("1") << QByteArray("true");
        QTest::newRow("retry missing") << "keep_panel_connected" << QByteArray() << QByteArray("false");
        // Not every key is converted at this stage: a rate stored as text is still text in the
        // loaded map. Turning it into a number is left to connection_prefs_from_map().
        QTest::newRow("other keys as stored") << "baud" << QByteArray("\"9600\"") << QByteArray("\"9600\"");
    }
    void loaded_values_are_validated() {
        QFETCH(QString, key);
        QFETCH(QByteArray, stored);
        QFETCH(QByteArray, loaded);
        // For a row without a stored value the file still holds an object with one other member.
        // That matters because defaults are filled in for an object with missing keys, while an
        // unusable file loads as an empty map.
        const QByteArray body = stored.isEmpty() ? QByteArray("\"mode\": \"tcp\"") : "\"" + key.toUtf8() + "\": " + stored;
        write_file(get_config_file(), "{" + body + "}");
        const QJsonObject prefs = load_user_prefs();
        // The expected text is wrapped in an object so that it parses to a typed JSON value. The
        // comparison is then strict about type: the number 300 does not equal the text "300".
        QCOMPARE(prefs.value(key), object_of("{\"v\": " + loaded + "}").value("v"));
    }

    // Loading with just the older file present reads it, validates the values and writes the
    // result to the current path. Keys the old file lacked are added for the gap and the reconnect
    // switch, but not for others such as device_id. The order is the saver's, so panel_refresh
    // comes before timeout although the old file has them the other way round.
    void older_file_is_migrated() {
        // This name differs from the current one in the case of its first letter alone, so the
        // test needs a file system that tells the two apart.
        const QString older = config_dir() + QStringLiteral("/perlix_config.json");
        const QByteArray old_content = "{\"mode\": \"modbus_tcp\", \"timeout\": 49, \"panel_refresh\": \"300\"}";
        write_file(older, old_content);
        const QJsonObject prefs = load_user_prefs();
        QCOMPARE(prefs.value("mode").toString(), QStringLiteral("modbus_tcp"));
        QCOMPARE(prefs.value("timeout").toInt(), 2000);
        QCOMPARE(prefs.value("panel_refresh").toInt(), 300);
        QCOMPARE(read_file(older), old_content);  // the older file stays as it was
        QCOMPARE(read_file(get_config_file()),
                 QByteArray("{\n  \"mode\": \"modbus_tcp\",\n  \"panel_refresh\": 300,\n  \"timeout\": 2000,\n"
                            "  \"request_gap_ms\": 20,\n  \"keep_panel_connected\": false\n}"));
        // From now on the new file is the one read.
        write_file(older, "{\"mode\": \"socket_telnet\"}");
        QCOMPARE(load_user_prefs().value("mode").toString(), QStringLiteral("modbus_tcp"));
    }

    // The list row wraps a valid settings object, to show that the loader does not look inside an
    // array for one.
    void bad_file_gives_defaults_and_stays_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("list") << QByteArray("[{\"mode\": \"modbus_tcp\"}]");
        QTest::newRow("garbage") << QByteArray("mode=modbus_tcp");
        QTest::newRow("empty") << QByteArray();
    }
    // A file that cannot be used gives an empty map, without the defaults that a readable object
    // gets. The record built from that map must still equal a default ConnectionPrefs. The bytes
    // stay untouched, so a user can still repair the file by hand.
    void bad_file_gives_defaults_and_stays() {
        QFETCH(QByteArray, content);
        write_file(get_config_file(), content);
        const QJsonObject prefs = load_user_prefs();
        QVERIFY(prefs.isEmpty());
        QCOMPARE(connection_prefs_from_map(prefs), ConnectionPrefs{});
        QCOMPARE(read_file(get_config_file()), content);
    }

    // Loading alone must not create a settings file. init() has removed the older file too, so
    // there is nothing to migrate.
    void no_file_gives_an_empty_map() {
        QVERIFY(load_user_prefs().isEmpty());
        QVERIFY(!QFileInfo::exists(get_config_file()));
    }

    void failed_save_is_reported() {
        // A folder in the file's place cannot be replaced by a file.
        QVERIFY(QDir().mkpath(get_config_file()));
        QVERIFY(!save_user_prefs(ConnectionPrefs{}.to_json_object()));
        QVERIFY(QFileInfo(get_config_file()).isDir());
    }

    // Closing the window on a full disk must not put a short file in place of the good one.
    void save_on_a_full_disk_keeps_the_old_file() {
        // The id 9 differs from the default of 1, so the old contents can be told from the default
        // record whose save is meant to fail.
        ConnectionPrefs old;
        old.device_id = 9;
        QVERIFY(save_user_prefs(old.to_json_object()));
        const QByteArray old_bytes = read_file(get_config_file());
        LogCapture log;
        // Starts as true so that the check below passes just when the save itself returned false.
        bool saved = true;
        {
            // The block keeps the limit in force for the save alone; the reads and checks after it
            // run once the object is gone. Sixteen bytes is far less than a full settings file
            // takes.
            FileSizeLimit full(16);
            // Without this check, a limit that did not take hold would look like a fault in the
            // saving code.
            QVERIFY(full.active());
            saved = save_user_prefs(ConnectionPrefs{}.to_json_object());
        }
        QVERIFY(!saved);
        QCOMPARE(read_file(get_config_file()), old_bytes);
        QVERIFY(log.contains("perlix.settings:Settings file " + get_config_file() + " not saved ("));
        QCOMPARE(connection_prefs_from_map(load_user_prefs()), old);
    }

    // These rows skip the file and feed the map straight to connection_prefs_from_map(), which
    // does checks of its own. A device id is moved to the nearer bound, 300 to 247 and -4 to 1,
    // while a timeout of 49 gives the default 2000.
    void window_state_from_the_map_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("mode trimmed") << QByteArray("{\"mode\": \" modbus_tcp \"}") << "mode" << QVariant("modbus_tcp");
        QTest::newRow("mode of wrong case") << QByteArray("{\"mode\": \"TCP\"}") << "mode" << QVariant("rtu_serial");
        QTest::newRow("baud_index wins") << QByteArray("{\"baud_index\": 13, \"baud\": 9600}") << "baud_index" << QVariant(13);
        QTest::newRow("baud_index out of range")
            << QByteArray("{\"baud_index\": 14, \"baud\": 9600}") << "baud_index" << QVariant(7);
        // The index must be a number, so "3" is passed over, yet the rate may be text: "1200" is
        // converted and its place in the rate list, 2, is used.
        QTest::newRow("baud_index as text") << QByteArray("{\"baud_index\": \"3\", \"baud\": \"1200\"}") << "baud_index"
                                            << QVariant(2);
        // A rate that is not in the list has no index of its own, so the index of the default rate
        // 19200, which is 9, is used.
        QTest::newRow("unknown baud") << QByteArray("{\"baud\": 9601}") << "baud_index" << QVariant(9);
        QTest::newRow("parity_index") << QByteArray("{\"parity_index\": 5}") << "parity_index" << QVariant(5);
        QTest::newRow("parity_index out of range") << QByteArray("{\"parity_index\": 6}") << "parity_index" << QVariant(0);
        QTest::newRow("device id above range") << QByteArray("{\"device_id\": 300}") << "device_id" << QVariant(247);
        QTest::newRow("device id below range") << QByteArray("{\"device_id\": -4}") << "device_id" << QVariant(1);
        QTest::newRow("device id as word") << QByteArray("{\"device_id\": \"x\"}") << "device_id" << QVariant(1);
        QTest::newRow("ip as stored") << QByteArray("{\"ip\": \"\"}") << "ip" << QVariant("");
        QTest::newRow("ip missing") << QByteArray("{}") << "ip" << QVariant("192.168.0.7");
        QTest::newRow("unconvertible port") << QByteArray("{\"tcp_port\": \"abc\"}") << "tcp_port" << QVariant(23);
        QTest::newRow("unconvertible baud") << QByteArray("{\"baud\": \"abc\"}") << "baud" << QVariant(19200);
        QTest::newRow("port as stored") << QByteArray("{\"tcp_port\": 70000}") << "tcp_port" << QVariant(70000);
        QTest::newRow("timeout validated") << QByteArray("{\"timeout\": 49}") << "timeout" << QVariant(2000);
    }
    void window_state_from_the_map() {
        QFETCH(QByteArray, stored);
        QFETCH(QString, field);
        QFETCH(QVariant, expected);
        const QJsonObject record = connection_prefs_from_map(object_of(stored)).to_json_object();
        // Comparing as QVariant lets one column hold both text and numbers; an int equals the
        // number JSON returns when their values match.
        QCOMPARE(record.value(field).toVariant(), expected);
    }

    // A value the program cannot use gives way, with one line under the settings category that
    // names what took its place: the nearer bound for the device id, else the default (for
    // baud_index the stored rate's index). The file's other values stay, and a good value loads
    // as written, unlogged.
    void unusable_values_fall_back_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QByteArray>("loaded");
        QTest::addColumn<QByteArray>("also");  // more members of the file
        // One character over the longest host accepted; the row with 255 characters further down
        // loads unchanged.
        const QByteArray long_ip = '"' + QByteArray(256, 'a') + '"';
        QTest::newRow("mode of wrong case") << "mode" << QByteArray("\"TCP\"") << QByteArray("\"rtu_serial\"") << QByteArray();
        QTest::newRow("mode as number") << "mode" << QByteArray("2") << QByteArray("\"rtu_serial\"") << QByteArray();
        QTest::newRow("device id 300") << "device_id" << QByteArray("300") << QByteArray("247") << QByteArray();
        QTest::newRow("device id 248") << "device_id" << QByteArray("248") << QByteArray("247") << QByteArray();
        QTest::newRow("device id 0") << "device_id" << QByteArray("0") << QByteArray("1") << QByteArray();
        QTest::newRow("device id as word") << "device_id" << QByteArray("\"x\"") << QByteArray("1") << QByteArray();
        QTest::newRow("port as switch") << "tcp_port" << QByteArray("true") << QByteArray("23") << QByteArray();
        QTest::newRow("port as word") << "tcp_port" << QByteArray("\"xyz\"") << QByteArray("23") << QByteArray();
        QTest::newRow("baud as list") << "baud" << QByteArray("[9600]") << QByteArray("19200") << QByteArray();
        QTest::newRow("baud_index 14") << "baud_index" << QByteArray("14") << QByteArray("9") << QByteArray();
        QTest::newRow("baud_index 14 with baud 9600")
            << "baud_index" << QByteArray("14") << QByteArray("7") << QByteArray(", \"baud\": 9600");
        QTest::newRow("baud_index as text") << "baud_index" << QByteArray("\"3\"") << QByteArray("9") << QByteArray();
        QTest::newRow("parity_index 6") << "parity_index" << QByteArray("6") << QByteArray("0") << QByteArray();
        // Unlike panel_refresh, where a fraction is cut, an index with a fraction is refused: 2.5
        // gives 0, not 2.
        QTest::newRow("parity_index fraction") << "parity_index" << QByteArray("2.5") << QByteArray("0") << QByteArray();
        QTest::newRow("port name as list") << "com_port" << QByteArray("[1]") << QByteArray("\"\"") << QByteArray();
        QTest::newRow("host as number") << "ip" << QByteArray("12") << QByteArray("\"192.168.0.7\"") << QByteArray();
        QTest::newRow("overlong host") << "ip" << long_ip << QByteArray("\"192.168.0.7\"") << QByteArray();
        QTest::newRow("refresh as word") << "panel_refresh" << QByteArray("\"fast\"") << QByteArray("250") << QByteArray();
        QTest::newRow("good mode") << "mode" << QByteArray("\"socket_telnet\"") << QByteArray("\"socket_telnet\"")
                                   << QByteArray();
        QTest::newRow("good port") << "tcp_port" << QByteArray("65535") << QByteArray("65535") << QByteArray();
        // The link's rate and port are checked where they are used, not replaced here.
        QTest::newRow("port 70000 as stored") << "tcp_port" << QByteArray("70000") << QByteArray("70000") << QByteArray();
        QTest::newRow("port 0 as stored") << "tcp_port" << QByteArray("0") << QByteArray("0") << QByteArray();
        QTest::newRow("negative port as stored") << "tcp_port" << QByteArray("-502") << QByteArray("-502") << QByteArray();
        QTest::newRow("negative baud as stored") << "baud" << QByteArray("-9600") << QByteArray("-9600") << QByteArray();
        QTest::newRow("lowest int baud as stored")
            << "baud" << QByteArray("-2147483648") << QByteArray("-2147483648") << QByteArray();
        QTest::newRow("good rate off the list") << "baud" << QByteArray("250000") << QByteArray("250000") << QByteArray();
        QTest::newRow("good host at full length") << "ip" << '"' + QByteArray(255, 'h') + '"'
                                                  << '"' + QByteArray(255, 'h') + '"' << QByteArray();
        QTest::newRow("good device id") << "device_id" << QByteArray("247") << QByteArray("247") << QByteArray();
        QTest::newRow("good baud_index") << "baud_index" << QByteArray("13") << QByteArray("13")
                                         << QByteArray(", \"baud\": 9600");
        QTest::newRow("good parity_index") << "parity_index" << QByteArray("5") << QByteArray("5") << QByteArray();
    }
    // Each row's key is put into a file that already holds timeout and request_gap_ms, so a row
    // for either of those would write the key twice. Their values, 3000 and 30, differ from the
    // defaults 2000 and 20, which shows that they were kept and not reset.
    void unusable_values_fall_back() {
        QFETCH(QString, key);
        QFETCH(QByteArray, stored);
        QFETCH(QByteArray, loaded);
        QFETCH(QByteArray, also);
        // The extra members follow the value directly, so a non-empty also column has to begin
        // with a comma.
        write_file(get_config_file(),
                   "{\"timeout\": 3000, \"request_gap_ms\": 30, \"" + key.toUtf8() + "\": " + stored + also + "}");
        LogCapture log;
        const QJsonObject prefs = load_user_prefs();
        const QJsonValue expected = object_of("{\"v\": " + loaded + "}").value("v");
        QCOMPARE(prefs.value(key), expected);
        QCOMPARE(prefs.value("timeout"), QJsonValue(3000));
        QCOMPARE(prefs.value("request_gap_ms"), QJsonValue(30));
        const QStringList lines = log.records().filter(QStringLiteral("perlix.settings:"));
        // Equal bytes mark a good value, so such a row must spell both columns the same way. The
        // file lacks most other keys, and the empty list here shows that filling those in is not
        // logged.
        if (stored == loaded) {
            QCOMPARE(lines, QStringList{});
        } else {
            QCOMPARE(lines.size(), 1);
            QVERIFY2(lines[0].contains("Perlix_config.json: " + key + " = "), qPrintable(lines[0]));
            QVERIFY2(lines[0].endsWith(" " + loaded + " used"), qPrintable(lines[0]));
            // The overlong host alone has 256 characters, so the log line has to shorten the value
            // it quotes.
            QVERIFY2(lines[0].size() < 200, qPrintable(lines[0]));
        }
        // What the window opens with, and writes back at close, is the value loaded.
        const ConnectionPrefs record = connection_prefs_from_map(prefs);
        QCOMPARE(record.to_json_object().value(key), expected);
    }

    // The link's rate and port have no range here: a value that is no number says just that,
    // and what is used.
    void a_link_value_that_is_no_number_says_what_is_used() {
        write_file(get_config_file(), R"({"tcp_port": "abc", "baud": "fast"})");
        LogCapture log;
        load_user_prefs();
        // The extra parentheses keep the commas of the list from being read as further arguments
        // of the QCOMPARE macro.
        QCOMPARE(log.records().filter(QStringLiteral("perlix.settings:")),
                 (QStringList{
                     QStringLiteral("perlix.settings:Perlix_config.json: baud = \"fast\" is not a whole number; "
                                    "default 19200 used"),
                     QStringLiteral("perlix.settings:Perlix_config.json: tcp_port = \"abc\" is not a whole number; "
                                    "default 23 used"),
                 }));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(TestPreferences)
#include "test_preferences.moc"
