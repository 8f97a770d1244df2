/*
 * Builds the page for 24 inputs and gives the shared panel base and its worker their settings. The
 * constructor puts header, inputs group and button rows into one column; inside the group the
 * indicators stand beside the value fields. Later readings reach the screen through paint_inputs,
 * and a state that isn't known through paint_inputs_unknown, both ending in the same indicator
 * block.
 */
#include "panels/digital_input/panel_24di.h"

#include "panels/common/screen_pieces/content_scroll.h"

#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

namespace {

// Three columns for 24 inputs make eight rows. A column is at least 94 px wide and a cell 82, so
// left alignment decides where the spare 12 px go.
const IndicatorLook INDICATOR_LOOK{.size = {82, 36}, .point_size = 11, .radius = 6, .padding = {}, .columns = 3,
                                   .order = IndicatorOrder::by_column, .state_texts = true, .spacing = {34, 10},
                                   .column_min_width = 94, .cell_align = Qt::AlignLeft};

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

// The offsets are packed and can't be worked out from the channel number: X5 has offset 2, not 4.
// Keep both arrays in the same order.
Di24ModbusWorker::Di24ModbusWorker()
    : DiModbusWorker({channel_map(Di24Panel::DI_MODE_CHANNELS, Di24Panel::DI_MODE_OFFSETS),
                      DetailForm::channel_map, true, QStringLiteral("Poll exception: "),
                      Di24Panel::INPUT_COUNT}) {}

// The header's indicators reference is bound from input_indicators.labels(), so input_indicators
// has to stay declared before it.
Di24Panel::Di24Panel(QWidget* parent)
    : DiWorkerHolder(parent, di24_traits(), DiRegisterMap::of<Di24Panel>()), input_indicators(INPUT_COUNT, INDICATOR_LOOK) {
    setStyleSheet(QStringLiteral("background-color:%1;").arg(THEME.text("BG_COLOR")));
    // Narrower than its buttons and value fields need, the page scrolls sideways rather than
    // cutting their texts.
    QVBoxLayout* layout = page_column(scrolling_content(this), 10, 8);
    layout->addLayout(build_header(QStringLiteral("Tolva - 24-DI Module"), QStringLiteral("MODBUS 24-DI CONTROLLER"),
                                   {4, 10, false, {}, QStringLiteral("10px")}));
    layout->addSpacing(6);

    QGroupBox* group = styled_group_box(QStringLiteral("DIGITAL INPUTS (24 POINTS)"), {14, 6, 10, 8});
    QVBoxLayout* inside = legend_column(group, 10, {10, 10, 10, 10});
    inside->addSpacing(6);

    // 240 px detail columns hold a full counter text with room to spare and leave the page as wide
    // as the default window gives it.
    inside->addLayout(input_indicators.beside(build_detail_grid(240), 30));
    layout->addWidget(group, 1);
    layout->addLayout(build_button_rows());
}

void Di24Panel::paint_inputs(const QVector<bool>& bits) {
    input_indicators.show(bits);
}

// Passing no value keeps "unknown" apart from 24 false bits, which would claim that every input is
// off.
void Di24Panel::paint_inputs_unknown() {
    input_indicators.show(std::nullopt);
}
