/*
 * Builds and drives the dialogs for one input's mode and pulses, for the latched inputs and for
 * choosing a production counter. The two create functions look up the panel's addresses first and
 * build a dialog only when all of them resolve, so the constructors work with finished numbers.
 * User actions leave as requests to the source, after its write precheck where they change
 * something. The latch dialog gets its data back through subscriptions that repaint labels kept in
 * row order. The chooser has no source: it emits the chosen input and closes.
 */
#include "panels/common/features/panel_cm_multifuction_di_dialogs.h"

#include "panels/common/framework/message_boxes.h"

#include <QComboBox>
#include <QFont>
#include <QGridLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Callers here pass the size alone and so get bold text; the counter labels of the latch table
// build their own font instead.
QFont arial(int points, QFont::Weight weight = QFont::Bold) {
    return QFont(QStringLiteral("Arial"), points, weight);
}

QString di_mode_style_sheet() {
    // The three-string form of arg replaces all the markers in one pass, so a percent sign inside
    // a theme value is not taken for a marker. The disabled-button rule is appended afterwards and
    // is not scanned for markers.
    return QStringLiteral("QDialog { background: %1; }"
                          "QLabel { color: %2; }"
                          "QComboBox, QLineEdit { background: #FFFFFF; border: 1px solid #8C96A8; "
                          "border-radius: 4px; outline: none; }"
                          "QComboBox:focus, QLineEdit:focus { border: 2px solid %3; }"
                          "QPushButton { background: #FFFFFF; border: 1px solid #C0C5D0; "
                          "border-radius: 4px; outline: none; }")
               .arg(THEME.text("BG_COLOR"), THEME.text("TEXT_COLOR"), THEME.text("ACCENT_COLOR")) +
           disabled_button_rule();
}

// A centred cell of the latch table, in the table's bold face.
QLabel* latch_cell(const QString& text, const QString& style) {
    // Made without a parent: the grid it is added to hands it to the table widget, which then owns
    // it. A cell that is not put into a layout would have no owner.
    auto* label = new QLabel(text);
    label->setFont(arial(10));
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(style);
    return label;
}

// The fixed width keeps the buttons of both rows equally wide, whatever their text.
QPushButton* write_button(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFixedWidth(95);
    return button;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// DiModeDialog

DiModeDialog* DiModeDialog::create(QWidget* parent, DiModeSource& source, int di_index, int current_mode,
                                   int current_ppr) {
    // Stays null unless the action below reaches its last statement. All lookups come before the
    // construction, so a missing key leaves no half-built dialog behind.
    DiModeDialog* dialog = nullptr;
    run_panel_action([&] {
        const DiRegisterMap& map = source.di_register_map();
        // The same offset applies to the mode and the PPR register of this input.
        const int offset = source._resolve_di_register_offset(di_index);
        Numbers numbers{};
        numbers.ppr_min = panel_addr(map.DI_PPR_MIN, "DI_PPR_MIN");
        numbers.ppr_max = panel_addr(map.DI_PPR_MAX, "DI_PPR_MAX");
        // The offset is added to the address before the conversion to a register number, so the
        // dialog shows the number of this input's own register and not that of the first one.
        numbers.mode_reg = holding_register_number(panel_addr(map.DI_MODE_ADDR, "DI_MODE_ADDR") + offset);
        numbers.ppr_reg = holding_register_number(panel_addr(map.DI_PPR_ADDR, "DI_PPR_ADDR") + offset);
        dialog = new DiModeDialog(parent, source, di_index, current_mode, current_ppr, numbers);
    });
    return dialog;
}

// A labelled field with its own write button: one row of the dialog's grid.
struct DiModeDialog::WriteRow {
    // Plain pointers without ownership: the three widgets are children of the dialog, so a row can
    // be a temporary value that the constructor uses for layout and wiring.
    QLabel* label;
    QWidget* field;
    QPushButton* write;
};

// The selected mode starts as the mode passed in, not as what the combo shows. The two differ when
// the current mode has no entry in the list.
DiModeDialog::DiModeDialog(QWidget* parent, DiModeSource& source, int di_index, int current_mode, int current_ppr,
                           const Numbers& numbers)
    : ConfigDialog(parent),
      _source(source),
      _numbers(numbers),
      _di_index(di_index),
      _selected_mode(current_mode) {
    setWindowTitle(QStringLiteral("X%1 Mode/PPR (%2 / %3)").arg(di_index).arg(numbers.mode_reg).arg(numbers.ppr_reg));
    setModal(true);
    resize(560, 180);
    setStyleSheet(di_mode_style_sheet());

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(10, 10, 10, 10);
    outer->setSpacing(8);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(10);
    outer->addLayout(grid);
    // Built in their order on screen: the children's order is the order Tab walks.
    const WriteRow mode = _build_mode_row(current_mode);
    const WriteRow ppr = _build_ppr_row(current_ppr);
    // The first value of each pair is the grid row. Labels, fields and buttons go to columns 0, 1
    // and 2, so both rows line up.
    for (const auto& [row, parts] : {std::pair{0, mode}, std::pair{1, ppr}}) {
        const Qt::Alignment cell = Qt::AlignLeft | Qt::AlignVCenter;
        grid->addWidget(parts.label, row, 0, cell);
        grid->addWidget(parts.field, row, 1, cell);
        grid->addWidget(parts.write, row, 2, cell);
    }
    // Mode and PPR are written separately, each by its own button. Neither handler closes the
    // dialog, so both values can be written in one opening.
    connect(mode.write, &QPushButton::clicked, this, &DiModeDialog::_write_mode);
    connect(ppr.write, &QPushButton::clicked, this, &DiModeDialog::_write_ppr);
}

DiModeDialog::WriteRow DiModeDialog::_build_mode_row(int current_mode) {
    auto* label = new QLabel(QStringLiteral("X%1 mode (%2):").arg(_di_index).arg(_numbers.mode_reg), this);
    label->setFont(arial(11));
    label->setFixedWidth(230);
    // Each entry carries its mode number as item data, and writing reads that data, not the list
    // position. Entries could be reordered without changing what is written.
    _combo = new QComboBox(this);
    _combo->addItem(QStringLiteral("0 - Discrete Input"), 0);
    _combo->addItem(QStringLiteral("1 - RPM / RPS"), 1);
    _combo->addItem(QStringLiteral("2 - Production Counter"), 2);
    // findData gives -1 for a mode that is not listed, and the maximum turns that into the first
    // entry. A current mode of 7 thus shows "0 - Discrete Input" while selected_mode() still
    // returns 7.
    _combo->setCurrentIndex(std::max(0, _combo->findData(current_mode)));
    // 150 px, or wider where the longest mode needs it in the font the style sheets give; the
    // combo's own size hint leaves out the arrow that the dialog's sheet draws.
    _combo->ensurePolished();
    int longest = 0;
    // Every entry is measured, not just the current one, so the width does not have to change when
    // another mode is picked.
    for (int i = 0; i < _combo->count(); ++i)
        longest = std::max(longest, _combo->fontMetrics().horizontalAdvance(_combo->itemText(i)));
    // A longest text of 100 px gives 136, so the combo stays at 150; one of 130 px gives 166.
    _combo->setFixedWidth(std::max(150, longest + 36));
    // The braces evaluate from left to right and the combo already exists, so the button becomes
    // the later child and Tab goes from the field to its button.
    return {label, _combo, write_button(QStringLiteral("Write Mode"), this)};
}

DiModeDialog::WriteRow DiModeDialog::_build_ppr_row(int current_ppr) {
    _ppr_label = new QLabel(QStringLiteral("Pulses per revolution (%1):").arg(_numbers.ppr_reg), this);
    _ppr_label->setFont(arial(10));
    _ppr_label->setFixedWidth(230);
    _ppr_edit = new QLineEdit(this);
    _ppr_edit->setFixedWidth(90);
    _ppr_edit->setAlignment(Qt::AlignCenter);
    // The validator limits typing but lets unfinished input stand, such as an empty field or a
    // number still below the minimum. A button click can therefore meet such text, which is why
    // _validated_ppr checks the range again.
    auto* validator = new QIntValidator(_numbers.ppr_min, _numbers.ppr_max, _ppr_edit);
    // The C locale makes the validator read numbers the way toInt does in _validated_ppr,
    // independent of the system's language settings.
    validator->setLocale(QLocale::c());
    _ppr_edit->setValidator(validator);
    // The field takes as many characters as the maximum has digits; a maximum of 9999 allows four.
    _ppr_edit->setMaxLength(int(QString::number(_numbers.ppr_max).size()));
    // clamp needs a lower bound no greater than the upper one, so the upper bound is raised to the
    // minimum if the panel's limits are reversed. With a minimum of 1, a stored 0 is shown as 1;
    // the device keeps its value until Write PPR is clicked.
    _ppr_edit->setText(
        QString::number(std::clamp(current_ppr, _numbers.ppr_min, std::max(_numbers.ppr_min, _numbers.ppr_max))));
    return {_ppr_label, _ppr_edit, write_button(QStringLiteral("Write PPR"), this)};
}

std::optional<int> DiModeDialog::_validated_ppr() const {
    bool ok = false;
    const int ppr = _ppr_edit->text().trimmed().toInt(&ok);
    // ok is false for empty text, for other characters and for a number too large for an int, so
    // the range is tested only on a real number. Both limits themselves are accepted.
    if (!ok || ppr < _numbers.ppr_min || ppr > _numbers.ppr_max)
        return std::nullopt;
    return ppr;
}

void DiModeDialog::_write_mode() {
    // The dialog is passed along to the precheck. When it refuses, the selected mode stays as it
    // was and nothing is requested.
    if (!_source.write_precheck(this))
        return;
    // Set before the request goes out, so selected_mode() returns the mode last asked for, without
    // waiting for the device's answer.
    _selected_mode = _combo->currentData().toInt();
    _source.request_di_mode_write(_di_index, _selected_mode);
}

void DiModeDialog::_write_ppr() {
    if (!_source.write_precheck(this))
        return;
    // The range is checked only after the precheck has passed, so the user gets no range warning
    // while writing is refused anyway.
    const auto ppr = _validated_ppr();
    if (!ppr) {
        // The dialog stays open with the typed text, so the user can correct it; the message names
        // the same limits that the check used.
        MessageBoxService::warning(
            this, QStringLiteral("Error"),
            QStringLiteral("Pulses per revolution must be %1..%2.").arg(_numbers.ppr_min).arg(_numbers.ppr_max));
        return;
    }
    // The source receives the input number, not the register number shown in the label.
    _source.request_di_ppr_write(_di_index, *ppr);
}

// ---------------------------------------------------------------------------------------------
// LatchInputDialog

LatchInputDialog* LatchInputDialog::create(QWidget* parent, LatchInputSource& source) {
    // Follows the same pattern as DiModeDialog::create: null unless the row count and all three
    // start addresses could be had.
    LatchInputDialog* dialog = nullptr;
    run_panel_action([&] {
        const DiRegisterMap& map = source.di_register_map();
        Numbers numbers{};
        numbers.rows = source.latch_rows();
        numbers.status_start = discrete_input_number(panel_addr(map.DI_LATCH_STATUS_ADDR, "DI_LATCH_STATUS_ADDR"));
        numbers.counter_start = input_register_number(panel_addr(map.LATCH_COUNTER_ADDR, "LATCH_COUNTER_ADDR"));
        // Coil numbers count from 1 while addresses count from 0, so address 100 is shown as coil
        // 101. This number is for display; resets pass the row index.
        numbers.reset_start = panel_addr(map.LATCH_RESET_COIL_ADDR, "LATCH_RESET_COIL_ADDR") + 1;
        dialog = new LatchInputDialog(parent, source, numbers);
    });
    return dialog;
}

LatchInputDialog::LatchInputDialog(QWidget* parent, LatchInputSource& source, const Numbers& numbers)
    : KeptDialog(parent), _source(source), _numbers(numbers) {
    // The ranges in the title include both ends, hence one less than the row count: 8 rows
    // starting at 10001 read 10001-10008.
    const int last = numbers.rows - 1;
    setWindowTitle(QStringLiteral("Latched Input (%1-%2 / %3-%4)")
                       .arg(numbers.status_start)
                       .arg(numbers.status_start + last)
                       .arg(numbers.counter_start)
                       .arg(numbers.counter_start + last));
    setWindowModality(Qt::ApplicationModal);
    // Up to four rows fit a low window; with more the dialog opens taller, and the scroll area
    // takes what still does not fit.
    resize(660, numbers.rows <= 4 ? 320 : 540);

    _counter_timer = new QTimer(this);
    // The timer asks for the counters alone. It is only set up here and starts running through
    // _run_while_open at the end of the constructor.
    _counter_timer->setInterval(1000);
    connect(_counter_timer, &QTimer::timeout, this, [this] { _source.request_latch_counter_refresh(); });

    setStyleSheet(QStringLiteral("QDialog { background: %1; }"
                                 "QLabel { color: %2; }"
                                 "QPushButton { background: #FFFFFF; border: 1px solid #C0C5D0; "
                                 "border-radius: 4px; padding: 6px; font-size: 11px; }")
                      .arg(THEME.text("BG_COLOR"), THEME.text("TEXT_COLOR")) +
                  disabled_button_rule());
    // The order matters: the labels must exist before anything paints them, and the subscription
    // must stand before the first reads are requested, or an early answer would be missed.
    build_layout();
    // Virtual calls made during this constructor reach this class's overrides, not those of a
    // class derived from it.
    _subscribe();
    show_stored_lists_and_read();
    _run_while_open(_counter_timer);
}

void LatchInputDialog::build_layout() {
    const int last = _numbers.rows - 1;
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(14, 14, 14, 14);
    outer->setSpacing(10);
    outer->addWidget(new QLabel(QStringLiteral("Latched Input Status: %1-%2 | Counter: %3-%4 | Reset Coils: %5-%6")
                                    .arg(_numbers.status_start)
                                    .arg(_numbers.status_start + last)
                                    .arg(_numbers.counter_start)
                                    .arg(_numbers.counter_start + last)
                                    .arg(_numbers.reset_start)
                                    .arg(_numbers.reset_start + last),
                                this));
    // The table is built first and fills the label lists; the scroll area then takes it over.
    outer->addWidget(_build_scroll(_build_table()));
    auto* read_once = new QPushButton(QStringLiteral("Read Once"), this);
    connect(read_once, &QPushButton::clicked, this, [this] { _source.request_latch_read_once(); });
    outer->addWidget(read_once);
}

QWidget* LatchInputDialog::_build_table() {
    // Has no parent yet. The scroll area becomes its owner in _build_scroll, so the result must be
    // passed on there.
    auto* content = new QWidget;
    // A rule without a selector also reaches the child widgets, so the labels set their own
    // background.
    content->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* grid = new QGridLayout(content);
    grid->setSpacing(10);
    const QString header_style =
        QStringLiteral("color: #FFFFFF; background: %1;").arg(THEME.text("ACCENT_COLOR"));
    const QStringList headers{QStringLiteral("Latched Input"), QStringLiteral("Status"), QStringLiteral("Counter"),
                              QStringLiteral("Reset")};
    for (int column = 0; column < headers.size(); ++column)
        grid->addWidget(latch_cell(headers[column], header_style), 0, column);
    // Rows must be built in ascending order, because _build_row appends its labels to lists that
    // are later indexed by row. Grid row 0 holds the headers, so input row i lands in grid row i +
    // 1.
    for (int i = 0; i < _numbers.rows; ++i) {
        const QList<QWidget*> row = _build_row(i);
        for (int column = 0; column < row.size(); ++column)
            grid->addWidget(row[column], i + 1, column);
    }
    return content;
}

// Besides returning the four cells in column order, this stores the status and counter labels for
// later painting, so it must run exactly once per row.
QList<QWidget*> LatchInputDialog::_build_row(int i) {
    const QString input_color = THEME.text("INPUT_COLOR");
    // The name counts from 1 while i counts from 0: row 0 is X1 and shows the first status number
    // itself.
    auto* name = latch_cell(QStringLiteral("X%1 (%2)").arg(i + 1).arg(_numbers.status_start + i),
                            QStringLiteral("background: %1;").arg(input_color));
    auto* status = latch_cell(QStringLiteral("--"),
                              QStringLiteral("background: %1; border: 1px solid #C0C5D0;").arg(input_color));
    auto* counter = new QLabel(QStringLiteral("counter(%1) : --").arg(_numbers.counter_start + i));
    counter->setFont(QFont(QStringLiteral("Consolas"), 10, QFont::DemiBold));
    counter->setStyleSheet(QStringLiteral("background: #FFFFFF; border: 1px solid #A7B0C0;"));
    auto* reset = new QPushButton(QStringLiteral("Reset (%1)").arg(_numbers.reset_start + i));
    // i is captured by value, since the click comes long after the building loop has ended.
    connect(reset, &QPushButton::clicked, this, [this, i] { _reset_one(i); });
    _status_labels.append(status);
    _counter_labels.append(counter);
    return {name, status, counter, reset};
}

QScrollArea* LatchInputDialog::_build_scroll(QWidget* content) {
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    // Lets the table stretch with the viewport instead of staying at its own size hint.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Between these heights the area follows the window; a table taller than the area is reached
    // by scrolling.
    scroll->setMinimumHeight(240);
    scroll->setMaximumHeight(380);
    scroll->setWidget(content);
    return scroll;
}

QList<QMetaObject::Connection> LatchInputDialog::_make_subscriptions() {
    // Both callbacks capture the dialog, so they must not outlive it. The returned connections are
    // what allows them to be cut again when the dialog is closed.
    return _source.subscribe_latch_updates(
        this, [this](const QVector<bool>& bits) { _apply_states(bits); },
        [this](const QVector<int>& counters) { _apply_counters(counters); });
}

// Serves the first opening and each one after a close. The stored lists go on screen first, so the
// user sees the last known values while the two requests are under way.
void LatchInputDialog::show_stored_lists_and_read() {
    _apply_states(_source.latch_inputs());
    _apply_counters(_source.latch_counters());
    _source.request_latch_counter_refresh();
    _source.request_latch_read_once();
}

void LatchInputDialog::_rearm(bool resubscribed) {
    // After a close the dialog has missed updates of both kinds, so both lists are shown and read
    // afresh.
    if (resubscribed) {
        show_stored_lists_and_read();
        return;
    }
    // Only hidden: the counters were not read meanwhile; the latched inputs were seen already.
    _source.request_latch_counter_refresh();
}

// Stored lists and live updates both pass through here, so they are painted by the same rule.
void LatchInputDialog::_apply_states(const QVector<bool>& bits) {
    paint_latched_states(_status_labels, _numbers.rows, bits, _last_states);
}

void LatchInputDialog::_apply_counters(const QVector<int>& counters) {
    // The first register number goes along because the label text contains the register number as
    // well as the value.
    paint_latched_counters(_counter_labels, _numbers.rows, _numbers.counter_start, counters, _last_counters);
}

// The index counts from 0, so the button of X1 passes 0. The delayed refresh is tied to the dialog
// and is dropped if the dialog is destroyed within the 250 ms.
void LatchInputDialog::_reset_one(int index) {
    if (!_source.write_precheck())
        return;
    _source.request_latch_reset(index);
    // Show the cleared counter without waiting for the next timer tick.
    QTimer::singleShot(250, this, [this] { _source.request_latch_counter_refresh(); });
}

// ---------------------------------------------------------------------------------------------
// CounterResetChooser

CounterResetChooser::CounterResetChooser(QWidget* parent, const QList<Choice>& choices) : ConfigDialog(parent) {
    setWindowTitle(QStringLiteral("Select Counter to Reset"));
    setModal(true);
    // Rounds up, so an odd last button gets a row of its own: 5 choices make 3 rows and a height
    // of 150 + 132 = 282.
    const int rows = int((choices.size() + 1) / 2);
    resize(370, 150 + 44 * rows);
    setStyleSheet(QStringLiteral("QDialog { background: %1; }"
                                 "QPushButton { background: #FFFFFF; border: 1px solid #C0C5D0; border-radius: 4px; }")
                      .arg(THEME.text("BG_COLOR")) +
                  disabled_button_rule());

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(10, 10, 10, 10);
    outer->setSpacing(8);
    auto* question = new QLabel(QStringLiteral("Which production counter do you want to reset?"), this);
    question->setFont(arial(10));
    outer->addWidget(question);
    auto* grid = new QGridLayout;
    grid->setSpacing(10);
    outer->addLayout(grid);
    for (int i = 0; i < choices.size(); ++i) {
        auto* button = new QPushButton(choices[i].text, this);
        // Copied out of the list, because the caller's list may be gone by the time the button is
        // clicked.
        const int input = choices[i].input;
        connect(button, &QPushButton::clicked, this, [this, input] {
            // Emitted before accept(), so a directly connected receiver knows the input before the
            // dialog reports that it has finished. The value is the logical input number, not the
            // button's position.
            emit counter_chosen(input);
            accept();
        });
        // Fills the rows from left to right: the fourth button, i = 3, goes to row 1, column 1.
        grid->addWidget(button, i / 2, i % 2);
    }
}
