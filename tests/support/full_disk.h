#pragma once
// Disks that refuse bytes, for tests of what a save does when the data cannot all be written.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

// While alive, no file of this process can grow past `bytes`: the write that would pass the
// limit stops short or fails with EFBIG, as the kernel does for a disk that is full. Works for
// any user; the signal the kernel sends with the failure is ignored meanwhile.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &_previous);
        rlimit limited = _previous;
        limited.rlim_cur = bytes;
        _active = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &_previous);
        std::signal(SIGXFSZ, previous_signal_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool active() const { return _active; }

private:
    rlimit _previous{};
    void (*previous_signal_)(int) = SIG_DFL;
    bool _active = false;
};

// A small tmpfs mounted on `folder` (made when missing) for as long as this lives. Mounting
// needs root: when it is refused, mounted() is false and refusal() says why.
class SmallTmpfs {
public:
    explicit SmallTmpfs(const QString& folder) : folder_(folder) {
        QDir().mkpath(folder_);
        if (::mount("perlix-test", QFile::encodeName(folder_).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                    "size=64k") == 0)
            mounted_ = true;
        else
            refusal_ = QString::fromLocal8Bit(std::strerror(errno));
    }
    ~SmallTmpfs() {
        if (mounted_)
            ::umount2(QFile::encodeName(folder_).constData(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    QString refusal() const { return refusal_; }

    // Fills what is left of the file system with one file; true once a write was refused.
    bool fill() const {
        QFile filler(folder_ + QStringLiteral("/filler"));
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return false;
        const QByteArray block(4096, 'x');
        for (int i = 0; i < 1024; ++i) {
            if (filler.write(block) != block.size())
                return true;
        }
        return false;
    }

private:
    QString folder_;
    bool mounted_ = false;
    QString refusal_;
};
