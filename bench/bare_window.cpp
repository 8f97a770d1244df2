// The yardsticks of start_time: a bare Qt Widgets window, shown maximised as the main window is,
// linked to nothing but Qt Widgets.
//
//   bare_window                 an empty window
//   bare_window --looks [icon]  the same window with one piece of each engine the main window's
//                               looks load before it is mapped: the Fusion style, fonts by
//                               name, a style sheet with a rounded border, rich text with a link,
//                               and the window icon of the given file. The floor that Qt itself
//                               sets under a window that looks like ours.

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare"));
    if (args.value(1) == QLatin1String("--looks")) {
        QApplication::setStyle(QStringLiteral("Fusion"));
        QFont::insertSubstitution(QStringLiteral("Segoe UI"), QStringLiteral("DejaVu Sans"));
        QFont::insertSubstitution(QStringLiteral("Arial"), QStringLiteral("Liberation Sans"));
        app.setFont(QFont(QStringLiteral("Segoe UI"), 10));
        if (args.size() > 2)
            window.setWindowIcon(QIcon(args[2]));
        auto* layout = new QVBoxLayout(&window);
        auto* box = new QLabel(QStringLiteral("Connection"), &window);
        box->setStyleSheet(QStringLiteral(
            "QFrame {background-color:#E9ECF1; border-radius:6px; border:2px solid #0056B3;} "
            "QLabel {font-weight:bold; font-size:11pt;}"));
        layout->addWidget(box);
        auto* button = new QPushButton(QStringLiteral("CONNECT"), &window);
        button->setFont(QFont(QStringLiteral("Arial"), 11, QFont::Bold));
        layout->addWidget(button);
        auto* link = new QLabel(
            QStringLiteral("Press <b>F2</b> or visit <a href=\"https://example.invalid/\">the maker</a>."), &window);
        link->setTextFormat(Qt::RichText);
        link->setOpenExternalLinks(true);
        layout->addWidget(link);
        layout->addStretch(1);
    }
    window.showMaximized();
    return app.exec();
}
