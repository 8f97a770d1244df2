// The DLMS meter panel: the converter's register encodings, the four-block cycle of each meter
// model against a fake converter, the model choice, failure counting and the communication
// settings, all through the counting client a user's request takes.

#include "app/counting_modbus_client.h"
#include "panels/common/screen_pieces/scroll_hint.h"
#include "panels/special/panel_dlms.h"
#include "panels/common/screen_pieces/device_settings_dialog.h"
#include "tests/support/device_link.h"
#include "tests/panels/special/special_rig.h"
#include "tests/support/modal_driver.h"
#include "tests/support/recorders.h"
#include "tests/support/work_barrier.h"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <atomic>

namespace {

// Two ASCII characters a register, the first in the low byte.
QVector<int> ascii_registers(const QByteArray& text, int count) {
    QVector<int> registers(count, 0);
    for (int i = 0; i < text.size() && i / 2 < count; ++i)
        registers[i / 2] |= quint8(text[i]) << (i % 2 ? 8 : 0);
    return registers;
}

// One register pair of a signed 32-bit value, low half first.
QVector<int> int32_registers(qint32 value) {
    const auto raw = quint32(value);
    return {int(raw & 0xFFFF), int(raw >> 16)};
}

QVector<quint16> words(const QVector<int>& values) {
    QVector<quint16> out;
    for (int v : values)
        out << quint16(v);
    return out;
}

// A fake converter of module kind 12 with a meter behind it, and a panel on a counting client.
struct MeterRig : DeviceLink {
    explicit MeterRig(const QByteArray& version = "13") : DeviceLink(DlmsPanel::MODULE_UID) {
        device.set_input_registers(0, ascii_registers("SN-0042", 8));
        set_version(version);
        device.set_input_registers(20, int32_registers(123456) + int32_registers(10000));
        device.set_input_registers(40, int32_registers(-1) + int32_registers(0) + QVector<int>{2025, 3, 7, 0, 0, 0});
        device.set_input_registers(60, int32_registers(5000) + int32_registers(987));
        boxes.start();
    }
    void set_version(const QByteArray& version) { device.set_input_registers(8, ascii_registers(version, 1)); }
    void attach(int poll_ms = 40) { panel.attach_client(client, 1, QStringLiteral("Modbus TCP"), poll_ms); }
    // The value shown for a row, or "" when the row is not on screen.
    QString value(const QString& key, const QString& row) const {
        const auto labels = panel.section_widgets.value(key).rows.value(row);
        return labels.first ? labels.first->text() : QString();
    }
    int rows(const QString& key) const { return int(panel.section_widgets.value(key).rows.size()); }

    BoxRecorder boxes;
    DlmsPanel panel;
};

const QString SERIAL = QStringLiteral("30001–30008 Meter serial number");
const QString ENERGY = QStringLiteral("30021–30022 Cumulative Active Power");
const QString FREQUENCY = QStringLiteral("30061–30062 Frequency");

}  // namespace

class TestDlms : public QObject {
    Q_OBJECT

private slots:
    void encodings_data() {
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<QVector<int>>("registers");
        QTest::addColumn<QString>("shown");
        const QString i32 = QStringLiteral("int32"), text = QStringLiteral("ascii"), energy = QStringLiteral("energy"),
                      freq = QStringLiteral("frequency"), factor = QStringLiteral("factor"), date = QStringLiteral("date");
        QTest::newRow("low half first") << i32 << QVector<int>{0x5678, 0x1234} << "305419896";
        QTest::newRow("minus one") << i32 << QVector<int>{0xFFFF, 0xFFFF} << "-1";
        QTest::newRow("most negative") << i32 << QVector<int>{0x0000, 0x8000} << "-2147483648";
        QTest::newRow("low byte first") << text << QVector<int>{0x3331} << "13";
        QTest::newRow("NULs and blanks") << text << QVector<int>{0x0000, 0x2020, 0x2020, 0x0000} << "";
        QTest::newRow("high bytes dropped") << text << QVector<int>{0xC841, 0x42FF} << "AB";
        QTest::newRow("inner NUL stays") << text << QVector<int>{0x0041, 0x0042} << QStringLiteral("A%1B").arg(QChar(0));
        QTest::newRow("no registers") << text << QVector<int>{} << "";
        QTest::newRow("energy 12.3456") << energy << QVector<int>{0xE240, 0x0001} << "12.3456";
        QTest::newRow("energy trimmed to three") << energy << QVector<int>{0x2710, 0x0000} << "1.000";
        QTest::newRow("energy 2.5") << energy << QVector<int>{25000, 0} << "2.500";
        QTest::newRow("energy below zero") << energy << QVector<int>{0xFFFF, 0xFFFF} << "-0.0001";
        QTest::newRow("energy zero") << energy << QVector<int>{0, 0} << "0.000";
        QTest::newRow("frequency") << freq << QVector<int>{0x1388, 0x0000} << "50.00";
        QTest::newRow("power factor") << factor << QVector<int>{987, 0} << "0.987";
        QTest::newRow("date") << date << QVector<int>{2025, 3, 7} << "2025-03-07";
        QTest::newRow("date of zeros") << date << QVector<int>{0, 0, 0} << "0000-00-00";
        QTest::newRow("no such day") << date << QVector<int>{2025, 2, 30} << "2025-02-30";
    }

    void encodings() {
        QFETCH(QString, encoding);
        QFETCH(QVector<int>, registers);
        QFETCH(QString, shown);
        const QVector<quint16> r = words(registers);
        QString got;
        if (encoding == QLatin1String("int32"))
            got = QString::number(to_signed_int32(r[0], r[1]));
        else if (encoding == QLatin1String("ascii"))
            got = decode_ascii_registers(r);
        else if (encoding == QLatin1String("energy"))
            got = format_scaled(to_signed_int32(r[0], r[1]) * 0.0001, 4, 3);
        else if (encoding == QLatin1String("frequency"))
            got = format_scaled(to_signed_int32(r[0], r[1]) * 0.01, 2);
        else if (encoding == QLatin1String("factor"))
            got = format_scaled(to_signed_int32(r[0], r[1]) * 0.001, 3);
        else
            got = format_date_stamp(r[0], r[1], r[2]);
        QCOMPARE(got, shown);
    }

    // Blank texts show "<blank>"; the three-phase meter's registers 30045-30048 are read and
    // not shown; an answer shorter than its block gives no rows.
    void sections_from_registers() {
        const MeterProfile& three_phase = er300p_profile();
        const auto fixed = build_section(three_phase.blocks[0], QVector<quint16>(9, 0));
        QVERIFY(fixed);
        QCOMPARE(fixed->rows.size(), 2);
        QCOMPARE(fixed->rows[0].value, QStringLiteral("<blank>"));
        QCOMPARE(fixed->rows[1].value, QStringLiteral("<blank>"));

        QVector<quint16> md(14, 0);
        md[4] = md[5] = md[6] = md[7] = 0x7777;
        md[8] = 2024;
        md[9] = 12;
        md[10] = 31;
        const auto demand = build_section(three_phase.blocks[2], md);
        QVERIFY(demand);
        QStringList shown;
        for (const MeterRow& row : demand->rows)
            shown << row.name + QLatin1Char('=') + row.value;
        QCOMPARE(shown, QStringList({QStringLiteral("30041–30042 Max Demand Active Power=0.000"),
                                     QStringLiteral("30043–30044 Max Demand Apparent Power=0.000"),
                                     QStringLiteral("30049–30051 Time stamp for Max Demand Active Power=2024-12-31"),
                                     QStringLiteral("30052–30054 Time stamp for Max Demand Apparent Power=0000-00-00")}));
        QVERIFY(!build_section(three_phase.blocks[2], md.mid(0, 13)));
    }

    // Each model's cycle is its four block reads in order, and fills its cards.
    void a_cycle_reads_the_models_blocks_data() {
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<QStringList>("cycle");
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("instant_rows");
        QTest::newRow("single phase") << QByteArray("13") << QStringList{"4:0/9", "4:20/4", "4:40/10", "4:60/12"}
                                      << "EM101+ (1P)" << 6;
        QTest::newRow("three phase") << QByteArray("21") << QStringList{"4:0/9", "4:20/16", "4:40/14", "4:60/28"}
                                     << "ER300P (3P)" << 14;
    }

    void a_cycle_reads_the_models_blocks() {
        QFETCH(QByteArray, version);
        QFETCH(QStringList, cycle);
        QFETCH(QString, label);
        QFETCH(int, instant_rows);
        MeterRig rig(version);
        rig.attach(60000);  // one cycle, asked for at once
        QTRY_COMPARE(rig.rows(QStringLiteral("instant")), instant_rows);
        QCOMPARE(rig.panel.model_combo->currentText(), label);
        // The version read before the worker, then one cycle.
        QCOMPARE(reads(rig.device), QStringList{"4:8/1"} + cycle);
        QCOMPARE(rig.value(QStringLiteral("fixed"), SERIAL), QStringLiteral("SN-0042"));
        QCOMPARE(rig.value(QStringLiteral("fixed"), QStringLiteral("30009 Modbus Converter Version")),
                 QString::fromLatin1(version));
        QCOMPARE(rig.value(QStringLiteral("instant"), FREQUENCY), QStringLiteral("50.00"));
        QCOMPARE(rig.rows(QStringLiteral("fixed")), 2);
    }

    void the_card_values_follow_the_meter() {
        MeterRig rig;
        rig.attach();
        QTRY_COMPARE(rig.value(QStringLiteral("cumulative"), ENERGY), QStringLiteral("12.3456"));
        QCOMPARE(rig.value(QStringLiteral("cumulative"), QStringLiteral("30023–30024 Cumulative Apparent Power")),
                 QStringLiteral("1.000"));
        QCOMPARE(rig.value(QStringLiteral("md"), QStringLiteral("30041–30042 Max Demand Active Power")),
                 QStringLiteral("-0.0001"));
        QCOMPARE(rig.value(QStringLiteral("md"), QStringLiteral("30045–30047 Time stamp for Max Demand Active Power")),
                 QStringLiteral("2025-03-07"));
        QCOMPARE(rig.value(QStringLiteral("instant"), QStringLiteral("30063–30064 Power Factor")),
                 QStringLiteral("0.987"));
        rig.device.set_input_registers(20, int32_registers(20000));
        QTRY_COMPARE(rig.value(QStringLiteral("cumulative"), ENERGY), QStringLiteral("2.000"));
        // Device text shows as it is, not as markup.
        rig.device.set_input_registers(0, ascii_registers("<b>x</b>", 8));
        QTRY_COMPARE(rig.value(QStringLiteral("fixed"), SERIAL), QStringLiteral("<b>x</b>"));
        QCOMPARE(rig.panel.section_widgets.value(QStringLiteral("fixed")).rows.value(SERIAL).first->textFormat(),
                 Qt::PlainText);
        rig.panel.detach_client();
        QCOMPARE(rig.value(QStringLiteral("cumulative"), ENERGY), QStringLiteral("2.000"));
    }

    // A failed block ends the cycle there; the first failure changes nothing, the second takes
    // the panel down with the failed block's name.
    void failed_blocks_take_the_panel_down() {
        MeterRig rig;
        rig.attach(60000);
        QTRY_COMPARE(rig.value(QStringLiteral("instant"), FREQUENCY), QStringLiteral("50.00"));
        QSignalSpy lost(&rig.panel, &ModulePanel::comm_lost);
        rig.device.set_exception_for(4, 40, 49, 2);
        rig.device.clear_requests();
        rig.panel._manual_refresh();
        QTRY_COMPARE(rig.panel._error_count, 1);
        QCOMPARE(reads(rig.device), QStringList({"4:0/9", "4:20/4", "4:40/10"}));
        QCOMPARE(lost.count(), 0);
        QCOMPARE(rig.value(QStringLiteral("instant"), FREQUENCY), QStringLiteral("50.00"));
        QVERIFY(rig.panel._timer->isActive());

        rig.panel._request_poll();
        QTRY_COMPARE(lost.count(), 1);
        QCOMPARE(lost.first().first().toString(), QStringLiteral("Read failed: MD Parameters"));
        QVERIFY(rig.panel.comm_down());
        QVERIFY(!rig.panel._timer->isActive());
        QCOMPARE(rig.value(QStringLiteral("instant"), FREQUENCY), QStringLiteral("--"));
        QCOMPARE(rig.value(QStringLiteral("fixed"), SERIAL), QStringLiteral("--"));

        // Down: no tick reaches the device until the user refreshes.
        rig.device.clear_exceptions();
        QVERIFY(settle(rig.panel, rig.device));
        rig.device.clear_requests();
        rig.panel._timer->start(10);
        QTest::qWait(60);
        QVERIFY(settle(rig.panel, rig.device));
        QCOMPARE(rig.device.requests().size(), 0);
        rig.panel._manual_refresh();
        QTRY_COMPARE(rig.value(QStringLiteral("instant"), FREQUENCY), QStringLiteral("50.00"));
        QVERIFY(!rig.panel.comm_down());
    }

    // A cycle still under way when the panel lets its worker go paints nothing, whether the
    // thread ended within the wait (detach) or outlived it (the window's fast shutdown at a
    // Retry); the next refresh builds a new pair instead of reusing the old one.
    void late_results_paint_nothing_data() {
        QTest::addColumn<bool>("detach");
        QTest::newRow("detach") << true;
        QTest::newRow("fast shutdown") << false;
    }

    void late_results_paint_nothing() {
        QFETCH(bool, detach);
        MeterRig rig;
        rig.attach(60000);
        QTRY_COMPARE(rig.value(QStringLiteral("instant"), FREQUENCY), QStringLiteral("50.00"));
        rig.device.set_input_registers(60, {4990, 0});
        rig.device.set_delay_ms(60);
        rig.device.clear_requests();
        rig.panel._request_poll();
        QTRY_COMPARE(rig.device.count_requests(4, 0), 1);
        QPointer<QThread> old = rig.panel._thread();
        if (detach)
            rig.panel.detach_client();
        else
            rig.panel.shutdown_worker_fast(1);
        QVERIFY(!rig.panel._thread());
        QTRY_VERIFY(!old);  // the reaper let it go once it ended
        QCoreApplication::processEvents();
        QCOMPARE(rig.value(QStringLiteral("instant"), FREQUENCY), QStringLiteral("50.00"));

        rig.device.set_delay_ms(0);
        QCOMPARE(rig.panel.refresh(rig.client, 1, QString(), 60000), true);
        QVERIFY(rig.panel._thread());
        QTRY_COMPARE(rig.value(QStringLiteral("instant"), FREQUENCY), QStringLiteral("49.90"));
    }

    // The last digit of the converter's version names the model; anything else keeps the one
    // the panel had (here the three-phase meter from an earlier attach).
    void the_version_picks_the_model_data() {
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<QString>("label");
        const QString three = QStringLiteral("ER300P (3P)"), single = QStringLiteral("EM101+ (1P)");
        QTest::newRow("V1") << QByteArray("V1") << three;
        QTest::newRow("21") << QByteArray("21") << three;
        QTest::newRow("1A") << QByteArray("1A") << three;
        QTest::newRow("13") << QByteArray("13") << single;
        QTest::newRow("V3") << QByteArray("V3") << single;
        QTest::newRow("empty") << QByteArray() << three;
        QTest::newRow("no digit") << QByteArray("AB") << three;
        QTest::newRow("other digit") << QByteArray("12") << three;
    }

    void the_version_picks_the_model() {
        QFETCH(QByteArray, version);
        QFETCH(QString, label);
        MeterRig rig("21");
        rig.attach(60000);
        QCOMPARE(rig.panel.model_combo->currentText(), QStringLiteral("ER300P (3P)"));
        rig.set_version(version);
        rig.attach(60000);
        QCOMPARE(rig.panel.model_combo->currentText(), label);
        QTRY_VERIFY(rig.rows(QStringLiteral("instant")) > 0);
    }

    // A user's pick rebuilds the worker and holds until the next attach consults the version.
    void a_users_pick_holds_until_the_next_attach() {
        MeterRig rig("13");
        rig.attach(60000);
        QTRY_COMPARE(rig.rows(QStringLiteral("instant")), 6);
        // Guarded: a new thread may be made at the address of a deleted one.
        const QPointer<QThread> first = rig.panel._thread();
        rig.panel.model_combo->setCurrentIndex(rig.panel.model_combo->currentIndex());  // the same: nothing
        QVERIFY(first);
        QCOMPARE(rig.panel._thread(), first.data());

        rig.device.clear_requests();
        rig.panel.model_combo->setCurrentIndex(rig.panel.model_combo->findText(QStringLiteral("ER300P (3P)")));
        QVERIFY(rig.panel._thread() && rig.panel._thread() != first.data());
        QCOMPARE(rig.rows(QStringLiteral("instant")), 0);
        QCOMPARE(rig.rows(QStringLiteral("fixed")), 0);
        QTRY_COMPARE(rig.rows(QStringLiteral("instant")), 14);
        QCOMPARE(reads(rig.device), QStringList({"4:0/9", "4:20/16", "4:40/14", "4:60/28"}));
        // A refresh keeps the pick; the next attach reads the version again.
        QVERIFY(rig.panel.refresh(rig.client, 1, QString(), 60000));
        QCOMPARE(rig.panel.model_combo->currentText(), QStringLiteral("ER300P (3P)"));
        rig.attach(60000);
        QCOMPARE(rig.panel.model_combo->currentText(), QStringLiteral("EM101+ (1P)"));
    }

    // Which failures count toward the lost link: a failure raised by the client does, even when
    // its text reads "out of range"; a good answer too short for its block does not, and resets
    // the count between two that do.
    void failure_kinds_data() {
        QTest::addColumn<QStringList>("cycles");  // per cycle: how block 2 is answered
        QTest::addColumn<bool>("down");
        QTest::addColumn<QString>("text");
        QTest::newRow("raised twice") << QStringList{"raise", "raise"} << true << "Address out of range";
        QTest::newRow("short twice") << QStringList{"short", "short", "short"} << false << "";
        QTest::newRow("short between missing")
            << QStringList{"missing", "short", "missing"} << false << "";
        QTest::newRow("missing twice") << QStringList{"missing", "missing"} << true << "Read failed: Cumulative Parameters";
    }

    void failure_kinds() {
        QFETCH(QStringList, cycles);
        QFETCH(bool, down);
        QFETCH(QString, text);
        auto cycle = std::make_shared<std::atomic_int>(-1);
        const auto scripted = scripted_link([cycles, cycle](const FakeModbusClient::Call& call) {
            if (call.address == 0)
                ++*cycle;
            ModbusReply reply = ModbusReply::make_ok();
            reply.registers = QVector<quint16>(call.count, 0);
            if (call.address != 20)
                return reply;
            const QString how = cycles.value(*cycle);
            if (how == QLatin1String("raise"))
                return ModbusReply::make_failed(QStringLiteral("Address out of range"));
            if (how == QLatin1String("missing"))
                return ModbusReply::make_no_response(QStringLiteral("Connection timed out"));
            if (how == QLatin1String("short"))
                reply.registers.resize(2);
            return reply;
        });
        DlmsPanel panel;
        QSignalSpy lost(&panel, &ModulePanel::comm_lost);
        panel.attach_client(scripted, 1, QString(), 60000);
        // The poll's claim is freed before its result goes out: the barrier, not the claim, says
        // that the cycle ended and its result arrived.
        for (int i = 1; i < cycles.size(); ++i) {
            QTRY_COMPARE(cycle->load(), i - 1);
            QVERIFY(drain_worker_thread(panel.worker_thread()));
            panel._request_poll();
        }
        QTRY_COMPARE(cycle->load(), int(cycles.size()) - 1);
        QVERIFY(drain_worker_thread(panel.worker_thread()));
        QCOMPARE(panel.comm_down(), down);
        QCOMPARE(lost.count(), down ? 1 : 0);
        if (down)
            QCOMPARE(lost.first().first().toString(), text);
        else
            QCOMPARE(panel._error_count, cycles.last() == QLatin1String("short") ? 0 : 1);
        panel.detach_client();
    }

    // A cycle longer than the ticks against a slow converter: one cycle outstanding at a time.
    void one_cycle_outstanding_at_a_time() {
        MeterRig rig;
        rig.device.set_delay_ms(30);
        QString detail;
        QVERIFY2(polls_never_queue(
                     rig.panel, &DlmsPanel::_sig_poll, [&] { return rig.device.count_requests(4, 0); },
                     [&] { rig.attach(0); }, &detail),
                 qPrintable(detail));
    }

    // The hint shows while the cards overflow the view and leaves at the bottom.
    void the_scroll_hint_follows_the_cards() {
        MeterRig rig("21");
        rig.panel.resize(700, 420);
        rig.panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&rig.panel));
        ScrollHintOverlay* hint = rig.panel._scroll_hint;
        rig.attach(60000);
        QTRY_COMPARE(rig.rows(QStringLiteral("instant")), 14);
        QScrollBar* bar = rig.panel._scroll->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0);
        QTRY_VERIFY(hint->isVisible());
        QVERIFY(hint->fade()->isVisible());
        // The Refresh button stays above the scrolled cards; the rail has a lane of its own that
        // covers no unit.
        QVERIFY(!rig.panel._scroll->isAncestorOf(rig.panel.refresh_btn));
        QWidget* view = rig.panel._scroll->viewport();
        const auto on_view = [view](QWidget* w) { return QRect(w->mapTo(view, QPoint(0, 0)), w->size()); };
        QVERIFY(!hint->rail()->geometry().intersects(
            on_view(rig.panel.section_widgets.value(QStringLiteral("fixed")).rows.value(SERIAL).second)));
        bar->setValue(bar->maximum());
        QVERIFY(!hint->fade()->isVisible());
        QVERIFY(hint->rail()->isVisible());
    }

    // The settings dialog opens only with a client; it reads 100..102 and writes 101 and 102,
    // and polling resumes once it closes.
    void communication_settings() {
        MeterRig rig;
        QPushButton* button = rig.panel.comm_button;
        QCOMPARE(button->text(), QStringLiteral("Baud / Bit Config"));
        button->click();
        rig.panel.refresh_btn->click();  // nothing before the first attach
        QCOMPARE(rig.boxes.lines(), QStringList{"Not Connected | Please connect first!"});
        QCOMPARE(rig.device.requests().size(), 0);

        rig.device.set_holding_registers(100, {1, 12, 2});
        rig.attach(60000);
        QTRY_COMPARE(rig.rows(QStringLiteral("instant")), 6);
        rig.device.clear_requests();
        QCOMPARE(rig.panel.comm_settings->_current_baud_index, 7);  // 9600 until a write succeeds
        const SettingsRun run = write_settings_by_dialog(button, rig.panel._timer, 5, 1);
        QCOMPARE(run.address + QLatin1Char('/') + run.baud, QStringLiteral("1/12 - 62500"));
        QVERIFY(run.address_read && run.poll_paused);
        QVERIFY(reads(rig.device).contains(QStringLiteral("3:100/3")));
        QCOMPARE(rig.device.holding_registers(101, 2), QVector<int>({5, 1}));
        QVERIFY(rig.panel._timer->isActive());
        QCOMPARE(rig.panel.comm_settings->_current_baud_index, 5);
    }
};

QTEST_MAIN(TestDlms)
#include "test_dlms.moc"
