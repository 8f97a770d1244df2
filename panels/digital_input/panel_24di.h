#pragma once
// The 24DI module: 24 digital inputs, X1, X2, X5 and X6 multi-function.

#include "panels/common/screen_pieces/input_indicators.h"
#include "panels/common/di_module_base/di_module_panel.h"

#include <QList>

class QLabel;

class Di24ModbusWorker : public DiModbusWorker {
public:
    Di24ModbusWorker();
};

class Di24Panel : public DiWorkerHolder<DiModulePanel, Di24ModbusWorker> {
    Q_OBJECT
public:
    static constexpr int MODULE_UID = 3;
    static constexpr int INPUT_COUNT = 24;
    static constexpr std::array<int, 4> DI_MODE_CHANNELS{1, 2, 5, 6};
    static constexpr std::array<int, 4> DI_MODE_OFFSETS{0, 1, 2, 3};

    explicit Di24Panel(QWidget* parent = nullptr);

    InputIndicators input_indicators;
    const QList<QLabel*>& indicators = input_indicators.labels();  // one per input, in input order

protected:
    void paint_inputs(const QVector<bool>& bits) override;
    void paint_inputs_unknown() override;
};
