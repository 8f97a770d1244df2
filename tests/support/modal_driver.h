#pragma once
// Drives modal dialogs and message boxes from a test: a short poll on the event loop acts on
// the next modal widget of the wanted type as soon as it is shown, so a test never stays
// blocked in a modal loop. A poll that finds nothing gives up after its time-out.

#include "tests/support/wait_limit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <functional>

// Calls `act` once with the topmost visible modal widget of type T shown within timeout_ms.
template <typename T = QWidget>
void when_modal_shown(std::function<void(T*)> act, int timeout_ms = ORDINARY_WAIT_MS) {
    auto* poll = new QTimer(qApp);
    poll->setInterval(10);
    auto waited = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, waited, act, timeout_ms] {
        *waited += poll->interval();
        auto* modal = qobject_cast<T*>(QApplication::activeModalWidget());
        if (modal && modal->isVisible()) {
            poll->stop();
            poll->deleteLater();
            act(modal);
        } else if (*waited > timeout_ms) {
            poll->stop();
            poll->deleteLater();
        }
    });
    poll->start();
}

// The button of `widget` whose text is `text`, or nullptr.
inline QAbstractButton* find_button(QWidget* widget, const QString& text) {
    for (QAbstractButton* button : widget->findChildren<QAbstractButton*>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

// Clicks the button with this text on the next modal widget of type T.
template <typename T = QWidget>
void click_in_next_modal(const QString& button_text, std::function<void(T*)> before_click = {},
                         int timeout_ms = ORDINARY_WAIT_MS) {
    when_modal_shown<T>(
        [button_text, before_click](T* modal) {
            if (before_click)
                before_click(modal);
            if (QAbstractButton* button = find_button(modal, button_text))
                button->click();
            else
                modal->close();  // never leave the test inside the modal loop
        },
        timeout_ms);
}
