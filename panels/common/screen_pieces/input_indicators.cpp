/*
 * Builds the widgets that show a panel's digital inputs, and refreshes the boxes when new bits
 * come in. The InputIndicators constructor makes the labels once, already in their off look;
 * show() then changes text and style sheet on those same labels, finding them by input index. Both
 * take their looks from style(), which puts the panel's own padding behind the common
 * indicator_style(). The table is separate: build_input_table() fills a grid it is given, returns
 * the labels that will change and keeps no state.
 */
#include "panels/common/screen_pieces/input_indicators.h"

#include "panels/common/framework/panel_keys.h"
#include "panels/common/framework/theme.h"

#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QStringList>
#include <QVBoxLayout>

// Theme colours are looked up at the time of the call, so a string built earlier keeps the colours
// it was built with.
QString indicator_style(IndicatorState state, int radius) {
    QString color, background, border;
    switch (state) {
    case IndicatorState::on:
        color = QStringLiteral("#FFFFFF");
        background = THEME.text("ACCENT_COLOR");
        border = QStringLiteral("#00408A");
        break;
    case IndicatorState::off:
        color = THEME.text("TEXT_COLOR");
        background = THEME.text("INPUT_COLOR");
        border = QStringLiteral("#C0C5D0");
        break;
    case IndicatorState::unknown:
        color = QStringLiteral("#999999");
        background = QStringLiteral("#D3D3D3");
        border = QStringLiteral("#C0C5D0");
        break;
    }
    // The first arg() fills %1 to %3 in one pass; the second fills the lowest marker left, %4,
    // with the radius.
    return QStringLiteral("color:%1;background:%2;border:2px solid %3;border-radius:%4px;font-weight:bold;")
        .arg(color, background, border)
        .arg(radius);
}

// Constructing the layout with the group installs it there, so the group must not have a layout
// yet. Callers add their points to the returned column, below the legend.
QVBoxLayout* legend_column(QGroupBox* group, int spacing, const QMargins& margins, const LegendLook& legend) {
    auto* column = new QVBoxLayout(group);
    column->setSpacing(spacing);
    column->setContentsMargins(margins);
    DigitalPanelBase::add_binary_legend_row(column, legend);
    return column;
}

// The grid has no parent until the panel places it, and its labels get their parent widget at that
// point too. look.columns must be at least 1, as it is a divisor below.
InputIndicators::InputIndicators(int count, const IndicatorLook& look) : _look(look), _grid(new QGridLayout) {
    _grid->setHorizontalSpacing(look.spacing.width());
    _grid->setVerticalSpacing(look.spacing.height());
    if (look.column_min_width > 0) {
        for (int column = 0; column < look.columns; ++column)
            _grid->setColumnMinimumWidth(column, look.column_min_width);
    }
    // Rounded up so that a partly filled row counts: 10 inputs in 4 columns give (10 + 3) / 4 = 3
    // rows. By column, X4 (i = 3) then lands in row 0, column 1. A count of 0 gives 0 rows, but
    // the loop that divides by it does not run.
    const int rows = (count + look.columns - 1) / look.columns;
    const QString off = style(IndicatorState::off);
    for (int i = 0; i < count; ++i) {
        auto* label = new QLabel(look.state_texts ? QStringLiteral("X%1: OFF").arg(i + 1) : QStringLiteral("X%1").arg(i + 1));
        label->setFixedSize(look.size);
        label->setFont(QFont(QStringLiteral("Arial"), look.point_size, QFont::Bold));
        label->setAlignment(Qt::AlignCenter);
        label->setStyleSheet(off);
        _labels.append(label);
        if (look.order == IndicatorOrder::by_row)
            _grid->addWidget(label, i / look.columns, i % look.columns, look.cell_align);
        else
            _grid->addWidget(label, i % rows, i / rows, look.cell_align);
    }
}

QString InputIndicators::style(IndicatorState state) const {
    const QString padding = _look.padding.isEmpty() ? QString() : QStringLiteral("padding:%1;").arg(_look.padding);
    return indicator_style(state, _look.radius) + padding;
}

// Hands the grid over to the returned row, so a panel that calls this must not place grid() itself
// as well. The stretch under each side takes up spare height and keeps both at the top.
QHBoxLayout* InputIndicators::beside(QLayout* details, int spacing) const {
    auto* row = new QHBoxLayout;
    row->setSpacing(spacing);
    auto* left = new QVBoxLayout;
    left->addLayout(_grid);
    left->addStretch();
    auto* right = new QVBoxLayout;
    right->addLayout(details);
    right->addStretch();
    row->addLayout(left, 0);
    row->addLayout(right, 1);
    return row;
}

void InputIndicators::show(const std::optional<QVector<bool>>& bits) const {
    // Built once per call, not once per indicator.
    const QString off = style(IndicatorState::off);
    const QString on = style(IndicatorState::on);
    const QString unknown = style(IndicatorState::unknown);
    for (qsizetype i = 0; i < _labels.size(); ++i) {
        // value() gives false past the end of a short list, where indexing would be out of bounds.
        // Without bits this is false too, which is why the choices below test `bits` before `set`.
        const bool set = bits && bits->value(i);
        if (_look.state_texts) {
            _labels[i]->setText(QStringLiteral("X%1: %2").arg(i + 1).arg(
                !bits ? QStringLiteral("--") : set ? QStringLiteral("ON") : QStringLiteral("OFF")));
        }
        restyle(_labels[i], !bits ? unknown : set ? on : off);
    }
}

InputTable build_input_table(QGridLayout* grid, int count, int first_status_address) {
    const QString text_color = THEME.text("TEXT_COLOR");
    const QString header_style =
        QStringLiteral("color:#FFFFFF;font-weight:bold;background:%1;border-radius:4px;padding:6px;")
            .arg(THEME.text("ACCENT_COLOR"));
    // The empty name stands for the gap, column 2: it gets a transparent cell in the header row
    // and nothing below.
    const QStringList headers{QStringLiteral("Input"), QStringLiteral("Status"), QString(), QStringLiteral("X1 Value"),
                              QStringLiteral("X2 Value")};
    for (int column = 0; column < headers.size(); ++column) {
        grid->addWidget(
            cell_label(headers[column], headers[column].isEmpty() ? QStringLiteral("background:transparent;") : header_style),
            0, column);
    }
    const QString name_style =
        QStringLiteral("color:%1;background:%2;padding:6px;border-radius:4px;").arg(text_color, THEME.text("INPUT_COLOR"));
    QFont value_font(QStringLiteral("Consolas"), 10, QFont::DemiBold);
    // Where Consolas is not installed, the hint steers the font match to another fixed-pitch font.
    value_font.setStyleHint(QFont::Monospace);
    const QString value_style =
        QStringLiteral("color:%1;background:#FFFFFF;padding:6px 10px;border-radius:4px;border:1px solid #A7B0C0;")
            .arg(text_color);
    InputTable table;
    for (int i = 0; i < count; ++i) {
        // Row 0 holds the header, so input i sits in row i + 1. Inputs have consecutive addresses:
        // X3 gets its number from first_status_address + 2.
        grid->addWidget(
            cell_label(QStringLiteral("X%1 (%2)").arg(i + 1).arg(discrete_input_number(first_status_address + i)),
                       name_style),
            i + 1, 0);
        QLabel* state = cell_label(QStringLiteral("OFF"), name_style + QStringLiteral("border:1px solid #C0C5D0;"));
        table.states.append(state);
        grid->addWidget(state, i + 1, 1);
        // Steps over the gap: x = 0 fills column 3 with X1's fields, x = 1 column 4 with X2's. A
        // field belongs to the input of its column, not to the one named in its row.
        for (int x = 0; x < 2; ++x) {
            QLabel* value = cell_label(QStringLiteral("--"), value_style, value_font, Qt::AlignLeft | Qt::AlignVCenter);
            value->setIndent(8);
            value->setMinimumHeight(32);
            table.values[x].append(value);
            grid->addWidget(value, i + 1, 3 + x);
        }
    }
    return table;
}
