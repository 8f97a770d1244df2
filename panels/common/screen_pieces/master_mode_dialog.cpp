/*
 * Runs a form of four settings that the panel reads from and writes to its module. The dialog
 * touches no register itself: it asks the panel for a configuration, or hands it one, and gets
 * back either a result or an error text for the status line. A descriptor supplies title, labels
 * and choices, and is needed only during construction. An accepted write is followed by a delayed
 * read, so the form ends up showing what the module reports and not just what was sent.
 */
#include "panels/common/screen_pieces/master_mode_dialog.h"

#include "panels/common/framework/status_line.h"
#include "panels/common/framework/theme.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Wait between an accepted write and the read that refreshes the form.
constexpr int READ_AFTER_WRITE_MS = 400;

// Selects the item carrying `value`, or the first item when none does.
void select_value_or_first(QComboBox* combo, int value) {
    // findData() gives -1 when no item carries the value; passing that on would blank the box and
    // leave it without data for a Write to send.
    const int index = combo->findData(value);
    combo->setCurrentIndex(index >= 0 ? index : 0);
}

// Each number travels as item data, and reads and writes go by that data, so an item's position
// does not matter, except that the first one is the fallback of select_value_or_first().
QComboBox* make_combo(const QList<QPair<QString, int>>& items) {
    auto* combo = new QComboBox;
    for (const auto& [text, value] : items)
        combo->addItem(text, value);
    return combo;
}

QString master_mode_style_sheet() {
    const QString editor = QStringLiteral("border: 1px solid #C0C5D0; border-radius: 4px; background: white;"
                                          " color: %1; padding: 6px; font-size: 13px; font-weight: 700;"
                                          " min-height: 32px;")
                               .arg(THEME.text("TEXT_COLOR"));
    // All four texts go in with a single arg() call, so the inserted editor rule is not itself
    // searched for markers.
    return QStringLiteral("QDialog { background: %1; }"
                          "QLabel { color: %2; font-size: 13px; font-weight: 700; }"
                          "QLineEdit, QComboBox, QPushButton { %3 }"
                          "QLineEdit:focus, QComboBox:focus { border: 2px solid %4; background: #F8F9FA; }")
               .arg(THEME.text("BG_COLOR"), THEME.text("TEXT_COLOR"), editor, THEME.text("ACCENT_COLOR")) +
           disabled_button_rule();
}

}  // namespace

MasterModeDescriptor MasterModeDescriptor::analog_input(int channel_count_max) {
    MasterModeDescriptor d;
    // Counted from zero: 40001 + 790 = 40791, the first number in the labels.
    d.block_address = 790;
    d.title = QStringLiteral("Client (Master) Mode Configuration  (40791-40794)");
    d.header = QStringLiteral("Holding Registers 40791-40794");
    // In row order: _build_fields() pairs these with its fields by position, so a change of order
    // here needs the same change there.
    d.labels = {QStringLiteral("Register Type (40791)"), QStringLiteral("Data Type (40792)"),
                QStringLiteral("Start Address (40793)"), QStringLiteral("Channel Count (40794)")};
    // Stands in the field until a read succeeds, and is what a Write sends if none has.
    d.default_start = QStringLiteral("30001");
    d.data_types = {{QStringLiteral("Integer - raw 0..20000 (0)"), 0},
                    {QStringLiteral("Float - scaled eng. value (1)"), 1},
                    {QStringLiteral("Integer - scaled eng. value (2)"), 2}};
    d.channel_count_max = channel_count_max;
    return d;
}

MasterModeConfigDialog::MasterModeConfigDialog(QWidget* parent, MasterModeAccess& panel,
                                               const MasterModeDescriptor& descriptor)
    : KeptDialog(parent), _panel(panel) {
    setWindowTitle(descriptor.title);
    setModal(false);
    setFixedSize(580, 320);
    setStyleSheet(master_mode_style_sheet());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(8);
    layout->addWidget(new QLabel(descriptor.header));
    layout->addLayout(_build_fields(descriptor));
    layout->addLayout(_build_buttons());
    // Set on the label itself, this overrides the 13px bold that the dialog's style sheet gives
    // its labels.
    const QString status_style = QStringLiteral("font-size: 11px; font-weight: normal;");
    _status_lbl = new QLabel;
    _status_lbl->setAlignment(Qt::AlignCenter);
    _status_lbl->setStyleSheet(status_style);
    _status_line = new StatusLine(_status_lbl, status_style);
    layout->addWidget(_status_lbl);

    _subscribe();
    // Comes last because the outcome goes into the fields or the status line, which must exist by
    // now.
    _read_once();
}

QGridLayout* MasterModeConfigDialog::_build_fields(const MasterModeDescriptor& descriptor) {
    register_type_combo = make_combo({{QStringLiteral("Holding Register (0)"), 0},
                                      {QStringLiteral("Input Register (1)"), 1}});
    data_type_combo = make_combo(descriptor.data_types);
    start_address_edit = new QLineEdit(descriptor.default_start);
    start_address_edit->setAlignment(Qt::AlignCenter);
    auto* validator = new QIntValidator(0, 65535, start_address_edit);
    // toInt() in _write_clicked() parses by the C locale, so the validator has to judge the typed
    // text by the same rules.
    validator->setLocale(QLocale::c());
    start_address_edit->setValidator(validator);
    QList<QPair<QString, int>> counts;
    // The count itself is the item data: with a maximum of 8, the item at index 7 carries 8.
    for (int n = 1; n <= descriptor.channel_count_max; ++n)
        counts << qMakePair(n == 1 ? QStringLiteral("1 channel") : QStringLiteral("%1 channels").arg(n), n);
    channel_count_combo = make_combo(counts);

    auto* grid = new QGridLayout;
    grid->setSpacing(8);
    QWidget* fields[] = {register_type_combo, data_type_combo, start_address_edit, channel_count_combo};
    for (int row = 0; row < 4; ++row) {
        // value() gives an empty label, not an out-of-range access, if the descriptor has fewer
        // than four.
        grid->addWidget(new QLabel(descriptor.labels.value(row)), row, 0);
        grid->addWidget(fields[row], row, 1);
    }
    return grid;
}

QHBoxLayout* MasterModeConfigDialog::_build_buttons() {
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    read_button = new QPushButton(QStringLiteral("Read Once"));
    write_button = new QPushButton(QStringLiteral("Write"));
    connect(read_button, &QPushButton::clicked, this, &MasterModeConfigDialog::_read_once);
    connect(write_button, &QPushButton::clicked, this, &MasterModeConfigDialog::_write_clicked);
    buttons->addWidget(read_button);
    buttons->addWidget(write_button);
    return buttons;
}

// A failed read returns before any field changes, so what the user entered stays. A successful one
// replaces all four fields, unsent edits included, and leaves the status line alone, so the
// message of the write before it remains readable.
void MasterModeConfigDialog::_read_once() {
    const MasterModeAccess::ReadResult result = _panel.read_master_mode_config();
    if (!result.config) {
        _show_status(result.error, false);
        return;
    }
    select_value_or_first(register_type_combo, result.config->register_type);
    select_value_or_first(data_type_combo, result.config->data_type);
    select_value_or_first(channel_count_combo, result.config->channel_count);
    start_address_edit->setText(QString::number(result.config->start_address));
}

void MasterModeConfigDialog::_write_clicked() {
    const QString text = start_address_edit->text().trimmed();
    bool ok = true;
    // An empty field counts as 0, with `ok` still true from its initial value.
    const int start = text.isEmpty() ? 0 : text.toInt(&ok);
    // The validator does not settle this: 70000 has as many digits as 65535, so it can be typed,
    // and a button click does not consult the validator. The limit is what one 16-bit register
    // holds.
    if (!ok || start < 0 || start > 65535) {
        _show_status(QStringLiteral("Please enter valid values."), false);
        return;
    }
    MasterModeConfig config;
    config.register_type = register_type_combo->currentData().toInt();
    config.data_type = data_type_combo->currentData().toInt();
    config.start_address = start;
    config.channel_count = channel_count_combo->currentData().toInt();
    // The optional carries the error, so a value means failure and none means success. On failure
    // no read is scheduled, and the entries stay for another try.
    if (const std::optional<QString> error = _panel.write_master_mode_config(config)) {
        _show_status(*error, false);
        return;
    }
    _show_status(QStringLiteral("Client (Master) mode written successfully."), true);
    // The timer leaves the window responsive during the wait, and with the dialog as its context
    // the read is dropped if the dialog is destroyed first.
    QTimer::singleShot(READ_AFTER_WRITE_MS, this, &MasterModeConfigDialog::_read_once);
}

void MasterModeConfigDialog::_show_status(const QString& text, bool ok) { _status_line->show_message(text, ok); }
