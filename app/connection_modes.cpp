/*
 * Recognises connection modes in loose values and checks a connection record before it is used.
 * The label lookup, the mode tests and the validation all rest on normalize_connection_mode, so
 * they agree on what names a mode. Validation picks its branch by mode, checks the fields of that
 * kind of link, then the device ID and request gap that both kinds share, and returns at the first
 * rule that fails.
 */
#include "app/connection_modes.h"

#include "app/preferences.h"
#include "platform/json_io.h"

#include <QHostAddress>
#include <QJsonObject>

#include <algorithm>

std::optional<QString> normalize_connection_mode(const QJsonValue& mode, const std::optional<QString>& fallback) {
    // A value that is not a string becomes empty text, which equals none of the keys and so ends
    // at the fallback.
    const QString text = mode.isString() ? mode.toString().trimmed() : QString();
    for (const ConnectionModeEntry& entry : CONNECTION_MODES) {
        if (entry.key == text)
            return entry.key;
    }
    return fallback;
}

QString connection_mode_label(const QJsonValue& mode) {
    // The fallback is given here, so the optional always holds a value and can be dereferenced.
    const QString key = *normalize_connection_mode(mode, DEFAULT_CONNECTION_MODE);
    for (const ConnectionModeEntry& entry : CONNECTION_MODES) {
        if (entry.key == key)
            return entry.label;
    }
    return CONNECTION_MODES.front().label;
}

// An empty optional equals no string, so an unrecognised mode gives false without a check of its
// own.
bool is_serial_connection_mode(const QJsonValue& mode) { return normalize_connection_mode(mode) == MODE_RTU_SERIAL; }

bool is_tcp_connection_mode(const QJsonValue& mode) { return normalize_connection_mode(mode) == MODE_MODBUS_TCP; }

bool is_socket_connection_mode(const QJsonValue& mode) {
    return normalize_connection_mode(mode) == MODE_SOCKET_TELNET;
}

bool is_network_connection_mode(const QJsonValue& mode) {
    return is_tcp_connection_mode(mode) || is_socket_connection_mode(mode);
}

namespace {

// Works on whole code points, since a letter stored as a surrogate pair would fail if its halves
// were tested singly. Empty text passes, so the caller must rule it out first.
bool is_host_name(const QString& text) {
    const QList<uint> code_points = text.toUcs4();
    return std::all_of(code_points.begin(), code_points.end(), [](uint cp) {
        return cp == u'.' || cp == u'-' || QChar::isLetterOrNumber(static_cast<char32_t>(cp));
    });
}

// The fallback decides what a missing value means: one outside the range makes the field required.
bool in_range(std::optional<qint64> value, qint64 fallback, qint64 min, qint64 max) {
    const qint64 n = value.value_or(fallback);
    return n >= min && n <= max;
}

}  // namespace

QString validate_connection_params(const QJsonValue& params, std::span<const int> baud_values) {
    if (!params.isObject() || params.toObject().isEmpty())
        return QStringLiteral("No connection settings found.");
    const QJsonObject p = params.toObject();
    const QJsonValue mode = p.value(QStringLiteral("mode"));

    if (is_serial_connection_mode(mode)) {
        const QString port = coerce_text(p.value(QStringLiteral("com_port"))).trimmed();
        if (port.isEmpty() || port == u"No port")
            return QStringLiteral("Please select a valid COM port or switch to a network mode (TCP/RTU over TCP).");
        // Kept as qint64 for the comparison with the list: narrowed to int, a huge number could
        // wrap onto a listed rate.
        const qint64 baud = coerce_int(p.value(QStringLiteral("baud"))).value_or(0);
        if (std::find(baud_values.begin(), baud_values.end(), baud) == baud_values.end())
            return QStringLiteral("Please select a valid baudrate from the list.");
    } else if (is_network_connection_mode(mode)) {
        const QString address = coerce_text(p.value(QStringLiteral("ip"))).trimmed();
        if (address.isEmpty())
            return QStringLiteral("Please enter a valid IP address.");
        // The name test matters only for text that does not parse as an address; it looks at
        // characters and resolves nothing.
        if (QHostAddress(address).isNull() && !is_host_name(address))
            return QStringLiteral("Please enter a valid IPv4, IPv6 address, or hostname.");
        // A missing port counts as 0, which lies below 1 and is refused.
        if (!in_range(coerce_int(p.value(QStringLiteral("tcp_port"))), 0, 1, 65535))
            return QStringLiteral("Please enter a valid port.");
    } else {
        // A missing mode ends here too: the tests above pass no fallback, unlike
        // connection_mode_label, which would take it for the default.
        return QStringLiteral("Please select a valid connection mode.");
    }

    if (!in_range(coerce_int(p.value(QStringLiteral("device_id"))), 0, DEVICE_ID_MIN, DEVICE_ID_MAX))
        return QStringLiteral("Please enter a valid device ID.");
    if (!in_range(coerce_int(p.value(QStringLiteral("request_gap_ms"))), REQUEST_GAP_DEFAULT_MS, 0,
                  REQUEST_GAP_MAX_MS))
        return QStringLiteral("Please enter a valid request gap (ms).");
    return QString();
}
