// Writes that cannot land: on a full filesystem, behind another program's write lock, into a
// file deleted while open. Each is tried again by itself until it is in, with no new edit; the
// store says why while it lasts, and a quit can wait for it a bounded time or give it up.
#include "common/store_write_lock.h"
#include "common/test_main.h"
#include "platform/log.h"
#include "platform/user_defaults.h"
#include "user_defaults_test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <sqlite3.h>
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

using namespace tegu;
using WriteLock = test::StoreWriteLock;
using namespace std::chrono_literals;
using test::readDisk;
using Problem = UserDefaults::WriteProblem;
Q_DECLARE_METATYPE(UserDefaults::LogMendStep)

namespace {

const char* const kChildVariable = "TEGU_WRITE_FAILURE_MOUNT";

// Every status the store reported to its listener, in order.
class StatusLog {
public:
    explicit StatusLog(UserDefaults& store) : m_store(store)
    {
        store.setWriteStatusListener([this] {
            std::lock_guard lock(m_mutex);
            m_seen << m_store.writeStatus().problem;
        });
    }
    ~StatusLog() { m_store.setWriteStatusListener({}); }
    StatusLog(const StatusLog&) = delete;
    StatusLog& operator=(const StatusLog&) = delete;
    QList<Problem> seen() const
    {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    UserDefaults& m_store;
    mutable std::mutex m_mutex;
    QList<Problem> m_seen;
};

const QByteArray kSeven("\7\0\0\0\0\0\0\0", 8);

} // namespace

class TestUserDefaultsWriteFailures : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;

private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_path = m_dir->filePath(QStringLiteral("defaults.sqlite3"));
    }
    void cleanup() { m_dir.reset(); }

    // The store on a filesystem that fills up: three saves fail and are said to fail for want
    // of room, with what they hold. Once room is freed they are in by themselves, with no new
    // edit. A quit meanwhile waits only as long as it is told, and can give them up.
    // The filesystem is a small one of its own, mounted in a mount namespace of a child run of
    // this test (as root in CI; a user namespace makes it work for anyone else).
    void fullDisk_data()
    {
        QTest::addColumn<QString>("ending");
        // The store asked to look at its file meanwhile, as the application does every 2 s.
        QTest::addColumn<bool>("looked");
        QTest::newRow("room freed while running") << QStringLiteral("running") << false;
        QTest::newRow("room freed while the file is looked at") << QStringLiteral("running") << true;
        QTest::newRow("room freed while a quit waits") << QStringLiteral("quit waits") << false;
        QTest::newRow("quit gives them up") << QStringLiteral("given up") << false;
    }
    void fullDisk()
    {
        QFETCH(QString, ending);
        QFETCH(bool, looked);
        if (test::ranInChild(kChildVariable, m_dir->path()))
            return;
        const QString mount = qEnvironmentVariable(kChildVariable);
        // The child: a filesystem of 2 MB, the store on it.
        const QString folder = QDir(mount).filePath(QStringLiteral("small"));
        QVERIFY2(test::mountSmall(folder, 2 << 20), qPrintable(QString::fromLocal8Bit(strerror(errno))));
        const QString path = QDir(folder).filePath(QStringLiteral("defaults.sqlite3"));
        const QString filler = QDir(folder).filePath(QStringLiteral("filler"));
        LogCapture log;
        auto s = std::make_unique<UserDefaults>(path);
        s->setInteger(QStringLiteral("before"), 1);
        s->flush();
        auto statuses = std::make_unique<StatusLog>(*s);
        QVERIFY(test::fillUp(filler));
        std::atomic<bool> looking{looked};
        std::thread looker([&] {
            while (looking) {
                s->lookForLostFile();
                std::this_thread::sleep_for(300ms);
            }
        });
        const auto stopLooks = [&] {
            looking = false;
            if (looker.joinable())
                looker.join();
        };
        const auto endLooks = qScopeGuard(stopLooks);

        const QByteArray message(64 * 1024, 'm');
        for (int i = 1; i <= 3; ++i) {
            auto b = s->batch();
            b.setData(QStringLiteral("message%1").arg(i), message);
            b.setInteger(QStringLiteral("count"), i);
        }
        s->flush();
        UserDefaults::WriteStatus status = s->writeStatus();
        QCOMPARE(status.problem, Problem::diskFull);
        QVERIFY2(status.detail.contains(QStringLiteral("full")), qPrintable(status.detail));
        for (const QString& key : {QStringLiteral("message1"), QStringLiteral("message3"), QStringLiteral("count")})
            QVERIFY2(status.unsaved.contains(key), qPrintable(status.unsaved.join(' ')));
        QVERIFY(!readDisk(path).contains(QStringLiteral("message1")));
        QVERIFY(log.contains(QStringLiteral("database or disk is full")));

        // A bounded flush says it is not in, and comes back when told.
        QElapsedTimer waited;
        waited.start();
        QVERIFY(!s->flushFor(300ms));
        QVERIFY2(waited.elapsed() < 3000, qPrintable(QString::number(waited.elapsed())));

        if (ending == QLatin1String("given up")) {
            stopLooks();
            s->dropUnsaved();
            QTRY_COMPARE_WITH_TIMEOUT(s->writeStatus().problem, Problem::none, 10000);
            statuses.reset();
            waited.restart();
            s.reset(); // the close does not wait for them either
            QVERIFY2(waited.elapsed() < 3000, qPrintable(QString::number(waited.elapsed())));
            QVERIFY(QFile::remove(filler));
            const auto disk = readDisk(path);
            QVERIFY(!disk.contains(QStringLiteral("message1")));
            QVERIFY(disk.contains(QStringLiteral("before")));
            return;
        }
        std::thread freer;
        if (ending == QLatin1String("quit waits"))
            freer = std::thread([&] {
                std::this_thread::sleep_for(500ms);
                QFile::remove(filler);
            });
        else
            QVERIFY(QFile::remove(filler));
        // No new edit from here on.
        if (ending == QLatin1String("quit waits"))
            QVERIFY(s->flushFor(20s, UserDefaults::Reclaim::atNextStart));
        else // the longest pause between two tries is 4 s
            QTRY_COMPARE_WITH_TIMEOUT(s->writeStatus().problem, Problem::none, 10000);
        if (freer.joinable())
            freer.join();
        QVERIFY(s->writeStatus().unsaved.isEmpty());
        const auto disk = readDisk(path);
        for (int i = 1; i <= 3; ++i)
            QCOMPARE(disk.value(QStringLiteral("message%1").arg(i)).value, message);
        QCOMPARE(disk.value(QStringLiteral("count")).value, QByteArray("\3\0\0\0\0\0\0\0", 8));
        QTRY_VERIFY(statuses->seen().size() >= 2);
        QCOMPARE(statuses->seen().first(), Problem::diskFull);
        QCOMPARE(statuses->seen().last(), Problem::none);
        stopLooks();
        statuses.reset();
        s.reset();
        QVERIFY(::umount2(QFile::encodeName(folder).constData(), MNT_DETACH) == 0);
    }

    // The log file deleted on a full disk while it holds commits not yet in the file. Those whose
    // room was set apart as they committed are written into the file at once; one that
    // committed when the room for its pages was no longer there leaves the file as it was, said
    // as at risk, until room is freed (then it is in) or the store closes (then the file is
    // still whole, with what it held before).
    void lostLogOnAFullDisk_data()
    {
        QTest::addColumn<bool>("roomSetApart"); // the last commit found the room for its pages
        QTest::addColumn<bool>("roomFreed");    // room is freed while the store runs; else it closes first
        QTest::newRow("room set apart") << true << false;
        QTest::newRow("no room, then closed") << false << false;
        QTest::newRow("no room, then room freed") << false << true;
    }
    void lostLogOnAFullDisk()
    {
        QFETCH(bool, roomSetApart);
        QFETCH(bool, roomFreed);
        if (test::ranInChild(kChildVariable, m_dir->path()))
            return;
        const QString mount = qEnvironmentVariable(kChildVariable);
        const QString folder = QDir(mount).filePath(QStringLiteral("small"));
        QVERIFY2(test::mountSmall(folder, 8 << 20), qPrintable(QString::fromLocal8Bit(strerror(errno))));
        const auto unmount = qScopeGuard([&] { ::umount2(QFile::encodeName(folder).constData(), MNT_DETACH); });
        const QString path = QDir(folder).filePath(QStringLiteral("defaults.sqlite3"));
        const QString filler = QDir(folder).filePath(QStringLiteral("filler"));
        const QByteArray large(1 << 20, 'v');
        LogCapture log;
        auto s = std::make_unique<UserDefaults>(path);
        // In the file itself: a flush writes the log into it.
        s->setInteger(QStringLiteral("before"), 7);
        s->flush();
        // Committed to the log only (a flush would write the log into the file).
        if (roomSetApart) {
            s->setData(QStringLiteral("large"), large);
            QTRY_VERIFY(s->allWritten());
            QVERIFY(test::fillUp(filler));
        } else {
            // Room for the commit in the log, not for its pages in the file as well.
            QVERIFY(test::fillUp(filler));
            QFile room(filler);
            QVERIFY(room.resize(room.size() - (large.size() * 3) / 2));
            s->setData(QStringLiteral("large"), large);
            QTRY_VERIFY(s->allWritten());
        }
        QCOMPARE(s->writeStatus().problem, Problem::none);
        QVERIFY(QFile::remove(path + QStringLiteral("-wal")));
        s->lookForLostFile();
        if (roomSetApart) {
            QTRY_COMPARE_WITH_TIMEOUT(s->logsMended(), 1, 5000);
            QCOMPARE(s->writeStatus().problem, Problem::none);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(s->writeStatus().problem, Problem::logAtRisk, 5000);
            QCOMPARE(s->logsMended(), 0);
            QVERIFY(s->writeStatus().detail.isEmpty()); // for want of room
            QVERIFY(!s->allWritten());
            QVERIFY(!s->flushFor(300ms));
        }
        if (roomFreed) {
            QVERIFY(QFile::remove(filler));
            // Tried again at the looks at the file, as the application makes one every 2 s.
            QElapsedTimer waited;
            waited.start();
            while (s->logsMended() == 0 && waited.elapsed() < 10000) {
                s->lookForLostFile();
                QTest::qWait(300);
            }
            QCOMPARE(s->logsMended(), 1);
            QTRY_COMPARE_WITH_TIMEOUT(s->writeStatus().problem, Problem::none, 5000);
        }
        s->dropUnsaved();
        s.reset();
        QFile::remove(filler);
        QCOMPARE(test::integrityOf(path), QStringLiteral("ok"));
        const auto disk = readDisk(path);
        QCOMPARE(disk.value(QStringLiteral("before")).value, kSeven);
        // What the lost log held is in the file when it could be written there, and else not at
        // all: the file stays as it was.
        QCOMPARE(disk.contains(QStringLiteral("large")), roomSetApart || roomFreed);
        if (roomSetApart || roomFreed)
            QCOMPARE(disk.value(QStringLiteral("large")).value, large);
        QVERIFY2(log.contains(QStringLiteral("was deleted or replaced while open")), qPrintable(log.lines().join(QLatin1Char('\n'))));
    }

    // The log deleted, then the data folder made unwritable (an immutable mark) before the look
    // writes the log into the file and opens the file again: that open fails. A failed write: said
    // at once with its cause, though nothing waits yet (so a quit need not ask); a change made
    // then waits in memory, named, and a flush does not pass for saved; tried again at each look,
    // it is in once the folder is writable again. Given up at the quit, the file holds what it
    // held, the lost log's commits too.
    void aFailedReopenAfterALostLogIsAFailedWrite_data()
    {
        QTest::addColumn<bool>("mended"); // the folder writable again while the store runs
        QTest::newRow("writable again") << true;
        QTest::newRow("given up at the quit") << false;
    }
    void aFailedReopenAfterALostLogIsAFailedWrite()
    {
        QFETCH(bool, mended);
        const QString folder = m_dir->filePath(QStringLiteral("data"));
        const QString path = QDir(folder).filePath(QStringLiteral("defaults.sqlite3"));
        LogCapture log;
        auto s = std::make_unique<UserDefaults>(path);
        s->setInteger(QStringLiteral("early"), 7);
        s->flush();
        // Committed to the log only.
        s->setInteger(QStringLiteral("inLog"), 7);
        QTRY_VERIFY(s->allWritten());
        QVERIFY(QFile::remove(path + QStringLiteral("-wal")));
        QVERIFY2(test::setImmutable(folder, true), "chattr +i needs root on a filesystem that has the mark");
        const auto writable = qScopeGuard([&] { test::setImmutable(folder, false); });
        s->lookForLostFile();
        QTRY_COMPARE_WITH_TIMEOUT(s->writeStatus().problem, Problem::readOnly, 5000);
        UserDefaults::WriteStatus status = s->writeStatus();
        QCOMPARE(status.access.path, folder);
        QVERIFY2(status.access.cause.contains(QStringLiteral("不可更改")), qPrintable(status.access.cause));
        QVERIFY(status.unsaved.isEmpty());
        QCOMPARE(s->logsMended(), 1);
        QVERIFY(s->allWritten());

        s->setInteger(QStringLiteral("late"), 7);
        QVERIFY(!s->flushFor(300ms));
        status = s->writeStatus();
        QCOMPARE(status.problem, Problem::readOnly);
        QCOMPARE(status.unsaved, QStringList{QStringLiteral("late")});
        // Looked at again and again: still refused, still said.
        for (int i = 0; i < 3; ++i) {
            s->lookForLostFile();
            QTest::qWait(200);
        }
        QCOMPARE(s->writeStatus().problem, Problem::readOnly);
        QVERIFY(!s->allWritten());
        if (mended) {
            QVERIFY(test::setImmutable(folder, false));
            s->lookForLostFile();
            QTRY_COMPARE_WITH_TIMEOUT(s->writeStatus().problem, Problem::none, 5000);
            QVERIFY(s->allWritten());
            QCOMPARE(readDisk(path).value(QStringLiteral("late")).value, kSeven);
            // And later changes as usual.
            s->setInteger(QStringLiteral("last"), 7);
            QVERIFY(s->flushFor(5000ms));
        } else {
            s->dropUnsaved();
        }
        s.reset();
        QVERIFY(test::setImmutable(folder, false));
        QCOMPARE(test::integrityOf(path), QStringLiteral("ok"));
        const auto disk = readDisk(path);
        QCOMPARE(disk.value(QStringLiteral("early")).value, kSeven);
        QCOMPARE(disk.value(QStringLiteral("inLog")).value, kSeven);
        QCOMPARE(disk.contains(QStringLiteral("late")), mended);
        QCOMPARE(disk.contains(QStringLiteral("last")), mended);
        QVERIFY2(log.contains(QStringLiteral("cannot open")), qPrintable(log.lines().join(QLatin1Char('\n'))));
    }

    // Another program holds the write lock: the save waits, says who holds it, and is in once
    // the lock goes, with no new edit. A quit meanwhile waits only as long as it is told; given
    // up, the close does not wait for the lock.
    void lockHeld_data()
    {
        QTest::addColumn<bool>("givenUp");
        QTest::newRow("lock released") << false;
        QTest::newRow("quit gives it up") << true;
    }
    void lockHeld()
    {
        QFETCH(bool, givenUp);
        auto s = std::make_unique<UserDefaults>(m_path);
        s->setInteger(QStringLiteral("good"), 5);
        s->flush();
        auto statuses = std::make_unique<StatusLog>(*s);
        WriteLock lock(m_path);
        QVERIFY(lock.held());
        s->setInteger(QStringLiteral("later"), 7);
        QTRY_COMPARE_WITH_TIMEOUT(s->writeStatus().problem, Problem::heldByAnother, 20000);
        QCOMPARE(s->writeStatus().unsaved, QStringList{QStringLiteral("later")});
        QElapsedTimer waited;
        waited.start();
        QVERIFY(!s->flushFor(500ms));
        QVERIFY2(waited.elapsed() < 8000, qPrintable(QString::number(waited.elapsed())));
        if (givenUp) {
            s->dropUnsaved();
            waited.restart();
            statuses.reset();
            s.reset();
            QVERIFY2(waited.elapsed() < 3000, qPrintable(QString::number(waited.elapsed())));
            lock.release();
            QVERIFY(!readDisk(m_path).contains(QStringLiteral("later")));
            return;
        }
        lock.release();
        QTRY_COMPARE_WITH_TIMEOUT(s->writeStatus().problem, Problem::none, 20000);
        QCOMPARE(readDisk(m_path).value(QStringLiteral("later")).value, kSeven);
        QCOMPARE(statuses->seen().first(), Problem::heldByAnother);
        QCOMPARE(statuses->seen().last(), Problem::none);
    }

    // The data folder deleted while the store is open: the next save notices it (a write to the
    // deleted file would vanish), says so, and makes the file again with every value in it.
    void folderDeletedWhileOpen()
    {
        const QString folder = m_dir->filePath(QStringLiteral("data"));
        const QString path = QDir(folder).filePath(QStringLiteral("defaults.sqlite3"));
        UserDefaults s(path);
        s.setInteger(QStringLiteral("early"), 7);
        s.setElements(QStringLiteral("list"), {{QStringLiteral("a"), "{\"a\":1}"}, {QStringLiteral("b"), "{}"}});
        s.flush();
        StatusLog statuses(s);
        QVERIFY(QDir(folder).removeRecursively());
        LogCapture log;
        s.setInteger(QStringLiteral("later"), 7);
        QTRY_VERIFY_WITH_TIMEOUT(statuses.seen().contains(Problem::fileGone), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(s.writeStatus().problem, Problem::none, 20000);
        QCOMPARE(statuses.seen().last(), Problem::none);
        QVERIFY(log.contains(QStringLiteral("was deleted or moved away")));
        const auto disk = readDisk(path);
        QCOMPARE(disk.value(QStringLiteral("early")).value, kSeven);
        QCOMPARE(disk.value(QStringLiteral("later")).value, kSeven);
        QStringList ids;
        QVERIFY(test::queryDisk(path, "SELECT id FROM elements WHERE key = 'list' ORDER BY position",
                                [&](sqlite3_stmt* st) { ids << test::columnText(st, 0); }));
        QCOMPARE(ids, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    }

    // The data folder deleted while nothing is written: asked to look (as the application does
    // every few seconds), or at a flush with nothing to write (as the quit's is), the store makes
    // the file again with every value in it.
    void folderDeletedWhileIdleIsWrittenBack_data()
    {
        QTest::addColumn<bool>("looked");
        QTest::newRow("asked to look") << true;
        QTest::newRow("a flush with nothing to write") << false;
    }
    void folderDeletedWhileIdleIsWrittenBack()
    {
        QFETCH(bool, looked);
        const QString folder = m_dir->filePath(QStringLiteral("data"));
        const QString path = QDir(folder).filePath(QStringLiteral("defaults.sqlite3"));
        UserDefaults s(path);
        s.setInteger(QStringLiteral("early"), 7);
        s.setElements(QStringLiteral("list"), {{QStringLiteral("a"), "{\"a\":1}"}, {QStringLiteral("b"), "{}"}});
        s.flush();
        QVERIFY(QDir(folder).removeRecursively());
        if (looked) {
            s.lookForLostFile();
            QTRY_VERIFY_WITH_TIMEOUT(readDisk(path).value(QStringLiteral("early")).value == kSeven, 20000);
        } else {
            s.flush();
        }
        QCOMPARE(s.writeStatus().problem, Problem::none);
        QCOMPARE(readDisk(path).value(QStringLiteral("early")).value, kSeven);
        QStringList ids;
        QVERIFY(test::queryDisk(path, "SELECT id FROM elements WHERE key = 'list' ORDER BY position",
                                [&](sqlite3_stmt* st) { ids << test::columnText(st, 0); }));
        QCOMPARE(ids, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    }

    // The folder deleted, and a store made there by another process (which may have ended since)
    // when this one makes its file again: the other's store is its data, never written over.
    // This store writes every value to a file beside it from then on, and says which it kept.
    void aFileMadeByAnotherIsKeptAndTheValuesGoBeside_data()
    {
        QTest::addColumn<bool>("looked");
        QTest::newRow("asked to look") << true;
        QTest::newRow("a save") << false;
    }
    void aFileMadeByAnotherIsKeptAndTheValuesGoBeside()
    {
        QFETCH(bool, looked);
        const QString folder = m_dir->filePath(QStringLiteral("data"));
        const QString path = QDir(folder).filePath(QStringLiteral("defaults.sqlite3"));
        UserDefaults s(path);
        s.setInteger(QStringLiteral("early"), 7);
        s.setElements(QStringLiteral("list"), {{QStringLiteral("a"), "{\"a\":1}"}});
        s.flush();
        QVERIFY(QDir(folder).removeRecursively());
        {
            UserDefaults other(path);
            other.setInteger(QStringLiteral("others"), 7);
        }
        if (looked)
            s.lookForLostFile();
        else
            s.setInteger(QStringLiteral("later"), 7);
        QTRY_COMPARE_WITH_TIMEOUT(s.keptForAnother(), path, 20000);
        QVERIFY(s.flushFor(20s));
        QCOMPARE(s.writeStatus().problem, Problem::none);
        const QString beside = s.filePath();
        QVERIFY(beside != path);
        QCOMPARE(QFileInfo(beside).absolutePath(), QFileInfo(path).absolutePath());
        // The other's store as it made it.
        const auto others = readDisk(path);
        QCOMPARE(others.keys(), QStringList{QStringLiteral("others")});
        QVERIFY(test::queryDisk(path, "SELECT id FROM elements", [](sqlite3_stmt*) { QFAIL("an element written over"); }));
        // Every value of this store beside it.
        const auto mine = readDisk(beside);
        QCOMPARE(mine.value(QStringLiteral("early")).value, kSeven);
        QVERIFY(!mine.contains(QStringLiteral("others")));
        if (!looked)
            QCOMPARE(mine.value(QStringLiteral("later")).value, kSeven);
        // And so on, for later saves.
        s.setInteger(QStringLiteral("last"), 7);
        s.flush();
        QCOMPARE(readDisk(beside).value(QStringLiteral("last")).value, kSeven);
        QVERIFY(!readDisk(path).contains(QStringLiteral("last")));
    }

    // The folder deleted, and another process holds it now: a flush with nothing to write does
    // not pass for saved. It says so, naming every value as not on disk, until the folder is this
    // process's again; then every value is written.
    void folderTakenWithNothingToWriteIsNotSaved()
    {
        const QString folder = m_dir->filePath(QStringLiteral("data"));
        const QString path = QDir(folder).filePath(QStringLiteral("defaults.sqlite3"));
        std::atomic<bool> taken{true}; // outlives the store, whose close may still ask the guard
        UserDefaults s(path);
        s.setInteger(QStringLiteral("early"), 7);
        s.setElements(QStringLiteral("list"), {{QStringLiteral("a"), "{}"}, {QStringLiteral("b"), "{}"}});
        s.flush();
        s.setLostFileGuard([&taken](QString* why) {
            *why = QStringLiteral("another process holds the folder");
            return !taken;
        });
        QVERIFY(QDir(folder).removeRecursively());
        QVERIFY(!s.flushFor(500ms));
        const UserDefaults::WriteStatus status = s.writeStatus();
        QCOMPARE(status.problem, Problem::folderTaken);
        QStringList unsaved = status.unsaved;
        unsaved.sort();
        QCOMPARE(unsaved, (QStringList{QStringLiteral("early"), QStringLiteral("list/a"), QStringLiteral("list/b")}));
        QVERIFY(!QFileInfo::exists(path));
        taken = false;
        QTRY_COMPARE_WITH_TIMEOUT(s.writeStatus().problem, Problem::none, 20000);
        QCOMPARE(readDisk(path).value(QStringLiteral("early")).value, kSeven);
    }

    // The log found deleted because the whole folder was: between the look and the log written
    // into the file, or between the file found still there and opened again, another process
    // takes the folder and makes its own store there. Its file is never written, nor read (a read
    // would leave a log beside it); the store is lost, as a deleted folder's is: while the folder
    // is the other's, that is said and nothing is written; once it may be made again, every value
    // goes to a file beside the other's.
    void aLostLogIsNotMendedIntoAFolderTakenMeanwhile_data()
    {
        QTest::addColumn<bool>("taken"); // the other process still holds the folder
        QTest::addColumn<UserDefaults::LogMendStep>("step"); // when the other takes it
        QTest::newRow("held by the other, log in the file") << true << UserDefaults::LogMendStep::logInFile;
        QTest::newRow("the other gone, saved beside, log in the file") << false << UserDefaults::LogMendStep::logInFile;
        QTest::newRow("held by the other, opening again") << true << UserDefaults::LogMendStep::opening;
        QTest::newRow("the other gone, saved beside, opening again") << false << UserDefaults::LogMendStep::opening;
    }
    void aLostLogIsNotMendedIntoAFolderTakenMeanwhile()
    {
        QFETCH(bool, taken);
        QFETCH(UserDefaults::LogMendStep, step);
        const QString folder = m_dir->filePath(QStringLiteral("data"));
        const QString path = QDir(folder).filePath(QStringLiteral("defaults.sqlite3"));
        std::atomic<bool> held{taken}; // outlives the store, whose close may still ask the guard
        UserDefaults s(path);
        s.setLostFileGuard([&held](QString* why) {
            *why = QStringLiteral("another process holds the folder");
            return !held;
        });
        s.setInteger(QStringLiteral("early"), 7);
        s.flush();
        // Committed to the log only.
        s.setInteger(QStringLiteral("inLog"), 7);
        QTRY_VERIFY(s.allWritten());
        QVERIFY(QFile::remove(path + QStringLiteral("-wal")));
        QByteArray othersFile;
        std::atomic<bool> swapping{false};
        std::atomic<bool> swapped{false};
        UserDefaults::setLogMendProbe([&](UserDefaults::LogMendStep at) {
            if (at != step || swapping.exchange(true))
                return;
            QDir(folder).removeRecursively();
            {
                UserDefaults other(path);
                other.setInteger(QStringLiteral("others"), 7);
            }
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                othersFile = file.readAll();
            swapped = true;
        });
        const auto unset = qScopeGuard([] { UserDefaults::setLogMendProbe({}); });
        s.lookForLostFile();
        QTRY_VERIFY(swapped);
        QVERIFY(!othersFile.isEmpty());
        if (taken) {
            QTRY_COMPARE_WITH_TIMEOUT(s.writeStatus().problem, Problem::folderTaken, 5000);
            QStringList unsaved = s.writeStatus().unsaved;
            unsaved.sort();
            QCOMPARE(unsaved, (QStringList{QStringLiteral("early"), QStringLiteral("inLog")}));
            s.setInteger(QStringLiteral("late"), 7);
            QVERIFY(!s.flushFor(300ms));
            QVERIFY(s.keptForAnother().isEmpty());
            s.dropUnsaved();
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(s.keptForAnother(), path, 5000);
            QTRY_COMPARE_WITH_TIMEOUT(s.writeStatus().problem, Problem::none, 5000);
            s.setInteger(QStringLiteral("late"), 7);
            QVERIFY(s.flushFor(5000ms));
            const auto beside = readDisk(s.filePath());
            for (const char* key : {"early", "inLog", "late"})
                QCOMPARE(beside.value(QString::fromLatin1(key)).value, kSeven);
        }
        QCOMPARE(s.logsMended(), 0);
        // The other's file as it left it, without a log of this process's beside it.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll() == othersFile);
        QVERIFY(!QFileInfo::exists(path + QStringLiteral("-wal")));
        QVERIFY(!QFileInfo::exists(path + QStringLiteral("-shm")));
        const auto others = readDisk(path);
        QCOMPARE(others.keys(), QStringList{QStringLiteral("others")});
    }
};

TEGU_TEST_MAIN(TestUserDefaultsWriteFailures)
#include "test_user_defaults_write_failures.moc"
