/*
 * Keeps the last known state of a panel's digital inputs, shows it in the panel's labels, and
 * turns user actions into signals that ask a worker to read or write the device. Readings come
 * back through the _on_ slots and _apply_details, which bring them to the declared length or merge
 * them into the per-input caches before labels or dialogs see them. Logical input numbers start at
 * 1, and the register offset helpers translate them before a mode, PPR or counter reset request
 * goes out. Work that needs a declared register or count runs inside run_panel_action, since a
 * missing declaration throws. The labels must be handed over through show_in, or filled in by the
 * panel, before readings can appear.
 */
#include "panels/common/features/panel_cm_multifuction_di.h"

#include "panels/common/screen_pieces/input_indicators.h"
#include "panels/common/framework/message_boxes.h"
#include "panels/common/features/panel_cm_multifuction_di_dialogs.h"

#include <QLabel>

digital_input_panel::digital_input_panel(DigitalInputHost& host, QWidget* panel)
    : QObject(panel), _host(host), _panel(panel) {
    // Queued signals can carry a DiDetails only once the type is registered with Qt.
    qRegisterMetaType<DiDetails>();
}

// Cleans the declared channels but keeps their order: {0, 2, 2, 3} gives {2, 3}. A missing list,
// or one with no valid number left, gives {1, 2}, so callers never get an empty list.
QVector<int> digital_input_panel::_di_mode_channel_list() const {
    const auto& declared = _host.di_register_map().DI_MODE_CHANNELS;
    QVector<int> channels;
    for (int n : declared.value_or(QVector<int>{1, 2})) {
        if (n >= 1 && !channels.contains(n))
            channels.append(n);
    }
    return channels.isEmpty() ? QVector<int>{1, 2} : channels;
}

// The position of n in the cleaned list selects its offset. With channels {3, 4} and offsets {6,
// 7}, X4 gives 7; without declared offsets it gives its position, 1. The sizes are compared after
// cleaning, so offsets count only when they match the channels that remain. An unlisted input
// gives nullopt, which the write paths take as a refusal.
std::optional<int> digital_input_panel::_di_mode_register_offset(int n) const {
    const QVector<int> channels = _di_mode_channel_list();
    const qsizetype position = channels.indexOf(n);
    if (position < 0)
        return std::nullopt;
    const auto& offsets = _host.di_register_map().DI_MODE_OFFSETS;
    if (offsets && offsets->size() == channels.size())
        return offsets->at(position);
    return int(position);
}

// Serves the register numbers that are displayed, where some number is needed even for an unlisted
// input: X5 falls back to 4, and the result is never below 0. Writes use _di_mode_register_offset
// instead, so they never go to a fallback register.
int digital_input_panel::_resolve_di_register_offset(int n) const {
    if (const auto offset = _di_mode_register_offset(n))
        return *offset;
    return std::max(0, n - 1);
}

void digital_input_panel::_set_di_mode_cache(int n, int mode) {
    _di_modes[n] = mode;
}

int digital_input_panel::_get_di_mode_cache(int n) const {
    // An input not read yet counts as mode 0, which _set_detail_labels shows as a plain ON/OFF
    // input.
    return _di_modes.value(n, 0);
}

void digital_input_panel::_set_di_ppr_cache(int n, int ppr) {
    _di_pprs[n] = ppr;
}

int digital_input_panel::_get_di_ppr_cache(int n) const {
    const auto found = _di_pprs.constFind(n);
    if (found != _di_pprs.constEnd())
        return *found;
    // Evaluated only when nothing is cached, so a panel without DI_PPR_MIN throws here only for an
    // input whose PPR has not been read.
    return panel_addr(_host.di_register_map().DI_PPR_MIN, "DI_PPR_MIN");
}

LatchInputDialog* digital_input_panel::_latch_dialog() const {
    return _kept_latch_dialog;
}

void digital_input_panel::close_latch_dialog_and_clear() {
    if (LatchInputDialog* dialog = _kept_latch_dialog) {
        // The kept pointer is emptied before close(), so code that runs during the closing already
        // finds no kept dialog. deleteLater() then leaves the deletion to the event loop, after
        // handlers still running in the dialog have returned.
        _kept_latch_dialog.clear();
        dialog->close();
        dialog->deleteLater();
    }
    run_panel_action([&] {
        _latch_inputs = QVector<bool>(latch_rows(), false);
        _latch_counters = QVector<int>(latch_rows(), 0);
    });
}

int digital_input_panel::latch_rows() const {
    return panel_required_count(_host.latch_channel_count(), "latch_channel_count");
}

QList<QMetaObject::Connection> digital_input_panel::subscribe_latch_updates(
    QObject* receiver, std::function<void(const QVector<bool>&)> on_inputs,
    std::function<void(const QVector<int>&)> on_counters) {
    // With receiver as the context object, Qt drops both connections when it is destroyed; the
    // returned handles allow an earlier disconnect.
    return {connect(this, &digital_input_panel::latch_inputs_updated, receiver, std::move(on_inputs)),
            connect(this, &digital_input_panel::latch_counters_updated, receiver, std::move(on_counters))};
}

// Appends the pills, so a second call would add them again, while the details of X1 and X2 would
// be replaced. The table must hold two value columns of at least four fields each.
void digital_input_panel::show_in(const InputTable& table) {
    for (QLabel* state : table.states)
        _di_labels.append(state);
    for (int x = 0; x < 2; ++x) {
        // The table's rows: the discrete state, rpm, rps, the counter.
        const QList<QLabel*>& fields = table.values[x];
        di_detail_labels.insert(x + 1, {.discrete = fields[0], .rps = fields[2], .rpm = fields[1], .counter = fields[3]});
    }
}

void digital_input_panel::_on_di(const QVector<bool>& bits) {
    run_panel_action([&] {
        const int count = panel_required_count(_host.di_length(), "di_length");
        // Fitting comes before the comparison, so both lists have the declared length and the loop
        // below can index states up to count. An unchanged reading ends here without touching a
        // label.
        const QVector<bool> states = fitted_list(bits, count, false);
        if (states == _di_states)
            return;
        _di_states = states;
        for (int i = 0; i < count && i < _di_labels.size(); ++i) {
            QLabel* label = _di_labels[i];
            // The list holds QPointers, so a label that has been destroyed reads as null.
            if (!label)
                continue;
            label->setText(states[i] ? QStringLiteral("ON") : QStringLiteral("OFF"));
            restyle(label, state_pill_style(states[i] ? StatePill::on : StatePill::off));
        }
    });
}

void digital_input_panel::_poll_details() {
    if (!_host.di_detail_poll_allowed())
        return;
    ModbusWorker* worker = _host.di_worker();
    // A failed claim means an earlier detail request is still outstanding, so this one is dropped
    // rather than queued behind it. Without a worker there is nothing to claim and the signal
    // still goes out.
    if (worker && !worker->detail_request.try_claim())
        return;
    emit _sig_poll_details();
}

void digital_input_panel::_apply_details(const DiDetails& details) {
    if (details.channels.isEmpty())
        return;
    run_panel_action([&] {
        for (int n : _di_mode_channel_list()) {
            // An input absent from the poll gives an empty DiChannelDetails: its cached mode and
            // PPR stay, and its current value shows as "--".
            const DiChannelDetails values = details.channels.value(n);
            if (values.mode)
                _set_di_mode_cache(n, *values.mode);
            if (values.ppr)
                _set_di_ppr_cache(n, *values.ppr);
            const auto labels = di_detail_labels.constFind(n);
            if (labels == di_detail_labels.constEnd())
                continue;
            // The mode is read back from the cache after the update above, so a poll that lacks
            // the mode still picks the fields of the last known one.
            _set_detail_labels(*labels, n, _get_di_mode_cache(n), values);
        }
    });
}

void digital_input_panel::_set_detail_labels(const DiDetailLabels& labels, int n, int mode,
                                             const DiChannelDetails& values) const {
    const DiRegisterMap& map = _host.di_register_map();
    const int offset = _resolve_di_register_offset(n);
    const int di_addr = discrete_input_number(panel_addr(map.DI_STATUS_ADDR, "DI_STATUS_ADDR") + (n - 1));
    const int rps_addr = input_register_number(panel_addr(map.DI_RPS_ADDR, "DI_RPS_ADDR") + offset);
    const int rpm_addr = input_register_number(panel_addr(map.DI_RPM_ADDR, "DI_RPM_ADDR") + offset);
    // A counter takes two registers, so its offset is doubled: offset 0 starts at the base
    // address, offset 1 at base + 2.
    const int counter_start = input_register_number(panel_addr(map.DI_COUNTER_ADDR, "DI_COUNTER_ADDR") + 2 * offset);

    // Each label is set once, and only when its text changes: a label set to "--" and back at
    // every detail poll laid out and repainted the whole panel.
    const QString dashes = QStringLiteral("--");
    QString discrete = dashes;
    QString rps = dashes;
    QString rpm = dashes;
    QString counter = dashes;
    // Only the fields of the current mode get a text; the others keep the dashes, as do all four
    // for a mode other than 0, 1 or 2.
    switch (mode) {
    case 0: {
        QString state = dashes;
        if (values.discrete)
            state = QStringLiteral("X%1 %2").arg(n).arg(*values.discrete ? QStringLiteral("ON") : QStringLiteral("OFF"));
        discrete = QStringLiteral("input (%1) : %2").arg(di_addr).arg(state);
        break;
    }
    case 1:
        // A speed of 2.5 rps shows as "2.50" and 150 rpm as "150.0".
        rps = QStringLiteral("rps (%1) : %2").arg(rps_addr).arg(values.rps ? QString::number(*values.rps, 'f', 2) : dashes);
        rpm = QStringLiteral("rpm (%1) : %2").arg(rpm_addr).arg(values.rpm ? QString::number(*values.rpm, 'f', 1) : dashes);
        break;
    case 2:
        counter = QStringLiteral("counter (%1 long) : %2")
                      .arg(counter_start)
                      .arg(values.counter ? QString::number(*values.counter) : dashes);
        break;
    default:
        break;
    }
    const auto put = [](const QPointer<QLabel>& label, const QString& text) {
        if (label && label->text() != text)
            label->setText(text);
    };
    put(labels.discrete, discrete);
    put(labels.rps, rps);
    put(labels.rpm, rpm);
    put(labels.counter, counter);
}

void digital_input_panel::_reset_production_counter() {
    if (!_host.di_connected() || !_host.di_client()) {
        MessageBoxService::warning(_panel, QStringLiteral("Error"), QStringLiteral("Module not connected."));
        return;
    }
    run_panel_action([&] {
        QList<CounterResetChooser::Choice> choices;
        for (int n : _di_mode_channel_list()) {
            const auto offset = _di_mode_register_offset(n);
            QString text = QStringLiteral("Reset X%1 Counter").arg(n);
            if (offset) {
                // The text shows the coil's one-based number, padded to five digits, while
                // _do_reset_single_counter sends the zero-based address. With base 20 and offset 1
                // the user reads 00022 and the signal carries 21.
                const int coil = panel_addr(_host.di_register_map().COUNTER_RESET_COIL_ADDR, "COUNTER_RESET_COIL_ADDR")
                                 + *offset + 1;
                text += QStringLiteral(" (Coil %1)").arg(coil, 5, 10, QLatin1Char('0'));
            }
            choices.append({n, text});
        }
        // exec() runs its own event loop, in which the parent widget may be destroyed and take the
        // chooser with it. The QPointer is then null and the delete does nothing.
        QPointer<CounterResetChooser> chooser = new CounterResetChooser(_panel, choices);
        connect(chooser, &CounterResetChooser::counter_chosen, this, &digital_input_panel::_do_reset_single_counter);
        chooser->exec();
        delete chooser.data();
    });
}

void digital_input_panel::_do_reset_single_counter(int n) {
    const auto offset = _di_mode_register_offset(n);
    // Checked again because the connection may have dropped while the chooser was open.
    if (!_host.di_connected() || !_host.di_client() || !offset)
        return;
    run_panel_action([&] {
        // The worker pulses the coil behind its polls, so a silent device never freezes the window.
        // The pulse answers nothing, by design: sent without a handle, it is never taken for a
        // write cut short.
        const int coil = panel_addr(_host.di_register_map().COUNTER_RESET_COIL_ADDR, "COUNTER_RESET_COIL_ADDR") + *offset;
        emit _sig_reset_production_counter(coil);
    });
}

void digital_input_panel::_open_latch_input_dialog() {
    if (!kept_dialog_precheck(_panel, _host.di_comm_down(), _host.di_connected()))
        return;
    // The new dialog gets this object as its LatchInputSource, and the kept pointer lets
    // close_latch_dialog_and_clear find it later.
    open_kept_dialog(_kept_latch_dialog, [&] { return LatchInputDialog::create(_panel, *this); });
}

void digital_input_panel::request_latch_read_once() {
    if (_host.di_connected())
        emit _sig_read_latch_inputs();
}

void digital_input_panel::request_latch_counter_refresh() {
    if (_host.di_connected())
        emit _sig_read_latch_counters();
}

bool digital_input_panel::write_precheck() {
    return kept_dialog_precheck(_panel, _host.di_comm_down(), _host.di_connected());
}

void digital_input_panel::request_latch_reset(int index) {
    if (_host.di_connected())
        _send_write([&] { emit _sig_write_latch_reset(index); });
}

SentWrite digital_input_panel::_send_write(const std::function<void()>& emit_request) {
    SentWrite write = send_write(emit_request);
    // Success shows nothing. A failure that brings a text shows that text; otherwise a write that
    // was never answered shows the fixed interruption text.
    write.when_ended_after_sender(this, [this](const WriteResult& result) {
        if (result.failed() && !result.text.isEmpty())
            MessageBoxService::warning(_panel, QStringLiteral("Write"), result.text);
        else if (!result.answered)
            MessageBoxService::warning_after_this_step(_panel, QStringLiteral("Write"), WRITE_INTERRUPTED_TEXT);
    });
    return write;
}

void digital_input_panel::_on_latch_inputs(const QVector<bool>& bits) {
    run_panel_action([&] {
        // Stored before the signal, so a receiver that calls latch_inputs() sees the same states
        // it was sent. Unlike _on_di, every reading is passed on, even an unchanged one.
        _latch_inputs = fitted_list(bits, latch_rows(), false);
        emit latch_inputs_updated(_latch_inputs);
    });
}

void digital_input_panel::_on_latch_counters(const QVector<int>& counters) {
    run_panel_action([&] {
        _latch_counters = fitted_list(counters, latch_rows(), 0);
        emit latch_counters_updated(_latch_counters);
    });
}

// A separate adapter is needed because its write_precheck differs from the feature's own: it tests
// only the connection and puts the box over the dialog. The feature owns it, so the reference
// stays valid for its whole life.
class digital_input_panel::ModeSource final : public DiModeSource {
public:
    explicit ModeSource(digital_input_panel& feature) : _feature(feature) {}
    const DiRegisterMap& di_register_map() const override { return _feature.di_register_map(); }
    int _resolve_di_register_offset(int n) const override { return _feature._resolve_di_register_offset(n); }
    bool write_precheck(QWidget* dialog) override {
        if (_feature._host.di_connected())
            return true;
        MessageBoxService::warning(dialog, QStringLiteral("Error"), QStringLiteral("Module not connected."));
        return false;
    }
    SentWrite request_di_mode_write(int n, int mode) override { return _feature.request_di_mode_write(n, mode); }
    SentWrite request_di_ppr_write(int n, int ppr) override { return _feature.request_di_ppr_write(n, ppr); }

private:
    digital_input_panel& _feature;
};

// Defined here, where ModeSource is complete, because the unique_ptr must be able to delete it.
digital_input_panel::~digital_input_panel() = default;

DiModeSource& digital_input_panel::mode_source() {
    if (!_mode_source)
        _mode_source = std::make_unique<ModeSource>(*this);
    return *_mode_source;
}

void digital_input_panel::_open_di_mode_dialog(int n) {
    if (!_host.di_connected() || !_host.di_client()) {
        MessageBoxService::warning(_panel, QStringLiteral("Error"), QStringLiteral("Module not connected."));
        return;
    }
    // An input without a real offset is refused before the dialog opens, since its writes could
    // not be addressed.
    if (!_di_mode_register_offset(n)) {
        MessageBoxService::warning(_panel, QStringLiteral("Error"),
                                   QStringLiteral("X%1 mode is not supported on this panel.").arg(n));
        return;
    }
    // Both pointers are guarded because the feature and the dialog may be destroyed while exec()
    // runs. The dialog also stays null when creating it throws, for instance without DI_PPR_MIN
    // for an unread input.
    QPointer<digital_input_panel> self(this);
    QPointer<DiModeDialog> dialog;
    run_panel_action(
        [&] { dialog = DiModeDialog::create(_panel, mode_source(), n, _get_di_mode_cache(n), _get_di_ppr_cache(n)); });
    if (!dialog)
        return;
    dialog->exec();
    delete dialog.data();
    // However the dialog ended, show what the module now holds.
    if (self)
        _poll_details();
}

// Gives an empty handle when disconnected or when n is not listed. The signal carries the register
// offset, not n, and the cached mode is left alone until _apply_details stores a mode read from
// the device.
SentWrite digital_input_panel::request_di_mode_write(int n, int mode) {
    const auto offset = _di_mode_register_offset(n);
    if (!_host.di_connected() || !offset)
        return {};
    return _send_write([&] { emit _sig_write_di_mode(*offset, mode); });
}

SentWrite digital_input_panel::request_di_ppr_write(int n, int ppr) {
    const auto offset = _di_mode_register_offset(n);
    if (!_host.di_connected() || !offset)
        return {};
    return _send_write([&] { emit _sig_write_di_ppr(*offset, ppr); });
}
