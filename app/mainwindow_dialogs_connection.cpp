/*
 * Builds the connection form from saved preferences and turns its fields back into a checked JSON
 * record. The builders create the widgets and set their starting values before any signal is
 * connected, so filling the form triggers none of the dialog's own slots; the port list and the
 * visible groups are then set by explicit calls. A mode change shows the groups that suit it,
 * while a port scan refills the port combo from conn_commgr, whose order the combo's index relies
 * on. After most choices the focus moves to "Connect", through a zero timer. get_params() reads
 * the widgets directly, so they hold the only copy of what the user entered.
 */
#include "app/mainwindow_dialogs_connection.h"

#include "app/connection_modes.h"
#include "panels/common/framework/message_boxes.h"
#include "platform/json_io.h"
#include "tools/link_settings_groups.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace {

// A whole number from the saved settings, `fallback` when it cannot be read; spin boxes
// then bring it into their range.
int saved_int(const QJsonObject& defaults, const QString& key, int fallback) {
    // Clamped before narrowing, because a plain cast would usually wrap: a saved 4294967297 would
    // turn into 1, a believable device ID, whereas here it becomes 2147483647 and the spin box can
    // limit it to its maximum.
    const std::optional<qint64> value = coerce_int(defaults.value(key));
    if (!value)
        return fallback;
    return static_cast<int>(std::clamp<qint64>(*value, std::numeric_limits<int>::min(),
                                               std::numeric_limits<int>::max()));
}

}  // namespace

// The order of the steps matters. Every builder must have run before _connect_fields(), which uses
// their widgets, and before the port scan, which fills com_combo and sends the focus to
// btn_connect.
ConnectionSetupDialog::ConnectionSetupDialog(QWidget* parent, const QList<int>& baud_values,
                                             const QStringList& parity_modes, const QString& current_mode,
                                             int current_device_id, const QJsonObject& defaults,
                                             ComMgr::PortSource port_source)
    : QDialog(parent), conn_commgr(18, std::move(port_source)), _baud_values(baud_values) {
    setWindowTitle(QStringLiteral("Connection Setup"));
    setModal(true);

    auto* root = new QVBoxLayout(this);
    root->addLayout(_build_mode_form(current_mode, current_device_id, defaults));
    root->addWidget(_build_serial_group(parity_modes, defaults));
    root->addWidget(_build_network_group(defaults));
    root->addLayout(_build_common_form(defaults));
    root->addLayout(_build_buttons());
    _connect_fields();

    // A missing or non-text port name becomes "no wish", and the scan then selects the first port.
    const QJsonValue saved_port = defaults.value(QStringLiteral("com_port"));
    _refresh_com_ports(saved_port.isString() ? std::optional<QString>(saved_port.toString()) : std::nullopt);
    // The mode was chosen before its signal was connected, so the groups have to be brought into
    // line by hand once.
    _update_mode_visibility(mode_combo->currentData().toString());
}

QFormLayout* ConnectionSetupDialog::_build_mode_form(const QString& current_mode, int current_device_id,
                                                     const QJsonObject& defaults) {
    auto* mode_form = new QFormLayout();
    mode_form->setLabelAlignment(Qt::AlignRight);
    mode_combo = new QComboBox(this);
    for (const ConnectionModeEntry& entry : CONNECTION_MODES)
        mode_combo->addItem(entry.label, entry.key);
    // current_mode counts only when the key is absent. A saved mode that is present but not
    // recognised goes to DEFAULT_CONNECTION_MODE, not to current_mode.
    const QJsonValue saved_mode =
        defaults.contains(QStringLiteral("mode")) ? defaults.value(QStringLiteral("mode")) : QJsonValue(current_mode);
    const QString mode_key = normalize_connection_mode(saved_mode, DEFAULT_CONNECTION_MODE).value_or(DEFAULT_CONNECTION_MODE);
    int mode_index = mode_combo->findData(mode_key);
    if (mode_index < 0)
        mode_index = mode_combo->findData(DEFAULT_CONNECTION_MODE);
    mode_combo->setCurrentIndex(mode_index);
    mode_form->addRow(QStringLiteral("Connection Mode:"), mode_combo);

    // Unlike the mode, the device ID falls back to current_device_id both when it is absent and
    // when it cannot be read as a number.
    device_id_spin = make_spin(this, 1, 247, saved_int(defaults, QStringLiteral("device_id"), current_device_id));
    mode_form->addRow(QStringLiteral("Device ID:"), device_id_spin);
    return mode_form;
}

QGroupBox* ConnectionSetupDialog::_build_serial_group(const QStringList& parity_modes, const QJsonObject& defaults) {
    // The shared builder returns the group's widgets together; they are copied to members because
    // the scan, the visibility switch and get_params() reach them there.
    const SerialGroup serial = build_serial_group(this, _baud_values, parity_modes, RateItemData::none);
    rtu_group = serial.box;
    com_combo = serial.port_combo;
    refresh_ports_btn = serial.refresh_btn;
    baud_combo = serial.baud_combo;
    parity_index_combo = serial.bit_combo;
    deflabel = serial.default_note;
    com_combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    // Read as a whole number first: a text such as "19200.0" names no rate and leaves the
    // first one selected.
    const int saved_baud = defaults.contains(QStringLiteral("baud")) ? saved_int(defaults, QStringLiteral("baud"), 0) : 19200;
    // The rate is looked up by its text, so a saved 9600 needs an entry "9600". For a rate that is
    // not offered findText gives -1, and the selection is left alone, since setting -1 would clear
    // it.
    const int baud_index = baud_combo->findText(QString::number(saved_baud));
    if (baud_index >= 0)
        baud_combo->setCurrentIndex(baud_index);
    const int parity_index = saved_int(defaults, QStringLiteral("parity_index"), 0);
    // An index outside the list falls back to the first entry: with three modes, 2 is kept while 3
    // and -1 both become 0.
    parity_index_combo->setCurrentIndex(parity_index >= 0 && parity_index < parity_modes.size() ? parity_index : 0);
    return rtu_group;
}

QGroupBox* ConnectionSetupDialog::_build_network_group(const QJsonObject& defaults) {
    const NetworkGroup network = build_network_group(this, QStringLiteral("IP Address:"));
    tcp_group = network.box;
    ip_edit = network.address_edit;
    port_spin = network.port_spin;
    // Only a missing key brings in the default address. Any saved value goes through coerce_text
    // instead, so an address the user left blank is not replaced by the default.
    const QJsonValue saved_ip = defaults.value(QStringLiteral("ip"));
    ip_edit->setText(saved_ip.isUndefined() ? QStringLiteral("192.168.0.7") : coerce_text(saved_ip));
    port_spin->setValue(saved_int(defaults, QStringLiteral("tcp_port"), 23));
    return tcp_group;
}

QFormLayout* ConnectionSetupDialog::_build_common_form(const QJsonObject& defaults) {
    auto* common_form = new QFormLayout();
    panel_refresh_spin = make_spin(this, 0, 120000, saved_int(defaults, QStringLiteral("panel_refresh"), 250));
    common_form->addRow(QStringLiteral("Screen Data Refresh Cycle (ms):"), panel_refresh_spin);
    timeout_spin = make_spin(this, 50, 30000, saved_int(defaults, QStringLiteral("timeout"), 2000));
    common_form->addRow(QStringLiteral("Response Timeout (ms):"), timeout_spin);
    request_gap_spin = make_spin(this, 0, 10000, saved_int(defaults, QStringLiteral("request_gap_ms"), 20));
    common_form->addRow(QStringLiteral("Gap Between Packets (ms):"), request_gap_spin);
    keep_panel_connected_check = new QCheckBox(this);
    keep_panel_connected_check->setChecked(coerce_bool(defaults.value(QStringLiteral("keep_panel_connected"))));
    common_form->addRow(QStringLiteral("Auto-retry on communication loss:"), keep_panel_connected_check);
    return common_form;
}

QHBoxLayout* ConnectionSetupDialog::_build_buttons() {
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    btn_connect = new QPushButton(QStringLiteral("Connect"), this);
    btn_connect->setFocusPolicy(Qt::StrongFocus);
    btn_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    buttons->addWidget(btn_connect);
    buttons->addWidget(btn_cancel);
    return buttons;
}

// The port and rate combos use `activated`, which only a user's choice emits, so selections made
// by code do not move the focus. The mode combo uses currentIndexChanged, so the groups follow a
// change made by code as well.
void ConnectionSetupDialog::_connect_fields() {
    connect(btn_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(refresh_ports_btn, &QPushButton::clicked, this, &ConnectionSetupDialog::_on_refresh_clicked);
    connect(mode_combo, &QComboBox::currentIndexChanged, this, &ConnectionSetupDialog::_on_mode_changed);
    connect(com_combo, &QComboBox::activated, this, &ConnectionSetupDialog::_defer_focus_connect);
    connect(baud_combo, &QComboBox::activated, this, &ConnectionSetupDialog::_defer_focus_connect);
    // Each lambda captures its own copy of `spin`; a reference would be dangling once the loop is
    // over.
    for (QSpinBox* spin : {device_id_spin, port_spin, panel_refresh_spin, timeout_spin, request_gap_spin})
        connect(spin, &QSpinBox::editingFinished, this, [this, spin] { _focus_connect_after_enter(spin); });
    connect(ip_edit, &QLineEdit::editingFinished, this, [this] { _focus_connect_after_enter(ip_edit); });
    connect(keep_panel_connected_check, &QCheckBox::stateChanged, this, &ConnectionSetupDialog::_defer_focus_connect);
}

ConnectionSetupDialog::~ConnectionSetupDialog() {
    // A dialog destroyed while shown is hidden by QDialog's destructor, when this part of it is
    // already gone; the field that had the focus then ends its editing, and nothing of this
    // class may answer it.
    for (QObject* child : findChildren<QObject*>())
        child->disconnect(this);
}

// Collects every field whatever the mode, so the settings of the hidden group are kept too. The
// one exception is com_port, which is empty for a network mode, and also for a serial mode when no
// port was found.
std::optional<QJsonObject> ConnectionSetupDialog::get_params() {
    const QString mode =
        normalize_connection_mode(mode_combo->currentData().toString(), DEFAULT_CONNECTION_MODE).value_or(DEFAULT_CONNECTION_MODE);
    QJsonObject params;
    params.insert(QStringLiteral("mode"), mode);
    params.insert(QStringLiteral("device_id"), device_id_spin->value());
    params.insert(QStringLiteral("com_port"), is_serial_connection_mode(mode) ? _selected_port_name() : QString());
    params.insert(QStringLiteral("baud"), baud_combo->currentText().toInt());
    params.insert(QStringLiteral("ip"), ip_edit->text().trimmed());
    params.insert(QStringLiteral("tcp_port"), port_spin->value());
    params.insert(QStringLiteral("panel_refresh"), panel_refresh_spin->value());
    params.insert(QStringLiteral("timeout"), timeout_spin->value());
    params.insert(QStringLiteral("request_gap_ms"), request_gap_spin->value());
    params.insert(QStringLiteral("keep_panel_connected"), keep_panel_connected_check->isChecked());
    params.insert(QStringLiteral("parity_index"), parity_index_combo->currentIndex());

    // A refused record leaves the dialog open with its fields untouched, so the user can correct
    // the entry and try again.
    const QString problem = validate_connection_params(params, _baud_values);
    if (!problem.isEmpty()) {
        MessageBoxService::warning(this, QStringLiteral("Invalid Connection Settings"), problem);
        return std::nullopt;
    }
    return params;
}

// `displays` and `names` run in parallel: the same index must mean the same port in both, since
// the match is made on the short name and applied to the combo that shows the long one.
void ConnectionSetupDialog::_refresh_com_ports(const std::optional<QString>& select_name) {
    QStringList displays;
    QStringList names;
    try {
        conn_commgr.scan();
        displays = conn_commgr.list_ports_full_name();
        names = conn_commgr.list_ports_name();
    } catch (const std::exception&) {
        // An enumeration that fails leaves the list empty; the network modes still work.
        displays.clear();
        // Both lists are emptied because the failure may come after `displays` was filled; entries
        // without matching names would then be offered.
        names.clear();
    }
    {
        // Clearing and refilling changes the current index several times; the blocker keeps
        // listeners from seeing a half-filled list, and its scope ends before the focus is moved.
        const QSignalBlocker block(com_combo);
        com_combo->clear();
        if (!displays.isEmpty()) {
            com_combo->addItems(displays);
            com_combo->setEnabled(true);
            // With COM3 and COM7 present, a wish for COM7 gives index 1. If it has been unplugged,
            // indexOf gives -1 and index 0 is selected.
            const int index = select_name ? static_cast<int>(names.indexOf(*select_name)) : -1;
            com_combo->setCurrentIndex(index >= 0 ? index : 0);
        } else {
            // The text is only a placeholder. Disabling the combo is what tells
            // _selected_port_name() that there is no real port behind index 0.
            com_combo->addItem(QStringLiteral("No port"));
            com_combo->setEnabled(false);
        }
    }
    _defer_focus_connect();
}

// Serial is tested first, then socket; any other key counts as Modbus TCP. adjustSize() then fits
// the window to the groups now shown.
void ConnectionSetupDialog::_update_mode_visibility(const QString& mode_key) {
    const LinkKind kind = is_serial_connection_mode(mode_key)   ? LinkKind::serial
                          : is_socket_connection_mode(mode_key) ? LinkKind::rtu_over_tcp
                                                                : LinkKind::modbus_tcp;
    show_link_groups(rtu_group, tcp_group, kind);
    adjustSize();
}

void ConnectionSetupDialog::_on_mode_changed() {
    _update_mode_visibility(mode_combo->currentData().toString());
    _defer_focus_connect();
}

void ConnectionSetupDialog::_on_refresh_clicked() {
    // Remember the port by name: its index may change with the new scan.
    const QString selected = _selected_port_name();
    _refresh_com_ports(selected.isEmpty() ? std::nullopt : std::optional<QString>(selected));
}

void ConnectionSetupDialog::_focus_connect_after_enter(const QWidget* field) {
    // Editing ends at Enter, with the field still focused, and also when the field loses the
    // focus to a click or Tab: the focus the user gave then stays where it went, or the keys
    // typed next would land on "Connect".
    if (field->hasFocus())
        _defer_focus_connect();
}

// The zero timer lets the event in progress finish first; focus set at once could be taken back by
// the widget still handling its click or key. With `this` as context the call is dropped if the
// dialog is destroyed before it runs.
void ConnectionSetupDialog::_defer_focus_connect() {
    QTimer::singleShot(0, this, [this] { btn_connect->setFocus(); });
}

// isEnabledTo(this) looks at the combo and the parents below the dialog. Plain isEnabled() would
// also be false while the dialog itself is disabled, and a chosen port would be reported as none.
// The index can be used on conn_commgr because the combo was filled from its last scan; the range
// check covers a mismatch between the two.
QString ConnectionSetupDialog::_selected_port_name() const {
    const int index = com_combo->currentIndex();
    if (!com_combo->isEnabledTo(this) || index < 0 || index >= conn_commgr.count())
        return {};
    return conn_commgr.name(index);
}
