#pragma once
// The main window: it owns the one Modbus link, hosts the module panels, turns their
// communication reports into the banner and the comm-lost state, and recovers the link
// with Retry.

#include "app/comm_counters.h"
#include "app/module_registry.h"
#include "app/preferences.h"
#include "app/retry_clock.h"
#include "app/slave_sim_launcher.h"
#include "app/ui_invoker.h"
#include "panels/common/framework/module_panel.h"
#include "panels/common/framework/ui_lookup.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMainWindow>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

class HoldBoxesAfterStep;
class QComboBox;
class QDialog;
class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QTimer;
class QToolButton;
class QVBoxLayout;

// The fields of a device's identification block. A field that a short answer lacks is absent.
struct DeviceInfoFields {
    QString info;
    std::optional<int> uid;
    std::optional<int> hw;
    std::optional<int> fw;
    std::optional<int> build;
};

class MainWindow : public QMainWindow,
                   public ClientHolder,
                   public DeviceIdSource,
                   public ConnectionControl,
                   public CommBannerHost {
    Q_OBJECT
public:
    // `link_clock` times the pacing of the link's requests and the banner's refreshes (a test
    // may give its own).
    explicit MainWindow(PacingClock link_clock = PacingClock::steady());
    ~MainWindow() override;

    // ClientHolder, DeviceIdSource, ConnectionControl, CommBannerHost.
    ModbusClientPtr held_client() const override { return client; }
    int current_device_id() const override;
    void disconnect_client() override;
    void open_connection_setup() override;
    void _show_comm_banner(const QString& title, const QString& details, const QString& level) override;
    void _show_comm_banner(const QString& title) { _show_comm_banner(title, {}, QStringLiteral("error")); }

    // Runs fn on the UI thread, unless the window has begun to close. Any thread may call it.
    void _ui_invoke(std::function<void()> fn);

    // Banner and welcome page.
    void _clear_comm_banner();
    // The banner's height for its current text and Retry button (see CommBannerSlot); with
    // look_changed false (only the text changed) it is measured again only when the text may
    // take another number of lines.
    void _fit_comm_banner(bool look_changed = true);
    // "ONLINE" alone shows at level "ok" since the last counter reset, so the counters' refresh
    // keeps it current.
    bool _banner_follows_counters() const;
    QString _comm_counter_text() const;
    void _set_default_welcome_text();
    void _set_scan_failed_welcome_text();
    void _force_disconnected_ui_state();
    void _focus_module_controls();
    void _focus_first_control_in_panel(QWidget* panel);
    void show_about_dialog();

    // Connect, quick connect and disconnect.
    void quick_connect_and_scan();
    void quick_connect_and_open_test_station();
    void _quick_connect_with_followup(std::function<void()> after_connect_action, const QString& status_message);
    void _connect_with_params(const ConnectionPrefs& params);
    void _open_module_by_key(const QString& module_key);
    void _open_test_station_panel();

    // Identification block, scan and panel hosting.
    std::optional<QByteArray> _read_device_info_block(int unit_id);
    static std::optional<DeviceInfoFields> _parse_device_info_fields(const QByteArray& block);
    void _update_device_info_for_selection(int unit_id, const QString& module_name);
    void scan_modules();
    void on_manual_module_selected(int index);
    ModulePanel* _get_or_create_panel(const ModuleRow& row);
    void _set_active_panel(ModulePanel* panel, int unit_id, int poll_ms, const QString& module_name);
    void _hook_panel_comm_lost(ModulePanel* panel);
    void _detach_all_panels();
    // wait_ms bounds the UI thread's wait for the panel's worker thread; 0 hands the pair to
    // the reaper at once.
    void _shutdown_panel_thread_fast(ModulePanel* panel, int wait_ms = 1500);
    void _shutdown_all_panels_fast();
    void _stop_panel_polling(ModulePanel* panel);
    void _resume_active_panel_polling();

    // Communication loss, Retry and auto-retry.
    void _on_panel_comm_lost(const QString& msg);
    void _on_panel_comm_ok();
    void _mark_comm_ok();
    void _soft_detach_panel_keep_ui(ModulePanel* panel, int wait_ms = 1500);
    void _keep_panel_after_refresh_failure(const QString& reason);
    void _start_auto_refresh(int delay_ms);
    void _on_refresh_clicked();
    void _on_refresh_shortcut();
    void _do_refresh_reconnect();
    void _on_refresh_guard_timeout();
    void _on_auto_refresh_timeout();

    // Simulator.
    void _on_launch_slave_sim();

    // Request counters of the link (the counters object is shared with the link's client).
    void _reset_comm_counters() { _counters->_reset_comm_counters(); }
    std::int64_t _comm_rx_count() const { return _counters->_comm_rx_count.load(); }
    std::int64_t _comm_tx_count() const { return _counters->_comm_tx_count.load(); }
    const CommCountersPtr& comm_counters() const { return _counters; }

    // Background jobs (connect attempt, Retry) that have not finished yet.
    int background_jobs_running() const { return _background_jobs->load(); }

    // --- state ---------------------------------------------------------------------------
    bool _is_closing = false;
    bool _did_set_initial_focus = false;

    // The link.
    ModbusClientPtr client;
    bool connected = false;
    QString current_mode;
    QString _conn_desc;
    bool _connect_busy = false;
    std::function<void()> _after_connect_action;
    ConnectionPrefs _last_conn_prefs;
    const QList<int> baud_values;
    const QStringList parity_modes;
    int current_baud_index = 0;
    int current_parity_index = 0;

    // Panels.
    QHash<QString, ModulePanel*> panels;
    ModulePanel* _active_panel = nullptr;
    std::optional<int> _active_unit_id;
    std::optional<int> _active_poll_ms;
    QString _active_module_name;

    // Communication loss and Retry.
    int _comm_fail_count = 0;
    int _comm_fail_threshold = 2;
    bool _comm_lost_state = false;
    // The debounce runs on a monotonic clock: a wall-clock step must not open or hold the gate.
    QElapsedTimer _comm_popup_clock;
    std::optional<qint64> _last_comm_popup_ms;  // on _comm_popup_clock; none before the first entry
    qint64 _comm_popup_debounce_ms = 2000;
    // The kinds whose first loss report after they became active is passed over when the panel
    // makes it while still up. Every panel of the program goes down before it reports, so for
    // them the list changes nothing: it is the window's side of that grace, which these kinds
    // are granted should one of them report while up.
    const QSet<QString> _ignore_first_panel_error;
    QSet<QString> _panel_error_seen;
    bool _refresh_busy = false;
    // The running Retry's own cancel token; disconnect, close and the guard set it.
    std::shared_ptr<std::atomic_bool> _refresh_cancel_requested;
    // Set with the cancel token when the Retry ends but the link is to stay open: a thread that
    // has closed the link opens it again before it stops.
    std::shared_ptr<std::atomic_bool> _refresh_keep_link;
    // Between a Retry's start and its background thread (the 200 ms delay).
    bool _refresh_pending = false;
    std::function<void()> _after_refresh_cancel_action;
    // From a Retry's start to its end (its outcome said, an abandon, the window's close): the
    // boxes its detach brings wait, so that no box opened by its event loops holds it up.
    std::unique_ptr<HoldBoxesAfterStep> _retry_boxes_held;
    int _refresh_ping_attempts = 3;
    int _refresh_generation = 0;
    int _refresh_guard_ms = 6000;
    ModbusClientPtr _refresh_client_snapshot;
    int _refresh_attempts = 0;
    QTimer* _refresh_guard_timer = nullptr;
    // The Retry's waits run on this clock (a test may put its own in place before it connects).
    RetryClock _retry_clock = RetryClock::steady();
    std::unique_ptr<RetryWait> _auto_refresh_timer;

    // Simulator.
    std::optional<LaunchedProcess> _slave_sim_proc;

    // Seams for tests: how a modal dialog is run, how a registry row becomes a panel, and
    // which program the simulator button starts.
    std::function<int(QDialog&)> _exec_dialog;
    std::function<ModulePanel*(const ModuleRow&, QWidget*)> _make_panel;
    QString _slave_sim_program;

    // --- widgets -------------------------------------------------------------------------
    QSpinBox* device_id_spin = nullptr;
    QPushButton* connect_btn = nullptr;
    QPushButton* _launch_sim_btn = nullptr;
    QComboBox* module_select_combo = nullptr;
    QPushButton* scan_btn = nullptr;
    QLabel* detected_module_label = nullptr;
    QLabel* device_info_label = nullptr;
    QLabel* footer_link_label = nullptr;
    QToolButton* about_btn = nullptr;
    QStackedWidget* stack = nullptr;
    QLabel* welcome_page = nullptr;
    QFrame* _comm_banner = nullptr;
    QWidget* _comm_banner_slot = nullptr;  // holds _comm_banner, see _fit_comm_banner
    QLabel* _comm_status_label = nullptr;
    QPushButton* refresh_btn = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    struct ConnectOutcome {
        bool ok = false;
        ModbusClientPtr client;
        QString error;   // why no attempt was made (no serial port)
        QString detail;  // the client's own account of a failed open
    };
    struct RetryOutcome {
        enum class Kind { fatal, canceled, no_connection, no_answer, success } kind = Kind::fatal;
        ModbusClientPtr client;
        QString conn_desc;
        int pings = 0;
        QString error;
    };

    enum class ConnectLook { start, connecting, open, closed };

    void _build_ui();
    // The parts of the window, top to bottom: the logo and title, the left column beside the
    // stack of pages, and the banner's place with the Retry button.
    QHBoxLayout* _build_title_row(QWidget* central);
    QHBoxLayout* _build_pages_row(QWidget* central);
    QStackedWidget* _build_stack(QWidget* central);
    QWidget* _build_comm_banner(QWidget* central);
    QWidget* _build_left_column();
    // The parts of the left column, top to bottom, each made in `left`.
    QWidget* _build_connection_box(QWidget* left);
    QPushButton* _build_simulator_button(QWidget* left);
    QWidget* _build_module_box(QWidget* left);
    QWidget* _build_detected_box(QWidget* left);
    QWidget* _build_info_box(QWidget* left);
    QHBoxLayout* _build_footer(QWidget* left);
    void _set_connect_button_look(ConnectLook look);
    bool _link_open() const { return connected && client; }
    int _saved_poll_ms() const;
    QString _current_mode_label() const;
    QString _describe_link(const ConnectionPrefs& params) const;
    void _set_device_info_text(const QString& body);
    ModulePanel* _shown_panel() const;
    void _forget_active_panel();
    void _reset_module_combo();
    // The panel of `row`, or nullptr after telling the user that this build has none.
    ModulePanel* _panel_for_row_or_report(const ModuleRow& row);
    // Attaches the panel; the failure's text, or nothing when it attached.
    std::optional<QString> _attach_panel(ModulePanel* panel, int unit_id, int poll_ms);
    // As _attach_panel; a panel that fails is soft-detached and the banner says so.
    std::optional<QString> _attach_or_soft_detach(ModulePanel* panel, int unit_id, int poll_ms, const QString& name);
    void _finish_connect(const ConnectOutcome& outcome, const ConnectionPrefs& params, const QString& desc);
    void _finish_refresh(int generation, int unit_id, const RetryOutcome& outcome);
    void _cancel_running_refresh();
    void _restore_refresh_snapshot();
    // The running or pending Retry's late result will be stale; its thread is told to stop,
    // reopening the link first when it closed it and keep_link is set.
    void _abandon_refresh(bool keep_link);
    // Runs work on a thread of its own and hands its result to on_ui on the UI thread.
    template <typename Result>
    void _run_in_background(std::function<Result()> work, std::function<void(const Result&)> on_ui);
    static RetryOutcome _run_refresh(ModbusClientPtr client, QString conn_desc, int unit_id, int attempts,
                                     std::shared_ptr<std::atomic_bool> cancel,
                                     std::shared_ptr<std::atomic_bool> keep_link);
    static ConnectOutcome _run_connect(ConnectionPrefs params, QString bits);

    QString _banner_level;
    bool _banner_online = false;
    CommCounters::Generation _banner_generation = 0;
    UiInvokerPtr _ui_invoker;
    CommCountersPtr _counters;
    std::shared_ptr<std::atomic_int> _background_jobs = std::make_shared<std::atomic_int>(0);
};

template <typename Result>
void MainWindow::_run_in_background(std::function<Result()> work, std::function<void(const Result&)> on_ui) {
    // The job holds values and shared pointers only; on_ui was made on the UI thread and
    // runs there through the invoker, which drops it once the window began to close.
    UiInvokerPtr invoker = _ui_invoker;
    std::shared_ptr<std::atomic_int> jobs = _background_jobs;
    jobs->fetch_add(1);
    std::thread([work = std::move(work), on_ui = std::move(on_ui), invoker, jobs] {
        const Result result = work();
        invoker->post([on_ui, result] { on_ui(result); });
        jobs->fetch_sub(1);
    }).detach();
}
