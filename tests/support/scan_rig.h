#pragma once
// A device of one module kind and a main window with the program's own panels: connect, scan,
// and the panel of the module that answered is shown, as a user meets it.

#include "app/Perlix.h"
#include "tests/mainwindow/mainwindow_fixture.h"

#include <QStackedWidget>
#include <memory>

struct ScanRig {
    explicit ScanRig(int uid) : device(FakeDevice::Kind::tcp, 1), window(std::make_unique<MainWindow>()) {
        device.preset_module(uid);
        boxes.start();
    }
    ~ScanRig() { wait_for_jobs(*window); }
    ScanRig(const ScanRig&) = delete;
    ScanRig& operator=(const ScanRig&) = delete;

    // The link's time-out is one a starved device stays inside: a scan that misses the
    // identification block finds no module.
    bool connect_and_scan(int timeout_ms = 1000) {
        if (!connect_window(*window, prefs_for(device, timeout_ms)))
            return false;
        window->scan_modules();
        return true;
    }
    // The shown page as a panel of type P; nullptr when it is something else.
    template <class P = ModulePanel>
    P* shown() const {
        return dynamic_cast<P*>(window->stack->currentWidget());
    }

    FakeDevice device;
    BoxRecorder boxes;
    std::unique_ptr<MainWindow> window;
};
