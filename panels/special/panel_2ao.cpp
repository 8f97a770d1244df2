/*
 * Shows and sets two analog outputs over Modbus, either as integers in one register each or as
 * floats in two. A timer or a finished result asks for a poll by signal; the worker reads both
 * outputs and its answer fills the rows. An output write pauses polling, goes to the worker by
 * signal and ends in a handler that updates the row and resumes polling. The calibration and
 * master mode dialogs take another path: the panel's own methods call the client directly, with
 * polling paused around the call. The data type is held by the panel and by the worker, so each
 * change has to be sent across.
 */
#include "panels/special/panel_2ao.h"

#include "panels/common/screen_pieces/config_grid.h"
#include "panels/common/screen_pieces/content_scroll.h"
#include "panels/common/screen_pieces/followed_field.h"
#include "panels/common/framework/message_boxes.h"
#include "panels/common/framework/panel_keys.h"
#include "panels/common/framework/theme.h"

#include <QCloseEvent>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <mutex>

namespace {

// Milliseconds between a successful calibration write and the read that shows what the module
// holds afterwards.
constexpr int READ_AFTER_WRITE_MS = 400;
const QString VALUE_READ_ERROR = QStringLiteral("Timeout or data error reading AO registers.");
const QString NOT_ATTACHED = QStringLiteral("Modbus client is not attached.");

// The value as the panel shows it; unlike format_float_text, a NaN or infinite register shows
// as what it is.
QString float_text(double value) {
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    return format_float_text(value, AO2Panel::AO_FLOAT_DECIMALS);
}

// The channel label's text in each data type; the float one names two registers.
QString channel_text(int ch, bool use_float) {
    const int n = ch + 1;
    // The first arg fills both places marked %1, and the next one then takes %2.
    if (!use_float)
        return QStringLiteral("Channel %1 (AO%1: %2)").arg(n).arg(AO2Worker::REG_AO1 + ch);
    // A float takes two registers, so channel index 1 begins two after the start and is named by
    // start + 2 and start + 3.
    const int first = AO2Worker::REG_AO_FLOAT_START + 2 * ch;
    return QStringLiteral("Channel %1 (AO%1: %2-%3)").arg(n).arg(first).arg(first + 1);
}

// Room a field needs beside its text: a 2 px border while focused and a 2 px text margin on each
// side, and two pixels for the cursor after the last character and for rounding.
constexpr int FIELD_TEXT_ROOM = 2 * (2 + 2) + 2;
// Two pixels beside a label's frame and margins for rounding.
constexpr int LABEL_TEXT_ROOM = 2;

// The narrowest the value boxes get: they hold every integer the output registers can hold.
constexpr int CURRENT_BOX_WIDTH = 120;
constexpr int SET_VALUE_WIDTH = 110;
// The longest float that still counts as ordinary: a sign, five digits before the point and all
// decimals. Digits share one width, so every value below 100000 in magnitude fits the same box.
const QString ORDINARY_FLOAT = QStringLiteral("-99999.99999999");

// The chrome is what the label loses to its frame and margins, whatever its present width. A label
// 120 wide with a contents rectangle of 118 has 2 pixels of it, so a text of 100 pixels asks for
// 100 + 2 + 2 = 104.
int label_width_for(const QLabel* label, const QString& text) {
    label->ensurePolished();  // its style sheet's border counts
    const int chrome = label->width() - label->contentsRect().width();
    return label->fontMetrics().horizontalAdvance(text) + chrome + LABEL_TEXT_ROOM;
}

// A fixed allowance stands in for measured chrome here. It comes to 10 pixels, so a text of 100
// asks for 110, and as it reckons with the thicker focus border, the answer is the same with and
// without focus.
int field_width_for(const QLineEdit* edit, const QString& text) {
    return edit->fontMetrics().horizontalAdvance(text) + FIELD_TEXT_ROOM;
}

// The value boxes are as wide as the longest value shown now needs, and never narrower than a
// floor that holds every ordinary value of the data type: a long value widens them at once and
// they come back when it is gone, while ordinary values never move the row. Both channels'
// boxes keep one width: the rows stay aligned.
void fit_value_boxes(std::array<AO2Panel::ChannelWidgets, AO2Panel::CHANNELS>& rows, bool use_float) {
    // One row is enough to measure the float floor, because both rows are built with the same
    // fonts and styles.
    const AO2Panel::ChannelWidgets& first = rows.front();
    int shown = CURRENT_BOX_WIDTH;
    int field = SET_VALUE_WIDTH;
    // Integer mode has only the two constant floors; float mode raises them to the width of
    // ORDINARY_FLOAT in each box's own font.
    if (use_float) {
        shown = std::max(shown, label_width_for(first.current_val, ORDINARY_FLOAT));
        field = std::max(field, field_width_for(first.input_edit, ORDINARY_FLOAT));
    }
    // The widest need of both rows is found before any width is set, since the two rows must end
    // up with the same one.
    for (const AO2Panel::ChannelWidgets& w : rows) {
        shown = std::max(shown, label_width_for(w.current_val, w.current_val->text()));
        field = std::max(field, field_width_for(w.input_edit, w.input_edit->text()));
    }
    for (AO2Panel::ChannelWidgets& w : rows) {
        // setFixedWidth sets the minimum and the maximum alike, so the minimum tells which width
        // was given last. An unchanged width is not set again, which spares the layout a pass.
        if (w.current_val->minimumWidth() != shown)
            w.current_val->setFixedWidth(shown);
        if (w.input_edit->minimumWidth() != field)
            w.input_edit->setFixedWidth(field);
    }
}

// A float the module can hold: finite and within single precision.
std::optional<double> parse_output_float(const QString& text) {
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value) || std::fabs(value) > FLT_MAX)
        return std::nullopt;
    return value;
}

// The refusal of a gain that is no number the module can hold.
QString invalid_gain_text(int ch) {
    return QStringLiteral("AO%1: invalid gain value (max %2 decimals).").arg(ch + 1).arg(AO2Panel::AO_FLOAT_DECIMALS);
}

// Turns a holding register number as shown to the user into the zero-based address that goes out
// in a request: 40001 becomes 0 and 40991 becomes 990.
int reg_offset(int shown_number) {
    return shown_number - 40001;
}

// The radius is half of the pill's fixed height of 26, which makes its ends round. A change of
// that height has to change the radius with it.
QString pill_style(const QString& color, const QString& background) {
    return QStringLiteral("color:%1;background:%2;border-radius:13px;").arg(color, background);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Worker

double AO2Worker::_decode_float(quint16 low, quint16 high) {
    // Callers pass the register with the lower address first, as the low word. The words from
    // _encode_float_words are written in that same order, first word to the lower address, so the
    // two have to stay mirror images.
    return float_from_words(low, high);
}

// Returns nothing for NaN and infinity, which callers must treat as a refusal. The leading ::
// picks the free function of the same name; without it the call would find this member again and
// never end.
std::optional<std::array<quint16, 2>> AO2Worker::_encode_float_words(double value) {
    if (!std::isfinite(value))
        return std::nullopt;
    return ::_encode_float_words(value);
}

// Reads both outputs in one request and answers with data_ready or comm_error. When the worker is
// stopped or has no client it returns without a signal, so no result is to be expected then.
void AO2Worker::poll() {
    OutstandingRequest::Release release(poll_request);
    const Link configured = link();
    if (stop_requested() || !configured.client)
        return;
    // Taken once for the whole poll: the start register, the count, the decoding and the flag sent
    // along with the values must all speak of the same data type.
    const bool use_float = _use_float;
    const int count = use_float ? 4 : 2;
    ModbusReply reply;
    {
        // The same lock that write_ao takes, so a read and an output write do not overlap on the
        // link. It is held for the request alone and is free again before the reply is decoded.
        const std::lock_guard<std::mutex> guard(_lock);
        reply = configured.client->read_holding_registers(_get_offset(use_float ? REG_AO_FLOAT_START : REG_AO1),
                                                          count, configured.unit_id);
    }
    // Given back here rather than at return, so the request no longer counts as out when a handler
    // of the signals below asks for the next poll.
    release.now();
    // A raised reply brings its own text, which is cut to 100 characters; an error answer or a
    // short one gets the fixed text.
    if (reply.raised()) {
        emit comm_error(QStringLiteral("Read failed: ") + reply.error.left(100));
        return;
    }
    // A short answer is a failed read like a missing one: no output is shown from half an answer.
    if (reply.isError() || reply.registers.size() < count) {
        emit comm_error(VALUE_READ_ERROR);
        return;
    }
    Ao2Values values;
    values.use_float = use_float;
    // Floats use registers 0-1 for the first output and 2-3 for the second. In integer mode
    // register i is output i, taken as it stands, without the sign conversion that the calibration
    // offsets get.
    for (int i = 0; i < 2; ++i) {
        values.ao_values[i] = use_float ? _decode_float(reply.registers[2 * i], reply.registers[2 * i + 1])
                                        : double(reply.registers[i]);
    }
    emit data_ready(values);
}

// Each way out emits write_complete exactly once, because that signal is what ends the panel's
// write and lets polling resume. A stopped worker, a missing client or a channel other than 0 and
// 1 answers false before anything is sent.
void AO2Worker::write_ao(int channel, double value) {
    const Link configured = link();
    if (stop_requested() || !configured.client || (channel != 0 && channel != 1)) {
        emit write_complete(channel, false);
        return;
    }
    // Held until the method returns, signals included. A std::mutex cannot be taken twice by one
    // thread, so a slot that runs directly from these signals must not lock it.
    const std::lock_guard<std::mutex> guard(_lock);
    ModbusReply reply;
    // The worker's data type decides how the value goes out; the value itself does not carry one.
    // This relies on a change of type reaching the worker ahead of the writes typed under it.
    if (_use_float) {
        const auto words = _encode_float_words(value);
        if (!words) {
            emit write_complete(channel, false);
            emit comm_error(QStringLiteral("Write exception: ") +
                            QStringLiteral("%1 cannot be written as a single-precision float.").arg(value).left(100));
            return;
        }
        // Both words travel in one request, so the module is not handed half a float. Channel 0
        // goes to the start register and the next one, channel 1 to start + 2 and start + 3.
        reply = configured.client->write_registers(_get_offset(REG_AO_FLOAT_START) + 2 * channel,
                                                   {int((*words)[0]), int((*words)[1])}, configured.unit_id);
        if (reply.raised()) {
            emit comm_error(QStringLiteral("Float write error: ") + reply.error.left(80));
            emit write_complete(channel, false);
            return;
        }
    } else {
        // Only whole numbers within the range pass: 1200.5 differs from its floor of 1200 and is
        // refused. NaN fails the same test, as it is unequal even to itself, and infinity fails
        // the range test. A refusal here sends no comm_error, so it does not count as a
        // communication fault.
        if (value != std::floor(value) || value < AO2Panel::AO_RAW_MIN || value > AO2Panel::AO_RAW_MAX) {
            emit write_complete(channel, false);
            return;
        }
        reply = configured.client->write_register(_get_offset(channel == 0 ? REG_AO1 : REG_AO2), int(value) & 0xFFFF,
                                                  configured.unit_id);
        if (reply.raised()) {
            emit comm_error(QStringLiteral("Int write error: ") + reply.error.left(80));
            emit write_complete(channel, false);
            return;
        }
    }
    if (reply.isError()) {
        emit comm_error(QStringLiteral("Write failed for channel %1").arg(channel + 1));
        emit write_complete(channel, false);
        return;
    }
    emit write_complete(channel, true);
}

// ---------------------------------------------------------------------------------------------
// The module's dialogs

AO2DataTypeDialog::AO2DataTypeDialog(QWidget* parent, bool is_float)
    : DataTypeDialog(parent, is_float, [] {
          // The lambda is called on the spot, because the base takes the filled record as a
          // constructor argument, before this class's own body runs.
          DataTypeDialogTexts texts;
          texts.title = QStringLiteral("Data Register Type");
          texts.heading = QStringLiteral("Select Analog Data Format:");
          texts.integer_choice = QStringLiteral("Integer (40001-40002)");
          texts.float_choice = QStringLiteral("Float   (40021-40024)");
          texts.note = QStringLiteral("<b>Integer:</b> raw int16, 0\u201320000 = 0\u201320.000 mA<br>"
                                      "<b>Float:</b> scaled IEEE-754 engineering units");
          texts.size = QSize(390, 225);
          texts.cancel_button = true;
          return texts;
      }()) {}

AO2MasterModeConfigDialog::AO2MasterModeConfigDialog(QWidget* parent, MasterModeAccess& panel)
    : MasterModeConfigDialog(parent, panel, [] {
          MasterModeDescriptor d;
          // The block address is the zero-based one, 990 for register 40991, whereas the texts and
          // the default start below are register numbers as the user knows them.
          d.block_address = reg_offset(AO2Panel::REG_MASTER_MODE);
          d.title = QStringLiteral("Client (Master) Mode Configuration  (40991\u201340994)");
          d.header = QStringLiteral("Holding Registers 40991\u201340994");
          // The labels stand in register order, the same order in which read_master_mode_config
          // and write_master_mode_config go through the four registers.
          d.labels = {QStringLiteral("Register Type (40991)"), QStringLiteral("Data Type (40992)"),
                      QStringLiteral("Start Address (40993)"), QStringLiteral("Channel Count (40994)")};
          d.default_start = QStringLiteral("40001");
          // The number beside each text is the data type it stands for and is repeated in the
          // text's brackets; the two have to be changed together.
          d.data_types = {{QStringLiteral("Integer \u2013 raw 0..20000 (0)"), 0},
                          {QStringLiteral("Float \u2013 scaled eng. value (1)"), 1},
                          {QStringLiteral("Integer - scaled eng. value (2)"), 2}};
          d.channel_count_max = AO2Panel::CHANNELS;
          return d;
      }()) {}

AO2CalibrationConfigDialog::AO2CalibrationConfigDialog(AO2Panel& panel)
    : CalibrationDialogBase(&panel,
                            {.title = QStringLiteral("Analog Calibration  (Offset + Gain)"),
                             .size = QSize(760, 470),
                             .field_height = 28,
                             .row_prefix = QStringLiteral("AO"),
                             .channels = AO2Panel::CHANNELS,
                             .offset_base = reg_offset(AO2Panel::REG_OFFSET),
                             .gain_base = reg_offset(AO2Panel::REG_GAIN),
                             .calc_raw = CM_MAX_RAW_FOR_GAIN_CALC,
                             .calc_default_offset = 4000}),
      _panel(panel) {
    // On the buttons themselves: rules added to the dialog's sheet after its children were
    // styled never reach them, so they showed the plain look, disabled or not.
    const QString button_style =
        QStringLiteral("QPushButton { border: 1px solid #C0C5D0; background: white; color: %1; }")
            .arg(THEME.text("TEXT_COLOR")) +
        disabled_button_rule(QStringLiteral("QPushButton"));
    write_button()->setStyleSheet(button_style);
    calculate_button()->setStyleSheet(button_style);
    // Comes last, when the base has built the fields that the results go into. The panel calls the
    // client directly for both reads, so the constructor returns only after they have been
    // answered or have failed.
    _read_once();
}

// Both blocks are read before either is shown. If the gains fail, the offsets just read are
// dropped as well, so the dialog does not mix new offsets with old gains.
void AO2CalibrationConfigDialog::_read_once() {
    const auto offsets = _panel.read_offset_config();
    if (!offsets.value) {
        _show_status(offsets.error, false);
        return;
    }
    const auto gains = _panel.read_gain_config();
    if (!gains.value) {
        _show_status(gains.error, false);
        return;
    }
    _apply_current_offsets(*offsets.value);
    _apply_current_gains(*gains.value);
}

// The offsets go first, and the first error ends the write. When the gains fail, the offsets have
// therefore already been sent; the user sees the gains' error, and neither the fields are marked
// as written nor a new read is started.
void AO2CalibrationConfigDialog::_write_clicked() {
    const std::optional<Fields> fields = _read_fields();
    if (!fields)
        return;
    if (const auto error = _panel.write_offset_config(fields->offsets)) {
        _show_status(*error, false);
        return;
    }
    if (const auto error = _panel.write_gain_config(fields->gains)) {
        _show_status(*error, false);
        return;
    }
    _written_fields_taken();
    _show_status(QStringLiteral("Offset and gain written successfully."), true);
    // The dialog is the timer's context object, so Qt drops the pending call if the dialog is
    // destroyed within the delay.
    QTimer::singleShot(READ_AFTER_WRITE_MS, this, &AO2CalibrationConfigDialog::_read_once);
}

// ---------------------------------------------------------------------------------------------
// Panel

AO2Panel::AO2Panel(QWidget* parent) : WorkerPairHolder(parent) {
    setStyleSheet(QStringLiteral("background:%1;color:%2;font-family:Arial;")
                      .arg(THEME.text("BG_COLOR"), THEME.text("TEXT_COLOR")));
    CommSettingsOptions options;
    options.form = CommSettingsForm::five_register;
    options.module_uid = MODULE_UID;
    // Made before the screen, because _build_dialog_buttons asks this block for its button.
    comm_settings = new CommSettingsBlock(
        this, std::make_unique<StatusPanelCommHost>(*this, StatusPanelCommHost::DetailTimer::keep_running), options);
    poll_timer = new QTimer(this);
    connect(poll_timer, &QTimer::timeout, this, &AO2Panel::_trigger_poll);
    // The screen must exist before the next two calls: _refresh_display_mode_ui writes to the
    // labels, validators and value boxes of both rows, and the offline status needs status_label.
    _build_screen();
    _refresh_display_mode_ui();
    set_offline_status(status_label, QStringLiteral("OFFLINE"));
}

AO2Panel::~AO2Panel() = default;

void AO2Panel::_build_screen() {
    // The output rows are of fixed-width parts: below their width the panel scrolls sideways.
    QVBoxLayout* layout = page_column(scrolling_content(this), 15, 15);
    layout->addLayout(_build_header());
    layout->addWidget(_build_output_box());
    layout->addWidget(_build_scale_note());
    layout->addStretch();
    layout->addLayout(_build_dialog_buttons());
    layout->addWidget(_build_footer());
}

QVBoxLayout* AO2Panel::_build_header() {
    // Spaced as the column it stands in.
    auto* header = new QVBoxLayout;
    auto* brand = new QLabel(QStringLiteral("Tolva \u2022 2AO Module"));
    brand->setAlignment(Qt::AlignCenter);
    brand->setFont(QFont(QStringLiteral("Arial"), 10, QFont::Bold));
    brand->setStyleSheet(QStringLiteral("color:#7C4DFF;"));
    header->addWidget(brand);
    auto* title = new QLabel(QStringLiteral("ANALOG OUTPUT CONTROL"));
    title->setAlignment(Qt::AlignCenter);
    header->addWidget(title);
    bind_title_label(title, QStringLiteral("ANALOG OUTPUT CONTROL"));
    return header;
}

QFrame* AO2Panel::_build_output_box() {
    auto* box = new QFrame;
    // The name confines the frame rule to this box. QLabel is itself a QFrame, so a rule for plain
    // QFrame would also draw the border and background around the labels inside.
    box->setObjectName(QStringLiteral("ao2OutputBox"));
    box->setStyleSheet(QStringLiteral("QFrame#ao2OutputBox { background:white; border:1px solid %1; border-radius:8px; }"
                                          "QLabel { background:transparent; }")
                           .arg(THEME.text("BORDER_COLOR")));
    auto* grid = new QGridLayout(box);
    grid->setSpacing(10);
    grid->setContentsMargins(15, 15, 15, 15);
    // The 2 pixel focus border is part of the sum in FIELD_TEXT_ROOM; a thicker one needs more
    // room there, or long values are clipped while the field has the focus.
    const QString edit_style = QStringLiteral("QLineEdit { border:1px solid %1; background:white; }"
                                              "QLineEdit:focus { border:2px solid %2; }")
                                   .arg(THEME.text("BORDER_COLOR"), THEME.text("ACCENT_COLOR"));
    // Each row is a layout of its own in a single grid column. The parts of the two rows line up
    // only because they have equal widths, not because the grid aligns them.
    for (int ch = 0; ch < CHANNELS; ++ch)
        grid->addLayout(_build_output_row(ch, edit_style), ch, 0);
    return box;
}

QHBoxLayout* AO2Panel::_build_output_row(int ch, const QString& edit_style) {
    ChannelWidgets& w = ao_widgets[ch];
    auto* row = new QHBoxLayout;
    row->setSpacing(15);
    w.channel_label = new QLabel;
    w.channel_label->setFont(QFont(QStringLiteral("Arial"), 11, QFont::Bold));
    // As wide as the longer of its two texts and a few pixels for rounding: the row then fits
    // the window the program opens in.
    w.channel_label->setFixedWidth(
        QFontMetrics(w.channel_label->font()).horizontalAdvance(channel_text(ch, true)) + 4);
    w.channel_label->setStyleSheet(QStringLiteral("color:#555;border:none;"));
    row->addWidget(w.channel_label);
    row->addWidget(new QLabel(QStringLiteral("Current:")));
    w.current_val = new QLabel(QStringLiteral("--"));
    w.current_val->setFont(QFont(QStringLiteral("Arial"), 13, QFont::Bold));
    w.current_val->setStyleSheet(QStringLiteral("color:#0B5ED7;background:#E7F1FF;border:1px solid #B6D4FE;"));
    w.current_val->setFixedWidth(CURRENT_BOX_WIDTH);
    w.current_val->setAlignment(Qt::AlignCenter);
    row->addWidget(w.current_val);
    row->addWidget(new QLabel(QStringLiteral("Set Value:")));
    // Empty until the module's value is read: nothing to write before it is known or typed.
    w.input_edit = new QLineEdit;
    follow_module_values(w.input_edit);
    w.input_edit->setAlignment(Qt::AlignCenter);
    w.input_edit->setFont(QFont(QStringLiteral("Arial"), 10));
    w.input_edit->setFixedWidth(SET_VALUE_WIDTH);
    w.input_edit->setStyleSheet(edit_style);
    // The C locale keeps the validator in step with toLongLong in _on_write_click, which reads
    // that locale whatever the system uses.
    w.int_validator = new QIntValidator(AO_RAW_MIN, AO_RAW_MAX, w.input_edit);
    w.int_validator->setLocale(QLocale::c());
    // Both validators live as long as the field that owns them; _refresh_display_mode_ui chooses
    // which one is in force.
    w.float_validator = new FixedFloatValidator(w.input_edit);
    // textChanged also fires when the program sets the text, so a value from a poll refits the
    // boxes just as typing does. The fitting goes through both rows, so no field may be given a
    // text before both are built.
    connect(w.input_edit, &QLineEdit::textChanged, this, [this] { fit_value_boxes(ao_widgets, is_float_mode); });
    w.input_edit->installEventFilter(this);
    row->addWidget(w.input_edit);
    w.write_btn = new QPushButton(QStringLiteral("Write"));
    w.write_btn->setFixedSize(90, 35);
    w.write_btn->setCursor(Qt::PointingHandCursor);
    w.write_btn->setFocusPolicy(Qt::NoFocus);
    connect(w.write_btn, &QPushButton::clicked, this, [this, ch] { _on_write_click(ch); });
    row->addWidget(w.write_btn);
    w.status = new QLabel(QStringLiteral("UNKNOWN"));
    w.status->setFont(QFont(QStringLiteral("Arial"), 9, QFont::Bold));
    w.status->setFixedSize(110, 26);
    w.status->setAlignment(Qt::AlignCenter);
    w.status->setStyleSheet(pill_style(QStringLiteral("#555"), THEME.text("INPUT_COLOR")));
    row->addWidget(w.status);
    row->addStretch();
    return row;
}

QLabel* AO2Panel::_build_scale_note() {
    scale_note_label = new QLabel;
    scale_note_label->setAlignment(Qt::AlignCenter);
    scale_note_label->setFont(QFont(QStringLiteral("Arial"), 10));
    scale_note_label->setStyleSheet(QStringLiteral("color:#555;"));
    return scale_note_label;
}

QGridLayout* AO2Panel::_build_dialog_buttons() {
    ConfigGrid config(3, 52);
    buttons << config.add(QStringLiteral("Analog Calibration\n(Offset + Gain)"), 0, 0, 1, this,
                          [this] { _open_calibration_dialog(); });
    buttons << config.add(QStringLiteral("Data Type\n(40001-40002 / 40021-40024)"), 0, 1, 1, this,
                          [this] { _open_data_type(); });
    // This button is made by the communication settings block, so it is only placed in the grid,
    // while the others are created by it with their handlers.
    buttons << config.place(comm_settings->create_button(this), 1, 0);
    buttons << config.add(QStringLiteral("Client (Master) Mode Configuration\n(40991-40994)"), 1, 1, 1, this,
                          [this] { _open_master_mode_dialog(); });
    return config.grid();
}

QFrame* AO2Panel::_build_footer() {
    auto* strip = new QFrame;
    strip->setStyleSheet(QStringLiteral("background:%1;border-radius:6px;").arg(THEME.text("PANEL_COLOR")));
    auto* strip_layout = new QHBoxLayout(strip);
    strip_layout->setContentsMargins(10, 5, 10, 5);
    strip_layout->addStretch();

    // The pill only carries the state that the title banner shows; it stays off the screen.
    status_label = new QLabel(QStringLiteral("OFFLINE"), this);
    status_label->setFont(QFont(QStringLiteral("Arial"), 11, QFont::Bold));
    status_label->setFixedHeight(30);
    status_label->hide();
    return strip;
}

void AO2Panel::_refresh_display_mode_ui() {
    if (is_float_mode) {
        scale_note_label->setText(
            QStringLiteral("Display Mode: Float  |  Holding Registers 40021-40024  (AO1-AO2 IEEE-754)"));
    } else {
        scale_note_label->setText(QStringLiteral("Display Mode: Integer  |  Registers 40001-40002  |  0 = 0.000 mA  |  "
                                                 "10000 = 10.000 mA  |  20000 = 20.000 mA"));
    }
    for (int ch = 0; ch < CHANNELS; ++ch) {
        ChannelWidgets& w = ao_widgets[ch];
        w.channel_label->setText(channel_text(ch, is_float_mode));
        // A line edit keeps its text when its validator changes, so a field can still hold text of
        // the other data type at this point. _on_write_click parses and checks the text itself.
        if (is_float_mode)
            w.input_edit->setValidator(w.float_validator);
        else
            w.input_edit->setValidator(w.int_validator);
    }
    // Each data type has its own floor for the value boxes.
    fit_value_boxes(ao_widgets, is_float_mode);
}

// ---------------------------------------------------------------------------------------------
// Worker pair and panel protocol

void AO2Panel::start_worker() {
    // The connections below belong to the pair started here, so they have to be made again for
    // each new worker.
    start_worker_pair(_pair, QStringLiteral("ao2-worker"));
    _pair.connect_read(this, &AO2Panel::_sig_poll, &AO2Worker::poll);
    _pair.connect_request(this, &AO2Panel::_sig_write, &AO2Worker::write_ao);
    _pair.connect_request(this, &AO2Panel::_sig_set_float_mode, &AO2Worker::set_float_mode);
    _pair.connect_result(&AO2Worker::data_ready, this, &AO2Panel::_update_ui_data);
    _pair.connect_loss(&AO2Worker::comm_error, this, &AO2Panel::_on_comm_error);
    // write_complete carries no text, so the answer's text stays empty and a failure shows in the
    // channel's pill. The channel number is not needed here either: the handler attached to each
    // write has captured its own.
    _pair.connect_write_answers(&AO2Worker::write_complete,
                                [](int, bool success) { return WriteResult::answer(success, {}); });
}

void AO2Panel::configure_worker() {
    // A new worker does not know the data type chosen on the panel, so it is told each time it is
    // configured. start_worker has to have made the connection by then, or the signal would reach
    // nobody.
    _worker()->configure(client, unit_id);
    emit _sig_set_float_mode(is_float_mode);
}

void AO2Panel::on_detached() {
    comm_settings->_stop_auto_addr_read();
    set_offline_status(status_label, QStringLiteral("OFFLINE"));
}

void AO2Panel::closeEvent(QCloseEvent* event) {
    // Both calls come before the base handles the event, so the panel has let go of the link by
    // the time the closing goes on.
    comm_settings->_stop_auto_addr_read();
    detach_client();
    AnalogPanelBase::closeEvent(event);
}

void AO2Panel::_trigger_poll() {
    request_analog_poll(&AO2Panel::_sig_poll);
}

// ---------------------------------------------------------------------------------------------
// Results

void AO2Panel::_set_pill(int channel, const QString& text, const QString& background) {
    ChannelWidgets& w = ao_widgets[channel];
    // Every answer sets the pills; one that shows this state already is left alone.
    if (w.status->text() == text && w.status_background == background)
        return;
    w.status->setText(text);
    w.status_background = background;
    // Setting even the same style sheet polishes the pill again and repaints the panel.
    restyle(w.status, pill_style(QStringLiteral("white"), background));
}

void AO2Panel::_show_current(int channel, const QString& text) {
    QLabel* shown = ao_widgets[channel].current_val;
    // Fitting measures both rows: only a new text can need another width.
    if (shown->text() == text)
        return;
    shown->setText(text);
    fit_value_boxes(ao_widgets, is_float_mode);
}

QString AO2Panel::_value_text(double value, bool use_float) const {
    // The cast to qint64 drops any fraction, so an integer output held as 1500.0 shows as 1500,
    // without a point or decimals.
    return use_float ? float_text(value) : QString::number(qint64(value));
}

void AO2Panel::_update_ui_data(const Ao2Values& values) {
    set_online_status(status_label, unit_id);
    leave_comm_down_after_good_read();
    for (int ch = 0; ch < CHANNELS; ++ch) {
        ChannelWidgets& w = ao_widgets[ch];
        const std::optional<double>& value = values.ao_values[ch];
        // A channel without a value shows dashes in its current box, and its input field stays as
        // it is.
        if (!value) {
            _set_pill(ch, QStringLiteral("OPEN"), THEME.text("ERROR_COLOR"));
            _show_current(ch, QStringLiteral("---"));
            continue;
        }
        _set_pill(ch, QStringLiteral("CONNECTED"), THEME.text("ONLINE_COLOR"));
        // The type the values were read in is used, not the panel's present one: an answer to a
        // poll sent before the user switched is still shown as what it was.
        const QString text = _value_text(*value, values.use_float);
        _show_current(ch, text);
        // While a write of this channel is out, the value read may be older than the one sent, so
        // it is kept out of the field. The current box still shows it.
        if (!_channel_writes[ch].out())
            show_module_value(w.input_edit, text);
    }
    continue_poll_cycle(poll_timer, [this] { _trigger_poll(); });
}

void AO2Panel::_on_write_ended(int channel, double value, const WriteResult& result) {
    ChannelWidgets& w = ao_widgets[channel];
    // A result that is neither taken nor failed leaves the row's texts and pill as they are.
    if (result.taken()) {
        // The value that write sent, not what the field holds by now.
        const QString text = _value_text(value, is_float_mode);
        _show_current(channel, text);
        // A later write of the channel is out: the field shows what that one sent until its own
        // answer. Otherwise what the user typed since this write was sent stays, and an untouched
        // field follows the module again, from the value written.
        if (!_channel_writes[channel].out())
            show_module_value(w.input_edit, text);
        _set_pill(channel, QStringLiteral("CONNECTED"), THEME.text("ONLINE_COLOR"));
    } else if (result.failed()) {
        _set_pill(channel, QStringLiteral("WRITE ERR"), THEME.text("ERROR_COLOR"));
    }
    // A lost answer came with a detach or a new attach, which set the polling anew.
    if (result.answered)
        _resume_poll();
}

void AO2Panel::on_comm_down() {
    // Clears a pause that an output write may have left behind, so it does not outlast the link it
    // was made for. The timer is not started here.
    _polling_paused = false;
    set_error_status(status_label, unit_id);
    // The input fields are left alone, so text the user has typed outlives the loss of the link.
    for (int ch = 0; ch < CHANNELS; ++ch) {
        _set_pill(ch, QStringLiteral("TIME-OUT"), THEME.text("ERROR_COLOR"));
        _show_current(ch, QStringLiteral("---"));
    }
}

// ---------------------------------------------------------------------------------------------
// Writes and dialogs

bool AO2Panel::eventFilter(QObject* watched, QEvent* event) {
    for (int ch = 0; ch < CHANNELS; ++ch) {
        if (watched != ao_widgets[ch].input_edit)
            continue;
        // The filter sees Enter before the line edit does. The line edit would announce it only
        // for text its validator accepts, whereas here an incomplete entry also gets to
        // _on_write_click and its warning.
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                // An untouched field shows what the module holds: nothing to write.
                if (user_edited(ao_widgets[ch].input_edit))
                    _on_write_click(ch);
                // Enter is consumed even when nothing was written, so it does not travel on to a
                // parent widget. Other keys and events of the field go to the base below.
                return true;
            }
        }
        break;
    }
    return AnalogPanelBase::eventFilter(watched, event);
}

void AO2Panel::_on_write_click(int channel) {
    // Reached from the Write button and, for an edited field, from Enter. The button sends the
    // field's value even when the user has not touched it, which repeats what the module last
    // reported.
    if (!connected) {
        MessageBoxService::warning(this, QStringLiteral("Error"), QStringLiteral("Module not connected."));
        return;
    }
    QLineEdit* edit = ao_widgets[channel].input_edit;
    const QString text = edit->text().trimmed();
    if (text.isEmpty())
        return;
    double value = 0.0;
    if (is_float_mode) {
        const auto parsed = parse_output_float(text);
        if (!parsed) {
            MessageBoxService::warning(this, QStringLiteral("Invalid Input"),
                                       QStringLiteral("Please enter a valid numeric value."));
            return;
        }
        value = *parsed;
    } else {
        bool ok = false;
        // Text such as "12.5" is no whole number and gets the first warning. The 64-bit type
        // leaves room for numbers beyond int, so 3000000000 would still parse and be answered with
        // the range the module expects.
        const qlonglong whole = text.toLongLong(&ok);
        if (!ok) {
            MessageBoxService::warning(this, QStringLiteral("Invalid Input"),
                                       QStringLiteral("Please enter a valid numeric value."));
            return;
        }
        if (whole < AO_RAW_MIN || whole > AO_RAW_MAX) {
            MessageBoxService::warning(this, QStringLiteral("Invalid Range"),
                                       QStringLiteral("Integer mode expects %1 to %2 (0 to 20.000 mA).")
                                           .arg(AO_RAW_MIN)
                                           .arg(AO_RAW_MAX));
            return;
        }
        value = double(whole);
    }
    // Tested before polling is paused: it is the end of a write that resumes it, and without a
    // worker there would be no write to end.
    if (!_worker())
        return;
    _pause_poll();
    // Sent, the value no longer holds the field against reads (a refused one gives way to the
    // module's value), and Enter has nothing new to write until the user types again; what the
    // user types from now on holds the field, whatever it is, until it is sent or left.
    forget_user_edit(edit);
    // The new handle replaces the channel's earlier one. When that earlier write ends, out() in
    // its handler therefore speaks of the latest write, and the field is not set back to the older
    // value.
    _channel_writes[channel] = send_write([&] { emit _sig_write(channel, value); });
    // The channel and the value are captured by copy, since the field may hold something else by
    // the time the answer comes.
    _channel_writes[channel].when_ended(
        this, [this, channel, value](const WriteResult& result) { _on_write_ended(channel, value, result); });
}

void AO2Panel::_open_data_type() {
    // No connection is required, unlike for the other two dialogs: the type is a setting of the
    // panel and its worker, and choosing it writes nothing to the module.
    const std::optional<bool> choice = run_data_type_dialog(new AO2DataTypeDialog(this, is_float_mode));
    if (!choice)
        return;
    is_float_mode = *choice;
    _refresh_display_mode_ui();
    // Without a worker nothing needs to be sent, as configure_worker passes the type on at the
    // next attach.
    if (_worker())
        emit _sig_set_float_mode(is_float_mode);
    // Asked for after the type has been sent, so the read is meant to fetch the new type's
    // registers at once instead of waiting for the timer.
    _trigger_poll();
}

bool AO2Panel::_dialog_precheck() {
    if (connected)
        return true;
    MessageBoxService::warning(this, QStringLiteral("Error"), QStringLiteral("Device not connected."));
    return false;
}

AO2CalibrationConfigDialog* AO2Panel::_open_calibration_dialog() {
    // The dialog's constructor reads the module straight away, so the connection is checked before
    // one can be made. Callers get a null pointer when offline.
    if (!_dialog_precheck())
        return nullptr;
    return open_kept_dialog(_calibration_dialog, [this] { return new AO2CalibrationConfigDialog(*this); });
}

MasterModeConfigDialog* AO2Panel::_open_master_mode_dialog() {
    if (!_dialog_precheck())
        return nullptr;
    // The panel is passed twice, once as the parent widget and once as the access to the module's
    // master mode registers.
    return open_kept_dialog(_master_mode_dialog, [this] { return new AO2MasterModeConfigDialog(this, *this); });
}

// ---------------------------------------------------------------------------------------------
// Configuration access

void AO2Panel::_pause_poll() {
    // A flag and not a count, so pausing twice needs no second resume. With writes of both
    // channels out, it is the test in _resume_poll that keeps the first one's end from restarting
    // the timer.
    _polling_paused = true;
    _safe_stop_timer(poll_timer);
}

void AO2Panel::_resume_poll() {
    // An output write out keeps polling paused; its end resumes it.
    if (any_write_out())
        return;
    // Cleared whether or not the panel is connected, so a pause does not linger into the next
    // attach; only a connected panel starts its timer again.
    _polling_paused = false;
    if (connected)
        start_poll_cycle(poll_timer, _poll_ms);
}

template <class Access>
auto AO2Panel::_paused(Access&& access) {
    // Runs a blocking client access with the poll timer stopped. Failures have to come back as the
    // access's result, as _resume_poll is then reached in both cases. The return type is deduced,
    // so this definition must stand above the methods that use it.
    _pause_poll();
    auto result = access();
    _resume_poll();
    return result;
}

AO2Panel::Regs AO2Panel::_read_regs(int number, int count) {
    // Expects a client: the public methods test for one before they come here. The number is the
    // one shown to the user, and it is also the one named in the error text.
    const ModbusReply reply = client->read_holding_registers(reg_offset(number), count, unit_id);
    if (reply.raised())
        return {{}, reply.error};
    if (reply.isError() || reply.registers.size() < count)
        return {{}, QStringLiteral("Failed to read %1 register(s) at %2.").arg(count).arg(number)};
    // Cut to the count asked for, and a shorter answer was refused above, so callers can index up
    // to count - 1 without a test of their own.
    return {reply.registers.mid(0, count), {}};
}

// No value means success, and a text means failure, here and in the other configuration writes.
// The mask keeps the low 16 bits, so -1 would go out as 65535.
std::optional<QString> AO2Panel::_write_reg(int number, int value) {
    const ModbusReply reply = client->write_register(reg_offset(number), value & 0xFFFF, unit_id);
    if (reply.raised())
        return reply.error;
    if (reply.isError())
        return QStringLiteral("Failed to write register %1.").arg(number);
    return std::nullopt;
}

std::optional<QString> AO2Panel::_write_regs(int number, const QList<int>& values) {
    QVector<int> masked;
    for (int v : values)
        masked << (v & 0xFFFF);
    // All values go in one request, which a float needs so that its two words arrive together.
    const ModbusReply reply = client->write_registers(reg_offset(number), masked, unit_id);
    if (reply.raised())
        return reply.error;
    if (reply.isError())
        return QStringLiteral("Failed to write %1 registers at %2.").arg(values.size()).arg(number);
    return std::nullopt;
}

AO2Panel::Result<QList<int>> AO2Panel::read_offset_config() {
    // Tested outside _paused, so polling is not interrupted when there is nothing to talk to.
    if (!client)
        return {std::nullopt, NOT_ATTACHED};
    return _paused([&]() -> Result<QList<int>> {
        const Regs r = _read_regs(REG_OFFSET, CHANNELS);
        if (!r.error.isEmpty())
            return {std::nullopt, r.error};
        // The registers hold the offsets in two's complement: 65436 stands for 65436 - 65536 =
        // -100.
        return {QList<int>{signed16(r.registers[0]), signed16(r.registers[1])}, {}};
    });
}

std::optional<QString> AO2Panel::write_offset_config(const QList<int>& values) {
    if (values.size() != CHANNELS)
        return QStringLiteral("Requires exactly 2 values.");
    if (!client)
        return NOT_ATTACHED;
    return _paused([&]() -> std::optional<QString> {
        // Each channel is checked and written before the next one is looked at, so an error at the
        // second channel returns with the first already written. An offset of -100 goes out as
        // 65436.
        for (int ch = 0; ch < CHANNELS; ++ch) {
            if (values[ch] < -32768 || values[ch] > 32767)
                return QStringLiteral("Value out of int16 range.");
            if (auto error = _write_reg(REG_OFFSET + ch, s16_to_u16(values[ch])))
                return error;
        }
        return std::nullopt;
    });
}

AO2Panel::Result<QList<double>> AO2Panel::read_gain_config() {
    if (!client)
        return {std::nullopt, NOT_ATTACHED};
    return _paused([&]() -> Result<QList<double>> {
        // One read covers both gains: registers 0-1 belong to the first channel and 2-3 to the
        // second, low word first.
        const Regs r = _read_regs(REG_GAIN, 2 * CHANNELS);
        if (!r.error.isEmpty())
            return {std::nullopt, r.error};
        return {QList<double>{AO2Worker::_decode_float(r.registers[0], r.registers[1]),
                              AO2Worker::_decode_float(r.registers[2], r.registers[3])},
                {}};
    });
}

std::optional<QString> AO2Panel::write_gain_config(const QList<double>& values) {
    if (values.size() != CHANNELS)
        return QStringLiteral("Requires exactly 2 float values.");
    if (!client)
        return NOT_ATTACHED;
    return _paused([&]() -> std::optional<QString> {
        // Each gain is a request of its own, channel 1 starting two registers after channel 0. A
        // NaN or infinite gain is refused before its own request, though the channel before it may
        // have been written.
        for (int ch = 0; ch < CHANNELS; ++ch) {
            const auto words = AO2Worker::_encode_float_words(values[ch]);
            if (!words)
                return invalid_gain_text(ch);
            if (auto error = _write_regs(REG_GAIN + 2 * ch, {int((*words)[0]), int((*words)[1])}))
                return error;
        }
        return std::nullopt;
    });
}

AO2Panel::ReadResult AO2Panel::read_master_mode_config() {
    if (!client)
        return {std::nullopt, NOT_ATTACHED};
    return _paused([&]() -> ReadResult {
        // The four registers are read in one request, so the settings shown together also come
        // from the same answer.
        const Regs r = _read_regs(REG_MASTER_MODE, 4);
        if (!r.error.isEmpty())
            return {std::nullopt, r.error};
        return {MasterModeConfig{r.registers[0], r.registers[1], r.registers[2], r.registers[3]}, {}};
    });
}

std::optional<QString> AO2Panel::write_master_mode_config(const MasterModeConfig& config) {
    if (!client)
        return NOT_ATTACHED;
    return _paused([&]() -> std::optional<QString> {
        const int values[] = {config.register_type, config.data_type, config.start_address, config.channel_count};
        // The settings go out one register at a time, in the order of the array. The first error
        // ends the loop, and the registers before it keep their new values.
        for (int i = 0; i < 4; ++i) {
            if (auto error = _write_reg(REG_MASTER_MODE + i, values[i]))
                return error;
        }
        return std::nullopt;
    });
}
