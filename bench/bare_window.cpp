// The yardstick of start_time: a bare Qt Widgets window, shown maximised as the main window is,
// linked to nothing but Qt Widgets.

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare"));
    window.showMaximized();
    return app.exec();
}
