/*
 * Arranges configuration buttons in a grid of equally wide columns, each button with the same
 * fixed height.
 */
#include "panels/common/screen_pieces/config_grid.h"

#include <QGridLayout>
#include <QSizePolicy>

// The layout has no parent yet; the panel must add it to its own layout, which takes ownership.
ConfigGrid::ConfigGrid(int columns, int button_height) : _button_height(button_height), _grid(new QGridLayout) {
    _grid->setHorizontalSpacing(12);
    _grid->setVerticalSpacing(10);
    for (int column = 0; column < columns; ++column)
        _grid->setColumnStretch(column, 1);
}

QPushButton* ConfigGrid::place(QPushButton* button, int row, int column, int span) {
    button->setFixedHeight(_button_height);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _grid->addWidget(button, row, column, 1, span);
    return button;
}
