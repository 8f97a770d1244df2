#pragma once
// Text from a device, a file or the network put into rich text.

#include <QString>

// &, <, >, " and ' as entities, so that a text shows literally in a rich-text label.
inline QString escape_html(const QString& text) {
    return text.toHtmlEscaped().replace(QLatin1Char('\''), QLatin1String("&#x27;"));
}
