/*
 * Drives a module with 12 inputs and 12 outputs through one worker and shows both halves side by
 * side. Each poll reads either the inputs or the coils, and the result returns as di_status_ready
 * or do_status_ready. Output clicks and delay requests go the other way, into worker slots that
 * take their client from live_client and share _lock with the poll. The constructor makes the
 * output and delay helpers before the widgets that use them, and build_worker_pair ties them to
 * the worker. Attach and refresh add latch, counter and delay reads to the polling.
 */
#include "panels/digital_output/panel_12di12do.h"

#include "panels/common/screen_pieces/content_scroll.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Shared by the input indicators and the output buttons, so both halves keep the same corners.
constexpr int INDICATOR_RADIUS = 6;
// The titles sit close to the frame's corner: at 1300 x 800 both groups then fit beside each
// other with their titles whole.
const GroupLook GROUP_LOOK{.font_px = 14, .radius = 6, .top_padding = 10, .title_left = 4, .title_side_padding = 2};
// Two columns filled downwards put inputs 1 to 6 on the left and 7 to 12 on the right, the order
// build_outputs gives its buttons.
const IndicatorLook INDICATOR_LOOK{.size = {90, 34}, .point_size = 10, .radius = INDICATOR_RADIUS,
                                   .padding = QStringLiteral("4px"), .columns = 2, .order = IndicatorOrder::by_column,
                                   .state_texts = true, .spacing = {8, 8},
                                   .cell_align = Qt::AlignLeft};

// Called while the base class is being constructed, before the panel's own members exist, so it
// may use static constants but no panel state.
DiPanelTraits dido12_traits() {
    return {
        .input_count = Dido12Panel::INPUT_COUNT,
        .module_uid = Dido12Panel::MODULE_UID,
        .thread_name = QStringLiteral("di12do12-worker"),
        .attach_timeout_s = std::nullopt,
        .details_at_attach = true,
        .refresh_sets_title_online = true,
        .details_at_refresh = true,
        .comm_down_policy = {.every_error_resets = false, .good_read_reports_ok = true},
        .blank_when_down = true,
        .write_refreshes_latches = true,
        .comm_dialog_pauses_details = false,
        .comm_detailed_texts = false,
    };
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Dido12ModbusWorker

Dido12ModbusWorker::Dido12ModbusWorker()
    : DiModbusWorker({channel_map(Dido12Panel::DI_MODE_CHANNELS, Dido12Panel::DI_MODE_OFFSETS), DetailForm::channel_map,
                      true, QStringLiteral("Poll exception: "), Dido12Panel::INPUT_COUNT})
    , _phases({QStringLiteral("Read discrete inputs failed (timeout / no response)."),
               QStringLiteral("Read coils failed (timeout / no response)."), QStringLiteral("Poll exception: "), false})
    , _delays(DelayWriteForm::retried, *this) {
    // A signal queued to another thread carries its arguments as registered metatypes, and the
    // delay lists travel between worker and panel.
    qRegisterMetaType<QList<OnOffDelay>>();
}

// Null once a stop was requested, even if the link still holds a client, so a poll or output write
// that was already queued then sends nothing.
ModbusClientPtr Dido12ModbusWorker::live_client() const { return stop_requested() ? nullptr : link().client; }

void Dido12ModbusWorker::poll() {
    // Made before the client check, so that the early return gives the poll slot back too.
    OutstandingRequest::Release done(poll_request);
    const ModbusClientPtr client = live_client();
    if (!client)
        return;
    // One call covers one half: the first poll reads the inputs, the second the 12 coils from
    // address 0, so a full picture takes two polls.
    const AlternatingPoll::Step step = _phases.step(
        *client, _lock, {di_address(), di_length(), Dido12Panel::DO_CONTROL_ADDR, OUTPUT_COUNT}, link().unit_id);
    // A poll cycle of 0 ms sends the next poll from this result: the slot must be free by then.
    done.now();
    // The failure count is updated before comm_error goes out, and the success is noted before the
    // bits do. The phase stored in the step picks the signal, since the poll's own phase has
    // already moved on.
    AlternatingPoll::report(
        *this, step, &Dido12ModbusWorker::di_status_ready, &Dido12ModbusWorker::do_status_ready,
        [this] { count_failure(); }, [this] { count_success_before_data(); });
}

// Without a client or with an index outside 0 to 11 nothing is sent, and write_failed alone
// answers the click. Index 11 writes coil 0 + 11 = 11, the last one.
void Dido12ModbusWorker::write_single(int index, bool state) {
    const ModbusClientPtr client = live_client();
    if (!client || index < 0 || index >= OUTPUT_COUNT) {
        emit write_failed(index, state);
        return;
    }
    // No read-back: the buttons show the click until the next coils poll.
    write_one_output(*this, *client, _lock, Dido12Panel::DO_CONTROL_ADDR + index, index, state, link().unit_id);
}

// Sets the 12 coils in one request. A failed request gives a single comm_error and no write_failed
// per output; without a client the call ends silently.
void Dido12ModbusWorker::write_all(bool state) {
    if (const ModbusClientPtr client = live_client())
        write_all_outputs(*this, *client, _lock, Dido12Panel::DO_CONTROL_ADDR, OUTPUT_COUNT, state, link().unit_id);
}

void Dido12ModbusWorker::read_relay_delay() {
    if (!read_may_go_out())
        return;
    // Delay reads feed the same failure and success counting as the poll.
    _delays.serve_read(
        *this, _lock, live_client(), link().unit_id, delay_block(), [this] { count_failure(); },
        [this] { count_success_before_data(); });
}

void Dido12ModbusWorker::write_relay_delay(const QList<OnOffDelay>& configs) {
    const int unit = link().unit_id;
    // The lambda holds unit and configs by reference, so serve_write must be finished with it
    // before this slot returns.
    _delays.serve_write(*this, _lock, live_client(),
                        [&](ModbusClient& c) { return _delays.write_all(c, unit, delay_block(), configs); });
}

void Dido12ModbusWorker::write_single_relay_delay(int channel_index, int on_delay, int off_delay) {
    const int unit = link().unit_id;
    _delays.serve_write(*this, _lock, live_client(), [&](ModbusClient& c) {
        return _delays.write_one(c, unit, delay_block(), channel_index, on_delay, off_delay);
    });
}

// ---------------------------------------------------------------------------------------------
// Dido12Panel

Dido12Panel::Dido12Panel(QWidget* parent)
    : DiWorkerHolder(parent, dido12_traits(), DiRegisterMap::of<Dido12Panel>())
    , input_indicators(INPUT_COUNT, INDICATOR_LOOK) {
    // The condition is a callable, not a stored value, because the connection, the comm-down state
    // and the worker pair all change after construction.
    outputs = new OutputButtons(this, [this] { return connected && !_comm_down && worker_pair().usable(); });
    // The feature does no reread of its own; the write_done connection in build_worker_pair asks
    // for it.
    delays = new OutputDelayFeature(*this, output_delay_settings(Dido12ModbusWorker::OUTPUT_COUNT),
                                    {OutputDelayFeature::Reread::never});
    setStyleSheet(QStringLiteral("background-color:%1;").arg(THEME.text("BG_COLOR")));
    // Has to follow the two helpers above: build_outputs adds buttons to outputs, and
    // build_delay_button connects to delays.
    build_ui();
}

void Dido12Panel::build_ui() {
    // Below the width of its rows the panel scrolls sideways rather than cutting the details.
    QVBoxLayout* layout = page_column(scrolling_content(this), 8, 8);
    layout->addLayout(build_header(QStringLiteral("Tolva - 12-DIDO Module"),
                                   QStringLiteral("MODBUS 12DI / 12DO CONTROLLER"),
                                   {4, 10, false, QStringLiteral("2px 4px"), QStringLiteral("10px")}));
    QGroupBox* in_group = build_inputs();
    QGroupBox* out_group = build_outputs();
    layout->addLayout(inputs_beside_outputs(in_group, 7, out_group, 4), 1);
    layout->addLayout(build_button_rows(build_delay_button()));
}

QGroupBox* Dido12Panel::build_inputs() {
    QGroupBox* group = styled_group_box(QStringLiteral("DIGITAL INPUTS (12 POINTS)"), GROUP_LOOK);
    QVBoxLayout* inside = legend_column(group, 10, {10, 10, 10, 10});
    inside->addSpacing(4);
    // A detail cell is as wide as its longest text, a 32-bit counter with its register, measured
    // in the font the style sheets give it (larger than the one it was built with).
    QGridLayout* details = build_detail_grid(0);
    for (const DiDetailLabels& cells : std::as_const(di->di_detail_labels)) {
        for (QLabel* cell : {cells.discrete.data(), cells.rps.data(), cells.rpm.data(), cells.counter.data()}) {
            // A widget normally takes its style sheet font just before it is first shown. Without
            // forcing that here, the metrics below would belong to the old font and the width
            // could come out too small.
            cell->ensurePolished();
            // 4294967295 is 2^32 - 1, so no counter value has more digits; the 6 pixels are spare
            // room.
            cell->setMinimumWidth(cell->fontMetrics().horizontalAdvance(QStringLiteral("counter (30825 long) : 4294967295")) + 6);
        }
    }
    inside->addLayout(input_indicators.beside(details, 8));
    return group;
}

QGroupBox* Dido12Panel::build_outputs() {
    QGroupBox* group = styled_group_box(QStringLiteral("DIGITAL OUTPUTS (12 POINTS)"), GROUP_LOOK);
    QVBoxLayout* inside = legend_column(group, 10, {10, 10, 10, 10});
    const OutputButtons::AllRow all = outputs->make_all_row(QStringLiteral("ALL ON"), QStringLiteral("ALL OFF"), 8,
                                                            [](QPushButton* button) { button->setFixedHeight(36); });
    all_on_btn = all.on;
    all_off_btn = all.off;
    inside->addLayout(all.row);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(12);
    for (int i = 0; i < Dido12ModbusWorker::OUTPUT_COUNT; ++i) {
        QPushButton* button = make_output_button(QStringLiteral("Y%1").arg(i + 1), 100, 38, 10, INDICATOR_RADIUS);
        // The order of adding fixes the index: button Y1 is output 0, the index that write_single
        // turns into a coil address.
        outputs->add(button);
        // Fills six rows downwards, then the next column: i = 7, button Y8, lands in row 1, column
        // 1.
        grid->addWidget(button, i % 6, i / 6, Qt::AlignLeft);
    }
    inside->addLayout(grid);
    inside->addStretch();
    return group;
}

QPushButton* Dido12Panel::build_delay_button() {
    // The 11 is OUTPUT_COUNT - 1, giving the last register of each block: addresses 400 to 411 for
    // on and 450 to 461 for off. It must follow any change of the output count.
    delay_cfg_btn = new QPushButton(QStringLiteral("Digital Output On/Off Delay Config\n(%1-%2 / %3-%4)")
                                        .arg(holding_register_number(RELAY_ON_DELAY_ADDR))
                                        .arg(holding_register_number(RELAY_ON_DELAY_ADDR + 11))
                                        .arg(holding_register_number(RELAY_OFF_DELAY_ADDR))
                                        .arg(holding_register_number(RELAY_OFF_DELAY_ADDR + 11)));
    style_dialog_button(delay_cfg_btn);
    connect(delay_cfg_btn, &QPushButton::clicked, delays, &OutputDelayFeature::_open_relay_delay_dialog);
    return delay_cfg_btn;
}

void Dido12Panel::build_worker_pair() {
    // The base builds the pair first; typed_pair below needs it.
    DiWorkerHolder::build_worker_pair();
    WorkerPair<Dido12ModbusWorker>& pair = typed_pair();
    connect_output_buttons(pair, outputs);
    connect_delay_feature(pair, delays);
    pair.connect_result(&Dido12ModbusWorker::do_status_ready, this, &Dido12Panel::_apply_do_status);
    // Besides what every digital-input panel reads again after a good write: the delays.
    pair.connect_result(&DiModbusWorker::write_done, delays, [this](bool ok, const QString&) {
        // A failed write asks for no new delay read.
        if (ok)
            delays->request_relay_delay_refresh();
    });
}

void Dido12Panel::request_feature_reads() {
    di->request_latch_counter_refresh();
    di->request_latch_read_once();
    delays->request_relay_delay_refresh();
}

void Dido12Panel::on_attached() {
    DiModulePanel::on_attached();
    request_feature_reads();
}

void Dido12Panel::on_refreshed() {
    DiModulePanel::on_refreshed();
    request_feature_reads();
}

// Closing the dialogs and clearing the outputs keeps states of the detached module from staying on
// the screen.
void Dido12Panel::on_detached() {
    DiModulePanel::on_detached();
    delays->close_dialog();
    di->close_latch_dialog_and_clear();
    outputs->clear();
}

// Comm-down is left first, because the condition given to outputs is false while it lasts. The
// poll cycle is continued last: with a 0 ms cycle, polling would stop after the coils half if this
// result did not send the next request.
void Dido12Panel::_apply_do_status(const QVector<bool>& bits) {
    leave_comm_down_after_good_read();
    outputs->show_states(bits);
    set_title_online();
    continue_poll_cycle(timer, [this] { _request_poll(); });
}

void Dido12Panel::paint_inputs(const QVector<bool>& bits) {
    input_indicators.show(bits);
}

// Passing nullopt marks the states as unknown, which differs from twelve inputs that are off. The
// outputs are disabled here as well, so one call covers both halves.
void Dido12Panel::paint_inputs_unknown() {
    input_indicators.show(std::nullopt);
    outputs->disable_all();
}
