#include "panels/common/screen_pieces/followed_field.h"

#include <QComboBox>
#include <QFocusEvent>
#include <QLineEdit>
#include <QVariant>

namespace {

const QString MARK_NAME = QStringLiteral("followed_field_edit_mark");

// Child of the field: set by the user's edits, cleared when the value is sent (and, for a field
// held until left, when focus leaves it); it also keeps the module value the field shows.
class EditMark : public QObject {
public:
    EditMark(QWidget* field, EditHold hold) : QObject(field), hold(hold) {
        setObjectName(MARK_NAME);
        if (hold == EditHold::until_left)
            field->installEventFilter(this);
    }

    void user_edit() {
        edited = true;
        take_next = false;
    }

    const EditHold hold;
    bool edited = false;
    // The user asked for the module's values: the next one replaces the field's text.
    bool take_next = false;
    QString shown_text;
    std::optional<double> shown_value;
    // What the field showed when it was last sent.
    std::optional<QVariant> sent;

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

EditMark* mark_of(const QWidget* field) {
    return field ? dynamic_cast<EditMark*>(field->findChild<QObject*>(MARK_NAME, Qt::FindDirectChildrenOnly)) : nullptr;
}

// What the field shows, to tell whether the user changed it since it was sent.
QVariant showing(const QWidget* field) {
    if (const auto* combo = qobject_cast<const QComboBox*>(field))
        return combo->currentIndex();
    if (const auto* edit = qobject_cast<const QLineEdit*>(field))
        return edit->text();
    return {};
}

// Whether a value read now replaces what the field shows; a field that takes it gives up a
// standing request to take the next one.
bool takes_module_value(QWidget* field) {
    EditMark* mark = mark_of(field);
    if (!mark)
        return true;
    if (!mark->take_next) {
        if (mark->edited)
            return false;
        if (mark->hold == EditHold::until_written_or_focused && field->hasFocus())
            return false;
    }
    mark->take_next = false;
    return true;
}

}  // namespace

void follow_module_values(QLineEdit* edit, EditHold hold) {
    if (!edit || mark_of(edit))
        return;
    auto* mark = new EditMark(edit, hold);
    QObject::connect(edit, &QLineEdit::textEdited, mark, [mark] { mark->user_edit(); });
}

void follow_module_values(QComboBox* combo, EditHold hold) {
    if (!combo || mark_of(combo))
        return;
    auto* mark = new EditMark(combo, hold);
    QObject::connect(combo, &QComboBox::activated, mark, [mark] { mark->user_edit(); });
}

bool user_edited(const QWidget* field) {
    const EditMark* mark = mark_of(field);
    return mark && mark->edited;
}

void forget_user_edit(QWidget* field) {
    if (EditMark* mark = mark_of(field))
        mark->edited = false;
}

void give_way_to_module(QWidget* field) {
    if (EditMark* mark = mark_of(field)) {
        mark->edited = false;
        mark->take_next = true;
    }
}

void note_sent(QWidget* field) {
    if (EditMark* mark = mark_of(field))
        mark->sent = showing(field);
}

void sent_value_taken(QWidget* field) {
    EditMark* mark = mark_of(field);
    if (!mark || !mark->sent)
        return;
    if (*mark->sent == showing(field))
        mark->edited = false;
    mark->sent.reset();
}

bool show_module_value(QLineEdit* edit, const QString& text, std::optional<double> value) {
    if (!takes_module_value(edit))
        return false;
    if (EditMark* mark = mark_of(edit)) {
        mark->shown_text = text;
        mark->shown_value = value;
    }
    if (edit->text() != text)
        edit->setText(text);
    return true;
}

void show_module_choice(QComboBox* combo, int value) {
    if (!takes_module_value(combo))
        return;
    const int index = combo->findData(value);
    if (index >= 0)
        combo->setCurrentIndex(index);
}

std::optional<double> shown_module_value(const QLineEdit* edit) {
    const EditMark* mark = mark_of(edit);
    if (!mark || edit->text() != mark->shown_text)
        return std::nullopt;
    return mark->shown_value;
}
