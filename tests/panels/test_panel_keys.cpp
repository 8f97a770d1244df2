/*
 * Checks how optional panel settings become usable numbers or an error text, how values are
 * written with fixed decimals, and which typed numbers the validator takes. Qt Test runs each slot
 * ending in _data first, then its partner once per row, so column names and types must match what
 * the partner fetches.
 */
#include "panels/common/panel_keys.h"

#include <QtTest>

class TestPanelKeys : public QObject {
    Q_OBJECT
private slots:
    void missing_and_bad_keys() {
        QCOMPARE(panel_addr(42, "DI_MODE_ADDR"), 42);
        // A call that throws nothing gives a null QString, which matches none of the expected
        // messages, so a lost exception fails the compare.
        auto text_of = [](auto&& call) {
            try { call(); } catch (const PanelKeyError& e) { return e.text(); }
            return QString();
        };
        QCOMPARE(text_of([] { panel_addr(std::nullopt, "DI_PPR_MIN"); }),
                 QStringLiteral("Missing panel address key 'DI_PPR_MIN'. Define it in the individual panel."));
        QCOMPARE(text_of([] { panel_required_count(std::nullopt, "di_length"); }),
                 QStringLiteral("Missing 'di_length' on panel. Define it in the individual panel."));
        // Zero is present but below the minimum of 1, so its message differs from that of a
        // missing count.
        QCOMPARE(text_of([] { panel_required_count(0, "latch_channel_count"); }),
                 QStringLiteral("'latch_channel_count' must be >= 1."));
        QCOMPARE(panel_required_count(8, "di_length"), 8);
    }

    void float_text_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("decimals");
        QTest::addColumn<QString>("text");
        QTest::newRow("tiny") << 0.000000005 << 8 << "0.00000000";
        // A value that rounds to zero must also lose its minus sign; the next row keeps it because
        // a nonzero digit remains.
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

    void validator_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<int>("state");
        // Intermediate lets a user go on typing; Invalid here would make a line edit refuse the
        // keystroke.
        QTest::newRow("empty") << "" << int(QValidator::Intermediate);
        QTest::newRow("minus") << "-" << int(QValidator::Intermediate);
        QTest::newRow("eight decimals") << "12.34567890" << int(QValidator::Acceptable);
        QTest::newRow("blanks") << " 3.5 " << int(QValidator::Acceptable);
        // Acceptable text may therefore hold no digit at all.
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
        // validate() takes its text by non-const reference, so it gets a copy and the input stays
        // for comparison.
        QString text = input;
        QCOMPARE(int(v.validate(text, pos)), state);
        // The validator only judges: " 3.5 " must keep its blanks.
        QCOMPARE(text, input);
    }
};

QTEST_GUILESS_MAIN(TestPanelKeys)
#include "test_panel_keys.moc"
