#pragma once
// The rows of a contract test that runs once per registry row. CTest runs each row as an entry of
// its own, named by PERLIX_PANEL_ROW, so that the rows run side by side; run by hand without it,
// the test takes every row.

#include "app/module_registry.h"

#include <QTest>
#include <functional>

using RowFilter = std::function<bool(const ModuleRow&)>;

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
