/*
 * Merges the ports from two injected sources into one sorted list, _entries, and answers index and
 * list queries from it. scan() is the one place that fills the list, so before the first scan()
 * count() is 0 and any index throws. The index and list methods read the same order, so an index
 * means the same port in all of them until the next scan().
 */
#include "platform/class_ComMgr.h"

#include <QMap>
#include <QSerialPortInfo>

#include <algorithm>
#include <stdexcept>
#include <tuple>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

ComMgr::ComMgr(int desc_len, PortSource ports, PortMapSource port_map)
    : _desc_len(desc_len), _ports(std::move(ports)), _port_map(std::move(port_map)) {}

void ComMgr::scan() {
    QMap<QString, QString> found;  // a later port of the same name replaces an earlier one
    for (const SerialPortEntry& port : _ports())
        found.insert(port.name, port.description);
    // An empty port_map function is allowed and means no second source. A name from the map is
    // added only when absent, so the placeholder does not overwrite a real description.
    if (_port_map) {
        for (const QString& name : _port_map()) {
            if (!found.contains(name))
                found.insert(name, QStringLiteral("Virtual / Unknown"));
        }
    }

    QList<SerialPortEntry> sorted;
    for (auto it = found.cbegin(); it != found.cend(); ++it)
        sorted.append({it.key(), it.value()});
    // QString's < compares code units, so COM10 sorts before COM2 within one priority.
    std::sort(sorted.begin(), sorted.end(), [](const SerialPortEntry& a, const SerialPortEntry& b) {
        return std::make_tuple(_priority(a.description), a.name) < std::make_tuple(_priority(b.description), b.name);
    });
    // Assigned last, so a source that throws leaves the previous list whole.
    _entries = std::move(sorted);
}

int ComMgr::count() const { return static_cast<int>(_entries.size()); }

// The reference points into _entries and ends with the next scan(); the public methods hand out
// copies.
const SerialPortEntry& ComMgr::entry(int index) const {
    if (index < 0 || index >= count())
        throw std::out_of_range("serial port index out of range");
    return _entries[index];
}

QString ComMgr::display(int index) const {
    const SerialPortEntry& e = entry(index);
    return e.name + QStringLiteral(" | ") + _shorten(e.description);
}

QString ComMgr::name(int index) const { return entry(index).name; }

QStringList ComMgr::list_ports_full_name() const {
    QStringList out;
    for (int i = 0; i < count(); ++i)
        out.append(display(i));
    return out;
}

QStringList ComMgr::list_ports_name() const {
    QStringList out;
    for (const SerialPortEntry& e : _entries)
        out.append(e.name);
    return out;
}

int ComMgr::_priority(const QString& description) {
    const QString d = description.toLower();
    // The order of the tests decides: "USB Serial Port" holds both "usb" and "serial" and gets 0,
    // while "n/a" matches none and gets 3.
    if (d.contains(u"usb"))
        return 0;
    if (d.contains(u"bluetooth") || d.contains(u"bth"))
        return 1;
    if (d.contains(u"intel") || d.contains(u"system") || d.contains(u"serial"))
        return 2;
    return 3;
}

QString ComMgr::_shorten(const QString& description) const {
    // Lengths in characters, so a character beyond the BMP counts once.
    const QList<uint> chars = description.toUcs4();
    if (chars.size() <= _desc_len)
        return description;
    // Three places go to the dots: with a limit of 18, a text of 20 characters keeps 15. A limit
    // below 3 keeps none and still yields "...".
    const QList<uint> head = chars.first(std::max(0, _desc_len - 3));
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(head.constData()), head.size()) + QStringLiteral("...");
}

QList<SerialPortEntry> ComMgr::system_serial_ports() {
    QList<SerialPortEntry> out;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        const QString description = info.description().isEmpty() ? QStringLiteral("n/a") : info.description();
        out.append({info.systemLocation(), description});
    }
    return out;
}

QStringList ComMgr::system_serial_port_map() {
    QStringList names;
#ifdef Q_OS_WIN
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    for (DWORD index = 0;; ++index) {
        wchar_t value_name[256];
        // RegEnumValueW overwrites both lengths with the actual ones, so they are set afresh on
        // each pass.
        DWORD name_len = 256;
        wchar_t data[256];
        DWORD data_size = sizeof(data);
        DWORD type = 0;
        if (RegEnumValueW(key, index, value_name, &name_len, nullptr, &type, reinterpret_cast<BYTE*>(data),
                          &data_size) != ERROR_SUCCESS)
            break;
        // The stored size counts the closing NUL: "COM3" takes 10 bytes, which is 5 wide
        // characters, and section() keeps what stands before the first NUL.
        if (type == REG_SZ)
            names.append(QString::fromWCharArray(data, static_cast<qsizetype>(data_size / sizeof(wchar_t)))
                             .section(QChar(u'\0'), 0, 0));
    }
    RegCloseKey(key);
#endif
    return names;
}
