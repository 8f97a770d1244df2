#pragma once
// The Modbus operations every panel worker shares. They run on the worker's thread, under the
// worker's request lock, which the caller holds.

#include "platform/modbus_client.h"

#include <QList>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

// The coil pulse every reset uses: coil ON, 50 ms, coil OFF. Answers the reply of the ON write;
// the OFF write is made only when the ON write succeeded and its outcome is ignored.
ModbusReply pulse_coil(ModbusClient& client, int address, int device_id);

// Why a read of `wanted` entries (`got` arrived) is no good: "<raised_prefix><client's error>"
// when the call failed outright, `failed_text` for an error or a short answer; nothing when it is
// good.
std::optional<QString> read_failure_text(const ModbusReply& reply, qsizetype got, qsizetype wanted,
                                         const QString& failed_text, const QString& raised_prefix);

// The words of a counter-reset pulse's outcome.
struct ResetPulseTexts {
    QString done;
    QString failed;  // "%1" is the coil's number
    QString raised_prefix;
};
struct WriteOutcome {
    bool ok = false;
    QString text;
};
// The pulse on `coil` with `lock` held for the whole of it, the pause included: the ON write's
// outcome in the given words.
WriteOutcome reset_pulse(ModbusClient& client, std::mutex& lock, int coil, int device_id, const ResetPulseTexts& texts);

// How a register write is retried: its attempts and pauses, and the words of an attempt that got
// no usable answer ("<attempt_text> (attempt N)").
struct RetriedWriteRule {
    QString attempt_text = QStringLiteral("Device timeout");
    int attempts = 3;
    // After every failed attempt, the last one included.
    std::chrono::milliseconds failed_attempt_pause{150};
    // Asked before every attempt after the first (a worker passes its stop flag): once true, no
    // further attempt goes out and the write fails with the reason it has.
    std::function<bool()> stopped;
};

// The pause a write sequence makes after each register written (after both words of a float).
inline constexpr std::chrono::milliseconds REGISTER_WRITTEN_PAUSE{100};

struct RetriedWriteResult {
    bool ok = false;
    // Why the register failed: "Exception: <text>" of the last attempt the client call failed
    // outright, else "<attempt_text> (attempt N)" of the first attempt without a usable answer.
    QString reason;
};

// Writes one holding register (the value reduced to 16 bits), retrying by `rule`.
RetriedWriteResult write_register_retried(ModbusClient& client, int address, int value, int device_id,
                                          const RetriedWriteRule& rule = {});
// "Write failed at <register number>: <reason>".
QString write_failed_text(int address, const QString& reason);
// The registers of one group (a channel's value, both words of a float) one by one, each retried
// by `rule`, then the pause after a register written. Nothing more is sent once rule.stopped
// answers true. The failure text of the first register that failed; the ones before it stay
// written.
std::optional<QString> write_group_retried(ModbusClient& client, int device_id, const QList<std::pair<int, int>>& writes,
                                           const RetriedWriteRule& rule,
                                           std::chrono::milliseconds pause_after = REGISTER_WRITTEN_PAUSE);

// The end of a run of failed reads: a good read after failures is a recovery once `needed` good
// reads came in a row with no failure between them. Counted on the worker thread; reset() may
// come from the UI thread.
class ReadRecovery {
public:
    explicit ReadRecovery(int needed) : _needed(needed) {}
    void reset();
    void failure() { ++_errors; }
    // A good read; true when it ends a run of failures (the worker then sends comm_recovered).
    bool success();
    int errors() const { return _errors.load(); }

private:
    const int _needed;
    std::atomic_int _errors{0};
    std::atomic_int _streak{0};
    std::atomic_int _streak_errors{0};  // the error count at which the streak began
};

// The words of a single write that the device must take (a mode, a relay): a refusal is also a
// loss of the link.
struct ReportedWriteTexts {
    QString done;
    QString failed_comm;  // an error answer, to comm_error
    QString failed_done;  // an error answer, to write_done
    QString raised_prefix;
};
// One write under `lock`, answered by write_done; a failure goes to comm_error first. Without a
// client (none, or stopped): "Worker busy / no client.", unsent. W has the signals write_done and
// comm_error.
template <class W, class Send>
void serve_reported_write(W& worker, std::mutex& lock, const ModbusClientPtr& client, int device_id, Send&& send,
                          const ReportedWriteTexts& texts) {
    if (!client) {
        emit worker.write_done(false, QStringLiteral("Worker busy / no client."));
        return;
    }
    ModbusReply reply;
    {
        const std::lock_guard<std::mutex> guard(lock);
        reply = send(*client, device_id);
    }
    if (!reply.isError()) {
        emit worker.write_done(true, texts.done);
        return;
    }
    const QString comm = reply.raised() ? texts.raised_prefix + reply.error : texts.failed_comm;
    const QString done = reply.raised() ? texts.raised_prefix + reply.error : texts.failed_done;
    emit worker.comm_error(comm);
    emit worker.write_done(false, done);
}

// The reported writes of a module with multi-function inputs and relays; Keys gives DI_MODE_ADDR,
// DI_PPR_ADDR, DI_PPR_MIN, DI_PPR_MAX and DO_CONTROL_ADDR.
template <class Keys, class W>
void serve_di_mode_write(W& worker, std::mutex& lock, const ModbusClientPtr& client, int device_id, int offset,
                         int value) {
    const QString failed = QStringLiteral("Write input mode failed.");
    serve_reported_write(
        worker, lock, client, device_id,
        [&](ModbusClient& c, int unit) { return c.write_register(Keys::DI_MODE_ADDR + offset, value, unit); },
        {QStringLiteral("Input mode updated."), failed, failed, QStringLiteral("Write input mode exception: ")});
}
// A value outside DI_PPR_MIN..DI_PPR_MAX is refused unsent.
template <class Keys, class W>
void serve_di_ppr_write(W& worker, std::mutex& lock, const ModbusClientPtr& client, int device_id, int offset,
                        int value) {
    if (client && (value < Keys::DI_PPR_MIN || value > Keys::DI_PPR_MAX)) {
        emit worker.write_done(false, QStringLiteral("DI PPR must be %1..%2.").arg(Keys::DI_PPR_MIN).arg(Keys::DI_PPR_MAX));
        return;
    }
    const QString failed = QStringLiteral("Write DI PPR failed.");
    serve_reported_write(
        worker, lock, client, device_id,
        [&](ModbusClient& c, int unit) { return c.write_register(Keys::DI_PPR_ADDR + offset, value, unit); },
        {QStringLiteral("DI PPR updated."), failed, failed, QStringLiteral("Write DI PPR exception: ")});
}
template <class Keys, class W>
void serve_relay_write(W& worker, std::mutex& lock, const ModbusClientPtr& client, int device_id, int index,
                       bool state) {
    serve_reported_write(
        worker, lock, client, device_id,
        [&](ModbusClient& c, int unit) { return c.write_coil(Keys::DO_CONTROL_ADDR + index, state, unit); },
        {QStringLiteral("Relay updated."), QStringLiteral("Write relay failed (timeout / no response)."),
         QStringLiteral("Relay write failed."), QStringLiteral("Relay write exception: ")});
}
// All `relays` relays in one request.
template <class Keys, class W>
void serve_all_relays_write(W& worker, std::mutex& lock, const ModbusClientPtr& client, int device_id, int relays,
                            bool state) {
    const QString failed = QStringLiteral("Write all relays failed.");
    serve_reported_write(
        worker, lock, client, device_id,
        [&](ModbusClient& c, int unit) { return c.write_coils(Keys::DO_CONTROL_ADDR, QVector<bool>(relays, state), unit); },
        {QStringLiteral("All relays updated."), failed, failed, QStringLiteral("Write all relays exception: ")});
}
