#pragma once
// Checks of a settings file's values as they are read. A value of the wrong kind or outside its
// range is replaced by its default, with one line under the settings category naming the file,
// the key, the value and the default; a missing key stays missing and every good value stays
// as it was written, so a good file loads unchanged.

#include <QJsonObject>
#include <QString>

// Longest text a settings value may hold (a host name, a port name, a mode key).
inline constexpr int SETTINGS_TEXT_MAX = 255;
// Fastest serial rate taken from a file: a positive rate up to what serial adapters reach.
inline constexpr int SETTINGS_BAUD_MAX = 4000000;

class SettingsCheck {
public:
    // Checks and mends `values` in place; `file_name` names the file in the log lines.
    SettingsCheck(QJsonObject& values, QString file_name);

    // A whole number, written as a JSON number (a fraction counts by its whole part) or as a
    // text holding one, within min..max.
    void whole_number(const QString& key, qint64 min, qint64 max, int fallback);
    // A JSON text of at most SETTINGS_TEXT_MAX characters.
    void text(const QString& key, const QString& fallback);

private:
    void fall_back(const QString& key, const QString& wanted, const QJsonValue& fallback);

    QJsonObject& values_;
    const QString file_name_;
};
