/*
 * Fits the shared analog-input panel to four 0-10V inputs. The classes pass channel count, texts
 * and traits to their bases and add no behaviour of their own; the traits carry the factories
 * through which the panel makes this module's dialogs at their opening.
 */
#include "panels/analog_input/panel_4ch_10v.h"

Ai4_10vWorker::Ai4_10vWorker() : AiModbusWorker({Ch10vPanel::CHANNELS, {}, 1}) {}

DataTypeDialog10v::DataTypeDialog10v(QWidget* parent, bool is_float)
    : DataTypeDialog(parent, is_float,
                     analog_data_type_texts(Ch10vPanel::CHANNELS,
                                            QStringLiteral("<b>Integer:</b> raw value (0.001 V units)<br>"
                                                           "<b>Float:</b> engineering value (IEEE754)"))) {}

AlarmConfigDialog10v::AlarmConfigDialog10v(QWidget* parent, AlarmConfigSource& source)
    : AlarmConfigDialog(parent, source, analog_alarm_spec(Ch10vPanel::CHANNELS, 320)) {}

// gain_calc_raw is the full scale in raw counts: 10000 x 0.001 V = 10 V. With no master-mode
// factory or address given, the panel has no client (master) mode access.
Ch10vPanel::Ch10vPanel(QWidget* parent)
    : AiWorkerHolder(parent, {.channels = CHANNELS,
                              .module_uid = MODULE_UID,
                              .thread_name = QStringLiteral("ai4-10v-worker"),
                              .brand = QStringLiteral("Tolva - 4CH 0-10V Module"),
                              .title = QStringLiteral("MODBUS 4CH 0-10V CONTROLLER"),
                              .group_title = QStringLiteral("ANALOG INPUTS (0-10V)"),
                              .row_height = 42,
                              .gain_calc_raw = 10000.0,
                              .data_type_dialog = make_data_type_dialog_of<DataTypeDialog10v>,
                              .alarm_dialog = make_alarm_dialog_of<AlarmConfigDialog10v>}) {}
