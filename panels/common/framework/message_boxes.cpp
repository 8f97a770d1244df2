/*
 * Requests for a message box are first offered to the innermost muting scope, which swallows them
 * and may be marked as failed, then to a test hook that answers in the user's place, and only then
 * shown by Qt. The four standard kinds share one function for this, a box built by the caller
 * repeats the same order, and a postponed warning rejoins it when its turn comes. Muting scopes
 * form a stack through their saved predecessors, while holds are a count with one shared queue.
 * None of this state has a lock, so it relies on use from a single thread.
 */
#include "panels/common/framework/message_boxes.h"

#include <QList>
#include <QPointer>

#include <utility>

namespace {

MessageBoxService::Hook& test_hook() {
    static MessageBoxService::Hook hook;
    return hook;
}

// The innermost muting scope of the UI thread, if any.
SuppressAllMessageBoxes*& active_scope() {
    static SuppressAllMessageBoxes* scope = nullptr;
    return scope;
}

// The boxes of warning_after_this_step that wait for the holds of the UI thread to end.
struct HeldBox {
    // Becomes null if the parent is destroyed during the hold, which lets the release drop the
    // box.
    QPointer<QWidget> parent;
    QString title;
    QString text;
};
struct BoxHolds {
    int count = 0;
    QList<HeldBox> boxes;
};
BoxHolds& box_holds() {
    static BoxHolds holds;
    return holds;
}

bool reads_as_failure(const QString& title, const QString& text) {
    static const char* const words[] = {"fail", "error", "timeout", "could not", "unable", "invalid"};
    // The word list is lower case, so the text must be too: "Write Failed" matches through "fail".
    const QString haystack = title.toLower() + text.toLower();
    for (const char* word : words) {
        if (haystack.contains(QLatin1String(word)))
            return true;
    }
    return false;
}

using Kind = MessageBoxService::Record::Kind;

MessageBoxService::Button show_standard(Kind kind, QWidget* parent, const QString& title, const QString& text,
                                        MessageBoxService::Buttons buttons,
                                        MessageBoxService::Button default_button) {
    if (SuppressAllMessageBoxes* scope = active_scope()) {
        // A muted question counts as a failure too, and its Ok answer is not Yes, so a caller
        // testing for Yes sees no consent.
        if (kind != Kind::information)
            scope->mark_failed();
        return QMessageBox::Ok;
    }
    if (const auto& hook = test_hook())
        return static_cast<MessageBoxService::Button>(hook({kind, title, text}));
    switch (kind) {
    case Kind::information:
        return QMessageBox::information(parent, title, text, buttons, default_button);
    case Kind::warning:
        return QMessageBox::warning(parent, title, text, buttons, default_button);
    case Kind::critical:
        return QMessageBox::critical(parent, title, text, buttons, default_button);
    case Kind::question:
    case Kind::custom:
        break;
    }
    return QMessageBox::question(parent, title, text, buttons, default_button);
}

}  // namespace

MessageBoxService::Button MessageBoxService::information(QWidget* parent, const QString& title, const QString& text,
                                                         Buttons buttons, Button default_button) {
    return show_standard(Kind::information, parent, title, text, buttons, default_button);
}

MessageBoxService::Button MessageBoxService::warning(QWidget* parent, const QString& title, const QString& text,
                                                     Buttons buttons, Button default_button) {
    return show_standard(Kind::warning, parent, title, text, buttons, default_button);
}

MessageBoxService::Button MessageBoxService::critical(QWidget* parent, const QString& title, const QString& text,
                                                      Buttons buttons, Button default_button) {
    return show_standard(Kind::critical, parent, title, text, buttons, default_button);
}

MessageBoxService::Button MessageBoxService::question(QWidget* parent, const QString& title, const QString& text,
                                                      Buttons buttons, Button default_button) {
    return show_standard(Kind::question, parent, title, text, buttons, default_button);
}

int MessageBoxService::exec(QMessageBox& box) {
    if (SuppressAllMessageBoxes* scope = active_scope()) {
        // A custom box carries no severity of its own, so its wording decides whether the scope is
        // marked.
        if (reads_as_failure(box.windowTitle(), box.text()))
            scope->mark_failed();
        return 0;
    }
    if (const auto& hook = test_hook())
        return hook({Kind::custom, box.windowTitle(), box.text()});
    return box.exec();
}

void MessageBoxService::warning_after_this_step(QWidget* parent, const QString& title, const QString& text) {
    if (SuppressAllMessageBoxes* scope = active_scope()) {
        scope->mark_failed();
        return;
    }
    // Tested after muting, so a muted warning never enters the queue.
    if (box_holds().count > 0) {
        box_holds().boxes.append({parent, title, text});
        return;
    }
    // The parent is the call's context and must not be null; if it is destroyed before the event
    // loop gets here, Qt drops the call and the captured pointer goes unused.
    QMetaObject::invokeMethod(
        parent, [parent, title, text] { warning(parent, title, text); }, Qt::QueuedConnection);
}

void MessageBoxService::set_test_hook(Hook hook) {
    test_hook() = std::move(hook);
}

HoldBoxesAfterStep::HoldBoxesAfterStep() {
    ++box_holds().count;
}

HoldBoxesAfterStep::~HoldBoxesAfterStep() {
    // With two nested holds the inner one takes the count from 2 to 1 and leaves the queue alone;
    // the outer one reaches 0 and releases it.
    if (--box_holds().count > 0)
        return;
    // The count is already 0 here, so each box is posted to the event loop in its original order
    // instead of being queued again.
    for (const HeldBox& box : std::exchange(box_holds().boxes, {})) {
        if (box.parent)
            MessageBoxService::warning_after_this_step(box.parent, box.title, box.text);
    }
}

SuppressAllMessageBoxes::SuppressAllMessageBoxes() : _previous(active_scope()) {
    active_scope() = this;
}

SuppressAllMessageBoxes::~SuppressAllMessageBoxes() {
    // Restoring the predecessor is right only if scopes end in reverse order of creation, as local
    // variables do.
    active_scope() = _previous;
}
