#include "platform/settings_check.h"

#include "platform/json_io.h"


namespace {

constexpr int SHOWN_VALUE_MAX = 60;

// The value as the file holds it, cut short for the log.
QString shown_value(const QJsonValue& value) {
    QString text;
    switch (value.type()) {
    case QJsonValue::String: text = u'"' + value.toString().left(SHOWN_VALUE_MAX) + u'"'; break;
    case QJsonValue::Null: text = QStringLiteral("null"); break;
    default: text = coerce_text(value);  // numbers and switches; lists and objects as compact JSON
    }
    return text.size() > SHOWN_VALUE_MAX ? text.left(SHOWN_VALUE_MAX) + QStringLiteral("\u2026") : text;
}

}  // namespace

SettingsCheck::SettingsCheck(QJsonObject& values, QString file_name)
    : values_(values), file_name_(std::move(file_name)) {}

void SettingsCheck::whole_number(const QString& key, qint64 min, qint64 max, int fallback) {
    if (!values_.contains(key))
        return;
    const QJsonValue value = values_.value(key);
    // A switch is no number, though it would convert to one.
    const std::optional<qint64> n = value.isBool() ? std::nullopt : coerce_int(value);
    if (!n || *n < min || *n > max)
        fall_back(key, QStringLiteral("a whole number in %1..%2").arg(min).arg(max), fallback);
}

void SettingsCheck::text(const QString& key, const QString& fallback) {
    if (!values_.contains(key))
        return;
    const QJsonValue value = values_.value(key);
    if (!value.isString() || value.toString().size() > SETTINGS_TEXT_MAX)
        fall_back(key, QStringLiteral("a text of at most %1 characters").arg(SETTINGS_TEXT_MAX), fallback);
}

void SettingsCheck::fall_back(const QString& key, const QString& wanted, const QJsonValue& fallback) {
    qCWarning(lc_settings).noquote() << QStringLiteral("%1: %2 = %3 is not %4; default %5 used")
                                            .arg(file_name_, key, shown_value(values_.value(key)), wanted,
                                                 shown_value(fallback));
    values_.insert(key, fallback);
}
