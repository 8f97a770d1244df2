/*
 * Builds and runs a modal table of on and off delays, one row per output. The constructor turns
 * the host's settings into row count, texts and register numbers, builds the widgets, subscribes
 * to the host's delay updates and then asks for a first read. Values come back through the
 * subscription into _apply_config; edits go out through _parse_row_delays, either one row at a
 * time or as a full list. The edit lists share one zero-based row index, which is also the index
 * handed to the host.
 */
#include "panels/common/panel_cm_multifuction_delay.h"

#include "panels/common/message_boxes.h"
#include "panels/common/theme.h"
#include "panels/common/panel_keys.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace {

constexpr int DEFAULT_ON_DELAY_BASE = 400;
constexpr int DEFAULT_OFF_DELAY_BASE = 450;
constexpr int DELAY_MAX = 65535;

QString stripped_or(const QString& text, const QString& fallback) {
    const QString s = text.trimmed();
    return s.isEmpty() ? fallback : s;
}

}  // namespace

// On and off bases fall back separately, so a panel that sets only RELAY_ON_DELAY_ADDR still takes
// its off base from AI_ALARM_OFF_DELAY_ADDR or the default.
int DelayRegisterMap::on_base() const {
    return RELAY_ON_DELAY_ADDR.value_or(AI_ALARM_ON_DELAY_ADDR.value_or(DEFAULT_ON_DELAY_BASE));
}

int DelayRegisterMap::off_base() const {
    return RELAY_OFF_DELAY_ADDR.value_or(AI_ALARM_OFF_DELAY_ADDR.value_or(DEFAULT_OFF_DELAY_BASE));
}

// Checks only that the text is a whole number: " 12 " gives 12, "-5" gives -5 and "1.5" gives
// nothing. The range is left to the caller.
std::optional<int> parse_int_or_zero(const QString& text) {
    const QString s = text.trimmed();
    if (s.isEmpty())
        return 0;
    bool ok = false;
    const int value = s.toInt(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

AlarmDelayDialog::AlarmDelayDialog(QWidget* parent_panel, DelaySource& source)
    : KeptDialog(parent_panel), _source(source) {
    const DelayDialogSettings settings = _source.delay_dialog_settings();
    // A count that is present wins even when it is 0: relay_channel_count 0 with point_length 8
    // gives 1 row, not 8. At least one row always exists.
    _rows = std::max(1, settings.relay_channel_count.value_or(settings.point_length.value_or(4)));
    _target_name = stripped_or(settings.delay_target_name, QStringLiteral("Relay"));
    _prefix = stripped_or(settings.delay_channel_prefix, QStringLiteral("RL"));
    // Both the panel's setting and the host's ability are needed, so no row button can lead to a
    // host without the single write.
    _row_write_enabled = settings.delay_individual_write && _source.has_request_alarm_delay_write_single();
    _on_start = holding_register_number(settings.registers.on_base());
    _off_start = holding_register_number(settings.registers.off_base());
    // Up to 4 rows give 320, 5 to 8 give 450, and 9 or more give 620; the scroll area below
    // switches its limits at the same 8 rows.
    _dialog_height = _rows > 8 ? 620 : (_rows > 4 ? 450 : 320);

    setWindowTitle(QStringLiteral("%1 On/Off Delay (%2 Channels)").arg(_target_name).arg(_rows));
    setModal(true);
    setStyleSheet(kept_dialog_style_sheet(QStringLiteral("QLineEdit, QPushButton")));
    // The order matters: an update writes into the edits, so they must exist before subscribing,
    // and the subscription must stand before the refresh so that its answer is received.
    _build_layout();
    _subscribe();
    _source.request_alarm_delay_refresh();
}

void AlarmDelayDialog::_build_layout() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(14, 14, 14, 14);
    outer->setSpacing(10);

    // Both ranges are inclusive, hence the -1: a start of 401 with 8 rows reads 401-408.
    outer->addWidget(new QLabel(QStringLiteral("On Delay: %1-%2 | Off Delay: %3-%4 (per %5)")
                                    .arg(_on_start)
                                    .arg(_on_start + _rows - 1)
                                    .arg(_off_start)
                                    .arg(_off_start + _rows - 1)
                                    .arg(_target_name.toLower())));
    if (_row_write_enabled)
        outer->addWidget(new QLabel(QStringLiteral("Use row Write to update one channel only.")));

    auto* grid_host = new QWidget;
    grid_host->setStyleSheet(QStringLiteral("background: transparent;"));
    _grid = new QGridLayout(grid_host);
    _grid->setSpacing(10);
    // The comparison ignores case, so "RELAY" also counts as a relay; any other target name gets
    // DO in the register headers.
    const QString reg_word = _target_name.toLower() == QLatin1String("relay") ? QStringLiteral("Relay")
                                                                             : QStringLiteral("DO");
    QStringList headers{_target_name, QStringLiteral("On %1 Reg").arg(reg_word), QStringLiteral("On Delay (1 = 10ms)"),
                        QStringLiteral("Off %1 Reg").arg(reg_word), QStringLiteral("Off Delay (1 = 10ms)")};
    // The sixth header exists only together with the buttons placed in column 5 below.
    if (_row_write_enabled)
        headers << QStringLiteral("Write");
    for (int col = 0; col < headers.size(); ++col)
        _grid->addWidget(make_dialog_header_cell(headers[col]), 0, col);

    // One validator serves all the edits and belongs to the dialog. Its C locale matches
    // QString::toInt, which parses the text later.
    auto* validator = new QIntValidator(0, DELAY_MAX, this);
    validator->setLocale(QLocale::c());
    const QString name_style = QStringLiteral("background: %1;").arg(THEME.text("INPUT_COLOR"));
    const QString reg_style = QStringLiteral("background: white; color: %1; border: 1px solid %1;")
                                  .arg(THEME.text("ACCENT_COLOR"));
    auto make_reg_label = [&](int number) {
        auto* label = new QLabel(QString::number(number));
        label->setAlignment(Qt::AlignCenter);
        label->setStyleSheet(reg_style);
        label->setFixedWidth(120);
        return label;
    };
    auto make_edit = [&]() {
        auto* edit = new QLineEdit(QStringLiteral("0"));
        edit->setAlignment(Qt::AlignCenter);
        edit->setValidator(validator);
        edit->setFixedWidth(120);
        return edit;
    };
    // Grid row 0 holds the headers, so channel 0 goes to grid row 1 and is labelled 1. Appending
    // in channel order keeps each list index equal to the channel.
    for (int ch = 0; ch < _rows; ++ch) {
        const int row = ch + 1;
        auto* name = new QLabel(QStringLiteral("%1%2").arg(_prefix).arg(ch + 1));
        name->setAlignment(Qt::AlignCenter);
        name->setStyleSheet(name_style);
        name->setMinimumWidth(88);
        _grid->addWidget(name, row, 0);
        _grid->addWidget(make_reg_label(_on_start + ch), row, 1);
        _on_edits << make_edit();
        _grid->addWidget(_on_edits.last(), row, 2);
        _grid->addWidget(make_reg_label(_off_start + ch), row, 3);
        _off_edits << make_edit();
        _grid->addWidget(_off_edits.last(), row, 4);
        if (_row_write_enabled) {
            auto* button = new QPushButton(QStringLiteral("Write"));
            button->setMinimumWidth(72);
            // The channel is captured by value because the loop variable is gone by the time the
            // button is clicked.
            connect(button, &QPushButton::clicked, this, [this, ch] { _write_one_clicked(ch); });
            _row_write_buttons << button;
            _grid->addWidget(button, row, 5);
        }
    }

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setMinimumHeight(_rows > 8 ? 300 : 180);
    scroll->setMaximumHeight(_rows > 8 ? 460 : 320);
    // The scroll area takes ownership of the grid host, which was created without a parent.
    scroll->setWidget(grid_host);
    outer->addWidget(scroll);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    auto* read_button = new QPushButton(QStringLiteral("Read Once"));
    connect(read_button, &QPushButton::clicked, this, [this] { _source.request_alarm_delay_refresh(); });
    _write_button = new QPushButton(_row_write_enabled ? QStringLiteral("Write All") : QStringLiteral("Write"));
    connect(_write_button, &QPushButton::clicked, this, &AlarmDelayDialog::_write_clicked);
    buttons->addWidget(read_button);
    buttons->addWidget(_write_button);
    outer->addLayout(buttons);

    // Deferred to the event loop, so the width is measured after construction has finished.
    QTimer::singleShot(0, this, &AlarmDelayDialog::_fit_width);
}

void AlarmDelayDialog::_fit_width() {
    // The two 14s repeat the outer layout's left and right margins and must change with them. A
    // grid hint of 600 gives 652; one of 400 gives 452 and is raised to 500.
    const int width = std::max(500, _grid->sizeHint().width() + 14 + 14 + 24);
    resize(width, _dialog_height);
}

QList<QMetaObject::Connection> AlarmDelayDialog::_make_subscriptions() {
    return {_source.subscribe_alarm_delay(this, [this](const QList<OnOffDelay>& configs) { _apply_config(configs); })};
}

void AlarmDelayDialog::_rearm(bool resubscribed) {
    // A dialog that was only hidden has kept receiving updates, so only one that was closed needs
    // a new read.
    if (resubscribed)
        _source.request_alarm_delay_refresh();
}

void AlarmDelayDialog::_apply_config(const QList<OnOffDelay>& configs) {
    // An empty list leaves the shown values alone instead of overwriting them with zeros.
    if (configs.isEmpty())
        return;
    for (int i = 0; i < _rows; ++i) {
        // QList::value gives a default pair for a missing index, so a list shorter than the table
        // shows 0 in the remaining rows; surplus entries are ignored.
        const OnOffDelay delay = configs.value(i);
        // The focused field is skipped so that an incoming update does not overwrite what the user
        // is typing; its neighbour in the row is still updated.
        if (!_on_edits[i]->hasFocus())
            _on_edits[i]->setText(QString::number(delay.on));
        if (!_off_edits[i]->hasFocus())
            _off_edits[i]->setText(QString::number(delay.off));
    }
}

std::optional<OnOffDelay> AlarmDelayDialog::_parse_row_delays(int row) {
    const auto on = parse_int_or_zero(_on_edits[row]->text());
    const auto off = parse_int_or_zero(_off_edits[row]->text());
    // The validator acts on typing only, not on setText, so the range is checked again here. An
    // empty field passes as 0.
    auto in_range = [](const std::optional<int>& v) { return v && *v >= 0 && *v <= DELAY_MAX; };
    if (!in_range(on) || !in_range(off)) {
        MessageBoxService::warning(this, QStringLiteral("Invalid"),
                                   QStringLiteral("%1%2: delay must be 0..65535.").arg(_prefix).arg(row + 1));
        return std::nullopt;
    }
    return OnOffDelay{*on, *off};
}

void AlarmDelayDialog::_write_one_clicked(int row) {
    if (const auto pair = _parse_row_delays(row))
        _source.request_alarm_delay_write_single(row, pair->on, pair->off);
}

void AlarmDelayDialog::_write_clicked() {
    QList<OnOffDelay> configs;
    for (int row = 0; row < _rows; ++row) {
        const auto pair = _parse_row_delays(row);
        // The first bad row ends the whole write after its one warning. The request is made only
        // after every row has parsed, so a partial list is never sent.
        if (!pair)
            return;
        configs << *pair;
    }
    _source.request_alarm_delay_write(configs);
}
