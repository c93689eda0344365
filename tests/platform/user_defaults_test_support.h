#pragma once
// Reading a store file behind the store's back, through a separate SQLite connection.

#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QMap>
#include <QString>

#include <sqlite3.h>

#include <functional>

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

} // namespace tegu::test
