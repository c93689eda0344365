/*
 * Offers the user a store file saved beside the real one, then either puts it in the store's place
 * or renames it so that later starts pass it over. findSavedBeside picks the candidate;
 * offerSavedBeside reads both files, asks, and checks that the folder is still this process's
 * before it renames anything. A store moves together with its SQLite log files, and a move that
 * fails part way is rolled back. A file that was taken is opened once as a trial, and the earlier
 * store returns if that fails. The result says whether the start goes on (true) or ends (false).
 */
#include "app/saved_beside.h"

#include "platform/log.h"
#include "platform/user_defaults.h"
#include "platform/single_instance.h"
#include "state/session_list.h"
#include "state/state_persistence.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>

#include <sqlite3.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tegu {

namespace {

const QString kTag = QStringLiteral("[App] ");
// SQLite finds these files by the store's name plus the suffix, so they have to be renamed along
// with it: changes still in "-wal" would otherwise be missing from the moved store. The empty
// suffix is the store file itself and comes first.
const char* const kCompanions[] = {"", "-wal", "-shm", "-journal"};

// Whether a running process writes to `path`: it holds the file's lock.
bool heldByAnother(const QString& path)
{
    // Opened without O_CREAT, so asking about a missing file does not make one; a file that cannot
    // be opened counts as not held.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // LOCK_NB makes the call return at once instead of waiting for the holder. Only EWOULDBLOCK
    // means held; other errors count as free. errno is read here because close() may change it,
    // and that close also gives back a lock just taken.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// Returns `base` itself when nothing has that name, else the first free numbered one: with
// "x.declined" and "x.declined-2" present it gives "x.declined-3". Needed because rename()
// silently replaces an existing target.
QString freeName(const QString& base)
{
    QString name = base;
    for (int n = 2; QFileInfo::exists(name); ++n)
        name = base + QStringLiteral("-%1").arg(n);
    return name;
}

// Moves a store file and its log files; on a failure the ones moved go back.
bool moveWithCompanions(const QString& from, const QString& to, QString* error)
{
    // Holds the suffixes moved so far, not paths, so that the way back can build both names from
    // them.
    QStringList moved;
    for (const char* suffix : kCompanions) {
        const QString source = from + QLatin1String(suffix);
        // A missing file is no failure, not even the store itself: when nothing exists under
        // `from`, the result is true and nothing has moved.
        if (!QFileInfo::exists(source))
            continue;
        const QString target = to + QLatin1String(suffix);
        if (::rename(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) != 0) {
            if (error)
                *error = QStringLiteral("无法把 %1 改名为 %2：%3").arg(source, target, qt_error_string(errno));
            // The error text is already made, so it names the move that failed and not a failure
            // on the way back, whose results are not looked at.
            for (const QString& back : std::as_const(moved))
                ::rename(QFile::encodeName(to + back).constData(), QFile::encodeName(from + back).constData());
            return false;
        }
        moved << QLatin1String(suffix);
    }
    return true;
}

// The message belongs to the connection and changes with later calls on it, so it has to be
// fetched before sqlite3_close; the returned string is a copy.
QString sqliteWords(sqlite3* db) { return QString::fromUtf8(sqlite3_errmsg(db)); }

QByteArray blobOf(sqlite3_stmt* st, int column)
{
    // The blob is asked for before its size, the order SQLite advises, since fetching may convert
    // the value. SQLite gives null for NULL and for a blob of no length, and both become an empty
    // array. The bytes are copied because the pointer holds only until the next step.
    const void* blob = sqlite3_column_blob(st, column);
    return QByteArray(static_cast<const char*>(blob), blob ? sqlite3_column_bytes(st, column) : 0);
}

// The sessions a readable store file holds, decoded as its load decodes them: one row each (their
// long texts' parts joined), or the list stored whole in `defaults` (the older layout, kept until
// a session is saved again).
void readSessions(sqlite3* db, bool hasElements, bool hasParts, StoreContents* out)
{
    StoredSessionsSeen seen;
    sqlite3_stmt* st = nullptr;
    // The list's row says where its sessions are: a mark for rows, or the list itself.
    constexpr int kElementListCode = 6;
    constexpr int kDataCode = 0;
    // Stays -1 when there is no row for the list, its kind is not an integer, or the query fails.
    // Rows in `elements` then count as unreadable, but the list itself is not reported so: two
    // such rows give 0 sessions and 2 unreadable.
    int kind = -1;
    if (sqlite3_prepare_v2(db, "SELECT kind, value FROM defaults WHERE key = 'chatSessions'", -1, &st, nullptr) == SQLITE_OK
        && sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) == SQLITE_INTEGER) {
        kind = sqlite3_column_int(st, 0);
        if (kind == kDataCode)
            seen.addWhole(blobOf(st, 1));
        else if (kind != kElementListCode)
            seen.listUnreadable = true; // not stored as data
    }
    // Finalizing null does nothing, so this also covers a failed prepare. `st` must be null
    // afterwards: without an elements table the next prepare is skipped, and the finalize at the
    // end would otherwise free the same statement twice.
    sqlite3_finalize(st);
    st = nullptr;
    if (hasElements
        && sqlite3_prepare_v2(db, "SELECT id, value FROM elements WHERE key = 'chatSessions'", -1, &st, nullptr) == SQLITE_OK) {
        // Stays null without a parts table or when the prepare fails; each session is then decoded
        // from its row's value alone.
        sqlite3_stmt* parts = nullptr;
        if (hasParts)
            sqlite3_prepare_v2(db, "SELECT value FROM element_parts WHERE key = 'chatSessions' AND id = ?1 ORDER BY part",
                               -1, &parts, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            // Rows without the list's mark are not loaded.
            if (kind != kElementListCode) {
                ++seen.unreadable;
                continue;
            }
            QByteArray text = blobOf(st, 1);
            if (parts) {
                // Binds the id as the value it is stored as, with no conversion to text or number,
                // so it compares equal to the id in the parts table.
                sqlite3_bind_value(parts, 1, sqlite3_column_value(st, 0));
                // The size is checked before each part is added, which bounds the memory a damaged
                // or huge session can take. A text exactly at the limit still gets one more part,
                // so the result can pass the limit by up to one part.
                while (sqlite3_step(parts) == SQLITE_ROW && text.size() <= SessionList::kMaxStoredBytes)
                    text += blobOf(parts, 0);
                // Without the reset, SQLite refuses to bind the next session's id to a statement
                // that has been stepped.
                sqlite3_reset(parts);
            }
            seen.add(text);
        }
        sqlite3_finalize(parts);
    }
    sqlite3_finalize(st);
    out->sessions = seen.readable;
    out->unreadableSessions = seen.unreadable;
    out->sessionListUnreadable = seen.listUnreadable;
    out->newestTitle = seen.newestTitle;
    out->newestAt = seen.newestAt;
}

} // namespace

// A `problem` that is not empty means the file could not be read, and the counts are then not to
// be used. A sound SQLite file with neither table has no problem and 0 values, so callers see it
// as empty.
StoreContents readStoreContents(const QString& path)
{
    StoreContents out;
    if (!QFileInfo(path).isFile()) {
        out.problem = QStringLiteral("文件不存在");
        return out;
    }
    sqlite3* db = nullptr;
    // Read-only mode makes no file when none is there. SQLite reads the content only at the first
    // query, so a file that is no database usually passes here and fails in the check below.
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        out.problem = QStringLiteral("无法打开（%1）").arg(sqliteWords(db));
        // SQLite hands out a connection even when opening fails, and it has to be closed as well.
        sqlite3_close(db);
        return out;
    }
    // A lock held by another connection is waited for up to two seconds, instead of making the
    // file look unreadable at once.
    sqlite3_busy_timeout(db, 2000);
    QStringList said;
    QSet<QByteArray> tables;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW)
            said << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    // A sound file gives exactly one row, "ok"; a damaged one gives rows that describe the damage,
    // the first of which is shown. No row at all means the check could not run, and the
    // connection's own message is used.
    if (said != QStringList{QStringLiteral("ok")}) {
        out.problem = QStringLiteral("文件已损坏（%1）")
                          .arg(said.isEmpty() ? sqliteWords(db) : said.first().simplified().left(160));
        sqlite3_close(db);
        return out;
    }
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW)
            tables.insert(QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))));
    sqlite3_finalize(st);
    // Read as the store reads it: the columns it needs, then how many rows.
    const std::pair<const char*, const char*> layouts[] = {{"defaults", "key, kind, value"},
                                                           {"elements", "key, id, position, value"}};
    for (const auto& [table, columns] : layouts) {
        if (!tables.contains(table))
            continue;
        // Preparing this is enough to find a missing column, because SQLite resolves names when it
        // compiles; it is never stepped. The count alone would succeed on any table that happens
        // to have the right name.
        const QByteArray layout = QByteArray("SELECT ") + columns + " FROM " + table + " LIMIT 0";
        const QByteArray count = QByteArray("SELECT count(*) FROM ") + table;
        bool read = sqlite3_prepare_v2(db, layout.constData(), -1, &st, nullptr) == SQLITE_OK;
        sqlite3_finalize(st);
        read = read && sqlite3_prepare_v2(db, count.constData(), -1, &st, nullptr) == SQLITE_OK
            && sqlite3_step(st) == SQLITE_ROW;
        // Rows of both tables add up: 12 in `defaults` and 3 in `elements` give 15. A table that
        // is absent adds nothing, and parts of long texts are not counted.
        if (read)
            out.values += sqlite3_column_int64(st, 0);
        else
            out.problem = QStringLiteral("不是 TEGU 的数据文件（%1）").arg(sqliteWords(db));
        sqlite3_finalize(st);
        if (!read) {
            sqlite3_close(db);
            return out;
        }
    }
    if (tables.contains("defaults") || tables.contains("elements"))
        readSessions(db, tables.contains("elements"), tables.contains("element_parts"), &out);
    sqlite3_close(db);
    return out;
}

// The cases go from worst to best: unreadable file, no rows, no readable session, and then the
// count with the newest title. Three readable sessions and one unreadable give "3 个会话", the newest
// one's title and time, and "另有 1 个会话无法读取".
QString contentsText(const StoreContents& contents)
{
    if (!contents.problem.isEmpty())
        return QStringLiteral("无法读取：%1").arg(contents.problem);
    if (contents.values == 0)
        return QStringLiteral("没有任何数据");
    QString unreadable;
    if (contents.sessionListUnreadable)
        unreadable = QStringLiteral("会话列表无法读取");
    else if (contents.unreadableSessions > 0)
        unreadable = QStringLiteral("%1 个会话无法读取").arg(contents.unreadableSessions);
    if (contents.sessions == 0)
        return unreadable.isEmpty() ? QStringLiteral("没有会话，只有设置等其他数据")
                                    : QStringLiteral("没有能读取的会话（%1）").arg(unreadable);
    QString title = contents.newestTitle.simplified();
    // A title of 45 characters shows its first 30 and an ellipsis; line breaks were already turned
    // into spaces.
    if (title.size() > 30)
        title = title.left(30) + QStringLiteral("…");
    QString newest = title.isEmpty() ? QStringLiteral("最新的会话没有标题") : QStringLiteral("最新的是「%1」").arg(title);
    if (contents.newestAt.isValid())
        newest += QStringLiteral("（%1）").arg(QLocale::system().toString(contents.newestAt.toLocalTime(), QLocale::ShortFormat));
    if (!unreadable.isEmpty())
        newest += QStringLiteral("；另有 %1").arg(unreadable);
    // The number goes in first and the text with the title last, so a title that itself contains
    // "%1" is not taken for a placeholder.
    return QStringLiteral("%1 个会话，%2").arg(contents.sessions).arg(newest);
}

// One readable session is enough for false, however many others are unreadable; so is a file that
// holds only settings.
bool sessionsUnreadable(const StoreContents& contents)
{
    return contents.problem.isEmpty() && contents.sessions == 0
        && (contents.unreadableSessions > 0 || contents.sessionListUnreadable);
}

std::optional<QString> findSavedBeside(const QString& store)
{
    const QFileInfo info(store);
    const QString prefix = info.fileName() + QStringLiteral(".saved-beside-");
    // QDir::Time sorts by modification time with the newest first, so the first file that passes
    // the checks below is the one saved last.
    const QFileInfoList found = QDir(info.absolutePath())
                                    .entryInfoList({prefix + QLatin1Char('*')}, QDir::Files, QDir::Time);
    for (const QFileInfo& file : found) {
        const QString name = file.fileName();
        // Its log files go with it; they are not offered by themselves, nor one kept under another
        // name (declined, empty, unreadable).
        static const QRegularExpression offered(QStringLiteral("^\\d{8}-\\d{6}(-\\d+)?$"));
        // After the prefix, eight digits, a dash and six digits pass, also with "-2" or the like
        // behind them. Endings such as "-wal", ".declined", ".empty" and ".unreadable" do not,
        // which is how renaming a file stops the question.
        if (!offered.match(name.mid(prefix.size())).hasMatch())
            continue;
        if (heldByAnother(file.absoluteFilePath())) {
            logLine(kTag + QStringLiteral("另存的数据 %1 正被另一个 TEGU 写入：这次不提供换用").arg(file.absoluteFilePath()));
            continue;
        }
        return file.absoluteFilePath();
    }
    return std::nullopt;
}

// Works in two moves, the store to a ".replaced-" name and then `beside` to the store's name.
// Neither file may be open in this process meanwhile, as SQLite does not allow for a database
// being renamed under an open connection.
bool takeSavedBeside(const QString& store, const QString& beside, QString* kept, QString* error)
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString keptAs = freeName(store + QStringLiteral(".replaced-") + stamp);
    if (QFileInfo::exists(store) && !moveWithCompanions(store, keptAs, error))
        return false;
    // The store's own log files must not be applied to the file taken: they went with it.
    if (!moveWithCompanions(beside, store, error)) {
        // Brings the store back, or does nothing if there was none. No error is asked for here, so
        // `error` keeps the reason the second move failed.
        moveWithCompanions(keptAs, store, nullptr);
        return false;
    }
    // Empty tells the caller that there was no store before, and so nothing to name or to put
    // back.
    if (kept)
        *kept = QFileInfo::exists(keptAs) ? keptAs : QString();
    return true;
}

bool declineSavedBeside(const QString& beside, QString* declinedAs, QString* error)
{
    // The log suffixes are added behind the new name ("x.declined-wal"), so SQLite can still open
    // the declined file together with its logs.
    const QString target = freeName(beside + QStringLiteral(".declined"));
    if (!moveWithCompanions(beside, target, error))
        return false;
    if (declinedAs)
        *declinedAs = target;
    return true;
}

namespace {

void showNotice(QMessageBox::Icon icon, const QString& text, const QString& details)
{
    QMessageBox box;
    box.setIcon(icon);
    box.setWindowTitle(QStringLiteral("TEGU"));
    box.setText(text);
    box.setInformativeText(details);
    box.setDefaultButton(box.addButton(QStringLiteral("好"), QMessageBox::AcceptRole));
    box.exec();
}

// Whether the store's folder is still this process's: its lock taken again when the folder was
// deleted and made again meanwhile. Nothing there is renamed otherwise.
bool folderStillOurs(const QString& store, QString* why)
{
    return SingleInstance::claimAgain(QFileInfo(store).absolutePath(), why);
}

// Another process took the folder while the offer was shown: nothing is changed there, and this
// start does not open it.
void sayFolderTaken(const QString& store, const QString& beside, const QString& why)
{
    logLine(kTag + QStringLiteral("❌ %1：另存的数据 %2 没有换用，也没有改名；这次启动结束").arg(why, beside));
    showNotice(QMessageBox::Warning, QStringLiteral("%1，所以没有换用，也没有改动任何文件。").arg(why),
               QStringLiteral("那里的数据 %1 和另存的数据 %2（如果还在）都原样保留。\n"
                              "这个 TEGU 不打开这些数据，以免两个 TEGU 同时写入，现在结束；请使用已在运行的那个 TEGU 窗口。")
                   .arg(store, beside));
}

// A file beside the store that cannot be read, holds nothing, holds only sessions that cannot be
// read, or is gone: kept under a name not offered again, and named. `chosen`: found so when the
// user chose to take it.
void sayNotOffered(const QString& store, const QString& beside, const StoreContents& theirs, bool chosen)
{
    // Looked at again now, and tested first below: a deleted file also has a problem text, but
    // there is nothing left to rename.
    const bool gone = !QFileInfo(beside).isFile();
    const bool empty = theirs.problem.isEmpty() && theirs.values == 0;
    QString why;
    if (gone)
        why = QStringLiteral("已不在（被删除或移走了）");
    else if (empty)
        why = QStringLiteral("是空的（没有会话、模型或设置）");
    else if (sessionsUnreadable(theirs))
        why = QStringLiteral("的会话都无法读取（%1）").arg(contentsText(theirs));
    else
        why = QStringLiteral("无法读取（%1）").arg(theirs.problem);
    QString keptAs;
    QString error;
    bool moved = false;
    if (!gone) {
        // Only the ending differs between the two cases; sessions that cannot be read also get
        // ".unreadable". If the rename fails, the file keeps its name and the next start comes
        // upon it again.
        keptAs = freeName(beside + (empty ? QStringLiteral(".empty") : QStringLiteral(".unreadable")));
        moved = moveWithCompanions(beside, keptAs, &error);
    }
    logLine(kTag + QStringLiteral("⚠️ 另存的数据 %1 %2：%3，%4")
                .arg(beside, why, chosen ? QStringLiteral("没有换用") : QStringLiteral("不提供换用"),
                     gone ? QStringLiteral("现在的数据照常打开") : moved ? QStringLiteral("已保留为 ") + keptAs : error));
    const QString text = chosen ? QStringLiteral("选择换用时发现另存的数据%1，所以没有换用：\n%2").arg(why, beside)
                                : QStringLiteral("数据文件夹里有一份另存的数据，但它%1，所以不提供换用：\n%2").arg(why, beside);
    QString details;
    if (gone)
        details = QStringLiteral("现在的数据照常打开，没有改动：\n%1").arg(store);
    else if (moved)
        details = QStringLiteral("它已原样保留为：\n%1\n以后不再询问。现在的数据照常打开，没有改动：\n%2").arg(keptAs, store);
    else
        details = QStringLiteral("它原样留在原处（%1），下次启动时会再次说明。现在的数据照常打开，没有改动：\n%2").arg(error, store);
    showNotice(QMessageBox::Warning, text, details);
}

// Whether a file can be offered, and taken: it can be read, holds something, and not only
// sessions that cannot be read.
bool offerable(const StoreContents& contents)
{
    return contents.problem.isEmpty() && contents.values > 0 && !sessionsUnreadable(contents);
}

// Opens `store` as the application will, never making a file there: false when the store cannot
// read it, which it then set aside (where `aside` says; empty when it could not open it at all and
// left it in place).
bool storeOpens(const QString& store, QString* aside)
{
    // The probe is gone when the function returns, so its hold on the file ends before putBack
    // renames it or the start goes on.
    UserDefaults probe(store, {}, UserDefaults::Missing::fail);
    *aside = probe.setAsideAtOpen();
    return probe.isPersistent() && aside->isEmpty();
}

// The file taken could not be opened: it goes aside, and the store it replaced comes back.
void putBack(const QString& store, const QString& beside, const QString& kept, QString aside)
{
    QString error;
    bool ok = true;
    // When the probe has already set the file aside, `aside` names it and the store's place is
    // free. Otherwise the file still stands there and has to be moved first.
    if (aside.isEmpty() && QFileInfo::exists(store)) {
        aside = freeName(beside + QStringLiteral(".unreadable"));
        ok = moveWithCompanions(store, aside, &error);
    }
    // If the first move failed, the second must not run: its rename would replace the file still
    // in the store's place. An empty `kept` means there was no earlier store to bring back.
    ok = ok && (kept.isEmpty() || moveWithCompanions(kept, store, &error));
    // May come out empty, since this reading can succeed where the store's own opening failed; the
    // texts below then leave out the reason.
    const QString why = aside.isEmpty() ? QStringLiteral("文件不存在") : readStoreContents(aside).problem;
    if (!ok) {
        logLine(kTag + QStringLiteral("❌ 换用的数据无法打开，原来的数据也无法放回：%1").arg(error));
        showNotice(QMessageBox::Critical, QStringLiteral("换用的数据打开时无法读取，原来的数据也无法放回 %1。").arg(store),
                   QStringLiteral("%1\n\n原来的数据在：\n%2\n换用的文件保留为：\n%3\n请退出 TEGU，把原来的数据改名为 %4 后再启动。")
                       .arg(error, kept, aside, store));
        return;
    }
    logLine(kTag + QStringLiteral("⚠️ 换用的数据无法打开%1：已把原来的数据放回 %2，换用的文件保留为 %3")
                .arg(why.isEmpty() ? QString() : QStringLiteral("（%1）").arg(why), store, aside));
    showNotice(QMessageBox::Warning, QStringLiteral("换用的数据打开时无法读取%1，没有换用。")
                                         .arg(why.isEmpty() ? QString() : QStringLiteral("（%1）").arg(why)),
               aside.isEmpty() ? QStringLiteral("原来的数据已放回原处，照常打开：\n%1").arg(store)
                               : QStringLiteral("原来的数据已放回原处，照常打开：\n%1\n换用的文件原样保留为：\n%2\n以后不再询问。")
                                     .arg(store, aside));
}

} // namespace

// False comes only from the two checks that the folder is still this process's. Every other
// outcome, failures included, returns true, because the start can still go on with what is at
// `store`.
bool offerSavedBeside(const QString& store, const QString& beside)
{
    QString taken;
    const StoreContents theirs = readStoreContents(beside);
    if (!offerable(theirs)) {
        // Checked here too, although no question was asked, because sayNotOffered renames the
        // file.
        if (!folderStillOurs(store, &taken)) {
            sayFolderTaken(store, beside, taken);
            return false;
        }
        sayNotOffered(store, beside, theirs, false);
        return true;
    }
    const QString ours = QFileInfo::exists(store) ? contentsText(readStoreContents(store)) : QStringLiteral("还没有数据文件");
    const QString when = QLocale::system().toString(QFileInfo(beside).lastModified(), QLocale::ShortFormat);
    QMessageBox box;
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(QStringLiteral("TEGU"));
    box.setText(QStringLiteral("数据文件夹里有一份另存的数据：\n%1\n（最后保存于 %2）\n它有：%3\n\n现在的数据 %4\n它有：%5")
                    .arg(beside, when, contentsText(theirs), store, ours));
    box.setInformativeText(QStringLiteral(
        "之前有一个 TEGU 窗口在数据文件夹被删除、又被另一个 TEGU 占用后，把它的数据另存在了这里。\n\n"
        "换用这份数据吗？换用后，现在的数据会原样保留为旁边的另一个文件，不会被删除。"
        "不换用的话，这份数据原样保留为 %1.declined，以后不再询问。").arg(beside));
    QPushButton* take = box.addButton(QStringLiteral("换用这份数据"), QMessageBox::AcceptRole);
    // As the only button with the reject role it also answers Escape and closing the window, so
    // both count as declining and the file is renamed.
    box.addButton(QStringLiteral("不换用"), QMessageBox::RejectRole);
    box.setDefaultButton(take);
    // Logged before exec(), which blocks until the user answers, so the log shows what a waiting
    // start is waiting for.
    logLine(kTag + QStringLiteral("⚠️ 发现另存的数据 %1（%2）：已显示窗口，询问是否换用").arg(beside, contentsText(theirs)));
    box.exec();
    const bool taking = box.clickedButton() == take;
    // Looked at again: it may have been deleted, or written over, while the window showed.
    const StoreContents now = taking ? readStoreContents(beside) : StoreContents();
    // The folder may have been deleted and taken by another start meanwhile.
    if (!folderStillOurs(store, &taken)) {
        sayFolderTaken(store, beside, taken);
        return false;
    }
    QString error;
    if (taking) {
        // The first reading no longer counts: a file deleted or emptied while the window showed
        // must not take the place of a working store.
        if (!offerable(now)) {
            sayNotOffered(store, beside, now, true);
            return true;
        }
        QString kept;
        if (!takeSavedBeside(store, beside, &kept, &error)) {
            logLine(kTag + QStringLiteral("❌ 无法换用另存的数据：%1；这次照常打开现在的数据").arg(error));
            showNotice(QMessageBox::Warning, QStringLiteral("无法换用另存的数据：%1").arg(error),
                       QStringLiteral("这次照常打开现在的数据：\n%1\n另存的数据原样留在：\n%2\n排除原因后（例如文件被标记为不可更改时用 "
                                      "chattr -i 去掉标记），下次启动时会再次询问。")
                           .arg(store, beside));
            return true;
        }
        QString aside;
        // Tried while `kept` is still known, so a file that passed the read-only check but does
        // not open as a store can be swapped back.
        if (!storeOpens(store, &aside)) {
            putBack(store, beside, kept, aside);
            return true;
        }
        logLine(kTag + QStringLiteral("✓ 已换用另存的数据 %1；之前的数据保留为 %2").arg(beside, kept));
        if (!kept.isEmpty())
            showNotice(QMessageBox::Information, QStringLiteral("已换用另存的数据。"),
                       QStringLiteral("原来的数据没有删除，原样保留为：\n%1").arg(kept));
        return true;
    }
    QString declined;
    // A failed rename does no harm to the start: the file keeps the name findSavedBeside looks
    // for, and the question returns next time.
    if (declineSavedBeside(beside, &declined, &error)) {
        logLine(kTag + QStringLiteral("另存的数据没有换用，原样保留为 %1").arg(declined));
        return true;
    }
    logLine(kTag + QStringLiteral("❌ %1").arg(error));
    showNotice(QMessageBox::Warning, QStringLiteral("无法把另存的数据改名：%1").arg(error),
               QStringLiteral("它原样留在：\n%1\n下次启动时会再次询问。").arg(beside));
    return true;
}

// Only informs and renames nothing; it blocks until the window is closed. `theirs` is the store
// left untouched in the folder, `ours` the file this window's data went to.
void sayWhereSavedBeside(const QString& theirs, const QString& ours)
{
    QMessageBox box;
    box.setIcon(QMessageBox::Information);
    box.setWindowTitle(QStringLiteral("TEGU"));
    box.setText(QStringLiteral("这个窗口的数据另存在：\n%1").arg(ours));
    box.setInformativeText(QStringLiteral("数据文件夹被删除后，另一个 TEGU 在那里保存了数据 %1，它没有被覆盖。"
                                          "这个窗口的会话、模型和设置都在上面这个文件里；下次启动 TEGU 时会询问是否换用它。")
                               .arg(theirs));
    box.setDefaultButton(box.addButton(QStringLiteral("好"), QMessageBox::AcceptRole));
    logLine(kTag + QStringLiteral("⚠️ 退出：这个窗口的数据另存在 %1，已显示窗口说明").arg(ours));
    box.exec();
}

} // namespace tegu
