/*
 * Lets a user read, poll and write one Modbus device from a Qt panel. TestStationPanel keeps the
 * link, the request settings and the fault marks; it sends requests as signals to a
 * TestStationWorker, which makes the client calls and answers with values, timings, write
 * confirmations or errors. A link must be taken through attach_client or refresh before anything
 * is read, because that is where the worker is built, connected and configured. Results that
 * arrive after the client has been dropped are ignored. An edit or click in the table becomes a
 * write, and the written state is then shown by the next poll or by one extra read.
 */
#include "tools/panel_test_station.h"

#include "panels/common/framework/message_boxes.h"
#include "panels/common/framework/theme.h"
#include "panels/common/framework/ui_lookup.h"
#include "panels/common/screen_pieces/content_scroll.h"
#include "tools/data_type_converter.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

// Used both for an error reply and for an answer with too few values, so the panel treats the two
// alike.
const QString TestStationWorker::NO_RESPONSE_TEXT =
    QStringLiteral("No response received (check address/function/wiring).");

namespace {

// Stands in on the banner when the error signal carries no text of its own.
const QString DEFAULT_BANNER_TEXT = QStringLiteral("No response from device. Check power, wiring, and address.");

QString ms_text(double ms) { return QString::number(ms, 'f', 1); }

// Nanoseconds divided by a million keep the fraction that a whole-millisecond clock would drop:
// 1,234,567 ns gives 1.234567, which ms_text shows as "1.2".
double elapsed_ms(const QElapsedTimer& clock) { return double(clock.nsecsElapsed()) / 1.0e6; }

QString on_off(bool state) { return state ? QStringLiteral("ON") : QStringLiteral("OFF"); }

// The worker's own lock is held around each client call.
template <typename Request>
ModbusReply under_lock(std::mutex& lock, Request&& request) {
    // The guard ends with this function, so the lock is already free when the caller examines the
    // reply and emits its signals.
    const std::lock_guard guard(lock);
    return request();
}

QString theme(const char* name) { return THEME.text(QString::fromLatin1(name)); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Worker

void TestStationWorker::configure(ModbusClientPtr client, int unit_id, int func_code, int address, int length) {
    // The link and the request are stored in two steps, each read back by its own getter. The
    // mutex covers the request because the panel calls configure directly while the worker may be
    // in the middle of a read.
    configure_link(std::move(client), unit_id);
    std::lock_guard guard(_request_mutex);
    _request = Request{func_code, address, length};
}

TestStationWorker::Request TestStationWorker::request() const {
    std::lock_guard guard(_request_mutex);
    return _request;
}

void TestStationWorker::poll() {
    // Takes over the claim made in _request_poll. It is scoped to the whole read, so a read that
    // returns early for want of a client does not keep the slot; without that, _request_poll would
    // find it taken and send no further polls.
    OutstandingRequest::Release release(poll_request);
    read(&release);
}

// Passes no claim, because a single read takes no poll slot and must not free one held by a timer
// poll.
void TestStationWorker::read_once() { read(); }

void TestStationWorker::read(OutstandingRequest::Release* poll_claim) {
    // Link and request are copied once at the start. A configure call during the exchange
    // therefore affects the next read, and the length checked below is the length that was asked
    // for.
    const Link target = link();
    const Request req = request();
    if (_stop || !target.client)
        return;
    // The clock starts before the lock is taken, so the time reported includes any wait for
    // another call to finish.
    QElapsedTimer clock;
    clock.start();
    const int start = _to_client_addr(req.address);
    // Functions 1 and 2 fill reply.bits, the rest fill reply.registers. This must agree with the
    // switch below, whose default branch reads holding registers and so serves function 3.
    const bool bits = req.func_code == 1 || req.func_code == 2;
    const ModbusReply reply = under_lock(_lock, [&] {
        switch (req.func_code) {
        case 2: return target.client->read_discrete_inputs(start, req.length, target.unit_id);
        case 1: return target.client->read_coils(start, req.length, target.unit_id);
        case 4: return target.client->read_input_registers(start, req.length, target.unit_id);
        default: return target.client->read_holding_registers(start, req.length, target.unit_id);
        }
    });
    // Answered: a poll's slot is free before its result goes out.
    if (poll_claim)
        poll_claim->now();
    // Tested before isError, because a raised reply has its own error text to pass on, while an
    // error reply is reported with the fixed text.
    if (reply.raised()) {
        emit comm_error(QStringLiteral("Poll exception: ") + reply.error);
        return;
    }
    // A short answer is as useless as none: its rows would be filled from nothing.
    const qsizetype got = bits ? reply.bits.size() : reply.registers.size();
    if (reply.isError() || got < req.length) {
        emit comm_error(NO_RESPONSE_TEXT);
        return;
    }
    // Bits become 0 or 1 and registers are cut to their low 16 bits, so both kinds travel as one
    // list of ints; a register held as -1 would come out as 65535. The size check above is what
    // allows indexing up to req.length.
    QList<int> values;
    values.reserve(req.length);
    for (int i = 0; i < req.length; ++i)
        values.append(bits ? int(reply.bits[i]) : int(reply.registers[i] & 0xFFFF));
    // Measured before any signal goes out, so the time spent handling data_ready is not counted.
    const double ms = elapsed_ms(clock);
    emit data_ready(values);
    emit timing_ready(ms);
}

// The common path of the four write methods. Each supplies its texts, the number of values and two
// callables: one makes the client call, the other words the success message once the time is
// known. A write ends in one write_success followed by timing_ready, or in one comm_error; with
// the worker stopped or no client it ends silently.
void TestStationWorker::run_write(const WriteSpec& spec) {
    const Link target = link();
    if (_stop || !target.client)
        return;
    // An empty list is refused before the device is contacted, and no time is reported for it.
    if (spec.count == 0) {
        emit comm_error(spec.failed + QStringLiteral(": empty values."));
        return;
    }
    QElapsedTimer clock;
    clock.start();
    const ModbusReply reply = under_lock(_lock, [&] { return spec.request(*target.client, target.unit_id); });
    if (reply.raised()) {
        emit comm_error(spec.raised_prefix + reply.error);
        return;
    }
    if (reply.isError()) {
        emit comm_error(spec.failed + u'.');
        return;
    }
    const double ms = elapsed_ms(clock);
    emit write_success(spec.success(ms_text(ms)));
    emit timing_ready(ms);
}

void TestStationWorker::write_single_register(int address, int value) {
    // The lambdas capture the arguments by reference, here and in the other write methods. That
    // holds because run_write calls them before it returns; a spec kept for later would refer to
    // dead locals.
    run_write({QStringLiteral("Write register failed at address %1").arg(address),
               QStringLiteral("Write register exception: "), 1,
               [&](ModbusClient& c, int unit) { return c.write_register(_to_client_addr(address), value, unit); },
               [&](const QString& dt) { return QStringLiteral("Register %1 = %2 (%3ms)").arg(address).arg(value).arg(dt); }});
}

void TestStationWorker::write_multiple_registers(int address, const QList<int>& values) {
    // Each value is cut to 16 bits before sending, so -1 goes out as 65535 and 65536 as 0.
    QVector<int> words;
    words.reserve(values.size());
    for (int v : values)
        words.append(v & 0xFFFF);
    // Last register for the message: address 100 with two values gives 101. For an empty list it
    // would fall below the address, but run_write refuses that case before the text is made.
    const int last = address + int(values.size()) - 1;
    run_write({QStringLiteral("Write multiple registers failed at address %1").arg(address),
               QStringLiteral("Write multiple registers exception: "), int(values.size()),
               [&](ModbusClient& c, int unit) { return c.write_registers(_to_client_addr(address), words, unit); },
               [&](const QString& dt) {
                   return QStringLiteral("Registers %1..%2 written (%3ms)").arg(address).arg(last).arg(dt);
               }});
}

void TestStationWorker::write_single_coil(int address, bool state) {
    run_write({QStringLiteral("Write coil failed at address %1").arg(address), QStringLiteral("Write coil exception: "),
               1, [&](ModbusClient& c, int unit) { return c.write_coil(_to_client_addr(address), state, unit); },
               [&](const QString& dt) { return QStringLiteral("Coil %1 = %2 (%3ms)").arg(address).arg(on_off(state), dt); }});
}

void TestStationWorker::write_multiple_coils(int address, const QList<bool>& values) {
    const int last = address + int(values.size()) - 1;
    run_write({QStringLiteral("Write multiple coils failed at address %1").arg(address),
               QStringLiteral("Write multiple coils exception: "), int(values.size()),
               [&](ModbusClient& c, int unit) {
                   return c.write_coils(_to_client_addr(address), QVector<bool>(values), unit);
               },
               [&](const QString& dt) {
                   // The message names the state of the first value for the whole range. That fits
                   // the force dialog, which fills its list with one state; a mixed list would be
                   // reported by its first coil. value(0) gives false on an empty list instead of
                   // failing.
                   return QStringLiteral("Coils %1..%2 = %3 (%4ms)")
                       .arg(address)
                       .arg(last)
                       .arg(on_off(values.value(0)), dt);
               }});
}

// ---------------------------------------------------------------------------------------
// Value editor and delegate

NoSelectLineEdit::NoSelectLineEdit(QWidget* parent) : QLineEdit(parent) {
    // Selected text is given the colours of ordinary text, so a selection that does exist cannot
    // be seen.
    QPalette pal = palette();
    pal.setColor(QPalette::Highlight, pal.color(QPalette::Base));
    pal.setColor(QPalette::HighlightedText, pal.color(QPalette::Text));
    setPalette(pal);
}

void NoSelectLineEdit::focusInEvent(QFocusEvent* event) {
    // The base class runs first because it may select the whole text when focus comes by keyboard;
    // clearing the selection before it would have no effect.
    QLineEdit::focusInEvent(event);
    deselect();
}

QWidget* ValueDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const {
    auto* editor = new NoSelectLineEdit(parent);
    // Tells the panel which row is being edited. While that mark stands, _apply_data leaves the
    // row alone, and _on_item_changed accepts the change as typed by the user.
    emit editing_started(index.row());
    return editor;
}

void ValueDelegate::destroyEditor(QWidget* editor, const QModelIndex& index) const {
    // Ends the mark set by createEditor. Qt commits the text through setModelData before it
    // destroys the editor, so the panel still sees the row as edited when the change arrives.
    emit editing_finished(index.row());
    QStyledItemDelegate::destroyEditor(editor, index);
}

void ValueDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    // Filling the line with text must not leave it selected, in keeping with the editor's own
    // focus handling.
    if (auto* line = qobject_cast<QLineEdit*>(editor)) {
        line->setText(index.data(Qt::EditRole).toString());
        line->deselect();
    }
}

// Setting the model data makes the table emit itemChanged, and that is how a typed value reaches
// _on_item_changed and becomes a write.
void ValueDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
    if (auto* line = qobject_cast<QLineEdit*>(editor))
        model->setData(index, line->text(), Qt::EditRole);
}

void ValueDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                         const QModelIndex&) const {
    // The editor covers exactly the cell, with no size hint of its own that could spill into the
    // next row.
    editor->setGeometry(option.rect);
}

// ---------------------------------------------------------------------------------------
// Force Multiple Coils

OnOffChoice add_on_off_row(QDialog* dialog, QFormLayout* form, const QString& on_text, const QString& off_text,
                           bool checked_on) {
    // Both buttons belong to the dialog. The explicit group makes them exclude each other without
    // involving other radio buttons the dialog may hold.
    const OnOffChoice choice{new QRadioButton(on_text, dialog), new QRadioButton(off_text, dialog)};
    auto* group = new QButtonGroup(dialog);
    group->setExclusive(true);
    group->addButton(choice.on);
    group->addButton(choice.off);
    (checked_on ? choice.on : choice.off)->setChecked(true);
    auto* row = new QHBoxLayout;
    row->addWidget(choice.on);
    row->addWidget(choice.off);
    row->addStretch(1);
    form->addRow(QStringLiteral("Value:"), row);
    return choice;
}

// Installs the dialog's top layout, which takes in the form, so it is called once per dialog. OK
// and Cancel end exec() with Accepted or Rejected.
void finish_ok_cancel_dialog(QDialog* dialog, QFormLayout* form) {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    auto* layout = new QVBoxLayout(dialog);
    layout->addLayout(form);
    layout->addWidget(buttons);
}

ForceCoilDialog::ForceCoilDialog(QWidget* parent, int default_address, int default_count) : QDialog(parent) {
    setModal(true);
    setWindowTitle(QStringLiteral("Force Multiple Coils"));
    resize(340, 180);
    auto* form = new QFormLayout;
    address_spin = new QSpinBox(this);
    // The range is set before the value because a new spin box stops at 99: a default address of
    // 200 set first would be cut to 99. Addresses are 1-based here, hence 1..65536 for the 65536
    // addresses Modbus has.
    address_spin->setRange(1, 65536);
    address_spin->setValue(default_address);
    count_spin = new QSpinBox(this);
    count_spin->setRange(1, MAX_COILS);
    count_spin->setValue(default_count);
    form->addRow(QStringLiteral("Address:"), address_spin);
    form->addRow(QStringLiteral("No. of Coils:"), count_spin);
    const OnOffChoice choice = add_on_off_row(this, form, QStringLiteral("ON"), QStringLiteral("OFF"), true);
    on_radio = choice.on;
    off_radio = choice.off;
    finish_ok_cancel_dialog(this, form);
}

// Reads the widgets as they stand, so it is called after exec() has returned and while the dialog
// still exists.
ForceCoilDialog::Values ForceCoilDialog::get_values() const {
    return {address_spin->value(), count_spin->value(), on_radio->isChecked()};
}

// ---------------------------------------------------------------------------------------
// Panel

namespace {

QString poll_button_style(const QString& bg, const QString& fg, const QString& border, bool bold) {
    // The colours and the optional bold rule are filled in by one arg call, so a percent sign
    // inside one of them is not taken for a placeholder. The rule for disabled buttons is appended
    // afterwards and stays outside the substitution.
    return QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid %3; "
                          "border-radius: 6px; padding: 4px 10px;%4 }")
               .arg(bg, fg, border, bold ? QStringLiteral(" font-weight: bold;") : QString()) +
           disabled_button_rule();
}

QString pill_style(const QString& bg, const QString& fg, const QString& border) {
    return QStringLiteral("QLabel { background-color: %1; color: %2; border: 1px solid %3; "
                          "border-radius: 6px; padding: 0px 8px; font-size: 12pt; }")
        .arg(bg, fg, border);
}

// The station's own scroll bars on the page colour, the handle in the accent colour.
const char* const SCROLL_BAR_STYLE = "QScrollBar:vertical { width: 12px; background: #E3E6EC; border-radius: 6px; }"
                                     "QScrollBar:horizontal { height: 12px; background: #E3E6EC; border-radius: 6px; }"
                                     "QScrollBar::handle { background: %1; border-radius: 6px; }"
                                     "QScrollBar::handle:hover { background: #0069D9; }";

const QString WHITE = QStringLiteral("#FFFFFF");
const QString ON_CELL_BG = QStringLiteral("#007BFF");
const QString GRID_COLOR = QStringLiteral("#C0C5D0");
const QString INDEX_BG = QStringLiteral("#F0F0F0");
// Used twice in _build_table, for the rows and for the table's fixed height; the two must agree
// for VISIBLE_ROWS whole rows to fit.
constexpr int ROW_HEIGHT = 24;
constexpr int VISIBLE_ROWS = 10;

}  // namespace

TestStationPanel::TestStationPanel(QWidget* parent) : ModulePanel(parent) {
    // The data type is set before the widgets are built, because the combo box selects its entry
    // by this key. The status and button styles come last, since they need widgets that _build_ui
    // creates.
    data_type = DataTypeConverter::default_data_type();
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &TestStationPanel::_request_poll);
    _build_ui();
    _set_status_offline();
    _set_poll_buttons(false);
}

// Stops the ticks before the members they use are torn down.
TestStationPanel::~TestStationPanel() { timer->stop(); }

void TestStationPanel::_build_ui() {
    // Nothing in the station shows a blue selection: selected cells get a black frame instead.
    QPalette pal = palette();
    // Children without a palette of their own inherit these colours, so the rule reaches the
    // widgets built below.
    pal.setColor(QPalette::Highlight, pal.color(QPalette::Base));
    pal.setColor(QPalette::HighlightedText, pal.color(QPalette::Text));
    setPalette(pal);

    QVBoxLayout* layout = _build_scroll_content();
    // The builder returns the column, and the page widget is recovered from it to serve as parent
    // for the sections.
    QWidget* content = layout->parentWidget();
    layout->addLayout(_build_header(content));
    layout->addWidget(_build_request_settings(content));
    _show_data_type_row();
    layout->addWidget(_build_table(content), 1);
    layout->addLayout(_build_footer(content), 1);
    // Connected last, so that filling the combo and spin boxes above does not run
    // _on_settings_changed while the table is still missing.
    _connect_controls();
}

QVBoxLayout* TestStationPanel::_build_scroll_content() {
    QWidget* content =
        scrolling_content(this, Qt::ScrollBarAlwaysOn, QString::fromLatin1(SCROLL_BAR_STYLE).arg(theme("ACCENT_COLOR")));
    content->setObjectName(QStringLiteral("test_station_content"));
    // The style is tied to the object name, so the background applies to the page itself and is
    // not inherited by the widgets on it.
    content->setStyleSheet(QStringLiteral("#test_station_content { background-color: %1; }").arg(theme("BG_COLOR")));
    return page_column(content, 8, 10);
}

QVBoxLayout* TestStationPanel::_build_header(QWidget* content) {
    // Spaced as the column it stands in.
    auto* header = new QVBoxLayout;
    auto* brand = new QLabel(QStringLiteral("Tolva • Modbus Test Station"), content);
    brand->setAlignment(Qt::AlignCenter);
    brand->setFont(QFont(QStringLiteral("Arial"), 11, QFont::Bold));
    brand->setStyleSheet(QStringLiteral("color: #7C4DFF; font-size: 11pt;"));
    header->addWidget(brand);

    auto* title = new QLabel(QStringLiteral("MODBUS TEST STATION"), content);
    title->setAlignment(Qt::AlignCenter);
    title->setFont(QFont(QStringLiteral("Arial"), 18, QFont::Bold));
    title->setStyleSheet(QStringLiteral("QLabel { color: %1; background-color: %2; border-radius: 8px; "
                                        "border: 1px solid #C0C5D0; font-size: 18pt; }")
                             .arg(theme("TEXT_COLOR"), theme("PANEL_COLOR")));
    header->addWidget(title);
    return header;
}

QGroupBox* TestStationPanel::_build_request_settings(QWidget* content) {
    auto* group = new QGroupBox(QStringLiteral("Request Settings"), content);
    group->setStyleSheet(QStringLiteral("QGroupBox { font-weight: bold; font-size: 13px; background-color: %1; "
                                        "border: 1px solid #C0C5D0; border-radius: 8px; }"
                                        "QLabel { background: transparent; }")
                             .arg(theme("PANEL_COLOR")));
    auto* grid = new QGridLayout(group);
    grid->setColumnMinimumWidth(0, 170);
    grid->setColumnStretch(1, 1);

    func_combo = new QComboBox(group);
    // The function code is stored as the item's data and read back with currentData, so the order
    // and the labels can change without affecting requests.
    func_combo->addItem(QStringLiteral("02 - Discrete Inputs (RO)"), 2);
    func_combo->addItem(QStringLiteral("01 - Coils (RW)"), 1);
    func_combo->addItem(QStringLiteral("04 - Input Registers (RO)"), 4);
    func_combo->addItem(QStringLiteral("03 - Holding Registers (RW)"), 3);
    addr_spin = new QSpinBox(group);
    addr_spin->setRange(1, 65536);
    addr_spin->setValue(1);
    len_spin = new QSpinBox(group);
    // 125 is the most registers one Modbus read may ask for. The same limit is applied to coils
    // and discrete inputs, although the protocol allows more of those.
    len_spin->setRange(1, 125);
    len_spin->setValue(10);
    data_type_label = new QLabel(QStringLiteral("Data Type:"), group);
    data_type_combo = new QComboBox(group);
    for (const auto& t : DataTypeConverter::display_types())
        data_type_combo->addItem(t.label, t.key);
    // Selects the entry whose key matches data_type, so the box and the field start out in
    // agreement.
    data_type_combo->setCurrentIndex(data_type_combo->findData(data_type));

    grid->addWidget(new QLabel(QStringLiteral("Function:"), group), 0, 0);
    grid->addWidget(func_combo, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Start address (1-based):"), group), 1, 0);
    grid->addWidget(addr_spin, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("Length:"), group), 2, 0);
    grid->addWidget(len_spin, 2, 1);
    grid->addWidget(data_type_label, 3, 0);
    grid->addWidget(data_type_combo, 3, 1);

    read_once_btn = new QPushButton(QStringLiteral("Read Once"), group);
    start_poll_btn = new QPushButton(QStringLiteral("Start Poll"), group);
    stop_poll_btn = new QPushButton(QStringLiteral("Stop Poll"), group);
    start_poll_btn->setFont(QFont(QStringLiteral("Arial"), 10, QFont::Bold));
    stop_poll_btn->setFont(QFont(QStringLiteral("Arial"), 10, QFont::Bold));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(read_once_btn);
    buttons->addWidget(start_poll_btn);
    buttons->addWidget(stop_poll_btn);
    buttons->addStretch(1);
    grid->addLayout(buttons, 4, 0, 1, 2);
    return group;
}

QTableWidget* TestStationPanel::_build_table(QWidget* content) {
    // Starts without rows; _rebuild_table_model creates them when a link is attached or a setting
    // changes.
    table = new QTableWidget(0, 3, content);
    table->setHorizontalHeaderLabels({QStringLiteral("Index"), QStringLiteral("Address"), QStringLiteral("Value")});
    table->verticalHeader()->setVisible(false);
    table->verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
    table->horizontalHeader()->resizeSection(0, 50);
    table->horizontalHeader()->resizeSection(1, 90);
    table->horizontalHeader()->setStretchLastSection(true);
    // Editing starts on a double click alone, which leaves the single click free for toggling
    // coils.
    table->setEditTriggers(QAbstractItemView::DoubleClicked);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setSelectionBehavior(QAbstractItemView::SelectItems);
    table->setStyleSheet(QStringLiteral("QTableWidget { background-color: #FFFFFF; color: %1; gridline-color: %2; }"
                                        "QTableWidget::item:selected { background-color: #FFFFFF; color: %1; "
                                        "border: 1px solid #000000; }")
                             .arg(theme("TEXT_COLOR"), GRID_COLOR));
    // Fixed at ten rows of 24 pixels, 240 in all, plus the header and a small margin. A longer
    // read scrolls inside the table and does not stretch the page.
    table->setFixedHeight(VISIBLE_ROWS * ROW_HEIGHT + table->horizontalHeader()->sizeHint().height() + 4);
    // The table is made the parent because setItemDelegateForColumn does not take ownership of the
    // delegate.
    value_delegate = new ValueDelegate(table);
    table->setItemDelegateForColumn(VALUE_COL, value_delegate);
    return table;
}

QVBoxLayout* TestStationPanel::_build_footer(QWidget* content) {
    auto* footer = new QVBoxLayout;
    footer->addStretch(1);
    auto* status_bar = new QFrame(content);
    status_bar->setStyleSheet(QStringLiteral("QFrame { background-color: %1; border-radius: 6px; }")
                                  .arg(theme("PANEL_COLOR")));
    auto* status_row = new QHBoxLayout(status_bar);
    status_label = new QLabel(status_bar);
    timing_label = new QLabel(QStringLiteral("Last: -- ms"), status_bar);
    for (QLabel* label : {status_label, timing_label}) {
        label->setFont(QFont(QStringLiteral("Arial"), 12, QFont::Bold));
        label->setFixedHeight(40);
        label->setAlignment(Qt::AlignCenter);
        status_row->addWidget(label);
    }
    timing_label->setStyleSheet(pill_style(theme("PANEL_COLOR"), theme("ACCENT_COLOR"), GRID_COLOR));
    status_row->addStretch(1);
    footer->addWidget(status_bar);
    force_coils_btn = new QPushButton(QStringLiteral("Force Multiple Coils"), content);
    force_coils_btn->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    force_coils_btn->setMinimumHeight(46);
    footer->addWidget(force_coils_btn);
    return footer;
}

void TestStationPanel::_connect_controls() {
    connect(func_combo, &QComboBox::currentIndexChanged, this, &TestStationPanel::_on_settings_changed);
    connect(addr_spin, &QSpinBox::valueChanged, this, &TestStationPanel::_on_settings_changed);
    connect(len_spin, &QSpinBox::valueChanged, this, &TestStationPanel::_on_settings_changed);
    connect(data_type_combo, &QComboBox::currentIndexChanged, this, &TestStationPanel::_on_data_type_changed);
    connect(read_once_btn, &QPushButton::clicked, this, &TestStationPanel::_read_once);
    connect(start_poll_btn, &QPushButton::clicked, this, &TestStationPanel::_start_poll);
    connect(stop_poll_btn, &QPushButton::clicked, this, &TestStationPanel::_stop_poll);
    connect(force_coils_btn, &QPushButton::clicked, this, &TestStationPanel::_open_force_coils_dialog);
    connect(table, &QTableWidget::itemChanged, this, &TestStationPanel::_on_item_changed);
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TestStationPanel::_on_selection_changed);
    // Activation, such as pressing Enter, goes the same way as a click. Clicks outside the value
    // column are dropped here; _toggle_coil_row itself turns away functions other than 1.
    const auto toggle_value_cell = [this](int row, int column) {
        if (column == VALUE_COL)
            _toggle_coil_row(row);
    };
    connect(table, &QTableWidget::cellClicked, this, toggle_value_cell);
    connect(table, &QTableWidget::cellActivated, this, toggle_value_cell);
    connect(value_delegate, &ValueDelegate::editing_started, this, [this](int row) { _editing_row = row; });
    // The mark is cleared by its own row alone. If an editor opens on row 4 before the one on row
    // 2 is destroyed, the late signal for row 2 leaves the mark at 4.
    connect(value_delegate, &ValueDelegate::editing_finished, this, [this](int row) {
        if (_editing_row == row)
            _editing_row.reset();
    });
}

// A result of 1 sends an edit through the single-register write; a larger one makes
// _on_item_changed encode the text into several words.
int TestStationPanel::_get_reg_count_needed() const { return DataTypeConverter::registers_needed(data_type); }

// --- worker pair ---

void TestStationPanel::_ensure_worker() {
    if (_pair.usable())
        return;
    // A pair that is missing, stopped or asked to quit is never reused.
    _pair.rebuild(QStringLiteral("test-station"));
    // These connections are made right after a rebuild and at no other time. Repeating them on a
    // pair still in use would deliver each request and each result twice.
    _pair.connect_request(this, &TestStationPanel::_sig_poll, &TestStationWorker::poll);
    _pair.connect_request(this, &TestStationPanel::_sig_read_once, &TestStationWorker::read_once);
    _pair.connect_request(this, &TestStationPanel::_sig_write_reg, &TestStationWorker::write_single_register);
    _pair.connect_request(this, &TestStationPanel::_sig_write_regs, &TestStationWorker::write_multiple_registers);
    _pair.connect_request(this, &TestStationPanel::_sig_write_coil, &TestStationWorker::write_single_coil);
    _pair.connect_request(this, &TestStationPanel::_sig_write_coils, &TestStationWorker::write_multiple_coils);
    _pair.connect_request(this, &TestStationPanel::_sig_reset, &TestStationWorker::reset);
    _pair.connect_result(&TestStationWorker::data_ready, this, &TestStationPanel::_apply_data);
    _pair.connect_result(&TestStationWorker::comm_error, this, &TestStationPanel::_on_comm_error);
    _pair.connect_result(&TestStationWorker::timing_ready, this, &TestStationPanel::_on_timing);
    _pair.connect_result(&TestStationWorker::write_success, this, &TestStationPanel::_on_write_success);
}

void TestStationPanel::_configure_worker() {
    // Uses the worker without a check, so the caller makes sure there is one: _take_link through
    // _ensure_worker, _on_settings_changed by asking the pair.
    _pair.worker()->configure(client, unit_id, func_code, address, length);
}

void TestStationPanel::shutdown_worker_fast(int wait_ms) {
    // The timer stops first, so no new poll is sent to a pair that is shutting down.
    timer->stop();
    _pair.shutdown(wait_ms);
}

void TestStationPanel::clear_client_for_retry() {
    // Leaves the polling marks as they are, so that attach_client can resume polling with the next
    // client. Until then _request_poll ignores the timer because connected is false.
    client.reset();
    connected = false;
}

// --- protocol ---

void TestStationPanel::_take_link(ModbusClientPtr new_client, int new_unit_id, int poll_ms) {
    // The part shared by attach_client and refresh. It forgets faults and unfinished writes of the
    // former link but leaves the polling marks to the caller, as the two treat them differently.
    client = std::move(new_client);
    unit_id = new_unit_id;
    connected = true;
    _comm_down = false;
    _write_in_progress = false;
    _consecutive_errors = 0;
    _refresh_once_after_reg_write = false;
    // A shorter interval is raised to MIN_POLL_MS, whatever the caller passes.
    _poll_ms = std::max(MIN_POLL_MS, poll_ms);
    // The worker always addresses the device the panel shows: a missing, stopped or quitting
    // pair is built again, and the one in use gets the new client and unit id.
    _ensure_worker();
    // Comes after _ensure_worker, because on a new pair the signal has no receiver until the
    // connections are made.
    emit _sig_reset();
    _configure_worker();
}

void TestStationPanel::attach_client(ModbusClientPtr new_client, int new_unit_id, const QString&, int poll_ms) {
    _take_link(std::move(new_client), new_unit_id, poll_ms);
    _single_read_pending = false;
    // The table is emptied to "--", so values read over the former link are not taken for those of
    // the new one.
    _rebuild_table_model();
    _set_status_online();

    // Polling resumes if it was on, or if a fault had switched it off. The earlier state is then
    // cleared, so it counts for one attach alone. A user who had not been polling gets an online
    // panel that waits for Read Once or Start Poll.
    if (_polling_enabled || _polling_was_enabled_before_fault) {
        timer->start(_poll_ms);
        _set_poll_buttons(true);
        _polling_enabled = true;
    } else {
        _set_poll_buttons(false);
    }
    _polling_was_enabled_before_fault = false;
}

void TestStationPanel::detach_client() {
    connected = false;
    _comm_down = false;
    _write_in_progress = false;
    _consecutive_errors = 0;
    _polling_enabled = false;
    _single_read_pending = false;
    _refresh_once_after_reg_write = false;
    // Dropping the client is also what makes late answers harmless: the four result slots return
    // at once when there is none.
    client.reset();
    timer->stop();
    _set_poll_buttons(false);
    _set_status_offline();
    _set_all_values(QStringLiteral("--"));
}

bool TestStationPanel::refresh(ModbusClientPtr new_client, int new_unit_id, const QString&, int poll_ms) {
    // With no new client the present one is kept and merely configured again; with neither there
    // is nothing to talk to, and false tells the caller so.
    if (!new_client && !client)
        return false;
    _take_link(new_client ? std::move(new_client) : client, new_unit_id, poll_ms);
    _polling_enabled = _polling_enabled || _polling_was_enabled_before_fault;
    _polling_was_enabled_before_fault = false;
    timer->stop();
    // The timer runs even when polling is off; _request_poll drops those ticks. Neither the table
    // nor the status is touched here, so the old values stay until the next answer arrives.
    timer->start(_poll_ms);
    if (_polling_enabled)
        _set_poll_buttons(true);
    return true;
}

void TestStationPanel::closeEvent(QCloseEvent* event) {
    // The worker is shut down, with a wait of 500 ms, before the panel's link is cleared. A later
    // attach_client builds a new pair.
    shutdown_worker_fast(500);
    detach_client();
    ModulePanel::closeEvent(event);
}

// --- settings ---

void TestStationPanel::_show_data_type_row() {
    // Coils and discrete inputs are single bits, so a data type has no meaning for them.
    const bool registers = func_code == 3 || func_code == 4;
    data_type_label->setVisible(registers);
    data_type_combo->setVisible(registers);
}

void TestStationPanel::_on_settings_changed() {
    // Choosing another function makes the coil question due again; moving the address or changing
    // the length within function 1 does not.
    const int new_func = func_combo->currentData().toInt();
    if (new_func != func_code)
        _coil_write_warned_for_func = false;
    func_code = new_func;
    address = addr_spin->value();
    length = len_spin->value();
    _show_data_type_row();
    // Changing the request is the user's way of trying again.
    if (_comm_down) {
        _comm_down = false;
        _consecutive_errors = 0;
        connected = true;
        emit comm_ok();
    }
    if (_pair.exists() && client)
        _configure_worker();
    // The rows depend on function, address and length, so they are rebuilt after the worker has
    // the new request; old values do not remain beside new addresses.
    _rebuild_table_model();
}

void TestStationPanel::_on_data_type_changed() {
    // The worker needs no new settings, because it delivers plain register values and the type
    // matters first in _apply_data. The cells show "--" until the next read.
    data_type = data_type_combo->currentData().toString();
    _rebuild_table_model();
}

void TestStationPanel::_rebuild_table_model() {
    // Blocks the table's itemChanged, which filling the cells would otherwise raise for each item.
    const QSignalBlocker block(table);
    table->clearSelection();
    _bold_rows.clear();
    // Going through zero rows deletes the old items along with their bold font, colours and flags;
    // setting the new count alone would keep those of the rows that remain.
    table->setRowCount(0);
    table->setRowCount(length);
    const QColor text_color(theme("TEXT_COLOR"));
    const Qt::ItemFlags fixed = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    _last_values.clear();
    for (int i = 0; i < length; ++i) {
        auto* index_item = new QTableWidgetItem(QString::number(i));
        index_item->setFlags(fixed);
        index_item->setBackground(QColor(INDEX_BG));
        index_item->setForeground(text_color);
        // The address shown is the start plus the row: with start 100, row 3 stands for 103. The
        // write methods compute their target the same way.
        auto* addr_item = new QTableWidgetItem(DataTypeConverter::address_text(func_code, address + i));
        addr_item->setFlags(fixed);
        addr_item->setForeground(text_color);
        auto* value_item = new QTableWidgetItem;
        // Holding registers alone can be typed into. Coils are writable too, but by clicking, so
        // their cells stay fixed.
        value_item->setFlags(func_code == 3 ? fixed | Qt::ItemIsEditable : fixed);
        table->setItem(i, 0, index_item);
        table->setItem(i, 1, addr_item);
        table->setItem(i, VALUE_COL, value_item);
        _set_value_cell(i, QStringLiteral("--"), false);
    }
}

// The caller blocks the table's signals first, since setting text or colours raises itemChanged.
// The text is also remembered as the last one shown, which _restore_cell puts back after a refused
// edit.
void TestStationPanel::_set_value_cell(int row, const QString& text, bool highlighted) {
    QTableWidgetItem* item = table->item(row, VALUE_COL);
    if (!item)
        return;
    item->setText(text);
    item->setBackground(QColor(highlighted ? ON_CELL_BG : WHITE));
    item->setForeground(QColor(highlighted ? WHITE : theme("TEXT_COLOR")));
    _last_values[row] = text;
}

void TestStationPanel::_set_all_values(const QString& text) {
    const QSignalBlocker block(table);
    for (int r = 0; r < table->rowCount(); ++r)
        _set_value_cell(r, text, false);
}

void TestStationPanel::_on_selection_changed() {
    QSet<int> rows;
    for (const QModelIndex& index : table->selectionModel()->selectedIndexes())
        rows.insert(index.row());
    const QSignalBlocker block(table);
    // Visits the rows that were bold and those selected now. Moving from row 2 to row 5 handles
    // both: 2 loses the bold font and 5 gains it. The signals are blocked because a font change
    // counts as an item change.
    for (int r : _bold_rows + rows) {
        if (QTableWidgetItem* item = table->item(r, VALUE_COL)) {
            QFont font = item->font();
            font.setBold(rows.contains(r));
            item->setFont(font);
        }
    }
    _bold_rows = rows;
}

// --- reading ---

void TestStationPanel::_start_poll() {
    if (!connected || _comm_down)
        return;
    // The first poll goes out after one full interval, not at once. While the link is down nothing
    // starts; a changed setting, a successful single read or a new link ends that state.
    _polling_enabled = true;
    timer->start(std::max(MIN_POLL_MS, _poll_ms));
    _set_poll_buttons(true);
}

void TestStationPanel::_request_poll() {
    // These checks come before the claim. A claim taken and then not followed by the signal would
    // have no poll() to give it back.
    if (!_polling_enabled || !connected || _comm_down || !_pair.exists())
        return;
    // However slow the device, at most one timer poll is queued or under way.
    if (!_pair.worker()->poll_request.try_claim())
        return;
    emit _sig_poll();
}

void TestStationPanel::_read_once() {
    if (!client || !_pair.exists())
        return;
    // Marks the read as wanted, so that _on_comm_error counts its failure even with polling off.
    // The connected flag is not required, which lets a single read try a link that is marked down.
    _single_read_pending = true;
    emit _sig_read_once();
}

void TestStationPanel::_stop_poll() {
    _polling_enabled = false;
    timer->stop();
    _set_all_values(QStringLiteral("-"));
    _set_poll_buttons(false);
}

void TestStationPanel::_apply_data(const QList<int>& values) {
    // A late answer to a panel without a client belongs to a link that is gone.
    if (!client)
        return;
    _single_read_pending = false;
    // A good answer ends the fault by itself. Polling is not switched on again here;
    // _polling_enabled stays as the fault left it.
    if (_comm_down) {
        _comm_down = false;
        _consecutive_errors = 0;
        connected = true;
        emit comm_ok();
    }
    _set_status_online();

    // The answer may have been asked for under another length, so the loop keeps to rows that
    // exist now, and cells without a value show "--".
    const int rows = std::min(length, table->rowCount());
    const bool bits = func_code == 1 || func_code == 2;
    const QStringList register_texts =
        bits ? QStringList()
             : DataTypeConverter::register_row_texts(values, rows, data_type,
                                                     DataTypeConverter::ErrorStyle::test_station);
    const QSignalBlocker block(table);
    for (int r = 0; r < rows; ++r) {
        // The row being edited is left alone; otherwise a poll would change the cell beneath the
        // user's typing.
        if (_editing_row == r)
            continue;
        if (bits) {
            const QString text = r < values.size() ? on_off(values[r] != 0) : QStringLiteral("--");
            _set_value_cell(r, text, text == QLatin1String("ON"));
        } else {
            _set_value_cell(r, register_texts.value(r, QStringLiteral("--")), false);
        }
    }
    emit io_updated();
}

void TestStationPanel::_on_timing(double ms) {
    if (!client)
        return;
    timing_label->setText(QStringLiteral("Last: %1 ms").arg(ms_text(ms)));
}

void TestStationPanel::_on_comm_error(const QString& msg) {
    if (!client)
        return;
    // With no poll, single read or write outstanding, the error belongs to something the user has
    // already ended, such as a poll answered after Stop Poll. It is dropped and the count starts
    // afresh.
    if (!_polling_enabled && !_single_read_pending && !_write_in_progress) {
            _consecutive_errors = 0;
        return;
    }
    _single_read_pending = false;
    _refresh_once_after_reg_write = false;
    // Failures below the threshold pass without notice: with a threshold of 3, the first two
    // return here and the third takes the link down.
    ++_consecutive_errors;
    if (_consecutive_errors < _error_threshold)
        return;

    // From here the link counts as down: the pending write is given up, so a later one is not
    // refused as busy, and _request_poll ignores the timer.
    _write_in_progress = false;
    _comm_down = true;
    connected = false;
    // A second failure while down must not forget that the user was polling.
    _polling_was_enabled_before_fault = _polling_was_enabled_before_fault || _polling_enabled;
    // Cleared after its value has been kept on the line above; the other way round, attach_client
    // and refresh would find nothing to resume.
    _polling_enabled = false;
    _set_status_failed();

    // The banner appears when the panel sits inside a host that offers one; comm_lost goes out
    // either way.
    if (auto* host = nearest_ancestor<CommBannerHost>(this))
        host->_show_comm_banner(QStringLiteral("MODBUS message TIME-OUT"), msg.isEmpty() ? DEFAULT_BANNER_TEXT : msg,
                                QStringLiteral("error"));
    emit comm_lost(msg);
}

// --- writing ---

bool TestStationPanel::_refuse_when_busy() {
    // True means the caller must give up, and the user has then already been told. The mark falls
    // on a successful write, on a fault, or with a new or dropped link.
    if (!_write_in_progress)
        return false;
    MessageBoxService::warning(this, QStringLiteral("Busy"), QStringLiteral("Another write is in progress. Please wait."));
    return true;
}

void TestStationPanel::_send_write_marks() {
    // With polling off nothing else would show the written state.
    _refresh_once_after_reg_write = !_polling_enabled;
    // Set before the write signal is emitted, so that the result, success or error, finds the mark
    // in place.
    _write_in_progress = true;
}

void TestStationPanel::_on_write_success(const QString&) {
    if (!client)
        return;
    _write_in_progress = false;
    _consecutive_errors = 0;
    // The mark is cleared before the read is sent, so one write leads to one read back. With
    // polling on it was not set, and the next poll shows the value.
    if (_refresh_once_after_reg_write) {
        _refresh_once_after_reg_write = false;
        _read_once();
    }
}

void TestStationPanel::_restore_cell(QTableWidgetItem* item) {
    // Without the block, putting the old text back would raise itemChanged again and be taken for
    // another edit. "0" serves when no text was recorded for the row.
    const QSignalBlocker block(table);
    item->setText(_last_values.value(item->row(), QStringLiteral("0")));
}

void TestStationPanel::_on_item_changed(QTableWidgetItem* item) {
    if (item->column() != VALUE_COL)
        return;
    // An open editor is what tells a typed value from any other change to the cell.
    if (!_can_write() || !_editing_row)
        return;
    if (_refuse_when_busy()) {
        _restore_cell(item);
        return;
    }
    if (func_code != 3)
        return;
    const int reg = address + item->row();
    const QString text = item->text().trimmed();
    // Used by both write paths below. No is the default button, so pressing Enter by reflex does
    // not write.
    const auto confirm = [this, reg](const QString& shown) {
        return MessageBoxService::question(this, QStringLiteral("Confirm write"),
                                           QStringLiteral("Write value %1 to holding register %2?").arg(shown).arg(reg),
                                           QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
    };
    // One register per value: the text is parsed as a number, whose readable form is shown in the
    // question while its register word is sent. Text that does not parse puts the old value back
    // without a message.
    if (_get_reg_count_needed() == 1) {
        const auto value = DataTypeConverter::parse_single_register(text);
        if (!value) {
            _restore_cell(item);
            return;
        }
        if (!confirm(QString::number(value->value))) {
            _restore_cell(item);
            return;
        }
        _send_write_marks();
        emit _sig_write_reg(reg, value->word);
        return;
    }
    const auto words = DataTypeConverter::encode_multi_registers(text, data_type);
    if (!words) {
        _restore_cell(item);
        return;
    }
    if (!confirm(text)) {
        _restore_cell(item);
        return;
    }
    // The words go to consecutive registers from this row on: with start 100, an edit in row 4
    // under a two-register type writes 104 and 105.
    _send_write_marks();
    emit _sig_write_regs(reg, *words);
}

void TestStationPanel::_toggle_coil_row(int row) {
    if (func_code != 1 || !_can_write())
        return;
    QTableWidgetItem* item = table->item(row, VALUE_COL);
    if (!item)
        return;
    if (_refuse_when_busy())
        return;
    // The new state is the opposite of what the cell shows, not of a fresh reading. Text other
    // than ON, 1 or TRUE counts as off, so a click on "--" asks for ON.
    const QString current = item->text().trimmed().toUpper();
    const bool new_state = !(current == QLatin1String("ON") || current == QLatin1String("1") ||
                             current == QLatin1String("TRUE"));
    const int coil = address + row;
    if (!_coil_write_warned_for_func) {
        const auto answer = MessageBoxService::question(
            this, QStringLiteral("Confirm write"),
            QStringLiteral("Write value %1 to coil %2?\nThis warrning won't appear again").arg(on_off(new_state)).arg(coil),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        // Declining leaves the question due for the next click; accepting silences it until the
        // function is changed.
        if (answer != QMessageBox::Yes)
            return;
        _coil_write_warned_for_func = true;
    }
    _send_write_marks();
    // The cell keeps its old text here. The new state appears once the device has been read again,
    // through polling or the read after the write.
    emit _sig_write_coil(coil, new_state);
}

void TestStationPanel::_open_force_coils_dialog() {
    if (!_can_write()) {
        MessageBoxService::warning(this, QStringLiteral("Offline"), QStringLiteral("Device is not connected."));
        return;
    }
    if (_refuse_when_busy())
        return;
    // Starts from the address and length on the panel, but what is chosen in the dialog does not
    // flow back to them.
    ForceCoilDialog dialog(this, addr_spin->value(), len_spin->value());
    if (dialog.exec() != QDialog::Accepted)
        return;
    const ForceCoilDialog::Values v = dialog.get_values();
    _send_write_marks();
    // The list holds one state repeated: a count of 8 with ON gives eight true values. No further
    // question is asked, as the dialog's OK is the confirmation.
    emit _sig_write_coils(v.address, QList<bool>(v.count, v.on));
}

// --- looks ---

void TestStationPanel::_set_poll_buttons(bool polling) {
    const QString plain = poll_button_style(theme("PANEL_COLOR"), theme("TEXT_COLOR"), GRID_COLOR, false);
    start_poll_btn->setStyleSheet(
        polling ? plain : poll_button_style(theme("ONLINE_COLOR"), WHITE, QStringLiteral("#1E7E34"), true));
    stop_poll_btn->setStyleSheet(
        polling ? poll_button_style(QStringLiteral("#DC3545"), WHITE, QStringLiteral("#C82333"), true) : plain);
}

void TestStationPanel::_set_status_offline() {
    status_label->setText(QStringLiteral("OFFLINE"));
    status_label->setStyleSheet(pill_style(theme("PANEL_COLOR"), QStringLiteral("#6C757D"), GRID_COLOR));
}

void TestStationPanel::_set_status_online() {
    // Shows the unit id in use, so it runs after _take_link has stored the new one.
    status_label->setText(QStringLiteral("ONLINE (DEVICE %1)").arg(unit_id));
    status_label->setStyleSheet(pill_style(theme("ONLINE_COLOR"), WHITE, QStringLiteral("#1E7E34")));
}

// Stays until the next good answer, attach or detach sets another status.
void TestStationPanel::_set_status_failed() {
    status_label->setText(QStringLiteral("TIME-OUT"));
    status_label->setStyleSheet(pill_style(QStringLiteral("#DC3545"), WHITE, QStringLiteral("#C82333")));
}
