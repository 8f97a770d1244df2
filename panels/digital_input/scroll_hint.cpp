/*
 * Draws a hint over a scroll area's viewport and keeps it in step with two sources. Resizes of the
 * viewport arrive through an event filter and lead to position(), which sets the geometry; range
 * and value changes of the vertical scroll bar lead to update_visibility(), which decides what
 * shows. The constructor only builds the pieces and queues a first call of both, because the area
 * may not have its final size yet.
 */
#include "panels/digital_input/scroll_hint.h"

#include "panels/common/theme.h"

#include <QColor>
#include <QEvent>
#include <QFont>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace {

constexpr int RAIL_WIDTH = 16;
constexpr int RAIL_RIGHT_GAP = 6;
constexpr int RAIL_TOP = 10;
constexpr int RAIL_MIN_HEIGHT = 60;

// Background and border are reset explicitly so that a style sheet further up can't paint a box
// behind the text.
QLabel* hint_label(const QString& text, const QString& color, int point_size) {
    auto* label = new QLabel(text);
    label->setFont(QFont(QStringLiteral("Arial"), point_size, QFont::Bold));
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("color:%1;background:transparent;border:none;").arg(color));
    return label;
}

// Each letter on a line of its own, the words a blank line apart.
QString stacked(const QString& words) {
    // "SCROLL\nDOWN" becomes eleven lines: six letters, one blank, four letters.
    QStringList lines;
    for (const QString& word : words.split(QLatin1Char('\n'))) {
        // The blank goes in before each word but the first, so none is left at the top or the end.
        if (!lines.isEmpty())
            lines << QString();
        for (QChar letter : word)
            lines << QString(letter);
    }
    return lines.join(QLatin1Char('\n'));
}

QString rgba(const QColor& color, int alpha) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(alpha);
}

}  // namespace

// As a child of the viewport and not of the content, the overlay stays put while the content
// scrolls beneath it.
ScrollHintOverlay::ScrollHintOverlay(QScrollArea* area) : QWidget(area->viewport()), _area(area) {
    setObjectName(QStringLiteral("diScrollOverlay"));
    // This covers the child widgets too, so rail and pill let clicks and the wheel through without
    // a setting of their own.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setStyleSheet(QStringLiteral("#diScrollOverlay { background:transparent; }"));
    const QString accent = THEME.text("ACCENT_COLOR");

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Takes all height above the fade band and so holds it at the bottom edge.
    layout->addStretch();

    _fade = new QFrame;
    _fade->setObjectName(QStringLiteral("diScrollFade"));
    _fade->setFixedHeight(56);
    const QColor panel(THEME.text("PANEL_COLOR"));
    // Both stops use the panel's own colour and differ only in alpha, 0 to 255, so the content
    // seems to sink into the background without a tint.
    _fade->setStyleSheet(QStringLiteral("#diScrollFade { background:qlineargradient(x1:0, y1:0, x2:0, y2:1, "
                                        "stop:0 %1, stop:1 %2); border:none; }")
                             .arg(rgba(panel, 0), rgba(panel, 255)));
    auto* fade_layout = new QVBoxLayout(_fade);
    fade_layout->setContentsMargins(12, 0, 12, 8);
    fade_layout->setSpacing(0);
    fade_layout->addStretch();

    auto* pill = new QFrame;
    pill->setObjectName(QStringLiteral("diScrollPill"));
    pill->setStyleSheet(
        QStringLiteral("#diScrollPill { background:#FFFFFF; border:2px solid %1; border-radius:8px; }").arg(accent));
    auto* pill_layout = new QHBoxLayout(pill);
    pill_layout->setContentsMargins(8, 3, 8, 3);
    pill_layout->setSpacing(4);
    pill_layout->addStretch();
    pill_layout->addWidget(hint_label(QStringLiteral("MORE BELOW"), accent, 9));
    _arrow = hint_label(QStringLiteral("↓"), accent, 11);
    pill_layout->addWidget(_arrow);
    pill_layout->addStretch();
    fade_layout->addWidget(pill, 0, Qt::AlignHCenter);
    layout->addWidget(_fade);

    // The rail is in no layout; position() places it by hand.
    _rail = new QFrame(this);
    _rail->setObjectName(QStringLiteral("diScrollRail"));
    _rail->setFixedWidth(RAIL_WIDTH);
    _rail->setStyleSheet(QStringLiteral("#diScrollRail { background:qlineargradient(x1:0, y1:0, x2:0, y2:1, "
                                        "stop:0 %1, stop:1 #084298); border:1px solid #06357A; border-radius:8px; }")
                             .arg(accent));
    auto* rail_layout = new QVBoxLayout(_rail);
    rail_layout->setContentsMargins(2, 4, 2, 4);
    rail_layout->setSpacing(3);
    const QString white = QStringLiteral("#FFFFFF");
    rail_layout->addWidget(hint_label(QStringLiteral("↑"), white, 8));
    rail_layout->addStretch();
    // The two words one letter a line: side by side they would not fit the 16 px rail.
    rail_layout->addWidget(hint_label(stacked(QStringLiteral("SCROLL\nDOWN")), white, 6));
    rail_layout->addStretch();
    rail_layout->addWidget(hint_label(QStringLiteral("↓"), white, 8));

    // The arrow brightens over 900 ms and drops back at once, for the panel's whole life.
    auto* effect = new QGraphicsOpacityEffect(_arrow);
    // The arrow takes ownership of the effect, while the animation belongs to the overlay.
    _arrow->setGraphicsEffect(effect);
    _pulse = new QPropertyAnimation(effect, "opacity", this);
    _pulse->setStartValue(0.35);
    _pulse->setEndValue(1.0);
    _pulse->setDuration(900);
    _pulse->setEasingCurve(QEasingCurve::InOutQuad);
    _pulse->setLoopCount(-1);
    _pulse->start();

    hide();
    QScrollBar* bar = _area->verticalScrollBar();
    // Both signals are needed: the range changes when content or viewport changes size, the value
    // when the user reaches or leaves the bottom.
    connect(bar, &QScrollBar::rangeChanged, this, &ScrollHintOverlay::update_visibility);
    connect(bar, &QScrollBar::valueChanged, this, &ScrollHintOverlay::update_visibility);
    _area->viewport()->installEventFilter(this);
    // Zero timers run once control is back in the event loop, when the viewport's size and the
    // bar's range are more likely to be settled than here.
    QTimer::singleShot(0, this, &ScrollHintOverlay::position);
    QTimer::singleShot(0, this, &ScrollHintOverlay::update_visibility);
}

bool ScrollHintOverlay::eventFilter(QObject* watched, QEvent* event) {
    // The viewport already has its new size when this event arrives. The event isn't consumed, so
    // the scroll area still handles it.
    if (watched == _area->viewport() && event->type() == QEvent::Resize)
        position();
    return QWidget::eventFilter(watched, event);
}

void ScrollHintOverlay::position() {
    const QWidget* viewport = _area->viewport();
    const int w = viewport->width();
    const int h = viewport->height();
    setGeometry(viewport->rect());
    // Content set or raised later is a sibling in the viewport and could otherwise cover the hint.
    raise();
    // A viewport 300 wide and 400 high puts the rail at x = 278 with height 380, leaving 10 px
    // above and below. Narrower than 22 px, x stops at 0; lower than 80 px, the height stays 60.
    _rail->setGeometry(std::max(0, w - RAIL_WIDTH - RAIL_RIGHT_GAP), RAIL_TOP, RAIL_WIDTH,
                       std::max(RAIL_MIN_HEIGHT, h - 20));
    _rail->raise();
}

void ScrollHintOverlay::update_visibility() {
    const QScrollBar* bar = _area->verticalScrollBar();
    // A scroll area's range starts at 0, so a maximum of 0 means that everything fits.
    const bool scrolls = bar->maximum() > 0;
    setVisible(scrolls);
    _rail->setVisible(scrolls);
    // With a maximum of 200 the fade shows at 199 and goes at 200, where nothing lies below; the
    // rail stays as long as the area can scroll.
    _fade->setVisible(scrolls && bar->value() < bar->maximum());
}
