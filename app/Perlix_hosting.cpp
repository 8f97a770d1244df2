/*
 * Finds out which module answers on the Modbus link and hosts the matching panel in the window's
 * page stack. A scan reads a block of registers, turns its id byte into a module row and opens
 * that row's panel; a manual choice in the list takes the row directly. Both paths detach the
 * cached panels first, record the new active panel, attach it to the client and then connect its
 * communication signals. Panels are created on first use and kept by key, so later calls reuse
 * them. The remaining code stops, resumes or shuts down polling on those cached panels, with each
 * step guarded so that one failure does not block the next.
 */
#include "app/Perlix.h"

#include "app/Perlix_internal.h"
#include "app/app_support.h"
#include "panels/common/framework/message_boxes.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QObject>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>

using namespace mainwindow_internal;

// ---------------------------------------------------------------------------------------
// Identification block, scan, panel hosting

namespace {

constexpr int INFO_BLOCK_ADDR = 1000;
// 15 registers give 30 bytes: 26 of text at offsets 0 to 25, then four single-byte fields at 26 to
// 29.
constexpr int INFO_BLOCK_REGISTERS = 15;
constexpr int INFO_TEXT_BYTES = 26;

QString optional_number(const std::optional<int>& value) {
    return value ? QString::number(*value) : QStringLiteral("N/A");
}

// Restores the Scan button and the cursor however the scan ends.
class ScanBusy {
public:
    explicit ScanBusy(QPushButton* button) : _button(button) {
        _button->setEnabled(false);
        QApplication::setOverrideCursor(Qt::WaitCursor);
    }
    // Undoes exactly one setOverrideCursor call, since Qt keeps override cursors on a stack.
    ~ScanBusy() {
        QApplication::restoreOverrideCursor();
        _button->setEnabled(true);
    }
    // A copy would restore the cursor and enable the button a second time, so copying is ruled
    // out.
    ScanBusy(const ScanBusy&) = delete;
    ScanBusy& operator=(const ScanBusy&) = delete;

private:
    QPushButton* _button;
};

}  // namespace

// Returns the registers as raw bytes, or nullopt when the link is closed, the reply is an error or
// it holds no registers. A shorter reply than requested is passed on as it is, and the parser
// copes with the missing tail.
std::optional<QByteArray> MainWindow::_read_device_info_block(int unit_id) {
    if (!_link_open())
        return std::nullopt;
    const ModbusReply reply = client->read_input_registers(INFO_BLOCK_ADDR, INFO_BLOCK_REGISTERS, unit_id);
    if (reply.isError() || reply.registers.isEmpty())
        return std::nullopt;
    QByteArray block;
    block.reserve(reply.registers.size() * 2);
    for (quint16 reg : reply.registers) {
        // The low byte of each register comes first: 0x4241 is appended as 0x41, 0x42 and reads
        // "AB". Swapping the two lines would scramble the text and exchange the fields at offsets
        // 26/27 and 28/29.
        block.append(static_cast<char>(reg & 0xFF));
        block.append(static_cast<char>(reg >> 8));
    }
    return block;
}

// Only an empty block gives nullopt. A short one still yields what it contains: with 28 bytes, uid
// and hw are set while fw and build stay empty and are later shown as "N/A".
std::optional<DeviceInfoFields> MainWindow::_parse_device_info_fields(const QByteArray& block) {
    if (block.isEmpty())
        return std::nullopt;
    DeviceInfoFields fields;
    for (qsizetype i = 0; i < std::min<qsizetype>(block.size(), INFO_TEXT_BYTES); ++i) {
        const auto byte = static_cast<unsigned char>(block.at(i));
        // Bytes outside printable ASCII, such as zero padding, are dropped and not replaced, so
        // the text can be shorter than 26 characters.
        if (byte >= 32 && byte <= 126)
            fields.info.append(QLatin1Char(static_cast<char>(byte)));
    }
    const auto byte_at = [&block](qsizetype i) -> std::optional<int> {
        if (i >= block.size())
            return std::nullopt;
        // The cast keeps values from 128 up positive; a plain char may be signed and would turn
        // 200 into -56.
        return static_cast<unsigned char>(block.at(i));
    };
    fields.uid = byte_at(26);
    fields.hw = byte_at(27);
    fields.fw = byte_at(28);
    fields.build = byte_at(29);
    return fields;
}

// Reads the block anew, even right after a scan, so it costs one more request. With a closed link
// the old text stays; a failed read replaces it with a "not available" message.
void MainWindow::_update_device_info_for_selection(int unit_id, const QString& module_name) {
    if (!_link_open())
        return;
    const std::optional<QByteArray> block = _read_device_info_block(unit_id);
    const std::optional<DeviceInfoFields> fields = block ? _parse_device_info_fields(*block) : std::nullopt;
    const QString head = QStringLiteral("%1 | Device ID: %2\n").arg(module_name).arg(unit_id);
    if (!fields) {
        _set_device_info_text(head + QStringLiteral("Device information not available (timeout / no response)."));
        return;
    }
    _mark_comm_ok();
    _set_device_info_text(head + QStringList{QStringLiteral("Info: ") + fields->info,
                                             QStringLiteral("HW: ") + optional_number(fields->hw),
                                             QStringLiteral("FW: ") + optional_number(fields->fw),
                                             QStringLiteral("Build: ") + optional_number(fields->build)}
                                     .join(QStringLiteral(" | ")));
}

void MainWindow::scan_modules() {
    // Created before the first return so that each way out of the function, exceptions included,
    // runs its destructor.
    const ScanBusy busy(scan_btn);
    if (!_link_open()) {
        MessageBoxService::warning(this, QStringLiteral("Not Connected"), QStringLiteral("Please connect first!"));
        return;
    }
    // Shared ending for a failed attach and for an exception: back to the welcome page with the
    // module list at its first entry.
    const auto scan_failed = [this](const QString& error) {
        console_line(QStringLiteral("Scan error (ignored): ") + error);
        detected_module_label->setText(QStringLiteral("Scan failed. Select manually:"));
        _reset_module_combo();
        _set_scan_failed_welcome_text();
        stack->setCurrentWidget(welcome_page);
    };

    try {
        _detach_all_panels();
        detected_module_label->setText(QStringLiteral("Scanning..."));
        const int unit_id = current_device_id();
        const std::optional<QByteArray> block = _read_device_info_block(unit_id);
        const std::optional<DeviceInfoFields> fields = block ? _parse_device_info_fields(*block) : std::nullopt;
        const ModuleRow* row = fields && fields->uid ? module_by_uid(*fields->uid) : nullptr;
        // Reached when no block came back, when the block is too short to hold the id at offset
        // 26, or when no row was found for that id.
        if (!row) {
            detected_module_label->setText(QStringLiteral("No module detected. Select manually:"));
            _reset_module_combo();
            _set_scan_failed_welcome_text();
            stack->setCurrentWidget(welcome_page);
            console_line(QStringLiteral("Scan: No module found - ready for manual selection"));
            return;
        }

        {
            // Without the blocker the index change would call on_manual_module_selected, which
            // would open and attach the panel itself in the middle of the scan.
            const QSignalBlocker block_signals(module_select_combo);
            module_select_combo->setCurrentIndex(row->idx);
        }
        detected_module_label->setText(QStringLiteral("%1 (Device ID=%2)").arg(row->name).arg(unit_id));
        const int poll_ms = _saved_poll_ms();

        ModulePanel* shown = _shown_panel();
        // If the detected module's panel is already on screen, it is attached again in place, so
        // the page does not change and the focus is not moved.
        const bool stayed = shown && shown->module_key() == row->key;
        ModulePanel* panel = stayed ? shown : nullptr;
        if (!stayed) {
            _detach_all_panels();
            panel = _panel_for_row_or_report(*row);
            if (!panel)
                return;
        }
        // The active state is recorded before attaching, so it is already in place while
        // attach_client runs.
        _set_active_panel(panel, unit_id, poll_ms, row->name);
        if (!stayed)
            stack->setCurrentWidget(panel);
        if (const std::optional<QString> error = _attach_or_soft_detach(panel, unit_id, poll_ms, row->name)) {
            // Nothing is left attached: a later Retry must not bring this panel back.
            _forget_active_panel();
            scan_failed(*error);
            return;
        }
        _hook_panel_comm_lost(panel);
        if (stayed) {
            console_line(QStringLiteral("Scan refreshed: %1 (panel stayed open)").arg(row->name));
        } else {
            // Runs once control is back in the event loop, after the page switch. Passing the
            // panel as context cancels the call if the panel is destroyed first.
            QTimer::singleShot(0, panel, [this, panel] { _focus_first_control_in_panel(panel); });
            console_line(QStringLiteral("Scan opened: %1").arg(row->name));
        }
        if (row->key != TEST_STATION_KEY)
            _update_device_info_for_selection(unit_id, row->name);
    } catch (const std::exception& e) {
        scan_failed(QString::fromUtf8(e.what()));
    }
}

// Index 0 is the "Select Module" entry and stands for no module, so choosing it puts the window in
// its disconnected state. Code that moves the list itself blocks the signal to keep out of here.
void MainWindow::on_manual_module_selected(int index) {
    if (index == 0) {
        _force_disconnected_ui_state();
        return;
    }
    // With no link the choice is only written to the label; no panel is created or attached.
    if (!_link_open()) {
        detected_module_label->setText(module_select_combo->itemText(index));
        return;
    }
    try {
        _detach_all_panels();
        const ModuleRow* row = module_by_idx(index);
        if (!row)
            return;
        ModulePanel* panel = _panel_for_row_or_report(*row);
        if (!panel)
            return;
        const int unit_id = current_device_id();
        const int poll_ms = _saved_poll_ms();
        _set_active_panel(panel, unit_id, poll_ms, row->name);
        stack->setCurrentWidget(panel);
        QTimer::singleShot(0, panel, [this, panel] { _focus_first_control_in_panel(panel); });

        // Unlike a failed scan, this path leaves the new panel as the current page and does not
        // call _forget_active_panel itself.
        if (const std::optional<QString> error = _attach_or_soft_detach(panel, unit_id, poll_ms, row->name)) {
            MessageBoxService::warning(this, QStringLiteral("Module Selection Failed"),
                                       QStringLiteral("Could not attach to module.\n\nDevice may be offline or not "
                                                      "responding.\nError: ") +
                                           error->left(100));
            return;
        }
        _hook_panel_comm_lost(panel);
        detected_module_label->setText(QStringLiteral("%1 (Device ID=%2)").arg(row->name).arg(unit_id));
        if (row->key != TEST_STATION_KEY)
            _update_device_info_for_selection(unit_id, row->name);
    } catch (const std::exception& e) {
        MessageBoxService::warning(this, QStringLiteral("Error Selecting Module"),
                                   QStringLiteral("An error occurred while selecting the module.\n\nError: ") +
                                       QString::fromUtf8(e.what()).left(150));
        // The reset blocks the list's signal, so the index 0 branch does not run and the
        // disconnected state has to be set explicitly.
        _reset_module_combo();
        _force_disconnected_ui_state();
    }
}

// Returns the cached panel for the key or builds one; null means none could be made, and nothing
// is cached then.
ModulePanel* MainWindow::_get_or_create_panel(const ModuleRow& row) {
    if (ModulePanel* cached = panels.value(row.key))
        return cached;
    ModulePanel* panel = _make_panel(row, this);
    if (!panel)
        return nullptr;
    // The key must be set before use: _shown_panel looks the panel up in the cache by it.
    panel->set_module_key(row.key);
    panels.insert(row.key, panel);
    // Adding the page does not show it; callers switch to it with setCurrentWidget. The stack
    // becomes its parent.
    stack->addWidget(panel);
    return panel;
}

ModulePanel* MainWindow::_panel_for_row_or_report(const ModuleRow& row) {
    if (ModulePanel* panel = _get_or_create_panel(row))
        return panel;
    // The row is known, but this build has no panel for it yet.
    _forget_active_panel();
    _set_default_welcome_text();
    stack->setCurrentWidget(welcome_page);
    const QString why = QStringLiteral("The %1 panel is not available in this build.").arg(row.name);
    MessageBoxService::warning(this, QStringLiteral("Module Selection Failed"),
                               QStringLiteral("Could not open the module.\n\n") + why);
    _show_comm_banner(QStringLiteral("Module Error"), why, QStringLiteral("error"));
    return nullptr;
}

// Turns exceptions into a return value: nullopt means attached, a string holds the error. A true
// result in an if therefore means failure.
std::optional<QString> MainWindow::_attach_panel(ModulePanel* panel, int unit_id, int poll_ms) {
    try {
        panel->attach_client(client, unit_id, _current_mode_label(), poll_ms);
        return std::nullopt;
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

std::optional<QString> MainWindow::_attach_or_soft_detach(ModulePanel* panel, int unit_id, int poll_ms,
                                                         const QString& name) {
    std::optional<QString> error = _attach_panel(panel, unit_id, poll_ms);
    if (error) {
        _soft_detach_panel_keep_ui(panel);
        _show_comm_banner(QStringLiteral("Module Error"), QStringLiteral("Failed to attach %1: Device offline").arg(name),
                          QStringLiteral("error"));
    }
    return error;
}

// Starts the new panel with a clean communication record, so failures counted for the previous one
// do not carry over.
void MainWindow::_set_active_panel(ModulePanel* panel, int unit_id, int poll_ms, const QString& module_name) {
    _active_panel = panel;
    _active_unit_id = unit_id;
    _active_poll_ms = poll_ms;
    _active_module_name = module_name;
    _comm_fail_count = 0;
    _comm_lost_state = false;
    _reset_comm_counters();
    _mark_comm_ok();
    if (panel)
        _panel_error_seen.remove(panel->module_key());
}

void MainWindow::_forget_active_panel() {
    _active_panel = nullptr;
    _active_unit_id.reset();
    _active_poll_ms.reset();
    _active_module_name.clear();
}

// Selects the first entry silently; with signals on, this would force the disconnected state.
void MainWindow::_reset_module_combo() {
    const QSignalBlocker block(module_select_combo);
    module_select_combo->setCurrentIndex(0);
}

// Connects a panel's signals once in its lifetime. Cached panels pass here after every attach or
// resume, and a second connection would run each slot twice per signal. The mark is a dynamic
// property on the panel itself.
void MainWindow::_hook_panel_comm_lost(ModulePanel* panel) {
    static const char* const HOOKED = "_comm_lost_hooked";
    if (!panel || panel->property(HOOKED).toBool())
        return;
    connect(panel, &ModulePanel::comm_lost, this, &MainWindow::_on_panel_comm_lost);
    if (panel->has_comm_ok_signal())
        connect(panel, &ModulePanel::comm_ok, this, &MainWindow::_on_panel_comm_ok);
    // Updated data counts as proof of communication too, so it goes to the same slot as comm_ok.
    if (panel->has_io_updated_signal())
        connect(panel, &ModulePanel::io_updated, this, &MainWindow::_on_panel_comm_ok);
    panel->setProperty(HOOKED, true);
}

// Gives null for the welcome page and for a panel that is not the one cached under its key.
ModulePanel* MainWindow::_shown_panel() const {
    auto* panel = qobject_cast<ModulePanel*>(stack->currentWidget());
    return panel && panels.value(panel->module_key()) == panel ? panel : nullptr;
}

// The visible panel goes first, then the others. With none visible, shown is null and the loop
// covers the whole cache.
void MainWindow::_detach_all_panels() {
    ModulePanel* shown = _shown_panel();
    if (shown)
        run_quietly("detach_client", [shown] { shown->detach_client(); });
    for (ModulePanel* panel : std::as_const(panels)) {
        if (panel != shown)
            run_quietly("detach_client", [panel] { panel->detach_client(); });
    }
}

// Runs all steps whatever each returns, unlike _stop_panel_polling, which ends at the first
// success. The timers stop first so that they do not fire again while the worker is shut down.
void MainWindow::_shutdown_panel_thread_fast(ModulePanel* panel, int wait_ms) {
    if (!panel)
        return;
    if (QTimer* timer = panel->main_poll_timer())
        timer->stop();
    if (QTimer* timer = panel->detail_timer())
        timer->stop();
    run_quietly("stop_polling", [panel] { return panel->stop_polling(); });
    run_quietly("pause_polling", [panel] { return panel->pause_polling(); });
    run_quietly("shutdown_worker_fast", [panel, wait_ms] { panel->shutdown_worker_fast(wait_ms); });
}

void MainWindow::_shutdown_all_panels_fast() {
    ModulePanel* shown = _shown_panel();
    _shutdown_panel_thread_fast(shown);
    for (ModulePanel* panel : std::as_const(panels)) {
        if (panel != shown)
            _shutdown_panel_thread_fast(panel);
    }
}

// Tries the gentlest fallback chain: a step that returns false or throws leads to the next, and
// stopping the main timer is the last resort.
void MainWindow::_stop_panel_polling(ModulePanel* panel) {
    if (!panel)
        return;
    if (run_quietly("stop_polling", [panel] { return panel->stop_polling(); }))
        return;
    if (run_quietly("pause_polling", [panel] { return panel->pause_polling(); }))
        return;
    if (QTimer* timer = panel->main_poll_timer())
        timer->stop();
}

void MainWindow::_resume_active_panel_polling() {
    ModulePanel* panel = _active_panel;
    if (!panel || !_link_open())
        return;
    const int unit_id = current_device_id();
    // A stored interval of 500 is used as it is; an unset or zero one falls back to the saved
    // setting.
    const int poll_ms = _active_poll_ms.value_or(0) > 0 ? *_active_poll_ms : _saved_poll_ms();
    const QString mode = _current_mode_label();
    const ModbusClientPtr link = client;
    // The || chain stops at the first step that reports success. A full attach follows only if all
    // three return false or throw.
    const bool resumed =
        run_quietly("refresh", [&] { return panel->refresh(link, unit_id, mode, poll_ms); }) ||
        run_quietly("resume_polling", [panel] { return panel->resume_polling(); }) ||
        run_quietly("start_polling", [panel] { return panel->start_polling(); });
    if (!resumed) {
        if (const std::optional<QString> error = _attach_panel(panel, unit_id, poll_ms)) {
            qCWarning(lc_main, "Resuming %s failed: %s", qUtf8Printable(_active_module_name), qUtf8Printable(*error));
            return;
        }
    }
    _hook_panel_comm_lost(panel);
}
