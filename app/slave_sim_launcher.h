#pragma once
// Starting the simulator as a separate process of this program and telling later whether
// that very process still runs.

#include <QString>
#include <QStringList>

#include <optional>

// A process we started, named by its pid and the moment the system started it, so that
// a pid the system has since handed to another process is not taken for ours.
struct LaunchedProcess {
    qint64 pid = 0;
    QString start_stamp;
};

// Starts `program` with `arguments`, detached, in the program's own folder. Nothing, and
// *error set, when it cannot be started.
std::optional<LaunchedProcess> launch_detached(const QString& program, const QStringList& arguments, QString* error);

// True while the process runs (a process that has ended but was not yet reaped counts as ended).
bool process_still_runs(const LaunchedProcess& process);
