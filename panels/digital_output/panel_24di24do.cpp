/*
 * Polls 24 inputs and 24 outputs in turn, shows them, and writes the outputs and their on/off
 * delays. The panel asks for work by signals; each worker slot takes one snapshot of the link and
 * the address blocks, makes its request under the shared lock and answers by signals. A poll reads
 * only one of the two tables, and its result both repaints that half of the page and carries the
 * poll cycle on. Latched inputs, delays and link settings belong to helper objects, which must
 * exist before the page is built.
 */
#include "panels/digital_output/panel_24di24do.h"

#include "panels/common/screen_pieces/content_scroll.h"

#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Sizes the indicators, the buttons, the delay settings and the captions. DI_LENGTH and DO_LENGTH
// in the panel class hold the same 24 for polling and counting, so the three have to change
// together.
constexpr int POINTS = 24;
constexpr int INDICATOR_RADIUS = 3;
constexpr int ROW_HEIGHT = 45;
// Size, point size, radius, spacing and the six columns repeat the values of the output buttons in
// build_outputs, so that X and Y points with the same number stand at the same place in their
// groups.
const IndicatorLook INDICATOR_LOOK{.size = {50, 28}, .point_size = 9, .radius = INDICATOR_RADIUS, .padding = {},
                                   .columns = 6, .order = IndicatorOrder::by_row, .state_texts = false,
                                   .spacing = {4, 4}, .column_min_width = 0, .cell_align = {}};

DiModbusWorker::Profile di24d24_profile() {
    // No multi-function inputs; the latch reads count no failures.
    return {{}, DiModbusWorker::DetailForm::fixed_pair, false, QStringLiteral("Poll exception: "), POINTS};
}

// Fills in the latch addresses alone; the other entries keep the defaults of DiRegisterMap. The
// result initialises the panel's const map, so it is built once per panel.
DiRegisterMap latch_registers() {
    DiRegisterMap map;
    map.DI_LATCH_STATUS_ADDR = Di24d24Panel::DI_LATCH_STATUS_ADDR;
    map.LATCH_COUNTER_ADDR = Di24d24Panel::LATCH_COUNTER_ADDR;
    // This coil and the latch counters both start at 250 without a clash, because Modbus addresses
    // coils and input registers as separate tables.
    map.LATCH_RESET_COIL_ADDR = Di24d24Panel::LATCH_RESET_COIL_ADDR;
    return map;
}

// The row of a few configuration buttons, from the left.
QHBoxLayout* config_row(std::initializer_list<QPushButton*> buttons) {
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->setContentsMargins(4, 0, 4, 0);
    for (QPushButton* button : buttons)
        row->addWidget(button);
    // The stretch takes up the spare width, so the buttons stay together at the left.
    row->addStretch();
    return row;
}

QPushButton* config_button(const QString& text) {
    auto* button = new QPushButton(text);
    button->setFixedHeight(ROW_HEIGHT);
    // The captions have two lines, and the size hint covers the longer one; as a minimum it keeps
    // a narrow page from cutting the text.
    button->setMinimumWidth(button->sizeHint().width());
    return button;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Di24d24ModbusWorker

Di24d24ModbusWorker::Di24d24ModbusWorker()
    : DiModbusWorker(di24d24_profile())
    , _outputs(POINTS)
    , _phases({QStringLiteral("Read discrete inputs failed (timeout / no response)."),
               QStringLiteral("Read coils failed (timeout / no response)."), QStringLiteral("Poll exception: "), false})
    , _delays(DelayWriteForm::single_attempt, *this) {
    // Delay lists travel between the panel's and the worker's threads as signal arguments, and a
    // queued call can only copy types known to the meta-type system.
    qRegisterMetaType<QList<OnOffDelay>>();
}

// The panel calls this directly, not through a signal, so it can overlap a slot running in the
// worker's thread. request() reads the link before the output block; storing them in the opposite
// order keeps a new client from being paired with old output addresses.
void Di24d24ModbusWorker::configure(ModbusClientPtr client, int unit_id, int di_address, int do_address, int di_length,
                                    int do_length) {
    _outputs.set(do_address, do_length);
    DiModbusWorker::configure(std::move(client), unit_id, di_address, di_length);
    _phases.configured();
}

// A slot works from this one snapshot to its end, so a later configure() cannot change the
// addresses halfway through. The client is null after a stop request and has to be checked before
// it is dereferenced.
Di24d24ModbusWorker::Request Di24d24ModbusWorker::request() const {
    const Link configured = link();
    return {stop_requested() ? nullptr : configured.client,
            configured.unit_id,
            {di_address(), di_length(), _outputs.address(), _outputs.length()}};
}

// Needs a client that is not null. The claim is null when the step follows a write, since only
// poll() holds one.
void Di24d24ModbusWorker::poll_step(const Request& r, OutstandingRequest::Release* poll_claim) {
    const AlternatingPoll::Step step = _phases.step(*r.client, _lock, r.range, r.unit_id);
    // The result can make the panel ask for the next poll straight away, and that request would be
    // lost if this poll still held the claim.
    if (poll_claim)
        poll_claim->now();
    AlternatingPoll::report(*this, step, &Di24d24ModbusWorker::di_status_ready, &Di24d24ModbusWorker::do_status_ready);
    // A failed step reports no time, so the length of a timeout is not shown as a reading time.
    if (step.failure.isEmpty())
        emit timing_ready(step.read.ms);
}

void Di24d24ModbusWorker::poll() {
    // Declared before the client is checked, so the claim is also given back when there is no
    // client and nothing is read.
    OutstandingRequest::Release done(poll_request);
    const Request r = request();
    if (r.client)
        poll_step(r, &done);
}

// The index counts from zero within the output block: with do_address 0, index 5 writes coil 5,
// the button labelled Y6. The stop flag is read again after the write, because a stop may have
// been requested while it was under way.
void Di24d24ModbusWorker::write_single(int index, bool state) {
    const Request r = request();
    if (!r.client) {
        emit write_failed(index, state);
        return;
    }
    // After a good write, one poll step at once: the table of the current phase.
    if (write_one_output(*this, *r.client, _lock, r.range.do_address + index, index, state, r.unit_id) &&
        !stop_requested() && !results_dropped())
        poll_step(r);
}

void Di24d24ModbusWorker::write_all(bool state) {
    const Request r = request();
    // Returns without a signal; write_failed names one output and is emitted by write_single
    // alone.
    if (!r.client)
        return;
    if (write_all_outputs(*this, *r.client, _lock, r.range.do_address, r.range.do_length, state, r.unit_id) &&
        !stop_requested() && !results_dropped())
        poll_step(r);
}

void Di24d24ModbusWorker::read_relay_delay() {
    // Only the delay read can be skipped here; the two delay writes do not ask.
    if (!read_may_go_out())
        return;
    const Request r = request();
    // For 24 outputs the block covers registers 400 to 423 for the on delays and 450 to 473 for
    // the off delays.
    _delays.serve_read(*this, _lock, r.client, r.unit_id, delay_block(r));
}

void Di24d24ModbusWorker::write_relay_delay(const QList<OnOffDelay>& configs) {
    const Request r = request();
    // The lambda borrows r and configs by reference, so it has to run before this slot returns. It
    // takes the client as a reference, while r.client may be null, so that check has to come
    // before the lambda is called.
    _delays.serve_write(*this, _lock, r.client,
                        [&](ModbusClient& c) { return _delays.write_all(c, r.unit_id, delay_block(r), configs); });
}

void Di24d24ModbusWorker::write_single_relay_delay(int channel_index, int on_delay, int off_delay) {
    const Request r = request();
    _delays.serve_write(*this, _lock, r.client, [&](ModbusClient& c) {
        return _delays.write_one(c, r.unit_id, delay_block(r), channel_index, on_delay, off_delay);
    });
}

// ---------------------------------------------------------------------------------------------
// Di24d24Panel

Di24d24Panel::Di24d24Panel(QWidget* parent)
    : WorkerPairHolder(parent)
    , StatusPanelDiHost(this)
    , inputs(POINTS, false)
    , input_indicators(POINTS, INDICATOR_LOOK)
    , _registers(latch_registers()) {
    // The condition is evaluated whenever it is asked, not now, so it follows the link state as it
    // changes.
    outputs = new OutputButtons(this, [this] { return connected && !_comm_down && _pair.usable(); });
    _title_font_size = 18;
    di = new digital_input_panel(*this, this);
    delays =
        new OutputDelayFeature(*this, output_delay_settings(POINTS), {OutputDelayFeature::Reread::after_full_write});
    CommSettingsOptions options;
    options.form = CommSettingsForm::guarded;
    options.module_uid = MODULE_UID;
    comm_settings = new CommSettingsBlock(
        this, std::make_unique<StatusPanelCommHost>(*this, StatusPanelCommHost::DetailTimer::keep_running), options);
    setStyleSheet(QStringLiteral("background-color:%1;").arg(THEME.text("BG_COLOR")));
    // Uses outputs, di, delays and comm_settings, so it comes after all four are made.
    build_ui();
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &Di24d24Panel::_request_poll);
}

void Di24d24Panel::build_ui() {
    QVBoxLayout* layout = page_column(this, 6, 8);
    layout->addLayout(build_header(QStringLiteral("Tolva • 24‑DIDO Module"),
                                   QStringLiteral("MODBUS 24DI / 24DO CONTROLLER"),
                                   {4, 10, false, QStringLiteral("2px 4px"), QStringLiteral("10px")}));
    QGroupBox* in_group = build_inputs();
    QGroupBox* out_group = build_outputs();
    // The stretch factor of 1 gives the spare height to the two groups; the rows below keep their
    // own height.
    layout->addLayout(inputs_beside_outputs(in_group, 0, out_group, 0), 1);
    layout->addLayout(build_config_rows());
    layout->addLayout(build_status_bar());
}

// Gives back the group for the page and the column inside it for the caller to fill, so both
// groups share the same margins and legend.
std::pair<QGroupBox*, QVBoxLayout*> Di24d24Panel::points_group(const QString& title) {
    QGroupBox* group = styled_group_box(title, {12, 6, 5, 8, 3});
    LegendLook legend;
    legend.font_size = 10;
    legend.box_width = 22;
    legend.box_height = 16;
    legend.spacing = 5;
    // The top margin keeps the points clear of the group's title.
    return {group, legend_column(group, -1, {8, 16, 8, 8}, legend)};
}

QGroupBox* Di24d24Panel::build_inputs() {
    const auto [group, inside] = points_group(QStringLiteral("DIGITAL INPUTS (24 POINTS)"));
    inside->addLayout(input_indicators.grid());
    // The groups stand side by side, so one may be stretched to the other's height; its points
    // then stay at the top.
    inside->addStretch();
    return group;
}

QGroupBox* Di24d24Panel::build_outputs() {
    const auto [group, inside] = points_group(QStringLiteral("DIGITAL OUTPUTS (24 POINTS)"));
    const OutputButtons::AllRow all = outputs->make_all_row(QStringLiteral("ALL ON"), QStringLiteral("ALL OFF"), 6,
                                                            [](QPushButton* button) { button->setMaximumWidth(70); });
    all_on_btn = all.on;
    all_off_btn = all.off;
    inside->addLayout(all.row);
    auto* grid = new QGridLayout;
    grid->setSpacing(4);
    for (int i = 0; i < POINTS; ++i) {
        QPushButton* button = make_output_button(QStringLiteral("Y%1").arg(i + 1), 50, 28, 9, INDICATOR_RADIUS);
        // Buttons are added in coil order, so a button's position is its offset in the output
        // block and in the bits shown later. For example, i = 13 is Y14, in row 2, column 1, both
        // counted from zero.
        outputs->add(button);
        grid->addWidget(button, i / 6, i % 6);
    }
    inside->addLayout(grid);
    inside->addStretch();
    return group;
}

QVBoxLayout* Di24d24Panel::build_config_rows() {
    // Spaced as the page column it stands in.
    auto* rows = new QVBoxLayout;
    // Each range ends at its start plus POINTS - 1, so the caption follows the address constants
    // if they change.
    delay_cfg_btn = config_button(QStringLiteral("Digital Output On/Off Delay Config\n(%1-%2 / %3-%4)")
                                      .arg(holding_register_number(RELAY_ON_DELAY_ADDR))
                                      .arg(holding_register_number(RELAY_ON_DELAY_ADDR + POINTS - 1))
                                      .arg(holding_register_number(RELAY_OFF_DELAY_ADDR))
                                      .arg(holding_register_number(RELAY_OFF_DELAY_ADDR + POINTS - 1)));
    connect(delay_cfg_btn, &QPushButton::clicked, delays, &OutputDelayFeature::_open_relay_delay_dialog);
    latch_status_btn = config_button(QStringLiteral("Latch Input and Counters\n(%1-%2 / %3-%4)")
                                         .arg(discrete_input_number(DI_LATCH_STATUS_ADDR))
                                         .arg(discrete_input_number(DI_LATCH_STATUS_ADDR + POINTS - 1))
                                         .arg(input_register_number(LATCH_COUNTER_ADDR))
                                         .arg(input_register_number(LATCH_COUNTER_ADDR + POINTS - 1)));
    connect(latch_status_btn, &QPushButton::clicked, di, &digital_input_panel::_open_latch_input_dialog);
    rows->addLayout(config_row({delay_cfg_btn, latch_status_btn}));

    // Made without a parent, as the other two: the page takes all three, in row order, when it
    // places the rows.
    baudpar_btn = comm_settings->create_button(nullptr);
    // Takes the width of the delay button, which must already exist, so that the two line up at
    // the left of their rows.
    baudpar_btn->setFixedSize(delay_cfg_btn->sizeHint().width(), ROW_HEIGHT);
    rows->addLayout(config_row({baudpar_btn}));
    return rows;
}

QHBoxLayout* Di24d24Panel::build_status_bar() {
    auto* bar = new QHBoxLayout;
    bar->setSpacing(5);
    const QFont font(QStringLiteral("Arial"), 14, QFont::Bold);
    timing_label = new TimingPill(font, ROW_HEIGHT);
    active_label = new QLabel;
    active_label->setFont(font);
    active_label->setFixedHeight(ROW_HEIGHT);
    bar->addWidget(timing_label);
    bar->addWidget(active_label);
    reset_timing_label(timing_label);
    style_active_label(active_label);
    // Needs active_label and outputs in place; with no reading yet, the input part shows 0/24.
    update_active();
    bar->addStretch();
    return bar;
}

// When the states are not known, no list is passed at all, so the indicators can tell "unknown"
// from "off". The stored inputs stay as they are.
void Di24d24Panel::paint_inputs(bool known) {
    input_indicators.show(known ? std::optional(inputs) : std::nullopt);
}

// Three inputs and ten outputs switched on give "X: 3/24  |  Y: 10/24". The figures come from the
// stored states, so call this after changing them.
void Di24d24Panel::update_active() {
    active_label->setText(QStringLiteral("X: %1/%2  |  Y: %3/%4")
                              .arg(inputs.count(true))
                              .arg(DI_LENGTH)
                              .arg(outputs->active())
                              .arg(DO_LENGTH));
}

void Di24d24Panel::start_worker() {
    // The pair has to exist first, since the connections below are made on it.
    start_worker_pair(_pair, QStringLiteral("di24do24-worker"));
    _pair.connect_read(this, &Di24d24Panel::_sig_poll, &Di24d24ModbusWorker::poll);
    connect_output_buttons(_pair, outputs);
    connect_delay_feature(_pair, delays);
    // The latched inputs and their counters; the module has no multi-function inputs to poll.
    connect_di_feature(_pair, di);
    _pair.connect_result(&DiModbusWorker::di_status_ready, this, &Di24d24Panel::_apply_di_status);
    _pair.connect_result(&Di24d24ModbusWorker::do_status_ready, this, &Di24d24Panel::_apply_do_status);
    _pair.connect_result(&Di24d24ModbusWorker::timing_ready, this,
                         [this](double ms) { update_timing_label(timing_label, ms); });
    _pair.connect_result(&DiModbusWorker::write_done, this, [this](bool ok, const QString&) { _on_write_done(ok); });
    _pair.connect_loss(&DiModbusWorker::comm_error, this, &Di24d24Panel::_on_comm_error);
}

void Di24d24Panel::configure_worker() {
    _worker()->configure(client, unit_id, di_address, do_address, DI_LENGTH, DO_LENGTH);
}

void Di24d24Panel::_request_poll() { request_digital_poll(_worker(), &Di24d24Panel::_sig_poll); }

void Di24d24Panel::on_attached() {
    outputs->enable_all();
    set_title_online();
    _request_poll();
    delays->request_relay_delay_refresh();
    di->request_latch_read_once();
    di->request_latch_counter_refresh();
}

void Di24d24Panel::on_detached() {
    comm_settings->_stop_auto_addr_read();
    set_title_offline();
    outputs->clear();
    // The list is reset along with the indicators because update_active counts it and would
    // otherwise go on showing the last reading.
    inputs.fill(false);
    paint_inputs(false);
    update_active();
}

void Di24d24Panel::on_refreshed() { _request_poll(); }

void Di24d24Panel::_apply_di_status(const QVector<bool>& bits) {
    // The inputs alone neither leave comm-down nor report success: the coils result does.
    inputs = fitted_list(bits, DI_LENGTH, false);
    paint_inputs(true);
    update_active();
    // The two tables are read in turn, so the input result has to carry the cycle on just as the
    // output result does.
    continue_poll_cycle(timer, [this] { _request_poll(); });
}

void Di24d24Panel::_apply_do_status(const QVector<bool>& bits) {
    // Goes before the states are shown: the condition given to outputs includes _comm_down, and
    // the buttons would still count as unusable while it is set.
    leave_comm_down_after_good_read();
    outputs->show_states(bits);
    update_active();
    set_title_online();
    continue_poll_cycle(timer, [this] { _request_poll(); });
}

void Di24d24Panel::_on_write_done(bool ok) {
    // A failure is shown by whoever sent the write.
    if (!ok)
        return;
    // The answer does not say which write it belongs to, so after a good one everything a write
    // may have changed is read again.
    delays->request_relay_delay_refresh();
    di->request_latch_counter_refresh();
    di->request_latch_read_once();
}

// Further errors can run this again, so each step must bear repeating. The stored inputs are kept;
// only their display becomes unknown.
void Di24d24Panel::on_comm_down() {
    outputs->disable_all();
    paint_inputs(false);
    set_title_error();
}
