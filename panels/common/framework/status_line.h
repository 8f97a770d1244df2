#pragma once
// The status line of a configuration dialog: a label that shows the latest message, green or
// red, and empties itself a while after the user could first read it.

#include <QObject>
#include <QString>

class QEvent;
class QLabel;
class QTimer;

// Shows one message at a time in a label and clears it CLEAR_MS after the latest one was first
// painted. A message may be set inside a step that then holds the UI thread for seconds (a
// Scan's blocking identification reads after the detach that cut a write short): a clock started
// when the text was set would run out before the label is ever drawn. The first paint is the
// moment the message reaches the screen, and the frame stays there even while the thread is held
// after it, so the time counts from that paint. One single-shot timer serves every message and
// each message starts it again, so a message keeps its full time however soon it follows another:
// no older message's end empties it early. Made on the label, whose child it is.
class StatusLine : public QObject {
public:
    static constexpr int CLEAR_MS = 3000;

    // `rest_style` is the part of the label's style sheet that follows its colour.
    StatusLine(QLabel* label, const QString& rest_style);

    // The text in green (ok) or red, until CLEAR_MS after its first paint or the next message.
    void show_message(const QString& text, bool ok);

    QLabel* label() const { return _label; }
    // The pending clear: started by each message and again at its first paint; it empties the
    // line only once the message has been painted.
    QTimer* clear_timer() const { return _clear_timer; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _clear_if_seen();

    QLabel* _label;
    QString _rest_style;
    QTimer* _clear_timer;
    // The message shown has not been painted yet: its time has not begun.
    bool _unseen = false;
};
