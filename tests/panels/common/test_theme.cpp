/*
 * Checks the theme constants, the application palette built from them, and what Qt really draws
 * with both. The palette is applied once before the first case, and the palette and rendering
 * cases depend on that shared application state. Colours are checked at two levels: the palette
 * roles are read back by value, and labels are rendered to an image whose pixels are counted. The
 * constants cases work on the shared THEME object and must leave it unchanged, so the write that
 * succeeds goes to a separate instance.
 */
#include "panels/common/framework/theme.h"

#include "tests/support/log_capture.h"

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QtTest>

namespace {

// How many pixels of the rendered widget are (nearly) the colour.
int pixels_of(QWidget& widget, const QColor& colour) {
    // grab() renders the widget without showing it, so the cases need no visible window.
    const QImage image = widget.grab().toImage();
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // The three channel differences are added up, so the limit of 12 covers the whole
            // pixel: being off by 4 in each channel still counts, by 5 in each does not.
            if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                    std::abs(c.blue() - colour.blue()) <= 12)
                ++n;
        }
    }
    return n;
}

const QColor TEXT_COLOR(QStringLiteral("#2C3E50"));
const QColor DISABLED_COLOR(QStringLiteral("#9AA3B3"));
const QColor ACCENT_COLOR(QStringLiteral("#0056B3"));

}  // namespace

class TestTheme : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this slot once, before the other cases, also when a single case is chosen on
    // the command line.
    void initTestCase() { apply_soft_light_palette(*qobject_cast<QApplication*>(qApp)); }

    void constants_are_write_once() {
        // THEME is handed out read-only; the instance itself is an ordinary object.
        auto& theme = const_cast<Constants&>(THEME);
        QString error;
        // The name is already set, so the write is refused. The check of the value below shows
        // that THEME keeps its colour, which later cases rely on.
        QVERIFY(!theme.set(QStringLiteral("BG_COLOR"), QStringLiteral("#000000"), &error));
        QCOMPARE(error, QStringLiteral("Cannot change 'BG_COLOR'"));
        QCOMPARE(THEME.text("BG_COLOR"), QStringLiteral("#F0F2F5"));

        Constants fresh;
        QVERIFY(fresh.set(QStringLiteral("NEW_NAME"), 5, &error));
        QCOMPARE(fresh.number(QStringLiteral("NEW_NAME")), 5);
        // The first value must survive the refused write, so the 5 is read again afterwards.
        QVERIFY(!fresh.set(QStringLiteral("NEW_NAME"), 6, &error));
        QCOMPARE(error, QStringLiteral("Cannot change 'NEW_NAME'"));
        QCOMPARE(fresh.number(QStringLiteral("NEW_NAME")), 5);
    }

    void unknown_key_warns_once() {
        // The capture has to exist before the first lookup of the misspelt key. An earlier lookup
        // elsewhere in this program could use up the single warning and leave the list empty.
        LogCapture log;
        QCOMPARE(THEME.text("BG_COLOUR"), QString());
        QCOMPARE(THEME.number("BG_COLOUR"), 0);
        QVERIFY(!THEME.value("BG_COLOUR").isValid());
        QCOMPARE(THEME.text("BG_COLOR"), QStringLiteral("#F0F2F5"));
        // Asking whether a key exists is no misuse and must not log. The exact list below would
        // show a second entry if it did.
        QVERIFY(!THEME.contains("ANOTHER_MISSING_KEY"));
        // Three lookups by three different getters give one record, so the warning is tied to the
        // key and not to the getter.
        QCOMPARE(log.records(), QStringList({"perlix.theme:Unknown theme key 'BG_COLOUR'"}));
    }

    void theme_values() {
        // Both names must refer to one object, hence the comparison of addresses and not of
        // contents.
        QCOMPARE(&Theme, &THEME);
        // The derived values follow the base colours; numbers stay numbers.
        QCOMPARE(THEME.text("TITLE_BG_OFFLINE"), THEME.text("PANEL_COLOR"));
        QCOMPARE(THEME.text("TITLE_TEXT_OFFLINE"), THEME.text("TEXT_COLOR"));
        // number() alone would not show how the value is stored, so the type is checked too: a
        // weight kept as the text "900" would fail here.
        QCOMPARE(THEME.value("TITLE_FONT_WEIGHT").typeId(), QMetaType::Int);
        QCOMPARE(THEME.number("TITLE_FONT_WEIGHT"), 900);
        QCOMPARE(THEME.text("TITLE_ONLINE_PREFIX"), QStringLiteral("SELECTED DEVICE :"));
        QCOMPARE(THEME.text("ANALOG_PADDING"), QStringLiteral("10px"));
        QCOMPARE(CONPAR.number("DEFAULT_POLL_MS"), 250);
        QCOMPARE(CONPAR.number("DEFAULT_UNIT_ID"), 1);
        QCOMPARE(BAUD_VALUES[DEFAULT_BAUD_INDEX], 19200);
        QCOMPARE(parity_mode_list(), QStringList({"8N1", "8E1", "8O1", "8N2", "8E2", "8O2"}));
    }

    void palette_roles_data() {
        QTest::addColumn<int>("group");
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("colour");
        // The enums are stored as int to match the columns, and palette_roles() casts them back.
        const auto row = [](const char* name, QPalette::ColorGroup g, QPalette::ColorRole r, const char* c) {
            QTest::newRow(name) << int(g) << int(r) << QString::fromLatin1(c);
        };
        row("window", QPalette::Active, QPalette::Window, "#f0f2f5");
        // Some rows read the Inactive group, so a palette that sets its colours for the active
        // window only would fail.
        row("base", QPalette::Inactive, QPalette::Base, "#d9dde5");
        row("alternate base", QPalette::Active, QPalette::AlternateBase, "#dadde3");
        row("window text", QPalette::Active, QPalette::WindowText, "#2c3e50");
        row("button text", QPalette::Inactive, QPalette::ButtonText, "#2c3e50");
        row("tooltip base", QPalette::Active, QPalette::ToolTipBase, "#d9dde5");
        row("button", QPalette::Active, QPalette::Button, "#d9dde5");
        row("highlight", QPalette::Active, QPalette::Highlight, "#0056b3");
        row("link", QPalette::Active, QPalette::Link, "#0056b3");
        row("highlighted text", QPalette::Active, QPalette::HighlightedText, "#ffffff");
        row("disabled text", QPalette::Disabled, QPalette::Text, "#9aa3b3");
        row("disabled window text", QPalette::Disabled, QPalette::WindowText, "#9aa3b3");
        row("disabled button text", QPalette::Disabled, QPalette::ButtonText, "#9aa3b3");
    }
    void palette_roles() {
        QFETCH(int, group);
        QFETCH(int, role);
        QFETCH(QString, colour);
        const QPalette pal = QApplication::palette();
        // QColor::name() gives lower-case #rrggbb, which is why the table spells its colours in
        // lower case.
        QCOMPARE(pal.color(QPalette::ColorGroup(group), QPalette::ColorRole(role)).name(), colour);
    }

    void links_are_drawn_in_the_accent_colour() {
        QLabel link(QStringLiteral("<a href=\"x\">MMMMMMMMMMMM</a>"));
        link.resize(300, 40);
        // The wide bold strokes of the M leave many pixels in the full colour. Blended edge pixels
        // mostly miss it, so the count is a lower bound and not an exact figure.
        QVERIFY(pixels_of(link, ACCENT_COLOR) > 50);
    }

    // The sheet's colour rules (QWidget and QLabel) hold in every state, so a disabled label
    // keeps the text colour; the palette's disabled grey shows only where no sheet rule sets
    // a colour.
    void disabled_label_keeps_the_sheet_colour() {
        QLabel label(QStringLiteral("<b>MMMMMMMMMMMM</b>"));
        label.resize(300, 40);
        label.setEnabled(false);
        QVERIFY(pixels_of(label, TEXT_COLOR) > 50);
        // A few matches are allowed because smoothed edges can pass through the grey: 44% text
        // colour over #F0F2F5 gives about (154, 163, 172), only 7 away from the disabled colour.
        QVERIFY(pixels_of(label, DISABLED_COLOR) < 20);
    }

    void font_substitutions_data() {
        QTest::addColumn<QString>("named");
        QTest::addColumn<QString>("drawn");
        QTest::newRow("Arial") << "Arial" << "Liberation Sans";
        QTest::newRow("Segoe UI") << "Segoe UI" << "DejaVu Sans";
        QTest::newRow("Consolas") << "Consolas" << "DejaVu Sans Mono";
        QTest::newRow("Courier New") << "Courier New" << "DejaVu Sans Mono";
        QTest::newRow("Courier") << "Courier" << "DejaVu Sans Mono";
    }
    void font_substitutions() {
        QFETCH(QString, named);
        QFETCH(QString, drawn);
        // This runs again for each row, so repeated installs must leave the same result.
        install_font_substitutions();
        // QFontInfo reports the family Qt really picked, while QFont would only repeat the
        // requested name. The machine therefore needs Liberation Sans and the DejaVu fonts
        // installed.
        QCOMPARE(QFontInfo(QFont(named, 10)).family(), drawn);
    }
};

// Widgets, palettes and fonts need a GUI application object, which this main creates before
// initTestCase() uses it.
QTEST_MAIN(TestTheme)
#include "test_theme.moc"
