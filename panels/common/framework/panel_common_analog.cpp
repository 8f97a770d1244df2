/*
 * Hands the status pills to the inherited pill routines and the timing pill to TimingPill, passing
 * on the look each call receives. The timing calls ignore a null label; the status calls pass
 * theirs on untested.
 */
#include "panels/common/framework/panel_common_analog.h"

#include <QLabel>
#include <QTimer>

PillLook AnalogPanelBase::analog_look() {
    // The empty last field is the border: pill_border then takes the theme's border for the state.
    return {THEME.text("ANALOG_PADDING"), THEME.number("STATUS_RADIUS"), THEME.number("ANALOG_FONT_SIZE"), {}};
}

void AnalogPanelBase::set_online_status(QLabel* label, int device_id, const QString& prefix, const PillLook& look) {
    show_online_pill(label, device_id, prefix, look);
}

void AnalogPanelBase::set_error_status(QLabel* label, int device_id, const QString& prefix, const PillLook& look) {
    show_error_pill(label, device_id, prefix, look);
}

void AnalogPanelBase::set_offline_status(QLabel* label, const QString& text, const PillLook& look) {
    show_offline_pill(label, text, look);
}

void AnalogPanelBase::style_timing_label(TimingPill* label, const PillLook& look) {
    if (label)
        label->set_look(look, TIMING_EXTRA_WIDTH);
}

void AnalogPanelBase::reset_timing_label(TimingPill* label, const QString& text, const PillLook& look) {
    // show_time applies the look before the text, so style_timing_label need not have run first.
    if (label)
        label->show_time(look, TIMING_EXTRA_WIDTH, text);
}

void AnalogPanelBase::update_timing_label(TimingPill* label, double ms, const QString& prefix,
                                          const PillLook& look) {
    if (label)
        label->show_time(look, TIMING_EXTRA_WIDTH, timing_text(ms, prefix));
}
