#pragma once
// The QEX-TAL1 sensor module: it hosts one kind of sensor at a time (four temperature sensors,
// one temperature and humidity sensor, or one temperature, humidity and pressure sensor), chosen
// by a holding register, and reports per channel a sensor-open bit, a signed 16-bit value and a
// float value. The panel shows the channels as rows, polls through a worker on a thread of its
// own, and lets the user choose the sensor kind and the data format.

#include "panels/common/screen_pieces/comm_settings_block.h"
#include "panels/common/features/panel_cm_multifuction_ai_dialogs.h"
#include "panels/common/framework/panel_common.h"
#include "panels/common/framework/worker_pair.h"

#include <QDialog>
#include <QMetaType>
#include <QString>
#include <QVector>
#include <array>
#include <optional>
#include <stdexcept>

class QCloseEvent;
class QComboBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTimer;

// ---------------------------------------------------------------------------------------------
// Register numbering

enum class RegisterTable { coils, discrete_inputs, input_registers, holding_registers };

struct RegisterRef {
    RegisterTable table;
    int address;
};

// The protocol address and table of a register as users number it. Evaluated at compile time
// only, so a number outside the four ranges fails to build instead of meaning holding 0.
consteval RegisterRef _get_offset(int number) {
    if (number >= 1 && number < 10000)
        return {RegisterTable::coils, number - 1};
    if (number >= 10001 && number < 20000)
        return {RegisterTable::discrete_inputs, number - 10001};
    if (number >= 30001 && number < 40000)
        return {RegisterTable::input_registers, number - 30001};
    if (number >= 40001 && number < 50000)
        return {RegisterTable::holding_registers, number - 40001};
    throw std::logic_error("register number outside the four ranges");
}

// ---------------------------------------------------------------------------------------------
// Sensor types: one table for the worker, the panel and the sensor-type dialog

struct QexChannelSpec {
    const char* name;  // row name
    const char* unit;
    double min;        // measuring range the float reading must fall in
    double max;
};

struct QexSensorType {
    int value;       // content of holding register 40001
    const char* label;
    int channels;    // channels read
    int rows;        // rows shown
    std::array<QexChannelSpec, 4> channel;
};

inline constexpr QexChannelSpec QEX_DEFAULT_CHANNEL{"", "°C", -50.0, 150.0};

inline constexpr std::array<QexSensorType, 3> QEX_SENSOR_TYPES{{
    {0, "DS18B20 (4x Temperature)", 4, 4,
     {{{"Channel 1", "°C", -50.0, 150.0},
       {"Channel 2", "°C", -50.0, 150.0},
       {"Channel 3", "°C", -50.0, 150.0},
       {"Channel 4", "°C", -50.0, 150.0}}}},
    {1, "SHT40 (1x Temp + Humidity)", 4, 2,
     {{{"Channel 1 (Temp)", "°C", -40.0, 85.0},
       {"Channel 2 (Hum)", "%RH", 0.0, 100.0},
       {"Channel 3", "°C", -50.0, 150.0},
       {"Channel 4", "°C", -50.0, 150.0}}}},
    {2, "BME280/BMP280 (Temp + Humidity + Pressure)", 3, 3,
     {{{"Channel 1 (Temp)", "°C", -40.0, 85.0},
       {"Channel 2 (Hum)", "%RH", 0.0, 100.0},
       {"Channel 3 (Pressure)", "hPa", 300.0, 1100.0},
       QEX_DEFAULT_CHANNEL}}},
}};

// The table's entry for a type value; nullptr for a value the module should not report.
const QexSensorType* qex_sensor_type(int value);
// Channels read for a type: 3 for the pressure sensor, 4 for every other value.
int qex_channel_count(int type);
// The row/channel entry of a type; a pair the table has none for gets "°C" and -50..150.
QexChannelSpec qex_channel(int type, int channel);

// ---------------------------------------------------------------------------------------------
// Worker

// One complete cycle: the open bits and values of the channels read, and the sensor type.
struct QexCycle {
    QVector<bool> open;                     // true = sensor open
    QVector<std::optional<double>> values;  // integer or float reading; nullopt: no value
    int sensor_type = 0;
};

Q_DECLARE_METATYPE(QexCycle)

class QexTal1Worker : public ModbusWorker {
    Q_OBJECT
public:
    static constexpr RegisterRef REG_DISCRETE_STATUS = _get_offset(10001);
    static constexpr RegisterRef REG_CONFIG_TYPE = _get_offset(40001);
    static constexpr RegisterRef REG_DATA_INT_BASE = _get_offset(30001);
    static constexpr RegisterRef REG_DATA_FLOAT_BASE = _get_offset(30011);
    static constexpr int OPEN_BITS = 4;
    static constexpr int STEP_PAUSE_MS = 15;
    static constexpr int WRITE_READBACK_PAUSE_MS = 100;

    QexTal1Worker();

    // The float reading of one channel from its two registers: low half first, else high half
    // first, the first reading that lies in the channel's measuring range, rounded to 4
    // decimals; nullopt when neither does (a NaN never does).
    static std::optional<double> _decode_float(quint16 first, quint16 second, int type, int channel);

public slots:
    void poll();
    void write_sensor_type(int sensor_type);
    void set_float_mode(bool use_float);

signals:
    void data_ready(const QexCycle& cycle);
    void config_read(int sensor_type);
    void comm_error(const QString& text);

private:
    bool _use_float = false;  // worker thread only
};

// ---------------------------------------------------------------------------------------------
// Dialogs

// Chooses the sensor kind the module hosts. "Apply Configuration" with no kind selected (the
// module reported an unknown one) is a Cancel: nothing is written.
class SensorConfigDialog : public ConfigDialog {
    Q_OBJECT
public:
    SensorConfigDialog(QWidget* parent, int current_type);

    int selected_type;
    QComboBox* type_combo = nullptr;
    QPushButton* apply_button = nullptr;

private:
    void _apply();
};

// ---------------------------------------------------------------------------------------------
// Panel

class QexTal1Panel : public WorkerPairHolder<PanelStatusBase, QexTal1Worker> {
    Q_OBJECT
public:
    static constexpr int MODULE_UID = 13;
    static constexpr int DEFAULT_POLL_MS = 500;
    static constexpr int MIN_POLL_MS = 50;
    static constexpr int STOP_WAIT_MS = 2500;
    static constexpr int ROW_COUNT = 4;

    explicit QexTal1Panel(QWidget* parent = nullptr);
    ~QexTal1Panel() override;

    QTimer* main_poll_timer() const override { return poll_timer; }
    bool first_poll_at_first_tick() const override { return true; }
    bool has_io_updated_signal() const override { return false; }

    // The shared data-format chooser with this module's registers and look.
    static DataTypeDialogTexts data_type_texts();

    QexTal1Worker* _worker() const { return _pair.worker(); }
    QThread* _thread() const { return _pair.thread(); }

    struct SensorRow {
        QFrame* frame = nullptr;
        QLabel* name = nullptr;
        QLabel* value = nullptr;
        QLabel* status = nullptr;
        QFrame* separator = nullptr;  // rows 1 to 3
        enum class Look { unknown, open, connected } look = Look::unknown;
    };

    int current_sensor_type = 0;
    bool is_float_mode = false;
    QTimer* poll_timer = nullptr;
    std::array<SensorRow, ROW_COUNT> sensor_rows;
    QPushButton* sensor_config_button = nullptr;
    QPushButton* data_type_button = nullptr;
    QPushButton* comm_button = nullptr;
    CommSettingsBlock* comm_settings = nullptr;

signals:
    void _sig_poll();
    void _sig_set_sensor_type(int sensor_type);
    void _sig_set_float_mode(bool use_float);

public slots:
    void _trigger_poll();
    void _update_ui_data(const QexCycle& cycle);
    void _on_config_read(int sensor_type);
    void _open_sensor_config();
    void _open_data_type();

protected:
    void closeEvent(QCloseEvent* event) override;

    // Detach stops the worker and waits for its thread; an attach on a connected panel detaches
    // first. The link's retries stay as they are, and the poll cycle is at least MIN_POLL_MS.
    PanelProtocol protocol() const override {
        return {.pair_at_detach = PairAtDetach::shut_down, .detach_wait_ms = STOP_WAIT_MS,
                .attach_detaches_first = true, .attach_keeps_mode_without_one = false,
                .attach_disables_retries = false, .min_poll_ms = MIN_POLL_MS};
    }
    void start_worker() override;
    void configure_worker() override;
    void on_attaching() override;
    // The first cycle comes at the first tick.
    void on_attached() override { set_title_online(); }
    void on_detached() override { set_title_offline(); }
    void on_refreshed() override;
    // Every good cycle leaves comm-down and reports it.
    CommDownPolicy comm_down_policy() const override {
        return {.every_error_resets = false, .good_read_reports_ok = true, .recovery_reports_ok = false};
    }

private:
    void _update_layout_for_type(int type);
    void _paint_row(SensorRow& row, const std::optional<double>& value, bool open, const QString& unit);
    // The parts of the screen below the header: the box of the four sensor rows and the row of
    // buttons.
    QFrame* _build_sensor_rows();
    QHBoxLayout* _build_buttons();
    SensorRow _create_sensor_row(int index);
};
