#pragma once
// How the Test Station and the simulator show register words and read typed values back.
//
// Register words travel as int: a word is 0..65535, and a value outside that range is
// a fault of the caller that shows as an "ERR" text rather than as a wrong number.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class DataTypeConverter {
public:
    DataTypeConverter() = delete;

    // The two tools word the failure text of a cell differently.
    enum class ErrorStyle {
        test_station,  // "ERR: " and the first 20 characters of the failure
        simulator,     // "ERR:" and the first 15 characters of the failure
    };

    struct DisplayType {
        QString key;    // stored as the combo item's data and in settings files
        QString label;  // the combo text
        int registers;  // words one value spans
    };

    // The eleven display types in combo order.
    static const QList<DisplayType>& display_types();
    static QString default_data_type();  // "signed_decimal"

    // Words one value of the type spans; 1 for a key that is not a display type.
    static int registers_needed(const QString& data_type);

    // The text of a Value cell for the first words of `regs` ("--" when too few).
    // Never fails: an unknown key shows the first word as unsigned decimal, and a
    // word outside 0..65535 in a multi-word type gives an "ERR" text.
    static QString convert_value(const QList<int>& regs, const QString& data_type, ErrorStyle style);

    // Value texts of `row_count` table rows, row r standing for values[r]. Types of
    // n > 1 words put a value on every n-th row counted from the top and leave the
    // rows between empty; a row or group the values do not reach shows "--".
    static QStringList register_row_texts(const QList<int>& values, int row_count,
                                          const QString& data_type, ErrorStyle style);

    // The Address column for the 1-based address `address` under function 1..4:
    // 30000 + a for input registers, 40000 + a for holding registers, 10000 + a for
    // discrete inputs, the address itself for coils. Never cut to five digits.
    static QString address_text(int function_code, int address);

    // An integer literal with its base given by a prefix: optional sign, decimal
    // without a leading zero (zero itself aside), or 0x/0o/0b digits, single
    // underscores between digits and after the prefix; blanks around are ignored.
    // Magnitudes past 2^62 saturate there, far outside every range a caller accepts.
    static std::optional<qint64> parse_int_literal(const QString& text);

    // A value typed into a one-register row: the number limited to -32768..65535
    // (shown in the write question) and the word that goes out (two's complement).
    struct SingleRegisterValue {
        int value;
        int word;
    };
    static std::optional<SingleRegisterValue> parse_single_register(const QString& text);

    // The words to write for text typed under a two- or four-register type, in
    // address order, laid out so the same type reads them back as typed. Empty when
    // the text is not a value of the type, does not fit it, or the type is not one
    // of the multi-register types.
    static std::optional<QList<int>> encode_multi_registers(const QString& text, const QString& data_type);
};
