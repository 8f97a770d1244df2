/*
 * Fits the shared coil worker with delays and its panel to two outputs by constructor arguments
 * alone; both read the same POINT_LENGTH, so a change of the count reaches both.
 */
#include "panels/digital_output/panel_2do.h"

Do2ModbusWorker::Do2ModbusWorker() : CoilDelayWorker(Do2Panel::POINT_LENGTH) {}

// Two points in two columns make a single row. The configuration buttons stand in a grid, so the
// vertical spacing of 10 counts once they fill more than one row.
Do2Panel::Do2Panel(QWidget* parent)
    : CoilWorkerHolder(parent, {
                                   .point_length = POINT_LENGTH,
                                   .module_uid = MODULE_UID,
                                   .thread_name = QStringLiteral("do2-worker"),
                                   .brand = QStringLiteral("Tolva • 2‑DO Module"),
                                   .title = QStringLiteral("MODBUS 2-DO CONTROLLER"),
                                   .group_title = QStringLiteral("DIGITAL OUTPUTS (2 POINTS)"),
                                   .button_prefix = QStringLiteral("Y"),
                                   .grid_columns = 2,
                                   .row_gap = 0,
                                   .config_row = CoilPanelTraits::ConfigRow::grid,
                                   .config_h_spacing = 12,
                                   .config_v_spacing = 10,
                                   .status_bar = false,
                                   .comm_form = CommSettingsForm::plain,
                               }) {}
