#pragma once
// Collects the records of Qt's logging while alive (as "category:message"), and still passes
// them on to the handler that was installed before.

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class LogCapture {
public:
    LogCapture() {
        instance() = this;
        previous_ = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() {
        qInstallMessageHandler(previous_);
        instance() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList records() const {
        QMutexLocker lock(&mutex_);
        return records_;
    }
    // True when a record holds `part`.
    bool contains(const QString& part) const {
        QMutexLocker lock(&mutex_);
        for (const QString& record : records_) {
            if (record.contains(part))
                return true;
        }
        return false;
    }
    void clear() {
        QMutexLocker lock(&mutex_);
        records_.clear();
    }

private:
    static LogCapture*& instance() {
        static LogCapture* capture = nullptr;
        return capture;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (LogCapture* capture = instance()) {
            {
                QMutexLocker lock(&capture->mutex_);
                capture->records_ << QString::fromLatin1(context.category ? context.category : "default") +
                                         QLatin1Char(':') + message;
            }
            if (capture->previous_)
                capture->previous_(type, context, message);
        }
    }

    mutable QMutex mutex_;
    QStringList records_;
    QtMessageHandler previous_ = nullptr;
};
