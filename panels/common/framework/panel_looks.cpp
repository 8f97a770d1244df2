/*
 * Turns looks and theme values into style sheets, builds the header, the group box and the timing
 * pill, and avoids repeating costly widget work. A pill's look passes through pill_border and
 * status_pill_style to restyle, which sets a sheet only when it differs. TextAdvance remembers a
 * measured width, LabelMemo what a label last showed, and StyledBackground a painted background;
 * each compares its stored state with the widget before reusing it. TimingPill joins these steps:
 * show_time first settles the look and base width through set_look, then sets the text and widens
 * the pill if needed.
 */
#include "panels/common/framework/panel_looks.h"

#include "panels/common/framework/theme.h"

#include <QBoxLayout>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <QWidget>
#include <algorithm>
#include <cmath>

// Qt parses a sheet and polishes the widget again whenever one is set, so an equal sheet is
// skipped.
void restyle(QWidget* widget, const QString& style_sheet) {
    if (widget && widget->styleSheet() != style_sheet)
        widget->setStyleSheet(style_sheet);
}

QString status_pill_style(const QString& background, const QString& color, const QString& padding,
                                       int radius, const QString& border, int font_size) {
    // The three-text arg fills %1 to %3 in one pass; each later arg fills the lowest marker left.
    // The calls must therefore follow the marker numbers, with font_size before border, unlike the
    // parameter list.
    return QStringLiteral("background:%1;color:%2;padding:%3;border-radius:%4px;font-weight:bold;"
                          "font-size:%5px;border:%6;")
        .arg(background, color, padding)
        .arg(radius)
        .arg(font_size)
        .arg(border);
}

void apply_status_label(QLabel* label, const QString& text, const QString& background,
                                          const QString& color, const QString& padding, int radius,
                                          const QString& border, int font_size) {
    if (!label)
        return;
    label->setText(text);
    restyle(label, status_pill_style(background, color, padding, radius, border, font_size));
}

QString title_banner_style(const QString& background, const QString& color, const QString& padding,
                                      int radius, const QString& border, int font_size, int font_weight,
                                      const QString& letter_spacing) {
    // Here the markers begin with colour, then padding, then background, so the first arg call
    // lists them in that order and not in the parameters' order.
    return QStringLiteral("color:%1;padding:%2;background:%3;border-radius:%4px;border:%5;font-size:%6px;"
                          "font-weight:%7;letter-spacing:%8;")
        .arg(color, padding, background)
        .arg(radius)
        .arg(border)
        .arg(font_size)
        .arg(font_weight)
        .arg(letter_spacing);
}

QString pill_border(const PillLook& look, const char* state_border) {
    return look.border.isEmpty() ? THEME.text(state_border) : look.border;
}

// 12.34 with prefix "Last" gives "Last: 12.3 ms"; a NaN or an infinity gives "Last: -- ms".
QString timing_text(double ms, const QString& prefix) {
    if (!std::isfinite(ms))
        return prefix + QStringLiteral(": -- ms");
    return prefix + QStringLiteral(": ") + QString::number(ms, 'f', 1) + QStringLiteral(" ms");
}

namespace {

// Whether two texts of one length differ in ASCII digits alone, place by place.
bool same_but_digits(const QString& a, const QString& b) {
    // Tests for 0 to 9 and not for any Unicode digit, because even_digit_advance measures only
    // these ten.
    const auto ascii_digit = [](QChar c) { return c >= u'0' && c <= u'9'; };
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && !(ascii_digit(a[i]) && ascii_digit(b[i])))
            return false;
    }
    return true;
}

// When all ten digits are equally wide, swapping one for another leaves the width of a text as it
// was, which is what lets TextAdvance reuse a measurement.
bool even_digit_advance(const QFontMetrics& metrics) {
    const int zero = metrics.horizontalAdvance(QLatin1Char('0'));
    for (char digit = '1'; digit <= '9'; ++digit) {
        if (metrics.horizontalAdvance(QLatin1Char(digit)) != zero)
            return false;
    }
    return true;
}

}  // namespace

// Gives the width of the label's text in pixels, measuring only when it may have changed. From
// "Last: 12.3 ms" to "Last: 45.6 ms" the stored width is returned; from "Last: 9.9 ms" to "Last:
// 10.0 ms" the length differs and the text is measured again.
int TextAdvance::of(const QLabel* label) {
    const QString text = label->text();
    const QFontMetrics metrics = label->fontMetrics();
    // A new font or resolution makes both the stored width and the digit test stale. This branch
    // comes first, so that a text that still matches cannot return a width from the old font.
    if (metrics.fontDpi() != _dpi || label->font() != _font) {
        _font = label->font();
        _dpi = metrics.fontDpi();
        _even_digits = even_digit_advance(metrics);
    } else if (_even_digits && same_but_digits(text, _text)) {
        // _text may keep the older digits: it serves only as the pattern for the next comparison,
        // and its width is the same.
        return _advance;
    }
    _text = text;
    _advance = metrics.horizontalAdvance(text);
    return _advance;
}

// Reads the text and style sheet back from the label, so a change made elsewhere also makes this
// false. A null label is never a match.
bool LabelMemo::still_shows(const QLabel* label) const {
    return label && label == _label && label->text() == _text && label->styleSheet() == _style_sheet;
}

// Call it after the label has its final text and style, since it records what the label holds now.
// A null label leaves the earlier record in place.
void LabelMemo::note(const QLabel* label) {
    if (!label)
        return;
    _label = label;
    _text = label->text();
    _style_sheet = label->styleSheet();
}

// Neither the layout nor its labels have a parent yet: the labels get one when the caller installs
// the layout in a widget. The title label is returned as well, so that the caller can reach it
// later.
Header build_header_column(const QString& brand, const QString& title, const HeaderLook& look) {
    auto* header = new QVBoxLayout;
    header->setSpacing(look.spacing);
    auto* brand_label = new QLabel(brand);
    brand_label->setAlignment(Qt::AlignCenter);
    brand_label->setFont(QFont(QStringLiteral("Arial"), look.brand_point_size, look.brand_bold ? QFont::Bold : QFont::Normal));
    QString brand_style = QStringLiteral("color:#7C4DFF;");
    if (!look.brand_padding.isEmpty())
        brand_style += QStringLiteral("padding:%1;").arg(look.brand_padding);
    brand_label->setStyleSheet(brand_style);
    header->addWidget(brand_label);

    auto* title_label_widget = new QLabel(title);
    title_label_widget->setFont(QFont(QStringLiteral("Arial"), look.title_point_size, QFont::Bold));
    title_label_widget->setAlignment(Qt::AlignCenter);
    title_label_widget->setStyleSheet(
        QStringLiteral("color:%1;padding:%2;background:%3;border-radius:8px;border:1px solid #C0C5D0;")
            .arg(THEME.text("TEXT_COLOR"), look.title_padding, THEME.text("PANEL_COLOR")));
    header->addWidget(title_label_widget);
    return {header, title_label_widget};
}

namespace {

// A group box never narrower than its title: the layout would otherwise squeeze it to its
// contents and cut the title, whose offset and padding in the style sheet the box's own minimum
// does not count.
class TitledGroupBox : public QGroupBox {
public:
    // The room beside the title text adds up along the width: with title_left 10 and side padding
    // 5 it is 2 + 10 + 10 + 1 + 2 = 25 pixels.
    TitledGroupBox(const QString& title, int title_left, int title_side_padding)
        : QGroupBox(title), _title_room(MARGIN + title_left + 2 * title_side_padding + BORDER + MARGIN) {}

    // The margin and border of the group style sheet.
    static constexpr int MARGIN = 2;
    // styled_group_box writes MARGIN and BORDER into the style sheet too, so the drawn frame and
    // the computed title room change together.
    static constexpr int BORDER = 1;

    QSize minimumSizeHint() const override {
        QSize size = QGroupBox::minimumSizeHint();
        // The font is read at each call, so a font set by the style sheet counts. The width is
        // only ever raised, never cut below the base hint.
        size.setWidth(std::max(size.width(), fontMetrics().horizontalAdvance(title()) + _title_room));
        return size;
    }

private:
    const int _title_room;
};

}  // namespace

// The box is returned without a parent; the caller places it in a layout or gives it one.
QGroupBox* styled_group_box(const QString& title, const GroupLook& look) {
    auto* group = new TitledGroupBox(title, look.title_left, look.title_side_padding);
    group->setStyleSheet(QStringLiteral("QGroupBox { font-weight:bold; color:%1; border:%2px solid #C0C5D0; "
                                        "border-radius:%3px; margin:%4px; padding-top:%5px; font-size:%6px; "
                                        "background:%7; }"
                                        "QGroupBox::title { subcontrol-origin:margin; left:%8px; padding:0 %9px; }"
                                        // Plain texts inside (the legend) sit on the group's colour,
                                        // not on the window's.
                                        "QGroupBox QLabel { background:transparent; }")
                             .arg(THEME.text("TEXT_COLOR"))
                             .arg(TitledGroupBox::BORDER)
                             .arg(look.radius)
                             .arg(TitledGroupBox::MARGIN)
                             .arg(look.top_padding)
                             .arg(look.font_px)
                             .arg(THEME.text("PANEL_COLOR"))
                             .arg(look.title_left)
                             .arg(look.title_side_padding));
    return group;
}

void style_dialog_button(QPushButton* button) {
    button->setFixedHeight(BUTTON_HEIGHT);
    button->setCursor(Qt::PointingHandCursor);
}

// Finds the nearest ancestor that fills its own background and takes its palette colour. The
// search starts at the parent, so a widget without one falls through to its own window colour.
QColor colour_behind(const QWidget* widget) {
    for (const QWidget* ancestor = widget->parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
        if (ancestor->isWindow() || ancestor->autoFillBackground() || ancestor->testAttribute(Qt::WA_StyledBackground))
            return ancestor->palette().color(ancestor->backgroundRole());
    }
    return widget->palette().color(QPalette::Window);
}

// Draws the styled background into a pixmap once and copies it at later paints, until the size,
// pixel ratio, colour behind, state or style sheet differs. It opens a painter on the widget, so
// it belongs inside a paint event, before the caller opens its own.
void StyledBackground::paint(QWidget* widget) {
    QStyleOption option;
    option.initFrom(widget);
    const QColor behind = colour_behind(widget);
    const qreal ratio = widget->devicePixelRatioF();
    // The pixmap is sized in device pixels: a 100 by 30 widget at ratio 1.5 needs 150 by 45.
    const QSize pixels = widget->size() * ratio;
    if (_pixmap.isNull() || _pixmap.size() != pixels || _pixmap.devicePixelRatio() != ratio || _behind != behind
        || _state != int(option.state) || _style_sheet != widget->styleSheet()) {
        _pixmap = QPixmap(pixels);
        // Must be set before the painter opens, so that the style draws in the widget's logical
        // coordinates.
        _pixmap.setDevicePixelRatio(ratio);
        // Fills every pixel, so the corners outside a rounded border show the colour behind
        // instead of undefined pixmap contents.
        _pixmap.fill(behind);
        QPainter painter(&_pixmap);
        widget->style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, widget);
        _behind = behind;
        _state = int(option.state);
        _style_sheet = widget->styleSheet();
    }
    QPainter painter(widget);
    painter.drawPixmap(0, 0, _pixmap);
}

// These events can change how the style draws while the values paint compares stay equal, so the
// pixmap is dropped and the next paint draws it anew.
void StyledBackground::note(const QEvent* event) {
    switch (event->type()) {
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::EnabledChange:
    case QEvent::Polish:
        _pixmap = QPixmap();
        break;
    default:
        break;
    }
}

// The attribute tells Qt not to paint what lies behind, which holds only for a widget that covers
// its whole area, as StyledBackground does. Polishing under a style sheet may clear it, so it is
// set again once the event has been handled.
void keep_opaque_after(QWidget* widget, const QEvent* event) {
    if (event->type() == QEvent::Polish || event->type() == QEvent::StyleChange)
        widget->setAttribute(Qt::WA_OpaquePaintEvent);
}

TimingPill::TimingPill(const QFont& font, int height, QWidget* parent) : OpaqueStyled<QLabel>(parent) {
    setFont(font);
    if (height > 0)
        setFixedHeight(height);
}

// Returns true only when it restyled the pill, which also resets the width to the base one;
// show_time relies on this to know that it must measure again.
bool TimingPill::set_look(const PillLook& look, int extra_width) {
    // The sheet on the widget is compared as well, so a style set from outside is replaced even
    // when the look is unchanged.
    if (_look == look && _extra_width == extra_width && styleSheet() == _style_sheet)
        return false;
    _style_sheet = status_pill_style(THEME.text("PANEL_COLOR"), THEME.text("ACCENT_COLOR"), look.padding, look.radius,
                                     pill_border(look, "STATUS_BORDER_OFFLINE"), look.font_size);
    _look = look;
    _extra_width = extra_width;
    restyle(this, _style_sheet);
    // The width is measured in the font the style sheet gives, which applies at polishing.
    ensurePolished();
    const QFontMetrics metrics(font());
    setFixedWidth(std::max(metrics.horizontalAdvance(QStringLiteral("Last: -- ms")),
                           metrics.horizontalAdvance(QStringLiteral("Last: 8888.8 ms")))
                  + extra_width);
    // A label of a fixed size takes a new text without asking its layout for room: the time
    // changes at every answer, and a relayout of the panel at each would cost more than the
    // answer's whole work.
    if (minimumHeight() != maximumHeight())
        setFixedHeight(sizeHint().height());
    setAlignment(Qt::AlignCenter);
    return true;
}

void TimingPill::show_time(const PillLook& look, int extra_width, const QString& text) {
    const bool restyled = set_look(look, extra_width);
    // An unchanged text still goes on after a restyle, because set_look may just have narrowed the
    // pill below what that text needs.
    if (text == this->text() && !restyled)
        return;
    setText(text);
    // A time-out set beyond ten seconds can give a time wider than the one the width was made
    // for: the pill grows to it rather than cut it.
    const int needed = _advance.of(this) + extra_width;
    // The width is fixed, so minimumWidth is the current width. If the base is 130 and a text of
    // 118 comes with 20 extra, the pill grows to 138 and stays there for shorter times until the
    // next restyle, so it does not jump back and forth.
    if (needed > minimumWidth())
        setFixedWidth(needed);
}
