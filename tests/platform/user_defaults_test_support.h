#pragma once
// Reading a store file behind the store's back, through a separate SQLite connection.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QSemaphore>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTest>

#include "common/small_filesystem.h"
#include "platform/user_defaults.h"

#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <thread>

namespace tegu::test {

struct DiskRow {
    int kind = -1;
    QByteArray value;
};

inline QString columnText(sqlite3_stmt* st, int column)
{
    return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, column)),
                             sqlite3_column_bytes(st, column));
}

inline QByteArray columnBytes(sqlite3_stmt* st, int column)
{
    const void* blob = sqlite3_column_blob(st, column);
    return QByteArray(static_cast<const char*>(blob), blob ? sqlite3_column_bytes(st, column) : 0);
}

// Runs sql read-only and hands each row to onRow; false when the file or query failed.
inline bool queryDisk(const QString& path, const char* sql, const std::function<void(sqlite3_stmt*)>& onRow)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    sqlite3_stmt* st = nullptr;
    bool ok = sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK;
    int rc = SQLITE_DONE;
    while (ok && (rc = sqlite3_step(st)) == SQLITE_ROW)
        onRow(st);
    ok = ok && rc == SQLITE_DONE;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ok;
}

// The rows of the defaults table by key.
inline QMap<QString, DiskRow> readDisk(const QString& path)
{
    QMap<QString, DiskRow> rows;
    queryDisk(path, "SELECT key, kind, value FROM defaults", [&](sqlite3_stmt* st) {
        rows.insert(columnText(st, 0), DiskRow{sqlite3_column_int(st, 1), columnBytes(st, 2)});
    });
    return rows;
}

// What PRAGMA integrity_check says of a file ("ok" when whole); the error when it cannot be read.
inline QString integrityOf(const QString& path)
{
    QStringList said;
    if (!queryDisk(path, "PRAGMA integrity_check", [&](sqlite3_stmt* st) { said << columnText(st, 0); }))
        said << QStringLiteral("cannot be read");
    return said.join(QLatin1Char(' '));
}

// What a store takes on disk: its file and its log.
inline qint64 storeBytes(const QString& path)
{
    return QFileInfo(path).size() + QFileInfo(path + QStringLiteral("-wal")).size();
}

inline bool execSql(const QString& path, const char* sql)
{
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK;
    ok = ok && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

inline double freeShare(const QString& path)
{
    qint64 pages = 0;
    qint64 freePages = 0;
    test::queryDisk(path, "PRAGMA page_count", [&](sqlite3_stmt* st) { pages = sqlite3_column_int64(st, 0); });
    test::queryDisk(path, "PRAGMA freelist_count", [&](sqlite3_stmt* st) { freePages = sqlite3_column_int64(st, 0); });
    return pages > 0 ? double(freePages) / double(pages) : 0.0;
}

inline int autoVacuum(const QString& path)
{
    int mode = -1;
    test::queryDisk(path, "PRAGMA auto_vacuum", [&](sqlite3_stmt* st) { mode = sqlite3_column_int(st, 0); });
    return mode;
}

// A store with `good` = 5, rows enough for giving room back to take many steps, `used` bytes of
// kept values and the free pages of a deleted value of a third of that. `older`: a file made
// before the store vacuumed its files in steps (its tables made by another program).
inline bool makeStoreWithFreeRoom(const QString& path, bool older, int usedMb = 4)
{
    if (older
        && !execSql(path, "CREATE TABLE defaults (key TEXT PRIMARY KEY NOT NULL, kind INTEGER NOT NULL, value BLOB)"))
        return false;
    {
        UserDefaults s(path);
        s.setInteger(QStringLiteral("good"), 5);
    }
    const QByteArray sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                           "INSERT INTO defaults SELECT 'row' || i, 0, x'00' FROM n; "
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
        + QByteArray::number(usedMb) + ") INSERT INTO defaults SELECT 'kept' || i, 0, randomblob(1048576) FROM n; "
        + "INSERT INTO defaults VALUES ('big', 0, zeroblob(" + QByteArray::number(usedMb * 1048576 / 3 + 1048576)
        + ")); DELETE FROM defaults WHERE key = 'big'; PRAGMA wal_checkpoint(TRUNCATE)";
    return execSql(path, sql.constData()) && freeShare(path) >= 0.1 && autoVacuum(path) == (older ? 0 : 2);
}

// Holds every step of giving room back until it is asked to stop or the hold ends (at most
// 30 s); `running` is released at each one.
class ReclaimHold {
public:
    ReclaimHold()
    {
        UserDefaults::setRewriteProbe([running = m_running, ended = m_ended](const std::atomic<bool>& stopAsked) {
            running->release();
            for (int i = 0; i < 30000 && !stopAsked && !*ended; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    ~ReclaimHold()
    {
        *m_ended = true;
        UserDefaults::setRewriteProbe({});
    }
    ReclaimHold(const ReclaimHold&) = delete;
    ReclaimHold& operator=(const ReclaimHold&) = delete;
    bool started(int ms = 10000) { return m_running->tryAcquire(1, ms); }

private:
    std::shared_ptr<QSemaphore> m_running = std::make_shared<QSemaphore>();
    std::shared_ptr<std::atomic<bool>> m_ended = std::make_shared<std::atomic<bool>>(false);
};

} // namespace tegu::test
