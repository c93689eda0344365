#pragma once
// Another connection on a store file that holds its write lock until released: another
// program writing to the store at the same moment.

#include <QFile>
#include <QString>

#include <sqlite3.h>

namespace tegu::test {

class StoreWriteLock {
public:
    explicit StoreWriteLock(const QString& path)
    {
        sqlite3_open(QFile::encodeName(path).constData(), &m_db);
        // the app's own writer may be in a transaction at this moment: wait for it, as a writer would
        sqlite3_busy_timeout(m_db, 10000);
        m_held = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~StoreWriteLock()
    {
        release();
        sqlite3_close(m_db);
    }
    StoreWriteLock(const StoreWriteLock&) = delete;
    StoreWriteLock& operator=(const StoreWriteLock&) = delete;
    bool held() const { return m_held; }
    void release()
    {
        if (m_held)
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        m_held = false;
    }

private:
    sqlite3* m_db = nullptr;
    bool m_held = false;
};

} // namespace tegu::test
