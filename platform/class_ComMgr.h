#pragma once
// The machine's serial ports for the connection dialogs, ordered USB adapters first, with a
// short display text each and the port names in the same order.

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

struct SerialPortEntry {
    QString name;         // what the port is opened by: /dev/ttyUSB0 here, COM3 on Windows
    QString description;  // the system's description, or "Virtual / Unknown"
};

class ComMgr {
public:
    // The ports the system enumerates. May throw; scan() then passes the failure on.
    using PortSource = std::function<QList<SerialPortEntry>()>;
    // Port names from the system's serial-port map, added where the enumeration missed them.
    using PortMapSource = std::function<QStringList()>;

    explicit ComMgr(int desc_len = 18, PortSource ports = system_serial_ports,
                    PortMapSource port_map = system_serial_port_map);

    // Rebuilds the list. When the enumeration fails, the previous list stays and the failure
    // reaches the caller.
    void scan();
    int count() const;
    // "<name> | <shortened description>". Throws std::out_of_range outside 0..count()-1.
    QString display(int index) const;
    // Throws std::out_of_range outside 0..count()-1.
    QString name(int index) const;
    QStringList list_ports_full_name() const;
    QStringList list_ports_name() const;

    // QSerialPortInfo's ports, named by their device path.
    static QList<SerialPortEntry> system_serial_ports();
    // Windows: the values of HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM. Elsewhere: none.
    static QStringList system_serial_port_map();

private:
    static int _priority(const QString& description);
    QString _shorten(const QString& description) const;
    const SerialPortEntry& entry(int index) const;

    int _desc_len;
    PortSource _ports;
    PortMapSource _port_map;
    QList<SerialPortEntry> _entries;
};
