#pragma once
// A clock for the counting client's pacing and the banner's timing that moves only when a test
// or a pause moves it; the test moves it while no other thread pauses.

#include "app/counting_modbus_client.h"

#include <atomic>
#include <memory>
#include <vector>

struct ManualClock {
    std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(100.0);
    // The pauses asked for, in seconds, in order.
    std::shared_ptr<std::vector<double>> sleeps = std::make_shared<std::vector<double>>();

    PacingClock clock() const {
        return {[now = now] { return now->load(); },
                [now = now, sleeps = sleeps](double s) {
                    sleeps->push_back(s);
                    *now += s;
                }};
    }
    void advance(double s) const { *now += s; }
};
