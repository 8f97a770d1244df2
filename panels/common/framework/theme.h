#pragma once
// Look-and-feel values and connection defaults, set once at start and read everywhere.

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <array>

class QApplication;

// A holder of named values in which every name can be set exactly once.
class Constants {
public:
    // Sets a new name. A name that is already set keeps its value and the call
    // answers false with *error = "Cannot change '<name>'".
    bool set(const QString& name, const QVariant& value, QString* error = nullptr);
    bool contains(const QString& name) const;
    // An unknown name gives an invalid QVariant, "" or 0, and its first look-up logs the
    // WARNING "Unknown theme key '<name>'": a misspelt key would otherwise give an empty style.
    QVariant value(const QString& name) const;
    QString text(const QString& name) const;     // value as text
    int number(const QString& name) const;       // value as integer
    QStringList names() const;                   // in the order they were set

private:
    QVariant known_value(const QString& name) const;

    QHash<QString, QVariant> _values;
    QStringList _order;
    mutable QSet<QString> _reported_unknown;  // guarded: workers read the holders too
};

// THEME and Theme are one instance; CONPAR holds the connection defaults.
// Both are filled on first use and only read afterwards.
const Constants& theme_constants();
const Constants& conpar_constants();
#define THEME (theme_constants())
#define Theme (theme_constants())
#define CONPAR (conpar_constants())

// Fusion style, the light palette and the application style sheet: its three rules and the
// disabled look of every kind of control.
void apply_soft_light_palette(QApplication& app);
// The look of a disabled control in the theme's greys (the palette's disabled text on
// PANEL_COLOR), as one style-sheet rule for the controls `selectors` picks ("QPushButton", or a
// list such as "QComboBox, QLineEdit"). Qt ranks every rule of a widget's own sheet, and of an
// ancestor's (a sheet without selectors counts as "*"), above every rule of the application's,
// whatever their specificity and with no !important: the application's sheet gives this look
// only to controls that no other sheet colours. So a sheet that colours a control the program
// disables ends with this rule for each selector it colours it by; within one sheet a selector
// with an object name and no state outranks it, and needs its own.
QString disabled_button_rule(const QString& selectors = QStringLiteral("QPushButton"));
// Arial, Segoe UI, Consolas, Courier New and Courier mapped to the fonts this system has.
void install_font_substitutions();

// The serial settings every connection dialog, the main window and every panel offer.
inline constexpr std::array<int, 14> BAUD_VALUES{300,   600,   1200,  1800,  2400,  4800,  7200,
                                                 9600,  14400, 19200, 38400, 57600, 62500, 115200};
inline constexpr int DEFAULT_BAUD_INDEX = 9;  // 19200
inline constexpr std::array<const char*, 6> PARITY_MODES{"8N1", "8E1", "8O1", "8N2", "8E2", "8O2"};
inline constexpr int DEFAULT_PARITY_INDEX = 0;  // 8N1

// The same tables in the forms combo boxes and look-ups take.
QList<int> baud_value_list();
QStringList parity_mode_list();
