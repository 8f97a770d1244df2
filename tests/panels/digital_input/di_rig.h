#pragma once
// What the digital-input tests share: the device link of every panel test and what a
// digital-input panel shows for an input.

#include "panels/common/di_module_base/di_module_panel.h"
#include "panels/common/screen_pieces/input_indicators.h"
#include "tests/support/device_link.h"

#include <QLabel>
#include <QRegularExpression>
#include <optional>

// Where a digital-input screen shows input i, read through the pieces such a screen is built
// from, so that a new kind is read without a line of its own here: the state pill the panel
// handed to its digital-input feature (the table forms, `di->show_in` or `di->_di_labels`), or
// else the box "X<i+1>" of its `InputIndicators`, found in the panel's window by its text and
// its look.
struct ShownInput {
    QLabel* label = nullptr;
    bool pill = false;  // says "ON" or "OFF"; a box says its state in its look, and may in its text
};

// The indicator look `style` has, if it is one.
inline std::optional<IndicatorState> indicator_state_of(const QString& style) {
    for (IndicatorState state : {IndicatorState::on, IndicatorState::off, IndicatorState::unknown}) {
        // The looks differ before their corner radius, which is the screen's own.
        if (style.startsWith(indicator_style(state, 0).section(QStringLiteral("border-radius"), 0, 0)))
            return state;
    }
    return std::nullopt;
}

inline ShownInput shown_input(DiModulePanel& panel, int i) {
    if (QLabel* pill = panel.di->_di_labels.value(i))
        return {pill, true};
    const QRegularExpression box_text(QStringLiteral("^X%1(: .*)?$").arg(i + 1));
    for (QLabel* label : panel.findChildren<QLabel*>()) {
        if (label->window() == panel.window() && box_text.match(label->text()).hasMatch()
            && indicator_state_of(label->styleSheet()))
            return {label, false};
    }
    return {};
}

// What a test that reads input i misses on a screen that shows it in neither form.
inline QString missing_input_text(int i) {
    return QStringLiteral("no indicator of input X%1 on this screen: the panel neither hands state pills to its "
                          "digital-input feature (di->show_in) nor shows an InputIndicators box \"X%1\"")
        .arg(i + 1);
}

// What the panel shows for input i: "ON", "OFF" or "--"; the missing-input text when its screen
// does not show the input in a form the tests read.
inline QString shown_state(DiModulePanel& panel, int i) {
    const ShownInput shown = shown_input(panel, i);
    if (!shown.label)
        return missing_input_text(i);
    if (shown.pill)
        return shown.label->text();
    if (const QString said = shown.label->text().section(QStringLiteral(": "), 1); !said.isEmpty())
        return said;
    const std::optional<IndicatorState> look = indicator_state_of(shown.label->styleSheet());
    if (!look)
        return shown.label->styleSheet();  // a box that lost its indicator look shows what it has
    switch (*look) {
    case IndicatorState::on: return QStringLiteral("ON");
    case IndicatorState::off: return QStringLiteral("OFF");
    case IndicatorState::unknown: return QStringLiteral("--");
    }
    return {};
}

// The digital-input tests' device and link.
using DiRig = DeviceLink;
