#pragma once
// The About dialog: name, version, download link, the maker's notice, the open-source
// libraries the build uses and a disclaimer, with links to the licence and disclaimer text
// files when they can be found, shown in a plain-text viewer.

#include <QDialog>
#include <QString>

class QTextBrowser;
class QUrl;

// Where the licence and disclaimer texts are looked for.
struct AboutFileFolders {
    QString program;   // the folder that holds the executable
    QString resource;  // the program's resource folder
    QString current;   // the process's working folder

    static AboutFileFolders of_process();
};

// The licence text: "THIRD_PARTY_LICENSES.txt", else "THIRDPARTYLICENSES.txt", else
// "license.txt", each looked for in the resource folder's "licenses" and "licence"
// sub-folders, the resource folder, the program folder and its two sub-folders; after every
// name has been tried there, in the current folder and its two sub-folders. Empty when none.
QString get_thirdparty_licenses_file(const AboutFileFolders& folders);
// The disclaimer: "DISCLAIMER.txt", else "disclaimer.txt", in the same places except that the
// program folder comes after its sub-folders. Empty when none.
QString _get_disclaimer_file(const AboutFileFolders& folders);

// Opens the folder in the desktop's file browser; false when it does not exist or the
// opening failed ("Error opening folder: ..." on the console).
bool open_folder_in_explorer(const QString& folder_path);

class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent = nullptr, const QString& app_name = QStringLiteral("Perlix"),
                         const QString& app_version = QString(),
                         const QString& download_url = QStringLiteral(PERLIX_WEBSITE_URL),
                         const AboutFileFolders& folders = AboutFileFolders::of_process());

    // The file's text for the viewer: UTF-8, else UTF-8 with replacement characters;
    // "File not found." when it is absent, "Unable to load file:\n<reason>" when unreadable.
    static QString load_text_file(const QString& file_path);

    // The modal plain-text viewer of a licence or disclaimer file.
    void _open_text_file_dialog(const QString& title, const QString& file_path);

    QTextBrowser* browser = nullptr;
    const QString licenses_file;    // empty when not found
    const QString disclaimer_file;  // empty when not found

private:
    void on_link(const QUrl& url);
    QString body_html(const QString& app_name, const QString& app_version, const QString& download_url) const;
};
