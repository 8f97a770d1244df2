#include "panels/common/screen_pieces/config_grid.h"

#include <QGridLayout>
#include <QSizePolicy>

ConfigGrid::ConfigGrid(int columns, int button_height) : button_height_(button_height), grid_(new QGridLayout) {
    grid_->setHorizontalSpacing(12);
    grid_->setVerticalSpacing(10);
    for (int column = 0; column < columns; ++column)
        grid_->setColumnStretch(column, 1);
}

QPushButton* ConfigGrid::place(QPushButton* button, int row, int column, int span) {
    button->setFixedHeight(button_height_);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    grid_->addWidget(button, row, column, 1, span);
    return button;
}
