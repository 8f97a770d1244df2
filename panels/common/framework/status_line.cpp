#include "panels/common/framework/status_line.h"

#include <QLabel>
#include <QTimer>

StatusLine::StatusLine(QLabel* label, const QString& rest_style)
    : QObject(label), _label(label), _rest_style(rest_style), _clear_timer(new QTimer(this)) {
    _clear_timer->setSingleShot(true);
    connect(_clear_timer, &QTimer::timeout, _label, &QLabel::clear);
}

void StatusLine::show_message(const QString& text, bool ok) {
    _label->setStyleSheet(
        QStringLiteral("color: %1; ").arg(ok ? QStringLiteral("#28A745") : QStringLiteral("#DC3545")) + _rest_style);
    _label->setText(text);
    _clear_timer->start(CLEAR_MS);
}
