/*
 * Carries out the Modbus writes that panel workers share, a coil pulse and a retried register
 * write that explains its failure in words, blocking the calling thread for the requests and the
 * pauses alike.
 */
#include "panels/common/worker_ops.h"

#include "panels/common/panel_keys.h"

#include <thread>

ModbusReply pulse_coil(ModbusClient& client, int address, int device_id) {
    ModbusReply on = client.write_coil(address, true, device_id);
    if (on.isError())
        return on;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.write_coil(address, false, device_id);
    return on;
}

RetriedWriteResult write_register_retried(ModbusClient& client, int address, int value, int device_id,
                                          const RetriedWriteRule& rule) {
    RetriedWriteResult result;
    // With the default rule, three failed attempts spend 450 ms in pauses alone. With attempts at
    // 0 nothing is sent, and the result is a failure with an empty reason.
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
    // Both texts go in through one arg() call, so a % marker inside the reason stays as it is.
    return QStringLiteral("Write failed at %1: %2").arg(QString::number(holding_register_number(address)), reason);
}
