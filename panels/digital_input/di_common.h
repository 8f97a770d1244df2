#pragma once
// What the digital-input module panels (8DI, 2DI, 24DI, 48DI) share: the register map of the
// digital-input features, the numbers under which users see those registers, the Modbus worker
// that reads and writes them, and the panel that drives that worker through the panel protocol.

#include "panels/common/comm_settings_block.h"
#include "panels/common/panel_cm_multifuction_di.h"
#include "panels/common/panel_common.h"
#include "panels/common/worker_pair.h"

#include <QList>
#include <QString>
#include <QVector>
#include <array>
#include <cstddef>
#include <mutex>
#include <optional>

class QBoxLayout;
class QGroupBox;
class QGridLayout;
class QLabel;
class QPushButton;
class QTimer;

// The registers of the digital-input features, the same on every module that has them
// (zero-based protocol addresses). A panel declares them by deriving from this struct.
struct DiFeatureKeys {
    static constexpr int DI_STATUS_ADDR = 0;           // discrete inputs: live input states
    static constexpr int DI_LATCH_STATUS_ADDR = 200;   // discrete inputs: latched states
    static constexpr int LATCH_COUNTER_ADDR = 250;     // input registers: latch counters
    static constexpr int LATCH_RESET_COIL_ADDR = 250;  // coils: latch-counter resets
    static constexpr int DI_MODE_ADDR = 800;           // holding registers: 0 discrete, 1 RPM/RPS, 2 counter
    static constexpr int DI_PPR_ADDR = 810;            // holding registers: pulses per revolution
    static constexpr int DI_RPS_ADDR = 800;            // input registers: signed revolutions per second
    static constexpr int DI_RPM_ADDR = 810;            // input registers: signed revolutions per minute
    static constexpr int DI_COUNTER_ADDR = 820;        // input registers: 32-bit counters, low word first
    static constexpr int COUNTER_RESET_COIL_ADDR = 800;  // coils: production-counter resets
    static constexpr int DI_PPR_MIN = 1;
    static constexpr int DI_PPR_MAX = 10000;
};

// How users see an address: 10001 + a for a discrete input, 30001 + a for an input register,
// 40001 + a for a holding register and a + 1 for a coil.
constexpr int discrete_input_number(int address) { return 10001 + address; }
constexpr int input_register_number(int address) { return 30001 + address; }
constexpr int holding_register_number(int address) { return 40001 + address; }
constexpr int coil_number(int address) { return address + 1; }

// Register decoding shared by every reader of these registers.
constexpr int signed16(quint16 raw) { return raw >= 32768 ? int(raw) - 65536 : int(raw); }
constexpr quint32 counter32(quint16 low, quint16 high) { return quint32(high) << 16 | low; }

// A multi-function input: its logical number (X1 = 1) and the offset k of its registers.
struct DiChannel {
    int input;
    int offset;
};

// The channel map of a panel's DI_MODE_CHANNELS and DI_MODE_OFFSETS, pair by pair.
template <std::size_t N>
QVector<DiChannel> channel_map(const std::array<int, N>& inputs, const std::array<int, N>& offsets) {
    QVector<DiChannel> map;
    for (std::size_t i = 0; i < N; ++i)
        map.append({inputs[i], offsets[i]});
    return map;
}

// The look of an input indicator of the 24DI and 48DI panels.
enum class IndicatorState { off, on, unknown };
QString indicator_style(IndicatorState state, int radius);

// The Modbus work of a digital-input panel, on the panel's worker thread. The four modules differ
// only in their Profile; each has its own subclass in its panel's unit. Any other panel on the
// same registers builds one with a profile of its own.
class DiModbusWorker : public ModbusWorker {
    Q_OBJECT
public:
    enum class DetailForm {
        // X1 and X2: both mode registers, then both PPR registers; no map without both modes.
        fixed_pair,
        // Mode then PPR for each entry of the channel map; an input whose mode read fails is left out.
        channel_map,
    };
    struct Profile {
        QVector<DiChannel> channels;
        DetailForm detail_form;
        // The poll and the latch reads count their failures and announce the first good read after them.
        bool counts_failures;
        // Put before the client's text when the poll request itself failed.
        QString poll_failure_prefix;
        int default_length;
    };

    explicit DiModbusWorker(Profile profile);

    // Stores the link and the block of inputs every following request uses; clears the stop flag.
    void configure(ModbusClientPtr client, int unit_id, int di_address, int di_length);
    int di_address() const;
    int di_length() const;
    const Profile& profile() const { return profile_; }

public slots:
    void poll();
    void poll_details();
    void read_latch_inputs();
    void read_latch_counters();
    void reset_latch_counter(int index);
    void write_di_mode(int register_offset, int mode_value);
    void write_di_ppr(int register_offset, int ppr_value);

signals:
    void di_status_ready(const QVector<bool>& bits);
    void details_ready(const DiDetails& details);
    void latch_ready(const QVector<bool>& bits);
    void latch_counter_ready(const QVector<int>& counters);
    void write_done(bool ok, const QString& text);
    void comm_error(const QString& text);
    void comm_recovered();

private:
    struct Request {
        ModbusClientPtr client;
        int unit_id;
        int address;
        int length;
    };
    // The configuration as it stands when a request starts; no client once stopped.
    Request request() const;
    // A read of `length` entries; a short answer counts as a failed one.
    void read_latch_block(bool bits, int address, const QString& failed_text, const QString& raised_prefix);
    void count_failure();
    void count_success_before_data();
    void count_success_after_data();
    bool accepts_offset(int register_offset) const;
    void write_holding(const Request& r, int address, int value, const QString& done_text,
                       const QString& failed_text, const QString& raised_prefix);

    const Profile profile_;
    mutable std::mutex block_mutex_;  // di_address and di_length, set by configure from the UI thread
    int di_address_ = 0;
    int di_length_;
    int _consecutive_errors = 0;  // worker thread only
};

// What one digital-input module does differently at the panel protocol.
struct DiPanelTraits {
    int input_count;
    int module_uid;
    QString thread_name;
    // Attach sets the link's response time-out to this many seconds (the 8DI and 2DI panels).
    std::optional<double> attach_timeout_s;
    // Attach asks for a detail poll at once, not only when the detail timer fires.
    bool details_at_attach;
    bool refresh_sets_title_online;
    bool details_at_refresh;
    // Every good poll leaves comm-down and emits comm_ok and io_updated; otherwise only the
    // worker's recovery notice does so, once.
    bool good_poll_reports_ok;
    // Every communication error repeats the whole change, not only the first one.
    bool every_error_resets;
    // Communication errors and detach grey the indicators and clear the value fields.
    bool blank_when_down;
    // A good write also reads the latch counters and latched states again.
    bool write_refreshes_latches;
    // The communication-settings dialog pauses the detail timer as well as the poll timer.
    bool comm_dialog_pauses_details;
    bool comm_detailed_texts;
};

// A digital-input module panel: the panel protocol, the worker pair and its wiring, the
// digital-input feature and the communication-settings block. Each module adds its screen.
class DiModulePanel : public DigitalPanelBase, public StatusPanelDiHost, public DiFeatureKeys {
    Q_OBJECT
public:
    void attach_client(ModbusClientPtr new_client, int new_unit_id, const QString& new_mode, int poll_ms) override;
    void detach_client() override;
    bool refresh(ModbusClientPtr new_client, int new_unit_id, const QString& new_mode, int poll_ms) override;
    void shutdown_worker_fast(int wait_ms) override;
    QTimer* main_poll_timer() const override { return timer; }
    QTimer* detail_timer() const override { return _detail_timer; }

    // DigitalInputHost.
    const DiRegisterMap& di_register_map() const override { return registers_; }
    std::optional<int> di_length() const override { return traits_.input_count; }
    std::optional<int> latch_channel_count() const override { return traits_.input_count; }
    ModbusWorker* di_worker() const override { return _worker(); }

    const DiPanelTraits& traits() const { return traits_; }
    DiModbusWorker* _worker() const;
    QThread* _thread() const;

    digital_input_panel* di = nullptr;
    CommSettingsBlock* comm_settings = nullptr;
    QTimer* timer = nullptr;          // poll timer
    QTimer* _detail_timer = nullptr;  // 2000 ms detail poll
    QVector<bool> inputs;             // input states last shown

signals:
    void _sig_poll();

public slots:
    void _apply_di_status(const QVector<bool>& bits);
    void _on_comm_error(const QString& text);
    void _on_comm_recovered();
    void _on_write_done(bool ok, const QString& text);

protected:
    DiModulePanel(QWidget* parent, DiPanelTraits traits, const DiRegisterMap& registers);

    // The pair of the module's own worker type.
    virtual WorkerPairCore& worker_pair() = 0;
    virtual const WorkerPairCore& worker_pair() const = 0;
    // Replaces the pair with a new one of the module's worker type.
    virtual void start_worker() = 0;
    // Shows the input states (a list of any length; entries past its end keep their look).
    virtual void paint_inputs(const QVector<bool>& bits) = 0;
    // The indicators' look while nothing is known (only called when blank_when_down).
    virtual void paint_inputs_unknown() {}

    void _request_poll() override;
    bool _refresh_worker() override;
    void _ensure_worker();
    void _reset_detail_labels();

    // Screen parts several modules share.
    struct HeaderLook {
        int spacing;
        int brand_point_size;
        bool brand_bold;
        QString brand_padding;  // empty: none
        QString title_padding;
    };
    // The brand line and the title banner (bound as this panel's title) in a vertical layout.
    QBoxLayout* build_header(const QString& brand, const QString& title, const HeaderLook& look);
    struct GroupLook {
        int font_px;
        int radius;
        int top_padding;
        int title_left;
    };
    static QGroupBox* styled_group_box(const QString& title, const GroupLook& look);
    // The 24DI and 48DI button rows: a mode button per multi-function input, the counter reset
    // and the latched inputs, then the communication settings on a row of its own.
    QBoxLayout* build_button_rows();
    // The 45 px buttons of the feature's dialogs, the communication-settings button last.
    QPushButton* mode_button(int input, QWidget* parent);
    QPushButton* counter_reset_button(const QString& coil_separator, QWidget* parent);
    QPushButton* latch_button(QWidget* parent);
    QPushButton* comm_settings_button(QWidget* parent);
    static void style_dialog_button(QPushButton* button);
    // The "X{n} Value" blocks of the multi-function inputs in a two-column grid, registered
    // with the feature; `min_column_width` 0 sets no minimum.
    QGridLayout* build_detail_grid(int min_column_width);

private:
    const DiPanelTraits traits_;
    const DiRegisterMap registers_;
};

// A module panel with the pair of its own worker type.
template <class Base, class Worker>
class DiWorkerHolder : public Base {
public:
    using Base::Base;

protected:
    WorkerPairCore& worker_pair() override { return _pair; }
    const WorkerPairCore& worker_pair() const override { return _pair; }
    void start_worker() override { this->start_worker_pair(_pair, this->traits().thread_name); }

private:
    WorkerPair<Worker> _pair;
};
