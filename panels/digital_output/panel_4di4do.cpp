#include "panels/digital_output/panel_4di4do.h"

#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int DETAIL_POLL_MS = 2000;
constexpr int CONFIG_BUTTON_HEIGHT = 52;

DiModbusWorker::Profile di4do_profile() {
    DiModbusWorker::Profile profile{
        {{1, 0}, {2, 1}}, DiModbusWorker::DetailForm::fixed_pair, true, QStringLiteral("Poll error: "), 4};
    // The module keeps its pulses per revolution as signed words.
    profile.signed_ppr = true;
    return profile;
}

QLabel* value_cell() {
    auto* label = new QLabel(QStringLiteral("--"));
    QFont font(QStringLiteral("Consolas"), 10);
    font.setWeight(QFont::DemiBold);
    font.setStyleHint(QFont::Monospace);
    label->setFont(font);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setIndent(8);
    label->setMinimumHeight(32);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QStringLiteral("color:%1;background:#FFFFFF;padding:6px 10px;border-radius:4px;"
                                        "border:1px solid #A7B0C0;")
                             .arg(THEME.text("TEXT_COLOR")));
    return label;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Di4DoWorker

Di4DoWorker::Di4DoWorker()
    : DiModbusWorker(di4do_profile())
    , phases_({QStringLiteral("Failed to read digital inputs."), QStringLiteral("Failed to read relay coils."),
               QStringLiteral("Poll error: "), true})
    , delays_(DelayWriteForm::retried, *this) {
    qRegisterMetaType<QList<OnOffDelay>>();
}

void Di4DoWorker::configure(ModbusClientPtr client, int unit_id, int di_length) {
    DiModbusWorker::configure(std::move(client), unit_id, Di4DoKeys::DI_STATUS_ADDR, di_length);
    phases_.configured();
}

Di4DoWorker::Request Di4DoWorker::request() const {
    const Link configured = link();
    return {stop_requested() ? nullptr : configured.client, configured.unit_id, di_length()};
}

void Di4DoWorker::poll() {
    OutstandingRequest::Release done(poll_request);
    const Request r = request();
    if (!r.client)
        return;
    const AlternatingPoll::Step step = phases_.step(
        *r.client, _lock, {Di4DoKeys::DI_STATUS_ADDR, r.di_length, Di4DoKeys::DO_CONTROL_ADDR, Di4DoKeys::RELAY_COUNT},
        r.unit_id);
    done.now();
    AlternatingPoll::report(
        *this, step, &Di4DoWorker::di_ready, &Di4DoWorker::relay_ready, [this] { count_failure(); },
        [this] { count_success_before_data(); });
}

void Di4DoWorker::read_latch_inputs() {
    const Request r = request();
    const int first = Di4DoKeys::DI_LATCH_STATUS_ADDR;
    serve_latch_read(*this, _lock, r.client, r.unit_id, true, first, Di4DoKeys::RELAY_COUNT,
                     {QStringLiteral("Failed to read latched status (%1-%2).")
                          .arg(discrete_input_number(first))
                          .arg(discrete_input_number(first + Di4DoKeys::RELAY_COUNT - 1)),
                      QStringLiteral("Latched input read error: ")},
                     [this] { count_failure(); }, [this] { count_success_after_data(); });
}

void Di4DoWorker::read_latch_counters() {
    const Request r = request();
    const int first = Di4DoKeys::LATCH_COUNTER_ADDR;
    serve_latch_read(*this, _lock, r.client, r.unit_id, false, first, Di4DoKeys::RELAY_COUNT,
                     {QStringLiteral("Failed to read latch counters (%1-%2).")
                          .arg(input_register_number(first))
                          .arg(input_register_number(first + Di4DoKeys::RELAY_COUNT - 1)),
                      QStringLiteral("Latch counter read error: ")},
                     [this] { count_failure(); }, [this] { count_success_after_data(); });
}

void Di4DoWorker::write_di_mode(int register_offset, int value) {
    const Request r = request();
    serve_di_mode_write<Di4DoKeys>(*this, _lock, r.client, r.unit_id, register_offset, value);
}

void Di4DoWorker::write_di_ppr(int register_offset, int value) {
    const Request r = request();
    serve_di_ppr_write<Di4DoKeys>(*this, _lock, r.client, r.unit_id, register_offset, value);
}

void Di4DoWorker::read_relay_delay() {
    const Request r = request();
    delays_.serve_read(
        *this, _lock, r.client, r.unit_id, delay_block(), [this] { count_failure(); },
        [this] { count_success_before_data(); });
}

void Di4DoWorker::write_relay_delay(const QList<OnOffDelay>& configs) {
    const Request r = request();
    delays_.serve_write(*this, _lock, r.client,
                        [&](ModbusClient& c) { return delays_.write_all(c, r.unit_id, delay_block(), configs); });
}

void Di4DoWorker::write_single_relay_delay(int channel_index, int on_delay, int off_delay) {
    const Request r = request();
    delays_.serve_write(*this, _lock, r.client, [&](ModbusClient& c) {
        return delays_.write_one(c, r.unit_id, delay_block(), channel_index, on_delay, off_delay);
    });
}

void Di4DoWorker::write_all_relays(bool state) {
    const Request r = request();
    serve_all_relays_write<Di4DoKeys>(*this, _lock, r.client, r.unit_id, Di4DoKeys::RELAY_COUNT, state);
}

void Di4DoWorker::write_relay(int index, bool state) {
    const Request r = request();
    serve_relay_write<Di4DoKeys>(*this, _lock, r.client, r.unit_id, index, state);
}

// ---------------------------------------------------------------------------------------------
// Dido4Panel

Dido4Panel::Dido4Panel(QWidget* parent)
    : PanelStatusBase(parent), StatusPanelDiHost(this), registers_(DiRegisterMap::of<Dido4Panel>()) {
    _poll_ms = DEFAULT_POLL_MS;
    di = new digital_input_panel(*this, this);
    delays = new OutputDelayFeature(*this, output_delay_settings(Di4DoKeys::RELAY_COUNT),
                                    {OutputDelayFeature::Reread::never});
    outputs = new OutputButtons(this, [this] { return connected && _pair.usable(); });
    poll_timer = new QTimer(this);
    connect(poll_timer, &QTimer::timeout, this, &Dido4Panel::_request_poll);
    CommSettingsOptions options;
    options.form = CommSettingsForm::guarded;
    options.module_uid = MODULE_UID;
    comm_settings = new CommSettingsBlock(
        this, std::make_unique<StatusPanelCommHost>(*this, StatusPanelCommHost::DetailTimer::pause), options);
    build_ui();
}

void Dido4Panel::build_ui() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setFrameShape(QFrame::NoFrame);
    const QString background = QStringLiteral("background-color:%1;").arg(THEME.text("BG_COLOR"));
    scroll->setStyleSheet(QStringLiteral("QScrollArea { %1 }").arg(background));
    auto* content = new QWidget;
    content->setStyleSheet(background);
    scroll->setWidget(content);
    outer->addWidget(scroll);

    auto* layout = new QVBoxLayout(content);
    layout->setSpacing(10);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->addLayout(build_header(QStringLiteral("Tolva • 4DI 4DO Module"),
                                   QStringLiteral("MODBUS 4DI 4DO CONTROLLER"),
                                   {4, 10, false, QStringLiteral("2px 4px"), QStringLiteral("10px")}));

    // Inputs: a row per input with its status and one value cell of X1 and one of X2.
    QGroupBox* in_group = styled_group_box(QStringLiteral("DIGITAL INPUTS (4 POINTS)"), {13, 8, 8, 10, 5});
    auto* in_grid = new QGridLayout(in_group);
    in_grid->setSpacing(6);
    in_grid->setContentsMargins(10, 18, 10, 10);
    const QString header_style = QStringLiteral(
                                     "color:#FFFFFF;font-weight:bold;background:%1;border-radius:4px;"
                                     "padding:6px;")
                                     .arg(THEME.text("ACCENT_COLOR"));
    const QString plain_style = QStringLiteral("color:%1;background:%2;padding:6px;border-radius:4px;")
                                    .arg(THEME.text("TEXT_COLOR"), THEME.text("INPUT_COLOR"));
    const QStringList headers{QStringLiteral("Input"), QStringLiteral("Status"), QString(), QStringLiteral("X1 Value"),
                              QStringLiteral("X2 Value")};
    for (int column = 0; column < headers.size(); ++column) {
        in_grid->addWidget(cell_label(headers[column], headers[column].isEmpty() ? QString() : header_style), 0, column);
    }
    DiDetailLabels x1;
    DiDetailLabels x2;
    const auto value_slot = [](DiDetailLabels& labels, int row) -> QPointer<QLabel>& {
        switch (row) {
        case 0: return labels.discrete;
        case 1: return labels.rpm;
        case 2: return labels.rps;
        default: return labels.counter;
        }
    };
    for (int i = 0; i < 4; ++i) {
        in_grid->addWidget(
            cell_label(QStringLiteral("X%1 (%2)").arg(i + 1).arg(discrete_input_number(DI_STATUS_ADDR + i)),
                      plain_style),
            i + 1, 0);
        QLabel* status = cell_label(QStringLiteral("OFF"), plain_style + QStringLiteral("border:1px solid #C0C5D0;"));
        di->_di_labels.append(status);
        in_grid->addWidget(status, i + 1, 1);
        QLabel* v1 = value_cell();
        QLabel* v2 = value_cell();
        value_slot(x1, i) = v1;
        value_slot(x2, i) = v2;
        in_grid->addWidget(v1, i + 1, 3);
        in_grid->addWidget(v2, i + 1, 4);
    }
    di->di_detail_labels.insert(1, x1);
    di->di_detail_labels.insert(2, x2);
    layout->addWidget(in_group);

    // Outputs.
    QGroupBox* out_group = styled_group_box(QStringLiteral("DIGITAL OUTPUTS"), {13, 8, 8, 10, 5});
    auto* out_grid = new QGridLayout(out_group);
    out_grid->setSpacing(10);
    out_grid->setContentsMargins(10, 18, 10, 10);
    QStringList names;
    for (int i = 0; i < RELAY_COUNT; ++i)
        names << QStringLiteral("Y%1").arg(i + 1);
    const OutputButtons::AllRow all = outputs->lay_out_pairs(out_grid, names, 10);
    all_on_btn = all.on;
    all_off_btn = all.off;
    layout->addWidget(out_group);

    // Configuration.
    auto* config = new QGridLayout;
    config->setHorizontalSpacing(12);
    config->setVerticalSpacing(10);
    const auto config_button = [&](const QString& text, int row, int column) {
        auto* button = new QPushButton(text);
        button->setFixedHeight(CONFIG_BUTTON_HEIGHT);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        config->addWidget(button, row, column);
        return button;
    };
    latch_input_btn = config_button(QStringLiteral("Latch Input and Counters\n(%1-%2 / %3-%4)")
                                        .arg(discrete_input_number(DI_LATCH_STATUS_ADDR))
                                        .arg(discrete_input_number(DI_LATCH_STATUS_ADDR + 3))
                                        .arg(input_register_number(LATCH_COUNTER_ADDR))
                                        .arg(input_register_number(LATCH_COUNTER_ADDR + 3)),
                                    0, 0);
    connect(latch_input_btn, &QPushButton::clicked, di, &digital_input_panel::_open_latch_input_dialog);
    QPushButton* mode_buttons[2] = {};
    for (int n = 1; n <= 2; ++n) {
        mode_buttons[n - 1] = config_button(QStringLiteral("X%1 Mode/PPR\n(%2/%3)")
                                                .arg(n)
                                                .arg(holding_register_number(DI_MODE_ADDR + n - 1))
                                                .arg(holding_register_number(DI_PPR_ADDR + n - 1)),
                                            0, n);
        connect(mode_buttons[n - 1], &QPushButton::clicked, di, [this, n] { di->_open_di_mode_dialog(n); });
    }
    di1_mode_btn = mode_buttons[0];
    di2_mode_btn = mode_buttons[1];
    reset_counter_btn = config_button(QStringLiteral("Production Counter Reset\n(Coils %1-%2)")
                                          .arg(coil_number(COUNTER_RESET_COIL_ADDR))
                                          .arg(coil_number(COUNTER_RESET_COIL_ADDR + 1)),
                                      0, 3);
    connect(reset_counter_btn, &QPushButton::clicked, di, &digital_input_panel::_reset_production_counter);
    delay_cfg_btn = config_button(QStringLiteral("Digital Output On/Off Delay Config\n(%1-%2 / %3-%4)")
                                      .arg(holding_register_number(RELAY_ON_DELAY_ADDR))
                                      .arg(holding_register_number(RELAY_ON_DELAY_ADDR + RELAY_COUNT - 1))
                                      .arg(holding_register_number(RELAY_OFF_DELAY_ADDR))
                                      .arg(holding_register_number(RELAY_OFF_DELAY_ADDR + RELAY_COUNT - 1)),
                                  1, 0);
    connect(delay_cfg_btn, &QPushButton::clicked, delays, &OutputDelayFeature::_open_relay_delay_dialog);
    baudpar_btn = comm_settings->create_button(content);
    baudpar_btn->setFixedHeight(CONFIG_BUTTON_HEIGHT);
    baudpar_btn->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    config->addWidget(baudpar_btn, 1, 1);
    for (int column = 0; column < 4; ++column)
        config->setColumnStretch(column, 1);
    layout->addLayout(config);
    layout->addStretch();
}

void Dido4Panel::start_worker() {
    start_worker_pair(_pair, QStringLiteral("di4do4-worker"));
    _pair.connect_request(this, &Dido4Panel::_sig_poll, &Di4DoWorker::poll);
    connect_di_feature(_pair, di);
    connect_delay_feature(_pair, delays);
    connect_output_buttons(_pair, outputs, &Di4DoWorker::write_relay, &Di4DoWorker::write_all_relays);
    _pair.connect_result(&Di4DoWorker::di_ready, this, [this](const QVector<bool>& bits) {
        di->_on_di(bits);
        continue_poll_cycle(poll_timer, [this] { _request_poll(); });
    });
    _pair.connect_result(&Di4DoWorker::relay_ready, this, &Dido4Panel::_on_relay);
    _pair.connect_result(&DiModbusWorker::write_done, this, &Dido4Panel::_on_write_done);
    _pair.connect_result(&DiModbusWorker::write_done, delays, &OutputDelayFeature::note_write_answer);
    _pair.connect_result(&DiModbusWorker::comm_error, this, &Dido4Panel::_on_comm_error);
    _pair.connect_result(&DiModbusWorker::comm_recovered, this, &Dido4Panel::_on_comm_recovered);
}

void Dido4Panel::_request_poll() {
    // The timers are stopped whenever no poll may be made; one poll at a time.
    Di4DoWorker* worker = _worker();
    if (worker && worker->poll_request.try_claim())
        emit _sig_poll();
}

void Dido4Panel::_set_online() {
    if (_comm_down)
        return;
    set_title_online();
    emit comm_ok();
}

void Dido4Panel::start_link() {
    _set_online();
    di->request_latch_read_once();
    delays->request_relay_delay_refresh();
    if (!_detail_timer) {
        _detail_timer = new QTimer(this);
        _detail_timer->setInterval(DETAIL_POLL_MS);
        connect(_detail_timer, &QTimer::timeout, di, &digital_input_panel::_poll_details);
    }
    _detail_timer->start();
    _request_poll();
}

void Dido4Panel::on_detached() {
    comm_settings->_stop_auto_addr_read();
    set_title_offline();
    outputs->clear();
    _safe_stop_timer(_detail_timer);
}

void Dido4Panel::_on_relay(const QVector<bool>& bits) {
    outputs->show_states(bits);
    continue_poll_cycle(poll_timer, [this] { _request_poll(); });
}

void Dido4Panel::_on_write_done(bool ok, const QString& text) {
    // A success shows nothing: the coils and details come back with the next reads.
    if (!ok)
        delays->show_write_failure(text);
}

void Dido4Panel::_on_comm_recovered() {
    if (!client)
        return;
    connected = true;
    _comm_down = false;
}

void Dido4Panel::_on_comm_error(const QString& text) {
    if (!_comm_down) {
        _comm_down = true;
        connected = false;
        _safe_stop_timer(poll_timer);
        _safe_stop_timer(_detail_timer);
        set_title_error();
        outputs->disable_all();
    }
    emit comm_lost(text.isEmpty() ? QStringLiteral("No response from device") : text);
}
