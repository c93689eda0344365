// Moving inline screenshots of older messages into image files of their session's folder:
// which tool calls move, the lines printed, one save, and no duplicate files when start-up
// runs again before anything was saved.

#include "common/records.h"
#include "common/test_main.h"
#include "app_state_test_support.h"
#include "platform/log.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/cache_manager.h"
#include "state/json_codec.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace tegu;
using namespace tegu::test;

namespace {

using Role = Message::MessageRole;

// Builds chat sessions whose tool calls carry PNG bytes as inline text, moves those images into
// files, and compares four results: the calls in memory, the files on disk, the captured log lines
// and the number of saves. Most tests load the state without its start-up steps and call the
// migration themselves, so the log capture begins after loading and sees just that call. The last
// test lets the AppState constructor migrate and reopens one store file several times. File names
// come from an MD5 of the image bytes, which is what makes repeats land on the same file.
const QByteArray kImage = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray("pixels of a page screenshot");
const QByteArray kOtherImage = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray("another page");

QString inlineData(const QByteArray& bytes)
{
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(bytes.toBase64());
}

// The hash is taken over the decoded bytes, not over the Base64 text, so a name can be predicted
// here from the image alone and two calls holding equal images share one name.
QString md5Name(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex()) + QStringLiteral(".png");
}

// Each call gets a fresh id, so calls with the same image still differ from each other. Leaving
// out the path gives the state from before a migration.
Message::ToolCallInfo call(std::optional<QString> data, std::optional<QString> path = std::nullopt)
{
    Message::ToolCallInfo c;
    c.id = QUuid::createUuid();
    c.toolName = QStringLiteral("web-screenshot");
    c.query = QStringLiteral("https://example.test");
    c.screenshotData = std::move(data);
    c.screenshotPath = std::move(path);
    return c;
}

Message withCalls(QList<Message::ToolCallInfo> calls)
{
    Message m(QUuid::createUuid(), Role::assistant, QStringLiteral("看一下这个页面"));
    m.toolCalls = std::move(calls);
    return m;
}

// A folder that does not exist gives an empty list, just like an empty one, so the tests can ask
// for "no files" without caring whether the folder was made. Names come back sorted, and a list
// compared with this one must be sorted too.
QStringList filesIn(const QString& dir)
{
    return QDir(dir).entryList(QDir::Files, QDir::Name);
}

// The folder name uses the codec's own text form of the id; another spelling of the same UUID
// could point at a different folder.
QString imageDir(const QUuid& sessionId)
{
    return CacheManager::shared().cacheDirectory().value() + QLatin1Char('/') + json::uuidText(sessionId)
           + QStringLiteral("/img");
}

// Keeps the order of the lines and drops everything without the prefix, so unrelated log output
// cannot upset the counts and exact comparisons below.
QStringList migrationLines(const LogCapture& log)
{
    QStringList out;
    for (const QString& line : log.lines())
        if (line.startsWith(QStringLiteral("[Migration]")))
            out.append(line);
    return out;
}

} // namespace

// QObject has to be the first base, as moc requires. The harness base supplies the helpers that
// build sessions and states.
class TestAppStateMigration : public QObject, protected AppStateHarness {
    Q_OBJECT


    // A loaded state holding sessions, without the start-up steps.
    AppState& loaded(const QList<ChatSession>& sessions) { return stateWithSessions(sessions, false); }

private Q_SLOTS:
    // Qt Test runs this after every test function and after each data row, so no row starts with
    // the state of the one before.
    void cleanup()
    {
        closeState();
    }

    void noSessions()
    {
        AppState& s = loaded({});
        LogCapture log;
        s.migrateScreenshotsToCache();
        QCOMPARE(s.saveCount(), 0);
        // Looks at all captured lines, not just the migration ones: with nothing to move, even the
        // closing line must be absent.
        QVERIFY(log.lines().isEmpty());
        QCOMPARE(s.chatSessionCount(), 0);
    }

    void oneToolCall_data()
    {
        QTest::addColumn<std::optional<QString>>("data");
        QTest::addColumn<std::optional<QString>>("path");
        QTest::addColumn<bool>("migrated");
        using os = std::optional<QString>;
        QTest::newRow("inline data URL") << os(inlineData(kImage)) << os() << true;
        // The data here is as valid as in the first row; the existing path alone keeps the call
        // from being moved.
        QTest::newRow("already has a path") << os(inlineData(kImage)) << os(QStringLiteral("/kept/shot.png")) << false;
        QTest::newRow("bare base64 without marker") << os(QString::fromLatin1(kImage.toBase64())) << os() << false;
        // None of the four characters after the marker belongs to the Base64 alphabet, so the
        // marker is found but no image comes out of it.
        QTest::newRow("marker, broken base64") << os(QStringLiteral("data:image/png;base64,@@@!")) << os() << false;
        QTest::newRow("no data") << os() << os() << false;
    }

    void oneToolCall()
    {
        QFETCH(std::optional<QString>, data);
        QFETCH(std::optional<QString>, path);
        QFETCH(bool, migrated);
        const ChatSession cs = session(QStringLiteral("s"), {withCalls({call(data, path)})});
        AppState& s = loaded({cs});
        LogCapture log;
        s.migrateScreenshotsToCache();
        const Message::ToolCallInfo& after = s.chatSessionAt(0).messages.first().toolCalls->first();
        QCOMPARE(after.screenshotData, data); // the inline text stays
        if (migrated) {
            const QString expected = imageDir(cs.id) + QLatin1Char('/') + md5Name(kImage);
            QCOMPARE(after.screenshotPath, std::optional<QString>(expected));
            QFile file(expected);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), kImage);
            // One moved call prints two lines: its own with the full target path, then the closing
            // line for the whole run.
            QCOMPARE(migrationLines(log),
                     (QStringList{QStringLiteral("[Migration] 已迁移截图到缓存: ") + expected,
                                  QStringLiteral("[Migration] 截图迁移完成")}));
            QCOMPARE(s.saveCount(), 1);
            // Decodes what the store holds, which shows that the save came after the path was set
            // and not before.
            const auto stored = json::decodeList<ChatSession>(m_store->data(QStringLiteral("chatSessions")).value());
            QCOMPARE(stored.value().first().messages.first().toolCalls->first().screenshotPath,
                     std::optional<QString>(expected));
        } else {
            // Covers both kinds of skipped call: "/kept/shot.png" must stay as it was, and a
            // missing path must stay missing.
            QCOMPARE(after.screenshotPath, path);
            QVERIFY(migrationLines(log).isEmpty());
            QCOMPARE(s.saveCount(), 0);
            QVERIFY(filesIn(imageDir(cs.id)).isEmpty());
        }
    }

    // Files land in each session's own folder; one save and one closing line; the other
    // messages and sessions stay as they were.
    void severalSessions()
    {
        Message plain(QUuid::createUuid(), Role::user, QStringLiteral("问题"));
        const ChatSession first = session(QStringLiteral("a"), {plain, withCalls({call(inlineData(kImage))})});
        const ChatSession untouched = session(QStringLiteral("b"), {plain});
        // One call without data, then two with the same image: the first must be passed over
        // without ending the loop, the other two must share a file.
        const ChatSession second = session(
            QStringLiteral("c"),
            {withCalls({call(std::nullopt), call(inlineData(kOtherImage)), call(inlineData(kOtherImage))}), plain});
        AppState& s = loaded({first, untouched, second});
        LogCapture log;
        s.migrateScreenshotsToCache();
        QCOMPARE(s.saveCount(), 1);
        QCOMPARE(filesIn(imageDir(first.id)), QStringList{md5Name(kImage)});
        QCOMPARE(filesIn(imageDir(second.id)), QStringList{md5Name(kOtherImage)}); // the same image once
        const QStringList lines = migrationLines(log);
        // Three moved calls, one in the first session and two in the last, plus one closing line
        // make 4. The repeated image still prints its own line although it adds no file.
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines.last(), QStringLiteral("[Migration] 截图迁移完成"));

        QCOMPARE(s.chatSessionAt(1), untouched);
        QCOMPARE(s.chatSessionAt(0).messages.first(), plain);
        QCOMPARE(s.chatSessionAt(2).messages.last(), plain);
        const auto& calls = *s.chatSessionAt(2).messages.first().toolCalls;
        QVERIFY(!calls.at(0).screenshotPath);
        QCOMPARE(calls.at(1).screenshotPath, calls.at(2).screenshotPath);
        QCOMPARE(calls.at(1).screenshotPath,
                 std::optional<QString>(imageDir(second.id) + QLatin1Char('/') + md5Name(kOtherImage)));
        const auto stored = json::decodeList<ChatSession>(m_store->data(QStringLiteral("chatSessions")).value());
        QCOMPARE(stored.value(), s.chatSessions());
    }

    // Start-up migrates, but its save writes nothing: the next start-up migrates the same
    // screenshots again, into the same files.
    void repeatedStartUpWritesNoDuplicates()
    {
        const ChatSession cs = session(QStringLiteral("s"), {withCalls({call(inlineData(kImage))}),
                                                             withCalls({call(inlineData(kOtherImage))})});
        const QString path = m_dir.filePath(QStringLiteral("restart.sqlite3"));
        {
            // The inner scope closes this store before the loop opens the same file again.
            UserDefaults store(path);
            store.setData(QStringLiteral("chatSessions"), json::encodeList(QList<ChatSession>{cs}));
        }
        std::optional<QString> firstPath;
        for (int run = 0; run < 2; ++run) {
            UserDefaults store(path);
            // The capture must exist before the state, because here the constructor itself
            // migrates and prints.
            LogCapture log;
            AppState s(store);
            QCOMPARE(s.saveCount(), 0);
            const auto& calls = *s.chatSessionAt(0).messages.first().toolCalls;
            QVERIFY(calls.first().screenshotPath);
            if (run == 0)
                firstPath = calls.first().screenshotPath;
            // Trivially true in run 0, where the value was just taken; in run 1 it shows that the
            // second start chose the same file.
            QCOMPARE(calls.first().screenshotPath, firstPath);
            // Two moved calls and the closing line, in both runs, since the second start finds the
            // stored calls still without paths.
            QCOMPARE(migrationLines(log).size(), 3);
            // Nothing reached the store: the stored call still has no path.
            const auto stored = json::decodeList<ChatSession>(store.data(QStringLiteral("chatSessions")).value());
            QVERIFY(!stored.value().first().messages.first().toolCalls->first().screenshotPath);
        }
        QStringList expectedFiles{md5Name(kImage), md5Name(kOtherImage)};
        expectedFiles.sort();
        QCOMPARE(filesIn(imageDir(cs.id)), expectedFiles);

        // Once saved, later start-ups skip the call.
        {
            UserDefaults store(path);
            AppState s(store);
            // This start migrates a third time in memory, and the explicit save then puts the
            // paths into the store.
            s.saveData();
        }
        UserDefaults store(path);
        LogCapture log;
        AppState s(store);
        // The stored path now makes the calls count as already moved, as in the "already has a
        // path" row, so not even the closing line is printed.
        QVERIFY(migrationLines(log).isEmpty());
        QCOMPARE(s.chatSessionAt(0).messages.first().toolCalls->first().screenshotPath, firstPath);
    }
};

TEGU_TEST_MAIN(TestAppStateMigration)
#include "test_app_state_startup_migration.moc"
