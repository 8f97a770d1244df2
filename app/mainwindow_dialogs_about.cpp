/*
 * Builds the About box as one HTML page and answers clicks on its links. The licence and
 * disclaimer paths are searched for once, during construction, and kept for the life of the
 * dialog; the page then offers a text-file link only for a path that was found. A click goes
 * through on_link, which opens the built-in viewer for the program's own "perlix" links and hands
 * other addresses to the desktop. The viewer reads its file afresh on each opening, so a file
 * removed in the meantime shows a message in place of its text.
 */
#include "app/mainwindow_dialogs_about.h"

#include "app/app_support.h"
#include "panels/common/framework/theme.h"
#include "platform/rich_text.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QStringDecoder>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include <modbus-version.h>

namespace {

// Tried in this order inside every folder searched, so a copy in "licenses" wins over one in
// "licence".
const QString SUBFOLDERS[] = {QStringLiteral("licenses"), QStringLiteral("licence")};

// An empty `sub` means directly in `folder`. It needs its own case: "/" + name would be an
// absolute path, which QDir::filePath returns unchanged, losing the folder.
QString join(const QString& folder, const QString& sub, const QString& name) {
    return QDir(folder).filePath(sub.isEmpty() ? name : sub + QLatin1Char('/') + name);
}

// Program and resource folders first, the file name deciding before the place; then the
// current folder. `program_first` puts the program folder before its own sub-folders.
QString first_existing(const QStringList& names, const AboutFileFolders& folders, bool program_first) {
    // The list order is the priority. Three names give 3 x 6 = 18 candidates in the resource and
    // program folders, then 3 x 3 = 9 in the current folder, so even the last name beside the
    // program beats the first name in the working folder.
    QStringList candidates;
    for (const QString& name : names) {
        for (const QString& sub : SUBFOLDERS)
            candidates << join(folders.resource, sub, name);
        candidates << join(folders.resource, {}, name);
        if (program_first)
            candidates << join(folders.program, {}, name);
        for (const QString& sub : SUBFOLDERS)
            candidates << join(folders.program, sub, name);
        if (!program_first)
            candidates << join(folders.program, {}, name);
    }
    for (const QString& name : names) {
        candidates << join(folders.current, {}, name);
        for (const QString& sub : SUBFOLDERS)
            candidates << join(folders.current, sub, name);
    }
    // isFile() passes over a folder that happens to bear the name. The result is made absolute so
    // that it still points to the same file if the working folder changes later.
    for (const QString& candidate : candidates) {
        if (QFileInfo(candidate).isFile())
            return QFileInfo(candidate).absoluteFilePath();
    }
    return {};
}

const char* const BROWSER_STYLE =
    "QTextBrowser { background:#FFFFFF; border:1px solid #C5CAD3; border-radius:6px; padding:12px; }";
const char* const VIEWER_STYLE =
    "QTextBrowser { background:#FFFFFF; border:1px solid #C5CAD3; border-radius:6px; padding:10px; "
    "font-family:'Consolas', 'Courier New', monospace; }";

}  // namespace

// Needs the application object to exist, since applicationDirPath() depends on it. The working
// folder is the one at the moment of the call. Asking for "." gives the resource folder itself,
// and cleanPath drops the leftover "/.".
AboutFileFolders AboutFileFolders::of_process() {
    return {QCoreApplication::applicationDirPath(), QDir::cleanPath(get_resource_path(QStringLiteral("."))),
            QDir::currentPath()};
}

QString get_thirdparty_licenses_file(const AboutFileFolders& folders) {
    return first_existing({QStringLiteral("THIRD_PARTY_LICENSES.txt"), QStringLiteral("THIRDPARTYLICENSES.txt"),
                           QStringLiteral("license.txt")},
                          folders, true);
}

// Passing false puts the program's sub-folders first: a DISCLAIMER.txt in "licenses" wins over one
// lying beside the executable, the reverse of the licence search.
QString _get_disclaimer_file(const AboutFileFolders& folders) {
    return first_existing({QStringLiteral("DISCLAIMER.txt"), QStringLiteral("disclaimer.txt")}, folders, false);
}

// An empty path or one that is not a folder returns false silently; only a refusal by the desktop
// is written to the console.
bool open_folder_in_explorer(const QString& folder_path) {
    if (folder_path.isEmpty() || !QFileInfo(folder_path).isDir())
        return false;
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(folder_path)))
        return true;
    console_line(QStringLiteral("Error opening folder: no file browser could open %1").arg(folder_path));
    return false;
}

// Both paths are set in the initialiser list because body_html(), called from the body, reads them
// to decide which links to write.
AboutDialog::AboutDialog(QWidget* parent, const QString& app_name, const QString& app_version,
                         const QString& download_url, const AboutFileFolders& folders)
    : QDialog(parent),
      licenses_file(get_thirdparty_licenses_file(folders)),
      disclaimer_file(_get_disclaimer_file(folders)) {
    setWindowTitle(QStringLiteral("About ") + app_name);
    setModal(true);
    resize(400, 540);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(12);

    browser = new QTextBrowser(this);
    // With its own navigation on, the browser would try to load a clicked "perlix" address as a
    // new page in place of this one. With both settings off it only emits anchorClicked, and
    // on_link decides.
    browser->setOpenLinks(false);
    browser->setOpenExternalLinks(false);
    browser->setStyleSheet(QString::fromLatin1(BROWSER_STYLE));
    browser->setHtml(body_html(app_name, app_version, download_url));
    connect(browser, &QTextBrowser::anchorClicked, this, &AboutDialog::on_link);
    layout->addWidget(browser);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* close_button = new QPushButton(QStringLiteral("CLOSE"), this);
    connect(close_button, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close_button);
    layout->addLayout(buttons);
}

// Names, version and addresses pass through escape_html, so that a "<" or "&" in them shows as
// text instead of breaking the markup.
QString AboutDialog::body_html(const QString& app_name, const QString& app_version,
                               const QString& download_url) const {
    const QString text_color = THEME.text("TEXT_COLOR");
    QString html;
    // The two values go into one arg() call, which fills both places in a single pass; with
    // chained calls a "%2" inside the first value would be taken for a placeholder.
    html += QStringLiteral("<h2 style='color:%1; margin-bottom:6px;'>%2</h2>")
                .arg(THEME.text("ACCENT_COLOR"), escape_html(app_name));
    html += QStringLiteral("<p style='margin:0 0 8px 0;'><b>Modbus Configuration and Visualization Tool</b></p>");
    html += QStringLiteral("<p style='margin:0 0 10px 0;'>Version %1</p>").arg(escape_html(app_version));
    html += QStringLiteral("<p style='margin:0 0 12px 0;'><a href='%1'>Download Latest Version</a></p>")
                .arg(escape_html(download_url));
    html += QStringLiteral("<p style='margin:0 0 10px 0; color:%1;'><b>&copy; Tolva. All rights reserved.</b><br>"
                           "Tolva I/O modules and this tool are made by Tolva.</p>")
                .arg(text_color);
    html += QStringLiteral("<p style='margin:0 0 14px 0; color:%1;'><b>Developed by</b><br>Tolva Engineering<br>"
                           "<a href='%2'>%2</a></p>")
                .arg(text_color, escape_html(QStringLiteral(PERLIX_WEBSITE_URL)));
    if (!licenses_file.isEmpty())
        html += QStringLiteral("<p style='margin:8px 0 10px 0;'>"
                               "<a href='perlix://licenses'>Open Source Licenses (text file)</a></p>");
    html += QStringLiteral("<p style='margin:4px 0 8px 0;'><b>Open Source Libraries Used</b></p>");
    // qVersion() reports the Qt library loaded at run time, whereas the libmodbus version is that
    // of the header the program was built with.
    html += QStringLiteral("<ul style='margin-left:18px; margin-top:0; margin-bottom:12px;'>"
                           "<li><b>Qt %1</b> - LGPL-3.0</li>"
                           "<li><b>libmodbus %2</b> - LGPL-2.1-or-later</li></ul>")
                .arg(QString::fromLatin1(qVersion()), QStringLiteral(LIBMODBUS_VERSION_STRING));
    if (!disclaimer_file.isEmpty())
        html += QStringLiteral("<p style='margin:10px 0 12px 0;'>"
                               "<a href='perlix://disclaimer'>Disclaimer (text file)</a></p>");
    html += QStringLiteral("<p style='margin:4px 0 8px 0;'><b>Disclaimer</b></p>");
    html += QStringLiteral("<p style='margin:0;'>This software is provided free of charge and &quot;AS IS&quot;, "
                           "without warranty of any kind.<br>"
                           "The authors shall not be liable for any damages arising from its use.</p>");
    return html;
}

void AboutDialog::on_link(const QUrl& url) {
    if (url.scheme() == QLatin1String("perlix")) {
        const QString key = url.host().isEmpty() ? url.path().remove(QLatin1Char('/')) : url.host();
        if (key == QLatin1String("licenses")) {
            _open_text_file_dialog(QStringLiteral("Open Source Licenses"), licenses_file);
            return;
        }
        if (key == QLatin1String("disclaimer")) {
            _open_text_file_dialog(QStringLiteral("Disclaimer"), disclaimer_file);
            return;
        }
    }
    QDesktopServices::openUrl(url);
}

QString AboutDialog::load_text_file(const QString& file_path) {
    if (file_path.isEmpty() || !QFileInfo(file_path).isFile())
        return QStringLiteral("File not found.");
    QFile file(file_path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("Unable to load file:\n") + file.errorString();
    const QByteArray bytes = file.readAll();
    // readAll() returns whatever it got before a failure, so the error state must be asked
    // afterwards, or a partly read file would pass for the whole text.
    if (file.error() != QFileDevice::NoError)
        return QStringLiteral("Unable to load file:\n") + file.errorString();
    QStringDecoder strict(QStringDecoder::Utf8);
    // The decoder works lazily: the bytes are decoded by the conversion to QString. Declaring this
    // as `auto` would leave hasError() asking about a decoding that has not happened yet.
    const QString text = strict(bytes);
    if (!strict.hasError())
        return text;
    // A legacy encoding: show it with replacement characters rather than not at all.
    return QString::fromUtf8(bytes);
}

// exec() runs a nested event loop, during which this dialog, the viewer's parent, may be destroyed
// and take the viewer with it. The QPointer then becomes null and the final delete does nothing,
// where a plain pointer would be deleted twice.
void AboutDialog::_open_text_file_dialog(const QString& title, const QString& file_path) {
    QPointer<QDialog> viewer = new QDialog(this);
    viewer->setWindowTitle(title);
    viewer->setModal(true);
    viewer->resize(820, 620);
    auto* layout = new QVBoxLayout(viewer);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(8);

    auto* text = new QTextBrowser(viewer);
    text->setReadOnly(true);
    text->setStyleSheet(QString::fromLatin1(VIEWER_STYLE));
    // Set as plain text so that angle brackets in a licence, as around a mail address, are shown
    // and not read as HTML tags.
    text->setPlainText(load_text_file(file_path));
    layout->addWidget(text);

    auto* buttons = new QHBoxLayout();
    // Checked again here because the file may have gone since the search; without a file there is
    // no folder to offer. The lambda keeps its own copy of the folder, as the local ends with this
    // function while the button lives on.
    if (!file_path.isEmpty() && QFileInfo(file_path).isFile()) {
        auto* open_folder = new QPushButton(QStringLiteral("Open Folder"), viewer);
        const QString folder = QFileInfo(file_path).absolutePath();
        connect(open_folder, &QPushButton::clicked, viewer, [folder] { open_folder_in_explorer(folder); });
        buttons->addWidget(open_folder);
    }
    buttons->addStretch(1);
    auto* close_button = new QPushButton(QStringLiteral("Close"), viewer);
    connect(close_button, &QPushButton::clicked, viewer, &QDialog::accept);
    buttons->addWidget(close_button);
    layout->addLayout(buttons);

    viewer->exec();
    delete viewer.data();
}
