/*
 * Runs the voltage and current panel and holds its polling back while configuration dialogs are
 * up. An opener checks the link, pauses polling, has the dialog shown and passes it to _opened,
 * which connects to the dialog's signals and puts its address in _active_config_dialog_ids. The
 * finished or destroyed signal takes the address out, and polling resumes once the set is empty
 * and the link is up. At attach and refresh the set is rebuilt from the tracked dialogs that are
 * still visible.
 */
#include "panels/analog_input/panel_2vi.h"

#include <QDialog>
#include <QVariant>

namespace {

// Dynamic property set on a dialog at its first tracking, so that a dialog shown again later does
// not get a second pair of connections.
const char* const TRACK_MARKER = "_px_poll_track_connected";

}  // namespace

// The raw maxima go in channel order, voltage before current.
Ai2viWorker::Ai2viWorker()
    : AiModbusWorker({Ch2viPanel::CHANNELS, {Ch2viPanel::VOLTAGE_RAW_MAX, Ch2viPanel::CURRENT_RAW_MAX}, 2}) {}

DataTypeDialog2vi::DataTypeDialog2vi(QWidget* parent, bool is_float)
    : DataTypeDialog(parent, is_float,
                     analog_data_type_texts(Ch2viPanel::CHANNELS,
                                            QStringLiteral("<b>Integer:</b> CH1 raw 0..10000 (0.001 V), CH2 raw 0..20000 "
                                                           "(0.001 mA)<br><b>Float:</b> engineering value (IEEE754)"))) {}

namespace {

AlarmConfigDialogSpec voltage_current_alarm_spec() {
    AlarmConfigDialogSpec spec = analog_alarm_spec(Ch2viPanel::CHANNELS, 300);
    spec.range_line = QStringLiteral("CH1 Voltage alarm range: 0..10000  |  CH2 Current alarm range: 0..20000");
    spec.min_header = QStringLiteral("Min (raw)");
    spec.max_header = QStringLiteral("Max (raw)");
    // The validator takes 0..65535 for both rows, while row_limits holds one maximum per row:
    // 15000 is within CH2's 20000 but above CH1's 10000.
    spec.validator_min = 0;
    spec.validator_max = 65535;
    spec.row_limits = {Ch2viPanel::VOLTAGE_RAW_MAX, Ch2viPanel::CURRENT_RAW_MAX};
    spec.layout_spacing = 8;
    spec.grid_vertical_spacing = 8;
    spec.button_spacing = 8;
    spec.top_aligned = true;
    spec.tighten_size = true;
    return spec;
}

}  // namespace

AlarmConfigDialog2vi::AlarmConfigDialog2vi(QWidget* parent, AlarmConfigSource& source)
    : AlarmConfigDialog(parent, source, voltage_current_alarm_spec()) {}

MasterModeConfigDialog2vi::MasterModeConfigDialog2vi(QWidget* parent, MasterModeAccess& panel)
    : MasterModeConfigDialog(parent, panel, MasterModeDescriptor::analog_input(Ch2viPanel::CHANNELS)) {}

// The designated initializers must keep the declaration order of AiPanelTraits; fields left out,
// such as gain_calc_raw, keep their defaults.
Ch2viPanel::Ch2viPanel(QWidget* parent)
    : AiWorkerHolder(parent, {.channels = CHANNELS,
                              .module_uid = MODULE_UID,
                              .thread_name = QStringLiteral("ai2vi-worker"),
                              .brand = QStringLiteral("Tolva - Voltage & Current Module"),
                              .title = QStringLiteral("MODBUS VOLTAGE & CURRENT CONTROLLER"),
                              .group_title = QStringLiteral("ANALOG INPUTS (2 CHANNELS: V + mA)"),
                              .row_height = 32,
                              .data_type_dialog = make_data_type_dialog_of<DataTypeDialog2vi>,
                              .alarm_dialog = make_alarm_dialog_of<AlarmConfigDialog2vi>,
                              .master_mode_dialog = make_master_mode_dialog_of<MasterModeConfigDialog2vi>,
                              .AI_MASTER_MODE_ADDR = AI_MASTER_MODE_ADDR,
                              .master_mode_button_first = true,
                              .comm_form = CommSettingsForm::five_register,
                              .footer_and_online_mark = true}) {
    // The captions are this panel's own, which the base could not ask for while it was built.
    ai->_refresh_ai_channel_labels();
}

Ch2viPanel::~Ch2viPanel() {
    // The dialogs are destroyed with the panel after this body: their finished and destroyed
    // signals must not reach a panel that is half gone.
    for (const QMetaObject::Connection& connection : std::as_const(_tracking))
        disconnect(connection);
}

// A float spans two registers and an integer one, so with base 0 CH2 is taken from address 2 in
// float mode and from address 1 in integer mode, where the caption also ends in [0-20000].
QString Ch2viPanel::ai_channel_caption(int i, bool is_float, int base) const {
    const QString name = i == 0 ? QStringLiteral("CH1 Voltage") : QStringLiteral("CH2 Current");
    if (is_float)
        return QStringLiteral("%1 (float %2)").arg(name).arg(input_register_number(base + 2 * i));
    return QStringLiteral("%1 (%2) [0-%3]")
        .arg(name)
        .arg(input_register_number(base + i))
        .arg(i == 0 ? VOLTAGE_RAW_MAX : CURRENT_RAW_MAX);
}

// Integer mode shows raw counts, so the unit is added to the float's engineering value only.
QString Ch2viPanel::ai_value_text(int i, double value, bool is_float) const {
    const QString text = AiModulePanel::ai_value_text(i, value, is_float);
    if (!is_float)
        return text;
    return text + (i == 0 ? QStringLiteral(" V") : QStringLiteral(" mA"));
}

// Each dialog is tested on its own: two visible dialogs both get their reads, and with none
// visible a good write causes no read here.
void Ch2viPanel::_reads_after_write() {
    // Only what a visible dialog shows: reading the latched alarms clears them in the module.
    if (ai->_calibration_dialog && ai->_calibration_dialog->isVisible()) {
        ai->request_holding_refresh();
        ai->request_gain_refresh();
    }
    if (ai->_alarm_config_dialog && ai->_alarm_config_dialog->isVisible())
        ai->request_alarm_config_refresh();
    if (ai->latched_alarm_dialog_visible()) {
        ai->request_ai_alarm_counter_refresh();
        ai->request_ai_alarm_latched_status_refresh();
    }
}

// Last step of the openers, reached with polling already paused. A null dialog lifts that pause
// only if no other dialog is still in the set and the link is up, so a failed second opening
// leaves the first dialog's pause alone.
void Ch2viPanel::_opened(QDialog* dialog) {
    if (dialog)
        _mark_config_dialog_open(dialog);
    else if (_active_config_dialog_ids.isEmpty() && connected && !_comm_down)
        resume_polling();  // nothing opened: polling must not stay paused for it
}

// The precheck comes before the pause, so a refused opening leaves polling as it was.
void Ch2viPanel::_open_config_dialog() {
    if (!_dialog_precheck())
        return;
    pause_polling();
    _opened(ai->_open_calibration_dialog());
}

void Ch2viPanel::_open_alarm_config_dialog() {
    if (!_dialog_precheck())
        return;
    pause_polling();
    _opened(ai->_open_alarm_config_dialog());
}

void Ch2viPanel::_open_ai_latched_alarm_status_dialog() {
    if (!_dialog_precheck())
        return;
    pause_polling();
    _opened(ai->_open_ai_latched_alarm_status_dialog());
}

// show_master_mode_dialog can still refuse and return null after the precheck here has passed;
// _opened then undoes the pause.
void Ch2viPanel::_open_master_mode_dialog() {
    if (!_dialog_precheck())
        return;
    pause_polling();
    _opened(show_master_mode_dialog());
}

// Safe to call again for the same dialog: the marker ends the second call before anything is
// connected or listed.
void Ch2viPanel::_track_config_dialog(QDialog* dialog) {
    if (!dialog || dialog->property(TRACK_MARKER).toBool())
        return;
    dialog->setProperty(TRACK_MARKER, true);
    // Dialogs destroyed since the last tracking have left null pointers; dropping them keeps the
    // list from growing with each new dialog.
    _tracked_dialogs.removeIf([](const QPointer<QDialog>& tracked) { return tracked.isNull(); });
    _tracked_dialogs << dialog;
    // The lambdas capture the address as a number because by the time destroyed is emitted the
    // QDialog part of the object no longer exists.
    const quintptr key = reinterpret_cast<quintptr>(dialog);
    // finished covers a dialog that is closed but kept for reuse, destroyed one that is deleted
    // without finishing. Both may fire for one dialog; removing an address that is already gone
    // does nothing.
    _tracking << connect(dialog, &QDialog::finished, this, [this, key] { _on_config_dialog_closed(key); });
    _tracking << connect(dialog, &QObject::destroyed, this, [this, key] { _on_config_dialog_closed(key); });
}

void Ch2viPanel::_mark_config_dialog_open(QDialog* dialog) {
    if (!dialog)
        return;
    // Tracking comes before the insert, so no address gets into the set without a connection that
    // can take it out.
    _track_config_dialog(dialog);
    const quintptr key = reinterpret_cast<quintptr>(dialog);
    if (_active_config_dialog_ids.contains(key))
        return;
    _active_config_dialog_ids.insert(key);
    // The openers have paused already, but _after_relabel comes here without having done so.
    pause_polling();
}

// Runs at attach and refresh before their first poll, so the pause is back in place in time.
// Starting from an empty set drops addresses of dialogs that have since been hidden or destroyed.
void Ch2viPanel::_after_relabel() {
    _active_config_dialog_ids.clear();
    // Marking does not change the list during this loop: its dialogs already carry the marker, so
    // _track_config_dialog returns at once.
    for (const QPointer<QDialog>& dialog : std::as_const(_tracked_dialogs)) {
        if (dialog && dialog->isVisible())
            _mark_config_dialog_open(dialog);
    }
}

// With the calibration and alarm dialogs both open, closing one leaves one address and polling
// stays paused; closing the other empties the set and polling may resume.
void Ch2viPanel::_on_config_dialog_closed(quintptr key) {
    _active_config_dialog_ids.remove(key);
    if (!_active_config_dialog_ids.isEmpty())
        return;
    // A dialog can outlive the link, and closing it then must not start polling on a panel that is
    // detached or in comm-down.
    if (connected && !_comm_down)
        resume_polling();
}
