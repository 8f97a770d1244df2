#pragma once
// The page of a panel: the column its parts stand in, and a page whose content is wider or taller
// than the window can give, which scrolls instead of being squeezed: the content keeps its
// minimum size, so no text is cut or drawn over another.

#include <QString>
#include <Qt>

class QHBoxLayout;
class QVBoxLayout;
class QWidget;

// Puts a frameless scroll area over the whole of `panel` and returns the widget inside it, where
// the panel lays out its content; the vertical bar follows `vertical` (always shown, the content
// keeps its width whether it fits or not), the horizontal one shows when the content needs it.
// An empty `scroll_style` gives the program's slim bars on the page colour.
QWidget* scrolling_content(QWidget* panel, Qt::ScrollBarPolicy vertical = Qt::ScrollBarAsNeeded,
                           const QString& scroll_style = {});

// The column of a panel's parts on `page` (the panel or its scrolling content), header first:
// `spacing` apart, `margin` from every edge.
QVBoxLayout* page_column(QWidget* page, int spacing, int margin);
// A module's inputs left of its outputs, 10 px apart, sharing the width by their stretches.
QHBoxLayout* inputs_beside_outputs(QWidget* inputs, int inputs_stretch, QWidget* outputs, int outputs_stretch);
