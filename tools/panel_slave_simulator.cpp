/*
 * Runs a Modbus server on a thread of its own and shows and edits the bits and words it serves.
 * Values live in a SimDatastore used by both the panel and the ServerWorker; a timer copies the
 * visible part into SimTableModel, and a double click writes one value back. Worker notices reach
 * the window through queued connections, each tied to the number of its run. A run goes from
 * starting to running and ends in _finish_server_thread, after a stop, an error or a close. View
 * settings are kept per function code and saved when they change.
 */
#include "tools/panel_slave_simulator.h"

#include "panels/common/framework/message_boxes.h"
#include "panels/common/framework/theme.h"
#include "panels/common/framework/worker_pair.h"
#include "tools/data_type_converter.h"
#include "tools/panel_test_station.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFont>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHostInfo>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkInterface>
#include <QPalette>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QSpinBox>
#include <QStyle>
#include <QTableView>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

namespace {

QString theme(const char* name) { return THEME.text(QString::fromLatin1(name)); }

const QString WHITE = QStringLiteral("#FFFFFF");
const QString CONNECT_TEXT = QStringLiteral("CONNECT / DISCONNECT…");

// Coils and discrete inputs share one size, the two register tables another. The result caps both
// the start and the length spin box.
int table_size(int fc) { return fc == FC_COIL || fc == FC_DI ? NUM_REGS_BIT : NUM_REGS_REG; }

// The clamp keeps the index inside the four rows: code 0 takes the row of FC01 and code 9 that of
// FC04.
const FcColors& fc_colors(int fc) { return FC_COLORS[std::clamp(fc, 1, 4) - 1]; }

QString status_style(const QString& bg, const QString& fg, const QString& border) {
    return QStringLiteral("QLabel { background-color: %1; color: %2; border: 1px solid %3; border-radius: 6px; "
                          "padding: 8px; font-weight: bold; font-size: 11pt; }")
        .arg(bg, fg, border);
}

QString offline_style() { return status_style(theme("PANEL_COLOR"), theme("TEXT_COLOR"), QStringLiteral("#C5CAD3")); }
QString online_style() {
    return status_style(QStringLiteral("#D1E7DD"), QStringLiteral("#0F5132"), QStringLiteral("#A3CFBB"));
}
QString error_style() {
    return status_style(QStringLiteral("#F8D7DA"), QStringLiteral("#842029"), QStringLiteral("#F1AEB5"));
}

}  // namespace

// A row's place is its function code less one, which fc_colors and the tab builder rely on; a row
// moved here would give a tab another table's name and colours.
const std::array<FcColors, 4> FC_COLORS{{
    {"FC01  Coils", "#0F766E", "#0D9488", "#0C6560"},
    {"FC02  Discrete Inputs", "#1D4ED8", "#2563EB", "#1E40AF"},
    {"FC03  Holding Regs", "#B45309", "#D97706", "#92400E"},
    {"FC04  Input Regs", "#6D28D9", "#7C3AED", "#5B21B6"},
}};

void apply_palette(QApplication& app) {
    apply_soft_light_palette(app);
    // The simulator shows no links and keeps the style's own link colour.
    QPalette pal = app.palette();
    const QPalette standard = app.style()->standardPalette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        pal.setColor(group, QPalette::Link, standard.color(group, QPalette::Link));
    // pal began as a copy of the palette in force, so setting it back changes the link colour
    // alone.
    app.setPalette(pal);
}

// ---------------------------------------------------------------------------------------
// Table model

void SimTableModel::rebuild(int fc, int start, int length) {
    // The reset tells the view that the row count may have changed, and the view drops its
    // selection with it. Each row starts as "--" and off until the next set_values.
    beginResetModel();
    _fc = fc;
    _start = start;
    _texts = QStringList(length, QStringLiteral("--"));
    _on = QList<bool>(length, false);
    endResetModel();
}

// Fills the rows made by rebuild and leaves their number alone: a short list leaves the rest at
// "--" and off, and surplus entries are ignored. With 10 rows and 8 texts, rows 8 and 9 show "--".
void SimTableModel::set_values(const QStringList& texts, const QList<bool>& on) {
    for (qsizetype r = 0; r < _texts.size(); ++r) {
        _texts[r] = texts.value(r, QStringLiteral("--"));
        _on[r] = on.value(r, false);
    }
    // Just the Value column is announced, since Index and Address depend on what rebuild sets.
    // With no rows there is no last cell to name.
    if (!_texts.isEmpty())
        emit dataChanged(index(0, 2), index(int(_texts.size()) - 1, 2));
}

// A valid parent is a cell of this flat table, and cells have no children, so the count there is
// 0.
int SimTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(_texts.size()); }

int SimTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 3; }

QVariant SimTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= _texts.size())
        return {};
    const int row = index.row();
    const int col = index.column();
    // The coloured background, white text and bold face hang on this one flag, so they stay in the
    // Value column. _on has as many entries as _texts, so the row check above covers both.
    const bool on = col == 2 && _on[row];
    switch (role) {
    case Qt::DisplayRole:
        if (col == 0)
            return QString::number(row);
        // _start is 1-based, so the first row shows it unchanged: under FC03 with _start 5, row 2
        // is address 7 and reads 40007.
        if (col == 1)
            return DataTypeConverter::address_text(_fc, _start + row);
        return _texts[row];
    case Qt::BackgroundRole:
        if (col == 0)
            return QColor(QStringLiteral("#F0F0F0"));
        return QColor(on ? QString::fromLatin1(fc_colors(_fc).bg) : WHITE);
    case Qt::ForegroundRole:
        return QColor(on ? WHITE : theme("TEXT_COLOR"));
    case Qt::FontRole:
        if (col == 2)
            return QFont(QStringLiteral("Arial"), 10, on ? QFont::Bold : QFont::Normal);
        // An empty QVariant leaves the choice to the view's defaults.
        return {};
    case Qt::TextAlignmentRole:
        if (col == 2)
            return int(Qt::AlignLeft | Qt::AlignVCenter);
        return {};
    default:
        return {};
    }
}

QVariant SimTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    static const QStringList headers{QStringLiteral("Index"), QStringLiteral("Address"), QStringLiteral("Value")};
    return headers.value(section);
}

Qt::ItemFlags SimTableModel::flags(const QModelIndex&) const { return Qt::ItemIsEnabled | Qt::ItemIsSelectable; }

// ---------------------------------------------------------------------------------------
// Edit dialog

EditValueDialog::EditValueDialog(QWidget* parent, int fc, int address, int current_value)
    : QDialog(parent), _fc(fc) {
    setModal(true);
    static const char* const names[] = {"Coil", "Discrete Input", "Holding Register", "Input Register"};
    // address is the 0-based index in the datastore, while the title shows the 1-based number:
    // index 0 reads as address 1.
    setWindowTitle(QStringLiteral("Edit %1 @ address %2")
                       .arg(QString::fromLatin1(names[std::clamp(fc, 1, 4) - 1]))
                       .arg(address + 1));
    auto* form = new QFormLayout;
    // Bit tables get two radio buttons, register tables a text field. get_value tells the two
    // forms apart by whether value_edit is set, so that field must be created in the register
    // branch alone.
    if (fc == FC_COIL || fc == FC_DI) {
        const OnOffChoice choice = add_on_off_row(this, form, QStringLiteral("ON  (True / 1)"),
                                                  QStringLiteral("OFF (False / 0)"), current_value != 0);
        on_radio = choice.on;
        off_radio = choice.off;
    } else {
        value_edit = new QLineEdit(QString::number(current_value), this);
        value_edit->selectAll();
        form->addRow(QStringLiteral("Value (0–65535):"), value_edit);
    }
    finish_ok_cancel_dialog(this, form);
}

// Yields a value the table can hold whatever was typed: 70000 becomes 65535, -5 becomes 0, 0x10
// gives 16, and text that is no integer literal gives 0. A bit dialog returns 1 or 0.
int EditValueDialog::get_value() const {
    if (!value_edit)
        return on_radio->isChecked() ? 1 : 0;
    const std::optional<qint64> v = DataTypeConverter::parse_int_literal(value_edit->text());
    return v ? int(std::clamp<qint64>(*v, 0, 65535)) : 0;
}

// ---------------------------------------------------------------------------------------
// Panel

QString SlaveSimulatorPanel::_btn_blue() {
    return QStringLiteral("QPushButton { background-color: %1; color: #FFFFFF; font-weight: bold; font-size: 11pt; "
                          "border-radius: 7px; border: 1px solid #00408A; padding: 6px 16px; }"
                          "QPushButton:hover { background-color: #0069D9; }"
                          "QPushButton:pressed { background-color: #004494; }"
                          "QPushButton:disabled { background-color: #8AADDB; border: 1px solid #6696C8; }")
        .arg(theme("ACCENT_COLOR"));
}

QString SlaveSimulatorPanel::_btn_red() {
    return QStringLiteral("QPushButton { background-color: %1; color: #FFFFFF; font-weight: bold; font-size: 11pt; "
                          "border-radius: 7px; border: 1px solid #B02A37; padding: 6px 16px; }"
                          "QPushButton:hover { background-color: #C82333; }"
                          "QPushButton:pressed { background-color: #A71D2A; }")
               .arg(theme("ERROR_COLOR")) +
           disabled_button_rule();
}

QString SlaveSimulatorPanel::_fc_tab_active(int fc) {
    const FcColors& c = fc_colors(fc);
    // The arg call covers this literal alone; the disabled rule is appended afterwards, so a
    // percent sign in it would not be taken for a place to fill.
    return QStringLiteral("QPushButton { background-color: %1; color: #FFFFFF; font-weight: bold; font-size: 10pt; "
                          "border-radius: 7px; border: 1px solid %2; padding: 7px 14px; }"
                          "QPushButton:hover { background-color: %3; }"
                          "QPushButton:pressed { background-color: %1; }")
               .arg(QString::fromLatin1(c.bg), QString::fromLatin1(c.border), QString::fromLatin1(c.hover)) +
           disabled_button_rule();
}

QString SlaveSimulatorPanel::_fc_tab_inactive() {
    return QStringLiteral("QPushButton { background-color: #FFFFFF; color: %1; font-weight: bold; font-size: 10pt; "
                          "border-radius: 6px; border: 1px solid %2; padding: 7px 14px; }"
                          "QPushButton:hover { background-color: %3; color: %1; border: 1px solid #AAB2BC; }"
                          "QPushButton:pressed { background-color: #C8CDD6; }")
               .arg(theme("TEXT_COLOR"), theme("BORDER_COLOR"), theme("INPUT_COLOR")) +
           disabled_button_rule();
}

SlaveSimulatorPanel::SlaveSimulatorPanel(QWidget* parent)
    : QWidget(parent), datastore(std::make_shared<SimDatastore>()) {
    QByteArray prefs_text;
    const QJsonObject prefs = _load_sim_prefs(&prefs_text);
    // _conn holds the connection settings as stored and goes back to the file with each save;
    // _dialog_conn is the checked copy that fills the dialog. A change of view before the first
    // connect therefore writes the stored settings back, not the checked ones.
    _conn = stored_sim_conn(prefs);
    _dialog_conn = checked_sim_conn(_conn);
    _fc_settings = fc_settings_from_prefs(prefs, prefs_text);
    // Must precede _build_ui, which sets the spin boxes and the type list from the view_ fields.
    // The model made there is in turn needed by _rebuild_table_model.
    _take_view_settings();

    _build_ui();
    _rebuild_table_model();

    auto* f2 = new QShortcut(QKeySequence(Qt::Key_F2), this);
    connect(f2, &QShortcut::activated, this, &SlaveSimulatorPanel::_on_connect_clicked);

    _status_timer = new QTimer(this);
    _status_timer->setInterval(REFRESH_MS);
    connect(_status_timer, &QTimer::timeout, this, &SlaveSimulatorPanel::_update_client_status);
    _count_timer = new QTimer(this);
    _count_timer->setSingleShot(true);
    _count_timer->setTimerType(Qt::PreciseTimer);
    _count_timer->setInterval(COUNT_SHOW_MS);
    connect(_count_timer, &QTimer::timeout, this, &SlaveSimulatorPanel::_show_read_count);
    _display_timer = new QTimer(this);
    _display_timer->setInterval(REFRESH_MS);
    connect(_display_timer, &QTimer::timeout, this, &SlaveSimulatorPanel::_refresh_table);
    // Runs until shut_down, with or without a server, so the table can be viewed and edited
    // offline and a client's writes show up after about one REFRESH_MS.
    _display_timer->start();
}

// After a close event this is a second shut_down, which finds the thread and worker pointers
// already null. The timers are children of the panel and still exist at this point.
SlaveSimulatorPanel::~SlaveSimulatorPanel() { shut_down(); }

void SlaveSimulatorPanel::_build_ui() {
    auto* main = new QVBoxLayout(this);
    main->setSpacing(6);
    main->setContentsMargins(10, 10, 10, 8);
    main->addLayout(_build_title_row());
    main->addWidget(_build_view_settings());
    main->addWidget(_build_table(), 1);
    main->addLayout(_build_footer());
    // Wired once the table and its model exist, because the handlers rebuild the model. Coming
    // this late, it also keeps the initial setValue calls from triggering a save.
    _connect_view_controls();
    _style_tabs();
    _show_data_type_row();
}

QHBoxLayout* SlaveSimulatorPanel::_build_title_row() {
    auto* title_row = new QHBoxLayout;
    title_row->setContentsMargins(0, 0, 0, 0);
    title_row->setSpacing(10);
    connect_btn = new QPushButton(CONNECT_TEXT, this);
    connect_btn->setFont(QFont(QStringLiteral("Arial"), 11, QFont::Bold));
    connect_btn->setFixedHeight(45);
    _set_button(CONNECT_TEXT, 260, _btn_blue(), true);
    connect(connect_btn, &QPushButton::clicked, this, &SlaveSimulatorPanel::_on_connect_clicked);
    auto* title = new QLabel(QStringLiteral("MODBUS SERVER (SLAVE) SIMULATOR"), this);
    title->setFont(QFont(QStringLiteral("Arial"), 18, QFont::Bold));
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(QStringLiteral("QLabel { color: %1; background-color: %2; padding: 12px; border-radius: 8px; "
                                        "border: 1px solid #C0C5D0; font-size: 18pt; }")
                             .arg(theme("TEXT_COLOR"), theme("PANEL_COLOR")));
    title_row->addWidget(connect_btn);
    title_row->addWidget(title, 1);
    return title_row;
}

QGroupBox* SlaveSimulatorPanel::_build_view_settings() {
    auto* group = new QGroupBox(QStringLiteral("Register View Settings"), this);
    group->setStyleSheet(QStringLiteral(
        "QGroupBox { font-weight: bold; font-size: 13px; color: %1; border: 1px solid #C0C5D0; border-radius: 8px; "
        "margin: 2px; padding-top: 8px; background-color: %2; }"
        "QGroupBox::title { subcontrol-origin: margin; left: 10px; padding: 0px 4px; }"
        "QLabel { background: transparent; }")
                             .arg(theme("TEXT_COLOR"), theme("PANEL_COLOR")));
    auto* group_layout = new QVBoxLayout(group);
    group_layout->setContentsMargins(10, 10, 10, 10);
    group_layout->setSpacing(8);
    group_layout->addLayout(_build_table_tabs(group));
    group_layout->addLayout(_build_view_controls(group));
    return group;
}

QHBoxLayout* SlaveSimulatorPanel::_build_table_tabs(QGroupBox* group) {
    auto* tabs = new QHBoxLayout;
    tabs->setContentsMargins(0, 0, 0, 0);
    tabs->setSpacing(8);
    for (int fc = FC_COIL; fc <= FC_IR; ++fc) {
        auto* tab = new QPushButton(QString::fromLatin1(FC_COLORS[fc - 1].tab), group);
        tab->setCheckable(true);
        tab->setMinimumHeight(34);
        tab->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // A click flips a checkable button by itself, so even the current tab needs _style_tabs to
        // put its checked state back. For another tab, _on_settings_changed makes that call.
        connect(tab, &QPushButton::clicked, this, [this, fc] {
            if (fc == current_fc)
                _style_tabs();  // a click on the current tab changes nothing
            else
                _on_settings_changed(fc);
        });
        fc_tabs[fc - 1] = tab;
        tabs->addWidget(tab);
    }
    return tabs;
}

QHBoxLayout* SlaveSimulatorPanel::_build_view_controls(QGroupBox* group) {
    auto* controls = new QHBoxLayout;
    controls->setContentsMargins(0, 0, 0, 0);
    controls->setSpacing(10);
    start_spin = new QSpinBox(group);
    length_spin = new QSpinBox(group);
    // The range precedes the setValue calls below, as a new spin box stops at 99. Start and length
    // are limited separately, so together they may pass the end of the table; _refresh_table cuts
    // the read there.
    for (QSpinBox* spin : {start_spin, length_spin}) {
        spin->setFixedSize(90, 30);
        spin->setRange(1, table_size(current_fc));
    }
    start_spin->setValue(view_start);
    length_spin->setValue(view_length);
    data_type_label = new QLabel(QStringLiteral("Data Type:"), group);
    data_type_combo = new QComboBox(group);
    data_type_combo->setFixedHeight(30);
    data_type_combo->setMinimumWidth(148);
    for (const auto& t : DataTypeConverter::display_types())
        data_type_combo->addItem(t.label, t.key);
    // findData gives -1 for a key that is not in the list, and max turns that into the first item.
    data_type_combo->setCurrentIndex(std::max(0, data_type_combo->findData(view_data_type)));
    controls->addWidget(new QLabel(QStringLiteral("Start address:"), group));
    controls->addWidget(start_spin);
    controls->addSpacing(6);
    controls->addWidget(new QLabel(QStringLiteral("Length:"), group));
    controls->addWidget(length_spin);
    controls->addSpacing(6);
    controls->addWidget(data_type_label);
    controls->addWidget(data_type_combo);
    controls->addSpacing(10);
    controls->addStretch(1);
    return controls;
}

QTableView* SlaveSimulatorPanel::_build_table() {
    model = new SimTableModel(this);
    table = new QTableView(this);
    table->setModel(model);
    // The view's own cell editors are off; a double click opens EditValueDialog through the
    // connection below.
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setShowGrid(true);
    table->verticalHeader()->setVisible(false);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table->horizontalHeader()->setStretchLastSection(true);
    table->setStyleSheet(QStringLiteral(
        "QTableView { background-color: #FFFFFF; color: %1; gridline-color: #C0C5D0; border: 1px solid %2; "
        "border-radius: 6px; }"
        "QTableView::item { padding: 3px 6px; }"
        "QTableView::item:selected { background-color: #FFFFFF; color: %1; border: 1px solid #000000; }"
        "QScrollBar:vertical { width: 12px; background: #E3E6EC; margin: 2px; border-radius: 6px; }"
        "QScrollBar::handle:vertical { background: %3; min-height: 24px; border-radius: 6px; }"
        "QScrollBar::handle:vertical:hover { background: #0069D9; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }")
                             .arg(theme("TEXT_COLOR"), theme("BORDER_COLOR"), theme("ACCENT_COLOR")));
    connect(table, &QTableView::doubleClicked, this,
            [this](const QModelIndex& index) { _on_cell_double_clicked(index.row(), index.column()); });
    return table;
}

QVBoxLayout* SlaveSimulatorPanel::_build_footer() {
    auto* footer = new QVBoxLayout;
    footer->setContentsMargins(0, 0, 0, 0);
    footer->setSpacing(10);
    status_label = new QLabel(this);
    status_label->setTextFormat(Qt::PlainText);  // shows names from the settings file and the network
    status_label->setWordWrap(true);
    status_label->setMinimumHeight(40);
    _set_status(QStringLiteral("OFFLINE"), offline_style());
    footer->addWidget(status_label);
    return footer;
}

void SlaveSimulatorPanel::_connect_view_controls() {
    // The lambda ignores the new value and reads current_fc when it fires, so the change is filed
    // under the table shown at that moment.
    connect(start_spin, &QSpinBox::valueChanged, this, [this] { _on_settings_changed(current_fc); });
    connect(length_spin, &QSpinBox::valueChanged, this, [this] { _on_settings_changed(current_fc); });
    connect(data_type_combo, &QComboBox::currentIndexChanged, this, &SlaveSimulatorPanel::_on_data_type_changed);
}

int SlaveSimulatorPanel::_get_reg_count_needed() const { return DataTypeConverter::registers_needed(view_data_type); }

QString SlaveSimulatorPanel::_addr_display(int address) const {
    return DataTypeConverter::address_text(current_fc, address);
}

// --- view ---

void SlaveSimulatorPanel::_style_tabs() {
    for (int fc = FC_COIL; fc <= FC_IR; ++fc) {
        QPushButton* tab = fc_tabs[fc - 1];
        tab->setChecked(fc == current_fc);
        tab->setStyleSheet(fc == current_fc ? _fc_tab_active(fc) : _fc_tab_inactive());
    }
}

void SlaveSimulatorPanel::_show_data_type_row() {
    const bool registers = current_fc == FC_HR || current_fc == FC_IR;
    data_type_label->setVisible(registers);
    data_type_combo->setVisible(registers);
}

// Serves both a changed spin box and a click on another tab. The widget values are first filed
// under the old current_fc, so leaving a tab keeps its settings; for a new fc the widgets are then
// loaded from that table's entry.
void SlaveSimulatorPanel::_on_settings_changed(int fc) {
    _fc_settings[current_fc - 1] =
        FcViewSettings{start_spin->value(), length_spin->value(), data_type_combo->currentData().toString()};
    if (fc != current_fc) {
        current_fc = fc;
        const FcViewSettings& s = _fc_settings[fc - 1];
        // Without the blockers, a setMaximum or setValue that alters a box would call this handler
        // again with current_fc already new, and file half-loaded widget values over the very
        // entry s refers to.
        const QSignalBlocker block_start(start_spin);
        const QSignalBlocker block_length(length_spin);
        const QSignalBlocker block_type(data_type_combo);
        // The maxima go before the values, or a value above the previous table's limit would be
        // cut.
        start_spin->setMaximum(table_size(fc));
        length_spin->setMaximum(table_size(fc));
        start_spin->setValue(s.start);
        length_spin->setValue(s.length);
        const int type_index = data_type_combo->findData(s.data_type);
        if (type_index >= 0)
            data_type_combo->setCurrentIndex(type_index);
    }
    // From here the order counts: the rebuild uses the view_ fields set by this call, and the
    // refresh fills the rows the rebuild made.
    _take_view_settings();
    _show_data_type_row();
    _style_tabs();
    _rebuild_table_model();
    _refresh_table();
    _save_prefs();
}

// The view_ fields are working copies of the current table's entry. The rebuild, the refresh and
// the edit index read them rather than the widgets, so they must be taken again after the entry or
// current_fc changes.
void SlaveSimulatorPanel::_take_view_settings() {
    const FcViewSettings& s = _fc_settings[current_fc - 1];
    view_start = s.start;
    view_length = s.length;
    view_data_type = s.data_type;
}

// Updates the type alone, in the working copy and in the table's entry, so both agree when the
// prefs are saved. The rebuild clears texts that were laid out for the old type.
void SlaveSimulatorPanel::_on_data_type_changed() {
    view_data_type = data_type_combo->currentData().toString();
    _fc_settings[current_fc - 1].data_type = view_data_type;
    _rebuild_table_model();
    _refresh_table();
    _save_prefs();
}

void SlaveSimulatorPanel::_rebuild_table_model() { model->rebuild(current_fc, view_start, view_length); }

// Reads n - 1 words beyond the view so that a value starting in the last rows is complete. With
// length 10 and a four-word type, values sit on rows 0, 4 and 8, and the one on row 8 needs words
// 8 to 11; up to 13 are fetched. The table's end cuts this: in a table of 100 words, start 96 and
// length 10 give first = 95 and a fetch of 5.
void SlaveSimulatorPanel::_refresh_table() {
    const int first = view_start - 1;
    const int n = _get_reg_count_needed();
    const int fetch = std::min(view_length + n - 1, datastore->_num_for_fc(current_fc) - first);
    if (fetch <= 0)
        return;
    const QList<int> values = datastore->get_values(current_fc, first, fetch);
    if (values.isEmpty())
        return;
    if (current_fc == FC_COIL || current_fc == FC_DI) {
        QStringList texts;
        QList<bool> on;
        texts.reserve(view_length);
        on.reserve(view_length);
        // Loops over the rows rather than the values, since the fetch may bring more or fewer
        // entries than the view has rows.
        for (int r = 0; r < view_length; ++r) {
            const bool set = values.value(r, 0) != 0;
            texts.append(set ? QStringLiteral("ON") : QStringLiteral("OFF"));
            on.append(set);
        }
        model->set_values(texts, on);
    } else {
        // The empty list makes set_values turn each row's flag off, so register cells keep the
        // white background.
        model->set_values(DataTypeConverter::register_row_texts(values, view_length, view_data_type,
                                                                DataTypeConverter::ErrorStyle::simulator),
                          {});
    }
    // In TCP mode this also renews the status line, so the local address in it follows the network
    // without a notice from the worker.
    if (running)
        _update_client_status();
}

void SlaveSimulatorPanel::_on_cell_double_clicked(int row, int) {
    // The index is 0-based: start 5 and row 2 give index 6, which the dialog titles as address 7.
    // Rows can reach past the table's end, hence the range check.
    const int index = view_start - 1 + row;
    if (index < 0 || index >= datastore->_num_for_fc(current_fc))
        return;
    const QList<int> current = datastore->get_values(current_fc, index, 1);
    // exec runs an event loop of its own, so the refresh timer goes on while the dialog is open.
    // The dialog shows the value read just before; accepting it overwrites what the cell holds by
    // then.
    EditValueDialog dialog(this, current_fc, index, current.value(0, 0));
    if (dialog.exec() != QDialog::Accepted)
        return;
    datastore->set_value(current_fc, index, dialog.get_value());
    _refresh_table();
}

void SlaveSimulatorPanel::_save_prefs() { _save_sim_prefs(sim_prefs_object(_conn, _fc_settings)); }

// --- server ---

void SlaveSimulatorPanel::_set_button(const QString& text, int width, const QString& style, bool enabled) {
    // Width 0 and an empty style mean no change. "Starting…" and "Stopping…" pass both, so the
    // button keeps its size and style sheet and merely takes on the disabled look.
    connect_btn->setText(text);
    if (width > 0)
        connect_btn->setFixedWidth(width);
    if (!style.isEmpty())
        connect_btn->setStyleSheet(style);
    connect_btn->setEnabled(enabled);
}

void SlaveSimulatorPanel::_set_status(const QString& text, const QString& style) {
    status_label->setText(text);
    if (!style.isEmpty())
        status_label->setStyleSheet(style);
}

void SlaveSimulatorPanel::_on_connect_clicked() {
    if (running) {
        _stop_server();
        return;
    }
    // A disabled button cannot be clicked while a start is under way, but the F2 shortcut calls
    // this slot directly.
    if (starting)
        return;
    ConnectionDialog dialog(this, _dialog_conn);
    if (dialog.exec() != QDialog::Accepted)
        return;
    _params = dialog.get_params();
    // From here on the saved and the dialog copy are the same, both made from the accepted
    // parameters.
    _conn = _dialog_conn = sim_conn_to_json(_params);
    _save_prefs();
    // Each accepted dialog brings a fresh datastore with the chosen device id, so values edited
    // earlier are no longer shown or served. server_reading is set before _start_server creates
    // the thread.
    datastore = std::make_shared<SimDatastore>(NUM_REGS_BIT, NUM_REGS_REG, _params.device_id);
    datastore->server_reading = true;
    _start_server();
}

void SlaveSimulatorPanel::_start_server() {
    starting = true;
    server_failed = false;
    _set_button(QStringLiteral("Starting…"), 0, QString(), false);
    datastore->reset();
    _rebuild_table_model();
    _refresh_table();

    // Notices of earlier runs compare unequal from here on: one left over from run 1 that arrives
    // during run 2 is dropped. Disconnecting alone would not do, as Qt still delivers calls that
    // are already queued.
    const int run = ++_run_id;
    // No parent: a thread that outlives the window's wait goes to the reaper, never to a
    // destructor while it runs.
    _server_thread = new QThread;
    _server_thread->setObjectName(QStringLiteral("slave-sim-server"));
    _worker = new ServerWorker(datastore, _params);
    // Moved before the start, so the started signal calls run on the server thread and not on the
    // window's. moveToThread needs an object without a parent.
    _worker->moveToThread(_server_thread);
    // Captures the worker's pointer by value rather than the panel, so the callback does not read
    // _worker, which the window clears when the run ends.
    datastore->on_access = [worker = _worker] { worker->count_read(); };
    connect(_server_thread, &QThread::started, _worker, &ServerWorker::run);

    // Each notice counts only for the run that is current when it arrives.
    const auto current = [this, run] { return run == _run_id; };
    // With this as context, the queued connections run the lambdas on the window's thread, so the
    // handlers may touch widgets.
    connect(_worker, &ServerWorker::started, this, [=, this] { if (current()) _on_server_started(); },
            Qt::QueuedConnection);
    connect(_worker, &ServerWorker::stopped, this, [=, this] { if (current()) _on_server_stopped(); },
            Qt::QueuedConnection);
    connect(_worker, &ServerWorker::error, this, [=, this](const QString& text) { if (current()) _on_server_error(text); },
            Qt::QueuedConnection);
    connect(_worker, &ServerWorker::client_connected, this,
            [=, this](const QString& a, int p) { if (current()) _on_client_connected(a, p); }, Qt::QueuedConnection);
    connect(_worker, &ServerWorker::client_lost, this,
            [=, this](const QString& a, int p) { if (current()) _on_client_lost(a, p); }, Qt::QueuedConnection);
    connect(_worker, &ServerWorker::request_counted, this, [=, this] { if (current()) _on_request_counted(); },
            Qt::QueuedConnection);
    _server_thread->start();
}

// Asks the worker to stop and returns. running stays true and the thread is kept until the stopped
// notice brings _on_server_stopped, which cleans up.
void SlaveSimulatorPanel::_stop_server() {
    stopping = true;
    _set_button(QStringLiteral("Stopping…"), 0, QString(), false);
    if (_worker)
        _worker->stop();
}

// Winds up the thread after a stop, an error or a close. quit ends its event loop once the worker
// has returned to it, and the wait blocks the window for SERVER_WAIT_MS at most. Clearing both
// pointers makes a second call do nothing.
void SlaveSimulatorPanel::_finish_server_thread() {
    if (_server_thread) {
        _server_thread->quit();
        _server_thread->wait(SERVER_WAIT_MS);
        // A thread that outlasts the wait could still emit; cutting the connections keeps new
        // notices from a panel that has finished with the run. It must come before the reaper
        // takes the worker, which may delete it.
        disconnect(_worker, nullptr, this, nullptr);
        // Deleted at once when the thread has ended, else as soon as it does.
        WorkerReaper::instance().adopt(_server_thread, _worker);
    }
    _server_thread = nullptr;
    _worker = nullptr;
}

void SlaveSimulatorPanel::_end_of_run_reset() {
    connected_clients.clear();
    last_remote_address = QStringLiteral("--");
    rx_count = 0;
    tx_count = 0;
    _status_timer->stop();
    // A count display still pending would otherwise fire for a run that is over.
    _count_timer->stop();
}

void SlaveSimulatorPanel::_on_server_started() {
    starting = false;
    running = true;
    last_remote_address = QStringLiteral("--");
    rx_count = 0;
    tx_count = 0;
    _set_button(QStringLiteral("DISCONNECT"), 200, _btn_red(), true);
    _set_status(_build_online_status_text(), online_style());
    // The timer serves TCP mode, where the addresses in the line can change. A serial status line
    // varies with its read count alone, which _show_read_count handles.
    if (_params.is_tcp_mode()) {
        _status_timer->start();
        _update_client_status();
    }
}

void SlaveSimulatorPanel::_on_server_stopped() {
    // A stopped notice can follow an error of the same run, whose number still matches; the ERROR
    // text then stays in place of OFFLINE.
    const bool failed = server_failed;
    _finish_server_thread();
    starting = false;
    running = false;
    stopping = false;
    _end_of_run_reset();
    _set_button(CONNECT_TEXT, 300, _btn_blue(), true);
    if (!failed)
        _set_status(QStringLiteral("OFFLINE"), offline_style());
}

void SlaveSimulatorPanel::_on_server_error(const QString& text) {
    server_failed = true;
    starting = false;
    _finish_server_thread();
    running = false;
    stopping = false;
    _end_of_run_reset();
    _set_button(CONNECT_TEXT, 300, _btn_blue(), true);
    _set_status(QStringLiteral("ERROR"), error_style());
    QStringList lines{QStringLiteral("Failed to start server:"),
                      QString(),
                      text,
                      QString(),
                      QStringLiteral("Common causes:"),
                      QStringLiteral("• Port already in use — try a different port"),
                      QStringLiteral("• Firewall blocking the port"),
                      QStringLiteral("• COM port in use by another application"),
                      QStringLiteral("• Qt SerialPort support not installed (RTU serial mode)")};
#ifndef Q_OS_WIN
    lines.append(QStringLiteral("• Ports below 1024 (such as 502) need administrator rights on this system"));
#endif
    // Shown last, when the flags, the button and the status are already those of an idle panel, so
    // notices handled while the box is open find the run wound up.
    MessageBoxService::critical(this, QStringLiteral("Server Error"), lines.join(u'\n'));
}

void SlaveSimulatorPanel::_on_client_connected(const QString& address, int port) {
    last_remote_address = address;
    // Address and port together name a client, so two connections from one host count as two,
    // while a repeated notice for the same pair adds nothing.
    const QPair<QString, int> client{address, port};
    if (!connected_clients.contains(client))
        connected_clients.append(client);
    _update_client_status();
}

void SlaveSimulatorPanel::_on_client_lost(const QString& address, int port) {
    connected_clients.removeAll(QPair<QString, int>{address, port});
    // Clients are kept in order of arrival, so the last entry is the newest still connected.
    last_remote_address = connected_clients.isEmpty() ? QStringLiteral("--") : connected_clients.last().first;
    _update_client_status();
}

// Reads are counted on the server thread; the window takes the count a moment after the
// notice, so that a burst of reads costs one rewrite of the status line.
void SlaveSimulatorPanel::_on_request_counted() {
    // Restarting a timer that already runs would push its moment back with each notice, and under
    // steady traffic the count would not appear.
    if (!_count_timer->isActive())
        _count_timer->start();
}

void SlaveSimulatorPanel::_show_read_count() {
    if (!_worker)
        return;
    // One counter feeds both numbers, so rx and tx are equal. The empty style below changes the
    // text and leaves the style sheet as it is.
    rx_count = tx_count = _worker->take_read_count();
    _set_status(_build_online_status_text(), QString());
}

void SlaveSimulatorPanel::_update_client_status() {
    if (_params.is_tcp_mode())
        _set_status(_build_online_status_text(), online_style());
}

QString SlaveSimulatorPanel::_build_online_status_text() const {
    const QString rxtx = QStringLiteral("(rx: %1 / tx: %2)").arg(rx_count).arg(tx_count);
    if (_params.is_tcp_mode()) {
        const QString ip = connected_clients.isEmpty() ? QStringLiteral("--") : connected_clients.last().first;
        // more is -1 without clients and 0 with one, so the suffix needs at least two: with three
        // it reads "(+2 more)" beside the newest client's address.
        const qsizetype more = connected_clients.size() - 1;
        const QString count_txt = more > 0 ? QStringLiteral("  (+%1 more)").arg(more) : QString();
        // The two-argument arg fills %1 and %2 together, and each later arg fills the lowest
        // number left, so the calls must follow the order of the places.
        return QStringLiteral("ONLINE %1  —  Local IP : %2  Port : %3  —  Remote IP : %4  (ID %5)%6")
            .arg(rxtx, _local_ip_for_status())
            .arg(_params.port)
            .arg(ip)
            .arg(_params.device_id)
            .arg(count_txt);
    }
    // The clamp keeps the lookup within entries 0 to 5 whatever index the parameters carry.
    const QString bits = QString::fromLatin1(PARITY_MODES[std::clamp(_params.parity_index, 0, 5)]);
    return QStringLiteral("ONLINE %1  —  %2 @ %3 %4  (ID %5)")
        .arg(rxtx, _params.serial_port)
        .arg(_params.baudrate)
        .arg(bits)
        .arg(_params.device_id);
}

// Reuses the address for REFRESH_MS, since the TCP status line asks for it at each rewrite and
// listing the interfaces is the costlier step. On the first call the timer is not yet valid, which
// forces a read.
QString SlaveSimulatorPanel::_local_ip_for_status() const {
    if (!_local_ip_age.isValid() || _local_ip_age.elapsed() >= REFRESH_MS) {
        _local_ip = _get_local_ip();
        _local_ip_age.start();
    }
    return _local_ip;
}

QString SlaveSimulatorPanel::_get_local_ip() {
    // Read from the interfaces only: nothing is sent, and no outside host is involved.
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        const auto flags = iface.flags();
        if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::IsRunning) ||
            (flags & QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol && !entry.ip().isLoopback())
                return entry.ip().toString();
        }
    }
    const QString host = QHostInfo::localHostName();
    return host.isEmpty() ? QStringLiteral("127.0.0.1") : host;
}

// --- closing ---

void SlaveSimulatorPanel::shut_down() {
    // Unlike _stop_server, this does not rely on the stopped notice, as the event loop may not run
    // again; it waits for the thread itself. A count timer still pending finds _worker null and
    // does nothing.
    _display_timer->stop();
    _status_timer->stop();
    if (_worker)
        _worker->stop();
    _finish_server_thread();
}

// Reached when the panel is a window of its own. Inside SlaveSimulatorWindow the close event goes
// to the window, which calls shut_down itself.
void SlaveSimulatorPanel::closeEvent(QCloseEvent* event) {
    shut_down();
    event->accept();
}

// ---------------------------------------------------------------------------------------

const QString SlaveSimulatorWindow::WINDOW_TITLE = QStringLiteral("Modbus Server (Slave) Simulator — Tolva");

SlaveSimulatorWindow::SlaveSimulatorWindow() : _panel(new SlaveSimulatorPanel(this)) {
    setWindowTitle(WINDOW_TITLE);
    setCentralWidget(_panel);
    // 680 x 480, or larger where the title and the tabs need it in the fonts this platform has:
    // a smaller window would cut their texts.
    ensurePolished();
    // Polishing comes first so that the hint reflects the style sheets' fonts. expandedTo takes
    // the larger figure for each side: a hint of 700 x 450 gives 700 x 480.
    setMinimumSize(QSize(680, 480).expandedTo(minimumSizeHint()));
    resize(860, 600);
}

void SlaveSimulatorWindow::closeEvent(QCloseEvent* event) {
    _panel->shut_down();
    event->accept();
}
