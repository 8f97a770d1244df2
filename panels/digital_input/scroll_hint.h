#pragma once
// A hint drawn over a vertical scroll area while its content is taller than the view: a fade band
// along the bottom with a "MORE BELOW" pill and a pulsing arrow, and a narrow "SCROLL DOWN" rail
// near the right edge. It never takes mouse input, so the content under it stays usable.

#include <QWidget>

class QFrame;
class QLabel;
class QPropertyAnimation;
class QScrollArea;

class ScrollHintOverlay : public QWidget {
    Q_OBJECT
public:
    // Built hidden as a child of the area's viewport; placed and shown on the next pass of the
    // event loop, then kept in step with the viewport's size and the scroll bar.
    explicit ScrollHintOverlay(QScrollArea* area);

    QFrame* fade() const { return _fade; }
    QLabel* arrow() const { return _arrow; }
    QFrame* rail() const { return _rail; }
    QPropertyAnimation* pulse() const { return _pulse; }

public slots:
    void position();
    void update_visibility();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QScrollArea* _area;
    QFrame* _fade = nullptr;
    QLabel* _arrow = nullptr;
    QFrame* _rail = nullptr;
    QPropertyAnimation* _pulse = nullptr;
};
