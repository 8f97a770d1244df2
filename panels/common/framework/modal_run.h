#pragma once
// Running a dialog made on the heap modally, for the choosers that a panel builds anew at every
// opening.

#include "panels/common/framework/kept_dialog.h"

#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <optional>
#include <type_traits>

// Runs `made` (a new dialog whose parent is `parent`) modally, reads its choice with `read` and
// drops it. The choice when the dialog was accepted; nothing when it was left any other way, or
// when the parent went away during the modal run (the window closed under it), so the caller
// never touches a destroyed panel.
template <class Dialog, class Read>
auto run_modal_dialog(QWidget* parent, Dialog* made, Read&& read)
    -> std::optional<std::decay_t<decltype(read(*made))>> {
    static_assert(std::is_base_of_v<ConfigDialog, Dialog>, "a panel's modal dialog is a ConfigDialog");
    const QPointer<QWidget> owner(parent);
    const QPointer<Dialog> dialog(made);
    const bool accepted = dialog->exec() == QDialog::Accepted;
    if (!dialog || (parent && !owner))
        return std::nullopt;
    auto choice = read(*dialog);
    delete dialog.data();
    if (!accepted)
        return std::nullopt;
    return choice;
}
