/*
 * Drives the analog-input feature of a panel and checks what reaches its labels, message boxes,
 * signals and dialogs. Some tests call the feature's slots directly on a FakeAiHost, so a value
 * list goes in and the label text or stored list is compared at once. The others use an AiRig,
 * where a poll or a write request passes through the host to a worker and a fake device, and the
 * answer comes back later through the event loop. Those tests wait with QTRY macros or settle(),
 * and they settle before counting requests so that the reads made at attach are not mixed in.
 */
#include "panels/common/features/panel_cm_multifuction_ai.h"
#include "panels/common/features/panel_cm_multifuction_ai_dialogs.h"
#include "tests/support/fake_ai_host.h"

#include <QHash>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Runs `action` on the modal dialog that the next exec() opens.
template <class Action>
void on_next_modal(Action action) {
    // A zero timer fires once an event loop runs, which here is the one inside exec(). The helper
    // must therefore be called before the opener, as exec() blocks until the dialog closes. The
    // action is captured by copy because it runs after this function has returned.
    QTimer::singleShot(0, [action] {
        // The cast gives null when another kind of widget, or none, is modal, and the check then
        // leaves the lambda before the action can use the pointer.
        auto* dialog = qobject_cast<DataTypeDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        action(dialog);
    });
}

// Collects the label texts in channel order, so that one comparison covers all channels and a
// failure shows which position differs.
QStringList texts(const QList<QLabel*>& labels) {
    QStringList out;
    for (const QLabel* label : labels)
        out << label->text();
    return out;
}

}  // namespace

// QtTest runs each private slot as a test. A slot ending in _data fills the table for the slot of
// the same name, which then runs once per row and fetches the columns by name.
class TestAiFeature : public QObject {
    Q_OBJECT
private slots:
    // Integer mode shows thousandths as whole counts: 4.0 becomes "4000" and -0.012 becomes "-12".
    // Float mode rounds to three decimals, so 12.3456 becomes "12.346", and -0.0004 must read
    // "0.000" without a minus sign.
    void values_show_raw_counts_or_three_decimals_data() {
        QTest::addColumn<bool>("float_mode");
        QTest::addColumn<QList<double>>("values");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("integer") << false << QList<double>{4.0, -0.012, 20.0, 0.0}
                                 << QStringList{"4000", "-12", "20000", "0"};
        QTest::newRow("float") << true << QList<double>{4.0, 12.3456, -0.0004, 1.5}
                               << QStringList{"4.000", "12.346", "0.000", "1.500"};
        // Two values for four channels: the labels without a value must show zero in the format of
        // the current mode, not keep an older text.
        QTest::newRow("short list, integer") << false << QList<double>{1.0, 2.0}
                                             << QStringList{"1000", "2000", "0", "0"};
        QTest::newRow("short list, float") << true << QList<double>{1.0, 2.0}
                                           << QStringList{"1.000", "2.000", "0.000", "0.000"};
    }
    void values_show_raw_counts_or_three_decimals() {
        QFETCH(bool, float_mode);
        QFETCH(QList<double>, values);
        QFETCH(QStringList, shown);
        FakeAiHost host;
        host.ai.is_float_mode = float_mode;
        host.ai._on_analog(values);
        QCOMPARE(texts(host.value_labels), shown);
        // The stored list is compared with the input itself, so filling up a short list may affect
        // the labels but not ai_values.
        QCOMPARE(host.ai.ai_values, values);
        // One batch of values reports the panel online once, not once per channel.
        QCOMPARE(host.online_calls, 1);
    }

    void sensor_and_alarm_pills_follow_their_bits() {
        FakeAiHost host;
        // One bit for four channels: the missing ones count as false. For a sensor, true means
        // "Open" in the error colour and false means "Connected" in the online colour.
        host.ai._on_sensor({true});
        QCOMPARE(texts(host.sensor_labels), (QStringList{"Sensor Open (10621)", "Sensor Connected (10622)",
                                                         "Sensor Connected (10623)", "Sensor Connected (10624)"}));
        QVERIFY(host.sensor_labels[0]->styleSheet().contains(THEME.text("ERROR_COLOR")));
        QVERIFY(host.sensor_labels[1]->styleSheet().contains(THEME.text("ONLINE_COLOR")));
        // The same bits again repaint nothing.
        host.sensor_labels[0]->setText("untouched");
        // The marker text would be overwritten by a repaint, so finding it afterwards proves that
        // equal bits were skipped.
        host.ai._on_sensor({true});
        QCOMPARE(host.sensor_labels[0]->text(), QString("untouched"));

        // The alarm pills have the opposite wording: here false reads "Open" and true reads "On".
        host.ai._on_ai_alarm_status({false, true, false, false});
        QCOMPARE(texts(host.alarm_labels), (QStringList{"Alarm Open (10601)", "Alarm On (10602)",
                                                        "Alarm Open (10603)", "Alarm Open (10604)"}));
    }

    void data_type_choice_relabels_and_reaches_the_worker() {
        AiRig rig;
        // The spy sits on the signal that carries the mode to the worker, so a cancelled dialog
        // can be told from an accepted one by its count.
        QSignalSpy sent(&rig.host.ai, &analog_input_panel::_sig_set_float_mode);
        QCOMPARE(texts(rig.host.channel_labels),
                 (QStringList{"AI1 (30001)", "AI2 (30002)", "AI3 (30003)", "AI4 (30004)"}));

        // Escape must leave everything as it was: the opener returns false, no signal is sent and
        // the mode stays integer.
        on_next_modal([](DataTypeDialog* d) { QTest::keyClick(d, Qt::Key_Escape); });
        QVERIFY(!rig.host.ai._open_data_type());
        QCOMPARE(sent.count(), 0);
        QVERIFY(!rig.host.ai.is_float_mode);

        // The choice takes effect through the apply button; setting the radio button alone does
        // not close the dialog.
        on_next_modal([](DataTypeDialog* d) {
            d->rb_float->setChecked(true);
            d->apply_button()->click();
        });
        QVERIFY(rig.host.ai._open_data_type());
        QVERIFY(rig.host.ai.is_float_mode);
        QCOMPARE(sent.count(), 1);
        // A float takes two registers, so the labels step by two from 30021, where the integer
        // labels step by one from 30001.
        QCOMPARE(texts(rig.host.channel_labels),
                 (QStringList{"AI1 (float 30021)", "AI2 (float 30023)", "AI3 (float 30025)", "AI4 (float 30027)"}));

        // The worker now reads the float block.
        rig.device.set_input_registers(20, {0x0000, 0x4080});  // 4.0f, low word first
        QVERIFY(rig.host.poll());  // the status bits
        // The first poll must be taken up before the next is requested, because the worker reads
        // status bits and values in alternate polls and the values come second.
        QTRY_VERIFY(!rig.host.worker()->poll_request.pending());
        QVERIFY(rig.host.poll());  // the values
        QTRY_COMPARE(rig.host.value_labels[0]->text(), QString("4.000"));
    }

    // Crosses four dialogs with two fault states, giving eight rows. The box kind travels as an
    // int, a type that QtTest can already store and print.
    void openers_refuse_while_down_or_disconnected_data() {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<bool>("comm_down");
        using Kind = MessageBoxService::Record::Kind;
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        for (const char* dialog : {"calibration", "alarm", "delay", "latched"}) {
            QTest::addRow("%s, comm-down", dialog) << dialog << true << int(Kind::critical) << "Communication Error"
                                                   << "Device is timing out.";
            QTest::addRow("%s, not connected", dialog) << dialog << false << int(Kind::warning) << "Error"
                                                       << "Device not connected.";
        }
    }
    void openers_refuse_while_down_or_disconnected() {
        QFETCH(QString, dialog);
        QFETCH(bool, comm_down);
        QFETCH(int, kind);
        QFETCH(QString, title);
        QFETCH(QString, text);
        AiRig rig;
        analog_input_panel& ai = rig.host.ai;
        // Each entry calls one opener and returns the dialog pointer it left behind, null if none
        // was built. The lambdas hold references to the rig's panel, so the table must not outlive
        // the rig.
        const QHash<QString, std::function<QDialog*()>> open{
            {"calibration", [&] { ai._open_calibration_dialog(); return ai._calibration_dialog.data(); }},
            {"alarm", [&] { ai._open_alarm_config_dialog(); return ai._alarm_config_dialog.data(); }},
            {"delay", [&] { ai._open_alarm_delay_dialog(); return ai._alarm_delay_dialog.data(); }},
            {"latched", [&] { ai._open_ai_latched_alarm_status_dialog(); return ai._ai_alarm_status_dialog.data(); }},
        };
        // Comm-down wins over not connected: a panel that timed out is also not connected.
        rig.host.comm_down = comm_down;
        rig.host.connected = false;
        // The null result is checked along with the single box: a refusal must tell the user and
        // must not build a hidden dialog.
        QVERIFY(!open[dialog]());
        QCOMPARE(rig.boxes.size(), 1);
        QCOMPARE(int(rig.boxes[0].kind), kind);
        QCOMPARE(rig.boxes[0].title, title);
        QCOMPARE(rig.boxes[0].text, text);

        // After recovery the next opening builds and shows the dialog.
        rig.host.comm_down = false;
        rig.host.connected = true;
        QDialog* shown = open[dialog]();
        QVERIFY(shown);
        QVERIFY(shown->isVisible());
        // The count is still one, so the successful opening added no message of its own.
        QCOMPARE(rig.boxes.size(), 1);
    }

    void a_missing_key_is_logged_and_opens_nothing() {
        AiRig rig;
        // Emptying one address key imitates a panel that does not define it. The expected log line
        // has to be announced before the call, and the test fails if that line never comes.
        rig.host.keys.AI_GAIN_ADDR.reset();
        QTest::ignoreMessage(QtCriticalMsg,
                             "Missing panel address key 'AI_GAIN_ADDR'. Define it in the individual panel.");
        rig.host.ai._open_calibration_dialog();
        QVERIFY(!rig.host.ai._calibration_dialog);
        // The next opening tries again.
        rig.host.keys = FakeAiHost::analog_keys();
        // The failed attempt must leave no state behind that blocks this one, so restoring the
        // keys is enough.
        rig.host.ai._open_calibration_dialog();
        QVERIFY(rig.host.ai._calibration_dialog);
    }

    void configuration_writes_are_read_back_300_ms_later() {
        AiRig rig;
        // The reads made at attach have to finish before the spies are created, or they could be
        // counted as re-reads.
        QVERIFY(rig.settle());
        // Refused, so the host's own reads at a good answer stay out of the count.
        rig.device.set_exception_for(6, 0, 65535, 2);
        rig.device.set_exception_for(16, 0, 65535, 2);
        FakeAiHost& host = rig.host;
        host.connected = false;
        QSignalSpy config_writes(&host.ai, &analog_input_panel::_sig_write_alarm_config);
        QSignalSpy config_reads(&host.ai, &analog_input_panel::_sig_read_alarm_config);
        QSignalSpy delay_writes(&host.ai, &analog_input_panel::_sig_write_alarm_delay);
        QSignalSpy delay_reads(&host.ai, &analog_input_panel::_sig_read_alarm_delay);

        // Not connected: neither the write nor, later, a read.
        host.ai.request_alarm_config_write(QList<AiAlarmConfig>(4));
        host.ai.request_alarm_delay_write(QList<OnOffDelay>(4));
        // Counts cannot be negative, so a sum of zero proves that neither write signal was sent.
        QCOMPARE(config_writes.count() + delay_writes.count(), 0);

        host.connected = true;
        host.ai.request_alarm_config_write(QList<AiAlarmConfig>(4));
        host.ai.request_alarm_delay_write(QList<OnOffDelay>(4));
        QCOMPARE(config_writes.count(), 1);
        QCOMPARE(delay_writes.count(), 1);
        // Checked with no event loop run in between: the re-read is delayed, not sent along with
        // the write.
        QCOMPARE(config_reads.count() + delay_reads.count(), 0);
        // Exactly one re-read each, the connected writes'. One a refused write had asked for would
        // have been started before them: it would be in by the end of the window after them.
        QTRY_COMPARE(config_reads.count(), 1);
        QTRY_COMPARE(delay_reads.count(), 1);
        // QTRY_COMPARE stops at the first match and would miss a second read arriving just after,
        // so the counts are checked again after a pause.
        QTest::qWait(50);
        QCOMPARE(config_reads.count(), 1);
        QCOMPARE(delay_reads.count(), 1);
        QVERIFY(rig.settle());
    }

    void counters_and_latched_bits_are_fitted_to_the_channels() {
        FakeAiHost host;
        QSignalSpy counters(&host.ai, &analog_input_panel::ai_alarm_counters_updated);
        // Six counters are cut to the four channels. The two sent next are filled up with zeros,
        // and the earlier 3 and 4 must not survive in the last two places.
        host.ai._on_ai_alarm_counters({1, 2, 3, 4, 5, 6});
        QCOMPARE(host.ai.ai_alarm_counters, (QList<int>{1, 2, 3, 4}));
        host.ai._on_ai_alarm_counters({7, 8});
        QCOMPARE(host.ai.ai_alarm_counters, (QList<int>{7, 8, 0, 0}));
        QCOMPARE(counters.count(), 2);
        // The signal has to carry the fitted list, not the raw one, as listeners index it by
        // channel.
        QCOMPARE(counters.last().first().value<QList<int>>(), (QList<int>{7, 8, 0, 0}));
        host.ai._on_ai_alarm_latched_status({true});
        QCOMPARE(host.ai.ai_alarm_latched_status, (QList<bool>{true, false, false, false}));
    }

    // Empties the lists one after another to show the order of precedence: offsets, then gains,
    // then values. With the label lists empty too the result is 1, so the count never drops to
    // zero.
    void channel_count_follows_the_first_non_empty_list() {
        FakeAiHost host;
        host.ai.holding_offsets.clear();
        QCOMPARE(host.ai._panel_ai_len(), 4);  // gain_values
        host.ai.gain_values.clear();
        host.ai.ai_values = {1.0, 2.0};
        QCOMPARE(host.ai._panel_ai_len(), 2);
        host.ai.ai_values.clear();
        host.ai._ai_labels.clear();
        host.ai._ai_channel_labels.clear();
        QCOMPARE(host.ai._panel_ai_len(), 1);
    }

    // Reading the latched alarms clears them in the module: only their dialog may do it.
    void latched_alarms_are_read_only_by_their_dialog() {
        AiRig rig;
        // These four inputs are the latched bits that the dialog is later expected to show.
        rig.device.set_discrete_inputs(640, {true, false, true, false});
        QVERIFY(rig.settle());
        // The offset read proves that the attach reads really ran; without it, zero latched reads
        // could just mean that nothing had been read yet.
        QCOMPARE(rig.device.count_requests(3, 600), 1);  // the attach read the offsets...
        QCOMPARE(rig.latched_reads(), 0);                // ...but not the latched alarms

        // An unrelated good write, with its re-reads, leaves them alone as well.
        rig.host.ai.request_alarm_config_write(QList<AiAlarmConfig>(4));
        QTRY_COMPARE(rig.host.write_results.size(), 1);
        QVERIFY(rig.host.write_results[0].first);
        QVERIFY(rig.settle());
        // The count rose from one to two, so the re-reads after the write have happened and the
        // zero on the next line is meaningful.
        QCOMPARE(rig.device.count_requests(3, 600), 2);
        QCOMPARE(rig.latched_reads(), 0);
        QCOMPARE(rig.boxes.size(), 1);
        QCOMPARE(rig.boxes[0].title, QString("Write"));
        QCOMPARE(rig.boxes[0].text, QString("Analog alarm configuration updated."));

        // The dialog reads them when it opens...
        rig.host.ai._open_ai_latched_alarm_status_dialog();
        QTRY_COMPARE(rig.latched_reads(), 1);
        QTRY_COMPARE(rig.host.ai.ai_alarm_latched_status, (QList<bool>{true, false, true, false}));
        // ...and after a good write while it is visible.
        rig.host.ai.request_alarm_config_write(QList<AiAlarmConfig>(4));
        QTRY_COMPARE(rig.latched_reads(), 2);

        // A new attach while the dialog is hidden (Esc) leaves them alone.
        QTest::keyClick(rig.host.ai._ai_alarm_status_dialog, Qt::Key_Escape);
        // Escape hides the dialog but leaves the object alive, so the pointer stays usable.
        // Visibility, not existence, decides whether the latched alarms are read.
        QVERIFY(!rig.host.ai._ai_alarm_status_dialog->isVisible());
        rig.host.attach(rig.client);
        QVERIFY(rig.settle());
        QCOMPARE(rig.latched_reads(), 2);
    }
};

// The macro supplies the application object that widgets need. The moc file is included after it
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestAiFeature)
#include "test_ai_feature.moc"
