#pragma once
// The 24DO module: 24 digital outputs with on/off delays.

#include "panels/digital_output/do_common.h"

class Do24ModbusWorker : public CoilDelayWorker {
    Q_OBJECT
public:
    Do24ModbusWorker();
};

class Do24Panel : public CoilWorkerHolder<Do24ModbusWorker> {
    Q_OBJECT
public:
    static constexpr int MODULE_UID = 4;
    static constexpr int POINT_LENGTH = 24;
    explicit Do24Panel(QWidget* parent = nullptr);
};
