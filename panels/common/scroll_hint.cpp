/*
 * Lays a mouse-transparent overlay on a scroll area's viewport, with a fade band at the bottom of
 * its layout and a rail placed by hand. The scroll bar's signals lead to update_visibility, and
 * the viewport's resizes lead through the event filter to position. A timer sets the time of a
 * paused animation, which writes the arrow's opacity; the arrow repaints only when the rounded
 * value changes. The viewport and the bar may go first, so both slots check their pointers before
 * use.
 */
#include "panels/common/scroll_hint.h"

#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace {

constexpr int RAIL_MIN_WIDTH = 16;
constexpr const char* PILL_BACKGROUND = "#FFFFFF";
constexpr qreal OPACITY_STEPS = 16.0;  // 10 steps between 0.35 and 1.0
// 25 frames a second, so 22 or 23 to a pulse of 900 ms.
constexpr int PULSE_FRAME_MS = 40;
constexpr int RAIL_RIGHT_GAP = 6;
constexpr int RAIL_TOP = 10;
constexpr int RAIL_MIN_HEIGHT = 60;

QFont hint_font(int point_size) {
    return QFont(QStringLiteral("Arial"), point_size, QFont::Bold);
}

// The font goes into the label's own style sheet too: a style sheet of the panel that names a
// font would otherwise replace the label's size.
QLabel* hint_label(const QString& text, const QColor& color, int point_size) {
    auto* label = new QLabel(text);
    label->setFont(hint_font(point_size));
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("color:%1;background:transparent;border:none;font-family:Arial;"
                                        "font-size:%2pt;font-weight:bold;")
                             .arg(color.name())
                             .arg(point_size));
    return label;
}

// Alpha runs from 0 to 255. The band's gradient uses the same colour at both ends and changes only
// the alpha, so it fades without shifting in hue.
QString rgba(const QColor& color, int alpha) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(alpha);
}

}  // namespace

PulseArrow::PulseArrow(const QString& text, const QColor& color, const QColor& background, QWidget* parent)
    : QWidget(parent), _text(text), _color(color), _background(background), _font(hint_font(11)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Tells Qt that paintEvent covers the whole widget, so nothing beneath is drawn first. The
    // fillRect there must stay for this to hold.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void PulseArrow::set_opacity(qreal opacity) {
    // Repainted in steps the eye does not tell apart from a smooth ramp, a few dozen a second
    // rather than at every animation frame.
    const qreal stepped = std::round(opacity * OPACITY_STEPS) / OPACITY_STEPS;
    // 0.50 and 0.52 both round to 8 / 16 = 0.5, so going from one to the other costs no repaint.
    if (qFuzzyCompare(stepped, _opacity))
        return;
    _opacity = stepped;
    update();
}

// With the fixed size policy this is the arrow's size in the pill's layout, measured in the same
// font that paintEvent uses.
QSize PulseArrow::sizeHint() const {
    const QFontMetrics metrics(_font);
    return {metrics.horizontalAdvance(_text), metrics.height()};
}

void PulseArrow::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    // Filled before the opacity is set, so the background stays solid and the glyph alone fades.
    painter.fillRect(rect(), _background);
    painter.setOpacity(_opacity);
    painter.setPen(_color);
    painter.setFont(_font);
    painter.drawText(rect(), Qt::AlignCenter, _text);
}

// The area must exist, as it is used at once. Being a child of the viewport, the overlay is
// destroyed along with it.
ScrollHintOverlay::ScrollHintOverlay(QScrollArea* area, const ScrollHintLook& look)
    : QWidget(area->viewport()), _viewport(area->viewport()), _bar(area->verticalScrollBar()) {
    setObjectName(QStringLiteral("scrollHintOverlay"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    // Selected by object name, so the rule does not spread to the child widgets.
    setStyleSheet(QStringLiteral("#scrollHintOverlay { background:transparent; }"));
    const QString accent = look.accent.name();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Pushes the band down to the bottom edge.
    layout->addStretch();

    _fade = new QFrame;
    _fade->setObjectName(QStringLiteral("scrollHintFade"));
    _fade->setFixedHeight(56);
    _fade->setStyleSheet(QStringLiteral("#scrollHintFade { background:qlineargradient(x1:0, y1:0, x2:0, y2:1, "
                                        "stop:0 %1, stop:1 %2); border:none; }")
                             .arg(rgba(look.fade, 0), rgba(look.fade, 255)));
    auto* fade_layout = new QVBoxLayout(_fade);
    fade_layout->setContentsMargins(12, 0, 12, 8);
    fade_layout->setSpacing(look.fade_spacing);
    fade_layout->addStretch();

    auto* pill = new QFrame;
    pill->setObjectName(QStringLiteral("scrollHintPill"));
    pill->setStyleSheet(
        QStringLiteral("#scrollHintPill { background:%1; border:2px solid %2; border-radius:8px; }")
            .arg(QLatin1String(PILL_BACKGROUND), accent));
    auto* pill_layout = new QHBoxLayout(pill);
    pill_layout->setContentsMargins(8, 3, 8, 3);
    pill_layout->setSpacing(4);
    pill_layout->addStretch();
    pill_layout->addWidget(hint_label(QStringLiteral("MORE BELOW"), look.accent, 9));
    // Given the pill's own background, so the arrow's opaque rectangle does not show against it.
    _arrow = new PulseArrow(QStringLiteral("↓"), look.accent, QColor(PILL_BACKGROUND));
    pill_layout->addWidget(_arrow);
    pill_layout->addStretch();
    fade_layout->addWidget(pill, 0, Qt::AlignHCenter);
    layout->addWidget(_fade);

    // A child of the overlay but not in its layout; position() sets its geometry.
    _rail = new QFrame(this);
    _rail->setObjectName(QStringLiteral("scrollHintRail"));
    _rail->setStyleSheet(QStringLiteral("#scrollHintRail { background:qlineargradient(x1:0, y1:0, x2:0, y2:1, "
                                        "stop:0 %1, stop:1 #084298); border:1px solid #06357A; border-radius:8px; }")
                             .arg(accent));
    auto* rail_layout = new QVBoxLayout(_rail);
    rail_layout->setContentsMargins(2, 4, 2, 4);
    rail_layout->setSpacing(3);
    const QColor white(Qt::white);
    rail_layout->addWidget(hint_label(QStringLiteral("↑"), white, 8));
    rail_layout->addStretch();
    _rail_words = hint_label(QStringLiteral("SCROLL\nDOWN"), white, 6);
    rail_layout->addWidget(_rail_words);
    rail_layout->addStretch();
    rail_layout->addWidget(hint_label(QStringLiteral("↓"), white, 8));
    // As narrow as the rail may be, but never narrower than its words.
    _rail->ensurePolished();
    // Polishing applies the style sheets now, so the size hint below is measured with the fonts
    // that will be drawn.
    _rail_words->ensurePolished();
    _rail->setFixedWidth(std::max(RAIL_MIN_WIDTH, _rail->sizeHint().width()));

    // The arrow brightens over 900 ms and drops back at once, for the panel's whole life.
    _pulse = new QPropertyAnimation(_arrow, "opacity", this);
    _pulse->setStartValue(0.35);
    _pulse->setEndValue(1.0);
    _pulse->setDuration(900);
    _pulse->setEasingCurve(QEasingCurve::InOutQuad);
    _pulse->setLoopCount(-1);
    // Stepped by a clock of its own at a modest frame rate instead of the animation framework's
    // 60 Hz: the pulse looks the same and costs a fraction of the time.
    _pulse->start();
    // Paused, not stopped: it no longer advances by itself, yet setCurrentTime still writes the
    // property, which a stopped property animation does not do.
    _pulse->pause();
    _pulse_clock.start();
    _pulse_frames = new QTimer(this);
    _pulse_frames->setInterval(PULSE_FRAME_MS);
    // The remainder gives the time within the current pulse. At 2000 ms it is 200, where the
    // easing yields about 0.10 and the opacity about 0.41, which the arrow rounds to 7 / 16.
    connect(_pulse_frames, &QTimer::timeout, this,
            [this] { _pulse->setCurrentTime(int(_pulse_clock.elapsed() % _pulse->duration())); });
    _pulse_frames->start();

    // Stays hidden until update_visibility finds something to scroll.
    hide();
    connect(_bar, &QScrollBar::rangeChanged, this, &ScrollHintOverlay::update_visibility);
    connect(_bar, &QScrollBar::valueChanged, this, &ScrollHintOverlay::update_visibility);
    _viewport->installEventFilter(this);
    // Both calls wait for the event loop, so the code that builds the panel can finish first. With
    // `this` as the receiver, neither runs once the overlay is gone.
    QTimer::singleShot(0, this, &ScrollHintOverlay::position);
    QTimer::singleShot(0, this, &ScrollHintOverlay::update_visibility);
}

bool ScrollHintOverlay::eventFilter(QObject* watched, QEvent* event) {
    // Only the pointer is compared: the scroll area may already be half torn down here.
    if (watched == _viewport && event->type() == QEvent::Resize)
        position();
    // The base class answers false, so the viewport still gets its own resize event.
    return QWidget::eventFilter(watched, event);
}

void ScrollHintOverlay::position() {
    if (!_viewport)
        return;
    const int w = _viewport->width();
    const int h = _viewport->height();
    // The viewport's rect starts at 0, 0, which is what a child's geometry needs.
    setGeometry(_viewport->rect());
    raise();
    // In a view 400 wide and 300 high, a rail 30 wide lies at x = 364 and is 280 high, leaving 10
    // px above and below. Below a height of 80 the minimum of 60 applies, and in a very narrow
    // view x stops at 0.
    _rail->setGeometry(std::max(0, w - _rail->width() - RAIL_RIGHT_GAP), RAIL_TOP, _rail->width(),
                       std::max(RAIL_MIN_HEIGHT, h - 20));
    // The rail reaches down into the band's area, so it has to lie on top of it.
    _rail->raise();
}

void ScrollHintOverlay::update_visibility() {
    if (!_bar)
        return;
    // The maximum is 0 when the content fits the view.
    const bool scrolls = _bar->maximum() > 0;
    setVisible(scrolls);
    _rail->setVisible(scrolls);
    // At the very end of the content the value equals the maximum: the band goes, while the rail
    // stays as long as the area can scroll.
    _fade->setVisible(scrolls && _bar->value() < _bar->maximum());
}
