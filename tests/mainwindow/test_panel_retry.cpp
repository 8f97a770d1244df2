// What every module panel shows through the main window, checked once for each registry row that
// a scan can open, each against a fake module of its kind: the scan opens the row's panel and it
// polls; a device that falls silent takes the window into its comm-lost state with the panel down
// and its polling stopped, and Retry brings both back once the device answers again. A family's
// probe adds what its panels show of the device before, while down and after the Retry. CTest runs
// each row as an entry of its own (PERLIX_PANEL_ROW names it), side by side.

#include "panels/analog_input/ai_common.h"
#include "panels/special/panel_2ao.h"
#include "panels/special/panel_444_20ma.h"
#include "panels/special/panel_dlms.h"
#include "panels/special/panel_qex_tal1.h"
#include "tests/panels/digital_input/di_rig.h"
#include "tests/panels/digital_output/do_views.h"
#include "tests/support/device_link.h"
#include "tests/support/registry_rows.h"
#include "tests/support/scan_rig.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <functional>
#include <memory>
#include <optional>

namespace {

// Requests for the panel's device that arrived after the first `from`.
bool polls_after(const FakeDevice& device, int from, int more = 2) {
    return QTest::qWaitFor([&] { return int(device.requests().size()) >= from + more; });
}

// What a family's panels show of their device through a loss and a Retry. `missing` names what
// the probe cannot find on the panel's screen (empty when it finds all it reads); `before` and
// `after` fill the device (before the scan, and while it is silent); `shows_before` and
// `shows_after` are awaited; `down` checks (QCOMPARE and the like) what the panel shows once the
// window has entered its comm-lost state.
struct RetryProbe {
    std::function<QString(ModulePanel*)> missing = [](ModulePanel*) { return QString(); };
    std::function<void(FakeDevice&)> before = [](FakeDevice&) {};
    std::function<bool(ModulePanel*)> shows_before = [](ModulePanel*) { return true; };
    std::function<void(ModulePanel*, ScanRig&)> down = [](ModulePanel*, ScanRig&) {};
    std::function<void(FakeDevice&)> after = [](FakeDevice&) {};
    std::function<bool(ModulePanel*)> shows_after = [](ModulePanel*) { return true; };
};

// The value shown for analog input i, on an analog-input or the universal I/O panel.
QString analog_value(ModulePanel* panel, int i) {
    analog_input_panel* feature = nullptr;
    if (auto* analog = dynamic_cast<AiModulePanel*>(panel))
        feature = analog->ai;
    else if (auto* universal = dynamic_cast<Krx444_20maPanel*>(panel))
        feature = universal->ai;
    QLabel* label = feature ? feature->_ai_labels.value(i) : nullptr;
    return label ? label->text() : QString();
}

QString meter_frequency(ModulePanel* panel) {
    const auto labels = static_cast<DlmsPanel*>(panel)
                            ->section_widgets.value(QStringLiteral("instant"))
                            .rows.value(QStringLiteral("30061–30062 Frequency"));
    return labels.first ? labels.first->text() : QString();
}

RetryProbe digital_inputs() {
    return {
        .missing =
            [](ModulePanel* p) {
                for (int i : {0, 1}) {
                    if (!shown_input(*static_cast<DiModulePanel*>(p), i).label)
                        return missing_input_text(i);
                }
                return QString();
            },
        .before = [](FakeDevice& d) { d.set_discrete_inputs(0, {true}); },
        .shows_before = [](ModulePanel* p) { return shown_state(*static_cast<DiModulePanel*>(p), 0) == "ON"; },
        .after = [](FakeDevice& d) { d.set_discrete_inputs(0, {false, true}); },
        .shows_after = [](ModulePanel* p) { return shown_state(*static_cast<DiModulePanel*>(p), 1) == "ON"; },
    };
}

// Disabled while down; enabled again after the Retry, following the coils.
RetryProbe digital_outputs() {
    return {
        .shows_before = [](ModulePanel* p) { return output_buttons(p).value(0) && output_buttons(p)[0]->isEnabled(); },
        .down = [](ModulePanel* p, ScanRig&) { QVERIFY(!output_buttons(p)[0]->isEnabled()); },
        .after = [](FakeDevice& d) { d.set_coils(0, {true}); },
        .shows_after =
            [](ModulePanel* p) { return output_buttons(p)[0]->isChecked() && output_buttons(p)[0]->isEnabled(); },
    };
}

// Values blanked, title and pill in their time-out state while down; the pill online again after.
RetryProbe analog_inputs() {
    return {
        .before = [](FakeDevice& d) { d.set_input_registers(0, {1000, 2000}); },
        .shows_before = [](ModulePanel* p) { return analog_value(p, 1) == "2000"; },
        .down =
            [](ModulePanel* p, ScanRig&) {
                auto* panel = static_cast<AiModulePanel*>(p);
                QCOMPARE(analog_value(p, 0), QStringLiteral("--"));
                QVERIFY(panel->title_label->styleSheet().contains(QStringLiteral("#F8D7DA")));
                QCOMPARE(panel->status_label->text(), QStringLiteral("TIME-OUT (DEVICE 1)"));
            },
        .after = [](FakeDevice& d) { d.set_input_registers(0, {1001}); },
        .shows_after =
            [](ModulePanel* p) {
                return analog_value(p, 0) == "1001" &&
                       static_cast<AiModulePanel*>(p)->status_label->text() == "ONLINE (DEVICE 1)";
            },
    };
}

RetryProbe analog_outputs() {
    const auto channel = [](ModulePanel* p, int i) { return static_cast<AO2Panel*>(p)->ao_widgets[size_t(i)]; };
    return {
        .before = [](FakeDevice& d) { d.set_holding_registers(0, {10, 20}); },
        .shows_before = [channel](ModulePanel* p) { return channel(p, 0).current_val->text() == "10"; },
        .down =
            [channel](ModulePanel* p, ScanRig&) {
                QCOMPARE(channel(p, 0).status->text(), QStringLiteral("TIME-OUT"));
                QCOMPARE(channel(p, 1).current_val->text(), QStringLiteral("---"));
            },
        .after = [](FakeDevice& d) { d.set_holding_registers(0, {11, 21}); },
        .shows_after = [channel](ModulePanel* p) { return channel(p, 1).current_val->text() == "21"; },
    };
}

// The relays stay as the module held them but cannot be used while down, nor can the dialogs
// that need the device.
RetryProbe universal_io() {
    const auto relay = [](ModulePanel* p) { return static_cast<Krx444_20maPanel*>(p)->relays->buttons[0]; };
    return {
        .before =
            [](FakeDevice& d) {
                d.set_input_registers(0, {10, 20, 30, 40});
                d.set_coils(0, {true, true, false, false});
            },
        .shows_before = [relay](ModulePanel* p) { return analog_value(p, 0) == "10" && relay(p)->isEnabled(); },
        .down =
            [relay](ModulePanel* p, ScanRig& rig) {
                auto* panel = static_cast<Krx444_20maPanel*>(p);
                QVERIFY(!panel->connected);
                QVERIFY(!relay(p)->isEnabled());
                QVERIFY(relay(p)->isChecked());
                rig.boxes.boxes.clear();
                QVERIFY(!panel->ai->_open_alarm_config_dialog());
                QCOMPARE(rig.boxes.lines(), QStringList{"Error | Device not connected."});
            },
        .after = [](FakeDevice& d) { d.set_input_registers(0, {11, 21, 31, 41}); },
        .shows_after = [relay](ModulePanel* p) { return analog_value(p, 0) == "11" && relay(p)->isEnabled(); },
    };
}

// The meter's cards blank while down and fill again after the Retry.
RetryProbe meter() {
    return {
        .before = [](FakeDevice& d) { d.set_input_registers(60, {5000, 0}); },
        .shows_before = [](ModulePanel* p) { return meter_frequency(p) == "50.00"; },
        .down = [](ModulePanel* p, ScanRig&) { QCOMPARE(meter_frequency(p), QStringLiteral("--")); },
        .after = [](FakeDevice& d) { d.set_input_registers(60, {5010, 0}); },
        .shows_after = [](ModulePanel* p) { return meter_frequency(p) == "50.10"; },
    };
}

RetryProbe sensor_host() {
    const auto value = [](ModulePanel* p) { return static_cast<QexTal1Panel*>(p)->sensor_rows[0].value->text(); };
    return {
        .before = [](FakeDevice& d) { d.set_input_registers(0, {215, 0, 0, 0}); },
        .shows_before = [value](ModulePanel* p) { return value(p) == QStringLiteral("215 °C"); },
        .after = [](FakeDevice& d) { d.set_input_registers(0, {220}); },
        .shows_after = [value](ModulePanel* p) { return value(p) == QStringLiteral("220 °C"); },
    };
}

// The probe of a row's family, by the base or the kind the row's panel stands on; none for a
// panel of a family without a probe yet.
std::optional<RetryProbe> probe_of(const ModuleRow& row) {
    const std::unique_ptr<ModulePanel> panel(create_module_panel(row, nullptr));
    ModulePanel* p = panel.get();
    if (dynamic_cast<Krx444_20maPanel*>(p))
        return universal_io();
    if (dynamic_cast<AO2Panel*>(p))
        return analog_outputs();
    if (dynamic_cast<DlmsPanel*>(p))
        return meter();
    if (dynamic_cast<QexTal1Panel*>(p))
        return sensor_host();
    // The mixed modules are output panels here, the 12DI + 12DO on the DI base too.
    if (!output_buttons(p).isEmpty())
        return digital_outputs();
    if (dynamic_cast<DiModulePanel*>(p))
        return digital_inputs();
    if (dynamic_cast<AiModulePanel*>(p))
        return analog_inputs();
    return std::nullopt;
}

}  // namespace

class TestPanelRetry : public QObject {
    Q_OBJECT

    // The rows a scan can open.
    static bool opened_by_scan(const ModuleRow& row) { return row.cls && row.uid >= 0; }

private slots:
    void initTestCase_data() { add_registry_rows(opened_by_scan); }
    void initTestCase() { QVERIFY2(named_row_is_taken(opened_by_scan), "PERLIX_PANEL_ROW: no row a scan opens"); }

    void scan_opens_the_module_panel() {
        const ModuleRow& row = row_of_test();
        ScanRig rig(row.uid);
        QVERIFY(rig.connect_and_scan());
        ModulePanel* panel = rig.shown();
        QVERIFY(panel);
        QCOMPARE(panel->module_key(), row.key);
        QCOMPARE(rig.window->panels.value(row.key), panel);
        QVERIFY(polls_after(rig.device, int(rig.device.requests().size())));
        QVERIFY(!panel->comm_down());
        QVERIFY(!rig.window->_comm_lost_state);
        QVERIFY(rig.boxes.boxes.isEmpty());
    }

    void silent_device_and_retry() {
        const ModuleRow& row = row_of_test();
        const std::optional<RetryProbe> family = probe_of(row);
        QVERIFY2(family, "no retry probe for the family of this panel: write one");
        const RetryProbe& probe = *family;
        ScanRig rig(row.uid);
        probe.before(rig.device);
        QVERIFY(rig.connect_and_scan());
        ModulePanel* panel = rig.shown();
        QVERIFY(panel);
        const QString missing = probe.missing(panel);
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
        QVERIFY(polls_after(rig.device, int(rig.device.requests().size())));
        QTRY_VERIFY(probe.shows_before(panel));

        rig.device.set_silent(true);
        QTRY_VERIFY_WITH_TIMEOUT(rig.window->_comm_lost_state, SILENCE_MS);
        QVERIFY(panel->comm_down());
        QTimer* timer = panel->main_poll_timer();
        QVERIFY(!timer || !timer->isActive());
        QTRY_VERIFY(rig.window->device_info_label->text().contains(QStringLiteral("Communication lost / timeout.")));
        probe.down(panel, rig);
        if (QTest::currentTestFailed())
            return;

        rig.device.set_silent(false);
        probe.after(rig.device);
        QVERIFY(wait_for_jobs(*rig.window));
        rig.window->refresh_btn->click();
        QVERIFY(wait_for_jobs(*rig.window));
        QTRY_VERIFY(!rig.window->_comm_lost_state);
        QTRY_VERIFY(!panel->comm_down());
        QTRY_VERIFY(timer == nullptr || timer->isActive());
        // Polled again, not only the Retry's own reads.
        QVERIFY(polls_after(rig.device, int(rig.device.requests().size())));
        QTRY_VERIFY(rig.window->_comm_status_label->text().startsWith(QStringLiteral("ONLINE")));
        QTRY_VERIFY(probe.shows_after(panel));
    }
};

QTEST_MAIN(TestPanelRetry)
#include "test_panel_retry.moc"
