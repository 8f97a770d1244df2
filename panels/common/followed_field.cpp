#include "panels/common/followed_field.h"

#include <QFocusEvent>
#include <QLineEdit>

namespace {

const QString MARK_NAME = QStringLiteral("followed_field_edit_mark");

// Child of the field: set by the user's edits, cleared when focus leaves or the value is sent.
class EditMark : public QObject {
public:
    explicit EditMark(QLineEdit* edit) : QObject(edit) {
        setObjectName(MARK_NAME);
        connect(edit, &QLineEdit::textEdited, this, [this] { edited = true; });
        edit->installEventFilter(this);
    }

    bool edited = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A context menu or another window taking the keyboard for a while is no leaving.
        if (event->type() == QEvent::FocusOut) {
            const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
            if (reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason)
                edited = false;
        }
        return QObject::eventFilter(watched, event);
    }
};

EditMark* mark_of(const QLineEdit* edit) {
    return edit ? dynamic_cast<EditMark*>(edit->findChild<QObject*>(MARK_NAME, Qt::FindDirectChildrenOnly)) : nullptr;
}

}  // namespace

void follow_module_values(QLineEdit* edit) {
    if (edit && !mark_of(edit))
        new EditMark(edit);
}

bool user_edited(const QLineEdit* edit) {
    const EditMark* mark = mark_of(edit);
    return mark && mark->edited;
}

void forget_user_edit(QLineEdit* edit) {
    if (EditMark* mark = mark_of(edit))
        mark->edited = false;
}

void show_module_value(QLineEdit* edit, const QString& text) {
    if (!user_edited(edit) && edit->text() != text)
        edit->setText(text);
}
