#pragma once
// The one type through which the main window reaches a module panel.

#include "platform/modbus_client.h"

#include <QString>
#include <QThread>
#include <QTimer>
#include <QWidget>

class ModulePanel : public QWidget {
    Q_OBJECT
public:
    explicit ModulePanel(QWidget* parent = nullptr) : QWidget(parent) {}
    ~ModulePanel() override = default;

    // May be called again on an attached panel; the panel then starts over cleanly.
    virtual void attach_client(ModbusClientPtr client, int unit_id, const QString& mode, int poll_ms) = 0;
    virtual void detach_client() = 0;
    // True when polling restarted; false sends the caller back to attach_client.
    virtual bool refresh(ModbusClientPtr client, int unit_id, const QString& mode, int poll_ms) = 0;

    // Optional members: true when the panel has the member and it ran.
    virtual bool stop_polling() { return false; }
    virtual bool pause_polling() { return false; }
    virtual bool start_polling() { return false; }
    virtual bool resume_polling() { return false; }

    // The poll timer (timer / poll_timer / _timer) and the detail timer, where the panel has them.
    virtual QTimer* main_poll_timer() const { return nullptr; }
    virtual QTimer* detail_timer() const { return nullptr; }
    virtual bool comm_down() const { return false; }
    // The thread the panel's worker runs on, while it has one: what is queued to it runs there in
    // order, so a caller can wait until the panel's work has reached the device.
    virtual QThread* worker_thread() const { return nullptr; }
    // True when an attach sends nothing and the first poll waits for the poll timer's first tick.
    virtual bool first_poll_at_first_tick() const { return false; }

    // Stops the panel's worker and thread within wait_ms by the worker rules; the pair is dropped.
    virtual void shutdown_worker_fast(int wait_ms) = 0;
    // Client none and connected false while a Retry runs with the panel shown.
    virtual void clear_client_for_retry() {}

    // Whether the panel declares the signal; the main window connects only those it has.
    virtual bool has_comm_ok_signal() const { return true; }
    virtual bool has_io_updated_signal() const { return true; }

    QString module_key() const { return _module_key; }
    void set_module_key(const QString& key) { _module_key = key; }

signals:
    void comm_lost(const QString& text);
    void comm_ok();
    void io_updated();

protected:
    QString _module_key;
};
