#pragma once
// Records the addresses of one scheme the code asks the desktop to open (a folder to reveal, a
// link followed) instead of starting a file manager or a browser; while alive it is the
// handler of that scheme's addresses ("file" unless named).

#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QUrl>

namespace tegu::test {

class OpenedUrls : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
    explicit OpenedUrls(const QString& scheme = QStringLiteral("file")) : m_scheme(scheme)
    {
        QDesktopServices::setUrlHandler(m_scheme, this, "open");
    }
    ~OpenedUrls() override { QDesktopServices::unsetUrlHandler(m_scheme); }
public slots:
    void open(const QUrl& url) { urls << url; }

private:
    QString m_scheme;
};

} // namespace tegu::test
