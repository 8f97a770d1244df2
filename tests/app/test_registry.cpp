/*
 * Checks the module table and its look-ups by key, combo index and uid against each other, then
 * the making and recognising of panels from a row. The look-ups return a pointer into the table,
 * or null when nothing matches. One test instead compares the table with key lists on disk and
 * needs an environment variable that names their folder. Functions ending in _data supply the rows
 * for the test whose name they extend.
 */
#include "app/module_registry.h"
#include "panels/common/framework/module_panel.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QtTest>

namespace {

// Overrides that do nothing let a panel be built without a client or a worker behind it.
class StubPanel : public ModulePanel {
public:
    using ModulePanel::ModulePanel;
    void attach_client(ModbusClientPtr, int, const QString&, int) override {}
    void detach_client() override {}
    bool refresh(ModbusClientPtr, int, const QString&, int) override { return false; }
    void shutdown_worker_fast(int) override {}
};

}  // namespace

class TestRegistry : public QObject {
    Q_OBJECT
private slots:
    void the_table_keeps_its_rules() {
        QSet<QString> keys;
        QSet<int> uids;
        for (size_t i = 0; i < MODULE_REGISTRY.size(); ++i) {
            const ModuleRow& row = MODULE_REGISTRY[i];
            QCOMPARE(row.idx, int(i) + 1);  // the combo item, "Select Module" being item 0
            // Tested before the insert, since afterwards the row's own key would be found. On
            // failure the message names the row.
            QVERIFY2(!keys.contains(row.key), qPrintable(row.key));
            QVERIFY2(!uids.contains(row.uid), qPrintable(row.key));
            keys.insert(row.key);
            uids.insert(row.uid);
            QVERIFY(!row.name.isEmpty());
            // These compare addresses, so a look-up must return the table's own element; an equal
            // copy would fail.
            QCOMPARE(module_by_key(row.key), &row);
            QCOMPARE(module_by_idx(row.idx), &row);
            QCOMPARE(module_by_uid(row.uid), &row);
        }
        // -1 lies outside 0 to 255, so no uid byte can name the test station, though the loop
        // above still finds its row by that value.
        QCOMPARE(module_by_key(TEST_STATION_KEY)->uid, -1);
        // A byte no row has names nothing.
        int free_uid = 0;
        // Finds the lowest uid from 0 upwards that no row uses, so the check keeps working when
        // rows are added.
        while (uids.contains(free_uid))
            ++free_uid;
        QCOMPARE(module_by_uid(free_uid), nullptr);
        QCOMPARE(module_by_uid(256), nullptr);
    }

    void look_ups_data() {
        QTest::addColumn<int>("uid");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("idx");
        QTest::newRow("uid 19") << 19 << "CH8_20MA" << 12;
        QTest::newRow("uid 1") << 1 << "DI24DO24" << 3;
        QTest::newRow("uid 20") << 20 << "VI2" << 19;
        // An empty key and index 0 stand for a null result; look_ups turns a missing row into
        // these two values.
        QTest::newRow("uid 0") << 0 << "" << 0;
    }
    void look_ups() {
        QFETCH(int, uid);
        QFETCH(QString, key);
        QFETCH(int, idx);
        const ModuleRow* row = module_by_uid(uid);
        QCOMPARE(row ? row->key : QString(), key);
        QCOMPARE(row ? row->idx : 0, idx);
    }

    void the_contract_tests_cover_every_panel_row_data() {
        QTest::addColumn<QString>("contract");
        QTest::newRow("protocol") << "test_panel_protocol";
        QTest::newRow("retry") << "test_panel_retry";
    }
    void the_contract_tests_cover_every_panel_row() {
        // CTest registers one entry per row that the built contract test lists; the list of
        // what it registered must hold every row with a panel. A list that cannot be found
        // fails too: then no row is checked at all.
        QFETCH(QString, contract);
        const QString lists = qEnvironmentVariable("PERLIX_ROW_LISTS");
        QVERIFY2(!lists.isEmpty(), "PERLIX_ROW_LISTS is not set: run through CTest, which registers the rows");
        // The list is named after the contract test, for example test_panel_retry.txt, and holds
        // one key per line.
        QFile file(QDir(lists).filePath(contract + QStringLiteral(".txt")));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
        QSet<QString> registered;
        for (const QByteArray& key : file.readAll().split('\n')) {
            // A newline at the end of the file yields an empty last piece, which is not a key.
            if (!key.isEmpty())
                registered.insert(QString::fromLatin1(key));
        }
        QSet<QString> with_panel;
        for (const ModuleRow& row : MODULE_REGISTRY) {
            // The test station is left out even if its row has a panel factory.
            if (row.cls && row.key != TEST_STATION_KEY)
                with_panel.insert(row.key);
        }
        // Two empty sets would compare equal, so an empty table side must fail here first.
        QVERIFY(!with_panel.isEmpty());
        // Equality works in both directions: a panel row without a registered entry fails, and so
        // does an entry whose row has gone.
        QCOMPARE(registered, with_panel);
    }

    void combo_items_and_keys() {
        QCOMPARE(module_by_idx(0), nullptr);
        QCOMPARE(module_by_idx(int(MODULE_REGISTRY.size()) + 1), nullptr);
        QCOMPARE(module_by_idx(1)->key, TEST_STATION_KEY);
        QCOMPARE(module_by_idx(1)->name, QStringLiteral("Modbus Test Station"));
        QCOMPARE(module_by_idx(19)->name, QStringLiteral("Voltage & current Module"));
        // Keys are case-sensitive: "DI8" exists, "di8" does not.
        QCOMPARE(module_by_key("di8"), nullptr);
    }

    void only_registry_panels_count_as_panels() {
        // A copy, so that changing cls leaves the shared table as it is for other tests.
        ModuleRow row = *module_by_key("DI8");
        row.cls = {};
        QCOMPARE(create_module_panel(row, nullptr), nullptr);  // a row without a panel
        // The factory passes the parent on, so the window on the stack owns the panel and deletes
        // it when the test ends.
        row.cls = [](QWidget* parent) -> ModulePanel* { return new StubPanel(parent); };
        QWidget window;
        ModulePanel* panel = create_module_panel(row, &window);
        QVERIFY(panel);
        QCOMPARE(panel->parentWidget(), &window);
        QCOMPARE(panel->module_key(), QStringLiteral("DI8"));
        QCOMPARE(as_registry_panel(panel), panel);

        // Same class as the panel accepted above but built directly, so the class alone does not
        // make a registry panel.
        StubPanel stray;
        QCOMPARE(as_registry_panel(&stray), nullptr);  // no registry key
        QWidget welcome;
        QCOMPARE(as_registry_panel(&welcome), nullptr);
        QCOMPARE(as_registry_panel(nullptr), nullptr);
    }
};

QTEST_MAIN(TestRegistry)
#include "test_registry.moc"
