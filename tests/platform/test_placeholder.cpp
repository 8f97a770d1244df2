/*
 * Proves that a Qt Test executable builds, links and runs.
 */
#include <QtTest>
class TestPlaceholder : public QObject { Q_OBJECT private slots: void builds() { QVERIFY(true); } };
QTEST_MAIN(TestPlaceholder)
#include "test_placeholder.moc"
