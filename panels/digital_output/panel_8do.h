#pragma once
// The 8DO module: eight digital outputs with on/off delays.

#include "panels/digital_output/do_common.h"

class Do8ModbusWorker : public CoilDelayWorker {
    Q_OBJECT
public:
    Do8ModbusWorker();
};

class Do8Panel : public CoilWorkerHolder<Do8ModbusWorker> {
    Q_OBJECT
public:
    static constexpr int MODULE_UID = 8;
    static constexpr int POINT_LENGTH = 8;
    explicit Do8Panel(QWidget* parent = nullptr);
};
