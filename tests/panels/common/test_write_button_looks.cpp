// A dialog's Write is disabled while its write is out. Every way that write ends (answered, lost
// by a detach, by a new attach, by the release of the panel's worker pair at a Retry, a shut-down
// detach, the main window's disconnect or the opening of another module) leaves the button drawn
// on screen as it is: what the dialog's window shows at the button is what the button draws now,
// and no longer the disabled look it showed while the write was out.
//
// Through the real path: a panel of the registry on a fake module (alone, or in the main window
// with the program's own panels), the dialog opened by the panel's button, its Write clicked,
// the device holding the write's answer until the test ends it. A disconnect or another module
// hides the panel, the dialog's parent, in the same turn as the lost write enables the Write
// again; hiding a widget drops the repaints pending in the windows below it, so the screen kept
// the grey button until the pointer passed over it.

#include "app/Perlix.h"
#include "app/counting_modbus_client.h"
#include "app/module_registry.h"
#include "panels/common/features/panel_cm_multifuction_ai_dialogs.h"
#include "panels/common/features/panel_cm_multifuction_delay.h"
#include "panels/common/framework/module_panel.h"
#include "tests/mainwindow/mainwindow_fixture.h"
#include "tests/panels/common/dialog_rig.h"
#include "tests/support/fake_device.h"
#include "tests/support/recorders.h"
#include "tests/support/registry_rows.h"
#include "tests/support/work_barrier.h"

#include <QComboBox>
#include <QImage>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QtTest>
#include <functional>
#include <memory>
#include <mutex>

namespace {

// The link's time-out, far beyond the time a test holds an answer: a held write stays out until
// the test ends it.
constexpr int HELD_ANSWER_TIMEOUT_MS = 30000;
// A poll cycle that never ticks while a case runs; the first poll goes at attach.
constexpr int POLL_MS = 600000;

// What the widget's window holds at the widget now: the screen on a display, the window's
// backing store on the offscreen platform.
QImage on_screen(QWidget* widget) {
    QWidget* window = widget->window();
    const QPoint at = widget->mapTo(window, QPoint(0, 0));
    return window->screen()
        ->grabWindow(window->winId(), at.x(), at.y(), widget->width(), widget->height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// What the widget's window draws there now, the widget in the state it is in (with what is
// behind its rounded corners).
QImage drawn_now(QWidget* widget) {
    QWidget* window = widget->window();
    return window->grab(QRect(widget->mapTo(window, QPoint(0, 0)), widget->size()))
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

bool shown_as_it_is(QWidget* widget) { return on_screen(widget) == drawn_now(widget); }

// One dialog whose Write is disabled while its write is out: the panel kind it is opened on, the
// text of the panel's button that opens it, and how to find it and its Write.
struct DialogKind {
    const char* name;
    QString key;
    QString opener;
    std::function<QWidget*(ModulePanel&)> find;
    std::function<QPushButton*(QWidget*)> write;
};

template <class Dialog>
DialogKind dialog_kind(const char* name, const char* key, const char* opener) {
    return {name, QString::fromLatin1(key), QString::fromLatin1(opener),
            [](ModulePanel& panel) -> QWidget* { return panel.findChild<Dialog*>(); },
            [](QWidget* dialog) { return static_cast<Dialog*>(dialog)->write_button(); }};
}

// The panels of the report, with each of their dialogs whose Write is disabled while its write
// is out: the calibration dialog, the alarm editor and the on/off delay dialog. (An output
// delay dialog of a DO panel is dropped at a detach: no Write of it is left to look at.)
QList<DialogKind> dialog_kinds() {
    return {
        dialog_kind<CalibrationConfigDialog>("4CH 0-20mA calibration", "CH4_20MA", "Analog Calibration"),
        dialog_kind<CalibrationConfigDialog>("KRX-444-20mA calibration", "KRX_444_20MA", "Analog Calibration"),
        dialog_kind<AlarmConfigDialog>("4CH 0-20mA alarm editor", "CH4_20MA", "Alarm Config"),
        dialog_kind<AlarmConfigDialog>("KRX-444-20mA alarm editor", "KRX_444_20MA", "Alarm Config"),
        dialog_kind<AlarmDelayDialog>("KRX-444-20mA relay delays", "KRX_444_20MA", "On/Off Delay"),
    };
}

// How the write ends.
enum class End {
    answered,        // the module answers
    detached,        // the panel is detached
    attached_again,  // the panel is attached anew
    shut_down,       // the panel's worker is shut down, then the panel detached
    retry,           // the main window's Retry releases the pair, the panel stays
    disconnect,      // the main window's DISCONNECT: shut down, detached, the welcome page shown
    other_module,    // another module chosen in the main window: detached, another page shown
};

struct EndRow {
    const char* name;
    End end;
};

const QList<EndRow> END_ROWS = {
    {"answered", End::answered},
    {"lost by a detach", End::detached},
    {"lost by a new attach", End::attached_again},
    {"lost by a shut-down detach", End::shut_down},
    {"lost by a Retry", End::retry},
    {"lost by the main window's disconnect", End::disconnect},
    {"lost as another module opens", End::other_module},
};

bool in_main_window(End end) { return end == End::retry || end == End::disconnect || end == End::other_module; }

// A panel of the registry on its own, on a fake module of its kind.
struct PanelRig {
    explicit PanelRig(const QString& key)
        : device(FakeDevice::Kind::tcp, 1), panel(create_module_panel(*module_by_key(key), nullptr)) {
        device.preset_module(module_by_key(key)->uid);
        link = device.make_client(HELD_ANSWER_TIMEOUT_MS / 1000.0);
        link->connect();
        client = std::make_shared<CountingModbusClient>(link, nullptr, nullptr, nullptr, std::make_shared<std::mutex>(),
                                                        nullptr);
        boxes.start();
    }
    ~PanelRig() {
        device.release_held();
        panel->shutdown_worker_fast(1000);
    }
    void attach() { panel->attach_client(client, 1, QStringLiteral("Modbus TCP"), POLL_MS); }

    FakeDevice device;
    ModbusClientPtr link;
    ModbusClientPtr client;
    BoxRecorder boxes;
    std::unique_ptr<ModulePanel> panel;
};

// The main window with the program's own panels, connected to a fake module of the kind, the
// kind's panel chosen in the module list as the user does.
struct WindowRig {
    explicit WindowRig(const QString& key) : device(FakeDevice::Kind::tcp, 1), window(std::make_unique<MainWindow>()) {
        device.preset_module(module_by_key(key)->uid);
        boxes.start();
    }
    ~WindowRig() {
        device.release_held();
        wait_for_jobs(*window);
    }
    // True once the kind's panel is shown, attached.
    bool open(const QString& key) {
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get()))
            return false;
        ConnectionPrefs prefs = prefs_for(device, HELD_ANSWER_TIMEOUT_MS);
        prefs.panel_refresh = POLL_MS;
        if (!connect_window(*window, prefs))
            return false;
        window->module_select_combo->setCurrentIndex(window->module_select_combo->findData(key));
        panel = dynamic_cast<ModulePanel*>(window->stack->currentWidget());
        return panel && panel->module_key() == key;
    }

    FakeDevice device;
    BoxRecorder boxes;
    std::unique_ptr<MainWindow> window;
    ModulePanel* panel = nullptr;
};

// Opens the kind's dialog on `panel`, sends its write, which the device holds, and ends it by
// `finish`; then the Write is enabled and drawn so on screen.
void write_then_end(const DialogKind& kind, ModulePanel& panel, FakeDevice& device,
                    const std::function<void()>& finish) {
    QPushButton* opener = button_with_text(panel, kind.opener);
    QVERIFY2(opener, qPrintable(QStringLiteral("no button \"%1\" on the panel").arg(kind.opener)));
    opener->click();
    const QPointer<QWidget> dialog = kind.find(panel);
    QVERIFY(dialog);
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QPushButton* write = kind.write(dialog);
    QVERIFY(write);
    // Free once what the dialog read at its opening is in.
    QTRY_VERIFY(write->isEnabled());
    QTRY_VERIFY(shown_as_it_is(write));
    const QImage enabled_look = on_screen(write);

    device.hold_next_answer([](const ModbusRequestInfo& r) { return is_write(r.function); });
    write->click();
    QVERIFY(!write->isEnabled());
    QTRY_VERIFY(device.holding());
    QTRY_VERIFY2(shown_as_it_is(write), "the Write, disabled while its write is out, is not drawn so");
    const QImage disabled_look = on_screen(write);
    // Otherwise the screen could not tell the two apart.
    QVERIFY(disabled_look != enabled_look);

    finish();
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(dialog && dialog->isVisible(), "the dialog is kept and stays up");
    QTRY_VERIFY(write->isEnabled());
    QTRY_VERIFY2(shown_as_it_is(write), "the Write is enabled, but the screen shows an older look of it");
    QCOMPARE(on_screen(write), enabled_look);
}

// The device answers the held write as the detach, attach or disconnect begins, as the module of
// the report answers while the DISCONNECT waits for the worker (a held answer would make the
// detach wait out the thread and the disconnect's close the link's time-out). The answer reaches
// the UI thread only at its next event, after the action has lost the write. A Retry lets events
// through before it releases the pair, so its write stays held.
void run_case(const DialogKind& kind, End end) {
    if (!in_main_window(end)) {
        PanelRig rig(kind.key);
        rig.attach();
        QVERIFY(settle(*rig.panel, rig.device));
        ModulePanel& panel = *rig.panel;
        write_then_end(kind, panel, rig.device, [&] {
            rig.device.release_held();
            switch (end) {
            case End::detached: panel.detach_client(); break;
            case End::attached_again: rig.attach(); break;
            case End::shut_down:
                panel.shutdown_worker_fast(0);
                panel.detach_client();
                break;
            default: break;
            }
        });
        return;
    }
    WindowRig rig(kind.key);
    QVERIFY(rig.open(kind.key));
    MainWindow& window = *rig.window;
    write_then_end(kind, *rig.panel, rig.device, [&] {
        if (end != End::retry)
            rig.device.release_held();
        switch (end) {
        case End::retry: window.refresh_btn->click(); break;
        case End::disconnect:
            window.connect_btn->click();
            QVERIFY(!window.connected);
            QCOMPARE(window.stack->currentWidget(), static_cast<QWidget*>(window.welcome_page));
            break;
        case End::other_module:
            window.module_select_combo->setCurrentIndex(window.module_select_combo->findData(TEST_STATION_KEY));
            QVERIFY(window.stack->currentWidget() != rig.panel);
            break;
        default: break;
        }
    });
}

}  // namespace

class TestWriteButtonLooks : public QObject {
    Q_OBJECT
private slots:
    void the_write_button_looks_as_it_is_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("end");
        const QList<DialogKind> kinds = dialog_kinds();
        for (int k = 0; k < kinds.size(); ++k) {
            for (int e = 0; e < END_ROWS.size(); ++e)
                QTest::addRow("%s: %s", kinds[k].name, END_ROWS[e].name) << k << e;
        }
    }
    void the_write_button_looks_as_it_is() {
        QFETCH(int, kind);
        QFETCH(int, end);
        run_case(dialog_kinds()[kind], END_ROWS[end].end);
    }
};

QTEST_MAIN(TestWriteButtonLooks)
#include "test_write_button_looks.moc"
