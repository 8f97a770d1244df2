// The calibration dialogs of the real panels over a fake module: what the user did not change
// goes back to the module bit for bit (a gain stored high word first, or one the panel can only
// show as 0, included), Enter (the gain calculator's fields too) writes nothing, a typed value
// outlives a read that lands after it, a typed gain goes out as typed, and the read after a
// write leaves alone the field the user is in while an opening fills every field.

#include "panels/common/features/panel_cm_multifuction_ai_dialogs.h"
#include "panels/special/panel_2ao.h"
#include "tests/panels/common/dialog_rig.h"
#include "tests/support/function_codes.h"

#include <QLabel>
#include <QRegularExpression>
#include <QtTest>
#include <bit>
#include <optional>

namespace {

using GainWords = QList<QVector<int>>;

QVector<int> words_of(float gain) {
    const quint32 bits = std::bit_cast<quint32>(gain);
    return {int(bits & 0xFFFF), int(bits >> 16)};
}

// Plain gains, low word first: AI1's has more digits than the dialog shows.
GainWords plain_gains() {
    GainWords gains;
    for (int ch = 0; ch < 8; ++ch)
        gains << words_of(ch == 0 ? 1.2345e-5f : 0.5f + 0.001f * float(ch));
    return gains;
}

// Gains the panel decodes its own way. AI1: 1.0061 stored high word first (low word first it
// reads -100479, out of range); AI2: a NaN either way round; AI3: the float maximum low word first
// (a NaN the other way round), both shown as 0; AI4: more digits than the dialog shows.
GainWords odd_gains() {
    GainWords gains{{0x3F80, 0xC7C4}, {0x7FC0, 0x7FC0}, {0xFFFF, 0x7F7F}, words_of(1.2345e-5f)};
    while (gains.size() < 8)
        gains << words_of(0.5f + 0.001f * float(gains.size()));
    return gains;
}

int stored_offset(int ch) {
    return ch == 1 ? -200 : 100 + ch;
}

// A read of offsets and gains that the user did not ask for in the dialog.
void read_without_asking(ModulePanel& panel, CalibrationDialogBase& dialog) {
    if (auto* ao2 = dynamic_cast<AO2CalibrationConfigDialog*>(&dialog)) {
        ao2->_read_once();  // the form that follows a write
        return;
    }
    for (QObject* child : panel.findChildren<QObject*>()) {
        if (auto* source = dynamic_cast<CalibrationSource*>(child)) {
            source->request_holding_refresh();
            source->request_gain_refresh();
            return;
        }
    }
    QFAIL("the panel has no calibration source");
}

// What the button that opens a panel's calibration dialog says.
const QString CALIBRATION_OPENER = QStringLiteral("Analog Calibration");

struct CalibrationRegisters {
    int offset_base;    // zero-based holding addresses
    int gain_base;
    bool own_decoding;  // the dialog is the 2AO's, which decodes its gains itself
};

// The registers the kind's calibration dialog names at its top, on a module of the kind.
std::optional<CalibrationRegisters> calibration_registers(const QString& key) {
    DialogRig rig(key);
    if (!rig.attach())
        return std::nullopt;
    auto* dialog = rig.open<CalibrationDialogBase>(CALIBRATION_OPENER);
    if (!dialog)
        return std::nullopt;
    static const QRegularExpression numbers(QStringLiteral("Offset Registers: (\\d+)-.*Gain Registers: (\\d+)-"));
    for (const QLabel* label : dialog->findChildren<QLabel*>()) {
        const QRegularExpressionMatch found = numbers.match(label->text());
        if (found.hasMatch())
            return CalibrationRegisters{found.captured(1).toInt() - 40001, found.captured(2).toInt() - 40001,
                                        dynamic_cast<AO2CalibrationConfigDialog*>(dialog) != nullptr};
    }
    return std::nullopt;
}

// The module's offsets (stored_offset) and `gains` on every channel a dialog may have.
void store_calibration(FakeDevice& device, const CalibrationRegisters& registers, const GainWords& gains) {
    for (int ch = 0; ch < 8; ++ch) {
        device.set_holding_registers(registers.offset_base + ch, {stored_offset(ch) & 0xFFFF});
        device.set_holding_registers(registers.gain_base + 2 * ch, gains[ch]);
    }
}

}  // namespace

class TestCalibrationValues : public QObject {
    Q_OBJECT

private slots:
    // Every kind whose panel opens a calibration dialog.
    void untouched_values_go_back_as_read_data() { add_registry_rows(rows_with_button(CALIBRATION_OPENER)); }
    void untouched_values_go_back_as_read() {
        QFETCH(QString, key);
        const std::optional<CalibrationRegisters> registers = calibration_registers(key);
        QVERIFY2(registers, "the dialog names its offset and gain registers");
        const int offset_base = registers->offset_base;
        const int gain_base = registers->gain_base;
        // The 2AO's dialog decodes its gains itself.
        const GainWords stored_gains = registers->own_decoding ? plain_gains() : odd_gains();
        DialogRig rig(key);
        store_calibration(rig.device, *registers, stored_gains);
        QVERIFY(rig.attach());
        auto* dialog = rig.open<CalibrationDialogBase>(CALIBRATION_OPENER);
        QVERIFY(dialog);
        const int n = dialog->channel_count();
        QTRY_COMPARE(dialog->offset_edit(1)->text(), QStringLiteral("-200"));
        QVERIFY(settle(*rig.panel, rig.device));
        QCOMPARE(rig.writes(), 0);

        // Enter in a value field or in a calculator field writes nothing.
        for (QLineEdit* field : {dialog->offset_edit(0), dialog->gain_edit(0), dialog->calc_offset_edit(),
                                 dialog->calc_engineering_edit()})
            press_enter(field);
        QVERIFY(rig.writes_settled());
        QCOMPARE(rig.writes(), 0);

        // AI2's offset typed, the focus moved on, then a read lands: the typed value stays.
        type_into(dialog->offset_edit(1), QStringLiteral("111"));
        dialog->gain_edit(0)->setFocus();
        const int reads = rig.device.count_requests(FC_READ_HOLDING, offset_base);
        read_without_asking(*rig.panel, *dialog);
        QTRY_VERIFY(rig.device.count_requests(FC_READ_HOLDING, offset_base) > reads);
        QVERIFY(settle(*rig.panel, rig.device));
        QCOMPARE(dialog->offset_edit(1)->text(), QStringLiteral("111"));

        // Write sends the typed offset and every other value exactly as the module gave it.
        QTest::mouseClick(dialog->write_button(), Qt::LeftButton);
        QTRY_VERIFY(rig.writes() > 0);
        QVERIFY(rig.writes_settled());
        for (int ch = 0; ch < n; ++ch) {
            const int offset = ch == 1 ? 111 : stored_offset(ch) & 0xFFFF;
            QCOMPARE(rig.device.holding_registers(offset_base + ch, 1), QVector<int>{offset});
            QCOMPARE(rig.device.holding_registers(gain_base + 2 * ch, 2), stored_gains[ch]);
        }

        // A gain typed over one the module held goes out as typed, low word first.
        QVERIFY(settle(*rig.panel, rig.device));
        type_into(dialog->gain_edit(0), QStringLiteral("2.5"));
        const int writes = rig.writes();
        QTest::mouseClick(dialog->write_button(), Qt::LeftButton);
        QTRY_VERIFY(rig.writes() > writes);
        QVERIFY(rig.writes_settled());
        QCOMPARE(rig.device.holding_registers(gain_base, 2), words_of(2.5f));
        for (int ch = 1; ch < n; ++ch)
            QCOMPARE(rig.device.holding_registers(gain_base + 2 * ch, 2), stored_gains[ch]);
    }

    void the_read_after_a_write_leaves_the_focused_field_alone_data() {
        add_registry_rows(rows_with_button(CALIBRATION_OPENER));
    }
    void the_read_after_a_write_leaves_the_focused_field_alone() {
        QFETCH(QString, key);
        const std::optional<CalibrationRegisters> registers = calibration_registers(key);
        QVERIFY2(registers, "the dialog names its offset and gain registers");
        const int offset_base = registers->offset_base;
        const int gain_base = registers->gain_base;
        DialogRig rig(key);
        store_calibration(rig.device, *registers, plain_gains());
        QVERIFY(rig.attach());
        // The 2AO's dialog reads and writes on the UI thread: its reads at an opening are done
        // before it shows, and its read 400 ms after a write waits for the test's next event
        // loop. The other dialogs' reads go to the worker, and the device holds their answer
        // while the test acts.
        const bool reads_on_ui_thread = registers->own_decoding;
        rig.client->set_timeout(SILENCE_MS / 1000.0);  // the link waits out the answers held
        const auto hold_read_of = [&rig](int address) {
            rig.device.hold_next_answer([address](const ModbusRequestInfo& r) {
                return r.function == FC_READ_HOLDING && r.address == address;
            });
        };

        // Changed after what the attach read, and the user in the field before the opening's read
        // lands: the opening fills every field, that one too.
        rig.device.set_holding_registers(offset_base, {150});
        if (!reads_on_ui_thread)
            hold_read_of(offset_base);
        auto* dialog = rig.open<CalibrationDialogBase>(CALIBRATION_OPENER);
        QVERIFY(dialog);
        QTest::mouseClick(dialog->offset_edit(0), Qt::LeftButton);
        if (!reads_on_ui_thread) {
            QTRY_VERIFY(rig.device.holding());
            rig.device.release_held();
        }
        QTRY_COMPARE(dialog->offset_edit(0)->text(), QStringLiteral("150"));
        QVERIFY(dialog->offset_edit(0)->hasFocus());
        QVERIFY(settle(*rig.panel, rig.device));

        // A gain typed and written; the user is back in its field when the read after the write
        // lands, with the module's gains changed meanwhile: that field keeps what it shows, the
        // others take the module's values.
        type_into(dialog->gain_edit(0), QStringLiteral("3.75"));
        if (!reads_on_ui_thread)
            hold_read_of(gain_base);
        const int gain_reads = rig.device.count_requests(FC_READ_HOLDING, gain_base);
        QTest::mouseClick(dialog->write_button(), Qt::LeftButton);
        if (!reads_on_ui_thread)
            QTRY_VERIFY(rig.device.holding());
        QCOMPARE(rig.device.holding_registers(gain_base, 2), words_of(3.75f));
        QTest::mouseClick(dialog->gain_edit(0), Qt::LeftButton);
        QVERIFY(dialog->gain_edit(0)->hasFocus());
        rig.device.set_holding_registers(gain_base, words_of(3.0f));
        rig.device.set_holding_registers(gain_base + 2, words_of(0.25f));
        if (!reads_on_ui_thread)
            rig.device.release_held();
        QTRY_VERIFY(rig.device.count_requests(FC_READ_HOLDING, gain_base) > gain_reads);
        QTRY_COMPARE(dialog->gain_edit(1)->text(), QStringLiteral("0.25000000"));
        QVERIFY(settle(*rig.panel, rig.device));
        QCOMPARE(dialog->gain_edit(0)->text(), QStringLiteral("3.75"));

        // Opened again, the dialog reads the module's values into every field, the one that has
        // the focus back when the read lands included.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QVERIFY(!dialog->isVisible());
        rig.device.set_holding_registers(gain_base, words_of(2.0f));
        if (!reads_on_ui_thread)
            hold_read_of(gain_base);
        QCOMPARE(rig.open<CalibrationDialogBase>(CALIBRATION_OPENER), dialog);
        QVERIFY(dialog->gain_edit(0)->hasFocus());
        if (!reads_on_ui_thread) {
            QTRY_VERIFY(rig.device.holding());
            rig.device.release_held();
        }
        QTRY_COMPARE(dialog->gain_edit(0)->text(), QStringLiteral("2.00000000"));
    }
};

QTEST_MAIN(TestCalibrationValues)
#include "test_calibration_values.moc"
