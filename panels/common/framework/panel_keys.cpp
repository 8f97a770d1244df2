/*
 * Checks the keys and counts a panel declares, converts floats to and from register pairs, and
 * writes and validates fixed-point text. Each group reports failure its own way: a missing key or
 * count throws PanelKeyError, an implausible register pair decodes to 0.0, and an unencodable
 * value gives an empty optional. Encoding and the first decoding attempt share one word order, low
 * word first.
 */
#include "panels/common/framework/panel_keys.h"

#include <QLocale>
#include <QRegularExpression>
#include <bit>
#include <cmath>
#include <limits>

int panel_addr(const std::optional<int>& value, const char* key) {
    if (!value)
        throw PanelKeyError(QStringLiteral("Missing panel address key '%1'. Define it in the individual panel.")
                                .arg(QLatin1String(key)));
    return *value;
}

int panel_required_count(const std::optional<int>& value, const char* name) {
    if (!value)
        throw PanelKeyError(QStringLiteral("Missing '%1' on panel. Define it in the individual panel.")
                                .arg(QLatin1String(name)));
    if (*value < 1)
        throw PanelKeyError(QStringLiteral("'%1' must be >= 1.").arg(QLatin1String(name)));
    return *value;
}

float float_from_words(quint16 low, quint16 high) {
    // The cast comes before the shift because a quint16 would promote to signed int. High 0x42C8
    // with low 0x0000 gives 0x42C80000, which is 100.0.
    return std::bit_cast<float>(quint32(high) << 16 | low);
}

namespace {

// Takes the high word first, the reverse of float_from_words, so _decode_float passes (r2, r1) for
// its low-first reading.
std::optional<double> plausible_float(quint16 high, quint16 low) {
    const float v = float_from_words(low, high);
    // Written so that a NaN never passes.
    if (v >= -99999.0 && v <= 99999.0)
        return v;
    return std::nullopt;
}

}  // namespace

double _decode_float(quint16 r1, quint16 r2) {
    if (const auto low_first = plausible_float(r2, r1))
        return *low_first;
    if (const auto high_first = plausible_float(r1, r2))
        return *high_first;
    return 0.0;
}

std::optional<std::array<quint16, 2>> _encode_float_words(double value) {
    if (std::isnan(value))
        return std::nullopt;
    // Converting a finite double beyond the float range is undefined, so it is refused before the
    // cast; an infinity skips this test.
    if (std::isfinite(value) && std::fabs(value) > double(std::numeric_limits<float>::max()))
        return std::nullopt;
    const quint32 bits = std::bit_cast<quint32>(float(value));
    return std::array<quint16, 2>{quint16(bits & 0xFFFF), quint16(bits >> 16)};
}

QString format_float_text(double value, int decimals) {
    // With two decimals, 0.009 becomes 0.00 here, where rounding alone would print 0.01.
    if (!std::isfinite(value) || std::fabs(value) < std::pow(10.0, -decimals))
        value = 0.0;
    return QLocale::c().toString(value, 'f', decimals).remove(QLatin1Char(','));
}

FixedFloatValidator::FixedFloatValidator(QObject* parent) : QDoubleValidator(parent) {
    setLocale(QLocale::c());
}

// The base validate is not called, so a bottom or top set on QDoubleValidator has no effect here.
QValidator::State FixedFloatValidator::validate(QString& input, int& /*pos*/) const {
    static const QRegularExpression pattern(
        QStringLiteral("^-?[0-9]*\\.?[0-9]{0,%1}$").arg(CM_FLOAT_DECIMALS));
    const QString s = input.trimmed();
    // Intermediate lets the user go on typing from an empty field or a lone minus.
    if (s.isEmpty() || s == QLatin1String("-"))
        return Intermediate;
    if (s.contains(QLatin1Char('e'), Qt::CaseInsensitive))
        return Invalid;
    return pattern.match(s).hasMatch() ? Acceptable : Invalid;
}
