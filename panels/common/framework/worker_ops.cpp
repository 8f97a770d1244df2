/*
 * Sends pulses and register writes to a Modbus device, words their failures, and tells when reads
 * have recovered. write_group_retried() passes its registers in order to write_register_retried()
 * and stops at the first that fails. reset_pulse() takes the lock it is given, while the other
 * writes take none.
 */
#include "panels/common/framework/worker_ops.h"

#include "panels/common/framework/panel_keys.h"

#include <thread>

ModbusReply pulse_coil(ModbusClient& client, int address, int device_id) {
    ModbusReply on = client.write_coil(address, true, device_id);
    if (on.isError())
        return on;
    // The thread sleeps here with any lock its caller holds, so other requests on that lock wait
    // too.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.write_coil(address, false, device_id);
    return on;
}

std::optional<QString> read_failure_text(const ModbusReply& reply, qsizetype got, qsizetype wanted,
                                         const QString& failed_text, const QString& raised_prefix) {
    // Asked first: a failed call that brought no entries would otherwise count as a short answer
    // and lose its error text.
    if (reply.raised())
        return raised_prefix + reply.error;
    // A short answer is as good as none.
    if (reply.isError() || got < wanted)
        return failed_text;
    return std::nullopt;
}

WriteOutcome reset_pulse(ModbusClient& client, std::mutex& lock, int coil, int device_id, const ResetPulseTexts& texts) {
    ModbusReply on;
    {
        // The mutex is not recursive, so the caller must not hold it already.
        const std::lock_guard<std::mutex> guard(lock);
        on = pulse_coil(client, coil, device_id);
    }
    if (!on.isError())
        return {true, texts.done};
    if (on.raised())
        return {false, texts.raised_prefix + on.error};
    return {false, texts.failed.arg(coil_number(coil))};
}

RetriedWriteResult write_register_retried(ModbusClient& client, int address, int value, int device_id,
                                          const RetriedWriteRule& rule) {
    RetriedWriteResult result;
    // With the default rule, three timeouts give "Device timeout (attempt 1)" after 450 ms of
    // pauses; if the second attempt raised instead, its "Exception: " text stays.
    for (int attempt = 1; attempt <= rule.attempts; ++attempt) {
        if (attempt > 1 && rule.stopped && rule.stopped())
            break;
        const ModbusReply reply = client.write_register(address, s16_to_u16(value), device_id);
        if (!reply.isError()) {
            result.ok = true;
            result.reason.clear();
            return result;
        }
        // A failure of the call itself replaces any earlier reason; a missing or error answer
        // keeps the first one.
        if (reply.raised())
            result.reason = QStringLiteral("Exception: ") + reply.error;
        else if (result.reason.isEmpty())
            result.reason = QStringLiteral("%1 (attempt %2)").arg(rule.attempt_text).arg(attempt);
        std::this_thread::sleep_for(rule.failed_attempt_pause);
    }
    return result;
}

QString write_failed_text(int address, const QString& reason) {
    return QStringLiteral("Write failed at %1: %2").arg(QString::number(holding_register_number(address)), reason);
}

std::optional<QString> write_group_retried(ModbusClient& client, int device_id, const QList<std::pair<int, int>>& writes,
                                           const RetriedWriteRule& rule, std::chrono::milliseconds pause_after) {
    // The stop is asked here because write_register_retried() does not ask it before a first
    // attempt.
    for (const auto& [address, value] : writes) {
        // A stopped worker sends no further register of its sequence.
        const RetriedWriteResult result = rule.stopped && rule.stopped()
                                              ? RetriedWriteResult{false, QStringLiteral("Stopped")}
                                              : write_register_retried(client, address, value, device_id, rule);
        if (!result.ok)
            return write_failed_text(address, result.reason);
    }
    std::this_thread::sleep_for(pause_after);
    return std::nullopt;
}

void ReadRecovery::reset() {
    _errors.store(0);
    _streak.store(0);
    _streak_errors.store(0);
}

// With 3 needed, a failure and three good reads answer false, false, true. A failure after the
// second good read raises the error count from 1 to 2, which no longer matches the streak's, so
// counting restarts at 1.
bool ReadRecovery::success() {
    // The exchange reads and clears the count in one step, so a failure counted meanwhile is not
    // lost.
    if (_needed <= 1)
        return _errors.exchange(0) > 0;
    const int errors = _errors.load();
    if (errors <= 0) {
        _streak.store(0);
        _streak_errors.store(0);
        return false;
    }
    if (_streak_errors.load() != errors) {
        // A failure came since the last good read: the streak starts again.
        _streak.store(0);
        _streak_errors.store(errors);
    }
    if (++_streak < _needed)
        return false;
    reset();
    return true;
}
