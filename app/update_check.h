#pragma once
// The once-per-start check for a newer version: one GET of a small JSON document, made on the
// UI thread's event loop through QNetworkAccessManager so the UI never waits for it. Every
// failure goes to the log only; an offer is shown in a box whose "Download Update" opens the
// download page and ends the program through the main window's close path.

#include <QJsonObject>
#include <QLoggingCategory>
#include <QString>

class QObject;

Q_DECLARE_LOGGING_CATEGORY(lc_update)

inline constexpr int UPDATE_CHECK_TIMEOUT_MS = 3000;
// No more of the answer than this is read, parsed or logged.
inline constexpr qsizetype UPDATE_RESPONSE_LIMIT = 64 * 1024;

// PERLIX_UPDATE_URL when it is set, even when empty (the check then fails at once), else the
// built-in address.
QString update_check_url();

// Starts the check and returns at once. `parent` (the application object) owns the request
// and is the context in which the offer is shown.
void check_updates_async(QObject* parent, const QString& app_name, const QString& app_version);

// Shows the offer when latest_version is set and differs, as text, from app_version.
void show_update_dialog(const QJsonObject& update_data, const QString& update_url, const QString& app_name,
                        const QString& app_version);
