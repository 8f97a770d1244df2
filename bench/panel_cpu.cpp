// CPU share of the main window while a module panel polls, next to a bare Qt Widgets window
// that does the same visible work in the same seconds.
//
//   panel_cpu [module key (default DI48)] [width height (default 1300 800)] [rounds (default 3)]
//             [seconds per round (default 20)]
//
// Three processes besides the server (bench_server, the simulator's own server, headless):
// the program's main window, connected over Modbus TCP with a 250 ms poll and showing the
// panel of the key at the given size; and, once that polls, a bare window of the same size whose
// one label changes text at the rate the program's answers arrive and which, while the
// program shows its scroll hint, repaints a 12 x 17 px square 8 times a second (the hint's
// stepped pulse). Both are this executable, started again in a role; the parent reads each
// one's run time (the scheduler's count of its threads) from /proc over the same seconds and
// prints every round's shares and the median of the rounds' ratios. Run it on an X display (an
// Xvfb will do) at least as large as the size asked for.

#include "app/Perlix.h"
#include "app/connection_modes.h"
#include "bench/bench_support.h"
#include "panels/common/scroll_hint.h"
#include "panels/common/theme.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QProcess>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>


#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <vector>

namespace {

constexpr int kPollMs = 250;
constexpr int kWarmUpMs = 3000;
constexpr int kRateMs = 4000;
constexpr int kPulseFrameMs = 125;
constexpr int kPaintCountMs = 10000;

void say(const QString& line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

void show_at(QWidget& window, int width, int height) {
    window.showNormal();
    window.setGeometry(0, 0, width, height);
}

bool hint_shows(const QWidget& window) {
    const QList<ScrollHintOverlay*> hints = window.findChildren<ScrollHintOverlay*>();
    return std::any_of(hints.begin(), hints.end(), [](const ScrollHintOverlay* hint) { return hint->isVisible(); });
}

// With PANEL_CPU_PAINTS set, the program counts the paint events its widgets get during the
// first round's seconds and lists them on standard error: what an answer repaints, and why.
class PaintCounter : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(watched);
            const QString name = QString::fromLatin1(widget->metaObject()->className()) + QLatin1Char(' ')
                                 + QString::number(widget->width()) + QLatin1Char('x')
                                 + QString::number(widget->height());
            Count& count = counts_[name];
            ++count.events;
            const QRect area = static_cast<QPaintEvent*>(event)->rect();
            count.pixels += qint64(area.width()) * area.height();
        }
        return false;
    }
    void report(double seconds) const {
        std::vector<std::pair<QString, Count>> rows(counts_.begin(), counts_.end());
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.pixels > b.second.pixels; });
        std::fprintf(stderr, "paint events in %.0f s (widget, size: events, painted pixels):\n", seconds);
        for (const auto& [name, count] : rows)
            std::fprintf(stderr, "  %s: %lld, %lld\n", qPrintable(name), count.events, count.pixels);
    }

private:
    struct Count {
        long long events = 0;
        long long pixels = 0;
    };
    std::map<QString, Count> counts_;
};

// The program: connects, opens the panel, lets it settle and says "ready <answers/s> <hint 0|1>".
int run_program(QApplication& app, int port, const QString& key, int width, int height) {
    install_font_substitutions();
    app.setFont(QFont(QStringLiteral("Segoe UI"), 10));
    apply_soft_light_palette(app);
    MainWindow window;
    show_at(window, width, height);
    window._last_conn_prefs.mode = MODE_MODBUS_TCP;
    window._last_conn_prefs.ip = QStringLiteral("127.0.0.1");
    window._last_conn_prefs.tcp_port = port;
    window._last_conn_prefs.device_id = bench::kUnitId;
    window._last_conn_prefs.panel_refresh = kPollMs;
    window._quick_connect_with_followup({}, {});

    QElapsedTimer clock;
    clock.start();
    std::int64_t rx_at_warm = -1;
    PaintCounter paints;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &app, [&] {
        if (window._connect_busy)
            return;
        if (!window.connected) {
            say(QStringLiteral("error: the window did not connect"));
            app.exit(1);
            return;
        }
        if (window.stack->currentWidget() == window.welcome_page) {
            window.module_select_combo->setCurrentIndex(window.module_select_combo->findData(key));
            clock.restart();
            return;
        }
        if (rx_at_warm < 0 && clock.elapsed() >= kWarmUpMs) {
            rx_at_warm = window._comm_rx_count();
            clock.restart();
        } else if (rx_at_warm >= 0 && clock.elapsed() >= kRateMs) {
            const double rate = double(window._comm_rx_count() - rx_at_warm) * 1000.0 / double(clock.elapsed());
            say(QStringLiteral("ready %1 %2").arg(rate, 0, 'f', 2).arg(hint_shows(window) ? 1 : 0));
            check.stop();
            // PANEL_CPU_GRAB=<file.png> keeps a picture of the window as it polls: the looks
            // before and after a change should differ only in the digits.
            if (const QString grab = qEnvironmentVariable("PANEL_CPU_GRAB"); !grab.isEmpty())
                window.grab().save(grab);
            if (qEnvironmentVariableIsSet("PANEL_CPU_PAINTS")) {
                app.installEventFilter(&paints);
                QTimer::singleShot(kPaintCountMs, &app, [&] {
                    app.removeEventFilter(&paints);
                    paints.report(kPaintCountMs / 1000.0);
                });
            }
        }
    });
    check.start(100);
    return app.exec();
}

// The stepped pulse's visible work: a small opaque square whose glyph changes opacity.
class PulseSquare : public QWidget {
public:
    explicit PulseSquare(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setFixedSize(12, 17);
    }
    void step() {
        opacity_ = opacity_ >= 1.0 ? 0.35 : std::min(1.0, opacity_ + 0.1);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::white);
        painter.setOpacity(opacity_);
        painter.setPen(QColor(0x0D, 0x6E, 0xFD));
        painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("↓"));
    }

private:
    qreal opacity_ = 0.35;
};

// The bare window: a label at the answer rate and, with the hint, the pulse square.
int run_bare(QApplication& app, int width, int height, double rate, bool hint) {
    app.setFont(QFont(QStringLiteral("Segoe UI"), 10));
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->addStretch(1);
    if (hint)
        layout->addWidget(new PulseSquare(&window), 0, Qt::AlignHCenter);
    auto* label = new QLabel(&window);
    label->setFixedHeight(label->fontMetrics().height() * 2);
    layout->addWidget(label);
    show_at(window, width, height);

    std::int64_t answers = 0;
    QTimer answer_timer;
    answer_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&answer_timer, &QTimer::timeout, label, [&] {
        ++answers;
        label->setText(QStringLiteral("ONLINE (rx/tx : %1/%2)").arg(answers).arg(answers));
    });
    answer_timer.start(std::max(1, int(1000.0 / std::max(rate, 0.1))));
    QTimer pulse_timer;
    pulse_timer.setTimerType(Qt::PreciseTimer);
    if (hint) {
        auto* square = window.findChild<PulseSquare*>();
        QObject::connect(&pulse_timer, &QTimer::timeout, square, [square] { square->step(); });
        pulse_timer.start(kPulseFrameMs);
    }
    QTimer::singleShot(1000, &app, [] { say(QStringLiteral("ready")); });
    return app.exec();
}

// The CPU time a process's threads have run so far, in seconds: the scheduler's nanosecond
// count of each thread, since utime + stime count 10 ms ticks, a grain of 10-20 % over a round
// of a window near half a percent of a core. The threads are those the process keeps while
// it polls (one that ended would drop out of the sum), so the difference over a round holds.
double cpu_seconds_of(qint64 pid) {
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    qint64 ns = 0;
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile schedstat(tasks.filePath(task) + QStringLiteral("/schedstat"));
        if (schedstat.open(QIODevice::ReadOnly))
            ns += schedstat.readAll().split(' ').value(0).toLongLong();
    }
    return double(ns) / 1e9;
}

// A child role of this executable; its first line of output, or empty when it gave none in time.
QString start_role(QProcess& process, const QStringList& args, int timeout_ms) {
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QCoreApplication::applicationFilePath(), args);
    if (!process.waitForStarted(5000) || !process.waitForReadyRead(timeout_ms))
        return {};
    return QString::fromUtf8(process.readLine()).trimmed();
}

void stop_role(QProcess& process) {
    process.terminate();
    if (!process.waitForFinished(5000))
        process.kill();
    process.waitForFinished(2000);
}

int run_parent(const QString& key, int width, int height, int rounds, int seconds) {
    bench::ServerProcess server(QStringLiteral("sim"), bench::Transport::tcp, -1);
    if (server.port() == 0) {
        std::cerr << "the server did not start: " << qPrintable(server.error()) << '\n';
        return 1;
    }
    const QString size_w = QString::number(width);
    const QString size_h = QString::number(height);
    QProcess program;
    const QStringList ready =
        start_role(program, {QStringLiteral("--program"), QString::number(server.port()), key, size_w, size_h}, 30000)
            .split(QLatin1Char(' '));
    if (ready.size() != 3 || ready[0] != QLatin1String("ready")) {
        std::cerr << "the program did not start polling: " << qPrintable(ready.join(QLatin1Char(' '))) << '\n';
        stop_role(program);
        return 1;
    }
    const QString rate = ready[1];
    const bool hint = ready[2] == QLatin1String("1");
    QProcess bare;
    if (start_role(bare, {QStringLiteral("--bare"), size_w, size_h, rate, ready[2]}, 10000) != QLatin1String("ready")) {
        std::cerr << "the bare window did not start\n";
        stop_role(program);
        stop_role(bare);
        return 1;
    }
    std::cout << qPrintable(key) << " at " << width << "x" << height << ", " << qPrintable(rate) << " answers/s, "
              << (hint ? "scroll hint showing" : "no scroll hint") << '\n';

    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        const double program0 = cpu_seconds_of(program.processId());
        const double bare0 = cpu_seconds_of(bare.processId());
        QElapsedTimer wall;
        wall.start();
        QThread::sleep(static_cast<unsigned long>(seconds));
        const double elapsed = double(wall.nsecsElapsed()) * 1e-9;
        const double program_share = (cpu_seconds_of(program.processId()) - program0) / elapsed;
        const double bare_share = (cpu_seconds_of(bare.processId()) - bare0) / elapsed;
        ratios.push_back(bare_share > 0 ? program_share / bare_share : 0);
        std::cout << "round " << round + 1 << ": program " << qPrintable(bench::fixed(program_share * 100, 2))
                  << "% of a core, bare window " << qPrintable(bench::fixed(bare_share * 100, 2)) << "%, ratio "
                  << qPrintable(bench::fixed(ratios.back(), 2)) << '\n';
    }
    std::cout << "program/bare median " << qPrintable(bench::ratio_text(bench::quartiles(ratios))) << '\n';
    stop_role(program);
    stop_role(bare);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args.value(0) == QLatin1String("--program") && args.size() == 5)
        return run_program(app, args[1].toInt(), args[2], args[3].toInt(), args[4].toInt());
    if (args.value(0) == QLatin1String("--bare") && args.size() == 5)
        return run_bare(app, args[1].toInt(), args[2].toInt(), args[3].toDouble(), args[4] == QLatin1String("1"));
    const int rounds = args.size() > 3 ? args[3].toInt() : 3;
    const int seconds = args.size() > 4 ? args[4].toInt() : 20;
    if (rounds < 1 || seconds < 1) {
        std::cerr << "usage: panel_cpu [module key] [width height] [rounds] [seconds per round]\n";
        return 2;
    }
    return run_parent(args.value(0, QStringLiteral("DI48")), args.value(1, QStringLiteral("1300")).toInt(),
                      args.value(2, QStringLiteral("800")).toInt(), rounds, seconds);
}
