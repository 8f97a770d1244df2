/*
 * Builds and runs the analog input module screen, with a traits object deciding the channel count,
 * captions, dialogs and layout variant. Poll requests leave through _sig_poll to the worker, and
 * the results come back to handlers that pass channel data to the ai object and keep the poll
 * cycle going. Stored configuration is requested when a link is shown and again after writes. The
 * client (master) mode block takes another path: it is read and written directly through the
 * client, with polling paused around the access. The flags connected, _comm_down and
 * _polling_paused decide whether polls, dialogs and online styling go ahead.
 */
#include "panels/analog_input/ai_common.h"

#include "panels/common/screen_pieces/config_grid.h"
#include "panels/common/screen_pieces/content_scroll.h"
#include "panels/common/framework/theme.h"
#include "panels/common/framework/message_boxes.h"

#include <QCloseEvent>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int AI_BUTTON_HEIGHT = 52;
// Slept on the calling thread after each master mode register that was written successfully. A
// complete write of four registers therefore holds the caller for at least 4 x 50 = 200 ms.
constexpr unsigned long MASTER_WRITE_PAUSE_MS = 50;
const char* const ONLINE_BORDER = "1px solid #1E7E34";
const char* const ERROR_BORDER = "1px solid #C82333";
const char* const NEUTRAL_BORDER = "1px solid #C0C5D0";

// The label is created without a parent. It gets one when it is added to a layout that is
// installed on a widget, so a cell that is never added would stay with the caller.
QLabel* channel_cell(const QString& text, const QFont& font, const QString& style, int height) {
    auto* label = new QLabel(text);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(style);
    label->setFixedHeight(height);
    return label;
}

// Both ends are inclusive, hence the -1: first 5 and count 4 give "5-8".
QString block(int first, int count) {
    return QStringLiteral("%1-%2").arg(first).arg(first + count - 1);
}

}  // namespace

// The float block is twice as long as the integer one because a float value takes two 16-bit
// registers. With 8 channels the integer choice spans 8 registers and the float choice 16.
DataTypeDialogTexts analog_data_type_texts(int channels, const QString& note) {
    DataTypeDialogTexts texts;
    texts.title = QStringLiteral("Data Register Type");
    texts.heading = QStringLiteral("Select Analog Data Format:");
    texts.integer_choice = QStringLiteral("Integer (%1)").arg(block(input_register_number(AiFeatureKeys::AI_RAW_ADDR), channels));
    texts.float_choice = QStringLiteral("Float (%1)").arg(block(input_register_number(AiFeatureKeys::AI_FLOAT_ADDR), 2 * channels));
    texts.note = note;
    texts.size = QSize(380, 220);
    texts.cancel_button = true;
    return texts;
}

// Limits are entered as signed 16-bit values, so the validator range and the two column headers
// have to stay in step. The height is left to the caller because the number of rows follows the
// channel count.
AlarmConfigDialogSpec analog_alarm_spec(int channels, int height) {
    AlarmConfigDialogSpec spec;
    spec.rows = channels;
    spec.title = QStringLiteral("Analog Input Alarm Configuration");
    spec.intro = QStringLiteral("Mode values: 0=Disabled, 1=Outside Min or Max, 2=Max Only, 3=Min Only, 4=Inside Min and Max");
    spec.row_prefix = QStringLiteral("AI");
    spec.refusal_prefix = QStringLiteral("AI");
    spec.min_header = QStringLiteral("Min (int16)");
    spec.max_header = QStringLiteral("Max (int16)");
    spec.output_column = false;
    spec.validator_min = -32768;
    spec.validator_max = 32767;
    spec.size = QSize(700, height);
    return spec;
}

// The traits are moved into _traits, so everything after the initializer list has to read the
// member. The order of the body matters: _build_screen() uses both ai and comm_settings, and
// _set_offline() writes to labels that _build_screen() creates.
AiModulePanel::AiModulePanel(QWidget* parent, AiPanelTraits traits) : AnalogPanelBase(parent), _traits(std::move(traits)) {
    ai = new analog_input_panel(*this, _traits.channels, this);
    setStyleSheet(QStringLiteral("background:%1;").arg(THEME.text("BG_COLOR")));

    CommSettingsOptions options;
    options.form = _traits.comm_form;
    options.module_uid = _traits.module_uid;
    // The callback handed to the host changes only the pause flag. Unlike pause_polling(), it does
    // not itself stop poll_timer.
    comm_settings = new CommSettingsBlock(
        this,
        std::make_unique<StatusPanelCommHost>(*this, StatusPanelCommHost::DetailTimer::keep_running,
                                              [this](bool paused) { _polling_paused = paused; }),
        options);

    _build_screen();
    // The timer is only created and connected here, not started. Polling begins once a client is
    // attached.
    poll_timer = new QTimer(this);
    connect(poll_timer, &QTimer::timeout, this, &AiModulePanel::_request_poll);
    _set_offline();
}

void AiModulePanel::_build_screen() {
    // Below the width of its cells and buttons the panel scrolls sideways: no text is cut.
    QVBoxLayout* layout = page_column(scrolling_content(this), 8, 8);
    layout->addLayout(build_header(_traits.brand, _traits.title,
                                   {.spacing = 4, .brand_point_size = 10, .brand_bold = false,
                                    .brand_padding = QStringLiteral("2px 4px"), .title_padding = QStringLiteral("10px")}));
    layout->addWidget(_build_channel_group());
    layout->addStretch(1);
    layout->addLayout(_build_dialog_buttons());
    // Both labels are created in every variant, even where they stay hidden, because the online,
    // offline and error handlers style them without checking for null.
    status_label = _build_status_label();
    timing_label = _build_timing_pill();
    if (_traits.footer_and_online_mark)
        layout->addLayout(_build_footer());
    else
        timing_label->hide();
}

QGroupBox* AiModulePanel::_build_channel_group() {
    const int n = _traits.channels;
    QGroupBox* group = styled_group_box(
        _traits.group_title, {.font_px = 13, .radius = 8, .top_padding = 8, .title_left = 10, .title_side_padding = 5});
    auto* grid = new QGridLayout(group);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(8);
    const int widths[] = {170, 140, 120, 140};
    for (int col = 0; col < 4; ++col) {
        grid->setColumnMinimumWidth(col, widths[col]);
        // Only the value column stretches, so spare width goes there while the other three keep to
        // their minimum or content width.
        grid->setColumnStretch(col, col == 1 ? 1 : 0);
    }
    const QString boxed = QStringLiteral("background:white;color:%1;border:1px solid %2;border-radius:4px;padding:4px;");
    const QString name_style = boxed.arg(THEME.text("TEXT_COLOR"), THEME.text("ACCENT_COLOR"));
    const QString value_style = boxed.arg(THEME.text("ACCENT_COLOR"), THEME.text("ACCENT_COLOR"));
    const QString pill_style = QStringLiteral("color:white;background:%1;border:%2;border-radius:4px;padding:4px;")
                                   .arg(THEME.text("ONLINE_COLOR"), QLatin1String(ONLINE_BORDER));
    const QFont name_font(QStringLiteral("Arial"), 10, QFont::Bold);
    const QFont value_font(QStringLiteral("Courier"), 10, QFont::Bold);
    const QFont pill_font(QStringLiteral("Arial"), 9, QFont::Bold);
    QList<QLabel*> names, values, sensors, alarms;
    const int h = _traits.row_height;
    for (int i = 0; i < n; ++i) {
        // Name cells start empty. Their text is left to the label refresh below, which is called
        // only after ai has been given the widgets.
        names << channel_cell(QString(), name_font, name_style, h);
        values << channel_cell(QStringLiteral("0"), value_font, value_style, h);
        sensors << channel_cell(QStringLiteral("Sensor Connected (%1)").arg(discrete_input_number(DI_SENSOR_OPEN_ADDR + i)), pill_font,
                                pill_style, h);
        alarms << channel_cell(QStringLiteral("Alarm Open (%1)").arg(discrete_input_number(DI_AI_ALARM_STATUS_ADDR + i)), pill_font,
                               pill_style, h);
        grid->addWidget(names.last(), i, 0);
        grid->addWidget(values.last(), i, 1);
        grid->addWidget(sensors.last(), i, 2);
        grid->addWidget(alarms.last(), i, 3);
    }
    ai->set_channel_widgets(names, values, sensors, alarms);
    ai->_refresh_ai_channel_labels();
    return group;
}

QGridLayout* AiModulePanel::_build_dialog_buttons() {
    const int n = _traits.channels;
    ConfigGrid config(4, AI_BUTTON_HEIGHT);
    config.add(QStringLiteral("Analog Calibration (Offset + Gain)\nOffset: %1  |  Gain: %2")
                   .arg(block(holding_register_number(AI_OFFSET_ADDR), n), block(holding_register_number(AI_GAIN_ADDR), 2 * n)),
               0, 0, 2, this, &AiModulePanel::_open_config_dialog);
    config.add(QStringLiteral("Data Type\n(%1 / %2)")
                   .arg(block(input_register_number(AI_RAW_ADDR), n), block(input_register_number(AI_FLOAT_ADDR), 2 * n)),
               0, 2, 1, this, &AiModulePanel::_open_data_type);
    // The caption runs from the first mode register to the last maximum register, so it covers the
    // whole alarm block. With 8 channels the end is the first maximum register plus 7.
    config.add(QStringLiteral("Analog Input Alarm Config\n(%1-%2)")
                   .arg(holding_register_number(AI_ALARM_MODE_ADDR))
                   .arg(holding_register_number(AI_ALARM_MAX_ADDR) + n - 1),
               0, 3, 1, this, &AiModulePanel::_open_alarm_config_dialog);
    config.add(QStringLiteral("AI Latched Alarm Status\n(%1)").arg(block(discrete_input_number(DI_AI_ALARM_LATCH_STATUS_ADDR), n)),
               1, 0, 1, this, &AiModulePanel::_open_ai_latched_alarm_status_dialog);
    // Columns 1 and 2 of the second row are shared by the communication button and the optional
    // master mode button. If the master button comes first it takes column 1 and the communication
    // button column 2; otherwise they swap. Without a master mode dialog the communication button
    // stays in column 1.
    const int comm_col = _traits.master_mode_dialog && _traits.master_mode_button_first ? 2 : 1;
    config.place(comm_settings->create_button(this), 1, comm_col);
    if (_traits.master_mode_dialog) {
        // The fallback to 0 serves the caption alone. Reads and writes of the block resolve the
        // address through panel_addr() and return its error text if that throws.
        const int first = holding_register_number(_traits.AI_MASTER_MODE_ADDR.value_or(0));
        config.add(QStringLiteral("Client (Master) Mode Configuration\n(%1)").arg(block(first, 4)), 1,
                   comm_col == 1 ? 2 : 1, 1, this, &AiModulePanel::_open_master_mode_dialog);
    }
    return config.grid();
}

QLabel* AiModulePanel::_build_status_label() {
    auto* label = new QLabel(QStringLiteral("OFFLINE"), this);
    label->setFont(QFont(QStringLiteral("Arial"), 11, QFont::Bold));
    label->setAlignment(Qt::AlignCenter);
    label->hide();  // the title banner alone shows the state
    return label;
}

TimingPill* AiModulePanel::_build_timing_pill() {
    // Its time changes at every answer: painting opaquely, a new time repaints the pill alone.
    auto* pill = new TimingPill(QFont(QStringLiteral("Arial"), 11, QFont::Bold), 0, this);
    pill->setText(QStringLiteral("Last: -- ms"));
    return pill;
}

QHBoxLayout* AiModulePanel::_build_footer() {
    auto* footer = new QHBoxLayout;
    footer->setSpacing(10);
    footer->addWidget(timing_label);
    footer->addStretch();
    return footer;
}

// ---------------------------------------------------------------------------------------------
// Worker pair

void AiModulePanel::start_worker() {
    // The pair has to be built before worker_pair() is used for the connections. List results go
    // through fitted_list() with the channel count and a fill value, so the handlers work with the
    // panel's own number of rows and not with whatever length the reply had.
    build_worker_pair();
    WorkerPairCore& pair = worker_pair();
    pair.connect_read(this, &AiModulePanel::_sig_poll, &AiModbusWorker::poll);
    connect_ai_feature<AiModbusWorker>(pair, ai);
    pair.connect_result(&AiModbusWorker::analog_ready, this, &AiModulePanel::_on_analog);
    pair.connect_result(&AiModbusWorker::sensor_ready, this, [this](const QList<bool>& bits) {
        ai->_on_sensor(fitted_list(bits, _traits.channels, false));
    });
    pair.connect_result(&AiModbusWorker::ai_alarm_ready, this, &AiModulePanel::_on_ai_alarm_status);
    pair.connect_result(&AiModbusWorker::write_done, this, &AiModulePanel::_on_write_done);
    pair.connect_result(&AiModbusWorker::timing_ready, this, &AiModulePanel::_update_timing_text);
    pair.connect_loss(&AiModbusWorker::comm_error, this, &AiModulePanel::_on_comm_error);
    pair.connect_result(&AiModbusWorker::comm_recovered, this, &AiModulePanel::_on_comm_recovered);
}

void AiModulePanel::configure_worker() {
    _worker()->configure(client, unit_id);
    // A new worker starts in integer mode: it takes the panel's choice first.
    emit ai->_sig_set_float_mode(ai->is_float_mode);
}

// ---------------------------------------------------------------------------------------------
// Panel protocol

void AiModulePanel::on_attaching() {
    // The trait selects one of two moments for stopping the automatic address read: here, before
    // attaching, or in on_detached(). Exactly one of the two applies to a given panel.
    if (_traits.address_timer_stops_at_attach)
        comm_settings->_stop_auto_addr_read();
}

void AiModulePanel::on_attached() {
    show_link();
    _request_poll();
}

void AiModulePanel::on_refreshed() {
    show_link();
    _request_poll();
}

// Shared by attaching and refreshing. The stored configuration reads are requested here, and both
// callers ask for a poll only afterwards, so the configuration requests are issued first.
void AiModulePanel::show_link() {
    ai->_refresh_ai_channel_labels();
    _after_relabel();
    _set_online();
    forget_reread_due();
    _attach_reads();
}

// The address read is stopped here only when the trait did not already stop it at attach. Going
// offline comes last, so the labels end in the neutral state.
void AiModulePanel::on_detached() {
    if (!_traits.address_timer_stops_at_attach)
        comm_settings->_stop_auto_addr_read();
    _after_detach_unpause();
    _set_offline();
}

void AiModulePanel::closeEvent(QCloseEvent* event) {
    detach_client();
    AnalogPanelBase::closeEvent(event);
}

// Sets the flag as well as stopping the timer, because the flag is also what _poll_after_failure()
// checks to tell a paused panel from a polling one.
bool AiModulePanel::pause_polling() {
    _polling_paused = true;
    _safe_stop_timer(poll_timer);
    return true;
}

// The flag is cleared even without a connection, so a later attach does not find the panel still
// paused. When connected, a poll is requested at once instead of waiting out the first period.
bool AiModulePanel::resume_polling() {
    _polling_paused = false;
    if (connected) {
        start_poll_cycle(poll_timer, _poll_ms);
        _request_poll();
    }
    return true;
}

void AiModulePanel::_request_poll() {
    request_analog_poll(&AiModulePanel::_sig_poll);
}

void AiModulePanel::_attach_reads() {
    ai->request_stored_config_reads();
}

void AiModulePanel::_reads_after_write() {
    ai->request_stored_config_reads();
}

// ---------------------------------------------------------------------------------------------
// Results and state

void AiModulePanel::_on_analog(const QList<double>& values) {
    // This closes the analog half of a poll, as _on_ai_alarm_status() closes the status half, and
    // both report to continue_poll_cycle(). The sensor result does not, because the alarm result
    // still follows it.
    ai->_on_analog(fitted_list(values, _traits.channels, 0.0));
    emit io_updated();
    continue_poll_cycle(poll_timer, [this] { _request_poll(); });
}

void AiModulePanel::_on_ai_alarm_status(const QList<bool>& bits) {
    // The last result of the status half of a poll.
    ai->_on_ai_alarm_status(fitted_list(bits, _traits.channels, false));
    continue_poll_cycle(poll_timer, [this] { _request_poll(); });
}

void AiModulePanel::_on_write_done(bool ok, const QString&) {
    // Each write's result is shown by the dialog that sent it.
    if (!ok)
        _poll_after_failure();
    // Called for failed writes too, since the answer's outcome is an input to the decision whether
    // the stored configuration is read again now.
    if (reread_now_after_answer(ok))
        _reads_after_write();
}

void AiModulePanel::_poll_after_failure() {
    // A failed write, and a failed access of the client (master) mode block, never takes the
    // panel down by itself: a device that refused it is still there. While polling runs, the next
    // poll tells whether the link is; paused for an open dialog, the panel would send nothing and
    // stay online over a lost link. So one poll asks: after a refusal it is a good one and changes
    // nothing, after a lost link it fails and the panel goes down as at any failed poll.
    if (!_polling_paused || !connected || _comm_down)
        return;
    // The request goes out only if the claim on the worker's poll slot succeeds. It is emitted
    // directly because the panel is paused at this point.
    AiModbusWorker* worker = _worker();
    if (worker && worker->poll_request.try_claim())
        emit _sig_poll();
}

void AiModulePanel::_update_timing_text(double ms) {
    // The footer variant shows whole milliseconds and sets the text only when it differs. Answers
    // of 12.3 ms and then 12.4 ms both read "Last: 12 ms", so the second leaves the label
    // untouched.
    if (_traits.footer_and_online_mark) {
        const QString text = QStringLiteral("Last: %1 ms").arg(ms, 0, 'f', 0);
        if (timing_label->text() != text)
            timing_label->setText(text);
    } else
        update_timing_label(timing_label, ms, QStringLiteral("Last"), pill_look(NEUTRAL_BORDER));
}

PillLook AiModulePanel::pill_look(const char* border) const {
    PillLook look = analog_look();
    look.padding = QStringLiteral("6px 12px");
    look.font_size = 11;
    look.border = QLatin1String(border);
    return look;
}

void AiModulePanel::_set_online() {
    // A link marked as down is not turned online here, so a refresh cannot cover the error state.
    if (_comm_down)
        return;
    // In the footer variant, a repeated call for the same unit skips the styling and only emits
    // comm_ok. A changed unit id, or _is_online having been cleared by an offline or error state,
    // forces the full styling again. Other variants restyle on every call.
    if (_traits.footer_and_online_mark) {
        if (_is_online && _last_uid == unit_id) {
            emit comm_ok();
            return;
        }
        _is_online = true;
        _last_uid = unit_id;
    }
    set_online_status(status_label, unit_id, {}, pill_look(ONLINE_BORDER));
    style_timing_label(timing_label, pill_look(NEUTRAL_BORDER));
    emit comm_ok();
}

void AiModulePanel::_set_offline() {
    set_offline_status(status_label, QStringLiteral("OFFLINE"), pill_look(NEUTRAL_BORDER));
    reset_timing_label(timing_label, QStringLiteral("Last: -- ms"), pill_look(NEUTRAL_BORDER));
    _is_online = false;
}

void AiModulePanel::on_comm_down() {
    // Clearing the mark makes the next _set_online() restyle the labels instead of taking its
    // shortcut, which would leave the error look in place.
    _is_online = false;
    set_error_status(status_label, unit_id, {}, pill_look(ERROR_BORDER));
    // The values are replaced by dashes so that old readings are not taken for current ones. The
    // labels are held by QPointer, which becomes null when a label is destroyed, hence the check.
    for (const QPointer<QLabel>& label : std::as_const(ai->_ai_labels)) {
        if (label)
            label->setText(QStringLiteral("--"));
    }
}

// ---------------------------------------------------------------------------------------------
// Dialogs

bool AiModulePanel::_dialog_precheck() {
    // The missing connection is tested first, so the user gets one message box and the more basic
    // reason.
    if (!connected) {
        MessageBoxService::warning(this, QStringLiteral("Error"), QStringLiteral("Device not connected."));
        return false;
    }
    if (_comm_down) {
        MessageBoxService::critical(this, QStringLiteral("Communication Error"), QStringLiteral("Device is timing out."));
        return false;
    }
    return true;
}

AlarmConfigDialog* AiModulePanel::make_alarm_config_dialog(QWidget* parent, AlarmConfigSource& source) {
    return _traits.alarm_dialog(parent, source);
}

DataTypeDialog* AiModulePanel::make_data_type_dialog(QWidget* parent, bool is_float) {
    return _traits.data_type_dialog(parent, is_float);
}

void AiModulePanel::_open_data_type() {
    // A true result triggers a poll right away, so the values do not wait for the next timer tick.
    if (ai->_open_data_type())
        _request_poll();
}

void AiModulePanel::_open_config_dialog() {
    ai->_open_calibration_dialog();
}

void AiModulePanel::_open_alarm_config_dialog() {
    ai->_open_alarm_config_dialog();
}

void AiModulePanel::_open_ai_latched_alarm_status_dialog() {
    ai->_open_ai_latched_alarm_status_dialog();
}

void AiModulePanel::_open_master_mode_dialog() {
    show_master_mode_dialog();
}

MasterModeConfigDialog* AiModulePanel::show_master_mode_dialog() {
    // The trait is tested before the precheck, so a module without this dialog returns null
    // silently. With the dialog, a failed precheck shows its message and also returns null.
    if (!_traits.master_mode_dialog || !_dialog_precheck())
        return nullptr;
    return open_kept_dialog(_master_mode_dialog, [&] { return _traits.master_mode_dialog(this, *this); });
}

// ---------------------------------------------------------------------------------------------
// Client (master) mode block

AiModulePanel::ReadResult AiModulePanel::read_master_mode_config() {
    if (!client)
        return {std::nullopt, QStringLiteral("Modbus client is not attached.")};
    int base = 0;
    try {
        base = panel_addr(_traits.AI_MASTER_MODE_ADDR, "AI_MASTER_MODE_ADDR");
    } catch (const PanelKeyError& error) {
        return {std::nullopt, error.text()};
    }
    // The earlier state has to be saved before pausing, because pause_polling() overwrites the
    // flag. It lets a caller that had already paused polling, such as an open dialog, keep it
    // paused afterwards.
    const bool was_paused = _polling_paused;
    pause_polling();
    const ModbusClientPtr link = client;
    const ModbusReply reply = link->read_holding_registers(base, 4, unit_id);
    ReadResult result;
    // Three outcomes are kept apart: a raised error passes on its own text, an error reply or one
    // with fewer than four registers gets a message naming the block, and only a full reply is
    // indexed up to r[3].
    if (reply.raised()) {
        result.error = reply.error;
    } else if (reply.isError() || reply.registers.size() < 4) {
        result.error = QStringLiteral("Failed to read master mode registers %1.").arg(block(holding_register_number(base), 4));
    } else {
        const QVector<quint16>& r = reply.registers;
        result.config = MasterModeConfig{r[0] & 0xFFFF, r[1] & 0xFFFF, r[2] & 0xFFFF, r[3] & 0xFFFF};
    }
    if (!was_paused && connected)
        resume_polling();
    // This has to follow the resume above. If polling was resumed, the flag is clear and the call
    // returns without doing anything, as the regular poll tests the link. If polling stays paused,
    // it sends the single checking poll.
    if (!result.config)
        _poll_after_failure();
    return result;
}

// An empty result means that all four registers were written; otherwise it holds the text of the
// first error. The writes run on the calling thread, which is blocked until they end.
std::optional<QString> AiModulePanel::write_master_mode_config(const MasterModeConfig& config) {
    if (!client)
        return QStringLiteral("Modbus client is not attached.");
    int base = 0;
    try {
        base = panel_addr(_traits.AI_MASTER_MODE_ADDR, "AI_MASTER_MODE_ADDR");
    } catch (const PanelKeyError& error) {
        return error.text();
    }
    const bool was_paused = _polling_paused;
    pause_polling();
    // The local copy keeps all four writes on the same client, whatever happens to the member in
    // the meantime.
    const ModbusClientPtr link = client;
    // The position in this array is the offset from base, so the order is the device's register
    // layout and has to match the order in which read_master_mode_config() fills the structure.
    const int values[] = {config.register_type, config.data_type, config.start_address, config.channel_count};
    std::optional<QString> error;
    // The loop stops at the first failure and nothing is rolled back. If the third write fails,
    // base and base + 1 already hold new values and base + 3 is not attempted.
    for (int i = 0; i < 4 && !error; ++i) {
        const int address = base + i;
        // The mask reduces each value to its low 16 bits, the width of a register: -1 is sent as
        // 65535.
        const ModbusReply reply = link->write_register(address, values[i] & 0xFFFF, unit_id);
        if (reply.raised())
            error = reply.error;
        else if (reply.isError())
            error = QStringLiteral("Failed to write master mode register %1.").arg(holding_register_number(address));
        else
            QThread::msleep(MASTER_WRITE_PAUSE_MS);
    }
    if (!was_paused && connected)
        resume_polling();
    if (error)
        _poll_after_failure();
    return error;
}
