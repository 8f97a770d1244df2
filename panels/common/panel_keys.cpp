/*
 * Checks the address and count keys a panel must supply, throwing PanelKeyError when one is
 * unusable, and handles decimal numbers as text independently of the system locale.
 */
#include "panels/common/panel_keys.h"

#include <QLocale>
#include <QRegularExpression>
#include <cmath>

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

QString format_float_text(double value, int decimals) {
    // Values smaller than one unit of the last decimal become plain zero, which avoids "-0.00":
    // with 2 decimals, -0.004 and even 0.006 give "0.00". NaN and infinities also show as zero.
    if (!std::isfinite(value) || std::fabs(value) < std::pow(10.0, -decimals))
        value = 0.0;
    return QLocale::c().toString(value, 'f', decimals).remove(QLatin1Char(','));
}

FixedFloatValidator::FixedFloatValidator(QObject* parent) : QDoubleValidator(parent) {
    setLocale(QLocale::c());
}

QValidator::State FixedFloatValidator::validate(QString& input, int& /*pos*/) const {
    static const QRegularExpression pattern(
        QStringLiteral("^-?[0-9]*\\.?[0-9]{0,%1}$").arg(CM_FLOAT_DECIMALS));
    const QString s = input.trimmed();
    // Must come before the pattern, which would accept both texts; Intermediate lets the user go
    // on typing from them.
    if (s.isEmpty() || s == QLatin1String("-"))
        return Intermediate;
    if (s.contains(QLatin1Char('e'), Qt::CaseInsensitive))
        return Invalid;
    return pattern.match(s).hasMatch() ? Acceptable : Invalid;
}
