/*
 * Configures the shared table panel and worker profile for eight inputs; the layout itself comes
 * from DiTablePanel.
 */
#include "panels/digital_input/panel_8di.h"

Di8ModbusWorker::Di8ModbusWorker() : DiModbusWorker(DiTablePanel::worker_profile(Di8Panel::INPUT_COUNT)) {}

Di8Panel::Di8Panel(QWidget* parent)
    : DiWorkerHolder(parent, INPUT_COUNT, MODULE_UID, QStringLiteral("di8-worker"),
                     {QStringLiteral("Tolva • 8DI Module"), QStringLiteral("MODBUS 8DI CONTROLLER")}) {}
