#pragma once
// Scaffolding of the web tests: a widget application with the browser sandbox off (the
// tests run as root under xvfb), a loopback server for fixture pages, and waiting helpers.

#include "common/test_main.h"
#include "common/loopback_server.h"
#include "common/wait.h"
#include "platform/log.h"
#include "web/web_page_host.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QWebEnginePage>
#include <QtTest>
#include <functional>

namespace tegu::test {

// Waits, spinning the event loop, until pred holds or timeoutMs passes.
inline bool spinUntil(const std::function<bool()>& pred, int timeoutMs = 20000)
{
    return waitUntil(pred, timeoutMs);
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

// Process ids of the live renderer processes that descend from this process.
inline QList<qint64> rendererProcesses()
{
    QHash<qint64, qint64> parentOf;
    QList<qint64> renderers;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok)
            continue;
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...": the name may hold blanks, so read after its ')'.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> rest = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (rest.size() < 2 || rest.at(0) == "Z")
            continue;
        parentOf.insert(pid, rest.at(1).toLongLong());
        QFile cmdline(QStringLiteral("/proc/") + entry + QStringLiteral("/cmdline"));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains("--type=renderer"))
            renderers.append(pid);
    }
    const qint64 self = QCoreApplication::applicationPid();
    QList<qint64> mine;
    for (qint64 pid : std::as_const(renderers)) {
        for (qint64 p = parentOf.value(pid); p > 1; p = parentOf.value(p)) {
            if (p == self) {
                mine.append(pid);
                break;
            }
        }
    }
    return mine;
}

} // namespace tegu::test

// A widget application (web views need one) on its own HOME, browser sandbox off.
#define TEGU_WEB_TEST_MAIN(TestObject)                                                                             \
    int main(int argc, char** argv)                                                                                \
    {                                                                                                              \
        tegu::test::IsolatedHome isolatedHome;                                                                     \
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");                                                               \
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);                                                \
        QApplication app(argc, argv);                                                                              \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                                   \
        TestObject tc;                                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                                      \
    }
