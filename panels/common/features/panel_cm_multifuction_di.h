#pragma once
// The digital-input feature shared by every module with multi-function inputs: the ON/OFF pills,
// the DI mode and pulses-per-revolution caches, the detail texts of the multi-function inputs,
// the production-counter reset, the latched inputs and the openers of their dialogs.
// A panel owns one digital_input_panel and answers its questions through DigitalInputHost.

#include "panels/common/framework/panel_common.h"

#include <QList>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QVector>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>

class QLabel;
class LatchInputDialog;
struct InputTable;

// The registers of the feature as a panel declares them (zero-based protocol addresses, and the
// PPR limits); a key the panel does not declare stays empty, and the action needing it ends.
struct DiRegisterMap {
    std::optional<int> DI_STATUS_ADDR;
    std::optional<int> DI_LATCH_STATUS_ADDR;
    std::optional<int> LATCH_COUNTER_ADDR;
    std::optional<int> LATCH_RESET_COIL_ADDR;
    std::optional<int> DI_MODE_ADDR;
    std::optional<int> DI_PPR_ADDR;
    std::optional<int> DI_RPS_ADDR;
    std::optional<int> DI_RPM_ADDR;
    std::optional<int> DI_COUNTER_ADDR;
    std::optional<int> COUNTER_RESET_COIL_ADDR;
    std::optional<int> DI_PPR_MIN;
    std::optional<int> DI_PPR_MAX;
    // The multi-function inputs (logical numbers from 1; default X1, X2) and their register offsets.
    std::optional<QVector<int>> DI_MODE_CHANNELS;
    std::optional<QVector<int>> DI_MODE_OFFSETS;

    // The keys that Panel declares as static constexpr members.
    template <class Panel>
    static DiRegisterMap of();
};

#define PERLIX_DI_TAKE_KEY(key)                                                                                \
    if constexpr (requires { Panel::key; })                                                                    \
        map.key = int(Panel::key);
#define PERLIX_DI_TAKE_LIST(key)                                                                               \
    if constexpr (requires { Panel::key; })                                                                    \
        map.key = QVector<int>(std::begin(Panel::key), std::end(Panel::key));

template <class Panel>
DiRegisterMap DiRegisterMap::of() {
    DiRegisterMap map;
    PERLIX_DI_TAKE_KEY(DI_STATUS_ADDR)
    PERLIX_DI_TAKE_KEY(DI_LATCH_STATUS_ADDR)
    PERLIX_DI_TAKE_KEY(LATCH_COUNTER_ADDR)
    PERLIX_DI_TAKE_KEY(LATCH_RESET_COIL_ADDR)
    PERLIX_DI_TAKE_KEY(DI_MODE_ADDR)
    PERLIX_DI_TAKE_KEY(DI_PPR_ADDR)
    PERLIX_DI_TAKE_KEY(DI_RPS_ADDR)
    PERLIX_DI_TAKE_KEY(DI_RPM_ADDR)
    PERLIX_DI_TAKE_KEY(DI_COUNTER_ADDR)
    PERLIX_DI_TAKE_KEY(COUNTER_RESET_COIL_ADDR)
    PERLIX_DI_TAKE_KEY(DI_PPR_MIN)
    PERLIX_DI_TAKE_KEY(DI_PPR_MAX)
    PERLIX_DI_TAKE_LIST(DI_MODE_CHANNELS)
    PERLIX_DI_TAKE_LIST(DI_MODE_OFFSETS)
    return map;
}

#undef PERLIX_DI_TAKE_KEY
#undef PERLIX_DI_TAKE_LIST

// What one detail poll read of one multi-function input; a value is present only when read.
struct DiChannelDetails {
    std::optional<int> mode;
    std::optional<int> ppr;
    std::optional<bool> discrete;
    std::optional<double> rps;
    std::optional<double> rpm;
    std::optional<quint32> counter;
};
Q_DECLARE_METATYPE(DiChannelDetails)

// The result of a detail poll, by logical input.
struct DiDetails {
    QMap<int, DiChannelDetails> channels;
};
Q_DECLARE_METATYPE(DiDetails)

// The value fields of one multi-function input; a panel may have any of the four.
struct DiDetailLabels {
    QPointer<QLabel> discrete;
    QPointer<QLabel> rps;
    QPointer<QLabel> rpm;
    QPointer<QLabel> counter;
};

// What the feature asks of its panel.
class DigitalInputHost {
public:
    virtual ~DigitalInputHost() = default;
    virtual const DiRegisterMap& di_register_map() const = 0;
    // Number of inputs and of latched inputs; empty when the panel does not declare them.
    virtual std::optional<int> di_length() const = 0;
    virtual std::optional<int> latch_channel_count() const = 0;
    virtual bool di_connected() const = 0;
    virtual bool di_comm_down() const = 0;
    virtual ModbusClientPtr di_client() const = 0;
    virtual int di_unit_id() const = 0;
    // The worker serving the detail polls (one outstanding at a time); null when there is none.
    virtual ModbusWorker* di_worker() const = 0;

    // Operations a panel may replace.
    // Whether a detail poll may go out now.
    virtual bool di_detail_poll_allowed() const { return di_connected() && !di_comm_down(); }
};

// The link half of the host, answered from a panel built on PanelStatusBase.
class StatusPanelDiHost : public DigitalInputHost {
public:
    explicit StatusPanelDiHost(const PanelStatusBase* panel) : _panel(*panel) {}
    bool di_connected() const override { return _panel.connected; }
    bool di_comm_down() const override { return _panel._comm_down; }
    ModbusClientPtr di_client() const override { return _panel.client; }
    int di_unit_id() const override { return _panel.unit_id; }

private:
    const PanelStatusBase& _panel;
};

// What the DI mode dialog needs of its panel.
class DiModeSource {
public:
    virtual ~DiModeSource() = default;
    virtual const DiRegisterMap& di_register_map() const = 0;
    // Register offset of logical input n for the numbers shown.
    virtual int _resolve_di_register_offset(int n) const = 0;
    // Whether a write may go out now; when not, the refusal the dialog's opener shows is shown
    // over `dialog`, in the dialog's look as its other boxes.
    virtual bool write_precheck(QWidget* dialog) = 0;
    // Each gives the handle of its write; the source shows a failure to the user.
    virtual SentWrite request_di_mode_write(int n, int mode) = 0;
    virtual SentWrite request_di_ppr_write(int n, int ppr) = 0;
};

// What the latched inputs dialog needs of its panel.
class LatchInputSource {
public:
    virtual ~LatchInputSource() = default;
    virtual const DiRegisterMap& di_register_map() const = 0;
    // Number of latched inputs; throws PanelKeyError when the panel lacks a valid count.
    virtual int latch_rows() const = 0;
    virtual QVector<bool> latch_inputs() const = 0;
    virtual QVector<int> latch_counters() const = 0;
    virtual void request_latch_read_once() = 0;
    virtual void request_latch_counter_refresh() = 0;
    // Whether a write may go out now; when not, the refusal the dialog's opener shows is shown.
    virtual bool write_precheck() = 0;
    // The source shows a failure of the reset to the user.
    virtual void request_latch_reset(int index) = 0;
    // Delivers the latched states and counters to `receiver` until the connections are broken.
    virtual QList<QMetaObject::Connection> subscribe_latch_updates(
        QObject* receiver, std::function<void(const QVector<bool>&)> on_inputs,
        std::function<void(const QVector<int>&)> on_counters) = 0;
};

class digital_input_panel : public QObject, public LatchInputSource {
    Q_OBJECT
public:
    // `panel` is the host's widget: the owner of the feature, the parent of its dialogs and boxes.
    digital_input_panel(DigitalInputHost& host, QWidget* panel);
    ~digital_input_panel() override;

    // Filled by the panel while it builds its widgets.
    QList<QPointer<QLabel>> _di_labels;          // ON/OFF pills of the first inputs
    QMap<int, DiDetailLabels> di_detail_labels;  // value fields by logical input
    // Shows the states and the X1 and X2 details in the fields of a panel's input table.
    void show_in(const InputTable& table);

    QVector<int> _di_mode_channel_list() const;
    std::optional<int> _di_mode_register_offset(int n) const;
    int _resolve_di_register_offset(int n) const;
    void _set_di_mode_cache(int n, int mode);
    int _get_di_mode_cache(int n) const;
    void _set_di_ppr_cache(int n, int ppr);
    // Throws PanelKeyError without DI_PPR_MIN (the default of an input not read yet).
    int _get_di_ppr_cache(int n) const;
    // Writes the value fields of input n in `mode` from `values`; the fields of other modes show "--".
    void _set_detail_labels(const DiDetailLabels& labels, int n, int mode, const DiChannelDetails& values) const;

    const QVector<bool>& di_states() const { return _di_states; }
    LatchInputDialog* _latch_dialog() const;
    // Closes the latched inputs dialog and forgets it (the next opening builds a new one), and
    // clears the latched states and counters.
    void close_latch_dialog_and_clear();

    // The DI mode dialog's source: this feature, with the mode dialog's own refusal ("Module not
    // connected."), not the latched inputs dialog's that write_precheck() makes.
    DiModeSource& mode_source();

    // LatchInputSource; the DI mode dialog's source forwards to these too.
    const DiRegisterMap& di_register_map() const override { return _host.di_register_map(); }
    int latch_rows() const override;
    QVector<bool> latch_inputs() const override { return _latch_inputs; }
    QVector<int> latch_counters() const override { return _latch_counters; }
    bool write_precheck() override;
    QList<QMetaObject::Connection> subscribe_latch_updates(
        QObject* receiver, std::function<void(const QVector<bool>&)> on_inputs,
        std::function<void(const QVector<int>&)> on_counters) override;

public slots:
    void _on_di(const QVector<bool>& bits);
    void _poll_details();
    void _apply_details(const DiDetails& details);
    void _reset_production_counter();
    void _do_reset_single_counter(int n);
    void _open_latch_input_dialog();
    void request_latch_read_once() override;
    void request_latch_counter_refresh() override;
    void request_latch_reset(int index) override;
    void _on_latch_inputs(const QVector<bool>& bits);
    void _on_latch_counters(const QVector<int>& counters);
    void _open_di_mode_dialog(int n);
    SentWrite request_di_mode_write(int n, int mode);
    SentWrite request_di_ppr_write(int n, int ppr);

signals:
    // Requests, queued by the panel to its worker.
    void _sig_poll_details();
    void _sig_read_latch_inputs();
    void _sig_read_latch_counters();
    void _sig_write_latch_reset(int index);
    void _sig_reset_production_counter(int coil);
    void _sig_write_di_mode(int register_offset, int mode);
    void _sig_write_di_ppr(int register_offset, int ppr);
    // To the latched inputs dialog.
    void latch_inputs_updated(const QVector<bool>& states);
    void latch_counters_updated(const QVector<int>& counters);

private:
    class ModeSource;

    // Sends the write `emit_request` emits; a failure, or a write cut short, shows in the "Write"
    // box.
    SentWrite _send_write(const std::function<void()>& emit_request);

    DigitalInputHost& _host;
    QWidget* _panel;
    QVector<bool> _di_states;
    QMap<int, int> _di_modes;
    QMap<int, int> _di_pprs;
    QVector<bool> _latch_inputs;
    QVector<int> _latch_counters;
    QPointer<LatchInputDialog> _kept_latch_dialog;
    std::unique_ptr<ModeSource> _mode_source;
};
