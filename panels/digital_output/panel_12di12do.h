#pragma once
// The 12DI + 12DO module: 12 inputs (X1, X2, X5 and X6 multi-function) and 12 outputs read in
// alternation, latched inputs with their counters, and the outputs' on/off delays.

#include "panels/common/screen_pieces/input_indicators.h"
#include "panels/common/di_module_base/di_module_panel.h"
#include "panels/digital_output/do_common.h"

#include <QList>

class QGroupBox;
class QLabel;
class QPushButton;

class Dido12ModbusWorker : public DiModbusWorker {
    Q_OBJECT
public:
    static constexpr int RELAY_ON_DELAY_ADDR = 400;
    static constexpr int RELAY_OFF_DELAY_ADDR = 450;
    static constexpr int OUTPUT_COUNT = 12;

    Dido12ModbusWorker();

public slots:
    // Inputs and coils in turn; a failure counts, the first good read after failures says so.
    void poll() override;
    void write_single(int index, bool state);
    void write_all(bool state);
    void read_relay_delay();
    void write_relay_delay(const QList<OnOffDelay>& configs);
    void write_single_relay_delay(int channel_index, int on_delay, int off_delay);

signals:
    void do_status_ready(const QVector<bool>& bits);
    void write_failed(int index, bool state);
    void relay_delay_ready(const QList<OnOffDelay>& configs);

private:
    DelayBlock delay_block() const { return {RELAY_ON_DELAY_ADDR, RELAY_OFF_DELAY_ADDR, OUTPUT_COUNT}; }
    ModbusClientPtr live_client() const;

    AlternatingPoll _phases;
    OnOffDelayOps _delays;
};

class Dido12Panel : public DiWorkerHolder<DiModulePanel, Dido12ModbusWorker> {
    Q_OBJECT
public:
    static constexpr int MODULE_UID = 5;
    static constexpr int INPUT_COUNT = 12;
    static constexpr int DO_CONTROL_ADDR = 0;
    static constexpr int RELAY_ON_DELAY_ADDR = Dido12ModbusWorker::RELAY_ON_DELAY_ADDR;
    static constexpr int RELAY_OFF_DELAY_ADDR = Dido12ModbusWorker::RELAY_OFF_DELAY_ADDR;
    static constexpr std::array<int, 4> DI_MODE_CHANNELS{1, 2, 5, 6};
    static constexpr std::array<int, 4> DI_MODE_OFFSETS{0, 1, 2, 3};

    explicit Dido12Panel(QWidget* parent = nullptr);

    InputIndicators input_indicators;
    const QList<QLabel*>& di_labels = input_indicators.labels();
    OutputButtons* outputs = nullptr;
    OutputDelayFeature* delays = nullptr;
    QPushButton* all_on_btn = nullptr;
    QPushButton* all_off_btn = nullptr;
    QPushButton* delay_cfg_btn = nullptr;

public slots:
    void _apply_do_status(const QVector<bool>& bits);

protected:
    void build_worker_pair() override;
    void on_attached() override;
    void on_detached() override;
    void on_refreshed() override;
    void paint_inputs(const QVector<bool>& bits) override;
    // Nothing is known while down or detached: the inputs grey, the outputs disabled.
    void paint_inputs_unknown() override;

private:
    void build_ui();
    QGroupBox* build_inputs();
    QGroupBox* build_outputs();
    QPushButton* build_delay_button();
    // The reads that attach and refresh make besides the poll and the detail poll.
    void request_feature_reads();
};
