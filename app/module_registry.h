#pragma once
// The one table of the module kinds the main window knows: it fills the module combo box,
// turns the module byte of a device's identification block or a combo choice into a row,
// and makes the row's panel.

#include <QString>

#include <functional>
#include <vector>

class ModulePanel;
class QWidget;

// Makes the row's panel with the given parent (the main window). Empty until the panel
// of that kind exists in the program.
using PanelFactory = std::function<ModulePanel*(QWidget* parent)>;

struct ModuleRow {
    QString key;      // short upper-case key, e.g. "DI8"
    int idx;          // item of the module combo box; item 0 ("Select Module") has no row
    int uid;          // module byte 26 of the identification block; -1 for the Test Station
    QString name;     // combo text, also used in the detected-modules and Device Info texts
    PanelFactory cls;
};

// Every row in combo order (idx equals the 1-based position). Constant after start.
extern const std::vector<ModuleRow> MODULE_REGISTRY;

inline const QString TEST_STATION_KEY = QStringLiteral("TEST");

// The first row whose uid is the reported byte; nullptr when no row has it.
const ModuleRow* module_by_uid(int uid);
// The row of a combo item; nullptr for item 0 and any number past the last row or below 1.
const ModuleRow* module_by_idx(int idx);
const ModuleRow* module_by_key(const QString& key);

// The row's panel with its module key set, or nullptr when the row has no panel yet.
ModulePanel* create_module_panel(const ModuleRow& row, QWidget* parent);

// The widget as a panel of the registry (made by create_module_panel, or a ModulePanel whose
// module key names a row); nullptr for anything else, such as the welcome page.
ModulePanel* as_registry_panel(QWidget* widget);
