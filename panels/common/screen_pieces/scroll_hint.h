#pragma once
// A hint drawn over a vertical scroll area while its content is taller than the view: a fade band
// along the bottom with a "MORE BELOW" pill and a pulsing arrow, and a narrow "SCROLL DOWN" rail
// near the right edge. It never takes mouse input, so the content under it stays usable.

#include <QColor>
#include <QElapsedTimer>
#include <QFont>
#include <QPointer>
#include <QStaticText>
#include <QWidget>

class QFrame;
class QLabel;
class QScrollArea;
class QScrollBar;
class QTimer;

// The colours and spacing that differ between the panels carrying the hint.
struct ScrollHintLook {
    QColor fade;       // the colour under the content, which the band fades into
    QColor accent;     // the pill's border and texts, the top of the rail's gradient
    int fade_spacing;  // spacing of the band's layout
};

// The arrow's pulse: its opacity `ms` after the pulse began, from 0.35 up to 1.0 over 900 ms,
// eased in and out, then at once back to 0.35, again and again.
qreal pulse_opacity(qint64 ms);
// How long after `ms` the arrow's drawn (stepped) opacity next changes.
int ms_to_next_pulse_step(qint64 ms);

// The pill's arrow. It paints itself at its own opacity over the pill's own colour, opaquely, so
// a pulse frame repaints the arrow alone: neither an effect nor the widgets beneath re-render.
class PulseArrow : public QWidget {
    Q_OBJECT
    Q_PROPERTY(qreal opacity READ opacity WRITE set_opacity)
public:
    PulseArrow(const QString& text, const QColor& color, const QColor& background, QWidget* parent = nullptr);

    QString text() const { return _text; }
    qreal opacity() const { return _opacity; }
    void set_opacity(qreal opacity);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString _text;
    QColor _color;
    QColor _background;
    QFont _font;  // its own, whatever style sheet the panel sets
    // Laid out once: shaping the glyph again at every pulse frame cost more than painting it.
    QStaticText _glyph;
    qreal _opacity = 1.0;
};

class ScrollHintOverlay : public QWidget {
    Q_OBJECT
public:
    // Built hidden as a child of the area's viewport; placed and shown on the next pass of the
    // event loop, then kept in step with the viewport's size and the scroll bar.
    ScrollHintOverlay(QScrollArea* area, const ScrollHintLook& look);

    QFrame* fade() const { return _fade; }
    PulseArrow* arrow() const { return _arrow; }
    QFrame* rail() const { return _rail; }
    QLabel* rail_words() const { return _rail_words; }
    // Steps the arrow's pulse while the arrow is on screen.
    QTimer* pulse_frames() const { return _pulse_frames; }

public slots:
    void position();
    void update_visibility();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The band along the bottom, with the pill and its arrow.
    QFrame* _build_fade(const ScrollHintLook& look);
    QFrame* _build_pill(const QColor& accent);
    QFrame* _build_rail(const QColor& accent);
    void _start_pulse();
    // Placed, shown and hidden with the viewport's size and the scroll bar's range and value.
    void _follow_area();
    void step_pulse();

    // Held weakly: the area's parts may go before this overlay while the window is torn down.
    QPointer<QWidget> _viewport;
    QPointer<QScrollBar> _bar;
    QFrame* _fade = nullptr;
    PulseArrow* _arrow = nullptr;
    QFrame* _rail = nullptr;
    QLabel* _rail_words = nullptr;
    QTimer* _pulse_frames = nullptr;
    QElapsedTimer _pulse_clock;
};
