/*
 * Opens and closes the Modbus link and keeps the window's state in step with it. The set-up dialog
 * and quick connect both lead to _connect_with_params, which runs _run_connect on a background
 * thread and gets the outcome back on the UI thread in _finish_connect. While a Retry runs, the
 * connect is parked in _after_refresh_cancel_action instead. _connect_busy admits one attempt at a
 * time, and _after_connect_action carries a quick connect's follow-up over to the successful
 * finish. disconnect_client ends Retry, panels and link in that order.
 */
#include "app/Perlix.h"

#include "app/Perlix_internal.h"
#include "app/connection_modes.h"
#include "app/mainwindow_dialogs_connection.h"
#include "panels/common/framework/message_boxes.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QObject>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTimer>

using namespace mainwindow_internal;

// ---------------------------------------------------------------------------------------
// Connect, quick connect, disconnect

void MainWindow::open_connection_setup() {
    // With an open link the call acts as a disconnect and stops there, unless communication was
    // lost: then the dialog follows, so the user can correct the settings. The flag is read first
    // because disconnect_client clears it.
    if (_link_open()) {
        const bool was_lost = _comm_lost_state;
        disconnect_client();
        if (!was_lost)
            return;
    }

    ConnectionSetupDialog dialog(this, baud_values, parity_modes, current_mode, current_device_id(),
                                 _last_conn_prefs.to_json_object());
    // The dialog closes as accepted only when get_params yields a record; otherwise it stays open
    // for correction.
    connect(dialog.btn_connect, &QPushButton::clicked, &dialog, [&dialog] {
        if (dialog.get_params())
            dialog.accept();
    });
    if (_exec_dialog(dialog) != QDialog::Accepted)
        return;
    const std::optional<QJsonObject> record = dialog.get_params();
    if (!record)
        return;

    QJsonObject saved = *record;
    // A missing baud reads as -1. A rate that is not in the list leaves current_baud_index as it
    // was; with a list of 9600 and 19200, for example, 19200 gives index 1.
    const qsizetype baud_index = baud_values.indexOf(saved.value(QStringLiteral("baud")).toInt(-1));
    if (baud_index >= 0)
        current_baud_index = static_cast<int>(baud_index);
    saved.insert(QStringLiteral("baud_index"), current_baud_index);
    _last_conn_prefs = connection_prefs_from_map(saved);
    save_user_prefs(_last_conn_prefs.to_json_object());

    current_mode = _last_conn_prefs.mode;
    device_id_spin->setValue(_last_conn_prefs.device_id);
    current_parity_index = _last_conn_prefs.parity_index;

    // The deferred connect captures this copy, so a later change of _last_conn_prefs does not
    // alter the settings it was asked to use.
    const ConnectionPrefs params = _last_conn_prefs;
    if (_refresh_busy) {
        _cancel_running_refresh();
        _after_refresh_cancel_action = [this, params] { _connect_with_params(params); };
        _show_comm_banner(QStringLiteral("Canceling..."),
                          QStringLiteral("Stopping refresh, then connecting with your settings."), QStringLiteral("info"));
        return;
    }
    _connect_with_params(params);
}

void MainWindow::quick_connect_and_scan() {
    _quick_connect_with_followup([this] { scan_modules(); },
                                 QStringLiteral("Stopping refresh, then quick connecting and scanning."));
}

void MainWindow::quick_connect_and_open_test_station() {
    _quick_connect_with_followup([this] { _open_test_station_panel(); },
                                 QStringLiteral("Stopping refresh, then quick connecting and opening Modbus Test Station."));
}

// Runs the follow-up at once when the link is already open, and otherwise connects with the saved
// settings first. During a connect attempt the request is ignored, follow-up included.
void MainWindow::_quick_connect_with_followup(std::function<void()> after_connect_action, const QString& status_message) {
    if (_connect_busy)
        return;
    if (_link_open()) {
        if (after_connect_action)
            after_connect_action();
        return;
    }
    const ConnectionPrefs params = _last_conn_prefs;
    // The check comes before any member or widget is changed, so invalid saved settings leave the
    // window as it was. The span only refers to baud_values, which as a const member outlives the
    // call.
    const QString problem =
        validate_connection_params(params.to_json_object(), std::span<const int>(baud_values.constData(), baud_values.size()));
    if (!problem.isEmpty()) {
        MessageBoxService::warning(this, QStringLiteral("Invalid Saved Settings"), problem);
        return;
    }
    current_mode = params.mode;
    device_id_spin->setValue(params.device_id);
    current_parity_index = params.parity_index;
    // Stored before either path below is taken, because the connect may start later and
    // _finish_connect looks for the follow-up here.
    _after_connect_action = std::move(after_connect_action);

    if (_refresh_busy) {
        _cancel_running_refresh();
        _after_refresh_cancel_action = [this, params] { _connect_with_params(params); };
        _show_comm_banner(QStringLiteral("Canceling..."),
                          status_message.isEmpty() ? QStringLiteral("Stopping refresh, then quick connecting.") : status_message,
                          QStringLiteral("info"));
        return;
    }
    _connect_with_params(params);
}

// For serial port COM3 at 9600 with the line format "8N1" selected, the text is "RTU on COM3 @
// 9600 8N1". The format comes from current_parity_index, and an index out of range gives an empty
// string there.
QString MainWindow::_describe_link(const ConnectionPrefs& params) const {
    if (is_serial_connection_mode(params.mode)) {
        const QString port = params.com_port.trimmed().isEmpty() ? QStringLiteral("N/A") : params.com_port.trimmed();
        return QStringLiteral("RTU on %1 @ %2 %3").arg(port).arg(params.baud).arg(parity_modes.value(current_parity_index));
    }
    const QString where = QStringLiteral("%1:%2").arg(params.ip.trimmed()).arg(params.tcp_port);
    return is_socket_connection_mode(params.mode) ? QStringLiteral("Modbus RTU over TCP ") + where
                                                  : QStringLiteral("TCP ") + where;
}

void MainWindow::_connect_with_params(const ConnectionPrefs& params) {
    if (_connect_busy)
        return;
    // The flag must be set before processEvents below: that call lets the cursor and button
    // repaint, but it also handles clicks, and one of those could otherwise start a second
    // attempt.
    _connect_busy = true;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    _set_connect_button_look(ConnectLook::connecting);
    QCoreApplication::processEvents();

    // The line format follows current_parity_index and not params, so a caller has to set that
    // index first. An index out of range falls back to the first format.
    const QString bits = parity_modes.value(current_parity_index, parity_modes.value(0));
    const QString desc = _describe_link(params);
    QPointer<MainWindow> self(this);
    _run_in_background<ConnectOutcome>([params, bits] { return _run_connect(params, bits); },
                                       [self, params, desc](const ConnectOutcome& outcome) {
                                           // The window is held weakly, so an outcome delivered
                                           // after its destruction is ignored.
                                           if (self)
                                               self->_finish_connect(outcome, params, desc);
                                       });
}

// Runs on the background thread, so it is static, works on its own copies and touches no widget.
// Without a usable port it returns a null client and fills error; a failed open returns the client
// and fills detail.
MainWindow::ConnectOutcome MainWindow::_run_connect(ConnectionPrefs params, QString bits) {
    ConnectOutcome outcome;
    // The preference is in milliseconds and the clients take seconds: 3000 becomes 3.0. A serial
    // port is then opened with 1.0 and switched to 3.0 afterwards, while 500 gives 0.5 for both.
    const double timeout_s = params.timeout / 1000.0;
    const QString host = params.ip.trimmed();
    if (is_serial_connection_mode(params.mode)) {
        const QString port = params.com_port.trimmed();
        // "No port" is treated like an empty name, as an entry that stands for no port at all.
        if (port.isEmpty() || port == QLatin1String("No port")) {
            outcome.error = QStringLiteral("No serial port detected! Plug in a USB device.");
            return outcome;
        }
        // Opening a port that is not there must not stall the attempt: at most 1 s here,
        // the configured time-out for every request once it is open.
        outcome.client = make_serial_rtu_client(port, params.baud, bits.at(1).toLatin1(), bits.mid(2, 1).toInt(),
                                                bits.left(1).toInt(), std::min(timeout_s, 1.0));
    } else if (is_socket_connection_mode(params.mode)) {
        outcome.client = make_rtu_over_tcp_client(host, params.tcp_port, timeout_s);
    } else {
        outcome.client = make_tcp_client(host, params.tcp_port, timeout_s);
    }
    outcome.client->set_retries(0);
    outcome.ok = outcome.client->connect();
    // The full time-out is set only after a successful open, which lifts the shorter limit used
    // for opening a serial port.
    if (outcome.ok)
        outcome.client->set_timeout(timeout_s);
    else
        outcome.detail = outcome.client->last_error();
    return outcome;
}

// Back on the UI thread, this ends the busy state first, for success and failure alike, and then
// either installs the new client or returns to the closed look.
void MainWindow::_finish_connect(const ConnectOutcome& outcome, const ConnectionPrefs& params, const QString& desc) {
    _connect_busy = false;
    QApplication::restoreOverrideCursor();
    connect_btn->setEnabled(true);

    if (outcome.ok && outcome.client) {
        // The mutex is replaced before the client is wrapped. Whoever still holds the previous
        // shared pointer keeps the old mutex alive and does not contend for the new one.
        _counters->_modbus_lock = std::make_shared<std::mutex>();
        client = _counters->_wrap_client_for_counting(outcome.client);
        connected = true;
        _conn_desc = desc;
        _counters->_set_modbus_min_gap_from_params(params.to_json_object());
        _clear_comm_banner();
        _reset_comm_counters();
        _set_connect_button_look(ConnectLook::open);

        _reset_module_combo();
        _set_default_welcome_text();
        stack->setCurrentWidget(welcome_page);
        detected_module_label->setText(QStringLiteral("No module selected."));
        device_info_label->setText(
            QStringLiteral("Connected: %1\nNow select a module or press Scan to start Modbus communication.").arg(_conn_desc));
        module_select_combo->setFocus();
        // The exchange empties the member, so the follow-up runs once and is not repeated by a
        // later connect. It is queued so that it starts after this method has returned.
        if (std::function<void()> action = std::exchange(_after_connect_action, {}))
            QTimer::singleShot(0, this, action);
        return;
    }

    // A follow-up belongs to the attempt that failed; left in place, it would run after some
    // later, unrelated connect.
    _after_connect_action = {};
    if (outcome.client)
        outcome.client->close();
    client.reset();
    connected = false;
    _set_connect_button_look(ConnectLook::closed);
    QString msg = outcome.error;
    // An empty error means that an attempt was really made, so the general hint is used, with the
    // client's own account in brackets when there is one.
    if (msg.isEmpty()) {
        msg = QStringLiteral("Port/IP may be wrong, or cable is not connected.");
        if (!outcome.detail.isEmpty())
            msg += QStringLiteral("\n(%1)").arg(outcome.detail);
    }
    MessageBoxService::warning(this, QStringLiteral("Connection Failed"),
                               QStringLiteral("Could not connect.\n\nTried: %1\n%2").arg(desc, msg));
}

void MainWindow::_open_module_by_key(const QString& module_key) {
    if (module_key.isEmpty())
        return;
    const int index = module_select_combo->findData(module_key);
    if (index < 0)
        return;
    {
        // Signals are blocked so that the index change itself triggers no slot. The direct call
        // below then opens the module once, even when the index was already current and Qt would
        // have sent no signal.
        const QSignalBlocker block(module_select_combo);
        module_select_combo->setCurrentIndex(index);
    }
    on_manual_module_selected(index);
}

void MainWindow::_open_test_station_panel() { _open_module_by_key(TEST_STATION_KEY); }

void MainWindow::disconnect_client() {
    // The Retry is abandoned first, with false, so that its thread does not reopen the link that
    // is closed below.
    _abandon_refresh(false);
    _refresh_client_snapshot.reset();
    _refresh_guard_timer->stop();
    _auto_refresh_timer->stop();

    // The index is noted before the panels are torn down. Index 0 and below count as no module;
    // any other keeps its name on the label after the disconnect.
    const int noted_index = module_select_combo->currentIndex();
    _forget_active_panel();
    _comm_fail_count = 0;
    _comm_lost_state = false;
    _reset_comm_counters();
    _clear_comm_banner();

    // Panels are shut down and detached while client still exists, and only then is the link
    // closed and released.
    _shutdown_all_panels_fast();
    _detach_all_panels();

    if (client)
        client->close();
    client.reset();
    connected = false;
    // An empty description makes _set_device_info_text drop its "Connected:" line.
    _conn_desc.clear();

    _set_connect_button_look(ConnectLook::closed);
    QTimer::singleShot(0, connect_btn, [btn = connect_btn] { btn->setFocus(); });
    if (noted_index > 0) {
        detected_module_label->setText(module_select_combo->currentText());
        device_info_label->setText(QStringLiteral("Disconnected. Click CONNECT / DISCONNECT... to connect again."));
    } else {
        device_info_label->setText(DEVICE_INFO_PLACEHOLDER);
        detected_module_label->setText(QStringLiteral("No module selected."));
    }
    _set_default_welcome_text();
    stack->setCurrentWidget(welcome_page);
}
