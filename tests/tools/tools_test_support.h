#pragma once
// What the simulator's test files share: a free TCP port and a serial line made of a socat
// pty pair.

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

// A port nothing listens on right now (the system picks it), for a server to bind next.
inline int free_tcp_port() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// Two ptys joined by socat: the server opens one end, the master the other.
class PtyPair {
public:
    ~PtyPair() {
        if (socat_.state() != QProcess::NotRunning) {
            socat_.kill();
            socat_.waitForFinished(2000);
        }
    }
    bool start() {
        if (!dir_.isValid())
            return false;
        socat_.start(QStringLiteral("socat"),
                     {QStringLiteral("-d"), QStringLiteral("-d"),
                      QStringLiteral("pty,raw,echo=0,link=") + server_end(),
                      QStringLiteral("pty,raw,echo=0,link=") + client_end()});
        if (!socat_.waitForStarted(2000))
            return false;
        return QTest::qWaitFor([this] { return QFile::exists(server_end()) && QFile::exists(client_end()); }, 5000);
    }
    QString server_end() const { return dir_.filePath(QStringLiteral("A")); }
    QString client_end() const { return dir_.filePath(QStringLiteral("B")); }

private:
    QTemporaryDir dir_;
    QProcess socat_;
};
