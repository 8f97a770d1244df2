#pragma once
// AnalogPanelBase: the connection handling, poll gate, refresh and pills of the analog-input
// panels and of the analog-output panel, whose polling can be paused.

#include "panels/common/panel_common.h"

#include <QString>
#include <optional>
#include <type_traits>

class QLabel;
class QTimer;

class AnalogPanelBase : public PanelStatusBase {
    Q_OBJECT
public:
    using PanelStatusBase::PanelStatusBase;

    // Binds a link at attach: client, unit id, connected, not comm-down, poll period, retries off.
    // The mode is the panel's to store.
    void init_analog_connection(ModbusClientPtr new_client, int new_unit_id, int poll_ms);
    // Forgets the link at detach; timers, worker and thread are the panel's.
    void clear_analog_connection();
    // Re-applies each given value; true, and connected, not comm-down and not paused, when a
    // client is known afterwards. Without one: false, the given values stay, nothing else changes.
    bool apply_analog_refresh(ModbusClientPtr new_client = {}, std::optional<int> new_unit_id = {},
                              std::optional<QString> new_mode = {}, std::optional<int> poll_ms = {});

    // Emits the panel's poll signal when the panel is connected, not comm-down, not paused, has a
    // worker where one is required, and that worker has no poll outstanding. True when emitted.
    template <class Panel>
    bool request_analog_poll(void (Panel::*poll_signal)(), bool require_worker = false, bool paused = false) {
        static_assert(std::is_base_of_v<AnalogPanelBase, Panel>);
        if (!claim_poll(_current_worker(), require_worker, paused))
            return false;
        (static_cast<Panel*>(this)->*poll_signal)();
        return true;
    }

    // The panel's poll timer (poll_timer, timer or _timer), restarted by refresh; may be null.
    virtual QTimer* _get_refresh_timer() const { return main_poll_timer(); }

    // Re-applies the link and makes the worker serve it (the same client and unit id as the
    // panel); false when no client is known or no worker can serve, so the caller attaches
    // afresh. Then restarts the poll timer, re-reads the holding registers where the panel can
    // and polls once.
    bool refresh(ModbusClientPtr new_client, int new_unit_id, const QString& new_mode, int poll_ms) override;

    // The pills; an empty prefix or text takes the theme's "ONLINE", "TIME-OUT", "OFFLINE".
    // Each status pill also switches the title banner.
    void set_online_status(QLabel* label, int device_id, const QString& prefix = {},
                           const PillLook& look = analog_look());
    void set_error_status(QLabel* label, int device_id, const QString& prefix = {},
                          const PillLook& look = analog_look());
    void set_offline_status(QLabel* label, const QString& text = {}, const PillLook& look = analog_look());
    static void style_timing_label(QLabel* label, const PillLook& look = analog_look());
    static void reset_timing_label(QLabel* label, const QString& text = QStringLiteral("Last: -- ms"),
                                   const PillLook& look = analog_look());
    static void update_timing_label(QLabel* label, double ms, const QString& prefix = QStringLiteral("Last"),
                                    const PillLook& look = analog_look());

    // Padding ANALOG_PADDING, radius STATUS_RADIUS, font ANALOG_FONT_SIZE, the state's border.
    static PillLook analog_look();

    // Set by the panel's stop or pause and its communication-settings dialog; cleared by refresh.
    bool _polling_paused = false;

protected:
    // The worker the poll gate looks at; null before the first attach.
    virtual ModbusWorker* _current_worker() const = 0;
    // Makes a worker serve the link now held by the panel: reconfigures a usable one with
    // client and unit_id, or builds a new pair. False when none can serve.
    virtual bool _refresh_worker() = 0;
    // Run by refresh after the timer restart: the holding-register re-read where the panel has one.
    virtual void _after_refresh_restart() {}
    // The panel's poll request (_trigger_poll, _request_poll...), called once by refresh.
    virtual void _trigger_refresh_poll() = 0;
};
