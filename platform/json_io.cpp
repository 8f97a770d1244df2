/*
 * Converts loose JSON values to integers, switches and texts, and reads and writes JSON files.
 * Writing goes through append_value(), which picks a form by type and calls itself again through
 * append_object() and append_array() for nested values, all adding to one byte array. The settings
 * reader wraps the plain object reader and sets a broken file aside, while the writer builds the
 * whole text before it opens its target. Failures come back as an empty optional or false with a
 * reason, not as exceptions.
 */
#include "platform/json_io.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSaveFile>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

Q_LOGGING_CATEGORY(lc_settings, "perlix.settings")

namespace {

constexpr qint64 MAX_INT = std::numeric_limits<qint64>::max();
constexpr qint64 MIN_INT = std::numeric_limits<qint64>::min();

// Cuts toward zero, so 2.9 gives 2 and -2.9 gives -2. The range is tested on the double before the
// cast, because casting a value outside qint64 is undefined behaviour.
std::optional<qint64> int_from_double(double d) {
    const double cut = std::trunc(d);
    // 2^63 as a double: anything at or beyond it saturates.
    constexpr double limit = 9223372036854775808.0;
    if (cut >= limit)
        return MAX_INT;
    // Strictly below, unlike the test above: -2^63 itself fits qint64, while +2^63 does not.
    if (cut < -limit)
        return MIN_INT;
    return static_cast<qint64>(cut);
}

// Takes an optional sign and ASCII digits only; a lone sign, an inner blank or a digit of another
// script gives nothing.
std::optional<qint64> int_from_text(const QString& raw) {
    const QString text = raw.trimmed();
    qsizetype pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == u'+' || text[pos] == u'-')) {
        negative = text[pos] == u'-';
        ++pos;
    }
    if (pos == text.size())
        return std::nullopt;
    qint64 magnitude = 0;
    bool saturated = false;
    for (; pos < text.size(); ++pos) {
        const char16_t c = text[pos].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        // Tested before multiplying, so magnitude cannot overflow: at 922337203685477580 a digit 7
        // still fits and gives MAX_INT, a digit 8 saturates. The loop runs on after that, so a
        // stray letter further along still refuses the text.
        if (magnitude > (MAX_INT - digit) / 10)
            saturated = true;
        else
            magnitude = magnitude * 10 + digit;
    }
    // "-9223372036854775808" comes this way too, because its magnitude is one more than MAX_INT;
    // MIN_INT is then its exact value.
    if (saturated)
        return negative ? MIN_INT : MAX_INT;
    return negative ? -magnitude : magnitude;
}

// Integers that a double holds exactly are written without a fraction; everything else
// in the shortest form that reads back to the same double.
QByteArray number_text(double d) {
    constexpr double exact_limit = 9007199254740992.0;  // 2^53
    // Up to 2^53 each whole number has its own double. So 3.0 is written as 3, while 0.5 fails the
    // first test and 1e20 the second, and both take the shortest form.
    if (std::trunc(d) == d && std::fabs(d) <= exact_limit)
        return QByteArray::number(static_cast<qint64>(d));
    return QByteArray::number(d, 'g', QLocale::FloatingPointShortest);
}

void append_string(QByteArray& out, const QString& s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.append('"');
    for (const QChar ch : s) {
        const char16_t c = ch.unicode();
        // Each continue belongs to the for loop, not to the switch: it moves on to the next
        // character and skips the generic output below.
        switch (c) {
        case u'"': out.append("\\\""); continue;
        case u'\\': out.append("\\\\"); continue;
        case u'\n': out.append("\\n"); continue;
        case u'\r': out.append("\\r"); continue;
        case u'\t': out.append("\\t"); continue;
        case u'\b': out.append("\\b"); continue;
        case u'\f': out.append("\\f"); continue;
        default: break;
        }
        if (c >= 0x20 && c <= 0x7e) {
            out.append(static_cast<char>(c));
        } else {
            out.append("\\u");
            for (int shift = 12; shift >= 0; shift -= 4)
                out.append(hex[(c >> shift) & 0xF]);
        }
    }
    out.append('"');
}

// Two passes: the names of key_order that the object has, then its remaining keys. With key_order
// b, a and an object holding a, b, c the result is b, a, c. A name listed twice is taken once, as
// it would otherwise be written twice.
QStringList ordered_keys(const QJsonObject& object, const QStringList& key_order) {
    QStringList keys;
    for (const QString& key : key_order) {
        if (object.contains(key) && !keys.contains(key))
            keys.append(key);
    }
    for (const QString& key : object.keys()) {
        if (!keys.contains(key))
            keys.append(key);
    }
    return keys;
}

// Declared ahead because append_object() and append_array() call it for their items, and it calls
// them for nested containers.
void append_value(QByteArray& out, const QJsonValue& value, const QStringList& key_order, int level);

void append_newline_indent(QByteArray& out, int level) {
    out.append('\n');
    out.append(QByteArray(2 * level, ' '));
}

// "{}" / "[]" when empty, else one item per line, indented one level deeper than the brackets.
template <typename Items, typename AppendItem>
void append_container(QByteArray& out, char open, char close, const Items& items, int level, AppendItem append_item) {
    out.append(open);
    if (items.isEmpty()) {
        out.append(close);
        return;
    }
    bool first = true;
    for (const auto& item : items) {
        // The comma goes in front of each item but the first, so none is left after the last one,
        // which JSON forbids.
        if (!first)
            out.append(',');
        first = false;
        append_newline_indent(out, level + 1);
        append_item(item);
    }
    append_newline_indent(out, level);
    out.append(close);
}

void append_object(QByteArray& out, const QJsonObject& object, const QStringList& key_order, int level) {
    append_container(out, '{', '}', ordered_keys(object, key_order), level, [&](const QString& key) {
        append_string(out, key);
        out.append(": ");
        // The member's own line lies at level + 1, so a nested container closes its bracket in
        // line with its key.
        append_value(out, object.value(key), key_order, level + 1);
    });
}

void append_array(QByteArray& out, const QJsonArray& array, const QStringList& key_order, int level) {
    append_container(out, '[', ']', array, level,
                     [&](const QJsonValue& item) { append_value(out, item, key_order, level + 1); });
}

void append_value(QByteArray& out, const QJsonValue& value, const QStringList& key_order, int level) {
    switch (value.type()) {
    case QJsonValue::Bool: out.append(value.toBool() ? "true" : "false"); break;
    case QJsonValue::Double: out.append(number_text(value.toDouble())); break;
    case QJsonValue::String: append_string(out, value.toString()); break;
    case QJsonValue::Array: append_array(out, value.toArray(), key_order, level); break;
    case QJsonValue::Object: append_object(out, value.toObject(), key_order, level); break;
    case QJsonValue::Null:
    case QJsonValue::Undefined: out.append("null"); break;
    }
}

}  // namespace

std::optional<qint64> coerce_int(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Bool: return value.toBool() ? 1 : 0;
    case QJsonValue::Double: return int_from_double(value.toDouble());
    case QJsonValue::String: return int_from_text(value.toString());
    default: return std::nullopt;
    }
}

bool coerce_bool(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::String: {
        const QString text = value.toString().trimmed().toLower();
        return text == u"1" || text == u"true" || text == u"yes" || text == u"on";
    }
    case QJsonValue::Bool: return value.toBool();
    case QJsonValue::Double: return value.toDouble() != 0.0;
    case QJsonValue::Array: return !value.toArray().isEmpty();
    case QJsonValue::Object: return !value.toObject().isEmpty();
    case QJsonValue::Null:
    case QJsonValue::Undefined: return false;
    }
    return false;
}

QString coerce_text(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::String: return value.toString();
    case QJsonValue::Null:
    case QJsonValue::Undefined: return QString();
    case QJsonValue::Bool: return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: return QString::fromLatin1(number_text(value.toDouble()));
    // Containers go through QJsonDocument and so keep QJsonObject's key order, unlike
    // to_json_text(), which takes a key_order.
    case QJsonValue::Array: return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    }
    return QString();
}

QByteArray to_json_text(const QJsonValue& value, const QStringList& key_order) {
    QByteArray out;
    append_value(out, value, key_order, 0);
    return out;
}

std::optional<QJsonObject> read_json_object_file(const QString& path, QString* error) {
    auto fail = [error](const QString& text) -> std::optional<QJsonObject> {
        if (error)
            *error = text;
        return std::nullopt;
    };
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(file.errorString());
    const QByteArray bytes = file.readAll();
    // readAll() returns what it got even when reading broke off, so only error() tells a failed
    // read from the end of the file.
    if (file.error() != QFileDevice::NoError)
        return fail(file.errorString());
    QJsonParseError parse_error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parse_error);
    if (parse_error.error != QJsonParseError::NoError)
        return fail(QStringLiteral("%1 at offset %2").arg(parse_error.errorString()).arg(parse_error.offset));
    if (!doc.isObject())
        return fail(QStringLiteral("the file does not hold a JSON object"));
    return doc.object();
}

std::optional<QJsonObject> read_settings_file(const QString& path, QString* error) {
    // Cleared first, so that after an empty result the caller can tell a missing file (no text)
    // from an unusable one.
    if (error)
        error->clear();
    if (!QFileInfo::exists(path))
        return std::nullopt;
    // Gathered in a local, because the log line needs the reason even when the caller passes no
    // error pointer.
    QString reason;
    std::optional<QJsonObject> loaded = read_json_object_file(path, &reason);
    if (loaded)
        return loaded;
    if (error)
        *error = reason;
    const QString kept = path + QStringLiteral(".bad");
    // QFile::copy() and QFile::rename() both refuse an existing target, so an older .bad file has
    // to go first.
    QFile::remove(kept);
    // A copy leaves the file in place; one that cannot even be read is moved instead.
    if (QFile::copy(path, kept) || QFile::rename(path, kept))
        qCWarning(lc_settings).noquote()
            << QStringLiteral("Settings file %1 not used (%2); kept as %3, defaults in its place").arg(path, reason, kept);
    else
        qCWarning(lc_settings).noquote()
            << QStringLiteral("Settings file %1 not used (%2); it could not be kept as %3").arg(path, reason, kept);
    return std::nullopt;
}

bool write_json_file(const QString& path, const QJsonValue& value, const QStringList& key_order, QString* error) {
    // The text is complete before the file is opened. The steps below form one chain in which each
    // runs only if the one before succeeded, and an empty why at its end counts as success.
    const QByteArray text = to_json_text(value, key_order);
    QSaveFile file(path);
    QString why;
    // Unbuffered, so that a byte the disk refuses fails the write here. Buffered, the bytes go
    // to the disk in the flush inside commit(), whose failure commit() does not see: it would
    // put the short file in place of the good one and report success.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        why = file.errorString();
    } else if (const qint64 written = file.write(text); written != text.size()) {
        // A short write need not set an error on the file, so the byte counts then serve as the
        // reason; a result of -1 is shown as 0.
        why = file.error() != QFileDevice::NoError
                  ? file.errorString()
                  : QStringLiteral("only %1 of %2 bytes written").arg(std::max<qint64>(written, 0)).arg(text.size());
    } else if (::fsync(file.handle()) != 0) {
        // A file system that writes late reports a full disk only here; commit() ignores it.
        why = QString::fromLocal8Bit(std::strerror(errno));
    } else if (!file.commit()) {
        why = file.errorString();
    }
    if (why.isEmpty())
        return true;
    file.cancelWriting();  // the unfinished copy is removed; the file at `path` stays as it was
    qCWarning(lc_settings).noquote()
        << QStringLiteral("Settings file %1 not saved (%2); the file stays as it was").arg(path, why);
    if (error)
        *error = why;
    return false;
}
