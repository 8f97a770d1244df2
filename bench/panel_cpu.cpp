// CPU share of the main window while a module panel polls, next to the simplest Qt Widgets
// program a user could write for the same visible job (bench/panel_cpu_comparator.h).
//
//   panel_cpu [module key | all (default)] [width height (default 1300 800)] [rounds (default 3)]
//             [seconds per round (default 20)]
//
// For each panel of the module registry (the Test Station aside), or the one of the key: a
// server (bench_server logged: the simulator's server, headless, in a process of its own); the
// program's main window, connected over Modbus TCP with a 250 ms poll and showing the panel at
// the given size; once it polls, the server tells what the program asks in 10 s, and the
// comparator starts beside it with those reads (function, address, count) at the rates the
// program sent them, showing what the panel shows at an answer. Program and comparator are this
// executable started again in a role, both pinned to the same CPUs, the server to another where
// the machine has one. The parent reads each one's run time (the scheduler's count of its
// threads) from /proc over the same seconds, and its answers, and prints every round's shares,
// answer rates and ratio and the median of the rounds' ratios; at the end a table of the
// panels. Run it on an X display (an Xvfb will do) at least as large as the size asked for.
//
// PANEL_CPU_PAINTS=1: the program lists on standard error the paint passes of its window
// and the paint events its widgets get in 10 s from when it polls. PANEL_CPU_GRAB=<folder>: it keeps a picture of its window as
// it polls in <folder>/<key>.png, to compare looks before and after a change.

#include "app/Perlix.h"
#include "app/connection_modes.h"
#include "app/module_registry.h"
#include "bench/bench_support.h"
#include "bench/panel_cpu_comparator.h"
#include "panels/common/screen_pieces/scroll_hint.h"
#include "panels/common/framework/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPaintEvent>
#include <QProcess>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <numeric>
#include <optional>
#include <vector>

namespace {

constexpr int POLL_MS = 250;
constexpr int WARM_UP_MS = 3000;
constexpr int LEARN_MS = 10000;
constexpr int COMPARATOR_WARM_UP_MS = 3000;
constexpr int PAINT_COUNT_MS = 10000;
// Reads whose periods are this close are one poll cycle and keep one period, so that
// reads sent together stay together.
constexpr double SAME_CYCLE = 0.02;

void say(const QString& line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

void show_at(QWidget& window, int width, int height) {
    window.showNormal();
    window.setGeometry(0, 0, width, height);
}

// The parent's questions on a role's standard input: "count" is answered "answers <n>", the
// answers the role's window has shown; the input's end quits the role.
class CountReplies {
public:
    CountReplies(QCoreApplication& app, std::function<std::int64_t()> answers)
        : notifier_(STDIN_FILENO, QSocketNotifier::Read) {
        QObject::connect(&notifier_, &QSocketNotifier::activated, &app, [this, &app, answers = std::move(answers)] {
            char buffer[256];
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0) {
                notifier_.setEnabled(false);
                app.quit();
                return;
            }
            pending_.append(buffer, got);
            for (qsizetype end = pending_.indexOf('\n'); end >= 0; end = pending_.indexOf('\n')) {
                if (pending_.left(end).trimmed() == "count")
                    say(QStringLiteral("answers %1").arg(answers()));
                pending_.remove(0, end + 1);
            }
        });
    }

private:
    QSocketNotifier notifier_;
    QByteArray pending_;
};

bool hint_shows(const QWidget& panel) {
    const QList<ScrollHintOverlay*> hints = panel.findChildren<ScrollHintOverlay*>();
    return std::any_of(hints.begin(), hints.end(), [](const ScrollHintOverlay* hint) { return hint->isVisible(); });
}

// What the panel shows at an answer besides the banner's counter line: whether a "Last: …"
// text, and how many value cells lie in view: labels that show a number (or "--" for none),
// and the boxes and buttons of the points (X1, RL14: OFF…), whose looks show their states.
ComparatorLooks looks_of(const QWidget& panel, int width, int height) {
    ComparatorLooks looks;
    looks.width = width;
    looks.height = height;
    looks.hint_square = hint_shows(panel);
    static const QRegularExpression value(
        QStringLiteral("^([-+]?[0-9][0-9.,:\\- ]*|--|[A-Z]{1,3}[0-9]+(: (ON|OFF|--))?)$"));
    for (const QWidget* widget : panel.findChildren<QWidget*>()) {
        QString text;
        if (const auto* label = qobject_cast<const QLabel*>(widget))
            text = label->text().trimmed();
        else if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
            text = button->text().trimmed();
        if (text.isEmpty() || !widget->isVisible() || widget->visibleRegion().isEmpty())
            continue;
        if (text.startsWith(QLatin1String("Last:")))
            looks.timing_text = true;
        else if (value.match(text).hasMatch())
            ++looks.value_cells;
    }
    return looks;
}

// With PANEL_CPU_PAINTS set, the program counts the paint passes of its window and the paint
// events its widgets get during the first seconds it polls and lists them on standard error:
// what an answer repaints, and how many times the window paints for it.
class PaintCounter : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Each paint of the window is one of these: what it costs beyond the pixels (the copy
        // to the screen, its round trip to the display server) is paid once per pass.
        if (event->type() == QEvent::UpdateRequest && watched->isWidgetType()
            && static_cast<QWidget*>(watched)->isWindow())
            ++passes_;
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
        std::fprintf(stderr, "paint passes of the window in %.0f s: %lld\n", seconds, passes_);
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
    long long passes_ = 0;
};

// The program: connects, opens the panel, lets it settle and says
// "ready <hint 0|1> <timing text 0|1> <value cells>".
int run_program(QApplication& app, int port, const QString& key, int width, int height) {
    install_font_substitutions();
    app.setFont(QFont(QStringLiteral("Segoe UI"), 10));
    apply_soft_light_palette(app);
    MainWindow window;
    show_at(window, width, height);
    window._last_conn_prefs.mode = MODE_MODBUS_TCP;
    window._last_conn_prefs.ip = QStringLiteral("127.0.0.1");
    window._last_conn_prefs.tcp_port = port;
    window._last_conn_prefs.device_id = bench::UNIT_ID;
    window._last_conn_prefs.panel_refresh = POLL_MS;
    window._quick_connect_with_followup({}, {});
    CountReplies replies(app, [&window] { return window._comm_rx_count(); });

    QElapsedTimer clock;
    clock.start();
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
        if (clock.elapsed() < WARM_UP_MS)
            return;
        check.stop();
        const ComparatorLooks looks = looks_of(*window.stack->currentWidget(), width, height);
        say(QStringLiteral("ready %1 %2 %3")
                .arg(looks.hint_square ? 1 : 0)
                .arg(looks.timing_text ? 1 : 0)
                .arg(looks.value_cells));
        if (const QString folder = qEnvironmentVariable("PANEL_CPU_GRAB"); !folder.isEmpty())
            window.grab().save(QDir(folder).filePath(key + QStringLiteral(".png")));
        if (qEnvironmentVariableIsSet("PANEL_CPU_PAINTS")) {
            app.installEventFilter(&paints);
            QTimer::singleShot(PAINT_COUNT_MS, &app, [&] {
                app.removeEventFilter(&paints);
                paints.report(PAINT_COUNT_MS / 1000.0);
            });
        }
    });
    check.start(100);
    return app.exec();
}

// A read as the parent hands it to the comparator: "function:address:count:period_us:phase_us".
QString read_arg(const PolledRead& read) {
    return QStringLiteral("%1:%2:%3:%4:%5")
        .arg(read.function)
        .arg(read.address)
        .arg(read.count)
        .arg(read.period_us)
        .arg(read.phase_us);
}

std::optional<PolledRead> read_from_arg(const QString& arg) {
    const QStringList parts = arg.split(QLatin1Char(':'));
    if (parts.size() != 5)
        return std::nullopt;
    PolledRead read;
    bool ok[5] = {};
    read.function = parts[0].toInt(&ok[0]);
    read.address = parts[1].toInt(&ok[1]);
    read.count = parts[2].toInt(&ok[2]);
    read.period_us = parts[3].toLongLong(&ok[3]);
    read.phase_us = parts[4].toLongLong(&ok[4]);
    if (!std::all_of(std::begin(ok), std::end(ok), [](bool b) { return b; }) || read.function < 1
        || read.function > 4 || read.period_us < 1)
        return std::nullopt;
    return read;
}

// The comparator: "--comparator port width height hint timing cells read…"; says "ready" once
// its window shows an answer.
int run_comparator(QApplication& app, const QStringList& args) {
    app.setFont(QFont(QStringLiteral("Segoe UI"), 10));
    ComparatorLooks looks;
    const int port = args.value(0).toInt();
    looks.width = args.value(1).toInt();
    looks.height = args.value(2).toInt();
    looks.hint_square = args.value(3) == QLatin1String("1");
    looks.timing_text = args.value(4) == QLatin1String("1");
    looks.value_cells = args.value(5).toInt();
    std::vector<PolledRead> reads;
    for (const QString& arg : args.mid(6)) {
        const std::optional<PolledRead> read = read_from_arg(arg);
        if (!read) {
            say(QStringLiteral("error: not a read: %1").arg(arg));
            return 2;
        }
        reads.push_back(*read);
    }
    ComparatorWindow window(looks);
    show_at(window, looks.width, looks.height);
    ComparatorPoller poller(port, std::move(reads));
    QObject::connect(&poller, &ComparatorPoller::answered, &window, &ComparatorWindow::show_answer);
    CountReplies replies(app, [&window] { return window.answers(); });
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &app, [&] {
        if (window.answers() > 0) {
            check.stop();
            say(QStringLiteral("ready"));
        }
    });
    check.start(100);
    poller.start();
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

// A child role of this executable.
class Role {
public:
    Role(const QStringList& args, const QProcessEnvironment& environment) {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.setProcessEnvironment(environment);
        process_.start(QCoreApplication::applicationFilePath(), args);
    }
    ~Role() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(2000);
        }
    }
    Role(const Role&) = delete;
    Role& operator=(const Role&) = delete;

    qint64 pid() const { return process_.processId(); }
    // The next line it says, or empty when none came in time.
    QString line(int timeout_ms) {
        while (!process_.canReadLine()) {
            if (!process_.waitForReadyRead(timeout_ms))
                return {};
        }
        return QString::fromUtf8(process_.readLine()).trimmed();
    }
    // The answers its window has shown so far; -1 when it did not say.
    std::int64_t answers() {
        process_.write("count\n");
        const QString reply = line(5000);
        return reply.startsWith(QLatin1String("answers ")) ? reply.mid(8).toLongLong() : -1;
    }

private:
    QProcess process_;
};

// The reads the server saw in its log window, one per function, address and count, each with
// the mean period of its repeats and the time of its first.
std::vector<PolledRead> learn_reads(bench::ServerProcess& server, QString* error) {
    server.send(QByteArray("log ") + QByteArray::number(LEARN_MS));
    const QByteArray head = server.read_line(LEARN_MS + 10000);
    if (!head.startsWith("seen ")) {
        *error = QStringLiteral("the server did not say what it saw");
        return {};
    }
    struct Seen {
        int function;
        int address;
        int count;
        std::vector<qint64> at_us;
    };
    std::vector<Seen> seen;
    const int n = head.mid(5).toInt();
    for (int i = 0; i < n; ++i) {
        const QList<QByteArray> parts = server.read_line(5000).split(' ');
        if (parts.size() != 4) {
            *error = QStringLiteral("the server's log was cut");
            return {};
        }
        const int function = parts[1].toInt();
        const int address = parts[2].toInt();
        const int count = parts[3].toInt();
        if (function < 1 || function > 4) {
            *error = QStringLiteral("the program sent function %1 while it polled; the comparator only reads")
                         .arg(function);
            return {};
        }
        auto it = std::find_if(seen.begin(), seen.end(), [&](const Seen& s) {
            return s.function == function && s.address == address && s.count == count;
        });
        if (it == seen.end())
            it = seen.insert(seen.end(), {function, address, count, {}});
        it->at_us.push_back(parts[0].toLongLong());
    }
    if (seen.empty()) {
        *error = QStringLiteral("the program sent nothing while it polled");
        return {};
    }
    std::vector<PolledRead> reads;
    for (const Seen& s : seen) {
        const auto repeats = static_cast<qint64>(s.at_us.size()) - 1;
        reads.push_back({s.function, s.address, s.count,
                         repeats > 0 ? (s.at_us.back() - s.at_us.front()) / repeats : qint64(LEARN_MS) * 1000,
                         s.at_us.front()});
    }
    // Reads of one poll cycle get the mean of their periods.
    std::vector<size_t> order(reads.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return reads[a].period_us < reads[b].period_us; });
    for (size_t first = 0; first < order.size();) {
        size_t end = first;
        qint64 sum = 0;
        while (end < order.size()
               && double(reads[order[end]].period_us) <= double(reads[order[first]].period_us) * (1 + SAME_CYCLE))
            sum += reads[order[end++]].period_us;
        for (size_t i = first; i < end; ++i)
            reads[order[i]].period_us = sum / qint64(end - first);
        first = end;
    }
    return reads;
}

QString reads_text(const std::vector<PolledRead>& reads) {
    QStringList parts;
    for (const PolledRead& read : reads)
        parts.append(QStringLiteral("FC %1 %2 x%3 every %4 ms")
                         .arg(read.function, 2, 10, QLatin1Char('0'))
                         .arg(read.address)
                         .arg(read.count)
                         .arg(bench::fixed(double(read.period_us) / 1000.0, 1)));
    return parts.join(QStringLiteral(", "));
}

struct PanelResult {
    QString key;
    QString error;  // empty when it was measured
    bench::Quartiles ratio;
    double program_share = 0;     // median of the rounds, of a core
    double comparator_share = 0;
    double program_rate = 0;      // answers per second over all rounds
    double comparator_rate = 0;
};

struct Setup {
    int width = 1300;
    int height = 800;
    int rounds = 3;
    int seconds = 20;
    int server_cpu = -1;
    QProcessEnvironment environment;
};

PanelResult measure_panel(const QString& key, const Setup& setup) {
    PanelResult result;
    result.key = key;
    bench::ServerProcess server(QStringLiteral("logged"), bench::Transport::tcp, setup.server_cpu);
    if (server.port() == 0) {
        result.error = QStringLiteral("the server did not start: %1").arg(server.error());
        return result;
    }
    const QString port = QString::number(server.port());
    const QString size_w = QString::number(setup.width);
    const QString size_h = QString::number(setup.height);
    Role program({QStringLiteral("--program"), port, key, size_w, size_h}, setup.environment);
    const QStringList ready = program.line(30000).split(QLatin1Char(' '));
    if (ready.size() != 4 || ready[0] != QLatin1String("ready")) {
        result.error = QStringLiteral("the program did not start polling: %1").arg(ready.join(QLatin1Char(' ')));
        return result;
    }
    const std::vector<PolledRead> reads = learn_reads(server, &result.error);
    if (reads.empty())
        return result;
    QStringList comparator_args{QStringLiteral("--comparator"), port, size_w, size_h, ready[1], ready[2], ready[3]};
    for (const PolledRead& read : reads)
        comparator_args.append(read_arg(read));
    Role comparator(comparator_args, setup.environment);
    if (comparator.line(10000) != QLatin1String("ready")) {
        result.error = QStringLiteral("the comparator did not start polling");
        return result;
    }
    QThread::msleep(COMPARATOR_WARM_UP_MS);
    std::cout << qPrintable(key) << " at " << setup.width << "x" << setup.height << ", "
              << (ready[1] == QLatin1String("1") ? "scroll hint showing" : "no scroll hint")
              << (ready[2] == QLatin1String("1") ? ", \"Last:\" text" : "") << ", " << qPrintable(ready[3])
              << " value cells; reads " << qPrintable(reads_text(reads)) << std::endl;

    std::vector<double> ratios;
    std::vector<double> program_shares;
    std::vector<double> comparator_shares;
    std::int64_t program_answers = 0;
    std::int64_t comparator_answers = 0;
    double total_seconds = 0;
    for (int round = 0; round < setup.rounds; ++round) {
        const std::int64_t program_a0 = program.answers();
        const std::int64_t comparator_a0 = comparator.answers();
        const double program0 = cpu_seconds_of(program.pid());
        const double comparator0 = cpu_seconds_of(comparator.pid());
        QElapsedTimer wall;
        wall.start();
        QThread::sleep(static_cast<unsigned long>(setup.seconds));
        const double program1 = cpu_seconds_of(program.pid());
        const double comparator1 = cpu_seconds_of(comparator.pid());
        const double elapsed = double(wall.nsecsElapsed()) * 1e-9;
        const std::int64_t program_a = program.answers() - program_a0;
        const std::int64_t comparator_a = comparator.answers() - comparator_a0;
        program_shares.push_back((program1 - program0) / elapsed);
        comparator_shares.push_back((comparator1 - comparator0) / elapsed);
        ratios.push_back(comparator_shares.back() > 0 ? program_shares.back() / comparator_shares.back() : 0);
        program_answers += program_a;
        comparator_answers += comparator_a;
        total_seconds += elapsed;
        std::cout << "  round " << round + 1 << ": program " << qPrintable(bench::fixed(program_shares.back() * 100, 2))
                  << "% of a core at " << qPrintable(bench::fixed(double(program_a) / elapsed, 2))
                  << " answers/s, comparator " << qPrintable(bench::fixed(comparator_shares.back() * 100, 2))
                  << "% at " << qPrintable(bench::fixed(double(comparator_a) / elapsed, 2)) << " answers/s, ratio "
                  << qPrintable(bench::fixed(ratios.back(), 2)) << std::endl;
    }
    result.ratio = bench::quartiles(ratios);
    result.program_share = bench::quartiles(program_shares).median;
    result.comparator_share = bench::quartiles(comparator_shares).median;
    result.program_rate = double(program_answers) / total_seconds;
    result.comparator_rate = double(comparator_answers) / total_seconds;
    std::cout << "  " << qPrintable(key) << " program/comparator median " << qPrintable(bench::ratio_text(result.ratio))
              << '\n';
    return result;
}

void print_table(const std::vector<PanelResult>& results) {
    std::printf("\n%-14s %6s %6s %6s %10s %10s %9s %9s\n", "panel", "median", "q1", "q3", "program %",
                "compar. %", "prog. a/s", "comp. a/s");
    for (const PanelResult& r : results) {
        if (!r.error.isEmpty()) {
            std::printf("%-14s %s\n", qPrintable(r.key), qPrintable(r.error));
            continue;
        }
        std::printf("%-14s %6.2f %6.2f %6.2f %10.2f %10.2f %9.2f %9.2f\n", qPrintable(r.key), r.ratio.median,
                    r.ratio.q1, r.ratio.q3, r.program_share * 100, r.comparator_share * 100, r.program_rate,
                    r.comparator_rate);
    }
    std::fflush(stdout);
}

// The keys of the registry's rows that have a panel, the Test Station aside.
QStringList panel_keys() {
    QStringList keys;
    for (const ModuleRow& row : MODULE_REGISTRY) {
        if (row.cls && row.key != TEST_STATION_KEY)
            keys.append(row.key);
    }
    return keys;
}

int run_parent(const QString& which, Setup setup) {
    const QStringList all = panel_keys();
    const QStringList keys = which == QLatin1String("all") ? all : QStringList{which};
    if (!all.contains(which) && which != QLatin1String("all")) {
        std::cerr << "no panel of key " << qPrintable(which) << "; the keys: " << qPrintable(all.join(u' ')) << '\n';
        return 2;
    }
    // Program and comparator run on the same CPUs (they inherit this thread's), the server
    // on one of its own where there is one to spare.
    const std::vector<int> cpus = bench::usable_cpus();
    std::vector<int> shared = cpus;
    if (cpus.size() >= 3) {
        setup.server_cpu = cpus.back();
        shared = {cpus[cpus.size() - 3], cpus[cpus.size() - 2]};
    } else if (cpus.size() == 2) {
        setup.server_cpu = cpus.back();
        shared = {cpus.front()};
    }
    if (!bench::pin_to_cpus(shared))
        std::cerr << "cannot pin to the CPUs; running unpinned\n";
    QStringList shared_text;
    for (int cpu : shared)
        shared_text.append(QString::number(cpu));
    std::cout << "program and comparator on CPU " << qPrintable(shared_text.join(u',')) << ", server on CPU "
              << setup.server_cpu << "; " << setup.rounds << " rounds of " << setup.seconds << " s" << std::endl;

    QTemporaryDir config;
    setup.environment = QProcessEnvironment::systemEnvironment();
    setup.environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    if (!setup.environment.contains(QStringLiteral("PERLIX_UPDATE_URL")))
        setup.environment.insert(QStringLiteral("PERLIX_UPDATE_URL"), QStringLiteral("http://127.0.0.1:9/"));

    std::vector<PanelResult> results;
    for (const QString& key : keys) {
        results.push_back(measure_panel(key, setup));
        if (!results.back().error.isEmpty())
            std::cout << qPrintable(key) << ": " << qPrintable(results.back().error) << '\n';
    }
    print_table(results);
    const bool all_measured =
        std::all_of(results.begin(), results.end(), [](const PanelResult& r) { return r.error.isEmpty(); });
    return all_measured ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args.value(0) == QLatin1String("--program") && args.size() == 5)
        return run_program(app, args[1].toInt(), args[2], args[3].toInt(), args[4].toInt());
    if (args.value(0) == QLatin1String("--comparator") && args.size() >= 8)
        return run_comparator(app, args.mid(1));
    Setup setup;
    setup.width = args.value(1, QStringLiteral("1300")).toInt();
    setup.height = args.value(2, QStringLiteral("800")).toInt();
    setup.rounds = args.value(3, QStringLiteral("3")).toInt();
    setup.seconds = args.value(4, QStringLiteral("20")).toInt();
    if (args.size() > 5 || setup.width < 1 || setup.height < 1 || setup.rounds < 1 || setup.seconds < 1) {
        std::cerr << "usage: panel_cpu [module key | all] [width height] [rounds] [seconds per round]\n";
        return 2;
    }
    return run_parent(args.value(0, QStringLiteral("all")), setup);
}
