#pragma once
// How the simulator's server is reached (serial RTU, Modbus TCP or RTU over TCP), and the
// simulator's own settings file, slave_sim_prefs.json, beside the main preferences.

#include "platform/class_ComMgr.h"
#include "tools/panel_slave_simulator_datastore.h"

#include <QDialog>
#include <QJsonObject>
#include <QString>

#include <array>

class QComboBox;
class QDialogButtonBox;
class QFormLayout;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QSpinBox;

// The register-view settings of one function code.
struct FcViewSettings {
    int start = 1;   // 1-based
    int length = 10;
    QString data_type = QStringLiteral("signed_decimal");  // any text; the view copes with unknown keys
    bool operator==(const FcViewSettings&) const = default;
};
// Function codes 1..4 at indexes 0..3.
using FcSettingsTable = std::array<FcViewSettings, 4>;

// The parameter map's keys, in the order they are written.
const QStringList& sim_conn_keys();
QJsonObject sim_conn_to_json(const SimConnParams& params);

QString _get_sim_prefs_file();
// The stored parameter map with each value the simulator cannot use (wrong kind, out of range,
// an overlong text) replaced by its default and logged; good values and missing keys as stored.
QJsonObject checked_sim_conn(QJsonObject conn);
// The stored parameter map as the file holds it; a `conn` that is no object counts as an
// empty one, with one log line.
QJsonObject stored_sim_conn(QJsonObject prefs);
// The file's object; empty when it is missing, unreadable, not JSON or not an object. `text`,
// when given, takes the file's bytes (empty where the object is).
QJsonObject _load_sim_prefs(QByteArray* text = nullptr);
// Replaces the file whole (conn first, then fc_settings "1".."4"); a failure is ignored.
void _save_sim_prefs(const QJsonObject& prefs);

// The stored per-code view settings, each checked against its table's size; a bad or
// missing entry gives start 1, length 10, "signed_decimal". `file_text` is the file as
// written: a start or length written with a decimal point or an exponent (5.0, 5e0) is no
// whole number, though it parses as one.
FcSettingsTable fc_settings_from_prefs(const QJsonObject& prefs, const QByteArray& file_text);
// The settings file's object for a `conn` map and the view settings.
QJsonObject sim_prefs_object(const QJsonObject& conn, const FcSettingsTable& fc_settings);

class ConnectionDialog : public QDialog {
    Q_OBJECT
public:
    // `defaults` is the stored parameter map: loose values, each row falling back to its
    // own default when its value cannot be read.
    ConnectionDialog(QWidget* parent, const QJsonObject& defaults, ComMgr lister = ComMgr(18));

    SimConnParams get_params() const;

    QComboBox* mode_combo = nullptr;
    QSpinBox* device_id_spin = nullptr;
    QGroupBox* rtu_group = nullptr;
    QComboBox* port_combo = nullptr;
    QPushButton* refresh_btn = nullptr;
    QComboBox* baud_combo = nullptr;
    QComboBox* bit_combo = nullptr;
    QGroupBox* tcp_group = nullptr;
    QLineEdit* host_edit = nullptr;
    QSpinBox* port_spin = nullptr;
    QSpinBox* timeout_spin = nullptr;
    QSpinBox* gap_spin = nullptr;
    QPushButton* start_btn = nullptr;

public slots:
    void _refresh_ports();
    void _update_vis();

private:
    // The parts of the dialog, top to bottom, then the stored choices put in them.
    QFormLayout* _build_mode_form(const QJsonObject& defaults);
    QGroupBox* _build_serial_group();
    QGroupBox* _build_network_group(const QJsonObject& defaults);
    QFormLayout* _build_timing_form(const QJsonObject& defaults);
    QDialogButtonBox* _build_buttons();
    void _seed_choices(const QJsonObject& defaults);
    QString _port_name_at(int index) const;

    ComMgr _lister;
};
