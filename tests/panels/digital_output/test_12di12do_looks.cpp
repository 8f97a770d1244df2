// The 12DI + 12DO panel in the main window at the window sizes users have, from 1024 x 768 up:
// its group titles read whole inside their frames. PERLIX_SHOTS names a folder to keep a
// picture of each size in, for a look by eye.

#include "app/Perlix.h"
#include "panels/digital_output/panel_12di12do.h"
#include "tests/support/scan_rig.h"

#include <QDir>
#include <QGroupBox>
#include <QImage>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QTest>

namespace {

// Where the style draws the group's frame, in the group's own coordinates.
QRect frame_rect(QGroupBox* group) {
    QStyleOptionGroupBox option;
    option.initFrom(group);
    option.text = group->title();
    option.lineWidth = 1;
    option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
    return group->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxFrame, group);
}

// The columns of the title's painted text (dark pixels in the band above the frame's inside),
// as the group shows it now; an empty range when nothing dark is there.
std::pair<int, int> title_ink(QGroupBox* group) {
    const QImage image = group->grab().toImage();
    const qreal scale = image.devicePixelRatio();
    const int band = int(group->fontMetrics().height() * scale);
    int first = image.width();
    int last = -1;
    for (int y = 0; y < std::min(band, image.height()); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (QColor(image.pixel(x, y)).lightness() < 110) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
        }
    }
    return {int(first / scale), int(last / scale)};
}

}  // namespace

class Test12di12doLooks : public QObject {
    Q_OBJECT
private slots:
    void group_titles_read_whole_data() {
        QTest::addColumn<QSize>("window_size");
        QTest::newRow("1024x768") << QSize(1024, 768);
        QTest::newRow("1300x800") << QSize(1300, 800);
    }
    void group_titles_read_whole() {
        QFETCH(QSize, window_size);
        ScanRig rig(Dido12Panel::MODULE_UID);
        rig.window->showNormal();
        rig.window->resize(window_size);
        QVERIFY(rig.connect_and_scan());
        QTRY_VERIFY(rig.shown<Dido12Panel>());
        Dido12Panel* panel = rig.shown<Dido12Panel>();
        QTRY_COMPARE(rig.window->size(), window_size);
        // The layouts follow the new size.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();

        const QList<QGroupBox*> groups = panel->findChildren<QGroupBox*>();
        QVERIFY(!groups.isEmpty());
        for (QGroupBox* group : groups) {
            // The text is as wide as its font makes it and ends inside the frame's border, the
            // border's own column and the group's edge not reached.
            const QRect frame = frame_rect(group);
            const auto [first, last] = title_ink(group);
            const QString context = QStringLiteral("%1: ink %2..%3, frame %4..%5")
                                        .arg(group->title())
                                        .arg(first)
                                        .arg(last)
                                        .arg(frame.left())
                                        .arg(frame.right());
            // (Antialiasing leaves the faintest edge columns out of the ink.)
            QVERIFY2(last - first + 1 >= group->fontMetrics().boundingRect(group->title()).width() - 3,
                     qPrintable(context));
            QVERIFY2(first > frame.left() && last < frame.right(), qPrintable(context));
        }

        const QString shots = qEnvironmentVariable("PERLIX_SHOTS");
        if (!shots.isEmpty()) {
            QDir().mkpath(shots);
            rig.window->grab().save(QDir(shots).filePath(
                QStringLiteral("12di12do-%1x%2.png").arg(window_size.width()).arg(window_size.height())));
        }
    }
};

QTEST_MAIN(Test12di12doLooks)
#include "test_12di12do_looks.moc"
