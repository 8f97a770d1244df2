// Time from starting the program to its main window being mapped, next to a bare Qt Widgets
// window (bare_window) started the same way.
//
//   start_time [starts of each (default 10)] [program [its arguments] (default perlix beside this)]
//
// `start_time 10 ./bare_window --looks ./Perlix.ico` prices the floor instead: a bare window that
// loads what our looks need (see bare_window.cpp) against the empty one.
//
// The two start in turn (program, bare, bare, program, ...: neither always goes first after
// the other), each with a configuration folder of its own made fresh for that start and the
// update check aimed at a closed loopback port. This process watches the X display for the
// first top-level window that is mapped after the start, then ends the process it started. It
// prints every start's times and the median of each, and their ratio. Run it on an X display
// without a window manager (an Xvfb will do).

#include "bench/bench_support.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <xcb/xcb.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

double now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
}

class MapWatch {
public:
    MapWatch() : connection_(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(connection_))
            return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_void_cookie_t cookie =
            xcb_change_window_attributes_checked(connection_, screen->root, XCB_CW_EVENT_MASK, &mask);
        if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
            std::free(error);
            return;
        }
        ok_ = true;
    }
    ~MapWatch() { xcb_disconnect(connection_); }
    bool ok() const { return ok_; }

    // Forgets what was mapped before.
    void drain() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_))
            std::free(event);
    }
    // Waits for a top-level window to be mapped; the time it was seen, or a negative value when
    // the connection broke.
    double wait_for_map() {
        while (xcb_generic_event_t* event = xcb_wait_for_event(connection_)) {
            const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY
                                && !reinterpret_cast<xcb_map_notify_event_t*>(event)->override_redirect;
            std::free(event);
            if (mapped)
                return now_ms();
        }
        return -1;
    }

private:
    xcb_connection_t* connection_;
    bool ok_ = false;
};

// Starts `path` with a fresh configuration folder; milliseconds until its window was mapped, or
// a negative value.
double time_one_start(MapWatch& watch, const std::vector<std::string>& command) {
    QTemporaryDir config;
    std::vector<std::string> env_text;
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "XDG_CONFIG_HOME=", 16) != 0 && std::strncmp(*entry, "PERLIX_UPDATE_URL=", 18) != 0)
            env_text.emplace_back(*entry);
    }
    env_text.push_back("XDG_CONFIG_HOME=" + QDir(config.path()).absolutePath().toStdString());
    env_text.push_back("PERLIX_UPDATE_URL=http://127.0.0.1:9/update.json");
    std::vector<char*> env;
    for (std::string& text : env_text)
        env.push_back(text.data());
    env.push_back(nullptr);
    std::vector<std::string> args = command;
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    watch.drain();
    pid_t pid = 0;
    const double started = now_ms();
    if (posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), env.data()) != 0)
        return -1;
    const double mapped = watch.wait_for_map();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // Let the display settle before the next start.
    usleep(300 * 1000);
    return mapped < 0 ? -1 : mapped - started;
}

}  // namespace

int main(int argc, char** argv) {
    const int starts = argc > 1 ? std::atoi(argv[1]) : 10;
    const std::string here = QFileInfo(QString::fromLocal8Bit(argv[0])).absolutePath().toStdString();
    std::vector<std::string> program{here + "/perlix"};
    if (argc > 2)
        program.assign(argv + 2, argv + argc);
    const std::vector<std::string> bare{here + "/bare_window"};
    if (starts < 1) {
        std::cerr << "usage: start_time [starts of each] [program [its arguments]]\n";
        return 2;
    }
    MapWatch watch;
    if (!watch.ok()) {
        std::cerr << "no X display to watch (or another client watches its root window)\n";
        return 1;
    }
    std::vector<double> program_ms, bare_ms;
    for (int round = 0; round < starts; ++round) {
        // program, bare, bare, program, program, bare, ...
        const bool program_first = round % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
            const bool is_program = (turn == 0) == program_first;
            const double ms = time_one_start(watch, is_program ? program : bare);
            if (ms < 0) {
                std::cerr << "no window was mapped for " << (is_program ? program : bare)[0] << '\n';
                return 1;
            }
            (is_program ? program_ms : bare_ms).push_back(ms);
        }
        std::cout << "start " << round + 1 << ": program " << qPrintable(bench::fixed(program_ms.back(), 1))
                  << " ms, bare window " << qPrintable(bench::fixed(bare_ms.back(), 1)) << " ms\n";
    }
    const double program_median = bench::quartiles(program_ms).median;
    const double bare_median = bench::quartiles(bare_ms).median;
    std::cout << "medians: program " << qPrintable(bench::fixed(program_median, 1)) << " ms, bare window "
              << qPrintable(bench::fixed(bare_median, 1)) << " ms, ratio "
              << qPrintable(bench::fixed(program_median / bare_median, 2)) << '\n';
    return 0;
}
