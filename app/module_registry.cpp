/*
 * Holds the table of module kinds, each row carrying its identifiers, its title and a function
 * that creates its panel. The lookups search the table from the top and return a pointer into it,
 * or null. create_module_panel() runs a row's function and stamps the new panel with the row's
 * key; as_registry_panel() later relies on that stamp to recognise such a panel from a bare widget
 * pointer. The table is constant, so the returned pointers stay valid while the program runs and
 * callers must not delete them.
 */
#include "app/module_registry.h"

#include "panels/analog_input/panel_2vi.h"
#include "panels/analog_input/panel_4ch_10v.h"
#include "panels/analog_input/panel_4ch_20ma.h"
#include "panels/analog_input/panel_8ch_20ma.h"
#include "panels/common/framework/module_panel.h"
#include "panels/digital_input/panel_24di.h"
#include "panels/digital_input/panel_2di.h"
#include "panels/digital_input/panel_48di.h"
#include "panels/digital_input/panel_8di.h"
#include "panels/digital_output/panel_12di12do.h"
#include "panels/digital_output/panel_14ro.h"
#include "panels/digital_output/panel_24di24do.h"
#include "panels/digital_output/panel_24do.h"
#include "panels/digital_output/panel_2do.h"
#include "panels/digital_output/panel_4di4do.h"
#include "panels/digital_output/panel_8do.h"
#include "panels/special/panel_2ao.h"
#include "panels/special/panel_444_20ma.h"
#include "panels/special/panel_dlms.h"
#include "panels/special/panel_qex_tal1.h"
#include "tools/panel_test_station.h"

#include <algorithm>

// A panel kind joins the program by filling the last field of its row, e.g.
//   {QStringLiteral("DI8"), 8, 7, QStringLiteral("8DI Module"),
//    [](QWidget* p) -> ModulePanel* { return new Di8Panel(p); }},
const std::vector<ModuleRow> MODULE_REGISTRY = {
    {TEST_STATION_KEY, 1, -1, QStringLiteral("Modbus Test Station"),
     [](QWidget* p) -> ModulePanel* { return new TestStationPanel(p); }},
    {QStringLiteral("DO24"), 2, 4, QStringLiteral("24DO Module"),
     [](QWidget* p) -> ModulePanel* { return new Do24Panel(p); }},
    {QStringLiteral("DI24DO24"), 3, 1, QStringLiteral("24DI + 24DO Module"),
     [](QWidget* p) -> ModulePanel* { return new Di24d24Panel(p); }},
    {QStringLiteral("DI24"), 4, 3, QStringLiteral("24DI Module"),
     [](QWidget* p) -> ModulePanel* { return new Di24Panel(p); }},
    {QStringLiteral("DI48"), 5, 2, QStringLiteral("48DI Module"),
     [](QWidget* p) -> ModulePanel* { return new Di48Panel(p); }},
    {QStringLiteral("DI12DO12"), 6, 5, QStringLiteral("12DI + 12DO Module"),
     [](QWidget* p) -> ModulePanel* { return new Dido12Panel(p); }},
    {QStringLiteral("DI4DO4"), 7, 6, QStringLiteral("4DI + 4DO Module"),
     [](QWidget* p) -> ModulePanel* { return new Dido4Panel(p); }},
    {QStringLiteral("DI8"), 8, 7, QStringLiteral("8DI Module"),
     [](QWidget* p) -> ModulePanel* { return new Di8Panel(p); }},
    {QStringLiteral("DO8"), 9, 8, QStringLiteral("8DO Module"),
     [](QWidget* p) -> ModulePanel* { return new Do8Panel(p); }},
    {QStringLiteral("CH4_20MA"), 10, 9, QStringLiteral("4CH 0-20mA Module"),
     [](QWidget* p) -> ModulePanel* { return new Ch4_20maPanel(p); }},
    {QStringLiteral("CH10V"), 11, 10, QStringLiteral("4CH 0-10V Module"),
     [](QWidget* p) -> ModulePanel* { return new Ch10vPanel(p); }},
    {QStringLiteral("CH8_20MA"), 12, 19, QStringLiteral("8CH 0-20mA Module"),
     [](QWidget* p) -> ModulePanel* { return new Ch8_20maPanel(p); }},
    {QStringLiteral("QEX_TAL1"), 13, 13, QStringLiteral("QEX-TAL1 Sensor Module"),
     [](QWidget* p) -> ModulePanel* { return new QexTal1Panel(p); }},
    {QStringLiteral("AO2"), 14, 11, QStringLiteral("2AO Module"),
     [](QWidget* p) -> ModulePanel* { return new AO2Panel(p); }},
    {QStringLiteral("DLMS"), 15, 12, QStringLiteral("DLMS Meter Measurement"),
     [](QWidget* p) -> ModulePanel* { return new DlmsPanel(p); }},
    {QStringLiteral("KRX_444_20MA"), 16, 18, QStringLiteral("KRX-444-20mA Module"),
     [](QWidget* p) -> ModulePanel* { return new Krx444_20maPanel(p); }},
    {QStringLiteral("RO14"), 17, 16, QStringLiteral("14RO Module"),
     [](QWidget* p) -> ModulePanel* { return new Ro14Panel(p); }},
    {QStringLiteral("DI2"), 18, 14, QStringLiteral("2DI Module"),
     [](QWidget* p) -> ModulePanel* { return new Di2Panel(p); }},
    {QStringLiteral("VI2"), 19, 20, QStringLiteral("Voltage & current Module"),
     [](QWidget* p) -> ModulePanel* { return new Ch2viPanel(p); }},
    {QStringLiteral("DO2"), 20, 15, QStringLiteral("2DO Module"),
     [](QWidget* p) -> ModulePanel* { return new Do2Panel(p); }},
};

namespace {

// Returns the first match, so a uid, idx or key given to two rows would make the later one
// unreachable by that lookup. The end iterator must not be dereferenced, hence the change to null.
template <typename Pred>
const ModuleRow* find_row(Pred pred) {
    const auto it = std::find_if(MODULE_REGISTRY.begin(), MODULE_REGISTRY.end(), pred);
    return it != MODULE_REGISTRY.end() ? &*it : nullptr;
}

}  // namespace

// Returns null for a number no row bears, so the result needs a check before use. uid and idx are
// separate numberings and may not be exchanged: the DI8 row holds both an 8 and a 7.
const ModuleRow* module_by_uid(int uid) {
    return find_row([uid](const ModuleRow& row) { return row.uid == uid; });
}

const ModuleRow* module_by_idx(int idx) {
    return find_row([idx](const ModuleRow& row) { return row.idx == idx; });
}

// The comparison is exact and case-sensitive: "DI8" finds its row, "di8" gives null.
const ModuleRow* module_by_key(const QString& key) {
    return find_row([&key](const ModuleRow& row) { return row.key == key; });
}

// The key is set only after the panel's constructor has returned, so a constructor cannot rely on
// module_key() being that of the row.
ModulePanel* create_module_panel(const ModuleRow& row, QWidget* parent) {
    // A row may have its last field empty; it can still be looked up, but yields no panel, and
    // callers must expect null.
    if (!row.cls)
        return nullptr;
    ModulePanel* panel = row.cls(parent);
    if (panel)
        panel->set_module_key(row.key);
    return panel;
}

// Gives the widget back as a panel only if it passes both tests: it is a ModulePanel, and its key
// is in the table. A null widget, another kind of widget or a panel with an unregistered key all
// give null.
ModulePanel* as_registry_panel(QWidget* widget) {
    auto* panel = dynamic_cast<ModulePanel*>(widget);
    // The null test must come first, because module_key() is called on the result of the cast.
    return panel && module_by_key(panel->module_key()) ? panel : nullptr;
}
