/*
 * Declares the worker, the three dialogs and the panel that binds them to the shared analog-input
 * code.
 */
#pragma once
// The 8CH 0-20mA module: eight current inputs, raw counts of 0.001 mA, and the client (master)
// mode block.

#include "panels/analog_input/ai_common.h"

class Ai8_20maWorker : public AiModbusWorker {
public:
    Ai8_20maWorker();
};

class DataTypeDialog8ch20ma : public DataTypeDialog {
public:
    DataTypeDialog8ch20ma(QWidget* parent, bool is_float);
};

class AlarmConfigDialog8ch20ma : public AlarmConfigDialog {
public:
    AlarmConfigDialog8ch20ma(QWidget* parent, AlarmConfigSource& source);
};

class MasterModeConfigDialog8ch20ma : public MasterModeConfigDialog {
public:
    MasterModeConfigDialog8ch20ma(QWidget* parent, MasterModeAccess& panel);
};

// The worker type given here is the one the panel starts on its thread.
class Ch8_20maPanel : public AiWorkerHolder<AiModulePanel, Ai8_20maWorker> {
    Q_OBJECT
public:
    static constexpr int MODULE_UID = 19;
    // The worker, the dialogs and the traits all read this constant, so they cannot disagree on
    // the channel count.
    static constexpr int CHANNELS = 8;
    static constexpr int AI_MASTER_MODE_ADDR = 790;
    explicit Ch8_20maPanel(QWidget* parent = nullptr);
};
