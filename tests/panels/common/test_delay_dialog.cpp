/*
 * Tests the on/off delay dialog from two sides. The layout tests build it directly on a small
 * source that only hands over settings; the others open it through the feature in an AiRig, so
 * edits travel on to a fake device's registers and values read come back through _on_alarm_delay.
 * Delays move as pairs of on and off values, one pair per row, which the rig's device holds from
 * 400 and from 450. A write finishes after its click has returned, so tests wait for write_results
 * before they look at registers.
 */
#include "panels/common/features/panel_cm_multifuction_delay.h"
#include "tests/support/fake_ai_host.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QtTest>

// Lets QTest carry the settings struct in a data column, since addColumn and QFETCH go through
// Qt's metatype system.
Q_DECLARE_METATYPE(DelayDialogSettings)

namespace {

// A host that only tells the dialog its settings; requests are counted.
class SettingsOnlySource : public QObject, public DelaySource {
public:
    DelayDialogSettings settings;
    bool single = false;
    int refreshes = 0;

    DelayDialogSettings delay_dialog_settings() const override { return settings; }
    QMetaObject::Connection subscribe_alarm_delay(QObject* receiver, DelaySlot slot) override {
        // Nothing here renames the source, so the slot stays quiet, yet the dialog gets a genuine
        // connection that it can test and drop. Passing the receiver ends the connection when the
        // receiver is destroyed.
        return connect(this, &QObject::objectNameChanged, receiver, [slot] { slot({}); });
    }
    void request_alarm_delay_refresh() override { ++refreshes; }
    bool write_precheck() override { return true; }
    // Each write is out until the test ends it in `writes`.
    SentWrite request_alarm_delay_write(const QList<OnOffDelay>&) override { return writes.open(++sent); }
    bool has_request_alarm_delay_write_single() const override { return single; }
    SentWrite request_alarm_delay_write_single(int, int, int) override { return writes.open(++sent); }
    WriteBook writes;
    WriteBook::Number sent = 0;
};

// Goes through the feature instead of building a dialog, so the result is the object the feature
// keeps and opens again later; tests do not delete it.
AlarmDelayDialog* open_delays(AiRig& rig) {
    rig.host.ai._open_alarm_delay_dialog();
    return rig.host.ai._alarm_delay_dialog;
}

}  // namespace

class TestDelayDialog : public QObject {
    Q_OBJECT
private slots:
    void layout_follows_the_host_data() {
        QTest::addColumn<DelayDialogSettings>("settings");
        QTest::addColumn<bool>("single");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<bool>("row_writes");
        QTest::addColumn<QString>("write_text");
        QTest::addColumn<int>("height");

        // The register numbers shown are 40001 plus the address: with the default registers, 8
        // rows give 40401 to 40408 and 40451 to 40458.
        DelayDialogSettings do8;
        do8.point_length = 8;
        do8.delay_target_name = "Digital Output";
        do8.delay_channel_prefix = "DO";
        do8.delay_individual_write = true;
        QTest::newRow("8DO") << do8 << true << "Digital Output On/Off Delay (8 Channels)"
                             << QStringList{"On Delay: 40401-40408 | Off Delay: 40451-40458 (per digital output)",
                                            "Use row Write to update one channel only.", "Digital Output",
                                            "On DO Reg", "On Delay (1 = 10ms)", "Off DO Reg",
                                            "Off Delay (1 = 10ms)", "Write", "DO1", "DO8", "40408", "40458"}
                             << true << "Write All" << 450;

        // Sets neither a row count nor a prefix, which leaves 4 rows, the word Relay and the
        // labels RL1 to RL4.
        DelayDialogSettings krx;
        krx.registers.AI_ALARM_ON_DELAY_ADDR = 400;
        krx.registers.AI_ALARM_OFF_DELAY_ADDR = 450;
        krx.delay_individual_write = true;
        QTest::newRow("universal module relays")
            << krx << true << "Relay On/Off Delay (4 Channels)"
            << QStringList{"Relay", "On Relay Reg", "Off Relay Reg", "RL1", "RL4"} << true << "Write All" << 320;

        // relay_channel_count wins over the point_length of 8 copied from do8. The on range starts
        // at 500 and ends at 40501 + 23 = 40524; the off range stays at 450 and ends at 40451 + 23
        // = 40474.
        DelayDialogSettings do24 = do8;
        do24.relay_channel_count = 24;
        do24.registers.RELAY_ON_DELAY_ADDR = 500;
        QTest::newRow("24 rows") << do24 << true << "Digital Output On/Off Delay (24 Channels)"
                                 << QStringList{"On Delay: 40501-40524 | Off Delay: 40451-40474 (per digital output)"}
                                 << true << "Write All" << 620;

        // Row writes need both delay_individual_write, copied from do8 as true, and a source with
        // a single write. Without the second the row buttons go and the main button reads Write. A
        // prefix of blanks counts as none and falls back to RL.
        DelayDialogSettings no_single = do8;
        no_single.point_length = 2;
        no_single.delay_channel_prefix = "  ";
        QTest::newRow("row writes asked for, no single write")
            << no_single << false << "Digital Output On/Off Delay (2 Channels)" << QStringList{"RL1", "RL2"} << false
            << "Write" << 320;
    }
    void layout_follows_the_host() {
        QFETCH(DelayDialogSettings, settings);
        QFETCH(bool, single);
        QFETCH(QString, title);
        QFETCH(QStringList, labels);
        QFETCH(bool, row_writes);
        QFETCH(QString, write_text);
        QFETCH(int, height);
        SettingsOnlySource source;
        source.settings = settings;
        source.single = single;
        AlarmDelayDialog dialog(nullptr, source);
        QCOMPARE(source.refreshes, 1);
        QCOMPARE(dialog.windowTitle(), title);
        const QStringList shown = label_texts(&dialog);
        for (const QString& text : labels)
            QVERIFY2(shown.contains(text), qPrintable(text));
        QCOMPARE(dialog.row_write_enabled(), row_writes);
        QCOMPARE(shown.contains("Use row Write to update one channel only."), row_writes);
        QCOMPARE(dialog.row_write_button(0) != nullptr, row_writes);
        QCOMPARE(dialog.write_button()->text(), write_text);
        QTRY_COMPARE(dialog.height(), height);
        QVERIFY(dialog.width() >= 500);
        auto* scroll = dialog.findChild<QScrollArea*>();
        // The bounds switch above 8 rows: 8 rows still get 180 to 320, 24 rows get 300 to 460.
        QCOMPARE(scroll->minimumHeight(), dialog.row_count() > 8 ? 300 : 180);
        QCOMPARE(scroll->maximumHeight(), dialog.row_count() > 8 ? 460 : 320);
    }

    void delays_read_fill_the_rows_but_spare_the_edit_in_use() {
        AiRig rig;
        AlarmDelayDialog* dialog = open_delays(rig);
        // Key input reaches an edit only in an active window, so the test waits for activation
        // before it sets the focus.
        dialog->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dialog));
        dialog->on_edit(0)->setFocus();
        dialog->on_edit(0)->selectAll();
        QTest::keyClicks(dialog->on_edit(0), "42");
        dialog->off_edit(3)->setText("9");
        // Three pairs for four rows: row index 3 has no pair and goes to 0, which also replaces
        // the 9 set by code without focus. Only the field being typed in keeps its value.
        rig.host.ai._on_alarm_delay({{1, 2}, {3, 4}, {5, 6}});
        QCOMPARE(dialog->on_edit(0)->text(), QString("42"));
        QCOMPARE(dialog->off_edit(0)->text(), QString("2"));
        QCOMPARE(dialog->on_edit(2)->text(), QString("5"));
        QCOMPARE(dialog->on_edit(3)->text(), QString("0"));
        QCOMPARE(dialog->off_edit(3)->text(), QString("0"));
    }

    void write_all_names_the_first_bad_row_and_sends_nothing() {
        AiRig rig;
        AlarmDelayDialog* dialog = open_delays(rig);
        // Two rows are bad, one just above the limit and one below 0; the box names only the
        // first, index 1, shown as RL2.
        dialog->on_edit(1)->setText("65536");
        dialog->off_edit(2)->setText("-1");
        dialog->write_button()->click();
        QCOMPARE(rig.boxes.size(), 1);
        QCOMPARE(rig.boxes[0].title, QString("Invalid"));
        QCOMPARE(rig.boxes[0].text, QString("RL2: delay must be 0..65535."));
        // Lets pending requests finish, so that a count of 0 means nothing was sent rather than
        // not sent yet.
        QVERIFY(rig.settle());
        QCOMPARE(rig.write_requests(), 0);

        // 65535 is the highest value allowed, an empty field counts as 0 and blanks around a
        // number are dropped.
        dialog->on_edit(1)->setText("65535");
        dialog->off_edit(2)->setText("");
        dialog->off_edit(0)->setText(" 12 ");
        dialog->write_button()->click();
        QTRY_COMPARE(rig.host.write_results.size(), 1);
        QVERIFY(rig.host.write_results[0].first);
        QCOMPARE(rig.device.holding_registers(400, 4), (QVector<int>{0, 65535, 0, 0}));
        QCOMPARE(rig.device.holding_registers(450, 4), (QVector<int>{12, 0, 0, 0}));
        // The feature reads the delays back 300 ms after the write.
        QTRY_COMPARE(rig.host.ai.alarm_delay_config, (QList<OnOffDelay>{{0, 12}, {65535, 0}, {0, 0}, {0, 0}}));
    }

    void row_write_sends_only_its_pair() {
        AiRig rig;
        rig.host.single_delay_write = true;
        rig.host.delay_settings.delay_individual_write = true;
        AlarmDelayDialog* dialog = open_delays(rig);
        QVERIFY(dialog->row_write_enabled());
        dialog->on_edit(2)->setText("70000");
        dialog->row_write_button(2)->click();
        QCOMPARE(rig.boxes.size(), 1);
        QCOMPARE(rig.boxes[0].text, QString("RL3: delay must be 0..65535."));
        dialog->on_edit(2)->setText("7");
        dialog->off_edit(2)->setText("8");
        // An unsent edit in another row must stay off the wire: register 400 still holds 0
        // afterwards, while row index 2 lands in 400 + 2 and 450 + 2.
        dialog->on_edit(0)->setText("99");
        dialog->row_write_button(2)->click();
        QTRY_COMPARE(rig.host.write_results.size(), 1);
        QCOMPARE(rig.device.holding_registers(400, 4), (QVector<int>{0, 0, 7, 0}));
        QCOMPARE(rig.device.holding_registers(452, 1), (QVector<int>{8}));
    }

    void close_unsubscribes_and_esc_does_not() {
        AiRig rig;
        AlarmDelayDialog* dialog = open_delays(rig);
        QVERIFY(rig.settle());
        // Taken after settling, so that the read made on opening is already counted. Escape and
        // opening again must then add no read.
        const int reads = rig.device.count_requests(3, 400);
        QTest::keyClick(dialog, Qt::Key_Escape);
        QVERIFY(dialog->is_subscribed());
        rig.host.ai._on_alarm_delay({{5, 5}});
        QCOMPARE(dialog->on_edit(0)->text(), QString("5"));
        rig.host.ai._open_alarm_delay_dialog();
        QVERIFY(rig.settle());
        QCOMPARE(rig.device.count_requests(3, 400), reads);

        // Closing ends the subscription, so the field stays at 5 when 6 arrives. Opening again
        // subscribes the same dialog object and reads once more, hence reads + 1.
        dialog->close();
        QVERIFY(!dialog->is_subscribed());
        rig.host.ai._on_alarm_delay({{6, 6}});
        QCOMPARE(dialog->on_edit(0)->text(), QString("5"));
        rig.host.ai._open_alarm_delay_dialog();
        QVERIFY(dialog->is_subscribed());
        QVERIFY(rig.settle());
        QCOMPARE(rig.device.count_requests(3, 400), reads + 1);
    }

    // The field focused when the dialog opens takes the delays read until the user types in it,
    // and again once its row was written.
    void a_focused_field_follows_the_device_until_typed_in() {
        AiRig rig;
        rig.host.single_delay_write = true;
        rig.host.delay_settings.delay_individual_write = true;
        AlarmDelayDialog* dialog = open_delays(rig);
        dialog->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dialog));
        QLineEdit* edit = dialog->on_edit(1);
        edit->setFocus();
        rig.host.ai._on_alarm_delay({{1, 2}, {3, 4}});
        QCOMPARE(edit->text(), QString("3"));
        edit->selectAll();
        QTest::keyClicks(edit, "8");
        rig.host.ai._on_alarm_delay({{1, 2}, {5, 4}});
        QCOMPARE(edit->text(), QString("8"));
        dialog->row_write_button(1)->click();
        QTRY_COMPARE(rig.host.write_results.size(), 1);
        // click() moves no focus, so the 6 gets in because the row write has finished, not because
        // the field lost the focus.
        QVERIFY(edit->hasFocus());
        rig.host.ai._on_alarm_delay({{1, 2}, {6, 4}});
        QCOMPARE(edit->text(), QString("6"));
    }
};

QTEST_MAIN(TestDelayDialog)
#include "test_delay_dialog.moc"
