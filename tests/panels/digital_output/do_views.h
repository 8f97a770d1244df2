#pragma once
// What an output, relay or mixed module panel shows: its output buttons and, on the mixed
// modules, its input indicators.

#include "panels/common/framework/theme.h"
#include "panels/digital_output/do_common.h"
#include "panels/digital_output/panel_12di12do.h"
#include "panels/digital_output/panel_24di24do.h"
#include "panels/digital_output/panel_4di4do.h"

#include <QLabel>
#include <QList>
#include <QPushButton>

// The output buttons (output i at index i); empty for a panel of another kind.
inline QList<QPushButton*> output_buttons(ModulePanel* panel) {
    if (auto* coil = dynamic_cast<CoilOutputPanel*>(panel))
        return coil->outputs->buttons;
    if (auto* mixed = dynamic_cast<Di24d24Panel*>(panel))
        return mixed->outputs->buttons;
    if (auto* mixed = dynamic_cast<Dido12Panel*>(panel))
        return mixed->outputs->buttons;
    if (auto* mixed = dynamic_cast<Dido4Panel*>(panel))
        return mixed->outputs->buttons;
    return {};
}

// "ON", "OFF" or "--" for input i of a mixed panel; empty for a panel without inputs.
inline QString shown_input(ModulePanel* panel, int i) {
    if (auto* mixed = dynamic_cast<Di24d24Panel*>(panel)) {
        const QString style = mixed->di_indicators[i]->styleSheet();
        if (style.contains(QStringLiteral("#D3D3D3")))
            return QStringLiteral("--");
        return style.contains(QStringLiteral("background:") + THEME.text("ACCENT_COLOR")) ? QStringLiteral("ON")
                                                                                          : QStringLiteral("OFF");
    }
    if (auto* mixed = dynamic_cast<Dido12Panel*>(panel))
        return mixed->di_labels[i]->text().section(QStringLiteral(": "), 1);
    if (auto* mixed = dynamic_cast<Dido4Panel*>(panel))
        return mixed->di->_di_labels[i]->text();
    return {};
}
