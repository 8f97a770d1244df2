/*
 * Fetches a JSON description of the latest version and offers it in a message box when it differs
 * from the running one. check_updates_async starts the request and returns; the reply's handlers
 * gather the body in a shared state, and the finished handler tests failure, status, size,
 * encoding and JSON in turn before it queues show_update_dialog. A failed check ends in a log
 * line, with no box. Accepting the offer opens a web address and then closes the program.
 */
#include "app/update_check.h"

#include "app/app_support.h"

#include "panels/common/framework/message_boxes.h"
#include "panels/common/framework/ui_lookup.h"
#include "platform/rich_text.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QScreen>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <algorithm>
#include <memory>

Q_LOGGING_CATEGORY(lc_update, "perlix.update")

namespace {

// Reasons may quote the address or the answer: outside text, escaped.
void log_failure(const QString& reason) {
    qCWarning(lc_update).noquote() << QStringLiteral("Update check failed: %1").arg(escape_control_chars(reason));
}

// Applied to the address asked and again before anything goes to the desktop, which would also
// open other schemes, such as file:.
bool is_web_address(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

// A scalar of the document as text; lists, objects and null count as empty.
QString json_text(const QJsonValue& value) {
    if (value.isString())
        return value.toString();
    // A version sent as the number 1.10 reads "1.1"; only a JSON string keeps its trailing zero.
    if (value.isDouble() || value.isBool())
        return value.toVariant().toString();
    return {};
}

// How many wrapped lines of notes the offer may hold so that the box, buttons included,
// stays on the screen. A note counts as the lines it wraps to in the box's width.
class NoteBudget {
public:
    NoteBudget() {
        const QScreen* screen = QGuiApplication::primaryScreen();
        const int screen_height = screen ? screen->availableGeometry().height() : 600;
        QFont font = QApplication::font();
        // The size the box's style sheet gives its labels; change both together or the line
        // estimate drifts.
        font.setPointSizeF(10);
        const QFontMetrics metrics(font);
        // With 1040 px available and 16 px lines, (1040 - 260) / 16 gives 48 lines; a very low
        // screen still gets MIN_LINES. The inner max keeps a zero metric from dividing.
        _lines_left = std::max(MIN_LINES, (screen_height - RESERVED_HEIGHT) / std::max(1, metrics.lineSpacing()));
        _chars_per_line = std::max(20, TEXT_WIDTH / std::max(1, metrics.averageCharWidth()));
    }

    // The text as far as the budget takes it, or nothing when no line is left. A text cut
    // short ends in "…".
    std::optional<QString> take(const QString& text) {
        if (_lines_left <= 0)
            return std::nullopt;
        // With 2 lines left of 60 characters, max_chars is 120: a text of 150 keeps 119 plus the
        // "…" and uses up both lines.
        const qsizetype max_chars = qsizetype(_lines_left) * _chars_per_line;
        const QString shown = text.size() > max_chars ? text.left(max_chars - 1) + QStringLiteral(u"…") : text;
        // Rounded up, so 61 characters at 60 a line cost 2 lines; an empty text still costs 1.
        _lines_left -= int(std::max<qsizetype>(1, (shown.size() + _chars_per_line - 1) / _chars_per_line));
        return shown;
    }
    // Takes one line for a heading; false when none is left.
    bool take_heading() { return _lines_left-- > 0; }

private:
    static constexpr int MIN_LINES = 4;
    // Title, icon, paragraph gaps, buttons and the window frame.
    static constexpr int RESERVED_HEIGHT = 260;
    // The text column of a box at its 550 px minimum width.
    static constexpr int TEXT_WIDTH = 440;
    int _lines_left = 0;
    qsizetype _chars_per_line = 1;
};

QString list_section(const QString& heading, const QJsonValue& value, NoteBudget& budget) {
    const QJsonArray items = value.toArray();
    // The empty test comes first, so a missing key or a value that is no list costs no heading
    // line.
    if (items.isEmpty() || !budget.take_heading())
        return {};
    QString html = QStringLiteral("<p><b>%1</b></p><ul style='margin-top:0px;'>").arg(heading);
    for (const QJsonValue& item : items) {
        // When the heading took the last line, the first note already gets nothing and the list
        // shows just "…".
        const std::optional<QString> note = budget.take(json_text(item));
        if (!note) {
            html += QStringLiteral(u"<li>…</li>");
            break;
        }
        // Escaped after the cut, so no entity is split and the budget counts visible characters.
        html += QStringLiteral("<li>") + escape_html(*note) + QStringLiteral("</li>");
    }
    return html + QStringLiteral("</ul>");
}

// The program ends through the main window's close, which saves the preferences and stops the
// panels; only without a main window does the application quit directly.
void quit_program() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (dynamic_cast<ConnectionControl*>(widget)) {
            widget->close();
            // Also reached when the window declines to close; the program then keeps running.
            return;
        }
    }
    QCoreApplication::quit();
}

// Reads what has arrived into `body`, at most UPDATE_RESPONSE_LIMIT bytes; false when the
// answer is larger.
bool take_body(QNetworkReply* reply, QByteArray& body) {
    // Once the body is full this reads 0 bytes, so anything still waiting proves the answer too
    // large; exactly the limit passes.
    body += reply->read(UPDATE_RESPONSE_LIMIT - body.size());
    return reply->bytesAvailable() == 0;
}

}  // namespace

QString update_check_url() {
    // A variable that is set but empty still replaces the default; it then fails the address test
    // and no request is made.
    if (qEnvironmentVariableIsSet("PERLIX_UPDATE_URL"))
        return qEnvironmentVariable("PERLIX_UPDATE_URL");
    return QStringLiteral(PERLIX_UPDATE_URL_DEFAULT);
}

void check_updates_async(QObject* parent, const QString& app_name, const QString& app_version) {
    const QString url_text = update_check_url();
    qCInfo(lc_update).noquote() << QStringLiteral("Update check URL: %1").arg(escape_control_chars(url_text));
    const QUrl url(url_text);
    if (!is_web_address(url)) {
        log_failure(QStringLiteral("'%1' is not an http or https address").arg(url_text));
        return;
    }

    // The reply is the manager's child, so a parent destroyed during the request takes both along
    // and no handler runs afterwards.
    auto* manager = new QNetworkAccessManager(parent);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, app_name + QLatin1Char('/') + app_version);
    // Follows redirects, but not from https down to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = manager->get(request);
    // Bounds what Qt holds unread, so a huge answer cannot pile up before take_body sees it.
    reply->setReadBufferSize(UPDATE_RESPONSE_LIMIT);

    struct State {
        QByteArray body;
        QString failure;  // set when we abort the request ourselves
    };
    // The handlers outlive this function; each holds a share.
    auto state = std::make_shared<State>();

    // One deadline for the whole exchange, however slowly the bytes trickle in.
    QTimer::singleShot(UPDATE_CHECK_TIMEOUT_MS, reply, [reply, state] {
        // Set before abort(), which emits finished at once: that handler reads the reason.
        state->failure = QStringLiteral("no answer within %1 s").arg(UPDATE_CHECK_TIMEOUT_MS / 1000);
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, state] {
        // The first reason is kept, and a request already aborted is not aborted again.
        if (!take_body(reply, state->body) && state->failure.isEmpty()) {
            state->failure = QStringLiteral("answer larger than %1 KiB").arg(UPDATE_RESPONSE_LIMIT / 1024);
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, manager, [=] {
        reply->deleteLater();
        manager->deleteLater();
        // Tested first, because an aborted reply would otherwise log just Qt's general cancel
        // error.
        if (!state->failure.isEmpty()) {
            log_failure(state->failure);
            return;
        }
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Comes before error(), since Qt reports a 404 there too and the log should show the
        // number. Without any HTTP answer the status is invalid and error() decides.
        if (status.isValid() && status.toInt() != 200) {
            qCWarning(lc_update).noquote() << QStringLiteral("Update check failed: HTTP %1").arg(status.toInt());
            return;
        }
        if (reply->error() != QNetworkReply::NoError) {
            log_failure(reply->errorString());
            return;
        }
        // Picks up bytes not yet read and applies the limit a last time.
        if (!take_body(reply, state->body)) {
            log_failure(QStringLiteral("answer larger than %1 KiB").arg(UPDATE_RESPONSE_LIMIT / 1024));
            return;
        }
        QStringDecoder decoder(QStringDecoder::Utf8);
        // Stored as a QString on purpose: the decoder converts on assignment, and hasError() means
        // something only afterwards.
        const QString text = decoder(state->body);
        if (decoder.hasError()) {
            log_failure(QStringLiteral("the answer is not UTF-8 text"));
            return;
        }
        qCInfo(lc_update).noquote() << QStringLiteral("Update check response: %1").arg(escape_control_chars(text));
        QJsonParseError parse_error;
        const QJsonDocument document = QJsonDocument::fromJson(state->body, &parse_error);
        if (parse_error.error != QJsonParseError::NoError) {
            log_failure(parse_error.errorString());
            return;
        }
        if (!document.isObject()) {
            log_failure(QStringLiteral("the answer is not a JSON object"));
            return;
        }
        const QJsonObject data = document.object();
        QObject* context = parent ? parent : QCoreApplication::instance();
        // Leaves this handler before the box opens, as the box blocks until answered. If the
        // context is gone by then, no box appears.
        QTimer::singleShot(0, context, [=] { show_update_dialog(data, url_text, app_name, app_version); });
    });
}

void show_update_dialog(const QJsonObject& update_data, const QString& update_url, const QString& app_name,
                        const QString& app_version) {
    const QString latest = json_text(update_data.value(QStringLiteral("latest_version")));
    qCInfo(lc_update).noquote()
        << QStringLiteral("Update check: latest_version=%1 app_version=%2").arg(escape_control_chars(latest), app_version);
    // Compared as text, without ordering: "1.2" and "1.2.0" count as different.
    if (latest.isEmpty() || latest == app_version) {
        qCInfo(lc_update).noquote() << QStringLiteral("Update check: no update (latest missing or same as app).");
        return;
    }

    const QJsonValue message = update_data.value(QStringLiteral("message"));
    NoteBudget budget;
    // A missing message gets the default sentence, while null or a list gives an empty paragraph.
    // The message draws on the budget first, then the release notes, then the fixes, so a long
    // early part shortens the later ones.
    QString details =
        QStringLiteral("<p style='font-size:11pt;'>") +
        escape_html(budget.take(message.isUndefined() ? QStringLiteral("An update is available.") : json_text(message))
                        .value_or(QString())) +
        QStringLiteral("</p>");
    details += list_section(QStringLiteral("What's New:"), update_data.value(QStringLiteral("release_notes")), budget);
    details += list_section(QStringLiteral("Bug Fixes:"), update_data.value(QStringLiteral("bug_fixes")), budget);

    QMessageBox box;
    box.setWindowTitle(app_name + QStringLiteral(" Update Available"));
    box.setIcon(QMessageBox::Information);
    box.setTextFormat(Qt::RichText);
    box.setText(QStringLiteral("<h3 style='color:#0056B3'>New Version Available: %1</h3>").arg(escape_html(latest)));
    box.setInformativeText(details);
    box.setStyleSheet(QStringLiteral("QMessageBox { min-width: 550px; } QLabel { font-size: 10pt; }"));
    QPushButton* download = box.addButton(QStringLiteral("Download Update"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
    MessageBoxService::exec(box);
    if (box.clickedButton() != download)
        return;

    // The address of the check is the fallback when download_url is missing or no web address.
    QUrl target(update_url);
    const QString download_text = json_text(update_data.value(QStringLiteral("download_url")));
    if (!download_text.isEmpty()) {
        const QUrl offered(download_text);
        if (is_web_address(offered))
            target = offered;
        else
            qCWarning(lc_update).noquote()
                << QStringLiteral("Update check: download_url '%1' is not an http or https address; opening %2 instead.")
                       .arg(escape_control_chars(download_text), escape_control_chars(update_url));
    }
    // Tested here too, since update_url is the caller's and may have been kept as target.
    if (is_web_address(target))
        QDesktopServices::openUrl(target);
    else
        qCWarning(lc_update).noquote() << QStringLiteral("Update check: '%1' is not an http or https address; nothing opened.")
                                              .arg(escape_control_chars(target.toString()));
    quit_program();
}
