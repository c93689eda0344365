#pragma once
// An advisory lock on a file or folder, held for the life of the object: processes that take
// the same lock run their read-modify-write of what it guards one at a time.

#include <QString>

namespace tegu {

class FileLock {
public:
    // Waits for the exclusive lock on path, an existing file or folder.
    explicit FileLock(const QString& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // False when path could not be opened or locked; errorString() says why.
    bool isLocked() const { return m_fd >= 0; }
    QString errorString() const { return m_error; }

private:
    int m_fd = -1;
    QString m_error;
};

} // namespace tegu
