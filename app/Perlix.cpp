/*
 * Sets the main window up and takes it down, shows the communication banner, returns to the
 * welcome page when panels are closed, places the keyboard focus and starts the slave simulator.
 * The constructor makes the invoker, counters and timers first, then loads the saved preferences,
 * builds the widgets and fills them in. _show_comm_banner remembers the level, the online state
 * and the counter generation, so that later calls can tell whether the look must change. Both
 * closeEvent and the destructor shut the invoker down first, which keeps background results away
 * from a window that is going.
 */
#include "app/Perlix.h"

#include "app/Perlix_internal.h"
#include "app/app_support.h"
#include "app/connection_modes.h"
#include "app/mainwindow_dialogs_about.h"
#include "panels/common/framework/message_boxes.h"
#include "panels/common/framework/theme.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QShowEvent>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

using namespace mainwindow_internal;

namespace {

// The first enabled, shown widget of class W under root that takes the keyboard focus.
template <typename W>
QWidget* first_focusable(QWidget* root) {
    // isVisibleTo(root) asks whether the widget would show once root itself is shown, so a panel
    // whose page is not on screen yet still yields a control. isVisible() would reject its
    // children at that moment.
    for (W* widget : root->findChildren<W*>()) {
        if (widget->isEnabled() && widget->isVisibleTo(root) && widget->focusPolicy() != Qt::NoFocus)
            return widget;
    }
    return nullptr;
}

}  // namespace

Q_LOGGING_CATEGORY(lc_main, "perlix.mainwindow")

MainWindow::MainWindow(PacingClock link_clock)
    : baud_values(baud_value_list()),
      parity_modes(parity_mode_list()),
      _ignore_first_panel_error{QStringLiteral("DO24"),     QStringLiteral("DI24DO24"), QStringLiteral("DI24"),
                                QStringLiteral("DI48"),     QStringLiteral("DI12DO12"), QStringLiteral("DO8"),
                                QStringLiteral("CH4_20MA"), QStringLiteral("CH10V"),    QStringLiteral("VI2"),
                                QStringLiteral("CH8_20MA"), QStringLiteral("DLMS"),     QStringLiteral("KRX_444_20MA"),
                                QStringLiteral("DO2")},
      _exec_dialog([](QDialog& dialog) { return dialog.exec(); }),
      _make_panel(create_module_panel),
      _slave_sim_program(QCoreApplication::applicationFilePath()),
      _ui_invoker(std::make_shared<UiInvoker>(this)) {
    setWindowTitle(WINDOW_TITLE);
    // A missing icon file is reported by create_app_icon itself; only a failure here is ours.
    try {
        setWindowIcon(create_app_icon());
    } catch (...) {
        qCWarning(lc_main).noquote() << QStringLiteral("Failed to set window icon\n") + current_exception_text();
    }
    setMinimumSize(1024, 768);
    resize(1300, 800);

    // The first hook is the condition for the second: ONLINE holds only with an open link, no
    // recorded loss, and no Retry running or waiting to start.
    _counters = CommCounters::create(
        _ui_invoker,
        CommCounters::BannerHooks{
            [this] { return _link_open() && !_comm_lost_state && !_refresh_busy && !_refresh_pending; },
            [this] { _show_comm_banner(QStringLiteral("ONLINE"), {}, QStringLiteral("ok")); },
        },
        std::move(link_clock));
    _counters->banner_timing().watch_paints_of(this);

    // An elapsed time can be read only from a started QElapsedTimer, so the clock runs from here
    // on, and _last_comm_popup_ms is a reading of it.
    _comm_popup_clock.start();

    // Lengths the user can count on: a coarse timer may fire up to 5% early.
    _refresh_guard_timer = new QTimer(this);
    _refresh_guard_timer->setSingleShot(true);
    _refresh_guard_timer->setTimerType(Qt::PreciseTimer);
    connect(_refresh_guard_timer, &QTimer::timeout, this, &MainWindow::_on_refresh_guard_timeout);
    _auto_refresh_timer = std::make_unique<RetryWait>(_retry_clock, this, [this] { _on_auto_refresh_timeout(); });

    // The saved values are taken over before _build_ui, but the device id can be set only after
    // it, because device_id_spin is null until the widgets exist.
    _last_conn_prefs = connection_prefs_from_map(load_user_prefs());
    current_mode = _last_conn_prefs.mode;
    current_baud_index = _last_conn_prefs.baud_index;
    current_parity_index = _last_conn_prefs.parity_index;

    _build_ui();
    device_id_spin->setValue(_last_conn_prefs.device_id);

    // The focus is requested from the event loop, after the constructor has returned. With the
    // button as context object, the call is dropped if the button is destroyed first.
    QTimer::singleShot(0, connect_btn, [btn = connect_btn] { btn->setFocus(); });
    showMaximized();
}

// A window destroyed without a closeEvent gets its essential clean-up here. A set _connect_busy
// means that the wait cursor is still pushed; closeEvent and _finish_connect clear the flag when
// they pop it, so each attempt pops it once.
MainWindow::~MainWindow() {
    _ui_invoker->shutdown();
    _cancel_running_refresh();
    if (_connect_busy)
        QApplication::restoreOverrideCursor();
}

int MainWindow::current_device_id() const { return device_id_spin->value(); }

void MainWindow::_ui_invoke(std::function<void()> fn) { _ui_invoker->post(std::move(fn)); }

// ---------------------------------------------------------------------------------------
// Banner, welcome page, focus

void MainWindow::_show_comm_banner(const QString& title, const QString& details, const QString& level) {
    // The counts are appended as soon as either is non-zero: title "ONLINE" without details, 12
    // received and 13 sent, gives "ONLINE (rx/tx : 12/13)". Right after a counter reset it is
    // plain "ONLINE".
    QString text = details.isEmpty() ? title : title + QStringLiteral(" - ") + details;
    if (_comm_rx_count() != 0 || _comm_tx_count() != 0)
        text += QLatin1Char(' ') + _comm_counter_text();

    // A level other than "ok" or "info", an empty one included, is shown as an error.
    const QString kind = level == QLatin1String("ok") || level == QLatin1String("info") ? level : QStringLiteral("error");
    // Panels report at every poll; the style sheets are set only when the level changes.
    const bool styled = kind != _banner_level;
    if (styled) {
        _banner_level = kind;
        if (kind == QLatin1String("ok")) {
            _comm_banner->setStyleSheet(
                QStringLiteral("QFrame {background:#D1E7DD; border-radius:6px; border:1px solid #A3CFBB;}"));
            _comm_status_label->setStyleSheet(QStringLiteral("color:#0F5132; font-weight:bold; font-size:11pt;"));
        } else if (kind == QLatin1String("info")) {
            _comm_banner->setStyleSheet(
                QStringLiteral("QFrame {background:#CFE2FF; border-radius:6px; border:1px solid #9EC5FE;}"));
            _comm_status_label->setStyleSheet(QStringLiteral("color:#084298; font-weight:bold; font-size:11pt;"));
        } else {
            _comm_banner->setStyleSheet(
                QStringLiteral("QFrame {background:#F8D7DA; border-radius:6px; border:1px solid #F1AEB5;}"));
            _comm_status_label->setStyleSheet(QStringLiteral("color:#842029; font-weight:bold; font-size:11pt;"));
        }
    }
    const bool retry_shown = kind != QLatin1String("ok");
    // isHidden() reads the button's own flag, whereas isVisible() would also be false while the
    // window is not shown. The comparison therefore stays right for a banner set before the first
    // show.
    const bool look_changed = retry_shown != !refresh_btn->isHidden() || styled;
    refresh_btn->setVisible(retry_shown);
    _banner_online = kind == QLatin1String("ok") && title == QLatin1String("ONLINE") && details.isEmpty();
    // The stored generation ties the banner to the present run of counts. After a counter reset it
    // no longer matches, and _banner_follows_counters stays false until ONLINE is shown again.
    _banner_generation = _counters->_get_comm_counter_generation();
    // A counters' refresh that still waits belongs to answers from before this banner: it
    // must not replace it.
    if (!_banner_online)
        _counters->banner_timing().drop_waiting();
    // The banner follows every answer: an unchanged text is not set again, and a new one is
    // fitted only when it may take another number of lines.
    if (text == _comm_status_label->text() && !look_changed)
        return;
    _comm_status_label->setText(text);
    _fit_comm_banner(look_changed);
}

bool MainWindow::_banner_follows_counters() const {
    return _banner_online && _banner_generation == _counters->_get_comm_counter_generation();
}

void MainWindow::_clear_comm_banner() {
    _counters->banner_timing().drop_waiting();
    // "idle" equals none of the kinds that _show_comm_banner works with, so the next banner sets
    // its style sheets again even when its level is the one cleared here.
    _banner_level = QStringLiteral("idle");
    _comm_status_label->clear();
    _comm_banner->setStyleSheet(QStringLiteral("QFrame {background-color:%1; border-radius:6px; border:1px solid #C5CAD3;}")
                                    .arg(theme_color("PANEL_COLOR")));
    _comm_status_label->setStyleSheet(QStringLiteral("color:%1; font-size:11pt;").arg(theme_color("TEXT_COLOR")));
    refresh_btn->hide();
    _banner_online = false;
    _fit_comm_banner(true);
}

QString MainWindow::_comm_counter_text() const {
    return QStringLiteral("(rx/tx : %1/%2)").arg(_comm_rx_count()).arg(_comm_tx_count());
}

void MainWindow::_set_default_welcome_text() {
    welcome_page->setText(QStringLiteral(
        "No module selected.<br>Press <b>F2</b> or click <b>CONNECT / DISCONNECT...</b><br>Then press <b>Scan</b> "
        "or choose a module manually.<br><br>Press <b>F3</b> to quickly connect using saved settings and "
        "automatically <b>scan</b> for modules.<br>Press <b>F12</b> to quickly connect using saved settings and "
        "open <b>Modbus Test Station</b>."));
}

void MainWindow::_set_scan_failed_welcome_text() {
    welcome_page->setText(
        QStringLiteral("No module detected.</b><br>Choose a module manually, press <b>scan</b> again,</b>or press "
                       "<b>F2</b> to change connection settings.</b>"));
}

// Closes the panels and goes back to the welcome page, but leaves client and connected as they
// are, so an open link outlives the call.
void MainWindow::_force_disconnected_ui_state() {
    // A Retry that runs or waits to start is about the panel being closed: it ends here, the
    // link stays open (a Retry thread that closed it opens it again), and a connect that waited
    // for it still runs.
    const bool retry_ended = _refresh_busy || _refresh_pending;
    if (retry_ended) {
        // The waiting action is copied out before _abandon_refresh runs. It is then queued, not
        // called, so that the connect starts from the event loop and not directly inside this
        // reset.
        const std::function<void()> waiting_connect = _after_refresh_cancel_action;
        _refresh_guard_timer->stop();
        _abandon_refresh(true);
        _refresh_client_snapshot.reset();
        if (waiting_connect)
            QTimer::singleShot(0, this, waiting_connect);
    }
    _shutdown_all_panels_fast();
    _detach_all_panels();
    // The closed panel leaves nothing behind to retry.
    _forget_active_panel();
    _auto_refresh_timer->stop();
    // Without an ended Retry or a recorded loss the banner is left alone, so ONLINE stays up over
    // a working link.
    if (retry_ended || _comm_lost_state) {
        _comm_lost_state = false;
        _comm_fail_count = 0;
        _clear_comm_banner();
    }
    _set_default_welcome_text();
    stack->setCurrentWidget(welcome_page);
    detected_module_label->setText(QStringLiteral("No module selected."));
    if (_link_open())
        device_info_label->setText(QStringLiteral("Connected: %1\nNo module selected.").arg(_conn_desc));
}

void MainWindow::_focus_module_controls() {
    QTimer::singleShot(0, module_select_combo, [combo = module_select_combo] { combo->setFocus(); });
}

void MainWindow::_focus_first_control_in_panel(QWidget* panel) {
    if (!panel)
        return;
    // A panel that accepts the focus itself takes it, and its children are not searched.
    if (panel->focusPolicy() != Qt::NoFocus) {
        panel->setFocus(Qt::TabFocusReason);
        return;
    }
    // The search goes type by type, not in layout order: a usable line edit wins over a push
    // button placed above it. When no type matches, the focus stays where it was.
    for (QWidget* (*find)(QWidget*) :
         {&first_focusable<QLineEdit>, &first_focusable<QPushButton>, &first_focusable<QComboBox>,
          &first_focusable<QSpinBox>, &first_focusable<QToolButton>, &first_focusable<QListWidget>,
          &first_focusable<QTextBrowser>}) {
        if (QWidget* widget = find(panel)) {
            widget->setFocus(Qt::TabFocusReason);
            return;
        }
    }
}

void MainWindow::show_about_dialog() {
    AboutDialog dialog(this, APP_NAME, APP_VERSION);
    _exec_dialog(dialog);
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Qt sends further show events, for example when a minimized window is restored. The flag
    // keeps those from pulling the focus back to the connect button.
    if (_did_set_initial_focus)
        return;
    _did_set_initial_focus = true;
    QTimer::singleShot(0, connect_btn, [btn = connect_btn] { btn->setFocus(); });
}

// With _conn_desc "RTU on COM3 @ 9600 8N1" and body "No answer", the label reads "Connected: RTU
// on COM3 @ 9600 8N1" with "No answer" below it. Without a description the body stands alone.
void MainWindow::_set_device_info_text(const QString& body) {
    device_info_label->setText(_conn_desc.isEmpty() ? body : QStringLiteral("Connected: %1\n%2").arg(_conn_desc, body));
}

int MainWindow::_saved_poll_ms() const { return _last_conn_prefs.panel_refresh; }

QString MainWindow::_current_mode_label() const { return connection_mode_label(current_mode); }

// ---------------------------------------------------------------------------------------
// Close

void MainWindow::closeEvent(QCloseEvent* event) {
    // These two steps come before all others: a connect or Retry result that arrives during the
    // rest of the close is dropped and cannot bring the link or a panel back.
    _is_closing = true;
    _ui_invoker->shutdown();

    // The spin box may have been changed since the preferences were last stored, so its value is
    // copied in before they are saved.
    _last_conn_prefs.device_id = current_device_id();
    save_user_prefs(_last_conn_prefs.to_json_object());

    _cancel_running_refresh();
    // A connect that was waiting for the Retry to end must not start in a closing window.
    _after_refresh_cancel_action = {};
    _refresh_guard_timer->stop();
    _auto_refresh_timer->stop();

    {
        // The user is leaving: a write the shut-down cuts short says nothing, as a box would
        // hold the closing window up.
        const SuppressAllMessageBoxes quiet;
        // The hold on a Retry's boxes ends inside this scope, so the suppression is already in
        // force when they are let go.
        _retry_boxes_held.reset();
        _shutdown_all_panels_fast();
    }
    // The link is closed after the panels' shut-down, so that the shut-down still finds it in
    // place.
    if (client)
        client->close();
    if (_connect_busy) {
        // Clearing the flag keeps the destructor from popping the cursor a second time.
        // _finish_connect cannot pop it either, as the invoker no longer delivers results.
        _connect_busy = false;
        QApplication::restoreOverrideCursor();
    }
    // A simulator started from here keeps running; only our record of it goes.
    _slave_sim_proc.reset();
    event->accept();
}

// ---------------------------------------------------------------------------------------
// Simulator

void MainWindow::_on_launch_slave_sim() {
    // The record alone is not enough, since the user may have closed the simulator: one that has
    // exited can be started again.
    if (_slave_sim_proc && process_still_runs(*_slave_sim_proc)) {
        // Bringing the running simulator's window to the front needs the Windows window
        // calls; elsewhere the click only keeps a second simulator from starting.
        return;
    }
    const QString idle_text = QStringLiteral(u"🖥  Launch Server (Slave) Simulator");
    _launch_sim_btn->setEnabled(false);
    _launch_sim_btn->setText(QStringLiteral(u"⏳  Starting..."));

    QString error;
    // By default the program is this application's own executable, started once more with
    // --slave-sim as a separate process.
    std::optional<LaunchedProcess> process =
        launch_detached(_slave_sim_program, {QStringLiteral("--slave-sim")}, &error);
    if (!process) {
        // The button is usable again before the box opens, so a failed start can be repeated at
        // once.
        _launch_sim_btn->setEnabled(true);
        _launch_sim_btn->setText(idle_text);
        MessageBoxService::warning(this, QStringLiteral("Slave Simulator"),
                                   QStringLiteral("Could not launch Slave Simulator:\n") + error);
        return;
    }
    _slave_sim_proc = process;
    // After a successful start the button stays disabled for four seconds, which absorbs repeated
    // clicks while the simulator comes up. The timer is bound to the button, so nothing is called
    // on a destroyed one.
    QTimer::singleShot(4000, Qt::PreciseTimer, _launch_sim_btn, [btn = _launch_sim_btn, idle_text] {
        btn->setEnabled(true);
        btn->setText(idle_text);
    });
}
