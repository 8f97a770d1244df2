/*
 * Turns the simulator's stored settings into a connection dialog and a table of view settings, and
 * back into the map that is saved. The JSON file is read both as an object and as raw text,
 * because the text alone shows how a number was written. Stored values are loose: each is checked,
 * clamped or replaced by a default before a widget or view takes it. The dialog builds its widgets
 * first, seeds them from the map, and only then connects its signals; get_params() reads the
 * widgets back into SimConnParams.
 */
#include "tools/panel_slave_simulator_dialog.h"

#include "panels/common/framework/theme.h"
#include "platform/config_folder.h"
#include "platform/json_io.h"
#include "platform/settings_check.h"
#include "tools/link_settings_groups.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

namespace {

const QString DEFAULT_HOST = QStringLiteral("0.0.0.0");

// The key is what the settings file and SimConnParams::mode hold; the label is only shown.
struct ModeEntry {
    const char* key;
    const char* label;
};
// The first entry doubles as the fallback for an unknown mode, both in checked_sim_conn() and in
// _seed_choices(), so the order matters.
constexpr std::array<ModeEntry, 3> MODES{{
    {"rtu_serial", "Modbus RTU (RS-485)"},
    {"tcp", "Modbus TCP"},
    {"rtu_over_tcp", "Modbus RTU over TCP"},
}};

// A spin box row's value from a loose value: the row's default when it does not read as a
// whole number; the spin box then clamps it to its range.
int spin_value(const QJsonObject& defaults, const char* key, int fallback) {
    const std::optional<qint64> v = coerce_int(defaults.value(QLatin1String(key)));
    if (!v)
        return fallback;
    // Clamped before the cast, since a bare cast would wrap: 3000000000 becomes 2147483647 here
    // and ends at the top of the spin box, where wrapping would make it negative and send it to
    // the bottom.
    return int(std::clamp<qint64>(*v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// A stored number that is a whole number as written (not a text, not a switch).
std::optional<qint64> whole_number(const QJsonValue& value) {
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    constexpr double limit = 9007199254740992.0;  // 2^53: beyond it a double is no exact count
    // 5.5 is refused here, but 5.0 passes, as its value is whole; FractionLiterals tells that case
    // apart.
    if (d != std::trunc(d) || std::fabs(d) > limit)
        return std::nullopt;
    return qint64(d);
}

// Which stored view entries ("fc_settings" "1".."4") write their start or length with a decimal
// point or an exponent. Parsed, 5.0 and 5e0 are the number 5 and no longer say how they were
// written, so the file's text is walked for them. The text is one the parser took; like the
// parser, the walk skips a byte-order mark. Where the walk cannot finish (nesting deeper than it
// goes, a text that changed since it was parsed) no entry can be told whole, and each counts as
// written with a fraction.
class FractionLiterals {
public:
    // Keeps a reference to the text, which must outlive the walk; the whole walk runs inside this
    // constructor, and the results stay in entries.
    explicit FractionLiterals(const QByteArray& text) : _t(text) {
        if (_t.startsWith("\xEF\xBB\xBF"))
            _i = 3;
        // A text without a value, such as an empty one, also fails the walk and marks all four
        // entries.
        if (!value(0))
            entries.fill(true);
    }
    // Function code n is at index n - 1.
    std::array<bool, 4> entries{};

private:
    void skip_blanks() {
        while (_i < _t.size() && (_t[_i] == ' ' || _t[_i] == '\t' || _t[_i] == '\n' || _t[_i] == '\r'))
            ++_i;
    }
    // Starts on the opening quote and leaves _i just past the closing one. A backslash skips two
    // characters, so an escaped quote does not end the string.
    QString string() {
        const qsizetype start = _i++;
        while (_i < _t.size() && _t[_i] != '"')
            _i += _t[_i] == '\\' ? 2 : 1;
        ++_i;
        // Includes both quotes, so that an escaped key can be put in a one-element array and
        // handed to the JSON parser as a complete document.
        const QByteArray quoted = _t.mid(start, _i - start);
        // A key with escapes reads as the parser read it.
        return quoted.contains('\\') ? QJsonDocument::fromJson('[' + quoted + ']').array().at(0).toString()
                                      : QString::fromUtf8(quoted.mid(1, quoted.size() - 2));
    }
    // Only a literal three levels down counts. In {"fc_settings":{"3":[5.0,10,"x"]}} the 5.0 has
    // the path fc_settings, 3, 0 and marks entries[2]; the 10 has the path fc_settings, 3, 1 and
    // is whole.
    void number(QByteArrayView literal) {
        const bool start_or_length = _path.size() == 3 && (_path[2] == u'0' || _path[2] == u'1');
        const bool whole = literal.indexOf('.') < 0 && literal.indexOf('e') < 0 && literal.indexOf('E') < 0;
        if (!start_or_length || _path[0] != QLatin1String("fc_settings") || whole)
            return;
        // Marks are only ever added, so a whole length does not clear the mark left by a
        // fractional start.
        for (int fc = FC_COIL; fc <= FC_IR; ++fc)
            entries[fc - 1] = entries[fc - 1] || _path[1] == QString::number(fc);
    }
    // False where the text is not what the parser took (it changed since): the walk ends.
    bool value(int depth) {
        skip_blanks();
        // The depth limit bounds the recursion, and with it the stack a deeply nested file can
        // use.
        if (_i >= _t.size() || depth > 64)
            return false;
        const char open = _t[_i];
        if (open == '{' || open == '[') {
            ++_i;
            for (int index = 0;; ++index) {
                skip_blanks();
                // Tested at the start of each round, which covers an empty container as well as
                // the end of a filled one.
                if (_i < _t.size() && _t[_i] == (open == '{' ? '}' : ']')) {
                    ++_i;
                    return true;
                }
                if (open == '{') {
                    // The path names the value about to be read: the key is pushed here, or the
                    // index for an array, and popped once value() returns.
                    _path << string();
                    skip_blanks();
                    ++_i;  // the colon
                } else {
                    _path << QString::number(index);
                }
                const bool read = value(depth + 1);
                _path.removeLast();
                skip_blanks();
                // A failure inside a nested value is passed up through every level, so the
                // constructor sees it.
                if (!read || _i >= _t.size())
                    return false;
                if (_t[_i] == ',')
                    ++_i;
            }
        }
        // Texts are walked only to step over them; a bracket, comma or decimal point inside one
        // must not be taken for structure or a number.
        if (open == '"') {
            string();
            return true;
        }
        const qsizetype start = _i;
        // Also passes over true, false and null, which end at the same delimiters as numbers.
        while (_i < _t.size() && !QByteArrayView(",]} \t\r\n").contains(_t[_i]))
            ++_i;
        if (open == '-' || (open >= '0' && open <= '9'))
            number(QByteArrayView(_t).sliced(start, _i - start));
        // No progress means a delimiter stood where a value was due; reporting it ends the walk.
        return _i > start;
    }

    const QByteArray& _t;
    qsizetype _i = 0;
    QStringList _path;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Parameter map and settings file

const QStringList& sim_conn_keys() {
    // The same eleven keys as in sim_conn_to_json(). Their order here is the order
    // _save_sim_prefs() hands to the writer, so a new parameter belongs in both.
    static const QStringList keys{
        QStringLiteral("mode"),     QStringLiteral("host"),         QStringLiteral("port"),
        QStringLiteral("serial_port"), QStringLiteral("baudrate"),  QStringLiteral("parity"),
        QStringLiteral("parity_index"), QStringLiteral("stopbits"), QStringLiteral("device_id"),
        QStringLiteral("timeout"),  QStringLiteral("request_gap_ms"),
    };
    return keys;
}

QJsonObject sim_conn_to_json(const SimConnParams& p) {
    return QJsonObject{
        {QStringLiteral("mode"), p.mode},
        {QStringLiteral("host"), p.host},
        {QStringLiteral("port"), p.port},
        {QStringLiteral("serial_port"), p.serial_port},
        {QStringLiteral("baudrate"), p.baudrate},
        {QStringLiteral("parity"), p.parity},
        {QStringLiteral("parity_index"), p.parity_index},
        {QStringLiteral("stopbits"), p.stopbits},
        {QStringLiteral("device_id"), p.device_id},
        {QStringLiteral("timeout"), p.timeout},
        {QStringLiteral("request_gap_ms"), p.request_gap_ms},
    };
}

QString _get_sim_prefs_file() {
    // get_config_file() makes the folder when it is missing.
    return QFileInfo(get_config_file()).dir().filePath(QStringLiteral("slave_sim_prefs.json"));
}

// Takes the map by value, so the caller's stored map stays as it was read and only the returned
// copy carries the replacements.
QJsonObject checked_sim_conn(QJsonObject conn) {
    SettingsCheck check(conn, QStringLiteral("slave_sim_prefs.json"));
    const SimConnParams defaults;
    QStringList mode_keys;
    for (const ModeEntry& m : MODES)
        mode_keys << QString::fromLatin1(m.key);
    // An unknown mode or rate leaves the selector at its first item, a number outside a spin
    // box's range goes to the nearer end, as the dialog would show them.
    check.one_of(QStringLiteral("mode"), mode_keys, mode_keys.first());
    check.text(QStringLiteral("host"), defaults.host);
    check.clamped_number(QStringLiteral("port"), 1, 65535, defaults.port);
    check.text(QStringLiteral("serial_port"), defaults.serial_port);
    const QString baudrate = QStringLiteral("baudrate");
    check.whole_number(baudrate, defaults.baudrate);
    // The selector's item is found by the rate's text.
    const QString rate_text = coerce_text(conn.value(baudrate));
    // The contains() test keeps an absent rate from turning into the first one: _seed_choices()
    // looks for 19200 when the key is missing.
    if (conn.contains(baudrate) && std::none_of(BAUD_VALUES.begin(), BAUD_VALUES.end(), [&rate_text](int rate) {
            return QString::number(rate) == rate_text;
        }))
        check.replace(baudrate, QStringLiteral("one of the %1 rates").arg(BAUD_VALUES.size()), BAUD_VALUES.front(),
                      QStringLiteral("the first rate,"));
    check.text(QStringLiteral("parity"), defaults.parity);
    check.whole_number(QStringLiteral("parity_index"), 0, 5, defaults.parity_index);
    check.whole_number(QStringLiteral("stopbits"), 1, 2, defaults.stopbits);
    check.clamped_number(QStringLiteral("device_id"), 1, 247, defaults.device_id);
    check.clamped_number(QStringLiteral("timeout"), 50, 30000, defaults.timeout);
    check.clamped_number(QStringLiteral("request_gap_ms"), 0, 10000, defaults.request_gap_ms);
    return conn;
}

// A missing entry and one that is not an object both give an empty map; only the second goes
// through SettingsCheck.
QJsonObject stored_sim_conn(QJsonObject prefs) {
    const QString conn = QStringLiteral("conn");
    if (prefs.contains(conn) && !prefs.value(conn).isObject())
        SettingsCheck(prefs, QStringLiteral("slave_sim_prefs.json")).replace(conn, QStringLiteral("an object"), QJsonObject());
    return prefs.value(conn).toObject();
}

QJsonObject _load_sim_prefs(QByteArray* text) {
    const QString path = _get_sim_prefs_file();
    std::optional<QJsonObject> prefs = read_settings_file(path);
    // The file is opened a second time for its raw text, so it can differ from what was parsed.
    // When parsing failed the text is left empty, in step with the empty object returned.
    if (text) {
        QFile file(path);
        *text = prefs && file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    return prefs.value_or(QJsonObject());
}

// QJsonObject does not keep the order of insertion, so the wanted key order is passed along: the
// two top-level keys, the function codes, then the connection keys.
void _save_sim_prefs(const QJsonObject& prefs) {
    static const QStringList order = QStringList{QStringLiteral("conn"), QStringLiteral("fc_settings"),
                                                 QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"),
                                                 QStringLiteral("4")} +
                                     sim_conn_keys();
    write_json_file(_get_sim_prefs_file(), prefs, order);
}

// Starts from the default table and takes a stored entry whole or not at all: one bad field leaves
// that function code at its defaults without touching the others.
FcSettingsTable fc_settings_from_prefs(const QJsonObject& prefs, const QByteArray& file_text) {
    FcSettingsTable table;
    const QJsonObject stored = prefs.value(QStringLiteral("fc_settings")).toObject();
    const std::array<bool, 4> written_with_fraction = FractionLiterals(file_text).entries;
    for (int fc = FC_COIL; fc <= FC_IR; ++fc) {
        const QJsonArray entry = stored.value(QString::number(fc)).toArray();
        if (entry.size() != 3 || !entry[2].isString() || written_with_fraction[fc - 1])
            continue;
        const std::optional<qint64> start = whole_number(entry[0]);
        const std::optional<qint64> length = whole_number(entry[1]);
        const int size = fc == FC_COIL || fc == FC_DI ? NUM_REGS_BIT : NUM_REGS_REG;
        // Start counts from 1, so 0 is refused and the table size itself is allowed. The two
        // numbers are checked separately: 65000 and 10 pass together for coils.
        if (!start || !length || *start < 1 || *start > size || *length < 1 || *length > size)
            continue;
        table[fc - 1] = FcViewSettings{int(*start), int(*length), entry[2].toString()};
    }
    return table;
}

// Writes each view as [start, length, type] under "1" to "4", the layout fc_settings_from_prefs()
// expects. The connection map goes in unchanged.
QJsonObject sim_prefs_object(const QJsonObject& conn, const FcSettingsTable& fc_settings) {
    QJsonObject fc;
    for (int i = 0; i < 4; ++i) {
        const FcViewSettings& s = fc_settings[i];
        fc.insert(QString::number(i + 1), QJsonArray{s.start, s.length, s.data_type});
    }
    return QJsonObject{{QStringLiteral("conn"), conn}, {QStringLiteral("fc_settings"), fc}};
}

// ---------------------------------------------------------------------------------------
// Dialog

ConnectionDialog::ConnectionDialog(QWidget* parent, const QJsonObject& defaults, ComMgr lister)
    : QDialog(parent), _lister(std::move(lister)) {
    setModal(true);
    setWindowTitle(QStringLiteral("Connection Setup"));

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(_build_mode_form(defaults));
    layout->addWidget(_build_serial_group());
    layout->addWidget(_build_network_group(defaults));
    layout->addLayout(_build_timing_form(defaults));
    layout->addWidget(_build_buttons());
    _seed_choices(defaults);

    // Connected after the seeding, so setting the mode there triggers nothing. The direct
    // _update_vis() call below is needed anyway: a mode left at the first item would emit no
    // change signal.
    connect(mode_combo, &QComboBox::currentIndexChanged, this, &ConnectionDialog::_update_vis);
    connect(refresh_btn, &QPushButton::clicked, this, &ConnectionDialog::_refresh_ports);
    _update_vis();
    // Runs once the event loop is reached. With the button as context, the call is dropped if the
    // dialog is destroyed first.
    QTimer::singleShot(0, start_btn, [btn = start_btn] { btn->setFocus(); });
}

QFormLayout* ConnectionDialog::_build_mode_form(const QJsonObject& defaults) {
    auto* top = new QFormLayout;
    top->setLabelAlignment(Qt::AlignRight);
    mode_combo = new QComboBox(this);
    for (const ModeEntry& m : MODES)
        mode_combo->addItem(QString::fromLatin1(m.label), QString::fromLatin1(m.key));
    // The fallbacks given to spin_value() here and in the other forms equal the defaults in
    // SimConnParams, so the two have to change together.
    device_id_spin = make_spin(this, 1, 247, spin_value(defaults, "device_id", 1));
    top->addRow(QStringLiteral("Connection Mode:"), mode_combo);
    top->addRow(QStringLiteral("Device ID:"), device_id_spin);
    return top;
}

QGroupBox* ConnectionDialog::_build_serial_group() {
    // The rate is carried as item data, where get_params() reads it back. The port list stays
    // unfilled until _seed_choices() calls _refresh_ports().
    const SerialGroup serial = build_serial_group(this, baud_value_list(), parity_mode_list(), RateItemData::rate);
    rtu_group = serial.box;
    port_combo = serial.port_combo;
    refresh_btn = serial.refresh_btn;
    baud_combo = serial.baud_combo;
    bit_combo = serial.bit_combo;
    return rtu_group;
}

QGroupBox* ConnectionDialog::_build_network_group(const QJsonObject& defaults) {
    const NetworkGroup network = build_network_group(this, QStringLiteral("Local IP:"));
    tcp_group = network.box;
    host_edit = network.address_edit;
    port_spin = network.port_spin;
    const QJsonValue host = defaults.value(QStringLiteral("host"));
    // Only a host that is not a text gets the default here; a stored blank is shown as it is, and
    // get_params() replaces it.
    host_edit->setText(host.isString() ? host.toString() : DEFAULT_HOST);
    port_spin->setValue(spin_value(defaults, "port", 502));
    return tcp_group;
}

QFormLayout* ConnectionDialog::_build_timing_form(const QJsonObject& defaults) {
    auto* bottom = new QFormLayout;
    timeout_spin = make_spin(this, 50, 30000, spin_value(defaults, "timeout", 2000));
    gap_spin = make_spin(this, 0, 10000, spin_value(defaults, "request_gap_ms", 20));
    bottom->addRow(QStringLiteral("Response Timeout (ms):"), timeout_spin);
    bottom->addRow(QStringLiteral("Gap Between Packets (ms):"), gap_spin);
    return bottom;
}

QDialogButtonBox* ConnectionDialog::_build_buttons() {
    auto* buttons = new QDialogButtonBox(this);
    start_btn = buttons->addButton(QStringLiteral("Start Server"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    start_btn->setFocusPolicy(Qt::StrongFocus);
    // Start Server only closes the dialog as accepted; the server is not started from here, and
    // the choices wait in the widgets for get_params().
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    return buttons;
}

// The mode, rate and bit setting of the stored map, then its port once the list is scanned.
void ConnectionDialog::_seed_choices(const QJsonObject& defaults) {
    // findData() gives -1 for an unknown or missing mode, which max() turns into the first item.
    const int mode_index = mode_combo->findData(defaults.value(QStringLiteral("mode")).toString());
    mode_combo->setCurrentIndex(std::max(0, mode_index));
    // The stored rate is matched by its text; one that is not in the table leaves the first.
    const QString baud_text = defaults.contains(QStringLiteral("baudrate"))
                                  ? coerce_text(defaults.value(QStringLiteral("baudrate")))
                                  : QStringLiteral("19200");
    baud_combo->setCurrentIndex(std::max(0, baud_combo->findText(baud_text)));
    const std::optional<qint64> parity_index = coerce_int(defaults.value(QStringLiteral("parity_index")));
    // The index is checked against the items present, so one equal to count() falls back to 0
    // instead of clearing the selection.
    bit_combo->setCurrentIndex(parity_index && *parity_index >= 0 && *parity_index < bit_combo->count()
                                   ? int(*parity_index)
                                   : 0);

    _refresh_ports();
    // The names and the rows of port_combo share one order, so an index in one serves the other. A
    // stored port that is no longer present leaves the first found port selected.
    const int stored_port = _lister.list_ports_name().indexOf(coerce_text(defaults.value(QStringLiteral("serial_port"))));
    if (stored_port >= 0 && port_combo->isEnabled())
        port_combo->setCurrentIndex(stored_port);
}

// An index outside the list, such as the -1 of a combo without a selection, gives an empty name
// instead of letting the exception out.
QString ConnectionDialog::_port_name_at(int index) const {
    try {
        return _lister.name(index);
    } catch (const std::out_of_range&) {
        return QString();
    }
}

void ConnectionDialog::_refresh_ports() {
    // Taken before the rebuild, so it names the port the user saw.
    const QString chosen = port_combo->isEnabled() ? _port_name_at(port_combo->currentIndex()) : QString();
    port_combo->clear();
    try {
        _lister.scan();
    } catch (const std::exception&) {
        // The enumeration failed; the previous list stays.
    }
    const QStringList names = _lister.list_ports_name();
    if (names.isEmpty()) {
        port_combo->addItem(QStringLiteral("No port found"));
        // The disabled state marks the row as a placeholder: the next refresh then takes no chosen
        // port from it, and _seed_choices() selects none.
        port_combo->setEnabled(false);
        return;
    }
    port_combo->addItems(_lister.list_ports_full_name());
    port_combo->setEnabled(true);
    // Matched by name because rows move: with COM1 and COM3 listed and COM3 chosen, COM3 goes from
    // row 1 to row 0 once COM1 is gone.
    const int again = names.indexOf(chosen);
    if (!chosen.isEmpty() && again >= 0)
        port_combo->setCurrentIndex(again);
}

void ConnectionDialog::_update_vis() {
    const QString mode = mode_combo->currentData().toString();
    const LinkKind kind = mode == QLatin1String("rtu_serial")     ? LinkKind::serial
                          : mode == QLatin1String("rtu_over_tcp") ? LinkKind::rtu_over_tcp
                                                                  : LinkKind::modbus_tcp;
    show_link_groups(rtu_group, tcp_group, kind);
    // The groups differ in height, so the window is fitted again after each change of mode.
    adjustSize();
}

// Reads every widget whatever the mode, so a TCP run still carries the serial choices, and
// switching modes does not lose them when the result is stored.
SimConnParams ConnectionDialog::get_params() const {
    SimConnParams p;
    p.mode = mode_combo->currentData().toString();
    const QString host = host_edit->text().trimmed();
    p.host = host.isEmpty() ? DEFAULT_HOST : host;
    p.port = port_spin->value();
    // With no ports the combo holds only the "No port found" row, so the list's count decides, not
    // the combo's index.
    p.serial_port = _lister.count() > 0 ? _port_name_at(port_combo->currentIndex()) : QString();
    p.baudrate = baud_combo->currentIndex() >= 0 ? baud_combo->currentData().toInt() : 19200;
    const int bit_index = bit_combo->currentIndex();
    // Without a selection the defaults of SimConnParams stay: parity N, index 0, one stop bit.
    if (bit_index >= 0) {
        const QString label = bit_combo->currentText();
        // The label itself is taken apart: "8E2" gives parity "E" from its second character and 2
        // stop bits from its last, so labels must keep that form.
        p.parity = label.mid(1, 1);
        p.parity_index = bit_index;
        p.stopbits = label.endsWith(u'2') ? 2 : 1;
    }
    p.device_id = device_id_spin->value();
    p.timeout = timeout_spin->value();
    p.request_gap_ms = gap_spin->value();
    return p;
}
