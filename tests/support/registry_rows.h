#pragma once
// The rows of a contract test that runs once per registry row. CTest runs each row as an entry of
// its own, named by PERLIX_PANEL_ROW, so that the rows run side by side; run by hand without it,
// the test takes every row.

#include "app/module_registry.h"
#include "panels/common/framework/module_panel.h"

#include <QPushButton>
#include <QTest>
#include <functional>
#include <memory>

using RowFilter = std::function<bool(const ModuleRow&)>;

// The widget's first button whose text holds `part`; nullptr when it has none.
inline QPushButton* button_with_text(const QWidget& widget, const QString& part) {
    for (QPushButton* b : widget.findChildren<QPushButton*>()) {
        if (b->text().contains(part))
            return b;
    }
    return nullptr;
}

// Whether the row's panel, made as the main window makes it, has what `has` looks for: a table
// of the kinds that have a feature takes its rows from what each panel built, so a new kind is
// in it without an entry of its own. False for a row without a panel.
inline bool row_panel_has(const ModuleRow& row, const std::function<bool(ModulePanel&)>& has) {
    const std::unique_ptr<ModulePanel> panel(row.cls ? create_module_panel(row, nullptr) : nullptr);
    return panel && has(*panel);
}

// The rows whose panel has a button with `part` in its text.
inline RowFilter rows_with_button(const QString& part) {
    return [part](const ModuleRow& row) {
        return row_panel_has(row, [&part](ModulePanel& panel) { return button_with_text(panel, part) != nullptr; });
    };
}

// Adds a "key" column and one data row per registry row that `takes` accepts (only the row
// PERLIX_PANEL_ROW names, when set). For initTestCase_data.
inline void add_registry_rows(const RowFilter& takes) {
    QTest::addColumn<QString>("key");
    const QString only = qEnvironmentVariable("PERLIX_PANEL_ROW");
    for (const ModuleRow& row : MODULE_REGISTRY) {
        if (takes(row) && (only.isEmpty() || row.key == only))
            QTest::newRow(qPrintable(row.key)) << row.key;
    }
}

// False when PERLIX_PANEL_ROW names a row that `takes` does not accept: such an entry would check
// nothing. For initTestCase.
inline bool named_row_is_taken(const RowFilter& takes) {
    const QString only = qEnvironmentVariable("PERLIX_PANEL_ROW");
    const ModuleRow* row = module_by_key(only);
    return only.isEmpty() || (row && takes(*row));
}

// The row of the running test's global data.
inline const ModuleRow& row_of_test() {
    QFETCH_GLOBAL(QString, key);
    return *module_by_key(key);
}
