/*
 * Runs a module with four inputs and four relays: a worker makes the Modbus requests, and a
 * scrolling page shows the results and sends the operator's changes. Polling reads inputs and
 * relays in turn; a claim lets one poll be under way at a time, and each result leads to the next.
 * A second, slower timer refreshes the details of the inputs once the link is up. The worker's
 * block addresses come from the constants in Di4DoKeys, so configuring it takes only the client,
 * the unit and the input count. Good and failed reads are counted there, and the panel follows the
 * resulting loss and recovery signals.
 */
#include "panels/digital_output/panel_4di4do.h"

#include "panels/common/screen_pieces/config_grid.h"
#include "panels/common/screen_pieces/content_scroll.h"
#include "panels/common/screen_pieces/input_indicators.h"

#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Period of the detail timer made in start_link; the input and relay states are polled separately,
// through poll_timer.
constexpr int DETAIL_POLL_MS = 2000;
constexpr int CONFIG_BUTTON_HEIGHT = 52;

DiModbusWorker::Profile di4do_profile() {
    // The pairs follow the numbering in build_config, where input n uses the register at offset n
    // - 1: 1 goes with 0, and 2 with 1.
    DiModbusWorker::Profile profile{
        {{1, 0}, {2, 1}}, DiModbusWorker::DetailForm::fixed_pair, true, QStringLiteral("Poll error: "), 4};
    // The module keeps its pulses per revolution as signed words.
    profile.signed_ppr = true;
    return profile;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Di4DoWorker

Di4DoWorker::Di4DoWorker()
    : DiModbusWorker(di4do_profile())
    , _phases({QStringLiteral("Failed to read digital inputs."), QStringLiteral("Failed to read relay coils."),
               QStringLiteral("Poll error: "), true})
    , _delays(DelayWriteForm::retried, *this) {
    // The delay slots and signals pass this list between threads, and a queued call needs its type
    // registered.
    qRegisterMetaType<QList<OnOffDelay>>();
}

void Di4DoWorker::configure(ModbusClientPtr client, int unit_id, int di_length) {
    DiModbusWorker::configure(std::move(client), unit_id, Di4DoKeys::DI_STATUS_ADDR, di_length);
    // Comes after the base has stored the new link, so the alternation is told about a
    // configuration that is already in place.
    _phases.configured();
}

// Collects what one slot needs at its start. Once a stop is requested the client is null, even if
// a link is still configured.
Di4DoWorker::Request Di4DoWorker::request() const {
    const Link configured = link();
    return {stop_requested() ? nullptr : configured.client, configured.unit_id, di_length()};
}

void Di4DoWorker::poll() {
    // Gives the claim back on the early return as well; without that, _request_poll would find it
    // taken and send no further polls.
    OutstandingRequest::Release done(poll_request);
    const Request r = request();
    if (!r.client)
        return;
    // The range holds the start and length of the input block, then those of the relay block; one
    // step reads only the block whose turn it is.
    const AlternatingPoll::Step step = _phases.step(
        *r.client, _lock, {Di4DoKeys::DI_STATUS_ADDR, r.di_length, Di4DoKeys::DO_CONTROL_ADDR, Di4DoKeys::RELAY_COUNT},
        r.unit_id);
    // Must come before the report: the result handlers lead back to _request_poll, which does
    // nothing while the claim is held.
    done.now();
    // A failed step adds to the failure count. A good one is counted before its data goes out,
    // whereas the latch reads below count theirs afterwards.
    AlternatingPoll::report(
        *this, step, &Di4DoWorker::di_ready, &Di4DoWorker::relay_ready, [this] { count_failure(); },
        [this] { count_success_before_data(); });
}

void Di4DoWorker::read_latch_inputs() {
    const Request r = request();
    const int first = Di4DoKeys::DI_LATCH_STATUS_ADDR;
    // The true selects discrete inputs, matching the numbers in the message. RELAY_COUNT also
    // serves as the number of latched inputs, as the module has four of each; the last address is
    // therefore first + 3.
    serve_latch_read(*this, _lock, r.client, r.unit_id, true, first, Di4DoKeys::RELAY_COUNT,
                     {QStringLiteral("Failed to read latched status (%1-%2).")
                          .arg(discrete_input_number(first))
                          .arg(discrete_input_number(first + Di4DoKeys::RELAY_COUNT - 1)),
                      QStringLiteral("Latched input read error: ")},
                     [this] { count_failure(); }, [this] { count_success_after_data(); });
}

void Di4DoWorker::read_latch_counters() {
    const Request r = request();
    const int first = Di4DoKeys::LATCH_COUNTER_ADDR;
    // Takes the same path as the latched states, but the false selects input registers, where the
    // counters are kept.
    serve_latch_read(*this, _lock, r.client, r.unit_id, false, first, Di4DoKeys::RELAY_COUNT,
                     {QStringLiteral("Failed to read latch counters (%1-%2).")
                          .arg(input_register_number(first))
                          .arg(input_register_number(first + Di4DoKeys::RELAY_COUNT - 1)),
                      QStringLiteral("Latch counter read error: ")},
                     [this] { count_failure(); }, [this] { count_success_after_data(); });
}

void Di4DoWorker::write_di_mode(int register_offset, int value) {
    const Request r = request();
    // The template argument supplies the register addresses at compile time, so the caller passes
    // just an offset within the mode block.
    serve_di_mode_write<Di4DoKeys>(*this, _lock, r.client, r.unit_id, register_offset, value);
}

void Di4DoWorker::write_di_ppr(int register_offset, int value) {
    const Request r = request();
    serve_di_ppr_write<Di4DoKeys>(*this, _lock, r.client, r.unit_id, register_offset, value);
}

void Di4DoWorker::read_relay_delay() {
    // Asked before the snapshot is taken, so a read that may not go out ends here without counting
    // as a success or a failure.
    if (!read_may_go_out())
        return;
    const Request r = request();
    // Delay reads feed the same failure count as the polls, so a module that stops answering is
    // noticed here too.
    _delays.serve_read(
        *this, _lock, r.client, r.unit_id, delay_block(), [this] { count_failure(); },
        [this] { count_success_before_data(); });
}

void Di4DoWorker::write_relay_delay(const QList<OnOffDelay>& configs) {
    const Request r = request();
    // The lambda refers to r and configs on this slot's stack and must have finished, repeated
    // attempts included, before the slot returns.
    _delays.serve_write(*this, _lock, r.client,
                        [&](ModbusClient& c) { return _delays.write_all(c, r.unit_id, delay_block(), configs); });
}

void Di4DoWorker::write_single_relay_delay(int channel_index, int on_delay, int off_delay) {
    const Request r = request();
    _delays.serve_write(*this, _lock, r.client, [&](ModbusClient& c) {
        return _delays.write_one(c, r.unit_id, delay_block(), channel_index, on_delay, off_delay);
    });
}

void Di4DoWorker::write_all_relays(bool state) {
    const Request r = request();
    // r.client may be null and is handed on unchecked, as in the other write slots here; the
    // called helper has to deal with that.
    serve_all_relays_write<Di4DoKeys>(*this, _lock, r.client, r.unit_id, Di4DoKeys::RELAY_COUNT, state);
}

void Di4DoWorker::write_relay(int index, bool state) {
    const Request r = request();
    serve_relay_write<Di4DoKeys>(*this, _lock, r.client, r.unit_id, index, state);
}

// ---------------------------------------------------------------------------------------------
// Dido4Panel

Dido4Panel::Dido4Panel(QWidget* parent)
    : WorkerPairHolder(parent), StatusPanelDiHost(this), _registers(DiRegisterMap::of<Dido4Panel>()) {
    // Sets the poll period before the timers and the helper objects are made.
    _poll_ms = DEFAULT_POLL_MS;
    di = new digital_input_panel(*this, this);
    delays = new OutputDelayFeature(*this, output_delay_settings(Di4DoKeys::RELAY_COUNT),
                                    {OutputDelayFeature::Reread::never});
    outputs = new OutputButtons(this, [this] { return connected && _pair.usable(); });
    poll_timer = new QTimer(this);
    connect(poll_timer, &QTimer::timeout, this, &Dido4Panel::_request_poll);
    CommSettingsOptions options;
    options.form = CommSettingsForm::guarded;
    options.module_uid = MODULE_UID;
    comm_settings = new CommSettingsBlock(
        this, std::make_unique<StatusPanelCommHost>(*this, StatusPanelCommHost::DetailTimer::pause), options);
    // Comes last because the page places widgets of di and outputs and connects its buttons to di,
    // delays and comm_settings.
    build_ui();
}

void Dido4Panel::build_ui() {
    const QString background = QStringLiteral("background-color:%1;").arg(THEME.text("BG_COLOR"));
    QWidget* content = scrolling_content(this, Qt::ScrollBarAlwaysOn, QStringLiteral("QScrollArea { %1 }").arg(background));
    // A sheet without a selector also reaches the child widgets, while the rule given to the
    // scroll area is limited to QScrollArea.
    content->setStyleSheet(background);
    QVBoxLayout* layout = page_column(content, 10, 10);
    layout->addLayout(build_header(QStringLiteral("Tolva • 4DI 4DO Module"),
                                   QStringLiteral("MODBUS 4DI 4DO CONTROLLER"),
                                   {4, 10, false, QStringLiteral("2px 4px"), QStringLiteral("10px")}));
    layout->addWidget(build_inputs());
    layout->addWidget(build_outputs());
    layout->addLayout(build_config(content));
    // On a page taller than its content, the spare height collects below the groups instead of
    // spreading them apart.
    layout->addStretch();
}

QGroupBox* Dido4Panel::build_inputs() {
    QGroupBox* group = styled_group_box(QStringLiteral("DIGITAL INPUTS (4 POINTS)"), {13, 8, 8, 10, 5});
    auto* grid = new QGridLayout(group);
    grid->setSpacing(6);
    grid->setContentsMargins(10, 18, 10, 10);
    // The table is handed to di, which from then on receives the polled bits for it through
    // _on_di.
    di->show_in(build_input_table(grid, 4, DI_STATUS_ADDR));
    return group;
}

QGroupBox* Dido4Panel::build_outputs() {
    QGroupBox* group = styled_group_box(QStringLiteral("DIGITAL OUTPUTS"), {13, 8, 8, 10, 5});
    auto* grid = new QGridLayout(group);
    grid->setSpacing(10);
    grid->setContentsMargins(10, 18, 10, 10);
    QStringList names;
    for (int i = 0; i < RELAY_COUNT; ++i)
        names << QStringLiteral("Y%1").arg(i + 1);
    // The names are in relay order, so the first, Y1, belongs to relay 0 and the fourth, Y4, to
    // relay 3.
    const OutputButtons::AllRow all = outputs->lay_out_pairs(grid, names, 10);
    all_on_btn = all.on;
    all_off_btn = all.off;
    return group;
}

QGridLayout* Dido4Panel::build_config(QWidget* content) {
    // Four columns: the latch button, the two mode buttons and the counter reset fill row 0; the
    // delays and the link settings start row 1.
    ConfigGrid config(4, CONFIG_BUTTON_HEIGHT);
    latch_input_btn = config.add(QStringLiteral("Latch Input and Counters\n(%1-%2 / %3-%4)")
                                     .arg(discrete_input_number(DI_LATCH_STATUS_ADDR))
                                     .arg(discrete_input_number(DI_LATCH_STATUS_ADDR + 3))
                                     .arg(input_register_number(LATCH_COUNTER_ADDR))
                                     .arg(input_register_number(LATCH_COUNTER_ADDR + 3)),
                                 0, 0, 1, di, &digital_input_panel::_open_latch_input_dialog);
    QPushButton* mode_buttons[2] = {};
    // n is both the input's number and its grid column, while registers count from zero: n = 2
    // uses DI_MODE_ADDR + 1 and DI_PPR_ADDR + 1. The lambda copies n, since it is called long
    // after the loop has ended.
    for (int n = 1; n <= 2; ++n) {
        mode_buttons[n - 1] = config.add(QStringLiteral("X%1 Mode/PPR\n(%2/%3)")
                                             .arg(n)
                                             .arg(holding_register_number(DI_MODE_ADDR + n - 1))
                                             .arg(holding_register_number(DI_PPR_ADDR + n - 1)),
                                         0, n, 1, di, [this, n] { di->_open_di_mode_dialog(n); });
    }
    di1_mode_btn = mode_buttons[0];
    di2_mode_btn = mode_buttons[1];
    reset_counter_btn = config.add(QStringLiteral("Production Counter Reset\n(Coils %1-%2)")
                                       .arg(coil_number(COUNTER_RESET_COIL_ADDR))
                                       .arg(coil_number(COUNTER_RESET_COIL_ADDR + 1)),
                                   0, 3, 1, di, &digital_input_panel::_reset_production_counter);
    delay_cfg_btn = config.add(QStringLiteral("Digital Output On/Off Delay Config\n(%1-%2 / %3-%4)")
                                   .arg(holding_register_number(RELAY_ON_DELAY_ADDR))
                                   .arg(holding_register_number(RELAY_ON_DELAY_ADDR + RELAY_COUNT - 1))
                                   .arg(holding_register_number(RELAY_OFF_DELAY_ADDR))
                                   .arg(holding_register_number(RELAY_OFF_DELAY_ADDR + RELAY_COUNT - 1)),
                               1, 0, 1, delays, &OutputDelayFeature::_open_relay_delay_dialog);
    // The button comes ready-made from comm_settings with its own click handling, so it is only
    // placed, not connected.
    baudpar_btn = config.place(comm_settings->create_button(content), 1, 1);
    return config.grid();
}

void Dido4Panel::start_worker() {
    start_worker_pair(_pair, QStringLiteral("di4do4-worker"));
    _pair.connect_read(this, &Dido4Panel::_sig_poll, &Di4DoWorker::poll);
    connect_di_feature(_pair, di);
    connect_delay_feature(_pair, delays);
    // The two write slots are named here because this worker calls them write_relay and
    // write_all_relays.
    connect_output_buttons(_pair, outputs, &Di4DoWorker::write_relay, &Di4DoWorker::write_all_relays);
    _pair.connect_result(&Di4DoWorker::di_ready, this, [this](const QVector<bool>& bits) {
        di->_on_di(bits);
        continue_poll_cycle(poll_timer, [this] { _request_poll(); });
    });
    _pair.connect_result(&Di4DoWorker::relay_ready, this, &Dido4Panel::_on_relay);
    _pair.connect_answers_without_handle(&DiModbusWorker::write_done, this, &Dido4Panel::_on_relay_write_answer);
    _pair.connect_loss(&DiModbusWorker::comm_error, this, &Dido4Panel::_on_comm_error);
    // Comm-down ends on this signal from the worker, not on the arrival of relay data, so
    // _on_relay leaves that state alone.
    _pair.connect_result(&DiModbusWorker::comm_recovered, this, &Dido4Panel::_on_comm_recovered);
}

void Dido4Panel::_request_poll() {
    // The timers are stopped whenever no poll may be made; one poll at a time.
    Di4DoWorker* worker = _worker();
    // A null worker is ruled out before the claim is tried. Once the claim is taken the signal has
    // to follow, because the worker's poll() is what gives it back.
    if (worker && worker->poll_request.try_claim())
        emit _sig_poll();
}

// Does nothing during comm-down, so starting the link cannot cover an error title or report the
// link as good.
void Dido4Panel::_set_online() {
    if (_comm_down)
        return;
    set_title_online();
    emit comm_ok();
}

void Dido4Panel::start_link() {
    _set_online();
    // Asked for at once, because the detail timer first fires only after a full 2000 ms.
    di->request_latch_read_once();
    delays->request_relay_delay_refresh();
    // Made on the first start and kept afterwards; on_detached only stops it. A new attach thus
    // restarts the same timer instead of adding a second connection to _poll_details.
    if (!_detail_timer) {
        _detail_timer = new QTimer(this);
        _detail_timer->setInterval(DETAIL_POLL_MS);
        connect(_detail_timer, &QTimer::timeout, di, &digital_input_panel::_poll_details);
    }
    _detail_timer->start();
    // This poll sets the cycle going; the later ones follow from its results.
    _request_poll();
}

void Dido4Panel::on_detached() {
    comm_settings->_stop_auto_addr_read();
    set_title_offline();
    outputs->clear();
    // The timer is still null if no link was ever started, which is why stop() is not called on it
    // directly.
    _safe_stop_timer(_detail_timer);
}

void Dido4Panel::_on_relay(const QVector<bool>& bits) {
    outputs->show_states(bits);
    // Inputs and relays take turns, so this handler and the one for di_ready both have to carry
    // the cycle on, or it could stall after one of them.
    continue_poll_cycle(poll_timer, [this] { _request_poll(); });
}

void Dido4Panel::_on_relay_write_answer(bool ok, const QString& text) {
    // A success shows nothing: the coils come back with the next reads.
    if (!ok)
        delays->show_write_failure(text);
}

// Disables the buttons without clearing their states; clearing is left to on_detached.
void Dido4Panel::on_comm_down() {
    set_title_error();
    outputs->disable_all();
}
