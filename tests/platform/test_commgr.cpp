/*
 * Runs ComMgr against port lists handed in as lambdas, so no hardware takes part except in the
 * last test. Each manager gets a lister and a port map, scan() calls them, and the count, name and
 * display getters read the stored result. A scan has to come first, since it fills the list the
 * getters use.
 */
#include "platform/class_ComMgr.h"

#include <QtTest>

#include <stdexcept>

namespace {

// The lambdas capture the lists by value, so they outlive this call. 18 is the longest description
// shown uncut.
ComMgr manager(QList<SerialPortEntry> ports, QStringList port_map = {}) {
    return ComMgr(18, [ports] { return ports; }, [port_map] { return port_map; });
}

}  // namespace

class TestComMgr : public QObject {
    Q_OBJECT
private slots:
    void no_ports() {
        ComMgr com = manager({});
        com.scan();
        QCOMPARE(com.count(), 0);
        QVERIFY(com.list_ports_full_name().isEmpty());
        QVERIFY(com.list_ports_name().isEmpty());
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, com.name(0));
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, com.display(-1));
    }

    void ordering_and_display() {
        ComMgr com = manager(
            {
                {"COM7", "Plain thing"},
                {"COM5", "Standard Serial over Bluetooth link (COM5)"},
                {"COM2", "Serial Port"},
                {"COM3", "USB Serial Port (COM3)"},
                {"COM10", "Serial Port"},
                {"COM1", "Serial Port"},
                {"COM4", "Intel(R) Active Management"},
                {"COM8", "BTH modem"},
            },
            {"COM9", "COM3"});
        com.scan();
        // COM10 stands before COM2 because names compare as text. COM3 is both listed and mapped
        // yet appears once; COM9 is only mapped.
        QCOMPARE(com.list_ports_name(),
                 QStringList({"COM3", "COM5", "COM8", "COM1", "COM10", "COM2", "COM4", "COM7", "COM9"}));
        QCOMPARE(com.list_ports_full_name(),
                 QStringList({"COM3 | USB Serial Port...", "COM5 | Standard Serial...", "COM8 | BTH modem",
                              "COM1 | Serial Port", "COM10 | Serial Port", "COM2 | Serial Port",
                              "COM4 | Intel(R) Active...", "COM7 | Plain thing", "COM9 | Virtual / Unknown"}));
        QCOMPARE(com.count(), 9);
        QCOMPARE(com.name(8), QStringLiteral("COM9"));
    }

    void shortening_data() {
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("shown");
        QTest::newRow("18 characters whole") << "abcdefghijklmnopqr" << "abcdefghijklmnopqr";
        QTest::newRow("19 characters cut") << "abcdefghijklmnopqrs" << "abcdefghijklmno...";
        // Each four-byte sequence is one character but two QString units: 3 + 15 makes 18
        // characters in 21 units, so nothing is cut.
        QTest::newRow("characters, not code units")
            << QString::fromUtf8("\xf0\x9f\x94\x8c\xf0\x9f\x94\x8c\xf0\x9f\x94\x8c""345678901234567")
            << QString::fromUtf8("\xf0\x9f\x94\x8c\xf0\x9f\x94\x8c\xf0\x9f\x94\x8c""345678901234567");
    }
    void shortening() {
        QFETCH(QString, description);
        ComMgr com = manager({{"/dev/ttyUSB0", description}});
        com.scan();
        QTEST(com.display(0).section(" | ", 1), "shown");
    }

    void rescan_replaces_the_list_and_failures_keep_it() {
        QList<SerialPortEntry> ports{{"/dev/ttyS0", "n/a"}, {"/dev/ttyUSB0", "FT232R USB UART"}};
        bool fail = false;
        // Capturing by reference lets the test change what the next scan sees.
        ComMgr com(18, [&] {
            if (fail)
                throw std::runtime_error("enumeration failed");
            return ports;
        }, [] { return QStringList(); });
        com.scan();
        QCOMPARE(com.list_ports_name(), QStringList({"/dev/ttyUSB0", "/dev/ttyS0"}));
        // Drops /dev/ttyUSB0, the last in source order, though the manager lists it first.
        ports.removeLast();
        com.scan();
        QCOMPARE(com.list_ports_name(), QStringList({"/dev/ttyS0"}));
        fail = true;
        // The exception passes through scan() and the earlier list stays.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, com.scan());
        QCOMPARE(com.list_ports_name(), QStringList({"/dev/ttyS0"}));
    }

    void system_ports_are_device_paths() {
        // With no ports present the loop checks nothing and passes.
        for (const SerialPortEntry& port : ComMgr::system_serial_ports())
            QVERIFY2(port.name.startsWith(u'/'), qPrintable(port.name));
        QVERIFY(ComMgr::system_serial_port_map().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestComMgr)
#include "test_commgr.moc"
