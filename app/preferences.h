#pragma once
// The one remembered set of connection settings, kept in Perlix_config.json in the
// user's configuration folder beside the log file.

#include "app/connection_modes.h"
#include "panels/common/framework/theme.h"
#include "platform/config_folder.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

// The stored record, with panel_refresh, timeout, request_gap_ms and keep_panel_connected
// validated and converted (defaults where missing, unconvertible or out of range). Every
// stored value the program cannot use is replaced, with one line under the settings category:
// device_id by the nearer bound of 1..247 (1 when it is no number); mode and parity_index by
// their default; com_port and ip by theirs when they are no text (or an overlong one), baud
// and tcp_port when they are no whole number; baud_index by the index of baud, else 9. A
// rate or port out of range stays as stored, for its users to check. Every other key as
// stored. An empty object when there is no file, or the file cannot be read,
// is not JSON or does not hold an object ("Error loading prefs: ..." on the console); such
// a file is left as it is. When only the older "perlix_config.json" exists it is read, and
// the validated record is written at once under the new name; the older file stays.
QJsonObject load_user_prefs();

// Replaces "Perlix_config.json" with the record: the 12 keys of PREF_KEYS first, in that
// order, any other key after them. Prints "Saved prefs to: <path>" or
// "Error saving prefs: <error>" on the console; true when the file was written.
bool save_user_prefs(const QJsonObject& prefs);

// The keys of the connection record, in the order they are written.
extern const QStringList PREF_KEYS;

// Ranges and defaults of the record.
inline constexpr int DEVICE_ID_MIN = 1;
inline constexpr int DEVICE_ID_MAX = 247;
inline constexpr int PANEL_REFRESH_DEFAULT_MS = 250;
inline constexpr int PANEL_REFRESH_MAX_MS = 120000;
inline constexpr int TIMEOUT_DEFAULT_MS = 2000;
inline constexpr int TIMEOUT_MIN_MS = 50;
inline constexpr int TIMEOUT_MAX_MS = 30000;
inline constexpr int REQUEST_GAP_DEFAULT_MS = 20;
inline constexpr int REQUEST_GAP_MAX_MS = 10000;

// The main window's connection state and its record of the last settings, derived from
// the loaded map: com_port, baud, ip and tcp_port are the stored values converted to their
// type, the loader having put a default in place of any it could not use; a rate or port
// out of range is kept, and quick connect's validation refuses it. A rate or port that its
// whole number does not hold as the file wrote it is kept as read beside it, and written
// back so while the number is unchanged: the file keeps it until a dialog is accepted.
struct ConnectionPrefs {
    QString mode = DEFAULT_CONNECTION_MODE;  // always one of the three mode keys
    int device_id = 1;                            // 1..247
    QString com_port;
    int baud = 19200;
    QString ip = QStringLiteral("192.168.0.7");
    int tcp_port = 23;
    int panel_refresh = PANEL_REFRESH_DEFAULT_MS;
    int timeout = TIMEOUT_DEFAULT_MS;
    int request_gap_ms = REQUEST_GAP_DEFAULT_MS;
    bool keep_panel_connected = false;
    int baud_index = DEFAULT_BAUD_INDEX;      // 0..13, into BAUD_VALUES
    int parity_index = DEFAULT_PARITY_INDEX;  // 0..5, into PARITY_MODES
    // baud and tcp_port as read, where their number above is not how the file wrote them (a
    // fraction, a text, beyond 32 bits); undefined otherwise.
    QJsonValue baud_as_read{QJsonValue::Undefined};
    QJsonValue tcp_port_as_read{QJsonValue::Undefined};

    // The 12 keys; save_user_prefs writes them in PREF_KEYS order.
    QJsonObject to_json_object() const;
    bool operator==(const ConnectionPrefs&) const = default;
};

// Builds the record from load_user_prefs()'s map: mode trimmed when it is a mode key, else
// "rtu_serial"; baud_index when it is a whole number 0..13, else the index of baud in
// BAUD_VALUES, else 9; parity_index when it is 0..5, else 0; device_id clamped.
ConnectionPrefs connection_prefs_from_map(const QJsonObject& prefs);

// A device id from a loose value: one that does not convert counts as 1, one outside
// 1..247 is brought to the nearer bound.
int clamp_device_id(const QJsonValue& value);
