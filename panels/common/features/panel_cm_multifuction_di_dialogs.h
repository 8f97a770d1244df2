#pragma once
// The dialogs of the digital-input feature: DI mode / pulses per revolution of one input, the
// latched inputs with their counters, and the production-counter reset chooser. Each talks to
// its panel only through a narrow source and never to the device itself.

#include "panels/common/framework/kept_dialog.h"
#include "panels/common/features/panel_cm_multifuction_di.h"

#include <QDialog>
#include <QList>
#include <QMetaObject>
#include <QVector>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QScrollArea;
class QTimer;

// Mode and pulses per revolution of one multi-function input; run modally for one opening.
class DiModeDialog : public ConfigDialog {
    Q_OBJECT
public:
    // Null when the panel lacks a key the dialog shows (the text is logged).
    static DiModeDialog* create(QWidget* parent, DiModeSource& source, int di_index, int current_mode,
                                int current_ppr);

    // The mode last written from this dialog; at first the input's current mode.
    int selected_mode() const { return _selected_mode; }
    QComboBox* combo() const { return _combo; }
    QLineEdit* ppr_edit() const { return _ppr_edit; }
    // The PPR typed in, when it is a whole number within the panel's limits.
    std::optional<int> _validated_ppr() const;

public slots:
    void _write_mode();
    void _write_ppr();

private:
    struct Numbers {
        int ppr_min;
        int ppr_max;
        int mode_reg;
        int ppr_reg;
    };
    struct WriteRow;
    DiModeDialog(QWidget* parent, DiModeSource& source, int di_index, int current_mode, int current_ppr,
                 const Numbers& numbers);
    WriteRow _build_mode_row(int current_mode);
    WriteRow _build_ppr_row(int current_ppr);

    DiModeSource& _source;
    const Numbers _numbers;
    const int _di_index;
    int _selected_mode;
    QComboBox* _combo = nullptr;
    QLabel* _ppr_label = nullptr;
    QLineEdit* _ppr_edit = nullptr;
};

// One row per latched input: its latched status, its counter and a reset button. Kept by the
// panel for its whole life; closing it unsubscribes it, Esc only hides it (it stays subscribed);
// either stops its counter timer, so a dialog put away reads nothing. A later opening after a
// close subscribes it again, shows the panel's lists and reads both; one after Esc reads the
// counters alone; both restart the timer.
class LatchInputDialog : public KeptDialog {
    Q_OBJECT
public:
    // Built, subscribed, filled from the panel's lists, first reads requested, timer started.
    // Null when the panel lacks a key or a valid count (the text is logged).
    static LatchInputDialog* create(QWidget* parent, LatchInputSource& source);

    bool subscribed() const { return is_subscribed(); }
    int rows() const { return int(_status_labels.size()); }
    QLabel* status_label(int row) const { return _status_labels.value(row); }
    QLabel* counter_label(int row) const { return _counter_labels.value(row); }
    QTimer* counter_timer() const { return _counter_timer; }

public slots:
    void _apply_states(const QVector<bool>& bits);
    void _apply_counters(const QVector<int>& counters);
    void _reset_one(int index);

protected:
    QList<QMetaObject::Connection> _make_subscriptions() override;
    void _rearm(bool resubscribed) override;

private:
    struct Numbers {
        int rows;
        int status_start;
        int counter_start;
        int reset_start;
    };
    LatchInputDialog(QWidget* parent, LatchInputSource& source, const Numbers& numbers);
    void build_layout();
    // The header row and one row per latched input, unscrolled.
    QWidget* _build_table();
    // Name, status, counter and reset button of one latched input.
    QList<QWidget*> _build_row(int i);
    QScrollArea* _build_scroll(QWidget* content);
    void show_stored_lists_and_read();

    LatchInputSource& _source;
    const Numbers _numbers;
    QTimer* _counter_timer = nullptr;
    QList<QLabel*> _status_labels;
    QList<QLabel*> _counter_labels;
    std::optional<QVector<bool>> _last_states;
    std::optional<QVector<int>> _last_counters;
};

// "Select Counter to Reset": one button per multi-function input, two per row.
class CounterResetChooser : public ConfigDialog {
    Q_OBJECT
public:
    struct Choice {
        int input;  // logical input number
        QString text;
    };
    CounterResetChooser(QWidget* parent, const QList<Choice>& choices);

signals:
    // A button was clicked; the chooser then closes with Accepted.
    void counter_chosen(int input);
};
