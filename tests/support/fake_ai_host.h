#pragma once
// A small analog-input panel for tests: a widget that hosts the analog-input feature, with a
// worker on its own thread that reads and writes the feature's registers over a real client.
// The register map is that of the analog modules (offsets 600.., gains 620.., alarms 660..720,
// delays 400/450, latched alarms 640, counters 600, counter-reset coils 600).

#include "panels/common/message_boxes.h"
#include "panels/common/panel_cm_multifuction_ai.h"
#include "panels/common/worker_pair.h"
#include "tests/support/fake_device.h"

#include <QLabel>
#include <QList>
#include <QPair>
#include <QString>
#include <QWidget>

class FakeAiWorker : public ModbusWorker {
    Q_OBJECT
public:
    explicit FakeAiWorker(int channels) : n_(channels) {}

public slots:
    // Answers pong(): every request sent before it has run and its result is on its way.
    void ping() { emit pong(); }
    void set_float_mode(bool use_float) { use_float_ = use_float; }
    // One request each: the values (raw or float), then the sensor-open and alarm bits.
    void poll();
    void read_holdings();
    void write_holdings(const QList<int>& offsets);
    void read_gains();
    void write_gains(const QList<double>& gains);
    void read_alarm_config();
    void write_alarm_config(const QList<AiAlarmConfig>& configs);
    void read_alarm_delay();
    void write_alarm_delay(const QList<OnOffDelay>& delays);
    void write_alarm_delay_single(int index, int on, int off);
    void read_ai_alarm_latched_status();
    void read_ai_alarm_counters();
    void reset_ai_alarm_counter(int index);

signals:
    void analog_ready(const QList<double>& values);
    void sensor_ready(const QList<bool>& bits);
    void ai_alarm_ready(const QList<bool>& bits);
    void holding_ready(const QList<int>& offsets);
    void gain_ready(const QList<double>& gains);
    void alarm_ready(const QList<AiAlarmConfig>& configs);
    void alarm_delay_ready(const QList<OnOffDelay>& delays);
    void ai_alarm_latched_ready(const QList<bool>& bits);
    void ai_alarm_counter_ready(const QList<int>& counters);
    void write_done(bool ok, const QString& text);
    void comm_error(const QString& text);
    void pong();

private:
    // A read of `count` registers or bits; null after comm_error(failure_text).
    std::optional<QVector<quint16>> read_registers(bool holding, int address, int count, const QString& failure_text);
    std::optional<QVector<bool>> read_bits(int address, int count, const QString& failure_text);
    // Writes a block of holding registers; false after write_done(false, ...).
    bool write_block(int address, const QVector<int>& values);

    const int n_;
    bool use_float_ = false;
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
    // One poll request, while connected and none is outstanding.
    bool poll();
    // Queues the worker's ping behind every request sent so far.
    void ping() { emit _sig_ping(); }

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
    void _sig_ping();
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
    // The worker runs its requests in order and its results arrive in order: once the answer to
    // a ping sent now is in, every request sent before it was made and its result delivered.
    // False when it did not come within 2 s.
    bool settle();

    FakeDevice device;
    ModbusClientPtr client;
    FakeAiHost host;
    QList<MessageBoxService::Record> boxes;
};
