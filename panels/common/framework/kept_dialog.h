#pragma once
// The configuration dialogs of the panels: the key rule they all share, and for those a panel
// keeps for its whole life their subscribe / close / hide rules, the refusals and steps of their
// openers, their common look, and the rows of the latched-status dialogs.

#include <QDialog>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <optional>

class QCloseEvent;
class QHideEvent;
class QLabel;
class QTimer;
class QWidget;
class FocusFrame;

// A configuration dialog of a panel, modal or kept. Enter never presses one of its buttons:
// none of them is a default or auto-default button, so Enter in a field writes nothing and only
// a click (or Space on a focused button) acts. The message boxes it shows keep their own
// default buttons.
//
// The keys stay where the user was: a button of the dialog that is disabled while it has the
// keyboard (a Write that waits while its write is out) gives the focus back to the field the
// user was last in, its cursor where the user left it and nothing selected, so a key typed at
// once goes on there. Left to itself, the focus would pass to the next control with its text
// selected (that field too, when it is the user's), where that key would replace a value or
// pick an item. A field is the user's once the user clicked it, typed in it or moved the
// keyboard to it from another control of the dialog; where the focus lands as the dialog opens
// or comes back to the front is Qt's choice, not the user's. With no field of the user's, the
// keyboard goes to the dialog itself, where a key changes nothing.
//
// Wherever the keyboard is in the dialog, it is drawn there: a frame in the accent colour over
// the control that has it, whatever that control's style sheet draws (a styled combo box or
// button draws no focus of its own).
class ConfigDialog : public QDialog {
    Q_OBJECT
public:
    explicit ConfigDialog(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
    // The application's focus changes reach the dialog through a connection of its own, which
    // ends here: left to ~QObject, it would call _focus_moved on a dialog already half gone (its
    // children lose the focus as they are destroyed).
    ~ConfigDialog() override;

    // Before the dialog first shows (where Qt would make its first auto-default button the
    // default), every button of the dialog's own window gives up being a default.
    void setVisible(bool visible) override;

protected:
    // Hiding a widget drops the repaints still pending in every window below it, this dialog's
    // too: a control changed in the same turn as the panel went hidden (a Write enabled again as
    // a disconnect loses its write) would keep its old look on screen. So from its first showing
    // the dialog watches its parent, and after each hide of it a shown dialog repaints anew.
    // It also watches the control of its own that has the keyboard (see _keyboard_at).
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // A widget of this dialog other than the dialog itself.
    bool _is_control(const QWidget* widget) const;
    void _focus_moved(QWidget* old, QWidget* now);
    // The focus rule, once a button of the dialog was disabled while it had the keyboard.
    void _give_the_keys_back();
    // The frame and the watch follow the control that has the keyboard, if it is this dialog's.
    void _follow_keyboard(QWidget* control);

    // The field the user was last in (a control of this dialog other than a button), and the
    // cursor position its text had when the keyboard left it.
    QPointer<QWidget> _last_field;
    int _last_cursor = 0;
    // The control of this dialog that has the keyboard, watched for the user's keys and clicks
    // and for its size, and the frame drawn over it.
    QPointer<QWidget> _keyboard_at;
    QPointer<FocusFrame> _focus_frame;
    QMetaObject::Connection _focus_watch;
};

// A configuration dialog that the panel keeps for its whole life and shows again at each
// opening. It follows the panel's update signals from construction; closing it by the window's
// close button unsubscribes it, while Esc only hides it and leaves it subscribed. Its timers run
// only while it is up: a dialog put away reads nothing.
class KeptDialog : public ConfigDialog {
    Q_OBJECT
public:
    using ConfigDialog::ConfigDialog;

    // Called by the opener when the dialog already exists: subscribes again after a close,
    // then re-arms the dialog as its kind needs.
    void ensure_connected();
    bool is_subscribed() const { return _connected; }

protected:
    // The dialog's subscriptions to its panel; made by _subscribe().
    virtual QList<QMetaObject::Connection> _make_subscriptions() = 0;
    // What a later opening does; `resubscribed` tells whether the dialog had been closed.
    virtual void _rearm(bool resubscribed) = 0;
    // Derived constructors call this once their widgets exist.
    void _subscribe();
    // `timer` (the dialog's child) runs while the dialog is up: it starts now, stops when the
    // dialog is hidden or closed, and starts again at the next opening, after _rearm.
    void _run_while_open(QTimer* timer);
    void closeEvent(QCloseEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    bool _connected = false;
    QList<QMetaObject::Connection> _subscriptions;
    QList<QTimer*> _open_timers;
};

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

// Style sheet of the kept dialogs: background BG_COLOR, labels TEXT_COLOR, and the widgets named by
// `editors` (for example "QLineEdit, QPushButton") white with a thin grey border; a focused line
// edit gets the accent border, and each of those widgets, when disabled, the theme's disabled
// look.
QString kept_dialog_style_sheet(const QString& editors);
// A header cell of the dialogs' grids: bold Arial 10, white on ACCENT_COLOR, centred.
QLabel* make_dialog_header_cell(const QString& text);

// The first `rows` status labels of a latched-status dialog show "ON" or "OFF" in the state pill
// of their bit (a missing bit is OFF). Nothing is repainted while the states equal `last`.
void paint_latched_states(const QList<QLabel*>& labels, int rows, const QList<bool>& bits,
                          std::optional<QList<bool>>& last);
// The first `rows` counter labels show "counter(<counter_start + row>) : <value>" (a missing
// value is 0). Nothing is repainted while the values equal `last`.
void paint_latched_counters(const QList<QLabel*>& labels, int rows, int counter_start, const QList<int>& counters,
                            std::optional<QList<int>>& last);
