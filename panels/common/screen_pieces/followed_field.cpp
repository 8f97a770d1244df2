#include "panels/common/screen_pieces/followed_field.h"

#include <QFocusEvent>
#include <QLineEdit>

namespace {

const QString MARK_NAME = QStringLiteral("followed_field_edit_mark");

// Child of the field: set by the user's edits, cleared when the value is sent (and, for a field
// held until left, when focus leaves it); it also keeps the module value the field shows.
class EditMark : public QObject {
public:
    EditMark(QLineEdit* edit, EditHold hold) : QObject(edit) {
        setObjectName(MARK_NAME);
        connect(edit, &QLineEdit::textEdited, this, [this] { edited = true; });
        if (hold == EditHold::until_left)
            edit->installEventFilter(this);
    }

    bool edited = false;
    QString shown_text;
    std::optional<double> shown_value;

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

void follow_module_values(QLineEdit* edit, EditHold hold) {
    if (edit && !mark_of(edit))
        new EditMark(edit, hold);
}

bool user_edited(const QLineEdit* edit) {
    const EditMark* mark = mark_of(edit);
    return mark && mark->edited;
}

void forget_user_edit(QLineEdit* edit) {
    if (EditMark* mark = mark_of(edit))
        mark->edited = false;
}

bool show_module_value(QLineEdit* edit, const QString& text, std::optional<double> value) {
    if (user_edited(edit))
        return false;
    if (EditMark* mark = mark_of(edit)) {
        mark->shown_text = text;
        mark->shown_value = value;
    }
    if (edit->text() != text)
        edit->setText(text);
    return true;
}

std::optional<double> shown_module_value(const QLineEdit* edit) {
    const EditMark* mark = mark_of(edit);
    if (!mark || edit->text() != mark->shown_text)
        return std::nullopt;
    return mark->shown_value;
}
