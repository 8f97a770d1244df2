/*
 * Builds a small digital-input panel and ties its timers, its worker and the digital-input feature
 * together. A timer tick, a refresh or attaching asks for a poll through _sig_poll; the worker
 * answers with di_status_ready, which repaints the pills, or with comm_error. The feature's own
 * reads and writes are joined to the same worker by connect_di_feature. start_worker() makes these
 * connections, so polls reach a worker only after it has run.
 */
#include "tests/support/fake_di_host.h"

#include "panels/common/framework/message_boxes.h"

#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

FakeDiHost::FakeDiHost(QWidget* parent) : DigitalPanelBase(parent), StatusPanelDiHost(this) {
    // Created before the detail timer is connected, since that connection takes it as the
    // receiver.
    di = new digital_input_panel(*this, this);
    timer = new QTimer(this);
    _detail_timer = new QTimer(this);
    _detail_timer->setInterval(2000);
    connect(timer, &QTimer::timeout, this, &FakeDiHost::_request_poll);
    connect(_detail_timer, &QTimer::timeout, di, &digital_input_panel::_poll_details);

    auto* layout = new QVBoxLayout(this);
    title = new QLabel(QStringLiteral("MODBUS 8DI CONTROLLER"), this);
    bind_title_label(title, title->text());
    status = new QLabel(this);
    layout->addWidget(title);
    layout->addWidget(status);
    for (int i = 0; i < 8; ++i) {
        pills.append(new QLabel(QStringLiteral("OFF"), this));
        // The feature and the pills list hold the same label, so a test reads in pills what the
        // feature paints.
        di->_di_labels.append(pills.last());
        layout->addWidget(pills.last());
    }
    for (DiDetailLabels* labels : {&x1_labels, &x2_labels}) {
        for (QPointer<QLabel>* field : {&labels->discrete, &labels->rps, &labels->rpm, &labels->counter}) {
            *field = new QLabel(QStringLiteral("--"), this);
            layout->addWidget(*field);
        }
    }
    // Handed over only after the loop has filled both sets; earlier the label pointers would still
    // be null.
    di->di_detail_labels = {{1, x1_labels}, {2, x2_labels}};
}

void FakeDiHost::on_attached() {
    set_online_status(status, unit_id);
    // Its timer runs at the poll period as given, 0 ms too: the poll gate alone keeps one poll
    // outstanding.
    _safe_start_timer(timer, _poll_ms);
    _detail_timer->start();
    // Asks at once, so the first status does not wait for a timer period to pass.
    _request_poll();
}

void FakeDiHost::on_detached() {
    _safe_stop_timer(_detail_timer);
    set_offline_status(status);
}

void FakeDiHost::_request_poll() {
    request_digital_poll(_pair.worker(), &FakeDiHost::_sig_poll);
}

void FakeDiHost::configure_worker() {
    // The fallback of 8 for an empty input_count matches the one in start_worker(); change both
    // together.
    _pair.worker()->configure(client, unit_id, DI_STATUS_ADDR, input_count.value_or(8));
}

void FakeDiHost::start_worker() {
    // The details read as on the 8DI module, for this panel's multi-function inputs. Failures are
    // not counted (the host follows no recovery notice) and a failed poll carries the client's text.
    DiModbusWorker::Profile profile{{}, DiModbusWorker::DetailForm::fixed_pair, false, QString(),
                                    input_count.value_or(8)};
    for (int n : di->_di_mode_channel_list())
        profile.channels.append({n, di->_resolve_di_register_offset(n)});
    // The profile is moved away here, so its channel list has to be complete by now.
    start_worker_pair(_pair, QStringLiteral("fake-di-worker"), std::move(profile));
    _pair.connect_request(this, &FakeDiHost::_sig_poll, &DiModbusWorker::poll);
    connect_di_feature(_pair, di);
    _pair.connect_result(&DiModbusWorker::di_status_ready, this, &FakeDiHost::_apply_di_status);
    _pair.connect_result(&DiModbusWorker::write_done, this, &FakeDiHost::_on_write_done);
    _pair.connect_result(&DiModbusWorker::comm_error, this, &FakeDiHost::_on_comm_error);
}

void FakeDiHost::_apply_di_status(const QVector<bool>& bits) {
    ++polls_painted;
    di->_on_di(bits);
    set_title_online();
}

void FakeDiHost::on_comm_down() { set_error_status(status, unit_id); }

// Each result is recorded, an empty text too, so write_results grows by one per finished write. A
// success rereads the details without waiting for the detail timer; a failure opens a warning box
// only when it brings a text.
void FakeDiHost::_on_write_done(bool ok, const QString& text) {
    write_results.append(text);
    if (ok)
        di->_poll_details();
    else if (!text.isEmpty())
        MessageBoxService::warning(this, QStringLiteral("Write"), text);
}
