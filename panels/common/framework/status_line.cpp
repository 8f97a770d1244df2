#include "panels/common/framework/status_line.h"

#include <QEvent>
#include <QLabel>
#include <QTimer>

StatusLine::StatusLine(QLabel* label, const QString& rest_style)
    : QObject(label), _label(label), _rest_style(rest_style), _clear_timer(new QTimer(this)) {
    _clear_timer->setSingleShot(true);
    // A time the user can count on: a coarse timer may end up to 5% early.
    _clear_timer->setTimerType(Qt::PreciseTimer);
    connect(_clear_timer, &QTimer::timeout, this, &StatusLine::_clear_if_seen);
    _label->installEventFilter(this);
}

void StatusLine::show_message(const QString& text, bool ok) {
    _label->setStyleSheet(
        QStringLiteral("color: %1; ").arg(ok ? QStringLiteral("#28A745") : QStringLiteral("#DC3545")) + _rest_style);
    _label->setText(text);
    _unseen = true;
    _clear_timer->start(CLEAR_MS);
}

bool StatusLine::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _label && event->type() == QEvent::Paint && _unseen) {
        _unseen = false;
        _clear_timer->start(CLEAR_MS);
    }
    return QObject::eventFilter(watched, event);
}

void StatusLine::_clear_if_seen() {
    // Not painted yet: its first paint starts its time.
    if (!_unseen)
        _label->clear();
}
