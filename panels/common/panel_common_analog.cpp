/*
 * Gives the analog panels their status and timing pills by passing label, text and look on to
 * shared pill helpers, with a look built from the theme when the caller supplies none.
 */
#include "panels/common/panel_common_analog.h"

#include <QLabel>
#include <QTimer>

// As the default argument of the pill methods it runs on each call that omits the look, so theme
// values are looked up then.
PillLook AnalogPanelBase::analog_look() {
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

void AnalogPanelBase::style_timing_label(QLabel* label, const PillLook& look) {
    style_timing_pill(label, look, 20);
}

void AnalogPanelBase::reset_timing_label(QLabel* label, const QString& text, const PillLook& look) {
    // A panel without a timing label may pass null; the check must precede the styling, as
    // update_timing_label does too.
    if (!label)
        return;
    style_timing_label(label, look);
    label->setText(text);
}

void AnalogPanelBase::update_timing_label(QLabel* label, double ms, const QString& prefix,
                                          const PillLook& look) {
    if (!label)
        return;
    style_timing_label(label, look);
    label->setText(timing_text(ms, prefix));
}
