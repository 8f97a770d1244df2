/*
 * Wraps a panel's content in a styled, frameless scroll area and hands back the layout to fill.
 * The widgets nest as panel, scroll area, content, and each is owned by the one before it.
 */
#include "panels/common/content_scroll.h"

#include "panels/common/theme.h"

#include <QFrame>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// %1 is the background colour and %2 the handle colour, filled in from the theme.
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

QVBoxLayout* scrolling_content_layout(QWidget* panel, Qt::ScrollBarPolicy vertical) {
    // The panel must not have a layout yet, since a widget takes only one.
    auto* outer = new QVBoxLayout(panel);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    // Lets the content grow with the viewport; without it the content would not follow the
    // window's size.
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(vertical);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(QString::fromLatin1(SCROLL_STYLE).arg(THEME.text("BG_COLOR"), THEME.text("ACCENT_COLOR")));
    auto* content = new QWidget;
    scroll->setWidget(content);
    outer->addWidget(scroll);
    return new QVBoxLayout(content);
}
