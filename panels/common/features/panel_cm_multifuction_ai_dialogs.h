#pragma once
// The analog-input feature's dialogs: data type, calibration (with the gain calculator),
// alarm configuration and latched alarm status. Each works on a narrow source of its panel.

#include "panels/common/features/panel_cm_multifuction_ai.h"
#include "panels/common/framework/status_line.h"

#include <QDialog>
#include <QList>
#include <QMetaObject>
#include <QSize>
#include <QString>
#include <QVector>
#include <optional>

class QCloseEvent;
class QComboBox;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTimer;
class QValidator;
class QVBoxLayout;

// The texts and geometry of the data type chooser; the defaults are the shared dialog's.
// Module panels fill in their own register numbers, notes and sizes.
struct DataTypeDialogTexts {
    QString title = QStringLiteral("Data Register Type (30001-30004 / 30021-30028)");
    QString heading = QStringLiteral("Select Data Format:");
    QString integer_choice = QStringLiteral("Integer (30001-30004)");
    QString float_choice = QStringLiteral("Float (30021-30028)");
    QString note = QStringLiteral("<b>Integer:</b> 0-20000 @ 0.001 mA<br><b>Float:</b> 0-20000.000 mA");
    // Extra style of the note after its grey 11 px text (for example "margin-top: 5px;").
    QString note_extra_style;
    QSize size{340, 210};
    int spacing = 12;
    int margins = 16;
    bool note_word_wrap = false;
    bool cancel_button = false;
};

// Integer or float reading of the analog values. Run with exec(); on Accepted read use_float.
// Any way out but "Apply" leaves the choice unchanged.
class DataTypeDialog : public ConfigDialog {
    Q_OBJECT
public:
    DataTypeDialog(QWidget* parent, bool is_float, const DataTypeDialogTexts& texts = {});

    bool use_float;
    QRadioButton* rb_int = nullptr;
    QRadioButton* rb_float = nullptr;
    QPushButton* apply_button() const { return _apply_button; }

private:
    void _apply();
    QPushButton* _apply_button = nullptr;
};

// Runs a new data type chooser modally on `parent` and drops it again. The choice when it was
// accepted; nothing when it was left any other way, or when the parent went away during the
// modal run (the window closed under it), so the caller never touches a destroyed panel.
std::optional<bool> run_data_type_dialog(QWidget* parent, bool is_float, const DataTypeDialogTexts& texts = {});
// The same for a chooser made on the heap (a module's own form), parented to its panel.
std::optional<bool> run_data_type_dialog(DataTypeDialog* dialog);

// The geometry and words of an offset and gain table with its gain calculator.
struct CalibrationLayout {
    QString title = QStringLiteral("Analog Calibration (Offset + Gain)");
    QSize size{900, 540};
    int field_height = 34;
    QString row_prefix = QStringLiteral("AI");  // "AI1", "AI2"... in the rows and the refusals
    int channels = 1;
    int offset_base = 0;  // zero-based holding addresses
    int gain_base = 0;
    double calc_raw = CM_MAX_RAW_FOR_GAIN_CALC;
    int calc_default_offset = 0;
};

// Offsets and gains of all channels in one table, written with one button, and a gain
// calculator that touches no register. Modeless; the panel holds the one instance, and every
// opening reads again. How the values are read and written is the subclass's.
class CalibrationDialogBase : public KeptDialog {
    Q_OBJECT
public:
    // Shows a text in the status line, green or red, for 3000 ms from now, whatever came before.
    void _show_status(const QString& text, bool ok = true);

    int channel_count() const { return _channel_count; }
    QLineEdit* offset_edit(int ch) const { return _offset_edits.value(ch); }
    QLineEdit* gain_edit(int ch) const { return _gain_edits.value(ch); }
    QLineEdit* calc_offset_edit() const { return _calc_offset_edit; }
    QLineEdit* calc_engineering_edit() const { return _calc_engineering_edit; }
    QLineEdit* calc_result_edit() const { return _calc_result_edit; }
    QPushButton* write_button() const { return _write_button; }
    QPushButton* calculate_button() const { return _calculate_button; }
    QLabel* status_label() const { return _status_line->label(); }
    StatusLine* status_line() const { return _status_line; }

    virtual void _write_clicked() = 0;
    void _calculate_gain();

protected:
    CalibrationDialogBase(QWidget* parent_panel, const CalibrationLayout& layout);

    // Each field the user is not editing takes its channel's value (offset 0, gain 1.0 when the
    // list is short); a gain field keeps the registers its gain came with. What the user typed
    // stays until it is written or until _drop_user_edits, and the field that has the keyboard
    // focus is left alone unless the user asked for the module's values since.
    void _apply_current_offsets(const QList<int>& offsets);
    void _apply_current_gains(const QList<AiGain>& gains);
    // Gains that come without their registers.
    void _apply_current_gains(const QList<double>& gains);
    // The user asks for the module's values (an opening): every field takes the next values
    // read, typed or focused.
    void _drop_user_edits();
    // The fields in the order offset, gain of each channel: a field whose text is still the one
    // shown for a value read gives that value (a gain also the registers it came with), any other
    // its text. At the first that is no number (a typed gain not finite or beyond single
    // precision counts as none) its refusal is shown and nothing is returned.
    struct Fields {
        QList<int> offsets;
        QList<double> gains;
        // The same gains, each unchanged one with the registers it came with.
        QList<AiGain> gain_writes;
    };
    std::optional<Fields> _read_fields();
    // The module took the values _read_fields gave: the fields follow its values again, but for
    // one the user changed since.
    void _written_fields_taken();

private:
    // Offset and gain of each channel, in channel order.
    QList<QLineEdit*> _fields() const;
    void _build_layout(const CalibrationLayout& layout);
    // The parts of the dialog, top to bottom, above the status line.
    QLabel* _build_register_line(const CalibrationLayout& layout);
    QGridLayout* _build_channel_grid(const CalibrationLayout& layout);
    QPushButton* _build_write_button();
    // The calculator's grid of fields.
    QGridLayout* _build_calculator(const CalibrationLayout& layout);

    QString _row_prefix;
    int _channel_count = 1;
    double _calc_raw_value = CM_MAX_RAW_FOR_GAIN_CALC;
    QList<QLineEdit*> _offset_edits;
    QList<QLineEdit*> _gain_edits;
    // The gain each gain field last took from the module.
    QList<AiGain> _shown_gains;
    QLineEdit* _calc_offset_edit = nullptr;
    QLineEdit* _calc_engineering_edit = nullptr;
    QLineEdit* _calc_result_edit = nullptr;
    QPushButton* _write_button = nullptr;
    QPushButton* _calculate_button = nullptr;
    StatusLine* _status_line = nullptr;
};

// The analog-input form: values come from the panel's stored lists and signals; a Write sends the
// offsets and the gains through the worker as one write of the dialog's, and Write waits while it
// is out. Its outcome is the dialog's last word: in the status line while the dialog is visible,
// else in the panel's "Write" box. After a good write the fields follow the module again; after a
// refused or lost one they keep what the user typed.
class CalibrationConfigDialog : public CalibrationDialogBase {
    Q_OBJECT
public:
    // Null when the panel lacks a register key the dialog needs (the text is logged).
    static CalibrationConfigDialog* create(QWidget* parent_panel, CalibrationSource& source);

    // The dialog's write is out.
    bool write_out() const { return _write.out(); }
    void _write_clicked() override;

protected:
    QList<QMetaObject::Connection> _make_subscriptions() override;
    // Every opening reads offsets and gains again.
    void _rearm(bool) override { _read_once(); }

private:
    CalibrationConfigDialog(QWidget* parent_panel, CalibrationSource& source, const CalibrationLayout& layout);
    void _read_once();

    void _calibration_written(const WriteResult& result);

    CalibrationSource& _source;
    SentWrite _write;
};

// What one form of the alarm editor shows and accepts. The defaults are the relay form
// (mode, limits and output relay of four channels); the analog-input modules fill in theirs.
struct AlarmConfigDialogSpec {
    int rows = 4;
    QString title = QStringLiteral("Relay Alarm Configuration");
    QString intro = QStringLiteral("AI1~AI4 alarm mode | 0=Disabled, 1=Outside Min or Max, "
                                   "2=Max Only, 3=Min Only, 4=Inside Min and Max");
    // A second line under the intro, followed by 2 px of space; none when empty.
    QString range_line;
    // Row captions and the refusal texts: "<prefix><n>".
    QString row_prefix = QStringLiteral("CH");
    QString refusal_prefix = QStringLiteral("RL");
    QString min_header = QStringLiteral("Min (0.001 mA)");
    QString max_header = QStringLiteral("Max (0.001 mA)");
    bool output_column = true;
    int validator_min = -32000;
    int validator_max = 32000;
    // Per row, the upper limit of a range 0..limit that min and max must keep (checked by the
    // dialog before anything is sent); rows past the list's end are not checked here.
    QVector<int> row_limits;
    QSize size{780, 340};
    int layout_spacing = 10;
    int grid_vertical_spacing = 10;
    int button_spacing = 10;
    bool top_aligned = false;
    // Fits the height to the rows after building, at the size's width.
    bool tighten_size = false;
};

// The per-channel alarm editor: mode, min and max (and the output relay in the relay form).
// It reads through its source when built, after a close, when reopened while it still has no
// values, and on "Read Once", and writes all rows at once. A field the user changed keeps what
// it shows until a Write the module took sent it, or until "Read Once"; every other read fills
// only the fields the user has not touched. Until the rows hold the module's values they take
// no input and Write waits; a note says while the dialog's own read is under way, and when it
// was lost. Write waits for the answer to the write it sent before it sends another; answers to
// other dialogs' writes neither end that wait nor give up what the user typed.
class AlarmConfigDialog : public KeptDialog {
    Q_OBJECT
public:
    AlarmConfigDialog(QWidget* parent_panel, AlarmConfigSource& source, const AlarmConfigDialogSpec& spec = {});

    QComboBox* mode_combo(int row) const { return _mode_combos.value(row); }
    QLineEdit* min_edit(int row) const { return _min_edits.value(row); }
    QLineEdit* max_edit(int row) const { return _max_edits.value(row); }
    QComboBox* output_combo(int row) const { return _output_combos.value(row); }
    QPushButton* write_button() const { return _write_button; }
    QPushButton* read_button() const { return _read_button; }
    QLabel* read_note() const { return _read_note; }

protected:
    QList<QMetaObject::Connection> _make_subscriptions() override;
    // After a close it asks for a read; a dialog that was only hidden asks for one only while it
    // has no values and none is under way.
    void _rearm(bool resubscribed) override;

private:
    void _build_layout();
    QLabel* _build_read_note();
    // The header row and one row per channel.
    QGridLayout* _build_grid();
    // Caption, mode, min, max (and output) of one channel.
    QList<QWidget*> _build_row(int i, const QValidator* validator);
    QHBoxLayout* _build_buttons();
    void _tighten_dialog_size();
    // Every field of the rows, in row order.
    QList<QWidget*> _fields() const;
    void _apply_config(const QList<AiAlarmConfig>& configs);
    void _read_once();
    void _ask_for_config();
    void _read_ended(const WriteResult& result);
    void _write_clicked();
    void _write_answered(const WriteResult& result);
    // The fields, Write and the note, as the state below says.
    void _update_state();

    AlarmConfigSource& _source;
    const AlarmConfigDialogSpec _spec;
    QList<QComboBox*> _mode_combos;
    QList<QLineEdit*> _min_edits;
    QList<QLineEdit*> _max_edits;
    QList<QComboBox*> _output_combos;
    QPushButton* _read_button = nullptr;
    QPushButton* _write_button = nullptr;
    QLabel* _read_note = nullptr;
    // A configuration read has filled the rows.
    bool _values_shown = false;
    // The dialog's own last read, under way while it is out.
    SentWrite _read;
    // The dialog's last read was lost (no link, the link went down); cleared by any answer.
    bool _read_failed = false;
    // The dialog's last write.
    SentWrite _write;
};

// Latched alarms, alarm counters and counter resets of every channel. The latched alarms are
// read at opening and on "Read Once" only; the counters also every 1000 ms while the dialog is
// up (not while it is hidden or closed).
class AiLatchedAlarmStatusDialog : public KeptDialog {
    Q_OBJECT
public:
    // Null when the panel lacks a register key the dialog needs (the text is logged).
    static AiLatchedAlarmStatusDialog* create(QWidget* parent_panel, LatchedAlarmSource& source);

    int channel_count() const { return _channel_count; }
    QTimer* counter_timer() const { return _counter_timer; }
    QLabel* row_caption(int row) const { return _row_captions.value(row); }
    QLabel* status_pill(int row) const { return _status_labels.value(row); }
    QLabel* counter_label(int row) const { return _counter_labels.value(row); }
    QPushButton* reset_button(int row) const { return _reset_buttons.value(row); }
    QPushButton* read_button() const { return _read_button; }

protected:
    QList<QMetaObject::Connection> _make_subscriptions() override;
    // After a close: shows the stored lists and reads both. A dialog that was only hidden reads
    // the counters alone, so no latched alarm is consumed unseen. The counter timer runs again
    // either way.
    void _rearm(bool resubscribed) override;

private:
    struct Bases {
        int status = 0;
        int counter = 0;
        int reset_coil = 0;
    };
    AiLatchedAlarmStatusDialog(QWidget* parent_panel, LatchedAlarmSource& source, const Bases& bases);
    void _build_layout(const Bases& bases);
    // The header row and one row per channel.
    QGridLayout* _build_grid(int status_start, int reset_start);
    // Caption, status, counter and reset button of one channel.
    QList<QWidget*> _build_row(int i, int status_start, int reset_start);
    void _fit_dialog_size();
    void _apply_stored_lists();
    void _apply_states(const QList<bool>& bits);
    void _apply_counters(const QList<int>& counters);
    void _reset_one(int row);
    void _refresh_counter_only();
    void _refresh_all_once();

    LatchedAlarmSource& _source;
    int _channel_count = 1;
    int _counter_start = 0;
    QTimer* _counter_timer = nullptr;
    std::optional<QList<bool>> _last_states;
    std::optional<QList<int>> _last_counters;
    QList<QLabel*> _row_captions;
    QList<QLabel*> _status_labels;
    QList<QLabel*> _counter_labels;
    QList<QPushButton*> _reset_buttons;
    QPushButton* _read_button = nullptr;
};
