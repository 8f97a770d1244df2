#pragma once
// How long a test waits for an event another thread makes (an answer, a thread's end, a log
// line): the suite's ordinary limit, the one QTRY_* and QTest::qWaitFor take when given none.
// The event itself comes within milliseconds; only a fault reaches the limit. A wait that needs a
// number of its own (a semaphore, a thread, a socket) takes this one; an event that comes only
// after a time the test set (the link's time-outs, a pause) is awaited for that time and this.
constexpr int ORDINARY_WAIT_MS = 5000;
