#pragma once
// The one way a test waits until the work it started has settled, with no clock in it: what a
// panel queued to its worker thread runs there in order, so a call queued behind it has run once
// every request before it went out and was answered (or timed out). A test clears a request log,
// or asserts that nothing happened, only after this barrier; a quiet window returns early on a
// starved machine when a gap inside the panel's own burst outlasts it.

#include <QThread>
#include <functional>

class FakeDevice;
class ModulePanel;

// One round: a call queued to `thread` behind everything sent to it so far has run (nothing to
// wait for without a running thread), every worker pair released to the reaper has finished, and
// the results they posted to this thread were delivered. False when that did not happen within
// the bound that only a wedged worker reaches.
bool drain_worker_thread(QThread* thread);

// Rounds of drain_worker_thread on the thread `worker_thread` gives at each round (a panel may
// build a new pair), until the request log (`log_size`) did not grow over two whole rounds. False
// when a round failed or the log never stopped growing (a panel polling on a short cycle).
bool settle_work(const std::function<QThread*()>& worker_thread, const std::function<int()>& log_size);

// The barrier for a module panel on a fake device.
bool settle(const ModulePanel& panel, const FakeDevice& device);
// The same over a part of the log the test names (the writes, say), for a panel that polls on.
bool settle(const ModulePanel& panel, const std::function<int()>& log_size);
