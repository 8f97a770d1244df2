/*
 * Checks the helpers that read panel settings, format and validate typed numbers, and turn 16-bit
 * register words into numbers and back. The larger cases are table-driven: Qt Test runs each _data
 * slot first, then the slot of the same name once per row, where QFETCH reads the columns by name
 * and type. The cases share no state, so each can run alone. Expected results are literals or raw
 * bit patterns, so a fault shared by the encoder and the decoder cannot cancel itself out.
 */
#include "panels/common/framework/panel_keys.h"

#include <QtTest>
#include <bit>
#include <cmath>
#include <limits>

class TestPanelKeys : public QObject {
    Q_OBJECT
private slots:
    void missing_and_bad_keys() {
        QCOMPARE(panel_addr(42, "DI_MODE_ADDR"), 42);
        // Gives the error's text, or an empty string when the call throws nothing, so a missing
        // exception fails the comparison. Exceptions of other types are not caught here.
        auto text_of = [](auto&& call) {
            try { call(); } catch (const PanelKeyError& e) { return e.text(); }
            return QString();
        };
        QCOMPARE(text_of([] { panel_addr(std::nullopt, "DI_PPR_MIN"); }),
                 QStringLiteral("Missing panel address key 'DI_PPR_MIN'. Define it in the individual panel."));
        QCOMPARE(text_of([] { panel_required_count(std::nullopt, "di_length"); }),
                 QStringLiteral("Missing 'di_length' on panel. Define it in the individual panel."));
        // Zero is a present value, so it gets the range message and not the missing-key message
        // that nullopt gets.
        QCOMPARE(text_of([] { panel_required_count(0, "latch_channel_count"); }),
                 QStringLiteral("'latch_channel_count' must be >= 1."));
        QCOMPARE(panel_required_count(8, "di_length"), 8);
    }

    void float_text_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("decimals");
        QTest::addColumn<QString>("text");
        QTest::newRow("tiny") << 0.000000005 << 8 << "0.00000000";
        // This rounds to zero at eight decimals, and the text must then carry no minus sign. The
        // next row is one whole unit in the last place and keeps its sign.
        QTest::newRow("tiny negative") << -0.000000005 << 8 << "0.00000000";
        QTest::newRow("smallest") << -0.00000001 << 8 << "-0.00000001";
        QTest::newRow("one") << 1.0 << 8 << "1.00000000";
        QTest::newRow("nan") << std::nan("") << 8 << "0.00000000";
        QTest::newRow("no decimals") << 100.0 << 0 << "100";
        QTest::newRow("large") << 1234567.5 << 2 << "1234567.50";
    }
    void float_text() {
        QFETCH(double, value);
        QFETCH(int, decimals);
        QFETCH(QString, text);
        QCOMPARE(format_float_text(value, decimals), text);
    }

    void signed_words() {
        QCOMPARE(u16_to_s16(0x7FFF), 32767);
        // From 0x8000 up the word stands for itself minus 65536: 32768 - 65536 = -32768.
        QCOMPARE(u16_to_s16(0x8000), -32768);
        QCOMPARE(u16_to_s16(0xFFFF), -1);
        QCOMPARE(u16_to_s16(0x1FFFF), -1);  // reduced to 16 bits first
        QCOMPARE(s16_to_u16(-1), 65535);
        QCOMPARE(s16_to_u16(-32768), 32768);
        QCOMPARE(s16_to_u16(32767), 32767);
    }

    void decode_float_data() {
        QTest::addColumn<int>("r1");
        QTest::addColumn<int>("r2");
        QTest::addColumn<double>("value");
        QTest::newRow("low word first") << 0x0000 << 0x3F80 << 1.0;
        // r1 is tried as the low word first, giving 0x47C34F80, which is 99999.0. The limit itself
        // is still accepted.
        QTest::newRow("upper bound passes") << 0x4F80 << 0x47C3 << 99999.0;
        QTest::newRow("lower bound passes") << 0x4F80 << 0xC7C3 << -99999.0;
        // 0x47C35000 is 100000.0, just past the limit, and the swapped 0x500047C3 is about 8.6e9,
        // so neither order fits and the result is 0.0.
        QTest::newRow("out of range both ways") << 0x5000 << 0x47C3 << 0.0;
        // 0x7F803F80 has every exponent bit set and a non-zero fraction, which is NaN, so the
        // swapped 0x3F807F80, about 1.004, is used.
        QTest::newRow("not a number, swapped reads") << 0x3F80 << 0x7F80 << double(std::bit_cast<float>(0x3F807F80u));
        // High word first: the tiny value passes the range test as it is.
        QTest::newRow("high word first") << 0x3F80 << 0x0000 << double(std::bit_cast<float>(0x00003F80u));
        QTest::newRow("nan falls to swapped") << 0x0000 << 0x7FC0 << double(std::bit_cast<float>(0x00007FC0u));
        QTest::newRow("nan both ways") << 0xFFFF << 0xFFFF << 0.0;
    }
    void decode_float() {
        QFETCH(int, r1);
        QFETCH(int, r2);
        QFETCH(double, value);
        QCOMPARE(_decode_float(quint16(r1), quint16(r2)), value);
    }

    void encode_float_words_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("low");
        QTest::addColumn<int>("high");
        QTest::newRow("one") << 1.0 << 0x0000 << 0x3F80;
        // The nearest float is 0x4145851F, and its low half goes into the first word.
        QTest::newRow("12.345") << 12.345 << 0x851F << 0x4145;
        QTest::newRow("-2.5") << -2.5 << 0x0000 << 0xC020;
        QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << 0x0000 << 0x7F80;
    }
    void encode_float_words() {
        QFETCH(double, value);
        QFETCH(int, low);
        QFETCH(int, high);
        const auto words = _encode_float_words(value);
        QVERIFY(words);
        QCOMPARE(int((*words)[0]), low);
        QCOMPARE(int((*words)[1]), high);
    }
    void unencodable_floats() {
        QVERIFY(!_encode_float_words(std::nan("")));
        // Finite, but beyond the float maximum of about 3.4e38, so it has no finite float to
        // encode. A true infinity is different: the table above expects its words.
        QVERIFY(!_encode_float_words(1e39));
        QVERIFY(!_encode_float_words(-1e39));
        QVERIFY(_encode_float_words(double(std::numeric_limits<float>::max())));
    }

    void validator_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<int>("state");
        // Intermediate lets a line edit keep the text while the user goes on typing, whereas
        // Invalid makes it refuse the keystroke.
        QTest::newRow("empty") << "" << int(QValidator::Intermediate);
        QTest::newRow("minus") << "-" << int(QValidator::Intermediate);
        QTest::newRow("eight decimals") << "12.34567890" << int(QValidator::Acceptable);
        QTest::newRow("blanks") << " 3.5 " << int(QValidator::Acceptable);
        QTest::newRow("point") << "." << int(QValidator::Acceptable);
        QTest::newRow("nine decimals") << "1.123456789" << int(QValidator::Invalid);
        QTest::newRow("exponent") << "1e3" << int(QValidator::Invalid);
        QTest::newRow("plus") << "+1" << int(QValidator::Invalid);
        QTest::newRow("comma") << "1,5" << int(QValidator::Invalid);
    }
    void validator() {
        QFETCH(QString, input);
        QFETCH(int, state);
        FixedFloatValidator v;
        int pos = 0;
        QString text = input;
        QCOMPARE(int(v.validate(text, pos)), state);
        // validate() takes the text by non-const reference and could rewrite it, so the blanks
        // around 3.5 must survive the check.
        QCOMPARE(text, input);
    }
};

QTEST_GUILESS_MAIN(TestPanelKeys)
#include "test_panel_keys.moc"
