#include "panels/common/framework/panel_common.h"

#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QtTest>

namespace {

// An opaque pill and a plain label with the same text and style sheet, side by side on a
// coloured panel: the plain one is drawn by the style-sheet engine as every label is, so the two
// must look alike pixel for pixel, whatever the opaque one kept from an earlier paint.
struct Pair {
    QWidget panel;
    OpaqueStyled<QLabel>* opaque = new OpaqueStyled<QLabel>(QStringLiteral("Last: 12.3 ms"), &panel);
    QLabel* plain = new QLabel(QStringLiteral("Last: 12.3 ms"), &panel);

    Pair() {
        panel.setAutoFillBackground(true);
        set_panel_colour(QColor(0xE8, 0xEC, 0xF2));
        panel.resize(300, 120);
        restyle_both(QStringLiteral("background:#FFFFFF;color:#0056B3;border:1px solid #C0C5D0;border-radius:6px;"
                                    "padding:6px;font-weight:bold;"));
        resize_both(QSize(160, 34));
        panel.show();
    }
    void set_panel_colour(const QColor& colour) {
        QPalette palette = panel.palette();
        palette.setColor(QPalette::Window, colour);
        panel.setPalette(palette);
    }
    void restyle_both(const QString& style) {
        opaque->setStyleSheet(style);
        plain->setStyleSheet(style);
    }
    void resize_both(const QSize& size) {
        opaque->setGeometry(QRect(QPoint(10, 10), size));
        plain->setGeometry(QRect(QPoint(10, 60), size));
    }
    QImage look(QWidget* label) { return panel.grab(label->geometry()).toImage(); }
    bool alike() { return look(opaque) == look(plain); }
};

}  // namespace

class TestOpaqueStyled : public QObject {
    Q_OBJECT

private slots:
    // Each change below alters what the engine draws; a kept background that missed it would
    // show the old look.
    void the_kept_background_follows_every_change_of_look() {
        Pair pair;
        QVERIFY(QTest::qWaitForWindowExposed(&pair.panel));
        QVERIFY(pair.alike());

        pair.restyle_both(QStringLiteral("background:#28A745;color:#FFFFFF;border:2px solid #1E7E34;"
                                         "border-radius:11px;padding:6px;"));
        QVERIFY(pair.alike());

        pair.resize_both(QSize(220, 40));
        QVERIFY(pair.alike());

        // The corners show the colour behind the pill.
        pair.set_panel_colour(QColor(0x20, 0x30, 0x40));
        QVERIFY(pair.alike());

        // A new text paints over the background kept from before.
        pair.opaque->setText(QStringLiteral("Last: 45.6 ms"));
        pair.plain->setText(QStringLiteral("Last: 45.6 ms"));
        QVERIFY(pair.alike());
    }
};

QTEST_MAIN(TestOpaqueStyled)
#include "test_opaque_styled.moc"
