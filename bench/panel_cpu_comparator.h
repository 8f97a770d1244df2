#pragma once
// The comparator of panel_cpu: the simplest Qt Widgets program a user could write for the
// visible job of a polling panel. A thread of its own reads the same requests at the same
// rates over a bare libmodbus Modbus TCP context and hands each answer to the window by a
// queued signal; the window sets its counter line and, where the panel shows them, the
// "Last: x.x ms" text and the value cells, and steps the hint's square while the panel shows
// its scroll hint. It uses Qt and libmodbus only.

#include <QLabel>
#include <QList>
#include <QThread>
#include <QWidget>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

typedef struct _modbus modbus_t;

// One read of the poll, repeated every period from its phase after the start.
struct PolledRead {
    int function = 3;  // 1..4
    int address = 0;
    int count = 1;
    std::int64_t period_us = 250000;
    std::int64_t phase_us = 0;
};

// What the window shows besides its counter line.
struct ComparatorLooks {
    int width = 1300;
    int height = 800;
    bool timing_text = false;  // "Last: x.x ms"
    int value_cells = 0;
    bool hint_square = false;
};

class ComparatorPoller : public QThread {
    Q_OBJECT
public:
    ComparatorPoller(int port, std::vector<PolledRead> reads);
    ~ComparatorPoller() override;  // stops and joins

signals:
    // Every request: whether it was answered, its round trip and the values it brought.
    void answered(bool ok, double ms, const QList<int>& values);

protected:
    void run() override;

private:
    void poll(modbus_t* ctx, const PolledRead& read);

    const int port_;
    const std::vector<PolledRead> reads_;
    std::mutex _mutex;
    std::condition_variable wake_;
    bool stopping_ = false;
};

class ComparatorWindow : public QWidget {
    Q_OBJECT
public:
    explicit ComparatorWindow(const ComparatorLooks& looks);

    std::int64_t answers() const { return rx_; }

public slots:
    void show_answer(bool ok, double ms, const QList<int>& values);

private:
    QLabel* counter_ = nullptr;
    QLabel* timing_ = nullptr;
    std::vector<QLabel*> cells_;
    std::int64_t rx_ = 0;
    std::int64_t tx_ = 0;
};

// The hint's stepped pulse: a small opaque square whose glyph changes opacity 8 times a second.
class PulseSquare : public QWidget {
public:
    explicit PulseSquare(QWidget* parent);

protected:
    void paintEvent(QPaintEvent*) override;
    void timerEvent(QTimerEvent*) override;

private:
    qreal opacity_ = 0.35;
};
