#include "app/preferences.h"

#include "app/app_support.h"
#include "app/connection_modes.h"
#include "panels/common/framework/theme.h"
#include "platform/config_folder.h"
#include "platform/json_io.h"
#include "platform/settings_check.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <limits>

const QStringList PREF_KEYS = {
    QStringLiteral("mode"),          QStringLiteral("device_id"),      QStringLiteral("com_port"),
    QStringLiteral("baud"),          QStringLiteral("ip"),             QStringLiteral("tcp_port"),
    QStringLiteral("panel_refresh"), QStringLiteral("timeout"),        QStringLiteral("request_gap_ms"),
    QStringLiteral("keep_panel_connected"), QStringLiteral("baud_index"), QStringLiteral("parity_index"),
};

namespace {

const QString OLDER_CONFIG_NAME = QStringLiteral("perlix_config.json");

// The stored value when it converts and lies within min..max, else the fallback.
int int_in_range(const QJsonValue& value, int min, int max, int fallback) {
    const std::optional<qint64> n = coerce_int(value);
    return (n && *n >= min && *n <= max) ? static_cast<int>(*n) : fallback;
}

// A value that is already a whole JSON number within min..max; texts and fractions are not.
std::optional<int> whole_number_in_range(const QJsonValue& value, int min, int max) {
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    if (d < min || d > max || std::trunc(d) != d)
        return std::nullopt;
    return static_cast<int>(d);
}

// A stored number as it is (checked where it is used), or the fallback when it is no number.
int int_or_default(const QJsonValue& value, int fallback) {
    const qint64 n = coerce_int(value).value_or(fallback);
    return static_cast<int>(std::clamp<qint64>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The stored number where `converted`, what it reads as, is not how the file wrote it (a
// fraction, a text, a number beyond 32 bits); nothing where it is, or where it is no number.
QJsonValue as_read_beside(const QJsonValue& stored, int converted) {
    return coerce_int(stored) && stored != QJsonValue(converted) ? stored : QJsonValue(QJsonValue::Undefined);
}

// What the record writes: the value as read while `value` is still the number it reads as.
QJsonValue as_read_or(const QJsonValue& as_read, int value) {
    return coerce_int(as_read) && int_or_default(as_read, value) == value ? as_read : QJsonValue(value);
}

void validate_loaded(QJsonObject& prefs) {
    prefs.insert(QStringLiteral("panel_refresh"),
                 int_in_range(prefs.value(QStringLiteral("panel_refresh")), 0, PANEL_REFRESH_MAX_MS,
                              PANEL_REFRESH_DEFAULT_MS));
    prefs.insert(QStringLiteral("timeout"), int_in_range(prefs.value(QStringLiteral("timeout")), TIMEOUT_MIN_MS,
                                                         TIMEOUT_MAX_MS, TIMEOUT_DEFAULT_MS));
    prefs.insert(QStringLiteral("request_gap_ms"),
                 int_in_range(prefs.value(QStringLiteral("request_gap_ms")), 0, REQUEST_GAP_MAX_MS,
                              REQUEST_GAP_DEFAULT_MS));
    prefs.insert(QStringLiteral("keep_panel_connected"),
                 coerce_bool(prefs.value(QStringLiteral("keep_panel_connected"))));
}

// baud's index in BAUD_VALUES when it is one of the rates, else the default index.
int index_of_baud(const QJsonValue& baud) {
    const std::optional<qint64> rate = coerce_int(baud);
    const auto* found = rate ? std::find(BAUD_VALUES.begin(), BAUD_VALUES.end(), *rate) : BAUD_VALUES.end();
    return found != BAUD_VALUES.end() ? static_cast<int>(found - BAUD_VALUES.begin()) : DEFAULT_BAUD_INDEX;
}

constexpr int LAST_BAUD_INDEX = static_cast<int>(BAUD_VALUES.size()) - 1;
constexpr int LAST_PARITY_INDEX = static_cast<int>(PARITY_MODES.size()) - 1;

// What the file holds that the program cannot use gives way, with a log line: to the nearer
// bound for the device id, to the default or the stored rate's index for the rest. baud and
// tcp_port give way only when they are no whole number, whatever its size.
void check_loaded(QJsonObject& prefs) {
    SettingsCheck check(prefs, QStringLiteral("Perlix_config.json"));
    const ConnectionPrefs defaults;
    const QString mode = QStringLiteral("mode");
    if (prefs.contains(mode) && !normalize_connection_mode(prefs.value(mode))) {
        QStringList keys;
        for (const ConnectionModeEntry& entry : CONNECTION_MODES)
            keys << entry.key;
        check.replace(mode, QStringLiteral("one of ") + keys.join(QStringLiteral(", ")), defaults.mode);
    }
    check.clamped_number(QStringLiteral("device_id"), DEVICE_ID_MIN, DEVICE_ID_MAX, defaults.device_id);
    // The link's own values stay as stored while they are of their kind: quick connect's
    // validation refuses a rate or port out of range, and the dialog shows what it can.
    check.text(QStringLiteral("com_port"), defaults.com_port);
    check.whole_number(QStringLiteral("baud"), defaults.baud);
    check.text(QStringLiteral("ip"), defaults.ip);
    check.whole_number(QStringLiteral("tcp_port"), defaults.tcp_port);
    check.whole_number(QStringLiteral("panel_refresh"), 0, PANEL_REFRESH_MAX_MS, defaults.panel_refresh);
    check.whole_number(QStringLiteral("timeout"), TIMEOUT_MIN_MS, TIMEOUT_MAX_MS, defaults.timeout);
    check.whole_number(QStringLiteral("request_gap_ms"), 0, REQUEST_GAP_MAX_MS, defaults.request_gap_ms);
    const QString baud_index = QStringLiteral("baud_index");
    if (prefs.contains(baud_index) && !whole_number_in_range(prefs.value(baud_index), 0, LAST_BAUD_INDEX)) {
        const QString baud = QStringLiteral("baud");
        const int index = index_of_baud(prefs.value(baud));
        const bool from_baud = prefs.contains(baud) && BAUD_VALUES[std::size_t(index)] == coerce_int(prefs.value(baud));
        check.replace(baud_index, QStringLiteral("a whole number in 0..%1").arg(LAST_BAUD_INDEX), index,
                      from_baud ? QStringLiteral("the index of the stored baud,") : QStringLiteral("default"));
    }
    const QString parity_index = QStringLiteral("parity_index");
    if (prefs.contains(parity_index) && !whole_number_in_range(prefs.value(parity_index), 0, LAST_PARITY_INDEX))
        check.replace(parity_index, QStringLiteral("a whole number in 0..%1").arg(LAST_PARITY_INDEX),
                      defaults.parity_index);
}

}  // namespace

QJsonObject load_user_prefs() {
    const QString path = get_config_file();
    QString source = path;
    bool from_older_file = false;
    if (!QFileInfo::exists(path)) {
        // On a file system that ignores case the two names are one file and this never applies.
        const QString older = QFileInfo(path).absolutePath() + u'/' + OLDER_CONFIG_NAME;
        if (QFileInfo::exists(older)) {
            source = older;
            from_older_file = true;
        }
    }
    QString error;
    std::optional<QJsonObject> loaded = read_settings_file(source, &error);
    if (!loaded) {
        if (!error.isEmpty())
            console_line(QStringLiteral("Error loading prefs: ") + error);
        return {};
    }
    QJsonObject prefs = *loaded;
    check_loaded(prefs);
    validate_loaded(prefs);
    if (from_older_file)
        save_user_prefs(prefs);
    return prefs;
}

bool save_user_prefs(const QJsonObject& prefs) {
    const QString path = get_config_file();
    QString error;
    if (!write_json_file(path, prefs, PREF_KEYS, &error)) {
        console_line(QStringLiteral("Error saving prefs: ") + error);
        return false;
    }
    console_line(QStringLiteral("Saved prefs to: ") + path);
    return true;
}

QJsonObject ConnectionPrefs::to_json_object() const {
    return QJsonObject{
        {QStringLiteral("mode"), mode},
        {QStringLiteral("device_id"), device_id},
        {QStringLiteral("com_port"), com_port},
        {QStringLiteral("baud"), as_read_or(baud_as_read, baud)},
        {QStringLiteral("ip"), ip},
        {QStringLiteral("tcp_port"), as_read_or(tcp_port_as_read, tcp_port)},
        {QStringLiteral("panel_refresh"), panel_refresh},
        {QStringLiteral("timeout"), timeout},
        {QStringLiteral("request_gap_ms"), request_gap_ms},
        {QStringLiteral("keep_panel_connected"), keep_panel_connected},
        {QStringLiteral("baud_index"), baud_index},
        {QStringLiteral("parity_index"), parity_index},
    };
}

int clamp_device_id(const QJsonValue& value) {
    return static_cast<int>(std::clamp<qint64>(coerce_int(value).value_or(1), DEVICE_ID_MIN, DEVICE_ID_MAX));
}

ConnectionPrefs connection_prefs_from_map(const QJsonObject& prefs) {
    QJsonObject checked = prefs;
    validate_loaded(checked);

    ConnectionPrefs out;
    out.mode = *normalize_connection_mode(prefs.value(QStringLiteral("mode")), DEFAULT_CONNECTION_MODE);
    out.device_id = clamp_device_id(prefs.value(QStringLiteral("device_id")));
    out.com_port = coerce_text(prefs.value(QStringLiteral("com_port")));
    out.baud = int_or_default(prefs.value(QStringLiteral("baud")), out.baud);
    out.baud_as_read = as_read_beside(prefs.value(QStringLiteral("baud")), out.baud);
    if (prefs.contains(QStringLiteral("ip")))
        out.ip = coerce_text(prefs.value(QStringLiteral("ip")));
    out.tcp_port = int_or_default(prefs.value(QStringLiteral("tcp_port")), out.tcp_port);
    out.tcp_port_as_read = as_read_beside(prefs.value(QStringLiteral("tcp_port")), out.tcp_port);
    out.panel_refresh = checked.value(QStringLiteral("panel_refresh")).toInt();
    out.timeout = checked.value(QStringLiteral("timeout")).toInt();
    out.request_gap_ms = checked.value(QStringLiteral("request_gap_ms")).toInt();
    out.keep_panel_connected = checked.value(QStringLiteral("keep_panel_connected")).toBool();

    out.baud_index = whole_number_in_range(prefs.value(QStringLiteral("baud_index")), 0, LAST_BAUD_INDEX)
                         .value_or(index_of_baud(prefs.value(QStringLiteral("baud"))));
    out.parity_index = whole_number_in_range(prefs.value(QStringLiteral("parity_index")), 0, LAST_PARITY_INDEX)
                           .value_or(DEFAULT_PARITY_INDEX);
    return out;
}
