#pragma once
// A small digital-input panel on the panel bases, with the digital-input modules' worker, for
// driving the bases, the worker pair and the digital-input feature against a fake device. It uses
// the standard register map of the digital-input modules (X1 and X2 multi-function).

#include "panels/common/features/panel_cm_multifuction_di.h"
#include "panels/common/features/panel_cm_multifuction_di_worker.h"
#include "panels/common/framework/panel_common.h"
#include "panels/common/framework/worker_pair.h"

#include <QList>
#include <QStringList>
#include <optional>

class QLabel;
class QTimer;

class FakeDiHost : public DigitalPanelBase, public StatusPanelDiHost, public DiFeatureKeys {
    Q_OBJECT
public:
    explicit FakeDiHost(QWidget* parent = nullptr);

    // A test makes the host incomplete or changes its map through these, before attaching.
    DiRegisterMap registers = DiRegisterMap::of<FakeDiHost>();
    std::optional<int> input_count = 8;
    std::optional<int> latch_count = 8;

    digital_input_panel* di = nullptr;
    QTimer* timer = nullptr;
    QTimer* _detail_timer = nullptr;
    WorkerPair<DiModbusWorker> _pair;
    QLabel* title = nullptr;
    QLabel* status = nullptr;
    QList<QLabel*> pills;
    DiDetailLabels x1_labels;
    DiDetailLabels x2_labels;

    // What reached the panel.
    int polls_painted = 0;
    QStringList write_results;

    QTimer* main_poll_timer() const override { return timer; }
    QTimer* detail_timer() const override { return _detail_timer; }

    const DiRegisterMap& di_register_map() const override { return registers; }
    std::optional<int> di_length() const override { return input_count; }
    std::optional<int> latch_channel_count() const override { return latch_count; }
    ModbusWorker* di_worker() const override { return _pair.worker(); }

signals:
    void _sig_poll();

protected:
    PanelProtocol protocol() const override { return {}; }
    WorkerPairCore& worker_pair() override { return _pair; }
    const WorkerPairCore& worker_pair() const override { return _pair; }
    void start_worker() override;
    void configure_worker() override;
    void on_attached() override;
    void on_detached() override;
    void on_refreshed() override { _request_poll(); }
    void on_comm_down() override;
    void _request_poll() override;

private:
    void _apply_di_status(const QVector<bool>& bits);
    void _on_write_done(bool ok, const QString& text);
};
