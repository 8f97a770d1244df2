/*
 * Checks both directions of the converter: register words into display text, and typed text back
 * into register words. The slots come mostly in pairs, where one whose name ends in _data fills a
 * table and its partner runs once for each row of it. The tables pin exact words and exact text,
 * so a change of word order, rounding or sign handling shows up in a named row. The last pair
 * joins the two directions by encoding a text and displaying the resulting words. The slots share
 * no state and run in a process without a GUI.
 */
#include "tools/data_type_converter.h"

#include <QtTest>

using Dtc = DataTypeConverter;
using Words = QList<int>;
using OptWords = std::optional<QList<int>>;
using OptInt = std::optional<qint64>;

// QTest::addColumn and QFETCH work only on types the meta-type system knows, so both optionals are
// declared here. Words needs no declaration, because Qt handles a QList of a known type by itself.
Q_DECLARE_METATYPE(OptWords)
Q_DECLARE_METATYPE(OptInt)

class TestDataTypeConverter : public QObject {
    Q_OBJECT

private slots:
    void display_types_in_combo_order();

    void convert_value_data();
    void convert_value();
    void empty_or_short_lists_show_dashes();
    void failure_text_follows_the_tool();

    void row_texts_group_multi_register_values();
    void address_column_per_function();

    void int_literal_data();
    void int_literal();
    void single_register_entry_is_limited_then_masked();

    void encode_multi_registers_data();
    void encode_multi_registers();
    void encoded_values_read_back_as_typed_data();
    void encoded_values_read_back_as_typed();
};

// The three expected lists run parallel to display_types(): index 5 must be "Long Integer",
// long_integer and 2 registers. The size is compared first, and a failed QCOMPARE leaves the slot,
// so the loop can't index past a list.
void TestDataTypeConverter::display_types_in_combo_order()
{
    const QList<Dtc::DisplayType>& types = Dtc::display_types();
    const QStringList labels{"Binary", "Hex", "Unsigned Decimal", "Signed Decimal", "Integer", "Long Integer",
                             "Swapped Long", "Floating Pt", "Swapped FP", "Dbl Float", "Swapped Dbl"};
    const QStringList keys{"binary", "hex", "unsigned_decimal", "signed_decimal", "integer", "long_integer",
                           "swapped_long", "floating_pt", "swapped_fp", "dbl_float", "swapped_dbl"};
    const QList<int> counts{1, 1, 1, 1, 1, 2, 2, 2, 2, 4, 4};
    QCOMPARE(types.size(), 11);
    for (int i = 0; i < types.size(); ++i) {
        QCOMPARE(types[i].label, labels[i]);
        QCOMPARE(types[i].key, keys[i]);
        QCOMPARE(types[i].registers, counts[i]);
        // The lookup by key has to agree with the count stored in the table entry itself.
        QCOMPARE(Dtc::registers_needed(keys[i]), counts[i]);
    }
    QCOMPARE(Dtc::default_data_type(), QStringLiteral("signed_decimal"));
    // An unknown key counts as one register. This matches convert_value(), which shows such a key
    // as a single unsigned word.
    QCOMPARE(Dtc::registers_needed(QStringLiteral("no_such_type")), 1);
}

// Each row holds the words in register order, the type key and the exact text. The word order is
// part of the type: of two otherwise equal types, one takes the high word first and the other the
// low word first.
void TestDataTypeConverter::convert_value_data()
{
    QTest::addColumn<Words>("regs");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("expected");

    QTest::newRow("binary 5") << Words{5} << "binary" << "0b0000000000000101";
    QTest::newRow("binary all ones") << Words{0xFFFF} << "binary" << "0b1111111111111111";
    QTest::newRow("hex 255") << Words{255} << "hex" << "0x00FF";
    QTest::newRow("hex upper case") << Words{0xABCD} << "hex" << "0xABCD";
    // The same bit pattern is read in two ways: 0x8000 is 32768 unsigned, and 32768 - 65536 =
    // -32768 for the signed types.
    QTest::newRow("unsigned 0x8000") << Words{0x8000} << "unsigned_decimal" << "32768";
    QTest::newRow("signed 0x8000") << Words{0x8000} << "signed_decimal" << "-32768";
    QTest::newRow("integer 0x8000") << Words{0x8000} << "integer" << "-32768";
    QTest::newRow("signed 0x7FFF") << Words{0x7FFF} << "signed_decimal" << "32767";
    QTest::newRow("signed 0xFFFF") << Words{0xFFFF} << "signed_decimal" << "-1";
    // One-word types keep the low 16 bits: 0x11170 is 70000, and without the top bit 0x1170 = 4464
    // is left.
    QTest::newRow("one-word types mask") << Words{0x11170} << "unsigned_decimal" << "4464";
    QTest::newRow("one-word negative masked") << Words{-1} << "hex" << "0xFFFF";
    QTest::newRow("further words ignored") << Words{7, 9} << "unsigned_decimal" << "7";
    // Masking 0x18000 gives 0x8000. The text 32768 rather than -32768 proves that the fallback is
    // unsigned as well as masked.
    QTest::newRow("unknown key is unsigned") << Words{0x18000} << "no_such_type" << "32768";

    QTest::newRow("long high first") << Words{0xFFFF, 0xFFFE} << "long_integer" << "-2";
    QTest::newRow("swapped long low first") << Words{0xFFFE, 0xFFFF} << "swapped_long" << "-2";
    // High word first gives 1 * 65536 + 2 = 65538. The swapped type reads the same two words as 2
    // * 65536 + 1 = 131073.
    QTest::newRow("long 1,2") << Words{1, 2} << "long_integer" << "65538";
    QTest::newRow("swapped long 1,2") << Words{1, 2} << "swapped_long" << "131073";
    QTest::newRow("long min") << Words{0x8000, 0} << "long_integer" << "-2147483648";
    QTest::newRow("long max") << Words{0x7FFF, 0xFFFF} << "long_integer" << "2147483647";

    // For floats the plain type is the one with the low word first, the reverse of long_integer.
    // The words 0x0000, 0x3FC0 form 0x3FC00000, which is 1.5.
    QTest::newRow("float low first") << Words{0x0000, 0x3FC0} << "floating_pt" << "1.500000";
    QTest::newRow("swapped fp high first") << Words{0x3FC0, 0x0000} << "swapped_fp" << "1.500000";
    QTest::newRow("float 0.1") << Words{0x3DCC, 0xCCCD} << "swapped_fp" << "0.100000";
    QTest::newRow("float -0.002") << Words{0x126F, 0xBB03} << "floating_pt" << "-0.002000";
    QTest::newRow("float inf") << Words{0x0000, 0x7F80} << "floating_pt" << "inf";
    QTest::newRow("float -inf") << Words{0x0000, 0xFF80} << "floating_pt" << "-inf";
    // The sign bit of a NaN is not shown. Formatting functions may print "-nan" for this pattern,
    // so the row with the bit set has its own check.
    QTest::newRow("float nan, sign bit set") << Words{0x0000, 0xFFC0} << "floating_pt" << "nan";
    QTest::newRow("float nan") << Words{0x0000, 0x7FC0} << "floating_pt" << "nan";
    // 0x80000001 is the negative number closest to zero. Six decimals can't hold it, but the minus
    // sign has to survive the rounding.
    QTest::newRow("float tiny negative") << Words{0x0001, 0x8000} << "floating_pt" << "-0.000000";
    QTest::newRow("float negative zero") << Words{0x0000, 0x8000} << "floating_pt" << "-0.000000";
    // An exact tie between two last digits goes to the even one.
    QTest::newRow("float tie 2^-7") << Words{0x3C00, 0x0000} << "swapped_fp" << "0.007812";
    QTest::newRow("float tie -2^-7") << Words{0x0000, 0xBC00} << "floating_pt" << "-0.007812";
    // This tie goes up: 3 * 2^-7 is 0.0234375, halfway between ...437 and ...438, and 8 is the
    // even digit. The rows before it, at 0.0078125, go down to the even 2, so rounding in one
    // fixed direction would fail one of them.
    QTest::newRow("float tie 3 * 2^-7") << Words{0x3CC0, 0x0000} << "swapped_fp" << "0.023438";
    // Doubles show ten decimals, so the tie sits further out: 2^-11 is 0.00048828125, and the
    // final 5 is dropped after the even 2.
    QTest::newRow("double tie 2^-11") << Words{0x3F40, 0, 0, 0} << "swapped_dbl" << "0.0004882812";
    // The largest single value is written with its 39 digits before the point; large numbers never
    // switch to exponent form here.
    QTest::newRow("float max, no exponent")
        << Words{0x7F7F, 0xFFFF} << "swapped_fp" << "340282346638528859811704183484516925440.000000";

    QTest::newRow("double low first") << Words{0, 0, 0, 0x3FF8} << "dbl_float" << "1.5000000000";
    QTest::newRow("swapped dbl high first") << Words{0x3FF8, 0, 0, 0} << "swapped_dbl" << "1.5000000000";
    QTest::newRow("double -0.1") << Words{0xBFB9, 0x9999, 0x9999, 0x999A} << "swapped_dbl" << "-0.1000000000";
    // The words from last to first form 0x408F440000000000, which is 1000.5. Two different
    // non-zero words make a partly wrong order visible.
    QTest::newRow("double 1000.5") << Words{0, 0, 0x4400, 0x408F} << "dbl_float" << "1000.5000000000";
    QTest::newRow("double 1e20, no exponent")
        << Words{0x4415, 0xAF1D, 0x78B5, 0x8C40} << "swapped_dbl" << "100000000000000000000.0000000000";
    QTest::newRow("double nan, sign bit set") << Words{0xFFF8, 0, 0, 0} << "swapped_dbl" << "nan";
    QTest::newRow("double -inf") << Words{0xFFF0, 0, 0, 0} << "swapped_dbl" << "-inf";
    QTest::newRow("double tiny negative") << Words{0x8000, 0, 0, 1} << "swapped_dbl" << "-0.0000000000";
}

// The error style may affect failure texts only, so each good row must give the same text under
// both styles.
void TestDataTypeConverter::convert_value()
{
    QFETCH(Words, regs);
    QFETCH(QString, type);
    QFETCH(QString, expected);
    QCOMPARE(Dtc::convert_value(regs, type, Dtc::ErrorStyle::test_station), expected);
    QCOMPARE(Dtc::convert_value(regs, type, Dtc::ErrorStyle::simulator), expected);
}

// A list one word short of its type must show dashes, not a number built from part of a value. For
// one-register types that short list is empty, which the first comparison in the loop covers
// already.
void TestDataTypeConverter::empty_or_short_lists_show_dashes()
{
    for (const Dtc::DisplayType& t : Dtc::display_types()) {
        QCOMPARE(Dtc::convert_value({}, t.key, Dtc::ErrorStyle::test_station), QStringLiteral("--"));
        // The parentheses matter: they ask for registers - 1 copies of 0x1234, while braces would
        // make a list of those two numbers.
        const Words short_list(t.registers - 1, 0x1234);
        if (!short_list.isEmpty())
            QCOMPARE(Dtc::convert_value(short_list, t.key, Dtc::ErrorStyle::test_station), QStringLiteral("--"));
    }
    QCOMPARE(Dtc::convert_value({}, QStringLiteral("no_such_type"), Dtc::ErrorStyle::simulator), QStringLiteral("--"));
}

// The two styles carry the same message but differ in prefix and length. The test station has
// "ERR: " and up to 20 characters, the simulator "ERR:" without a blank and up to 15.
void TestDataTypeConverter::failure_text_follows_the_tool()
{
    // Multi-word values are not masked: a word that is no 16-bit value must not
    // turn quietly into some other number.
    const struct {
        // The bad word sits at different positions, and above as well as below the 16-bit range,
        // so a check of the first word alone would not pass.
        Words regs;
        const char* type;
    } cases[] = {
        {{70000, 0}, "long_integer"},
        {{0, -1}, "swapped_long"},
        {{0, std::numeric_limits<int>::min()}, "floating_pt"},
        {{0, 0, 0, 65536}, "dbl_float"},
    };
    for (const auto& c : cases) {
        const QString station = Dtc::convert_value(c.regs, c.type, Dtc::ErrorStyle::test_station);
        const QString simulator = Dtc::convert_value(c.regs, c.type, Dtc::ErrorStyle::simulator);
        // A size above 5 means that some message follows the prefix; 25 is 5 for the prefix plus
        // 20 for the message.
        QVERIFY2(station.startsWith("ERR: ") && station.size() > 5 && station.size() <= 25, qPrintable(station));
        QVERIFY2(simulator.startsWith("ERR:") && simulator[4] != u' ' && simulator.size() <= 19, qPrintable(simulator));
        // Skipping each prefix leaves the bare message, and the simulator's must be the first 15
        // characters of the station's.
        QCOMPARE(simulator.mid(4), station.mid(5).left(15));
    }
    const QString longest = Dtc::convert_value({0, std::numeric_limits<int>::min()}, "floating_pt",
                                               Dtc::ErrorStyle::test_station);
    // This case fills the limit exactly, which shows that messages do reach 20 characters and that
    // the bound in the loop is not an idle one.
    QCOMPARE(longest.size(), 25);
}

// The arguments are the words read, the number of rows shown, the type and the style. A value
// stands on the first row of its group and the group's other rows stay blank.
void TestDataTypeConverter::row_texts_group_multi_register_values()
{
    using Style = Dtc::ErrorStyle;
    const Words floats{0, 0x3FC0, 0, 0x4000, 0, 0x4040};  // 1.5, 2.0, 3.0 as "Floating Pt"

    // Five words for five rows leave the third float with only one word, so its row shows dashes
    // instead of half a value.
    QCOMPARE(Dtc::register_row_texts(floats.mid(0, 5), 5, "floating_pt", Style::test_station),
             (QStringList{"1.500000", "", "2.000000", "", "--"}));
    QCOMPARE(Dtc::register_row_texts(floats, 6, "floating_pt", Style::test_station),
             (QStringList{"1.500000", "", "2.000000", "", "3.000000", ""}));
    // The simulator reads n-1 words past the view, so its last group is complete.
    QCOMPARE(Dtc::register_row_texts(floats, 5, "floating_pt", Style::simulator),
             (QStringList{"1.500000", "", "2.000000", "", "3.000000"}));
    // Three rows of a four-word type need up to 3 + 4 - 1 = 6 words. The one group starts on row
    // 0, and the two rows after it are blank although the group reaches past the view.
    QCOMPARE(Dtc::register_row_texts({0, 0, 0, 0x3FF8, 0, 0}, 3, "dbl_float", Style::simulator),
             (QStringList{"1.5000000000", "", ""}));
    // A row with no word behind it shows dashes; it is not dropped, so the result always matches
    // the requested row count.
    QCOMPARE(Dtc::register_row_texts({0x8000, 5}, 3, "signed_decimal", Style::test_station),
             (QStringList{"-32768", "5", "--"}));
    QCOMPARE(Dtc::register_row_texts({0x8000, 5}, 2, "no_such_type", Style::simulator),
             (QStringList{"32768", "5"}));
    // With zero rows the result is empty, even though words were passed.
    QCOMPARE(Dtc::register_row_texts({1, 2}, 0, "long_integer", Style::test_station), QStringList{});
}

// The first argument is the function code and picks the offset: 40000 for 3, 30000 for 4, 10000
// for 2 and none for 1.
void TestDataTypeConverter::address_column_per_function()
{
    QCOMPARE(Dtc::address_text(4, 1), QStringLiteral("30001"));
    QCOMPARE(Dtc::address_text(3, 1), QStringLiteral("40001"));
    QCOMPARE(Dtc::address_text(2, 1), QStringLiteral("10001"));
    QCOMPARE(Dtc::address_text(1, 1), QStringLiteral("1"));
    // The offset is simply added, with no wrap at 16 bits: 65660 + 40000 = 105660, a six-digit
    // text.
    QCOMPARE(Dtc::address_text(3, 65536 + 124), QStringLiteral("105660"));
    QCOMPARE(Dtc::address_text(1, 65536), QStringLiteral("65536"));
}

// An empty optional marks text that must be refused, so a refused text can't be mistaken for a
// parsed 0.
void TestDataTypeConverter::int_literal_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<OptInt>("expected");
    const OptInt refused;

    QTest::newRow("decimal") << "42" << OptInt(42);
    QTest::newRow("blanks around") << "  42\t" << OptInt(42);
    QTest::newRow("signs") << "-1" << OptInt(-1);
    QTest::newRow("plus") << "+7" << OptInt(7);
    QTest::newRow("zero") << "0" << OptInt(0);
    QTest::newRow("zeros") << "000" << OptInt(0);
    QTest::newRow("zero with underscore") << "0_0" << OptInt(0);
    QTest::newRow("minus zero") << "-0" << OptInt(0);
    QTest::newRow("underscores") << "1_000_000" << OptInt(1000000);
    QTest::newRow("hex") << "0x10" << OptInt(16);
    QTest::newRow("hex upper") << "0X1f" << OptInt(31);
    QTest::newRow("negative hex") << "-0x8000" << OptInt(-32768);
    QTest::newRow("octal") << "0o17" << OptInt(15);
    QTest::newRow("binary") << "0b11111" << OptInt(31);
    QTest::newRow("underscore after prefix") << "0x_ff" << OptInt(255);
    QTest::newRow("underscores in hex") << "0xdead_beef" << OptInt(0xDEADBEEF);
    // Numbers too large for the result are still valid literals: they stop at 2^62, or -2^62 with
    // a minus sign. The caller can then apply its own range instead of treating the text as
    // malformed.
    QTest::newRow("huge saturates") << "99999999999999999999999999" << OptInt(qint64(1) << 62);
    QTest::newRow("huge negative saturates") << "-0xffffffffffffffffffff" << OptInt(-(qint64(1) << 62));

    // A leading zero is allowed only when the digits are all zero. "010" is refused because it
    // could be meant as 10 or as octal 8.
    QTest::newRow("leading zero") << "010" << refused;
    QTest::newRow("leading zero underscored") << "0_1" << refused;
    QTest::newRow("fraction") << "1.5" << refused;
    QTest::newRow("exponent") << "1e3" << refused;
    QTest::newRow("empty") << "" << refused;
    QTest::newRow("blank") << "   " << refused;
    QTest::newRow("sign only") << "-" << refused;
    QTest::newRow("two signs") << "--1" << refused;
    QTest::newRow("blank after sign") << "- 1" << refused;
    QTest::newRow("prefix only") << "0x" << refused;
    QTest::newRow("prefix and underscore") << "0x_" << refused;
    // One underscore may follow the prefix or stand between two digits. Doubled, leading or
    // trailing ones are refused, in hex as in decimal.
    QTest::newRow("double underscore after prefix") << "0x__1" << refused;
    QTest::newRow("double underscore") << "1__0" << refused;
    QTest::newRow("leading underscore") << "_1" << refused;
    QTest::newRow("trailing underscore") << "1_" << refused;
    QTest::newRow("trailing underscore hex") << "0x1_" << refused;
    QTest::newRow("binary digit 2") << "0b102" << refused;
    QTest::newRow("octal digit 8") << "0o8" << refused;
    QTest::newRow("hex digit g") << "0xg" << refused;
    QTest::newRow("word") << "abc" << refused;
    QTest::newRow("hex without prefix") << "ff" << refused;
    // QChar::isDigit() accepts digits outside ASCII such as this one, so a parser relying on it
    // would let the text through.
    QTest::newRow("full-width digit") << QString::fromUtf8("\xEF\xBC\x91") << refused;
}

void TestDataTypeConverter::int_literal()
{
    QFETCH(QString, text);
    QFETCH(OptInt, expected);
    QCOMPARE(Dtc::parse_int_literal(text), expected);
}

// A single entry is first limited to -32768..65535 and then masked to 16 bits. For "-40000" the
// value becomes -32768 and the word 32768; masking first would give 25536 instead.
void TestDataTypeConverter::single_register_entry_is_limited_then_masked()
{
    const struct {
        const char* text;
        int value;
        int word;
    } accepted[] = {
        {"0x10", 16, 16},         {"70000", 65535, 65535},     {"-1", -1, 65535},
        {"0x7FFF", 32767, 32767}, {"-40000", -32768, 32768},   {"65535", 65535, 65535},
        {"-32768", -32768, 32768}, {"99999999999999999999", 65535, 65535},
    };
    for (const auto& c : accepted) {
        const auto parsed = Dtc::parse_single_register(c.text);
        QVERIFY2(parsed.has_value(), c.text);
        QCOMPARE(parsed->value, c.value);
        QCOMPARE(parsed->word, c.word);
    }
    // Malformed text gives no result at all; only well-formed numbers are limited.
    for (const char* text : {"010", "1.5", "", "abc"})
        QVERIFY2(!Dtc::parse_single_register(text).has_value(), text);
}

// Expected words stand in the order they go into the registers. An empty optional means the text
// can't be encoded for that type.
void TestDataTypeConverter::encode_multi_registers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("type");
    QTest::addColumn<OptWords>("expected");
    const OptWords refused;

    QTest::newRow("long -2") << "-2" << "long_integer" << OptWords(Words{0xFFFF, 0xFFFE});
    QTest::newRow("swapped long -2") << "-2" << "swapped_long" << OptWords(Words{0xFFFE, 0xFFFF});
    // Both this row and the next expect {1, 2}, from different numbers: 65538 is 0x00010002 with
    // the high word first, 131073 is 0x00020001 with the low word first.
    QTest::newRow("long 65538") << "65538" << "long_integer" << OptWords(Words{1, 2});
    QTest::newRow("swapped long 131073") << "131073" << "swapped_long" << OptWords(Words{1, 2});
    QTest::newRow("long max") << "2147483647" << "long_integer" << OptWords(Words{0x7FFF, 0xFFFF});
    QTest::newRow("long min") << "-2147483648" << "long_integer" << OptWords(Words{0x8000, 0});
    QTest::newRow("long hex") << "0x1_0000" << "long_integer" << OptWords(Words{1, 0});
    // Longs outside the 32-bit range are refused, unlike single-register entries, which are
    // limited to the nearest end.
    QTest::newRow("long above max") << "2147483648" << "long_integer" << refused;
    QTest::newRow("long below min") << "-2147483649" << "swapped_long" << refused;
    QTest::newRow("long fraction") << "1.5" << "long_integer" << refused;
    QTest::newRow("long leading zero") << "010" << "long_integer" << refused;

    QTest::newRow("float 1.5") << "1.5" << "floating_pt" << OptWords(Words{0, 0x3FC0});
    QTest::newRow("swapped fp 1.5") << " 1.5 " << "swapped_fp" << OptWords(Words{0x3FC0, 0});
    QTest::newRow("float -2e-3") << "-2e-3" << "floating_pt" << OptWords(Words{0x126F, 0xBB03});
    // 0.1 has no exact single form. The nearest one ends in CCCD, while cutting off the extra bits
    // would end in CCCC.
    QTest::newRow("float nearest single") << "0.1" << "swapped_fp" << OptWords(Words{0x3DCC, 0xCCCD});
    QTest::newRow("float leading dot") << ".5" << "swapped_fp" << OptWords(Words{0x3F00, 0});
    QTest::newRow("float trailing dot") << "+2." << "swapped_fp" << OptWords(Words{0x4000, 0});
    QTest::newRow("float underscores") << "1_0.0_0E0_0" << "swapped_fp" << OptWords(Words{0x4120, 0});
    QTest::newRow("float -0") << "-0" << "swapped_fp" << OptWords(Words{0x8000, 0});
    QTest::newRow("float inf") << "inf" << "swapped_fp" << OptWords(Words{0x7F80, 0});
    QTest::newRow("float -Infinity") << "-Infinity" << "swapped_fp" << OptWords(Words{0xFF80, 0});
    QTest::newRow("float nan") << "NaN" << "swapped_fp" << OptWords(Words{0x7FC0, 0});
    // Encoding keeps the sign bit of a NaN, although convert_value() later shows plain "nan".
    QTest::newRow("float -nan") << "-nan" << "swapped_fp" << OptWords(Words{0xFFC0, 0});
    QTest::newRow("float largest") << "3.4028235e38" << "swapped_fp" << OptWords(Words{0x7F7F, 0xFFFF});
    QTest::newRow("float just below halfway")
        << "3.4028235677973362e38" << "swapped_fp" << OptWords(Words{0x7F7F, 0xFFFF});
    // This text lies at the midpoint between the largest single and 2^128, where rounding to even
    // would give infinity. The row before it is just below the midpoint and still rounds down to
    // the largest single.
    QTest::newRow("float halfway overflows") << "3.4028235677973366e38" << "swapped_fp" << refused;
    QTest::newRow("float 1e39") << "1e39" << "floating_pt" << refused;
    QTest::newRow("float -1e39") << "-1e39" << "swapped_fp" << refused;
    // The overflow limit applies to numbers that are finite as doubles. 1e400 is already infinite
    // as a double and is encoded as infinity, while 1e39 fits a double but no single and is
    // refused.
    QTest::newRow("float 1e400 is inf") << "1e400" << "swapped_fp" << OptWords(Words{0x7F80, 0});
    QTest::newRow("float underflow") << "1e-400" << "swapped_fp" << OptWords(Words{0, 0});

    QTest::newRow("double 1.5") << "1.5" << "dbl_float" << OptWords(Words{0, 0, 0, 0x3FF8});
    QTest::newRow("swapped dbl 1.5") << "1.5" << "swapped_dbl" << OptWords(Words{0x3FF8, 0, 0, 0});
    QTest::newRow("double 1e39") << "1e39" << "swapped_dbl" << OptWords(Words{0x4807, 0x8287, 0xF49C, 0x4A1D});
    QTest::newRow("double -0.1") << "-0.1" << "dbl_float" << OptWords(Words{0x999A, 0x9999, 0x9999, 0xBFB9});
    QTest::newRow("double 1e400 is inf") << "1e400" << "swapped_dbl" << OptWords(Words{0x7FF0, 0, 0, 0});
    QTest::newRow("double -1e400 is -inf") << "-1e400" << "swapped_dbl" << OptWords(Words{0xFFF0, 0, 0, 0});
    QTest::newRow("double underflow keeps sign") << "-1e-400" << "swapped_dbl" << OptWords(Words{0x8000, 0, 0, 0});
    // The smallest positive double has only its lowest bit set, so the value must not be flushed
    // to zero on the way.
    QTest::newRow("double smallest") << "5e-324" << "swapped_dbl" << OptWords(Words{0, 0, 0, 1});
    QTest::newRow("double -INF") << "-INF" << "dbl_float" << OptWords(Words{0, 0, 0, 0xFFF0});

    // These go through both a single and a double type. Prefixed integers such as "0x10" and "0b1"
    // are refused here, although the long types take such literals.
    const char* malformed[] = {"",      "abc",    "0x1p3", "0x10",  "nan(1)", "nanq",  "1..5", "1e",
                               "e5",    ".",      "-.",    "1_.5",  "1._5",   "1e_5",  "1__0", "_1",
                               "1_",    "infinit", "--1",  "1.5f",  "1,5",    "in f",  "1e+-3", "0b1"};
    for (const char* text : malformed) {
        QTest::newRow(qPrintable(QStringLiteral("float malformed '%1'").arg(text))) << text << "floating_pt" << refused;
        QTest::newRow(qPrintable(QStringLiteral("double malformed '%1'").arg(text))) << text << "swapped_dbl" << refused;
    }

    // One-register types are not encoded here, even when the text is a good number;
    // parse_single_register() covers those.
    QTest::newRow("one-register type") << "5" << "signed_decimal" << refused;
    QTest::newRow("unknown type") << "5" << "no_such_type" << refused;
}

void TestDataTypeConverter::encode_multi_registers()
{
    QFETCH(QString, text);
    QFETCH(QString, type);
    QFETCH(OptWords, expected);
    QCOMPARE(Dtc::encode_multi_registers(text, type), expected);
}

// Each case is written once and run for both word orders of its kind, so 12 cases give 24 rows.
void TestDataTypeConverter::encoded_values_read_back_as_typed_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");

    const char* const longs[] = {"long_integer", "swapped_long"};
    const char* const floats[] = {"floating_pt", "swapped_fp"};
    const char* const doubles[] = {"dbl_float", "swapped_dbl"};
    const struct {
        const char* const* types;  // both word orders of one kind
        const char* text;
        const char* shown;
    } cases[] = {
        {longs, "-2", "-2"},
        {longs, "-2147483648", "-2147483648"},
        {longs, "0x7fff_ffff", "2147483647"},
        {floats, "1.5", "1.500000"},
        {floats, "-123.25", "-123.250000"},
        {floats, "-0.0", "-0.000000"},
        {floats, "-nan", "nan"},
        {floats, "-inf", "-inf"},
        {doubles, "1.5", "1.5000000000"},
        {doubles, "1e39", "999999999999999939709166371603178586112.0000000000"},
        {doubles, "-0.1", "-0.1000000000"},
        {doubles, "-NAN", "nan"},
    };
    for (const auto& c : cases) {
        // The bound 2 is the length of each of the three type arrays above and has to change with
        // them.
        for (int i = 0; i < 2; ++i) {
            const QString type = QString::fromLatin1(c.types[i]);
            QTest::newRow(qPrintable(type + u' ' + QString::fromLatin1(c.text))) << type << c.text << c.shown;
        }
    }
}

// This shows that the two directions agree, but an error made the same way in both would cancel
// out. The fixed words in the other tables catch that.
void TestDataTypeConverter::encoded_values_read_back_as_typed()
{
    QFETCH(QString, type);
    QFETCH(QString, text);
    QFETCH(QString, shown);
    const OptWords words = Dtc::encode_multi_registers(text, type);
    // A failed QVERIFY leaves the slot, so the optional is never dereferenced while empty.
    QVERIFY(words.has_value());
    QCOMPARE(words->size(), Dtc::registers_needed(type));
    QCOMPARE(Dtc::convert_value(*words, type, Dtc::ErrorStyle::test_station), shown);
}

// This main function creates a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestDataTypeConverter)
#include "test_data_type_converter.moc"
