#pragma once
// The on/off delay editor shared by the digital output, mixed and universal panels.

#include "panels/common/framework/kept_dialog.h"
#include "panels/common/framework/worker_ops.h"
#include "panels/common/framework/worker_pair.h"
#include "platform/modbus_client.h"

#include <QList>
#include <QMetaObject>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <mutex>
#include <optional>

class PanelStatusBase;
class QGridLayout;
class QHBoxLayout;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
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
    // Whether a write may go out now; when not, the refusal the dialog's opener shows is shown.
    virtual bool write_precheck() = 0;
    // The writes, each with the handle that hears its answer; not sent without a link. The
    // source shows a failure to the user itself.
    virtual SentWrite request_alarm_delay_write(const QList<OnOffDelay>& configs) = 0;
    // Hosts that can write one output's pair say so; the others never get the call.
    virtual bool has_request_alarm_delay_write_single() const = 0;
    virtual SentWrite request_alarm_delay_write_single(int index, int on, int off) = 0;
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
    // The parts of the dialog, top to bottom: the register lines, the scrolling table of
    // rows, and the Read Once / Write buttons.
    QVBoxLayout* _build_register_lines();
    QScrollArea* _build_delay_table();
    QWidget* _build_delay_grid();
    void _add_delay_rows();
    QHBoxLayout* _build_buttons();
    // Each field the user is not editing takes the delay read; what the user typed stays until
    // it is written or the user asks for the module's values again (_read_once).
    void _apply_config(const QList<OnOffDelay>& configs);
    void _read_once();
    // The row's pair, or nothing after the "Invalid" warning naming the row.
    std::optional<OnOffDelay> _parse_row_delays(int row);
    void _write_one_clicked(int row);
    void _write_clicked();
    // `write` of `fields` went out: they keep what they show until the module took it.
    void _written(const SentWrite& write, const QList<QWidget*>& fields);
    void _write_answered(const WriteResult& result);
    // One write of the dialog's at a time: its buttons wait while it is out.
    void _update_buttons();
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
    // The dialog's last write, and the fields it sent.
    SentWrite _write;
    QList<QWidget*> _sent_fields;
};

// The whole number in an editor's text, blanks around it allowed; an empty text is 0.
std::optional<int> parse_int_or_zero(const QString& text);

// ---------------------------------------------------------------------------------------------
// Worker side: the delay registers of a module's outputs.

// On-delay of output ch in holding register on_base + ch, off-delay in off_base + ch.
struct DelayBlock {
    int on_base = 400;
    int off_base = 450;
    int count = 0;
};

// How the writes treat each register.
enum class DelayWriteForm {
    // Up to three attempts per register, with pauses; failures name the register and the reason.
    retried,
    // One attempt per register, no pauses; texts of their own.
    single_attempt,
};

struct DelayPauses {
    std::chrono::milliseconds after_failed_attempt = RetriedWriteRule{}.failed_attempt_pause;
    std::chrono::milliseconds after_register = REGISTER_WRITTEN_PAUSE;
};

struct DelayOutcome {
    bool ok = false;
    QString text;
};

// The delay requests of one worker; every call runs on the worker thread with the worker's lock
// held by the caller. Once the worker is stopped, a read or write sends nothing more.
class OnOffDelayOps {
public:
    OnOffDelayOps(DelayWriteForm form, const ModbusWorker& worker, DelayPauses pauses = {});

    struct ReadResult {
        std::optional<QList<OnOffDelay>> delays;
        QString error;  // empty with no delays: stopped between the two reads, nothing to say
    };
    // Both blocks, then the delays or the failure text; a short answer is a failure.
    ReadResult read(ModbusClient& client, int unit_id, const DelayBlock& block) const;
    // Every output's pair in output order; the outputs before a failing one stay written.
    DelayOutcome write_all(ModbusClient& client, int unit_id, const DelayBlock& block,
                           const QList<OnOffDelay>& configs) const;
    // One output's pair; every check comes before the first request.
    DelayOutcome write_one(ModbusClient& client, int unit_id, const DelayBlock& block, int channel_index, int on_delay,
                           int off_delay) const;

    // The worker slots around the requests, with the worker's lock held for the whole read or
    // write. A worker without a client (none configured, or stopped) reads nothing and answers a
    // write with "Worker busy / no client.". W has the signals relay_delay_ready, comm_error and
    // write_done.
    // A worker that counts its failures passes `on_failure` and `before_data`.
    template <class W>
    void serve_read(W& worker, std::mutex& lock, const ModbusClientPtr& client, int unit_id, const DelayBlock& block,
                    const std::function<void()>& on_failure = {}, const std::function<void()>& before_data = {}) const {
        if (!client)
            return;
        ReadResult result;
        {
            const std::lock_guard<std::mutex> guard(lock);
            result = read(*client, unit_id, block);
        }
        if (result.delays) {
            if (before_data)
                before_data();
            emit worker.relay_delay_ready(*result.delays);
        } else if (!result.error.isEmpty()) {
            if (on_failure)
                on_failure();
            emit worker.comm_error(result.error);
        }
    }
    template <class W, class Write>
    static void serve_write(W& worker, std::mutex& lock, const ModbusClientPtr& client, Write&& write) {
        if (!client) {
            emit worker.write_done(false, QStringLiteral("Worker busy / no client."));
            return;
        }
        DelayOutcome outcome;
        {
            // Polls queued meanwhile wait behind the whole write, pauses included.
            const std::lock_guard<std::mutex> guard(lock);
            outcome = write(*client);
        }
        emit worker.write_done(outcome.ok, outcome.text);
    }

private:
    // The failure text of a register, or nothing when it was written.
    std::optional<QString> write_register(ModbusClient& client, int unit_id, int address, int value,
                                          bool single_row) const;
    std::optional<QString> write_pair(ModbusClient& client, int unit_id, const DelayBlock& block, int channel,
                                      const OnOffDelay& delay, bool single_row) const;

    const DelayWriteForm _form;
    const ModbusWorker& _worker;
    const DelayPauses _pauses;
};

// ---------------------------------------------------------------------------------------------
// Panel side: the dialog's source, its opener, the requests to the worker and the results.

class OutputDelayFeature : public QObject, public DelaySource {
    Q_OBJECT
public:
    // When the delays are read again after a write.
    enum class Reread {
        on_write_done,     // a good write_done of the worker
        after_full_write,  // 300 ms after a full write was sent
        never,             // the panel decides itself
    };
    struct Options {
        Reread reread = Reread::on_write_done;
    };

    // `panel` is the host: its connected and comm-down flags gate every request; it parents the
    // dialog and the boxes.
    OutputDelayFeature(PanelStatusBase& panel, DelayDialogSettings settings, Options options);
    // The dialog refers to this feature: it goes with it.
    ~OutputDelayFeature() override;

    AlarmDelayDialog* dialog() const { return _relay_delay_dialog; }
    // Closes the dialog and forgets it and its writes; the next opening builds a new one.
    void close_dialog();

    // The delays last read, one per output (zeros until then).
    QList<OnOffDelay> relay_delay_config;

    // DelaySource.
    DelayDialogSettings delay_dialog_settings() const override { return _settings; }
    QMetaObject::Connection subscribe_alarm_delay(QObject* receiver, DelaySlot slot) override;
    void request_alarm_delay_refresh() override { request_relay_delay_refresh(); }
    bool write_precheck() override;
    SentWrite request_alarm_delay_write(const QList<OnOffDelay>& configs) override {
        return request_relay_delay_write(configs);
    }
    bool has_request_alarm_delay_write_single() const override { return true; }
    SentWrite request_alarm_delay_write_single(int index, int on, int off) override {
        return request_relay_delay_write_single(index, on, off);
    }

public slots:
    void _open_relay_delay_dialog();
    void request_relay_delay_refresh();
    // Each gives the handle of the write; a failure, or a write cut short, shows the "Write" box.
    SentWrite request_relay_delay_write(const QList<OnOffDelay>& configs);
    SentWrite request_relay_delay_write_single(int channel_index, int on_delay, int off_delay);
    // Results of the worker.
    void _on_relay_delay(const QList<OnOffDelay>& configs);
    // Every good write of the worker reads the delays again when the options say so.
    void _on_write_done(bool ok);
    // The "Write" box of a failure (none for an empty text).
    void show_write_failure(const QString& text);

signals:
    // Requests, queued by the panel to its worker.
    void _sig_read_relay_delay();
    void _sig_write_relay_delay(const QList<OnOffDelay>& configs);
    void _sig_write_relay_delay_single(int channel_index, int on_delay, int off_delay);
    // To the dialog.
    void alarm_delay_updated(const QList<OnOffDelay>& configs);

private:
    // Sends the write that `send` emits, while the panel is connected (else none is sent).
    template <class Send>
    SentWrite _send_write(Send&& send);

    PanelStatusBase& _panel;
    const DelayDialogSettings _settings;
    const Options _options;
    QPointer<AlarmDelayDialog> _relay_delay_dialog;
};

// The feature's delay reads and writes to the pair's worker and the delays it reads back; W has
// read_relay_delay, write_relay_delay, write_single_relay_delay and relay_delay_ready. The answers
// to the feature's writes come back through their handles.
template <class W>
void connect_delay_feature(WorkerPair<W>& pair, OutputDelayFeature* delays) {
    pair.connect_request(delays, &OutputDelayFeature::_sig_read_relay_delay, &W::read_relay_delay);
    pair.connect_request(delays, &OutputDelayFeature::_sig_write_relay_delay, &W::write_relay_delay);
    pair.connect_request(delays, &OutputDelayFeature::_sig_write_relay_delay_single, &W::write_single_relay_delay);
    pair.connect_result(&W::relay_delay_ready, delays, &OutputDelayFeature::_on_relay_delay);
}
