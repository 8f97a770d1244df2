#pragma once
// What the digital-input tests share: a fake module on a free port and a counting client on it,
// the path every request of the program takes.

#include "app/counting_modbus_client.h"
#include "tests/support/fake_device.h"

#include <QStringList>
#include <QVector>
#include <memory>
#include <mutex>

struct DiRig {
    // A device of module kind `uid` (identification block and communication settings preset)
    // and an open client on it with a short response time-out.
    explicit DiRig(int uid, int unit_id = 1) : device(FakeDevice::Kind::tcp, unit_id) {
        device.preset_module(uid);
        link = device.make_client(0.2);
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
