#pragma once
// The 2DI module: two digital inputs, X1 and X2 multi-function.

#include "panels/digital_input/di_table_panel.h"

class Di2ModbusWorker : public DiModbusWorker {
public:
    Di2ModbusWorker();
};

class Di2Panel : public DiWorkerHolder<DiTablePanel, Di2ModbusWorker> {
    Q_OBJECT
public:
    static constexpr int MODULE_UID = 14;
    static constexpr int INPUT_COUNT = 2;
    explicit Di2Panel(QWidget* parent = nullptr);
};
