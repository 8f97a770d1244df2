// Communication loss, the first-report grace, the threshold, Retry with its guard, and
// the auto-retry.

#include "tests/mainwindow/mainwindow_fixture.h"
#include "tests/support/wait_limit.h"

namespace {

// Connects, opens the DI8 panel and silences the device, the link timing out after `timeout_ms`,
// until the window has entered its comm-lost state; nullptr when any of it fails.
TestPanel* open_and_lose_link(Rig& rig, int timeout_ms = SILENT_LINK_MS, bool keep_connected = false) {
    // Connecting and opening use the long time-out; the caller's shorter one starts with
    // silence(), so a slow test machine does not fail the set-up.
    if (!rig.connect(ANSWERING_LINK_MS, keep_connected))
        return nullptr;
    TestPanel* panel = rig.open(QStringLiteral("DI8"));
    if (!panel)
        return nullptr;
    rig.silence(timeout_ms);
    // Three of the link's time-outs at most, and the ordinary limit.
    const bool lost = QTest::qWaitFor([&] { return rig.window->_comm_lost_state; }, 3 * timeout_ms + ORDINARY_WAIT_MS);
    // QVERIFY cannot be used in a function that returns a value, so a failure is handed back as
    // nullptr and the caller's QVERIFY(panel) reports it.
    return lost ? panel : nullptr;
}

}  // namespace

// Each test builds its own Rig. Its destructor waits for the window's background jobs, so a check
// that fails and returns early still gives a running Retry time to end before the window goes.
class TestCommLoss : public QObject {
    Q_OBJECT
private slots:
    void comm_down_panel_enters_comm_lost_at_first_report();
    void auto_retry_follows_preference_data();
    void auto_retry_follows_preference();
    void graced_kind_counts_from_second_report();
    void threshold_entry_is_debounced();
    void report_from_inactive_panel_is_ignored();
    void test_station_report_leaves_its_polling_alone();
    void comm_ok_ends_comm_lost_state_and_resumes_polling();
    void retry_without_answer_pings_three_times();
    void retry_with_answer_restores_panel();
    void guard_ends_retry_and_no_request_follows();
    void select_module_leaves_nothing_to_retry();
    void select_module_ends_a_retry_and_keeps_the_link_data();
    void select_module_ends_a_retry_and_keeps_the_link();
    void disconnect_abandons_running_retry();
    void f5_acts_only_with_retry_button_shown();
};

void TestCommLoss::comm_down_panel_enters_comm_lost_at_first_report() {
    Rig rig;
    QVERIFY(rig.connect());
    TestPanel* panel = rig.open(QStringLiteral("DI8"));
    QVERIFY(panel);
    // An answered poll must have reached the banner first, so that the loss below starts from a
    // working link.
    QTRY_VERIFY(rig.window->_comm_status_label->text().startsWith(QStringLiteral("ONLINE")));

    rig.silence();
    QTRY_VERIFY(rig.window->_comm_lost_state);
    // A panel that is itself comm-down needs no threshold: one report is enough, where
    // threshold_entry_is_debounced needs three from a panel that is not.
    QVERIFY(panel->comm_down());
    QVERIFY(!panel->timer->isActive());
    QCOMPARE(rig.window->_comm_fail_count, 1);
    // The counters were reset by the report itself, so none follow the text.
    QVERIFY2(rig.banner().startsWith(QStringLiteral("MODBUS message TIME-OUT - ")), qPrintable(rig.banner()));
    QVERIFY(!rig.banner().contains(QStringLiteral("rx/tx")));
    QVERIFY(!rig.window->refresh_btn->isHidden());
    QCOMPARE(rig.window->device_info_label->text(),
             QStringLiteral("Connected: %1\nCommunication lost / timeout.\nPolling stopped. Click Refresh to retry.")
                 .arg(rig.window->_conn_desc));
    // connect() leaves keep_panel_connected off by default, so no auto-retry may be armed here.
    QVERIFY(!rig.window->_auto_refresh_timer->isActive());
}

void TestCommLoss::auto_retry_follows_preference_data() {
    QTest::addColumn<bool>("keep_connected");
    QTest::newRow("auto-retry on") << true;
    QTest::newRow("auto-retry off") << false;
}

void TestCommLoss::auto_retry_follows_preference() {
    QFETCH(bool, keep_connected);
    Rig rig;
    TestPanel* panel = open_and_lose_link(rig, SILENT_LINK_MS, keep_connected);
    QVERIFY(panel);
    // The preference reaches the window through the settings used to connect, so it has to be
    // chosen before the link is lost.
    QCOMPARE(rig.window->_auto_refresh_timer->isActive(), keep_connected);
    if (keep_connected)
        QCOMPARE(rig.window->_auto_refresh_timer->interval(), 5000);
}

void TestCommLoss::graced_kind_counts_from_second_report() {
    Rig rig;
    QVERIFY(rig.connect());
    TestPanel* panel = rig.open(QStringLiteral("DO24"));
    QVERIFY(panel);
    // With the poll timer stopped, the reports emitted by hand are the ones that count, and no
    // later poll replaces the banner.
    panel->timer->stop();
    const QString online = rig.banner();

    // The first report after the panel became active is forgiven: neither the banner nor the
    // failure count moves.
    emit panel->comm_lost(QStringLiteral("Read coils failed (timeout / no response)."));
    QCOMPARE(rig.banner(), online);
    QCOMPARE(rig.window->_comm_fail_count, 0);

    // The second report shows in the banner but does not yet enter the comm-lost state. Its empty
    // text is replaced by the window's general advice.
    emit panel->comm_lost(QString());
    QCOMPARE(rig.banner(),
             QStringLiteral("MODBUS message TIME-OUT - No response from device. Check power, wiring, and address."));
    QVERIFY(!rig.window->_comm_lost_state);

    // Third report, second to count: this reaches the threshold. No recent popup time was set
    // here, so nothing holds the entry back.
    emit panel->comm_lost(QStringLiteral("again"));
    QVERIFY(rig.window->_comm_lost_state);

    // Becoming active again grants the grace once more.
    rig.window->_set_active_panel(panel, 1, 30, QStringLiteral("24DO Module"));
    // Had the grace not been renewed, this report would have counted; the count of 0 shows both
    // the reset and the forgiven report.
    emit panel->comm_lost(QStringLiteral("after reopen"));
    QCOMPARE(rig.window->_comm_fail_count, 0);
}

void TestCommLoss::threshold_entry_is_debounced() {
    Rig rig;
    QVERIFY(rig.connect());
    TestPanel* panel = rig.open(QStringLiteral("DI8"));
    QVERIFY(panel);
    panel->timer->stop();
    // Marks a popup as shown just now, which holds back the comm-lost state even when enough
    // reports have come.
    rig.window->_last_comm_popup_ms = rig.window->_comm_popup_clock.elapsed();

    emit panel->comm_lost(QStringLiteral("one"));
    emit panel->comm_lost(QStringLiteral("two"));
    // This kind of panel has no grace, so both reports count; the popup mark alone keeps the
    // window out of the comm-lost state.
    QCOMPARE(rig.window->_comm_fail_count, 2);
    QVERIFY(!rig.window->_comm_lost_state);

    *rig.window->_last_comm_popup_ms -= 2500;
    // The mark now lies at least 2500 ms in the past, without the test having to wait, and the
    // next report enters the state.
    emit panel->comm_lost(QStringLiteral("three"));
    QVERIFY(rig.window->_comm_lost_state);
}

void TestCommLoss::report_from_inactive_panel_is_ignored() {
    Rig rig;
    QVERIFY(rig.connect());
    TestPanel* panel = rig.open(QStringLiteral("DI8"));
    QVERIFY(panel);
    // Opening a second module makes it the active one; the first panel still exists and can still
    // emit.
    TestPanel* other = open_panel(*rig.window, QStringLiteral("DI2"));
    QVERIFY(other && other != panel);
    // The active panel must stay quiet too, or its own polls could change the banner compared
    // below.
    other->timer->stop();
    const QString banner = rig.banner();

    // Comm-down is the strongest report a panel can make, enough at once from an active one, so
    // ignoring it shows that the sender is checked first.
    panel->_comm_down = true;
    emit panel->comm_lost(QStringLiteral("stale"));
    QCOMPARE(rig.window->_comm_fail_count, 0);
    QVERIFY(!rig.window->_comm_lost_state);
    QCOMPARE(rig.banner(), banner);
}

void TestCommLoss::test_station_report_leaves_its_polling_alone() {
    Rig rig;
    QVERIFY(rig.connect());
    TestPanel* panel = rig.open(QStringLiteral("TEST"));
    QVERIFY(panel);
    const QString info = rig.window->device_info_label->text();

    emit panel->comm_lost(QStringLiteral("Read failed"));
    // One report is enough here although the test never marked this panel comm-down. Unlike with
    // DI8, its timer runs on and the info label keeps its text.
    QVERIFY(rig.window->_comm_lost_state);
    QVERIFY(panel->timer->isActive());
    QCOMPARE(rig.window->device_info_label->text(), info);
    QCOMPARE(rig.banner(), QStringLiteral("MODBUS message TIME-OUT - Read failed"));
}

void TestCommLoss::comm_ok_ends_comm_lost_state_and_resumes_polling() {
    Rig rig;
    TestPanel* panel = open_and_lose_link(rig);
    QVERIFY(panel);
    // The device has to answer before polling resumes, or the next poll would report a loss again.
    rig.answer_again();

    // A success from the panel, once it is no longer comm-down, resumes its polling.
    panel->_comm_down = false;
    emit panel->comm_ok();
    QVERIFY(!rig.window->_comm_lost_state);
    // No events run between the signal and this check, so the refresh and the restarted timer are
    // direct effects of comm_ok. The banner may come later and is waited for.
    QCOMPARE(panel->refresh_count, 1);
    QVERIFY(panel->timer->isActive());
    QTRY_VERIFY(rig.banner().startsWith(QStringLiteral("ONLINE")));
}

void TestCommLoss::retry_without_answer_pings_three_times() {
    Rig rig;
    TestPanel* panel = open_and_lose_link(rig);
    QVERIFY(panel);
    // Drops what was recorded before the Retry, so the requests counted below belong to it.
    rig.device.clear_requests();
    const int attaches = panel->attach_count;

    rig.window->refresh_btn->click();
    // Disabled within the click itself, so a second click cannot start another Retry beside this
    // one.
    QVERIFY(!rig.window->refresh_btn->isEnabled());
    QVERIFY(rig.banner().startsWith(QStringLiteral("Refreshing... - Stopping threads & resetting port (try 1)...")));
    QTRY_VERIFY_WITH_TIMEOUT(rig.banner().startsWith(QStringLiteral("TIME-OUT")), RETRY_RUN_MS + ORDINARY_WAIT_MS);
    // The counters start afresh with the Retry: three pings sent and none answered give 0/3, the
    // same three that the device counts below.
    QCOMPARE(rig.banner(), QStringLiteral("TIME-OUT - No response from Device 1 after 3 refresh polls. (rx/tx : 0/3)"));
    QCOMPARE(rig.device.count_requests(3, 100), 3);
    for (const ModbusRequestInfo& request : rig.device.requests()) {
        if (request.function == 3)
            QCOMPARE(request.count, 1);
    }
    QVERIFY(rig.window->_comm_lost_state);
    QVERIFY(rig.window->refresh_btn->isEnabled());
    // A failed Retry leaves the panel on show but detached, and the link open, so the user can
    // simply try again.
    QCOMPARE(rig.window->stack->currentWidget(), panel);
    QVERIFY(!panel->connected);
    QCOMPARE(panel->attach_count, attaches);
    QVERIFY(rig.window->connected);
    QCOMPARE(rig.window->device_info_label->text(),
             QStringLiteral("Connected: %1\nRefresh failed: no response from Device 1 after 3 polls. Click Refresh again "
                            "to retry.")
                 .arg(rig.window->_conn_desc));
}

void TestCommLoss::retry_with_answer_restores_panel() {
    Rig rig;
    // The identification has to be in the device before the Retry reads it; its text is looked for
    // in the info label at the end.
    rig.device.preset_module(7, QStringLiteral("DI8 BOARD"));
    TestPanel* panel = open_and_lose_link(rig);
    QVERIFY(panel);
    rig.answer_again();
    const int attaches = panel->attach_count;
    // A slow poll keeps the panel's next report from replacing the banner under test.
    rig.window->_active_poll_ms = 5000;

    rig.window->_on_refresh_clicked();
    // Both conditions are awaited, since the end of the Retry alone would not show that the panel
    // was attached again.
    QTRY_VERIFY_WITH_TIMEOUT(!rig.window->_refresh_busy && panel->attach_count > attaches,
                             RETRY_RUN_MS + ORDINARY_WAIT_MS);
    QVERIFY2(rig.banner().startsWith(QStringLiteral("ONLINE - Communication restored (at ")), qPrintable(rig.banner()));
    QVERIFY(!rig.window->_comm_lost_state);
    QVERIFY(panel->connected);
    QVERIFY(panel->timer->isActive());
    // The panel comes back with the window's current poll time, set to 5000 above, and not with
    // the 30 that the connection settings asked for.
    QCOMPARE(panel->timer->interval(), 5000);
    QCOMPARE(rig.window->connect_btn->text(), QStringLiteral("DISCONNECT"));
    QVERIFY(rig.window->device_info_label->text().contains(QStringLiteral("Info: DI8 BOARD")));
    // The link is usable again.
    QVERIFY(!rig.window->client->read_input_registers(0, 1, 1).isError());
}

void TestCommLoss::guard_ends_retry_and_no_request_follows() {
    Rig rig;
    TestPanel* panel = open_and_lose_link(rig, 2000);
    QVERIFY(panel);
    // A Retry spends 200 + 1000 ms before its first ping, which may then wait 2000 ms, to about
    // 3200 ms in all. A guard of 1400 ms therefore fires before that ping can time out.
    rig.window->_refresh_guard_ms = 1400;
    rig.device.clear_requests();

    rig.window->_on_refresh_clicked();
    QTRY_VERIFY_WITH_TIMEOUT(rig.banner().startsWith(QStringLiteral("Refresh timeout")),
                             rig.window->_refresh_guard_ms + ORDINARY_WAIT_MS);
    // Taken at the moment the guard fires, to be compared once the abandoned thread has ended.
    const int pings_at_guard = rig.device.count_requests(3, 100);
    QVERIFY(!rig.window->_refresh_busy);
    QVERIFY(rig.window->refresh_btn->isEnabled());
    QVERIFY(rig.banner().startsWith(
        QStringLiteral("Refresh timeout - Check Cable Connection for Modbus TCP. Click DISCONNECT and try again.")));
    QVERIFY(rig.window->connected);

    // The abandoned thread ends without another request, and its result changes nothing.
    QVERIFY(wait_for_jobs(*rig.window));
    QCOMPARE(rig.device.count_requests(3, 100), pings_at_guard);
    // It may be 0 when the thread was slow to reach its first ping; a second one would mean that
    // the guard came too late.
    QVERIFY(pings_at_guard <= 1);
    QVERIFY(rig.banner().startsWith(QStringLiteral("Refresh timeout")));
    QVERIFY(rig.window->device_info_label->text().endsWith(
        QStringLiteral("Refresh timed out internally. Check Cable Connection for Modbus TCP")));
}

void TestCommLoss::select_module_leaves_nothing_to_retry() {
    Rig rig;
    // Keeping the panel connected arms the auto-retry, which gives the module change below
    // something to stop.
    TestPanel* panel = open_and_lose_link(rig, SILENT_LINK_MS, true);
    QVERIFY(panel);
    QVERIFY(rig.window->_auto_refresh_timer->isActive());
    rig.answer_again();

    // Entry 0 of the combo box stands for no module.
    rig.window->module_select_combo->setCurrentIndex(0);
    QVERIFY(!rig.window->_active_panel);
    QVERIFY(!rig.window->_auto_refresh_timer->isActive());
    QVERIFY(!rig.window->_comm_lost_state);
    QVERIFY(rig.window->refresh_btn->isHidden());
    QCOMPARE(rig.window->stack->currentWidget(), rig.window->welcome_page);
    QCOMPARE(rig.window->device_info_label->text(),
             QStringLiteral("Connected: %1\nNo module selected.").arg(rig.window->_conn_desc));

    // Late reports of the closed panel change nothing; a Retry brings no panel back.
    emit panel->comm_lost(QStringLiteral("late"));
    QVERIFY(!rig.window->_comm_lost_state);
    const int attaches = panel->attach_count;
    rig.window->_on_refresh_clicked();
    // The Retry still succeeds with no panel open: it restores the link and the banner, and the
    // closed panel stays detached.
    QTRY_VERIFY_WITH_TIMEOUT(rig.banner().startsWith(QStringLiteral("ONLINE - Communication restored")),
                             RETRY_RUN_MS + ORDINARY_WAIT_MS);
    QCOMPARE(panel->attach_count, attaches);
    QVERIFY(!panel->connected);
}

void TestCommLoss::select_module_ends_a_retry_and_keeps_the_link_data() {
    QTest::addColumn<bool>("started");
    QTest::newRow("pending, in its 200 ms delay") << false;
    QTest::newRow("running, in its closed pause") << true;
}
void TestCommLoss::select_module_ends_a_retry_and_keeps_the_link() {
    QFETCH(bool, started);
    Rig rig;
    // The Retry's waits come due only when the test moves this clock.
    ManualRetryClock time;
    // The clock goes in before the first Retry, so that none of its waits is started on real time.
    rig.window->_retry_clock = time.clock();
    TestPanel* panel = open_and_lose_link(rig, SILENT_LINK_MS, true);
    QVERIFY(panel);
    QVERIFY(rig.window->_auto_refresh_timer->isActive());
    rig.window->refresh_btn->click();
    if (started) {
        // Ends the 200 ms delay and no more: the clock then stands still, so the pause of one
        // second with the link closed cannot end by itself.
        time.advance(200);
        QTRY_VERIFY(rig.banner().startsWith(QStringLiteral("Refreshing... - Pinging Device ID 1...")));
    }
    // From here on, any ping the device records comes from a Retry that should have ended.
    rig.device.clear_requests();

    rig.window->module_select_combo->setCurrentIndex(0);
    QVERIFY(!rig.window->_refresh_busy);
    QVERIFY(rig.window->refresh_btn->isHidden());
    // A thread that was already running must finish before time moves on, so that whatever it
    // leaves waiting falls within the advance below.
    QVERIFY(wait_for_jobs(*rig.window));
    // Past the Retry's delay and the auto-retry's period: no ping, no Retry armed again, the link
    // left open.
    time.advance(5500);
    // Moving the clock may itself have started work, so the jobs are awaited again before the
    // pings are counted.
    QVERIFY(wait_for_jobs(*rig.window));
    QCOMPARE(rig.device.count_requests(3, 100), 0);
    QVERIFY(!rig.window->_auto_refresh_timer->isActive());
    QVERIFY(!rig.window->_refresh_busy);
    QVERIFY(rig.window->connected);
    QVERIFY(rig.banner().isEmpty());

    // A scan right after finds the module on the same link.
    rig.answer_again();
    // The scan needs an identification to read; kind 7 is the one it names 8DI Module.
    rig.device.preset_module(7);
    rig.window->scan_modules();
    QCOMPARE(rig.window->detected_module_label->text(), QStringLiteral("8DI Module (Device ID=1)"));
}

void TestCommLoss::disconnect_abandons_running_retry() {
    Rig rig;
    TestPanel* panel = open_and_lose_link(rig);
    QVERIFY(panel);
    rig.window->_on_refresh_clicked();
    QTRY_VERIFY(rig.window->_refresh_busy);
    // Keeps a share of the flag, so it can still be read after disconnect_client, whatever the
    // window does with its own pointer.
    const std::shared_ptr<std::atomic_bool> cancel = rig.window->_refresh_cancel_requested;
    QVERIFY(cancel);

    rig.window->disconnect_client();
    // The request to stop is made at once, while the thread may still be running; wait_for_jobs
    // below then lets it end.
    QVERIFY(cancel->load());
    QVERIFY(!rig.window->_refresh_busy);
    QVERIFY(wait_for_jobs(*rig.window));
    // The late result is stale: no banner, no panel, no link comes back.
    QVERIFY(rig.banner().isEmpty());
    QVERIFY(!rig.window->connected);
    QVERIFY(!panel->connected);
}

void TestCommLoss::f5_acts_only_with_retry_button_shown() {
    Rig rig;
    QVERIFY(rig.connect());
    TestPanel* panel = rig.open(QStringLiteral("DI8"));
    QVERIFY(panel);
    rig.window->activateWindow();
    // The window has to be active before keys are sent, or an F5 without effect could merely mean
    // that it never arrived.
    QVERIFY(QTest::qWaitForWindowActive(rig.window.get()));
    QVERIFY(rig.window->refresh_btn->isHidden());
    QTest::keyClick(rig.window.get(), Qt::Key_F5);
    QCOMPARE(rig.window->_refresh_attempts, 0);

    rig.silence();
    QTRY_VERIFY(rig.window->_comm_lost_state);
    QTest::keyClick(rig.window.get(), Qt::Key_F5);
    // The attempt is counted while the key press is handled, so no wait is needed before the
    // second F5.
    QCOMPARE(rig.window->_refresh_attempts, 1);
    // The button is disabled while the Retry runs: F5 does nothing more.
    QTest::keyClick(rig.window.get(), Qt::Key_F5);
    QCOMPARE(rig.window->_refresh_attempts, 1);
}

QTEST_MAIN(TestCommLoss)
#include "test_comm_loss.moc"
