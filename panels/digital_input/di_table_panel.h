#pragma once
// The screen of the 8DI and 2DI modules: one table row per input with its status cell, the value
// fields of X1 and X2 beside the first rows, and one row of buttons.

#include "panels/common/di_module_base/di_module_panel.h"

#include <QMap>

class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;

class DiTablePanel : public DiModulePanel {
    Q_OBJECT
public:
    struct Texts {
        QString brand;
        QString title;
    };

    QMap<int, QLabel*> di_status_labels;  // status cell by channel index

    // The worker profile of a module of this form: X1 and X2 at offsets 0 and 1.
    static DiModbusWorker::Profile worker_profile(int input_count);

protected:
    DiTablePanel(QWidget* parent, int input_count, int module_uid, const QString& thread_name, const Texts& texts);

    void paint_inputs(const QVector<bool>& bits) override;

private:
    // The parts of the screen below the header: the inputs' group (the legend over the table of
    // inputs, status cells and value fields) and the row of buttons.
    QGroupBox* _build_inputs_group();
    QGridLayout* _build_input_table(int n);
    QLabel* _build_status_cell(int channel);
    DiDetailLabels _build_value_fields(int input);
    QHBoxLayout* _build_buttons();
};
