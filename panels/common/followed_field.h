#pragma once
// A set-value field that shows what the module holds and writes its text on Enter. It counts
// as edited from the user's first keystroke in it (not from gaining focus) until its value is
// sent or the field is left; until then it takes every value read from the module, focused or
// not, so an Enter on a field the user never touched writes what the module already holds.

#include <QString>

class QLineEdit;

// Starts following values for `edit`; the tracking lives and dies with the field.
void follow_module_values(QLineEdit* edit);
// True from the user's first keystroke in `edit` until forget_user_edit or focus leaves it.
bool user_edited(const QLineEdit* edit);
// Its text has been sent (or given up): the field follows the module's values again.
void forget_user_edit(QLineEdit* edit);
// Shows `text`, a value read from the module, unless the user is editing the field.
void show_module_value(QLineEdit* edit, const QString& text);
