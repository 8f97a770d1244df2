/*
 * Shows the communication settings in a modal form and leaves reading and writing them to
 * callbacks from its owner; the reset command is the one request it sends itself. The constructor
 * calls the start callback for the address refresh and done() calls the matching stop. A write
 * runs with message boxes suppressed, and its outcome is then shown in a single box, which offers
 * a reset if a client was found. After an acknowledged reset the dialog waits, closes, disconnects
 * through the main window and opens the connection setup again.
 */
#include "panels/common/screen_pieces/device_settings_dialog.h"

#include "panels/common/framework/message_boxes.h"
#include "panels/common/framework/theme.h"
#include "panels/common/framework/ui_lookup.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QEventLoop>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>
#include <limits>

Q_LOGGING_CATEGORY(lc_device_dialog, "perlix.dialogs")

namespace {

constexpr int EXTRA_WIDGET_UIDS[] = {11, 19, 20};
// Used when the field does not hold a whole number, for instance when it is empty or reads 1.5.
constexpr int POLL_INTERVAL_FALLBACK = 1000;

QString rule_line() {
    return QString(41, QChar(0x2500));
}

// The switch value comes as text because the caller passes "Unknown" when no address has been
// read.
QString config_written_text(const QString& switch_value, const QString& baud, const QString& parity) {
    const QStringList lines{
        QStringLiteral("Switch Value  :  ") + switch_value,
        QStringLiteral("Baud Rate     :  ") + baud,
        QStringLiteral("Parity            :  ") + parity,
        QString(),
        QStringLiteral("Configuration written to device successfully."),
        QString(),
        rule_line(),
        QStringLiteral("RESET DEVICE"),
        QStringLiteral("  Software  will try to reset the device."),
        QStringLiteral("  Baud / parity changes apply automatically"),
        QStringLiteral("  Make sure the  switch is set to 01~99 before clicking reset."),
        QString(42, QLatin1Char(' ')),
        QStringLiteral("CLOSE  and manual power cycle"),
        QStringLiteral("  Power OFF then ON the device."),
        QStringLiteral("  Set the device switch to 01~99 before"),
        QStringLiteral("  powering on so it uses the new settings."),
        rule_line(),
    };
    return lines.join(QLatin1Char('\n'));
}

QString reset_button_style() {
    return QStringLiteral("QPushButton { background-color:#DC3545; color:white; font-weight:bold; border:1px solid #B02A37;"
                          " border-radius:4px; min-width:110px; padding:4px 14px; }"
                          " QPushButton:hover { background-color:#C82333; }") +
           disabled_button_rule();
}

// "index - name" for each choice; the current index is selected when there is such an item.
QComboBox* index_combo(const QStringList& names, int current, QWidget* parent) {
    // An item's position is the value written to the register, so the items must keep the order of
    // the table, without sorting or extra entries. A current index outside the list selects item
    // 0.
    auto* combo = new QComboBox(parent);
    for (int i = 0; i < names.size(); ++i)
        combo->addItem(QStringLiteral("%1 - %2").arg(i).arg(names[i]));
    combo->setCurrentIndex(current >= 0 && current < combo->count() ? current : 0);
    return combo;
}

}  // namespace

bool has_extra_comm_fields(std::optional<int> module_uid) {
    if (!module_uid)
        return false;
    for (int uid : EXTRA_WIDGET_UIDS) {
        if (uid == *module_uid)
            return true;
    }
    return false;
}

// The start callback comes last, when every field it might lead to has been built.
BaudParityDialog::BaudParityDialog(QWidget* parent, BaudParityOptions options)
    : ConfigDialog(parent), _options(std::move(options)) {
    setWindowTitle(QStringLiteral("Baud Rate / Bit Setting Config"));
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(_build_form());
    layout->addLayout(_build_actions());
    layout->addLayout(_build_close_row());

    connect(btn_read, &QPushButton::clicked, this, &BaudParityDialog::on_read);
    connect(btn_write_config, &QPushButton::clicked, this, &BaudParityDialog::on_write_config);
    connect(btn_close, &QPushButton::clicked, this, &QDialog::accept);

    if (_options.start_auto_read_cb)
        _options.start_auto_read_cb();
}

// The labels use the 4xxxx numbering of holding registers, where 40001 is address 0: register 100
// is shown as 40101 and 104 as 40105.
QFormLayout* BaudParityDialog::_build_form() {
    auto* form = new QFormLayout();
    form->setLabelAlignment(Qt::AlignRight);
    address_edit = new QLineEdit(this);
    address_edit->setReadOnly(true);
    address_edit->setPlaceholderText(QStringLiteral("Unknown"));
    form->addRow(QStringLiteral("Address or switch value (40101):"), address_edit);
    QStringList bauds;
    for (int baud : _options.baud_values)
        bauds << QString::number(baud);
    baud_index_combo = index_combo(bauds, _options.current_baud_index, this);
    form->addRow(QStringLiteral("BAUD RATE (40102):"), baud_index_combo);
    parity_index_combo = index_combo(_options.parity_modes, _options.current_parity_index, this);
    form->addRow(QStringLiteral("BIT SETTING (40103):"), parity_index_combo);
    extra_widget = _build_extra_fields();
    form->addRow(extra_widget);
    return form;
}

// Built for every module and merely hidden where it does not apply, because on_write_config reads
// both fields whatever the module.
QWidget* BaudParityDialog::_build_extra_fields() {
    auto* extra = new QWidget(this);
    auto* extra_form = new QFormLayout(extra);
    extra_form->setContentsMargins(0, 0, 0, 0);
    extra_form->setLabelAlignment(Qt::AlignRight);
    device_mode_combo = new QComboBox(extra);
    // The item data holds the register value; set_extra_values searches by it and the write sends
    // it.
    device_mode_combo->addItem(QStringLiteral("0 - Server (Slave) "), 0);
    device_mode_combo->addItem(QStringLiteral("1 - Client (Master)"), 1);
    extra_form->addRow(QStringLiteral("Device Mode (40104):"), device_mode_combo);
    poll_interval_edit = new QLineEdit(QStringLiteral("10"), extra);
    extra_form->addRow(QStringLiteral("Poll Interval (1=0.1S) (40105):"), poll_interval_edit);
    extra->setVisible(has_extra_comm_fields(_options.module_uid));
    return extra;
}

QHBoxLayout* BaudParityDialog::_build_actions() {
    auto* actions = new QHBoxLayout();
    btn_read = new QPushButton(QStringLiteral("Read Config"), this);
    btn_write_config = new QPushButton(QStringLiteral("Write Config"), this);
    actions->addWidget(btn_read);
    actions->addWidget(btn_write_config);
    return actions;
}

QHBoxLayout* BaudParityDialog::_build_close_row() {
    auto* close_row = new QHBoxLayout();
    close_row->addStretch(1);
    btn_close = new QPushButton(QStringLiteral("Close"), this);
    close_row->addWidget(btn_close);
    return close_row;
}

void BaudParityDialog::set_address_value(std::optional<int> value) {
    if (value)
        address_edit->setText(QString::number(*value));
    else
        address_edit->clear();
}

// A mode that is not in the list, such as 2, leaves the selection alone, while the interval is
// replaced in any case.
void BaudParityDialog::set_extra_values(int dev_mode, int poll_interval) {
    const int item = device_mode_combo->findData(dev_mode);
    if (item >= 0)
        device_mode_combo->setCurrentIndex(item);
    poll_interval_edit->setText(QString::number(poll_interval));
}

void BaudParityDialog::on_read() {
    if (_options.read_cb)
        _options.read_cb();
}

// Accepting, rejecting and the end of a reset all pass through here, so the address refresh is
// stopped on each of these ways out, before exec() can return.
void BaudParityDialog::done(int result) {
    if (_options.stop_auto_read_cb)
        _options.stop_auto_read_cb();
    QDialog::done(result);
}

// _do_device_reset disables the dialog while the module restarts. A disabled window can still get
// a close request from the window system, so it is refused here.
void BaudParityDialog::closeEvent(QCloseEvent* event) {
    if (!isEnabled()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// Searches up the parent chain, so the dialog must be opened under a widget that holds the client.
// Without one the result box offers no reset.
ModbusClientPtr BaudParityDialog::_get_client() const {
    if (const ClientHolder* holder = nearest_ancestor<ClientHolder>(this))
        return holder->held_client();
    return nullptr;
}

// Used for the messages and the reset. The write callback addresses the device with its owner's
// unit id instead.
int BaudParityDialog::_get_device_id() const {
    if (const DeviceIdSource* source = nearest_ancestor<DeviceIdSource>(this))
        return source->current_device_id();
    return 1;
}

ConnectionControl* BaudParityDialog::_get_main_window() const {
    return nearest_ancestor<ConnectionControl>(this);
}

// Accepts an optional sign and digits, with spaces around them ignored: " 25 " gives 25. Values
// beyond int are held at its limits, so that the owner's range test can refuse them.
int BaudParityDialog::poll_interval_value() const {
    static const QRegularExpression whole_number(QStringLiteral("^[+-]?[0-9]+$"));
    const QString text = poll_interval_edit->text().trimmed();
    if (!whole_number.match(text).hasMatch())
        return POLL_INTERVAL_FALLBACK;
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    if (!ok)  // more digits than any register holds: keep it out of range rather than wrap
        return text.startsWith(QLatin1Char('-')) ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max();
    // 3000000000 fits in 64 bits but not in a 32-bit int, where a plain cast would turn it into
    // -1294967296.
    if (value > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (value < std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

// Takes the rate from the table, because the item text also carries the index in front.
QString BaudParityDialog::shown_baud_rate() const {
    const int index = baud_index_combo->currentIndex();
    if (index >= 0 && index < _options.baud_values.size())
        return QString::number(_options.baud_values[index]);
    return baud_index_combo->currentText();
}

// Cuts at the first separator, so "1 - X" gives "X" and a name that itself contains " - " stays
// whole.
QString BaudParityDialog::shown_parity() const {
    const QString text = parity_index_combo->currentText();
    const qsizetype separator = text.indexOf(QLatin1String(" - "));
    return separator < 0 ? text : text.mid(separator + 3);
}

// A write fails in three ways: the callback throws, a failure is seen while boxes are suppressed,
// or the result is an explicit false. An empty result alone counts as success.
bool BaudParityDialog::run_write_callback(int poll_interval) {
    bool failed = false;
    WriteConfigResult result;
    {
        // The inner scope ends the suppression before the caller shows its own result box, which
        // would otherwise be suppressed too.
        SuppressAllMessageBoxes mute;
        try {
            result = _options.write_config_cb(baud_index_combo->currentIndex(), parity_index_combo->currentIndex(),
                                              device_mode_combo->currentData().toInt(), poll_interval);
        } catch (const std::exception& error) {
            qCWarning(lc_device_dialog).noquote() << QStringLiteral("write_config_cb raised: %1").arg(QString::fromUtf8(error.what()));
            failed = true;
        } catch (...) {
            qCWarning(lc_device_dialog).noquote() << QStringLiteral("write_config_cb raised: unknown error");
            failed = true;
        }
        // Must be read inside the scope, while the suppression object still exists.
        failed = failed || mute.failure_seen();
    }
    if (result.has_value() && !*result)
        failed = true;
    return !failed;
}

// Interval, device id and client are taken before the write, so a later reset uses the same id and
// client even if the panel's change meanwhile.
void BaudParityDialog::on_write_config() {
    if (!_options.write_config_cb)
        return;
    const int poll_interval = poll_interval_value();
    const int device_id = _get_device_id();
    const ModbusClientPtr client = _get_client();

    if (!run_write_callback(poll_interval)) {
        MessageBoxService::warning(this, QStringLiteral("Write Failed"),
                                   QStringLiteral("Could not write configuration to Device ID %1.\n"
                                                  "Check the connection and try again.")
                                       .arg(device_id));
        return;
    }
    show_config_written(client, device_id);
}

void BaudParityDialog::show_config_written(const ModbusClientPtr& client, int device_id) {
    const QString switch_text = address_edit->text().trimmed();
    QMessageBox box(QMessageBox::Information, QStringLiteral("Config Written"),
                    config_written_text(switch_text.isEmpty() ? QStringLiteral("Unknown") : switch_text,
                                        shown_baud_rate(), shown_parity()),
                    QMessageBox::NoButton, this);
    QPushButton* close_button = box.addButton(QStringLiteral("CLOSE"), QMessageBox::AcceptRole);
    QPushButton* reset_button = nullptr;
    if (client) {
        reset_button = box.addButton(QStringLiteral("Reset Device"), QMessageBox::ActionRole);
        reset_button->setStyleSheet(reset_button_style());
    }
    // Enter and Escape both choose CLOSE, so a reset needs a deliberate click.
    box.setDefaultButton(close_button);
    box.setEscapeButton(close_button);
    MessageBoxService::exec(box);
    if (reset_button && box.clickedButton() == reset_button)
        _do_device_reset(client, device_id);
}

// Needs a client; the button that leads here exists only when there is one.
void BaudParityDialog::_do_device_reset(const ModbusClientPtr& client, int device_id) {
    const ModbusReply reply = client->write_register(RESET_REGISTER_ADDRESS, RESET_MAGIC_VALUE, device_id);
    if (reply.isError()) {
        // The client's own text is used only when the request raised and gave one; a plain error
        // reply gets the general sentence.
        const QString reason = reply.raised() && !reply.error.isEmpty()
                                   ? reply.error
                                   : QStringLiteral("Device did not acknowledge the reset command.");
        MessageBoxService::warning(this, QStringLiteral("Reset Failed"),
                                   QStringLiteral("Could not send reset command to Device ID %1.\n\n%2\n\n"
                                                  "Please power cycle the device manually.\n"
                                                  "Remember to set the switch to 01-99 before powering on.")
                                       .arg(device_id)
                                       .arg(reason));
        return;
    }

    // The module restarts; timers (the address read among them) keep running meanwhile, but
    // the dialog takes no input, so neither Write Config nor Close can re-enter it.
    QPointer<BaudParityDialog> self(this);
    setEnabled(false);
    {
        // The local loop ends after RESET_WAIT_MS, or at once if the dialog is destroyed. In that
        // case self is null and no member may be touched any more.
        QEventLoop wait;
        QTimer::singleShot(RESET_WAIT_MS, Qt::PreciseTimer, &wait, &QEventLoop::quit);
        connect(this, &QObject::destroyed, &wait, &QEventLoop::quit);
        wait.exec();
    }
    if (!self)
        return;
    setEnabled(true);

    ConnectionControl* main_window = _get_main_window();
    // Guards the window through its QWidget side. It stays null when the connection control is not
    // a widget, and the setup is then not opened.
    QPointer<QWidget> main_widget = dynamic_cast<QWidget*>(main_window);
    // Stops the address refresh before the link is cut. The owner's exec() returns only when this
    // method has unwound, so its test for restarting the polling sees the state after
    // disconnect_client().
    done(0);

    if (!main_window) {
        // Shown without a parent because the dialog has just been closed.
        MessageBoxService::information(nullptr, QStringLiteral("Reset Sent"),
                                       QStringLiteral("Reset command sent successfully.\n"
                                                      "Please reconnect manually using the Connection Setup."));
        return;
    }
    try {
        // An exception is logged and goes no further, so the connection setup still opens after a
        // failed disconnect.
        main_window->disconnect_client();
    } catch (const std::exception& error) {
        qCWarning(lc_device_dialog).noquote()
            << QStringLiteral("disconnect_client raised during reset: %1").arg(QString::fromUtf8(error.what()));
    } catch (...) {
        qCWarning(lc_device_dialog).noquote() << QStringLiteral("disconnect_client raised during reset: unknown error");
    }
    if (main_widget) {
        // The delay lets this method and the owner's exec() unwind before another window opens.
        // With the main window as context, the call is dropped if that window is destroyed first.
        QTimer::singleShot(100, Qt::PreciseTimer, main_widget, [main_widget] {
            if (auto* control = dynamic_cast<ConnectionControl*>(main_widget.data()))
                control->open_connection_setup();
        });
    }
}
