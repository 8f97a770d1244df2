/*
 * Runs the update check against a small HTTP server in the same process and judges it by the log,
 * the message boxes shown and the addresses opened. The address comes from PERLIX_UPDATE_URL,
 * which a test sets before it starts a check. The check returns at once, so the tests wait with
 * QTRY macros, which also turn the event loop that the server and the check share. An update box
 * is modal, so the click that closes it is arranged before the box can appear. Tests of the box
 * alone call show_update_dialog directly and need no server.
 */
#include "app/update_check.h"

#include "app/app_support.h"
#include "app/preferences.h"

#include "panels/common/framework/message_boxes.h"
#include "panels/common/framework/ui_lookup.h"
#include "tests/support/log_capture.h"
#include "tests/support/modal_driver.h"
#include "tests/support/recorders.h"
#include "tests/support/wait_limit.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QScreen>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

// A one-document HTTP server on 127.0.0.1: answers every request with `status` and `body`,
// or says nothing at all while `silent`. Keeps the request heads it received.
class LocalHttpServer : public QObject {
    Q_OBJECT
public:
    // Set this and the two fields below before the check starts; they are read when a request is
    // complete.
    int status = 200;
    QByteArray body;
    bool silent = false;
    QList<QByteArray> requests;

    LocalHttpServer() {
        // Port 0 lets the system pick a free port, which url() then reports.
        QVERIFY(server_.listen(QHostAddress::LocalHost, 0));
        connect(&server_, &QTcpServer::newConnection, this, &LocalHttpServer::accept);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/update.json").arg(server_.serverPort()); }

private:
    void accept() {
        // One signal may stand for several waiting connections, so the queue is emptied.
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                // A request can arrive in pieces. They are gathered per socket until the blank
                // line that ends the head is there.
                pending_[socket] += socket->readAll();
                if (!pending_[socket].contains("\r\n\r\n"))
                    return;
                // Recorded before the silent check, so an unanswered request is kept too.
                requests << pending_[socket];
                if (silent)
                    return;
                const QByteArray reason = status == 200 ? "OK" : "Not Found";
                socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                // The socket closes only after the bytes still waiting have been written, so the
                // answer is not cut off.
                socket->disconnectFromHost();
            });
        }
    }

    QTcpServer server_;
    QHash<QTcpSocket*, QByteArray> pending_;
};

// A stand-in main window: the program quits through its close.
class FakeMainWindow : public QWidget, public ConnectionControl {
public:
    int closes = 0;
    void disconnect_client() override {}
    void open_connection_setup() override {}

protected:
    // Counts how often the window is asked to close, which is how the download test sees the
    // program quitting.
    void closeEvent(QCloseEvent* event) override {
        ++closes;
        event->accept();
    }
};

class TestUpdateCheck : public QObject {
    Q_OBJECT

    UrlRecorder recorder{{QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("file")}};

private slots:
    // The recorder is shared by all tests of the class, so addresses from an earlier test or data
    // row are removed first.
    void init() { recorder.opened.clear(); }

    void same_version_shows_nothing_and_sends_the_user_agent() {
        LocalHttpServer server;
        server.body = R"({"latest_version": "1.0.8", "message": "Current"})";
        qputenv("PERLIX_UPDATE_URL", server.url().toUtf8());
        // The capture and the box recorder are in place before the check starts, so that its first
        // log line is not missed.
        LogCapture log;
        BoxRecorder boxes;
        boxes.start();

        check_updates_async(qApp, QStringLiteral("Perlix"), QStringLiteral("1.0.8"));
        // Checked without waiting: the address is logged before the call returns.
        QVERIFY(log.contains(QStringLiteral("perlix.update:Update check URL: ") + server.url()));
        QTRY_VERIFY(log.contains(QStringLiteral("Update check: no update (latest missing or same as app).")));
        // Exactly one request; a repeated one would fail here.
        QCOMPARE(server.requests.size(), 1);
        QVERIFY(server.requests[0].startsWith("GET /update.json "));
        QVERIFY(server.requests[0].contains("\r\nUser-Agent: Perlix/1.0.8\r\n"));
        QVERIFY(log.contains(QStringLiteral("Update check: latest_version=1.0.8 app_version=1.0.8")));
        QVERIFY(boxes.boxes.isEmpty());
    }

    void newer_version_offers_the_box_with_escaped_texts_data() {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QString>("title_line");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QStringList>("absent");
        // Text from the document goes into rich text, so its markup must come out escaped.
        // "<b>Big</b>" may appear only as "&lt;b&gt;Big&lt;/b&gt;". Without bug fixes their
        // heading is left out as well.
        QTest::newRow("notes only, markup escaped")
            << QByteArray(R"({"latest_version": "1.0.10", "message": "<b>Big</b> & new",
                              "release_notes": ["Faster <scan>", "More modules"]})")
            << QStringLiteral("New Version Available: 1.0.10")
            << QStringList{QStringLiteral("<p style='font-size:11pt;'>&lt;b&gt;Big&lt;/b&gt; &amp; new</p>"),
                           QStringLiteral("<p><b>What's New:</b></p><ul style='margin-top:0px;'><li>Faster "
                                          "&lt;scan&gt;</li><li>More modules</li></ul>")}
            << QStringList{QStringLiteral("Bug Fixes:"), QStringLiteral("<b>Big</b>")};
        // Versions are compared for difference, not for order: 1.0.7 is offered to a program at
        // 1.0.8. A missing message gets the default sentence, and an empty list gets no heading.
        QTest::newRow("older version, default message, fixes only")
            << QByteArray(R"({"latest_version": "1.0.7", "bug_fixes": ["Port list"], "release_notes": []})")
            << QStringLiteral("New Version Available: 1.0.7")
            << QStringList{QStringLiteral("<p style='font-size:11pt;'>An update is available.</p>"),
                           QStringLiteral("<p><b>Bug Fixes:</b></p><ul style='margin-top:0px;'><li>Port "
                                          "list</li></ul>")}
            << QStringList{QStringLiteral("What's New:")};
    }
    void newer_version_offers_the_box_with_escaped_texts() {
        QFETCH(QByteArray, document);
        QFETCH(QString, title_line);
        QFETCH(QStringList, present);
        QFETCH(QStringList, absent);
        LocalHttpServer server;
        server.body = document;
        qputenv("PERLIX_UPDATE_URL", server.url().toUtf8());

        QString window_title, text, informative;
        bool shown = false;
        // The texts are copied while the box is open, because after the click it can no longer be
        // relied on. The flag tells the test that a box did come.
        click_in_next_modal<QMessageBox>(QStringLiteral("Later"), [&](QMessageBox* box) {
            shown = true;
            window_title = box->windowTitle();
            text = box->text();
            informative = box->informativeText();
        });
        check_updates_async(qApp, QStringLiteral("Perlix"), QStringLiteral("1.0.8"));
        QTRY_VERIFY(shown);
        QCOMPARE(window_title, QStringLiteral("Perlix Update Available"));
        QCOMPARE(text, QStringLiteral("<h3 style='color:#0056B3'>%1</h3>").arg(title_line));
        for (const QString& part : present)
            QVERIFY2(informative.contains(part), qPrintable(informative));
        for (const QString& part : absent)
            QVERIFY2(!informative.contains(part), qPrintable(informative));
        // Waits for the box to close, so that it does not reach into the next data row.
        QTRY_VERIFY(!QApplication::activeModalWidget());
        QVERIFY(recorder.opened.isEmpty());  // "Later" opens nothing
    }

    void download_opens_a_web_address_and_closes_the_main_window_data() {
        QTest::addColumn<QString>("download_url");
        QTest::addColumn<QString>("opened");
        QTest::addColumn<bool>("warned");
        // Nothing is fetched from this address: it is only handed to the dialog, which falls back
        // to it when the document gives no usable download address.
        const QString check = QStringLiteral("http://127.0.0.1:1/update.json");
        QTest::newRow("https page") << QStringLiteral("https://downloads.example.invalid/perlix")
                                    << QStringLiteral("https://downloads.example.invalid/perlix") << false;
        QTest::newRow("missing: the check address") << QString() << check << false;
        // The recorder also takes file addresses, so opening this one would show up in its list
        // instead of going unnoticed.
        QTest::newRow("file address refused") << QStringLiteral("file:///etc/passwd") << check << true;
        QTest::newRow("script address refused") << QStringLiteral("javascript:alert(1)") << check << true;
    }
    void download_opens_a_web_address_and_closes_the_main_window() {
        QFETCH(QString, download_url);
        QFETCH(QString, opened);
        QFETCH(bool, warned);
        FakeMainWindow main_window;
        // The window is not passed to the dialog, which has to find it among the program's own
        // windows.
        main_window.show();
        QJsonObject document{{QStringLiteral("latest_version"), QStringLiteral("2.0.0")}};
        // An empty column means that the document has no download_url at all, not an empty one.
        if (!download_url.isEmpty())
            document.insert(QStringLiteral("download_url"), download_url);
        LogCapture log;

        click_in_next_modal<QMessageBox>(QStringLiteral("Download Update"));
        show_update_dialog(document, QStringLiteral("http://127.0.0.1:1/update.json"), QStringLiteral("Perlix"),
                           QStringLiteral("1.0.8"));
        // The whole list is compared, so a refused address may not be opened in addition to the
        // fallback.
        QCOMPARE(recorder.opened, QList<QUrl>{QUrl(opened)});
        QCOMPARE(main_window.closes, 1);
        QCOMPARE(log.contains(QStringLiteral("is not an http or https address")), warned);
    }

    void failures_are_logged_and_show_nothing_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("silent");
        QTest::addColumn<QString>("logged");
        // The body is valid JSON, so only the status can cause this failure.
        QTest::newRow("404") << 404 << QByteArray("{}") << false << QStringLiteral("Update check failed: HTTP 404");
        // Only the fixed start is expected, as the rest depends on the JSON parser's wording.
        QTest::newRow("not JSON") << 200 << QByteArray("<html>") << false << QStringLiteral("Update check failed: ");
        QTest::newRow("not an object") << 200 << QByteArray(R"(["1.0.9"])") << false
                                       << QStringLiteral("Update check failed: the answer is not a JSON object");
        // The bytes ff and fe never occur in UTF-8. The text around them would otherwise form a
        // proper object.
        QTest::newRow("not UTF-8") << 200 << QByteArray("{\"latest_version\": \"\xff\xfe\"}") << false
                                   << QStringLiteral("Update check failed: the answer is not UTF-8 text");
        // 70 * 1024 gives 71680 letters, above the limit of 65536 bytes. The document is otherwise
        // valid, so size alone decides.
        QTest::newRow("larger than 64 KiB")
            << 200 << QByteArray("{\"message\": \"" + QByteArray(70 * 1024, 'x') + "\"}") << false
            << QStringLiteral("Update check failed: answer larger than 64 KiB");
        // The server reads the request and keeps quiet, so the check must end through its own time
        // limit.
        QTest::newRow("silent server") << 200 << QByteArray() << true
                                       << QStringLiteral("Update check failed: no answer within 3 s");
    }
    void failures_are_logged_and_show_nothing() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, silent);
        QFETCH(QString, logged);
        LocalHttpServer server;
        server.status = status;
        server.body = body;
        server.silent = silent;
        qputenv("PERLIX_UPDATE_URL", server.url().toUtf8());
        LogCapture log;
        BoxRecorder boxes;
        boxes.start();

        check_updates_async(qApp, QStringLiteral("Perlix"), QStringLiteral("1.0.8"));
        // The UI never waits for the answer: the call is back before the outcome is known.
        QVERIFY(!log.contains(QStringLiteral("perlix.update:Update check failed")));
        // A silent server is given up at the check's own time-out.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("perlix.update:") + logged),
                                 UPDATE_CHECK_TIMEOUT_MS + ORDINARY_WAIT_MS);
        // Looked at only after the failure has been logged, when the outcome is settled.
        QVERIFY(boxes.boxes.isEmpty());
    }

    void a_long_offer_fits_the_screen_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("cut_mark");
        // The mark shows where the text was cut: an item of its own in a shortened list, or the
        // end of the paragraph in a shortened message.
        QTest::newRow("6000 notes") << QStringLiteral("Short") << QStringLiteral(u"<li>…</li>");
        QTest::newRow("a long message") << QString(20000, u'm') << QStringLiteral(u"m…</p>");
    }
    void a_long_offer_fits_the_screen() {
        QFETCH(QString, message);
        QFETCH(QString, cut_mark);
        QJsonArray notes;
        // The same 6000 notes serve as release notes and as bug fixes, so both lists are far too
        // long for a screen. The last is "Note 5999", whose absence below proves the cut.
        for (int i = 0; i < 6000; ++i)
            notes.append(QStringLiteral("Note %1").arg(i));
        const QJsonObject document{{QStringLiteral("latest_version"), QStringLiteral("2.0.0")},
                                   {QStringLiteral("message"), message},
                                   {QStringLiteral("release_notes"), notes},
                                   {QStringLiteral("bug_fixes"), notes}};
        QRect box_frame, download_frame;
        QString informative;
        click_in_next_modal<QMessageBox>(QStringLiteral("Later"), [&](QMessageBox* box) {
            // The geometry has to be read while the box is on the screen.
            box_frame = box->frameGeometry();
            QAbstractButton* download = find_button(box, QStringLiteral("Download Update"));
            // The button's position is relative to the box, so it is mapped to screen coordinates
            // for the comparison below.
            download_frame = QRect(download->mapToGlobal(QPoint(0, 0)), download->size());
            informative = box->informativeText();
        });
        show_update_dialog(document, QStringLiteral("http://127.0.0.1:1/update.json"), QStringLiteral("Perlix"),
                           QStringLiteral("1.0.8"));
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        // The frame height includes the title bar, so the whole window has to fit, not just its
        // contents.
        QVERIFY2(box_frame.height() <= screen.height(), qPrintable(QString::number(box_frame.height())));
        // The middle of the button must be visible, so that the user can still click it.
        QVERIFY(screen.contains(download_frame.center()));
        QVERIFY2(informative.contains(cut_mark), qPrintable(informative.left(300)));
        QVERIFY(!informative.contains(QStringLiteral("<li>Note 5999</li>")));
    }

    void outside_text_stays_in_one_log_line() {
        // This test reads the real log file, so the program's own logging has to be set up first.
        setup_app_logging();
        QFile log_file(QFileInfo(get_config_file()).absolutePath() + QStringLiteral("/Perlix_errors.log"));
        QVERIFY(log_file.open(QIODevice::ReadOnly));
        // Earlier runs may have left text in the file; only what follows this position is
        // examined.
        const qint64 mark = log_file.size();
        LocalHttpServer server;
        // Behind a valid object come a line break, text shaped like a log record, a carriage
        // return and a terminal escape sequence. The trailing text makes the whole answer invalid
        // JSON, which is why the test waits for a failure.
        server.body = "{\"latest_version\": \"1.0.8\"}\nERROR:perlix.app:forged\r\x1b[2J";
        qputenv("PERLIX_UPDATE_URL", server.url().toUtf8());
        LogCapture log;

        check_updates_async(qApp, QStringLiteral("Perlix"), QStringLiteral("1.0.8"));
        QTRY_VERIFY(log.contains(QStringLiteral("Update check failed: ")));
        log_file.seek(mark);
        const QList<QByteArray> lines = log_file.readAll().split('\n');
        bool response_seen = false;
        for (const QByteArray& line : lines) {
            // A raw line break in the logged answer would let the forged record start a line of
            // its own.
            QVERIFY2(!line.startsWith("ERROR:perlix.app:forged"), line.constData());
            QVERIFY2(!line.contains('\r') && !line.contains('\x1b'), line.constData());
            if (line.startsWith("INFO:perlix.update:Update check response: ")) {
                response_seen = true;
                // The control characters must be written out as visible escapes: the line break
                // becomes a backslash and the letter n.
                QVERIFY2(line.endsWith("\\nERROR:perlix.app:forged\\r\\x1b[2J"), line.constData());
            }
        }
        // Without this the loop would also pass if the answer had not been logged at all.
        QVERIFY(response_seen);
    }

    void an_empty_address_fails_at_once() {
        // A variable that is set but empty does not fall back to the built-in address; only an
        // unset one does, as the next test shows.
        qputenv("PERLIX_UPDATE_URL", QByteArray());
        QCOMPARE(update_check_url(), QString());
        LogCapture log;
        check_updates_async(qApp, QStringLiteral("Perlix"), QStringLiteral("1.0.8"));
        QVERIFY(log.contains(QStringLiteral("perlix.update:Update check URL: ")));
        // No waiting here: the refusal is logged before the call returns, as no request is
        // started.
        QVERIFY(log.contains(QStringLiteral("perlix.update:Update check failed: '' is not an http or https address")));
    }

    void the_built_in_address_is_used_without_the_variable() {
        const QByteArray saved = qgetenv("PERLIX_UPDATE_URL");
        qunsetenv("PERLIX_UPDATE_URL");
        const QString url = update_check_url();
        // Put back before the comparisons, because a failing one leaves the function at once and
        // later tests would find the variable gone.
        qputenv("PERLIX_UPDATE_URL", saved);
        QCOMPARE(url, QStringLiteral(PERLIX_UPDATE_URL_DEFAULT));
        QVERIFY(url.startsWith(QLatin1String("https://")));
    }
};

QTEST_MAIN(TestUpdateCheck)
#include "test_update_check.moc"
