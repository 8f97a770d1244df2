// The scroll hint over a scroll area (the 48DI panel's inputs, a bare area): when it shows, where
// its rail goes and that its words fit, that the pointer reaches what lies under it, the arrow's
// pulse, and an area torn down before the hint.

#include "panels/common/screen_pieces/scroll_hint.h"
#include "panels/digital_input/panel_48di.h"
#include "tests/support/event_counter.h"

#include <QFrame>
#include <QGraphicsEffect>
#include <QImage>
#include <QLabel>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

bool inside_overlay(QWidget* widget, const ScrollHintOverlay* overlay) {
    for (QWidget* w = widget; w; w = w->parentWidget()) {
        if (w == overlay)
            return true;
    }
    return false;
}

// Shown lower than its content, so that the hint has something to point at.
bool shown_low(QWidget& panel) {
    panel.resize(1000, 520);
    panel.show();
    return QTest::qWaitForWindowExposed(&panel);
}

const ScrollHintLook LOOK{QColor(QStringLiteral("#F0F2F5")), QColor(QStringLiteral("#0B5ED7")), 6};

// A frameless area without scroll bars around content far taller than any view.
std::unique_ptr<QScrollArea> tall_area() {
    auto scroll = std::make_unique<QScrollArea>();
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QLabel(QStringLiteral("tall"));
    content->setMinimumHeight(2000);
    scroll->setWidget(content);
    scroll->setWidgetResizable(true);
    return scroll;
}

// The darkest blue-channel gap to white of any pixel: how strongly the arrow is drawn.
int ink(const QImage& image) {
    int strongest = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            strongest = std::max(strongest, 255 - qRed(image.pixel(x, y)));
    }
    return strongest;
}

}  // namespace

class TestScrollHint : public QObject {
    Q_OBJECT

private slots:
    void follows_the_scroll_state() {
        Di48Panel panel;
        QVERIFY(shown_low(panel));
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
        QVERIFY(shown_low(panel));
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
        const auto scroll = tall_area();
        auto* overlay = new ScrollHintOverlay(scroll.get(), LOOK);
        scroll->resize(area);
        scroll->show();
        QVERIFY(QTest::qWaitForWindowExposed(scroll.get()));
        const QSize view = scroll->viewport()->size();
        const int width = overlay->rail()->width();
        QTRY_COMPARE(overlay->rail()->geometry(),
                     QRect(std::max(0, view.width() - width - 6), 10, width, std::max(60, view.height() - 20)));
        QTRY_VERIFY(overlay->isVisible());
    }

    // The rail reads "SCROLL" over "DOWN", and is wide and tall enough to show both whole.
    void the_rail_words_fit() {
        Di48Panel panel;
        QVERIFY(shown_low(panel));
        ScrollHintOverlay* overlay = panel._di_scroll_overlay;
        QTRY_VERIFY(overlay->rail()->isVisible());
        QLabel* words = overlay->rail_words();
        QCOMPARE(words->text(), QStringLiteral("SCROLL\nDOWN"));
        const QSize needed = words->sizeHint();
        QVERIFY2(words->width() >= needed.width(), qPrintable(QStringLiteral("%1 < %2").arg(words->width()).arg(needed.width())));
        QVERIFY(words->height() >= needed.height());
        QVERIFY(overlay->rail()->width() >= 16);
        QVERIFY(overlay->rail()->geometry().right() < panel._di_scroll->viewport()->width());
    }

    // The viewport outliving its area (as while a window is torn down): the hint follows the
    // viewport it was built on and never reaches into the area that is gone. The area's storage
    // is wiped once it is destroyed, so any call into it would crash here.
    void outlives_its_area() {
        alignas(QScrollArea) unsigned char storage[sizeof(QScrollArea)];
        auto* scroll = new (storage) QScrollArea;
        auto* overlay = new ScrollHintOverlay(scroll, LOOK);
        std::unique_ptr<QWidget> viewport(scroll->viewport());
        viewport->setParent(nullptr);
        scroll->~QScrollArea();
        std::memset(storage, 0, sizeof storage);

        viewport->resize(333, 222);
        QResizeEvent resize(QSize(333, 222), QSize(100, 100));
        QCoreApplication::sendEvent(viewport.get(), &resize);
        QCOMPARE(overlay->geometry(), QRect(0, 0, 333, 222));
        overlay->update_visibility();  // its scroll bar went with the area: nothing to follow
        QCoreApplication::processEvents();
    }

    // A pulse frame repaints the arrow alone: the pill, the band and the inputs beneath stay as
    // they were drawn.
    void a_pulse_frame_repaints_the_arrow_alone() {
        Di48Panel panel;
        ScrollHintOverlay* overlay = panel._di_scroll_overlay;
        const QList<QWidget*> beneath_widgets{overlay->arrow()->parentWidget(), overlay->fade(),
                                              panel._di_scroll->widget()};
        // The first full paint: each of them painted once the hint shows.
        std::vector<std::unique_ptr<EventCounter>> first_paint;
        for (QWidget* w : beneath_widgets) {
            first_paint.push_back(std::make_unique<EventCounter>(QEvent::Paint));
            w->installEventFilter(first_paint.back().get());
        }
        QVERIFY(shown_low(panel));
        QTRY_VERIFY(overlay->fade()->isVisible());
        QTRY_VERIFY(std::all_of(first_paint.begin(), first_paint.end(), [](const auto& c) { return c->count > 0; }));
        QCoreApplication::sendPostedEvents();
        first_paint.clear();

        EventCounter arrow(QEvent::Paint), beneath(QEvent::Paint);
        overlay->arrow()->installEventFilter(&arrow);
        for (QWidget* w : beneath_widgets)
            w->installEventFilter(&beneath);
        QTRY_VERIFY(arrow.count >= 4);
        QCOMPARE(beneath.count, 0);
    }

    // The arrow brightens from 0.35 to 1.0 over 900 ms, again and again, and paints its own
    // opacity: no effect re-renders what lies beneath it, and a low opacity draws it visibly
    // fainter.
    void the_arrow_pulses() {
        // Up from 0.35 to 1.0 over 900 ms, eased in and out, then at once back to 0.35.
        const QList<std::pair<qint64, qreal>> ramp{{0, 0.35},      {225, 0.43125},  {450, 0.675},
                                                    {675, 0.91875}, {899, 0.9999984}, {900, 0.35},
                                                    {1350, 0.675},  {90450, 0.675}};
        for (const auto& [ms, opacity] : ramp)
            QVERIFY2(std::abs(pulse_opacity(ms) - opacity) < 1e-5, qPrintable(QString::number(ms)));
        // Woken when the drawn opacity is due to change, and then it has changed: a step apart
        // mid-ramp, the whole top step long at the end of the ramp.
        for (qint64 ms = 0; ms < 900;) {
            const int wait = ms_to_next_pulse_step(ms);
            QVERIFY2(wait >= 1 && wait <= 900 - ms, qPrintable(QString::number(ms)));
            const auto drawn = [](qint64 at) { return std::round(pulse_opacity(at) * 10); };
            QVERIFY2(drawn(ms + wait) != drawn(ms) && drawn(ms + wait - 1) == drawn(ms), qPrintable(QString::number(ms)));
            ms += wait;
        }

        Di48Panel panel;
        ScrollHintOverlay* overlay = panel._di_scroll_overlay;
        QCOMPARE(overlay->arrow()->text(), QStringLiteral("↓"));
        for (QWidget* w = overlay->arrow(); w; w = w->parentWidget())
            QVERIFY2(!w->graphicsEffect(), w->metaObject()->className());
        // Its phase runs on from the build; frames are stepped only while the arrow is on screen.
        QVERIFY(!overlay->pulse_frames()->isActive());
        QVERIFY(shown_low(panel));
        QTRY_VERIFY(overlay->fade()->isVisible());
        QVERIFY(overlay->pulse_frames()->isActive());
        QTRY_VERIFY(overlay->arrow()->opacity() < 0.5);
        QTRY_VERIFY(overlay->arrow()->opacity() > 0.9);
        QTRY_VERIFY(overlay->arrow()->opacity() < 0.5);
        panel.hide();
        QVERIFY(!overlay->pulse_frames()->isActive());

        PulseArrow* arrow = overlay->arrow();
        arrow->resize(arrow->sizeHint());
        const auto drawn = [arrow](qreal opacity) {
            arrow->setProperty("opacity", opacity);
            QImage image(arrow->size(), QImage::Format_RGB32);
            image.fill(Qt::white);
            arrow->render(&image);
            return ink(image);
        };
        const int faint = drawn(0.35);
        const int full = drawn(1.0);
        QVERIFY2(faint > 0 && faint < full * 6 / 10, qPrintable(QStringLiteral("%1 / %2").arg(faint).arg(full)));
    }
};

QTEST_MAIN(TestScrollHint)
#include "test_scroll_hint.moc"
