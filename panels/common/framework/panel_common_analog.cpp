#include "panels/common/framework/panel_common_analog.h"

#include <QLabel>
#include <QTimer>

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
    style_timing_pill(label, look, TIMING_EXTRA_WIDTH);
}

void AnalogPanelBase::reset_timing_label(QLabel* label, const QString& text, const PillLook& look) {
    show_timing_text(label, look, TIMING_EXTRA_WIDTH, text);
}

void AnalogPanelBase::update_timing_label(QLabel* label, double ms, const QString& prefix,
                                          const PillLook& look) {
    show_timing_text(label, look, TIMING_EXTRA_WIDTH, timing_text(ms, prefix));
}
