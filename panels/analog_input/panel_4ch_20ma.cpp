/*
 * Fits the shared analog-input panel to four 0-20mA inputs. The constructors only pass channel
 * count, texts and traits to their bases, and the panel reaches the two dialog types through the
 * factories in its traits.
 */
#include "panels/analog_input/panel_4ch_20ma.h"

Ai4_20maWorker::Ai4_20maWorker() : AiModbusWorker({Ch4_20maPanel::CHANNELS, {}, 1}) {}

DataTypeDialog20ma::DataTypeDialog20ma(QWidget* parent, bool is_float)
    : DataTypeDialog(parent, is_float,
                     analog_data_type_texts(Ch4_20maPanel::CHANNELS,
                                            QStringLiteral("<b>Integer:</b> raw value (0.001 mA units)<br>"
                                                           "<b>Float:</b> engineering value (IEEE754)"))) {}

AlarmConfigDialog20ma::AlarmConfigDialog20ma(QWidget* parent, AlarmConfigSource& source)
    : AlarmConfigDialog(parent, source, analog_alarm_spec(Ch4_20maPanel::CHANNELS, 320)) {}

// gain_calc_raw is left out, so _cm_gain_calc_raw returns an empty optional and the calibration
// dialog gets no maximum from this module. The address timer stops at the start of attach here,
// not at detach and close.
Ch4_20maPanel::Ch4_20maPanel(QWidget* parent)
    : AiWorkerHolder(parent, {.channels = CHANNELS,
                              .module_uid = MODULE_UID,
                              .thread_name = QStringLiteral("ai4-20ma-worker"),
                              .brand = QStringLiteral("Tolva - 4CH 0-20mA Module"),
                              .title = QStringLiteral("MODBUS 4CH 0-20mA CONTROLLER"),
                              .group_title = QStringLiteral("ANALOG INPUTS (0-20mA)"),
                              .row_height = 42,
                              .data_type_dialog = make_data_type_dialog_of<DataTypeDialog20ma>,
                              .alarm_dialog = make_alarm_dialog_of<AlarmConfigDialog20ma>,
                              .address_timer_stops_at_attach = true}) {}
