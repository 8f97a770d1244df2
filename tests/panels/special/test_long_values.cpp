// The longest values a meter or an output module can send read whole in the main window, at
// its smallest size and at the size it opens with: no fixed width cuts them.

#include "panels/common/features/panel_cm_multifuction_ai_dialogs.h"
#include "panels/special/panel_2ao.h"
#include "panels/special/panel_dlms.h"
#include "tests/support/modal_driver.h"
#include "tests/support/scan_rig.h"

#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QApplication>
#include <QTemporaryFile>
#include <QTest>

namespace {

void add_window_sizes() {
    QTest::addColumn<QSize>("size");
    QTest::newRow("1024x768") << QSize(1024, 768);
    QTest::newRow("1300x800") << QSize(1300, 800);
}

// The room a label or a field gives its text, against what the text needs in the font it is
// drawn in. A field draws inside its border (2 px while focused) and a 2 px margin each side.
QString room_for_text(const QWidget* widget, const QString& text) {
    const int needed = widget->fontMetrics().horizontalAdvance(text);
    const int room = qobject_cast<const QLineEdit*>(widget) ? widget->width() - 8 : widget->contentsRect().width();
    return room >= needed ? QString() : QStringLiteral("'%1' needs %2 px, has %3").arg(text).arg(needed).arg(room);
}

// The main window at `size` with the panel of the module a scan found.
template <class P>
P* scanned_panel(ScanRig& rig, QSize size) {
    // The window opens maximized; shown at its normal size it takes `size` on any screen.
    rig.window->showNormal();
    rig.window->resize(size);
    if (!QTest::qWaitForWindowExposed(rig.window.get()) || !rig.connect_and_scan())
        return nullptr;
    return QTest::qWaitFor([&rig] { return rig.shown<P>() != nullptr; }) ? rig.shown<P>() : nullptr;
}

// The horizontal bar of the scroll area that holds the panel's page.
QScrollBar* sideways_bar(QWidget* panel) {
    auto* area = panel->findChild<QScrollArea*>();
    return area ? area->horizontalScrollBar() : nullptr;
}

}  // namespace

class TestLongValues : public QObject {
    Q_OBJECT

private slots:
    void dlms_time_stamps_and_serial_read_whole_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("version");  // the converter's version register names the meter
        for (const QSize size : {QSize(1024, 768), QSize(1300, 800)}) {
            const QString name = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
            QTest::newRow(qPrintable(name + ", ER300P")) << size << 0x3131;  // "11"
            QTest::newRow(qPrintable(name + ", EM101+")) << size << 0x3331;  // "13"
        }
    }
    void dlms_time_stamps_and_serial_read_whole() {
        QFETCH(QSize, size);
        QFETCH(int, version);
        ScanRig rig(DlmsPanel::MODULE_UID);
        rig.device.set_input_registers(0, QVector<int>(8, 0x5757));  // serial number "WWWWWWWWWWWWWWWW"
        rig.device.set_input_registers(8, {version});
        // Both meters' time stamps lie in 30045..30054.
        rig.device.set_input_registers(44, QVector<int>(10, 32768));
        auto* panel = scanned_panel<DlmsPanel>(rig, size);
        QVERIFY(panel);
        const auto stamps = [panel] {
            int n = 0;
            for (const auto& [value, unit] : panel->section_widgets.value(QStringLiteral("md")).rows)
                n += value->text() == QLatin1String("32768-32768-32768");
            return n;
        };
        QTRY_COMPARE(stamps(), 2);
        QTRY_COMPARE(panel->section_widgets.value(QStringLiteral("fixed")).rows.first().first->text(), QString(16, u'W'));
        for (const DlmsPanel::SectionWidgets& section : std::as_const(panel->section_widgets)) {
            for (const auto& [value, unit] : section.rows) {
                const QString fault = room_for_text(value, value->text());
                QVERIFY2(fault.isEmpty(), qPrintable(fault));
            }
        }
        // Below the default size the long row names need the page to scroll sideways.
        QScrollBar* bar = sideways_bar(panel);
        QVERIFY(bar);
        if (size.width() >= 1300)
            QCOMPARE(bar->maximum(), 0);
    }

    void ao2_float_values_read_whole_data() { add_window_sizes(); }
    void ao2_float_values_read_whole() {
        QFETCH(QSize, size);
        ScanRig rig(AO2Panel::MODULE_UID);
        QVector<int> floats;
        for (double value : {-1234567.875, 3.4e38}) {
            const auto words = AO2Worker::_encode_float_words(value);
            QVERIFY(words);
            floats << (*words)[0] << (*words)[1];
        }
        rig.device.set_holding_registers(20, floats);
        auto* panel = scanned_panel<AO2Panel>(rig, size);
        QVERIFY(panel);
        QScrollBar* bar = sideways_bar(panel);
        QVERIFY(bar);
        if (size.width() >= 1300)
            QCOMPARE(bar->maximum(), 0);  // the page fits the window it opens in

        click_in_next_modal<DataTypeDialog>(QStringLiteral("Apply"), [](DataTypeDialog* d) { d->rb_float->setChecked(true); });
        panel->buttons[1]->click();  // "Data Type"
        const QStringList expected{QStringLiteral("-1234567.87500000"),
                                   QStringLiteral("339999995214436424907732413799364296704.00000000")};
        for (int ch = 0; ch < 2; ++ch) {
            const AO2Panel::ChannelWidgets& w = panel->ao_widgets[ch];
            QTRY_COMPARE(w.current_val->text(), expected[ch]);
            QTRY_COMPARE(w.input_edit->text(), expected[ch]);
            for (const QWidget* shown : {static_cast<const QWidget*>(w.current_val), static_cast<const QWidget*>(w.input_edit)}) {
                const QString fault = room_for_text(shown, expected[ch]);
                QVERIFY2(fault.isEmpty(), qPrintable(fault));
            }
        }
    }
};

// The offscreen screen is 800x800 unless told otherwise, and a window never grows past its
// screen: these tests get one as large as a common desktop.
int main(int argc, char** argv) {
    QTemporaryFile screens;
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen" && screens.open()) {
        screens.write(R"({"screens": [{"name": "desktop", "x": 0, "y": 0, "width": 1920, "height": 1200}]})");
        screens.flush();
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(screens.fileName()));
    }
    QApplication app(argc, argv);
    TestLongValues test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_long_values.moc"
