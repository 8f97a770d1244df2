/*
 * Builds two tables of named values and turns the theme's colours into the application's style,
 * palette and style sheet. Each table is filled inside a function-local static and handed out as a
 * const reference, so readers find it complete. value(), text() and number() all go through
 * known_value(), where the one thing a look-up can change is the set of names already reported,
 * kept under a mutex. apply_soft_light_palette() reads its colours from the theme table and ends
 * its sheet with a rule made by disabled_button_rule().
 */
#include "panels/common/framework/theme.h"

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QLoggingCategory>
#include <QPalette>

#include <mutex>

namespace {
Q_LOGGING_CATEGORY(lc_theme, "perlix.theme")
std::mutex unknown_key_mutex;
// A function, not a constant: a sheet another unit builds while the program starts (before this
// unit's constants exist) takes the disabled look too.
QString disabled_text_color() { return QStringLiteral("#9AA3B3"); }
}  // namespace

// The order list grows only together with the table, so names() gives each name once; a refused
// call leaves both as they were.
bool Constants::set(const QString& name, const QVariant& value, QString* error) {
    if (_values.contains(name)) {
        if (error)
            *error = QStringLiteral("Cannot change '%1'").arg(name);
        return false;
    }
    _values.insert(name, value);
    _order.append(name);
    return true;
}

bool Constants::contains(const QString& name) const { return _values.contains(name); }

// The table is read without the lock, which rests on the holder being filled before it is shared:
// no set() may run while other threads look names up.
QVariant Constants::known_value(const QString& name) const {
    const auto found = _values.constFind(name);
    if (found != _values.constEnd())
        return *found;
    // Only a miss takes the lock, so a known name costs none. Test and insert stay under it
    // together: two workers that miss the same name at once log it once.
    std::lock_guard lock(unknown_key_mutex);
    if (!_reported_unknown.contains(name)) {
        _reported_unknown.insert(name);
        qCWarning(lc_theme, "Unknown theme key '%s'", qUtf8Printable(name));
    }
    return {};
}

QVariant Constants::value(const QString& name) const { return known_value(name); }

QString Constants::text(const QString& name) const { return known_value(name).toString(); }

// A known value that is not a number gives 0 too, without a warning: number("STATUS_PADDING")
// finds "8px" and answers 0.
int Constants::number(const QString& name) const { return known_value(name).toInt(); }

QStringList Constants::names() const { return _order; }

namespace {

// The answer of set() is dropped, so a name listed twice would keep its first value without a
// word.
void define_all(Constants& c, std::initializer_list<std::pair<const char*, QVariant>> values) {
    for (const auto& [name, value] : values)
        c.set(QString::fromLatin1(name), value);
}

Constants make_theme() {
    const QString panel = QStringLiteral("#D9DDE5");
    const QString text = QStringLiteral("#2C3E50");
    Constants c;
    define_all(c, {
        {"BG_COLOR", QStringLiteral("#F0F2F5")},
        {"PANEL_COLOR", panel},
        {"INPUT_COLOR", QStringLiteral("#D2D7E0")},
        {"TEXT_COLOR", text},
        {"ACCENT_COLOR", QStringLiteral("#0056B3")},
        {"ONLINE_COLOR", QStringLiteral("#28A745")},
        {"ERROR_COLOR", QStringLiteral("#DC3545")},
        {"BORDER_COLOR", QStringLiteral("#CED4DA")},
        {"WARNING_COLOR", QStringLiteral("#FF9800")},
        {"STATUS_TEXT_ONLINE", QStringLiteral("ONLINE")},
        {"STATUS_TEXT_TIMEOUT", QStringLiteral("TIME-OUT")},
        {"STATUS_TEXT_OFFLINE", QStringLiteral("OFFLINE")},
        {"STATUS_COLOR_WHITE", QStringLiteral("#FFFFFF")},
        {"STATUS_COLOR_GRAY", QStringLiteral("#6C757D")},
        {"STATUS_PADDING", QStringLiteral("8px")},
        {"STATUS_RADIUS", 6},
        {"STATUS_FONT_SIZE", 14},
        {"STATUS_BORDER_ONLINE", QStringLiteral("1px solid #1E7E34")},
        {"STATUS_BORDER_ERROR", QStringLiteral("1px solid #C82333")},
        {"STATUS_BORDER_OFFLINE", QStringLiteral("1px solid #C0C5D0")},
        {"TITLE_PADDING", QStringLiteral("10px")},
        {"TITLE_RADIUS", 8},
        {"TITLE_FONT_SIZE", 20},
        {"TITLE_FONT_WEIGHT", 900},
        {"TITLE_LETTER_SPACING", QStringLiteral("0.4px")},
        {"TITLE_NOTE_FONT_SIZE", 11},
        {"TITLE_ONLINE_PREFIX", QStringLiteral("SELECTED DEVICE :")},
        {"TITLE_BG_OFFLINE", panel},
        {"TITLE_BG_ONLINE", QStringLiteral("#E6F4EA")},
        {"TITLE_BG_ERROR", QStringLiteral("#F8D7DA")},
        {"TITLE_TEXT_OFFLINE", text},
        {"TITLE_TEXT_ONLINE", QStringLiteral("#1F4F2C")},
        {"TITLE_TEXT_ERROR", QStringLiteral("#842029")},
        {"TITLE_BORDER_OFFLINE", QStringLiteral("1px solid #C0C5D0")},
        {"TITLE_BORDER_ONLINE", QStringLiteral("2px solid #28A745")},
        {"TITLE_BORDER_ERROR", QStringLiteral("2px solid #DC3545")},
        {"LEGEND_TEXT_OFF", QStringLiteral("OFF")},
        {"LEGEND_TEXT_ON", QStringLiteral("ON")},
        {"LEGEND_FONT_SIZE", 12},
        {"LEGEND_BOX_WIDTH", 28},
        {"LEGEND_BOX_HEIGHT", 20},
        {"LEGEND_SPACING", 10},
        {"LEGEND_OFF_TEXT_COLOR", QStringLiteral("#7B8A8B")},
        {"LEGEND_BORDER_OFF", QStringLiteral("1px solid #C0C5D0")},
        {"LEGEND_BORDER_ON", QStringLiteral("1px solid #00408A")},
        {"LEGEND_BOX_RADIUS", 3},
        {"ANALOG_FONT_SIZE", 11},
        {"ANALOG_PADDING", QStringLiteral("10px")},
    });
    return c;
}

Constants make_conpar() {
    Constants c;
    define_all(c, {
        {"DEFAULT_POLL_MS", 250},
        {"DEFAULT_UNIT_ID", 1},
    });
    return c;
}

}  // namespace

// The first call builds the table, even when it comes from another unit's static initialiser, and
// threads that call meanwhile wait until it is complete.
const Constants& theme_constants() {
    static const Constants theme = make_theme();
    return theme;
}

const Constants& conpar_constants() {
    static const Constants conpar = make_conpar();
    return conpar;
}

void apply_soft_light_palette(QApplication& app) {
    app.setStyle(QStringLiteral("Fusion"));

    const QColor bg(THEME.text("BG_COLOR"));
    const QColor panel(THEME.text("PANEL_COLOR"));
    const QColor text(THEME.text("TEXT_COLOR"));
    const QColor accent(THEME.text("ACCENT_COLOR"));
    const QColor disabled_text(disabled_text_color());

    QPalette pal;
    pal.setColor(QPalette::Window, bg);
    pal.setColor(QPalette::Base, panel);
    pal.setColor(QPalette::AlternateBase, QColor(QStringLiteral("#DADDE3")));
    pal.setColor(QPalette::WindowText, text);
    pal.setColor(QPalette::Text, text);
    pal.setColor(QPalette::ButtonText, text);
    pal.setColor(QPalette::ToolTipBase, panel);
    pal.setColor(QPalette::ToolTipText, text);
    pal.setColor(QPalette::Button, panel);
    pal.setColor(QPalette::Highlight, accent);
    pal.setColor(QPalette::Link, accent);
    pal.setColor(QPalette::HighlightedText, QColor(QStringLiteral("#FFFFFF")));
    // setColor() without a group writes the Disabled group as well, so these three must follow the
    // general colours; placed before them they would be overwritten.
    pal.setColor(QPalette::Disabled, QPalette::Text, disabled_text);
    pal.setColor(QPalette::Disabled, QPalette::ButtonText, disabled_text);
    pal.setColor(QPalette::Disabled, QPalette::WindowText, disabled_text);
    app.setPalette(pal);

    // arg() fills only the three rules of this literal, with %2 used twice for the text colour;
    // the disabled rule arrives already filled and is joined on afterwards.
    app.setStyleSheet(QStringLiteral("QWidget { background-color: %1; color: %2; font-size: 10pt; }\n"
                                     "QGroupBox { border: 1px solid #C5CAD3; border-radius: 6px; "
                                     "margin-top: 4px; padding-top: 6px; }\n"
                                     "QLabel { color: %2; }\n")
                          .arg(THEME.text("BG_COLOR"), THEME.text("TEXT_COLOR")) +
                      // The first rule names a colour for every state: without this a disabled
                      // control that no other sheet colours would look enabled. A check box's
                      // background is also the fill of its mark, so an unchecked one greys too.
                      disabled_button_rule(QStringLiteral(
                          "QPushButton, QComboBox, QAbstractSpinBox, QLineEdit, QCheckBox, QRadioButton")));
}

// Puts the disabled state on each selector separately, since a state binds only to the selector it
// is written on. "QComboBox, QLineEdit" gives "QComboBox:disabled, QLineEdit:disabled { color:
// #9AA3B3; background-color: #D9DDE5; }". The text is split at every comma, so a selector must not
// contain one itself.
QString disabled_button_rule(const QString& selectors) {
    QStringList disabled;
    for (const QString& selector : selectors.split(QLatin1Char(','), Qt::SkipEmptyParts))
        disabled << selector.trimmed() + QStringLiteral(":disabled");
    // Colours only: a disabled control keeps its box, so nothing moves when it changes state.
    return QStringLiteral("%1 { color: %2; background-color: %3; }")
        .arg(disabled.join(QStringLiteral(", ")), disabled_text_color(), THEME.text("PANEL_COLOR"));
}

// Qt turns to a substitute only when the named family is missing, so a system that has Arial still
// shows Arial.
void install_font_substitutions() {
    QFont::insertSubstitution(QStringLiteral("Arial"), QStringLiteral("Liberation Sans"));
    QFont::insertSubstitution(QStringLiteral("Segoe UI"), QStringLiteral("DejaVu Sans"));
    QFont::insertSubstitution(QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"));
    QFont::insertSubstitution(QStringLiteral("Courier New"), QStringLiteral("DejaVu Sans Mono"));
    QFont::insertSubstitution(QStringLiteral("Courier"), QStringLiteral("DejaVu Sans Mono"));
}

// The copy keeps the table's order, so DEFAULT_BAUD_INDEX holds for the list too: entry 9, counted
// from 0, is 19200.
QList<int> baud_value_list() { return QList<int>(BAUD_VALUES.begin(), BAUD_VALUES.end()); }

QStringList parity_mode_list() {
    QStringList modes;
    for (const char* mode : PARITY_MODES)
        modes.append(QString::fromLatin1(mode));
    return modes;
}
