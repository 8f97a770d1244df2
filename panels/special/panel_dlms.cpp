/*
 * Polls an energy meter behind a Modbus converter and shows its values on four cards. Each meter
 * model has a profile of register blocks, and a worker reads those blocks in order, turns each
 * into rows of text and sends the panel either a whole reading or one failure. Attaching reads the
 * converter version to choose the model, then builds the matching worker and starts the timer.
 * Poll requests from the timer, the buttons and the previous result share one claim, so that only
 * one is out at a time. Repeated failures stop the polling until an attach or refresh.
 */
#include "panels/special/panel_dlms.h"

#include "panels/common/framework/theme.h"
#include "panels/common/framework/panel_common.h"
#include "panels/common/screen_pieces/scroll_hint.h"

#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

// ---------------------------------------------------------------------------------------------
// Encodings

qint32 to_signed_int32(quint16 first, quint16 second) {
    // The constant decides which register is the upper half. With an upper half of 0xFFFF and a
    // lower of 0xFFFE the result is 0xFFFFFFFE, read as -2. Widening to quint32 before the shift
    // keeps an upper half of 0x8000 or more out of the sign bit of an int.
    const quint16 low = INT32_LOW_WORD_FIRST ? first : second;
    const quint16 high = INT32_LOW_WORD_FIRST ? second : first;
    return qint32(quint32(high) << 16 | low);
}

// Each register yields two characters, upper byte first unless ASCII_BYTE_SWAP is set: 0x4142
// gives "AB", or "BA" when swapped. A byte above 127 is dropped without a placeholder, so the text
// can be shorter than twice the register count.
QString decode_ascii_registers(const QVector<quint16>& registers) {
    QString text;
    text.reserve(registers.size() * 2);
    for (quint16 reg : registers) {
        const quint8 high = quint8(reg >> 8);
        const quint8 low = quint8(reg & 0xFF);
        for (quint8 byte : ASCII_BYTE_SWAP ? std::array{low, high} : std::array{high, low}) {
            if (byte <= 127)
                text.append(QChar(byte));
        }
    }
    // NULs at both ends are cut by hand because trimmed() removes only whitespace. A field of
    // nothing but NULs ends as an empty string, which callers test for.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin] == QChar(0))
        ++begin;
    while (end > begin && text[end - 1] == QChar(0))
        --end;
    return text.mid(begin, end - begin).trimmed();
}

// Without min_decimals the text keeps its fixed number of decimals. With it, trailing zeros go and
// are then put back up to the minimum: 1.23 at 4 decimals and a minimum of 3 runs "1.2300", "23",
// "230" and ends as "1.230", while 1.2345 stays whole.
QString format_scaled(double value, int decimals, std::optional<int> min_decimals) {
    QString text = QString::number(value, 'f', decimals);
    if (!min_decimals || *min_decimals >= decimals || !text.contains(QLatin1Char('.')))
        return text;
    const qsizetype point = text.indexOf(QLatin1Char('.'));
    QString fraction = text.mid(point + 1);
    while (fraction.endsWith(QLatin1Char('0')))
        fraction.chop(1);
    while (fraction.size() < *min_decimals)
        fraction.append(QLatin1Char('0'));
    const QString whole = text.left(point);
    // The fraction can be empty only when the minimum is 0 or less; the point then goes too, so
    // "5.0000" becomes "5".
    return fraction.isEmpty() ? whole : whole + QLatin1Char('.') + fraction;
}

// The widths are minimums filled with zeros: 2024, 3, 7 gives "2024-03-07", and three zero
// registers give "0000-00-00".
QString format_date_stamp(quint16 year, quint16 month, quint16 day) {
    return QStringLiteral("%1-%2-%3")
        .arg(year, 4, 10, QLatin1Char('0'))
        .arg(month, 2, 10, QLatin1Char('0'))
        .arg(day, 2, 10, QLatin1Char('0'));
}

// Takes the register number as the row names print it, such as 30021, and leaves the conversion to
// a protocol address to modbus_offset. The worker's poll and the panel's version read both come
// through here.
ModbusReply read_input_block(ModbusClient& client, int start_number, int count, int device_id) {
    return client.read_input_registers(modbus_offset(start_number), count, device_id);
}

// ---------------------------------------------------------------------------------------------
// Blocks

namespace {

// The position counts from the start of the block, not from 30001. Scale and decimals are fillers
// here, since build_section uses neither for text.
DlmsRowSpec text_row(const QString& name, int position, int registers) {
    return {name, position, registers, DlmsValueKind::text, 1.0, 0, std::nullopt, QStringLiteral("-")};
}

// Two registers, because the value is decoded as one signed 32-bit number. With no minimum of
// decimals the width is fixed: a count of 5000 at scale 0.01 and 2 decimals shows "50.00".
DlmsRowSpec scaled_row(const QString& name, int position, double scale, int decimals, const QString& unit) {
    return {name, position, 2, DlmsValueKind::scaled, scale, decimals, std::nullopt, unit};
}

// Energy and power: 0.0001 a count, four decimals trimmed to no fewer than three.
DlmsRowSpec energy_row(const QString& name, int position, const QString& unit) {
    // A count of 12345 shows "1.2345" and one of 20000 shows "2.000".
    return {name, position, 2, DlmsValueKind::scaled, 0.0001, 4, 3, unit};
}

// Three registers in the order year, month, day, which build_section passes on to
// format_date_stamp.
DlmsRowSpec date_row(const QString& name, int position) {
    return {name, position, 3, DlmsValueKind::date, 1.0, 0, std::nullopt, QStringLiteral("-")};
}

// The serial number's eight registers hold up to 16 characters and the version's one holds two.
// The second string of a block is its card key: it must equal a key given to _section_card, or
// _set_section_rows ignores the section.
DlmsBlock fixed_block() {
    return {QStringLiteral("Fixed Parameters"), QStringLiteral("fixed"), 30001, 9,
            {text_row(QStringLiteral("30001–30008 Meter serial number"), 0, 8),
             text_row(QStringLiteral("30009 Modbus Converter Version"), 8, 1)}};
}

// The count must reach the end of the last row, its position plus its registers. A smaller count
// makes build_section refuse the block, and the whole poll then ends as a short answer.
DlmsBlock cumulative_block(int count, QVector<DlmsRowSpec> rows) {
    return {QStringLiteral("Cumulative Parameters"), QStringLiteral("cumulative"), 30021, count, std::move(rows)};
}

DlmsBlock md_block(int count, QVector<DlmsRowSpec> rows) {
    return {QStringLiteral("MD Parameters"), QStringLiteral("md"), 30041, count, std::move(rows)};
}

DlmsBlock instant_block(int count, QVector<DlmsRowSpec> rows) {
    return {QStringLiteral("Instantaneous Parameters"), QStringLiteral("instant"), 30061, count, std::move(rows)};
}

const QString KWH = QStringLiteral("kWh");
const QString KVAH = QStringLiteral("kVAh");
const QString KVARH = QStringLiteral("kVARh");
const QString KW = QStringLiteral("kW");
const QString KVA = QStringLiteral("kVA");
const QString HZ = QStringLiteral("Hz");
const QString NONE = QStringLiteral("-");
const QString AMPERE = QStringLiteral("A");
const QString VOLT = QStringLiteral("V");

}  // namespace

const MeterProfile& em101_profile() {
    // Built at the first call and kept for the life of the program. A row's position is its first
    // register minus the block's start: 30069 in the block from 30061 is position 8. The last row
    // there sits at 10 with two registers, hence the count of 12.
    static const MeterProfile profile{
        QStringLiteral("em101"),
        {fixed_block(),
         cumulative_block(4, {energy_row(QStringLiteral("30021–30022 Cumulative Active Power"), 0, KWH),
                              energy_row(QStringLiteral("30023–30024 Cumulative Apparent Power"), 2, KVAH)}),
         md_block(10, {energy_row(QStringLiteral("30041–30042 Max Demand Active Power"), 0, KW),
                       energy_row(QStringLiteral("30043–30044 Max Demand Apparent Power"), 2, KVA),
                       date_row(QStringLiteral("30045–30047 Time stamp for Max Demand Active Power"), 4),
                       date_row(QStringLiteral("30048–30050 Time stamp for Max Demand Apparent Power"), 7)}),
         instant_block(12, {scaled_row(QStringLiteral("30061–30062 Frequency"), 0, 0.01, 2, HZ),
                            scaled_row(QStringLiteral("30063–30064 Power Factor"), 2, 0.001, 3, NONE),
                            scaled_row(QStringLiteral("30065–30066 Current"), 4, 0.001, 3, AMPERE),
                            scaled_row(QStringLiteral("30067–30068 Voltage"), 6, 0.01, 2, VOLT),
                            energy_row(QStringLiteral("30069–30070 Total Active Power"), 8, KW),
                            energy_row(QStringLiteral("30071–30072 Total Apparent Power"), 10, KVA)})}};
    return profile;
}

const MeterProfile& er300p_profile() {
    // The counts follow from the last rows: the MD block ends with a date at 11 of three
    // registers, so 14, and the instantaneous block with a value at 26 of two registers, so 28.
    static const MeterProfile profile{
        QStringLiteral("er300p"),
        {fixed_block(),
         cumulative_block(16, {energy_row(QStringLiteral("30021–30022 Active Import"), 0, KWH),
                               energy_row(QStringLiteral("30023–30024 Active Export"), 2, KWH),
                               energy_row(QStringLiteral("30025–30026 Apparent Import"), 4, KVAH),
                               energy_row(QStringLiteral("30027–30028 Apparent Export"), 6, KVAH),
                               energy_row(QStringLiteral("30029–30030 Reactive Import Lag"), 8, KVARH),
                               energy_row(QStringLiteral("30031–30032 Reactive Export Lag"), 10, KVARH),
                               energy_row(QStringLiteral("30033–30034 Reactive Import Lead"), 12, KVARH),
                               energy_row(QStringLiteral("30035–30036 Reactive Export Lead"), 14, KVARH)}),
         // Positions 4-7 are read with the block and not shown.
         md_block(14, {energy_row(QStringLiteral("30041–30042 Max Demand Active Power"), 0, KW),
                       energy_row(QStringLiteral("30043–30044 Max Demand Apparent Power"), 2, KVA),
                       date_row(QStringLiteral("30049–30051 Time stamp for Max Demand Active Power"), 8),
                       date_row(QStringLiteral("30052–30054 Time stamp for Max Demand Apparent Power"), 11)}),
         instant_block(28, {scaled_row(QStringLiteral("30061–30062 Frequency"), 0, 0.01, 2, HZ),
                            scaled_row(QStringLiteral("30063–30064 Power Factor Sum"), 2, 0.001, 3, NONE),
                            scaled_row(QStringLiteral("30065–30066 Current L1"), 4, 0.001, 3, AMPERE),
                            scaled_row(QStringLiteral("30067–30068 Voltage L1"), 6, 0.01, 2, VOLT),
                            scaled_row(QStringLiteral("30069–30070 Power Factor L1"), 8, 0.001, 3, NONE),
                            scaled_row(QStringLiteral("30071–30072 Current L2"), 10, 0.001, 3, AMPERE),
                            scaled_row(QStringLiteral("30073–30074 Voltage L2"), 12, 0.01, 2, VOLT),
                            scaled_row(QStringLiteral("30075–30076 Power Factor L2"), 14, 0.001, 3, NONE),
                            scaled_row(QStringLiteral("30077–30078 Current L3"), 16, 0.001, 3, AMPERE),
                            scaled_row(QStringLiteral("30079–30080 Voltage L3"), 18, 0.01, 2, VOLT),
                            scaled_row(QStringLiteral("30081–30082 Power Factor L3"), 20, 0.001, 3, NONE),
                            energy_row(QStringLiteral("30083–30084 Total Active Power"), 22, KW),
                            energy_row(QStringLiteral("30085–30086 Total Reactive Power"), 24, QStringLiteral("kVAR")),
                            energy_row(QStringLiteral("30087–30088 Total Apparent Power"), 26, KVA)})}};
    return profile;
}

// All or nothing: one row that reaches past the answer voids the whole section, so a card never
// mixes fresh rows with missing ones.
std::optional<MeterSection> build_section(const DlmsBlock& block, const QVector<quint16>& registers) {
    MeterSection section{block.key, {}};
    for (const DlmsRowSpec& spec : block.rows) {
        // This check has to come before mid(), which quietly returns fewer registers at the end of
        // the vector; own[1] or own[2] below would then be out of range. A date at position 7
        // needs an answer of at least 10 registers.
        if (spec.position < 0 || spec.position + spec.registers > registers.size())
            return std::nullopt;
        const QVector<quint16> own = registers.mid(spec.position, spec.registers);
        QString value;
        switch (spec.kind) {
        case DlmsValueKind::text:
            value = decode_ascii_registers(own);
            // Makes an empty field visible on the card. The labels are set to plain text, so the
            // angle brackets are shown and not read as markup.
            if (value.isEmpty())
                value = QStringLiteral("<blank>");
            break;
        case DlmsValueKind::scaled:
            // The product is computed in double, so a large count cannot overflow the 32-bit
            // integer.
            value = format_scaled(to_signed_int32(own[0], own[1]) * spec.scale, spec.decimals, spec.min_decimals);
            break;
        case DlmsValueKind::date:
            value = format_date_stamp(own[0], own[1], own[2]);
            break;
        }
        section.rows.append({spec.name, value, spec.unit});
    }
    return section;
}

// ---------------------------------------------------------------------------------------------
// Workers

DlmsMeterWorker::DlmsMeterWorker(const MeterProfile& profile) : _profile(profile) {
    // Both result types travel from the worker's thread to the panel's by queued signals, which
    // need them registered as meta types.
    qRegisterMetaType<MeterReading>();
    qRegisterMetaType<MeterFailure>();
}

// Runs in the worker's thread, once for each _sig_poll. The claim that _request_poll took is tied
// to this call from its first line, so the early return for a stopped or unlinked worker gives it
// back too; a claim left behind would block all later polls.
void DlmsMeterWorker::poll() {
    OutstandingRequest::Release done(poll_request);
    // One copy of the link serves the whole cycle, so the four blocks are asked of the same client
    // and unit even if configure_link is called meanwhile.
    const Link configured = link();
    if (_stop.load() || !configured.client)
        return;
    // Held until the function returns, so the blocks of one cycle are read as a unit with respect
    // to other holders of this lock.
    const std::lock_guard<std::mutex> guard(_lock);
    // Filled block by block and sent only when complete. A failure at the third block drops the
    // two sections already read, and the panel gets the error alone.
    MeterReading reading;
    // The claim goes before each result, so that a poll sent from that result finds it free.
    const auto fail = [&](MeterFailure::Kind kind, const QString& text) {
        done.now();
        emit error({kind, text});
    };
    for (std::size_t i = 0; i < _profile.blocks.size(); ++i) {
        const DlmsBlock& block = _profile.blocks[i];
        // A stopped worker sends no further block of its cycle.
        const ModbusReply reply = send_in_group(
            [&] { return read_input_block(*configured.client, block.start, block.count, configured.unit_id); });
        // Tested before isError() so that a raised error keeps its own text; an ordinary error
        // reply is reported with the name of the block.
        if (reply.raised())
            return fail(MeterFailure::Kind::raised, reply.error);
        if (reply.isError())
            return fail(MeterFailure::Kind::missing_answer, QStringLiteral("Read failed: ") + block.section);
        // Nothing here means that the device answered, but with too few registers. It gets its own
        // kind because the panel does not count it as a link failure.
        std::optional<MeterSection> section = build_section(block, reply.registers);
        if (!section)
            return fail(MeterFailure::Kind::short_answer, QStringLiteral("list index out of range"));
        reading.sections[i] = std::move(*section);
    }
    done.now();
    emit data_ready(reading);
}

// The two subclasses differ only in their profile. They exist as types because rebuild_as picks
// the worker by type and passes no profile.
DlmsWorker::DlmsWorker() : DlmsMeterWorker(em101_profile()) {}

DlmsEr300pWorker::DlmsEr300pWorker() : DlmsMeterWorker(er300p_profile()) {}

// ---------------------------------------------------------------------------------------------
// Panel

namespace {

const QString THREAD_NAME = QStringLiteral("dlms-worker");

// The communication-settings block's view of the panel: connected means holding a client.
class DlmsCommHost final : public CommSettingsHost {
public:
    // The getters read the panel's members at the moment of the call, so attach, refresh and
    // detach have nothing to pass on to the settings block. The adapter holds a plain reference
    // and must not outlive the panel.
    explicit DlmsCommHost(DlmsPanel& panel) : _panel(panel) {}
    ModbusClientPtr comm_client() const override { return _panel._client; }
    int comm_unit_id() const override { return _panel._unit_id; }
    bool comm_connected() const override { return _panel._client != nullptr; }
    bool comm_is_down() const override { return _panel._comm_down; }
    int comm_poll_ms() const override { return _panel._poll_ms; }
    QTimer* comm_poll_timer() const override { return _panel._timer; }

private:
    DlmsPanel& _panel;
};

// The selectors match the object names set by the builders and plain_label. A name changed in one
// place only loses its style without any error.
QString panel_style() {
    return QStringLiteral(
               "QWidget { background:%1; color:%2; font-family:Arial; }"
               // Sizes go into the sheet: it names a font, which would replace a widget's own.
               "QLabel#title { font-size:18pt; font-weight:bold; }"
               "QLabel#modelLabel { font-size:10pt; font-weight:bold; }"
               "QFrame#card { background:#FFFFFF; border:1px solid #C5CAD3; border-radius:8px; }"
               "QLabel#section { font-size:13pt; font-weight:bold; background:transparent; border:none; }"
               "QLabel#name { font-size:10.5pt; background:transparent; border:none; }"
               "QLabel#value { font-size:11pt; font-weight:bold; color:#0B5ED7; background:#E7F1FF; "
               "border:1px solid #B6D4FE; border-radius:4px; padding:2px 8px; }"
               "QLabel#unit { font-size:10pt; color:#555; background:transparent; border:none; }"
               "QComboBox#model { background:#FFFFFF; padding:4px 8px; border:1px solid #C0C5D0; border-radius:4px; "
               "font-weight:bold; }")
        .arg(THEME.text("BG_COLOR"), THEME.text("TEXT_COLOR"));
}

QString scroll_bar_style() {
    const QString accent = THEME.text("ACCENT_COLOR");
    return QStringLiteral(
               "QScrollBar:vertical { width:14px; background:#DDE2EA; margin:2px; border-radius:7px; "
               "border:1px solid #C5CAD3; }"
               "QScrollBar::handle:vertical { background:%1; min-height:28px; border-radius:7px; }"
               "QScrollBar::handle:vertical:hover { background:#0069D9; }"
               "QScrollBar:horizontal { height:12px; background:#DDE2EA; margin:2px; border-radius:6px; "
               "border:1px solid #C5CAD3; }"
               "QScrollBar::handle:horizontal { background:%1; min-width:24px; border-radius:6px; }"
               "QScrollBar::handle:horizontal:hover { background:#0069D9; }"
               "QScrollBar::add-line, QScrollBar::sub-line { width:0px; height:0px; }"
               "QScrollBar::add-page, QScrollBar::sub-page { background:none; }")
        .arg(accent);
}

// Empties a card: its row widgets are deleted, its title stays.
void clear_rows(DlmsPanel::SectionWidgets& section) {
    // takeAt hands over the layout item but not its widget, so both are deleted; deleting the item
    // alone would leave the label on the card. The maps are cleared because they hold pointers to
    // these labels, and the empty name list makes the next answer build the rows again.
    while (QLayoutItem* item = section.grid->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    section.rows.clear();
    section.names.clear();
}

// A value box is at least as wide as the longest value it has shown: its size hint, measured
// in the font and padding the style sheet gives it. It never narrows again, so a value that
// changes at every answer does not move the rows.
void widen_to_text(QLabel* label) {
    // From a minimum of 120, a text needing 150 raises it to 150, and a later one needing 130
    // leaves it there.
    const int needed = label->sizeHint().width();
    if (needed > label->minimumWidth())
        label->setMinimumWidth(needed);
}

QLabel* plain_label(const QString& text, const char* object_name) {
    auto* label = new QLabel(text);
    label->setObjectName(QLatin1String(object_name));
    // Some texts come from the meter, and a QLabel left at its default format may take a text with
    // angle brackets for rich text.
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

// The order here is the order of the combo box, and _set_model and _on_model_changed use the array
// index as the combo index. The keys must also match those that _model_key_from_version returns.
// Each function builds its own worker type in the shared pair.
const std::array<DlmsPanel::ModelInfo, 2> DlmsPanel::MODEL_INFO{{
    {"er300p", QStringLiteral("ER300P (3P)"),
     [](WorkerPair<DlmsMeterWorker>& pair) -> DlmsMeterWorker* { return pair.rebuild_as<DlmsEr300pWorker>(THREAD_NAME); }},
    {"em101", QStringLiteral("EM101+ (1P)"),
     [](WorkerPair<DlmsMeterWorker>& pair) -> DlmsMeterWorker* { return pair.rebuild_as<DlmsWorker>(THREAD_NAME); }},
}};

// No worker is started here; that waits for attach_client. The settings block must exist before
// _build_footer, which asks it for its button.
DlmsPanel::DlmsPanel(QWidget* parent) : ModulePanel(parent) {
    setStyleSheet(panel_style());
    _timer = new QTimer(this);
    connect(_timer, &QTimer::timeout, this, &DlmsPanel::_request_poll);

    CommSettingsOptions options;
    options.form = CommSettingsForm::quiet;
    options.module_uid = MODULE_UID;
    options.initial_baud_index = BAUD_INDEX_9600;
    comm_settings = new CommSettingsBlock(this, std::make_unique<DlmsCommHost>(*this), options);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(_build_header());
    layout->addWidget(_build_cards(), 1);
    layout->addLayout(_build_footer());
}

QHBoxLayout* DlmsPanel::_build_header() {
    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("DLMS Meter Measurement"));
    title->setObjectName(QStringLiteral("title"));
    header->addWidget(title);
    header->addStretch();
    auto* model_label = new QLabel(QStringLiteral("Model:"));
    model_label->setObjectName(QStringLiteral("modelLabel"));
    header->addWidget(model_label);
    header->addWidget(_build_model_combo());
    refresh_btn = new QPushButton(QStringLiteral("Refresh"));
    refresh_btn->setFixedHeight(28);
    refresh_btn->setMinimumWidth(90);
    connect(refresh_btn, &QPushButton::clicked, this, &DlmsPanel::_manual_refresh);
    header->addWidget(refresh_btn);
    // The header stays above the scrolled cards, out of reach of the rail at any width.
    header->setContentsMargins(10, 10, 10, 0);
    return header;
}

QComboBox* DlmsPanel::_build_model_combo() {
    model_combo = new QComboBox;
    model_combo->setObjectName(QStringLiteral("model"));
    model_combo->setMinimumWidth(160);
    for (const ModelInfo& model : MODEL_INFO)
        model_combo->addItem(model.label, QString::fromLatin1(model.key));
    // Selected before the signal is connected, so that the initial choice does not count as one
    // made by the user.
    model_combo->setCurrentIndex(model_combo->findData(_model_key));
    connect(model_combo, &QComboBox::currentIndexChanged, this, &DlmsPanel::_on_model_changed);
    return model_combo;
}

// The four keys are those of the blocks in the meter profiles. The cards start with a title and no
// rows; the first reading fills them.
QScrollArea* DlmsPanel::_build_cards() {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setSpacing(10);
    column->addWidget(_section_card(QStringLiteral("FIXED PARAMETERS"), QStringLiteral("fixed")));
    column->addWidget(_section_card(QStringLiteral("CUMULATIVE PARAMETERS"), QStringLiteral("cumulative")));
    column->addWidget(_section_card(QStringLiteral("MD PARAMETERS"), QStringLiteral("md")));
    column->addWidget(_section_card(QStringLiteral("INSTA PARAMETERS"), QStringLiteral("instant")));
    column->addStretch();

    _scroll = new QScrollArea;
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    _scroll->verticalScrollBar()->setStyleSheet(scroll_bar_style());
    _scroll->horizontalScrollBar()->setStyleSheet(scroll_bar_style());
    _scroll->setWidget(content);
    // Created before the margins below, because the width of its rail is part of the right margin:
    // 10, the rail and 6 more.
    _scroll_hint = new ScrollHintOverlay(_scroll, {QColor(THEME.text("BG_COLOR")), QColor(QStringLiteral("#0B5ED7")), 6});
    // The rail keeps a lane of its own at the right, so that it never covers the units.
    column->setContentsMargins(10, 10, 10 + _scroll_hint->rail()->width() + 6, 10);
    return _scroll;
}

QHBoxLayout* DlmsPanel::_build_footer() {
    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(10, 8, 10, 10);
    bottom->addStretch();
    comm_button = comm_settings->create_button(this, QStringLiteral("Baud / Bit Config"));
    comm_button->setFixedHeight(38);
    comm_button->setCursor(Qt::PointingHandCursor);
    comm_button->setStyleSheet(QStringLiteral(
        "QPushButton { background:#FFFFFF; color:#333333; border:1px solid #C0C5D0; border-radius:4px; "
        "padding:6px 24px; font-size:11pt; font-weight:bold; }"
        "QPushButton:hover { background:#F8F9FA; border:1px solid #A0A5B0; }"
        "QPushButton:pressed { background:#E9ECEF; }") +
                               disabled_button_rule());
    bottom->addWidget(comm_button);
    bottom->addStretch();
    return bottom;
}

DlmsPanel::~DlmsPanel() = default;

QWidget* DlmsPanel::_section_card(const QString& title, const QString& key) {
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("card"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(10, 8, 10, 8);
    column->setSpacing(8);
    auto* heading = new QLabel(title);
    heading->setObjectName(QStringLiteral("section"));
    column->addWidget(heading);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(6);
    grid->setColumnStretch(0, 1);
    grid->setColumnMinimumWidth(1, 120);
    grid->setColumnMinimumWidth(2, 70);
    column->addLayout(grid);
    // This creates the section's entry. _set_section_rows only looks entries up, so a key without
    // a card is never added later.
    section_widgets[key].grid = grid;
    return card;
}

// The pointer leads into the static table, so it stays valid and its distance from the start is
// the model's index. An unknown key gives null.
const DlmsPanel::ModelInfo* DlmsPanel::model_info(const QString& key) {
    for (const ModelInfo& model : MODEL_INFO) {
        if (key == QLatin1String(model.key))
            return &model;
    }
    return nullptr;
}

// Only the last ASCII digit counts: "V1" and "31" give er300p, "13" gives em101, and "10" gives
// nothing. With no digit at all, last stays a null character and matches neither case.
std::optional<QString> DlmsPanel::_model_key_from_version(const QString& version) {
    QChar last;
    for (QChar c : version) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            last = c;
    }
    if (last == QLatin1Char('1'))
        return QStringLiteral("er300p");
    if (last == QLatin1Char('3'))
        return QStringLiteral("em101");
    return std::nullopt;
}

// A blocking read on the caller's thread, made by attach_client before the new worker starts. One
// register holds at most two characters. A failed, empty or blank answer gives nothing, which
// leaves the model as it was.
std::optional<QString> DlmsPanel::_read_version_str() {
    if (!_client)
        return std::nullopt;
    const ModbusReply reply = read_input_block(*_client, VERSION_REGISTER, 1, _unit_id);
    if (reply.isError() || reply.registers.isEmpty())
        return std::nullopt;
    const QString text = decode_ascii_registers(reply.registers.mid(0, 1));
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

// The current key changes nothing, so the rows on the cards survive. For a new one the old rows go
// at once, since the other model has different names. attach_client passes false because it starts
// the worker itself afterwards.
void DlmsPanel::_set_model(const QString& key, bool restart_worker) {
    const ModelInfo* model = model_info(key);
    if (!model || key == _model_key)
        return;
    _model_key = key;
    {
        // Without the blocker, setCurrentIndex would call _on_model_changed, which would mark a
        // detected model as chosen by hand.
        const QSignalBlocker quiet(model_combo);
        model_combo->setCurrentIndex(int(model - MODEL_INFO.data()));
    }
    _reset_sections();
    if (restart_worker && _client)
        _restart_worker();
}

// An index of -1 means that nothing is selected. A choice made here ends the automatic mode until
// the next attach_client, which turns it on and reads the version again.
void DlmsPanel::_on_model_changed(int index) {
    if (index < 0 || index >= int(MODEL_INFO.size()))
        return;
    _auto_model = false;
    _set_model(QString::fromLatin1(MODEL_INFO[std::size_t(index)].key), true);
}

void DlmsPanel::_reset_sections() {
    for (SectionWidgets& section : section_widgets) {
        clear_rows(section);
    }
}

// Labels are rebuilt only when the list of names differs from the one shown. Otherwise just the
// texts change, which keeps the labels and the widths they have grown to.
void DlmsPanel::_set_section_rows(const MeterSection& incoming) {
    const auto found = section_widgets.find(incoming.key);
    if (found == section_widgets.end())
        return;
    SectionWidgets& section = *found;
    QStringList names;
    for (const MeterRow& row : incoming.rows)
        names << row.name;
    if (names != section.names) {
        clear_rows(section);
        for (int i = 0; i < names.size(); ++i) {
            QLabel* name = plain_label(names[i], "name");
            name->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
            QLabel* value = plain_label(QStringLiteral("--"), "value");
            value->setMinimumWidth(120);
            QLabel* unit = plain_label(QString(), "unit");
            unit->setMinimumWidth(70);
            section.grid->addWidget(name, i, 0);
            section.grid->addWidget(value, i, 1);
            section.grid->addWidget(unit, i, 2);
            // Keyed by name, so the names within one section must differ; two equal ones would
            // share an entry and only the later label would be updated.
            section.rows.insert(names[i], {value, unit});
        }
        section.names = names;
    }
    for (const MeterRow& row : incoming.rows) {
        // The name is present here, since the step above made the shown names equal to the
        // incoming ones. The entry holds only pointers, so the copy leads to the same labels.
        const auto& [value, unit] = section.rows.value(row.name);
        value->setText(row.value);
        widen_to_text(value);
        unit->setText(row.unit);
    }
}

// Ends the old pair first, then builds the worker type of the current model. It gets its link
// before the poll signal is connected, as a poll without a client reads nothing. The model is not
// tested for null, so _model_key must always name an entry of MODEL_INFO; _set_model stores no
// other.
void DlmsPanel::_start_worker() {
    _stop_worker();
    if (!_client)
        return;
    const ModelInfo* model = model_info(_model_key);
    DlmsMeterWorker* worker = model->start(_pair);
    worker->configure_link(_client, _unit_id);
    // A result may still be on its way when the panel detaches; the guard's condition is false
    // from the moment the client is gone.
    _pair.set_result_guard([this] { return _client != nullptr; });
    _pair.connect_read(this, &DlmsPanel::_sig_poll, &DlmsMeterWorker::poll);
    _pair.connect_result(&DlmsMeterWorker::data_ready, this, &DlmsPanel::_update_ui);
    _pair.connect_result(&DlmsMeterWorker::error, this, &DlmsPanel::_on_error);
}

void DlmsPanel::_stop_worker() {
    // A thread still busy after the wait goes to the reaper with its worker.
    _pair.shutdown(STOP_WAIT_MS);
}

// The worker comes first, because _request_poll does nothing without a usable pair. The direct
// request gives a first reading at once, not only after a full timer period.
void DlmsPanel::_restart_worker() {
    _start_worker();
    _start_timer();
    _request_poll();
}

void DlmsPanel::_start_timer() {
    PanelStatusBase::start_poll_cycle(_timer, _poll_ms);
}

// Called after a result that leaves the link up. With a cycle of 750 ms it does nothing and the
// timer's ticks ask; at 0 ms a stopped timer breaks the chain, which is how stop_polling takes
// effect there.
void DlmsPanel::_continue_cycle() {
    // At a cycle of 0 ms each result asks for the next one; the timer only watches.
    if (_poll_ms <= 0 && _timer->isActive())
        _request_poll();
}

void DlmsPanel::_request_poll() {
    DlmsMeterWorker* worker = _worker();
    if (!worker || !_pair.usable() || _comm_down)
        return;
    // A tick that comes while a poll is still out is dropped. Without the claim, a cycle slower
    // than the timer would pile up polls in the worker's queue.
    if (worker->poll_request.try_claim())
        emit _sig_poll();
}

// The old link is taken down before the new one is stored, since detach_client clears _client and
// _comm_down. The version is read before the worker is built, so the right type is started once
// and not replaced.
void DlmsPanel::attach_client(ModbusClientPtr client, int unit_id, const QString& /*mode*/, int poll_ms) {
    detach_client();
    _client = std::move(client);
    _unit_id = unit_id;
    _comm_down = false;
    _poll_ms = poll_ms;
    _error_count = 0;
    _auto_model = true;
    // The converter's version names the meter behind it; a read that fails keeps the model.
    if (const std::optional<QString> version = _read_version_str()) {
        if (const std::optional<QString> key = _model_key_from_version(*version))
            _set_model(*key, false);
    }
    // Follows the version read, so that read still runs with the client's own retry setting, while
    // the polls run without retries.
    PanelStatusBase::_disable_client_retries(_client);
    _restart_worker();
}

// The timer stops before the worker, so that no tick asks a pair that is being shut down, and the
// client goes last. The model and the values on the cards stay.
void DlmsPanel::detach_client() {
    comm_settings->_stop_auto_addr_read();
    PanelStatusBase::_safe_stop_timer(_timer);
    _stop_worker();
    _client = nullptr;
    _comm_down = false;
}

// A null client keeps the present one, and with neither there is nothing to refresh. A usable
// worker is only pointed at the new link, without reading the version; otherwise a full attach
// follows, which may change the model.
bool DlmsPanel::refresh(ModbusClientPtr client, int unit_id, const QString& mode, int poll_ms) {
    if (client)
        _client = std::move(client);
    _unit_id = unit_id;
    _poll_ms = poll_ms;
    if (!_client)
        return false;
    _error_count = 0;
    if (!_pair.usable()) {
        // The client is passed by value: the call's own copy survives when detach_client clears
        // _client.
        attach_client(_client, _unit_id, mode, _poll_ms);
        return _pair.usable();
    }
    _worker()->configure_link(_client, _unit_id);
    _comm_down = false;
    _start_timer();
    _request_poll();
    return true;
}

// A poll already out still finishes and its result is shown; it is the next one that is not sent.
bool DlmsPanel::stop_polling() {
    PanelStatusBase::_safe_stop_timer(_timer);
    return true;
}

// Ends only the pair; the client and the timer stay. Later ticks stop at the check in
// _request_poll, and refresh or _manual_refresh can build a new worker.
void DlmsPanel::shutdown_worker_fast(int wait_ms) {
    _pair.shutdown(wait_ms);
}

void DlmsPanel::_manual_refresh() {
    if (!_client)
        return;
    // Cleared before the request below, because _request_poll refuses while the link counts as
    // down.
    _comm_down = false;
    _error_count = 0;
    if (!_pair.usable()) {
        // The worker was dropped (a Retry that failed): build one and ask for a cycle now.
        _restart_worker();
        return;
    }
    // _on_error stops the timer when the link is lost, so it has to be started again here. A
    // running one keeps its rhythm.
    if (!_timer->isActive())
        _start_timer();
    _request_poll();
}

// A complete reading ends any run of failures. comm_ok goes out at every reading, not just at the
// first after a loss.
void DlmsPanel::_update_ui(const MeterReading& reading) {
    _error_count = 0;
    _comm_down = false;
    emit comm_ok();
    for (const MeterSection& section : reading.sections)
        _set_section_rows(section);
    _continue_cycle();
}

void DlmsPanel::_on_error(const MeterFailure& failure) {
    // An answer too short to decode says nothing about the link.
    if (failure.kind == MeterFailure::Kind::short_answer) {
        // The device did answer, so the run of failures ends here as well. The old values stay,
        // and comm_ok is not sent.
        _error_count = 0;
        _continue_cycle();
        return;
    }
    // Counts failures in a row. With a threshold of 3, the first two only ask for the next poll
    // and the third declares the link lost.
    ++_error_count;
    if (_error_count < _error_threshold) {
        _continue_cycle();
        return;
    }
    // From here no poll goes out until attach_client, refresh or _manual_refresh clears the mark.
    _comm_down = true;
    PanelStatusBase::_safe_stop_timer(_timer);
    // Only the values turn to dashes; names, units and widths stay, so the next reading finds the
    // same rows.
    for (const SectionWidgets& section : std::as_const(section_widgets)) {
        for (const auto& [value, unit] : section.rows)
            value->setText(QStringLiteral("--"));
    }
    // Sent last, so that a receiver that refreshes the panel straight away is not undone by the
    // steps above.
    emit comm_lost(failure.text);
}
