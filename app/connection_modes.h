#pragma once
// The three kinds of link, their keys and labels, and the one check every set of
// connection settings passes before a link is opened.

#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>
#include <span>

inline const QString MODE_RTU_SERIAL = QStringLiteral("rtu_serial");
inline const QString MODE_MODBUS_TCP = QStringLiteral("modbus_tcp");
inline const QString MODE_SOCKET_TELNET = QStringLiteral("socket_telnet");
inline const QString DEFAULT_CONNECTION_MODE = MODE_RTU_SERIAL;

struct ConnectionModeEntry {
    QString key;
    QString label;  // what the user sees, and the `mode` a panel's attach_client gets
};

// In the order of the Connection Setup dialog's mode list.
inline const QList<ConnectionModeEntry> CONNECTION_MODES = {
    {MODE_RTU_SERIAL, QStringLiteral("Modbus RTU (RS-485)")},
    {MODE_MODBUS_TCP, QStringLiteral("Modbus TCP")},
    {MODE_SOCKET_TELNET, QStringLiteral("Modbus RTU over TCP")},
};

// The mode key in a loose value (trimmed; case matters), else `fallback`. A missing
// value, null, a number or a switch never names a mode.
std::optional<QString> normalize_connection_mode(const QJsonValue& mode,
                                                 const std::optional<QString>& fallback = std::nullopt);
// The label of the mode; an unrecognised or missing mode gives "Modbus RTU (RS-485)".
QString connection_mode_label(const QJsonValue& mode);

// False for an unrecognised value in all four.
bool is_serial_connection_mode(const QJsonValue& mode);
bool is_tcp_connection_mode(const QJsonValue& mode);
bool is_socket_connection_mode(const QJsonValue& mode);
bool is_network_connection_mode(const QJsonValue& mode);  // modbus_tcp or socket_telnet

// The empty text when the settings pass, else the message of the first rule that fails.
// `params` is the connection record (the keys of the preferences) with loose values, as a
// QJsonObject — or anything else, which is refused as "No connection settings found.".
// Reads mode, com_port, baud, ip, tcp_port, device_id and request_gap_ms only.
QString validate_connection_params(const QJsonValue& params, std::span<const int> baud_values);
