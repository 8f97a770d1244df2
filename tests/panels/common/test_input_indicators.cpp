/*
 * Checks the grid of labels that shows a set of on/off inputs: where an input lands for a given
 * order and column count, and what text and style its box takes for an on, off or missing answer.
 * Each test builds a look with look_of, puts the indicators on a Shown host, then compares
 * labels() with the grid or with what indicator_style gives. Indices count from 0 while box names
 * count from X1.
 */
#include "panels/common/screen_pieces/input_indicators.h"

#include <QGridLayout>
#include <QLabel>
#include <QLayoutItem>
#include <QVBoxLayout>
#include <QWidget>
#include <QtTest>

namespace {

// The radius of 3 set here is the same 3 the tests pass to indicator_style, so the two must change
// together.
IndicatorLook look_of(IndicatorOrder order, int columns, bool state_texts, const QString& padding = {}) {
    return {.size = {50, 28}, .point_size = 9, .radius = 3, .padding = padding, .columns = columns, .order = order,
            .state_texts = state_texts, .spacing = {4, 4}, .column_min_width = 0, .cell_align = {}};
}

// The indicators on a widget of their own, so that the labels are owned and freed.
struct Shown {
    Shown(int count, const IndicatorLook& look) : indicators(count, look) {
        auto* layout = new QVBoxLayout(&host);
        layout->addLayout(indicators.grid());
    }
    // Members are destroyed in reverse order: indicators goes first, then host deletes the labels
    // it adopted when the grid joined its layout.
    QWidget host;
    InputIndicators indicators;
};

}  // namespace

class TestInputIndicators : public QObject {
    Q_OBJECT
private slots:
    void inputs_run_along_rows_or_down_columns_data() {
        QTest::addColumn<int>("order");
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("column");
        // Index 11 in rows of 8 gives row 11 / 8 = 1 and column 11 % 8 = 3.
        QTest::newRow("by row, 8 across: X12") << int(IndicatorOrder::by_row) << 8 << 48 << 11 << 1 << 3;
        QTest::newRow("by row, last") << int(IndicatorOrder::by_row) << 6 << 24 << 23 << 3 << 5;
        // 24 inputs in 3 columns make 8 rows, so index 11 falls in column 11 / 8 = 1, row 11 % 8 =
        // 3.
        QTest::newRow("by column, 3 of 8: X12") << int(IndicatorOrder::by_column) << 3 << 24 << 11 << 3 << 1;
        QTest::newRow("by column, 2 of 6: X7") << int(IndicatorOrder::by_column) << 2 << 12 << 6 << 0 << 1;
        // Five inputs in 2 columns need the row count rounded up to 3, which puts index 4 in
        // column 1, row 1. With two rows it would need a third column.
        QTest::newRow("by column, uneven: X5 of 5") << int(IndicatorOrder::by_column) << 2 << 5 << 4 << 1 << 1;
    }
    void inputs_run_along_rows_or_down_columns() {
        QFETCH(int, order);
        QFETCH(int, columns);
        QFETCH(int, count);
        QFETCH(int, index);
        QFETCH(int, row);
        QFETCH(int, column);
        Shown shown(count, look_of(IndicatorOrder(order), columns, false));
        QCOMPARE(shown.indicators.labels().size(), count);
        QLayoutItem* item = shown.indicators.grid()->itemAtPosition(row, column);
        QVERIFY(item);
        QCOMPARE(item->widget(), shown.indicators.labels()[index]);
        QCOMPARE(shown.indicators.labels()[index]->text(), QStringLiteral("X%1").arg(index + 1));
    }

    void show_gives_each_box_its_state_and_keeps_the_padding() {
        Shown shown(3, look_of(IndicatorOrder::by_row, 3, true, QStringLiteral("4px")));
        const QList<QLabel*>& labels = shown.indicators.labels();
        const QString padding = QStringLiteral("padding:4px;");
        QCOMPARE(labels[2]->text(), QStringLiteral("X3: OFF"));
        QCOMPARE(labels[2]->styleSheet(), indicator_style(IndicatorState::off, 3) + padding);

        // An answer shorter than the inputs leaves the rest off.
        shown.indicators.show(QVector<bool>{true});
        QCOMPARE(labels[0]->text(), QStringLiteral("X1: ON"));
        QCOMPARE(labels[0]->styleSheet(), indicator_style(IndicatorState::on, 3) + padding);
        QCOMPARE(labels[1]->text(), QStringLiteral("X2: OFF"));
        QCOMPARE(labels[2]->styleSheet(), indicator_style(IndicatorState::off, 3) + padding);

        // No answer at all differs from a short one: every box becomes unknown, also those that
        // were on or off.
        shown.indicators.show(std::nullopt);
        for (QLabel* label : labels) {
            QVERIFY(label->text().endsWith(QStringLiteral(": --")));
            QCOMPARE(label->styleSheet(), indicator_style(IndicatorState::unknown, 3) + padding);
        }
    }

    void without_state_texts_a_box_keeps_its_name() {
        Shown shown(2, look_of(IndicatorOrder::by_row, 2, false));
        shown.indicators.show(QVector<bool>{true, false});
        QCOMPARE(shown.indicators.labels()[0]->text(), QStringLiteral("X1"));
        shown.indicators.show(std::nullopt);
        QCOMPARE(shown.indicators.labels()[1]->text(), QStringLiteral("X2"));
        QCOMPARE(shown.indicators.labels()[1]->styleSheet(), indicator_style(IndicatorState::unknown, 3));
    }
};

QTEST_MAIN(TestInputIndicators)
#include "test_input_indicators.moc"
