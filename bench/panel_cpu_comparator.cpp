/*
 * Polls a Modbus TCP server from a thread of its own and shows each answer in a small widget
 * window. The thread sends each read on its own schedule with blocking calls and emits the
 * outcome; since the window lives in the GUI thread, that signal is queued to it, and widgets are
 * touched only there. The mutex and condition variable guard just the stop flag, which ends the
 * polling. The arrow pulses on its own timer, whatever the answers do.
 */
#include "bench/panel_cpu_comparator.h"

#include <QGridLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <modbus/modbus.h>

#include <algorithm>
#include <chrono>

namespace {

constexpr int PULSE_FRAME_MS = 125;
constexpr int CELLS_PER_ROW = 8;

// Room for the widest text the label will show, so that a new text repaints the label and
// never lays out the window again.
void fix_size(QLabel* label, const QString& widest)
{
    const QFontMetrics metrics = label->fontMetrics();
    label->setFixedSize(metrics.horizontalAdvance(widest) + metrics.averageCharWidth() * 2, metrics.height() * 2);
}

}  // namespace

ComparatorPoller::ComparatorPoller(int port, std::vector<PolledRead> reads) : port_(port), reads_(std::move(reads)) {}

// Setting the flag under the mutex keeps the wake-up from slipping between the thread's check and
// its sleep. A read under way ends first, so this can block for about the response timeout.
ComparatorPoller::~ComparatorPoller()
{
    {
        std::lock_guard guard(_mutex);
        stopping_ = true;
    }
    wake_.notify_all();
    wait();
}

void ComparatorPoller::run()
{
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port_);
    if (!ctx)
        return;
    modbus_set_slave(ctx, 1);
    modbus_set_response_timeout(ctx, 2, 0);
    // Without a connection the thread ends and emits nothing, so the window never counts an
    // answer.
    if (modbus_connect(ctx) != 0) {
        modbus_free(ctx);
        return;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    std::vector<Clock::time_point> due;
    for (const PolledRead& read : reads_)
        due.push_back(start + std::chrono::microseconds(read.phase_us));
    std::unique_lock lock(_mutex);
    while (!reads_.empty()) {
        // The read due first; reads due at once go out one after the other.
        const auto next = static_cast<size_t>(std::min_element(due.begin(), due.end()) - due.begin());
        // True only when stopping; a due time already past returns false at once and the read goes
        // out.
        if (wake_.wait_until(lock, due[next], [this] { return stopping_; }))
            break;
        // Unlocked during the blocking read, so the destructor can set the flag meanwhile.
        lock.unlock();
        poll(ctx, reads_[next]);
        // Counted from the due time, not from now, so delays don't add up: due at 1000 ms with a
        // 250 ms period, the next is 1250 even if the answer came at 1040.
        due[next] += std::chrono::microseconds(reads_[next].period_us);
        lock.lock();
    }
    modbus_close(ctx);
    modbus_free(ctx);
}

void ComparatorPoller::poll(modbus_t* ctx, const PolledRead& read)
{
    uint16_t registers[MODBUS_MAX_READ_REGISTERS];
    uint8_t bits[MODBUS_MAX_READ_BITS];
    const auto sent = std::chrono::steady_clock::now();
    int got = -1;
    switch (read.function) {
    case 1: got = modbus_read_bits(ctx, read.address, read.count, bits); break;
    case 2: got = modbus_read_input_bits(ctx, read.address, read.count, bits); break;
    case 3: got = modbus_read_registers(ctx, read.address, read.count, registers); break;
    case 4: got = modbus_read_input_registers(ctx, read.address, read.count, registers); break;
    default: break;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
    QList<int> values;
    if (got == read.count) {
        values.reserve(got);
        for (int i = 0; i < got; ++i)
            values.append(read.function <= 2 ? bits[i] : registers[i]);
    }
    // Failures are emitted too, with no values, so that they count as sent.
    emit answered(got == read.count, ms, values);
}

ComparatorWindow::ComparatorWindow(const ComparatorLooks& looks)
{
    auto* layout = new QVBoxLayout(this);
    if (looks.value_cells > 0) {
        auto* grid = new QGridLayout;
        for (int i = 0; i < looks.value_cells; ++i) {
            auto* cell = new QLabel(QStringLiteral("0"), this);
            cell->setAlignment(Qt::AlignCenter);
            fix_size(cell, QStringLiteral("-888888.888"));
            grid->addWidget(cell, i / CELLS_PER_ROW, i % CELLS_PER_ROW);
            cells_.push_back(cell);
        }
        layout->addLayout(grid);
    }
    layout->addStretch(1);
    if (looks.hint_square)
        layout->addWidget(new PulseSquare(this), 0, Qt::AlignHCenter);
    if (looks.timing_text) {
        timing_ = new QLabel(QStringLiteral("Last: -- ms"), this);
        fix_size(timing_, QStringLiteral("Last: 8888.8 ms"));
        layout->addWidget(timing_);
    }
    counter_ = new QLabel(this);
    fix_size(counter_, QStringLiteral("ONLINE (rx/tx : 88888888/88888888)"));
    layout->addWidget(counter_);
    resize(looks.width, looks.height);
}

void ComparatorWindow::show_answer(bool ok, double ms, const QList<int>& values)
{
    ++tx_;
    if (ok)
        ++rx_;
    counter_->setText(QStringLiteral("ONLINE (rx/tx : %1/%2)").arg(rx_).arg(tx_));
    if (!ok)
        return;
    if (timing_)
        timing_->setText(QStringLiteral("Last: %1 ms").arg(ms, 0, 'f', 1));
    // Values repeat over the cells: three values fill eight cells as 0 1 2 0 1 2 0 1. The empty
    // check also prevents a modulo by zero.
    for (size_t i = 0; i < cells_.size() && !values.isEmpty(); ++i)
        cells_[i]->setText(QString::number(values[static_cast<qsizetype>(i) % values.size()]));
}

PulseSquare::PulseSquare(QWidget* parent) : QWidget(parent)
{
    // Qt no longer clears the background, so paintEvent must fill the whole rectangle, at full
    // opacity, before the arrow.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFixedSize(12, 17);
    startTimer(PULSE_FRAME_MS, Qt::PreciseTimer);
}

void PulseSquare::timerEvent(QTimerEvent*)
{
    // Runs 0.35, 0.45 up to 0.95, then 1.0 and back: eight frames, one second.
    opacity_ = opacity_ >= 1.0 ? 0.35 : std::min(1.0, opacity_ + 0.1);
    update();
}

void PulseSquare::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    painter.setOpacity(opacity_);
    painter.setPen(QColor(0x0D, 0x6E, 0xFD));
    painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("↓"));
}
