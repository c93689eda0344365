#pragma once
// A store that a window of TEGU saved beside the data folder's own (the folder was deleted
// while it ran and another start took it): the next start names it and offers to take it,
// before the store is opened. Taken, it is put in place of the store, which is kept beside in
// turn; declined, it is kept under another name and not offered again.

#include <QString>
#include <optional>

namespace tegu {

// The newest "<store>.saved-beside-<time>" beside `store` that no running process writes to;
// nothing when there is none.
std::optional<QString> findSavedBeside(const QString& store);

// Puts `beside` (with its log files) in place of `store`, whose own files go to `*kept`
// ("<store>.replaced-<time>"). False, with the cause in `error`, when the files could not be
// moved; then nothing was.
bool takeSavedBeside(const QString& store, const QString& beside, QString* kept, QString* error);

// Keeps `beside` (with its log files) as "<beside>.declined", which is not offered again.
bool declineSavedBeside(const QString& beside, QString* declinedAs, QString* error);

// Names the file found beside the data folder's store in a window and asks whether to take it;
// needs the application object. Does what the user chose, and says so in the log.
void offerSavedBeside(const QString& store, const QString& beside);

// At the quit of a window whose data went beside the store another process made (`theirs`):
// says where it is (`ours`), and that the next start offers it; needs the application object.
void sayWhereSavedBeside(const QString& theirs, const QString& ours);

} // namespace tegu
