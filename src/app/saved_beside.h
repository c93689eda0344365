#pragma once
// A store that a window of TEGU saved beside the data folder's own (the folder was deleted
// while it ran and another start took it): the next start names it and offers to take it,
// before the store is opened. Taken, it is put in place of the store, which is kept beside in
// turn; declined, it is kept under another name and not offered again.

#include <QDateTime>
#include <QString>
#include <optional>

namespace tegu {

// What a store file holds, read beside the store without changing the file: whether it can be
// read, and its sessions.
struct StoreContents {
    QString problem;    // why it cannot be read; empty when it can
    qint64 values = 0;  // its stored values of any kind: none for an empty file or its tables alone
    qint64 sessions = 0;           // those that load
    qint64 unreadableSessions = 0; // those the load would leave out
    bool sessionListUnreadable = false; // the list stored whole cannot be read: none loads
    QString newestTitle; // of the session made last
    QDateTime newestAt;  // when it was made; invalid when no session says
};
StoreContents readStoreContents(const QString& path);
// What the window says a store holds ("3 个会话，最新的是「…」（…）").
QString contentsText(const StoreContents& contents);
// It holds sessions, and none of them can be read: not a store to take.
bool sessionsUnreadable(const StoreContents& contents);

// The newest "<store>.saved-beside-<time>" beside `store` that no running process writes to;
// nothing when there is none.
std::optional<QString> findSavedBeside(const QString& store);

// Puts `beside` (with its log files) in place of `store`, whose own files go to `*kept`
// ("<store>.replaced-<time>"). False, with the cause in `error`, when the files could not be
// moved; then nothing was.
bool takeSavedBeside(const QString& store, const QString& beside, QString* kept, QString* error);

// Keeps `beside` (with its log files) as "<beside>.declined", which is not offered again.
bool declineSavedBeside(const QString& beside, QString* declinedAs, QString* error);

// Names the file found beside the data folder's store in a window and, when it holds data that
// can be read, asks whether to take it, saying what each holds; needs the application object.
// One that cannot be read, or holds nothing, is not offered: named, and kept under another name.
// Does what the user chose, and says in a window where the store it leaves aside is, or why it
// could not; a file taken that the store then cannot open gives the store it replaced back. The
// file is read again when the user chooses, and nothing is renamed unless this process still
// holds the folder: false (said in a window) when another process took it meanwhile, and this
// start must not open the store.
bool offerSavedBeside(const QString& store, const QString& beside);

// At the quit of a window whose data went beside the store another process made (`theirs`):
// says where it is (`ours`), and that the next start offers it; needs the application object.
void sayWhereSavedBeside(const QString& theirs, const QString& ours);

} // namespace tegu
