#include "panels/digital_input/panel_24di.h"

#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {

constexpr int INDICATOR_RADIUS = 6;

DiPanelTraits di24_traits() {
    return {
        .input_count = Di24Panel::INPUT_COUNT,
        .module_uid = Di24Panel::MODULE_UID,
        .thread_name = QStringLiteral("di24-worker"),
        .attach_timeout_s = std::nullopt,
        .details_at_attach = true,
        .refresh_sets_title_online = true,
        .details_at_refresh = true,
        .comm_down_policy = {.every_error_resets = false, .good_read_reports_ok = true},
        .blank_when_down = true,
        .write_refreshes_latches = true,
        .comm_dialog_pauses_details = true,
        .comm_detailed_texts = true,
    };
}

}  // namespace

Di24ModbusWorker::Di24ModbusWorker()
    : DiModbusWorker({channel_map(Di24Panel::DI_MODE_CHANNELS, Di24Panel::DI_MODE_OFFSETS),
                      DetailForm::channel_map, true, QStringLiteral("Poll exception: "),
                      Di24Panel::INPUT_COUNT}) {}

Di24Panel::Di24Panel(QWidget* parent) : DiWorkerHolder(parent, di24_traits(), DiRegisterMap::of<Di24Panel>()) {
    setStyleSheet(QStringLiteral("background-color:%1;").arg(THEME.text("BG_COLOR")));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addLayout(build_header(QStringLiteral("Tolva - 24-DI Module"), QStringLiteral("MODBUS 24-DI CONTROLLER"),
                                   {4, 10, false, {}, QStringLiteral("10px")}));
    layout->addSpacing(6);

    QGroupBox* group = styled_group_box(QStringLiteral("DIGITAL INPUTS (24 POINTS)"), {14, 6, 10, 8});
    auto* inside = new QVBoxLayout(group);
    inside->setSpacing(10);
    inside->setContentsMargins(10, 10, 10, 10);
    add_binary_legend_row(inside);
    inside->addSpacing(6);

    io_grid = new QGridLayout;
    io_grid->setHorizontalSpacing(34);
    io_grid->setVerticalSpacing(10);
    for (int column = 0; column < 3; ++column)
        io_grid->setColumnMinimumWidth(column, 94);
    for (int i = 0; i < INPUT_COUNT; ++i) {
        auto* indicator = new QLabel(QStringLiteral("X%1: OFF").arg(i + 1));
        indicator->setFixedSize(82, 36);
        indicator->setFont(QFont(QStringLiteral("Arial"), 11, QFont::Bold));
        indicator->setAlignment(Qt::AlignCenter);
        indicator->setStyleSheet(indicator_style(IndicatorState::off, INDICATOR_RADIUS));
        indicators.append(indicator);
        io_grid->addWidget(indicator, i % 8, i / 8, Qt::AlignLeft);
    }

    auto* columns = new QHBoxLayout;
    columns->setSpacing(30);
    auto* left = new QVBoxLayout;
    left->addLayout(io_grid);
    left->addStretch();
    auto* right = new QVBoxLayout;
    right->addLayout(build_detail_grid(245));
    right->addStretch();
    columns->addLayout(left, 0);
    columns->addLayout(right, 1);
    inside->addLayout(columns);
    layout->addWidget(group, 1);
    layout->addLayout(build_button_rows());
}

void Di24Panel::paint_inputs(const QVector<bool>& bits) {
    paint_input_indicators(indicators, bits, INDICATOR_RADIUS, true);
}

void Di24Panel::paint_inputs_unknown() {
    paint_input_indicators(indicators, std::nullopt, INDICATOR_RADIUS, true);
}
