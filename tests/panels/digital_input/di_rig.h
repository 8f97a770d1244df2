#pragma once
// What the digital-input tests share: the device link of every panel test and what a
// digital-input panel shows for an input.

#include "panels/common/framework/theme.h"
#include "panels/digital_input/panel_24di.h"
#include "panels/digital_input/panel_48di.h"
#include "panels/digital_input/di_table_panel.h"
#include "tests/support/device_link.h"

#include <QLabel>

// What the panel shows for input i: "ON", "OFF" or "--".
inline QString shown_state(DiModulePanel& panel, int i) {
    if (auto* table = dynamic_cast<DiTablePanel*>(&panel))
        return table->di_status_labels.value(i)->text();
    if (auto* p24 = dynamic_cast<Di24Panel*>(&panel))
        return p24->indicators[i]->text().section(QStringLiteral(": "), 1);
    auto& p48 = dynamic_cast<Di48Panel&>(panel);
    const QString style = p48.indicators[i]->styleSheet();
    if (style.contains(QStringLiteral("#D3D3D3")))
        return QStringLiteral("--");
    return style.contains(QStringLiteral("background:") + THEME.text("ACCENT_COLOR")) ? QStringLiteral("ON")
                                                                                     : QStringLiteral("OFF");
}

// The digital-input tests' device and link.
using DiRig = DeviceLink;
