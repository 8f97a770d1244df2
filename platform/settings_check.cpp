/*
 * Tests one key at a time and, when its value breaks the rule, overwrites it in the caller's JSON
 * object. A mismatch goes through replace(), which writes the log line and then stores the new
 * value. The three number checks read through stored_number(), so true and false are refused by
 * them alike.
 */
#include "platform/settings_check.h"

#include "platform/json_io.h"

#include <algorithm>
#include <optional>

namespace {

constexpr int SHOWN_VALUE_MAX = 60;

// The value as the file holds it, cut short for the log.
QString shown_value(const QJsonValue& value) {
    QString text;
    switch (value.type()) {
    // A text of 100 characters is cut to 60 here and measures 62 with its quotes, so the last line
    // still finds it too long and marks the cut with an ellipsis.
    case QJsonValue::String: text = u'"' + value.toString().left(SHOWN_VALUE_MAX) + u'"'; break;
    case QJsonValue::Null: text = QStringLiteral("null"); break;
    default: text = coerce_text(value);  // numbers and switches; lists and objects as compact JSON
    }
    return text.size() > SHOWN_VALUE_MAX ? text.left(SHOWN_VALUE_MAX) + QStringLiteral("\u2026") : text;
}

}  // namespace

// The object is held by reference, so it must outlive the check.
SettingsCheck::SettingsCheck(QJsonObject& values, QString file_name)
    : _values(values), _file_name(std::move(file_name)) {}

namespace {

// The value as a whole number when it is one (a switch is no number, though it would convert).
std::optional<qint64> stored_number(const QJsonValue& value) {
    return value.isBool() ? std::nullopt : coerce_int(value);
}

QString range_text(qint64 min, qint64 max) { return QStringLiteral("a whole number in %1..%2").arg(min).arg(max); }

}  // namespace

void SettingsCheck::whole_number(const QString& key, qint64 min, qint64 max, int fallback) {
    if (!_values.contains(key))
        return;
    const std::optional<qint64> n = stored_number(_values.value(key));
    if (!n || *n < min || *n > max)
        replace(key, range_text(min, max), fallback);
}

void SettingsCheck::whole_number(const QString& key, int fallback) {
    if (_values.contains(key) && !stored_number(_values.value(key)))
        replace(key, QStringLiteral("a whole number"), fallback);
}

void SettingsCheck::clamped_number(const QString& key, qint64 min, qint64 max, int fallback) {
    if (!_values.contains(key))
        return;
    const std::optional<qint64> n = stored_number(_values.value(key));
    // With 1..10 a stored 15 becomes 10 and a stored -3 becomes 1; a value that is no number has
    // no nearer bound.
    if (!n)
        replace(key, range_text(min, max), fallback);
    else if (*n < min || *n > max)
        replace(key, range_text(min, max), std::clamp(*n, min, max), QStringLiteral("nearer bound"));
}

void SettingsCheck::text(const QString& key, const QString& fallback) {
    if (!_values.contains(key))
        return;
    const QJsonValue value = _values.value(key);
    // toString() gives an empty text for a number or a list, which would pass the length test
    // alone, so the kind is tested first.
    if (!value.isString() || value.toString().size() > SETTINGS_TEXT_MAX)
        replace(key, QStringLiteral("a text of at most %1 characters").arg(SETTINGS_TEXT_MAX), fallback);
}

void SettingsCheck::one_of(const QString& key, const QStringList& allowed, const QString& fallback) {
    if (!_values.contains(key))
        return;
    const QJsonValue value = _values.value(key);
    if (!value.isString() || !allowed.contains(value.toString()))
        replace(key, QStringLiteral("one of ") + allowed.join(QStringLiteral(", ")), fallback);
}

void SettingsCheck::replace(const QString& key, const QString& wanted, const QJsonValue& replacement,
                            const QString& how) {
    // Logged before the insert below, which overwrites the old value. This arg() call fills its
    // markers in one pass, so a stored text holding %2 is shown as it is.
    qCWarning(lc_settings).noquote() << QStringLiteral("%1: %2 = %3 is not %4; %5 %6 used")
                                            .arg(_file_name, key, shown_value(_values.value(key)), wanted, how,
                                                 shown_value(replacement));
    _values.insert(key, replacement);
}
