// The on/off delay dialog's grid at every row count a module has: the header and the rows keep
// their own heights, and whatever room the scroll area has beyond them stays below the last row.

#include "panels/common/features/panel_cm_multifuction_delay.h"
#include "panels/common/framework/theme.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QtTest>
#include <algorithm>

namespace {

// A host of `rows` outputs that never answers.
class SilentHost : public QObject, public DelaySource {
public:
    explicit SilentHost(int rows) { settings.relay_channel_count = rows; }
    DelayDialogSettings settings;

    DelayDialogSettings delay_dialog_settings() const override { return settings; }
    QMetaObject::Connection subscribe_alarm_delay(QObject*, DelaySlot) override { return {}; }
    void request_alarm_delay_refresh() override {}
    bool write_precheck() override { return true; }
    // Each write is out until the test ends it in `writes`.
    SentWrite request_alarm_delay_write(const QList<OnOffDelay>&) override { return writes.open(++sent); }
    bool has_request_alarm_delay_write_single() const override { return true; }
    SentWrite request_alarm_delay_write_single(int, int, int) override { return writes.open(++sent); }
    WriteBook writes;
    WriteBook::Number sent = 0;
};

}  // namespace

class TestDelayDialogRows : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { apply_soft_light_palette(*qobject_cast<QApplication*>(qApp)); }

    void rows_keep_their_height_data() {
        QTest::addColumn<int>("rows");
        for (int rows : {2, 4, 8, 12, 24})
            QTest::addRow("%d rows", rows) << rows;
    }
    void rows_keep_their_height() {
        QFETCH(int, rows);
        SilentHost host(rows);
        AlarmDelayDialog dialog(nullptr, host);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTRY_COMPARE(dialog.height(), rows > 8 ? 620 : (rows > 4 ? 450 : 320));  // fitted
        auto* scroll = dialog.findChild<QScrollArea*>();
        QVERIFY(scroll);
        auto* grid = qobject_cast<QGridLayout*>(scroll->widget()->layout());
        QVERIFY(grid);

        QWidget* header = grid->itemAtPosition(0, 0)->widget();
        QCOMPARE(header->height(), header->sizeHint().height());
        // Each row as high as its tallest cell wants, the next one the grid's spacing below it.
        int row_height = 0;
        for (int col = 0; col < grid->columnCount(); ++col)
            row_height = std::max(row_height, grid->itemAtPosition(1, col)->widget()->sizeHint().height());
        QCOMPARE(grid->cellRect(1, 0).height(), row_height);
        for (int row = 1; row < rows; ++row)
            QCOMPARE(dialog.on_edit(row)->y() - dialog.on_edit(row - 1)->y(), row_height + grid->verticalSpacing());
    }
};

QTEST_MAIN(TestDelayDialogRows)
#include "test_delay_dialog_rows.moc"
