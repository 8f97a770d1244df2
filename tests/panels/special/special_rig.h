#pragma once
// What the meter and sensor-host panel tests share: the request log in a comparable form, and a
// run of the communication-settings dialog from the panel's button.

#include "panels/common/screen_pieces/device_settings_dialog.h"
#include "tests/support/fake_device.h"
#include "tests/support/fake_modbus_client.h"
#include "tests/support/modal_driver.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

// "function:address/count" of each request, or "function:address=value" for a write.
inline QStringList reads(const FakeDevice& device) {
    QStringList out;
    for (const ModbusRequestInfo& r : device.requests()) {
        if (r.values.isEmpty())
            out << QStringLiteral("%1:%2/%3").arg(r.function).arg(r.address).arg(r.count);
        else
            out << QStringLiteral("%1:%2=%3").arg(r.function).arg(r.address).arg(r.values.first());
    }
    return out;
}

// What the dialog showed once its first read arrived, and whether polling paused meanwhile.
struct SettingsRun {
    QString address;
    QString baud;
    bool poll_paused = false;
    bool address_read = false;  // the first read filled the address field in time
};

// Opens the dialog by `button`, waits for the first read, writes the two indexes and closes.
inline SettingsRun write_settings_by_dialog(QPushButton* button, const QTimer* poll_timer, int baud_index,
                                            int parity_index) {
    SettingsRun run;
    when_modal_shown<BaudParityDialog>([&](BaudParityDialog* dialog) {
        run.address_read = QTest::qWaitFor([dialog] { return !dialog->address_edit->text().isEmpty(); });
        run.address = dialog->address_edit->text();
        run.baud = dialog->baud_index_combo->currentText();
        run.poll_paused = !poll_timer->isActive();
        dialog->baud_index_combo->setCurrentIndex(baud_index);
        dialog->parity_index_combo->setCurrentIndex(parity_index);
        dialog->btn_write_config->click();
        dialog->btn_close->click();
    });
    button->click();
    return run;
}

// A fast poll against a slow device for a while: no more polls asked for than cycles begun
// (plus the one under way), so none waited in a queue. `cycles` counts the first read of each.
template <class Panel, class Signal>
bool polls_never_queue(Panel& panel, Signal poll_signal, const std::function<int()>& cycles,
                       const std::function<void()>& attach, QString* detail) {
    QSignalSpy asked(&panel, poll_signal);
    attach();
    const bool ran = QTest::qWaitFor([&] { return cycles() >= 3; });
    panel.detach_client();
    *detail = QStringLiteral("%1 asked, %2 begun").arg(asked.count()).arg(cycles());
    return ran && asked.count() <= cycles() + 1;
}

// An open scripted link whose every request `responder` answers.
inline std::shared_ptr<FakeModbusClient> scripted_link(std::function<ModbusReply(const FakeModbusClient::Call&)> responder) {
    auto link = std::make_shared<FakeModbusClient>();
    link->connect();
    link->set_responder(std::move(responder));
    return link;
}
