#pragma once
// The DLMS meter: an electricity meter read through a DLMS-to-Modbus converter that shows its
// measurements as input registers. Two meter models, each with its own four register blocks;
// the panel picks the model from the converter's version text or takes the user's choice, polls
// through a worker on a thread of its own and reports a lost link only after two counted failed
// cycles in a row.

#include "panels/common/screen_pieces/comm_settings_block.h"
#include "panels/common/framework/module_panel.h"
#include "panels/common/framework/worker_pair.h"

#include <QMap>
#include <QMetaType>
#include <QString>
#include <QVector>
#include <array>
#include <optional>
#include <utility>

class QComboBox;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QTimer;
class ScrollHintOverlay;

// ---------------------------------------------------------------------------------------------
// Register encodings of the converter

// The first register (lower address) of a 32-bit value is its low half.
inline constexpr bool INT32_LOW_WORD_FIRST = true;
// Text in a register reads its low byte first, then its high byte.
inline constexpr bool ASCII_BYTE_SWAP = true;

// The protocol address of an input register as users number it (30001 is address 0).
constexpr int modbus_offset(int number) { return number - 30001; }

// A signed 32-bit value from two registers in address order.
qint32 to_signed_int32(quint16 first, quint16 second);
// ASCII text: two bytes a register, bytes above 127 dropped, NULs and then white space trimmed
// from both ends (NULs inside stay).
QString decode_ascii_registers(const QVector<quint16>& registers);
// `value` with exactly `decimals` decimals; with `min_decimals` below that, trailing zeros of
// the fraction go and it is padded back to `min_decimals` places. Always a '.' separator.
QString format_scaled(double value, int decimals, std::optional<int> min_decimals = std::nullopt);
// Year, month and day zero-padded to 4, 2 and 2 digits, as stored (no calendar check).
QString format_date_stamp(quint16 year, quint16 month, quint16 day);

// One read of `count` input registers starting at the user-facing `start_number`.
ModbusReply read_input_block(ModbusClient& client, int start_number, int count, int device_id);

// ---------------------------------------------------------------------------------------------
// Register blocks of the two meter models

enum class DlmsValueKind {
    text,    // ASCII over the row's registers; empty shows "<blank>"
    scaled,  // signed 32-bit over two registers, times scale, printed by format_scaled
    date,    // year, month, day in three registers
};

struct DlmsRowSpec {
    QString name;   // register number or range (with an en dash) and the quantity's name
    int position;   // first register of the row, counted from the block's start
    int registers;  // registers the row reads
    DlmsValueKind kind;
    double scale = 1.0;
    int decimals = 0;
    std::optional<int> min_decimals;
    QString unit;
};

struct DlmsBlock {
    QString section;  // "Fixed Parameters"…, named in the failure text
    QString key;      // "fixed", "cumulative", "md", "instant"
    int start;        // first input register, as users number it
    int count;
    QVector<DlmsRowSpec> rows;
};

// What one model reads: its four blocks in reading order.
struct MeterProfile {
    QString model_key;
    std::array<DlmsBlock, 4> blocks;
};

const MeterProfile& em101_profile();
const MeterProfile& er300p_profile();

// ---------------------------------------------------------------------------------------------
// Results of a cycle

struct MeterRow {
    QString name;
    QString value;
    QString unit;
};

struct MeterSection {
    QString key;
    QVector<MeterRow> rows;
};

// The rows of one complete cycle, the four sections in reading order.
struct MeterReading {
    std::array<MeterSection, 4> sections;
};

struct MeterFailure {
    enum class Kind {
        missing_answer,  // no answer, or an error answer, to a block: "Read failed: <section>"
        raised,          // the client call itself failed: its own text
        short_answer,    // a good answer with fewer registers than asked: does not count as lost
    };
    Kind kind = Kind::missing_answer;
    QString text;
};

Q_DECLARE_METATYPE(MeterReading)
Q_DECLARE_METATYPE(MeterFailure)

// The rows of `block` from its registers; nullopt when the answer holds fewer than the block.
std::optional<MeterSection> build_section(const DlmsBlock& block, const QVector<quint16>& registers);

// ---------------------------------------------------------------------------------------------
// Workers

// Reads the four blocks of its model in one cycle per poll request and sends the rows of a
// complete cycle, or the failure that ended it. Nothing is written and nothing carries over.
class DlmsMeterWorker : public ModbusWorker {
    Q_OBJECT
public:
    explicit DlmsMeterWorker(const MeterProfile& profile);
    const MeterProfile& profile() const { return _profile; }

public slots:
    void poll();

signals:
    void data_ready(const MeterReading& reading);
    void error(const MeterFailure& failure);

private:
    const MeterProfile& _profile;
};

// The single-phase meter (em101).
class DlmsWorker : public DlmsMeterWorker {
public:
    DlmsWorker();
};

// The three-phase meter (er300p).
class DlmsEr300pWorker : public DlmsMeterWorker {
public:
    DlmsEr300pWorker();
};

// ---------------------------------------------------------------------------------------------
// Panel

class DlmsPanel : public ModulePanel {
    Q_OBJECT
public:
    static constexpr int MODULE_UID = 12;
    static constexpr int VERSION_REGISTER = 30009;
    static constexpr int DEFAULT_POLL_MS = 1000;
    static constexpr int STOP_WAIT_MS = 1000;
    static constexpr int BAUD_INDEX_9600 = 7;

    struct ModelInfo {
        const char* key;
        QString label;
        DlmsMeterWorker* (*start)(WorkerPair<DlmsMeterWorker>& pair);
    };
    // In the order of the model combo's items.
    static const std::array<ModelInfo, 2> MODEL_INFO;
    static inline const QString DEFAULT_MODEL_KEY = QStringLiteral("em101");

    explicit DlmsPanel(QWidget* parent = nullptr);
    ~DlmsPanel() override;

    void attach_client(ModbusClientPtr client, int unit_id, const QString& mode, int poll_ms) override;
    void detach_client() override;
    bool refresh(ModbusClientPtr client, int unit_id, const QString& mode, int poll_ms) override;
    bool stop_polling() override;
    QTimer* main_poll_timer() const override { return _timer; }
    QThread* worker_thread() const override { return _pair.thread(); }
    bool comm_down() const override { return _comm_down; }
    void shutdown_worker_fast(int wait_ms) override;
    bool has_io_updated_signal() const override { return false; }

    // The model that the last digit of a converter version names: 1 the three-phase meter,
    // 3 the single-phase one; nullopt for anything else.
    static std::optional<QString> _model_key_from_version(const QString& version);

    DlmsMeterWorker* _worker() const { return _pair.worker(); }
    QThread* _thread() const { return _pair.thread(); }

    // The label of each row shown, by card key and row name.
    struct SectionWidgets {
        QGridLayout* grid = nullptr;
        QMap<QString, std::pair<QLabel*, QLabel*>> rows;  // value label, unit label
        QStringList names;                               // in grid order
    };

    ModbusClientPtr _client;
    int _unit_id = 1;
    bool _comm_down = false;
    int _poll_ms = DEFAULT_POLL_MS;
    int _error_count = 0;
    int _error_threshold = 2;
    QString _model_key = DEFAULT_MODEL_KEY;
    bool _auto_model = true;
    QTimer* _timer = nullptr;
    QComboBox* model_combo = nullptr;
    QPushButton* refresh_btn = nullptr;
    QPushButton* comm_button = nullptr;
    QScrollArea* _scroll = nullptr;
    ScrollHintOverlay* _scroll_hint = nullptr;
    QMap<QString, SectionWidgets> section_widgets;
    CommSettingsBlock* comm_settings = nullptr;

signals:
    void _sig_poll();

public slots:
    void _update_ui(const MeterReading& reading);
    void _on_error(const MeterFailure& failure);
    void _on_model_changed(int index);
    void _manual_refresh();
    // Each tick of _timer: one cycle, unless the panel is down or a cycle is still outstanding.
    void _request_poll();

private:
    static const ModelInfo* model_info(const QString& key);
    std::optional<QString> _read_version_str();
    void _set_model(const QString& key, bool restart_worker);
    void _reset_sections();
    void _set_section_rows(const MeterSection& section);
    void _start_worker();
    void _stop_worker();
    void _restart_worker();
    void _start_timer();
    void _continue_cycle();
    // The parts of the screen, top to bottom: the title with the model choice and Refresh,
    // the scrolled cards of the four sections, and the comm-settings button.
    QHBoxLayout* _build_header();
    QComboBox* _build_model_combo();
    QScrollArea* _build_cards();
    QHBoxLayout* _build_footer();
    QWidget* _section_card(const QString& title, const QString& key);

    WorkerPair<DlmsMeterWorker> _pair;
};
