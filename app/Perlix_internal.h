#pragma once
// What the main window's source files share; nothing outside app/Perlix*.cpp includes it.

#include "panels/common/framework/theme.h"

#include <QLoggingCategory>
#include <QString>

#include <exception>
#include <type_traits>

Q_DECLARE_LOGGING_CATEGORY(lc_main)

namespace mainwindow_internal {

inline const QString WINDOW_TITLE = QStringLiteral("Perlix - Modbus configuration and visualization tool");
inline const QString DEVICE_INFO_PLACEHOLDER =
    QStringLiteral("Device information will appear here after selecting/scanning a module.");

inline QString theme_color(const char* name) { return THEME.text(QString::fromLatin1(name)); }

// Runs one step of the panel protocol; a step that fails is logged and counts as not run,
// so the caller goes on with the next one.
template <typename Step>
bool run_quietly(const char* what, Step&& step) {
    try {
        if constexpr (std::is_void_v<decltype(step())>) {
            step();
            return true;
        } else {
            return step();
        }
    } catch (const std::exception& e) {
        qCWarning(lc_main, "%s failed: %s", what, e.what());
    } catch (...) {
        qCWarning(lc_main, "%s failed", what);
    }
    return false;
}

}  // namespace mainwindow_internal
