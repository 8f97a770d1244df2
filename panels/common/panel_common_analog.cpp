#include "panels/common/panel_common_analog.h"

#include <QLabel>
#include <QTimer>

PillLook AnalogPanelBase::analog_look() {
    return {THEME.text("ANALOG_PADDING"), THEME.number("STATUS_RADIUS"), THEME.number("ANALOG_FONT_SIZE"), {}};
}

void AnalogPanelBase::init_analog_connection(ModbusClientPtr new_client, int new_unit_id, int poll_ms) {
    bind_connection(std::move(new_client), new_unit_id, poll_ms);
}

void AnalogPanelBase::clear_analog_connection() {
    forget_connection();
}

bool AnalogPanelBase::apply_analog_refresh(ModbusClientPtr new_client, std::optional<int> new_unit_id,
                                           std::optional<QString> new_mode, std::optional<int> poll_ms) {
    if (!reapply_connection(std::move(new_client), new_unit_id, std::move(new_mode), poll_ms))
        return false;
    _polling_paused = false;
    return true;
}

bool AnalogPanelBase::refresh(ModbusClientPtr new_client, int new_unit_id, const QString& new_mode, int poll_ms) {
    const bool reapplied = apply_analog_refresh(std::move(new_client), new_unit_id, new_mode, poll_ms);
    if (!serve_reapplied_link(reapplied, [this] { return _refresh_worker(); }))
        return false;
    if (QTimer* timer = _get_refresh_timer()) {
        _safe_stop_timer(timer);
        start_poll_cycle(timer, _poll_ms);
    }
    _after_refresh_restart();
    _trigger_refresh_poll();
    return true;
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
