#pragma once
// The serial and network groups of a connection dialog, the main window's and the simulator's
// alike. The builders make a group and hand back its widgets without placing the group or
// putting a saved value in it; the dialog places it, fills it and wires its own behaviour.

#include <QList>
#include <QString>
#include <QStringList>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QWidget;

// "Modbus RTU (RS-485) Settings": the port list with its "Refresh" button, the rate, the bit
// setting and the note of the device's default.
struct SerialGroup {
    QGroupBox* box = nullptr;
    QComboBox* port_combo = nullptr;
    QPushButton* refresh_btn = nullptr;
    QComboBox* baud_combo = nullptr;
    QComboBox* bit_combo = nullptr;
    QLabel* default_note = nullptr;
};

// What each item of the rate list holds besides the rate's text.
enum class RateItemData { none, rate };

// The rates and bit settings in the order given, the first of each selected.
SerialGroup build_serial_group(QWidget* parent, const QList<int>& rates, const QStringList& bit_settings,
                               RateItemData rate_data);

// "Modbus TCP Settings": the address and the TCP port (1..65535).
struct NetworkGroup {
    QGroupBox* box = nullptr;
    QLineEdit* address_edit = nullptr;
    QSpinBox* port_spin = nullptr;
};

// `address_label` names the address row ("IP Address:", "Local IP:").
NetworkGroup build_network_group(QWidget* parent, const QString& address_label);

// A spin box of the dialog's own settings (device id, time-outs, gaps).
QSpinBox* make_spin(QWidget* parent, int minimum, int maximum, int value);

enum class LinkKind { serial, modbus_tcp, rtu_over_tcp };

// Shows the group the kind needs and hides the other; the network group's title names the
// framing. The dialog's size is the caller's to adjust.
void show_link_groups(QGroupBox* serial, QGroupBox* network, LinkKind kind);
