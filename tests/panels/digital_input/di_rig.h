#pragma once
// What the digital-input tests share: a fake module on a free port and a counting client on it,
// the path every request of the program takes.

#include "app/counting_modbus_client.h"
#include "app/panel_common.h"
#include "panels/digital_input/panel_24di.h"
#include "panels/digital_input/panel_48di.h"
#include "panels/digital_input/di_table_panel.h"
#include "tests/support/fake_device.h"

#include <QLabel>
#include <QStringList>
#include <QVector>
#include <memory>
#include <mutex>

// What the panel shows for input i: "ON", "OFF" or "--".
inline QString shown_state(DiModulePanel& panel, int i) {
    if (auto* table = dynamic_cast<DiTablePanel*>(&panel))
        return table->di_status_labels.value(i)->text();
    if (auto* p24 = dynamic_cast<Di24Panel*>(&panel))
        return p24->indicators[i]->text().section(QStringLiteral(": "), 1);
    auto& p48 = dynamic_cast<Di48Panel&>(panel);
    const QString style = p48.indicators[i]->styleSheet();
    if (style.contains(QStringLiteral("#D3D3D3")))
        return QStringLiteral("--");
    return style.contains(QStringLiteral("background:") + THEME.text("ACCENT_COLOR")) ? QStringLiteral("ON")
                                                                                     : QStringLiteral("OFF");
}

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
