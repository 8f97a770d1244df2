#include "platform/config_folder.h"

#include <QDir>
#include <QStandardPaths>

QString get_config_file() {
    // AppConfigLocation for organisation COMPANY_NAME and application APP_NAME, built by
    // hand so that it does not depend on the application object or its names.
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + u'/' +
                        COMPANY_NAME + u'/' + APP_NAME;
    QDir().mkpath(dir);
    return dir + QStringLiteral("/Perlix_config.json");
}
