#pragma once
// A small digital-input panel on the panel bases, with the digital-input modules' worker, for
// driving the bases, the worker pair and the digital-input feature against a fake device. It uses
// the standard register map of the digital-input modules (X1 and X2 multi-function).

#include "panels/common/panel_cm_multifuction_di.h"
#include "panels/common/panel_cm_multifuction_di_worker.h"
#include "panels/common/panel_common.h"
#include "panels/common/worker_pair.h"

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

    void attach_client(ModbusClientPtr new_client, int new_unit_id, const QString& new_mode, int poll_ms) override;
    void detach_client() override;
    void shutdown_worker_fast(int wait_ms) override { _pair.shutdown(wait_ms); }
    QTimer* main_poll_timer() const override { return timer; }
    QTimer* detail_timer() const override { return _detail_timer; }

    const DiRegisterMap& di_register_map() const override { return registers; }
    std::optional<int> di_length() const override { return input_count; }
    std::optional<int> latch_channel_count() const override { return latch_count; }
    ModbusWorker* di_worker() const override { return _pair.worker(); }

signals:
    void _sig_poll();

protected:
    void _request_poll() override;
    bool _refresh_worker() override;

private:
    void _ensure_worker();
    void _apply_di_status(const QVector<bool>& bits);
    void _on_comm_error(const QString& text);
    void _on_write_done(bool ok, const QString& text);
};
