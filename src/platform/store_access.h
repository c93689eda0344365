#pragma once
// Whether this user can write the store before it is opened: a store that cannot be written
// must not be used as if saves landed. Looks at the folders on the way, the store file and
// its log and index companions, and the room left on their disk, and says which of them stops
// the writes, why, and what mends it: the permissions, the owner, a read-only mount, an
// immutable mark, a link to nowhere, a file where a folder must be, a full disk.

#include <QString>
#include <optional>

namespace tegu {

struct StoreAccessProblem {
    QString path;  // the file or folder that stops the writes
    QString cause; // why, in the user's words
    QString mend;  // what the user does about it (the owner, the permissions)
};

// The first thing that keeps this process from writing the store at `storeFile`; none when
// the folder and the files there may be written (or made).
std::optional<StoreAccessProblem> storeAccessProblem(const QString& storeFile);

// A folder on a disk with (almost) no room left, or no file to be made any more: the store
// there could not take a start's first changes.
std::optional<StoreAccessProblem> storeRoomProblem(const QString& folder);

} // namespace tegu
