#include "tools/data_type_converter.h"

#include "panels/common/framework/panel_keys.h"

#include <QLocale>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>

namespace {

enum class Form { word_binary, word_hex, word_unsigned, word_signed, int32, float32, float64 };

struct TypeInfo {
    const char* key;
    const char* label;
    Form form;
    int registers;
    // The first word (lowest address) holds the most significant part. Reading and
    // writing share this flag, so a value always reads back in the order it went out.
    bool msw_first;
};

// Within a word the bytes are in Modbus order, so the msw-first forms are plain big-endian.
constexpr std::array<TypeInfo, 11> TYPES{{
    {"binary", "Binary", Form::word_binary, 1, true},
    {"hex", "Hex", Form::word_hex, 1, true},
    {"unsigned_decimal", "Unsigned Decimal", Form::word_unsigned, 1, true},
    {"signed_decimal", "Signed Decimal", Form::word_signed, 1, true},
    {"integer", "Integer", Form::word_signed, 1, true},
    {"long_integer", "Long Integer", Form::int32, 2, true},
    {"swapped_long", "Swapped Long", Form::int32, 2, false},
    {"floating_pt", "Floating Pt", Form::float32, 2, false},
    {"swapped_fp", "Swapped FP", Form::float32, 2, true},
    {"dbl_float", "Dbl Float", Form::float64, 4, false},
    {"swapped_dbl", "Swapped Dbl", Form::float64, 4, true},
}};

const TypeInfo* find_type(const QString& key)
{
    for (const TypeInfo& t : TYPES) {
        if (key == QLatin1String(t.key))
            return &t;
    }
    return nullptr;
}

const QString NO_VALUE = QStringLiteral("--");

// Position in a group of n words of the word with significance `i` (0 = least).
qsizetype word_index(int i, int n, bool msw_first)
{
    return msw_first ? n - 1 - i : i;
}

quint64 join_words(std::span<const int> words, int n, bool msw_first)
{
    quint64 pattern = 0;
    for (int i = 0; i < n; ++i)
        pattern |= quint64(quint16(words[word_index(i, n, msw_first)])) << (16 * i);
    return pattern;
}

QList<int> split_words(quint64 pattern, int n, bool msw_first)
{
    QList<int> words(n);
    for (int i = 0; i < n; ++i)
        words[word_index(i, n, msw_first)] = int((pattern >> (16 * i)) & 0xFFFF);
    return words;
}

QString error_text(DataTypeConverter::ErrorStyle style, const QString& description)
{
    if (style == DataTypeConverter::ErrorStyle::simulator)
        return QStringLiteral("ERR:") + description.left(15);
    return QStringLiteral("ERR: ") + description.left(20);
}

// Fixed-point text with `decimals` places, never an exponent. NaN shows without a
// sign whatever its sign bit; a negative value that rounds to zero, and -0 itself,
// keep their minus sign. The digits are the exact binary value rounded once, a tie
// to the even digit (0.0078125 shows 0.007812), independent of the locale.
QString fixed_text(double v, int decimals)
{
    if (std::isnan(v))
        return QStringLiteral("nan");
    if (std::isinf(v))
        return v < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
    // The largest double has 309 integer digits; sign, point and decimals fit beside them.
    std::array<char, 400> buf;
    const char* end = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, decimals).ptr;
    QString text = QString::fromLatin1(buf.data(), end - buf.data());
    if (std::signbit(v) && !text.startsWith(u'-'))
        text.prepend(u'-');
    return text;
}

QString convert_words(std::span<const int> regs, const QString& data_type,
                      DataTypeConverter::ErrorStyle style)
{
    if (regs.empty())
        return NO_VALUE;
    const TypeInfo* type = find_type(data_type);
    const int first = regs[0] & 0xFFFF;
    if (!type)
        return QString::number(first);
    switch (type->form) {
    case Form::word_binary:
        return QStringLiteral("0b") + QString::number(first, 2).rightJustified(16, u'0');
    case Form::word_hex:
        return QStringLiteral("0x") + QString::number(first, 16).toUpper().rightJustified(4, u'0');
    case Form::word_unsigned:
        return QString::number(first);
    case Form::word_signed:
        return QString::number(u16_to_s16(first));
    case Form::int32:
    case Form::float32:
    case Form::float64:
        break;
    }

    const int n = type->registers;
    if (qsizetype(regs.size()) < n)
        return NO_VALUE;
    // The words of a multi-word value are not masked: a word that is no 16-bit value
    // would silently turn into another number.
    for (int i = 0; i < n; ++i) {
        if (regs[i] < 0 || regs[i] > 0xFFFF)
            return error_text(style, QStringLiteral("bad word %1").arg(regs[i]));
    }
    const quint64 pattern = join_words(regs, n, type->msw_first);
    switch (type->form) {
    case Form::int32:
        return QString::number(std::bit_cast<qint32>(quint32(pattern)));
    case Form::float32:
        return fixed_text(double(std::bit_cast<float>(quint32(pattern))), 6);
    default:
        return fixed_text(std::bit_cast<double>(pattern), 10);
    }
}

int digit_value(QChar c, int base)
{
    const char16_t u = c.unicode();
    int v = -1;
    if (u >= u'0' && u <= u'9')
        v = u - u'0';
    else if (u >= u'a' && u <= u'f')
        v = u - u'a' + 10;
    else if (u >= u'A' && u <= u'F')
        v = u - u'A' + 10;
    return v < base ? v : -1;
}

// Reads a run of digits of `base` from s[pos] on, where a single underscore may stand
// between two digits, and appends the digits (without underscores) to `out`. Answers
// false when no digit starts the run; an underscore that no digit follows ends the run
// and is left at `pos` for the caller to refuse.
bool take_digits(const QString& s, qsizetype& pos, int base, QString& out)
{
    if (pos >= s.size() || digit_value(s[pos], base) < 0)
        return false;
    while (pos < s.size()) {
        if (digit_value(s[pos], base) >= 0) {
            out.append(s[pos++]);
        } else if (s[pos] == u'_' && pos + 1 < s.size() && digit_value(s[pos + 1], base) >= 0) {
            ++pos;
        } else {
            break;
        }
    }
    return true;
}

bool take_sign(const QString& s, qsizetype& pos)
{
    if (pos < s.size() && (s[pos] == u'+' || s[pos] == u'-'))
        return s[pos++] == u'-';
    return false;
}

int prefix_base(QChar c)
{
    switch (c.toLower().unicode()) {
    case u'x': return 16;
    case u'o': return 8;
    case u'b': return 2;
    default: return 0;
    }
}

// A float literal: decimal with optional fraction and exponent, single underscores
// between digits, or inf / infinity / nan in any case, each with an optional sign. Hex
// floats and "nan(...)" are refused. A value too large for a double is an infinity,
// one too small a zero of the text's sign.
std::optional<double> parse_float_literal(const QString& text)
{
    const QString s = text.trimmed();
    qsizetype pos = 0;
    const bool negative = take_sign(s, pos);
    const QString word = s.mid(pos).toLower();
    if (word == QLatin1String("inf") || word == QLatin1String("infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (word == QLatin1String("nan"))
        return std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0);

    QString clean = negative ? QStringLiteral("-") : QString();
    bool mantissa = take_digits(s, pos, 10, clean);
    if (pos < s.size() && s[pos] == u'.') {
        clean.append(s[pos++]);
        mantissa = take_digits(s, pos, 10, clean) || mantissa;
    }
    if (!mantissa)
        return std::nullopt;
    if (pos < s.size() && (s[pos] == u'e' || s[pos] == u'E')) {
        ++pos;
        clean.append(u'e');
        if (take_sign(s, pos))
            clean.append(u'-');
        if (!take_digits(s, pos, 10, clean))
            return std::nullopt;
    }
    if (pos != s.size())
        return std::nullopt;

    bool ok = false;
    double v = QLocale::c().toDouble(clean, &ok);
    // The text is well-formed by now, so Qt refuses it only for its range: an
    // overflow comes back as an infinity, an underflow as an unsigned zero.
    if (!ok && !std::isinf(v))
        v = negative ? -0.0 : 0.0;
    return v;
}

}  // namespace

const QList<DataTypeConverter::DisplayType>& DataTypeConverter::display_types()
{
    static const QList<DisplayType> list = [] {
        QList<DisplayType> types;
        for (const TypeInfo& t : TYPES)
            types.append({QString::fromLatin1(t.key), QString::fromLatin1(t.label), t.registers});
        return types;
    }();
    return list;
}

QString DataTypeConverter::default_data_type()
{
    return QStringLiteral("signed_decimal");
}

int DataTypeConverter::registers_needed(const QString& data_type)
{
    const TypeInfo* type = find_type(data_type);
    return type ? type->registers : 1;
}

QString DataTypeConverter::convert_value(const QList<int>& regs, const QString& data_type, ErrorStyle style)
{
    return convert_words(std::span(regs.constData(), size_t(regs.size())), data_type, style);
}

QStringList DataTypeConverter::register_row_texts(const QList<int>& values, int row_count,
                                                  const QString& data_type, ErrorStyle style)
{
    const int n = registers_needed(data_type);
    const std::span<const int> all(values.constData(), size_t(values.size()));
    QStringList rows;
    rows.reserve(qMax(row_count, 0));
    for (int r = 0; r < row_count; ++r) {
        if (r % n != 0)
            rows.append(QString());
        else if (qsizetype(r) + n > values.size())
            rows.append(NO_VALUE);
        else
            rows.append(convert_words(all.subspan(size_t(r), size_t(n)), data_type, style));
    }
    return rows;
}

QString DataTypeConverter::address_text(int function_code, int address)
{
    switch (function_code) {
    case 4: return QString::number(30000 + qint64(address));
    case 3: return QString::number(40000 + qint64(address));
    case 2: return QString::number(10000 + qint64(address));
    default: return QString::number(address);
    }
}

std::optional<qint64> DataTypeConverter::parse_int_literal(const QString& text)
{
    const QString s = text.trimmed();
    qsizetype pos = 0;
    const bool negative = take_sign(s, pos);
    QString digits;
    int base = 10;
    if (pos + 1 < s.size() && s[pos] == u'0' && prefix_base(s[pos + 1]) != 0) {
        base = prefix_base(s[pos + 1]);
        pos += 2;
        if (pos < s.size() && s[pos] == u'_')
            ++pos;
        if (!take_digits(s, pos, base, digits))
            return std::nullopt;
    } else {
        if (!take_digits(s, pos, 10, digits))
            return std::nullopt;
        // 010 is no decimal number (it reads as octal elsewhere); 0, 00 and 0_0 are zero.
        if (digits.front() == u'0' && digits.count(u'0') != digits.size())
            return std::nullopt;
    }
    if (pos != s.size())
        return std::nullopt;

    constexpr qint64 cap = qint64(1) << 62;
    qint64 magnitude = 0;
    for (QChar c : digits) {
        const int d = digit_value(c, base);
        magnitude = magnitude > (cap - d) / base ? cap : magnitude * base + d;
    }
    return negative ? -magnitude : magnitude;
}

std::optional<DataTypeConverter::SingleRegisterValue> DataTypeConverter::parse_single_register(const QString& text)
{
    const std::optional<qint64> number = parse_int_literal(text);
    if (!number)
        return std::nullopt;
    const int value = int(qBound(qint64(-32768), *number, qint64(65535)));
    return SingleRegisterValue{value, value & 0xFFFF};
}

std::optional<QList<int>> DataTypeConverter::encode_multi_registers(const QString& text, const QString& data_type)
{
    const TypeInfo* type = find_type(data_type);
    if (!type)
        return std::nullopt;
    quint64 pattern = 0;
    switch (type->form) {
    case Form::int32: {
        const std::optional<qint64> v = parse_int_literal(text);
        if (!v || *v < std::numeric_limits<qint32>::min() || *v > std::numeric_limits<qint32>::max())
            return std::nullopt;
        pattern = quint32(qint32(*v));
        break;
    }
    case Form::float32: {
        const std::optional<double> v = parse_float_literal(text);
        // From halfway between the largest single and the next power of two on, the
        // nearest single is an infinity: a finite text there does not fit.
        if (!v || (std::isfinite(*v) && std::fabs(*v) >= 0x1.ffffffp127))
            return std::nullopt;
        pattern = std::bit_cast<quint32>(float(*v));
        break;
    }
    case Form::float64: {
        const std::optional<double> v = parse_float_literal(text);
        if (!v)
            return std::nullopt;
        pattern = std::bit_cast<quint64>(*v);
        break;
    }
    default:
        return std::nullopt;
    }
    return split_words(pattern, type->registers, type->msw_first);
}
