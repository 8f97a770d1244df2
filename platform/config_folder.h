#pragma once
// The per-user configuration folder every part of the program keeps its files in.

#include <QString>

inline const QString APP_NAME = QStringLiteral("Perlix");
inline const QString COMPANY_NAME = QStringLiteral("tolva");

// Path of "Perlix_config.json" in the per-user configuration folder (on Linux
// ~/.config/tolva/Perlix, under XDG_CONFIG_HOME when set). Every call creates the folder
// when it is missing; it works before the application object exists.
QString get_config_file();
