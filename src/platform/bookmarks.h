#pragma once
// Folder bookmarks that keep access to a folder across launches. Linux has no sandbox
// grants to keep: a bookmark is the folder's absolute path as UTF-8 bytes, resolving it
// gives that path back, and access means the folder exists and can be listed.
// Pure functions of the file system, callable from any thread.

#include "platform/result.h"

#include <QByteArray>
#include <QString>

namespace tegu::bookmarks {

// A bookmark of the folder at path (a relative path is taken from the current folder).
// Fails when the path is empty or names no folder.
Result<QByteArray, ErrorInfo> create(const QString& path);

struct Resolved {
    QString path;
    // The bytes are not in the form create() gives today (say "/a/b/" or "/a/./b"): the
    // folder is still found, but the bookmark should be made again.
    bool stale = false;
};
// The folder path of a bookmark. Fails for bytes that are not an absolute UTF-8 path.
Result<Resolved, ErrorInfo> resolve(const QByteArray& data);

// Starts access to the folder: true when it exists and can be listed (read and search
// rights). Every true answer is matched by one stopAccessing().
bool startAccessing(const QString& path);
// Ends an access that startAccessing() granted. Nothing to release on Linux.
void stopAccessing(const QString& path);

} // namespace tegu::bookmarks
