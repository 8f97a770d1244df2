// The QEX-TAL1 sensor panel: register numbering, the float reading, the cycle's reads against a
// fake module and a scripted link, rows by sensor type, both data formats, the sensor-type write,
// refused input, the communication settings and going down at the first error.

#include "app/counting_modbus_client.h"
#include "panels/common/screen_pieces/device_settings_dialog.h"
#include "panels/special/panel_qex_tal1.h"
#include "tests/support/device_link.h"
#include "tests/support/event_counter.h"
#include "tests/panels/special/special_rig.h"
#include "tests/support/modal_driver.h"
#include "tests/support/recorders.h"
#include "tests/support/work_barrier.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <chrono>
#include <type_traits>

// A register number that names no table does not build.
template <int N>
concept numbered = requires { typename std::integral_constant<int, _get_offset(N).address>; };
static_assert(numbered<10001> && numbered<39999> && numbered<40001> && numbered<1>);
static_assert(!numbered<20000> && !numbered<0> && !numbered<50000> && !numbered<-1>);
static_assert(_get_offset(30011).table == RegisterTable::input_registers && _get_offset(30011).address == 10);

namespace {

// A fake QEX-TAL1 module and a panel on a counting client.
struct SensorRig : DeviceLink {
    SensorRig() : DeviceLink(QexTal1Panel::MODULE_UID) { boxes.start(); }
    void attach(int poll_ms = 50) { panel.attach_client(client, 1, QStringLiteral("Modbus TCP"), poll_ms); }
    QString value(int row) const { return panel.sensor_rows[std::size_t(row)].value->text(); }
    QString pill(int row) const { return panel.sensor_rows[std::size_t(row)].status->text(); }
    bool shown(int row) const { return !panel.sensor_rows[std::size_t(row)].frame->isHidden(); }
    // Picks a format in the data-type dialog; what the dialog offered goes into `offered`.
    void choose_format(bool use_float, QString* offered = nullptr) {
        when_modal_shown<DataTypeDialog>([use_float, offered](DataTypeDialog* dialog) {
            if (offered)
                *offered = dialog->windowTitle() + QLatin1Char('|') + dialog->rb_int->text() + QLatin1Char('|')
                           + dialog->rb_float->text();
            (use_float ? dialog->rb_float : dialog->rb_int)->setChecked(true);
            dialog->apply_button()->click();
        });
        panel.data_type_button->click();
    }

    BoxRecorder boxes;
    QexTal1Panel panel;
};

}  // namespace

class TestQexTal1 : public QObject {
    Q_OBJECT

private slots:
    void float_reading_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("channel");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("second");
        QTest::addColumn<QString>("reading");  // "none" for no value
        QTest::newRow("25.0 low half first") << 0 << 0 << 0x0000 << 0x41C8 << "25";
        QTest::newRow("24.8 rounded to 4 places") << 0 << 0 << 0x6666 << 0x41C6 << "24.8";
        QTest::newRow("pressure low half first") << 2 << 2 << 0x0000 << 0x447A << "1000";
        QTest::newRow("pressure high half first") << 2 << 2 << 0x447A << 0x0000 << "1000";
        QTest::newRow("pressure out of range both ways") << 2 << 2 << 0x0000 << 0x41C8 << "none";
        QTest::newRow("swapped pair near zero") << 0 << 0 << 0x41C8 << 0x0000 << "0";
        QTest::newRow("humidity 101 falls to near zero") << 1 << 1 << 0x0000 << 0x42CA << "0";
        QTest::newRow("NaN falls to near zero") << 0 << 0 << 0x0000 << 0x7FC0 << "0";
        QTest::newRow("NaN both ways") << 0 << 0 << 0x7FC0 << 0x7FC0 << "none";
        QTest::newRow("SHT40 temperature range") << 1 << 0 << 0x42C8 << 0x42C8 << "none";  // 100.1 > 85 either way
        QTest::newRow("SHT40 channel 4 wide range") << 1 << 3 << 0x0000 << 0x42C8 << "100";
        QTest::newRow("unknown type wide range") << 7 << 0 << 0x0000 << 0x4316 << "150";
        QTest::newRow("range bound included") << 2 << 0 << 0x0000 << 0xC220 << "-40";
    }

    void float_reading() {
        QFETCH(int, type);
        QFETCH(int, channel);
        QFETCH(int, first);
        QFETCH(int, second);
        QFETCH(QString, reading);
        const std::optional<double> got = QexTal1Worker::_decode_float(quint16(first), quint16(second), type, channel);
        QCOMPARE(got ? QString::number(*got) : QStringLiteral("none"), reading);
    }

    // Rows by the type register; an unknown type leaves the layout and opens the sensor-type
    // dialog with nothing selected.
    void rows_follow_the_sensor_type() {
        SensorRig rig;
        rig.attach();
        QTRY_COMPARE(rig.pill(0), QStringLiteral("CONNECTED"));
        QVERIFY(rig.shown(3));
        QCOMPARE(rig.panel.sensor_rows[3].name->text(), QStringLiteral("Channel 4"));
        rig.device.set_holding_registers(0, {1});
        QTRY_VERIFY(!rig.shown(2));
        QVERIFY(!rig.shown(3) && rig.panel.sensor_rows[2].separator->isHidden());
        QCOMPARE(rig.panel.sensor_rows[0].name->text(), QStringLiteral("Channel 1 (Temp)"));
        QCOMPARE(rig.panel.sensor_rows[1].name->text(), QStringLiteral("Channel 2 (Hum)"));
        rig.device.set_holding_registers(0, {2});
        QTRY_VERIFY(rig.shown(2));
        QVERIFY(!rig.shown(3));
        QCOMPARE(rig.panel.sensor_rows[2].name->text(), QStringLiteral("Channel 3 (Pressure)"));
        rig.device.set_input_registers(0, {21, 45, 1013});
        QTRY_COMPARE(rig.value(2), QStringLiteral("1013 hPa"));
        QCOMPARE(rig.value(1), QStringLiteral("45 %RH"));
        rig.device.set_holding_registers(0, {5});
        QTRY_COMPARE(rig.panel.current_sensor_type, 5);
        QTRY_COMPARE(rig.value(1), QStringLiteral("45 °C"));
        QVERIFY(rig.shown(2) && !rig.shown(3));
        int selected = 0;
        click_in_next_modal<SensorConfigDialog>(QStringLiteral("Apply Configuration"),
                                                [&](SensorConfigDialog* dialog) { selected = dialog->type_combo->currentIndex(); });
        rig.device.clear_requests();
        rig.panel.sensor_config_button->click();
        QCOMPARE(selected, -1);
        // With nothing selected, applying writes nothing.
        QVERIFY(settle(rig.panel, [&rig] { return int(reads(rig.device).filter(QStringLiteral("6:")).size()); }));
        QTest::qWait(100);
        QVERIFY(settle(rig.panel, [&rig] { return int(reads(rig.device).filter(QStringLiteral("6:")).size()); }));
        QVERIFY(!reads(rig.device).join(' ').contains(QStringLiteral("6:")));
        rig.device.set_holding_registers(0, {0});
        QTRY_VERIFY(rig.shown(3));
        QCOMPARE(rig.panel.sensor_rows[2].name->text(), QStringLiteral("Channel 3"));
    }

    // A poll repaints only what changed: cycles with the same readings restyle neither the title
    // nor a row.
    void steady_readings_restyle_nothing() {
        SensorRig rig;
        rig.device.set_input_registers(0, {5, 6, 7, 8});
        rig.attach();
        QTRY_COMPARE(rig.value(3), QStringLiteral("8 °C"));
        EventCounter changes(QEvent::StyleChange);
        const QList<QWidget*> watched{rig.panel.title_label.data(), rig.panel.sensor_rows[0].frame,
                                      rig.panel.sensor_rows[0].status};
        for (QWidget* w : watched)
            w->installEventFilter(&changes);
        const int before = rig.device.count_requests(2, 0);
        QTRY_VERIFY(rig.device.count_requests(2, 0) >= before + 3);
        QCOMPARE(changes.count, 0);
    }

    // Integer mode: an open channel shows "---"; float mode shows what its registers decode to.
    void values_in_both_formats() {
        SensorRig rig;
        rig.device.set_discrete_inputs(0, {true, false, false, false});
        rig.device.set_input_registers(0, {1234, 0xFF9C, 0, 0});
        rig.device.set_input_registers(10, {0x0000, 0x41C8, 0x6666, 0x41C6, 0, 0, 0, 0});
        rig.attach();
        QTRY_COMPARE(rig.value(1), QStringLiteral("-100 °C"));
        QCOMPARE(rig.value(0), QStringLiteral("---"));
        QCOMPARE(rig.pill(0), QStringLiteral("OPEN"));
        QVERIFY(rig.panel.sensor_rows[0].frame->styleSheet().contains(QStringLiteral("#FFF5F5")));
        QCOMPARE(rig.pill(1), QStringLiteral("CONNECTED"));

        QString offered;
        rig.choose_format(true, &offered);
        QCOMPARE(offered, QStringLiteral("Data Register Type|Integer (Raw)|Float (IEEE 754)"));
        QVERIFY(rig.panel.is_float_mode);
        QTRY_COMPARE(rig.value(0), QStringLiteral("25.0000 °C"));
        QTRY_COMPARE(rig.value(1), QStringLiteral("24.8000 °C"));
        QCOMPARE(rig.value(2), QStringLiteral("0.0000 °C"));
        QCOMPARE(rig.pill(0), QStringLiteral("OPEN"));
        rig.device.clear_requests();
        QTRY_VERIFY(reads(rig.device).contains(QStringLiteral("4:10/8")));
        QVERIFY(!reads(rig.device).contains(QStringLiteral("4:0/4")));
        // The longest reading, a pressure with four decimals, shows whole.
        rig.device.set_holding_registers(0, {2});
        rig.device.set_input_registers(14, {0x0000, 0x447A});
        QTRY_COMPARE(rig.value(2), QStringLiteral("1000.0000 hPa"));
        QLabel* pressure = rig.panel.sensor_rows[2].value;
        QVERIFY(pressure->contentsRect().width() >= QFontMetrics(pressure->font()).horizontalAdvance(pressure->text()));
        // Cancel changes nothing.
        click_in_next_modal<DataTypeDialog>(QStringLiteral("Cancel"),
                                                   [](DataTypeDialog* d) { d->rb_int->setChecked(true); });
        rig.panel.data_type_button->click();
        QVERIFY(rig.panel.is_float_mode);
    }

    // One cycle is the open bits, the type and the values, 15 ms apart, in either format.
    void a_cycle_is_three_paced_reads_data() {
        QTest::addColumn<bool>("use_float");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("values_address");
        QTest::addColumn<int>("values_count");
        QTest::newRow("integer") << false << 0 << 0 << 4;
        QTest::newRow("float") << true << 0 << 10 << 8;
        QTest::newRow("integer, three channels") << false << 2 << 0 << 3;
        QTest::newRow("float, three channels") << true << 2 << 10 << 6;
    }

    void a_cycle_is_three_paced_reads() {
        QFETCH(bool, use_float);
        QFETCH(int, type);
        QFETCH(int, values_address);
        QFETCH(int, values_count);
        using Op = FakeModbusClient::Op;
        const auto scripted = scripted_link([type](const FakeModbusClient::Call& call) {
            ModbusReply reply = ModbusReply::make_ok();
            if (call.op == Op::read_discrete_inputs)
                reply.bits = QVector<bool>(call.count, false);
            else
                reply.registers = QVector<quint16>(call.count, call.op == Op::read_holding_registers ? type : 0);
            return reply;
        });
        QexTal1Panel panel;
        panel.is_float_mode = use_float;
        panel.attach_client(scripted, 1, QString(), 60000);
        panel._trigger_poll();
        QTRY_COMPARE(int(scripted->requests().size()), 3);
        const auto calls = scripted->requests();
        QCOMPARE(calls[0].op, Op::read_discrete_inputs);
        QCOMPARE(calls[0].count, 4);
        QCOMPARE(calls[1].op, Op::read_holding_registers);
        QCOMPARE(calls[1].address, 0);
        QCOMPARE(calls[2].op, Op::read_input_registers);
        QCOMPARE(calls[2].address, values_address);
        QCOMPARE(calls[2].count, values_count);
        for (int i = 1; i < 3; ++i)
            QVERIFY(calls[std::size_t(i)].start - calls[std::size_t(i - 1)].end >= std::chrono::milliseconds(15));
        panel.detach_client();
    }

    // Failed reads of a cycle: an unreadable type counts as type 0; a missing, error or short
    // answer to the bits or values is "Timeout or Data Error"; a raised failure carries its text.
    void failed_reads_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("lost");  // empty: the cycle is shown
        QTest::newRow("type unreadable") << "type" << "";
        QTest::newRow("bits missing") << "bits" << "Timeout or Data Error";
        QTest::newRow("values short") << "short" << "Timeout or Data Error";
        QTest::newRow("values raised") << "raise" << "Link closed";
    }

    void failed_reads() {
        QFETCH(QString, fault);
        QFETCH(QString, lost);
        using Op = FakeModbusClient::Op;
        const auto scripted = scripted_link([fault](const FakeModbusClient::Call& call) {
            ModbusReply reply = ModbusReply::make_ok();
            if (call.op == Op::read_discrete_inputs) {
                if (fault == QLatin1String("bits"))
                    return ModbusReply::make_no_response(QStringLiteral("timed out"));
                reply.bits = QVector<bool>(call.count, false);
            } else if (call.op == Op::read_holding_registers) {
                if (fault == QLatin1String("type"))
                    return ModbusReply::make_no_response(QStringLiteral("timed out"));
                reply.registers = {2};
            } else {
                if (fault == QLatin1String("raise"))
                    return ModbusReply::make_failed(QStringLiteral("Link closed"));
                reply.registers = QVector<quint16>(fault == QLatin1String("short") ? call.count - 1 : call.count, 7);
            }
            return reply;
        });
        QexTal1Panel panel;
        QSignalSpy lost_spy(&panel, &ModulePanel::comm_lost);
        QSignalSpy ok_spy(&panel, &ModulePanel::comm_ok);
        panel.attach_client(scripted, 1, QString(), 60000);
        panel._trigger_poll();
        QTRY_COMPARE(lost_spy.count() + ok_spy.count(), 1);
        if (lost.isEmpty()) {
            QCOMPARE(panel.current_sensor_type, 0);
            QCOMPARE(scripted->requests().back().count, 4);  // four channels, as type 0
            QCOMPARE(panel.sensor_rows[3].value->text(), QStringLiteral("7 °C"));
        } else {
            QCOMPARE(lost_spy.first().first().toString(), lost);
            QVERIFY(panel.comm_down() && !panel.connected && !panel.poll_timer->isActive());
            QCOMPARE(panel.sensor_rows[0].value->text(), QStringLiteral("--"));
        }
        panel.detach_client();
    }

    // The chosen type is written to 40001 and read back; the rows follow the read-back.
    void the_sensor_type_write() {
        SensorRig rig;
        // Refused while not connected: nothing reaches the wire.
        rig.panel.sensor_config_button->click();
        QCOMPARE(rig.boxes.lines(), QStringList{"Error | Module not connected."});
        rig.attach(60000);
        rig.panel._trigger_poll();
        QTRY_COMPARE(rig.pill(3), QStringLiteral("CONNECTED"));
        rig.device.clear_requests();
        QStringList offered;
        click_in_next_modal<SensorConfigDialog>(QStringLiteral("Apply Configuration"), [&](SensorConfigDialog* dialog) {
            for (int i = 0; i < dialog->type_combo->count(); ++i)
                offered << dialog->type_combo->itemText(i);
            dialog->type_combo->setCurrentIndex(2);
        });
        rig.panel.sensor_config_button->click();
        QCOMPARE(offered, QStringList({"DS18B20 (4x Temperature)", "SHT40 (1x Temp + Humidity)",
                                       "BME280/BMP280 (Temp + Humidity + Pressure)"}));
        QTRY_COMPARE(reads(rig.device), QStringList({"6:0=2", "3:0/1"}));
        QTRY_VERIFY(!rig.shown(3));
        QVERIFY(rig.shown(2));
        QCOMPARE(rig.panel.current_sensor_type, 2);
        QVERIFY(!rig.panel.comm_down());
    }

    // A write or read-back the client raises takes the panel down with "Write Error: "; a
    // read-back without an answer reports nothing.
    void sensor_type_write_failures_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("lost");
        QTest::newRow("write raised") << "write" << "Write Error: Link closed";
        QTest::newRow("read-back raised") << "readback" << "Write Error: Link closed";
        QTest::newRow("read-back missing") << "missing" << "";
    }

    void sensor_type_write_failures() {
        QFETCH(QString, fault);
        QFETCH(QString, lost);
        using Op = FakeModbusClient::Op;
        const auto scripted = scripted_link([fault](const FakeModbusClient::Call& call) {
            if (call.op == Op::write_register && fault == QLatin1String("write"))
                return ModbusReply::make_failed(QStringLiteral("Link closed"));
            if (call.op == Op::read_holding_registers && fault == QLatin1String("readback"))
                return ModbusReply::make_failed(QStringLiteral("Link closed"));
            if (call.op == Op::read_holding_registers)
                return ModbusReply::make_no_response(QStringLiteral("timed out"));
            return ModbusReply::make_ok();
        });
        QexTal1Panel panel;
        QSignalSpy lost_spy(&panel, &ModulePanel::comm_lost);
        panel.attach_client(scripted, 1, QString(), 60000);
        emit panel._sig_set_sensor_type(1);
        QTRY_COMPARE(int(scripted->requests().size()), fault == QLatin1String("write") ? 1 : 2);
        QTRY_COMPARE(lost_spy.count(), lost.isEmpty() ? 0 : 1);
        QCoreApplication::processEvents();
        QCOMPARE(panel.comm_down(), !lost.isEmpty());
        QCOMPARE(panel.current_sensor_type, 0);
        if (!lost.isEmpty())
            QCOMPARE(lost_spy.first().first().toString(), lost);
        panel.detach_client();
    }

    // Attach: the title is online at once and the first request comes one period later, at
    // least 50 ms. Going down and attaching again keeps the worker and the rows' layout; a
    // detach in between builds a new worker and starts at type 0 with the format handed over.
    void attach_detach_and_reuse() {
        SensorRig rig;
        rig.attach(20);
        QCOMPARE(rig.panel.poll_timer->interval(), 50);
        QVERIFY(rig.panel.title_label->styleSheet().contains(THEME.text("TITLE_BG_ONLINE")));
        QCOMPARE(rig.device.requests().size(), 0);
        QTRY_VERIFY(rig.device.requests().size() > 0);
        rig.device.set_holding_registers(0, {1});
        QTRY_VERIFY(!rig.shown(2));
        QThread* first = rig.panel._thread();

        QSignalSpy lost(&rig.panel, &ModulePanel::comm_lost);
        rig.device.set_silent(true);
        QTRY_COMPARE_WITH_TIMEOUT(lost.count(), 1, SILENCE_MS);
        QVERIFY(rig.panel.comm_down() && !rig.panel.poll_timer->isActive());
        rig.panel._on_comm_error(QStringLiteral("again"));  // a second error while down: only the report
        QCOMPARE(lost.count(), 2);
        rig.device.set_silent(false);
        rig.attach(60000);
        QCOMPARE(rig.panel._thread(), first);
        QVERIFY(!rig.shown(2));

        rig.choose_format(true);
        rig.panel.detach_client();
        QVERIFY(!rig.panel._thread());
        QVERIFY(rig.panel.title_label->styleSheet().contains(THEME.text("TITLE_BG_OFFLINE")));
        rig.device.clear_requests();
        rig.attach(60000);
        QVERIFY(rig.panel._thread());
        QVERIFY(rig.shown(3));
        QCOMPARE(rig.panel.current_sensor_type, 0);
        rig.panel._trigger_poll();
        QTRY_VERIFY(reads(rig.device).contains(QStringLiteral("4:10/8")));
    }

    // As at a Retry: the window drops the client and the pair while a cycle is under way; that
    // cycle paints nothing, and the next attach builds a new pair instead of the left one.
    void a_retry_replaces_a_busy_pair() {
        SensorRig rig;
        rig.device.set_input_registers(0, {11});
        rig.attach(60000);
        rig.panel._trigger_poll();
        QTRY_COMPARE(rig.value(0), QStringLiteral("11 °C"));
        rig.device.set_input_registers(0, {22});
        QVERIFY(settle(rig.panel, rig.device));
        rig.device.clear_requests();
        // The cycle's first answer is held (the link waits it out): the cycle is under way.
        rig.client->set_timeout(SILENCE_MS / 1000.0);
        rig.device.hold_next_answer();
        rig.panel._trigger_poll();
        QTRY_VERIFY(rig.device.holding());
        QCOMPARE(rig.device.requests().size(), 1);
        QPointer<QThread> left = rig.panel._thread();
        rig.panel.shutdown_worker_fast(1);
        rig.panel.clear_client_for_retry();
        QVERIFY(!rig.panel._thread());
        // The left pair ends once its request has its answer.
        rig.device.release_held();
        QTRY_VERIFY(!left);
        QCoreApplication::processEvents();
        QCOMPARE(rig.value(0), QStringLiteral("11 °C"));

        rig.attach(60000);
        QVERIFY(rig.panel._thread());
        rig.panel._trigger_poll();
        QTRY_COMPARE(rig.value(0), QStringLiteral("22 °C"));
    }

    // Ticks far faster than a cycle against a slow module: one cycle outstanding at a time.
    void one_cycle_outstanding_at_a_time() {
        SensorRig rig;
        rig.device.set_delay_ms(40);
        QString detail;
        QVERIFY2(polls_never_queue(
                     rig.panel, &QexTal1Panel::_sig_poll, [&] { return rig.device.count_requests(2, 0); },
                     [&] { rig.attach(0); }, &detail),
                 qPrintable(detail));
    }

    // The settings dialog is refused while detached; attached, it reads 100..102 and writes
    // 101 and 102, and polling resumes when it closes.
    void communication_settings() {
        SensorRig rig;
        rig.panel.comm_button->click();
        QCOMPARE(rig.boxes.lines(), QStringList{"Not Connected | Please connect first!"});
        QCOMPARE(rig.device.requests().size(), 0);
        rig.device.set_holding_registers(100, {1, 9, 0});
        rig.attach(60000);
        const SettingsRun run = write_settings_by_dialog(rig.panel.comm_button, rig.panel.poll_timer, 13, 2);
        QCOMPARE(run.baud, QStringLiteral("9 - 19200"));
        QVERIFY(run.address_read && run.poll_paused);
        QVERIFY(reads(rig.device).contains(QStringLiteral("3:100/3")));
        QCOMPARE(rig.device.holding_registers(101, 2), QVector<int>({13, 2}));
        QVERIFY(rig.panel.poll_timer->isActive());
    }
};

QTEST_MAIN(TestQexTal1)
#include "test_qex_tal1.moc"
