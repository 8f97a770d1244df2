#pragma once
// The panel of the modules with digital-input features (the 8DI, 2DI, 24DI, 48DI and 12DI + 12DO
// panels): the panel protocol over the digital-input feature and its worker.

#include "panels/common/screen_pieces/comm_settings_block.h"
#include "panels/common/features/panel_cm_multifuction_di.h"
#include "panels/common/features/panel_cm_multifuction_di_worker.h"
#include "panels/common/framework/panel_common.h"
#include "panels/common/framework/worker_pair.h"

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
    CommDownPolicy comm_down_policy;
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
    QTimer* main_poll_timer() const override { return timer; }
    QTimer* detail_timer() const override { return _detail_timer; }

    // DigitalInputHost.
    const DiRegisterMap& di_register_map() const override { return _registers; }
    std::optional<int> di_length() const override { return _traits.input_count; }
    std::optional<int> latch_channel_count() const override { return _traits.input_count; }
    ModbusWorker* di_worker() const override { return _worker(); }

    const DiPanelTraits& traits() const { return _traits; }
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
    void _on_write_done(bool ok);

protected:
    DiModulePanel(QWidget* parent, DiPanelTraits traits, const DiRegisterMap& registers);

    // The attach time-out of the modules that set one.
    void on_attaching() override;
    // The detail timer, the first poll and, where the module asks, the first detail poll.
    void on_attached() override;
    void on_refreshed() override;
    void on_detached() override;
    // The pair stays across detach; a new generation cuts off what an earlier attach sent.
    PanelProtocol protocol() const override { return {}; }
    CommDownPolicy comm_down_policy() const override { return _traits.comm_down_policy; }
    void on_comm_down() override;
    // The module's pair (build_worker_pair), wired to the panel.
    void start_worker() override;
    // Replaces the pair with a new one of the module's worker type, the feature's wiring made.
    virtual void build_worker_pair() = 0;
    void configure_worker() override;
    // Shows the input states (a list of any length; entries past its end keep their look).
    virtual void paint_inputs(const QVector<bool>& bits) = 0;
    // The indicators' look while nothing is known (only called when blank_when_down).
    virtual void paint_inputs_unknown() {}

    void _request_poll() override;
    void _reset_detail_labels();

    // Screen parts several modules share.
    // The button rows: a mode button per multi-function input, the counter reset and the latched
    // inputs, then on a row of their own `before_settings` (when given) and the communication
    // settings.
    QBoxLayout* build_button_rows(QPushButton* before_settings = nullptr);
    // The 45 px buttons of the feature's dialogs, the communication-settings button last.
    QPushButton* mode_button(int input, QWidget* parent);
    QPushButton* counter_reset_button(const QString& coil_separator, QWidget* parent);
    QPushButton* latch_button(QWidget* parent);
    QPushButton* comm_settings_button(QWidget* parent);
    // The "X{n} Value" blocks of the multi-function inputs in a two-column grid, registered
    // with the feature; `min_column_width` 0 sets no minimum.
    QGridLayout* build_detail_grid(int min_column_width);

private:
    const DiPanelTraits _traits;
    const DiRegisterMap _registers;
};

// A module panel with the pair of its own worker type.
template <class Base, class Worker>
class DiWorkerHolder : public WorkerPairHolder<Base, Worker> {
public:
    using WorkerPairHolder<Base, Worker>::WorkerPairHolder;

protected:
    // The pair as its worker type, for the module's own wiring.
    WorkerPair<Worker>& typed_pair() { return this->_pair; }
    void build_worker_pair() override {
        this->start_worker_pair(this->_pair, this->traits().thread_name);
        connect_di_feature(this->_pair, this->di);
    }
};
