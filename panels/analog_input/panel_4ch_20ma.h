/*
 * Declares the worker, the two dialogs and the panel that binds them to the shared analog-input
 * code.
 */
#pragma once
// The 4CH 0-20mA module: four current inputs, raw counts of 0.001 mA.

#include "panels/analog_input/ai_common.h"

class Ai4_20maWorker : public AiModbusWorker {
public:
    Ai4_20maWorker();
};

class DataTypeDialog20ma : public DataTypeDialog {
public:
    DataTypeDialog20ma(QWidget* parent, bool is_float);
};

class AlarmConfigDialog20ma : public AlarmConfigDialog {
public:
    AlarmConfigDialog20ma(QWidget* parent, AlarmConfigSource& source);
};

// The template argument decides the worker type, so a changed worker class must be named here too.
class Ch4_20maPanel : public AiWorkerHolder<AiModulePanel, Ai4_20maWorker> {
    Q_OBJECT
public:
    static constexpr int MODULE_UID = 9;
    static constexpr int CHANNELS = 4;
    explicit Ch4_20maPanel(QWidget* parent = nullptr);
};
