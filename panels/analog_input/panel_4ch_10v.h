/*
 * Declares the worker, the two dialogs and the panel that binds them to the shared analog-input
 * code.
 */
#pragma once
// The 4CH 0-10V module: four voltage inputs, raw counts of 0.001 V.

#include "panels/analog_input/ai_common.h"

class Ai4_10vWorker : public AiModbusWorker {
public:
    Ai4_10vWorker();
};

class DataTypeDialog10v : public DataTypeDialog {
public:
    DataTypeDialog10v(QWidget* parent, bool is_float);
};

class AlarmConfigDialog10v : public AlarmConfigDialog {
public:
    AlarmConfigDialog10v(QWidget* parent, AlarmConfigSource& source);
};

// The worker named as template argument is the type that build_worker_pair creates for this panel.
class Ch10vPanel : public AiWorkerHolder<AiModulePanel, Ai4_10vWorker> {
    Q_OBJECT
public:
    static constexpr int MODULE_UID = 10;
    static constexpr int CHANNELS = 4;
    explicit Ch10vPanel(QWidget* parent = nullptr);
};
