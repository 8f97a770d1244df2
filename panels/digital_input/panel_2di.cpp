/*
 * Configures the shared table panel and worker profile for two inputs; the layout itself comes
 * from DiTablePanel.
 */
#include "panels/digital_input/panel_2di.h"

Di2ModbusWorker::Di2ModbusWorker() : DiModbusWorker(DiTablePanel::worker_profile(Di2Panel::INPUT_COUNT)) {}

Di2Panel::Di2Panel(QWidget* parent)
    : DiWorkerHolder(parent, INPUT_COUNT, MODULE_UID, QStringLiteral("di2-worker"),
                     {QStringLiteral("Tolva - 2DI Module"), QStringLiteral("MODBUS 2DI CONTROLLER")}) {}
