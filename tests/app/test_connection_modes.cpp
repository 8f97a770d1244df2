/*
 * Tests how a connection mode is recognised and labelled, and which message a connection record
 * gets when it is refused. The mode tests feed raw JSON values, including absent ones and numbers,
 * to the helpers. The validation rows start from a record that is valid in each mode and spoil one
 * thing in it, so the message can be traced to that change.
 */
#include "app/connection_modes.h"
#include "panels/common/framework/theme.h"

#include <QJsonDocument>
#include <QtTest>

namespace {

// Compared whole with what validate_connection_params() returns, so a changed word there must be
// changed here too.
const QString PORT_MSG = QStringLiteral("Please select a valid COM port or switch to a network mode (TCP/RTU over TCP).");
const QString BAUD_MSG = QStringLiteral("Please select a valid baudrate from the list.");
const QString NO_IP_MSG = QStringLiteral("Please enter a valid IP address.");
const QString ADDRESS_MSG = QStringLiteral("Please enter a valid IPv4, IPv6 address, or hostname.");
const QString TCP_PORT_MSG = QStringLiteral("Please enter a valid port.");
const QString MODE_MSG = QStringLiteral("Please select a valid connection mode.");
const QString DEVICE_MSG = QStringLiteral("Please enter a valid device ID.");
const QString GAP_MSG = QStringLiteral("Please enter a valid request gap (ms).");

// A valid record of the mode with the given members replaced and the named keys removed.
QJsonObject record(const QString& mode, const QByteArray& changes, const QStringList& removed = {}) {
    // Holds good values for serial and network modes alike, so a row needs to name only what it
    // changes.
    QJsonObject r{{"mode", mode},     {"com_port", "/dev/ttyUSB0"}, {"baud", 19200},
                  {"ip", "192.168.0.7"}, {"tcp_port", 502},         {"device_id", 1},
                  {"request_gap_ms", 20}};
    // `changes` is the inside of a JSON object: "baud": 9601 becomes {"baud": 9601}. Malformed
    // text parses to an empty object and leaves the record valid without any warning, so check the
    // quoting of a new row.
    const QJsonObject extra = QJsonDocument::fromJson("{" + changes + "}").object();
    for (auto it = extra.begin(); it != extra.end(); ++it)
        r.insert(it.key(), it.value());
    // Removal comes last, so a key that is both changed and removed ends up absent.
    for (const QString& key : removed)
        r.remove(key);
    return r;
}

}  // namespace

class TestConnectionModes : public QObject {
    Q_OBJECT
private slots:
    // In these rows, network is true exactly when tcp or socket is.
    void mode_helpers_data() {
        QTest::addColumn<QJsonValue>("mode");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("serial");
        QTest::addColumn<bool>("tcp");
        QTest::addColumn<bool>("socket");
        QTest::addColumn<bool>("network");
        QTest::newRow("serial") << QJsonValue("rtu_serial") << "Modbus RTU (RS-485)" << true << false << false << false;
        QTest::newRow("tcp with blanks") << QJsonValue(" modbus_tcp ") << "Modbus TCP" << false << true << false << true;
        QTest::newRow("socket") << QJsonValue("socket_telnet") << "Modbus RTU over TCP" << false << false << true << true;
        // An unknown mode still gets the serial label, yet is_serial_connection_mode() says no.
        // The label therefore cannot be used to tell the mode.
        QTest::newRow("wrong case") << QJsonValue("RTU_SERIAL") << "Modbus RTU (RS-485)" << false << false << false << false;
        QTest::newRow("other text") << QJsonValue("tcp") << "Modbus RTU (RS-485)" << false << false << false << false;
        // Undefined is what QJsonObject::value() returns for a key that is absent.
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << "Modbus RTU (RS-485)" << false << false << false
                                 << false;
        QTest::newRow("number") << QJsonValue(0) << "Modbus RTU (RS-485)" << false << false << false << false;
    }
    void mode_helpers() {
        QFETCH(QJsonValue, mode);
        QFETCH(QString, label);
        QCOMPARE(connection_mode_label(mode), label);
        QTEST(is_serial_connection_mode(mode), "serial");
        QTEST(is_tcp_connection_mode(mode), "tcp");
        QTEST(is_socket_connection_mode(mode), "socket");
        QTEST(is_network_connection_mode(mode), "network");
    }

    void normalize_keeps_the_fallback() {
        // Without a fallback an unknown mode gives no value at all, so the caller can tell it from
        // a real one.
        QCOMPARE(normalize_connection_mode(QJsonValue("x")), std::nullopt);
        QCOMPARE(normalize_connection_mode(QJsonValue("x"), QStringLiteral("modbus_tcp")), QStringLiteral("modbus_tcp"));
        // Blanks around a known mode are dropped and the bare key comes back.
        QCOMPARE(normalize_connection_mode(QJsonValue(" socket_telnet")), QStringLiteral("socket_telnet"));
        QCOMPARE(CONNECTION_MODES.size(), 3);
        // Adding a mode, or moving this one from third place, fails here.
        QCOMPARE(CONNECTION_MODES.at(2).key, MODE_SOCKET_TELNET);
    }

    // An empty message means that the record is accepted.
    void validation_data() {
        QTest::addColumn<QJsonValue>("params");
        QTest::addColumn<QString>("message");
        const QString serial = MODE_RTU_SERIAL, tcp = MODE_MODBUS_TCP, socket = MODE_SOCKET_TELNET;
        QTest::newRow("not a record") << QJsonValue(QJsonArray{1}) << "No connection settings found.";
        // An empty record is reported as having no settings, whereas one that lacks only its mode
        // gets the mode message.
        QTest::newRow("empty record") << QJsonValue(QJsonObject{}) << "No connection settings found.";
        QTest::newRow("valid serial") << QJsonValue(record(serial, "")) << "";
        QTest::newRow("valid tcp") << QJsonValue(record(tcp, "")) << "";
        QTest::newRow("mode missing") << QJsonValue(record(serial, "", {"mode"})) << MODE_MSG;
        QTest::newRow("mode tcp") << QJsonValue(record("tcp", "")) << MODE_MSG;
        QTest::newRow("mode upper case") << QJsonValue(record("RTU_SERIAL", "")) << MODE_MSG;
        QTest::newRow("mode with blanks") << QJsonValue(record(" modbus_tcp ", "")) << "";
        // "No port" is a text like any other to JSON, but it names no port and is refused like a
        // blank one.
        QTest::newRow("No port") << QJsonValue(record(serial, "\"com_port\": \"No port\"")) << PORT_MSG;
        QTest::newRow("blank port") << QJsonValue(record(serial, "\"com_port\": \"   \"")) << PORT_MSG;
        QTest::newRow("null port") << QJsonValue(record(serial, "\"com_port\": null")) << PORT_MSG;
        QTest::newRow("baud 9601") << QJsonValue(record(serial, "\"baud\": 9601")) << BAUD_MSG;
        // As text a rate must be written as a whole number, so "19200.0" fails. The JSON number
        // 19200.0 two rows down equals 19200 and passes.
        QTest::newRow("baud text with fraction") << QJsonValue(record(serial, "\"baud\": \"19200.0\"")) << BAUD_MSG;
        QTest::newRow("baud as text") << QJsonValue(record(serial, "\"baud\": \"9600\"")) << "";
        QTest::newRow("baud as fraction number") << QJsonValue(record(serial, "\"baud\": 19200.0")) << "";
        QTest::newRow("ipv6") << QJsonValue(record(tcp, "\"ip\": \"::1\"")) << "";
        QTest::newRow("host name") << QJsonValue(record(socket, "\"ip\": \"plc-01.local\"")) << "";
        // 300 is too large for an IPv4 part, but digits and dots also make a host name, so the
        // address is accepted as one.
        QTest::newRow("bad ipv4 as host name") << QJsonValue(record(tcp, "\"ip\": \"300.1.1.1\"")) << "";
        // The doubled backslash leaves the escape for the JSON parser, which turns it into one
        // non-ASCII letter.
        QTest::newRow("unicode host name") << QJsonValue(record(tcp, "\"ip\": \"stra\\u00dfe-1\"")) << "";
        // A blank address counts as none and gets its own message, different from the one for a
        // malformed address.
        QTest::newRow("empty ip") << QJsonValue(record(tcp, "\"ip\": \" \"")) << NO_IP_MSG;
        QTest::newRow("blank in host") << QJsonValue(record(tcp, "\"ip\": \"plc 01\"")) << ADDRESS_MSG;
        QTest::newRow("underscore in host") << QJsonValue(record(tcp, "\"ip\": \"plc_01\"")) << ADDRESS_MSG;
        QTest::newRow("tcp port 0") << QJsonValue(record(tcp, "\"tcp_port\": 0")) << TCP_PORT_MSG;
        QTest::newRow("tcp port 70000") << QJsonValue(record(socket, "\"tcp_port\": 70000")) << TCP_PORT_MSG;
        // The serial port is not looked at in a network mode, so an empty one does no harm.
        QTest::newRow("port ignored in network mode") << QJsonValue(record(tcp, "\"com_port\": \"\"")) << "";
        // Both the port and the device ID are wrong here; the port is checked first and only its
        // message is returned.
        QTest::newRow("first rule wins")
            << QJsonValue(record(serial, "\"com_port\": \"\", \"device_id\": 0")) << PORT_MSG;
        // Modbus gives single devices the addresses 1 to 247, so 248 and 0 are both refused.
        QTest::newRow("device id 248") << QJsonValue(record(serial, "\"device_id\": 248")) << DEVICE_MSG;
        QTest::newRow("device id 0") << QJsonValue(record(tcp, "\"device_id\": 0")) << DEVICE_MSG;
        QTest::newRow("gap 10001") << QJsonValue(record(serial, "\"request_gap_ms\": 10001")) << GAP_MSG;
        QTest::newRow("gap -1") << QJsonValue(record(serial, "\"request_gap_ms\": -1")) << GAP_MSG;
        // A gap that is missing or unreadable passes, unlike one out of range. The counters fall
        // back to 20 ms for such a record, as test_counting_client.cpp expects.
        QTest::newRow("gap missing") << QJsonValue(record(serial, "", {"request_gap_ms"})) << "";
        QTest::newRow("gap not a number") << QJsonValue(record(serial, "\"request_gap_ms\": \"abc\"")) << "";
        QTest::newRow("other keys ignored")
            << QJsonValue(record(serial, "\"timeout\": 0, \"panel_refresh\": -5")) << "";
    }
    void validation() {
        QFETCH(QJsonValue, params);
        QFETCH(QString, message);
        QCOMPARE(validate_connection_params(params, BAUD_VALUES), message);
    }
};

// No widget is created, so the application object without a GUI is enough and no display is
// needed.
QTEST_GUILESS_MAIN(TestConnectionModes)
#include "test_connection_modes.moc"
