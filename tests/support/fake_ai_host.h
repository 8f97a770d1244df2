#pragma once
// A small analog-input panel for tests: a widget that hosts the analog-input feature, with the
// analog-input worker on its own thread reading and writing the feature's registers over a
// real client.
// The register map is that of the analog modules (offsets 600.., gains 620.., alarms 660..720,
// delays 400/450, latched alarms 640, counters 600, counter-reset coils 600).

#include "panels/common/framework/message_boxes.h"
#include "panels/common/features/panel_cm_multifuction_ai.h"
#include "panels/common/features/panel_cm_multifuction_ai_worker.h"
#include "panels/common/framework/worker_pair.h"
#include "tests/support/fake_device.h"

#include <QLabel>
#include <QList>
#include <QPair>
#include <QString>
#include <QWidget>

// The analog-input worker of a module with `channels` channels, plus what that worker leaves to
// other modules: the on/off delays (400.., 450..) and the relay output of each alarm (720..).
class FakeAiWorker : public AiModbusWorker {
    Q_OBJECT
public:
    explicit FakeAiWorker(int channels) : AiModbusWorker({channels, {}, 1}) {}

public slots:
    // The alarm configuration with each channel's output relay.
    void read_alarm_config_with_outputs();
    void write_alarm_config_with_outputs(const QList<AiAlarmConfig>& configs);
    void read_alarm_delay();
    void write_alarm_delay(const QList<OnOffDelay>& delays);
    void write_alarm_delay_single(int index, int on, int off);

signals:
    void alarm_delay_ready(const QList<OnOffDelay>& delays);

private:
    // A read of `count` holding registers; null after comm_error(failure_text).
    std::optional<QVector<quint16>> read_holding(int address, int count, const QString& failure_text);
    // Writes a block of holding registers; false after write_done(false, ...).
    bool write_block(int address, const QVector<int>& values);
};

class FakeAiHost : public QWidget, public AiHost {
    Q_OBJECT
public:
    static AiRegisterMap analog_keys();

    explicit FakeAiHost(int channels = 4, QWidget* parent = nullptr);
    ~FakeAiHost() override;

    // Builds a fresh worker pair on `client`, marks the host connected, sends the float choice
    // and asks for the stored copies (as a module panel does at attach).
    void attach(ModbusClientPtr client, int unit_id = 1);
    void detach();
    // One poll request, while connected and none is outstanding; each poll reads either the
    // status bits or the values, in turn, starting with the bits.
    bool poll();

    // AiHost
    analog_input_panel& ai_feature() override { return ai; }
    QWidget* ai_host_widget() override { return this; }
    AiRegisterMap ai_register_map() const override { return keys; }
    bool ai_connected() const override { return connected; }
    bool ai_comm_down() const override { return comm_down; }
    bool ai_has_worker() const override { return _pair.exists(); }
    void _set_online() override { ++online_calls; }
    std::optional<double> _cm_gain_calc_raw() const override { return gain_calc_raw; }
    bool has_request_alarm_delay_write_single() const override { return single_delay_write; }
    void request_alarm_delay_write_single(int index, int on, int off) override;
    DelayDialogSettings delay_dialog_settings() const override { return delay_settings; }

    FakeAiWorker* worker() const { return _pair.worker(); }

    bool connected = false;
    bool comm_down = false;
    AiRegisterMap keys = analog_keys();
    DelayDialogSettings delay_settings;
    std::optional<double> gain_calc_raw;
    bool single_delay_write = false;
    int online_calls = 0;
    QStringList comm_errors;
    QList<QPair<bool, QString>> write_results;
    QList<QLabel*> channel_labels;
    QList<QLabel*> value_labels;
    QList<QLabel*> sensor_labels;
    QList<QLabel*> alarm_labels;

    analog_input_panel ai;

signals:
    void _sig_poll();
    void _sig_write_alarm_delay_single(int index, int on, int off);

private:
    void _on_write_done(bool ok, const QString& text);

    WorkerPair<FakeAiWorker> _pair;
    int channels_;
};

// The texts of every label under `root`.
QStringList label_texts(const QWidget* root);

// A fake device on a free port, the program's counting client on a link to it, and a
// FakeAiHost attached through that client.
// Message boxes are recorded instead of shown while the rig lives.
struct AiRig {
    explicit AiRig(int channels = 4);
    ~AiRig();
    AiRig(const AiRig&) = delete;
    AiRig& operator=(const AiRig&) = delete;

    // Requests the device logged with one of the write function codes (5, 6, 15, 16).
    int write_requests() const;
    // Reads of the latched alarm bits.
    int latched_reads() const { return device.count_requests(2, 640); }
    // The work barrier on the host's worker: every request sent so far was made and its result
    // delivered.
    bool settle();

    FakeDevice device;
    ModbusClientPtr client;
    FakeAiHost host;
    QList<MessageBoxService::Record> boxes;
};
