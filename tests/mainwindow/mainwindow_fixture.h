#pragma once
// What the main-window tests share: a window whose every module row is a TestPanel, a
// log of the message boxes it would have shown, connection settings aimed at a fake
// device, and waits for the link and for background jobs.

#include "app/Perlix.h"
#include "app/connection_modes.h"
#include "tests/support/fake_device.h"
#include "tests/support/recorders.h"
#include "tests/support/silent_device.h"
#include "tests/support/test_panel.h"
#include "tests/support/wait_limit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

// The titles of the boxes recorded so far.
inline QStringList box_titles(const BoxRecorder& recorder) {
    QStringList titles;
    for (const auto& box : recorder.boxes)
        titles.append(box.title);
    return titles;
}
inline QString last_box_text(const BoxRecorder& recorder) {
    return recorder.boxes.isEmpty() ? QString() : recorder.boxes.last().text;
}

inline FakeDevice::Kind device_kind_for(const QString& mode) {
    if (mode == MODE_RTU_SERIAL)
        return FakeDevice::Kind::rtu_serial;
    return mode == MODE_SOCKET_TELNET ? FakeDevice::Kind::rtu_over_tcp : FakeDevice::Kind::tcp;
}

// Settings that reach `device`, with a quick poll and a link that waits for an answer as long as
// the tests do.
inline ConnectionPrefs prefs_for(const FakeDevice& device, int timeout_ms = ANSWERING_LINK_MS) {
    ConnectionPrefs prefs;
    switch (device.kind()) {
    case FakeDevice::Kind::tcp: prefs.mode = MODE_MODBUS_TCP; break;
    case FakeDevice::Kind::rtu_over_tcp: prefs.mode = MODE_SOCKET_TELNET; break;
    case FakeDevice::Kind::rtu_serial: prefs.mode = MODE_RTU_SERIAL; break;
    }
    prefs.device_id = device.unit_id();
    prefs.com_port = device.serial_port();
    prefs.baud = device.serial_baud();
    prefs.ip = device.host();
    prefs.tcp_port = device.port() > 0 ? device.port() : 23;
    prefs.panel_refresh = 30;
    prefs.timeout = timeout_ms;
    prefs.request_gap_ms = 0;
    return prefs;
}

// Time for the window's Retry that moves only when the test moves it: a wait of seconds costs
// no time, and what would come due meanwhile comes due at once when the test says so.
class ManualRetryClock {
public:
    RetryClock clock() const {
        return {[waits = waits_, now = now_](int ms, QObject* context, std::function<void()> fn) {
            waits->push_back({*now + ms, QPointer<QObject>(context), std::move(fn)});
        }};
    }
    // Moves time on by ms, running each wait that comes due on the way in the order of its end,
    // those that the waits start themselves included.
    void advance(int ms) const {
        const qint64 end = *now_ + ms;
        for (;;) {
            const auto next = std::min_element(waits_->begin(), waits_->end(),
                                               [](const Wait& a, const Wait& b) { return a.due < b.due; });
            if (next == waits_->end() || next->due > end)
                break;
            const Wait wait = *next;
            waits_->erase(next);
            *now_ = wait.due;
            if (wait.context)
                wait.fn();
        }
        *now_ = end;
    }

private:
    struct Wait {
        qint64 due;
        QPointer<QObject> context;
        std::function<void()> fn;
    };
    std::shared_ptr<qint64> now_ = std::make_shared<qint64>(0);
    std::shared_ptr<std::vector<Wait>> waits_ = std::make_shared<std::vector<Wait>>();
};

// A main window whose module rows all make TestPanels; `link_clock` as MainWindow's.
inline std::unique_ptr<MainWindow> make_window(PacingClock link_clock = PacingClock::steady()) {
    auto window = std::make_unique<MainWindow>(std::move(link_clock));
    window->_make_panel = [](const ModuleRow&, QWidget* parent) -> ModulePanel* { return new TestPanel(parent); };
    return window;
}

// A Retry's own time with the device silent: its 200 ms delay, its second with the link closed,
// then up to three pings of the silent link's time-out with 200 ms between them.
constexpr int RETRY_RUN_MS = 200 + 1000 + 3 * SILENT_LINK_MS + 2 * 200;

// Waits until no connect attempt or Retry of the window is still running, then lets their
// results arrive: for the longest the job runs at its settings (`job_ms`) and the ordinary limit.
inline bool wait_for_jobs(MainWindow& window, int job_ms = RETRY_RUN_MS) {
    const bool done = QTest::qWaitFor([&] { return window.background_jobs_running() == 0; }, job_ms + ORDINARY_WAIT_MS);
    QCoreApplication::processEvents();
    return done;
}

// Quick-connects with `prefs` and waits for the outcome; true when the link is open.
inline bool connect_window(MainWindow& window, const ConnectionPrefs& prefs) {
    window._last_conn_prefs = prefs;
    window._quick_connect_with_followup({}, {});
    return QTest::qWaitFor([&] { return !window._connect_busy; }) && window.connected;
}

// Opens the panel of `key` by the combo box, as the user would.
inline TestPanel* open_panel(MainWindow& window, const QString& key) {
    window.module_select_combo->setCurrentIndex(window.module_select_combo->findData(key));
    return qobject_cast<TestPanel*>(window.panels.value(key));
}

// A fake device, a window on it and the boxes the window would show. Waits for the
// window's background jobs before it goes.
struct Rig {
    explicit Rig(FakeDevice::Kind kind = FakeDevice::Kind::tcp, PacingClock link_clock = PacingClock::steady())
        : device(kind), window(make_window(std::move(link_clock))) {
        boxes.start();
    }
    ~Rig() { wait_for_jobs(*window); }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Connects with settings aimed at the device; false when the device or the link is not up.
    bool connect(int timeout_ms = ANSWERING_LINK_MS, bool keep_connected = false) {
        if (!device.is_running())
            return false;
        ConnectionPrefs prefs = prefs_for(device, timeout_ms);
        prefs.keep_panel_connected = keep_connected;
        return connect_window(*window, prefs);
    }
    TestPanel* open(const QString& key) { return open_panel(*window, key); }
    // The device falls silent, and the window's link times out after `timeout_ms`; answering
    // again, the link waits for answers as long as the tests do.
    void silence(int timeout_ms = SILENT_LINK_MS) { go_silent(device, *window->client, timeout_ms); }
    void answer_again() { ::answer_again(device, *window->client); }
    QString banner() const { return window->_comm_status_label->text(); }

    FakeDevice device;
    BoxRecorder boxes;
    std::unique_ptr<MainWindow> window;
};
