#pragma once
// The bases of the module panels: PanelStatusBase (the panel protocol and the comm-down step over
// the panel's hooks, title banner, status pills, tolerant conversions, the poll gate),
// WorkerPairHolder (a base with the pair of a worker type) and DigitalPanelBase (the digital
// panels' pills and legend). Their looks are in panel_looks.

#include "panels/common/framework/module_panel.h"
#include "panels/common/framework/panel_keys.h"
#include "panels/common/framework/panel_looks.h"
#include "panels/common/framework/theme.h"
#include "panels/common/framework/worker_pair.h"

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QList>
#include <QLoggingCategory>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <functional>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <utility>

class QBoxLayout;
class QEvent;
class QGroupBox;
class QPaintEvent;
class QPushButton;
class QTimer;
class QWidget;

Q_DECLARE_LOGGING_CATEGORY(lc_panels)

// Runs one action of a panel or feature that the event loop started (a click, a worker result).
// A missing register key or channel count ends the action and logs its exact text: failures
// must not cross the event loop. True when the action ran to its end.
template <typename Action>
bool run_panel_action(Action&& action) {
    try {
        action();
        return true;
    } catch (const PanelKeyError& error) {
        qCCritical(lc_panels).noquote() << error.text();
        return false;
    }
}

// The first `n` entries of a list, completed with `fill` where it is shorter.
template <class T>
QList<T> fitted_list(const QList<T>& list, int n, const T& fill) {
    QList<T> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i)
        out << list.value(i, fill);
    return out;
}

// The state pills of the shared features and their dialogs (input ON/OFF, sensor or alarm fault).
enum class StatePill { on, off, fault };
QString state_pill_style(StatePill state);

// A plain-text label of a table cell: centred Arial 10 bold unless told otherwise.
QLabel* cell_label(const QString& text, const QString& style, const QFont& font = QFont(QStringLiteral("Arial"), 10, QFont::Bold),
                   Qt::Alignment align = Qt::AlignCenter);

// What a panel does with its worker pair at detach. Whichever it is, results of requests sent
// before the detach never reach the panel.
enum class PairAtDetach {
    keep,       // the pair serves the next attach; a new generation cuts the old results off
    shut_down,  // stopped, its thread waited for at most detach_wait_ms, then dropped
    release,    // dropped at once; the reaper deletes it when its thread has finished
};

// How a panel's link and worker pair go through attach, detach and refresh.
struct PanelProtocol {
    PairAtDetach pair_at_detach = PairAtDetach::keep;
    int detach_wait_ms = 0;  // shut_down only
    // An attach on a connected panel detaches it first (and so builds a new pair where detach
    // drops it).
    bool attach_detaches_first = false;
    // Attach keeps the mode it had when given none (a null text).
    bool attach_keeps_mode_without_one = false;
    // Attach turns the link's automatic retries off.
    bool attach_disables_retries = true;
    // Attach and refresh raise a shorter poll period to this.
    std::optional<int> min_poll_ms;
};

// How a panel goes into and out of its comm-down state.
struct CommDownPolicy {
    // Every communication error repeats the whole change, not only the first one.
    bool every_error_resets = false;
    // Every good read leaves comm-down and reports comm_ok (and io_updated).
    bool good_read_reports_ok = false;
    // The worker's notice of the first good read after failures reports them, when it ends
    // comm-down.
    bool recovery_reports_ok = false;
};

class PanelStatusBase : public ModulePanel {
    Q_OBJECT
public:
    using ModulePanel::ModulePanel;

    // The panel protocol, the same on every panel; a panel writes only the hooks below.
    // Attach binds the link, starts a new attach generation, makes a worker serve the link,
    // starts the poll cycle on main_poll_timer(), then runs on_attached().
    void attach_client(ModbusClientPtr new_client, int new_unit_id, const QString& new_mode, int poll_ms) final;
    // Forgets the link, stops the poll timer, starts a new generation and treats the pair as the
    // protocol says, then runs on_detached().
    void detach_client() final;
    // Re-applies the link; false when no client is known or no worker can serve it (the caller
    // attaches afresh). Otherwise restarts the poll cycle and runs on_refreshed().
    bool refresh(ModbusClientPtr new_client, int new_unit_id, const QString& new_mode, int poll_ms) final;
    void shutdown_worker_fast(int wait_ms) final { worker_pair().shutdown(wait_ms); }
    QThread* worker_thread() const final { return worker_pair().thread(); }

    // Whole numbers from loosely typed values: integers as they are, finite floating-point
    // numbers truncated toward zero, texts holding a decimal whole number (blanks around it
    // allowed); anything else gives `fallback`, itself converted the same way (0 when it fails).
    static int _coerce_int(const QVariant& value, const QVariant& fallback);
    // The same for a poll period in ms; no lower or upper bound.
    static int _coerce_poll_ms(const QVariant& poll_ms, const QVariant& default_ms);
    static void _disable_client_retries(const ModbusClientPtr& client);
    static void _safe_stop_timer(QTimer* timer);
    // Negative intervals start the timer at 0 ms: a QTimer cannot take them.
    static void _safe_start_timer(QTimer* timer, const QVariant& interval_ms);
    // Starts the poll cycle on a panel's poll timer. Above 0 ms the timer sends each poll. At
    // 0 ms (or less) each poll result sends the next poll (continue_poll_cycle) and the timer runs
    // only at POLL_WATCH_MS, picking the cycle up again after a poll that ended without a result;
    // a 0 ms timer would spin the UI thread between answers. The timer stays the cycle's on/off.
    static void start_poll_cycle(QTimer* timer, int poll_ms);
    static constexpr int POLL_WATCH_MS = 1000;

    QString _get_title_padding() const;
    int _get_title_radius() const;
    QString _get_title_offline_border() const;
    int _get_title_font_size() const;
    int _get_title_font_weight() const;
    QString _get_title_letter_spacing() const;
    void _apply_title_style(const QString& background, const QString& color, const QString& border);

    // Registers the title label; an empty base text takes the label's text, once, here.
    // The panel styles the label itself before; the first state operation replaces that style.
    void bind_title_label(QLabel* label, const QString& base_text);
    void _set_title_text(bool online);
    void set_title_online();
    void set_title_error();
    void set_title_offline();

    bool comm_down() const override { return _comm_down; }
    // Starts a new pair for this panel (a previous one goes to the reaper); its results reach the
    // panel only while the panel holds a client.
    template <class W, typename... Args>
    W* start_worker_pair(WorkerPair<W>& pair, const QString& thread_name, Args&&... args) {
        W* worker = pair.rebuild(thread_name, std::forward<Args>(args)...);
        pair.set_result_guard([this] { return client != nullptr; });
        return worker;
    }
    void clear_client_for_retry() override;
    // A write the panel or one of its dialogs sent through the worker is out.
    bool any_write_out() const { return worker_pair().any_write_out(); }

    // Connection state, written by the bases and by each panel's own connection handling.
    ModbusClientPtr client;
    int unit_id = 1;
    QString mode;
    bool connected = false;
    bool _comm_down = false;
    int _poll_ms = 250;
    // Set by a panel's stop or pause and its communication-settings dialog (the panels whose
    // polling can be paused); cleared by attach, detach and refresh.
    bool _polling_paused = false;

    QPointer<QLabel> title_label;
    QString _title_base_text;

public slots:
    // The worker's communication error. At the first one (at every one, by the policy): comm-down,
    // not connected, the poll and detail timers stopped, the reads queued before it cut off, then
    // on_comm_down(). At every one: comm_lost with the worker's text, or "No response from
    // device" when it gave none.
    void _on_comm_error(const QString& text);
    // The worker's notice of the first good read after failures. With a client: connected, out of
    // comm-down (reported when that ended it and the policy says so), then on_comm_recovered();
    // nothing without one.
    void _on_comm_recovered();

protected:
    // The hooks of the protocol.
    virtual PanelProtocol protocol() const = 0;
    virtual WorkerPairCore& worker_pair() = 0;
    virtual const WorkerPairCore& worker_pair() const = 0;
    // Replaces the pair with a new one of the panel's worker type, wired to the panel.
    virtual void start_worker() = 0;
    // Gives the worker the link now held (client, unit_id) and whatever else it must know.
    virtual void configure_worker() = 0;
    // After the link is bound, before a worker is made to serve it (attach only).
    virtual void on_attaching() {}
    // The panel's own part of each step, in its own order: its first lines run before anything
    // the panel sends.
    virtual void on_attached() = 0;
    virtual void on_detached() = 0;
    virtual void on_refreshed() = 0;
    // Builds a pair where none can serve and configures the worker; true when it can serve.
    bool serve_link();

    // The hooks of the comm-down step.
    virtual CommDownPolicy comm_down_policy() const { return {}; }
    // What the panel shows and forgets as it goes down: the title in its error state unless the
    // panel paints more.
    virtual void on_comm_down() { set_title_error(); }
    virtual void on_comm_recovered() {}
    // A good read's result arrived (before the panel paints it, or just after its title): where
    // the policy says good reads report, out of comm-down and comm_ok reported.
    void leave_comm_down_after_good_read();

    // Title style overrides a panel may set; unset ones take the theme's value at each styling.
    std::optional<QString> _title_padding;
    std::optional<int> _title_radius;
    std::optional<int> _title_font_size;
    std::optional<int> _title_font_weight;
    std::optional<QString> _title_letter_spacing;
    std::optional<QString> _title_border_offline;
    std::optional<QString> _title_online_prefix;

    // After a poll result: at a cycle of 0 ms, sends the next poll while the cycle runs.
    void continue_poll_cycle(const QTimer* timer, const std::function<void()>& send_poll) const;
    // The poll gate: connected, not comm-down, polling not paused, and a worker with no poll
    // outstanding (claimed here when the gate opens).
    bool claim_poll(ModbusWorker* worker) const;

    // The three status pills (each also switches the title state).
    void show_online_pill(QLabel* label, int device_id, const QString& prefix, const PillLook& look);
    void show_error_pill(QLabel* label, int device_id, const QString& prefix, const PillLook& look);
    void show_offline_pill(QLabel* label, const QString& text, const PillLook& look);

    static int default_poll_ms();

    // The brand line and the title banner (bound as this panel's title) in a vertical layout.
    QBoxLayout* build_header(const QString& brand, const QString& title, const HeaderLook& look);

    // The one re-read that follows a Write of one or several requests (the calibration dialog's
    // offsets, then its gains). At each answer of the worker's write_done: true when the stored
    // copies are to be read now, once no write through the pair is out, after a good answer, or
    // after a failure that followed a good one, since the module then holds part of what was
    // sent. The write answered here no longer counts as out: the pair wires the worker's
    // write_done to its book when it builds the pair, before the panel's result, so the post that
    // ends the write is queued ahead of this one.
    bool reread_now_after_answer(bool ok);
    // At an attach or refresh, which reads everything: a re-read left due by writes lost with
    // their answers (a detach while they were out) goes, so no later failure reads for them.
    void forget_reread_due();

private:
    // A write was taken and the reads that follow it wait for the writes still out.
    bool _reread_due = false;
    // The title as set_title_online left it: while the label still shows it, the title is
    // online already and an answer leaves it as it is.
    LabelMemo _online_title;
    // The online status pill as show_online_pill left it, and the look it was given.
    LabelMemo _online_pill;
    PillLook _online_pill_look;

    // comm_ok, and io_updated where the panel has that signal.
    void report_comm_ok();
    // Forgets the link at detach.
    void forget_connection();
    // Re-applies each given value (a null client and empty optionals are "not given"); true,
    // connected, not comm-down and not paused when a client is known afterwards, else false and
    // no change.
    bool reapply_connection(ModbusClientPtr new_client, std::optional<int> new_unit_id,
                            std::optional<QString> new_mode, std::optional<int> poll_ms);
    // The poll period raised to the protocol's floor.
    int floored_poll_ms(int poll_ms) const;
};

// A panel base with the worker pair of its worker type, the pair the protocol drives.
template <class Base, class W>
class WorkerPairHolder : public Base {
public:
    using Base::Base;

protected:
    WorkerPairCore& worker_pair() override { return _pair; }
    const WorkerPairCore& worker_pair() const override { return _pair; }

    WorkerPair<W> _pair;
};

// Sizes of the OFF/ON legend row; themed() gives the theme's.
struct LegendLook {
    int font_size = 12;
    int box_width = 28;
    int box_height = 20;
    int spacing = 10;
    static LegendLook themed();
};

class DigitalPanelBase : public PanelStatusBase {
    Q_OBJECT
public:
    using PanelStatusBase::PanelStatusBase;

    // Emits the panel's poll signal when the gate is open and the worker has no poll outstanding.
    template <class Panel>
    void request_digital_poll(ModbusWorker* worker, void (Panel::*poll_signal)()) {
        static_assert(std::is_base_of_v<DigitalPanelBase, Panel>);
        if (claim_poll(worker))
            (static_cast<Panel*>(this)->*poll_signal)();
    }

    // Empty prefix / text: the theme's "ONLINE", "TIME-OUT", "OFFLINE".
    void set_online_status(QLabel* label, int device_id, const QString& prefix = {});
    void set_error_status(QLabel* label, int device_id, const QString& prefix = {});
    void set_offline_status(QLabel* label, const QString& text = {});
    static void style_active_label(QLabel* label);
    // The timing pill's room beside its widest text.
    static constexpr int TIMING_EXTRA_WIDTH = 24;
    static void style_timing_label(TimingPill* label);
    static void reset_timing_label(TimingPill* label, const QString& text = QStringLiteral("Last: -- ms"));
    static void update_timing_label(TimingPill* label, double ms, const QString& prefix = QStringLiteral("Last"));
    static void add_binary_legend_row(QBoxLayout* layout, const LegendLook& look = LegendLook::themed());

protected:
    // The panel's poll request (the slot of its poll timer).
    virtual void _request_poll() = 0;

    static PillLook digital_look();
};
