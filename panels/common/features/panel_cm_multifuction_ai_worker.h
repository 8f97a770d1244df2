#pragma once
// The worker side of the analog-input feature: the register map that the analog-input modules
// share (and the analog part of the universal module); the reads and writes of calibration and
// alarm configuration, latched alarms and counters and the counter-reset pulse, which any
// module's worker makes through them with a form of its own; and the Modbus worker of the
// analog-input modules, which also polls the values and status bits. Those modules differ only in
// their Profile; each has a thin subclass in its panel's unit.

#include "panels/common/features/panel_cm_multifuction_ai.h"
#include "panels/common/framework/worker_ops.h"
#include "panels/common/framework/worker_pair.h"

#include <QList>
#include <QString>
#include <QVector>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

// The registers of the analog-input feature (zero-based protocol addresses); one entry per
// channel in channel order, two per channel in the float and gain blocks.
struct AiFeatureKeys {
    static constexpr int DI_AI_ALARM_STATUS_ADDR = 600;        // discrete inputs: alarm active now
    static constexpr int DI_SENSOR_OPEN_ADDR = 620;            // discrete inputs: sensor open
    static constexpr int DI_AI_ALARM_LATCH_STATUS_ADDR = 640;  // discrete inputs: latched, cleared when read
    static constexpr int AI_RAW_ADDR = 0;                      // input registers: signed raw counts
    static constexpr int AI_FLOAT_ADDR = 20;                   // input registers: float32, low word first
    static constexpr int AI_ALARM_COUNTER_ADDR = 600;          // input registers: alarm counters
    static constexpr int AI_OFFSET_ADDR = 600;                 // holding registers: signed offsets
    static constexpr int AI_GAIN_ADDR = 620;                   // holding registers: float32 gains
    static constexpr int AI_ALARM_MODE_ADDR = 660;             // holding registers: alarm mode 0..4
    static constexpr int AI_ALARM_MIN_ADDR = 680;              // holding registers: signed lower limits
    static constexpr int AI_ALARM_MAX_ADDR = 700;              // holding registers: signed upper limits
    static constexpr int AI_ALARM_COUNTER_RESET_COIL_ADDR = 600;  // coils: ON then OFF resets a counter

    // The keys the shared feature and its dialogs read, as the feature's typed map.
    static AiRegisterMap feature_register_map();
};

// The words of one of the feature's reads: the failure text and the prefix of the client's own
// error.
struct AiReadTexts {
    QString failed;
    QString raised_prefix;
};

// What one module's worker reads and writes of the analog feature's configuration its own way;
// the registers are the feature's (AiFeatureKeys) but for the alarm outputs, and the words are
// the feature's own where a module has none of its own.
struct AiWorkerForm {
    enum class AlarmRead {
        // Each field as one block of every channel, in turn; the first block that fails ends the
        // read. The data goes before the recovery notice.
        blocks,
        // Channel by channel, each field one register: every field of a channel is asked for and
        // the first channel with a failed one ends the read, named by its raised failure before a
        // short one. A read the worker's stop cut short ends unsaid; the recovery notice goes
        // before the data.
        channel_singles,
    };
    int channels = 4;
    AlarmRead alarm_read = AlarmRead::blocks;
    // The relay each channel's alarm switches, read and written after mode, min and max; none
    // where the module has no alarm outputs.
    std::optional<int> alarm_output_addr;
    // "%1" in the failure texts of the offset, gain, latched-alarm and counter reads stands for
    // the numbers of the block read ("first-last"); the alarm configuration's text is used as it is.
    AiReadTexts offset_read{QStringLiteral("Failed to read offset registers %1."), QStringLiteral("Offset read error: ")};
    AiReadTexts gain_read{QStringLiteral("Failed to read gain registers %1."), QStringLiteral("Gain read error: ")};
    AiReadTexts alarm_config_read{QStringLiteral("Failed to read alarm config registers."),
                                  QStringLiteral("Alarm config read error: ")};
    AiReadTexts latched_read{QStringLiteral("Failed to read AI latched alarm status (%1)."),
                             QStringLiteral("AI latched alarm read error: ")};
    AiReadTexts counter_read{QStringLiteral("Failed to read AI alarm counters (%1)."),
                             QStringLiteral("AI alarm counter read error: ")};

    enum class OffsetCheck {
        // One offset a channel, each checked just before its channel is written: the channels
        // before a refused one stay written.
        per_channel,
        // As many offsets as given, every one checked before the first is written.
        all_first,
    };
    OffsetCheck offset_check = OffsetCheck::per_channel;
    // The refusal of entry i's offset outside the signed 16-bit range.
    std::function<QString(int i)> offset_refusal = [](int i) {
        return QStringLiteral("CH%1: offset out of range.").arg(i + 1);
    };
    // The refusal of channel ch's alarm row, asked just before the channel is written; empty: it
    // may go. Every module gives its own.
    std::function<QString(int ch, const AiAlarmConfig& config)> alarm_refusal;
    QString offsets_done = QStringLiteral("Analog offset updated.");
    QString gains_done = QStringLiteral("Analog gain updated.");
    QString alarm_done = QStringLiteral("Analog alarm configuration updated.");
};

// One of the feature's requests on a worker's thread: the worker that sends it (once stopped,
// nothing more of the request goes out), its request lock, held once for the whole request, its
// link (no client: stopped or not linked) and the module's form.
struct AiRequest {
    const ModbusWorker& worker;
    std::mutex& lock;
    ModbusClientPtr client;
    int device_id;
    const AiWorkerForm& form;
};

// The outcome of one of the feature's reads: its data, or else the failure to count and report;
// neither without a link or when the read ended unsaid. A short answer is a failure.
template <class T>
struct AiReadResult {
    std::optional<T> data;
    QString failure{};
    // The recovery notice goes before the data.
    bool notice_first = false;
};

AiReadResult<QList<int>> read_analog_offsets(const AiRequest& request);
// Each gain with the two registers it was decoded from.
AiReadResult<QList<AiGain>> read_analog_gains(const AiRequest& request);
AiReadResult<QList<AiAlarmConfig>> read_analog_alarm_config(const AiRequest& request);
AiReadResult<QList<bool>> read_analog_latched_alarms(const AiRequest& request);
AiReadResult<QList<int>> read_analog_alarm_counters(const AiRequest& request);

// The feature's writes, answered for write_done: "Worker busy / no client." without a link,
// "<what> config must include <n> channels." unless there is one entry a channel (the offsets
// of an all_first form excepted), a refusal of the form's before its channel, else the done text
// of the form or where a register failed for good.
WriteOutcome write_analog_offsets(const AiRequest& request, const QList<int>& offsets);
// Every gain is encoded before anything is written (a gain with its registers as read goes as
// those registers); both words of a channel are one group.
WriteOutcome write_analog_gains(const AiRequest& request, const QList<AiGain>& gains);
WriteOutcome write_analog_alarm_config(const AiRequest& request, const QList<AiAlarmConfig>& configs);
// The alarm-counter reset pulse of channel `index` (0 .. channels - 1), in the feature's words.
WriteOutcome reset_analog_alarm_counter(const AiRequest& request, int index);

// Why a configuration write of `entries` values goes nowhere: no link ("Worker busy / no
// client."), or, with `what`, not one value a channel ("<what> must include <n> channels.").
// Nothing when it may go.
std::optional<WriteOutcome> config_write_refusal(const AiRequest& request, qsizetype entries, const char* what);

// A retried configuration write, channel by channel.
struct ChannelWrite {
    // Channel ch's refusal, asked just before it is written; empty: it may go.
    std::function<QString(int ch)> refusal;
    std::function<QList<std::pair<int, int>>(int ch)> registers;
    // The pause after each register, or once after the channel's registers.
    bool pause_per_register = true;
    QString attempt_text = RetriedWriteRule{}.attempt_text;
    QString done;
};
// The write of `count` channels on the request's link (which it must have), under one hold of
// the lock, pauses included: polls queued meanwhile wait behind it. Each register is retried, none
// once the worker is stopped; the channels before a refused or failed one stay written.
WriteOutcome write_channels(const AiRequest& request, int count, const ChannelWrite& write);

// An outcome in `worker`'s write_done.
template <class W>
void report_write(W& worker, const WriteOutcome& outcome) {
    emit worker.write_done(outcome.ok, outcome.text);
}

// The result in `worker`'s signals: the data by `ready`, a good read counted in `recovery` with
// comm_recovered where it ends a run of failures; a failure counted and sent by comm_error.
template <class W, class T>
void deliver_ai_read(W& worker, ReadRecovery& recovery, const AiReadResult<T>& result, void (W::*ready)(const T&)) {
    if (!result.data) {
        if (!result.failure.isEmpty()) {
            recovery.failure();
            emit worker.comm_error(result.failure);
        }
        return;
    }
    const auto count_success = [&] {
        if (recovery.success())
            emit worker.comm_recovered();
    };
    if (result.notice_first)
        count_success();
    emit (worker.*ready)(*result.data);
    if (!result.notice_first)
        count_success();
}

// The Modbus work of an analog-input panel, on the panel's worker thread. configure() and
// stop() are the only direct calls; they touch atomics and the link's config mutex only.
class AiModbusWorker : public ModbusWorker {
    Q_OBJECT
public:
    // What one module does differently.
    struct Profile {
        int channels = 4;
        // Alarm limits a write accepts for each channel, both limits alike; absent: the signed
        // 16-bit range with "min/max out of range.", present: 0..limit with "must be 0..limit.".
        QVector<int> alarm_limits;
        // Good reads in a row that end a run of failures with comm_recovered (1 or 2).
        int recover_after = 1;
    };

    explicit AiModbusWorker(Profile profile);

    // Stores the link, clears the stop flag and starts the poll over at the status bits. A
    // profile that needs two good reads in a row also starts its failure count afresh. The
    // float32 values use _decode_float and _encode_float_words of panel_keys.
    void configure(ModbusClientPtr client, int unit_id);
    int channel_count() const { return _profile.channels; }

public slots:
    void poll();
    void read_holdings();
    void read_gains();
    void read_alarm_config();
    void read_ai_alarm_latched_status();
    void read_ai_alarm_counters();
    void reset_ai_alarm_counter(int index);
    void write_holdings(const QList<int>& offsets);
    void write_gains(const QList<AiGain>& gains);
    void write_alarm_config(const QList<AiAlarmConfig>& configs);
    void set_float_mode(bool use_float) { _use_float.store(use_float); }

signals:
    void analog_ready(const QList<double>& values);
    void sensor_ready(const QList<bool>& bits);
    void ai_alarm_ready(const QList<bool>& bits);
    void ai_alarm_latched_ready(const QList<bool>& bits);
    void ai_alarm_counter_ready(const QList<int>& counters);
    void holding_ready(const QList<int>& offsets);
    void gain_ready(const QList<AiGain>& gains);
    void alarm_ready(const QList<AiAlarmConfig>& configs);
    void write_done(bool ok, const QString& text);
    void timing_ready(double ms);
    void comm_error(const QString& text);
    void comm_recovered();

protected:
    // A read that delivered its data: ends a run of failures by the profile's rule.
    void count_success();
    void count_failure(const QString& text);
    // The link of a request that may run: none once stopped.
    ModbusClientPtr usable_client(int& unit_id) const;

private:
    // The poll's block of `count` input registers; nothing after comm_error.
    std::optional<QVector<quint16>> read_registers(ModbusClient& client, int unit_id, int address,
                                                   const QString& failure_text, int count);
    // A request of the feature's on the configured link.
    AiRequest ai_request();

    const Profile _profile;
    const AiWorkerForm _form;
    std::atomic_bool _use_float{false};
    std::atomic_int _poll_phase{0};
    ReadRecovery _recovery;
};

// The feature's own requests and results between `ai` and the pair's worker of type W (an
// AiModbusWorker, or a module worker with the same slots and signals); the panel wires the poll,
// its values and status bits, what it does after a good write and the communication notices
// itself. The answers to the feature's writes come back through their handles.
template <class W>
void connect_ai_feature(WorkerPairCore& pair, analog_input_panel* ai) {
    pair.connect_read(ai, &analog_input_panel::_sig_read_holdings, &W::read_holdings);
    pair.connect_read(ai, &analog_input_panel::_sig_read_gains, &W::read_gains);
    pair.connect_request(ai, &analog_input_panel::_sig_write_holdings, &W::write_holdings);
    pair.connect_request(ai, &analog_input_panel::_sig_write_gains, &W::write_gains);
    pair.connect_read(ai, &analog_input_panel::_sig_read_alarm_config, &W::read_alarm_config);
    pair.connect_request(ai, &analog_input_panel::_sig_write_alarm_config, &W::write_alarm_config);
    pair.connect_read(ai, &analog_input_panel::_sig_read_ai_alarm_latched_status, &W::read_ai_alarm_latched_status);
    pair.connect_read(ai, &analog_input_panel::_sig_read_ai_alarm_counters, &W::read_ai_alarm_counters);
    pair.connect_request(ai, &analog_input_panel::_sig_write_ai_alarm_counter_reset, &W::reset_ai_alarm_counter);
    pair.connect_request(ai, &analog_input_panel::_sig_set_float_mode, &W::set_float_mode);
    pair.connect_result(&W::holding_ready, ai, &analog_input_panel::_on_holdings);
    pair.connect_result(&W::gain_ready, ai, &analog_input_panel::_on_gains);
    pair.connect_read_answer(&W::alarm_ready, ai, &analog_input_panel::_on_alarm_config);
    pair.connect_result(&W::ai_alarm_latched_ready, ai, &analog_input_panel::_on_ai_alarm_latched_status);
    pair.connect_result(&W::ai_alarm_counter_ready, ai, &analog_input_panel::_on_ai_alarm_counters);
}
