/*
 * Builds the outer layout of a panel: an optional scroll area, the column of parts inside it, and
 * a row for inputs and outputs. The widget from scrolling_content is the one to pass on to
 * page_column.
 */
#include "panels/common/screen_pieces/content_scroll.h"

#include "panels/common/framework/theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// %1 is the page colour and %2 the handle colour, used twice; both are filled in together.
const char* const SCROLL_STYLE =
    "QScrollArea { border:none; background:%1; }"
    "QScrollBar:vertical { width:12px; background:#E3E6EC; margin:2px; border-radius:6px; }"
    "QScrollBar:horizontal { height:12px; background:#E3E6EC; margin:2px; border-radius:6px; }"
    "QScrollBar::handle:vertical { background:%2; min-height:24px; border-radius:6px; }"
    "QScrollBar::handle:horizontal { background:%2; min-width:24px; border-radius:6px; }"
    "QScrollBar::handle:hover { background:#0069D9; }"
    "QScrollBar::add-line, QScrollBar::sub-line { width:0px; height:0px; }"
    "QScrollBar::add-page, QScrollBar::sub-page { background:none; }";

}  // namespace

// The panel must not have a layout yet, as Qt refuses to install a second one.
QWidget* scrolling_content(QWidget* panel, Qt::ScrollBarPolicy vertical, const QString& scroll_style) {
    auto* outer = new QVBoxLayout(panel);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    // Lets the content grow with the viewport but not shrink below its minimum size, which is when
    // the bars are needed.
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(vertical);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(scroll_style.isEmpty()
                              ? QString::fromLatin1(SCROLL_STYLE).arg(THEME.text("BG_COLOR"), THEME.text("ACCENT_COLOR"))
                              : scroll_style);
    auto* content = new QWidget;
    scroll->setWidget(content);
    outer->addWidget(scroll);
    return content;
}

// Installs the layout on the page, which must have none yet.
QVBoxLayout* page_column(QWidget* page, int spacing, int margin) {
    auto* column = new QVBoxLayout(page);
    column->setSpacing(spacing);
    column->setContentsMargins(margin, margin, margin, margin);
    return column;
}

QHBoxLayout* inputs_beside_outputs(QWidget* inputs, int inputs_stretch, QWidget* outputs, int outputs_stretch) {
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addWidget(inputs, inputs_stretch);
    row->addWidget(outputs, outputs_stretch);
    return row;
}
