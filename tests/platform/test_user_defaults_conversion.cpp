// The conversion of an older store (rewritten once into a copy that takes its place): a write
// another program commits during the copy is never lost by the swap, the copy is not started
// without room for it and a margin, and saves that keep stopping it make it wait for a longer
// idle pause instead of starting over after each one.
#include "common/test_main.h"
#include "platform/log.h"
#include "platform/user_defaults.h"
#include "user_defaults_test_support.h"

#include <QDir>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <sqlite3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace tegu;
using test::execSql;
using test::freeShare;
using test::makeStoreWithFreeRoom;
using test::readDisk;

namespace {

const char* const kChildVariable = "TEGU_CONVERSION_MOUNT";

qint64 rowCount(const QString& path)
{
    qint64 rows = -1;
    test::queryDisk(path, "SELECT count(*) FROM defaults", [&](sqlite3_stmt* st) { rows = sqlite3_column_int64(st, 0); });
    return rows;
}

} // namespace

class TestUserDefaultsConversion : public QObject {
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
    void cleanup()
    {
        UserDefaults::setRewriteProbe({});
        m_dir.reset();
    }

    // Another program commits a row (and closes) while the copy is made: the copy misses it, so
    // it is dropped, and the conversion made again later keeps the row.
    void writeDuringTheCopyIsKept()
    {
        QVERIFY(makeStoreWithFreeRoom(m_path, true, 8));
        const qint64 rowsBefore = rowCount(m_path);
        std::atomic<bool> written{false};
        const QByteArray native = QFile::encodeName(m_path);
        UserDefaults::setRewriteProbe([&](const std::atomic<bool>&) {
            if (written.exchange(true))
                return;
            sqlite3* other = nullptr;
            sqlite3_open(native.constData(), &other);
            sqlite3_busy_timeout(other, 5000);
            sqlite3_exec(other, "INSERT INTO defaults VALUES ('otherProgram', 0, x'2a')", nullptr, nullptr, nullptr);
            sqlite3_close(other);
        });
        LogCapture log;
        {
            UserDefaults s(m_path);
            QTRY_COMPARE_WITH_TIMEOUT(s.stats().rewrites, 1, 30000);
        }
        QVERIFY(written);
        QVERIFY2(log.contains(QStringLiteral("another program wrote to it")), qPrintable(log.lines().join('\n')));
        QCOMPARE(readDisk(m_path).value(QStringLiteral("otherProgram")).value, QByteArray("*"));
        QCOMPARE(rowCount(m_path), rowsBefore + 1);
        QVERIFY2(freeShare(m_path) < 0.1, qPrintable(QString::number(freeShare(m_path))));
        QVERIFY(!QFileInfo::exists(m_path + QStringLiteral(".rewrite")));
    }

    // A start asks whether the store opened while the writer may be putting a rewritten copy in
    // place, with the file closed for a moment: the answer is the open's, whatever the writer does.
    void openedStaysSoWhileTheCopyIsPutInPlace()
    {
        QVERIFY(makeStoreWithFreeRoom(m_path, true, 2));
        const QString log = m_path + QStringLiteral("-wal");
        std::atomic<UserDefaults*> store{nullptr};
        std::atomic<int> closedLooks{0};
        std::atomic<int> notOpened{0};
        UserDefaults::setRewriteProbe([&](const std::atomic<bool>&) {
            for (int i = 0; i < 10000 && !store; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The connection's log is there while it is open, and goes with the last close.
            if (!store || QFileInfo::exists(log))
                return;
            ++closedLooks;
            if (!store.load()->isPersistent() || !store.load()->openError().isEmpty())
                ++notOpened;
        });
        auto s = std::make_unique<UserDefaults>(m_path);
        store = s.get();
        QTRY_COMPARE_WITH_TIMEOUT(s->stats().rewrites, 1, 30000);
        UserDefaults::setRewriteProbe({});
        QVERIFY(closedLooks >= 1);
        QCOMPARE(notOpened.load(), 0);
        QVERIFY(s->isPersistent());
        QCOMPARE(s->integer(QStringLiteral("good")), std::optional<qint64>(5));
    }

    // The data folder made unwritable (an immutable mark) while the file is closed to put the copy
    // in place: the copy is not put in place, and the file cannot be opened again. A failed write:
    // said with its cause, a change made then waits, named; once the folder is writable again it
    // is in, beside every row the file held.
    void aFailedReopenAfterTheRewriteIsAFailedWrite()
    {
        const QString folder = m_dir->path();
        QVERIFY(makeStoreWithFreeRoom(m_path, true, 2));
        const qint64 rowsBefore = rowCount(m_path);
        std::atomic<bool> marked{false};
        std::atomic<bool> canMark{true};
        UserDefaults::setRewriteProbe([&](const std::atomic<bool>&) {
            // The connection's log goes with its close: then the file is closed.
            if (QFileInfo::exists(m_path + QStringLiteral("-wal")) || marked.exchange(true))
                return;
            canMark = test::setImmutable(folder, true);
        });
        const auto writable = qScopeGuard([&] { test::setImmutable(folder, false); });
        LogCapture log;
        auto s = std::make_unique<UserDefaults>(m_path);
        QTRY_VERIFY_WITH_TIMEOUT(marked, 30000);
        QVERIFY2(canMark, "chattr +i needs root on a filesystem that has the mark");
        QTRY_COMPARE_WITH_TIMEOUT(s->writeStatus().problem, UserDefaults::WriteProblem::readOnly, 10000);
        QCOMPARE(s->writeStatus().access.path, folder);
        s->setInteger(QStringLiteral("late"), 7);
        QVERIFY(!s->flushFor(std::chrono::milliseconds(300)));
        QCOMPARE(s->writeStatus().unsaved, QStringList{QStringLiteral("late")});
        QVERIFY(test::setImmutable(folder, false));
        s->lookForLostFile();
        QTRY_COMPARE_WITH_TIMEOUT(s->writeStatus().problem, UserDefaults::WriteProblem::none, 10000);
        QVERIFY(s->allWritten());
        s.reset();
        QCOMPARE(test::integrityOf(m_path), QStringLiteral("ok"));
        QCOMPARE(rowCount(m_path), rowsBefore + 1);
        QCOMPARE(readDisk(m_path).value(QStringLiteral("late")).value, QByteArray("\7\0\0\0\0\0\0\0", 8));
        QVERIFY2(log.contains(QStringLiteral("cannot open")), qPrintable(log.lines().join(QLatin1Char('\n'))));
    }

    // On a filesystem where the copy would leave less than its margin free, no copy is begun:
    // nothing is written beside the store, which keeps working. (A small filesystem of its own,
    // mounted in a child run of this test.)
    void noCopyWithoutRoom()
    {
        const QString mount = qEnvironmentVariable(kChildVariable);
        if (mount.isEmpty()) {
            bool passed = false;
            const QByteArray out = test::runWithSmallFilesystem(kChildVariable, m_dir->path(), &passed);
            QVERIFY2(passed, out.constData());
            return;
        }
        const QString folder = QDir(mount).filePath(QStringLiteral("small"));
        QVERIFY2(test::mountSmall(folder, 48 << 20), qPrintable(QString::fromLocal8Bit(strerror(errno))));
        const QString path = QDir(folder).filePath(QStringLiteral("defaults.sqlite3"));
        QVERIFY(makeStoreWithFreeRoom(path, true, 12));
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(watch >= 0);
        QVERIFY(inotify_add_watch(watch, QFile::encodeName(folder).constData(), IN_CREATE) >= 0);
        LogCapture log;
        {
            UserDefaults s(path);
            QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("free pages waits: its copy needs")), 20000);
            s.setInteger(QStringLiteral("later"), 7);
            s.flush();
            QCOMPARE(s.stats().rewrites, 0);
        }
        // Only the store's own log and index were made; never a copy.
        QByteArray events(8192, Qt::Uninitialized);
        const ssize_t n = ::read(watch, events.data(), size_t(events.size()));
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events.constData() + at);
            const QString name = event->len ? QString::fromUtf8(event->name) : QString();
            QVERIFY2(!name.contains(QStringLiteral(".rewrite")), qPrintable(name));
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
        ::close(watch);
        QCOMPARE(readDisk(path).value(QStringLiteral("later")).value, QByteArray("\7\0\0\0\0\0\0\0", 8));
        QVERIFY(::umount2(QFile::encodeName(folder).constData(), MNT_DETACH) == 0);
    }

    // Saves every 100 ms for three seconds while an older store is converted: each stops the
    // copy, but the conversion then waits for a longer idle pause, so it starts over only a few
    // times; once the saves end it is done.
    void stoppedConversionWaitsForAPause()
    {
        QVERIFY(makeStoreWithFreeRoom(m_path, true, 8));
        // Each step of the copy a little slow, so that a save always comes during it.
        UserDefaults::setRewriteProbe([](const std::atomic<bool>& stopAsked) {
            for (int i = 0; i < 5 && !stopAsked; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        LogCapture log;
        UserDefaults s(m_path);
        for (int i = 0; i < 30; ++i) {
            s.setInteger(QStringLiteral("typing"), i);
            QTest::qWait(100);
        }
        const qsizetype stops = log.lines().filter(QStringLiteral("is put off: a write came first")).size();
        QVERIFY2(stops >= 1 && stops <= 4, qPrintable(QString::number(stops)));
        UserDefaults::setRewriteProbe({});
        QTRY_COMPARE_WITH_TIMEOUT(s.stats().rewrites, 1, 30000);
        QCOMPARE(s.integer(QStringLiteral("typing")), std::optional<qint64>(29));
        s.flush();
        QCOMPARE(readDisk(m_path).value(QStringLiteral("typing")).value, QByteArray("\35\0\0\0\0\0\0\0", 8));
    }
};

TEGU_TEST_MAIN(TestUserDefaultsConversion)
#include "test_user_defaults_conversion.moc"
