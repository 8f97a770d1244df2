#include "app/Perlix.h"

#include "app/Perlix_internal.h"
#include "app/app_support.h"
#include "app/connection_modes.h"
#include "panels/common/framework/panel_looks.h"
#include "panels/common/framework/theme.h"

#include <QComboBox>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

using namespace mainwindow_internal;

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

// The banner paints its own background, its rounded corners filled with the colour behind it,
// so that a new text repaints the banner alone and nothing beneath it; its label paints its
// own too, over the banner's colour, so that a new text repaints the label alone.
using CommBanner = OpaqueStyled<QFrame>;

class CommStatusLabel : public OpaqueStyled<QLabel> {
public:
    using OpaqueStyled<QLabel>::OpaqueStyled;
    // Whether the text fits one line of the label's room. The counters change only digits, and
    // such a text is not shaped again to know it.
    bool fits_one_line() { return _advance.of(this) <= contentsRect().width(); }

private:
    TextAdvance _advance;
};

// The banner's place in the window: a widget without a layout that gives the banner its whole
// width and the height its text needs. The banner's text changes at every answer; as a child
// of a widget without a layout, such a change stays inside the banner instead of laying out
// the whole window again. The place changes height only when the text needs another number
// of lines, and measuring the text again is skipped while it stays on one line.
class CommBannerSlot : public QWidget {
public:
    explicit CommBannerSlot(QWidget* parent) : QWidget(parent), banner(new CommBanner(this)) {}
    // The banner's height for the label's text; with look_changed false (only the text changed)
    // a text that stays on one line is not measured again.
    void fit(bool look_changed) {
        if (!banner->layout() || !label)
            return;
        const bool one_line = label->fits_one_line();
        if (!look_changed && one_line && _fitted_one_line)
            return;
        _fitted_one_line = one_line;
        label->setMinimumSize(0, 0);
        label->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        const int height = banner->layout()->totalHeightForWidth(std::max(1, width()));
        if (height != _fitted_height) {
            _fitted_height = height;
            setFixedHeight(height);
        }
        banner->setGeometry(0, 0, width(), height);
        // Between fits the label keeps the size its layout gave it, so that a new text only
        // repaints it instead of laying out the banner again.
        banner->layout()->activate();
        label->setFixedSize(label->size());
    }
    QFrame* const banner;
    CommStatusLabel* label = nullptr;

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        fit(true);
    }

private:
    int _fitted_height = -1;
    bool _fitted_one_line = false;
};

const QString CONNECT_TEXT = QStringLiteral("CONNECT / DISCONNECT...");
const QString DISCONNECT_STYLE = QStringLiteral(
    "QPushButton { background:#DC3545; color:#FFFFFF; border-radius:6px; border:1px solid #B02A37; "
    "font-weight:bold; font-size:11pt; }\nQPushButton:hover { background:#C82333; }\n") + disabled_button_rule();

QString connect_button_style(const QString& text_color) {
    return QStringLiteral(
               "QPushButton { background:%1; color:%2; border-radius:6px; border:1px solid #00408A; "
               "font-weight:bold; font-size:11pt; }\nQPushButton:hover { background:#0069D9; }\n")
               .arg(theme_color("ACCENT_COLOR"), text_color) +
           disabled_button_rule();
}

QLabel* make_box_title(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("color:%1; font-weight:bold; font-size:11pt;").arg(theme_color("TEXT_COLOR")));
    return label;
}

// An info frame with the box layout every box of the left column uses, its title at the top;
// the caller fills the layout and places the frame (the layout's parent widget).
QVBoxLayout* make_box(QWidget* parent, const QString& title) {
    QFrame* frame = makeinfoframe(parent);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(4);
    layout->addWidget(make_box_title(title, frame));
    return layout;
}

// The text of the detected-module and Device Info boxes.
QString info_style() { return QStringLiteral("color:%1; font-size:10pt;").arg(theme_color("TEXT_COLOR")); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Layout

void MainWindow::_build_ui() {
    auto* central = new QWidget(this);
    auto* root = new QVBoxLayout(central);
    root->setContentsMargins(6, 6, 6, 6);
    root->setSpacing(4);
    root->addLayout(_build_title_row(central));
    root->addLayout(_build_pages_row(central), 1);
    root->addWidget(_build_comm_banner(central));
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

QHBoxLayout* MainWindow::_build_title_row(QWidget* central) {
    auto* header = new QHBoxLayout();
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(8);
    header->addStretch(1);
    header->addWidget(create_logo_widget(central), 0, Qt::AlignVCenter);
    auto* title = new QLabel(WINDOW_TITLE, central);
    title->setAlignment(Qt::AlignCenter);
    QFont title_font = title->font();
    title_font.setPointSize(title_font.pointSize() + 6);
    title_font.setBold(true);
    title->setFont(title_font);
    title->setStyleSheet(
        QStringLiteral("color:%1; font-size:%2pt;").arg(theme_color("TEXT_COLOR")).arg(title_font.pointSize()));
    header->addWidget(title);
    header->addStretch(1);
    return header;
}

QHBoxLayout* MainWindow::_build_pages_row(QWidget* central) {
    auto* content = new QHBoxLayout();
    content->setSpacing(6);
    content->addWidget(_build_left_column(), 1);
    content->addWidget(_build_stack(central), 4);
    return content;
}

QStackedWidget* MainWindow::_build_stack(QWidget* central) {
    stack = new QStackedWidget(central);
    welcome_page = new WelcomePage(stack);
    welcome_page->setTextFormat(Qt::RichText);
    welcome_page->setAlignment(Qt::AlignCenter);
    welcome_page->setStyleSheet(QStringLiteral("color:%1; font-size:14pt;").arg(theme_color("TEXT_COLOR")));
    stack->addWidget(welcome_page);
    _set_default_welcome_text();
    return stack;
}

QWidget* MainWindow::_build_comm_banner(QWidget* central) {
    auto* banner_slot = new CommBannerSlot(central);
    _comm_banner_slot = banner_slot;
    _comm_banner = banner_slot->banner;
    _comm_banner->setFrameShape(QFrame::NoFrame);
    auto* banner_layout = new QHBoxLayout(_comm_banner);
    banner_layout->setContentsMargins(8, 6, 8, 6);
    banner_layout->setSpacing(8);
    auto* status_label = new CommStatusLabel(_comm_banner);
    _comm_status_label = status_label;
    _comm_status_label->setTextFormat(Qt::PlainText);
    _comm_status_label->setWordWrap(true);
    banner_slot->label = status_label;
    banner_layout->addWidget(_comm_status_label, 1);
    refresh_btn = new QPushButton(QStringLiteral("Retry (F5)"), _comm_banner);
    refresh_btn->setMinimumHeight(30);
    refresh_btn->setMaximumWidth(140);
    banner_layout->addWidget(refresh_btn, 0, Qt::AlignRight);
    connect(refresh_btn, &QPushButton::clicked, this, &MainWindow::_on_refresh_clicked);
    return banner_slot;
}

QWidget* MainWindow::_build_left_column() {
    auto* left = new QFrame(this);
    left->setStyleSheet(QStringLiteral("QFrame {background-color:%1; border-radius:6px; border:2px solid #C5CAD3;}")
                            .arg(theme_color("PANEL_COLOR")));
    auto* column = new QVBoxLayout(left);
    column->setContentsMargins(6, 6, 6, 6);
    column->setSpacing(4);

    column->addWidget(_build_connection_box(left));
    column->addWidget(_build_simulator_button(left));
    column->addWidget(_build_module_box(left));
    column->addWidget(_build_detected_box(left));
    column->addWidget(_build_info_box(left));
    column->addStretch(1);
    column->addLayout(_build_footer(left));
    return left;
}

QWidget* MainWindow::_build_connection_box(QWidget* left) {
    QVBoxLayout* connection_box = make_box(left, QStringLiteral("Connection"));
    // Each widget is made in the box that shows it: moved there later, it takes in the box's
    // style sheet and fonts a second time (for the module list, once per item).
    connect_btn = new QPushButton(CONNECT_TEXT, connection_box->parentWidget());
    connect_btn->setMinimumHeight(40);
    connect_btn->setFont(QFont(QStringLiteral("Arial"), 11, QFont::Bold));
    connect_btn->setFocusPolicy(Qt::StrongFocus);
    connect_btn->setAutoDefault(false);
    connect_btn->setDefault(false);
    _set_connect_button_look(ConnectLook::start);
    connect(connect_btn, &QPushButton::clicked, this, &MainWindow::open_connection_setup);
    connection_box->addWidget(connect_btn);
    return connection_box->parentWidget();
}

QPushButton* MainWindow::_build_simulator_button(QWidget* left) {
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
        "QPushButton:pressed { background-color:#D0B8FF; padding-top:6px; padding-left:10px; }\n") +
        disabled_button_rule());
    connect(_launch_sim_btn, &QPushButton::clicked, this, &MainWindow::_on_launch_slave_sim);
    return _launch_sim_btn;
}

QWidget* MainWindow::_build_module_box(QWidget* left) {
    QVBoxLayout* module_box = make_box(left, QStringLiteral("Module"));
    auto* module_row = new QHBoxLayout();
    module_row->setSpacing(6);
    module_select_combo = new QComboBox(module_box->parentWidget());
    // The font goes first: set on a filled list, it is applied again to every item.
    module_select_combo->setFont(QFont(QStringLiteral("Arial"), 10, QFont::Bold));
    module_select_combo->addItem(QStringLiteral("Select Module"));
    for (const ModuleRow& row : MODULE_REGISTRY)
        module_select_combo->addItem(row.name, row.key);
    module_select_combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    module_select_combo->setMinimumContentsLength(22);
    module_select_combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    module_select_combo->setFocusPolicy(Qt::StrongFocus);
    connect(module_select_combo, &QComboBox::currentIndexChanged, this, &MainWindow::on_manual_module_selected);
    module_row->addWidget(module_select_combo, 3);
    scan_btn = new QPushButton(QStringLiteral("Scan"), module_box->parentWidget());
    scan_btn->setMinimumHeight(28);
    scan_btn->setMaximumWidth(90);
    scan_btn->setFocusPolicy(Qt::StrongFocus);
    scan_btn->setAutoDefault(false);
    scan_btn->setDefault(false);
    connect(scan_btn, &QPushButton::clicked, this, &MainWindow::scan_modules);
    module_row->addWidget(scan_btn);
    module_box->addLayout(module_row);
    return module_box->parentWidget();
}

QWidget* MainWindow::_build_detected_box(QWidget* left) {
    QVBoxLayout* detected_box = make_box(left, QStringLiteral("Detected modules:"));
    detected_module_label = new QLabel(QStringLiteral("No module selected."), detected_box->parentWidget());
    detected_module_label->setTextFormat(Qt::PlainText);
    detected_module_label->setWordWrap(true);
    detected_module_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    detected_module_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    detected_module_label->setStyleSheet(info_style());
    detected_box->addWidget(detected_module_label);
    return detected_box->parentWidget();
}

QWidget* MainWindow::_build_info_box(QWidget* left) {
    QVBoxLayout* info_box = make_box(left, QStringLiteral("Device Info"));
    device_info_label = new QLabel(DEVICE_INFO_PLACEHOLDER, info_box->parentWidget());
    device_info_label->setTextFormat(Qt::PlainText);
    device_info_label->setWordWrap(true);
    QFont info_font = font();
    info_font.setPointSize(info_font.pointSize() + 1);
    info_font.setBold(true);
    device_info_label->setFont(info_font);
    device_info_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    device_info_label->setStyleSheet(info_style());
    info_box->addWidget(device_info_label);
    return info_box->parentWidget();
}

QHBoxLayout* MainWindow::_build_footer(QWidget* left) {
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
    return footer_row;
}

void MainWindow::_set_connect_button_look(ConnectLook look) {
    switch (look) {
    case ConnectLook::start:
        connect_btn->setText(CONNECT_TEXT);
        connect_btn->setStyleSheet(connect_button_style(QStringLiteral("#FFFFFF")));
        break;
    case ConnectLook::connecting:
        connect_btn->setText(QStringLiteral("Connecting..."));
        connect_btn->setEnabled(false);
        break;
    case ConnectLook::open:
        connect_btn->setText(QStringLiteral("DISCONNECT"));
        connect_btn->setStyleSheet(DISCONNECT_STYLE);
        break;
    case ConnectLook::closed:
        connect_btn->setText(CONNECT_TEXT);
        connect_btn->setStyleSheet(connect_button_style(theme_color("TEXT_COLOR")));
        break;
    }
}

void MainWindow::_fit_comm_banner(bool look_changed) {
    if (_comm_banner_slot)
        static_cast<CommBannerSlot*>(_comm_banner_slot)->fit(look_changed);
}
