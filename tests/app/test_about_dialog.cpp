/*
 * Tests the lookup of the licence and disclaimer files, the About dialog with its links and text
 * viewer, and the opening of folders. Most cases place files in a FolderFixture and hand its
 * folders to the code under test, so the result does not depend on what is installed. Link clicks
 * are imitated by emitting anchorClicked, and the URLs that get opened are read back from the
 * shared recorder. The last case leaves the fixture aside and looks up the real folders of the
 * running process.
 */
#include "app/mainwindow_dialogs_about.h"

#include "tests/support/modal_driver.h"
#include "tests/support/recorders.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QtTest>

#include <modbus-version.h>

// Three temporary folders standing for the program, resource and current folders.
struct FolderFixture {
    // Deletes the whole tree when the fixture goes, so paths from place() are good only while the
    // fixture lives.
    QTemporaryDir root;
    AboutFileFolders folders;

    FolderFixture() {
        // The three folders exist even when a case places no file in them;
        // open_folder_needs_an_existing_folder() relies on that.
        for (const char* name : {"program", "resource", "current"})
            QDir(root.path()).mkpath(QString::fromLatin1(name));
        folders = {root.filePath(QStringLiteral("program")), root.filePath(QStringLiteral("resource")),
                   root.filePath(QStringLiteral("current"))};
    }
    // "program/licenses/x.txt" and the like, made with the given bytes.
    QString place(const QString& relative, const QByteArray& bytes = "text") {
        const QString path = root.filePath(relative);
        // Makes the missing parents too: "program/DISCLAIMER.txt/inner" turns DISCLAIMER.txt into
        // a folder.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        // An empty path tells the caller that the file could not be made.
        if (!file.open(QIODevice::WriteOnly))
            return {};
        // The bytes are flushed when `file` is destroyed on return, so the caller can read them at
        // once.
        file.write(bytes);
        return QFileInfo(path).absoluteFilePath();
    }
    // Gives a found path without the temporary folder's changing name, so rows can state it as
    // fixed text. An empty result stays empty and matches the rows that expect no file.
    QString relative(const QString& found) const {
        return found.isEmpty() ? QString() : QDir(root.path()).relativeFilePath(found);
    }
};

class TestAboutDialog : public QObject {
    Q_OBJECT

    UrlRecorder recorder{
        {QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("file"), QStringLiteral("perlix")}};

private slots:
    // Qt Test runs this before each test function and data row. The recorder is shared and its
    // list is compared whole, so a URL left from an earlier case would fail a later one.
    void init() { recorder.opened.clear(); }

    // A row lists the files to create and the one that must be found. Where two are given, the
    // expected one wins by its name or its place, not by being created first.
    void file_lookup_order_data() {
        QTest::addColumn<bool>("licence");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("found");
        QTest::newRow("licence: the name decides before the place")
            << true << QStringList{"resource/license.txt", "program/THIRD_PARTY_LICENSES.txt"}
            << "program/THIRD_PARTY_LICENSES.txt";
        QTest::newRow("licence: resource sub-folders before the program folder")
            << true << QStringList{"program/THIRDPARTYLICENSES.txt", "resource/licence/THIRDPARTYLICENSES.txt"}
            << "resource/licence/THIRDPARTYLICENSES.txt";
        QTest::newRow("licence: program folder before its sub-folders")
            << true << QStringList{"program/licenses/license.txt", "program/license.txt"} << "program/license.txt";
        // Here the place beats the name: the better name in the current folder loses to
        // license.txt, because the current folder counts only after the program's own places.
        QTest::newRow("licence: any program file wins over the current folder")
            << true << QStringList{"current/THIRD_PARTY_LICENSES.txt", "program/licence/license.txt"}
            << "program/licence/license.txt";
        QTest::newRow("licence: current folder sub-folder")
            << true << QStringList{"current/licenses/THIRDPARTYLICENSES.txt"}
            << "current/licenses/THIRDPARTYLICENSES.txt";
        QTest::newRow("licence: none") << true << QStringList{"program/readme.txt"} << QString();
        // The opposite of the licence order above, where the program folder itself comes before
        // its sub-folders.
        QTest::newRow("disclaimer: program sub-folders before the program folder")
            << false << QStringList{"program/DISCLAIMER.txt", "program/licenses/DISCLAIMER.txt"}
            << "program/licenses/DISCLAIMER.txt";
        QTest::newRow("disclaimer: the name decides before the place")
            << false << QStringList{"resource/disclaimer.txt", "program/DISCLAIMER.txt"} << "program/DISCLAIMER.txt";
        QTest::newRow("disclaimer: only in the current folder")
            << false << QStringList{"current/disclaimer.txt"} << "current/disclaimer.txt";
        // The name exists, but as a folder, so a lookup that asked only whether the path exists
        // would wrongly return it.
        QTest::newRow("disclaimer: a folder of that name does not count")
            << false << QStringList{"program/DISCLAIMER.txt/inner"} << QString();
    }
    void file_lookup_order() {
        QFETCH(bool, licence);
        QFETCH(QStringList, files);
        QFETCH(QString, found);
        // A new fixture for each row keeps the files of one row out of the next.
        FolderFixture fixture;
        for (const QString& file : files)
            QVERIFY(!fixture.place(file).isEmpty());
        const QString result = licence ? get_thirdparty_licenses_file(fixture.folders)
                                       : _get_disclaimer_file(fixture.folders);
        QCOMPARE(fixture.relative(result), found);
    }

    // With just the licence file in place, the body must link to the licences but not to the
    // disclaimer, while the disclaimer's heading and wording are still shown.
    void body_links_only_to_files_it_found() {
        FolderFixture fixture;
        fixture.place(QStringLiteral("program/THIRD_PARTY_LICENSES.txt"));
        AboutDialog dialog(nullptr, QStringLiteral("Perlix"), QStringLiteral("1.0.8"),
                           QStringLiteral("https://example.invalid/download"), fixture.folders);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("About Perlix"));
        QVERIFY(dialog.disclaimer_file.isEmpty());
        const QString html = dialog.browser->toHtml();
        QVERIFY(html.contains(QLatin1String("perlix://licenses")));
        QVERIFY(!html.contains(QLatin1String("perlix://disclaimer")));
        const QString text = dialog.browser->toPlainText();
        // The Qt version is that of the library running, the libmodbus version that of the header
        // compiled against, so the expected text follows an upgrade. The line break after
        // "Disclaimer" ties the match to the end of a line.
        for (const QString& part : {QStringLiteral("Version 1.0.8"), QStringLiteral("Download Latest Version"),
                                    QStringLiteral("Open Source Libraries Used"),
                                    QStringLiteral("Qt %1 - LGPL-3.0").arg(QString::fromLatin1(qVersion())),
                                    QStringLiteral("libmodbus " LIBMODBUS_VERSION_STRING " - LGPL-2.1-or-later"),
                                    QStringLiteral("Disclaimer\n"),
                                    QStringLiteral("provided free of charge and \"AS IS\", without warranty")})
            QVERIFY2(text.contains(part), qPrintable(part));
    }

    void licence_link_opens_the_viewer_with_its_folder_button() {
        FolderFixture fixture;
        const QString path = fixture.place(QStringLiteral("resource/licenses/license.txt"), "Qt is LGPL.\n");
        AboutDialog dialog(nullptr, QStringLiteral("Perlix"), QStringLiteral("1.0.8"), QString(), fixture.folders);
        dialog.show();

        QString title, shown;
        bool read_only = false;
        // Set up before the link is clicked, because the viewer is modal and the emit below
        // returns after it has closed. By then the lambda has filled the three locals.
        click_in_next_modal<QDialog>(QStringLiteral("Open Folder"), [&](QDialog* viewer) {
            title = viewer->windowTitle();
            auto* text = viewer->findChild<QTextBrowser*>();
            shown = text->toPlainText();
            read_only = text->isReadOnly();
            // After the folder opens, leave the viewer.
            QTimer::singleShot(0, viewer, [viewer] { find_button(viewer, QStringLiteral("Close"))->click(); });
        });
        emit dialog.browser->anchorClicked(QUrl(QStringLiteral("perlix://licenses")));
        QCOMPARE(title, QStringLiteral("Open Source Licenses"));
        QCOMPARE(shown, QStringLiteral("Qt is LGPL.\n"));
        QVERIFY(read_only);
        // The folder holding the file is opened, not the file itself, and it is opened once.
        QCOMPARE(recorder.opened, QList<QUrl>{QUrl::fromLocalFile(QFileInfo(path).absolutePath())});
        QVERIFY(dialog.isVisible());
    }

    void a_vanished_file_shows_not_found_without_folder_button() {
        FolderFixture fixture;
        const QString path = fixture.place(QStringLiteral("current/DISCLAIMER.txt"));
        AboutDialog dialog(nullptr, QStringLiteral("Perlix"), QStringLiteral("1.0.8"), QString(), fixture.folders);
        // Removed after the dialog was built, so the file goes missing between the lookup and the
        // click.
        QVERIFY(QFile::remove(path));

        QString title, shown;
        // Starts as true so that the last check fails if the lambda never ran.
        bool folder_button = true;
        click_in_next_modal<QDialog>(QStringLiteral("Close"), [&](QDialog* viewer) {
            title = viewer->windowTitle();
            shown = viewer->findChild<QTextBrowser*>()->toPlainText();
            folder_button = find_button(viewer, QStringLiteral("Open Folder")) != nullptr;
        });
        emit dialog.browser->anchorClicked(QUrl(QStringLiteral("perlix:disclaimer")));
        QCOMPARE(title, QStringLiteral("Disclaimer"));
        QCOMPARE(shown, QStringLiteral("File not found."));
        QVERIFY(!folder_button);
    }

    void other_links_go_to_the_desktop() {
        // This fixture is a temporary and its folders are gone after the statement, which does no
        // harm here because the case uses no files.
        AboutDialog dialog(nullptr, QStringLiteral("Perlix"), QStringLiteral("1.0.8"),
                           QStringLiteral("https://example.invalid/download"), FolderFixture().folders);
        dialog.show();
        // The second link has the dialog's own scheme but names neither text, so it must be passed
        // on like a web address.
        const QList<QUrl> links{QUrl(QStringLiteral("https://example.invalid/download")),
                                QUrl(QStringLiteral("perlix://elsewhere"))};
        for (const QUrl& link : links)
            emit dialog.browser->anchorClicked(link);
        QCOMPARE(recorder.opened, links);
        QVERIFY(dialog.isVisible());
    }

    void text_loading() {
        FolderFixture fixture;
        // The bytes E9 and A9 are Latin-1 letters but not valid UTF-8 here. Each becomes one
        // replacement character and the rest of the line stays readable.
        const QString legacy = fixture.place(QStringLiteral("program/license.txt"), "Caf\xe9 \xa9 1998\n");
        const QString text = AboutDialog::load_text_file(legacy);
        QCOMPARE(text, QStringLiteral("Caf\uFFFD \uFFFD 1998\n"));
        // C3 A4 is the UTF-8 form of U+00E4, so a proper UTF-8 file loads unchanged.
        const QString utf8 = fixture.place(QStringLiteral("program/DISCLAIMER.txt"), "Ge\xc3\xa4ndert\n");
        QCOMPARE(AboutDialog::load_text_file(utf8), QStringLiteral("Ge\u00e4ndert\n"));
        // An empty path, as the lookup returns when it finds nothing, gives the same text as a
        // file that does not exist.
        QCOMPARE(AboutDialog::load_text_file(QString()), QStringLiteral("File not found."));
        QCOMPARE(AboutDialog::load_text_file(fixture.root.filePath(QStringLiteral("nothing.txt"))),
                 QStringLiteral("File not found."));
    }

    void open_folder_needs_an_existing_folder() {
        FolderFixture fixture;
        QVERIFY(!open_folder_in_explorer(fixture.root.filePath(QStringLiteral("missing"))));
        QVERIFY(!open_folder_in_explorer(QString()));
        // Checked before the successful call, to show that the two refusals opened nothing.
        QVERIFY(recorder.opened.isEmpty());
        QVERIFY(open_folder_in_explorer(fixture.folders.program));
        QCOMPARE(recorder.opened, QList<QUrl>{QUrl::fromLocalFile(fixture.folders.program)});
    }

    void the_shipped_texts_sit_beside_the_program() {
        // The build copies both texts beside the executables; the lookup of a real start finds them.
        const AboutFileFolders process = AboutFileFolders::of_process();
        const QString licence = get_thirdparty_licenses_file(process);
        // Only the name is compared, since the folder depends on where the build put the program.
        QCOMPARE(QFileInfo(licence).fileName(), QStringLiteral("THIRD_PARTY_LICENSES.txt"));
        const QString text = AboutDialog::load_text_file(licence);
        for (const char* part : {"LGPL-3.0", "LGPL-2.1-or-later", "SIL Open Font License", "Bitstream Vera",
                                 "/usr/share/common-licenses/LGPL-3"})
            QVERIFY2(text.contains(QLatin1String(part)), part);
        QCOMPARE(QFileInfo(_get_disclaimer_file(process)).fileName(), QStringLiteral("DISCLAIMER.txt"));
    }
};

// The dialogs are widgets and need the full application object that QTEST_MAIN creates.
QTEST_MAIN(TestAboutDialog)
#include "test_about_dialog.moc"
