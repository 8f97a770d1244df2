#pragma once
// A device made silent for a test that waits out the link's time-out, and made to answer again.
// The link's time-out is short only while the device is silent: a starved machine can keep an
// answer from the device's thread for far longer than a short time-out, and a test that waits for
// an answer must not meet a time-out instead.

#include "platform/modbus_client.h"
#include "tests/support/fake_device.h"
#include "tests/support/wait_limit.h"

// While the device answers: no answer a test waits for times out before the test's own wait ends.
constexpr int ANSWERING_LINK_MS = ORDINARY_WAIT_MS;
// While the device is silent: each time-out the test waits out costs it this.
constexpr int SILENT_LINK_MS = 200;
// How long a test waits for the first time-out once the device fell silent while a worker
// thread polls it: a request already on its way then waits out the time-out it was sent with.
constexpr int FIRST_SILENCE_MS = ANSWERING_LINK_MS + ORDINARY_WAIT_MS;

// A time-out applies from the link's next request on, so the link changes first.
inline void go_silent(FakeDevice& device, ModbusClient& link, int timeout_ms = SILENT_LINK_MS) {
    link.set_timeout(timeout_ms / 1000.0);
    device.set_silent(true);
}

inline void answer_again(FakeDevice& device, ModbusClient& link) {
    link.set_timeout(ANSWERING_LINK_MS / 1000.0);
    device.set_silent(false);
}
