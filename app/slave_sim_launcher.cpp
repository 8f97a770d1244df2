#include "app/slave_sim_launcher.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace {

// The state letter and start time of a process from /proc/<pid>/stat; nothing when the
// process does not exist. The command name in parentheses may itself hold blanks and
// parentheses, so the fields are counted from the last ')'.
struct ProcStat {
    QChar state;
    QString start_stamp;
};

std::optional<ProcStat> read_proc_stat(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QString text = QString::fromLatin1(file.readAll());
    const qsizetype close = text.lastIndexOf(QLatin1Char(')'));
    if (close < 0)
        return std::nullopt;
    // After ')': state is field 3 of the line, starttime field 22.
    const QStringList fields = text.mid(close + 1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (fields.size() < 20)
        return std::nullopt;
    return ProcStat{fields.at(0).at(0), fields.at(19)};
}

}  // namespace

std::optional<LaunchedProcess> launch_detached(const QString& program, const QStringList& arguments, QString* error) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(QFileInfo(program).absolutePath());
    qint64 pid = 0;
    if (!process.startDetached(&pid) || pid <= 0) {
        if (error)
            *error = process.errorString();
        return std::nullopt;
    }
    const std::optional<ProcStat> stat = read_proc_stat(pid);
    return LaunchedProcess{pid, stat ? stat->start_stamp : QString()};
}

bool process_still_runs(const LaunchedProcess& process) {
    if (process.pid <= 0)
        return false;
    const std::optional<ProcStat> stat = read_proc_stat(process.pid);
    if (!stat)
        return false;
    if (stat->state == QLatin1Char('Z') || stat->state == QLatin1Char('X'))
        return false;
    return process.start_stamp.isEmpty() || stat->start_stamp == process.start_stamp;
}
