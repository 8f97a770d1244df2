/*
 * A static function takes Qt's one message-handler slot and reaches the living capture through a
 * static pointer. Messages may come from any thread, so it appends under the same mutex the
 * readers take. Only one capture may live at a time, as a second would overwrite the pointer.
 */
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
    // The pointer is set before the handler goes in, so the first message already finds its
    // capture; the destructor undoes the two in reverse.
    LogCapture() {
        instance() = this;
        _previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() {
        qInstallMessageHandler(_previous);
        instance() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList records() const {
        QMutexLocker lock(&_mutex);
        return records_;
    }
    // True when a record holds `part`.
    bool contains(const QString& part) const {
        QMutexLocker lock(&_mutex);
        for (const QString& record : records_) {
            if (record.contains(part))
                return true;
        }
        return false;
    }
    void clear() {
        QMutexLocker lock(&_mutex);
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
                // Released before the earlier handler runs, so that handler can call records()
                // without blocking on a mutex its own thread holds.
                QMutexLocker lock(&capture->_mutex);
                capture->records_ << QString::fromLatin1(context.category ? context.category : "default") +
                                         QLatin1Char(':') + message;
            }
            if (capture->_previous)
                capture->_previous(type, context, message);
        }
    }

    mutable QMutex _mutex;
    QStringList records_;
    QtMessageHandler _previous = nullptr;
};
