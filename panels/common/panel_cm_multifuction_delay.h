#pragma once
// The on/off delay editor shared by the digital output, mixed and universal panels, and the
// opening rules that every kept configuration dialog follows.

#include <QDialog>
#include <QList>
#include <QMetaObject>
#include <QMetaType>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

class QCloseEvent;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

// One output's delays, in units of 10 ms.
struct OnOffDelay {
    int on = 0;
    int off = 0;
    friend bool operator==(const OnOffDelay&, const OnOffDelay&) = default;
};
Q_DECLARE_METATYPE(OnOffDelay)

// Holding-register bases of the delays. Relay panels name them RELAY_*, the universal module
// AI_ALARM_*; whichever a panel leaves out falls back to the next, then to 400 / 450.
struct DelayRegisterMap {
    std::optional<int> RELAY_ON_DELAY_ADDR;
    std::optional<int> RELAY_OFF_DELAY_ADDR;
    std::optional<int> AI_ALARM_ON_DELAY_ADDR;
    std::optional<int> AI_ALARM_OFF_DELAY_ADDR;

    int on_base() const;
    int off_base() const;
};

// What a host tells the dialog about its outputs; empty texts and absent counts take the defaults
// (rows: relay_channel_count, else point_length, else 4; "Relay"; "RL").
struct DelayDialogSettings {
    std::optional<int> relay_channel_count;
    std::optional<int> point_length;
    QString delay_target_name;
    QString delay_channel_prefix;
    bool delay_individual_write = false;
    DelayRegisterMap registers;
};

// The host side the dialog talks to; it never reaches the device itself.
class DelaySource {
public:
    using DelaySlot = std::function<void(const QList<OnOffDelay>&)>;
    virtual ~DelaySource() = default;

    virtual DelayDialogSettings delay_dialog_settings() const = 0;
    // Connects the host's alarm_delay_updated to `slot`, run in `receiver`'s context.
    virtual QMetaObject::Connection subscribe_alarm_delay(QObject* receiver, DelaySlot slot) = 0;
    virtual void request_alarm_delay_refresh() = 0;
    virtual void request_alarm_delay_write(const QList<OnOffDelay>& configs) = 0;
    // Hosts that can write one output's pair say so; the others never get the call.
    virtual bool has_request_alarm_delay_write_single() const = 0;
    virtual void request_alarm_delay_write_single(int index, int on, int off) = 0;
};

// A configuration dialog that the panel keeps for its whole life and shows again at each
// opening. It follows the panel's update signals from construction; closing it by the window's
// close button unsubscribes it, while Esc only hides it and leaves it subscribed.
class KeptDialog : public QDialog {
    Q_OBJECT
public:
    using QDialog::QDialog;

    // Called by the opener when the dialog already exists: subscribes again after a close,
    // then re-arms the dialog as its kind needs.
    void ensure_connected();
    bool is_subscribed() const { return _connected; }

protected:
    // The dialog's subscriptions to its panel; made by _subscribe().
    virtual QList<QMetaObject::Connection> _make_subscriptions() = 0;
    // What a later opening does; `resubscribed` tells whether the dialog had been closed.
    virtual void _rearm(bool resubscribed) = 0;
    // Extra work when the window is closed (timers).
    virtual void _on_closed() {}
    // Derived constructors call this once their widgets exist.
    void _subscribe();
    void closeEvent(QCloseEvent* event) override;

private:
    bool _connected = false;
    QList<QMetaObject::Connection> _subscriptions;
};

class AlarmDelayDialog : public KeptDialog {
    Q_OBJECT
public:
    AlarmDelayDialog(QWidget* parent_panel, DelaySource& source);

    int row_count() const { return _rows; }
    bool row_write_enabled() const { return _row_write_enabled; }
    QLineEdit* on_edit(int row) const { return _on_edits.value(row); }
    QLineEdit* off_edit(int row) const { return _off_edits.value(row); }
    QPushButton* row_write_button(int row) const { return _row_write_buttons.value(row); }
    QPushButton* write_button() const { return _write_button; }

protected:
    QList<QMetaObject::Connection> _make_subscriptions() override;
    void _rearm(bool resubscribed) override;

private:
    void _build_layout();
    void _apply_config(const QList<OnOffDelay>& configs);
    // The row's pair, or nothing after the "Invalid" warning naming the row.
    std::optional<OnOffDelay> _parse_row_delays(int row);
    void _write_one_clicked(int row);
    void _write_clicked();
    void _fit_width();

    DelaySource& _source;
    int _rows = 4;
    QString _target_name;
    QString _prefix;
    bool _row_write_enabled = false;
    int _on_start = 0;
    int _off_start = 0;
    int _dialog_height = 320;
    QGridLayout* _grid = nullptr;
    QList<QLineEdit*> _on_edits;
    QList<QLineEdit*> _off_edits;
    QList<QPushButton*> _row_write_buttons;
    QPushButton* _write_button = nullptr;
};

// Style sheet of the kept dialogs: background BG_COLOR, labels TEXT_COLOR, and the widgets named by
// `editors` (for example "QLineEdit, QPushButton") white with a thin grey border; a focused line
// edit gets the accent border.
QString kept_dialog_style_sheet(const QString& editors);
// A header cell of the dialogs' grids: bold Arial 10, white on ACCENT_COLOR, centred.
QLabel* make_dialog_header_cell(const QString& text);

// The whole number in an editor's text, blanks around it allowed; an empty text is 0.
std::optional<int> parse_int_or_zero(const QString& text);

// The refusals every opener of a kept dialog makes: a critical box while the panel is
// comm-down, a warning box while it is not connected. True when the dialog may open.
bool kept_dialog_precheck(QWidget* parent, bool comm_down, bool connected);

// Creates the dialog at its first opening (make() may answer null, and then nothing opens and
// the next opening tries again); later openings re-arm it with ensure_connected(). Then shows,
// raises and activates it without waiting.
template <class Dialog, class Make>
Dialog* open_kept_dialog(QPointer<Dialog>& slot, Make&& make) {
    if (!slot) {
        slot = make();
        if (!slot)
            return nullptr;
    } else {
        slot->ensure_connected();
    }
    slot->show();
    slot->raise();
    slot->activateWindow();
    return slot;
}
