/*
 * Fits the shared analog-input panel to eight 0-20mA inputs with client (master) mode access.
 * Worker, dialogs and panel take the same channel count, and the panel's traits carry the
 * factories for the three dialogs, which are made when opened.
 */
#include "panels/analog_input/panel_8ch_20ma.h"

Ai8_20maWorker::Ai8_20maWorker() : AiModbusWorker({Ch8_20maPanel::CHANNELS, {}, 1}) {}

DataTypeDialog8ch20ma::DataTypeDialog8ch20ma(QWidget* parent, bool is_float)
    : DataTypeDialog(parent, is_float,
                     analog_data_type_texts(Ch8_20maPanel::CHANNELS,
                                            QStringLiteral("<b>Integer:</b> raw value (0.001 mA units)<br>"
                                                           "<b>Float:</b> engineering value (IEEE754)"))) {}

// The height is 480 where the four-channel modules pass 320, as this editor has eight channels to
// show.
AlarmConfigDialog8ch20ma::AlarmConfigDialog8ch20ma(QWidget* parent, AlarmConfigSource& source)
    : AlarmConfigDialog(parent, source, analog_alarm_spec(Ch8_20maPanel::CHANNELS, 480)) {}

MasterModeConfigDialog8ch20ma::MasterModeConfigDialog8ch20ma(QWidget* parent, MasterModeAccess& panel)
    : MasterModeConfigDialog(parent, panel, MasterModeDescriptor::analog_input(Ch8_20maPanel::CHANNELS)) {}

// The master-mode factory and its register address belong together: the first makes the dialog,
// the second locates the block in the module. master_mode_button_first keeps its default, so the
// communication settings come before the client (master) mode in the button row.
Ch8_20maPanel::Ch8_20maPanel(QWidget* parent)
    : AiWorkerHolder(parent, {.channels = CHANNELS,
                              .module_uid = MODULE_UID,
                              .thread_name = QStringLiteral("ai8-20ma-worker"),
                              .brand = QStringLiteral("Tolva - 8CH 0-20mA Module"),
                              .title = QStringLiteral("MODBUS 8CH 0-20mA CONTROLLER"),
                              .group_title = QStringLiteral("ANALOG INPUTS (0-20mA)"),
                              .row_height = 32,
                              .data_type_dialog = make_data_type_dialog_of<DataTypeDialog8ch20ma>,
                              .alarm_dialog = make_alarm_dialog_of<AlarmConfigDialog8ch20ma>,
                              .master_mode_dialog = make_master_mode_dialog_of<MasterModeConfigDialog8ch20ma>,
                              .AI_MASTER_MODE_ADDR = AI_MASTER_MODE_ADDR,
                              .comm_form = CommSettingsForm::five_register,
                              .footer_and_online_mark = true}) {}
