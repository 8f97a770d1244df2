/*
 * Gives the program its log, an event loop that outlives a failing handler, and its images.
 * setup_app_logging puts route_record in front of the message handler already in place, and the
 * one LogSink holds what decides between the file, standard error and that earlier handler. Event
 * failures and a missing icon are logged through lc_app, so they reach the file only after logging
 * has been set up.
 */
#include "app/app_support.h"

#include "panels/common/framework/theme.h"
#include "platform/config_folder.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QMutex>
#include <QMutexLocker>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

// The name must keep its "perlix" prefix, or is_own_category sends these records to the console.
Q_LOGGING_CATEGORY(lc_app, "perlix.app")

const char IMAGEBASE64[] =
    "iVBORw0KGgoAAAANSUhEUgAAALQAAABACAMAAACEEK0PAAAAIVBMVEX///8AVrP7/f7R4fHK3O+Ertoyd8JelM+xy+cUY7mbvOFY"
    "aN5mAAAAAXRSTlMAQObYZgAAAoBJREFUaN7tmuuSgyAMhbsi1/d/4N1V0SREEpnOIK386iCGj8MhYIfXay8/Ny+vovQmauDuDdOC"
    "3Zukhbo3RxN1b4wW6N4ULdS9GZqoeyN8DXRvgibq3gAP9J3LA/1Afw/0BIqZrWMfLMWX7YN3NJJl4y+1Yf0d92dmjXId2hA0404e"
    "bNC0OkQcybLxl9q4/k75kV0juDM0ndIQTgs9mUzNQ0P9PerA8VPTovQ+dC10Vi6KShODCOaQoU1KKWSeAKfA7AV6emmfqbX22Ae2"
    "dJAEc1SgkT7b9K1KGDiVLMT2bu6XnW2i/2EQN/HxLyhtacyzZFDxqEJpYBDRHPJC3ILC4fMMqDoiaH6UpDYbRDaHWukIujCy0g71"
    "rFJ6t6BoDjU0VPrEHtDTHk2xDjovQNEcanuEwh5HCRQiYksr8jRsJ5pDp3R0OYmB3ih0LPJ0KiNVlT4MUjfHxc3FVqBptTl6npTQ"
    "ewhBaDFPIw64YR1lZgfp6fGnnqf/SyIRG5Q+Y850eT+cE98+XFXasyO+Bk2UO6bb8HG3POu9pdS6hYimtm4QSWmTwt9pwnonzDaq"
    "nvF60i3EzRxGYRBlnq5JhISCa9VUXyDxc5ok6fJd0IodUXP2wEM5jnmKfVx3ytNAM2cPlFd8NcyGGn8Ux2ntjlj2Ns1zzh+pbI+k"
    "zkvZoBdOT5Hih0u7p4vkxh2wZjhK/EJkZmbLN9InYovSBTREy+0tkI5/AbYnn+OSQZoXYqE0WVjgEf8CaE8zhmSQd0BzSueV5U+h"
    "wYEMmQOM4swgH/YP043LA/1AP9A3KA/0A/1x0ANSD3oLYUzo4ahHvMM08G2xsahHvLc54G3T8S72HqS/JO05bukDfp8AAAAASUVO"
    "RK5CYII=";

QString get_resource_path(const QString& relative_path) {
    // applicationDirPath() needs the application object, so an earlier call falls back to the
    // current folder.
    const QString base = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
    return QDir(base).filePath(relative_path);
}

namespace {

// The mutex guards the file, since records may come from any thread. The console member is the
// handler that was in place before route_record.
struct LogSink {
    QMutex mutex;
    std::unique_ptr<QFile> file;  // none: records go to standard error
    QtMessageHandler console = nullptr;
    bool installed = false;
};

LogSink& log_sink() {
    static LogSink sink;
    return sink;
}

const char* level_name(QtMsgType type) {
    switch (type) {
    case QtInfoMsg: return "INFO";
    case QtWarningMsg: return "WARNING";
    case QtCriticalMsg: return "ERROR";
    case QtFatalMsg: return "CRITICAL";
    // Debug records get no name; route_record takes the null as the sign to pass them to the
    // earlier handler.
    case QtDebugMsg: break;
    }
    return nullptr;
}

bool is_own_category(const char* category) {
    // Looking at the character after the prefix keeps "perlix" and "perlix.app" but rejects
    // "perlixx". The comparison before it ensures that index 6 can be read.
    return category && qstrncmp(category, "perlix", 6) == 0 && (category[6] == '\0' || category[6] == '.');
}

void route_record(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    LogSink& sink = log_sink();
    const char* level = level_name(type);
    if (!level || !is_own_category(context.category)) {
        if (sink.console)
            sink.console(type, context, message);
        return;
    }
    // Built before the lock is taken, so threads wait only for the write. A warning "x" from
    // lc_app becomes "WARNING:perlix.app:x" and a line break.
    const QByteArray record = QByteArray(level) + ':' + context.category + ':' + message.toUtf8() + '\n';
    QMutexLocker lock(&sink.mutex);
    // One write per record on an append-only descriptor, so two processes never interleave.
    if (!sink.file || sink.file->write(record) != record.size()) {
        // Without a file, or after a failed or short write, the whole record goes to standard
        // error.
        std::fwrite(record.constData(), 1, static_cast<size_t>(record.size()), stderr);
        std::fflush(stderr);
    }
}

QString type_name(const char* mangled) {
#if defined(__GNUG__)
    int status = 0;
    // __cxa_demangle returns memory from malloc, hence std::free as the deleter. It turns
    // "St13runtime_error" into "std::runtime_error"; on failure the raw name is used.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    if (status == 0 && demangled)
        return QString::fromUtf8(demangled.get());
#endif
    return QString::fromUtf8(mangled);
}

}  // namespace

void setup_app_logging() {
    LogSink& sink = log_sink();
    {
        const QString dir = QFileInfo(get_config_file()).absolutePath();
        auto file = std::make_unique<QFile>(QDir(dir).filePath(QStringLiteral("Perlix_errors.log")));
        // The folder is made first because open() creates only the file. Unbuffered hands each
        // record to the system at once, so the text of a qFatal is written before the program
        // ends.
        const bool opened = QDir().mkpath(dir) &&
                            file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
        QMutexLocker lock(&sink.mutex);
        sink.file = opened ? std::move(file) : nullptr;
    }
    // A second call swaps the file but must not install the handler again: the "earlier" handler
    // would then be route_record itself, and a console record would call it without end.
    if (!sink.installed) {
        sink.console = qInstallMessageHandler(route_record);
        sink.installed = true;
    }
}

QString escape_control_chars(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'\n') {
            out += QStringLiteral("\\n");
        } else if (u == u'\r') {
            out += QStringLiteral("\\r");
        } else if (u == u'\t') {
            out += QStringLiteral("\\t");
        } else if (u < 0x20 || (u >= 0x7f && u <= 0x9f)) {
            // Covers the remaining control characters, DEL and U+0080 to U+009F. Two padded hex
            // digits give "\x07" for 7, and the int cast selects the arg() overload for numbers.
            out += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        } else if (u == 0x2028 || u == 0x2029) {
            out += QStringLiteral("\\u%1").arg(int(u), 4, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    return out;
}

QString current_exception_text() {
    // A bare throw with no exception in flight would end the program through std::terminate.
    if (!std::current_exception())
        return QString();
    try {
        // Throwing the current exception again lets the handlers below sort it by type without the
        // caller passing it in.
        throw;
    } catch (const std::exception& e) {
        return type_name(typeid(e).name()) + QStringLiteral(": ") + QString::fromUtf8(e.what());
    } catch (...) {
#if defined(__GNUG__)
        // Names types that carry no what(): throw 42 gives "int: (not a std::exception)".
        if (const std::type_info* type = abi::__cxa_current_exception_type())
            return type_name(type->name()) + QStringLiteral(": (not a std::exception)");
#endif
        return QStringLiteral("unknown exception");
    }
}

bool SafeApplication::notify(QObject* receiver, QEvent* event) {
    // Taken before delivery: a failing handler may have deleted its object.
    const char* receiver_class = receiver ? receiver->metaObject()->className() : "no receiver";
    const int event_type = event ? static_cast<int>(event->type()) : -1;
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        // Still inside the catch block, as current_exception_text needs. The text holds line
        // breaks, so this one record spans several lines of the log.
        qCCritical(lc_app).noquote() << QStringLiteral("Unhandled exception in Qt event loop\n%1\nwhile delivering event type %2 to a %3")
                                            .arg(current_exception_text())
                                            .arg(event_type)
                                            .arg(QString::fromLatin1(receiver_class));
        return false;
    }
}

bool wants_slave_sim(const QStringList& args) { return args.contains(QStringLiteral("--slave-sim")); }

QIcon create_app_icon() {
    const QString path = get_resource_path(QStringLiteral("Perlix.ico"));
    if (!QFileInfo::exists(path)) {
        qCWarning(lc_app).noquote() << QStringLiteral("App icon not found at %1").arg(path);
        return QIcon();
    }
    return QIcon(path);
}

QByteArray decode_base64_image(const QString& text) {
    QString compact;
    compact.reserve(text.size());
    for (const QChar c : text) {
        // Whitespace has to go first, because the strict decoding below fails on any character
        // outside the Base64 alphabet.
        if (!c.isSpace())
            compact.append(c);
    }
    if (compact.startsWith(u"data:")) {
        // Everything up to the first comma is dropped unread: "data:image/png;base64,iVBO" leaves
        // "iVBO".
        const qsizetype comma = compact.indexOf(u',');
        if (comma < 0)
            throw std::runtime_error("Data URL without a comma");
        compact = compact.mid(comma + 1);
    }
    // toLatin1() turns characters beyond Latin-1 into "?", which is not Base64 either, so such
    // text is rejected rather than decoded wrongly.
    const auto decoded =
        QByteArray::fromBase64Encoding(compact.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw std::runtime_error("Invalid Base64 data");
    return *decoded;
}

QPixmap create_logo_pixmap(const QString& base64) {
    static const QByteArray png_signature("\x89PNG\r\n\x1a\n", 8);
    const QByteArray bytes = decode_base64_image(base64);
    // Tells data of another kind from a damaged PNG, which passes here and fails in loadFromData.
    // QPixmap needs the GUI application object to exist.
    if (!bytes.startsWith(png_signature))
        throw std::runtime_error("Decoded bytes are not a PNG file");
    QPixmap pixmap;
    if (!pixmap.loadFromData(bytes, "PNG"))
        throw std::runtime_error("Failed to load pixmap from embedded PNG data");
    return pixmap;
}

QLabel* create_logo_widget(QWidget* parent, const QString& base64) {
    auto* label = new QLabel(parent);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    try {
        // The size is a box to fit into: a 360 x 80 picture becomes 180 x 40. A bad logo costs
        // only the picture, as the name takes its place.
        label->setPixmap(create_logo_pixmap(base64).scaled(180, 80, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    } catch (const std::exception&) {
        label->setText(APP_NAME);
    }
    label->setStyleSheet(QStringLiteral("background: transparent;"));
    return label;
}

QFrame* makeinfoframe(QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setFrameShape(QFrame::NoFrame);
    // The QFrame selector also matches child widgets derived from QFrame, QLabel among them, so
    // children need a style of their own to look different.
    frame->setStyleSheet(QStringLiteral("QFrame {background-color:%1;border-radius:6px;padding:6px 8px;border:2px solid %2;}")
                             .arg(THEME.text("PANEL_COLOR"), THEME.text("ACCENT_COLOR")));
    return frame;
}

void console_line(const QString& text) {
    const QByteArray line = text.toUtf8() + '\n';
    // Written by length, so a percent sign in the text has no special meaning; the flush makes the
    // line appear at once even when output goes to a pipe.
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fflush(stdout);
}
