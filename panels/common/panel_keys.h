#pragma once
// Register keys and channel counts that a panel declares for the shared I/O features,
// and the fixed-point float text the calibration fields use.

#include <QDoubleValidator>
#include <QString>
#include <optional>
#include <stdexcept>

inline constexpr int CM_FLOAT_DECIMALS = 8;
inline constexpr double CM_MAX_RAW_FOR_GAIN_CALC = 20000.0;
inline constexpr double CM_GAIN_CALC_DEFAULT_ENGINEERING = 100.0;

// A panel that lacks a key or a count the shared code needs: the action that needed it ends.
// what() is the exact text that is logged.
class PanelKeyError : public std::runtime_error {
public:
    explicit PanelKeyError(const QString& text) : std::runtime_error(text.toStdString()), text_(text) {}
    const QString& text() const { return text_; }

private:
    QString text_;
};

// The value of a register key; throws "Missing panel address key '<key>'. Define it in the individual panel."
int panel_addr(const std::optional<int>& value, const char* key);
// A required channel count, at least 1; throws "Missing '<name>' on panel. Define it in the individual panel."
// or "'<name>' must be >= 1.".
int panel_required_count(const std::optional<int>& value, const char* name);

// Fixed-point text with exactly `decimals` digits; magnitudes below 10^-decimals print as zero,
// so the text never shows a negative zero. Not-a-number and infinities print as zero too.
QString format_float_text(double value, int decimals = CM_FLOAT_DECIMALS);

// Optional minus, digits, optional point, at most CM_FLOAT_DECIMALS decimals; no exponent,
// no plus sign, no locale: the separator is always '.'.
class FixedFloatValidator : public QDoubleValidator {
    Q_OBJECT
public:
    explicit FixedFloatValidator(QObject* parent = nullptr);
    State validate(QString& input, int& pos) const override;
};
