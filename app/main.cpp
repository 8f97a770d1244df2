// Perlix: the configuration and monitoring tool, or with --slave-sim the Modbus server
// (slave) simulator, from one executable.

#include "app/Perlix.h"
#include "app/app_support.h"
#include "app/update_check.h"
#include "panels/common/framework/theme.h"
#include "panels/common/framework/worker_pair.h"
#include "tools/panel_slave_simulator.h"

#include <QFont>
#include <QTimer>

#include <exception>

namespace {
constexpr int EXIT_WAIT_MS = 1500;
}

int main(int argc, char** argv) {
    // libmodbus's own diagnostics are off in every client we open (modbus_set_debug FALSE)
    // and never pass through Qt's logging, so they cannot reach the log file.
    QCoreApplication::setOrganizationName(COMPANY_NAME);
    QCoreApplication::setApplicationName(APP_NAME);
    QCoreApplication::setApplicationVersion(APP_VERSION);
    setup_app_logging();
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

    SafeApplication app(argc, argv);
    install_font_substitutions();
    try {
        app.setWindowIcon(create_app_icon());
    } catch (...) {
        qCCritical(lc_app).noquote() << QStringLiteral("Failed to set app icon\n") + current_exception_text();
    }

    if (wants_slave_sim(QCoreApplication::arguments())) {
        app.setFont(QFont(QStringLiteral("Segoe UI"), 10));
        apply_palette(app);
        int rc = 0;
        {
            SlaveSimulatorWindow simulator;
            simulator.show();
            rc = app.exec();
        }
        WorkerReaper::instance().shutdown(EXIT_WAIT_MS);
        return rc;
    }

    app.setFont(QFont(QStringLiteral("Segoe UI"), 10));
    apply_soft_light_palette(app);
    // The window loads the preferences and shows itself maximised.
    int rc = 0;
    {
        MainWindow window;
        QTimer::singleShot(200, Qt::PreciseTimer, &app, [&app] { check_updates_async(&app, APP_NAME, APP_VERSION); });
        rc = app.exec();
    }
    // Worker threads the window let go of get a bounded wait; any still busy are left to the
    // process's end rather than destroyed while they run.
    WorkerReaper::instance().shutdown(EXIT_WAIT_MS);
    return rc;
}
