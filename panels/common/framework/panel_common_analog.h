#pragma once
// AnalogPanelBase: the poll gate and pills of the analog-input panels and of the analog-output
// panel, whose polling can be paused.

#include "panels/common/framework/panel_common.h"

#include <QString>
#include <optional>
#include <type_traits>

class QLabel;
class QTimer;

class AnalogPanelBase : public PanelStatusBase {
    Q_OBJECT
public:
    using PanelStatusBase::PanelStatusBase;

    static constexpr int SHUTDOWN_WAIT_MS = 2500;

    // Emits the panel's poll signal when the poll gate opens (claim_poll). True when emitted.
    template <class Panel>
    bool request_analog_poll(void (Panel::*poll_signal)()) {
        static_assert(std::is_base_of_v<AnalogPanelBase, Panel>);
        if (!claim_poll(worker_pair().base_worker()))
            return false;
        (static_cast<Panel*>(this)->*poll_signal)();
        return true;
    }

    // The pills; an empty prefix or text takes the theme's "ONLINE", "TIME-OUT", "OFFLINE".
    // Each status pill also switches the title banner.
    void set_online_status(QLabel* label, int device_id, const QString& prefix = {},
                           const PillLook& look = analog_look());
    void set_error_status(QLabel* label, int device_id, const QString& prefix = {},
                          const PillLook& look = analog_look());
    void set_offline_status(QLabel* label, const QString& text = {}, const PillLook& look = analog_look());
    // The timing pill's room beside its widest text.
    static constexpr int TIMING_EXTRA_WIDTH = 20;
    static void style_timing_label(TimingPill* label, const PillLook& look = analog_look());
    static void reset_timing_label(TimingPill* label, const QString& text = QStringLiteral("Last: -- ms"),
                                   const PillLook& look = analog_look());
    static void update_timing_label(TimingPill* label, double ms, const QString& prefix = QStringLiteral("Last"),
                                    const PillLook& look = analog_look());

    // Padding ANALOG_PADDING, radius STATUS_RADIUS, font ANALOG_FONT_SIZE, the state's border.
    static PillLook analog_look();

protected:
    // Detach stops the worker and waits for its thread; an attach on a connected panel detaches
    // first, so each attach gets a new pair.
    PanelProtocol protocol() const override {
        return {.pair_at_detach = PairAtDetach::shut_down, .detach_wait_ms = SHUTDOWN_WAIT_MS,
                .attach_detaches_first = true, .attach_keeps_mode_without_one = true,
                .attach_disables_retries = true, .min_poll_ms = std::nullopt};
    }
};
