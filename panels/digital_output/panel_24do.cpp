/*
 * Fits the shared coil worker with delays and its panel to 24 outputs; the code here only passes
 * values on, with POINT_LENGTH as the one count for worker and page.
 */
#include "panels/digital_output/panel_24do.h"

Do24ModbusWorker::Do24ModbusWorker() : CoilDelayWorker(Do24Panel::POINT_LENGTH) {}

// 24 points in six columns make four full rows. Setting delays_at_refresh asks for the delays to
// be read at a refresh too; a trait not named here keeps its default.
Do24Panel::Do24Panel(QWidget* parent)
    : CoilWorkerHolder(parent, {
                                   .point_length = POINT_LENGTH,
                                   .module_uid = MODULE_UID,
                                   .thread_name = QStringLiteral("do24-worker"),
                                   .brand = QStringLiteral("Tolva • 24‑DO Module"),
                                   .title = QStringLiteral("MODBUS 24-DO CONTROLLER"),
                                   .group_title = QStringLiteral("DIGITAL OUTPUTS (24 POINTS)"),
                                   .button_prefix = QStringLiteral("Y"),
                                   .grid_columns = 6,
                                   .row_gap = 0,
                                   .config_row = CoilPanelTraits::ConfigRow::row,
                                   .config_h_spacing = 10,
                                   .config_v_spacing = 0,
                                   .status_bar = true,
                                   .comm_form = CommSettingsForm::guarded,
                                   .delays_at_refresh = true,
                               }) {}
