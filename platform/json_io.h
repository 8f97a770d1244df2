#pragma once
// JSON at the program's edges: loose values from files and dialogs become typed values
// here, and files are written by one small ordered writer so that the keys keep the
// program's order (QJsonObject sorts them) and a crash never leaves half a file.

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QLoggingCategory>
#include <QString>
#include <QStringList>

#include <optional>

// A whole number from a loose value: a whole number unchanged, a fraction cut toward
// zero, true/false as 1/0, a text holding a decimal whole number (blanks around it and
// a sign allowed). Anything else (a text such as "19200.0" or "abc", null, a missing
// value, a list, an object) gives nothing. Values beyond 64 bits saturate, so a range
// check on the result still refuses them.
std::optional<qint64> coerce_int(const QJsonValue& value);

// A switch from a loose value: a text is true exactly when, trimmed and in lower case,
// it is "1", "true", "yes" or "on"; any other value counts by its truth (false, 0, null,
// a missing value, an empty list or object are false).
bool coerce_bool(const QJsonValue& value);

// A text from a loose value: a text unchanged, null or a missing value as the empty
// text, anything else as its JSON text ("3", "true", "[1,2]").
QString coerce_text(const QJsonValue& value);

// The value as JSON text: 2-blank indent, one member per line, `"key": value` with ","
// at the line ends, no newline after the last brace, every character outside printable
// ASCII as a lower-case \u escape (surrogate pairs beyond the BMP). In every object the
// keys named in key_order come first, in that order; the others follow in QJsonObject's
// order. Whole numbers are written without a fraction.
QByteArray to_json_text(const QJsonValue& value, const QStringList& key_order = {});

// Reads a file that must hold one JSON object. Nothing (and *error set) when the file
// cannot be opened or read, is not JSON, or holds something other than an object.
std::optional<QJsonObject> read_json_object_file(const QString& path, QString* error = nullptr);

// Records about the program's own settings files.
Q_DECLARE_LOGGING_CATEGORY(lc_settings)

// Reads one of the program's settings files, which must hold one JSON object. A missing
// file gives nothing and leaves *error empty. A file that is there but cannot be read or
// holds something else gives nothing too, with *error set, and is kept beside itself as
// "<path>.bad" (replacing an older one) before anything can save over it; the reason and
// where the file was kept go to the log.
std::optional<QJsonObject> read_settings_file(const QString& path, QString* error = nullptr);

// Replaces the file with to_json_text(value, key_order) through QSaveFile: either every byte
// of the new text reached the disk and it took the file's place, or the old file is untouched,
// the reason is logged under the settings category and given in *error, and the answer is false.
bool write_json_file(const QString& path, const QJsonValue& value, const QStringList& key_order,
                     QString* error = nullptr);
