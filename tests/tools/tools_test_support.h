#pragma once
// What the simulator's test files share: a free TCP port, and the socat pty pair of the
// fake device for a serial line.

#include "tests/support/fake_device.h"

#include <QTcpServer>
#include <QtTest>

// A port nothing listens on right now (the system picks it), for a server to bind next.
inline int free_tcp_port() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}
