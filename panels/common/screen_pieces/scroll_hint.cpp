#include "panels/common/screen_pieces/scroll_hint.h"

#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace {

constexpr int RAIL_MIN_WIDTH = 16;
constexpr const char* PILL_BACKGROUND = "#FFFFFF";
constexpr qreal PULSE_LOW = 0.35;
constexpr qreal PULSE_HIGH = 1.0;
constexpr qint64 PULSE_MS = 900;
constexpr qreal OPACITY_STEPS = 10.0;  // drawn in steps of 0.1: about 8 frames a pulse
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

QString rgba(const QColor& color, int alpha) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(alpha);
}

qreal stepped(qreal opacity) {
    return std::round(opacity * OPACITY_STEPS) / OPACITY_STEPS;
}

// In-out quadratic easing of progress p in [0, 1], and its inverse.
qreal eased(qreal p) {
    return p < 0.5 ? 2 * p * p : 1 - 2 * (1 - p) * (1 - p);
}
qreal uneased(qreal v) {
    return v < 0.5 ? std::sqrt(v / 2) : 1 - std::sqrt((1 - v) / 2);
}

}  // namespace

qreal pulse_opacity(qint64 ms) {
    const qreal progress = qreal(ms % PULSE_MS) / qreal(PULSE_MS);
    return PULSE_LOW + (PULSE_HIGH - PULSE_LOW) * eased(progress);
}

int ms_to_next_pulse_step(qint64 ms) {
    const qint64 into_pulse = ms % PULSE_MS;
    // The drawn opacity goes up a step where the ramp crosses halfway to the next step; from the
    // top step it waits for the ramp to start again.
    const qreal next_step_at = stepped(pulse_opacity(ms)) + 0.5 / OPACITY_STEPS;
    if (next_step_at >= PULSE_HIGH)
        return int(PULSE_MS - into_pulse);
    const qreal due = uneased((next_step_at - PULSE_LOW) / (PULSE_HIGH - PULSE_LOW)) * qreal(PULSE_MS);
    return int(std::max<qint64>(1, qint64(std::ceil(due)) - into_pulse));
}

PulseArrow::PulseArrow(const QString& text, const QColor& color, const QColor& background, QWidget* parent)
    : QWidget(parent), _text(text), _color(color), _background(background), _font(hint_font(11)), _glyph(text) {
    _glyph.setTextFormat(Qt::PlainText);
    _glyph.prepare(QTransform(), _font);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void PulseArrow::set_opacity(qreal opacity) {
    // Repainted in steps the eye does not tell apart from a smooth ramp, a few dozen a second
    // rather than at every animation frame.
    const qreal step = stepped(opacity);
    if (qFuzzyCompare(step, _opacity))
        return;
    _opacity = step;
    update();
}

QSize PulseArrow::sizeHint() const {
    const QFontMetrics metrics(_font);
    return {metrics.horizontalAdvance(_text), metrics.height()};
}

void PulseArrow::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.fillRect(rect(), _background);
    painter.setOpacity(_opacity);
    painter.setPen(_color);
    painter.setFont(_font);
    const QSizeF glyph = _glyph.size();
    painter.drawStaticText(QPointF((width() - glyph.width()) / 2.0, (height() - glyph.height()) / 2.0), _glyph);
}

ScrollHintOverlay::ScrollHintOverlay(QScrollArea* area, const ScrollHintLook& look)
    : QWidget(area->viewport()), _viewport(area->viewport()), _bar(area->verticalScrollBar()) {
    setObjectName(QStringLiteral("scrollHintOverlay"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setStyleSheet(QStringLiteral("#scrollHintOverlay { background:transparent; }"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addStretch();
    _fade = _build_fade(look);
    layout->addWidget(_fade);
    _rail = _build_rail(look.accent);
    _start_pulse();
    _follow_area();
}

QFrame* ScrollHintOverlay::_build_fade(const ScrollHintLook& look) {
    auto* fade = new QFrame;
    fade->setObjectName(QStringLiteral("scrollHintFade"));
    fade->setFixedHeight(56);
    fade->setStyleSheet(QStringLiteral("#scrollHintFade { background:qlineargradient(x1:0, y1:0, x2:0, y2:1, "
                                       "stop:0 %1, stop:1 %2); border:none; }")
                            .arg(rgba(look.fade, 0), rgba(look.fade, 255)));
    auto* fade_layout = new QVBoxLayout(fade);
    fade_layout->setContentsMargins(12, 0, 12, 8);
    fade_layout->setSpacing(look.fade_spacing);
    fade_layout->addStretch();
    fade_layout->addWidget(_build_pill(look.accent), 0, Qt::AlignHCenter);
    return fade;
}

QFrame* ScrollHintOverlay::_build_pill(const QColor& accent) {
    auto* pill = new QFrame;
    pill->setObjectName(QStringLiteral("scrollHintPill"));
    pill->setStyleSheet(
        QStringLiteral("#scrollHintPill { background:%1; border:2px solid %2; border-radius:8px; }")
            .arg(QLatin1String(PILL_BACKGROUND), accent.name()));
    auto* pill_layout = new QHBoxLayout(pill);
    pill_layout->setContentsMargins(8, 3, 8, 3);
    pill_layout->setSpacing(4);
    pill_layout->addStretch();
    pill_layout->addWidget(hint_label(QStringLiteral("MORE BELOW"), accent, 9));
    _arrow = new PulseArrow(QStringLiteral("↓"), accent, QColor(PILL_BACKGROUND));
    pill_layout->addWidget(_arrow);
    pill_layout->addStretch();
    return pill;
}

QFrame* ScrollHintOverlay::_build_rail(const QColor& accent) {
    // A child of the overlay from the start, outside its layout (position() places it): its width
    // is measured here, under the sheets of the panel it will be drawn in.
    auto* rail = new QFrame(this);
    rail->setObjectName(QStringLiteral("scrollHintRail"));
    rail->setStyleSheet(QStringLiteral("#scrollHintRail { background:qlineargradient(x1:0, y1:0, x2:0, y2:1, "
                                       "stop:0 %1, stop:1 #084298); border:1px solid #06357A; border-radius:8px; }")
                            .arg(accent.name()));
    auto* rail_layout = new QVBoxLayout(rail);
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
    rail->ensurePolished();
    _rail_words->ensurePolished();
    rail->setFixedWidth(std::max(RAIL_MIN_WIDTH, rail->sizeHint().width()));
    return rail;
}

void ScrollHintOverlay::_start_pulse() {
    // Stepped by a clock of its own, woken only when the arrow's drawn opacity is due to change,
    // instead of at every frame of an animation. The clock keeps the phase from the moment the
    // hint is built; frames are stepped only while the arrow is on screen, since nobody sees a
    // hidden one pulse.
    _pulse_clock.start();
    _pulse_frames = new QTimer(this);
    _pulse_frames->setSingleShot(true);
    _pulse_frames->setTimerType(Qt::PreciseTimer);
    connect(_pulse_frames, &QTimer::timeout, this, &ScrollHintOverlay::step_pulse);
    _arrow->installEventFilter(this);
}

void ScrollHintOverlay::_follow_area() {
    hide();
    connect(_bar, &QScrollBar::rangeChanged, this, &ScrollHintOverlay::update_visibility);
    connect(_bar, &QScrollBar::valueChanged, this, &ScrollHintOverlay::update_visibility);
    _viewport->installEventFilter(this);
    QTimer::singleShot(0, this, &ScrollHintOverlay::position);
    QTimer::singleShot(0, this, &ScrollHintOverlay::update_visibility);
}

void ScrollHintOverlay::step_pulse() {
    const qint64 now = _pulse_clock.elapsed();
    _arrow->set_opacity(pulse_opacity(now));
    _pulse_frames->start(ms_to_next_pulse_step(now));
}

bool ScrollHintOverlay::eventFilter(QObject* watched, QEvent* event) {
    // Only the pointer is compared: the scroll area may already be half torn down here.
    if (watched == _viewport && event->type() == QEvent::Resize)
        position();
    if (watched == _arrow && event->type() == QEvent::Show) {
        step_pulse();  // shown at the phase it has reached, not where it was last seen
    } else if (watched == _arrow && event->type() == QEvent::Hide) {
        _pulse_frames->stop();
    }
    return QWidget::eventFilter(watched, event);
}

void ScrollHintOverlay::position() {
    if (!_viewport)
        return;
    const int w = _viewport->width();
    const int h = _viewport->height();
    setGeometry(_viewport->rect());
    raise();
    _rail->setGeometry(std::max(0, w - _rail->width() - RAIL_RIGHT_GAP), RAIL_TOP, _rail->width(),
                       std::max(RAIL_MIN_HEIGHT, h - 20));
    _rail->raise();
}

void ScrollHintOverlay::update_visibility() {
    if (!_bar)
        return;
    const bool scrolls = _bar->maximum() > 0;
    setVisible(scrolls);
    _rail->setVisible(scrolls);
    _fade->setVisible(scrolls && _bar->value() < _bar->maximum());
}
