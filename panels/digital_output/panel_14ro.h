#pragma once
// The 14RO module: fourteen relay outputs, no delays.

#include "panels/digital_output/do_common.h"

class Ro14ModbusWorker : public CoilOutputWorker {
    Q_OBJECT
public:
    Ro14ModbusWorker();
};

class Ro14Panel : public CoilWorkerHolder<Ro14ModbusWorker> {
    Q_OBJECT
public:
    static constexpr int MODULE_UID = 16;
    static constexpr int POINT_LENGTH = 14;
    explicit Ro14Panel(QWidget* parent = nullptr);
};
