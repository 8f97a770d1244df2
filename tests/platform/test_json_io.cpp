/*
 * Checks the lenient conversion of loose JSON values and the writing and reading of JSON files.
 * The conversion tests turn short JSON texts into values through one helper and compare what the
 * coerce functions make of them. The file tests work in temporary folders and look at three
 * things: the returned result, the error text and what is left on disk. The last of them makes a
 * save fail halfway and expects the old file to survive.
 */
#include "platform/json_io.h"
#include "tests/support/file_bytes.h"
#include "tests/support/full_disk.h"
#include "tests/support/log_capture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>
#include <optional>

// Needed before a test table can hold this type as a column and QFETCH can read it back.
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace {

// A loose value written as JSON text; "missing" stands for a key that is not there.
QJsonValue loose(const QByteArray& json) {
    // Parsing cannot yield an undefined value, so the marker is handled before the parser sees it.
    if (json == "missing")
        return QJsonValue(QJsonValue::Undefined);
    // The parser takes only a list or an object at the top level, so `5.9` is parsed as `[5.9]`
    // and the first element taken out.
    return QJsonDocument::fromJson("[" + json + "]").array().at(0);
}

}  // namespace

class TestJsonIo : public QObject {
    Q_OBJECT
private slots:
    void coerce_int_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<std::optional<qint64>>("expected");
        const std::optional<qint64> none;
        const qint64 max = std::numeric_limits<qint64>::max();
        QTest::newRow("whole number") << QByteArray("250") << std::optional<qint64>(250);
        QTest::newRow("fraction cut toward zero") << QByteArray("5.9") << std::optional<qint64>(5);
        QTest::newRow("negative fraction cut toward zero") << QByteArray("-5.9") << std::optional<qint64>(-5);
        QTest::newRow("true") << QByteArray("true") << std::optional<qint64>(1);
        QTest::newRow("false") << QByteArray("false") << std::optional<qint64>(0);
        QTest::newRow("text with blanks and sign") << QByteArray("\" +300 \"") << std::optional<qint64>(300);
        QTest::newRow("negative text") << QByteArray("\"-7\"") << std::optional<qint64>(-7);
        // Text must be a whole number: "19200.0" gives nothing, while the JSON number 5.9 is
        // accepted and cut to 5.
        QTest::newRow("text with a fraction") << QByteArray("\"19200.0\"") << none;
        QTest::newRow("word") << QByteArray("\"fast\"") << none;
        QTest::newRow("empty text") << QByteArray("\"\"") << none;
        QTest::newRow("sign alone") << QByteArray("\"-\"") << none;
        QTest::newRow("blank inside") << QByteArray("\"1 2\"") << none;
        QTest::newRow("null") << QByteArray("null") << none;
        QTest::newRow("missing") << QByteArray("missing") << none;
        QTest::newRow("list") << QByteArray("[1]") << none;
        // Out-of-range input is clamped to the largest qint64 instead of being refused or wrapping
        // round.
        QTest::newRow("huge text saturates") << QByteArray("\"99999999999999999999999\"") << std::optional<qint64>(max);
        QTest::newRow("huge number saturates") << QByteArray("1e300") << std::optional<qint64>(max);
    }
    void coerce_int() {
        QFETCH(QByteArray, json);
        QFETCH(std::optional<qint64>, expected);
        // The leading `::` is needed because this slot has the same name as the function under
        // test and would hide it.
        QCOMPARE(::coerce_int(loose(json)), expected);
    }

    void coerce_bool_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("expected");
        QTest::newRow("Yes with blanks") << QByteArray("\" Yes \"") << true;
        QTest::newRow("ON") << QByteArray("\"ON\"") << true;
        QTest::newRow("text 1") << QByteArray("\"1\"") << true;
        QTest::newRow("no") << QByteArray("\"no\"") << false;
        // Text is true only for known words, so an unknown one such as "enabled" counts as false,
        // not as true for being non-empty.
        QTest::newRow("other text") << QByteArray("\"enabled\"") << false;
        QTest::newRow("empty text") << QByteArray("\"\"") << false;
        QTest::newRow("number 1") << QByteArray("1") << true;
        QTest::newRow("number 0") << QByteArray("0") << false;
        QTest::newRow("true") << QByteArray("true") << true;
        QTest::newRow("null") << QByteArray("null") << false;
        QTest::newRow("missing") << QByteArray("missing") << false;
        QTest::newRow("empty list") << QByteArray("[]") << false;
    }
    void coerce_bool() {
        QFETCH(QByteArray, json);
        QFETCH(bool, expected);
        QCOMPARE(::coerce_bool(loose(json)), expected);
    }

    void coerce_text() {
        QCOMPARE(::coerce_text(loose("\" COM3 \"")), QStringLiteral(" COM3 "));
        // Null and a missing key both give an empty text, not the word "null".
        QCOMPARE(::coerce_text(loose("null")), QString());
        QCOMPARE(::coerce_text(loose("missing")), QString());
        QCOMPARE(::coerce_text(loose("3")), QStringLiteral("3"));
        QCOMPARE(::coerce_text(loose("2.5")), QStringLiteral("2.5"));
    }

    // Two-space indent, one member or element per line, `": "` after a key and `,` at the line
    // ends, empty lists and objects as `[]` and `{}`, `\"`, `\\`, `\n`, `\t` escaped by name and
    // every other character outside printable ASCII as a lower-case `\u` escape.
    void writer_layout() {
        // QJsonObject sorts its keys, so the order written here is lost and must be given to the
        // writer separately.
        QJsonObject inner{{"z", QJsonValue::Null},
                          {"y", QString::fromUtf8("q\"\\\n\t\x01\x7f\xe2\x82\xac")}};
        QJsonObject top{{"b", QJsonArray{1, 2.5, QJsonArray(), QJsonObject()}},
                        {"a", inner},
                        {"c", -0.001},
                        {"d", 1e20},
                        {"e", 12345678.25}};
        const QByteArray expected = "{\n  \"b\": [\n    1,\n    2.5,\n    [],\n    {}\n  ],\n  \"a\": {\n"
                                    "    \"z\": null,\n    \"y\": \"q\\\"\\\\\\n\\t\\u0001\\u007f\\u20ac\"\n  },\n"
                                    "  \"c\": -0.001,\n  \"d\": 1e+20,\n  \"e\": 12345678.25\n}";
        // One order list serves every depth: b and a apply to the outer object, z and y to the
        // inner one. The unlisted c, d and e come after the listed keys.
        QCOMPARE(to_json_text(top, {"b", "a", "z", "y"}), expected);
        // Keys without an order follow QJsonObject's.
        QCOMPARE(to_json_text(QJsonObject{{"b", 1}, {"a", true}}), QByteArray("{\n  \"a\": true,\n  \"b\": 1\n}"));
    }

    void bad_files_give_nothing_data() {
        QTest::addColumn<QByteArray>("content");
        // The first row is valid JSON but not an object, the second breaks off after a key, and
        // the third holds bytes that cannot occur in UTF-8.
        QTest::newRow("list") << QByteArray("[1, 2]");
        QTest::newRow("garbage") << QByteArray("{\"mode\": ");
        QTest::newRow("not UTF-8") << QByteArray("{\"ip\": \"\xff\xfe\"}");
    }
    void bad_files_give_nothing() {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString path = dir.filePath("f.json");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        QString error;
        QVERIFY(!read_json_object_file(path, &error));
        QVERIFY(!error.isEmpty());
    }

    void files_round_trip_and_failures_are_reported() {
        QTemporaryDir dir;
        const QString path = dir.filePath("f.json");
        QString error;
        QVERIFY(!read_json_object_file(path, &error));  // missing
        QVERIFY(write_json_file(path, QJsonObject{{"k", 1}}, {}, &error));
        // The extra parentheses keep the preprocessor from splitting the macro argument at the
        // comma inside the braces.
        QCOMPARE(read_json_object_file(path).value(), (QJsonObject{{"k", 1}}));
        // The writer does not create missing folders; it fails and fills in the error.
        QVERIFY(!write_json_file(dir.filePath("no/such/folder/f.json"), QJsonObject{}, {}, &error));
        QVERIFY(!error.isEmpty());
    }

    // A disk that takes only part of the new text: the old file keeps every byte, no unfinished
    // copy is left beside it, and the failure is reported and logged.
    void a_save_the_disk_cannot_take_leaves_the_old_file_data() {
        QTest::addColumn<bool>("on_tmpfs");
        QTest::newRow("full tmpfs") << true;
        QTest::newRow("file size limit") << false;
    }
    void a_save_the_disk_cannot_take_leaves_the_old_file() {
        QFETCH(bool, on_tmpfs);
        QTemporaryDir dir;
        const QString folder = dir.filePath("disk");
        const QString path = folder + "/f.json";
        const QByteArray old = "{\n  \"k\": 1\n}";
        // Each row fills one of these. They are declared after `dir`, so they are destroyed before
        // the temporary folder is removed.
        std::optional<SmallTmpfs> disk;
        std::optional<FileSizeLimit> limit;
        if (on_tmpfs) {
            disk.emplace(folder);
            if (!disk->mounted())
                QSKIP(qPrintable("a tmpfs cannot be mounted here (it needs root): " + disk->refusal()));
        } else {
            QVERIFY(QDir().mkpath(folder));
        }
        // The old file has to be written before the disk is filled or the limit set, or it would
        // meet the same failure.
        write_file(path, old);
        if (on_tmpfs) {
            QVERIFY(disk->fill());
        } else {
            // The limit is the old file's 12 bytes, while the new text holds 2000 letters, so the
            // write stops partway.
            limit.emplace(old.size());
            QVERIFY(limit->active());
        }

        LogCapture log;
        QString error;
        const bool saved = write_json_file(path, QJsonObject{{"k", QString(2000, u'v')}}, {}, &error);
        // Lifts the limit before the checks, so that nothing they write runs under it.
        limit.reset();
        QVERIFY(!saved);
        QVERIFY(!error.isEmpty());
        QCOMPARE(read_file(path), old);
        // Hidden files are listed too, since an unfinished copy could have a name starting with a
        // dot. `filler` is not the writer's, so it is left out of the comparison.
        QStringList left = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        left.removeAll("filler");
        QCOMPARE(left, QStringList{"f.json"});
        // The log line must carry the same error text the caller received.
        QVERIFY(log.contains("perlix.settings:Settings file " + path + " not saved (" + error + ")"));
    }
};

QTEST_GUILESS_MAIN(TestJsonIo)
#include "test_json_io.moc"
