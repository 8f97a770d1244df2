#pragma once
// The Modbus operations every panel worker shares. They run on the worker's thread, under the
// worker's request lock, which the caller holds.

#include "platform/modbus_client.h"

#include <QString>
#include <chrono>
#include <functional>

// The coil pulse every reset uses: coil ON, 50 ms, coil OFF. Answers the reply of the ON write;
// the OFF write is made only when the ON write succeeded and its outcome is ignored.
ModbusReply pulse_coil(ModbusClient& client, int address, int device_id);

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
