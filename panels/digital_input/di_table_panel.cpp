/*
 * Builds the screen of a digital-input module whose inputs stand in a table, one row each, with
 * value fields for X1 and X2 beside them. The constructor hands the base class a set of traits,
 * then stacks header, input group and button row in a scrolling page. While the table is built,
 * its status and value labels are registered with the shared feature object `di`, so later updates
 * go through that object and not through the layout. worker_profile supplies the matching settings
 * for the Modbus worker.
 */
#include "panels/digital_input/di_table_panel.h"

#include "panels/common/screen_pieces/content_scroll.h"

#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <array>

namespace {

QLabel* header_cell(const QString& text) {
    return cell_label(text, QStringLiteral("color:#FFFFFF;background:%1;border-radius:4px;padding:6px;")
                          .arg(THEME.text("ACCENT_COLOR")));
}

// The name cell of input `index`, with its discrete-input number.
QLabel* input_name_cell(int index, int number) {
    // Index is zero-based while the shown name counts from 1: index 0 with number 10001 reads "X1
    // (10001)".
    return cell_label(QStringLiteral("X%1 (%2)").arg(index + 1).arg(number),
                      QStringLiteral("background:%1;color:%2;padding:6px;border-radius:4px;")
                          .arg(THEME.text("INPUT_COLOR"), THEME.text("TEXT_COLOR")));
}

// With both detail flags off, X1 and X2 details wait for the detail timer instead of being asked
// for at attach or refresh. As blank_when_down is off, the last shown states stay on screen during
// a communication failure and paint_inputs_unknown is not needed here. Recovery is what reports
// the link as good again, which relies on worker_profile turning failure counting on.
DiPanelTraits table_traits(int input_count, int module_uid, const QString& thread_name) {
    return {
        .input_count = input_count,
        .module_uid = module_uid,
        .thread_name = thread_name,
        // These panels give the whole shared link a 2 s response time-out; the main window sets
        // the configured one again after a Retry.
        .attach_timeout_s = 2.0,
        .details_at_attach = false,
        .refresh_sets_title_online = true,
        .details_at_refresh = false,
        .comm_down_policy = {.every_error_resets = false, .good_read_reports_ok = false, .recovery_reports_ok = true},
        .blank_when_down = false,
        .write_refreshes_latches = false,
        .comm_dialog_pauses_details = true,
        .comm_detailed_texts = false,
    };
}

}  // namespace

DiModbusWorker::Profile DiTablePanel::worker_profile(int input_count) {
    // X1 uses register offset 0 and X2 offset 1, so their modes are at addresses 800 and 801 and
    // their PPR values at 810 and 811. The fixed-pair form delivers no details unless both modes
    // were read.
    return {{{1, 0}, {2, 1}},
            DiModbusWorker::DetailForm::fixed_pair,
            true,
            QStringLiteral("Poll exception: "),
            input_count};
}

// The base constructor must have stored the traits and set `di` before this body runs: the group
// reads its input count from the traits, and the cell builders dereference `di`.
DiTablePanel::DiTablePanel(QWidget* parent, int input_count, int module_uid, const QString& thread_name,
                           const Texts& texts)
    : DiModulePanel(parent, table_traits(input_count, module_uid, thread_name), DiRegisterMap::of<DiFeatureKeys>()) {
    _title_padding = QStringLiteral("12px");
    _title_radius = 8;
    _title_font_size = 18;

    setStyleSheet(QStringLiteral("background-color:%1;").arg(THEME.text("BG_COLOR")));
    // Narrower than its buttons need, the page scrolls sideways rather than cutting their texts.
    QVBoxLayout* layout = page_column(scrolling_content(this), 8, 10);
    layout->addLayout(build_header(texts.brand, texts.title, {6, 11, true, QStringLiteral("4px"), QStringLiteral("12px")}));
    // The group is the only part with a stretch factor, so it takes the spare height while header
    // and buttons keep theirs.
    layout->addWidget(_build_inputs_group(), 2);
    layout->addLayout(_build_buttons());
}

QGroupBox* DiTablePanel::_build_inputs_group() {
    const int n = traits().input_count;
    QGroupBox* group = styled_group_box(QStringLiteral("DIGITAL INPUTS (%1 POINTS)").arg(n), {13, 8, 8, 10});
    auto* inside = new QVBoxLayout(group);
    inside->setSpacing(8);
    inside->setContentsMargins(10, 10, 10, 10);
    // Starts from the theme's legend and changes only spacing and box height, so the colours stay
    // the themed ones.
    LegendLook legend = LegendLook::themed();
    legend.spacing = 12;
    legend.box_height = 22;
    add_binary_legend_row(inside, legend);
    inside->addLayout(_build_input_table(n));
    inside->addStretch();
    return group;
}

// The grid has no parent while it is filled; its cells get theirs when the caller adds it to the
// group box's layout.
QGridLayout* DiTablePanel::_build_input_table(int n) {
    auto* grid = new QGridLayout;
    grid->setSpacing(6);
    grid->setContentsMargins(0, 0, 0, 0);
    // Column 2 is the gap between the inputs and the value fields: it keeps its 60 px while
    // the four columns of cells share the width.
    grid->setColumnMinimumWidth(2, 60);
    for (int column : {0, 1, 3, 4})
        grid->setColumnStretch(column, 1);
    grid->addWidget(header_cell(QStringLiteral("Input")), 0, 0);
    grid->addWidget(header_cell(QStringLiteral("Status")), 0, 1);
    grid->addWidget(cell_label(QString(), QStringLiteral("background:transparent;border:none;padding:0px;")), 0, 2);
    grid->addWidget(header_cell(QStringLiteral("X1 Value")), 0, 3);
    grid->addWidget(header_cell(QStringLiteral("X2 Value")), 0, 4);
    for (int i = 0; i < n; ++i) {
        // Row 0 holds the headings, so input i goes to row i + 1: i = 7 gives "X8 (10008)" in row
        // 8.
        grid->addWidget(input_name_cell(i, discrete_input_number(DI_STATUS_ADDR + i)), i + 1, 0);
        grid->addWidget(_build_status_cell(i), i + 1, 1);
    }
    // The value fields of X1 and X2 stand beside the first four rows, a column each.
    for (int input = 1; input <= 2; ++input) {
        const DiDetailLabels labels = _build_value_fields(input);
        const std::array<QLabel*, 4> fields{labels.discrete, labels.rpm, labels.rps, labels.counter};
        // Input 1 lands in column 3 and input 2 in column 4, in rows 1 to 4. With n = 2 the grid
        // therefore still has four rows below the headings, the last two holding value fields
        // only.
        for (int row = 0; row < int(fields.size()); ++row)
            grid->addWidget(fields[std::size_t(row)], row + 1, 2 + input);
    }
    return grid;
}

QLabel* DiTablePanel::_build_status_cell(int channel) {
    QLabel* status = cell_label(QStringLiteral("OFF"), state_pill_style(StatePill::off));
    di_status_labels.insert(channel, status);
    // The list has no key, so a label's position stands for its channel. This holds because the
    // table builder calls this method once per channel, in ascending order from 0.
    di->_di_labels.append(status);
    return status;
}

DiDetailLabels DiTablePanel::_build_value_fields(int input) {
    const QString value_style =
        QStringLiteral("background:#FFFFFF;color:%1;padding:6px;border-radius:4px;border:1px solid #C0C5D0;")
            .arg(THEME.text("TEXT_COLOR"));
    DiDetailLabels labels;
    labels.discrete = cell_label(QStringLiteral("--"), value_style);
    labels.rpm = cell_label(QStringLiteral("--"), value_style);
    labels.rps = cell_label(QStringLiteral("--"), value_style);
    labels.counter = cell_label(QStringLiteral("--"), value_style);
    // Stored under the logical input number (1 or 2), unlike the status labels, which use a
    // zero-based channel. The insert comes after all four labels exist, since filling the local
    // struct later would not reach the stored entry.
    di->di_detail_labels.insert(input, labels);
    return labels;
}

QHBoxLayout* DiTablePanel::_build_buttons() {
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(14);
    buttons->setContentsMargins(10, 12, 10, 12);
    buttons->addWidget(mode_button(1, this));
    buttons->addWidget(mode_button(2, this));
    buttons->addWidget(counter_reset_button(QStringLiteral("/"), this));
    buttons->addWidget(latch_button(this));
    buttons->addWidget(comm_settings_button(this));
    // The trailing stretch takes the spare width and keeps the buttons together on the left.
    buttons->addStretch();
    return buttons;
}

void DiTablePanel::paint_inputs(const QVector<bool>& bits) {
    // The list is passed on unchanged to the feature object, which holds the labels handed over in
    // _build_status_cell.
    di->_on_di(bits);
}
