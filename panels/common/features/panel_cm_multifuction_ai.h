#pragma once
// The analog-input feature: live values, sensor and alarm pills, the data-type choice, and the
// kept dialogs for calibration, alarm configuration, on/off delays and latched alarms. It is a
// component owned by a module panel, which it reaches through AiHost.

#include "panels/common/features/panel_cm_multifuction_delay.h"
#include "panels/common/framework/panel_common.h"
#include "panels/common/framework/panel_keys.h"

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <array>
#include <functional>
#include <optional>

class QLabel;
class QWidget;
class AiLatchedAlarmStatusDialog;
class AlarmConfigDialog;
class CalibrationConfigDialog;
class DataTypeDialog;

// Register keys of the analog-input feature (zero-based protocol addresses). A panel fills in
// those it declares; a key that an action needs and the panel lacks ends that action with
// "Missing panel address key '<key>'. Define it in the individual panel." in the log.
struct AiRegisterMap {
    std::optional<int> AI_RAW_ADDR;
    std::optional<int> AI_FLOAT_ADDR;
    std::optional<int> DI_SENSOR_OPEN_ADDR;
    std::optional<int> DI_AI_ALARM_STATUS_ADDR;
    std::optional<int> AI_OFFSET_ADDR;
    std::optional<int> AI_GAIN_ADDR;
    std::optional<int> DI_AI_ALARM_LATCH_STATUS_ADDR;
    std::optional<int> AI_ALARM_COUNTER_ADDR;
    std::optional<int> AI_ALARM_COUNTER_RESET_COIL_ADDR;
};

// The value of one key of a register map, by its own name: AI_KEY(map, AI_GAIN_ADDR).
#define AI_KEY(map, KEY) panel_addr((map).KEY, #KEY)

// One channel's alarm: mode 0..4, limits in 0.001 mA, and the relay it drives (0 none, 1..4)
// on modules whose alarms drive relays.
struct AiAlarmConfig {
    int mode = 0;
    int min = 0;
    int max = 0;
    int output = 0;
    friend bool operator==(const AiAlarmConfig&, const AiAlarmConfig&) = default;
};
Q_DECLARE_METATYPE(AiAlarmConfig)

// One channel's gain: the value the panel decodes and shows, and the two holding registers it was
// read from, in address order. A gain with registers goes back as those registers unchanged,
// whatever the decoder made of them (a gain it read high word first, or showed as 0 because it
// is no plausible gain); one without them (typed, or never read) is encoded low word first.
struct AiGain {
    double value = 1.0;
    std::optional<std::array<quint16, 2>> registers;
    friend bool operator==(const AiGain&, const AiGain&) = default;
};
Q_DECLARE_METATYPE(AiGain)
// Gains known by their values alone (typed, or from a module that gives no registers).
QList<AiGain> gains_without_registers(const QList<double>& values);

// The refusal of an alarm row whose min or max leaves 0..limit ("<name>: min must be 0..<limit>."
// first, then the max text); nothing when both lie within.
std::optional<QString> alarm_range_refusal(const QString& name, int min, int max, int limit);

// What the calibration dialog needs of its panel.
class CalibrationSource {
public:
    using OffsetsSlot = std::function<void(const QList<int>&)>;
    using GainsSlot = std::function<void(const QList<AiGain>&)>;
    virtual ~CalibrationSource() = default;

    virtual int channel_count() const = 0;
    virtual AiRegisterMap ai_register_map() const = 0;
    virtual QList<int> stored_offsets() const = 0;
    virtual QList<AiGain> stored_gains() const = 0;
    // The gain calculator's maximum raw value where the panel sets one.
    virtual std::optional<double> gain_calc_raw() const = 0;
    virtual QMetaObject::Connection subscribe_holdings(QObject* receiver, OffsetsSlot slot) = 0;
    virtual QMetaObject::Connection subscribe_gains(QObject* receiver, GainsSlot slot) = 0;
    virtual void request_holding_refresh() = 0;
    virtual void request_gain_refresh() = 0;
    // Whether a write may go out now; when not, the refusal the dialog's opener shows is shown.
    virtual bool write_precheck() = 0;
    // The two writes of the dialog's Write, each with its handle; not sent without a link. Their
    // results are the dialog's to show.
    virtual SentWrite request_holding_write(const QList<int>& offsets) = 0;
    virtual SentWrite request_gain_write(const QList<AiGain>& gains) = 0;
    // Shows a write's result in the panel's "Write" box, as for the panel's other writes.
    virtual void show_write_box(const WriteResult& result) = 0;
};

// What the alarm configuration dialog needs of its panel.
class AlarmConfigSource {
public:
    using ConfigSlot = std::function<void(const QList<AiAlarmConfig>&)>;
    virtual ~AlarmConfigSource() = default;

    virtual QMetaObject::Connection subscribe_alarm_config(QObject* receiver, ConfigSlot slot) = 0;
    // Asks for a read and gives its handle, which ends once its values have been delivered
    // (subscribe_alarm_config), or lost when they will not come; not sent without a link.
    virtual SentWrite request_alarm_config_refresh() = 0;
    // Whether a Write or a Read Once may go out now; when not, the refusal the dialog's opener
    // shows is shown.
    virtual bool write_precheck() = 0;
    // Sends the write and gives its handle; not sent without a link. The source shows its
    // result to the user.
    virtual SentWrite request_alarm_config_write(const QList<AiAlarmConfig>& configs) = 0;
};

// What the latched alarm status dialog needs of its panel. Reading the latched alarms clears
// them in the module, so only that dialog asks for them.
class LatchedAlarmSource {
public:
    using BitsSlot = std::function<void(const QList<bool>&)>;
    using CountersSlot = std::function<void(const QList<int>&)>;
    virtual ~LatchedAlarmSource() = default;

    virtual int channel_count() const = 0;
    virtual AiRegisterMap ai_register_map() const = 0;
    virtual QList<bool> stored_latched_status() const = 0;
    virtual QList<int> stored_alarm_counters() const = 0;
    virtual QMetaObject::Connection subscribe_latched_status(QObject* receiver, BitsSlot slot) = 0;
    virtual QMetaObject::Connection subscribe_alarm_counters(QObject* receiver, CountersSlot slot) = 0;
    virtual void request_ai_alarm_latched_status_refresh() = 0;
    virtual void request_ai_alarm_counter_refresh() = 0;
    // Whether a write may go out now; when not, the refusal the dialog's opener shows is shown.
    virtual bool write_precheck() = 0;
    // The source shows the reset's result to the user.
    virtual void request_ai_alarm_counter_reset(int index) = 0;
};

class analog_input_panel;

// The panel side of the feature. The operations a panel may replace are virtual here; their
// defaults are the feature's own.
class AiHost {
public:
    virtual ~AiHost() = default;

    virtual analog_input_panel& ai_feature() = 0;
    // Parent of the dialogs and message boxes.
    virtual QWidget* ai_host_widget() = 0;
    virtual AiRegisterMap ai_register_map() const = 0;
    virtual bool ai_connected() const = 0;
    virtual bool ai_comm_down() const = 0;
    virtual bool ai_has_worker() const = 0;
    // Shows the panel online and emits comm_ok; called after every set of analog values.
    virtual void _set_online() = 0;
    // The gain calculator's maximum raw value; absent means CM_MAX_RAW_FOR_GAIN_CALC.
    virtual std::optional<double> _cm_gain_calc_raw() const { return std::nullopt; }

    // Writes with the feature's re-read 300 ms later, unless the panel replaces them. The feature
    // calls them only while the panel is connected, and each emits exactly one request to the
    // panel's worker: the write whose answer the feature's handle hears.
    virtual void request_alarm_config_write(const QList<AiAlarmConfig>& configs);
    virtual void request_alarm_delay_write(const QList<OnOffDelay>& configs);
    // Relay panels that can write one output's delays override both.
    virtual bool has_request_alarm_delay_write_single() const { return false; }
    virtual void request_alarm_delay_write_single(int index, int on, int off);
    // Rows, wording and register bases of the on/off delay dialog.
    virtual DelayDialogSettings delay_dialog_settings() const { return {}; }
    // Whether a write the module took shows a "Write" box too (information), besides a failure.
    virtual bool ai_write_success_box() const { return true; }

    // The refusals an opener of a kept dialog makes; true when it may open. The default refuses
    // a comm-down panel first ("Device is timing out."), then one not connected.
    virtual bool ai_dialog_precheck();
    // The panel's form of the alarm editor; the default is the relay form.
    virtual AlarmConfigDialog* make_alarm_config_dialog(QWidget* parent, AlarmConfigSource& source);
    // The panel's data type chooser; the default is the shared one.
    virtual DataTypeDialog* make_data_type_dialog(QWidget* parent, bool is_float);

    // Channel i's name, `base` being the raw or the float block's address: "AI<n> (<30001 + base
    // + i>)", in float mode "AI<n> (float <30001 + base + 2i>)".
    virtual QString ai_channel_caption(int i, bool is_float, int base) const;
    // Channel i's value: three decimals in float mode, else the raw count (value x 1000).
    virtual QString ai_value_text(int i, double value, bool is_float) const;
};

class analog_input_panel : public QObject,
                           public CalibrationSource,
                           public AlarmConfigSource,
                           public LatchedAlarmSource,
                           public DelaySource {
    Q_OBJECT
public:
    // The stored lists start with one entry per channel: values 0.0, bits false, offsets 0,
    // gains 1.0, alarms all 0, counters 0.
    analog_input_panel(AiHost& host, int channel_count, QObject* parent = nullptr);
    ~analog_input_panel() override;

    // The panel's labels, in channel order; each list should hold at least one per channel.
    void set_channel_widgets(const QList<QLabel*>& channel_labels, const QList<QLabel*>& value_labels,
                             const QList<QLabel*>& sensor_labels, const QList<QLabel*>& alarm_labels);

    // The analog channel count: the length of the first non-empty list among holding_offsets,
    // gain_values, ai_values, _ai_labels and _ai_channel_labels, else 1.
    int _panel_ai_len() const;

    // Display.
    void _refresh_ai_channel_labels();
    void _on_analog(const QList<double>& values);
    void _on_sensor(const QList<bool>& bits);
    void _on_ai_alarm_status(const QList<bool>& bits);
    void _paint_sensor_labels();
    void _refresh_ai_alarm_labels();

    // Openers. The data type dialog runs modally and answers whether it was accepted; the
    // others refuse while the panel is comm-down or not connected and open without waiting.
    // Each kept-dialog opener answers the dialog it showed, null when it refused.
    bool _open_data_type();
    CalibrationConfigDialog* _open_calibration_dialog();
    CalibrationConfigDialog* _open_config_dialog() { return _open_calibration_dialog(); }
    CalibrationConfigDialog* _open_gain_dialog() { return _open_calibration_dialog(); }
    AlarmConfigDialog* _open_alarm_config_dialog();
    AlarmDelayDialog* _open_alarm_delay_dialog();
    AiLatchedAlarmStatusDialog* _open_ai_latched_alarm_status_dialog();

    // Requests: each is sent only while the panel is connected.
    void request_holding_refresh() override;
    SentWrite request_holding_write(const QList<int>& offsets) override;
    void request_gain_refresh() override;
    SentWrite request_gain_write(const QList<AiGain>& gains) override;
    SentWrite request_alarm_config_refresh() override;
    SentWrite request_alarm_config_write(const QList<AiAlarmConfig>& configs) override;
    void request_alarm_delay_refresh() override;
    SentWrite request_alarm_delay_write(const QList<OnOffDelay>& configs) override;
    void request_ai_alarm_latched_status_refresh() override;
    void request_ai_alarm_counter_refresh() override;
    void request_ai_alarm_counter_reset(int index) override;
    // The feature's own configuration and delay writes: the write, then a re-read 300 ms later.
    void request_alarm_config_write_and_reread(const QList<AiAlarmConfig>& configs);
    void request_alarm_delay_write_and_reread(const QList<OnOffDelay>& configs);
    // The refusal the dialogs' openers show (AiHost::ai_dialog_precheck); true when a write may go.
    bool write_precheck() override;
    // A write's result in the "Write" box: a failure, or a write cut short (lost), as a warning; a
    // success as information where the host shows those.
    void show_write_box(const WriteResult& result) override;

    // The fresh copies a panel asks for at attach, at refresh and after a good write: offsets,
    // gains, alarm configuration and counters, and the latched alarms only while their dialog
    // is visible, since reading them clears them in the module.
    void request_stored_config_reads();
    bool latched_alarm_dialog_visible() const;

    // Results from the worker.
    void _on_holdings(const QList<int>& offsets);
    void _on_gains(const QList<AiGain>& gains);
    void _on_alarm_config(const QList<AiAlarmConfig>& configs);
    void _on_alarm_delay(const QList<OnOffDelay>& configs);
    void _on_ai_alarm_counters(const QList<int>& counters);
    void _on_ai_alarm_latched_status(const QList<bool>& bits);

    // CalibrationSource, LatchedAlarmSource.
    int channel_count() const override { return _panel_ai_len(); }
    AiRegisterMap ai_register_map() const override;
    QList<int> stored_offsets() const override { return holding_offsets; }
    QList<AiGain> stored_gains() const override { return gain_values; }
    std::optional<double> gain_calc_raw() const override;
    QMetaObject::Connection subscribe_holdings(QObject* receiver, OffsetsSlot slot) override;
    QMetaObject::Connection subscribe_gains(QObject* receiver, GainsSlot slot) override;
    QList<bool> stored_latched_status() const override { return ai_alarm_latched_status; }
    QList<int> stored_alarm_counters() const override { return ai_alarm_counters; }
    QMetaObject::Connection subscribe_latched_status(QObject* receiver, BitsSlot slot) override;
    QMetaObject::Connection subscribe_alarm_counters(QObject* receiver, CountersSlot slot) override;
    // AlarmConfigSource.
    QMetaObject::Connection subscribe_alarm_config(QObject* receiver, ConfigSlot slot) override;
    // DelaySource.
    DelayDialogSettings delay_dialog_settings() const override;
    QMetaObject::Connection subscribe_alarm_delay(QObject* receiver, DelaySlot slot) override;
    bool has_request_alarm_delay_write_single() const override;
    SentWrite request_alarm_delay_write_single(int index, int on, int off) override;

    // Integer (raw) or float display; in memory only, re-sent to every new worker.
    bool is_float_mode = false;
    QList<double> ai_values;
    QList<bool> sensor_open;
    QList<bool> ai_alarm_active;
    QList<int> holding_offsets;
    QList<AiGain> gain_values;
    QList<AiAlarmConfig> alarm_config;
    QList<OnOffDelay> alarm_delay_config;
    QList<bool> ai_alarm_latched_status;
    QList<int> ai_alarm_counters;

    QList<QPointer<QLabel>> _ai_channel_labels;
    QList<QPointer<QLabel>> _ai_labels;
    QList<QPointer<QLabel>> _sensor_labels;
    QList<QPointer<QLabel>> _alarm_labels;

    // The kept dialogs, each made at its first successful opening.
    QPointer<CalibrationConfigDialog> _calibration_dialog;
    QPointer<AlarmConfigDialog> _alarm_config_dialog;
    QPointer<AlarmDelayDialog> _alarm_delay_dialog;
    QPointer<AiLatchedAlarmStatusDialog> _ai_alarm_status_dialog;

signals:
    // Requests to the panel's worker; the panel connects them, queued.
    void _sig_set_float_mode(bool use_float);
    void _sig_read_holdings();
    void _sig_write_holdings(const QList<int>& offsets);
    void _sig_read_gains();
    void _sig_write_gains(const QList<AiGain>& gains);
    void _sig_read_alarm_config();
    void _sig_write_alarm_config(const QList<AiAlarmConfig>& configs);
    void _sig_read_alarm_delay();
    void _sig_write_alarm_delay(const QList<OnOffDelay>& configs);
    void _sig_read_ai_alarm_latched_status();
    void _sig_read_ai_alarm_counters();
    void _sig_write_ai_alarm_counter_reset(int index);

    // What the dialogs follow.
    void holdings_updated(const QList<int>& offsets);
    void gains_updated(const QList<AiGain>& gains);
    void alarm_config_updated(const QList<AiAlarmConfig>& configs);
    void alarm_delay_updated(const QList<OnOffDelay>& configs);
    void ai_alarm_counters_updated(const QList<int>& counters);
    void ai_alarm_latched_status_updated(const QList<bool>& bits);

private:
    // Emits a request only while the panel is connected.
    template <class Emit>
    void request_if_connected(Emit&& emit_request) {
        if (_host.ai_connected())
            emit_request();
    }

    // Sends the write `emit_request` emits while the panel is connected (else none is sent); with
    // `box`, its result shows in the "Write" box.
    SentWrite _send_write(const std::function<void()>& emit_request, bool box);

    AiHost& _host;
};
