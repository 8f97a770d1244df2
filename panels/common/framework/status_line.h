#pragma once
// The status line of a configuration dialog: a label that shows the latest message, green or
// red, and empties itself a while after it.

#include <QObject>
#include <QString>

class QLabel;
class QTimer;

// Shows one message at a time in a label and clears it CLEAR_MS after the latest one. One
// single-shot timer serves every message and each message starts it again, so a message keeps
// its full time however soon it follows another: no older message's end empties it early.
// Made on the label, whose child it is.
class StatusLine : public QObject {
public:
    static constexpr int CLEAR_MS = 3000;

    // `rest_style` is the part of the label's style sheet that follows its colour.
    StatusLine(QLabel* label, const QString& rest_style);

    // The text in green (ok) or red, until CLEAR_MS from now or the next message.
    void show_message(const QString& text, bool ok);

    QLabel* label() const { return _label; }
    // The pending clear: active while a message is shown.
    QTimer* clear_timer() const { return _clear_timer; }

private:
    QLabel* _label;
    QString _rest_style;
    QTimer* _clear_timer;
};
