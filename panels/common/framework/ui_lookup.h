#pragma once
// Small interfaces that widgets find by walking up their parents, in place of
// asking "the nearest ancestor that has X".

#include "platform/modbus_client.h"

#include <QString>
#include <QWidget>

// An ancestor that holds the link's client (the nearest holder answers, even when it holds none).
class ClientHolder {
public:
    virtual ~ClientHolder() = default;
    virtual ModbusClientPtr held_client() const = 0;
};

// An ancestor that knows the current device id (the main window's device_id_spin).
class DeviceIdSource {
public:
    virtual ~DeviceIdSource() = default;
    virtual int current_device_id() const = 0;
};

// The main window's disconnect_client() and open_connection_setup().
class ConnectionControl {
public:
    virtual ~ConnectionControl() = default;
    virtual void disconnect_client() = 0;
    virtual void open_connection_setup() = 0;
};

// The main window's communication banner.
class CommBannerHost {
public:
    virtual ~CommBannerHost() = default;
    virtual void _show_comm_banner(const QString& title, const QString& details, const QString& level) = 0;
};

template <typename T>
T* nearest_ancestor(const QWidget* widget) {
    for (QWidget* w = widget ? widget->parentWidget() : nullptr; w; w = w->parentWidget()) {
        if (auto* found = dynamic_cast<T*>(w))
            return found;
    }
    return nullptr;
}
