/*
 * Runs digital output modules: workers that read and write coils through a shared Modbus client,
 * and the panel that shows and drives them. The panel signals a poll, the worker takes a snapshot
 * of its link and range, reads under the client's mutex and emits the states, and the panel paints
 * them and arranges the next poll from that result. Successful writes are followed by a read of
 * the coils, so the buttons show what the module reports. CoilDelayWorker adds the on/off delay
 * registers, and AlternatingPoll serves modules that have both coils and discrete inputs.
 */
#include "panels/digital_output/do_common.h"

#include <QElapsedTimer>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

// ---------------------------------------------------------------------------------------------
// Worker side

BitRead read_bits_timed(ModbusClient& client, std::mutex& lock, BitTable table, int address, int count, int unit_id) {
    // Started before the lock is taken, so the reported time includes waiting for another request
    // on the same client.
    QElapsedTimer clock;
    clock.start();
    ModbusReply reply;
    {
        // The lock covers the exchange only; the reply is evaluated after it is released.
        const std::lock_guard<std::mutex> guard(lock);
        reply = table == BitTable::coils ? client.read_coils(address, count, unit_id)
                                         : client.read_discrete_inputs(address, count, unit_id);
    }
    BitRead read;
    read.ms = double(clock.nsecsElapsed()) / 1e6;
    read.raised = reply.raised();
    read.error = reply.error;
    // Modbus packs coils eight to a byte, so a reply can hold more bits than asked for: 12 coils
    // arrive in two bytes, 16 bits. The surplus is cut off below, while a reply that is too short
    // counts as failed and leaves bits empty.
    read.ok = !reply.isError() && reply.bits.size() >= count;
    if (read.ok)
        read.bits = reply.bits.mid(0, count);
    return read;
}

AlternatingPoll::Step AlternatingPoll::step(ModbusClient& client, std::mutex& lock, const Range& range, int unit_id) {
    // Loaded once, so table, address, length and failure text of this step belong together even if
    // the phase is changed meanwhile.
    const auto phase = Phase(_phase.load());
    const bool coils = phase == Phase::coils;
    Step step{phase,
              read_bits_timed(client, lock, coils ? BitTable::coils : BitTable::discrete_inputs,
                              coils ? range.do_address : range.di_address,
                              coils ? range.do_length : range.di_length, unit_id),
              {}};
    // A raised error keeps the client's own text behind the prefix; any other failure, a short
    // reply included, gets the fixed text of its table.
    if (!step.read.ok) {
        step.failure = step.read.raised ? _options.raised_prefix + step.read.error
                                        : (coils ? _options.coils_failed : _options.inputs_failed);
    }
    // A configure between the read and here has set the phase to 0 on purpose: keep it.
    int expected = int(phase);
    // The phase turns after a failed read as well, so a table that keeps failing doesn't hold up
    // the other one. If a read began in phase 1 and the phase is now 0, the comparison fails and 0
    // stays.
    _phase.compare_exchange_strong(expected, 1 - int(phase));
    return step;
}

void CoilRange::set(int address, int length) {
    const std::lock_guard<std::mutex> guard(_mutex);
    _address = address;
    // Zero or a negative length becomes 1, so a read asks for at least one coil.
    _length = std::max(1, length);
}

int CoilRange::address() const {
    const std::lock_guard<std::mutex> guard(_mutex);
    return _address;
}

int CoilRange::length() const {
    const std::lock_guard<std::mutex> guard(_mutex);
    return _length;
}

CoilOutputWorker::CoilOutputWorker(int point_length) : _range(point_length) {}

void CoilOutputWorker::configure(ModbusClientPtr client, int unit_id, int start_address, int point_length) {
    // The range goes in before the link, while request() takes the link before the range: a
    // request that sees the new client therefore sees its range too.
    _range.set(start_address, point_length);
    configure_link(std::move(client), unit_id);
}

// Gathers what one operation needs. After a stop the client is null, so callers have a single test
// for "not configured" and "stopping".
CoilOutputWorker::Request CoilOutputWorker::request() const {
    const Link configured = link();
    return {stop_requested() ? nullptr : configured.client, configured.unit_id, _range.address(), _range.length()};
}

// poll_claim is given by poll() alone; the reads that follow a write hold no poll slot and pass
// none.
void CoilOutputWorker::read_coils(const Request& r, OutstandingRequest::Release* poll_claim) {
    const BitRead read = read_bits_timed(*r.client, _lock, BitTable::coils, r.address, r.length, r.unit_id);
    // A poll cycle of 0 ms sends the next poll from this result: the slot must be free by then.
    if (poll_claim)
        poll_claim->now();
    // A failed read emits neither states nor a time, so the panel can't take old or empty bits for
    // a result.
    if (!read.ok) {
        emit comm_error(read.raised ? QStringLiteral("Read coils exception: ") + read.error
                                    : QStringLiteral("Read coils failed (timeout / no response)."));
        return;
    }
    emit status_ready(read.bits);
    emit timing_ready(read.ms);
}

void CoilOutputWorker::poll() {
    // Held for the whole call, so the slot is also given back when there is no client and
    // read_coils never runs.
    OutstandingRequest::Release done(poll_request);
    const Request r = request();
    if (r.client)
        read_coils(r, &done);
}

void CoilOutputWorker::write_single(int index, bool state) {
    const Request r = request();
    if (!r.client) {
        // Never sent: the panel puts the button back.
        emit write_failed(index, state);
        return;
    }
    // The module is addressed by coil, the panel by index: with a start address of 100, index 3
    // writes coil 103 and is still reported as 3.
    if (!write_one_output(*this, *r.client, _lock, r.address + index, index, state, r.unit_id))
        return;
    // The true states at once, not at the next tick; a stop or a detach since then sends nothing
    // more.
    if (!stop_requested() && !results_dropped())
        read_coils(r);
}

void CoilOutputWorker::write_all(bool state) {
    const Request r = request();
    if (!r.client)
        return;
    // The same conditions as in write_single: the coils are read back only after a write that
    // succeeded and while its results are still wanted.
    if (write_all_outputs(*this, *r.client, _lock, r.address, r.length, state, r.unit_id) && !stop_requested() &&
        !results_dropped())
        read_coils(r);
}

CoilDelayWorker::CoilDelayWorker(int point_length, DelayPauses pauses)
    : CoilOutputWorker(point_length), _delays(DelayWriteForm::retried, *this, pauses) {
    // A queued signal can carry this list between threads only if its type is registered.
    qRegisterMetaType<QList<OnOffDelay>>();
}

void CoilDelayWorker::read_relay_delay() {
    if (!read_may_go_out())
        return;
    const Request r = request();
    // The block is sized by the configured length in the request, not by the one given to the
    // constructor.
    _delays.serve_read(*this, _lock, r.client, r.unit_id, block(r.length));
}

void CoilDelayWorker::write_relay_delay(const QList<OnOffDelay>& configs) {
    const Request r = request();
    // The lambda holds r and configs by reference, so it has to run before serve_write returns.
    _delays.serve_write(*this, _lock, r.client,
                        [&](ModbusClient& c) { return _delays.write_all(c, r.unit_id, block(r.length), configs); });
}

void CoilDelayWorker::write_single_relay_delay(int channel_index, int on_delay, int off_delay) {
    const Request r = request();
    // Goes through the same serve_write path as the full write; only the call made on the client
    // differs, here for one channel.
    _delays.serve_write(*this, _lock, r.client, [&](ModbusClient& c) {
        return _delays.write_one(c, r.unit_id, block(r.length), channel_index, on_delay, off_delay);
    });
}

// ---------------------------------------------------------------------------------------------
// Output buttons

DelayDialogSettings output_delay_settings(int count) {
    // Each output has one on-delay and one off-delay, so both counts are the number of outputs.
    // The dialog gets the same register addresses that the worker uses.
    DelayDialogSettings settings;
    settings.relay_channel_count = count;
    settings.point_length = count;
    settings.delay_target_name = QStringLiteral("Digital Output");
    settings.delay_channel_prefix = QStringLiteral("DO");
    settings.delay_individual_write = true;
    settings.registers.RELAY_ON_DELAY_ADDR = CoilDelayWorker::RELAY_ON_DELAY_ADDR;
    settings.registers.RELAY_OFF_DELAY_ADDR = CoilDelayWorker::RELAY_OFF_DELAY_ADDR;
    return settings;
}

// ---------------------------------------------------------------------------------------------
// CoilOutputPanel

namespace {

constexpr int CONFIG_BUTTON_HEIGHT = 52;
constexpr int STATUS_HEIGHT = 45;

}  // namespace

CoilOutputPanel::CoilOutputPanel(QWidget* parent, CoilPanelTraits traits, bool worker_serves_delays)
    : DigitalPanelBase(parent), point_length(traits.point_length), _traits(std::move(traits)) {
    // The condition is evaluated whenever the buttons ask, so it follows a later loss of the link.
    // outputs, delays and comm_settings all have to exist before build_ui(), which uses them.
    outputs = new OutputButtons(this, [this] { return connected && !_comm_down && worker_pair().usable(); });
    // Without this feature delays stays null, which the rest of the panel takes as "no delay
    // button and no delay reads".
    if (worker_serves_delays)
        delays = new OutputDelayFeature(*this, output_delay_settings(point_length),
                                        {OutputDelayFeature::Reread::on_write_done});
    CommSettingsOptions options;
    options.form = _traits.comm_form;
    options.module_uid = _traits.module_uid;
    comm_settings = new CommSettingsBlock(
        this, std::make_unique<StatusPanelCommHost>(*this, StatusPanelCommHost::DetailTimer::keep_running), options);
    setStyleSheet(QStringLiteral("background-color:%1;").arg(THEME.text("BG_COLOR")));
    build_ui();
    // Only created here, not started; _apply_status hands it to the poll cycle after a good read.
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &CoilOutputPanel::_request_poll);
}

void CoilOutputPanel::build_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(6);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addLayout(
        build_header(_traits.brand, _traits.title, {4, 10, false, QStringLiteral("2px 4px"), QStringLiteral("10px")}));

    QGroupBox* group = styled_group_box(_traits.group_title, {14, 6, 5, 8, 3});
    auto* inside = new QVBoxLayout(group);
    inside->setSpacing(4);
    inside->setContentsMargins(10, 16, 10, 10);  // clear of the group's title
    add_binary_legend_row(inside);
    const OutputButtons::AllRow all = outputs->make_all_row(QStringLiteral("ALL ON"), QStringLiteral("ALL OFF"), 8,
                                                            [](QPushButton* button) { button->setMinimumWidth(100); });
    all_on_btn = all.on;
    all_off_btn = all.off;
    inside->addLayout(all.row);

    io_grid = new QGridLayout;
    io_grid->setSpacing(6);
    // With a gap, buttons take the even grid rows and the odd ones serve as spacers. In eight
    // columns, button index 10 goes to column 2 of row 2, or of row 1 without a gap.
    const int rows_per_line = _traits.row_gap > 0 ? 2 : 1;
    for (int i = 0; i < point_length; ++i) {
        QPushButton* button =
            make_output_button(QStringLiteral("%1%2").arg(_traits.button_prefix).arg(i + 1), 80, 42, 13, 6);
        outputs->add(button);
        io_grid->addWidget(button, rows_per_line * (i / _traits.grid_columns), i % _traits.grid_columns);
    }
    if (_traits.row_gap > 0) {
        // The division rounds up to count a part-filled line. 16 outputs in eight columns make two
        // lines and four rows, so rows 1 and 3 get the gap; 17 outputs make three lines.
        for (int row = 1; row < rows_per_line * ((point_length + _traits.grid_columns - 1) / _traits.grid_columns);
             row += 2)
            io_grid->setRowMinimumHeight(row, _traits.row_gap);
    }
    // The buttons keep to the top left; the spare room stays below and to the right of them.
    io_grid->setColumnStretch(_traits.grid_columns, 1);
    inside->addLayout(io_grid);
    inside->addStretch(1);
    layout->addWidget(group, 1);

    // The settings button goes where there is room for it: beside the delay button, or in the
    // status bar of a module without delays.
    const bool settings_in_status_bar = !delays && _traits.status_bar;
    // A module with neither delays nor a status bar still gets this row, so exactly one place
    // creates the settings button.
    if (!settings_in_status_bar)
        layout->addLayout(build_config_row());
    if (_traits.status_bar)
        layout->addLayout(build_status_bar(settings_in_status_bar));
}

QBoxLayout* CoilOutputPanel::build_config_row() {
    QList<QPushButton*> buttons;
    if (delays) {
        const int n = point_length;
        // The text shows the first and last register of both blocks; with 16 outputs the last lies
        // 15 after the first, hence n - 1.
        delay_cfg_btn =
            new QPushButton(QStringLiteral("Digital Output On/Off Delay Config\n(%1-%2 / %3-%4)")
                                .arg(holding_register_number(CoilDelayWorker::RELAY_ON_DELAY_ADDR))
                                .arg(holding_register_number(CoilDelayWorker::RELAY_ON_DELAY_ADDR + n - 1))
                                .arg(holding_register_number(CoilDelayWorker::RELAY_OFF_DELAY_ADDR))
                                .arg(holding_register_number(CoilDelayWorker::RELAY_OFF_DELAY_ADDR + n - 1)));
        connect(delay_cfg_btn, &QPushButton::clicked, delays, &OutputDelayFeature::_open_relay_delay_dialog);
        buttons << delay_cfg_btn;
    }
    baudpar_btn = comm_settings->create_button(this);
    buttons << baudpar_btn;
    for (QPushButton* button : buttons)
        button->setFixedHeight(CONFIG_BUTTON_HEIGHT);

    auto* row = new QHBoxLayout;
    if (_traits.config_row == CoilPanelTraits::ConfigRow::row) {
        row->setSpacing(10);
        row->setContentsMargins(4, 8, 4, 8);
        if (delay_cfg_btn)
            delay_cfg_btn->setMinimumWidth(260);
        for (QPushButton* button : buttons)
            row->addWidget(button);
        row->addStretch();
        return row;
    }
    // The grid form keeps each button between 200 and 260 px wide, whereas the row form sets a
    // minimum for the delay button only.
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(_traits.config_h_spacing);
    grid->setVerticalSpacing(_traits.config_v_spacing);
    int column = 0;
    for (QPushButton* button : buttons) {
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        button->setMinimumWidth(200);
        button->setMaximumWidth(260);
        grid->addWidget(button, 0, column++, Qt::AlignLeft);
    }
    row->addLayout(grid);
    row->addStretch();
    return row;
}

QBoxLayout* CoilOutputPanel::build_status_bar(bool with_settings) {
    auto* bar = new QHBoxLayout;
    bar->setSpacing(with_settings ? 8 : 5);
    if (with_settings)
        bar->setContentsMargins(4, 4, 4, 4);
    timing_label = new TimingPill(QFont(QStringLiteral("Arial"), 14, QFont::Bold), STATUS_HEIGHT);
    reset_timing_label(timing_label);
    active_label = new QLabel;
    active_label->setFont(QFont(QStringLiteral("Arial"), 14, QFont::Bold));
    active_label->setFixedHeight(STATUS_HEIGHT);
    style_active_label(active_label);
    // The output buttons were added earlier in build_ui(), so the count can be taken right away.
    update_active();
    bar->addWidget(timing_label);
    bar->addWidget(active_label);
    if (with_settings) {
        baudpar_btn = comm_settings->create_button(this);
        baudpar_btn->setFixedSize(200, STATUS_HEIGHT);
        bar->addWidget(baudpar_btn);
    }
    bar->addStretch();
    return bar;
}

// The cast isn't checked at run time: a panel derived from this one must have a CoilOutputWorker,
// or a class derived from it, in its pair.
CoilOutputWorker* CoilOutputPanel::_worker() const {
    return static_cast<CoilOutputWorker*>(worker_pair().base_worker());
}

QThread* CoilOutputPanel::_thread() const { return worker_pair().thread(); }

void CoilOutputPanel::wire_coil_worker(WorkerPairCore& pair) {
    // Polls go out as a signal instead of a direct call, so the blocking read doesn't have to run
    // in the panel's thread.
    pair.connect_read(this, &CoilOutputPanel::_sig_poll, &CoilOutputWorker::poll);
    pair.connect_result(&CoilOutputWorker::status_ready, this, &CoilOutputPanel::_apply_status);
    pair.connect_result(&CoilOutputWorker::timing_ready, this,
                        [this](double ms) { update_timing_label(timing_label, ms); });
    pair.connect_loss(&CoilOutputWorker::comm_error, this, &CoilOutputPanel::_on_comm_error);
}

void CoilOutputPanel::configure_worker() {
    _worker()->configure(client, unit_id, start_address, point_length);
}

// The one way to ask for a poll, used by the timer, on attach, on refresh and after a result.
void CoilOutputPanel::_request_poll() { request_digital_poll(_worker(), &CoilOutputPanel::_sig_poll); }

void CoilOutputPanel::on_attached() {
    outputs->enable_all();
    set_title_online();
    reset_timing_label(timing_label);
    // The states are asked for ahead of the delays, as they are what the screen shows first.
    _request_poll();
    if (delays)
        delays->request_relay_delay_refresh();
}

void CoilOutputPanel::on_detached() {
    comm_settings->_stop_auto_addr_read();
    set_title_offline();
    if (delays)
        delays->close_dialog();
    // Clear first, then count: update_active() takes its number from the buttons.
    outputs->clear();
    update_active();
}

void CoilOutputPanel::on_refreshed() {
    _request_poll();
    // Unlike on attach, the delays are read again here only if the module's traits ask for it.
    if (delays && _traits.delays_at_refresh)
        delays->request_relay_delay_refresh();
}

void CoilOutputPanel::update_active() {
    // A module without a status bar has no such label.
    if (!active_label)
        return;
    active_label->setText(QStringLiteral("ACTIVE: %1/%2").arg(outputs->active()).arg(point_length));
}

void CoilOutputPanel::_apply_status(const QVector<bool>& bits) {
    // Comes first because the condition given to the output buttons is false while _comm_down is
    // set.
    leave_comm_down_after_good_read();
    outputs->show_states(bits);
    update_active();
    set_title_online();
    // The next poll is arranged only after this result has been shown, so a slow link stretches
    // the cycle rather than piling up requests.
    continue_poll_cycle(timer, [this] { _request_poll(); });
}

void CoilOutputPanel::on_comm_down() {
    // The buttons are disabled but not cleared, and the active count isn't updated here; the next
    // good read brings both up to date.
    outputs->disable_all();
    set_title_error();
}
