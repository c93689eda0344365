// Revealing a file: selected by the file manager on the session bus when one answers, else
// its folder opened by the desktop's default handler.

#include "common/session_bus.h"
#include "common/opened_urls.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "platform/file_manager.h"

#include <QDBusContext>
#include <QFile>
#include <QTemporaryDir>

using namespace tegu;

// A file manager on the test bus: records what it was asked to show, or fails.
class FakeFileManager : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // Filled only by a successful ShowItems call, so it stays empty in the row where the manager
    // fails.
    QStringList shown;
    bool failing = false;
public slots:
    // QtDBus exports the slot under its own name and parameter types, so both must match the
    // ShowItems method that callers of this interface use.
    void ShowItems(const QStringList& uris, const QString& startupId)
    {
        Q_UNUSED(startupId);
        if (failing) {
            // Sending the error also keeps QtDBus from sending the usual empty reply when the slot
            // returns.
            sendErrorReply(QDBusError::Failed, QStringLiteral("cannot show"));
            return;
        }
        shown << uris;
    }
};

class TestFileManager : public QObject {
    Q_OBJECT

private slots:
    void reveals_data()
    {
        QTest::addColumn<QString>("bus"); // "none", "empty", "manager", "failing"
        QTest::addColumn<bool>("selected");
        QTest::newRow("no session bus") << "none" << false;
        QTest::newRow("no file manager on the bus") << "empty" << false;
        QTest::newRow("file manager shows it") << "manager" << true;
        QTest::newRow("file manager fails") << "failing" << false;
    }
    void reveals()
    {
        QFETCH(QString, bus);
        QFETCH(bool, selected);
        QTemporaryDir dir;
        // A space and Chinese characters in the name check the conversion from path to URL.
        const QString file = dir.filePath(QStringLiteral("页面 1.html"));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();

        // Each row has its own daemon, so no file manager registered by an earlier row can answer.
        test::PrivateSessionBus daemon;
        FakeFileManager manager;
        manager.failing = bus == QLatin1String("failing");
        // No connection was opened under this name, so the object is a disconnected one; the
        // "none" row passes it on as it is.
        QDBusConnection client(QStringLiteral("tegu-no-session-bus"));
        if (bus != QLatin1String("none")) {
            QVERIFY(!daemon.start().isEmpty());
            client = daemon.connect(QStringLiteral("tegu-test-client"));
            QVERIFY(client.isConnected());
        }
        if (bus == QLatin1String("manager") || bus == QLatin1String("failing")) {
            // The manager gets a connection of its own, so the request crosses the bus as it would
            // between two programs.
            QDBusConnection service = daemon.connect(QStringLiteral("tegu-test-file-manager"));
            QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                                           QDBusConnection::ExportAllSlots));
            QVERIFY(service.registerService(QStringLiteral("org.freedesktop.FileManager1")));
        }

        // Must be in place before the call, since it collects the URLs that are opened.
        test::OpenedUrls opened;
        revealInFileManager(file, client);
        if (selected) {
            QVERIFY(test::waitUntil([&] { return !manager.shown.isEmpty(); }, 10000));
            QCOMPARE(manager.shown, QStringList{QUrl::fromLocalFile(file).toString()});
            // Time for a wrong extra fallback to show itself after the file manager has already
            // answered.
            QTest::qWait(100);
            QVERIFY(opened.urls.isEmpty());
        } else {
            QVERIFY(test::waitUntil([&] { return !opened.urls.isEmpty(); }, 10000));
            // The fallback opens the folder that holds the file, not the file itself.
            QCOMPARE(opened.urls, QList<QUrl>{QUrl::fromLocalFile(dir.path())});
            QVERIFY(manager.shown.isEmpty());
        }
        // The next row uses the same names for a new daemon; QtDBus would otherwise still know
        // them as connections to the old one.
        QDBusConnection::disconnectFromBus(QStringLiteral("tegu-test-client"));
        QDBusConnection::disconnectFromBus(QStringLiteral("tegu-test-file-manager"));
    }
};

TEGU_TEST_GUI_MAIN(TestFileManager)
#include "test_file_manager.moc"
