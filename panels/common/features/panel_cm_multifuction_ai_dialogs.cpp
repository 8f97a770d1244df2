/*
 * Four dialogs for a panel's analog inputs: picking integer or float data, calibrating offsets and
 * gains, setting alarms, and watching latched alarms with their counters. The first only hands
 * back a choice; the other three send requests to a source object and receive values through
 * subscriptions, which are made before the first read is requested so that no answer goes unheard.
 * The calibration and alarm fields pass through one cycle: a module value is shown, the user may
 * edit it, a write marks it as sent, and only a write that was taken lets the field follow the
 * module again.
 */
#include "panels/common/features/panel_cm_multifuction_ai_dialogs.h"

#include "panels/common/screen_pieces/followed_field.h"
#include "panels/common/framework/message_boxes.h"
#include "panels/common/framework/modal_run.h"
#include "panels/common/framework/theme.h"

#include <QComboBox>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cfloat>
#include <cmath>

namespace {

// Period of the counter polling in the latched alarm dialog.
constexpr int COUNTER_REFRESH_MS = 1000;
// After a reset the counters are read again a quarter of a second later, instead of waiting up to
// a full second for the next timer tick.
constexpr int COUNTER_AFTER_RESET_MS = 250;

// The C locale keeps the accepted digits and signs the same on every system, matching
// QString::toInt, which also parses by C rules. A line edit does not take ownership of its
// validator, so the parent passed here must outlive the fields using it.
QIntValidator* c_locale_int_validator(int bottom, int top, QObject* parent) {
    auto* validator = new QIntValidator(bottom, top, parent);
    validator->setLocale(QLocale::c());
    return validator;
}

// The label is made without a parent; it gets one, and with it an owner, when it is put into a
// layout that belongs to a dialog.
QLabel* make_label(const QString& text, const QString& style, Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter) {
    auto* label = new QLabel(text);
    label->setStyleSheet(style);
    label->setAlignment(alignment);
    return label;
}

// The whole part of the calculator's raw maximum, as the texts show it.
QString whole_part_text(double value) {
    // Decimals are cut, not rounded: a maximum of 20000.7 reads 20000 in the texts, while the
    // calculation goes on using the full value.
    return QString::number(static_cast<long long>(std::trunc(value)));
}

// A gain the module can hold: a finite number within single precision.
std::optional<double> writable_gain(double value) {
    // The finite test is needed beside the range test, because a comparison with NaN is false and
    // NaN would otherwise pass. A value such as 1e39 is finite as a double but beyond FLT_MAX, so
    // it is refused.
    if (!std::isfinite(value) || std::fabs(value) > FLT_MAX)
        return std::nullopt;
    return value;
}

// A typed gain, to be encoded.
std::optional<AiGain> typed_gain(const QString& text) {
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    const auto gain = ok ? writable_gain(value) : std::nullopt;
    // The empty second member says that no registers belong to this value, so the number itself
    // gets encoded. Text that does not parse, and numbers a float cannot hold, both end as
    // nullopt.
    return gain ? std::optional(AiGain{*gain, std::nullopt}) : std::nullopt;
}

// A gain taken from the module and not changed since: the registers it came with go back as
// they are, whatever the decoder made of them; without registers its value is encoded.
std::optional<AiGain> kept_gain_to_write(const AiGain& shown) {
    // Registers are looked at first, so a gain that decoded to NaN can still be sent back as it
    // came. Only a gain without registers has to pass the range test.
    if (shown.registers || writable_gain(shown.value))
        return shown;
    return std::nullopt;
}

std::optional<double> parse_finite(const QString& text) {
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// The second member becomes the combo box item's data and is the number put into
// AiAlarmConfig::mode; the digit in the text is only for the reader. The list is built once, so
// the returned reference stays valid.
const QList<QPair<QString, int>>& alarm_modes() {
    static const QList<QPair<QString, int>> modes{
        {QStringLiteral("0 - Disabled"), 0},
        {QStringLiteral("1 - Outside Min or Max"), 1},
        {QStringLiteral("2 - Max Only"), 2},
        {QStringLiteral("3 - Min Only"), 3},
        {QStringLiteral("4 - Inside Min and Max"), 4},
    };
    return modes;
}

// Same pairing as for the modes, used only when the dialog has an output column. Entry 0 is also
// the value written for rows without that column.
const QList<QPair<QString, int>>& alarm_outputs() {
    static const QList<QPair<QString, int>> outputs{
        {QStringLiteral("0 - No Output"), 0}, {QStringLiteral("1 - RL1"), 1}, {QStringLiteral("2 - RL2"), 2},
        {QStringLiteral("3 - RL3"), 3},       {QStringLiteral("4 - RL4"), 4},
    };
    return outputs;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Data type

DataTypeDialog::DataTypeDialog(QWidget* parent, bool is_float, const DataTypeDialogTexts& texts)
    : ConfigDialog(parent), use_float(is_float) {
    setWindowTitle(texts.title);
    setModal(true);
    resize(texts.size);
    setStyleSheet(QStringLiteral("background: %1; color: %2; font-family: Arial;")
                      .arg(THEME.text("BG_COLOR"), THEME.text("TEXT_COLOR")));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(texts.margins, texts.margins, texts.margins, texts.margins);
    layout->setSpacing(texts.spacing);
    auto* heading = new QLabel(texts.heading);
    heading->setFont(QFont(QStringLiteral("Arial"), 11, QFont::Bold));
    layout->addWidget(heading);
    rb_int = new QRadioButton(texts.integer_choice);
    rb_float = new QRadioButton(texts.float_choice);
    // Adding both buttons to the dialog's layout makes them children of the same widget, and radio
    // buttons with one parent exclude each other. Checking one of them afterwards is therefore
    // enough to set the starting choice.
    layout->addWidget(rb_int);
    layout->addWidget(rb_float);
    (is_float ? rb_float : rb_int)->setChecked(true);
    auto* note = new QLabel(texts.note);
    note->setTextFormat(Qt::RichText);
    note->setWordWrap(texts.note_word_wrap);
    // The extra style comes last, so a property it repeats, such as the colour, wins over the one
    // given here.
    note->setStyleSheet(QStringLiteral("color: #666; font-size: 11px; ") + texts.note_extra_style);
    layout->addWidget(note);
    layout->addStretch();

    auto* buttons = new QHBoxLayout;
    _apply_button = new QPushButton(QStringLiteral("Apply"));
    connect(_apply_button, &QPushButton::clicked, this, &DataTypeDialog::_apply);
    buttons->addWidget(_apply_button);
    // Without this button the dialog can still be left unapplied, through Escape or the window's
    // close button, both of which reject it.
    if (texts.cancel_button) {
        auto* cancel = new QPushButton(QStringLiteral("Cancel"));
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        buttons->addWidget(cancel);
    }
    layout->addLayout(buttons);
}

void DataTypeDialog::_apply() {
    // The choice is stored before accept(), so whoever handles the end of the dialog already finds
    // it in use_float. Leaving by Cancel skips this, and use_float keeps the type the dialog was
    // opened with.
    use_float = rb_float->isChecked();
    accept();
}

// Builds the dialog and leaves the modal run to the overload below, so both ways of starting it
// yield their result in the same manner.
std::optional<bool> run_data_type_dialog(QWidget* parent, bool is_float, const DataTypeDialogTexts& texts) {
    return run_data_type_dialog(new DataTypeDialog(parent, is_float, texts));
}

// For a dialog built beforehand. It must not be null, as its parent is asked for straight away;
// that parent also serves as the parent of the modal run, and the lambda picks use_float as the
// result.
std::optional<bool> run_data_type_dialog(DataTypeDialog* made) {
    return run_modal_dialog(made->parentWidget(), made, [](const DataTypeDialog& dialog) { return dialog.use_float; });
}

// ---------------------------------------------------------------------------------------------
// Calibration

CalibrationDialogBase::CalibrationDialogBase(QWidget* parent_panel, const CalibrationLayout& layout)
    : KeptDialog(parent_panel),
      _row_prefix(layout.row_prefix),
      _channel_count(layout.channels),
      _calc_raw_value(layout.calc_raw) {
    setWindowTitle(layout.title);
    // Not modal, so the panel behind stays usable while the calibration is open. The alarm dialogs
    // below are modal.
    setModal(false);
    resize(layout.size);
    setStyleSheet(QStringLiteral("QDialog { background: %1; }"
                                 "QLabel { color: %2; font-size: 12px; }"
                                 "QLineEdit { background: white; border: 1px solid #C0C5D0; border-radius: 4px;"
                                 " font-size: 12px; }"
                                 "QLineEdit:focus { border: 2px solid %3; background: #F8F9FA; }")
                      .arg(THEME.text("BG_COLOR"), THEME.text("TEXT_COLOR"), THEME.text("ACCENT_COLOR")));
    // Building needs the members initialised above: _channel_count decides how many rows exist,
    // and _row_prefix and _calc_raw_value go into the texts.
    _build_layout(layout);
}

CalibrationConfigDialog* CalibrationConfigDialog::create(QWidget* parent_panel, CalibrationSource& source) {
    // Assigned only once the constructor has finished, so it is still null if the action ends
    // earlier, for instance while looking up an address. Callers must expect null.
    CalibrationConfigDialog* dialog = nullptr;
    run_panel_action([&] {
        const AiRegisterMap keys = source.ai_register_map();
        CalibrationLayout layout;
        layout.channels = source.channel_count();
        layout.offset_base = AI_KEY(keys, AI_OFFSET_ADDR);
        layout.gain_base = AI_KEY(keys, AI_GAIN_ADDR);
        // A source without its own raw maximum gets the common default, and the formula text and
        // the calculation then both use that one number.
        layout.calc_raw = source.gain_calc_raw().value_or(CM_MAX_RAW_FOR_GAIN_CALC);
        const QList<int> stored = source.stored_offsets();
        // The calculator starts with the first channel's offset: stored offsets 120, -5, 0 give
        // 120, and an empty list gives 0. It is a starting value only and does not follow later
        // reads.
        layout.calc_default_offset = stored.isEmpty() ? 0 : stored.first();
        dialog = new CalibrationConfigDialog(parent_panel, source, layout);
    });
    return dialog;
}

CalibrationConfigDialog::CalibrationConfigDialog(QWidget* parent_panel, CalibrationSource& source,
                                                 const CalibrationLayout& layout)
    : CalibrationDialogBase(parent_panel, layout), _source(source) {
    // The base constructor has built the fields by now, which this sequence relies on. Stored
    // values are shown first so that there is something to see at once; then the subscriptions are
    // made, and only then is a read requested, so even an immediate answer finds its receiver.
    _apply_current_offsets(_source.stored_offsets());
    _apply_current_gains(_source.stored_gains());
    _subscribe();
    _read_once();
}

void CalibrationDialogBase::_build_layout(const CalibrationLayout& layout) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(14, 14, 14, 14);
    outer->setSpacing(10);
    // Each line a piece of the dialog's own column: the room the dialog has beyond what they
    // need is shared among them all.
    outer->addWidget(_build_register_line(layout));
    outer->addWidget(make_label(QStringLiteral("Engineering Value = (Raw + Offset) x Gain"),
                                QStringLiteral("color: #666; font-size: 10px;")));
    outer->addLayout(_build_channel_grid(layout));
    outer->addWidget(_build_write_button(), 0, Qt::AlignHCenter);
    outer->addSpacing(6);
    outer->addWidget(make_label(QStringLiteral("Gain Calculator Helper"),
                                QStringLiteral("font-size: 15px; font-weight: bold;")));
    outer->addWidget(make_label(QStringLiteral("Formula: Gain = Maximum Engineering Value / "
                                               "( Maximum Raw Analog Value(%1) - Offset)")
                                    .arg(whole_part_text(_calc_raw_value)),
                                QStringLiteral("color: #555; font-size: 12px;")));
    outer->addLayout(_build_calculator(layout));
    const QString status_style = QStringLiteral("font-size: 11px;");
    QLabel* status_label = make_label(QString(), status_style, Qt::AlignCenter);
    // _show_status writes through this object, so it has to exist before a button can be pressed.
    _status_line = new StatusLine(status_label, status_style);
    outer->addWidget(status_label);
}

// An offset takes one 16-bit register and a gain two, being a 32-bit float. With 8 channels,
// offsets starting at 101 and gains at 201, the line reads 101-108 and 201-216.
QLabel* CalibrationDialogBase::_build_register_line(const CalibrationLayout& layout) {
    const int n = _channel_count;
    const int off_start = holding_register_number(layout.offset_base);
    const int gain_start = holding_register_number(layout.gain_base);
    return new QLabel(QStringLiteral("Offset Registers: %1-%2 (int16, 0.001 mA per count)    "
                                     "Gain Registers: %3-%4 (IEEE-754 float)")
                          .arg(off_start)
                          .arg(off_start + n - 1)
                          .arg(gain_start)
                          .arg(gain_start + 2 * n - 1));
}

QGridLayout* CalibrationDialogBase::_build_channel_grid(const CalibrationLayout& layout) {
    const int n = _channel_count;
    const int off_start = holding_register_number(layout.offset_base);
    const int gain_start = holding_register_number(layout.gain_base);
    auto* grid = new QGridLayout;
    grid->setSpacing(12);
    const QString header_style = QStringLiteral("font-size: 14px; font-weight: bold;");
    const QString cell_style = QStringLiteral("font-size: 13px; font-weight: bold;");
    const QStringList headers{QStringLiteral("Channel"), QStringLiteral("Offset Reg"), QStringLiteral("Offset"),
                              QStringLiteral("Gain Reg"), QStringLiteral("Gain")};
    for (int col = 0; col < headers.size(); ++col)
        grid->addWidget(make_label(headers[col], header_style, Qt::AlignCenter), 0, col);
    // The limits are those of a signed 16-bit register. One validator of each kind serves the
    // whole column and belongs to the dialog.
    auto* offset_validator = c_locale_int_validator(-32768, 32767, this);
    auto* gain_validator = new FixedFloatValidator(this);
    for (int i = 0; i < n; ++i) {
        const int row = i + 1;
        // Two registers per gain: with gain_start 201, the third channel (i = 2) gets 205 and
        // shows "205-206".
        const int g = gain_start + 2 * i;
        grid->addWidget(make_label(QStringLiteral("%1%2").arg(_row_prefix).arg(i + 1), cell_style, Qt::AlignCenter), row, 0);
        grid->addWidget(make_label(QString::number(off_start + i), cell_style, Qt::AlignCenter), row, 1);
        auto* offset = new QLineEdit(QStringLiteral("0"));
        offset->setAlignment(Qt::AlignCenter);
        offset->setValidator(offset_validator);
        offset->setFixedSize(190, layout.field_height);
        // Set while the grid is built, so the rule for holding back module values is in place
        // before the derived constructor shows the first stored ones.
        follow_module_values(offset, EditHold::until_written_or_focused);
        _offset_edits << offset;
        grid->addWidget(offset, row, 2);
        grid->addWidget(make_label(QStringLiteral("%1-%2").arg(g).arg(g + 1), cell_style, Qt::AlignCenter), row, 3);
        auto* gain = new QLineEdit(QStringLiteral("1.00000000"));
        gain->setAlignment(Qt::AlignCenter);
        gain->setValidator(gain_validator);
        gain->setFixedSize(190, layout.field_height);
        follow_module_values(gain, EditHold::until_written_or_focused);
        _gain_edits << gain;
        // One entry per row, in step with _gain_edits. _apply_current_gains assigns to it by
        // index, so it must have its full length before the first values are shown.
        _shown_gains << AiGain{};
        grid->addWidget(gain, row, 4);
    }
    return grid;
}

QPushButton* CalibrationDialogBase::_build_write_button() {
    _write_button = new QPushButton(QStringLiteral("Write"));
    _write_button->setMinimumSize(150, 34);
    // The base class has only the button; what a press does is up to the derived class, whose
    // _write_clicked is reached at the time of the click, long after construction.
    connect(_write_button, &QPushButton::clicked, this, [this] { _write_clicked(); });
    return _write_button;
}

QGridLayout* CalibrationDialogBase::_build_calculator(const CalibrationLayout& layout) {
    auto* calc = new QGridLayout;
    calc->setHorizontalSpacing(12);
    calc->setVerticalSpacing(10);
    calc->setContentsMargins(0, 2, 0, 0);
    // Captions and fields alternate; 190 is the fixed width of the fields, so the columns line up
    // with them.
    const int widths[] = {130, 190, 130, 190};
    for (int col = 0; col < 4; ++col)
        calc->setColumnMinimumWidth(col, widths[col]);
    const QString calc_label_style = QStringLiteral("font-size: 14px; font-weight: bold;");
    calc->addWidget(make_label(QStringLiteral("Offset"), calc_label_style), 0, 0);
    _calc_offset_edit = new QLineEdit(QString::number(layout.calc_default_offset));
    // This offset only enters the calculation and is not written to a register, hence a range far
    // wider than the 16 bits allowed in the channel grid.
    _calc_offset_edit->setValidator(c_locale_int_validator(-2147483647, 2147483647, this));
    _calc_offset_edit->setFixedSize(190, layout.field_height);
    calc->addWidget(_calc_offset_edit, 0, 1);
    calc->addWidget(make_label(QStringLiteral("Engineering Value"), calc_label_style), 0, 2);
    _calc_engineering_edit = new QLineEdit(format_float_text(CM_GAIN_CALC_DEFAULT_ENGINEERING, 0));
    _calc_engineering_edit->setValidator(new FixedFloatValidator(this));
    _calc_engineering_edit->setFixedSize(190, layout.field_height);
    calc->addWidget(_calc_engineering_edit, 0, 3);
    calc->addWidget(make_label(QStringLiteral("Calculated Gain"), calc_label_style), 1, 0);
    _calc_result_edit = new QLineEdit;
    // The result is not carried into a channel by itself. A read-only field still lets the user
    // select and copy it into the wanted Gain field.
    _calc_result_edit->setReadOnly(true);
    _calc_result_edit->setPlaceholderText(QStringLiteral("Click Calculate Gain"));
    _calc_result_edit->setStyleSheet(
        QStringLiteral("font-weight: bold; background: #F3F4F6; border: 1px solid #C0C5D0;"));
    _calc_result_edit->setFixedSize(190, layout.field_height);
    calc->addWidget(_calc_result_edit, 1, 1);
    _calculate_button = new QPushButton(QStringLiteral("Calculate Gain"));
    _calculate_button->setFixedSize(190, layout.field_height);
    connect(_calculate_button, &QPushButton::clicked, this, &CalibrationDialogBase::_calculate_gain);
    calc->addWidget(_calculate_button, 1, 3, Qt::AlignLeft);
    return calc;
}

// Delivered lists go through the same methods as the stored lists in the constructor, so both obey
// the same rules about fields being edited.
QList<QMetaObject::Connection> CalibrationConfigDialog::_make_subscriptions() {
    return {_source.subscribe_holdings(this, [this](const QList<int>& offsets) { _apply_current_offsets(offsets); }),
            _source.subscribe_gains(this, [this](const QList<AiGain>& gains) { _apply_current_gains(gains); })};
}

void CalibrationConfigDialog::_read_once() {
    // Has to come before the requests: a field still holding the user's edit could otherwise keep
    // the answer from being shown.
    _drop_user_edits();
    _source.request_holding_refresh();
    _source.request_gain_refresh();
}

void CalibrationDialogBase::_apply_current_offsets(const QList<int>& offsets) {
    for (int i = 0; i < _channel_count; ++i) {
        // A list shorter than the channel count fills the remaining rows with 0. The number is
        // handed over next to its text so that _read_fields can get it back from the field without
        // parsing.
        const int offset = offsets.value(i, 0);
        show_module_value(_offset_edits[i], QString::number(offset), offset);
    }
}

void CalibrationDialogBase::_apply_current_gains(const QList<AiGain>& gains) {
    for (int i = 0; i < _channel_count; ++i) {
        const AiGain gain = gains.value(i);
        // The gain is remembered only if the field really took it. A field being edited keeps its
        // text, and its entry in _shown_gains must stay with the value last displayed, since the
        // registers in it are what an unchanged field sends back.
        if (show_module_value(_gain_edits[i], format_float_text(gain.value, CM_FLOAT_DECIMALS), gain.value))
            _shown_gains[i] = gain;
    }
}

void CalibrationDialogBase::_apply_current_gains(const QList<double>& gains) {
    // For plain numbers that come without registers. Writing such a gain back unchanged encodes
    // its value, and kept_gain_to_write then insists that it is a finite number within float
    // range.
    _apply_current_gains(gains_without_registers(gains));
}

void CalibrationDialogBase::_drop_user_edits() {
    for (int i = 0; i < _channel_count; ++i) {
        give_way_to_module(_offset_edits[i]);
        give_way_to_module(_gain_edits[i]);
    }
}

// All or nothing: the first row that cannot be used is reported and ends the method before any
// field is marked as sent, so a refused press leaves every field as it was.
std::optional<CalibrationDialogBase::Fields> CalibrationDialogBase::_read_fields() {
    Fields fields;
    for (int i = 0; i < _channel_count; ++i) {
        // A field still showing what was read sends the module's own value, not its text: a gain
        // shortened to 8 decimals goes back as the same registers it was read from.
        const std::optional<double> kept_offset = shown_module_value(_offset_edits[i]);
        // For an untouched field this is already true and the text is not parsed. Otherwise toInt
        // sets it, and text like "-" or an empty field, which a validator lets stand while typing,
        // makes it false.
        bool ok = kept_offset.has_value();
        const int offset = ok ? int(*kept_offset) : _offset_edits[i]->text().trimmed().toInt(&ok);
        if (!ok) {
            _show_status(QStringLiteral("%1%2: invalid offset value.").arg(_row_prefix).arg(i + 1), false);
            return std::nullopt;
        }
        const bool kept_gain = shown_module_value(_gain_edits[i]).has_value();
        const auto gain = kept_gain ? kept_gain_to_write(_shown_gains[i]) : typed_gain(_gain_edits[i]->text());
        if (!gain) {
            // A field left as it was read is refused only for what the module holds there (no
            // number, shown as zero): calling its text invalid would blame the user.
            _show_status(kept_gain ? QStringLiteral("%1%2: the module's stored gain is not a number; type a gain.")
                                         .arg(_row_prefix)
                                         .arg(i + 1)
                                   : QStringLiteral("%1%2: invalid gain value (max %3 decimals).")
                                         .arg(_row_prefix)
                                         .arg(i + 1)
                                         .arg(CM_FLOAT_DECIMALS),
                         false);
            return std::nullopt;
        }
        fields.offsets << offset;
        fields.gains << gain->value;
        fields.gain_writes << *gain;
    }
    // Taken for writing: what the fields show stays until the module took it.
    for (QLineEdit* field : _fields())
        note_sent(field);
    return fields;
}

// The one list of fields for both marking them as sent and releasing them after the write, so the
// two steps cover the same set.
QList<QLineEdit*> CalibrationDialogBase::_fields() const {
    QList<QLineEdit*> fields;
    for (int i = 0; i < _channel_count; ++i)
        fields << _offset_edits[i] << _gain_edits[i];
    return fields;
}

void CalibrationDialogBase::_written_fields_taken() {
    // From now on the fields show what the module reads back, but for the one the user is in
    // when the read lands.
    for (QLineEdit* field : _fields())
        sent_value_taken(field);
}

void CalibrationConfigDialog::_write_clicked() {
    // A press (or a held Space) while the write is out is ignored.
    if (_write.out() || !_source.write_precheck())
        return;
    // Read only after the checks above have passed, because a successful read also marks every
    // field as sent.
    const std::optional<Fields> fields = _read_fields();
    if (!fields)
        return;
    // Both requests are joined into one, so the button and the status wait for the pair. A braced
    // list is evaluated from left to right, which makes the offsets go out before the gains.
    _write = SentWrite::all_of({_source.request_holding_write(fields->offsets),
                                _source.request_gain_write(fields->gain_writes)});
    _write.when_ended(this, [this](const WriteResult& result) { _calibration_written(result); });
    // Asks for the write's state instead of plainly disabling the button: a write that is already
    // over by this line must not leave the button disabled, as no further end would enable it.
    write_button()->setEnabled(!_write.out());
}

void CalibrationConfigDialog::_calibration_written(const WriteResult& result) {
    // Done first, before the early return below, so the button comes back however the write ended.
    write_button()->setEnabled(true);
    // Cut short, the write may have left the module with the offsets and not the gains, or part
    // of either: the user is told, and what was typed stays for the next Write.
    if (!result.answered) {
        // A hidden dialog's status line would be seen by nobody, so the source is asked to show
        // the outcome in a box. The other outcomes below follow the same rule.
        if (isVisible())
            _show_status(WRITE_INTERRUPTED_TEXT, false);
        else
            _source.show_write_box(result);
        return;
    }
    // Only a write that was taken releases the fields. After a refusal they keep what was typed,
    // ready for another try.
    if (result.taken())
        _written_fields_taken();
    const QString stripped = result.text.trimmed();
    // Success has a fixed text. A failure shows its own message without surrounding blanks, and
    // the general sentence stands in when nothing but blanks came back.
    const QString text = result.taken()      ? QStringLiteral("Offset and gain updated.")
                         : stripped.isEmpty() ? QStringLiteral("Calibration write failed.")
                                              : stripped;
    if (isVisible())
        _show_status(text, result.taken());
    else
        _source.show_write_box(WriteResult::answer(result.ok, text));
}

void CalibrationDialogBase::_show_status(const QString& text, bool ok) { _status_line->show_message(text, ok); }

// Divides the engineering value by the raw maximum less the offset. With a raw maximum of 20000,
// an offset of 100 and an engineering value of 1990, the denominator is 19900 and the gain 0.1.
void CalibrationDialogBase::_calculate_gain() {
    const auto offset = parse_finite(_calc_offset_edit->text());
    const auto engineering = parse_finite(_calc_engineering_edit->text());
    if (!offset || !engineering) {
        _show_status(QStringLiteral("Please enter valid Offset and Engineering values."), false);
        // Cleared along with the error message, so a gain from an earlier calculation is not taken
        // for the answer to the present input.
        _calc_result_edit->clear();
        return;
    }
    const double denominator = _calc_raw_value - *offset;
    // Compared with a small tolerance because the raw maximum is a double. With a maximum of 20000
    // an offset of 20000 is refused, while 20001 gives a denominator of -1 and thus a gain of
    // opposite sign.
    if (std::fabs(denominator) < 1e-12) {
        _show_status(QStringLiteral("Cannot calculate gain: %1 - Offset must not be zero.")
                         .arg(whole_part_text(_calc_raw_value)),
                     false);
        _calc_result_edit->clear();
        return;
    }
    _calc_result_edit->setText(format_float_text(*engineering / denominator, CM_FLOAT_DECIMALS));
    _show_status(QStringLiteral("Gain calculated."), true);
}

// ---------------------------------------------------------------------------------------------
// Alarm configuration

AlarmConfigDialog::AlarmConfigDialog(QWidget* parent_panel, AlarmConfigSource& source,
                                     const AlarmConfigDialogSpec& spec)
    : KeptDialog(parent_panel), _source(source), _spec(spec) {
    setWindowTitle(_spec.title);
    setModal(true);
    resize(_spec.size);
    setStyleSheet(kept_dialog_style_sheet(QStringLiteral("QComboBox, QLineEdit, QPushButton")));
    _build_layout();
    // Only possible once the layout is filled, since the height is taken from its contents.
    if (_spec.tighten_size)
        _tighten_dialog_size();
    _subscribe();
    // No stored values are shown here, unlike in the calibration dialog. The rows stay disabled
    // until the first configuration arrives through the subscription made just before.
    _ask_for_config();
}

void AlarmConfigDialog::_build_layout() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(14, 14, 14, 14);
    outer->setSpacing(_spec.layout_spacing);
    if (_spec.top_aligned)
        outer->setAlignment(Qt::AlignTop);
    outer->addWidget(new QLabel(_spec.intro));
    if (!_spec.range_line.isEmpty()) {
        outer->addWidget(new QLabel(_spec.range_line));
        outer->addSpacing(2);
    }
    _read_note = _build_read_note();
    outer->addWidget(_read_note);
    outer->addLayout(_build_grid());
    outer->addLayout(_build_buttons());
}

QLabel* AlarmConfigDialog::_build_read_note() {
    // Its line is kept while hidden, so the rows do not move when the note comes and goes.
    auto* note = new QLabel(QStringLiteral("Reading the alarm configuration from the module..."));
    QSizePolicy note_policy = note->sizePolicy();
    note_policy.setRetainSizeWhenHidden(true);
    note->setSizePolicy(note_policy);
    note->hide();
    return note;
}

QGridLayout* AlarmConfigDialog::_build_grid() {
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(_spec.grid_vertical_spacing);
    grid->setColumnMinimumWidth(0, 56);  // room for the row captions beside the wide editors
    QStringList headers{QStringLiteral("AI"), QStringLiteral("Mode"), _spec.min_header, _spec.max_header};
    // The fifth header appears under the same condition as the fifth widget in _build_row; the two
    // must change together or the columns no longer match.
    if (_spec.output_column)
        headers << QStringLiteral("Output");
    for (int col = 0; col < headers.size(); ++col)
        grid->addWidget(make_dialog_header_cell(headers[col]), 0, col);
    // One range for both limits of every row. Tighter limits for single rows are checked later,
    // when Write is pressed.
    auto* validator = c_locale_int_validator(_spec.validator_min, _spec.validator_max, this);
    for (int i = 0; i < _spec.rows; ++i) {
        const QList<QWidget*> row = _build_row(i, validator);
        for (int col = 0; col < row.size(); ++col)
            grid->addWidget(row[col], i + 1, col);
    }
    return grid;
}

QList<QWidget*> AlarmConfigDialog::_build_row(int i, const QValidator* validator) {
    auto make_combo = [](const QList<QPair<QString, int>>& items) {
        auto* combo = new QComboBox;
        // The number is stored as item data, so what is written does not depend on an entry's
        // position in the list.
        for (const auto& [text, value] : items)
            combo->addItem(text, value);
        follow_module_values(combo, EditHold::until_written);
        return combo;
    };
    auto make_limit_edit = [validator] {
        auto* edit = new QLineEdit(QStringLiteral("0"));
        edit->setAlignment(Qt::AlignCenter);
        edit->setValidator(validator);
        follow_module_values(edit, EditHold::until_written);
        return edit;
    };
    const QString caption_style = QStringLiteral("background: %1;").arg(THEME.text("INPUT_COLOR"));
    QList<QWidget*> row{make_label(_spec.row_prefix + QString::number(i + 1), caption_style, Qt::AlignCenter)};
    // Each list grows by one per row, so index i means the same row in all of them. _output_combos
    // stays empty without an output column, and every access to it has to be guarded by that flag.
    _mode_combos << make_combo(alarm_modes());
    _min_edits << make_limit_edit();
    _max_edits << make_limit_edit();
    row << _mode_combos.last() << _min_edits.last() << _max_edits.last();
    if (_spec.output_column) {
        _output_combos << make_combo(alarm_outputs());
        row << _output_combos.last();
    }
    return row;
}

QHBoxLayout* AlarmConfigDialog::_build_buttons() {
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(_spec.button_spacing);
    _read_button = new QPushButton(QStringLiteral("Read Once"));
    connect(_read_button, &QPushButton::clicked, this, &AlarmConfigDialog::_read_once);
    _write_button = new QPushButton(QStringLiteral("Write"));
    connect(_write_button, &QPushButton::clicked, this, &AlarmConfigDialog::_write_clicked);
    buttons->addWidget(_read_button);
    buttons->addWidget(_write_button);
    return buttons;
}

// Keeps the width from the specification and takes the height from what the layout needs; the
// height in the specification no longer counts once this has run.
void AlarmConfigDialog::_tighten_dialog_size() {
    setMinimumWidth(_spec.size.width());
    adjustSize();
    resize(_spec.size.width(), sizeHint().height());
}

QList<QMetaObject::Connection> AlarmConfigDialog::_make_subscriptions() {
    return {_source.subscribe_alarm_config(this, [this](const QList<AiAlarmConfig>& configs) { _apply_config(configs); })};
}

// With new subscriptions the configuration is asked for again. Without them a read goes out only
// if none has brought values yet and none is under way, so a dialog that already holds values
// keeps them, along with any unwritten edits.
void AlarmConfigDialog::_rearm(bool resubscribed) {
    if (resubscribed) {
        _ask_for_config();
    } else if (!_values_shown && !_read.out()) {
        _ask_for_config();
    }
}

// The same set is used to enable the fields, mark them as sent, release them and let them give way
// to the module, so a new editor in the row belongs in here too.
QList<QWidget*> AlarmConfigDialog::_fields() const {
    QList<QWidget*> fields;
    for (int i = 0; i < _spec.rows; ++i) {
        fields << _mode_combos[i] << _min_edits[i] << _max_edits[i];
        if (_spec.output_column)
            fields << _output_combos[i];
    }
    return fields;
}

void AlarmConfigDialog::_read_once() {
    // A read that cannot go out says why, as a Write does, and what was typed stays.
    if (!_source.write_precheck())
        return;
    // The user asks for the module's values: what was typed and not written gives way to them.
    for (QWidget* field : _fields())
        give_way_to_module(field);
    _ask_for_config();
}

void AlarmConfigDialog::_ask_for_config() {
    _read = _source.request_alarm_config_refresh();
    // A request that could not be sent counts as failed at once, and one that went out wipes an
    // earlier failure. The note therefore speaks of the latest attempt.
    _read_failed = !_read.sent();
    _read.when_ended(this, [this](const WriteResult& result) { _read_ended(result); });
    _update_state();
}

void AlarmConfigDialog::_read_ended(const WriteResult& result) {
    // Its values, when it was answered, came before this through the subscription. An older read
    // lost while a newer one is out says nothing: the newer one's end will.
    if (!result.answered && !_read.out())
        _read_failed = true;
    _update_state();
}

void AlarmConfigDialog::_update_state() {
    // Until the rows hold the module's values there is nothing to edit: a Write would put the
    // dialog's defaults over the module's configuration. "Read Once" stays, to ask again.
    for (QWidget* field : _fields())
        field->setEnabled(_values_shown);
    // Two conditions: there are module values to start from, and no earlier write is still
    // unanswered. Each place that changes either of them ends by calling this method.
    _write_button->setEnabled(_values_shown && !_write.out());
    // A running read goes before an earlier failure. With neither, the text is left alone, since
    // the note is hidden below anyway.
    if (_read.out())
        _read_note->setText(QStringLiteral("Reading the alarm configuration from the module..."));
    else if (_read_failed)
        _read_note->setText(
            QStringLiteral("Could not read the alarm configuration from the module. "
                           "Press Read Once to try again."));
    _read_note->setVisible(_read.out() || _read_failed);
}

void AlarmConfigDialog::_apply_config(const QList<AiAlarmConfig>& configs) {
    // An empty list carries no configuration. Going on would mark the values as shown and open the
    // rows for editing with nothing but defaults in them.
    if (configs.isEmpty())
        return;
    _values_shown = true;
    // Values that did arrive overrule a failure noted before, so the note disappears with the
    // update below.
    _read_failed = false;
    for (int i = 0; i < _spec.rows; ++i) {
        // A row the list does not reach gets a default-constructed configuration.
        const AiAlarmConfig config = configs.value(i);
        show_module_choice(_mode_combos[i], config.mode);
        show_module_value(_min_edits[i], QString::number(config.min));
        show_module_value(_max_edits[i], QString::number(config.max));
        if (_spec.output_column)
            show_module_choice(_output_combos[i], config.output);
    }
    _update_state();
}

void AlarmConfigDialog::_write_answered(const WriteResult& result) {
    // If the write was not taken, the fields stay marked as sent and keep their contents. The
    // update below makes Write available again in either case.
    if (result.taken()) {
        for (QWidget* field : _fields())
            sent_value_taken(field);
    }
    _update_state();
}

void AlarmConfigDialog::_write_clicked() {
    // A press (or a held Space) while the write is out is ignored.
    if (_write.out() || !_source.write_precheck())
        return;
    // The whole set is collected and checked before anything is sent, so one bad row stops the
    // write for all of them. Only the first problem is reported.
    QList<AiAlarmConfig> configs;
    for (int i = 0; i < _spec.rows; ++i) {
        const QString name = _spec.refusal_prefix + QString::number(i + 1);
        const auto min = parse_int_or_zero(_min_edits[i]->text());
        const auto max = parse_int_or_zero(_max_edits[i]->text());
        if (!min || !max) {
            MessageBoxService::warning(this, QStringLiteral("Invalid"), name + QStringLiteral(": invalid min/max value."));
            return;
        }
        // The list of limits may be shorter than the number of rows; a row without an entry has
        // only the number check above.
        if (i < _spec.row_limits.size()) {
            if (const auto refusal = alarm_range_refusal(name, *min, *max, _spec.row_limits[i])) {
                MessageBoxService::warning(this, QStringLiteral("Invalid"), *refusal);
                return;
            }
        }
        // Takes the item data and not the list index. Without an output column 0 is sent, which is
        // the "No Output" entry of alarm_outputs().
        configs << AiAlarmConfig{_mode_combos[i]->currentData().toInt(), *min, *max,
                                 _spec.output_column ? _output_combos[i]->currentData().toInt() : 0};
    }
    const SentWrite write = _source.request_alarm_config_write(configs);
    // A request that did not go out changes nothing: the fields are not marked as sent and _write
    // still stands for the previous write.
    if (!write.sent())
        return;
    // Marked before the end handler is attached, so an end reported straight away finds the fields
    // in the sent state that _write_answered releases.
    for (QWidget* field : _fields())
        note_sent(field);
    _write = write;
    _write.when_ended(this, [this](const WriteResult& result) { _write_answered(result); });
    _update_state();
}

// ---------------------------------------------------------------------------------------------
// Latched alarm status

AiLatchedAlarmStatusDialog* AiLatchedAlarmStatusDialog::create(QWidget* parent_panel, LatchedAlarmSource& source) {
    // Stays null until the constructor has finished, as in the calibration dialog's create().
    AiLatchedAlarmStatusDialog* dialog = nullptr;
    run_panel_action([&] {
        const AiRegisterMap keys = source.ai_register_map();
        Bases bases;
        bases.status = AI_KEY(keys, DI_AI_ALARM_LATCH_STATUS_ADDR);
        bases.counter = AI_KEY(keys, AI_ALARM_COUNTER_ADDR);
        bases.reset_coil = AI_KEY(keys, AI_ALARM_COUNTER_RESET_COIL_ADDR);
        dialog = new AiLatchedAlarmStatusDialog(parent_panel, source, bases);
    });
    return dialog;
}

AiLatchedAlarmStatusDialog::AiLatchedAlarmStatusDialog(QWidget* parent_panel, LatchedAlarmSource& source,
                                                       const Bases& bases)
    : KeptDialog(parent_panel), _source(source) {
    _channel_count = _source.channel_count();
    _counter_start = input_register_number(bases.counter);
    const int status_start = discrete_input_number(bases.status);
    // Ranges include both ends: 8 channels starting at 33 are shown as 33-40.
    setWindowTitle(QStringLiteral("Analog Input Latched Alarm Status (%1-%2 / %3-%4)")
                       .arg(status_start)
                       .arg(status_start + _channel_count - 1)
                       .arg(_counter_start)
                       .arg(_counter_start + _channel_count - 1));
    setModal(true);
    resize(700, 300);

    _counter_timer = new QTimer(this);
    _counter_timer->setInterval(COUNTER_REFRESH_MS);
    // The timer asks for the counters alone. The latched states clear when read, as the top line
    // tells the user, so polling them would wipe alarms every second.
    connect(_counter_timer, &QTimer::timeout, this, &AiLatchedAlarmStatusDialog::_refresh_counter_only);
    setStyleSheet(kept_dialog_style_sheet(QStringLiteral("QPushButton")) +
                  QStringLiteral("QPushButton#alarmResetBtn:hover, QPushButton#alarmResetBtn:pressed"
                                 " { background: white; }"));
    // The order matters: the labels must exist before the size is measured from them and before a
    // subscription can paint them. Stored lists are shown while the fresh read is on its way.
    _build_layout(bases);
    _fit_dialog_size();
    _subscribe();
    _apply_stored_lists();
    _refresh_all_once();
    _run_while_open(_counter_timer);
}

void AiLatchedAlarmStatusDialog::_build_layout(const Bases& bases) {
    const int n = _channel_count;
    const int status_start = discrete_input_number(bases.status);
    // Coils are addressed from 0 but numbered from 1, so address 200 appears as 201.
    const int reset_start = bases.reset_coil + 1;

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(14, 14, 14, 14);
    outer->setSpacing(8);
    outer->setAlignment(Qt::AlignTop);
    outer->addWidget(new QLabel(QStringLiteral("AI Latched Alarm Status: %1-%2 (auto clears on read) | "
                                               "Alarm Counter: %3-%4 | Reset Coils: %5-%6")
                                    .arg(status_start)
                                    .arg(status_start + n - 1)
                                    .arg(_counter_start)
                                    .arg(_counter_start + n - 1)
                                    .arg(reset_start)
                                    .arg(reset_start + n - 1)));
    outer->addSpacing(2);
    outer->addLayout(_build_grid(status_start, reset_start));
    _read_button = new QPushButton(QStringLiteral("Read Once"));
    connect(_read_button, &QPushButton::clicked, this, &AiLatchedAlarmStatusDialog::_refresh_all_once);
    outer->addWidget(_read_button);
}

QGridLayout* AiLatchedAlarmStatusDialog::_build_grid(int status_start, int reset_start) {
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(8);
    const QStringList headers{QStringLiteral("Analog Input Latched Alarm Status"), QStringLiteral("Status"),
                              QStringLiteral("Counter"), QStringLiteral("Reset")};
    for (int col = 0; col < headers.size(); ++col)
        grid->addWidget(make_dialog_header_cell(headers[col]), 0, col);
    for (int i = 0; i < _channel_count; ++i) {
        const QList<QWidget*> row = _build_row(i, status_start, reset_start);
        for (int col = 0; col < row.size(); ++col)
            grid->addWidget(row[col], i + 1, col);
    }
    return grid;
}

QList<QWidget*> AiLatchedAlarmStatusDialog::_build_row(int i, int status_start, int reset_start) {
    const QFont bold_arial(QStringLiteral("Arial"), 10, QFont::Bold);
    QFont counter_font(QStringLiteral("Consolas"), 10);
    counter_font.setWeight(QFont::DemiBold);
    const QString input_color = THEME.text("INPUT_COLOR");
    auto* caption = make_label(QStringLiteral("CH%1 (%2)").arg(i + 1).arg(status_start + i),
                               QStringLiteral("background: %1;").arg(input_color), Qt::AlignCenter);
    caption->setFont(bold_arial);
    _row_captions << caption;
    auto* pill = make_label(QStringLiteral("--"),
                            QStringLiteral("background: %1; border: 1px solid #C0C5D0;").arg(input_color),
                            Qt::AlignCenter);
    pill->setFont(bold_arial);
    // The label lists are filled in row order, because the paint methods find a channel's label by
    // its index. The "--" stands until the first values arrive.
    _status_labels << pill;
    auto* counter = make_label(QStringLiteral("counter(%1) : --").arg(_counter_start + i),
                               QStringLiteral("background: white; border: 1px solid #A7B0C0;"));
    counter->setFont(counter_font);
    _counter_labels << counter;
    auto* reset = new QPushButton(QStringLiteral("Reset (%1)").arg(reset_start + i));
    // This name ties the button to the #alarmResetBtn rules in the constructor's style sheet;
    // changing one means changing the other.
    reset->setObjectName(QStringLiteral("alarmResetBtn"));
    // The row is captured by value, so each button keeps its own channel. The request takes this
    // index counted from 0, not the coil number on the button.
    connect(reset, &QPushButton::clicked, this, [this, i] { _reset_one(i); });
    _reset_buttons << reset;
    return {caption, pill, counter, reset};
}

void AiLatchedAlarmStatusDialog::_fit_dialog_size() {
    // 700 px, or as wide as the top line and the header cells need with the fonts at hand.
    const int width = std::max(700, layout()->minimumSize().width());
    setMinimumWidth(width);
    resize(width, sizeHint().height());
}

QList<QMetaObject::Connection> AiLatchedAlarmStatusDialog::_make_subscriptions() {
    return {_source.subscribe_latched_status(this, [this](const QList<bool>& bits) { _apply_states(bits); }),
            _source.subscribe_alarm_counters(this, [this](const QList<int>& counters) { _apply_counters(counters); })};
}

void AiLatchedAlarmStatusDialog::_rearm(bool resubscribed) {
    if (resubscribed) {
        // Lists delivered while the dialog was not subscribed did not reach its labels, so the
        // stored ones are painted first and a full read follows.
        _apply_stored_lists();
        _refresh_all_once();
        return;
    }
    // Only hidden: the counters were not read meanwhile, and the latched alarms are not read
    // again, so none is consumed unseen.
    _refresh_counter_only();
}

void AiLatchedAlarmStatusDialog::_apply_stored_lists() {
    _apply_states(_source.stored_latched_status());
    _apply_counters(_source.stored_alarm_counters());
}

void AiLatchedAlarmStatusDialog::_apply_states(const QList<bool>& bits) {
    paint_latched_states(_status_labels, _channel_count, bits, _last_states);
}

void AiLatchedAlarmStatusDialog::_apply_counters(const QList<int>& counters) {
    // The start number goes along because each label repeats its register next to the count, as in
    // "counter(%1)".
    paint_latched_counters(_counter_labels, _channel_count, _counter_start, counters, _last_counters);
}

void AiLatchedAlarmStatusDialog::_reset_one(int row) {
    if (!_source.write_precheck())
        return;
    _source.request_ai_alarm_counter_reset(row);
    // Having the dialog as context object drops the delayed call if the dialog is destroyed first.
    // It refreshes only the counters, so a reset does not consume any latched alarm.
    QTimer::singleShot(COUNTER_AFTER_RESET_MS, this, &AiLatchedAlarmStatusDialog::_refresh_counter_only);
}

void AiLatchedAlarmStatusDialog::_refresh_counter_only() {
    _source.request_ai_alarm_counter_refresh();
}

// Reads the latched states too, which clears them, so it is kept to moments when the user looks at
// the dialog afresh: opening, a new subscription and Read Once.
void AiLatchedAlarmStatusDialog::_refresh_all_once() {
    _source.request_ai_alarm_latched_status_refresh();
    _source.request_ai_alarm_counter_refresh();
}
