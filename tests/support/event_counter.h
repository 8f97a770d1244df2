#pragma once
// Counts the events of one type that the widgets it is installed on receive (paints, style
// changes), for tests of what a refresh repaints.

#include <QEvent>
#include <QObject>

class EventCounter : public QObject {
public:
    explicit EventCounter(QEvent::Type type) : type_(type) {}
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == type_)
            ++count;
        return false;
    }

private:
    const QEvent::Type type_;
};
