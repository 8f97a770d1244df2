/*
 * The shared behaviour of module panels: one attach, detach and refresh sequence, the comm-down
 * state, the poll cycle, and the title and status pills that show them. A panel's own code enters
 * through hooks that run at fixed points of these sequences, while the worker pair does the device
 * work. The fields client, connected, _comm_down and _polling_paused are the shared state: attach
 * and refresh set them, errors and detach take the panel out of them, and claim_poll reads the
 * last three before each poll. Order matters throughout, since the flags must be right before a
 * hook runs or a signal goes out.
 */
#include "panels/common/framework/panel_common.h"

#include "platform/json_io.h"
#include "platform/rich_text.h"

#include <QBoxLayout>
#include <QFont>
#include <QLabel>
#include <QWidget>
#include <QJsonValue>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <limits>

Q_LOGGING_CATEGORY(lc_panels, "perlix.panels")

QString state_pill_style(StatePill state) {
    QString background, color, border;
    switch (state) {
    case StatePill::on:
        background = THEME.text("ONLINE_COLOR");
        color = QStringLiteral("#FFFFFF");
        border = QStringLiteral("#1E7E34");
        break;
    case StatePill::off:
        background = THEME.text("INPUT_COLOR");
        color = THEME.text("TEXT_COLOR");
        border = QStringLiteral("#C0C5D0");
        break;
    case StatePill::fault:
        background = THEME.text("ERROR_COLOR");
        color = QStringLiteral("#FFFFFF");
        border = QStringLiteral("#C82333");
        break;
    }
    return QStringLiteral("background:%1;color:%2;border:1px solid %3;border-radius:4px;padding:6px;")
        .arg(background, color, border);
}

// The label is made without a parent, so the caller owns it until a layout or table takes it.
// Plain text format keeps a text such as "<b>1</b>" from being read as markup.
QLabel* cell_label(const QString& text, const QString& style, const QFont& font, Qt::Alignment align) {
    auto* label = new QLabel(text);
    label->setFont(font);
    label->setAlignment(align);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(style);
    return label;
}

namespace {

// The program's one loose-value conversion, narrowed to int; non-finite numbers convert to nothing.
std::optional<int> whole_number(const QVariant& value) {
    // Tested before the conversion, because NaN and the infinities have no whole-number value.
    if ((value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) && !std::isfinite(value.toDouble()))
        return std::nullopt;
    const std::optional<qint64> n = coerce_int(QJsonValue::fromVariant(value));
    if (!n)
        return std::nullopt;
    // Clamped before the cast: 3000000000 becomes 2147483647 instead of wrapping to a negative
    // int.
    return int(std::clamp<qint64>(*n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

// A value that converts to zero counts as converted and does not bring in the fallback. With
// fallback 250, the number 0 gives 0 while a text of letters gives 250.
int PanelStatusBase::_coerce_int(const QVariant& value, const QVariant& fallback) {
    if (const auto n = whole_number(value))
        return *n;
    return whole_number(fallback).value_or(0);
}

int PanelStatusBase::_coerce_poll_ms(const QVariant& poll_ms, const QVariant& default_ms) {
    return _coerce_int(poll_ms, default_ms);
}

void PanelStatusBase::_disable_client_retries(const ModbusClientPtr& client) {
    if (client)
        client->set_retries(0);
}

void PanelStatusBase::_safe_stop_timer(QTimer* timer) {
    if (timer)
        timer->stop();
}

// Starting a timer that already runs restarts it with the new interval.
void PanelStatusBase::_safe_start_timer(QTimer* timer, const QVariant& interval_ms) {
    if (timer)
        timer->start(std::max(0, _coerce_int(interval_ms, 0)));
}

// A period of 200 starts the timer at 200 ms; 0 or -5 starts it at POLL_WATCH_MS, 1000 ms, and
// leaves the pace to the answers.
void PanelStatusBase::start_poll_cycle(QTimer* timer, int poll_ms) {
    if (timer)
        timer->start(poll_ms > 0 ? poll_ms : POLL_WATCH_MS);
}

// Above 0 ms the timer alone sends the polls, so an answer must not send another. The isActive
// test lets a stopped timer end an answer-driven cycle: a result arriving after the stop sends
// nothing.
void PanelStatusBase::continue_poll_cycle(const QTimer* timer, const std::function<void()>& send_poll) const {
    if (_poll_ms <= 0 && timer && timer->isActive())
        send_poll();
}



// Like the getters below, the override wins when set. The argument of value_or is evaluated either
// way, so the theme is looked up even then.
QString PanelStatusBase::_get_title_padding() const {
    return _title_padding.value_or(THEME.text("TITLE_PADDING"));
}

int PanelStatusBase::_get_title_radius() const {
    return _title_radius.value_or(THEME.number("TITLE_RADIUS"));
}

QString PanelStatusBase::_get_title_offline_border() const {
    return _title_border_offline.value_or(THEME.text("TITLE_BORDER_OFFLINE"));
}

int PanelStatusBase::_get_title_font_size() const {
    return _title_font_size.value_or(THEME.number("TITLE_FONT_SIZE"));
}

int PanelStatusBase::_get_title_font_weight() const {
    return _title_font_weight.value_or(THEME.number("TITLE_FONT_WEIGHT"));
}

QString PanelStatusBase::_get_title_letter_spacing() const {
    return _title_letter_spacing.value_or(THEME.text("TITLE_LETTER_SPACING"));
}


// title_label is a QPointer, so it turns null when the label is destroyed and a late state change
// then does nothing.
void PanelStatusBase::_apply_title_style(const QString& background, const QString& color, const QString& border) {
    if (!title_label)
        return;
    restyle(title_label, title_banner_style(background, color, _get_title_padding(), _get_title_radius(), border,
                                      _get_title_font_size(), _get_title_font_weight(), _get_title_letter_spacing()));
}

// The label's own text is taken only when the base text is blank and a label is given; a null
// label unbinds the title. The text is set to its offline form here, but the style stays until a
// state operation runs.
void PanelStatusBase::bind_title_label(QLabel* label, const QString& base_text) {
    title_label = label;
    _title_base_text = base_text.trimmed().isEmpty() && label ? label->text() : base_text;
    if (!label)
        return;
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setTextFormat(Qt::RichText);
    _set_title_text(false);
}

// The label is in rich text mode, so the base text and prefix are escaped before they are set;
// otherwise a "<" in a module name would be read as a tag.
void PanelStatusBase::_set_title_text(bool online) {
    if (!title_label)
        return;
    const QString base = _title_base_text.trimmed();
    if (!online) {
        title_label->setText(escape_html(base));
        return;
    }
    const QString prefix = _title_online_prefix.value_or(THEME.text("TITLE_ONLINE_PREFIX")).trimmed();
    // The outer trim covers an empty prefix or base: an empty prefix with base "Inputs" gives
    // "Inputs", not " Inputs".
    const QString combined = (prefix + QLatin1Char(' ') + base).trimmed();
    title_label->setText(QStringLiteral("<div style='text-align:center;'>") + escape_html(combined)
                         + QStringLiteral("</div>"));
}

void PanelStatusBase::set_title_online() {
    // Every good answer asks for it: while the label still shows what the last call gave it,
    // building the text and the style again would only find them unchanged.
    if (_online_title.still_shows(title_label))
        return;
    _set_title_text(true);
    _apply_title_style(THEME.text("TITLE_BG_ONLINE"), THEME.text("TITLE_TEXT_ONLINE"),
                       THEME.text("TITLE_BORDER_ONLINE"));
    // Noted last, once both text and style are in place, so that the memo holds the finished
    // online title.
    _online_title.note(title_label);
}

void PanelStatusBase::set_title_error() {
    _set_title_text(false);
    _apply_title_style(THEME.text("TITLE_BG_ERROR"), THEME.text("TITLE_TEXT_ERROR"),
                       THEME.text("TITLE_BORDER_ERROR"));
}

void PanelStatusBase::set_title_offline() {
    _set_title_text(false);
    _apply_title_style(THEME.text("TITLE_BG_OFFLINE"), THEME.text("TITLE_TEXT_OFFLINE"),
                       _get_title_offline_border());
}

// Narrower than forget_connection: comm-down, the pause and the timers stay as they are. With
// connected false the poll gate is shut, and with no client the result guard of start_worker_pair
// holds back late results.
void PanelStatusBase::clear_client_for_retry() {
    client.reset();
    connected = false;
}

void PanelStatusBase::forget_connection() {
    connected = false;
    _comm_down = false;
    _polling_paused = false;
    client.reset();
}

// Binds the link, cuts off older requests, readies the worker and only then starts the timer, so a
// tick finds the worker already configured for the new link.
void PanelStatusBase::attach_client(ModbusClientPtr new_client, int new_unit_id, const QString& new_mode,
                                    int poll_ms) {
    const PanelProtocol rules = protocol();
    // Must come before the new values are stored: detach_client resets the client and would drop
    // the one just given.
    if (rules.attach_detaches_first && connected)
        detach_client();
    client = std::move(new_client);
    unit_id = new_unit_id;
    connected = true;
    _comm_down = false;
    _polling_paused = false;
    _poll_ms = floored_poll_ms(poll_ms);
    if (rules.attach_disables_retries)
        _disable_client_retries(client);
    // Only a null text keeps the old mode; an empty but non-null text replaces it.
    if (!(rules.attach_keeps_mode_without_one && new_mode.isNull()))
        mode = new_mode;
    on_attaching();
    // A request of an earlier attach that still waits on the link must neither hold up this
    // attach's first poll nor report its time-out here.
    worker_pair().start_new_generation();
    serve_link();
    start_poll_cycle(main_poll_timer(), _poll_ms);
    on_attached();
}

// The link is forgotten first, so the poll gate is already shut while the pair is treated.
// on_detached comes last and finds no client, a stopped poll timer and the pair already kept, shut
// down or released.
void PanelStatusBase::detach_client() {
    const PanelProtocol rules = protocol();
    forget_connection();
    _safe_stop_timer(main_poll_timer());
    // Done for each kind of treatment, because a kept pair goes on living and could otherwise
    // deliver results of the old link.
    worker_pair().start_new_generation();
    switch (rules.pair_at_detach) {
    case PairAtDetach::keep:
        break;
    case PairAtDetach::shut_down:
        // A thread that does not end within the wait goes to the reaper; the next attach builds anew.
        worker_pair().shutdown(rules.detach_wait_ms);
        break;
    case PairAtDetach::release:
        worker_pair().release();
        break;
    }
    on_detached();
}

// Unlike attach_client, this starts no new generation and does not run on_attaching, so requests
// already sent are not cut off here.
bool PanelStatusBase::refresh(ModbusClientPtr new_client, int new_unit_id, const QString& new_mode, int poll_ms) {
    if (!reapply_connection(std::move(new_client), new_unit_id, new_mode, floored_poll_ms(poll_ms)))
        return false;
    if (!serve_link()) {
        // Nobody would serve the restarted timer: the caller attaches afresh instead.
        connected = false;
        return false;
    }
    _safe_stop_timer(main_poll_timer());
    start_poll_cycle(main_poll_timer(), _poll_ms);
    on_refreshed();
    return true;
}

// Without a floor the period is compared with itself and stays unchanged. With a floor of 100, 50
// becomes 100, and so does 0, which turns an answer-driven cycle into a timer-driven one.
int PanelStatusBase::floored_poll_ms(int poll_ms) const {
    return std::max(poll_ms, protocol().min_poll_ms.value_or(poll_ms));
}

bool PanelStatusBase::serve_link() {
    // A pair that was stopped or asked to quit never serves again.
    if (!worker_pair().usable())
        start_worker();
    // Asked again because start_worker returns nothing: this is how a failed build is noticed.
    if (!worker_pair().usable())
        return false;
    // Runs for a pair that was kept as well, since the client or unit id may have changed since it
    // was last configured.
    configure_worker();
    return true;
}

// The unit id, mode and period are stored before the client is tested, so they stay even when the
// answer is false; connected and the two flags change only on true. An optional holding a null
// text still counts as given, so a refresh with a null mode clears the mode.
bool PanelStatusBase::reapply_connection(ModbusClientPtr new_client, std::optional<int> new_unit_id,
                                         std::optional<QString> new_mode, std::optional<int> poll_ms) {
    if (new_client)
        client = std::move(new_client);
    if (new_unit_id)
        unit_id = *new_unit_id;
    if (new_mode)
        mode = *new_mode;
    if (poll_ms)
        _poll_ms = *poll_ms;
    if (!client)
        return false;
    connected = true;
    _comm_down = false;
    _polling_paused = false;
    return true;
}

// The claim comes last because it takes the worker's single poll slot: claiming behind a shut gate
// would leave the slot taken with no poll to free it. A caller that gets true must therefore send
// the poll.
bool PanelStatusBase::claim_poll(ModbusWorker* worker) const {
    if (!connected || _comm_down || _polling_paused || !worker)
        return false;
    return worker->poll_request.try_claim();
}


void PanelStatusBase::show_online_pill(QLabel* label, int device_id, const QString& prefix, const PillLook& look) {
    const QString text = QStringLiteral("%1 (DEVICE %2)")
                             .arg(prefix.isEmpty() ? THEME.text("STATUS_TEXT_ONLINE") : prefix)
                             .arg(device_id);
    // The pill is repainted when the look, the label or the wording differs. The text is compared
    // too, as a change of device from 3 to 4 alters only "(DEVICE 3)".
    if (!(look == _online_pill_look && _online_pill.still_shows(label) && label->text() == text)) {
        apply_status_label(label, text, THEME.text("ONLINE_COLOR"), THEME.text("STATUS_COLOR_WHITE"),
                           look.padding, look.radius, pill_border(look, "STATUS_BORDER_ONLINE"), look.font_size);
        _online_pill.note(label);
        _online_pill_look = look;
    }
    // Outside the test above on purpose: the title can have left its online state while the pill
    // stayed the same.
    set_title_online();
}

void PanelStatusBase::show_error_pill(QLabel* label, int device_id, const QString& prefix, const PillLook& look) {
    const QString text = QStringLiteral("%1 (DEVICE %2)")
                             .arg(prefix.isEmpty() ? THEME.text("STATUS_TEXT_TIMEOUT") : prefix)
                             .arg(device_id);
    apply_status_label(label, text, THEME.text("ERROR_COLOR"), THEME.text("STATUS_COLOR_WHITE"), look.padding,
                        look.radius, pill_border(look, "STATUS_BORDER_ERROR"), look.font_size);
    set_title_error();
}

void PanelStatusBase::show_offline_pill(QLabel* label, const QString& text, const PillLook& look) {
    apply_status_label(label, text.isEmpty() ? THEME.text("STATUS_TEXT_OFFLINE") : text, THEME.text("PANEL_COLOR"),
                        THEME.text("STATUS_COLOR_GRAY"), look.padding, look.radius,
                        pill_border(look, "STATUS_BORDER_OFFLINE"), look.font_size);
    set_title_offline();
}




int PanelStatusBase::default_poll_ms() {
    return CONPAR.number("DEFAULT_POLL_MS");
}

// The title label must be bound before the offline state is applied, because the title operations
// do nothing without one.
QBoxLayout* PanelStatusBase::build_header(const QString& brand, const QString& title, const HeaderLook& look) {
    const Header header = build_header_column(brand, title, look);
    bind_title_label(header.title, title);
    set_title_offline();
    return header.layout;
}

// The values are matched by position, so their order must follow the fields of LegendLook: font
// size, box width, box height, spacing.
LegendLook LegendLook::themed() {
    return {THEME.number("LEGEND_FONT_SIZE"), THEME.number("LEGEND_BOX_WIDTH"), THEME.number("LEGEND_BOX_HEIGHT"),
            THEME.number("LEGEND_SPACING")};
}

// ---------------------------------------------------------------------------------------------

PillLook DigitalPanelBase::digital_look() {
    return {THEME.text("STATUS_PADDING"), THEME.number("STATUS_RADIUS"), THEME.number("STATUS_FONT_SIZE"), {}};
}

void DigitalPanelBase::set_online_status(QLabel* label, int device_id, const QString& prefix) {
    show_online_pill(label, device_id, prefix, digital_look());
}

void DigitalPanelBase::set_error_status(QLabel* label, int device_id, const QString& prefix) {
    show_error_pill(label, device_id, prefix, digital_look());
}

void DigitalPanelBase::set_offline_status(QLabel* label, const QString& text) {
    show_offline_pill(label, text, digital_look());
}

// Changes only this label's style; unlike the three status pills it leaves the text and the
// panel's title alone.
void DigitalPanelBase::style_active_label(QLabel* label) {
    if (!label)
        return;
    const PillLook look = digital_look();
    label->setStyleSheet(status_pill_style(THEME.text("PANEL_COLOR"), THEME.text("ACCENT_COLOR"), look.padding,
                                       look.radius, THEME.text("STATUS_BORDER_OFFLINE"), look.font_size));
}

// The three timing functions pass the same look and extra width, so that styling, resetting and
// updating agree on the pill's size.
void DigitalPanelBase::style_timing_label(TimingPill* label) {
    if (label)
        label->set_look(digital_look(), TIMING_EXTRA_WIDTH);
}

void DigitalPanelBase::reset_timing_label(TimingPill* label, const QString& text) {
    if (label)
        label->show_time(digital_look(), TIMING_EXTRA_WIDTH, text);
}

void DigitalPanelBase::update_timing_label(TimingPill* label, double ms, const QString& prefix) {
    if (label)
        label->show_time(digital_look(), TIMING_EXTRA_WIDTH, timing_text(ms, prefix));
}

// Builds the OFF sample, then the ON sample. The widgets start without a parent and get one
// through the layout they are added to.
void DigitalPanelBase::add_binary_legend_row(QBoxLayout* layout, const LegendLook& look) {
    if (!layout)
        return;
    auto* row = new QHBoxLayout;
    row->setSpacing(look.spacing);
    const auto text_label = [&](const char* text_key, const QString& color) {
        auto* label = new QLabel(THEME.text(text_key));
        label->setStyleSheet(QStringLiteral("color:%1;font-weight:bold;font-size:%2px;").arg(color).arg(look.font_size));
        return label;
    };
    const auto sample_box = [&](const QString& fill, const char* border_key) {
        auto* box = new QLabel;
        box->setFixedSize(look.box_width, look.box_height);
        box->setStyleSheet(QStringLiteral("background:%1;border:%2;border-radius:%3px;")
                               .arg(fill, THEME.text(border_key))
                               .arg(THEME.number("LEGEND_BOX_RADIUS")));
        return box;
    };
    row->addWidget(text_label("LEGEND_TEXT_OFF", THEME.text("LEGEND_OFF_TEXT_COLOR")));
    row->addWidget(sample_box(THEME.text("INPUT_COLOR"), "LEGEND_BORDER_OFF"));
    row->addStretch();
    row->addWidget(text_label("LEGEND_TEXT_ON", THEME.text("ACCENT_COLOR")));
    row->addWidget(sample_box(THEME.text("ACCENT_COLOR"), "LEGEND_BORDER_ON"));
    // This stretch has factor 1 against 0 for the one between the samples, so spare width gathers
    // at the right end of the row.
    row->addStretch(1);
    layout->addLayout(row);
}





// With the default policy the first error does the whole change and later ones only emit
// comm_lost. The client is kept, so _on_comm_recovered can still bring the panel back.
void PanelStatusBase::_on_comm_error(const QString& text) {
    if (!_comm_down || comm_down_policy().every_error_resets) {
        // Set before comm_lost, which the main window reads in its slot.
        _comm_down = true;
        connected = false;
        _safe_stop_timer(main_poll_timer());
        _safe_stop_timer(detail_timer());
        // What was queued before now is not worth its time-out; writes still go out.
        worker_pair().start_new_read_generation();
        // Runs before comm_lost, so a slot of that signal finds the panel's own error state
        // already applied.
        on_comm_down();
    }
    emit comm_lost(text.isEmpty() ? QStringLiteral("No response from device") : text);
}

// comm_ok goes out before io_updated.
void PanelStatusBase::report_comm_ok() {
    if (has_comm_ok_signal())
        emit comm_ok();
    if (has_io_updated_signal())
        emit io_updated();
}

// Under the policy every good read reports, not only the one that ends comm-down. connected is
// touched only when comm-down ends, so an ordinary read does not reconnect a panel that was
// disconnected some other way.
void PanelStatusBase::leave_comm_down_after_good_read() {
    if (!comm_down_policy().good_read_reports_ok)
        return;
    if (_comm_down) {
        _comm_down = false;
        connected = true;
    }
    report_comm_ok();
}

void PanelStatusBase::_on_comm_recovered() {
    // A notice that arrives after a detach finds no client and must not mark the panel connected
    // again.
    if (!client)
        return;
    connected = true;
    // Reads and clears the flag in one step. The old value is needed below, since a recovery that
    // found the panel already out of comm-down reports nothing.
    const bool was_down = std::exchange(_comm_down, false);
    if (was_down && comm_down_policy().recovery_reports_ok)
        report_comm_ok();
    on_comm_recovered();
}

// Take two writes, the first good and the second failing. The first answer sets the flag but
// returns false, as the second is still out; the second leaves the flag set, finds none out and
// returns true once. Had both failed, the flag would have stayed false and nothing would be
// re-read.
bool PanelStatusBase::reread_now_after_answer(bool ok) {
    _reread_due = _reread_due || ok;
    if (!_reread_due || any_write_out())
        return false;
    _reread_due = false;
    return true;
}

// While a write is still out its answer is yet to come, and the flag must last until then.
void PanelStatusBase::forget_reread_due() {
    if (!any_write_out())
        _reread_due = false;
}
