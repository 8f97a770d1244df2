#pragma once
// The looks the module panels share: the style texts of the title banner and the status pills,
// the timing pill, the header, the group boxes and the dialog buttons, free functions over the
// widgets they are given that the panel bases (panel_common) switch states with; and the
// style-sheet widgets that paint opaquely, for a text that changes at every answer.

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPixmap>
#include <QString>
#include <optional>
#include <utility>

class QBoxLayout;
class QEvent;
class QFontMetrics;
class QGroupBox;
class QPushButton;
class QWidget;

// Sets a widget's style sheet only when it differs from the one it has: every set repolishes
// the widget and its children, and a poll that changes nothing must cost nothing.
void restyle(QWidget* widget, const QString& style_sheet);

// The status-pill style, one line, properties in this order: background, color, padding,
// border-radius, bold, font-size, border.
QString status_pill_style(const QString& background, const QString& color, const QString& padding, int radius,
                          const QString& border, int font_size);
// The label's text and its status-pill style; nothing without a label.
void apply_status_label(QLabel* label, const QString& text, const QString& background, const QString& color,
                        const QString& padding, int radius, const QString& border, int font_size);
// The title-banner style, one line, properties in this order: color, padding, background,
// border-radius, border, font-size, font-weight, letter-spacing.
QString title_banner_style(const QString& background, const QString& color, const QString& padding, int radius,
                           const QString& border, int font_size, int font_weight, const QString& letter_spacing);

// Geometry of a status pill; an empty border means the state's own border.
struct PillLook {
    QString padding;
    int radius = 0;
    int font_size = 0;
    QString border;
    bool operator==(const PillLook&) const = default;
};
// The look's border, or the theme's `state_border` when the look names none.
QString pill_border(const PillLook& look, const char* state_border);

// "<prefix>: <ms with one decimal> ms", or "<prefix>: -- ms" when ms is not a finite number.
QString timing_text(double ms, const QString& prefix);

// The advance of a label's text in the label's font, kept for the text measured last. Shaping a
// text to measure it costs about as much as painting it; where all ten ASCII digits of the font
// have one advance, a text that differs from the one measured last in digits alone has its
// width, and is not shaped again.
class TextAdvance {
public:
    int of(const QLabel* label);

private:
    QString _text;
    QFont _font;
    qreal _dpi = 0;
    bool _even_digits = false;
    int _advance = 0;
};

// A label as an operation that runs at every answer left it: while the label still shows the
// text and style sheet it had then, building them again would only find them unchanged.
class LabelMemo {
public:
    // Whether `label` is the one noted and still shows what it showed then.
    bool still_shows(const QLabel* label) const;
    // Notes what `label` shows now; nothing without a label.
    void note(const QLabel* label);

private:
    const QLabel* _label = nullptr;
    QString _text;
    QString _style_sheet;
};

// The brand line above a panel's title banner, and the banner as first styled.
struct HeaderLook {
    int spacing;
    int brand_point_size;
    bool brand_bold;
    QString brand_padding;  // empty: none
    QString title_padding;
    int title_point_size = 18;
};
struct Header {
    QBoxLayout* layout;  // brand line, then title, in a vertical layout
    QLabel* title;
};
Header build_header_column(const QString& brand, const QString& title, const HeaderLook& look);

// A group box of a panel: bold title in the top margin, rounded frame, the panel colour inside.
// Never narrower than its title.
struct GroupLook {
    int font_px;
    int radius;
    int top_padding;
    int title_left;
    int title_side_padding = 4;  // left and right of the title text
};
QGroupBox* styled_group_box(const QString& title, const GroupLook& look);

// The height of the buttons that open a feature's dialogs.
inline constexpr int BUTTON_HEIGHT = 45;
// BUTTON_HEIGHT high, with the pointing-hand cursor.
void style_dialog_button(QPushButton* button);

// Style-sheet widgets that paint opaquely. The rounded border of a style sheet leaves the
// corners see-through, so every repaint of such a widget would repaint the widgets under it
// too; these fill their whole rectangle with the colour behind them, then draw the style
// sheet's background and the widget itself, so a new text repaints the widget alone.
// The colour behind a widget: that of the nearest ancestor that paints its background.
QColor colour_behind(const QWidget* widget);
// The opaque background: the colour behind, then the style sheet's background. The style-sheet
// engine costs far more than a copy and a widget repaints at every answer while its background
// stays the same, so it is drawn once into a pixmap, and drawn anew only when the size, the
// style sheet, the device pixel ratio, the colour behind or the widget's state changes, or a
// style, palette or enabled change may have changed what the engine would draw.
class StyledBackground {
public:
    void paint(QWidget* widget);
    // Called with each event the widget gets.
    void note(const QEvent* event);

private:
    QPixmap _pixmap;
    QString _style_sheet;
    QColor _behind;
    int _state = 0;
};
// Polishing with a style sheet drops the opaque attribute; after those events it is set again.
void keep_opaque_after(QWidget* widget, const QEvent* event);

template <class Base>
class OpaqueStyled : public Base {
public:
    template <typename... Args>
    explicit OpaqueStyled(Args&&... args) : Base(std::forward<Args>(args)...) {
        this->setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    bool event(QEvent* event) override {
        _background.note(event);
        const bool handled = Base::event(event);
        keep_opaque_after(this, event);
        return handled;
    }
    void paintEvent(QPaintEvent* event) override {
        _background.paint(this);
        Base::paintEvent(event);
    }

private:
    StyledBackground _background;
};

// The "Last: 12.3 ms" pill of a status bar, in the given font and, above 0, height. Its time
// changes at every answer, so it is styled once and given one fixed width that holds its widest
// text, and it paints opaquely: a new time repaints the pill alone and never lays out the bar it
// sits in again.
class TimingPill : public OpaqueStyled<QLabel> {
public:
    explicit TimingPill(const QFont& font, int height = 0, QWidget* parent = nullptr);

    // Styles the pill in a look, once: a pill already in this look keeps its style and width.
    // The width is fixed at the wider of "Last: -- ms" and "Last: 8888.8 ms" plus extra_width; a
    // pill built without a height takes the one its text needs. True when it styled anew.
    bool set_look(const PillLook& look, int extra_width);
    // The look, then the text when it differs from the one shown.
    void show_time(const PillLook& look, int extra_width, const QString& text);

private:
    std::optional<PillLook> _look;  // the look applied last
    int _extra_width = 0;
    QString _style_sheet;  // the style sheet made for it
    TextAdvance _advance;
};
