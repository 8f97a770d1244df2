/*
 * Shows and edits the on and off delays of a module's outputs, kept in two runs of consecutive
 * holding registers. The dialog builds one row per output and hands its requests to a DelaySource;
 * OutputDelayFeature is that source and turns them into signals for the worker. On the worker
 * thread OnOffDelayOps does the Modbus requests, and delays read come back through
 * alarm_delay_updated into the dialog's fields. A write's outcome travels separately, through its
 * SentWrite handle: the feature listens to show a failure, the dialog to release its fields and
 * buttons. Row, channel and list index are the same zero-based number throughout.
 */
#include "panels/common/features/panel_cm_multifuction_delay.h"

#include "panels/common/screen_pieces/followed_field.h"
#include "panels/common/framework/message_boxes.h"
#include "panels/common/framework/panel_common.h"
#include "panels/common/framework/panel_keys.h"
#include "panels/common/framework/theme.h"
#include "panels/common/framework/worker_ops.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <thread>

namespace {

constexpr int DEFAULT_ON_DELAY_BASE = 400;
constexpr int DEFAULT_OFF_DELAY_BASE = 450;
// The largest value a 16-bit holding register can hold; at 10 ms a unit it is 655.35 s. The field
// validator, the row check and the worker's own check share this limit.
constexpr int DELAY_MAX = 65535;

// A text of blanks alone counts as missing, and a real name loses the blanks around it before it
// goes into titles and labels.
QString stripped_or(const QString& text, const QString& fallback) {
    const QString s = text.trimmed();
    return s.isEmpty() ? fallback : s;
}

}  // namespace

// An address that is set wins even when it is 0, since value_or looks at presence and not at the
// value. On and off are resolved separately, so one may come from a panel's map and the other from
// the default.
int DelayRegisterMap::on_base() const {
    return RELAY_ON_DELAY_ADDR.value_or(AI_ALARM_ON_DELAY_ADDR.value_or(DEFAULT_ON_DELAY_BASE));
}

int DelayRegisterMap::off_base() const {
    return RELAY_OFF_DELAY_ADDR.value_or(AI_ALARM_OFF_DELAY_ADDR.value_or(DEFAULT_OFF_DELAY_BASE));
}

// Accepts a sign and does not limit the range: " 12 " gives 12 and "-5" gives -5, so callers check
// the bounds. Letters or a number too large for int give nothing, which keeps bad text apart from
// a real 0.
std::optional<int> parse_int_or_zero(const QString& text) {
    const QString s = text.trimmed();
    if (s.isEmpty())
        return 0;
    bool ok = false;
    const int value = s.toInt(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

AlarmDelayDialog::AlarmDelayDialog(QWidget* parent_panel, DelaySource& source)
    : KeptDialog(parent_panel), _source(source) {
    const DelayDialogSettings settings = _source.delay_dialog_settings();
    // A count that is present but 0 does not fall through to the next one; it ends up as 1, so
    // there is at least one row. delay_rows further down applies the same rule and has to change
    // along with this one.
    _rows = std::max(1, settings.relay_channel_count.value_or(settings.point_length.value_or(4)));
    _target_name = stripped_or(settings.delay_target_name, QStringLiteral("Relay"));
    _prefix = stripped_or(settings.delay_channel_prefix, QStringLiteral("RL"));
    // Row buttons need both the setting and a source able to write one output; either one missing
    // leaves just the common button.
    _row_write_enabled = settings.delay_individual_write && _source.has_request_alarm_delay_write_single();
    // These are the numbers shown to the user, in the register line and the row labels. Requests
    // carry a channel index instead, and the worker adds it to its own base address.
    _on_start = holding_register_number(settings.registers.on_base());
    _off_start = holding_register_number(settings.registers.off_base());
    // Up to 4 rows give a height of 320, 5 to 8 give 450, and 9 or more give 620.
    _dialog_height = _rows > 8 ? 620 : (_rows > 4 ? 450 : 320);

    setWindowTitle(QStringLiteral("%1 On/Off Delay (%2 Channels)").arg(_target_name).arg(_rows));
    setModal(true);
    setStyleSheet(kept_dialog_style_sheet(QStringLiteral("QLineEdit, QPushButton")));
    _build_layout();
    // The order matters: the subscription fills the edit fields, so they must exist first, and the
    // refresh comes last so that its answer finds a subscriber.
    _subscribe();
    _source.request_alarm_delay_refresh();
}

void AlarmDelayDialog::_build_layout() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(14, 14, 14, 14);
    outer->setSpacing(10);
    outer->addLayout(_build_register_lines());
    outer->addWidget(_build_delay_table());
    outer->addLayout(_build_buttons());
    // Runs on a later pass of the event loop, once construction is over and the grid can give its
    // size hint. With the dialog as context, the call is dropped if the dialog is gone by then.
    QTimer::singleShot(0, this, &AlarmDelayDialog::_fit_width);
}

QVBoxLayout* AlarmDelayDialog::_build_register_lines() {
    // Spaced as the dialog's column it stands in.
    auto* lines = new QVBoxLayout;
    // Both ends are inclusive, hence the - 1: a start of 401 with 8 rows reads 401-408.
    lines->addWidget(new QLabel(QStringLiteral("On Delay: %1-%2 | Off Delay: %3-%4 (per %5)")
                                    .arg(_on_start)
                                    .arg(_on_start + _rows - 1)
                                    .arg(_off_start)
                                    .arg(_off_start + _rows - 1)
                                    .arg(_target_name.toLower())));
    if (_row_write_enabled)
        lines->addWidget(new QLabel(QStringLiteral("Use row Write to update one channel only.")));
    return lines;
}

QScrollArea* AlarmDelayDialog::_build_delay_table() {
    QWidget* grid_host = _build_delay_grid();
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    // With no horizontal bar, columns that do not fit would be cut off, so _fit_width has to make
    // the dialog wide enough for the grid.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setMinimumHeight(_rows > 8 ? 300 : 180);
    scroll->setMaximumHeight(_rows > 8 ? 460 : 320);
    // The scroll area takes ownership of the host widget, whose layout is already filled at this
    // point.
    scroll->setWidget(grid_host);
    return scroll;
}

// Row 0 of the grid holds the headers, so output ch stands in grid row ch + 1. The header order
// here must match the column numbers used in _add_delay_rows.
QWidget* AlarmDelayDialog::_build_delay_grid() {
    auto* grid_host = new QWidget;
    grid_host->setStyleSheet(QStringLiteral("background: transparent;"));
    _grid = new QGridLayout(grid_host);
    _grid->setSpacing(10);
    // The comparison ignores case: "RELAY" gives "On Relay Reg", while any other target name gives
    // "On DO Reg".
    const QString reg_word = _target_name.toLower() == QLatin1String("relay") ? QStringLiteral("Relay")
                                                                             : QStringLiteral("DO");
    QStringList headers{_target_name, QStringLiteral("On %1 Reg").arg(reg_word), QStringLiteral("On Delay (1 = 10ms)"),
                        QStringLiteral("Off %1 Reg").arg(reg_word), QStringLiteral("Off Delay (1 = 10ms)")};
    if (_row_write_enabled)
        headers << QStringLiteral("Write");
    for (int col = 0; col < headers.size(); ++col)
        _grid->addWidget(make_dialog_header_cell(headers[col]), 0, col);
    _add_delay_rows();
    // A few rows leave the scroll area's minimum height unfilled: the room goes below the last
    // row instead of stretching the rows and the header.
    _grid->setRowStretch(_rows + 1, 1);
    return grid_host;
}

void AlarmDelayDialog::_add_delay_rows() {
    // One validator serves all the fields and is owned by the dialog. It narrows typing but does
    // not guarantee a valid value: an empty field or 99999 can still stand there as unfinished
    // input, so _parse_row_delays checks again.
    auto* validator = new QIntValidator(0, DELAY_MAX, this);
    // Keeps the validator on the C locale that QString::toInt uses when the text is parsed,
    // whatever the user's system locale is.
    validator->setLocale(QLocale::c());
    const QString name_style = QStringLiteral("background: %1;").arg(THEME.text("INPUT_COLOR"));
    const QString reg_style = QStringLiteral("background: white; color: %1; border: 1px solid %1;")
                                  .arg(THEME.text("ACCENT_COLOR"));
    auto make_reg_label = [&](int number) {
        auto* label = new QLabel(QString::number(number));
        label->setAlignment(Qt::AlignCenter);
        label->setStyleSheet(reg_style);
        label->setFixedWidth(120);
        return label;
    };
    auto make_edit = [&]() {
        auto* edit = new QLineEdit(QStringLiteral("0"));
        edit->setAlignment(Qt::AlignCenter);
        edit->setValidator(validator);
        edit->setFixedWidth(120);
        // Enrols the field in the scheme that the later calls to show_module_value, note_sent,
        // sent_value_taken and forget_user_edit rely on to tell typed text from values read.
        follow_module_values(edit, EditHold::until_written);
        return edit;
    };
    for (int ch = 0; ch < _rows; ++ch) {
        const int row = ch + 1;
        auto* name = new QLabel(QStringLiteral("%1%2").arg(_prefix).arg(ch + 1));
        name->setAlignment(Qt::AlignCenter);
        name->setStyleSheet(name_style);
        name->setMinimumWidth(88);
        _grid->addWidget(name, row, 0);
        _grid->addWidget(make_reg_label(_on_start + ch), row, 1);
        // Both lists grow by one in each pass, so entry ch belongs to output ch. Reading, parsing
        // and writing all index them that way.
        _on_edits << make_edit();
        _grid->addWidget(_on_edits.last(), row, 2);
        _grid->addWidget(make_reg_label(_off_start + ch), row, 3);
        _off_edits << make_edit();
        _grid->addWidget(_off_edits.last(), row, 4);
        if (_row_write_enabled) {
            auto* button = new QPushButton(QStringLiteral("Write"));
            button->setMinimumWidth(72);
            // The channel is captured by value because the loop variable is gone when the button
            // is clicked.
            connect(button, &QPushButton::clicked, this, [this, ch] { _write_one_clicked(ch); });
            _row_write_buttons << button;
            _grid->addWidget(button, row, 5);
        }
    }
}

QHBoxLayout* AlarmDelayDialog::_build_buttons() {
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    auto* read_button = new QPushButton(QStringLiteral("Read Once"));
    connect(read_button, &QPushButton::clicked, this, &AlarmDelayDialog::_read_once);
    // The longer label sets this button apart from the row buttons, which are also called Write.
    _write_button = new QPushButton(_row_write_enabled ? QStringLiteral("Write All") : QStringLiteral("Write"));
    connect(_write_button, &QPushButton::clicked, this, &AlarmDelayDialog::_write_clicked);
    buttons->addWidget(read_button);
    buttons->addWidget(_write_button);
    return buttons;
}

void AlarmDelayDialog::_fit_width() {
    // The two 14s are the outer layout's side margins, and 24 is extra room. A grid hint of 600
    // gives a width of 652; a hint of 400 gives 452, which is raised to 500.
    const int width = std::max(500, _grid->sizeHint().width() + 14 + 14 + 24);
    resize(width, _dialog_height);
}

QList<QMetaObject::Connection> AlarmDelayDialog::_make_subscriptions() {
    return {_source.subscribe_alarm_delay(this, [this](const QList<OnOffDelay>& configs) { _apply_config(configs); })};
}

// A new subscription brings no values by itself, so they are requested. This goes through
// _read_once, so text typed but not written is given up as well.
void AlarmDelayDialog::_rearm(bool resubscribed) {
    if (resubscribed)
        _read_once();
}

void AlarmDelayDialog::_read_once() {
    // The user asks for the module's values: what was typed and not written gives way to them.
    for (int row = 0; row < _rows; ++row) {
        forget_user_edit(_on_edits[row]);
        forget_user_edit(_off_edits[row]);
    }
    // Asked for after the edits are forgotten, so that the answer finds the fields free to take
    // it.
    _source.request_alarm_delay_refresh();
}

// Read Once is left out on purpose of this switching: it stays usable while a write is out.
void AlarmDelayDialog::_update_buttons() {
    const bool free = !_write.out();
    _write_button->setEnabled(free);
    for (QPushButton* button : std::as_const(_row_write_buttons))
        button->setEnabled(free);
}

void AlarmDelayDialog::_apply_config(const QList<OnOffDelay>& configs) {
    // An empty list carries no delays, so the fields keep what they show instead of turning to
    // zeros.
    if (configs.isEmpty())
        return;
    for (int i = 0; i < _rows; ++i) {
        // value() gives a pair of zeros past the end of the list: with 2 delays for 4 rows, the
        // last two rows receive 0. Entries beyond the row count are ignored.
        const OnOffDelay delay = configs.value(i);
        show_module_value(_on_edits[i], QString::number(delay.on));
        show_module_value(_off_edits[i], QString::number(delay.off));
    }
}

std::optional<OnOffDelay> AlarmDelayDialog::_parse_row_delays(int row) {
    const auto on = parse_int_or_zero(_on_edits[row]->text());
    const auto off = parse_int_or_zero(_off_edits[row]->text());
    // Takes the optional itself, so text that is not a number and a number outside the limits end
    // in the same warning. An empty field passes as 0.
    auto in_range = [](const std::optional<int>& v) { return v && *v >= 0 && *v <= DELAY_MAX; };
    if (!in_range(on) || !in_range(off)) {
        MessageBoxService::warning(this, QStringLiteral("Invalid"),
                                   QStringLiteral("%1%2: delay must be 0..65535.").arg(_prefix).arg(row + 1));
        return std::nullopt;
    }
    return OnOffDelay{*on, *off};
}

void AlarmDelayDialog::_write_one_clicked(int row) {
    // A press (or a held Space) while a write is out is ignored.
    if (_write.out() || !_source.write_precheck())
        return;
    const auto pair = _parse_row_delays(row);
    if (!pair)
        return;
    // Both fields of the row are handed over along with the handle, since the write carries the
    // pair even if just one of them was edited.
    _written(_source.request_alarm_delay_write_single(row, pair->on, pair->off), {_on_edits[row], _off_edits[row]});
}

void AlarmDelayDialog::_write_clicked() {
    if (_write.out() || !_source.write_precheck())
        return;
    // Every row is parsed before anything is sent: a bad value in row 3 of 8 warns about that row
    // and leaves the module untouched.
    QList<OnOffDelay> configs;
    for (int row = 0; row < _rows; ++row) {
        const auto pair = _parse_row_delays(row);
        if (!pair)
            return;
        configs << *pair;
    }
    QList<QWidget*> fields;
    for (int row = 0; row < _rows; ++row)
        fields << _on_edits[row] << _off_edits[row];
    _written(_source.request_alarm_delay_write(configs), fields);
}

// A write that did not go out changes nothing here: the fields are not marked as sent and the
// buttons stay as they were.
void AlarmDelayDialog::_written(const SentWrite& write, const QList<QWidget*>& fields) {
    if (!write.sent())
        return;
    for (QWidget* field : fields)
        note_sent(field);
    _sent_fields = fields;
    // Stored before _update_buttons runs, because that method reads _write to decide whether the
    // buttons are enabled.
    _write = write;
    _write.when_ended(this, [this](const WriteResult& result) { _write_answered(result); });
    _update_buttons();
}

void AlarmDelayDialog::_write_answered(const WriteResult& result) {
    // What the user typed stays unless the module took it: a refused or lost write keeps it
    // for the next Write, whatever is read meanwhile.
    if (result.taken()) {
        for (QWidget* field : std::as_const(_sent_fields))
            sent_value_taken(field);
    }
    // Emptied whatever the outcome; the next write brings its own list.
    _sent_fields.clear();
    _update_buttons();
}

// ---------------------------------------------------------------------------------------------
// OnOffDelayOps

namespace {

// Also the answer when the worker is stopped partway through a write, with the same wording
// serve_write uses when there is no client.
const QString BUSY_TEXT = QStringLiteral("Worker busy / no client.");

// The worker side checks for itself, since the write requests are public slots and their values
// need not come from the dialog's fields.
bool delay_in_range(int value) {
    return value >= 0 && value <= DELAY_MAX;
}

// Worker messages count outputs from 1 and use DO whatever prefix the dialog shows: index 0 is
// DO1.
QString row_name(int channel_index) {
    return QStringLiteral("DO%1").arg(channel_index + 1);
}

}  // namespace

// The worker is kept by reference and asked before requests whether it was stopped, so it must
// outlive this object.
OnOffDelayOps::OnOffDelayOps(DelayWriteForm form, const ModbusWorker& worker, DelayPauses pauses)
    : _form(form), _worker(worker), _pauses(pauses) {}

OnOffDelayOps::ReadResult OnOffDelayOps::read(ModbusClient& client, int unit_id, const DelayBlock& block) const {
    const ModbusReply on = client.read_holding_registers(block.on_base, block.count, unit_id);
    // The empty result has neither delays nor an error, and serve_read then emits nothing at all.
    if (_worker.request_cut_off())
        return {};
    const ModbusReply off = client.read_holding_registers(block.off_base, block.count, unit_id);
    // Replies that raised are looked at first because they carry an error text of their own; if
    // both did, the on-delay reply's text is reported.
    for (const ModbusReply* reply : {&on, &off}) {
        if (reply->raised())
            return {std::nullopt, QStringLiteral("Digital output delay read error: ") + reply->error};
    }
    // The size checks also protect the loop below, which indexes both replies up to the block's
    // count.
    if (on.isError() || off.isError() || on.registers.size() < block.count || off.registers.size() < block.count)
        return {std::nullopt, QStringLiteral("Failed to read digital output on/off delay registers.")};
    QList<OnOffDelay> delays;
    delays.reserve(block.count);
    // Joins the two blocks by position: with bases 400 and 450, channel 2 pairs the registers at
    // 402 and 452.
    for (int ch = 0; ch < block.count; ++ch)
        delays.append({int(on.registers[ch]), int(off.registers[ch])});
    return {delays, {}};
}

// The result reads the other way round from a bool: nothing means the register was written, a text
// means it was not. single_row does no more than choose the wording of an exception in the
// single-attempt form.
std::optional<QString> OnOffDelayOps::write_register(ModbusClient& client, int unit_id, int address, int value,
                                                     bool single_row) const {
    // Asked again for each register, so a stop can fall between the on and the off delay of one
    // output and leave just the first written.
    if (_worker.request_cut_off())
        return BUSY_TEXT;
    if (_form == DelayWriteForm::single_attempt) {
        const ModbusReply reply = client.write_register(address, value, unit_id);
        if (!reply.isError())
            return std::nullopt;
        if (reply.raised())
            return (single_row ? QStringLiteral("Single delay write exception: ")
                               : QStringLiteral("Digital output delay write exception: "))
                   + reply.error;
        // The device answered with an error instead of the request raising one. The text gives the
        // register number as the dialog shows it, not the raw address.
        return QStringLiteral("Write failed at %1.").arg(holding_register_number(address));
    }
    RetriedWriteRule rule;
    rule.failed_attempt_pause = _pauses.after_failed_attempt;
    // Lets the retry helper find out about a stop while it is still working on this register.
    rule.stopped = [this] { return _worker.request_cut_off(); };
    const RetriedWriteResult written = write_register_retried(client, address, value, unit_id, rule);
    if (!written.ok)
        return write_failed_text(address, written.reason);
    // Follows each successful write, the last one included, so a full write of 8 outputs pauses 16
    // times while the caller holds the worker's lock.
    std::this_thread::sleep_for(_pauses.after_register);
    return std::nullopt;
}

// The on delay goes first. If it fails, the off delay is not sent; if the off delay fails, the new
// on delay stays in the module.
std::optional<QString> OnOffDelayOps::write_pair(ModbusClient& client, int unit_id, const DelayBlock& block,
                                                 int channel, const OnOffDelay& delay, bool single_row) const {
    if (auto failed = write_register(client, unit_id, block.on_base + channel, delay.on, single_row))
        return failed;
    return write_register(client, unit_id, block.off_base + channel, delay.off, single_row);
}

DelayOutcome OnOffDelayOps::write_all(ModbusClient& client, int unit_id, const DelayBlock& block,
                                      const QList<OnOffDelay>& configs) const {
    // A list of the wrong length is turned down before the first request, so no output is changed.
    if (configs.size() != block.count) {
        return {false, (_form == DelayWriteForm::retried ? QStringLiteral("Digital output delay config must include %1 channels.")
                                                         : QStringLiteral("Delay config must include %1 channels."))
                           .arg(block.count)};
    }
    // Checked output by output: the outputs before a bad one are written, as the device sees them.
    for (int ch = 0; ch < block.count; ++ch) {
        const OnOffDelay& delay = configs[ch];
        // With 4 outputs and an off delay of 70000 for the third, DO1 and DO2 are written, the
        // answer names DO3, and DO3 and DO4 keep their old delays.
        if (!delay_in_range(delay.on))
            return {false, row_name(ch) + QStringLiteral(": on delay out of range 0..65535.")};
        if (!delay_in_range(delay.off))
            return {false, row_name(ch) + QStringLiteral(": off delay out of range 0..65535.")};
        if (auto failed = write_pair(client, unit_id, block, ch, delay, false))
            return {false, *failed};
    }
    return {true, QStringLiteral("Digital output on/off delay updated.")};
}

DelayOutcome OnOffDelayOps::write_one(ModbusClient& client, int unit_id, const DelayBlock& block, int channel_index,
                                      int on_delay, int off_delay) const {
    const bool retried = _form == DelayWriteForm::retried;
    // The index is widened before 1 is added for the message, because the largest int would
    // overflow. An index of -1 is reported as channel 0.
    if (channel_index < 0 || channel_index >= block.count) {
        return {false, (retried ? QStringLiteral("Invalid digital output channel: %1.") : QStringLiteral("Invalid channel: %1."))
                           .arg(qint64(channel_index) + 1)};
    }
    const QString range = retried ? QStringLiteral(" out of range 0..65535.") : QStringLiteral(" out of range.");
    if (!delay_in_range(on_delay))
        return {false, row_name(channel_index) + QStringLiteral(": on delay") + range};
    if (!delay_in_range(off_delay))
        return {false, row_name(channel_index) + QStringLiteral(": off delay") + range};
    if (auto failed = write_pair(client, unit_id, block, channel_index, {on_delay, off_delay}, true))
        return {false, *failed};
    return {true, row_name(channel_index) + QStringLiteral(" on/off delay updated.")};
}

// ---------------------------------------------------------------------------------------------
// OutputDelayFeature

namespace {

// Counted from the moment the write is sent, not from its completion.
constexpr int REREAD_AFTER_FULL_WRITE_MS = 300;

// Sizes the list of zeros that stands in until the first read, so that it has as many entries as
// the dialog has rows.
int delay_rows(const DelayDialogSettings& settings) {
    return std::max(1, settings.relay_channel_count.value_or(settings.point_length.value_or(4)));
}

}  // namespace

OutputDelayFeature::OutputDelayFeature(PanelStatusBase& panel, DelayDialogSettings settings, Options options)
    : QObject(&panel),
      relay_delay_config(delay_rows(settings)),
      _panel(panel),
      _settings(std::move(settings)),
      _options(options) {
    // Qt needs these types registered by name to carry them through queued signals between the
    // panel's and the worker's threads.
    qRegisterMetaType<OnOffDelay>();
    qRegisterMetaType<QList<OnOffDelay>>();
}

OutputDelayFeature::~OutputDelayFeature() {
    // The dialog's parent is the panel, not this object, so it would otherwise live on with a
    // reference to a destroyed source. If the dialog is already gone the pointer is null, and
    // deleting null does nothing.
    delete _relay_delay_dialog.data();
}

void OutputDelayFeature::close_dialog() {
    if (!_relay_delay_dialog)
        return;
    AlarmDelayDialog* dialog = _relay_delay_dialog;
    // Forgotten before it is closed, so code that runs during the close already finds no dialog.
    // The deletion is left to the event loop, which lets handlers of the dialog still on the call
    // stack finish.
    _relay_delay_dialog.clear();
    dialog->close();
    dialog->deleteLater();
}

QMetaObject::Connection OutputDelayFeature::subscribe_alarm_delay(QObject* receiver, DelaySlot slot) {
    // The receiver is the connection's context, so the connection ends when the receiver is
    // destroyed.
    return connect(this, &OutputDelayFeature::alarm_delay_updated, receiver, std::move(slot));
}

bool OutputDelayFeature::write_precheck() {
    return kept_dialog_precheck(&_panel, _panel._comm_down, _panel.connected);
}

template <class Send>
SentWrite OutputDelayFeature::_send_write(Send&& send) {
    // The empty handle counts as not sent, which _written and the delayed reread both test for.
    if (!_panel.connected)
        return {};
    SentWrite write = send_write(std::forward<Send>(send));
    // Covers three endings: a failure shows its own text, a write that ended without an answer
    // shows the interruption text, and a success shows nothing.
    write.when_ended_after_sender(this, [this](const WriteResult& result) {
        if (result.failed())
            show_write_failure(result.text);
        else if (!result.answered)
            MessageBoxService::warning_after_this_step(&_panel, QStringLiteral("Write"), WRITE_INTERRUPTED_TEXT);
    });
    return write;
}

void OutputDelayFeature::_open_relay_delay_dialog() {
    if (!kept_dialog_precheck(&_panel, _panel._comm_down, _panel.connected))
        return;
    open_kept_dialog(_relay_delay_dialog, [&] { return new AlarmDelayDialog(&_panel, *this); });
}

// Without a connection the request is dropped silently, and the last delays read stay in place.
void OutputDelayFeature::request_relay_delay_refresh() {
    if (_panel.connected)
        emit _sig_read_relay_delay();
}

SentWrite OutputDelayFeature::request_relay_delay_write(const QList<OnOffDelay>& configs) {
    SentWrite write = _send_write([&] { emit _sig_write_relay_delay(configs); });
    // The timer belongs to this object, and the connection is checked again when it fires, so a
    // link lost in the meantime means no read. Writes of a single output do not start it.
    if (write.sent() && _options.reread == Reread::after_full_write)
        QTimer::singleShot(REREAD_AFTER_FULL_WRITE_MS, this, &OutputDelayFeature::request_relay_delay_refresh);
    return write;
}

SentWrite OutputDelayFeature::request_relay_delay_write_single(int channel_index, int on_delay, int off_delay) {
    return _send_write([&] { emit _sig_write_relay_delay_single(channel_index, on_delay, off_delay); });
}

void OutputDelayFeature::_on_relay_delay(const QList<OnOffDelay>& configs) {
    // Stored before the signal goes out, so a receiver that looks at relay_delay_config sees the
    // same delays it was sent.
    relay_delay_config = configs;
    emit alarm_delay_updated(configs);
}

void OutputDelayFeature::_on_write_done(bool ok) {
    // A failed write starts no reread, even though outputs written before the failure may have
    // changed in the module.
    if (ok && _options.reread == Reread::on_write_done)
        request_relay_delay_refresh();
}

void OutputDelayFeature::show_write_failure(const QString& text) {
    if (!text.isEmpty())
        MessageBoxService::warning(&_panel, QStringLiteral("Write"), text);
}
