#pragma once
// Whole files as bytes, for tests that set up or check what the program reads and writes.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTest>

// Replaces the file's content; fails the test when the file cannot be written.
inline void write_file(const QString& path, const QByteArray& content) {
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    file.write(content);
}

// The file's content, or "<missing>" when it cannot be read.
inline QByteArray read_file(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}
