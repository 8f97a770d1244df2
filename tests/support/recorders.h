#pragma once
// Stand-ins for what a test must not let reach the user: message boxes (taken by the message-box
// service's test hook) and the desktop's opening of URLs (a browser, a file manager).

#include "panels/common/framework/message_boxes.h"

#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>

// Records every box that would be shown, from start() until stop(); each box answers 0.
class BoxRecorder {
public:
    BoxRecorder() = default;
    ~BoxRecorder() { stop(); }
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;

    void start() {
        MessageBoxService::set_test_hook([this](const MessageBoxService::Record& record) {
            boxes << record;
            return 0;
        });
    }
    // Boxes reach the user again; the record is emptied.
    void stop() {
        MessageBoxService::set_test_hook({});
        boxes.clear();
    }
    // "title | text" of each box, in order.
    QStringList lines() const {
        QStringList result;
        for (const auto& box : boxes)
            result << box.title + QStringLiteral(" | ") + box.text;
        return result;
    }

    QList<MessageBoxService::Record> boxes;
};

// Takes QDesktopServices::openUrl for the given schemes while alive and keeps what it was given.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    explicit UrlRecorder(const QStringList& schemes) : schemes_(schemes) {
        for (const QString& scheme : schemes_)
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~UrlRecorder() override {
        for (const QString& scheme : schemes_)
            QDesktopServices::unsetUrlHandler(scheme);
    }

    QList<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened << url; }

private:
    QStringList schemes_;
};
