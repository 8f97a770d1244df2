#pragma once
// The on/off delay editor shared by the digital output, mixed and universal panels.

#include "panels/common/kept_dialog.h"

#include <QList>
#include <QMetaObject>
#include <QMetaType>
#include <QString>
#include <functional>
#include <optional>

class QGridLayout;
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

// The whole number in an editor's text, blanks around it allowed; an empty text is 0.
std::optional<int> parse_int_or_zero(const QString& text);

