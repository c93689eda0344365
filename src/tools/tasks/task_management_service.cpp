/*
 * Keeps a task list and a history of finished lists for each session in a JSON file in that
 * session's cache folder. An update takes the session's mutex and then a lock on the folder, reads
 * the file, replaces or merges the tasks, moves a fully finished list into the history and saves
 * the result. No list is kept in memory between calls, so the file is the only record. The JSON is
 * parsed by Qt but written by hand, and the two sides must agree on keys and structure.
 */
#include "tools/tasks/task_management_service.h"

#include "platform/file_lock.h"
#include "platform/log.h"
#include "state/cache_manager.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QSaveFile>

namespace tegu {

namespace {

const QString kTag = QStringLiteral("[TaskManagementService] ");

// --- reading ------------------------------------------------------------------------------

Result<QString, QString> requiredText(const QJsonObject& object, const char* key)
{
    // A missing key gives an undefined value, which is not a string either, so one test covers
    // both cases. An empty string passes.
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString())
        return Result<QString, QString>::err(QStringLiteral("\"%1\" is missing or not a text").arg(QLatin1String(key)));
    return Result<QString, QString>::ok(value.toString());
}

Result<QJsonArray, QString> requiredArray(const QJsonObject& object, const char* key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isArray())
        return Result<QJsonArray, QString>::err(QStringLiteral("\"%1\" is missing or not a list").arg(QLatin1String(key)));
    return Result<QJsonArray, QString>::ok(value.toArray());
}

// One bad task fails the whole list. Skipping it instead would let the next save write the list
// without it.
Result<QList<TodoItemFile>, QString> decodeTasks(const QJsonArray& array)
{
    using R = Result<QList<TodoItemFile>, QString>;
    QList<TodoItemFile> tasks;
    tasks.reserve(array.size());
    for (const QJsonValue& value : array) {
        if (!value.isObject())
            return R::err(QStringLiteral("a task is not an object"));
        const QJsonObject object = value.toObject();
        auto content = requiredText(object, "content");
        auto id = requiredText(object, "id");
        auto status = requiredText(object, "status");
        // Each value() below needs a successful result, so all three are checked first; the first
        // failure in this order is the one reported.
        for (const auto* part : {&content, &id, &status}) {
            if (!part->isOk())
                return R::err(part->error());
        }
        // The members are filled in the order id, status, content, which is not the order of
        // reading above or of writing in writeTask. All are strings, so a swap would compile
        // unnoticed.
        tasks.append({id.value(), status.value(), content.value()});
    }
    return R::ok(std::move(tasks));
}

// --- writing ------------------------------------------------------------------------------

QByteArray quotedText(const QString& text)
{
    // Builds a JSON string literal. Slashes are escaped too, which JSON allows: a/b is written as
    // a\/b and reads back as a/b. Characters outside the basic plane pass as two surrogates, which
    // toUtf8 joins again.
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        switch (u) {
        case '"': out += QLatin1String("\\\""); break;
        case '\\': out += QLatin1String("\\\\"); break;
        case '/': out += QLatin1String("\\/"); break;
        case '\b': out += QLatin1String("\\b"); break;
        case '\f': out += QLatin1String("\\f"); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\t': out += QLatin1String("\\t"); break;
        default:
            if (u < 0x20)
                out += QStringLiteral("\\u%1").arg(int(u), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    out += QLatin1Char('"');
    return out.toUtf8();
}

QByteArray indent(int level) { return QByteArray(level * 2, ' '); }

// Ends without a comma or line break, because only the caller knows whether another task follows.
void writeTask(QByteArray& out, const TodoItemFile& task, int level)
{
    out += indent(level) + "{\n";
    out += indent(level + 1) + "\"content\" : " + quotedText(task.content) + ",\n";
    out += indent(level + 1) + "\"id\" : " + quotedText(task.id) + ",\n";
    out += indent(level + 1) + "\"status\" : " + quotedText(task.status) + "\n";
    out += indent(level) + "}";
}

// The level is that of the line holding the key, since the opening bracket continues that line. At
// level 1 the tasks start at 4 spaces, their fields at 6, and the closing bracket stands at 2.
void writeTasks(QByteArray& out, const QList<TodoItemFile>& tasks, int level)
{
    if (tasks.isEmpty()) {
        out += "[]";
        return;
    }
    out += "[\n";
    for (qsizetype i = 0; i < tasks.size(); ++i) {
        writeTask(out, tasks.at(i), level + 1);
        // No comma after the last task: JSON does not allow one there.
        out += i + 1 < tasks.size() ? ",\n" : "\n";
    }
    out += indent(level) + "]";
}

} // namespace

// Both lists must be present, even if empty, and any wrong part makes the whole file an error
// rather than a partial result. Other keys are ignored and do not come back in toJson.
Result<TodosFile, QString> TodosFile::fromJson(const QByteArray& bytes)
{
    using R = Result<TodosFile, QString>;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        return R::err(error.errorString());
    if (!doc.isObject())
        return R::err(QStringLiteral("the file is not a JSON object"));
    const QJsonObject root = doc.object();
    const auto current = requiredArray(root, "currentTodos");
    if (!current.isOk())
        return R::err(current.error());
    const auto history = requiredArray(root, "history");
    if (!history.isOk())
        return R::err(history.error());

    TodosFile file;
    auto tasks = decodeTasks(current.value());
    if (!tasks.isOk())
        return R::err(tasks.error());
    file.currentTodos = std::move(tasks.value());
    for (const QJsonValue& value : history.value()) {
        if (!value.isObject())
            return R::err(QStringLiteral("a history entry is not an object"));
        const auto todos = requiredArray(value.toObject(), "todos");
        if (!todos.isOk())
            return R::err(todos.error());
        auto entryTasks = decodeTasks(todos.value());
        if (!entryTasks.isOk())
            return R::err(entryTasks.error());
        file.history.append({std::move(entryTasks.value())});
    }
    return R::ok(std::move(file));
}

QByteArray TodosFile::toJson() const
{
    QByteArray out = "{\n";
    out += indent(1) + "\"currentTodos\" : ";
    writeTasks(out, currentTodos, 1);
    out += ",\n" + indent(1) + "\"history\" : ";
    if (history.isEmpty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (qsizetype i = 0; i < history.size(); ++i) {
            out += indent(2) + "{\n" + indent(3) + "\"todos\" : ";
            writeTasks(out, history.at(i).todos, 3);
            out += "\n" + indent(2) + "}";
            out += i + 1 < history.size() ? ",\n" : "\n";
        }
        out += indent(1) + "]";
    }
    out += "\n}";
    return out;
}

TaskManagementService& TaskManagementService::shared()
{
    // Built at the first call, and only once even if several threads make that call together.
    static TaskManagementService instance(CacheManager::shared());
    return instance;
}

TaskManagementService::TaskManagementService(CacheManager& cache)
    : m_cache(cache)
{
}

// The folder is made on demand, so merely reading a session's list creates it too.
std::optional<QString> TaskManagementService::sessionDirectory(const QUuid& sessionId)
{
    const auto folder = m_cache.sessionCacheDirectory(sessionId);
    if (!folder)
        return std::nullopt;
    if (!QFileInfo::exists(*folder))
        QDir().mkpath(*folder);
    return folder;
}

TaskManagementService::FileRead TaskManagementService::readFile(const QString& path) const
{
    FileRead read;
    // A missing file is no error: nothing is logged and the lists stay empty.
    if (!QFileInfo::exists(path))
        return read;
    auto unreadable = [&](const QString& why) {
        logLine(kTag + QStringLiteral("❌ 读取 todos.json 失败: ") + why);
        read.state = ReadState::unreadable;
        return read;
    };
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return unreadable(file.errorString());
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return unreadable(file.errorString());
    // Bytes that were read but do not decode count as unreadable, just like a failed read, so
    // updateTodos sets such a file aside as well.
    auto decoded = TodosFile::fromJson(bytes);
    if (!decoded.isOk())
        return unreadable(decoded.error());
    read.state = ReadState::read;
    read.file = std::move(decoded.value());
    return read;
}

// Takes no lock: a save moves a complete file into place, so no half-written list is seen here. An
// unreadable file gives empty lists and is left where it is.
TaskManagementService::Lists TaskManagementService::loadTodos(const QUuid& sessionId)
{
    const auto folder = sessionDirectory(sessionId);
    if (!folder)
        return {};
    FileRead read = readFile(QDir(*folder).filePath(kFileName));
    return {std::move(read.file.currentTodos), std::move(read.file.history)};
}

bool TaskManagementService::saveTodos(const QList<TodoItemFile>& current, const QList<HistoryEntry>& history,
                                      const QUuid& sessionId)
{
    const auto folder = sessionDirectory(sessionId);
    if (!folder)
        return false;
    // Written beside the file and moved into place: a failed write leaves the old contents.
    QSaveFile file(QDir(*folder).filePath(kFileName));
    // The order of the tests matters: commit runs only after every byte was accepted. Without it,
    // QSaveFile drops its temporary file when destroyed. This method takes no lock itself;
    // updateTodos calls it while holding its own.
    const QByteArray bytes = TodosFile{current, history}.toJson();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        logLine(kTag + QStringLiteral("❌ 保存 todos.json 失败: ") + file.errorString());
        return false;
    }
    return true;
}

// The guard covers only the map and is released on return, so sessions do not wait for each
// other's file work. A new session first gets a null entry, filled here. Returning a shared
// pointer keeps the mutex alive for the caller without a reference into the map, which may move
// its entries as it grows.
std::shared_ptr<QMutex> TaskManagementService::sessionLock(const QUuid& sessionId)
{
    QMutexLocker guard(&m_locksGuard);
    auto& lock = m_sessionLocks[sessionId];
    if (!lock)
        lock = std::make_shared<QMutex>();
    return lock;
}

bool TaskManagementService::setAside(const QString& path) const
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = path + QStringLiteral(".unreadable-") + stamp;
    // The stamp has a resolution of one second, so a second file set aside within it gets "-2",
    // the next "-3". Earlier ones are kept.
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = path + QStringLiteral(".unreadable-") + stamp + QLatin1Char('-') + QString::number(n);
    // A failed move returns false, which stops updateTodos before its save could replace the
    // unreadable contents.
    if (!QFile::rename(path, target)) {
        logLine(kTag + QStringLiteral("❌ 无法移开无法读取的 todos.json，未写入新列表: ") + path);
        return false;
    }
    logLine(kTag + QStringLiteral("无法读取的 todos.json 已移到 ") + QFileInfo(target).fileName());
    return true;
}

bool TaskManagementService::updateTodos(const QUuid& sessionId, bool merge, const QList<QJsonObject>& items)
{
    // One read-modify-write at a time per session: concurrent calls of one answer lose nothing.
    const std::shared_ptr<QMutex> lock = sessionLock(sessionId);
    // The shared pointer is declared before the locker, so the mutex still exists when the locker
    // releases it.
    QMutexLocker locked(lock.get());

    const auto folder = sessionDirectory(sessionId);
    if (!folder)
        return false;
    // Other processes on this folder take the same lock on it, so that the read and the write
    // are one step for them too. The file itself cannot carry it: a save replaces it.
    const FileLock folderLock(*folder);
    if (!folderLock.isLocked())
        logLine(kTag + QStringLiteral("⚠️ 无法锁定任务列表所在目录（%1），仅在本进程内依次更新: ")
                    .arg(folderLock.errorString())
                + *folder);
    const QString path = QDir(*folder).filePath(kFileName);
    FileRead read = readFile(path);
    // After a successful move the update goes on with empty lists, as readFile fills them only
    // when decoding succeeds.
    if (read.state == ReadState::unreadable && !setAside(path))
        return false;
    QList<TodoItemFile> current = std::move(read.file.currentTodos);
    QList<HistoryEntry> history = std::move(read.file.history);

    QList<TodoItemFile> incoming;
    incoming.reserve(items.size());
    for (const QJsonObject& item : items) {
        // An id that is missing or not a string, such as the number 7, gets a fresh one, so a
        // merge will normally append that task. A missing status or content becomes an empty
        // string.
        const QJsonValue id = item.value(QLatin1String("id"));
        incoming.append({id.isString() ? id.toString() : generateTodoId(),
                         item.value(QLatin1String("status")).toString(),
                         item.value(QLatin1String("content")).toString()});
    }

    // Replacing takes the new items as they are, including repeated ids. With no items it empties
    // the list and adds nothing to the history.
    if (!merge) {
        current = std::move(incoming);
    } else {
        // The search covers current as it grows, so a repeated new id updates the task just
        // appended. Example: with task a as "pending" and "Write tests", an item a with
        // "completed" and no content leaves a "completed" with "Write tests".
        for (const TodoItemFile& item : std::as_const(incoming)) {
            const auto it = std::find_if(current.begin(), current.end(),
                                         [&](const TodoItemFile& task) { return task.id == item.id; });
            if (it == current.end()) {
                current.append(item);
                continue;
            }
            // Empty texts keep what the task had; the place in the list stays.
            if (!item.status.isEmpty())
                it->status = item.status;
            if (!item.content.isEmpty())
                it->content = item.content;
        }
    }

    // Runs after a replace as well as a merge. If the last open task of three turns "completed",
    // all three become one history entry and the current list is saved empty. The append copies
    // the list, so it must come before clear.
    if (allTodosFinished(current)) {
        history.append({current});
        current.clear();
    }
    return saveTodos(current, history, sessionId);
}

// Gives an empty string when there are no current tasks, including right after a finished list
// moved to the history. Otherwise each task is one entry such as "ID: a: [pending] Write tests".
QString TaskManagementService::todosSummary(const QUuid& sessionId)
{
    const Lists lists = loadTodos(sessionId);
    if (lists.current.isEmpty())
        return {};
    QString summary = QStringLiteral("Current Todos:\n");
    for (const TodoItemFile& task : lists.current)
        summary += QStringLiteral("ID: ") + task.id + QStringLiteral(": [") + task.status + QStringLiteral("] ")
                   + task.content + QLatin1Char('\n');
    return summary;
}

QString TaskManagementService::generateTodoId()
{
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    // bounded(9000) gives 0 to 8999, so the suffix runs from 1000 to 9999 and has four digits.
    // Items of one call can share a millisecond; then only the suffix differs.
    const quint32 suffix = 1000 + QRandomGenerator::system()->bounded(9000u);
    return QStringLiteral("id-") + QString::number(ms) + QLatin1Char('-') + QString::number(suffix);
}

// An empty list is not finished; otherwise each update that leaves no tasks would add an empty
// history entry. Case is ignored, so "Completed" counts, while an empty or unknown status keeps
// the list open.
bool TaskManagementService::allTodosFinished(const QList<TodoItemFile>& todos)
{
    if (todos.isEmpty())
        return false;
    for (const TodoItemFile& task : todos) {
        const QString status = task.status.toLower();
        if (status != QLatin1String("completed") && status != QLatin1String("cancelled"))
            return false;
    }
    return true;
}

} // namespace tegu
