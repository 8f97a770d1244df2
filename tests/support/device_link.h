#pragma once
// A fake module of one kind on a free port and an open counting client on it: the path every
// request of the program takes. What the panel tests of every family start from.

#include "app/counting_modbus_client.h"
#include "tests/support/fake_device.h"

#include <QStringList>
#include <memory>
#include <mutex>

// How long a test waits for a silent device to be declared lost: several of the link's
// time-outs, with room for a loaded machine.
constexpr int SILENCE_MS = 15000;

// The link's time-out of a second: one a starved device thread stays inside; the tests of a
// silent device still see it pass within a few seconds.
constexpr double DEVICE_LINK_TIMEOUT_S = 1.0;

struct DeviceLink {
    // A device of module kind `uid` (identification block and communication settings preset)
    // and an open client on it. A case that holds an answer longer than it waits gives the link
    // a time-out of its own.
    explicit DeviceLink(int uid, int unit_id = 1, double timeout_s = DEVICE_LINK_TIMEOUT_S)
        : device(FakeDevice::Kind::tcp, unit_id) {
        device.preset_module(uid);
        link = device.make_client(timeout_s);
        link->connect();
        client = std::make_shared<CountingModbusClient>(link, nullptr, nullptr, nullptr, std::make_shared<std::mutex>(),
                                                        nullptr);
    }

    // "FC:address[=values]" for each request since the last clear, for comparing request order.
    QStringList wire() const {
        QStringList out;
        for (const ModbusRequestInfo& r : device.requests()) {
            QString item = QStringLiteral("%1:%2").arg(r.function).arg(r.address);
            if (!r.values.isEmpty()) {
                QStringList values;
                for (int v : r.values)
                    values << QString::number(v);
                item += QLatin1Char('=') + values.join(QLatin1Char(','));
            }
            out << item;
        }
        return out;
    }

    FakeDevice device;
    ModbusClientPtr link;
    ModbusClientPtr client;
};
