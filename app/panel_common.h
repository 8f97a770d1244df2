#pragma once
// Look-and-feel values and connection defaults, set once at start and read everywhere.

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>

class QApplication;

// A holder of named values in which every name can be set exactly once.
class Constants {
public:
    // Sets a new name. A name that is already set keeps its value and the call
    // answers false with *error = "Cannot change '<name>'".
    bool set(const QString& name, const QVariant& value, QString* error = nullptr);
    bool contains(const QString& name) const;
    QVariant value(const QString& name) const;   // invalid QVariant when unknown
    QString text(const QString& name) const;     // value as text ("" when unknown)
    int number(const QString& name) const;       // value as integer (0 when unknown)
    QStringList names() const;                   // in the order they were set

private:
    QHash<QString, QVariant> values_;
    QStringList order_;
};

// THEME and Theme are one instance; CONPAR holds the connection defaults.
const Constants& theme_constants();
const Constants& conpar_constants();
#define THEME (theme_constants())
#define Theme (theme_constants())
#define CONPAR (conpar_constants())

// Fusion style, the light palette and the three-rule application style sheet.
void apply_soft_light_palette(QApplication& app);
// Arial, Segoe UI, Consolas and Courier New mapped to the fonts this system has.
void install_font_substitutions();
