#pragma once
// The voltage & current module: a voltage channel (0.001 V, 0..10000) and a current channel
// (0.001 mA, 0..20000), and the client (master) mode block. Its panel pauses polling while any
// of its configuration dialogs is open and reads the configuration only for visible dialogs.

#include "panels/analog_input/ai_common.h"

#include <QList>
#include <QPointer>
#include <QSet>

class Ai2viWorker : public AiModbusWorker {
public:
    Ai2viWorker();
};

class DataTypeDialog2vi : public DataTypeDialog {
public:
    DataTypeDialog2vi(QWidget* parent, bool is_float);
};

class AlarmConfigDialog2vi : public AlarmConfigDialog {
public:
    AlarmConfigDialog2vi(QWidget* parent, AlarmConfigSource& source);
};

class MasterModeConfigDialog2vi : public MasterModeConfigDialog {
public:
    MasterModeConfigDialog2vi(QWidget* parent, MasterModeAccess& panel);
};

class Ch2viPanel : public AiWorkerHolder<AiModulePanel, Ai2viWorker> {
    Q_OBJECT
public:
    static constexpr int MODULE_UID = 20;
    static constexpr int CHANNELS = 2;
    static constexpr int AI_MASTER_MODE_ADDR = 790;
    static constexpr int VOLTAGE_RAW_MAX = 10000;
    static constexpr int CURRENT_RAW_MAX = 20000;
    explicit Ch2viPanel(QWidget* parent = nullptr);
    ~Ch2viPanel() override;

    QString ai_channel_caption(int i, bool is_float, int base) const override;
    QString ai_value_text(int i, double value, bool is_float) const override;

    void _open_config_dialog() override;
    void _open_alarm_config_dialog() override;
    void _open_ai_latched_alarm_status_dialog() override;
    void _open_master_mode_dialog() override;

    // The configuration dialogs open now, by address (only compared, never used to reach one).
    QSet<quintptr> _active_config_dialog_ids;
    void _track_config_dialog(QDialog* dialog);
    void _mark_config_dialog_open(QDialog* dialog);
    void _on_config_dialog_closed(quintptr key);

protected:
    // The dialogs still up through an attach or refresh (a Retry's, say) keep polling paused.
    void _after_relabel() override;
    void _attach_reads() override {}
    void _reads_after_write() override;
    void _after_detach_unpause() override { _active_config_dialog_ids.clear(); }

private:
    // Pauses polling and records the dialog that the opener showed.
    void _opened(QDialog* dialog);
    QList<QMetaObject::Connection> _tracking;
    // Every dialog tracked, for an attach to find those still up.
    QList<QPointer<QDialog>> _tracked_dialogs;
};
