#pragma once
// The grid of buttons that open a module's configuration dialogs, below its inputs and outputs.

#include <QObject>
#include <QPushButton>
#include <QString>

class QGridLayout;

class ConfigGrid {
public:
    // `columns` columns sharing the width; every button `button_height` high and as wide as its
    // cells.
    ConfigGrid(int columns, int button_height);

    QGridLayout* grid() const { return _grid; }
    // Puts `button` at `row`, `column`, across `span` columns.
    QPushButton* place(QPushButton* button, int row, int column, int span = 1);
    // A new button with `text` there, whose click calls `slot` of `receiver`.
    template <class Receiver, class Slot>
    QPushButton* add(const QString& text, int row, int column, int span, Receiver* receiver, Slot slot) {
        QPushButton* button = place(new QPushButton(text), row, column, span);
        QObject::connect(button, &QPushButton::clicked, receiver, slot);
        return button;
    }

private:
    const int _button_height;
    QGridLayout* const _grid;
};
