#pragma once
// The client (master) mode settings of the modules that can work as a Modbus client: four
// holding registers (register type, data type, start address, channel count) read and written
// through the panel on the UI thread, and the kept dialog that shows them.

#include "panels/common/framework/kept_dialog.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

class QComboBox;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class StatusLine;

// The four registers in block order.
struct MasterModeConfig {
    int register_type = 0;
    int data_type = 0;
    int start_address = 0;
    int channel_count = 1;
    friend bool operator==(const MasterModeConfig&, const MasterModeConfig&) = default;
};

// What the dialog needs of its panel. Both calls block the UI thread for their requests; a
// failure answers the text the dialog shows.
class MasterModeAccess {
public:
    struct ReadResult {
        std::optional<MasterModeConfig> config;
        QString error;
    };
    virtual ~MasterModeAccess() = default;
    virtual ReadResult read_master_mode_config() = 0;
    // Nothing on success, else the failure text; registers before a failing one stay written.
    virtual std::optional<QString> write_master_mode_config(const MasterModeConfig& config) = 0;
};

// One module's form of the dialog: where the block lies and how it is labelled.
struct MasterModeDescriptor {
    int block_address = 790;  // zero-based; the texts show 40001 + address
    QString title;            // window title
    QString header;           // first line of the dialog
    QStringList labels;       // the four register labels, in block order
    QString default_start = QStringLiteral("30001");
    QList<QPair<QString, int>> data_types;
    int channel_count_max = 8;  // the count items run from "1 channel" up to this

    // The 8CH 0-20mA module's form, with its channel count.
    static MasterModeDescriptor analog_input(int channel_count_max);
};

// Reads the block when built and at every later opening; "Write" writes the four values and
// reads them back 400 ms later. Modeless, kept by the panel; closing or Esc only hides it.
class MasterModeConfigDialog : public KeptDialog {
    Q_OBJECT
public:
    MasterModeConfigDialog(QWidget* parent, MasterModeAccess& panel, const MasterModeDescriptor& descriptor);

    void _read_once();
    void _write_clicked();
    // Green (ok) or red text in the status line, emptied 3000 ms after the latest message.
    void _show_status(const QString& text, bool ok = true);
    StatusLine* status_line() const { return _status_line; }

    QComboBox* register_type_combo = nullptr;
    QComboBox* data_type_combo = nullptr;
    QComboBox* channel_count_combo = nullptr;
    QLineEdit* start_address_edit = nullptr;
    QLabel* _status_lbl = nullptr;
    QPushButton* read_button = nullptr;
    QPushButton* write_button = nullptr;

protected:
    QList<QMetaObject::Connection> _make_subscriptions() override { return {}; }
    // Every opening reads the block again.
    void _rearm(bool) override { _read_once(); }

private:
    // A label and a field for each register of the block.
    QGridLayout* _build_fields(const MasterModeDescriptor& descriptor);
    QHBoxLayout* _build_buttons();

    MasterModeAccess& _panel;
    StatusLine* _status_line = nullptr;
};
