/*
 * Holds the live values, states and stored settings of an analog-input module and passes them
 * between the host panel, the worker and the dialogs. Request methods check the host's connection
 * and emit a signal for the worker. Answers come back through the result methods, which store a
 * list before announcing it, so a dialog that reads the stored copy on that signal finds the new
 * data. Whole-list alarm and delay writes go through AiHost first, so a panel can replace them;
 * its defaults return here to emit the write and schedule a re-read. Display methods that need a
 * register address run inside run_panel_action, which deals with a key the panel lacks.
 */
#include "panels/common/features/panel_cm_multifuction_ai.h"

#include "panels/common/framework/message_boxes.h"
#include "panels/common/features/panel_cm_multifuction_ai_dialogs.h"

#include <QLabel>
#include <QTimer>
#include <algorithm>
#include <cmath>

namespace {

// Counted from the moment the write is emitted, not from its answer.
constexpr int REREAD_AFTER_WRITE_MS = 300;

// An index past the end or a label that is already gone is ignored, so callers may loop over the
// channel count even when the panel has fewer labels. The index must not be negative.
void set_label_text(const QList<QPointer<QLabel>>& labels, int i, const QString& text) {
    if (i < labels.size() && labels[i])
        labels[i]->setText(text);
}

// Pill i shows `fault_text` in the fault style for a set bit, `clear_text` in the ON style for
// a clear or missing one, each with its discrete-input number first_addr + i.
void paint_state_pills(const QList<QPointer<QLabel>>& labels, const QList<bool>& bits, int n, int first_addr,
                       const char* fault_text, const char* clear_text) {
    for (int i = 0; i < n && i < labels.size(); ++i) {
        // Only this pill is skipped; the index still counts on, so the numbers of the later pills
        // stay right. With first_addr 10001, pill 2 shows 10003 whether or not pill 1 exists.
        if (!labels[i])
            continue;
        const bool fault = bits.value(i, false);
        labels[i]->setText(QString::fromLatin1(fault ? fault_text : clear_text).arg(first_addr + i));
        labels[i]->setStyleSheet(state_pill_style(fault ? StatePill::fault : StatePill::on));
    }
}

// A QPointer turns null when its label is destroyed, so later painting need not know how long the
// screen lives. Null entries are kept, because the position in the list is the channel.
QList<QPointer<QLabel>> guarded(const QList<QLabel*>& labels) {
    QList<QPointer<QLabel>> out;
    for (QLabel* label : labels)
        out << QPointer<QLabel>(label);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Host defaults

void AiHost::request_alarm_config_write(const QList<AiAlarmConfig>& configs) {
    // This is the way back from the feature's request_alarm_config_write, which calls the host. An
    // override must not call that method again, or the two would call each other without end; the
    // write-and-reread method is the one that emits.
    ai_feature().request_alarm_config_write_and_reread(configs);
}

void AiHost::request_alarm_delay_write(const QList<OnOffDelay>& configs) {
    ai_feature().request_alarm_delay_write_and_reread(configs);
}

bool AiHost::ai_dialog_precheck() {
    return kept_dialog_precheck(ai_host_widget(), ai_comm_down(), ai_connected());
}

AlarmConfigDialog* AiHost::make_alarm_config_dialog(QWidget* parent, AlarmConfigSource& source) {
    return new AlarmConfigDialog(parent, source);
}

DataTypeDialog* AiHost::make_data_type_dialog(QWidget* parent, bool is_float) {
    return new DataTypeDialog(parent, is_float);
}

// A float value takes two registers, hence the step of 2. With base 0, channel i = 2 is "AI3
// (30003)" in raw mode and "AI3 (float 30005)" in float mode.
QString AiHost::ai_channel_caption(int i, bool is_float, int base) const {
    return is_float ? QStringLiteral("AI%1 (float %2)").arg(i + 1).arg(input_register_number(base + 2 * i))
                    : QStringLiteral("AI%1 (%2)").arg(i + 1).arg(input_register_number(base + i));
}

QString AiHost::ai_value_text(int, double value, bool is_float) const {
    if (is_float)
        return format_float_text(value, 3);
    // A raw value of 3.9996 becomes 3999.6 and is shown as 4000. NaN and infinity are shown as 0,
    // because llround gives no specified result for them.
    return QString::number(std::isfinite(value) ? std::llround(value * 1000.0) : 0LL);
}

// Both ends of the range are allowed, and min is tested first, so a row with two bad values
// reports only min. With limit 20000, min 0 and max 20001 the text names max. The two are not
// compared with each other.
std::optional<QString> alarm_range_refusal(const QString& name, int min, int max, int limit) {
    for (const auto& [value, which] : {std::pair{min, "min"}, std::pair{max, "max"}}) {
        if (value < 0 || value > limit)
            return QStringLiteral("%1: %2 must be 0..%3.").arg(name, QLatin1String(which)).arg(limit);
    }
    return std::nullopt;
}

void AiHost::request_alarm_delay_write_single(int, int, int) {
    // Only reached on hosts that answer has_request_alarm_delay_write_single() with true,
    // and those override this operation.
}

// ---------------------------------------------------------------------------------------------

QList<AiGain> gains_without_registers(const QList<double>& values) {
    QList<AiGain> gains;
    for (double value : values)
        gains << AiGain{value, std::nullopt};
    return gains;
}

analog_input_panel::analog_input_panel(AiHost& host, int channel_count, QObject* parent)
    : QObject(parent), _host(host) {
    // A count of zero or less still gives one channel, so the lists sized below start non-empty.
    // alarm_delay_config is not among them and stays empty until the first delay answer.
    const int n = std::max(1, channel_count);
    ai_values = QList<double>(n, 0.0);
    sensor_open = QList<bool>(n, false);
    ai_alarm_active = QList<bool>(n, false);
    holding_offsets = QList<int>(n, 0);
    gain_values = QList<AiGain>(n);
    alarm_config = QList<AiAlarmConfig>(n);
    ai_alarm_latched_status = QList<bool>(n, false);
    ai_alarm_counters = QList<int>(n, 0);
}

// A dialog that was never opened, or that its parent has already destroyed, is a null QPointer
// here, and deleting null does nothing. The deletes need the complete dialog types, which the
// dialogs header provides.
analog_input_panel::~analog_input_panel() {
    // The dialogs are the panel's children but talk to this component: none may outlive it.
    delete _calibration_dialog.data();
    delete _alarm_config_dialog.data();
    delete _alarm_delay_dialog.data();
    delete _ai_alarm_status_dialog.data();
}

// Replaces the label lists without painting them. _on_sensor and _on_ai_alarm_status skip bits
// equal to the stored ones, so new pills need a call to _paint_sensor_labels and
// _refresh_ai_alarm_labels to get their first look.
void analog_input_panel::set_channel_widgets(const QList<QLabel*>& channel_labels, const QList<QLabel*>& value_labels,
                                             const QList<QLabel*>& sensor_labels,
                                             const QList<QLabel*>& alarm_labels) {
    _ai_channel_labels = guarded(channel_labels);
    _ai_labels = guarded(value_labels);
    _sensor_labels = guarded(sensor_labels);
    _alarm_labels = guarded(alarm_labels);
}

// The order of the lists decides the count: with 8 offsets and 4 analog values the answer is 8. As
// answers replace these lists, the count can change while the panel runs.
int analog_input_panel::_panel_ai_len() const {
    for (qsizetype len : {holding_offsets.size(), gain_values.size(), ai_values.size(), _ai_labels.size(),
                          _ai_channel_labels.size()}) {
        if (len > 0)
            return int(len);
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Display

void analog_input_panel::_refresh_ai_channel_labels() {
    run_panel_action([&] {
        const AiRegisterMap keys = _host.ai_register_map();
        // Only the address of the current mode is looked up, so a panel that declares just the raw
        // block has working captions as long as float mode is off.
        const int base = is_float_mode ? AI_KEY(keys, AI_FLOAT_ADDR) : AI_KEY(keys, AI_RAW_ADDR);
        for (int i = 0; i < _ai_channel_labels.size(); ++i)
            set_label_text(_ai_channel_labels, i, _host.ai_channel_caption(i, is_float_mode, base));
    });
}

// The loop runs over the channel count, so channels missing from a short list show 0.0. There is
// no test for unchanged values as in _on_sensor: each set also tells the host that the module
// answers.
void analog_input_panel::_on_analog(const QList<double>& values) {
    ai_values = values;
    const int n = _panel_ai_len();
    for (int i = 0; i < n; ++i)
        set_label_text(_ai_labels, i, _host.ai_value_text(i, values.value(i, 0.0), is_float_mode));
    _host._set_online();
}

// Repaints only on a change, which spares setting every pill's text and style sheet again on each
// equal answer.
void analog_input_panel::_on_sensor(const QList<bool>& bits) {
    if (bits == sensor_open)
        return;
    sensor_open = bits;
    _paint_sensor_labels();
}

void analog_input_panel::_paint_sensor_labels() {
    run_panel_action([&] {
        paint_state_pills(_sensor_labels, sensor_open, _panel_ai_len(),
                          discrete_input_number(AI_KEY(_host.ai_register_map(), DI_SENSOR_OPEN_ADDR)), "Sensor Open (%1)",
                          "Sensor Connected (%1)");
    });
}

void analog_input_panel::_on_ai_alarm_status(const QList<bool>& bits) {
    if (bits == ai_alarm_active)
        return;
    ai_alarm_active = bits;
    _refresh_ai_alarm_labels();
}

void analog_input_panel::_refresh_ai_alarm_labels() {
    // The address lookup sits inside the action, so a panel without the alarm status key gets the
    // log entry and its pills stay untouched.
    run_panel_action([&] {
        paint_state_pills(_alarm_labels, ai_alarm_active, _panel_ai_len(),
                          discrete_input_number(AI_KEY(_host.ai_register_map(), DI_AI_ALARM_STATUS_ADDR)), "Alarm On (%1)",
                          "Alarm Open (%1)");
    });
}

// ---------------------------------------------------------------------------------------------
// Openers

bool analog_input_panel::_open_data_type() {
    // The modal loop may outlive the panel (the window closes under it): this component is not
    // touched again once it is gone.
    QPointer<analog_input_panel> self(this);
    const std::optional<bool> choice =
        run_data_type_dialog(_host.make_data_type_dialog(_host.ai_host_widget(), is_float_mode));
    if (!self || !choice)
        return false;
    // The captions follow at once, but the value labels keep their old format until the next
    // _on_analog.
    is_float_mode = *choice;
    _refresh_ai_channel_labels();
    if (_host.ai_has_worker())
        emit _sig_set_float_mode(is_float_mode);
    return true;
}

// The precheck runs on every call, also when the dialog already exists. The dialog is created
// through a lambda, so the call itself builds nothing.
CalibrationConfigDialog* analog_input_panel::_open_calibration_dialog() {
    if (!_host.ai_dialog_precheck())
        return nullptr;
    return open_kept_dialog(_calibration_dialog,
                            [&] { return CalibrationConfigDialog::create(_host.ai_host_widget(), *this); });
}

AlarmConfigDialog* analog_input_panel::_open_alarm_config_dialog() {
    if (!_host.ai_dialog_precheck())
        return nullptr;
    // Made by the host, so a panel can supply its own form of the editor; the dialog still talks
    // to this component as its source.
    return open_kept_dialog(_alarm_config_dialog,
                            [&] { return _host.make_alarm_config_dialog(_host.ai_host_widget(), *this); });
}

AlarmDelayDialog* analog_input_panel::_open_alarm_delay_dialog() {
    if (!_host.ai_dialog_precheck())
        return nullptr;
    return open_kept_dialog(_alarm_delay_dialog, [&] { return new AlarmDelayDialog(_host.ai_host_widget(), *this); });
}

AiLatchedAlarmStatusDialog* analog_input_panel::_open_ai_latched_alarm_status_dialog() {
    if (!_host.ai_dialog_precheck())
        return nullptr;
    return open_kept_dialog(_ai_alarm_status_dialog,
                            [&] { return AiLatchedAlarmStatusDialog::create(_host.ai_host_widget(), *this); });
}

// ---------------------------------------------------------------------------------------------
// Requests

void analog_input_panel::request_holding_refresh() {
    // Without a link the request is dropped silently. The answer arrives in _on_holdings.
    request_if_connected([&] { emit _sig_read_holdings(); });
}

SentWrite analog_input_panel::request_holding_write(const QList<int>& offsets) {
    // No box for this write: the calibration dialog sends offsets and gains as two writes and
    // reports on them itself.
    return _send_write([&] { emit _sig_write_holdings(offsets); }, false);
}

void analog_input_panel::request_gain_refresh() {
    request_if_connected([&] { emit _sig_read_gains(); });
}

SentWrite analog_input_panel::request_gain_write(const QList<AiGain>& gains) {
    return _send_write([&] { emit _sig_write_gains(gains); }, false);
}

// An empty handle means that no read was sent, which lets the caller tell this apart from a read
// still under way.
SentWrite analog_input_panel::request_alarm_config_refresh() {
    if (!_host.ai_connected())
        return {};
    return send_read([&] { emit _sig_read_alarm_config(); });
}

// The host is called inside _send_write, so the signal it emits belongs to the returned handle.
// The later re-read is not part of that handle.
SentWrite analog_input_panel::request_alarm_config_write(const QList<AiAlarmConfig>& configs) {
    return _send_write([&] { _host.request_alarm_config_write(configs); }, true);
}

void analog_input_panel::request_alarm_config_write_and_reread(const QList<AiAlarmConfig>& configs) {
    emit _sig_write_alarm_config(configs);
    // The refresh checks the connection again when the timer fires, so a link lost within the 300
    // ms sends nothing. With this object as context the timer's call is dropped if the feature is
    // destroyed first. The lambda discards the handle of the read.
    QTimer::singleShot(REREAD_AFTER_WRITE_MS, this, [this] { request_alarm_config_refresh(); });
}

void analog_input_panel::request_alarm_delay_refresh() {
    request_if_connected([&] { emit _sig_read_alarm_delay(); });
}

SentWrite analog_input_panel::request_alarm_delay_write(const QList<OnOffDelay>& configs) {
    return _send_write([&] { _host.request_alarm_delay_write(configs); }, true);
}

void analog_input_panel::request_alarm_delay_write_and_reread(const QList<OnOffDelay>& configs) {
    emit _sig_write_alarm_delay(configs);
    QTimer::singleShot(REREAD_AFTER_WRITE_MS, this, &analog_input_panel::request_alarm_delay_refresh);
}

void analog_input_panel::request_ai_alarm_latched_status_refresh() {
    request_if_connected([&] { emit _sig_read_ai_alarm_latched_status(); });
}

void analog_input_panel::request_ai_alarm_counter_refresh() {
    request_if_connected([&] { emit _sig_read_ai_alarm_counters(); });
}

// The handle is not returned, so the box is how the user learns the result. The index is passed on
// unchecked.
void analog_input_panel::request_ai_alarm_counter_reset(int index) {
    _send_write([&] { emit _sig_write_ai_alarm_counter_reset(index); }, true);
}

// Without a link nothing is sent, no box appears and the handle is empty. The callers' lambdas
// capture their arguments by reference, so emit_request must run before this returns and must not
// be kept for later.
SentWrite analog_input_panel::_send_write(const std::function<void()>& emit_request, bool box) {
    if (!_host.ai_connected())
        return {};
    SentWrite write = send_write(emit_request);
    if (box)
        write.when_ended_after_sender(this, [this](const WriteResult& result) { show_write_box(result); });
    return write;
}

bool analog_input_panel::write_precheck() {
    return _host.ai_dialog_precheck();
}

// The order of the tests matters: a failure first, then a write that got no answer, and only what
// remains counts as a success. A lost write therefore never shows the success text.
void analog_input_panel::show_write_box(const WriteResult& result) {
    if (result.failed())
        MessageBoxService::warning(_host.ai_host_widget(), QStringLiteral("Write"), result.text);
    else if (!result.answered)
        MessageBoxService::warning_after_this_step(_host.ai_host_widget(), QStringLiteral("Write"), WRITE_INTERRUPTED_TEXT);
    else if (_host.ai_write_success_box())
        MessageBoxService::information(_host.ai_host_widget(), QStringLiteral("Write"), result.text);
}

// A kept dialog that is closed but still exists counts as not visible.
bool analog_input_panel::latched_alarm_dialog_visible() const {
    return _ai_alarm_status_dialog && _ai_alarm_status_dialog->isVisible();
}

// Each request checks the connection itself, so this may be called without a link. The on/off
// delays are not part of the set.
void analog_input_panel::request_stored_config_reads() {
    request_holding_refresh();
    request_gain_refresh();
    request_alarm_config_refresh();
    request_ai_alarm_counter_refresh();
    if (latched_alarm_dialog_visible())
        request_ai_alarm_latched_status_refresh();
}

// ---------------------------------------------------------------------------------------------
// Results

void analog_input_panel::_on_holdings(const QList<int>& offsets) {
    // The list is stored at the length it came with. As _panel_ai_len looks at it first, its
    // length becomes the channel count; an empty list passes that role to gain_values.
    holding_offsets = offsets;
    emit holdings_updated(offsets);
}

void analog_input_panel::_on_gains(const QList<AiGain>& gains) {
    gain_values = gains;
    emit gains_updated(gains);
}

// Announced even when nothing changed, unlike the sensor bits: a dialog that asked for a read is
// waiting for this signal.
void analog_input_panel::_on_alarm_config(const QList<AiAlarmConfig>& configs) {
    alarm_config = configs;
    emit alarm_config_updated(configs);
}

void analog_input_panel::_on_alarm_delay(const QList<OnOffDelay>& configs) {
    alarm_delay_config = configs;
    emit alarm_delay_updated(configs);
}

// The stored and the announced list are the same fitted one. With 8 channels and 6 counters, the
// last two are 0.
void analog_input_panel::_on_ai_alarm_counters(const QList<int>& counters) {
    ai_alarm_counters = fitted_list(counters, _panel_ai_len(), 0);
    emit ai_alarm_counters_updated(ai_alarm_counters);
}

void analog_input_panel::_on_ai_alarm_latched_status(const QList<bool>& bits) {
    ai_alarm_latched_status = fitted_list(bits, _panel_ai_len(), false);
    emit ai_alarm_latched_status_updated(ai_alarm_latched_status);
}

// ---------------------------------------------------------------------------------------------
// Sources of the dialogs

AiRegisterMap analog_input_panel::ai_register_map() const {
    return _host.ai_register_map();
}

std::optional<double> analog_input_panel::gain_calc_raw() const {
    return _host._cm_gain_calc_raw();
}

// Qt ends the connection when the receiver is destroyed; the returned handle allows ending it
// sooner. Nothing is replayed on subscribing, so a dialog takes the present values from
// stored_offsets.
QMetaObject::Connection analog_input_panel::subscribe_holdings(QObject* receiver, OffsetsSlot slot) {
    return connect(this, &analog_input_panel::holdings_updated, receiver, std::move(slot));
}

QMetaObject::Connection analog_input_panel::subscribe_gains(QObject* receiver, GainsSlot slot) {
    return connect(this, &analog_input_panel::gains_updated, receiver, std::move(slot));
}

QMetaObject::Connection analog_input_panel::subscribe_latched_status(QObject* receiver, BitsSlot slot) {
    return connect(this, &analog_input_panel::ai_alarm_latched_status_updated, receiver, std::move(slot));
}

QMetaObject::Connection analog_input_panel::subscribe_alarm_counters(QObject* receiver, CountersSlot slot) {
    return connect(this, &analog_input_panel::ai_alarm_counters_updated, receiver, std::move(slot));
}

// AlarmConfigSource offers no stored copy, so a subscriber gets its values from the next read.
QMetaObject::Connection analog_input_panel::subscribe_alarm_config(QObject* receiver, ConfigSlot slot) {
    return connect(this, &analog_input_panel::alarm_config_updated, receiver, std::move(slot));
}

DelayDialogSettings analog_input_panel::delay_dialog_settings() const {
    return _host.delay_dialog_settings();
}

QMetaObject::Connection analog_input_panel::subscribe_alarm_delay(QObject* receiver, DelaySlot slot) {
    return connect(this, &analog_input_panel::alarm_delay_updated, receiver, std::move(slot));
}

// To be asked before request_alarm_delay_write_single, whose default in AiHost emits nothing.
bool analog_input_panel::has_request_alarm_delay_write_single() const {
    return _host.has_request_alarm_delay_write_single();
}

// Goes straight to the host's override, with no re-read scheduled here as there is for the whole
// list.
SentWrite analog_input_panel::request_alarm_delay_write_single(int index, int on, int off) {
    return _send_write([&] { _host.request_alarm_delay_write_single(index, on, off); }, true);
}
