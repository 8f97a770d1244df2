#pragma once
// Register keys and channel counts that a panel declares for the shared I/O features, the
// communication-settings registers every module has, the numbers under which users see
// registers, the decoding of register values, and the fixed-point float text the calibration
// fields use.

#include <QDoubleValidator>
#include <QString>
#include <QtGlobal>
#include <array>
#include <optional>
#include <stdexcept>

inline constexpr int CM_FLOAT_DECIMALS = 8;
inline constexpr double CM_MAX_RAW_FOR_GAIN_CALC = 20000.0;
inline constexpr double CM_GAIN_CALC_DEFAULT_ENGINEERING = 100.0;

// The communication-settings holding registers every module has: the address (or switch) value,
// the baud index, the bit-setting index, and on some modules device mode and poll interval.
inline constexpr int COMM_ADDRESS_REGISTER = 100;
inline constexpr int COMM_BAUD_REGISTER = 101;
inline constexpr int COMM_PARITY_REGISTER = 102;
inline constexpr int COMM_DEVICE_MODE_REGISTER = 103;
inline constexpr int COMM_POLL_INTERVAL_REGISTER = 104;

// How users see a zero-based protocol address: a discrete input counts from 10001, an input
// register from 30001, a holding register from 40001 and a coil from 1.
constexpr int discrete_input_number(int address) { return address + 10001; }
constexpr int input_register_number(int address) { return address + 30001; }
constexpr int holding_register_number(int address) { return address + 40001; }
constexpr int coil_number(int address) { return address + 1; }

// Register decoding shared by every reader of these registers.
constexpr int signed16(quint16 raw) { return raw >= 32768 ? int(raw) - 65536 : int(raw); }
constexpr quint32 counter32(quint16 low, quint16 high) { return quint32(high) << 16 | low; }
// Any whole number reduced to 16 bits, then read as signed: 0x8000 gives -32768, 0xFFFF gives -1.
constexpr int u16_to_s16(int x) { return signed16(quint16(x & 0xFFFF)); }
// The value reduced to 16 bits, with no range test (-1 gives 65535); callers test the signed
// range first.
constexpr int s16_to_u16(int x) { return x & 0xFFFF; }

// The single-precision value whose low word is `low` and high word `high`.
float float_from_words(quint16 low, quint16 high);
// A single-precision float in two registers, r1 at the lower address. Read low word first;
// when that value lies outside -99999..99999 (or is not a number), read high word first; when
// that fails too, 0.0. A range test only: a tiny value passes as it is.
double _decode_float(quint16 r1, quint16 r2);
// The single-precision pattern of `value` as {low word, high word}, the low word for the
// register at the lower address. Empty when the value is not a number or lies beyond the
// single-precision range; an infinity encodes to its own pattern.
std::optional<std::array<quint16, 2>> _encode_float_words(double value);

// A panel that lacks a key or a count the shared code needs: the action that needed it ends.
// what() is the exact text that is logged.
class PanelKeyError : public std::runtime_error {
public:
    explicit PanelKeyError(const QString& text) : std::runtime_error(text.toStdString()), _text(text) {}
    const QString& text() const { return _text; }

private:
    QString _text;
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
