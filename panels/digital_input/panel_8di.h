#pragma once
// The 8DI module: eight digital inputs, X1 and X2 multi-function.

#include "panels/digital_input/di_table_panel.h"

class Di8ModbusWorker : public DiModbusWorker {
public:
    Di8ModbusWorker();
};

class Di8Panel : public DiWorkerHolder<DiTablePanel, Di8ModbusWorker> {
    Q_OBJECT
public:
    static constexpr int MODULE_UID = 7;
    static constexpr int INPUT_COUNT = 8;
    explicit Di8Panel(QWidget* parent = nullptr);
};
