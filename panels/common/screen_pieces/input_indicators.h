#pragma once
// The grid of boxes in which a panel shows its digital inputs X1, X2, … as off, on or unknown.

#include "panels/common/framework/panel_common.h"

#include <QList>
#include <QMargins>
#include <QSize>
#include <QString>
#include <QVector>
#include <array>
#include <optional>

class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLayout;
class QVBoxLayout;

enum class IndicatorState { off, on, unknown };
// The look of one indicator in a state, with its corner radius.
QString indicator_style(IndicatorState state, int radius);

// The column inside a group of binary points, inputs or outputs: `spacing` apart (the style's
// own when negative) within `margins`, the OFF / ON legend of the indicators' colours first.
QVBoxLayout* legend_column(QGroupBox* group, int spacing, const QMargins& margins,
                           const LegendLook& legend = LegendLook::themed());

enum class IndicatorOrder { by_row, by_column };

struct IndicatorLook {
    QSize size;          // of each box
    int point_size = 0;  // Arial bold
    int radius = 0;
    QString padding;     // of the text in its box; none when empty
    int columns = 1;     // of the grid
    // By row: X1, X2, … along the first row; by column: down the first column.
    IndicatorOrder order = IndicatorOrder::by_row;
    // "X<n>: ON", "X<n>: OFF" or "X<n>: --"; without, the box says "X<n>" in every state.
    bool state_texts = false;
    QSize spacing;              // between the boxes, across and down
    int column_min_width = 0;   // none when 0
    Qt::Alignment cell_align;   // of a box in its cell
};

// The indicators of a panel's inputs: built off, in a grid of their own that the panel places.
class InputIndicators {
public:
    InputIndicators(int count, const IndicatorLook& look);

    QGridLayout* grid() const { return _grid; }
    // In input order.
    const QList<QLabel*>& labels() const { return _labels; }

    // The grid at its own width and `details` taking the rest of the row, both at the top.
    QHBoxLayout* beside(QLayout* details, int spacing) const;

    // Gives each indicator the look of its bit (off where `bits` is shorter), or of an unknown
    // state without bits. An indicator whose look is unchanged is left alone: panels show all
    // their inputs at every poll, and a poll that changes nothing must repaint nothing.
    void show(const std::optional<QVector<bool>>& bits) const;

private:
    QString style(IndicatorState state) const;

    const IndicatorLook _look;
    QGridLayout* const _grid;
    QList<QLabel*> _labels;
};

// The table of a module with a few inputs, into `grid` from its first row: a header row ("Input",
// "Status", a gap, "X1 Value", "X2 Value"), then a row per input with its name and number, its
// state ("OFF" as built; the digital-input feature shows the states) and in the value columns
// one field of X1 and one of X2 ("--" as built).
struct InputTable {
    QList<QLabel*> states;                 // in input order
    std::array<QList<QLabel*>, 2> values;  // X1's fields and X2's, top to bottom
};
InputTable build_input_table(QGridLayout* grid, int count, int first_status_address);
