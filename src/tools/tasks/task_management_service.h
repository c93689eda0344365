#pragma once
// The per-session task list, kept in "todos.json" in the session's working directory:
// the list the model works on and the lists it finished. Nothing is held in memory;
// every operation reads the file afresh and every change rewrites it whole.

#include "platform/result.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QString>
#include <QUuid>
#include <memory>
#include <optional>

namespace tegu {

class CacheManager;

// Statuses are free text; the model is asked for "pending", "in_progress", "completed"
// and "cancelled".
struct TodoItemFile {
    QString id;
    QString status;
    QString content;

    bool operator==(const TodoItemFile&) const = default;
};

struct HistoryEntry {
    QList<TodoItemFile> todos;

    bool operator==(const HistoryEntry&) const = default;
};

// The file's root. Every key is required when reading.
struct TodosFile {
    QList<TodoItemFile> currentTodos;
    QList<HistoryEntry> history;

    static Result<TodosFile, QString> fromJson(const QByteArray& bytes);
    // Pretty-printed, two-space indentation, " : " between key and value, keys sorted,
    // slashes escaped.
    QByteArray toJson() const;

    bool operator==(const TodosFile&) const = default;
};

class TaskManagementService {
public:
    struct Lists {
        QList<TodoItemFile> current;
        QList<HistoryEntry> history;
    };

    static inline const QString kFileName = QStringLiteral("todos.json");

    // The process-wide instance over CacheManager::shared(), created on first use (any thread).
    static TaskManagementService& shared();
    explicit TaskManagementService(CacheManager& cache);
    virtual ~TaskManagementService() = default;
    TaskManagementService(const TaskManagementService&) = delete;
    TaskManagementService& operator=(const TaskManagementService&) = delete;

    // The session's working directory, created when missing (a failure to create is ignored).
    virtual std::optional<QString> sessionDirectory(const QUuid& sessionId);
    // Two empty lists when there is no file, or (after a diagnostic line) when it cannot be read.
    virtual Lists loadTodos(const QUuid& sessionId);
    // Replaces the file atomically; false when there is no working directory or the write failed.
    virtual bool saveTodos(const QList<TodoItemFile>& current, const QList<HistoryEntry>& history,
                           const QUuid& sessionId);
    // Applies one call of the task list tool. Updates of one session run one at a time, also
    // across processes (an advisory lock on the folder), so none is lost; a file that cannot be read is renamed aside before the new one is written
    // (false when that fails: the unreadable file is never overwritten).
    virtual bool updateTodos(const QUuid& sessionId, bool merge, const QList<QJsonObject>& items);
    // "Current Todos:\n" and one line per task, or the empty text for an empty list.
    virtual QString todosSummary(const QUuid& sessionId);

    // "id-" + milliseconds since 1970 + "-" + a random number from 1000 to 9999.
    static QString generateTodoId();
    // True for a non-empty list whose statuses are all "completed" or "cancelled" in any case.
    static bool allTodosFinished(const QList<TodoItemFile>& todos);

private:
    enum class ReadState { missing, read, unreadable };
    struct FileRead {
        ReadState state = ReadState::missing;
        TodosFile file;
    };
    FileRead readFile(const QString& path) const;
    std::shared_ptr<QMutex> sessionLock(const QUuid& sessionId);
    bool setAside(const QString& path) const;

    CacheManager& m_cache;
    QMutex m_locksGuard;
    QHash<QUuid, std::shared_ptr<QMutex>> m_sessionLocks;
};

} // namespace tegu
