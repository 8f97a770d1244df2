/*
 * Attaching and restarting both go through bind, which stores the link and starts the timer; each
 * timeout runs poll_once, which turns the reply into signals. The attach and refresh counters rise
 * before anything can fail, so refused calls count too.
 */
#include "tests/support/test_panel.h"

#include <stdexcept>

TestPanel::TestPanel(QWidget* parent) : ModulePanel(parent), timer(new QTimer(this)) {
    connect(timer, &QTimer::timeout, this, &TestPanel::poll_once);
}

void TestPanel::attach_client(ModbusClientPtr c, int unit, const QString& m, int period_ms) {
    ++attach_count;
    if (!attach_failure.isEmpty())
        throw std::runtime_error(attach_failure.toStdString());
    bind(std::move(c), unit, m, period_ms);
    emit comm_ok();
}

void TestPanel::detach_client() {
    ++detach_count;
    timer->stop();
    client.reset();
    connected = false;
    _comm_down = false;
}

bool TestPanel::refresh(ModbusClientPtr c, int unit, const QString& m, int period_ms) {
    ++refresh_count;
    if (!refresh_restarts || !c)
        return false;
    bind(std::move(c), unit, m, period_ms);
    return true;
}

void TestPanel::shutdown_worker_fast(int) {
    ++shutdown_count;
    timer->stop();
}

// The timer and the comm-down state stay as they are; poll_once returns early until a client is
// bound again.
void TestPanel::clear_client_for_retry() {
    client.reset();
    connected = false;
}

void TestPanel::poll_once() {
    if (!client || !connected)
        return;
    ++poll_count;
    const ModbusReply reply = client->read_input_registers(POLL_ADDR, 1, unit_id);
    if (reply.isError()) {
        const bool first = !_comm_down;
        // Set before comm_lost goes out, so a slot that asks comm_down() gets true. Only the first
        // failure stops the timer.
        _comm_down = true;
        if (first)
            timer->stop();
        emit comm_lost(reply.error);
        return;
    }
    if (_comm_down) {
        _comm_down = false;
        emit comm_ok();
    }
    emit io_updated();
}

void TestPanel::bind(ModbusClientPtr c, int unit, const QString& m, int period_ms) {
    client = std::move(c);
    unit_id = unit;
    mode = m;
    connected = true;
    _comm_down = false;
    poll_ms = period_ms;
    // A period of 0 would fire on every pass of the event loop: it runs as 10 ms, while poll_ms
    // keeps the 0.
    timer->start(qMax(period_ms, 10));
}
