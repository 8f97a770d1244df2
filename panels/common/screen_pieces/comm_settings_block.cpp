/*
 * Runs the baud and parity dialog for a panel: it stops the panel's timers, gives the dialog
 * callbacks that read and write the registers through the host's client, and restarts polling when
 * the modal dialog has returned. The chosen form decides how many registers are used, which values
 * are tested and how a failure is reported. While the dialog is open, a self-rearming timer
 * refreshes its address field; the dialog's start and stop callbacks switch it on and off. Code
 * that fills the dialog goes through the guarded _baud_parity_dialog pointer, which is null when
 * no dialog is open.
 */
#include "panels/common/screen_pieces/comm_settings_block.h"

#include "panels/common/framework/message_boxes.h"
#include "panels/common/framework/panel_common.h"
#include "panels/common/framework/panel_keys.h"
#include "panels/common/framework/theme.h"

#include <QComboBox>
#include <QPushButton>
#include <QThread>
#include <QScopeGuard>
#include <QTimer>

namespace {

// Counted from the end of one address read to the start of the next, because the timer is armed
// again only after a read.
constexpr int ADDRESS_READ_INTERVAL_MS = 1000;
// Spent in a blocking sleep on the calling thread, so each pause also holds up the UI.
constexpr unsigned long WRITE_PAUSE_MS = 50;

const QString NOT_CONNECTED_TITLE = QStringLiteral("Not Connected");
const QString NOT_CONNECTED_TEXT = QStringLiteral("Please connect first!");
const QString WRITE_ERROR_TITLE = QStringLiteral("Write Error");

void warn_not_connected(QWidget* parent) {
    MessageBoxService::warning(parent, NOT_CONNECTED_TITLE, NOT_CONNECTED_TEXT);
}

// False for an empty table and for -1, the index a combo box gives when nothing is selected.
bool in_table(int index, qsizetype size) {
    return index >= 0 && index < size;
}

}  // namespace

// Keeps a reference to the panel, so the panel must outlive the host. The pause function may be
// empty.
StatusPanelCommHost::StatusPanelCommHost(PanelStatusBase& panel, DetailTimer detail_timer,
                                         std::function<void(bool)> set_polling_paused)
    : _panel(panel), _detail_timer(detail_timer), _set_polling_paused(std::move(set_polling_paused)) {}

ModbusClientPtr StatusPanelCommHost::comm_client() const { return _panel.client; }
int StatusPanelCommHost::comm_unit_id() const { return _panel.unit_id; }
bool StatusPanelCommHost::comm_connected() const { return _panel.connected; }
bool StatusPanelCommHost::comm_is_down() const { return _panel._comm_down; }
int StatusPanelCommHost::comm_poll_ms() const { return _panel._poll_ms; }
QTimer* StatusPanelCommHost::comm_poll_timer() const { return _panel.main_poll_timer(); }

// Leaves out a missing detail timer, so the list holds no null entry when it is made.
QList<QTimer*> StatusPanelCommHost::comm_other_paused_timers() const {
    QTimer* detail = _panel.detail_timer();
    if (_detail_timer == DetailTimer::pause && detail)
        return {detail};
    return {};
}

void StatusPanelCommHost::set_comm_polling_paused(bool paused) {
    if (_set_polling_paused)
        _set_polling_paused(paused);
}

// An error reply that did not raise only clears all_ok and the sequence goes on; a raised one sets
// both flags and ends it.
struct CommSettingsBlock::WriteOutcome {
    bool raised = false;  // the client refused or lost the link: the sequence stopped there
    QString error;        // the client's text for that
    bool all_ok = true;   // every register was acknowledged
};

// The block is a Qt child of the panel and is deleted with it; the same widget is the parent of
// the dialog and the message boxes.
CommSettingsBlock::CommSettingsBlock(QWidget* panel, std::unique_ptr<CommSettingsHost> host,
                                     CommSettingsOptions options)
    : QObject(panel),
      _current_baud_index(options.initial_baud_index),
      _panel(panel),
      _host(std::move(host)),
      _options(options) {
    // Single shot, armed again when a read has finished: a read that waits out the link's
    // time-out must still leave the UI its second between reads.
    _addr_timer = new QTimer(this);
    _addr_timer->setSingleShot(true);
    _addr_timer->setTimerType(Qt::PreciseTimer);
    _addr_timer->setInterval(ADDRESS_READ_INTERVAL_MS);
    connect(_addr_timer, &QTimer::timeout, this, &CommSettingsBlock::_auto_read_address);
}

CommSettingsBlock::~CommSettingsBlock() = default;

QPushButton* CommSettingsBlock::create_button(QWidget* parent, const QString& text) {
    auto* button = new QPushButton(text, parent);
    connect(button, &QPushButton::clicked, this, &CommSettingsBlock::_show_baud_parity_dialog);
    return button;
}

// Both parts are needed: the callers use the client pointer without testing it again.
bool CommSettingsBlock::linked() const {
    return _host->comm_connected() && _host->comm_client();
}

int CommSettingsBlock::register_count() const {
    return _options.form == CommSettingsForm::five_register ? 5 : 3;
}

// The pause gate closes before the timers stop and opens again before they start, so a tick never
// finds polling resumed with the gate still shut.
void CommSettingsBlock::_show_baud_parity_dialog() {
    if (!linked()) {
        warn_not_connected(_panel);
        return;
    }

    QTimer* poll_timer = _host->comm_poll_timer();
    // Taken once, so the timers restarted after the dialog are the same ones that were stopped
    // before it.
    const QList<QTimer*> other_timers = _host->comm_other_paused_timers();
    _host->set_comm_polling_paused(true);
    PanelStatusBase::_safe_stop_timer(poll_timer);
    for (QTimer* timer : other_timers)
        PanelStatusBase::_safe_stop_timer(timer);

    BaudParityOptions dialog_options;
    dialog_options.baud_values = baud_value_list();
    dialog_options.parity_modes = parity_mode_list();
    dialog_options.read_cb = [this] { _read_comm_config(); };
    dialog_options.write_config_cb = [this](int baud_idx, int par_idx, int dev_mode, int poll_int) {
        return _write_comm_config(baud_idx, par_idx, dev_mode, poll_int);
    };
    dialog_options.current_baud_index = _current_baud_index;
    dialog_options.current_parity_index = _current_parity_index;
    dialog_options.start_auto_read_cb = [this] { _start_auto_addr_read(); };
    dialog_options.stop_auto_read_cb = [this] { _stop_auto_addr_read(); };
    dialog_options.module_uid = _options.module_uid;

    // The dialog's constructor already calls the start callback, before _baud_parity_dialog is
    // set. The first address tick comes an interval later from the event loop, when the pointer is
    // in place.
    QPointer<BaudParityDialog> dialog = new BaudParityDialog(_panel, std::move(dialog_options));
    _baud_parity_dialog = dialog;
    // The zero delay lets exec() show the dialog before the read blocks the thread. Without a link
    // the read is not queued, so opening brings no second warning.
    if (linked())
        QTimer::singleShot(0, dialog, [this] { _read_comm_config(); });
    // Blocks in a nested event loop until the dialog's done(), which has by then stopped the
    // address read.
    dialog->exec();
    _baud_parity_dialog = nullptr;
    delete dialog.data();

    // A panel that lost its link (or was detached by a reset) while the dialog was open stays
    // stopped until it is attached or recovered again.
    if (linked() && !_host->comm_is_down()) {
        _host->set_comm_polling_paused(false);
        PanelStatusBase::start_poll_cycle(poll_timer, _host->comm_poll_ms());
        for (QTimer* timer : other_timers) {
            if (timer)
                timer->start();
        }
    }
}

void CommSettingsBlock::clear_address_field() {
    if (_baud_parity_dialog)
        _baud_parity_dialog->set_address_value(std::nullopt);
}

// Needs at least register_count() values, which _read_comm_config checks first. For example {12,
// 7, 0} shows address 12, selects baud item 7 and parity item 0: the register value is the combo
// index.
void CommSettingsBlock::fill_dialog(const QVector<quint16>& registers) {
    BaudParityDialog* dialog = _baud_parity_dialog;
    if (!dialog)
        return;
    dialog->set_address_value(registers[0]);
    const int baud = registers[1];
    const int parity = registers[2];
    if (_options.form == CommSettingsForm::plain) {
        // No range test: a value outside the table leaves the combo without a selection.
        dialog->baud_index_combo->setCurrentIndex(in_table(baud, dialog->baud_index_combo->count()) ? baud : -1);
        dialog->parity_index_combo->setCurrentIndex(
            in_table(parity, dialog->parity_index_combo->count()) ? parity : -1);
        return;
    }
    // Outside the plain form, a value beyond the table keeps the present selection instead of
    // blanking it.
    if (in_table(baud, static_cast<qsizetype>(BAUD_VALUES.size())))
        dialog->baud_index_combo->setCurrentIndex(baud);
    if (in_table(parity, static_cast<qsizetype>(PARITY_MODES.size())))
        dialog->parity_index_combo->setCurrentIndex(parity);
    // Values 3 and 4 exist only in this form, the one that asks for five registers.
    if (_options.form == CommSettingsForm::five_register)
        dialog->set_extra_values(registers[3], registers[4]);
}

// On failure, the guarded and five-register forms warn and clear the address, the quiet form only
// clears it, and the plain form leaves the dialog as it was.
void CommSettingsBlock::_read_comm_config() {
    const bool reports = _options.form == CommSettingsForm::guarded || _options.form == CommSettingsForm::five_register;
    if (!linked()) {
        if (reports)
            warn_not_connected(_panel);
        return;
    }
    const int count = register_count();
    const ModbusReply reply = _host->comm_client()->read_holding_registers(COMM_ADDRESS_REGISTER, count, _host->comm_unit_id());
    // A reply with too few registers counts as a failure, since fill_dialog indexes them without a
    // test.
    const bool answered = !reply.isError() && reply.registers.size() >= count;
    if (answered) {
        fill_dialog(reply.registers);
        return;
    }
    if (_options.form == CommSettingsForm::plain)
        return;
    // A reply that raised gets no box here; it only clears the address below.
    if (reports && !reply.raised()) {
        MessageBoxService::warning(_panel, QStringLiteral("Read Error"),
                                   _options.detailed_failure_texts
                                       ? QStringLiteral("Failed to read config registers.\nPort is open but device is "
                                                        "not responding (timeout or wiring/power issue).")
                                       : QStringLiteral("Failed to read config registers.\nPort is open but device is "
                                                        "not responding."));
    }
    clear_address_field();
}

// Needs a client, which the caller has tested. Client and unit id are taken once, so the whole
// sequence goes to one device. Nothing is rolled back: registers written before a failure keep
// their new values.
CommSettingsBlock::WriteOutcome CommSettingsBlock::write_registers_paced(const QList<std::pair<int, int>>& writes,
                                                                         bool pause_after_last) {
    WriteOutcome outcome;
    const ModbusClientPtr client = _host->comm_client();
    const int unit_id = _host->comm_unit_id();
    for (qsizetype i = 0; i < writes.size(); ++i) {
        const ModbusReply reply = client->write_register(writes[i].first, writes[i].second, unit_id);
        if (reply.raised()) {
            outcome.raised = true;
            outcome.error = reply.error;
            outcome.all_ok = false;
            return outcome;
        }
        if (reply.isError())
            outcome.all_ok = false;
        // Two writes without the last pause sleep 50 ms in all, with it 100 ms; four writes with
        // it sleep 200 ms.
        if (pause_after_last || i + 1 < writes.size())
            QThread::msleep(WRITE_PAUSE_MS);
    }
    return outcome;
}

// An empty result gives no verdict: the dialog then goes by the failure its box suppression has
// seen. A failure that returns empty must therefore still be reported through MessageBoxService.
WriteConfigResult CommSettingsBlock::_write_comm_config(int baud_idx, int par_idx, int dev_mode, int poll_int) {
    const CommSettingsForm form = _options.form;
    const bool checked = form == CommSettingsForm::guarded || form == CommSettingsForm::five_register;

    if (checked) {
        if (!linked()) {
            warn_not_connected(_panel);
            return std::nullopt;
        }
        const auto refuse = [this](const QString& text) {
            MessageBoxService::warning(_panel, QStringLiteral("Invalid"), text);
            return std::nullopt;
        };
        // The tests come before the first write, so a refused value changes nothing on the device.
        // A combo without a selection sends -1 and is refused here.
        if (!in_table(baud_idx, static_cast<qsizetype>(BAUD_VALUES.size())))
            return refuse(QStringLiteral("Baud index %1 out of range.").arg(baud_idx));
        if (!in_table(par_idx, static_cast<qsizetype>(PARITY_MODES.size())))
            return refuse(QStringLiteral("Parity index %1 out of range.").arg(par_idx));
        // A holding register has 16 bits: 65535 passes and 65536 is refused, as are the int limits
        // the dialog returns for overlong numbers.
        if (form == CommSettingsForm::five_register && (poll_int < 0 || poll_int > 0xFFFF))
            return refuse(QStringLiteral("Poll interval %1 out of range.").arg(poll_int));
    } else if (form == CommSettingsForm::plain ? !_host->comm_client() : !linked()) {
        // Nothing can be written without a link: say so to the dialog rather than let it
        // report a write that never happened as done.
        return false;
    }

    QList<std::pair<int, int>> writes{{COMM_BAUD_REGISTER, baud_idx}, {COMM_PARITY_REGISTER, par_idx}};
    if (form == CommSettingsForm::five_register)
        writes += {{COMM_DEVICE_MODE_REGISTER, dev_mode}, {COMM_POLL_INTERVAL_REGISTER, poll_int}};
    const WriteOutcome outcome = write_registers_paced(writes, form != CommSettingsForm::plain);

    // Tested before all_ok, which is false in this case too; the other order would lose the
    // client's own error text.
    if (outcome.raised) {
        MessageBoxService::warning(_panel, form == CommSettingsForm::plain ? QStringLiteral("Error") : WRITE_ERROR_TITLE,
                                   outcome.error);
        return form == CommSettingsForm::five_register ? WriteConfigResult(false) : std::nullopt;
    }
    // Some registers may have been accepted, so the device can hold a mix of old and new settings.
    if (!outcome.all_ok) {
        QString text = QStringLiteral("Failed to write some configuration registers.");
        if (form == CommSettingsForm::quiet)
            text = QStringLiteral("Failed to write configuration.");
        else if (_options.detailed_failure_texts)
            text += QStringLiteral("\nPort may be connected but device is not responding (timeout).");
        MessageBoxService::warning(_panel, WRITE_ERROR_TITLE, text);
        return form == CommSettingsForm::five_register ? WriteConfigResult(false) : std::nullopt;
    }

    // Returns before the indices are remembered; in this form the next dialog depends on its
    // opening read to show what was written.
    if (form == CommSettingsForm::plain) {
        MessageBoxService::information(_panel, QStringLiteral("Success"), QStringLiteral("Configuration updated."));
        return std::nullopt;
    }
    // Reached only when every register was acknowledged; the next dialog opens with these
    // selections.
    _current_baud_index = baud_idx;
    _current_parity_index = par_idx;
    if (form == CommSettingsForm::five_register)
        return true;
    QString text = QStringLiteral("Configuration updated successfully.\nPower cycle the device if required.");
    if (form == CommSettingsForm::guarded) {
        // The table lookups rely on the range tests above, which the guarded form has passed. The
        // quiet form skips both.
        text.prepend(QStringLiteral("Device ID %1\nBaud set to %2\nParity set to %3\n\n")
                         .arg(_host->comm_unit_id())
                         .arg(BAUD_VALUES[static_cast<size_t>(baud_idx)])
                         .arg(QString::fromLatin1(PARITY_MODES[static_cast<size_t>(par_idx)])));
    }
    MessageBoxService::information(_panel, QStringLiteral("Config Written"), text);
    return std::nullopt;
}

// The plain form starts even without a client: its ticks then read nothing but keep re-arming. The
// other forms stay off until the next start call.
void CommSettingsBlock::_start_auto_addr_read() {
    if (_options.form == CommSettingsForm::plain || linked()) {
        _addr_read_on = true;
        _addr_timer->start();
    }
}

// Stopping the timer alone is not enough: if this is called during a read, the cleared flag keeps
// the guard in _auto_read_address from arming it again.
void CommSettingsBlock::_stop_auto_addr_read() {
    _addr_read_on = false;
    _addr_timer->stop();
}

void CommSettingsBlock::_auto_read_address() {
    // Runs on every way out of the method, early returns included, so a skipped or failed read
    // does not end the refresh.
    const auto next_tick = qScopeGuard([this] {
        if (_addr_read_on)
            _addr_timer->start();
    });
    // A failed read in this form leaves the last address showing, while the other forms clear it.
    if (_options.form == CommSettingsForm::plain) {
        if (!_baud_parity_dialog || !_host->comm_client())
            return;
        const ModbusReply reply = _host->comm_client()->read_holding_registers(COMM_ADDRESS_REGISTER, 1, _host->comm_unit_id());
        if (!reply.isError() && !reply.registers.isEmpty())
            _baud_parity_dialog->set_address_value(reply.registers[0]);
        return;
    }
    // The busy flag turns away a second call made while a read is still in progress.
    if (!linked() || !_baud_parity_dialog || _addr_read_busy)
        return;
    _addr_read_busy = true;
    const ModbusReply reply = _host->comm_client()->read_holding_registers(COMM_ADDRESS_REGISTER, 1, _host->comm_unit_id());
    // Tested again because the dialog may have gone away during the read.
    if (_baud_parity_dialog) {
        if (!reply.isError() && !reply.registers.isEmpty())
            _baud_parity_dialog->set_address_value(reply.registers[0]);
        else
            _baud_parity_dialog->set_address_value(std::nullopt);
    }
    _addr_read_busy = false;
}
