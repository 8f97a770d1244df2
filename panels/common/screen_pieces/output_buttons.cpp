/*
 * Builds the checkable output buttons and carries their clicks out as request signals. A click
 * reaches write_point, which asks the gate and then either emits the request or puts the button
 * back. The states list changes only when show_states or clear runs, so a click alone leaves it as
 * it was. The two lists share one index, given out by add.
 */
#include "panels/common/screen_pieces/output_buttons.h"

#include "panels/common/framework/panel_common.h"
#include "panels/common/framework/theme.h"

#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>

// The three colours go into %1 to %3 in one pass, then the radius takes the remaining %4. Among
// rules that match together the later one wins, so a checked button keeps its checked look under
// the mouse and a disabled one looks grey even while checked.
QString output_button_style(int radius) {
    return QStringLiteral(
               "QPushButton { background:%1; color:%2; border:2px solid #C0C5D0; border-radius:%4px; "
               "font-weight:bold; }"
               "QPushButton:hover { border:2px solid %3; background:#C4D3F5; }"
               "QPushButton:checked { background:%3; color:#FFFFFF; border:2px solid #00408A; }"
               "QPushButton:disabled { background:#CDD2DE; color:#A0A8B0; border:2px solid #C0C5D0; }")
        .arg(THEME.text("INPUT_COLOR"), THEME.text("TEXT_COLOR"), THEME.text("ACCENT_COLOR"))
        .arg(radius);
}

QPushButton* make_output_button(const QString& text, int width, int height, int point_size, int radius) {
    auto* button = new QPushButton(text);
    button->setCheckable(true);
    button->setFixedSize(width, height);
    button->setFont(QFont(QStringLiteral("Arial"), point_size, QFont::Bold));
    button->setStyleSheet(output_button_style(radius));
    button->setEnabled(false);
    return button;
}

OutputButtons::OutputButtons(QObject* parent, std::function<bool()> may_write)
    : QObject(parent), _may_write(std::move(may_write)) {}

void OutputButtons::add(QPushButton* button) {
    // Taken before the append, so it is the button's own position in both lists.
    const int index = int(buttons.size());
    buttons.append(button);
    states.append(false);
    // The click has already toggled the button, so `checked` is the state being asked for.
    connect(button, &QPushButton::clicked, this, [this, index](bool checked) { write_point(index, checked); });
}

OutputButtons::AllRow OutputButtons::make_all_row(const QString& on_text, const QString& off_text, int spacing,
                                                  const std::function<void(QPushButton*)>& shape) {
    AllRow all{new QHBoxLayout, new QPushButton(on_text), new QPushButton(off_text)};
    all.row->setSpacing(spacing);
    for (QPushButton* button : {all.on, all.off}) {
        shape(button);
        // Comes after shape, so the button ends up disabled whatever shape does to it.
        button->setEnabled(false);
        all.row->addWidget(button);
        _all_row.append(button);
    }
    all.row->addStretch();
    connect(all.on, &QPushButton::clicked, this, &OutputButtons::all_on);
    connect(all.off, &QPushButton::clicked, this, &OutputButtons::all_off);
    return all;
}

OutputButtons::AllRow OutputButtons::lay_out_pairs(QGridLayout* grid, const QStringList& names, int all_spacing) {
    const AllRow all = make_all_row(QStringLiteral("All ON"), QStringLiteral("All OFF"), all_spacing,
                                    [](QPushButton* button) { button->setFixedHeight(34); });
    grid->addLayout(all.row, 0, 0, 1, 2);
    for (int i = 0; i < int(names.size()); ++i) {
        QPushButton* button = make_output_button(names[i], 130, 45, 11, 6);
        button->setCursor(Qt::PointingHandCursor);
        add(button);
        // Row 0 holds the all row. Index 3, for example, goes to row 1 + 3 / 2 = 2, column 1.
        grid->addWidget(button, 1 + i / 2, i % 2);
    }
    // The empty third column takes the spare width, which keeps the pairs together at the left.
    grid->setColumnStretch(2, 1);
    return all;
}

void OutputButtons::show_states(const QVector<bool>& bits) {
    // Sized to the buttons, so states[i] below is in range whatever the length of `bits`.
    states = fitted_list(bits, int(buttons.size()), false);
    for (qsizetype i = 0; i < buttons.size(); ++i) {
        const QSignalBlocker blocker(buttons[i]);
        buttons[i]->setChecked(states[i]);
        buttons[i]->setEnabled(true);
    }
    set_all_row_enabled(true);
}

void OutputButtons::enable_all() {
    for (QPushButton* button : std::as_const(buttons))
        button->setEnabled(true);
    set_all_row_enabled(true);
}

void OutputButtons::disable_all() {
    for (QPushButton* button : std::as_const(buttons))
        button->setEnabled(false);
    set_all_row_enabled(false);
}

void OutputButtons::set_all_row_enabled(bool enabled) {
    for (QPushButton* button : std::as_const(_all_row))
        button->setEnabled(enabled);
}

void OutputButtons::clear() {
    for (QPushButton* button : std::as_const(buttons)) {
        const QSignalBlocker blocker(button);
        button->setChecked(false);
        button->setEnabled(false);
    }
    set_all_row_enabled(false);
    // Keeps the list's length, so the indices still match the buttons.
    states.fill(false);
}

void OutputButtons::write_point(int index, bool state) {
    if (index < 0 || index >= buttons.size())
        return;
    if (!_may_write()) {
        // Nothing was sent, so no worker will report a failure; the button is put back here.
        _on_write_failed(index, state);
        return;
    }
    emit _sig_write_one(index, state);
}

void OutputButtons::all_on() {
    // The output buttons are not touched here, so a refused request has nothing to undo.
    if (_may_write())
        emit _sig_write_all(true);
}

void OutputButtons::all_off() {
    if (_may_write())
        emit _sig_write_all(false);
}

void OutputButtons::_on_write_failed(int index, bool requested_state) {
    if (index < 0 || index >= buttons.size())
        return;
    // The click had toggled it already.
    const QSignalBlocker blocker(buttons[index]);
    // A refused or failed request for true unchecks the button, one for false checks it again. The
    // states list needs no change, since the click never altered it.
    buttons[index]->setChecked(!requested_state);
}
