#pragma once
// The 48DI module: 48 digital inputs, X25, X26, X29 and X30 multi-function, shown in a scroll
// area with a hint while more lies below.

#include "panels/common/screen_pieces/input_indicators.h"
#include "panels/common/di_module_base/di_module_panel.h"

#include <QList>

class QLabel;
class QScrollArea;
class ScrollHintOverlay;

class Di48ModbusWorker : public DiModbusWorker {
public:
    Di48ModbusWorker();
};

class Di48Panel : public DiWorkerHolder<DiModulePanel, Di48ModbusWorker> {
    Q_OBJECT
public:
    static constexpr int MODULE_UID = 2;
    static constexpr int INPUT_COUNT = 48;  // point_length
    static constexpr std::array<int, 4> DI_MODE_CHANNELS{25, 26, 29, 30};
    static constexpr std::array<int, 4> DI_MODE_OFFSETS{0, 1, 2, 3};

    explicit Di48Panel(QWidget* parent = nullptr);

    InputIndicators input_indicators;
    const QList<QLabel*>& indicators = input_indicators.labels();  // one per input, in input order
    QScrollArea* _di_scroll = nullptr;
    ScrollHintOverlay* _di_scroll_overlay = nullptr;

protected:
    void paint_inputs(const QVector<bool>& bits) override;
    void paint_inputs_unknown() override;
};
