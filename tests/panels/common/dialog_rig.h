#pragma once
// A panel of the registry on a fake module of its kind, attached without poll ticks, with what
// the dialog tests need: the writes in the device's log, the panel's buttons by their text, and
// the keys a user presses in a field.

#include "app/module_registry.h"
#include "panels/common/framework/module_panel.h"
#include "tests/support/device_link.h"
#include "tests/support/recorders.h"
#include "tests/support/registry_rows.h"
#include "tests/support/work_barrier.h"

#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <memory>

inline bool is_write(int function) {
    return function == 5 || function == 6 || function == 15 || function == 16;
}

// A link time-out far past the suite's ordinary wait: a Write freed within that wait was freed by
// the program, not by the link giving up on a held answer.
constexpr double HOLDING_LINK_S = 30.0;

// Opens a kept dialog of `panel` by the panel's button and waits until it has the keyboard.
template <class Dialog>
Dialog* open_dialog_by_button(const ModulePanel& panel, const QString& button_text) {
    QPushButton* opener = button_with_text(panel, button_text);
    if (!opener)
        return nullptr;
    opener->click();
    auto* dialog = panel.findChild<Dialog*>();
    return dialog && QTest::qWaitForWindowActive(dialog) ? dialog : nullptr;
}

struct DialogRig : DeviceLink {
    explicit DialogRig(const QString& key, double timeout_s = DEVICE_LINK_TIMEOUT_S)
        : DeviceLink(module_by_key(key)->uid, 1, timeout_s), panel(create_module_panel(*module_by_key(key), nullptr)) {
        boxes.start();
    }
    ~DialogRig() { panel->shutdown_worker_fast(1000); }

    // Attached, by default with a poll cycle that never ticks; true once what the attach queued
    // is in (for a panel that polls on, its writes).
    bool attach(int poll_ms = 600000) {
        panel->attach_client(client, 1, QStringLiteral("Modbus TCP"), poll_ms);
        return poll_ms < 600000 ? writes_settled() : settle(*panel, device);
    }
    // Opens a kept dialog by the panel's button and waits until it has the keyboard.
    template <class Dialog>
    Dialog* open(const QString& button_text) const {
        return open_dialog_by_button<Dialog>(*panel, button_text);
    }
    int writes() const {
        int n = 0;
        for (const ModbusRequestInfo& r : device.requests())
            n += is_write(r.function) ? 1 : 0;
        return n;
    }
    // The barrier over the writes: every write the panel queued has reached the device.
    bool writes_settled() const {
        return settle(*panel, [this] { return writes(); });
    }
    // The panel's first button whose text holds `part`.
    QPushButton* button(const QString& part) const { return button_with_text(*panel, part); }

    BoxRecorder boxes;
    std::unique_ptr<ModulePanel> panel;
};

// Both Enter keys, the main one and the keypad's, in a field with the focus.
inline void press_enter(QWidget* field) {
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Return);
    QTest::keyClick(field, Qt::Key_Enter, Qt::KeypadModifier);
}

// Replaces the field's text as a user does: select all, then type.
inline void type_into(QLineEdit* field, const QString& text) {
    field->setFocus();
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(field, text);
}

// True when the button shows differently disabled and enabled.
inline bool looks_disabled_when_disabled(QPushButton* button) {
    const bool was_enabled = button->isEnabled();
    button->setEnabled(true);
    const QImage enabled = button->grab().toImage();
    button->setEnabled(false);
    const QImage disabled = button->grab().toImage();
    button->setEnabled(was_enabled);
    return enabled != disabled;
}
