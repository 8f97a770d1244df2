#pragma once
// The device communication-settings dialog ("Baud Rate / Bit Setting Config") that every module
// panel opens: the panel reads and writes the registers through callbacks; the dialog owns the
// form, mutes the panel's boxes while its write runs, reports the outcome and offers the soft
// reset with the reconnect that follows it.

#include "panels/common/framework/kept_dialog.h"
#include "platform/modbus_client.h"

#include <QDialog>
#include <QList>
#include <QStringList>
#include <functional>
#include <optional>

class ConnectionControl;
class QFormLayout;
class QHBoxLayout;
class QComboBox;
class QLineEdit;
class QPushButton;

// Writing RESET_MAGIC_VALUE to this holding register restarts a module.
inline constexpr int RESET_REGISTER_ADDRESS = 1000;
inline constexpr int RESET_MAGIC_VALUE = PERLIX_RESET_MAGIC_VALUE;
static_assert(RESET_MAGIC_VALUE >= 0 && RESET_MAGIC_VALUE <= 0xFFFF, "the reset command is one 16-bit register value");

// The module uids (2AO, 8CH 0-20mA, voltage & current) whose settings block also holds a
// device mode (register 103) and a poll interval (register 104).
bool has_extra_comm_fields(std::optional<int> module_uid);

// The panel's answer to a write: true, false or none. Only false (or a throw, or a box that
// reads as a failure) marks the write failed.
using WriteConfigResult = std::optional<bool>;
using WriteConfigCallback = std::function<WriteConfigResult(int baud_idx, int par_idx, int dev_mode, int poll_int)>;

struct BaudParityOptions {
    QList<int> baud_values;
    QStringList parity_modes;
    std::function<void()> read_cb;
    WriteConfigCallback write_config_cb;
    int current_baud_index = 0;
    int current_parity_index = 0;
    std::function<void()> start_auto_read_cb;
    std::function<void()> stop_auto_read_cb;
    std::optional<int> module_uid;
};

class BaudParityDialog : public ConfigDialog {
    Q_OBJECT
public:
    // The dialog is the panel's child; the look-ups for client, device id and main window walk
    // up from the panel. The last step of construction starts the panel's address read.
    BaudParityDialog(QWidget* parent, BaudParityOptions options);

    // Shows the value, or empties the field (the placeholder "Unknown" shows) when absent.
    void set_address_value(std::optional<int> value);
    // Selects the device-mode item with that value (none: unchanged); shows the poll interval.
    void set_extra_values(int dev_mode, int poll_interval);

    void on_read();
    void on_write_config();

    // Every way the dialog closes (Close, Escape, the window's close button, the reset) passes
    // here, so the panel's address read stops with it.
    void done(int result) override;

    // Nearest ClientHolder's client (null when none, or when the nearest holds none).
    ModbusClientPtr _get_client() const;
    // Nearest DeviceIdSource's id, else 1.
    int _get_device_id() const;
    ConnectionControl* _get_main_window() const;

    // How long a module is given to restart before the reconnect.
    static constexpr int RESET_WAIT_MS = 2000;

    QLineEdit* address_edit = nullptr;
    QComboBox* baud_index_combo = nullptr;
    QComboBox* parity_index_combo = nullptr;
    QWidget* extra_widget = nullptr;
    QComboBox* device_mode_combo = nullptr;
    QLineEdit* poll_interval_edit = nullptr;
    QPushButton* btn_read = nullptr;
    QPushButton* btn_write_config = nullptr;
    QPushButton* btn_close = nullptr;

protected:
    // While the reset waits for the module, the window's close button is ignored too.
    void closeEvent(QCloseEvent* event) override;

private:
    // Address, baud rate and bit setting, then the extra fields of the modules that have them.
    QFormLayout* _build_form();
    QWidget* _build_extra_fields();
    QHBoxLayout* _build_actions();
    QHBoxLayout* _build_close_row();
    int poll_interval_value() const;
    QString shown_baud_rate() const;
    QString shown_parity() const;
    // Runs the panel's write under the muting scope; true when it reads as a success.
    bool run_write_callback(int poll_interval);
    void show_config_written(const ModbusClientPtr& client, int device_id);
    void _do_device_reset(const ModbusClientPtr& client, int device_id);

    BaudParityOptions _options;
};
