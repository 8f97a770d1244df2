#pragma once
// What both start branches share: the application's names, the log file, the application
// object that survives a failing event handler, the icon, the logo and the info frame.

#include "platform/config_folder.h"

#include <QApplication>
#include <QByteArray>
#include <QIcon>
#include <QLoggingCategory>
#include <QPixmap>
#include <QString>
#include <QStringList>

class QFrame;
class QLabel;
class QWidget;

// The version stands once, in the project line of CMakeLists.txt.
inline const QString APP_VERSION = QStringLiteral(PERLIX_VERSION);
// The header logo, a PNG kept as Base64 text.
extern const char IMAGEBASE64[];

// Records of the shell. Every category named "perlix" or "perlix.*" reaches the log file.
Q_DECLARE_LOGGING_CATEGORY(lc_app)

// `relative_path` in the program's resource folder: the executable's folder once the
// application object exists, else the current folder.
QString get_resource_path(const QString& relative_path);

// Sends the records of the perlix categories at INFO and above to "Perlix_errors.log" in
// the configuration folder, one "LEVEL:logger:message" record per write, appended (the
// main program and the simulator share the file). Levels: INFO, WARNING, ERROR (qCritical)
// and CRITICAL (qFatal). Debug records and every other category stay on the console. When
// the file cannot be opened the same records go to standard error. Call once, first thing.
void setup_app_logging();

// Text that came from outside the program (a network answer, a file) made safe for one log
// record: every control character becomes an escape ("\\n", "\\r", "\\t", else "\\xHH" or
// "\\uHHHH"), so a line break in it can never start a record that looks like our own.
QString escape_control_chars(const QString& text);

// Inside a catch block: the failure being handled as "<type>: <what>".
QString current_exception_text();

// A QApplication that survives a failing event handler: an exception that leaves the
// delivery of an event is logged at ERROR as "Unhandled exception in Qt event loop" with
// what is known of it, the event counts as not handled, and the program goes on.
class SafeApplication : public QApplication {
public:
    SafeApplication(int& argc, char** argv) : QApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override;
};

// True when an argument is exactly "--slave-sim" (at any position).
bool wants_slave_sim(const QStringList& args);

// The icon from "Perlix.ico" in the resource folder; an empty icon and the warning
// "App icon not found at <path>" when the file is missing.
QIcon create_app_icon();

// Base64 text to bytes: every whitespace character removed, a "data:...," prefix dropped,
// the rest decoded as standard Base64. Throws std::runtime_error when it is not Base64.
QByteArray decode_base64_image(const QString& text);

// The logo from Base64 PNG text. Throws std::runtime_error with "Decoded bytes are not a
// PNG file" or "Failed to load pixmap from embedded PNG data".
QPixmap create_logo_pixmap(const QString& base64 = QString::fromLatin1(IMAGEBASE64));

// A transparent label centred at the top showing the logo within 180 x 80 (aspect kept,
// smooth); the text "Perlix" when the logo cannot be made.
QLabel* create_logo_widget(QWidget* parent, const QString& base64 = QString::fromLatin1(IMAGEBASE64));

// A frameless box in the panel colour with the accent border; the main window builds its
// left-column boxes from it.
QFrame* makeinfoframe(QWidget* parent);

// One line on standard output, for the messages the program prints rather than logs.
void console_line(const QString& text);
