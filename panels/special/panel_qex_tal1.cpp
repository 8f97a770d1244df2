/*
 * Reads a sensor module over Modbus and shows its channels as rows, with one table of sensor types
 * deciding how many registers are read, how floats are checked and which rows appear. The panel's
 * timer claims a request slot and signals the worker, which runs three reads under a lock and
 * sends back one complete cycle to be painted. A change of sensor type travels the same way, but
 * the panel adopts it from the value read back, not from the user's choice. The number format is
 * kept on both sides, so the panel passes it on whenever it configures a worker.
 */
#include "panels/special/panel_qex_tal1.h"

#include "panels/common/framework/theme.h"
#include "panels/common/framework/message_boxes.h"
#include "panels/common/framework/modal_run.h"
#include "panels/common/framework/panel_keys.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

// ---------------------------------------------------------------------------------------------
// Sensor types and the float reading

const QexSensorType* qex_sensor_type(int value) {
    // Searched by value, not by index. The loop variable must stay a reference: its address is
    // returned, and it stays valid because the table has static storage.
    for (const QexSensorType& type : QEX_SENSOR_TYPES) {
        if (type.value == value)
            return &type;
    }
    return nullptr;
}

// Channels read, not rows shown: type 1 reads 4 channels but shows 2 rows. An unknown type such as
// 7 is read as 4 channels.
int qex_channel_count(int type) {
    const QexSensorType* known = qex_sensor_type(type);
    return known ? known->channels : 4;
}

// Never fails: type 7, channel -1 or channel 4 all give the default entry. The null test comes
// first because the bound is taken from the entry itself.
QexChannelSpec qex_channel(int type, int channel) {
    const QexSensorType* known = qex_sensor_type(type);
    if (!known || channel < 0 || channel >= int(known->channel.size()))
        return QEX_DEFAULT_CHANNEL;
    return known->channel[std::size_t(channel)];
}

namespace {

// The range is tested before rounding, so a reading just above 150 is refused even though it would
// round to 150.0. Infinities are refused too.
std::optional<double> in_range_rounded(float reading, const QexChannelSpec& spec) {
    const double value = reading;
    if (!(value >= spec.min && value <= spec.max))  // a NaN fails too
        return std::nullopt;
    // Four decimals: 23.45678 becomes 234567.8, then 234568, then 23.4568.
    return std::round(value * 10000.0) / 10000.0;
}

}  // namespace

// The channel's range is what decides between the two word orders. A pressure of 1013.25 is
// 0x447D5000; with its halves swapped it is 0x5000447D, about 8.6e9, far outside 300..1100, so the
// other order is taken.
std::optional<double> QexTal1Worker::_decode_float(quint16 first, quint16 second, int type, int channel) {
    const QexChannelSpec spec = qex_channel(type, channel);
    // The condition tests whether there is a reading, not its value, so 0.0 counts as found. If
    // both orders lie in the range, this first one wins.
    if (const auto low_first = in_range_rounded(float_from_words(first, second), spec))
        return low_first;
    return in_range_rounded(float_from_words(second, first), spec);
}

// ---------------------------------------------------------------------------------------------
// Worker

namespace {

const QString DATA_ERROR = QStringLiteral("Timeout or Data Error");

// Blocks the calling thread. Both callers hold _lock while they pause, so anything else that needs
// the lock waits as well.
void pause_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// A queued signal carries its arguments as registered metatypes; this is what lets data_ready take
// a QexCycle from the worker's thread to the panel's.
QexTal1Worker::QexTal1Worker() {
    qRegisterMetaType<QexCycle>();
}

// The flag is a plain bool without a lock, so this slot has to run on the thread that runs poll.
void QexTal1Worker::set_float_mode(bool float_mode) {
    _use_float = float_mode;
}

// One cycle: open bits, then the type register, then the data. The type must come before the data
// because it sets how many registers are asked for. A cycle ends in one data_ready or one
// comm_error, or silently when the worker is stopped or has no client at the start.
void QexTal1Worker::poll() {
    // Tied to the scope so that the early returns also give back the slot claimed in
    // _trigger_poll; a slot left claimed would block later polls.
    OutstandingRequest::Release done(poll_request);
    // Taken once, so that the three requests of a cycle go to the same client and unit.
    const Link configured = link();
    if (_stop.load() || !configured.client)
        return;
    ModbusClient& client = *configured.client;
    const int unit = configured.unit_id;
    const bool float_mode = _use_float;  // a change takes effect at the next cycle
    // Held for the whole cycle, pauses included, so a sensor type write cannot slip in between the
    // type read and the data read that depends on it.
    const std::lock_guard<std::mutex> guard(_lock);

    const ModbusReply bits = client.read_discrete_inputs(REG_DISCRETE_STATUS.address, OPEN_BITS, unit);
    // A raised error ends the cycle at once with its own text. An ordinary error answer is not
    // caught here but in the combined check after the last read.
    if (bits.raised()) {
        emit comm_error(bits.error);
        return;
    }
    // After the first read a stopped worker sends nothing more of its cycle.
    pause_ms(STEP_PAUSE_MS);
    const ModbusReply type_reply =
        send_in_group([&] { return client.read_holding_registers(REG_CONFIG_TYPE.address, 1, unit); });
    if (type_reply.raised()) {
        emit comm_error(type_reply.error);
        return;
    }
    // An unreadable type register counts as type 0; the cycle goes on.
    const int type = !type_reply.isError() && !type_reply.registers.isEmpty() ? int(type_reply.registers[0]) : 0;
    pause_ms(STEP_PAUSE_MS);
    // Type 2 in float mode asks for 2 * 3 = 6 registers from protocol address 10 (30011); in
    // integer mode it asks for 3 from address 0 (30001).
    const int channels = qex_channel_count(type);
    const int wanted = float_mode ? 2 * channels : channels;
    const RegisterRef base = float_mode ? REG_DATA_FLOAT_BASE : REG_DATA_INT_BASE;
    const ModbusReply values = send_in_group([&] { return client.read_input_registers(base.address, wanted, unit); });
    // The cycle's last request is answered: the slot is free before its results go out.
    done.now();
    if (values.raised()) {
        emit comm_error(values.error);
        return;
    }
    // Answers shorter than asked are failures like missing ones.
    if (bits.isError() || bits.bits.size() < OPEN_BITS || values.isError() || values.registers.size() < wanted) {
        emit comm_error(DATA_ERROR);
        return;
    }

    // Sent ahead of data_ready so that the rows can be laid out for the type before values arrive.
    // A cycle that failed a check above reports no type.
    emit config_read(type);
    QexCycle cycle;
    cycle.sensor_type = type;
    // The indexes stay in bounds: the check above guarantees at least 4 bits and the wanted
    // registers, and channels is 3 or 4.
    for (int i = 0; i < channels; ++i) {
        const bool open = bits.bits[i];
        cycle.open << open;
        // Each float takes two registers: channel index 2 uses registers 4 and 5. An open channel
        // is still decoded in this mode, while in integer mode it gets no value.
        if (float_mode)
            cycle.values << _decode_float(values.registers[2 * i], values.registers[2 * i + 1], type, i);
        else if (open)
            cycle.values << std::nullopt;
        else
            cycle.values << double(signed16(values.registers[i]));
    }
    emit data_ready(cycle);
}

// Writes, waits, then reads the register back and reports what it holds through config_read. The
// value is sent as given; _open_sensor_config has already checked it against the table.
void QexTal1Worker::write_sensor_type(int sensor_type) {
    const Link configured = link();
    if (!configured.client)
        return;
    const std::lock_guard<std::mutex> guard(_lock);
    // The write's own answer is not examined: the read-back tells what the module holds.
    const ModbusReply written =
        configured.client->write_register(REG_CONFIG_TYPE.address, sensor_type, configured.unit_id);
    if (written.raised()) {
        emit comm_error(QStringLiteral("Write Error: ") + written.error);
        return;
    }
    pause_ms(WRITE_READBACK_PAUSE_MS);
    const ModbusReply back = send_in_group(
        [&] { return configured.client->read_holding_registers(REG_CONFIG_TYPE.address, 1, configured.unit_id); });
    if (back.raised()) {
        emit comm_error(QStringLiteral("Write Error: ") + back.error);
        return;
    }
    // An error answer or an empty one is passed over without a signal, and the panel keeps the
    // type it had.
    if (!back.isError() && !back.registers.isEmpty())
        emit config_read(int(back.registers[0]));
}

// ---------------------------------------------------------------------------------------------
// Dialogs

SensorConfigDialog::SensorConfigDialog(QWidget* parent, int current_type)
    : ConfigDialog(parent), selected_type(current_type) {
    setWindowTitle(QStringLiteral("Sensor Configuration"));
    setModal(true);
    resize(350, 200);
    setStyleSheet(QStringLiteral("QDialog { background:%1; color:%2; }")
                      .arg(THEME.text("BG_COLOR"), THEME.text("TEXT_COLOR")));
    // The widgets below are created without a parent; adding them to this layout makes them
    // children of the dialog, which then deletes them.
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(15);
    layout->setContentsMargins(20, 20, 20, 20);
    auto* heading = new QLabel(QStringLiteral("Select Connected Sensor Type:"));
    heading->setFont(QFont(QStringLiteral("Arial"), 11, QFont::Bold));
    layout->addWidget(heading);
    type_combo = new QComboBox;
    // Items are added in table order and the combo index is later used as the type value. This
    // holds because the table's values are 0, 1, 2 in that order; a new type must keep value and
    // position equal.
    for (const QexSensorType& type : QEX_SENSOR_TYPES)
        type_combo->addItem(QString::fromUtf8(type.label));
    // An unknown type, say 7, leaves the combo without a selection instead of suggesting a kind
    // the module did not report.
    type_combo->setCurrentIndex(qex_sensor_type(current_type) ? current_type : -1);
    type_combo->setStyleSheet(QStringLiteral("QComboBox { padding:5px; border:1px solid #C0C5D0; border-radius:4px; "
                                             "background:#FFFFFF; color:#2C3E50; }"));
    layout->addWidget(type_combo);
    auto* note = new QLabel(QStringLiteral("Note: Changing this writes to Register 40001."));
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral("color:#666; font-size:11px;"));
    layout->addWidget(note);
    auto* buttons = new QHBoxLayout;
    apply_button = new QPushButton(QStringLiteral("Apply Configuration"));
    connect(apply_button, &QPushButton::clicked, this, &SensorConfigDialog::_apply);
    buttons->addWidget(apply_button);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
}

void SensorConfigDialog::_apply() {
    if (type_combo->currentIndex() < 0) {
        reject();
        return;
    }
    // Set before accept(), because the getter handed to run_modal_dialog takes the result from
    // this field.
    selected_type = type_combo->currentIndex();
    accept();
}

DataTypeDialogTexts QexTal1Panel::data_type_texts() {
    DataTypeDialogTexts t;
    t.title = QStringLiteral("Data Register Type");
    t.heading = QStringLiteral("Select Data Format:");
    t.integer_choice = QStringLiteral("Integer (Raw)");
    t.float_choice = QStringLiteral("Float (IEEE 754)");
    // The ranges are those of a four-channel type: 4 registers as integers, 8 as floats. They are
    // fixed text, so they have to be changed together with the worker's register constants.
    t.note = QStringLiteral("<b>Integer Mode:</b> Input Registers 30001-30004 (Function 04)<br>"
                            "<b>Float Mode:</b> Input Registers 30011-30018 (Function 04)<br><br>"
                            "Signed int16 (no scaling) | IEEE-754 4 decimals");
    t.note_extra_style = QStringLiteral("margin-top: 5px;");
    t.note_word_wrap = true;
    t.size = QSize(350, 220);
    t.spacing = 15;
    t.margins = 20;
    t.cancel_button = true;
    return t;
}

// ---------------------------------------------------------------------------------------------
// Panel

namespace {

const QString THREAD_NAME = QStringLiteral("qex-tal1-worker");
const QString TITLE = QStringLiteral("MODBUS IO SENSOR MODULE");

// The selector names the object because QLabel derives from QFrame: a plain QFrame rule would also
// draw the left border on the labels inside the row. The frame must therefore be named sensorRow.
QString row_style(const QString& background, const QString& left_border) {
    return QStringLiteral("QFrame#sensorRow { background:%1; border:none; border-left:5px solid %2; }")
        .arg(background, left_border);
}

// The radius of 13 px is half the label's fixed height of 26 px, which gives fully round ends.
QString pill_style(const QString& background, const QString& color) {
    return QStringLiteral("background:%1; color:%2; border-radius:13px; font-size:9pt; font-weight:bold; "
                          "font-family:Arial;")
        .arg(background, color);
}

QPushButton* action_button(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFixedHeight(40);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { background:%1; color:#FFFFFF; font-weight:bold; font-size:11px; "
                                         "border-radius:6px; border:1px solid #00408A; padding:8px; }"
                                         "QPushButton:hover { background:#0056B3; border:1px solid #003A6E; }")
                                  .arg(THEME.text("ACCENT_COLOR")) +
                          disabled_button_rule());
    return button;
}

// A value in the panel's current format: 4 decimals (never "-0.0000") or the whole part.
QString value_text(const std::optional<double>& value, bool float_mode, const QString& unit) {
    if (!value)
        return QStringLiteral("---");
    // The format can change while a cycle read in the old one is still on its way. A float of
    // 23.9876 then shows as 23, and an integer 23 as 23.0000. Going through qint64 turns -0.5 into
    // 0, not -0.
    const QString number = float_mode ? format_float_text(*value, 4) : QString::number(qint64(std::trunc(*value)));
    return number + QLatin1Char(' ') + unit;
}

}  // namespace

QexTal1Panel::QexTal1Panel(QWidget* parent) : WorkerPairHolder(parent) {
    _poll_ms = DEFAULT_POLL_MS;
    _title_padding = QStringLiteral("8px");
    _title_radius = 6;
    _title_font_size = 14;
    _title_border_offline = QStringLiteral("1px solid ") + THEME.text("BORDER_COLOR");
    // Arial by the widget's font, so that the labels keep the sizes they set.
    setFont(QFont(QStringLiteral("Arial")));
    setStyleSheet(QStringLiteral("QWidget { background:%1; color:%2; }").arg(THEME.text("BG_COLOR"), THEME.text("TEXT_COLOR")));

    // Created but not started here; until it ticks or the panel is refreshed, no poll is
    // requested.
    poll_timer = new QTimer(this);
    connect(poll_timer, &QTimer::timeout, this, &QexTal1Panel::_trigger_poll);

    CommSettingsOptions options;
    options.form = CommSettingsForm::quiet;
    options.module_uid = MODULE_UID;
    // Must exist before _build_buttons runs, which asks it for the comm button.
    comm_settings = new CommSettingsBlock(
        this, std::make_unique<StatusPanelCommHost>(*this, StatusPanelCommHost::DetailTimer::keep_running), options);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(15);
    layout->setContentsMargins(15, 15, 15, 15);
    layout->addLayout(build_header(QStringLiteral("Tolva • QEX-TAL1"), TITLE,
                                   {.spacing = 15, .brand_point_size = 10, .brand_bold = true,
                                    .brand_padding = QStringLiteral("2px"), .title_padding = QStringLiteral("8px"),
                                    .title_point_size = 14}));
    layout->addWidget(_build_sensor_rows());
    layout->addStretch();
    layout->addLayout(_build_buttons());
}

QFrame* QexTal1Panel::_build_sensor_rows() {
    auto* container = new QFrame;
    container->setObjectName(QStringLiteral("sensorContainer"));
    container->setStyleSheet(QStringLiteral("QFrame#sensorContainer { background:#FFFFFF; border:1px solid %1; "
                                            "border-radius:8px; }")
                                 .arg(THEME.text("BORDER_COLOR")));
    auto* rows = new QVBoxLayout(container);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    for (int i = 0; i < ROW_COUNT; ++i) {
        sensor_rows[std::size_t(i)] = _create_sensor_row(i + 1);
        SensorRow& row = sensor_rows[std::size_t(i)];
        rows->addWidget(row.frame);
        // The last row has no separator below it, so its pointer stays null and has to be tested
        // before use.
        if (i < ROW_COUNT - 1) {
            row.separator = new QFrame;
            row.separator->setFixedHeight(1);
            row.separator->setStyleSheet(QStringLiteral("background:%1; border:none;").arg(THEME.text("BORDER_COLOR")));
            rows->addWidget(row.separator);
        }
    }
    return container;
}

QHBoxLayout* QexTal1Panel::_build_buttons() {
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->setContentsMargins(0, 5, 0, 5);
    sensor_config_button = action_button(QStringLiteral("Sensor Config"), this);
    connect(sensor_config_button, &QPushButton::clicked, this, &QexTal1Panel::_open_sensor_config);
    data_type_button = action_button(QStringLiteral("Data Type"), this);
    connect(data_type_button, &QPushButton::clicked, this, &QexTal1Panel::_open_data_type);
    comm_button = comm_settings->create_button(this, QStringLiteral("Baud / Bit Config"));
    comm_button->setFixedHeight(40);
    comm_button->setCursor(Qt::PointingHandCursor);
    // Copies the finished style of the first button, so sensor_config_button has to be created
    // before this line.
    comm_button->setStyleSheet(sensor_config_button->styleSheet());
    for (QPushButton* button : {sensor_config_button, data_type_button, comm_button})
        buttons->addWidget(button);
    return buttons;
}

QexTal1Panel::~QexTal1Panel() = default;

// The row holds plain pointers and owns nothing. The labels become children of the frame through
// its layout, and the frame a child of the container when it is added there.
QexTal1Panel::SensorRow QexTal1Panel::_create_sensor_row(int index) {
    SensorRow row;
    row.frame = new QFrame;
    row.frame->setObjectName(QStringLiteral("sensorRow"));
    row.frame->setFixedHeight(60);
    row.frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    row.frame->setStyleSheet(row_style(QStringLiteral("transparent"), QStringLiteral("#D2D7E0")));
    auto* line = new QHBoxLayout(row.frame);
    line->setContentsMargins(20, 0, 20, 0);
    line->setSpacing(12);
    row.name = new QLabel(QStringLiteral("Channel %1").arg(index));
    row.name->setFixedWidth(180);
    row.name->setStyleSheet(QStringLiteral("color:#555; border:none; background:transparent; font-size:11pt; "
                                           "font-weight:bold;"));
    row.value = new QLabel(QStringLiteral("--"));
    row.value->setAlignment(Qt::AlignCenter);
    row.value->setTextFormat(Qt::PlainText);
    row.value->setStyleSheet(QStringLiteral("color:#0B5ED7; background:#E7F1FF; border:1px solid #B6D4FE; "
                                            "border-radius:4px; padding:2px 10px; font-size:16pt; font-weight:bold;"));
    // 140 px, or wider where the longest reading needs it (a pressure with four decimals): the
    // text is never cut, and the place keeps its width whatever the value.
    row.value->ensurePolished();
    // Measured after ensurePolished(), which applies the style sheet's 16pt bold to the label;
    // before that, font() could return a smaller font and the width would be too narrow.
    const int longest = QFontMetrics(row.value->font()).horizontalAdvance(QStringLiteral("-0000.0000 %RH"));
    // Adds the style's side padding (2 * 10), its two 1 px borders and 4 px more: a text of 150 px
    // gives 176, one of 100 px gives 126 and so the minimum of 140.
    row.value->setFixedWidth(std::max(140, longest + 2 * 10 + 2 + 4));
    // Goes with Look::unknown, the row's initial look, so the first painted reading counts as a
    // change and replaces this pill.
    row.status = new QLabel(QStringLiteral("UNKNOWN"));
    row.status->setFixedSize(90, 26);
    row.status->setAlignment(Qt::AlignCenter);
    row.status->setStyleSheet(pill_style(THEME.text("INPUT_COLOR"), QStringLiteral("#555")));
    line->addWidget(row.name, 0, Qt::AlignVCenter);
    line->addWidget(row.value, 0, Qt::AlignVCenter);
    line->addStretch();
    line->addWidget(row.status, 0, Qt::AlignVCenter);
    return row;
}

void QexTal1Panel::_update_layout_for_type(int type) {
    const QexSensorType* known = qex_sensor_type(type);
    if (!known)
        return;  // an unknown type leaves the rows as they are
    // Type 1 has rows = 2, so rows 3 and 4 are hidden although their channels are read. Hiding a
    // row also stops _update_ui_data from painting it.
    for (int i = 0; i < ROW_COUNT; ++i) {
        SensorRow& row = sensor_rows[std::size_t(i)];
        const bool shown = i < known->rows;
        row.frame->setVisible(shown);
        if (row.separator)
            row.separator->setVisible(shown);
        if (shown)
            row.name->setText(QString::fromUtf8(known->channel[std::size_t(i)].name));
    }
}

// The pair is started first because the connections are made on it. Requests run from panel
// signals to worker slots, results and errors back to panel slots.
void QexTal1Panel::start_worker() {
    start_worker_pair(_pair, THREAD_NAME);
    _pair.connect_read(this, &QexTal1Panel::_sig_poll, &QexTal1Worker::poll);
    _pair.connect_request(this, &QexTal1Panel::_sig_set_sensor_type, &QexTal1Worker::write_sensor_type);
    _pair.connect_request(this, &QexTal1Panel::_sig_set_float_mode, &QexTal1Worker::set_float_mode);
    _pair.connect_result(&QexTal1Worker::data_ready, this, &QexTal1Panel::_update_ui_data);
    _pair.connect_result(&QexTal1Worker::config_read, this, &QexTal1Panel::_on_config_read);
    _pair.connect_loss(&QexTal1Worker::comm_error, this, &QexTal1Panel::_on_comm_error);
}

void QexTal1Panel::configure_worker() {
    _worker()->configure_link(client, unit_id);
    // A new worker begins in integer mode while the panel remembers the user's choice; without
    // this the two would disagree after a new attach.
    emit _sig_set_float_mode(is_float_mode);
}

void QexTal1Panel::on_attaching() {
    // Down after a comm error, not detached, the running worker serves the new link and the rows
    // keep their layout; a new worker starts from the first layout.
    if (_pair.usable())
        return;
    // Type and layout are reset together: _on_config_read skips a type equal to the current one,
    // so a stale layout under type 0 would not be corrected by a module that reports 0.
    current_sensor_type = 0;
    _update_layout_for_type(0);
}

void QexTal1Panel::on_refreshed() {
    set_title_online();
    // Polls at once instead of waiting for the next tick; if a cycle is still under way, the claim
    // fails and nothing is sent.
    _trigger_poll();
}

// The address read is stopped while the client is still attached, then the link is given up.
// Detaching waits for the worker's thread, so closing can take a moment.
void QexTal1Panel::closeEvent(QCloseEvent* event) {
    comm_settings->_stop_auto_addr_read();
    detach_client();
    PanelStatusBase::closeEvent(event);
}

void QexTal1Panel::_trigger_poll() {
    QexTal1Worker* worker = _worker();
    // try_claim() has to stay last: a claim made before another condition failed would have no
    // poll to release it. A tick that finds the slot taken is dropped, not queued, so slow cycles
    // do not pile up.
    if (connected && worker && _pair.usable() && worker->poll_request.try_claim())
        emit _sig_poll();
}

// Reached from each good cycle and from a write's read-back, so repeats of the same type return
// early. An unknown type is stored too: the rows stay as they are, but the sensor dialog then
// opens without a selection.
void QexTal1Panel::_on_config_read(int sensor_type) {
    if (sensor_type == current_sensor_type)
        return;
    current_sensor_type = sensor_type;
    _update_layout_for_type(sensor_type);
}

void QexTal1Panel::_paint_row(SensorRow& row, const std::optional<double>& value, bool open, const QString& unit) {
    row.value->setText(value_text(value, is_float_mode, unit));
    // The open bit alone decides the look. A connected channel whose float lies outside its range
    // shows "---" and still reads CONNECTED.
    const SensorRow::Look look = open ? SensorRow::Look::open : SensorRow::Look::connected;
    // The text is set on each cycle, but the style sheets only when the look changes, since Qt
    // parses and applies a sheet anew each time it is set.
    if (look == row.look)
        return;
    row.look = look;
    const QString color = THEME.text(open ? "ERROR_COLOR" : "ONLINE_COLOR");
    row.status->setText(open ? QStringLiteral("OPEN") : QStringLiteral("CONNECTED"));
    row.status->setStyleSheet(pill_style(color, QStringLiteral("#FFFFFF")));
    row.frame->setStyleSheet(row_style(open ? QStringLiteral("#FFF5F5") : QStringLiteral("transparent"), color));
}

void QexTal1Panel::_update_ui_data(const QexCycle& cycle) {
    set_title_online();
    leave_comm_down_after_good_read();
    // Comes before the loop, so that the rows' visibility fits this cycle's type even if
    // config_read has not been handled.
    _on_config_read(cycle.sensor_type);
    for (int i = 0; i < ROW_COUNT; ++i) {
        SensorRow& row = sensor_rows[std::size_t(i)];
        // isHidden() reflects the row's own setting from _update_layout_for_type. isVisible()
        // would also be false while a parent is off screen, and the rows would then miss their
        // updates.
        if (row.frame->isHidden())
            continue;
        // QVector::value() returns an empty optional, or the given false, past the end, so a cycle
        // of three channels is not read beyond its size.
        _paint_row(row, cycle.values.value(i), cycle.open.value(i, false),
                   QString::fromUtf8(qex_channel(cycle.sensor_type, i).unit));
    }
}

void QexTal1Panel::_open_sensor_config() {
    if (!connected) {
        MessageBoxService::warning(this, QStringLiteral("Error"), QStringLiteral("Module not connected."));
        return;
    }
    // The dialog runs its own event loop, in which the panel may be destroyed; the QPointer then
    // turns null.
    QPointer<QexTal1Panel> self(this);
    const std::optional<int> chosen = run_modal_dialog(this, new SensorConfigDialog(this, current_sensor_type),
                                                       [](const SensorConfigDialog& d) { return d.selected_type; });
    // self is tested first, as _worker() needs a living panel. The worker is looked up again
    // because it may have gone while the dialog was open. current_sensor_type is left alone until
    // the read-back arrives.
    if (self && chosen && _worker() && qex_sensor_type(*chosen))
        emit _sig_set_sensor_type(*chosen);
}

// Needs no connection: a format chosen offline is kept in is_float_mode and handed over by
// configure_worker later. Values already on the screen keep their old form until the next good
// cycle.
void QexTal1Panel::_open_data_type() {
    QPointer<QexTal1Panel> self(this);
    const std::optional<bool> choice = run_data_type_dialog(this, is_float_mode, data_type_texts());
    if (!self || !choice)
        return;
    is_float_mode = *choice;
    if (_worker())
        emit _sig_set_float_mode(is_float_mode);
}
