#pragma once
// The 2DO module: two digital outputs with on/off delays.

#include "panels/digital_output/do_common.h"

class Do2ModbusWorker : public CoilDelayWorker {
    Q_OBJECT
public:
    Do2ModbusWorker();
};

class Do2Panel : public CoilWorkerHolder<Do2ModbusWorker> {
    Q_OBJECT
public:
    static constexpr int MODULE_UID = 15;
    static constexpr int POINT_LENGTH = 2;
    explicit Do2Panel(QWidget* parent = nullptr);
};
