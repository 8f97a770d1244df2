#pragma once
// A field that shows what the module holds until the user edits it: a line edit, or a combo box
// whose items carry the module's values. It counts as edited from the user's first keystroke in
// it, or the user's own choice of an item (not from gaining focus); until then it takes every
// value read from the module (focused or not, but in the form that spares the focused field), so
// a field the user never touched sends what the module already holds. How long an edit holds
// against later reads is the field's form.

#include <QString>
#include <optional>

class QComboBox;
class QLineEdit;
class QWidget;

enum class EditHold {
    // Until the value is sent or the field is left: a panel set value that Enter commits.
    until_left,
    // Until the value is sent or the user asks for the module's values again: a dialog field
    // that one Write sends together with the others.
    until_written,
    // As until_written; besides, a value read leaves alone the line edit that has the keyboard
    // focus, unless the user asked for the module's values since: a field the user went back
    // into after a Write keeps what it shows while the read that follows the Write lands.
    until_written_or_focused,
};

// Starts following values for the field; the tracking lives and dies with the field.
void follow_module_values(QLineEdit* edit, EditHold hold = EditHold::until_left);
void follow_module_values(QComboBox* combo, EditHold hold);
// True from the user's first edit of the field until the edit is given up.
bool user_edited(const QWidget* field);
// Its value has been sent (or given up): the field follows the module's values again.
void forget_user_edit(QWidget* field);
// The user asks for the module's values: the next value read replaces what the field shows,
// typed or focused, unless the user edits the field before it comes.
void give_way_to_module(QWidget* field);
// What the field shows now goes to the module. Once the module took it (sent_value_taken), the
// field follows the module's values again, unless the user changed it since.
void note_sent(QWidget* field);
void sent_value_taken(QWidget* field);
// Shows `text`, a value read from the module, unless the field holds against it. The field
// keeps `value`, the module's value that `text` stands for, while it shows that text. True when
// the field took the value (false: the user's edit stays).
bool show_module_value(QLineEdit* edit, const QString& text, std::optional<double> value = std::nullopt);
// Selects the item whose data is `value`, read from the module, unless the user chose one and
// the choice holds; an item is kept when none has that value.
void show_module_choice(QComboBox* combo, int value);
// The module's value last shown in the field, while its text is still the text shown for it; a
// shortened text (a float with 8 decimals) then goes back as the module's own value. Nothing once
// the text changed, or when no value came with it.
std::optional<double> shown_module_value(const QLineEdit* edit);
