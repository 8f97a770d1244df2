// The alarm editors of every panel that has one, against a module that answers late: what the
// user types before the dialog has the module's configuration is not thrown away by its arrival,
// nor by the answer to its own read when the answer to an earlier one (the attach's) came first;
// a read the user asks for still replaces the rows.

#include "panels/analog_input/panel_2vi.h"
#include "panels/analog_input/panel_4ch_10v.h"
#include "panels/analog_input/panel_4ch_20ma.h"
#include "panels/analog_input/panel_8ch_20ma.h"
#include "panels/common/features/panel_cm_multifuction_ai_dialogs.h"
#include "panels/special/panel_444_20ma.h"
#include "tests/support/device_link.h"
#include "tests/support/recorders.h"
#include "tests/support/work_barrier.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <functional>
#include <memory>

namespace {

constexpr int POLL_MS = 40;
constexpr int ANSWER_DELAY_MS = 700;
// Reads queued before the dialog's, each answered late.
constexpr int LATE_READS_MS = 30000;
constexpr int ALARM_MODE_ADDR = 660;
constexpr int ALARM_MIN_ADDR = 680;

struct AlarmPanel {
    std::unique_ptr<ModulePanel> panel;
    analog_input_panel* ai = nullptr;
};

template <class Panel>
AlarmPanel make_panel() {
    auto panel = std::make_unique<Panel>();
    analog_input_panel* ai = panel->ai;
    return {std::move(panel), ai};
}

struct Row {
    const char* name;
    int uid;
    AlarmPanel (*make)();
};

const Row ROWS[] = {
    {"4CH 0-20mA", Ch4_20maPanel::MODULE_UID, &make_panel<Ch4_20maPanel>},
    {"8CH 0-20mA", Ch8_20maPanel::MODULE_UID, &make_panel<Ch8_20maPanel>},
    {"4CH 0-10V", Ch10vPanel::MODULE_UID, &make_panel<Ch10vPanel>},
    {"voltage & current", Ch2viPanel::MODULE_UID, &make_panel<Ch2viPanel>},
    {"KRX-444-20mA", Krx444_20maPanel::MODULE_UID, &make_panel<Krx444_20maPanel>},
};

// Clicks into the field, selects what it holds and types `text` over it, as a user would.
void type_into(QLineEdit* edit, const QString& text) {
    QTest::mouseClick(edit, Qt::LeftButton);
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(edit, text);
}

}  // namespace

class TestAlarmDialogOpeningRead : public QObject {
    Q_OBJECT
private slots:
    void typing_waits_for_the_opening_read_data() {
        QTest::addColumn<int>("row");
        // Opened at once, the dialog's read queues behind the attach's own, which answers first.
        QTest::addColumn<bool>("open_before_attach_reads");
        for (int i = 0; i < int(std::size(ROWS)); ++i) {
            QTest::addRow("%s", ROWS[i].name) << i << false;
            QTest::addRow("%s, opened at attach", ROWS[i].name) << i << true;
        }
    }
    void typing_waits_for_the_opening_read() {
        QFETCH(int, row);
        QFETCH(bool, open_before_attach_reads);
        DeviceLink link(ROWS[row].uid);
        BoxRecorder boxes;
        boxes.start();
        link.device.set_holding_registers(ALARM_MIN_ADDR, {100, 101});
        AlarmPanel p = ROWS[row].make();
        const auto alarm_reads = [&] { return link.device.count_requests(3, ALARM_MODE_ADDR); };
        if (open_before_attach_reads)
            link.device.set_delay_ms(ANSWER_DELAY_MS);
        p.panel->attach_client(link.client, 1, QStringLiteral("TCP"), POLL_MS);
        if (!open_before_attach_reads) {
            // What the attach reads has come in; from here the module answers late.
            QVERIFY(settle(*p.panel, alarm_reads));
            link.device.set_delay_ms(ANSWER_DELAY_MS);
        }
        AlarmConfigDialog* dialog = p.ai->_open_alarm_config_dialog();
        QVERIFY(dialog);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));

        // Before the module's configuration is in, the dialog says so and takes no typing.
        QVERIFY(dialog->waiting_note()->isVisible());
        QCOMPARE(dialog->waiting_note()->text(), QStringLiteral("Reading the alarm configuration from the module..."));
        QTest::keyClicks(dialog->min_edit(0), QStringLiteral("111"));
        QTest::keyClicks(dialog->min_edit(1), QStringLiteral("222"));
        QCOMPARE(dialog->min_edit(0)->text(), QStringLiteral("0"));
        QCOMPARE(dialog->min_edit(1)->text(), QStringLiteral("0"));
        QVERIFY(!dialog->min_edit(0)->isEnabled());
        QVERIFY(!dialog->mode_combo(0)->isEnabled());
        QVERIFY(!dialog->write_button()->isEnabled());
        QVERIFY(dialog->read_button()->isEnabled());

        QTRY_VERIFY_WITH_TIMEOUT(dialog->write_button()->isEnabled(), LATE_READS_MS);
        QCOMPARE(dialog->min_edit(0)->text(), QStringLiteral("100"));
        QCOMPARE(dialog->min_edit(1)->text(), QStringLiteral("101"));
        QVERIFY(!dialog->waiting_note()->isVisible());
        QVERIFY(dialog->min_edit(0)->isEnabled());

        // Typed once the fields take it, the values outlast every read still on its way.
        type_into(dialog->min_edit(0), QStringLiteral("111"));
        type_into(dialog->min_edit(1), QStringLiteral("222"));
        QVERIFY(settle(*p.panel, alarm_reads));
        QCOMPARE(dialog->min_edit(0)->text(), QStringLiteral("111"));
        QCOMPARE(dialog->min_edit(1)->text(), QStringLiteral("222"));

        // A read the user asks for replaces what was typed with the module's values.
        link.device.set_delay_ms(0);
        link.device.set_holding_registers(ALARM_MIN_ADDR + 1, {202});
        type_into(dialog->min_edit(1), QStringLiteral("999"));
        QCOMPARE(dialog->min_edit(1)->text(), QStringLiteral("999"));
        QTest::mouseClick(dialog->read_button(), Qt::LeftButton);
        QTRY_COMPARE(dialog->min_edit(1)->text(), QStringLiteral("202"));

        // Typing holds until Write, which sends it beside the module's own values.
        type_into(dialog->min_edit(0), QStringLiteral("111"));
        QCOMPARE(dialog->min_edit(0)->text(), QStringLiteral("111"));
        QTest::mouseClick(dialog->write_button(), Qt::LeftButton);
        QTRY_COMPARE(link.device.holding_registers(ALARM_MIN_ADDR, 2), (QVector<int>{111, 202}));
        p.panel->detach_client();
    }
};

QTEST_MAIN(TestAlarmDialogOpeningRead)
#include "test_alarm_dialog_opening_read.moc"
