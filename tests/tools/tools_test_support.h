#pragma once
// What the tools' test files share: a free TCP port, a serial line made of a socat pty pair
// and a way to answer a modal dialog.

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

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

// Runs `act` once on the modal dialog of type D as soon as it shows (looked for every 10 ms
// for at most 5 s).
template <typename D>
void when_dialog_shows(std::function<void(D&)> act) {
    auto* poll = new QTimer;
    auto tries = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, [poll, tries, act] {
        if (auto* d = qobject_cast<D*>(QApplication::activeModalWidget())) {
            poll->deleteLater();
            poll->stop();
            act(*d);
        } else if (++*tries > 500) {
            poll->stop();
            poll->deleteLater();
        }
    });
    poll->start(10);
}
