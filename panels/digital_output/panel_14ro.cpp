/*
 * Describes the fourteen-relay module to the shared coil classes: the worker gets its point count,
 * the panel a table of captions, layout and options, and both take the count from POINT_LENGTH, so
 * they cannot differ.
 */
#include "panels/digital_output/panel_14ro.h"

Ro14ModbusWorker::Ro14ModbusWorker() : CoilOutputWorker(Ro14Panel::POINT_LENGTH) {}

// Fourteen points in seven columns give two full rows of buttons.
Ro14Panel::Ro14Panel(QWidget* parent)
    : CoilWorkerHolder(parent, {
                                   .point_length = POINT_LENGTH,
                                   .module_uid = MODULE_UID,
                                   .thread_name = QStringLiteral("ro14-worker"),
                                   .brand = QStringLiteral("Tolva • 14‑RO Module"),
                                   .title = QStringLiteral("MODBUS 14-RO CONTROLLER"),
                                   .group_title = QStringLiteral("RELAY OUTPUTS (14 POINTS)"),
                                   .button_prefix = QStringLiteral("RL"),
                                   .grid_columns = 7,
                                   .row_gap = 18,
                                   .status_bar = true,
                                   .comm_form = CommSettingsForm::guarded,
                               }) {}
