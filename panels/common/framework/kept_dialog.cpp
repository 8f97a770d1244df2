#include "panels/common/framework/kept_dialog.h"

#include "panels/common/framework/message_boxes.h"
#include "panels/common/framework/panel_common.h"
#include "panels/common/framework/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QHideEvent>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPen>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

// Drawn over the control that has the keyboard, as a child of it: it moves with the control, is
// clipped where the control is (in a scroll area too) and goes away with it. The clicks pass
// through it to the control.
class FocusFrame : public QWidget {
    Q_OBJECT
public:
    FocusFrame() {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor(THEME.text("ACCENT_COLOR")), WIDTH));
        const qreal half = WIDTH / 2.0;
        painter.drawRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), RADIUS, RADIUS);
    }

private:
    // Those of a focused line edit's border in the dialogs' sheets.
    static constexpr int WIDTH = 2;
    static constexpr int RADIUS = 4;
};

ConfigDialog::ConfigDialog(QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags) {
    _focus_watch = connect(qApp, &QApplication::focusChanged, this, &ConfigDialog::_focus_moved);
}

ConfigDialog::~ConfigDialog() {
    disconnect(_focus_watch);
    if (QWidget* parent = parentWidget())
        parent->removeEventFilter(this);
    if (_keyboard_at)
        _keyboard_at->removeEventFilter(this);
}

bool ConfigDialog::_is_control(const QWidget* widget) const {
    // Qt counts a widget among its own ancestors.
    return widget && widget != this && isAncestorOf(widget);
}

void ConfigDialog::_focus_moved(QWidget* old, QWidget* now) {
    // From a control of the dialog, or from the dialog itself where the rule below left it.
    const bool from_here = old && isAncestorOf(old);
    if (old && old == _last_field) {
        if (auto* edit = qobject_cast<QLineEdit*>(old))
            _last_cursor = edit->cursorPosition();
    }
    // Qt moves the focus off a control as it is disabled, before the control hears of it.
    auto* button = qobject_cast<QAbstractButton*>(old);
    if (button && !button->isEnabled() && from_here)
        _give_the_keys_back();
    else if (from_here && _is_control(now) && !qobject_cast<QAbstractButton*>(now))
        _last_field = now;
    // The rule above may have moved the focus again, or kept it where Qt put it.
    _follow_keyboard(QApplication::focusWidget());
}

void ConfigDialog::_give_the_keys_back() {
    QWidget* field = _last_field;
    if (!field || !field->isEnabled() || !field->isVisible()) {
        setFocus(Qt::OtherFocusReason);
        return;
    }
    // Qt may have given the keyboard to this very field, its text all selected.
    field->setFocus(Qt::OtherFocusReason);
    if (auto* edit = qobject_cast<QLineEdit*>(field))
        edit->setCursorPosition(_last_cursor);
}

void ConfigDialog::_follow_keyboard(QWidget* control) {
    if (!_is_control(control))
        control = nullptr;
    if (control == _keyboard_at)
        return;
    if (_keyboard_at)
        _keyboard_at->removeEventFilter(this);
    _keyboard_at = control;
    if (!control) {
        if (_focus_frame)
            _focus_frame->hide();
        return;
    }
    control->installEventFilter(this);
    if (!_focus_frame)
        _focus_frame = new FocusFrame;
    _focus_frame->setParent(control);
    _focus_frame->setGeometry(control->rect());
    _focus_frame->raise();
    _focus_frame->show();
}

void ConfigDialog::setVisible(bool visible) {
    if (visible) {
        for (QPushButton* button : findChildren<QPushButton*>()) {
            // A message box shown over the dialog is a window of its own and keeps its default.
            if (button->window() != this)
                continue;
            button->setAutoDefault(false);
            button->setDefault(false);
        }
        // Installed once however often the dialog shows.
        if (QWidget* parent = parentWidget())
            parent->installEventFilter(this);
    }
    QDialog::setVisible(visible);
}

bool ConfigDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _keyboard_at) {
        const QEvent::Type type = event->type();
        if ((type == QEvent::KeyPress || type == QEvent::MouseButtonPress) && !qobject_cast<QAbstractButton*>(watched))
            _last_field = _keyboard_at;
        else if (type == QEvent::Resize && _focus_frame)
            _focus_frame->setGeometry(_keyboard_at->rect());
        return QDialog::eventFilter(watched, event);
    }
    // The repaints are dropped after the Hide event; the new ones are queued behind the hide. A
    // widget's repaint leaves out its opaque children, so each is repainted itself.
    if (event->type() == QEvent::Hide && watched == parentWidget() && isVisible()) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                update();
                for (QWidget* child : findChildren<QWidget*>())
                    child->update();
            },
            Qt::QueuedConnection);
    }
    return QDialog::eventFilter(watched, event);
}

void KeptDialog::ensure_connected() {
    const bool resubscribed = !_connected;
    if (resubscribed)
        _subscribe();
    _rearm(resubscribed);
    for (QTimer* timer : std::as_const(_open_timers)) {
        if (!timer->isActive())
            timer->start();
    }
}

void KeptDialog::_run_while_open(QTimer* timer) {
    _open_timers << timer;
    timer->start();
}

void KeptDialog::hideEvent(QHideEvent* event) {
    // Esc, hide() and a close all end here; a hide the window system makes (the main window
    // minimised) is no putting away.
    if (!event->spontaneous()) {
        for (QTimer* timer : std::as_const(_open_timers))
            timer->stop();
    }
    ConfigDialog::hideEvent(event);
}

void KeptDialog::_subscribe() {
    _subscriptions = _make_subscriptions();
    _connected = true;
}

void KeptDialog::closeEvent(QCloseEvent* event) {
    for (const QMetaObject::Connection& connection : std::as_const(_subscriptions))
        QObject::disconnect(connection);
    _subscriptions.clear();
    _connected = false;
    QDialog::closeEvent(event);
}

bool kept_dialog_precheck(QWidget* parent, bool comm_down, bool connected) {
    if (comm_down) {
        MessageBoxService::critical(parent, QStringLiteral("Communication Error"),
                                    QStringLiteral("Device is timing out."));
        return false;
    }
    if (!connected) {
        MessageBoxService::warning(parent, QStringLiteral("Error"), QStringLiteral("Device not connected."));
        return false;
    }
    return true;
}

QString kept_dialog_style_sheet(const QString& editors) {
    return QStringLiteral("QDialog { background: %1; }"
                          "QLabel { color: %2; }"
                          "%3 { background: white; border: 1px solid #C0C5D0; border-radius: 4px;"
                          " padding: 6px; font-size: 11px; }"
                          "QLineEdit:focus { border: 2px solid %4; background: #F8F9FA; }")
               .arg(THEME.text("BG_COLOR"), THEME.text("TEXT_COLOR"), editors, THEME.text("ACCENT_COLOR")) +
           // The white look above names no state, so each kind it colours gets the disabled look.
           disabled_button_rule(editors);
}

QLabel* make_dialog_header_cell(const QString& text) {
    auto* cell = new QLabel(text);
    cell->setFont(QFont(QStringLiteral("Arial"), 10, QFont::Bold));
    cell->setAlignment(Qt::AlignCenter);
    cell->setStyleSheet(QStringLiteral("background: %1; color: white;").arg(THEME.text("ACCENT_COLOR")));
    return cell;
}

void paint_latched_states(const QList<QLabel*>& labels, int rows, const QList<bool>& bits,
                          std::optional<QList<bool>>& last) {
    const QList<bool> states = fitted_list(bits, rows, false);
    if (last == states)
        return;
    last = states;
    for (int i = 0; i < rows; ++i) {
        labels[i]->setText(states[i] ? QStringLiteral("ON") : QStringLiteral("OFF"));
        labels[i]->setStyleSheet(state_pill_style(states[i] ? StatePill::on : StatePill::off));
    }
}

void paint_latched_counters(const QList<QLabel*>& labels, int rows, int counter_start, const QList<int>& counters,
                            std::optional<QList<int>>& last) {
    const QList<int> values = fitted_list(counters, rows, 0);
    if (last == values)
        return;
    last = values;
    for (int i = 0; i < rows; ++i)
        labels[i]->setText(QStringLiteral("counter(%1) : %2").arg(counter_start + i).arg(values[i]));
}

#include "kept_dialog.moc"
