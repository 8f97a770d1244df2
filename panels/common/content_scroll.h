#pragma once
// A panel whose content is wider or taller than the window can give scrolls instead of being
// squeezed: the content keeps its minimum size, so no text is cut or drawn over another.

#include <Qt>

class QVBoxLayout;
class QWidget;

// Puts a scroll area over the whole of `panel` and returns the layout of its content; the
// vertical bar follows `vertical`, the horizontal one shows when the content needs it.
QVBoxLayout* scrolling_content_layout(QWidget* panel, Qt::ScrollBarPolicy vertical = Qt::ScrollBarAsNeeded);
