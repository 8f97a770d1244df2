#pragma once
// The panel side of the device communication-settings dialog: one component that a module
// panel owns. It opens the dialog from the panel's button with the panel's polling paused,
// reads and writes the communication-settings registers (holding 100..104) directly through
// the shared client on the UI thread, and refreshes the dialog's address field every second
// while the dialog is open.

#include "panels/common/screen_pieces/device_settings_dialog.h"
#include "panels/common/framework/theme.h"
#include "platform/modbus_client.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

class PanelStatusBase;
class QPushButton;
class QTimer;
class QWidget;

// What the block reads of the panel that owns it.
class CommSettingsHost {
public:
    virtual ~CommSettingsHost() = default;
    virtual ModbusClientPtr comm_client() const = 0;
    // The device id the panel was attached with; every request of the block goes to it.
    virtual int comm_unit_id() const = 0;
    // The panel's own connected flag (a panel without one: whether it holds a client).
    virtual bool comm_connected() const = 0;
    virtual bool comm_is_down() const = 0;
    virtual int comm_poll_ms() const = 0;
    // Stopped while the dialog is open, restarted afterwards with comm_poll_ms(); may be null.
    virtual QTimer* comm_poll_timer() const = 0;
    // Further timers paused the same way and restarted with their own interval.
    virtual QList<QTimer*> comm_other_paused_timers() const { return {}; }
    // For panels whose poll gate also honours a paused state.
    virtual void set_comm_polling_paused(bool /*paused*/) {}
};

// The host of a panel built on PanelStatusBase: its client, unit_id, connected, _comm_down and
// _poll_ms, its main poll timer and, where the panel pauses it too, its detail timer.
class StatusPanelCommHost final : public CommSettingsHost {
public:
    enum class DetailTimer { keep_running, pause };
    StatusPanelCommHost(PanelStatusBase& panel, DetailTimer detail_timer,
                        std::function<void(bool)> set_polling_paused = {});

    ModbusClientPtr comm_client() const override;
    int comm_unit_id() const override;
    bool comm_connected() const override;
    bool comm_is_down() const override;
    int comm_poll_ms() const override;
    QTimer* comm_poll_timer() const override;
    QList<QTimer*> comm_other_paused_timers() const override;
    void set_comm_polling_paused(bool paused) override;

private:
    PanelStatusBase& _panel;
    DetailTimer _detail_timer;
    std::function<void(bool)> _set_polling_paused;
};

enum class CommSettingsForm {
    // Registers 100..102; every guard and failure is reported in a box (most panels).
    guarded,
    // Registers 100..102 without connection or range tests; read failures stay silent (8DO, 2DO).
    plain,
    // Registers 100..104 with device mode and poll interval; the write answers true or false
    // (the modules of uid 11, 19 and 20).
    five_register,
    // Registers 100..102, silent without a client and on read failures, no range tests, shorter
    // texts (meter and sensor-host panels).
    quiet,
};

struct CommSettingsOptions {
    CommSettingsForm form = CommSettingsForm::guarded;
    int module_uid = 0;
    int initial_baud_index = DEFAULT_BAUD_INDEX;  // 19200 (the DLMS meter starts at 7, 9600)
    // The read and write failure texts that also name the likely cause (24DI).
    bool detailed_failure_texts = false;
};

class CommSettingsBlock : public QObject {
    Q_OBJECT
public:
    CommSettingsBlock(QWidget* panel, std::unique_ptr<CommSettingsHost> host, CommSettingsOptions options);
    ~CommSettingsBlock() override;

    // The panel's "Baud Rate / Bit Config..." button, wired to _show_baud_parity_dialog.
    QPushButton* create_button(QWidget* parent, const QString& text = QStringLiteral("Baud Rate / Bit Config..."));

    void _show_baud_parity_dialog();
    void _read_comm_config();
    WriteConfigResult _write_comm_config(int baud_idx, int par_idx, int dev_mode, int poll_int);
    void _start_auto_addr_read();
    // Also the panel's to call when it detaches.
    void _stop_auto_addr_read();
    void _auto_read_address();

    const CommSettingsOptions& options() const { return _options; }

    int _current_baud_index;
    int _current_parity_index = 0;
    QPointer<BaudParityDialog> _baud_parity_dialog;
    bool _addr_read_on = false;  // between start and stop of the address read
    bool _addr_read_busy = false;
    QTimer* _addr_timer = nullptr;

private:
    struct WriteOutcome;
    bool linked() const;
    int register_count() const;
    void fill_dialog(const QVector<quint16>& registers);
    void clear_address_field();
    WriteOutcome write_registers_paced(const QList<std::pair<int, int>>& writes, bool pause_after_last);

    QWidget* _panel;
    std::unique_ptr<CommSettingsHost> _host;
    CommSettingsOptions _options;
};
