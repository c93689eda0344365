// Giving free room back beside the saves: a write never waits for it, a kill or a quit during it
// loses nothing and leaves nothing large behind, and a write refused by a busy file is not lost.
#include "common/store_write_lock.h"
#include "common/test_main.h"
#include "platform/log.h"
#include "platform/user_defaults.h"
#include "user_defaults_test_support.h"

#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>

#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <csignal>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

using namespace tegu;
using WriteLock = test::StoreWriteLock;
using test::autoVacuum;
using test::execSql;
using test::freeShare;
using test::makeStoreWithFreeRoom;
using test::ReclaimHold;
using test::readDisk;

namespace {

const QByteArray kSeven("\7\0\0\0\0\0\0\0", 8);

QStringList storeLines(const LogCapture& log)
{
    QStringList out;
    for (const QString& line : log.lines())
        if (line.contains(QStringLiteral("[UserDefaults]")))
            out << line;
    return out;
}

QProcess* startChild(const QString& function, const QString& path, QObject* parent, bool limitFiles = false)
{
    auto* child = new QProcess(parent);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TEGU_RECLAIM_CHILD"), path);
    if (limitFiles)
        env.insert(QStringLiteral("TEGU_RECLAIM_FILE_LIMIT"), QStringLiteral("1"));
    child->setProcessEnvironment(env);
    child->start(QCoreApplication::applicationFilePath(), {function});
    return child;
}

} // namespace

class TestUserDefaultsReclaim : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;

    static QString childPath() { return qEnvironmentVariable("TEGU_RECLAIM_CHILD"); }

private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_path = m_dir->filePath(QStringLiteral("defaults.sqlite3"));
    }
    void cleanup()
    {
        UserDefaults::setRewriteProbe({});
        m_dir.reset();
    }

    // A write made while the room is given back (here at the start, the file a tenth free) is
    // on disk without waiting for it and without a flush; the room is given back once the
    // writer is idle again, and an older file is so turned into one vacuumed in steps.
    void writeDoesNotWaitForTheReclaim_data()
    {
        QTest::addColumn<bool>("older");
        QTest::newRow("older file, rewritten") << true;
        QTest::newRow("file vacuumed in steps") << false;
    }
    void writeDoesNotWaitForTheReclaim()
    {
        QFETCH(bool, older);
        QVERIFY(makeStoreWithFreeRoom(m_path, older));
        auto hold = std::make_unique<ReclaimHold>();
        UserDefaults s(m_path);
        QVERIFY2(hold->started(), "no reclaim at the start");
        s.setInteger(QStringLiteral("later"), 7);
        QTRY_COMPARE_WITH_TIMEOUT(readDisk(m_path).value(QStringLiteral("later")).value, kSeven, 10000);
        QCOMPARE(s.stats().rewrites, 0);

        hold.reset(); // the next attempt runs unheld
        QTRY_COMPARE_WITH_TIMEOUT(s.stats().rewrites, 1, 20000);
        QVERIFY2(freeShare(m_path) < 0.1, qPrintable(QString::number(freeShare(m_path))));
        QCOMPARE(autoVacuum(m_path), 2);
        s.setInteger(QStringLiteral("after"), 7);
        s.flush();
        QCOMPARE(readDisk(m_path).value(QStringLiteral("after")).value, kSeven);
        QCOMPARE(readDisk(m_path).value(QStringLiteral("good")).value, QByteArray("\5\0\0\0\0\0\0\0", 8));
        QCOMPARE(readDisk(m_path).value(QStringLiteral("row3000")).value, QByteArray(1, '\0'));
    }

    // A process killed while it gives room back keeps what it wrote meanwhile (the start's own
    // repair of a setting included); its next start gives the room back, leaving no copy behind.
    void killDuringTheReclaimKeepsTheWrites()
    {
        if (!childPath().isEmpty()) {
            ReclaimHold hold;
            UserDefaults s(childPath());
            if (!hold.started())
                return;
            s.setString(QStringLiteral("uiMode"), QStringLiteral("repaired"));
            for (int i = 0; i < 10000 && s.stats().transactions == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::printf("WRITTEN\n");
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::seconds(60));
            return;
        }
        QVERIFY(makeStoreWithFreeRoom(m_path, true));
        QProcess* child = startChild(QStringLiteral("killDuringTheReclaimKeepsTheWrites"), m_path, this);
        QVERIFY(child->waitForStarted());
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += child->readAllStandardOutput()).contains("WRITTEN")
                                     || child->state() == QProcess::NotRunning,
                                 30000);
        ::kill(pid_t(child->processId()), SIGKILL);
        QVERIFY(child->waitForFinished(10000));
        QCOMPARE(child->exitStatus(), QProcess::CrashExit);
        QCOMPARE(readDisk(m_path).value(QStringLiteral("uiMode")).value, QByteArray("repaired"));

        UserDefaults s(m_path);
        QCOMPARE(s.string(QStringLiteral("uiMode")), std::optional<QString>(QStringLiteral("repaired")));
        QTRY_COMPARE_WITH_TIMEOUT(s.stats().rewrites, 1, 30000);
        QVERIFY(!QFileInfo::exists(m_path + QStringLiteral(".rewrite")));
        QVERIFY(!QFileInfo::exists(m_path + QStringLiteral(".rewrite-journal")));
    }

    // The copy an older file is rewritten into lies beside it: nothing goes to the temporary
    // folder (a small one on many desktops), and the file's log stays small all along, also
    // while the copy takes the file's place.
    void rewriteCopiesBesideTheStore()
    {
        QVERIFY(makeStoreWithFreeRoom(m_path, true, 24));
        const qint64 used = QFileInfo(m_path).size() * 2 / 3;
        QTemporaryDir temporary;
        QVERIFY(temporary.isValid());
        const QByteArray temporaryPath = QFile::encodeName(temporary.path());
        sqlite3_temp_directory = sqlite3_mprintf("%s", temporaryPath.constData());
        auto restore = qScopeGuard([] {
            sqlite3_free(sqlite3_temp_directory);
            sqlite3_temp_directory = nullptr;
        });
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(watch >= 0);
        auto closeWatch = qScopeGuard([watch] { ::close(watch); });
        QVERIFY(inotify_add_watch(watch, temporaryPath.constData(), IN_CREATE) >= 0);

        std::atomic<bool> done{false};
        std::atomic<qint64> largestLog{0};
        std::thread watcher([&] {
            while (!done) {
                largestLog = std::max<qint64>(largestLog, QFileInfo(m_path + QStringLiteral("-wal")).size());
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        {
            UserDefaults s(m_path);
            QTRY_COMPARE_WITH_TIMEOUT(s.stats().rewrites, 1, 30000);
        }
        done = true;
        watcher.join();
        char events[4096];
        QCOMPARE(::read(watch, events, sizeof events), ssize_t(-1));
        QVERIFY2(largestLog < used / 4, qPrintable(QStringLiteral("log of %1 bytes for %2 used").arg(largestLog).arg(used)));
        QVERIFY2(freeShare(m_path) < 0.1, qPrintable(QString::number(freeShare(m_path))));
        QCOMPARE(readDisk(m_path).value(QStringLiteral("good")).value, QByteArray("\5\0\0\0\0\0\0\0", 8));
    }

    // A rewrite that fails (here: no room for its copy, the file size limited) leaves no part of
    // its copy behind and is not tried again at the next start, though it would work now.
    void failedRewriteWaits()
    {
        if (!childPath().isEmpty()) {
            if (qEnvironmentVariableIsSet("TEGU_RECLAIM_FILE_LIMIT")) {
                ::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{8 << 20, 8 << 20};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            LogCapture log;
            UserDefaults s(childPath());
            const auto settled = [&] {
                return log.contains(QStringLiteral("free pages failed")) || log.contains(QStringLiteral("free pages waits"))
                    || log.contains(QStringLiteral("gave back"));
            };
            for (int i = 0; i < 30000 && !settled(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (const QString& line : storeLines(log))
                std::printf("LOG\t%s\n", line.toUtf8().constData());
            std::fflush(stdout);
            return;
        }
        QVERIFY(makeStoreWithFreeRoom(m_path, true, 16));
        QVERIFY(QFileInfo(m_path).size() > 16 << 20);
        QStringList starts[2];
        for (QStringList& lines : starts) {
            QProcess* child = startChild(QStringLiteral("failedRewriteWaits"), m_path, this, &lines == &starts[0]);
            QVERIFY(child->waitForFinished(60000));
            QCOMPARE(child->exitCode(), 0);
            for (const QByteArray& line : child->readAllStandardOutput().split('\n'))
                if (line.startsWith("LOG\t"))
                    lines << QString::fromUtf8(line.mid(4));
            QVERIFY(!QFileInfo::exists(m_path + QStringLiteral(".rewrite")));
        }
        QVERIFY2(starts[0].filter(QStringLiteral("free pages failed")).size() == 1, qPrintable(starts[0].join('\n')));
        const QString both = starts[0].join('\n') + QStringLiteral("\n--\n") + starts[1].join('\n');
        QVERIFY2(starts[1].filter(QStringLiteral("free pages failed")).isEmpty(), qPrintable(both));
        QVERIFY2(starts[1].filter(QStringLiteral("free pages waits")).size() == 1, qPrintable(both));
        UserDefaults s(m_path);
        QCOMPARE(s.integer(QStringLiteral("good")), std::optional<qint64>(5));
    }

    // A write refused because another connection holds the file is tried again until it is in:
    // by itself while the store is open, and by the quit before the store closes.
    void writeRefusedByABusyFileIsTriedAgain_data()
    {
        QTest::addColumn<bool>("atQuit");
        QTest::newRow("while open") << false;
        QTest::newRow("at quit") << true;
    }
    void writeRefusedByABusyFileIsTriedAgain()
    {
        QFETCH(bool, atQuit);
        auto s = std::make_unique<UserDefaults>(m_path);
        s->setInteger(QStringLiteral("good"), 5);
        s->flush();
        LogCapture log;
        WriteLock lock(m_path);
        QVERIFY(lock.held());
        s->setInteger(QStringLiteral("later"), 7);
        std::thread quit;
        if (atQuit)
            quit = std::thread([&] { s.reset(); });
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("database is locked")), 20000);
        lock.release();
        if (atQuit)
            quit.join();
        QTRY_COMPARE_WITH_TIMEOUT(readDisk(m_path).value(QStringLiteral("later")).value, kSeven, 20000);
    }

    // The quit sets aside only the unreadable rows its own writes replace: copying a large one
    // would hold the process long after its window went. One left in place is found again at
    // the next start and is still kept.
    void quitSetsAsideOnlyWhatItReplaces_data()
    {
        QTest::addColumn<bool>("replaceList");
        QTest::newRow("another key written") << false;
        QTest::newRow("the list written whole") << true;
    }
    void quitSetsAsideOnlyWhatItReplaces()
    {
        QFETCH(bool, replaceList);
        {
            UserDefaults s(m_path);
            s.setElements(QStringLiteral("records"), {{QStringLiteral("a"), QByteArray("{\"n\":1}")}});
        }
        QVERIFY(execSql(m_path, "INSERT INTO elements VALUES ('records', 'big', 2, zeroblob(4194304))"));
        const UserDefaults::ElementLimits limits{{QStringLiteral("records"), 64 * 1024}};
        {
            UserDefaults s(m_path, limits);
            if (replaceList)
                s.setData(QStringLiteral("records"), QByteArray("[{\"n\":1}]"));
            s.setInteger(QStringLiteral("good"), 6);
            s.flush(UserDefaults::Reclaim::atNextStart);
            QCOMPARE(s.stats().rowsSetAside, replaceList ? 1 : 0);
        }
        qint64 kept = 0;
        test::queryDisk(m_path, "SELECT length(value) FROM set_aside", [&](sqlite3_stmt* st) { kept += sqlite3_column_int64(st, 0); });
        qint64 inPlace = 0;
        test::queryDisk(m_path, "SELECT length(value) FROM elements WHERE id = 'big'",
                        [&](sqlite3_stmt* st) { inPlace += sqlite3_column_int64(st, 0); });
        QCOMPARE(kept + inPlace, qint64(4194304));
        QCOMPARE(kept, replaceList ? qint64(4194304) : 0);
        QCOMPARE(readDisk(m_path).value(QStringLiteral("good")).value, QByteArray("\6\0\0\0\0\0\0\0", 8));

        LogCapture log;
        UserDefaults s(m_path, limits);
        QCOMPARE(log.contains(QStringLiteral("element big cannot be read")), !replaceList);
        QCOMPARE(s.data(QStringLiteral("records")), std::optional<QByteArray>("[{\"n\":1}]"));
    }

    // Unreadable rows no write replaced are set aside after the save that found them, in parts:
    // a write coming meanwhile goes first (the copy is made again after it), and the quit stops
    // the copy, leaving the row in place for the next start.
    void setAsideUnderWayStops_data()
    {
        QTest::addColumn<bool>("quit"); // else: another write comes
        QTest::newRow("the quit comes") << true;
        QTest::newRow("a write comes") << false;
    }
    void setAsideUnderWayStops()
    {
        QFETCH(bool, quit);
        {
            UserDefaults s(m_path);
            s.setElements(QStringLiteral("records"), {{QStringLiteral("a"), QByteArray("{\"n\":1}")}});
        }
        QVERIFY(execSql(m_path, "INSERT INTO elements VALUES ('records', 'big', 2, randomblob(8388608))"));
        QByteArray big;
        test::queryDisk(m_path, "SELECT value FROM elements WHERE id = 'big'", [&](sqlite3_stmt* st) { big = test::columnBytes(st, 0); });
        QCOMPARE(big.size(), 8388608);
        const auto asideBytes = [&] {
            QByteArray kept;
            test::queryDisk(m_path, "SELECT value FROM set_aside", [&](sqlite3_stmt* st) { kept += test::columnBytes(st, 0); });
            return kept;
        };

        auto hold = std::make_unique<ReclaimHold>();
        auto s = std::make_unique<UserDefaults>(m_path, UserDefaults::ElementLimits{{QStringLiteral("records"), 64 * 1024}});
        s->setInteger(QStringLiteral("good"), 6);
        QVERIFY2(hold->started(), "no setting aside after the save");
        QCOMPARE(readDisk(m_path).value(QStringLiteral("good")).value, QByteArray("\6\0\0\0\0\0\0\0", 8));
        if (quit) {
            s.reset();
            QCOMPARE(asideBytes(), QByteArray());
            test::queryDisk(m_path, "SELECT value FROM elements WHERE id = 'big'", [&](sqlite3_stmt* st) {
                QCOMPARE(test::columnBytes(st, 0), big);
            });
            return;
        }
        s->setInteger(QStringLiteral("later"), 7);
        QTRY_COMPARE_WITH_TIMEOUT(readDisk(m_path).value(QStringLiteral("later")).value, kSeven, 10000);
        QCOMPARE(s->stats().rowsSetAside, 0);
        hold.reset();
        QTRY_COMPARE_WITH_TIMEOUT(s->stats().rowsSetAside, 1, 20000);
        QCOMPARE(asideBytes(), big);
        QCOMPARE(s->data(QStringLiteral("records")), std::optional<QByteArray>("[{\"n\":1}]"));
    }

    // Room freed while the application runs (most sessions deleted) is given back in steps once
    // the writer is idle, without a request and without waiting for the next start.
    void roomFreedWhileRunningIsGivenBack()
    {
        UserDefaults s(m_path);
        const QByteArray value(100 * 1024, 'v');
        {
            auto b = s.batch();
            for (int i = 0; i < 40; ++i)
                b.setData(QStringLiteral("session%1").arg(i), value);
        }
        s.flush();
        QTRY_COMPARE_WITH_TIMEOUT(autoVacuum(m_path), 2, 10000);
        {
            auto b = s.batch();
            for (int i = 0; i < 36; ++i)
                b.remove(QStringLiteral("session%1").arg(i));
        }
        s.flush();
        QTRY_VERIFY2_WITH_TIMEOUT(freeShare(m_path) < 0.1, qPrintable(QString::number(freeShare(m_path))), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(test::storeBytes(m_path) < 1536 * 1024, 20000);
        QCOMPARE(s.stats().rewrites, 1);
        QCOMPARE(readDisk(m_path).value(QStringLiteral("session39")).value, value);
        QCOMPARE(readDisk(m_path).size(), 4);
    }
};

TEGU_TEST_MAIN(TestUserDefaultsReclaim)
#include "test_user_defaults_reclaim.moc"
