/*
 * Builds the page for 48 inputs, where the indicators and value details share one vertically
 * scrolling area while legend, header and buttons stay in view. The constructor first fills the
 * content widget, then puts it into the scroll area and lays the scroll hint over that. Readings
 * are passed to the indicator block, with no value standing for an unknown state.
 */
#include "panels/digital_input/panel_48di.h"

#include "panels/common/screen_pieces/content_scroll.h"

#include "panels/common/screen_pieces/scroll_hint.h"

#include <QGroupBox>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// Eight columns for 48 inputs make six rows. The small cells carry no state text, so the legend
// row above the scroll area has to explain them.
const IndicatorLook INDICATOR_LOOK{.size = {56, 32}, .point_size = 10, .radius = 4, .padding = {}, .columns = 8,
                                   .order = IndicatorOrder::by_row, .state_texts = false, .spacing = {6, 6},
                                   .column_min_width = 0, .cell_align = {}};

// Five switches are the reverse of the 24-input panel's: refresh_sets_title_online,
// details_at_refresh, every_error_resets, comm_dialog_pauses_details and comm_detailed_texts. A
// change to the shared base therefore has to hold for both settings.
DiPanelTraits di48_traits() {
    return {
        .input_count = Di48Panel::INPUT_COUNT,
        .module_uid = Di48Panel::MODULE_UID,
        .thread_name = QStringLiteral("di48-worker"),
        .attach_timeout_s = std::nullopt,
        .details_at_attach = true,
        .refresh_sets_title_online = false,
        .details_at_refresh = false,
        .comm_down_policy = {.every_error_resets = true, .good_read_reports_ok = true},
        .blank_when_down = true,
        .write_refreshes_latches = true,
        .comm_dialog_pauses_details = false,
        .comm_detailed_texts = false,
    };
}

}  // namespace

// Offsets count from the first multi-function input, not from X1: X25 is at 0, X26 at 1, X29 at 2
// and X30 at 3.
Di48ModbusWorker::Di48ModbusWorker()
    : DiModbusWorker({channel_map(Di48Panel::DI_MODE_CHANNELS, Di48Panel::DI_MODE_OFFSETS), DetailForm::channel_map,
                      false, QStringLiteral("Read discrete inputs exception: "), Di48Panel::INPUT_COUNT}) {}

Di48Panel::Di48Panel(QWidget* parent)
    : DiWorkerHolder(parent, di48_traits(), DiRegisterMap::of<Di48Panel>()), input_indicators(INPUT_COUNT, INDICATOR_LOOK) {
    const QString panel_color = THEME.text("PANEL_COLOR");
    const QString accent = THEME.text("ACCENT_COLOR");
    setStyleSheet(QStringLiteral("background-color:%1;").arg(THEME.text("BG_COLOR")));
    // The inputs scroll up and down in their own area; the panel scrolls sideways when the
    // window is narrower than its button row.
    QVBoxLayout* layout = page_column(scrolling_content(this, Qt::ScrollBarAlwaysOff), 6, 8);
    layout->addLayout(build_header(QStringLiteral("Tolva - 48-DI Module"), QStringLiteral("MODBUS 48-DI CONTROLLER"),
                                   {4, 10, false, {}, QStringLiteral("10px")}));

    QGroupBox* group = styled_group_box(QStringLiteral("DIGITAL INPUTS (48 POINTS)"), {14, 6, 5, 8});
    auto* inside = new QVBoxLayout(group);
    inside->setSpacing(4);
    inside->setContentsMargins(10, 14, 10, 14);
    add_binary_legend_row(inside);

    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("di48ScrollContent"));
    auto* stack = new QVBoxLayout(content);
    // The right margin is only provisional; it is widened below, once the rail exists and its
    // width can be asked.
    stack->setContentsMargins(2, 2, 2, 2);
    stack->setSpacing(10);

    stack->addLayout(input_indicators.grid());

    auto* separator = new QLabel(QStringLiteral("── INPUT Value Details ──"));
    separator->setAlignment(Qt::AlignCenter);
    separator->setStyleSheet(QStringLiteral("color:%1;background:%2;font-weight:bold;border-top:1px solid #C0C5D0;"
                                            "border-bottom:1px solid #C0C5D0;")
                                 .arg(accent, panel_color));
    stack->addWidget(separator);
    stack->addLayout(build_detail_grid(0));
    // The content grows with the viewport, so on a tall window this stretch takes the spare height
    // instead of the rows spreading out.
    stack->addStretch();

    _di_scroll = new QScrollArea;
    // The scroll area takes ownership of content. The layout is already set at this point, as Qt
    // requires for the widget to show.
    _di_scroll->setWidget(content);
    _di_scroll->setWidgetResizable(true);
    _di_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _di_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    _di_scroll->setFrameShape(QFrame::NoFrame);
    // The first selector reaches every widget inside the area, however deep. A widget with a sheet
    // of its own, such as the separator, keeps the colours set there.
    _di_scroll->setStyleSheet(
        QStringLiteral("QScrollArea QWidget { background:%1; }"
                       "QScrollBar:vertical { width:10px; background:#D0D4E0; border-radius:5px; margin:2px; }"
                       "QScrollBar::handle:vertical { background:#5C6BC0; border-radius:5px; min-height:30px; }"
                       "QScrollBar::handle:vertical:hover { background:#3949AB; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height:0px; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background:none; }")
            .arg(panel_color));
    // Created after the area has its content, and before the margin is set from its rail: a 16 px
    // rail gives 2 + 16 + 6 = 24 px.
    _di_scroll_overlay = new ScrollHintOverlay(_di_scroll, {QColor(panel_color), QColor(accent), 0});
    // The rail keeps a lane of its own at the right, so that it never covers an input or a detail.
    stack->setContentsMargins(2, 2, 2 + _di_scroll_overlay->rail()->width() + 6, 2);
    inside->addWidget(_di_scroll);
    // The group alone stretches, so extra window height goes to the scroll area and not to header
    // or buttons.
    layout->addWidget(group, 1);
    layout->addSpacing(6);
    layout->addLayout(build_button_rows());
}

void Di48Panel::paint_inputs(const QVector<bool>& bits) {
    input_indicators.show(bits);
}

// No value is passed, so the cells needn't show a last known or an "off" state as if it were
// current.
void Di48Panel::paint_inputs_unknown() {
    input_indicators.show(std::nullopt);
}
