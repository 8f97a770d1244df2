/*
 * Builds the serial and network groups of a connection dialog and switches between them. Each
 * builder creates its widgets as children of the new group box, so Qt's parent ownership frees
 * them with the box, and returns plain pointers to them. The caller keeps the two boxes and passes
 * them to show_link_groups when the kind of link changes.
 */
#include "tools/link_settings_groups.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

SerialGroup build_serial_group(QWidget* parent, const QList<int>& rates, const QStringList& bit_settings,
                               RateItemData rate_data) {
    SerialGroup group;
    group.box = new QGroupBox(QStringLiteral("Modbus RTU (RS-485) Settings"), parent);
    auto* form = new QFormLayout(group.box);
    auto* port_row = new QHBoxLayout;
    port_row->setSpacing(6);
    group.port_combo = new QComboBox(group.box);
    group.refresh_btn = new QPushButton(QStringLiteral("Refresh"), group.box);
    group.refresh_btn->setMaximumWidth(90);
    port_row->addWidget(group.port_combo, 1);
    port_row->addWidget(group.refresh_btn);
    form->addRow(QStringLiteral("COM Port:"), port_row);

    group.baud_combo = new QComboBox(group.box);
    // With RateItemData::none the item's data is an invalid QVariant, so the rate must be read
    // from the item's text.
    for (int rate : rates)
        group.baud_combo->addItem(QString::number(rate), rate_data == RateItemData::rate ? QVariant(rate) : QVariant());
    form->addRow(QStringLiteral("Baud Rate:"), group.baud_combo);
    group.bit_combo = new QComboBox(group.box);
    group.bit_combo->addItems(bit_settings);
    form->addRow(QStringLiteral("Bit Setting :"), group.bit_combo);

    group.default_note = new QLabel(QStringLiteral("Default: 19200, 8N1 when device switch is at 00"), group.box);
    form->addRow(group.default_note);
    return group;
}

NetworkGroup build_network_group(QWidget* parent, const QString& address_label) {
    NetworkGroup group;
    group.box = new QGroupBox(QStringLiteral("Modbus TCP Settings"), parent);
    auto* form = new QFormLayout(group.box);
    group.address_edit = new QLineEdit(group.box);
    form->addRow(address_label, group.address_edit);
    group.port_spin = new QSpinBox(group.box);
    group.port_spin->setRange(1, 65535);
    form->addRow(QStringLiteral("TCP Port:"), group.port_spin);
    return group;
}

QSpinBox* make_spin(QWidget* parent, int minimum, int maximum, int value) {
    auto* spin = new QSpinBox(parent);
    // The range goes first: a new QSpinBox spans 0 to 99, so a value of 502 set before it would be
    // cut to 99.
    spin->setRange(minimum, maximum);
    spin->setValue(value);
    return spin;
}

void show_link_groups(QGroupBox* serial, QGroupBox* network, LinkKind kind) {
    serial->setVisible(kind == LinkKind::serial);
    // Tested as "not serial", so a kind added to LinkKind shows the network group until it gets a
    // case here.
    network->setVisible(kind != LinkKind::serial);
    network->setTitle(kind == LinkKind::rtu_over_tcp ? QStringLiteral("Modbus RTU over TCP Settings")
                                                     : QStringLiteral("Modbus TCP Settings"));
}
