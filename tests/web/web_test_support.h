#pragma once
// Scaffolding of the web tests: a widget application with the browser sandbox set up as
// the application does (the tests run as root under xvfb), a loopback server for fixture
// pages, and waiting helpers.

#include "common/test_main.h"
#include "common/loopback_server.h"
#include "common/wait.h"
#include "platform/log.h"
#include "web/web_content_service.h"
#include "web/web_engine_sandbox.h"
#include "web/web_page_host.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QHostInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebEnginePage>
#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <memory>

namespace tegu::test {

// A page deadline that only a hang meets: a busy machine renders a fixture page late, not never.
constexpr int kHangMs = 60000;

// Waits, spinning the event loop, until pred holds or timeoutMs passes.
inline bool spinUntil(const std::function<bool()>& pred, int timeoutMs = 20000)
{
    return waitUntil(pred, timeoutMs);
}

// A page of the host, borrowed for owner, once it has loaded url; null when the page or its
// load does not come within timeoutMs each.
inline QWebEnginePage* loadedPage(WebPageHost& host, WebProfileKind kind, QObject* owner, const QUrl& url,
                                  int timeoutMs = 20000)
{
    QWebEnginePage* page = nullptr;
    host.requestPage(kind, {}, owner, [&](HiddenPage hidden) { page = hidden.page; });
    if (!spinUntil([&] { return page != nullptr; }, timeoutMs))
        return nullptr;
    QSignalSpy loaded(page, &QWebEnginePage::loadFinished);
    page->load(url);
    return spinUntil([&] { return !loaded.isEmpty(); }, timeoutMs) ? page : nullptr;
}

// The text the page service reads from url, with `access` to local addresses; "(no answer)"
// when none comes. `failure`, when given, gets why there is none.
inline QString pageText(WebContentService& service, const QString& url, const LocalAccess& access,
                        QString* failure = nullptr)
{
    std::optional<QString> content;
    service.fetchContent(url, 5000, std::nullopt, false, [&](const QString&, const QString& c, const QString& f) {
        content = c;
        if (failure)
            *failure = f;
    }, access);
    if (!spinUntil([&] { return content.has_value(); }, kHangMs + 30000))
        return QStringLiteral("(no answer)");
    return *content;
}

// A page as the fixture server sends it.
inline void respondHtml(LoopbackExchange* exchange, const QByteArray& html,
                        const QList<QPair<QByteArray, QByteArray>>& headers = {})
{
    exchange->respond(200, "text/html; charset=utf-8", html, headers);
}

inline QByteArray fixturePage(const QString& name)
{
    QFile file(QStringLiteral(TEGU_TEST_DATA_DIR "/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return file.readAll();
}

// A bare HTTP service on one address of this machine (the one its name resolves to, say,
// where the loopback server does not listen): counts the connections it accepts, records the
// path of each request and answers it with the body of that path (`otherBody` otherwise), or
// a redirect, then closes. It also counts every byte it reads.
class AddressService : public QObject {
public:
    QHash<QString, QPair<QByteArray, QByteArray>> bodies; // path: content type, body
    QHash<QString, QByteArray> redirects;                 // path: where a 302 sends it
    QByteArray otherBody;
    int connections = 0;
    qint64 bytes = 0;
    QStringList paths;
    QList<QByteArray> heads; // each request's head as it came

    bool listen(const QHostAddress& address, quint16 port = 0)
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                ++connections;
                auto head = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head] {
                    const QByteArray in = socket->readAll();
                    bytes += in.size();
                    head->append(in);
                    if (!head->contains("\r\n\r\n"))
                        return;
                    const QByteArray path = head->split(' ').value(1).split('?').value(0);
                    heads.append(head->left(head->indexOf("\r\n\r\n")));
                    head->clear();
                    paths.append(QString::fromLatin1(path));
                    if (const auto to = redirects.constFind(QString::fromLatin1(path)); to != redirects.cend()) {
                        socket->write("HTTP/1.1 302 Found\r\nLocation: " + *to +
                                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                        socket->disconnectFromHost();
                        return;
                    }
                    const auto [type, body] = bodies.value(QString::fromLatin1(path), {"text/plain", otherBody});
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                                  QByteArray::number(body.size()) +
                                  "\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n" + body);
                    socket->disconnectFromHost();
                });
            }
        });
        return m_server.listen(address, port);
    }
    quint16 port() const { return m_server.serverPort(); }
    bool touched() const { return connections > 0 || bytes > 0; }

private:
    QTcpServer m_server;
};

// The loopback address this machine's name resolves to (Debian maps it to one); null when
// it resolves to none.
inline QHostAddress localNameAddress()
{
    for (const QHostAddress& address : QHostInfo::fromName(QHostInfo::localHostName()).addresses()) {
        if (address.isLoopback())
            return address;
    }
    return {};
}

} // namespace tegu::test

// A widget application (web views need one) on its own HOME, the sandbox set up as the
// application sets it up.
#define TEGU_WEB_TEST_MAIN(TestObject)                                                                             \
    int main(int argc, char** argv)                                                                                \
    {                                                                                                              \
        tegu::test::IsolatedHome isolatedHome;                                                                     \
        tegu::web_engine::prepareSandbox();                                                                        \
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);                                                \
        QApplication app(argc, argv);                                                                              \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                                   \
        TestObject tc;                                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                                      \
    }
