/*
 * Sets up the eight-output module by constructor arguments alone: the worker hands its base the
 * number of points, and the panel hands its base a record of texts, grid and form choices. Both
 * take the count from the same constant, so the worker and the screen agree.
 */
#include "panels/digital_output/panel_8do.h"

Do8ModbusWorker::Do8ModbusWorker() : CoilDelayWorker(Do8Panel::POINT_LENGTH) {}

// The initializers are designated ones, so they must stay in the order in which CoilPanelTraits
// declares its fields.
Do8Panel::Do8Panel(QWidget* parent)
    : CoilWorkerHolder(parent, {
                                   .point_length = POINT_LENGTH,
                                   .module_uid = MODULE_UID,
                                   .thread_name = QStringLiteral("do8-worker"),
                                   .brand = QStringLiteral("Tolva • 8‑DO Module"),
                                   .title = QStringLiteral("MODBUS 8-DO CONTROLLER"),
                                   .group_title = QStringLiteral("DIGITAL OUTPUTS (8 POINTS)"),
                                   .button_prefix = QStringLiteral("Y"),
                                   .grid_columns = 4,
                                   .row_gap = 0,
                                   .config_row = CoilPanelTraits::ConfigRow::grid,
                                   .config_h_spacing = 5,
                                   .config_v_spacing = 5,
                                   .status_bar = true,
                                   .comm_form = CommSettingsForm::plain,
                               }) {}
