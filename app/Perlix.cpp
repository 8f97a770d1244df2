#include "app/Perlix.h"

#include "app/app_support.h"
#include "app/connection_modes.h"
#include "app/mainwindow_dialogs_about.h"
#include "app/mainwindow_dialogs_connection.h"
#include "app/mainwindow_dialogs_device.h"
#include "app/panel_common.h"
#include "panels/common/message_boxes.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QShortcut>
#include <QShowEvent>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>
#include <thread>

namespace {

// The welcome page fills the stack whatever its width, so it stays out of the stack's
// height-for-width sums: laying out its rich text again at every relayout of the window
// (each banner text, each answer) would cost more than the rest of a poll.
class WelcomePage : public QLabel {
public:
    using QLabel::QLabel;
    bool hasHeightForWidth() const override { return false; }
    int heightForWidth(int) const override { return -1; }
};

Q_LOGGING_CATEGORY(lc_main, "perlix.mainwindow")

const QString kWindowTitle = QStringLiteral("Perlix - Modbus configuration and visualization tool");
const QString kConnectText = QStringLiteral("CONNECT / DISCONNECT...");
const QString kDisconnectStyle = QStringLiteral(
    "QPushButton { background:#DC3545; color:#FFFFFF; border-radius:6px; border:1px solid #B02A37; "
    "font-weight:bold; font-size:11pt; }\nQPushButton:hover { background:#C82333; }");
const QString kDeviceInfoPlaceholder =
    QStringLiteral("Device information will appear here after selecting/scanning a module.");

QString theme_color(const char* name) { return THEME.text(QString::fromLatin1(name)); }

QString connect_button_style(const QString& text_color) {
    return QStringLiteral(
               "QPushButton { background:%1; color:%2; border-radius:6px; border:1px solid #00408A; "
               "font-weight:bold; font-size:11pt; }\nQPushButton:hover { background:#0069D9; }")
        .arg(theme_color("ACCENT_COLOR"), text_color);
}

QLabel* make_box_title(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("color:%1; font-weight:bold; font-size:11pt;").arg(theme_color("TEXT_COLOR")));
    return label;
}

// An info frame with the box layout every box of the left column uses.
QVBoxLayout* make_box(QWidget* parent, QVBoxLayout* column, const QString& title) {
    QFrame* frame = makeinfoframe(parent);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(4);
    layout->addWidget(make_box_title(title, frame));
    column->addWidget(frame);
    return layout;
}

// The first enabled, shown widget of class W under root that takes the keyboard focus.
template <typename W>
QWidget* first_focusable(QWidget* root) {
    for (W* widget : root->findChildren<W*>()) {
        if (widget->isEnabled() && widget->isVisibleTo(root) && widget->focusPolicy() != Qt::NoFocus)
            return widget;
    }
    return nullptr;
}

}  // namespace

MainWindow::MainWindow()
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
    setWindowTitle(kWindowTitle);
    const QIcon icon = create_app_icon();
    if (icon.isNull())
        qCWarning(lc_main, "Failed to set window icon");
    else
        setWindowIcon(icon);
    setMinimumSize(1024, 768);
    resize(1300, 800);

    _counters = CommCounters::create(
        _ui_invoker, CommCounters::BannerHooks{
                         [this] { return _link_open() && !_comm_lost_state && !_refresh_busy; },
                         [this] { _show_comm_banner(QStringLiteral("ONLINE"), {}, QStringLiteral("ok")); },
                     });

    _refresh_guard_timer = new QTimer(this);
    _refresh_guard_timer->setSingleShot(true);
    connect(_refresh_guard_timer, &QTimer::timeout, this, &MainWindow::_on_refresh_guard_timeout);
    _auto_refresh_timer = new QTimer(this);
    _auto_refresh_timer->setSingleShot(true);
    connect(_auto_refresh_timer, &QTimer::timeout, this, &MainWindow::_on_auto_refresh_timeout);

    _last_conn_prefs = connection_prefs_from_map(load_user_prefs());
    current_mode = _last_conn_prefs.mode;
    current_baud_index = _last_conn_prefs.baud_index;
    current_parity_index = _last_conn_prefs.parity_index;

    _build_ui();
    device_id_spin->setValue(_last_conn_prefs.device_id);

    QTimer::singleShot(0, connect_btn, [btn = connect_btn] { btn->setFocus(); });
    showMaximized();
}

MainWindow::~MainWindow() {
    _ui_invoker->shutdown();
    _cancel_running_refresh();
    if (_connect_busy)
        QApplication::restoreOverrideCursor();
}

int MainWindow::current_device_id() const { return device_id_spin->value(); }

void MainWindow::_ui_invoke(std::function<void()> fn) { _ui_invoker->post(std::move(fn)); }

// ---------------------------------------------------------------------------------------
// Layout

void MainWindow::_build_ui() {
    auto* central = new QWidget(this);
    auto* root = new QVBoxLayout(central);
    root->setContentsMargins(6, 6, 6, 6);
    root->setSpacing(4);

    auto* header = new QHBoxLayout();
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(8);
    header->addStretch(1);
    header->addWidget(create_logo_widget(central), 0, Qt::AlignVCenter);
    auto* title = new QLabel(kWindowTitle, central);
    title->setAlignment(Qt::AlignCenter);
    QFont title_font = title->font();
    title_font.setPointSize(title_font.pointSize() + 6);
    title_font.setBold(true);
    title->setFont(title_font);
    title->setStyleSheet(
        QStringLiteral("color:%1; font-size:%2pt;").arg(theme_color("TEXT_COLOR")).arg(title_font.pointSize()));
    header->addWidget(title);
    header->addStretch(1);
    root->addLayout(header);

    auto* content = new QHBoxLayout();
    content->setSpacing(6);
    content->addWidget(_build_left_column(), 1);
    stack = new QStackedWidget(central);
    welcome_page = new WelcomePage(stack);
    welcome_page->setTextFormat(Qt::RichText);
    welcome_page->setAlignment(Qt::AlignCenter);
    welcome_page->setStyleSheet(QStringLiteral("color:%1; font-size:14pt;").arg(theme_color("TEXT_COLOR")));
    stack->addWidget(welcome_page);
    _set_default_welcome_text();
    content->addWidget(stack, 4);
    root->addLayout(content, 1);

    _comm_banner = new QFrame(central);
    _comm_banner->setFrameShape(QFrame::NoFrame);
    auto* banner_layout = new QHBoxLayout(_comm_banner);
    banner_layout->setContentsMargins(8, 6, 8, 6);
    banner_layout->setSpacing(8);
    _comm_status_label = new QLabel(_comm_banner);
    _comm_status_label->setTextFormat(Qt::PlainText);
    _comm_status_label->setWordWrap(true);
    banner_layout->addWidget(_comm_status_label, 1);
    refresh_btn = new QPushButton(QStringLiteral("Retry (F5)"), _comm_banner);
    refresh_btn->setMinimumHeight(30);
    refresh_btn->setMaximumWidth(140);
    banner_layout->addWidget(refresh_btn, 0, Qt::AlignRight);
    connect(refresh_btn, &QPushButton::clicked, this, &MainWindow::_on_refresh_clicked);
    root->addWidget(_comm_banner);
    _clear_comm_banner();

    // Kept for the panels and dialogs that ask for the current device id; never shown.
    device_id_spin = new QSpinBox(this);
    device_id_spin->setRange(1, 247);
    device_id_spin->hide();

    setCentralWidget(central);

    const auto shortcut = [this](int key, void (MainWindow::*slot)()) {
        connect(new QShortcut(QKeySequence(key), this), &QShortcut::activated, this, slot);
    };
    shortcut(Qt::Key_F2, &MainWindow::open_connection_setup);
    shortcut(Qt::Key_F3, &MainWindow::quick_connect_and_scan);
    shortcut(Qt::Key_F12, &MainWindow::quick_connect_and_open_test_station);
    shortcut(Qt::Key_F5, &MainWindow::_on_refresh_shortcut);
}

QWidget* MainWindow::_build_left_column() {
    auto* left = new QFrame(this);
    left->setStyleSheet(QStringLiteral("QFrame {background-color:%1; border-radius:6px; border:2px solid #C5CAD3;}")
                            .arg(theme_color("PANEL_COLOR")));
    auto* column = new QVBoxLayout(left);
    column->setContentsMargins(6, 6, 6, 6);
    column->setSpacing(4);

    QVBoxLayout* connection_box = make_box(left, column, QStringLiteral("Connection"));
    connect_btn = new QPushButton(kConnectText, left);
    connect_btn->setMinimumHeight(40);
    connect_btn->setFont(QFont(QStringLiteral("Arial"), 11, QFont::Bold));
    connect_btn->setFocusPolicy(Qt::StrongFocus);
    connect_btn->setAutoDefault(false);
    connect_btn->setDefault(false);
    _set_connect_button_look(ConnectLook::start);
    connect(connect_btn, &QPushButton::clicked, this, &MainWindow::open_connection_setup);
    connection_box->addWidget(connect_btn);

    _launch_sim_btn = new QPushButton(QStringLiteral(u"🖥  Launch Server (Slave) Simulator"), left);
    _launch_sim_btn->setMinimumHeight(32);
    _launch_sim_btn->setFont(QFont(QStringLiteral("Segoe UI"), 9, QFont::Bold));
    _launch_sim_btn->setFocusPolicy(Qt::StrongFocus);
    _launch_sim_btn->setAutoDefault(false);
    _launch_sim_btn->setDefault(false);
    _launch_sim_btn->setStyleSheet(QStringLiteral(
        "QPushButton { border:2px solid #6F42C1; border-radius:6px; background-color:#F3EEFF; color:#4B2E9A; "
        "font-weight:bold; padding:4px 8px; }\n"
        "QPushButton:hover { background-color:#E4D4FF; border-color:#4B2E9A; }\n"
        "QPushButton:pressed { background-color:#D0B8FF; padding-top:6px; padding-left:10px; }"));
    connect(_launch_sim_btn, &QPushButton::clicked, this, &MainWindow::_on_launch_slave_sim);
    column->addWidget(_launch_sim_btn);

    QVBoxLayout* module_box = make_box(left, column, QStringLiteral("Module"));
    auto* module_row = new QHBoxLayout();
    module_row->setSpacing(6);
    module_select_combo = new QComboBox(left);
    module_select_combo->addItem(QStringLiteral("Select Module"));
    for (const ModuleRow& row : MODULE_REGISTRY)
        module_select_combo->addItem(row.name, row.key);
    module_select_combo->setFont(QFont(QStringLiteral("Arial"), 10, QFont::Bold));
    module_select_combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    module_select_combo->setMinimumContentsLength(22);
    module_select_combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    module_select_combo->setFocusPolicy(Qt::StrongFocus);
    connect(module_select_combo, &QComboBox::currentIndexChanged, this, &MainWindow::on_manual_module_selected);
    module_row->addWidget(module_select_combo, 3);
    scan_btn = new QPushButton(QStringLiteral("Scan"), left);
    scan_btn->setMinimumHeight(28);
    scan_btn->setMaximumWidth(90);
    scan_btn->setFocusPolicy(Qt::StrongFocus);
    scan_btn->setAutoDefault(false);
    scan_btn->setDefault(false);
    connect(scan_btn, &QPushButton::clicked, this, &MainWindow::scan_modules);
    module_row->addWidget(scan_btn);
    module_box->addLayout(module_row);

    const QString info_style = QStringLiteral("color:%1; font-size:10pt;").arg(theme_color("TEXT_COLOR"));

    QVBoxLayout* detected_box = make_box(left, column, QStringLiteral("Detected modules:"));
    detected_module_label = new QLabel(QStringLiteral("No module selected."), left);
    detected_module_label->setTextFormat(Qt::PlainText);
    detected_module_label->setWordWrap(true);
    detected_module_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    detected_module_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    detected_module_label->setStyleSheet(info_style);
    detected_box->addWidget(detected_module_label);

    QVBoxLayout* info_box = make_box(left, column, QStringLiteral("Device Info"));
    device_info_label = new QLabel(kDeviceInfoPlaceholder, left);
    device_info_label->setTextFormat(Qt::PlainText);
    device_info_label->setWordWrap(true);
    QFont info_font = font();
    info_font.setPointSize(info_font.pointSize() + 1);
    info_font.setBold(true);
    device_info_label->setFont(info_font);
    device_info_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    device_info_label->setStyleSheet(info_style);
    info_box->addWidget(device_info_label);

    column->addStretch(1);

    auto* footer_row = new QHBoxLayout();
    footer_row->setSpacing(6);
    auto* footer = new QGroupBox(left);
    footer->setStyleSheet(QStringLiteral("QGroupBox {background-color:%1; border:1px solid #C5CAD3; border-radius:6px; "
                                         "margin-top:2px;}")
                              .arg(theme_color("PANEL_COLOR")));
    auto* footer_layout = new QHBoxLayout(footer);
    footer_layout->setContentsMargins(6, 4, 6, 4);
    footer_layout->setSpacing(4);
    const QString site = QStringLiteral(PERLIX_WEBSITE_URL);
    footer_link_label = new QLabel(QStringLiteral("Made by <a href=\"%1\">Tolva</a>").arg(site.toHtmlEscaped()), footer);
    footer_link_label->setTextFormat(Qt::RichText);
    footer_link_label->setOpenExternalLinks(true);
    QFont link_font = footer_link_label->font();
    link_font.setPointSize(link_font.pointSize() + 1);
    link_font.setBold(true);
    footer_link_label->setFont(link_font);
    footer_link_label->setStyleSheet(QStringLiteral("color:#0056B3; font-size:10pt;"));
    footer_link_label->setWordWrap(true);
    footer_layout->addWidget(footer_link_label, 1);
    about_btn = new QToolButton(footer);
    about_btn->setText(QStringLiteral("i"));
    about_btn->setToolTip(QStringLiteral("About"));
    about_btn->setFixedSize(22, 22);
    about_btn->setStyleSheet(QStringLiteral(
        "QToolButton { border-radius:11px; border:1px solid #0056B3; background-color:#FFFFFF; color:#0056B3; "
        "font-weight:bold; }\nQToolButton:hover { background-color:#E6F0FF; }"));
    connect(about_btn, &QToolButton::clicked, this, &MainWindow::show_about_dialog);
    footer_layout->addWidget(about_btn);
    footer_row->addWidget(footer);
    column->addLayout(footer_row);
    return left;
}

void MainWindow::_set_connect_button_look(ConnectLook look) {
    switch (look) {
    case ConnectLook::start:
        connect_btn->setText(kConnectText);
        connect_btn->setStyleSheet(connect_button_style(QStringLiteral("#FFFFFF")));
        break;
    case ConnectLook::connecting:
        connect_btn->setText(QStringLiteral("Connecting..."));
        connect_btn->setEnabled(false);
        break;
    case ConnectLook::open:
        connect_btn->setText(QStringLiteral("DISCONNECT"));
        connect_btn->setStyleSheet(kDisconnectStyle);
        break;
    case ConnectLook::closed:
        connect_btn->setText(kConnectText);
        connect_btn->setStyleSheet(connect_button_style(theme_color("TEXT_COLOR")));
        break;
    }
}

// ---------------------------------------------------------------------------------------
// Banner, welcome page, focus

void MainWindow::_show_comm_banner(const QString& title, const QString& details, const QString& level) {
    QString text = details.isEmpty() ? title : title + QStringLiteral(" - ") + details;
    if (_comm_rx_count() != 0 || _comm_tx_count() != 0)
        text += QLatin1Char(' ') + _comm_counter_text();

    const QString kind = level == QLatin1String("ok") || level == QLatin1String("info") ? level : QStringLiteral("error");
    // Panels report at every poll; the style sheets are set only when the level changes.
    if (kind != _banner_level) {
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
    refresh_btn->setVisible(kind != QLatin1String("ok"));
    _comm_status_label->setText(text);
}

void MainWindow::_clear_comm_banner() {
    _banner_level = QStringLiteral("idle");
    _comm_status_label->clear();
    _comm_banner->setStyleSheet(QStringLiteral("QFrame {background-color:%1; border-radius:6px; border:1px solid #C5CAD3;}")
                                    .arg(theme_color("PANEL_COLOR")));
    _comm_status_label->setStyleSheet(QStringLiteral("color:%1; font-size:11pt;").arg(theme_color("TEXT_COLOR")));
    refresh_btn->hide();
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

void MainWindow::_force_disconnected_ui_state() {
    _shutdown_all_panels_fast();
    _detach_all_panels();
    // The closed panel leaves nothing behind to retry.
    _forget_active_panel();
    _auto_refresh_timer->stop();
    if (_comm_lost_state && !_refresh_busy) {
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
    if (panel->focusPolicy() != Qt::NoFocus) {
        panel->setFocus(Qt::TabFocusReason);
        return;
    }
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
    if (_did_set_initial_focus)
        return;
    _did_set_initial_focus = true;
    QTimer::singleShot(0, connect_btn, [btn = connect_btn] { btn->setFocus(); });
}

void MainWindow::_set_device_info_text(const QString& body) {
    device_info_label->setText(_conn_desc.isEmpty() ? body : QStringLiteral("Connected: %1\n%2").arg(_conn_desc, body));
}

int MainWindow::_saved_poll_ms() const { return _last_conn_prefs.panel_refresh; }

QString MainWindow::_current_mode_label() const { return connection_mode_label(current_mode); }

// ---------------------------------------------------------------------------------------
// Close

void MainWindow::closeEvent(QCloseEvent* event) {
    _is_closing = true;
    _ui_invoker->shutdown();

    _last_conn_prefs.device_id = current_device_id();
    save_user_prefs(_last_conn_prefs.to_json_object());

    _cancel_running_refresh();
    _after_refresh_cancel_action = {};
    _refresh_guard_timer->stop();
    _auto_refresh_timer->stop();

    _shutdown_all_panels_fast();
    if (client)
        client->close();
    if (_connect_busy) {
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
    if (_slave_sim_proc && process_still_runs(*_slave_sim_proc)) {
        // Bringing the running simulator's window to the front needs the Windows window
        // calls; elsewhere the click only keeps a second simulator from starting.
        return;
    }
    const QString idle_text = QStringLiteral(u"🖥  Launch Server (Slave) Simulator");
    _launch_sim_btn->setEnabled(false);
    _launch_sim_btn->setText(QStringLiteral(u"⏳  Starting..."));

    QString error;
    std::optional<LaunchedProcess> process =
        launch_detached(_slave_sim_program, {QStringLiteral("--slave-sim")}, &error);
    if (!process) {
        _launch_sim_btn->setEnabled(true);
        _launch_sim_btn->setText(idle_text);
        MessageBoxService::warning(this, QStringLiteral("Slave Simulator"),
                                   QStringLiteral("Could not launch Slave Simulator:\n") + error);
        return;
    }
    _slave_sim_proc = process;
    QTimer::singleShot(4000, _launch_sim_btn, [btn = _launch_sim_btn, idle_text] {
        btn->setEnabled(true);
        btn->setText(idle_text);
    });
}

// ---------------------------------------------------------------------------------------
// Background jobs

template <typename Result>
void MainWindow::_run_in_background(std::function<Result()> work, std::function<void(const Result&)> on_ui) {
    // The job holds values and shared pointers only; on_ui was made on the UI thread and
    // runs there through the invoker, which drops it once the window began to close.
    UiInvokerPtr invoker = _ui_invoker;
    std::shared_ptr<std::atomic_int> jobs = _background_jobs;
    jobs->fetch_add(1);
    std::thread([work = std::move(work), on_ui = std::move(on_ui), invoker, jobs] {
        const Result result = work();
        invoker->post([on_ui, result] { on_ui(result); });
        jobs->fetch_sub(1);
    }).detach();
}

// ---------------------------------------------------------------------------------------
// Connect, quick connect, disconnect

void MainWindow::open_connection_setup() {
    if (_link_open()) {
        const bool was_lost = _comm_lost_state;
        disconnect_client();
        if (!was_lost)
            return;
    }

    ConnectionSetupDialog dialog(this, baud_values, parity_modes, current_mode, current_device_id(),
                                 _last_conn_prefs.to_json_object());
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
    const qsizetype baud_index = baud_values.indexOf(saved.value(QStringLiteral("baud")).toInt(-1));
    if (baud_index >= 0)
        current_baud_index = static_cast<int>(baud_index);
    saved.insert(QStringLiteral("baud_index"), current_baud_index);
    _last_conn_prefs = connection_prefs_from_map(saved);
    save_user_prefs(_last_conn_prefs.to_json_object());

    current_mode = _last_conn_prefs.mode;
    device_id_spin->setValue(_last_conn_prefs.device_id);
    current_parity_index = _last_conn_prefs.parity_index;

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

void MainWindow::_quick_connect_with_followup(std::function<void()> after_connect_action, const QString& status_message) {
    if (_connect_busy)
        return;
    if (_link_open()) {
        if (after_connect_action)
            after_connect_action();
        return;
    }
    const ConnectionPrefs params = _last_conn_prefs;
    const QString problem =
        validate_connection_params(params.to_json_object(), std::span<const int>(baud_values.constData(), baud_values.size()));
    if (!problem.isEmpty()) {
        MessageBoxService::warning(this, QStringLiteral("Invalid Saved Settings"), problem);
        return;
    }
    current_mode = params.mode;
    device_id_spin->setValue(params.device_id);
    current_parity_index = params.parity_index;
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
    _connect_busy = true;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    _set_connect_button_look(ConnectLook::connecting);
    QCoreApplication::processEvents();

    const QString bits = parity_modes.value(current_parity_index, parity_modes.value(0));
    const QString desc = _describe_link(params);
    QPointer<MainWindow> self(this);
    _run_in_background<ConnectOutcome>([params, bits] { return _run_connect(params, bits); },
                                       [self, params, desc](const ConnectOutcome& outcome) {
                                           if (self)
                                               self->_finish_connect(outcome, params, desc);
                                       });
}

MainWindow::ConnectOutcome MainWindow::_run_connect(ConnectionPrefs params, QString bits) {
    ConnectOutcome outcome;
    const double timeout_s = params.timeout / 1000.0;
    const QString host = params.ip.trimmed();
    if (is_serial_connection_mode(params.mode)) {
        const QString port = params.com_port.trimmed();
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
    if (outcome.ok)
        outcome.client->set_timeout(timeout_s);
    else
        outcome.detail = outcome.client->last_error();
    return outcome;
}

void MainWindow::_finish_connect(const ConnectOutcome& outcome, const ConnectionPrefs& params, const QString& desc) {
    _connect_busy = false;
    QApplication::restoreOverrideCursor();
    connect_btn->setEnabled(true);

    if (outcome.ok && outcome.client) {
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
        if (std::function<void()> action = std::exchange(_after_connect_action, {}))
            QTimer::singleShot(0, this, action);
        return;
    }

    _after_connect_action = {};
    if (outcome.client)
        outcome.client->close();
    client.reset();
    connected = false;
    _set_connect_button_look(ConnectLook::closed);
    QString msg = outcome.error;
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
        const QSignalBlocker block(module_select_combo);
        module_select_combo->setCurrentIndex(index);
    }
    on_manual_module_selected(index);
}

void MainWindow::_open_test_station_panel() { _open_module_by_key(TEST_STATION_KEY); }

void MainWindow::disconnect_client() {
    _abandon_refresh();
    _refresh_client_snapshot.reset();
    _refresh_guard_timer->stop();
    _auto_refresh_timer->stop();

    const int noted_index = module_select_combo->currentIndex();
    _forget_active_panel();
    _comm_fail_count = 0;
    _comm_lost_state = false;
    _reset_comm_counters();
    _clear_comm_banner();

    _shutdown_all_panels_fast();
    _detach_all_panels();

    if (client)
        client->close();
    client.reset();
    connected = false;
    _conn_desc.clear();

    _set_connect_button_look(ConnectLook::closed);
    QTimer::singleShot(0, connect_btn, [btn = connect_btn] { btn->setFocus(); });
    if (noted_index > 0) {
        detected_module_label->setText(module_select_combo->currentText());
        device_info_label->setText(QStringLiteral("Disconnected. Click CONNECT / DISCONNECT... to connect again."));
    } else {
        device_info_label->setText(kDeviceInfoPlaceholder);
        detected_module_label->setText(QStringLiteral("No module selected."));
    }
    _set_default_welcome_text();
    stack->setCurrentWidget(welcome_page);
}

// ---------------------------------------------------------------------------------------
// Identification block, scan, panel hosting

namespace {

constexpr int kInfoBlockAddr = 1000;
constexpr int kInfoBlockRegisters = 15;
constexpr int kInfoTextBytes = 26;

// Runs one step of the panel protocol; a step that fails is logged and counts as not run,
// so the caller goes on with the next one.
template <typename Step>
bool run_quietly(const char* what, Step&& step) {
    try {
        if constexpr (std::is_void_v<decltype(step())>) {
            step();
            return true;
        } else {
            return step();
        }
    } catch (const std::exception& e) {
        qCWarning(lc_main, "%s failed: %s", what, e.what());
    } catch (...) {
        qCWarning(lc_main, "%s failed", what);
    }
    return false;
}

QString optional_number(const std::optional<int>& value) {
    return value ? QString::number(*value) : QStringLiteral("N/A");
}

// Restores the Scan button and the cursor however the scan ends.
class ScanBusy {
public:
    explicit ScanBusy(QPushButton* button) : button_(button) {
        button_->setEnabled(false);
        QApplication::setOverrideCursor(Qt::WaitCursor);
    }
    ~ScanBusy() {
        QApplication::restoreOverrideCursor();
        button_->setEnabled(true);
    }
    ScanBusy(const ScanBusy&) = delete;
    ScanBusy& operator=(const ScanBusy&) = delete;

private:
    QPushButton* button_;
};

}  // namespace

std::optional<QByteArray> MainWindow::_read_device_info_block(int unit_id) {
    if (!_link_open())
        return std::nullopt;
    const ModbusReply reply = client->read_input_registers(kInfoBlockAddr, kInfoBlockRegisters, unit_id);
    if (reply.isError() || reply.registers.isEmpty())
        return std::nullopt;
    QByteArray block;
    block.reserve(reply.registers.size() * 2);
    for (quint16 reg : reply.registers) {
        block.append(static_cast<char>(reg & 0xFF));
        block.append(static_cast<char>(reg >> 8));
    }
    return block;
}

std::optional<DeviceInfoFields> MainWindow::_parse_device_info_fields(const QByteArray& block) {
    if (block.isEmpty())
        return std::nullopt;
    DeviceInfoFields fields;
    for (qsizetype i = 0; i < std::min<qsizetype>(block.size(), kInfoTextBytes); ++i) {
        const auto byte = static_cast<unsigned char>(block.at(i));
        if (byte >= 32 && byte <= 126)
            fields.info.append(QLatin1Char(static_cast<char>(byte)));
    }
    const auto byte_at = [&block](qsizetype i) -> std::optional<int> {
        if (i >= block.size())
            return std::nullopt;
        return static_cast<unsigned char>(block.at(i));
    };
    fields.uid = byte_at(26);
    fields.hw = byte_at(27);
    fields.fw = byte_at(28);
    fields.build = byte_at(29);
    return fields;
}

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
    const ScanBusy busy(scan_btn);
    if (!_link_open()) {
        MessageBoxService::warning(this, QStringLiteral("Not Connected"), QStringLiteral("Please connect first!"));
        return;
    }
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
        if (!row) {
            detected_module_label->setText(QStringLiteral("No module detected. Select manually:"));
            _reset_module_combo();
            _set_scan_failed_welcome_text();
            stack->setCurrentWidget(welcome_page);
            console_line(QStringLiteral("Scan: No module found - ready for manual selection"));
            return;
        }

        {
            const QSignalBlocker block_signals(module_select_combo);
            module_select_combo->setCurrentIndex(row->idx);
        }
        detected_module_label->setText(QStringLiteral("%1 (Device ID=%2)").arg(row->name).arg(unit_id));
        const int poll_ms = _saved_poll_ms();

        ModulePanel* shown = _shown_panel();
        const bool stayed = shown && shown->module_key() == row->key;
        ModulePanel* panel = stayed ? shown : nullptr;
        if (!stayed) {
            _detach_all_panels();
            panel = _panel_for_row_or_report(*row);
            if (!panel)
                return;
        }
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
            QTimer::singleShot(0, panel, [this, panel] { _focus_first_control_in_panel(panel); });
            console_line(QStringLiteral("Scan opened: %1").arg(row->name));
        }
        if (row->key != TEST_STATION_KEY)
            _update_device_info_for_selection(unit_id, row->name);
    } catch (const std::exception& e) {
        scan_failed(QString::fromUtf8(e.what()));
    }
}

void MainWindow::on_manual_module_selected(int index) {
    if (index == 0) {
        _force_disconnected_ui_state();
        return;
    }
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
        _reset_module_combo();
        _force_disconnected_ui_state();
    }
}

ModulePanel* MainWindow::_get_or_create_panel(const ModuleRow& row) {
    if (ModulePanel* cached = panels.value(row.key))
        return cached;
    ModulePanel* panel = _make_panel(row, this);
    if (!panel)
        return nullptr;
    panel->set_module_key(row.key);
    panels.insert(row.key, panel);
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

void MainWindow::_reset_module_combo() {
    const QSignalBlocker block(module_select_combo);
    module_select_combo->setCurrentIndex(0);
}

void MainWindow::_hook_panel_comm_lost(ModulePanel* panel) {
    static const char* const kHooked = "_comm_lost_hooked";
    if (!panel || panel->property(kHooked).toBool())
        return;
    connect(panel, &ModulePanel::comm_lost, this, &MainWindow::_on_panel_comm_lost);
    if (panel->has_comm_ok_signal())
        connect(panel, &ModulePanel::comm_ok, this, &MainWindow::_on_panel_comm_ok);
    if (panel->has_io_updated_signal())
        connect(panel, &ModulePanel::io_updated, this, &MainWindow::_on_panel_comm_ok);
    panel->setProperty(kHooked, true);
}

ModulePanel* MainWindow::_shown_panel() const {
    auto* panel = qobject_cast<ModulePanel*>(stack->currentWidget());
    return panel && panels.value(panel->module_key()) == panel ? panel : nullptr;
}

void MainWindow::_detach_all_panels() {
    ModulePanel* shown = _shown_panel();
    if (shown)
        run_quietly("detach_client", [shown] { shown->detach_client(); });
    for (ModulePanel* panel : std::as_const(panels)) {
        if (panel != shown)
            run_quietly("detach_client", [panel] { panel->detach_client(); });
    }
}

void MainWindow::_shutdown_panel_thread_fast(ModulePanel* panel) {
    if (!panel)
        return;
    if (QTimer* timer = panel->main_poll_timer())
        timer->stop();
    if (QTimer* timer = panel->detail_timer())
        timer->stop();
    run_quietly("stop_polling", [panel] { return panel->stop_polling(); });
    run_quietly("pause_polling", [panel] { return panel->pause_polling(); });
    run_quietly("shutdown_worker_fast", [panel] { panel->shutdown_worker_fast(1500); });
}

void MainWindow::_shutdown_all_panels_fast() {
    ModulePanel* shown = _shown_panel();
    _shutdown_panel_thread_fast(shown);
    for (ModulePanel* panel : std::as_const(panels)) {
        if (panel != shown)
            _shutdown_panel_thread_fast(panel);
    }
}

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
    const int poll_ms = _active_poll_ms.value_or(0) > 0 ? *_active_poll_ms : _saved_poll_ms();
    const QString mode = _current_mode_label();
    const ModbusClientPtr link = client;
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

// ---------------------------------------------------------------------------------------
// Communication loss, Retry, auto-retry

void MainWindow::_on_panel_comm_lost(const QString& msg) {
    // Reports that outlive the panel or the link they were about change nothing.
    if (!_active_panel || !_link_open())
        return;
    auto* panel = qobject_cast<ModulePanel*>(sender());
    if (panel && panel != _active_panel)
        return;
    const bool down = panel && panel->comm_down();
    const QString key = _active_panel->module_key();

    if (key == TEST_STATION_KEY)
        _comm_lost_state = true;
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
        if (!_auto_refresh_timer->isActive())
            _start_auto_refresh(5000);
        return;
    }
    if (!down) {
        if (_comm_fail_count < _comm_fail_threshold)
            return;
        const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
        if (now - _last_comm_popup_ts < _comm_popup_debounce_s)
            return;
        _last_comm_popup_ts = now;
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
    if (!_active_panel || !_link_open())
        return;
    auto* panel = qobject_cast<ModulePanel*>(sender());
    if ((panel && panel != _active_panel) || _active_panel->comm_down())
        return;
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
    if (_link_open())
        _show_comm_banner(QStringLiteral("ONLINE"), {}, QStringLiteral("ok"));
    else
        _clear_comm_banner();
}

void MainWindow::_soft_detach_panel_keep_ui(ModulePanel* panel) {
    if (!panel)
        return;
    _stop_panel_polling(panel);
    _shutdown_panel_thread_fast(panel);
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
    QTimer::singleShot(0, refresh_btn, [btn = refresh_btn] { btn->setFocus(); });
    _start_auto_refresh(5000);
}

void MainWindow::_start_auto_refresh(int delay_ms) {
    if (_last_conn_prefs.keep_panel_connected && _link_open())
        _auto_refresh_timer->start(delay_ms);
}

void MainWindow::_on_auto_refresh_timeout() {
    if (_last_conn_prefs.keep_panel_connected && !_refresh_busy && _link_open())
        _on_refresh_clicked();
}

void MainWindow::_on_refresh_shortcut() {
    if (refresh_btn->isVisibleTo(this) && refresh_btn->isEnabled())
        _on_refresh_clicked();
}

void MainWindow::_on_refresh_clicked() {
    if (_refresh_busy)
        return;
    refresh_btn->setEnabled(false);
    _after_refresh_cancel_action = {};
    _comm_lost_state = false;
    _comm_fail_count = 0;
    ++_refresh_attempts;
    _show_comm_banner(QStringLiteral("Refreshing..."),
                      QStringLiteral("Stopping threads & resetting port (try %1)...").arg(_refresh_attempts),
                      QStringLiteral("info"));
    QCoreApplication::processEvents();
    if (_active_panel)
        _soft_detach_panel_keep_ui(_active_panel);
    QCoreApplication::processEvents();
    // A disconnect in the meantime moves the generation on and the Retry never starts.
    const int generation = _refresh_generation;
    QTimer::singleShot(200, this, [this, generation] {
        if (generation == _refresh_generation && !_is_closing)
            _do_refresh_reconnect();
    });
}

void MainWindow::_do_refresh_reconnect() {
    if (_refresh_busy)
        return;
    _refresh_client_snapshot = client;
    _refresh_busy = true;
    const int generation = ++_refresh_generation;
    auto cancel = std::make_shared<std::atomic_bool>(false);
    _refresh_cancel_requested = cancel;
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
    _run_in_background<RetryOutcome>(
        [link = client, desc = _conn_desc, unit_id, attempts = _refresh_ping_attempts, cancel] {
            return _run_refresh(link, desc, unit_id, attempts, cancel);
        },
        [self, generation, unit_id](const RetryOutcome& outcome) {
            if (self)
                self->_finish_refresh(generation, unit_id, outcome);
        });
}

MainWindow::RetryOutcome MainWindow::_run_refresh(ModbusClientPtr link, QString conn_desc, int unit_id, int attempts,
                                                  std::shared_ptr<std::atomic_bool> cancel) {
    using Kind = RetryOutcome::Kind;
    RetryOutcome outcome;
    const auto canceled = [&] {
        outcome.kind = Kind::canceled;
        return outcome;
    };
    // Waits, but gives up as soon as the Retry is canceled.
    const auto pause = [&cancel](std::chrono::milliseconds total) {
        const auto step = std::chrono::milliseconds(20);
        for (auto waited = std::chrono::milliseconds(0); waited < total && !cancel->load(); waited += step)
            std::this_thread::sleep_for(std::min(step, total - waited));
    };
    try {
        if (link) {
            // The counting client opens and closes the link under its request lock.
            link->close();
            pause(std::chrono::seconds(1));
            if (cancel->load())
                return canceled();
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
        outcome.kind = Kind::fatal;
        outcome.error = QString::fromUtf8(e.what());
    }
    return outcome;
}

void MainWindow::_finish_refresh(int generation, int unit_id, const RetryOutcome& outcome) {
    using Kind = RetryOutcome::Kind;
    if (generation != _refresh_generation) {
        if (!_refresh_busy)
            refresh_btn->setEnabled(true);
        return;
    }
    _refresh_guard_timer->stop();
    _refresh_busy = false;
    const std::function<void()> pending = std::exchange(_after_refresh_cancel_action, {});
    _refresh_cancel_requested.reset();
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
        client->set_timeout(_last_conn_prefs.timeout / 1000.0);
        client->set_retries(0);
    }
    _mark_comm_ok();
    if (ModulePanel* panel = _active_panel) {
        _active_unit_id = current_device_id();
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
    if (!_refresh_busy)
        return;
    _abandon_refresh();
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

void MainWindow::_cancel_running_refresh() {
    if (_refresh_cancel_requested)
        _refresh_cancel_requested->store(true);
}

void MainWindow::_abandon_refresh() {
    ++_refresh_generation;
    _cancel_running_refresh();
    _refresh_cancel_requested.reset();
    _refresh_busy = false;
    _after_refresh_cancel_action = {};
    refresh_btn->setEnabled(true);
}

void MainWindow::_restore_refresh_snapshot() {
    client = _refresh_client_snapshot;
    connected = static_cast<bool>(client);
    _refresh_client_snapshot.reset();
}
