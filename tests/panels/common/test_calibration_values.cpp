// The calibration dialogs of the real panels over a fake module: what the user did not change
// goes back to the module bit for bit, Enter (the gain calculator's fields too) writes nothing,
// and a typed value outlives a read that lands after it.

#include "panels/common/panel_cm_multifuction_ai_dialogs.h"
#include "panels/special/panel_2ao.h"
#include "tests/panels/common/dialog_rig.h"

#include <QtTest>
#include <bit>

namespace {

constexpr int FC_READ_HOLDING = 3;

QVector<int> words_of(float gain) {
    const quint32 bits = std::bit_cast<quint32>(gain);
    return {int(bits & 0xFFFF), int(bits >> 16)};
}

// Offsets and gains the module holds: AI1's gain has more digits than the dialog shows.
int stored_offset(int ch) {
    return ch == 1 ? -200 : 100 + ch;
}
float stored_gain(int ch) {
    return ch == 0 ? 1.2345e-5f : 0.5f + 0.001f * float(ch);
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

}  // namespace

class TestCalibrationValues : public QObject {
    Q_OBJECT

private slots:
    void untouched_values_go_back_as_read_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("offset_base");
        QTest::addColumn<int>("gain_base");
        for (const char* key : {"CH4_20MA", "CH10V", "CH8_20MA", "VI2", "KRX_444_20MA"})
            QTest::newRow(key) << key << 600 << 620;
        QTest::newRow("AO2") << "AO2" << 900 << 920;
    }
    void untouched_values_go_back_as_read() {
        QFETCH(QString, key);
        QFETCH(int, offset_base);
        QFETCH(int, gain_base);
        DialogRig rig(key);
        for (int ch = 0; ch < 8; ++ch) {
            rig.device.set_holding_registers(offset_base + ch, {stored_offset(ch) & 0xFFFF});
            rig.device.set_holding_registers(gain_base + 2 * ch, words_of(stored_gain(ch)));
        }
        QVERIFY(rig.attach());
        auto* dialog = rig.open<CalibrationDialogBase>(QStringLiteral("Analog Calibration"));
        QVERIFY(dialog);
        const int n = dialog->channel_count();
        QTRY_COMPARE(dialog->gain_edit(0)->text(), QStringLiteral("0.00001234"));
        QTRY_COMPARE(dialog->offset_edit(1)->text(), QStringLiteral("-200"));
        QVERIFY(rig.writes_settled());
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
            QCOMPARE(rig.device.holding_registers(gain_base + 2 * ch, 2), words_of(stored_gain(ch)));
        }
    }
};

QTEST_MAIN(TestCalibrationValues)
#include "test_calibration_values.moc"
