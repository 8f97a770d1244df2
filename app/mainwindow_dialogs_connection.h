#pragma once
// "Connection Setup": how to reach the modules. Filled from the saved settings, it checks
// what the user entered and hands it back as a connection record; it opens no link and
// writes no file.

#include "platform/class_ComMgr.h"

#include <QDialog>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

class ConnectionSetupDialog : public QDialog {
    Q_OBJECT
public:
    // `defaults` holds preference keys; current_mode and current_device_id stand in for a
    // missing `mode` or `device_id`. `port_source` lists the serial ports (the system's
    // by default).
    ConnectionSetupDialog(QWidget* parent, const QList<int>& baud_values, const QStringList& parity_modes,
                          const QString& current_mode, int current_device_id, const QJsonObject& defaults,
                          ComMgr::PortSource port_source = ComMgr::system_serial_ports);
    ~ConnectionSetupDialog() override;

    // The record (the preference keys less baud_index), or nothing after the warning
    // "Invalid Connection Settings" has told the user what is wrong.
    std::optional<QJsonObject> get_params();

    QComboBox* mode_combo = nullptr;
    QSpinBox* device_id_spin = nullptr;
    QGroupBox* rtu_group = nullptr;
    QComboBox* com_combo = nullptr;
    QPushButton* refresh_ports_btn = nullptr;
    QComboBox* baud_combo = nullptr;
    QComboBox* parity_index_combo = nullptr;
    QLabel* deflabel = nullptr;
    QGroupBox* tcp_group = nullptr;
    QLineEdit* ip_edit = nullptr;
    QSpinBox* port_spin = nullptr;
    QSpinBox* panel_refresh_spin = nullptr;
    QSpinBox* timeout_spin = nullptr;
    QSpinBox* request_gap_spin = nullptr;
    QCheckBox* keep_panel_connected_check = nullptr;
    QPushButton* btn_connect = nullptr;
    QPushButton* btn_cancel = nullptr;

    ComMgr conn_commgr;

    // Rescans the ports and selects `select_name` when it is still there, else the first.
    void _refresh_com_ports(const std::optional<QString>& select_name);
    void _update_mode_visibility(const QString& mode_key);

private:
    // The parts of the dialog, top to bottom, then the signals of its fields.
    QFormLayout* _build_mode_form(const QString& current_mode, int current_device_id, const QJsonObject& defaults);
    QGroupBox* _build_serial_group(const QStringList& parity_modes, const QJsonObject& defaults);
    QGroupBox* _build_network_group(const QJsonObject& defaults);
    QFormLayout* _build_common_form(const QJsonObject& defaults);
    QHBoxLayout* _build_buttons();
    void _connect_fields();

    void _on_mode_changed();
    void _on_refresh_clicked();
    void _defer_focus_connect();
    // The end of a field's editing hands the focus to "Connect" only when Enter ended it.
    void _focus_connect_after_enter(const QWidget* field);
    QString _selected_port_name() const;

    QList<int> _baud_values;
};
