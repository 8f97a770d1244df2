/*
 * Handles a lost Modbus link: it counts a panel's failure reports, stops polling once they amount
 * to a loss, and runs the Retry that reopens the link and pings the device. A Retry is first
 * pending, while the panel is released and 200 ms pass, then busy, while a background worker uses
 * the link. A generation number is compared after the waits, so a Retry given up meanwhile changes
 * nothing. Success attaches the panel again; the other endings keep it open and may arm the timer
 * for another try.
 */
#include "app/Perlix.h"

#include "app/Perlix_internal.h"
#include "panels/common/framework/message_boxes.h"
#include "panels/common/framework/panel_keys.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>

#include <chrono>
#include <thread>

using namespace mainwindow_internal;

// ---------------------------------------------------------------------------------------
// Communication loss, Retry, auto-retry

void MainWindow::_on_panel_comm_lost(const QString& msg) {
    // Reports that outlive the panel or the link they were about change nothing.
    if (!_active_panel || !_link_open())
        return;
    // A direct call has no sender; such a report counts as one about the active panel, with down
    // false.
    auto* panel = qobject_cast<ModulePanel*>(sender());
    if (panel && panel != _active_panel)
        return;
    const bool down = panel && panel->comm_down();
    const QString key = _active_panel->module_key();

    // Set ahead of the tests below, so a Test Station report that gets past the next check arms
    // the auto-retry without waiting for the threshold, and polling goes on.
    if (key == TEST_STATION_KEY)
        _comm_lost_state = true;
    // For the keys listed here the first failure is swallowed, once per key while the seen set
    // holds it. A panel that says it is down gets through even then.
    if (_ignore_first_panel_error.contains(key) && !_panel_error_seen.contains(key)) {
        _panel_error_seen.insert(key);
        if (!down)
            return;
    }

    ++_comm_fail_count;
    _reset_comm_counters();
    _show_comm_banner(QStringLiteral("MODBUS message TIME-OUT"),
                      msg.isEmpty() ? QStringLiteral("No response from device. Check power, wiring, and address.") : msg,
                      QStringLiteral("error"));

    if (_comm_lost_state) {
        // start() on a running timer begins the 5000 ms anew, so reports arriving every second
        // would put the Retry off for good.
        if (!_auto_refresh_timer->isActive())
            _start_auto_refresh(5000);
        return;
    }
    // A panel that is down skips both tests. Otherwise, with a threshold of 3, reports 1 and 2
    // only show the banner and the third goes on; a good answer in between sets the count back to
    // 0.
    if (!down) {
        if (_comm_fail_count < _comm_fail_threshold)
            return;
        const qint64 now = _comm_popup_clock.elapsed();
        // Within the debounce time the method leaves before the lost state is set, so polling
        // continues. The optional is empty until the first loss, which is therefore never held
        // back here.
        if (_last_comm_popup_ms && now - *_last_comm_popup_ms < _comm_popup_debounce_ms)
            return;
        _last_comm_popup_ms = now;
    }
    _comm_lost_state = true;
    _stop_panel_polling(_active_panel);
    _start_auto_refresh(5000);
    if (!_conn_desc.isEmpty())
        device_info_label->setText(
            QStringLiteral("Connected: %1\nCommunication lost / timeout.\nPolling stopped. Click Refresh to retry.")
                .arg(_conn_desc));
}

void MainWindow::_on_panel_comm_ok() {
    // Once a Retry has begun, its outcome speaks for the link; a poll answered just before it
    // must not show "ONLINE" over it.
    if (!_active_panel || !_link_open() || _refresh_pending)
        return;
    auto* panel = qobject_cast<ModulePanel*>(sender());
    if ((panel && panel != _active_panel) || _active_panel->comm_down())
        return;
    // Polling was stopped when the loss was declared; an answer that still arrives starts it
    // again, unless a worker is using the link.
    if (_comm_lost_state && !_refresh_busy) {
        QTimer* timer = _active_panel->main_poll_timer();
        if (timer && !timer->isActive())
            _resume_active_panel_polling();
    }
    _mark_comm_ok();
}

void MainWindow::_mark_comm_ok() {
    _comm_fail_count = 0;
    _comm_lost_state = false;
    _auto_refresh_timer->stop();
    if (!_link_open())
        _clear_comm_banner();
    else if (!_banner_follows_counters())
        _show_comm_banner(QStringLiteral("ONLINE"), {}, QStringLiteral("ok"));
    // Otherwise "ONLINE" shows already and the counters' refresh after each answer keeps its
    // counts current: a poll's report writes nothing of its own.
}

// Takes the link away from a panel but leaves its widget on screen. Polling stops first, so that
// no new request is aimed at a thread that is being shut down.
void MainWindow::_soft_detach_panel_keep_ui(ModulePanel* panel, int wait_ms) {
    if (!panel)
        return;
    _stop_panel_polling(panel);
    _shutdown_panel_thread_fast(panel, wait_ms);
    run_quietly("clear_client_for_retry", [panel] { panel->clear_client_for_retry(); });
}

void MainWindow::_keep_panel_after_refresh_failure(const QString& reason) {
    _comm_lost_state = true;
    if (_active_panel) {
        _soft_detach_panel_keep_ui(_active_panel);
        stack->setCurrentWidget(_active_panel);
    }
    if (!reason.isEmpty())
        _set_device_info_text(reason);
    // The zero delay runs this once control is back in the event loop, after the caller has set
    // its banner and run a pending action. With the button as context object, the call is dropped
    // if the button is destroyed first.
    QTimer::singleShot(0, refresh_btn, [btn = refresh_btn] { btn->setFocus(); });
    _start_auto_refresh(5000);
}

// A Retry brings a panel back; with none active there is nothing to retry.
void MainWindow::_start_auto_refresh(int delay_ms) {
    if (_last_conn_prefs.keep_panel_connected && _link_open() && _active_panel)
        _auto_refresh_timer->start(delay_ms);
}

void MainWindow::_on_auto_refresh_timeout() {
    // Asked again because the preference, the link or the panel may have changed since the timer
    // was armed.
    if (_last_conn_prefs.keep_panel_connected && !_refresh_busy && _link_open() && _active_panel)
        _on_refresh_clicked();
}

void MainWindow::_on_refresh_shortcut() {
    if (refresh_btn->isVisibleTo(this) && refresh_btn->isEnabled())
        _on_refresh_clicked();
}

void MainWindow::_on_refresh_clicked() {
    // Both flags are needed: pending covers the release and the 200 ms delay, busy the worker's
    // run. The event loop turns during both, so a second click or the timer can arrive here.
    if (_refresh_busy || _refresh_pending)
        return;
    // From here the Retry is under way: reports and counter refreshes no longer speak for the
    // link, and a disconnect or "Select Module" moves the generation on so that it never starts.
    const int generation = _refresh_generation;
    _refresh_pending = true;
    _retry_boxes_held = std::make_unique<HoldBoxesAfterStep>();
    refresh_btn->setEnabled(false);
    _after_refresh_cancel_action = {};
    _comm_lost_state = false;
    _comm_fail_count = 0;
    ++_refresh_attempts;
    _show_comm_banner(QStringLiteral("Refreshing..."),
                      QStringLiteral("Stopping threads & resetting port (try %1)...").arg(_refresh_attempts),
                      QStringLiteral("info"));
    // Paints the banner, but may also run other handlers, a disconnect among them; hence the
    // generation test before the timer is set.
    QCoreApplication::processEvents();
    // The worker's results are cut off at release; a worker still waiting out a request of a
    // silent device ends on its own thread instead of holding the window.
    if (_active_panel)
        _soft_detach_panel_keep_ui(_active_panel, 0);
    QCoreApplication::processEvents();
    if (generation != _refresh_generation)
        return;
    _retry_clock.single_shot(200, this, [this, generation] {
        if (generation != _refresh_generation)
            return;
        _refresh_pending = false;
        if (!_is_closing)
            _do_refresh_reconnect();
    });
}

void MainWindow::_do_refresh_reconnect() {
    if (_refresh_busy)
        return;
    // Kept so that the failure endings and the guard can put this client back.
    _refresh_client_snapshot = client;
    _refresh_busy = true;
    // The worker stage gets its own number: a click that saw 4 runs its worker under 5, and
    // abandoning it makes 6, so a late outcome no longer matches.
    const int generation = ++_refresh_generation;
    // Shared ownership lets the worker read its flags after the window has dropped its pointers.
    // Each Retry gets a fresh pair, so a new one cannot revive a canceled worker.
    auto cancel = std::make_shared<std::atomic_bool>(false);
    auto keep_link = std::make_shared<std::atomic_bool>(false);
    _refresh_cancel_requested = cancel;
    _refresh_keep_link = keep_link;
    _refresh_guard_timer->start(_refresh_guard_ms);

    const int unit_id = current_device_id();
    _show_comm_banner(QStringLiteral("Refreshing..."),
                      _link_open() ? QStringLiteral("Pinging Device ID %1...").arg(unit_id)
                                   : QStringLiteral("No active client handle. Checking refresh state..."),
                      QStringLiteral("info"));
    QCoreApplication::processEvents();
    if (generation != _refresh_generation)
        return;

    QPointer<MainWindow> self(this);
    // The worker captures copies and shared pointers but not this, so it reads no window member.
    // The QPointer is null if the window is destroyed before the outcome arrives.
    _run_in_background<RetryOutcome>(
        [link = client, desc = _conn_desc, unit_id, attempts = _refresh_ping_attempts, cancel, keep_link] {
            return _run_refresh(link, desc, unit_id, attempts, cancel, keep_link);
        },
        [self, generation, unit_id](const RetryOutcome& outcome) {
            if (self)
                self->_finish_refresh(generation, unit_id, outcome);
        });
}

// Runs in the background: closes the link, waits a second, reopens it and reads one register until
// a reply without error comes. It reports only through the returned outcome; _finish_refresh
// changes the window's state.
MainWindow::RetryOutcome MainWindow::_run_refresh(ModbusClientPtr link, QString conn_desc, int unit_id, int attempts,
                                                  std::shared_ptr<std::atomic_bool> cancel,
                                                  std::shared_ptr<std::atomic_bool> keep_link) {
    using Kind = RetryOutcome::Kind;
    RetryOutcome outcome;
    const auto canceled = [&] {
        outcome.kind = Kind::canceled;
        return outcome;
    };
    // Waits, but gives up as soon as the Retry is canceled.
    const auto pause = [&cancel](std::chrono::milliseconds total) {
        const auto step = std::chrono::milliseconds(20);
        // Short sleeps let a cancel take effect within about 20 ms. A wait of 200 ms is ten of
        // them, and min() trims the last one when the total is no multiple of the step.
        for (auto waited = std::chrono::milliseconds(0); waited < total && !cancel->load(); waited += step)
            std::this_thread::sleep_for(std::min(step, total - waited));
    };
    try {
        if (link) {
            // The counting client opens and closes the link under its request lock.
            link->close();
            pause(std::chrono::seconds(1));
            if (cancel->load()) {
                // The window may still count on the link it handed over.
                if (keep_link->load())
                    link->connect();
                return canceled();
            }
            link->connect();
        }
        if (cancel->load())
            return canceled();
        if (!link) {
            outcome.kind = Kind::no_connection;
            return outcome;
        }
        outcome.client = link;
        outcome.conn_desc = conn_desc;
        // With 3 attempts there are at most three reads and two pauses, none after the last read.
        // With 0 the outcome is no_answer after 0 pings.
        for (int attempt = 0; attempt < attempts; ++attempt) {
            if (cancel->load())
                return canceled();
            ++outcome.pings;
            if (!link->read_holding_registers(COMM_ADDRESS_REGISTER, 1, unit_id).isError()) {
                outcome.kind = Kind::success;
                return outcome;
            }
            if (attempt + 1 < attempts)
                pause(std::chrono::milliseconds(200));
        }
        outcome.kind = Kind::no_answer;
    } catch (const std::exception& e) {
        // An exception from the link becomes an outcome with its text, so the window still gets a
        // result and can leave the busy state.
        outcome.kind = Kind::fatal;
        outcome.error = QString::fromUtf8(e.what());
    }
    return outcome;
}

void MainWindow::_finish_refresh(int generation, int unit_id, const RetryOutcome& outcome) {
    using Kind = RetryOutcome::Kind;
    // The Retry was given up and its state reset already. The button stays disabled while a newer
    // Retry is busy.
    if (generation != _refresh_generation) {
        if (!_refresh_busy)
            refresh_btn->setEnabled(true);
        return;
    }
    // The boxes of this Retry come once what follows has been done and said, whichever way it
    // ends here.
    const std::unique_ptr<HoldBoxesAfterStep> boxes_held = std::move(_retry_boxes_held);
    _refresh_guard_timer->stop();
    _refresh_busy = false;
    // Taken out of the member first, so the action runs at most once and may itself set a new one.
    // Only failed() calls it.
    const std::function<void()> pending = std::exchange(_after_refresh_cancel_action, {});
    _refresh_cancel_requested.reset();
    _refresh_keep_link.reset();
    refresh_btn->setEnabled(true);

    const auto failed = [&](const QString& reason, const QString& title, const QString& details, const QString& level) {
        _keep_panel_after_refresh_failure(reason);
        _show_comm_banner(title, details, level);
        if (pending)
            pending();
    };
    switch (outcome.kind) {
    case Kind::fatal:
        _restore_refresh_snapshot();
        failed(QStringLiteral("Refresh failed unexpectedly. Click Refresh again."), QStringLiteral("Refresh error"),
               outcome.error, QStringLiteral("error"));
        return;
    case Kind::canceled:
        _restore_refresh_snapshot();
        failed(QStringLiteral("Refresh canceled. Click Refresh again to retry communication."),
               QStringLiteral("Refresh canceled"),
               QStringLiteral("Current panel was kept open. Click Refresh again when ready."), QStringLiteral("info"));
        return;
    case Kind::no_connection:
        _restore_refresh_snapshot();
        failed(QStringLiteral(
                   "Refresh failed: no active client handle. Click CONNECT / DISCONNECT... to reconnect."),
               QStringLiteral("Refresh unavailable"),
               QStringLiteral("No active Modbus client handle. Reconnect first, then refresh."), QStringLiteral("error"));
        return;
    // The client in use stays as it is here; only the saved copy is dropped.
    case Kind::no_answer:
        _refresh_client_snapshot.reset();
        failed(QStringLiteral("Refresh failed: no response from Device %1 after %2 polls. Click Refresh again to retry.")
                   .arg(unit_id)
                   .arg(outcome.pings),
               QStringLiteral("TIME-OUT"),
               QStringLiteral("No response from Device %1 after %2 refresh polls.").arg(unit_id).arg(outcome.pings),
               QStringLiteral("error"));
        return;
    case Kind::success:
        break;
    }

    _refresh_client_snapshot.reset();
    _set_connect_button_look(ConnectLook::open);
    if (client) {
        // The floating-point division keeps the fraction: 1500 becomes 1.5.
        client->set_timeout(_last_conn_prefs.timeout / 1000.0);
        client->set_retries(0);
    }
    // Done before the panel is attached, so that failures it reports count from zero.
    _mark_comm_ok();
    if (ModulePanel* panel = _active_panel) {
        _active_unit_id = current_device_id();
        // A missing, zero or negative interval becomes 250; 100 stays 100.
        const int poll_ms = _active_poll_ms.value_or(0) > 0 ? *_active_poll_ms : 250;
        if (_attach_or_soft_detach(panel, *_active_unit_id, poll_ms, _active_module_name))
            return;
        _hook_panel_comm_lost(panel);
        // The device behind the Test Station need not have an identification block.
        if (panel->module_key() != TEST_STATION_KEY)
            _update_device_info_for_selection(*_active_unit_id, _active_module_name);
    } else {
        _focus_module_controls();
    }
    // Last, so that the panel's own first "ONLINE" report at attach does not wipe it at once.
    _show_comm_banner(QStringLiteral("ONLINE"),
                      QStringLiteral("Communication restored (at %1).").arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))),
                      QStringLiteral("ok"));
}

void MainWindow::_on_refresh_guard_timeout() {
    // _abandon_refresh does not stop the guard timer, so it can go off with no Retry running.
    if (!_refresh_busy)
        return;
    // Comes first, so that the worker's late outcome is already stale when the client is put back.
    // The argument asks the worker to reopen a link it has closed.
    _abandon_refresh(true);
    if (_refresh_client_snapshot)
        client = _refresh_client_snapshot;
    if (!client)
        connected = false;
    _refresh_client_snapshot.reset();
    const QString mode = _current_mode_label();
    _keep_panel_after_refresh_failure(QStringLiteral("Refresh timed out internally. Check Cable Connection for ") + mode);
    _show_comm_banner(QStringLiteral("Refresh timeout"),
                      QStringLiteral("Check Cable Connection for %1. Click DISCONNECT and try again.").arg(mode),
                      QStringLiteral("error"));
}

// Only raises the flag. The Retry stays busy until the worker notices and its canceled outcome
// reaches _finish_refresh.
void MainWindow::_cancel_running_refresh() {
    if (_refresh_cancel_requested)
        _refresh_cancel_requested->store(true);
}

// Gives up a Retry in either stage without waiting for the worker, whose outcome is dropped
// because the generation has moved on.
void MainWindow::_abandon_refresh(bool keep_link) {
    ++_refresh_generation;
    // Stored before the cancel flag because the worker reads them the other way round: once it
    // sees the cancel, it must also find the wish to keep the link.
    if (keep_link && _refresh_keep_link)
        _refresh_keep_link->store(true);
    _cancel_running_refresh();
    _refresh_cancel_requested.reset();
    _refresh_keep_link.reset();
    _refresh_busy = false;
    _refresh_pending = false;
    _after_refresh_cancel_action = {};
    _retry_boxes_held.reset();
    refresh_btn->setEnabled(true);
}

// Here connected follows the handle alone: a null snapshot sets it to false.
void MainWindow::_restore_refresh_snapshot() {
    client = _refresh_client_snapshot;
    connected = static_cast<bool>(client);
    _refresh_client_snapshot.reset();
}
