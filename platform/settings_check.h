#pragma once
// Checks of a settings file's values as they are read. A value of the wrong kind or outside its
// range is replaced (by its default, or by the nearer bound where the value is a spin box's),
// with one line under the settings category naming the file, the key, the value and what took
// its place; a missing key stays missing and every good value stays as it was written, so a
// good file loads unchanged and unlogged.

#include <QJsonObject>
#include <QString>
#include <QStringList>

// Longest text a settings value may hold (a host name, a port name, a mode key).
inline constexpr int SETTINGS_TEXT_MAX = 255;

class SettingsCheck {
public:
    // Checks and mends `values` in place; `file_name` names the file in the log lines.
    SettingsCheck(QJsonObject& values, QString file_name);

    // A whole number, written as a JSON number (a fraction counts by its whole part) or as a
    // text holding one, within min..max.
    void whole_number(const QString& key, qint64 min, qint64 max, int fallback);
    // A whole number read the same way, of any size: only one that is no whole number gives the
    // fallback, and its line names no range.
    void whole_number(const QString& key, int fallback);
    // A whole number read the same way, for a value a spin box shows: one outside min..max is
    // brought to the nearer bound; only one that is no whole number gives the fallback.
    void clamped_number(const QString& key, qint64 min, qint64 max, int fallback);
    // A JSON text of at most SETTINGS_TEXT_MAX characters.
    void text(const QString& key, const QString& fallback);
    // A JSON text that is one of `allowed`, as written.
    void one_of(const QString& key, const QStringList& allowed, const QString& fallback);
    // For a rule of the caller's own: the stored value is not `wanted` and `replacement` takes
    // its place; `how` says where the replacement comes from ("default", "nearer bound").
    void replace(const QString& key, const QString& wanted, const QJsonValue& replacement,
                 const QString& how = QStringLiteral("default"));

private:
    QJsonObject& _values;
    const QString _file_name;
};
