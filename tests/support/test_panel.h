#pragma once
// A small module panel for tests of the main window. It polls one input register on the
// UI thread through the client it was given and behaves like a module panel towards the
// main window: it enters its comm-down state before it reports a loss, reports recovery
// with comm_ok and io_updated, and records what the main window asked of it.

#include "panels/common/framework/module_panel.h"

#include <QString>
#include <QTimer>

class TestPanel : public ModulePanel {
    Q_OBJECT
public:
    static constexpr int POLL_ADDR = 0;

    explicit TestPanel(QWidget* parent = nullptr);

    void attach_client(ModbusClientPtr client, int unit_id, const QString& mode, int poll_ms) override;
    void detach_client() override;
    bool refresh(ModbusClientPtr client, int unit_id, const QString& mode, int poll_ms) override;
    QTimer* main_poll_timer() const override { return timer; }
    bool comm_down() const override { return _comm_down; }
    void shutdown_worker_fast(int wait_ms) override;
    void clear_client_for_retry() override;

    // One read of POLL_ADDR; a failed one makes the panel comm-down and reports it.
    void poll_once();

    ModbusClientPtr client;
    bool connected = false;
    bool _comm_down = false;
    int unit_id = 0;
    QString mode;
    int poll_ms = 0;
    QTimer* timer = nullptr;

    // Knobs: attach_client throws this text when it is not empty; refresh answers false
    // when refresh_restarts is false.
    QString attach_failure;
    bool refresh_restarts = true;

    int attach_count = 0;
    int detach_count = 0;
    int refresh_count = 0;
    int shutdown_count = 0;
    int poll_count = 0;

private:
    void bind(ModbusClientPtr c, int unit, const QString& m, int period_ms);
};
