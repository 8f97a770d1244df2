/*
 * Runs the panel side of a digital-input module: timers and panel events send read requests to a
 * worker, and the worker's signals come back here to update the stored input states, the
 * indicators and the title. What differs from module to module is read from _traits at attach,
 * detach, refresh, a lost link and a finished write. The pair has to be built before it is wired,
 * since the connections belong to that one pair. The builders at the end make shared screen parts;
 * build_detail_grid registers its value fields with the feature, and _reset_detail_labels later
 * blanks those same fields.
 */
#include "panels/common/di_module_base/di_module_panel.h"

#include "panels/common/framework/message_boxes.h"

#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace {

constexpr int DETAIL_POLL_MS = 2000;

// The label is made without a parent and gets one from the layout that takes it in. Its first text
// is the same "--" that _reset_detail_labels writes, so a field never filled and a blanked one
// look alike.
QLabel* detail_value_label() {
    auto* label = new QLabel(QStringLiteral("--"));
    QFont font(QStringLiteral("Arial"), 9);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    label->setMinimumHeight(26);
    label->setTextFormat(Qt::PlainText);
    // The size is stated in the sheet as well: the application's sheet would otherwise raise the
    // font to its own 10 pt, and a full 32-bit counter no longer fits beside the outputs.
    label->setStyleSheet(
        QStringLiteral("color:%1;background:#FFFFFF;border:1px solid #C0C5D0;border-radius:4px;font-size:9pt;")
            .arg(THEME.text("TEXT_COLOR")));
    return label;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// DiModulePanel

DiModulePanel::DiModulePanel(QWidget* parent, DiPanelTraits traits, const DiRegisterMap& registers)
    : DigitalPanelBase(parent),
      StatusPanelDiHost(this),
      inputs(traits.input_count, false),
      _traits(std::move(traits)),
      _registers(registers) {
    // The feature receives this panel as its host while the constructor still runs. The traits and
    // the register map are already set by the initializer list, but overrides in a derived panel
    // are not yet in effect. It must also exist before the detail timer is connected to it below.
    di = new digital_input_panel(*this, this);

    // The poll cycle and the detail poll keep the lengths they are given, never a coarse 5% less.
    timer = new QTimer(this);
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, &DiModulePanel::_request_poll);
    _detail_timer = new QTimer(this);
    _detail_timer->setTimerType(Qt::PreciseTimer);
    // Only the interval is set here; on_attached and on_refreshed start the timer.
    _detail_timer->setInterval(DETAIL_POLL_MS);
    connect(_detail_timer, &QTimer::timeout, di, &digital_input_panel::_poll_details);

    CommSettingsOptions options;
    options.form = CommSettingsForm::guarded;
    options.module_uid = _traits.module_uid;
    options.detailed_failure_texts = _traits.comm_detailed_texts;
    // The host adapter refers back to this panel and is handed over as a unique_ptr, so this class
    // keeps no handle on it.
    comm_settings = new CommSettingsBlock(
        this,
        std::make_unique<StatusPanelCommHost>(*this, _traits.comm_dialog_pauses_details
                                                         ? StatusPanelCommHost::DetailTimer::pause
                                                         : StatusPanelCommHost::DetailTimer::keep_running),
        options);
}

// The cast is unchecked, so the worker type a module puts in its pair must derive from
// DiModbusWorker. A null base pointer stays null.
DiModbusWorker* DiModulePanel::_worker() const {
    return static_cast<DiModbusWorker*>(worker_pair().base_worker());
}

QThread* DiModulePanel::_thread() const {
    return worker_pair().thread();
}

// The reference to the pair is taken only after build_worker_pair, which replaces the pair; wiring
// done earlier would not reach the new worker.
void DiModulePanel::start_worker() {
    build_worker_pair();
    WorkerPairCore& pair = worker_pair();
    pair.connect_read(this, &DiModulePanel::_sig_poll, &DiModbusWorker::poll);
    pair.connect_result(&DiModbusWorker::di_status_ready, this, &DiModulePanel::_apply_di_status);
    // The result text is dropped, because _on_write_done only decides whether to read again.
    pair.connect_result(&DiModbusWorker::write_done, this, [this](bool ok, const QString&) { _on_write_done(ok); });
    pair.connect_loss(&DiModbusWorker::comm_error, this, &DiModulePanel::_on_comm_error);
    pair.connect_result(&DiModbusWorker::comm_recovered, this, &DiModulePanel::_on_comm_recovered);
}

// The worker is told to read input_count inputs, the same number _apply_di_status later fits the
// answer to.
void DiModulePanel::configure_worker() {
    _worker()->configure(client, unit_id, DI_STATUS_ADDR, _traits.input_count);
}

// Attach, refresh and the poll timer all come through here, so the polls of this class share one
// path to the worker.
void DiModulePanel::_request_poll() {
    request_digital_poll(_worker(), &DiModulePanel::_sig_poll);
}

// The optional is tested for presence, not for its value, so a time-out of 0.0 would still be set.
// A module without one leaves the link's time-out as it is.
void DiModulePanel::on_attaching() {
    if (_traits.attach_timeout_s && client)
        client->set_timeout(*_traits.attach_timeout_s);
}

// The detail timer first fires after a full interval. Without details_at_attach the value fields
// therefore get no request from here for 2000 ms.
void DiModulePanel::on_attached() {
    set_title_online();
    _detail_timer->start();
    _request_poll();
    if (_traits.details_at_attach)
        di->_poll_details();
}

// The address read and the detail timer are stopped before anything is blanked. The stored states
// go to false for every module, but the indicators are repainted only with blank_when_down;
// otherwise this method leaves the screen with its last look.
void DiModulePanel::on_detached() {
    comm_settings->_stop_auto_addr_read();
    _safe_stop_timer(_detail_timer);
    set_title_offline();
    inputs.fill(false);
    if (_traits.blank_when_down) {
        paint_inputs_unknown();
        _reset_detail_labels();
    }
}

void DiModulePanel::on_refreshed() {
    _request_poll();
    if (_traits.refresh_sets_title_online)
        set_title_online();
    // Starting a running timer restarts it, so the next timed detail poll comes a full 2000 ms
    // after the refresh.
    _detail_timer->start();
    if (_traits.details_at_refresh)
        di->_poll_details();
}

// The stored list is fitted to input_count, with false as the filler, while paint_inputs gets the
// answer as it came. With input_count 8 and an answer of 6 bits, inputs holds 8 entries and the
// last two indicators keep their look.
void DiModulePanel::_apply_di_status(const QVector<bool>& bits) {
    leave_comm_down_after_good_read();
    inputs = fitted_list(bits, _traits.input_count, false);
    paint_inputs(bits);
    set_title_online();
    // The cycle is carried on from the answer, after it has been stored and shown.
    continue_poll_cycle(timer, [this] { _request_poll(); });
}

// Unlike on_detached, this keeps the stored input states and does not itself stop the detail
// timer.
void DiModulePanel::on_comm_down() {
    if (_traits.blank_when_down) {
        paint_inputs_unknown();
        _reset_detail_labels();
    }
    set_title_error();
}

// Only the outcome arrives here, not which write it was, so the same reads follow each good write.
void DiModulePanel::_on_write_done(bool ok) {
    // A failure is shown by whoever sent the write.
    if (!ok)
        return;
    // Show the new modes, pulses per revolution and counters.
    di->_poll_details();
    if (_traits.write_refreshes_latches) {
        di->request_latch_counter_refresh();
        di->request_latch_read_once();
    }
}

void DiModulePanel::_reset_detail_labels() {
    // as_const keeps the loop from detaching the shared container, which could copy it just to
    // read the pointers.
    for (const DiDetailLabels& labels : std::as_const(di->di_detail_labels)) {
        for (QLabel* label : {labels.discrete.data(), labels.rps.data(), labels.rpm.data(), labels.counter.data()}) {
            if (label)
                label->setText(QStringLiteral("--"));
        }
    }
}

// The offset is resolved only for the two register numbers in the caption. The dialog is given the
// input number itself, not the offset.
QPushButton* DiModulePanel::mode_button(int input, QWidget* parent) {
    const int k = di->_resolve_di_register_offset(input);
    auto* button = new QPushButton(QStringLiteral("X%1 Mode/PPR\n(%2/%3)")
                                       .arg(input)
                                       .arg(holding_register_number(DI_MODE_ADDR + k))
                                       .arg(holding_register_number(DI_PPR_ADDR + k)),
                                   parent);
    style_dialog_button(button);
    // With the feature as context, Qt drops the connection when the feature is destroyed, so the
    // click cannot reach a deleted one.
    connect(button, &QPushButton::clicked, di, [this, input] { di->_open_di_mode_dialog(input); });
    return button;
}

// Needs at least one multi-function channel, because first() and last() require a non-empty list.
// The caption takes its range from the list's two ends.
QPushButton* DiModulePanel::counter_reset_button(const QString& coil_separator, QWidget* parent) {
    const QVector<int> channels = di->_di_mode_channel_list();
    const int first = coil_number(COUNTER_RESET_COIL_ADDR + di->_resolve_di_register_offset(channels.first()));
    const int last = coil_number(COUNTER_RESET_COIL_ADDR + di->_resolve_di_register_offset(channels.last()));
    auto* button = new QPushButton(
        QStringLiteral("Production Counter Reset\n(Coils %1%2%3)").arg(first).arg(coil_separator).arg(last), parent);
    style_dialog_button(button);
    connect(button, &QPushButton::clicked, di, &digital_input_panel::_reset_production_counter);
    return button;
}

// Each range ends at base + n - 1. For 8 inputs and an input-register base of 0, the second range
// would read 30001-30008.
QPushButton* DiModulePanel::latch_button(QWidget* parent) {
    const int n = _traits.input_count;
    auto* button = new QPushButton(QStringLiteral("Latch Input and Counters\n(%1-%2 / %3-%4)")
                                       .arg(discrete_input_number(DI_LATCH_STATUS_ADDR))
                                       .arg(discrete_input_number(DI_LATCH_STATUS_ADDR + n - 1))
                                       .arg(input_register_number(LATCH_COUNTER_ADDR))
                                       .arg(input_register_number(LATCH_COUNTER_ADDR + n - 1)),
                                   parent);
    style_dialog_button(button);
    connect(button, &QPushButton::clicked, di, &digital_input_panel::_open_latch_input_dialog);
    return button;
}

QPushButton* DiModulePanel::comm_settings_button(QWidget* parent) {
    QPushButton* button = comm_settings->create_button(parent);
    style_dialog_button(button);
    return button;
}

// The grid is returned without a parent; the caller has to place it in a widget or layout, which
// then takes over the labels.
QGridLayout* DiModulePanel::build_detail_grid(int min_column_width) {
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(8);
    const QVector<int> channels = di->_di_mode_channel_list();
    for (qsizetype j = 0; j < channels.size(); ++j) {
        const int n = channels[j];
        auto* block = new QVBoxLayout;
        block->setContentsMargins(0, 0, 0, 0);
        block->setSpacing(6);
        auto* header = new QLabel(QStringLiteral("X%1 Value").arg(n));
        header->setFont(QFont(QStringLiteral("Arial"), 10, QFont::Bold));
        header->setAlignment(Qt::AlignCenter);
        header->setStyleSheet(QStringLiteral("color:#FFFFFF;background:%1;border-radius:4px;")
                                  .arg(THEME.text("ACCENT_COLOR")));
        block->addWidget(header);
        DiDetailLabels labels;
        labels.discrete = detail_value_label();
        labels.rpm = detail_value_label();
        labels.rps = detail_value_label();
        labels.counter = detail_value_label();
        for (QLabel* label : {labels.discrete.data(), labels.rpm.data(), labels.rps.data(), labels.counter.data()})
            block->addWidget(label);
        // The key is the input number, not the position j in the grid.
        di->di_detail_labels.insert(n, labels);
        // Fills row by row: the channel at j = 3 lands in row 1, column 1.
        grid->addLayout(block, int(j / 2), int(j % 2));
    }
    for (int column = 0; column < 2; ++column) {
        grid->setColumnStretch(column, 0);
        if (min_column_width > 0)
            grid->setColumnMinimumWidth(column, min_column_width);
    }
    return grid;
}

// The returned layout still has to be installed by the caller. The channel list must not be empty,
// since the counter reset button reads its first and last entries.
QBoxLayout* DiModulePanel::build_button_rows(QPushButton* before_settings) {
    auto* rows = new QVBoxLayout;
    rows->setSpacing(10);
    rows->setContentsMargins(8, 10, 8, 10);
    auto* first = new QHBoxLayout;
    first->setSpacing(12);
    for (int n : di->_di_mode_channel_list())
        first->addWidget(mode_button(n, this));
    first->addWidget(counter_reset_button(QStringLiteral("-"), this));
    first->addWidget(latch_button(this));
    // The trailing stretch takes up the spare width, so the buttons stay together at the left.
    first->addStretch();
    rows->addLayout(first);
    auto* second = new QHBoxLayout;
    second->setSpacing(12);
    second->setContentsMargins(0, 4, 0, 0);
    if (before_settings)
        second->addWidget(before_settings);
    second->addWidget(comm_settings_button(this));
    second->addStretch();
    rows->addLayout(second);
    return rows;
}
