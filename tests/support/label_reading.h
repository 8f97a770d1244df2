#pragma once
// When a user could first read a text in a label, and for how long it stayed: the clock starts
// at the label's first paint with the text (the frame stays on screen even while the UI thread
// is held after it), and stops when the text leaves the label. Made on the test's stack, beside
// the label rather than as its child.

#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <utility>

class LabelReading : public QObject {
public:
    // `clear_timer`, when given, is the timer that empties the label: its end is read the moment
    // it fires, not at the next paint.
    LabelReading(QLabel* label, QString text, QTimer* clear_timer = nullptr) : label_(label), text_(std::move(text)) {
        // A filter installed later runs first: this clock starts before the label's own
        // filters hear the paint.
        label_->installEventFilter(this);
        if (clear_timer)
            connect(clear_timer, &QTimer::timeout, this, [this] { note_gone(); });
    }

    bool seen() const { return seen_.isValid(); }
    // From the first paint with the text until it left the label; -1 while it is still there.
    qint64 read_for_ms() const { return read_for_ms_; }
    bool gone() const { return read_for_ms_ >= 0; }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            if (!seen() && label_->text() == text_)
                seen_.start();
            note_gone();
        }
        return false;
    }

private:
    void note_gone() {
        if (seen() && !gone() && label_ && label_->text() != text_)
            read_for_ms_ = seen_.elapsed();
    }

    QPointer<QLabel> label_;
    QString text_;
    QElapsedTimer seen_;
    qint64 read_for_ms_ = -1;
};
