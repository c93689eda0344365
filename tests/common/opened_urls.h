#pragma once
// Records the file addresses the code asks the desktop to open (a folder to reveal) instead
// of starting a file manager; while alive it is the handler of "file" addresses.

#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QUrl>

namespace tegu::test {

class OpenedUrls : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
    OpenedUrls() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open"); }
    ~OpenedUrls() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
public slots:
    void open(const QUrl& url) { urls << url; }
};

} // namespace tegu::test
