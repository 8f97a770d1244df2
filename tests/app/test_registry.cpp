#include "app/module_registry.h"
#include "panels/common/module_panel.h"

#include <QSet>
#include <QtTest>

namespace {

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
    void invariants() {
        QCOMPARE(MODULE_REGISTRY.size(), size_t(20));
        QSet<QString> keys;
        QSet<int> idxs, uids;
        for (size_t i = 0; i < MODULE_REGISTRY.size(); ++i) {
            const ModuleRow& row = MODULE_REGISTRY[i];
            QCOMPARE(row.idx, int(i) + 1);
            keys.insert(row.key);
            idxs.insert(row.idx);
            uids.insert(row.uid);
            QVERIFY(!row.name.isEmpty());
        }
        QCOMPARE(keys.size(), 20);
        QCOMPARE(idxs.size(), 20);
        QSet<int> expected_uids{-1};
        for (int uid = 1; uid <= 20; ++uid) {
            if (uid != 17)
                expected_uids.insert(uid);
        }
        QCOMPARE(uids, expected_uids);
    }

    void look_ups_data() {
        QTest::addColumn<int>("uid");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("idx");
        QTest::newRow("uid 19") << 19 << "CH8_20MA" << 12;
        QTest::newRow("uid 1") << 1 << "DI24DO24" << 3;
        QTest::newRow("uid 20") << 20 << "VI2" << 19;
        QTest::newRow("uid 17") << 17 << "" << 0;
        QTest::newRow("uid 0") << 0 << "" << 0;
        QTest::newRow("uid 21") << 21 << "" << 0;
        QTest::newRow("uid 255") << 255 << "" << 0;
    }
    void look_ups() {
        QFETCH(int, uid);
        QFETCH(QString, key);
        QFETCH(int, idx);
        const ModuleRow* row = module_by_uid(uid);
        QCOMPARE(row ? row->key : QString(), key);
        QCOMPARE(row ? row->idx : 0, idx);
        if (row) {
            QCOMPARE(module_by_idx(idx), row);
            QCOMPARE(module_by_key(key), row);
        }
    }

    void combo_items_and_keys() {
        QCOMPARE(module_by_idx(0), nullptr);
        QCOMPARE(module_by_idx(21), nullptr);
        QCOMPARE(module_by_idx(1)->key, TEST_STATION_KEY);
        QCOMPARE(module_by_idx(1)->name, QStringLiteral("Modbus Test Station"));
        QCOMPARE(module_by_idx(19)->name, QStringLiteral("Voltage & current Module"));
        QCOMPARE(module_by_key("di8"), nullptr);
    }

    void only_registry_panels_count_as_panels() {
        ModuleRow row = *module_by_key("DI8");
        row.cls = {};
        QCOMPARE(create_module_panel(row, nullptr), nullptr);  // a row without a panel
        row.cls = [](QWidget* parent) -> ModulePanel* { return new StubPanel(parent); };
        QWidget window;
        ModulePanel* panel = create_module_panel(row, &window);
        QVERIFY(panel);
        QCOMPARE(panel->parentWidget(), &window);
        QCOMPARE(panel->module_key(), QStringLiteral("DI8"));
        QCOMPARE(as_registry_panel(panel), panel);

        StubPanel stray;
        QCOMPARE(as_registry_panel(&stray), nullptr);  // no registry key
        QWidget welcome;
        QCOMPARE(as_registry_panel(&welcome), nullptr);
        QCOMPARE(as_registry_panel(nullptr), nullptr);
    }
};

QTEST_MAIN(TestRegistry)
#include "test_registry.moc"
