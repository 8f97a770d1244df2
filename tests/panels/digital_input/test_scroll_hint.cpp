// The scroll hint over the 48DI panel's inputs: when it shows, where its rail goes, that the
// pointer reaches what lies under it, and the arrow's pulse.

#include "panels/digital_input/panel_48di.h"
#include "panels/digital_input/scroll_hint.h"

#include <QFrame>
#include <QLabel>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

namespace {

bool inside_overlay(QWidget* widget, const ScrollHintOverlay* overlay) {
    for (QWidget* w = widget; w; w = w->parentWidget()) {
        if (w == overlay)
            return true;
    }
    return false;
}

}  // namespace

class TestScrollHint : public QObject {
    Q_OBJECT

private slots:
    void follows_the_scroll_state() {
        Di48Panel panel;
        panel.resize(1000, 520);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        ScrollHintOverlay* overlay = panel._di_scroll_overlay;
        QScrollBar* bar = panel._di_scroll->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0);
        QTRY_VERIFY(overlay->isVisible());
        QVERIFY(overlay->fade()->isVisible());
        QVERIFY(overlay->rail()->isVisible());
        QCOMPARE(overlay->geometry(), panel._di_scroll->viewport()->rect());

        bar->setValue(bar->maximum());
        QVERIFY(!overlay->fade()->isVisible());
        QVERIFY(overlay->rail()->isVisible());
        bar->setValue(bar->maximum() - bar->singleStep());
        QVERIFY(overlay->fade()->isVisible());

        panel.resize(1000, 1800);  // everything fits
        QTRY_VERIFY(!overlay->isVisible());
        QVERIFY(!overlay->rail()->isVisible());
        panel.resize(1000, 520);
        QTRY_VERIFY(overlay->isVisible());
        QVERIFY(overlay->fade()->isVisible());
    }

    void the_pointer_reaches_the_content() {
        Di48Panel panel;
        panel.resize(1000, 520);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        ScrollHintOverlay* overlay = panel._di_scroll_overlay;
        QTRY_VERIFY(overlay->isVisible());
        QWidget* viewport = panel._di_scroll->viewport();
        const QPoint on_rail = overlay->rail()->geometry().center();
        const QPoint on_band = overlay->fade()->geometry().center();
        for (const QPoint& point : {on_rail, on_band}) {
            QWidget* hit = viewport->childAt(point);
            QVERIFY(hit);
            QVERIFY2(!inside_overlay(hit, overlay), qPrintable(hit->metaObject()->className()));
        }
    }

    void rail_placement_data() {
        QTest::addColumn<QSize>("area");
        QTest::newRow("roomy") << QSize(300, 400);
        QTest::newRow("low") << QSize(200, 70);
        QTest::newRow("narrow and low") << QSize(15, 50);
    }

    void rail_placement() {
        QFETCH(QSize, area);
        QScrollArea scroll;
        scroll.setFrameShape(QFrame::NoFrame);
        scroll.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* content = new QLabel(QStringLiteral("tall"));
        content->setMinimumHeight(2000);
        scroll.setWidget(content);
        scroll.setWidgetResizable(true);
        auto* overlay = new ScrollHintOverlay(&scroll);
        scroll.resize(area);
        scroll.show();
        QVERIFY(QTest::qWaitForWindowExposed(&scroll));
        const QSize view = scroll.viewport()->size();
        QTRY_COMPARE(overlay->rail()->geometry(),
                     QRect(std::max(0, view.width() - 22), 10, 16, std::max(60, view.height() - 20)));
        QTRY_VERIFY(overlay->isVisible());
    }

    void the_arrow_pulses() {
        Di48Panel panel;
        QPropertyAnimation* pulse = panel._di_scroll_overlay->pulse();
        QCOMPARE(pulse->state(), QAbstractAnimation::Running);
        QCOMPARE(pulse->loopCount(), -1);
        QCOMPARE(pulse->duration(), 900);
        QCOMPARE(pulse->startValue().toDouble(), 0.35);
        QCOMPARE(pulse->endValue().toDouble(), 1.0);
        QCOMPARE(panel._di_scroll_overlay->arrow()->text(), QStringLiteral("↓"));
    }
};

QTEST_MAIN(TestScrollHint)
#include "test_scroll_hint.moc"
