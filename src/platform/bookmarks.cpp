/*
 * Turns a folder path into bytes that can be stored, and back. Making a bookmark looks at the file
 * system, while resolving checks only the bytes, so a resolved path may name a folder that is
 * gone; that shows when access is started.
 */
#include "platform/bookmarks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <cerrno>
#include <unistd.h>

namespace tegu::bookmarks {

namespace {

const QString kDomain = QStringLiteral("tegu.bookmarks");

enum Code {
    noSuchFolder = 1,
    notABookmark = 2,
};

// Works on the text alone: "/a/./b/" becomes "/a/b", and symbolic links stay as they are.
QString canonicalForm(const QString& absolutePath)
{
    return QDir::cleanPath(absolutePath);
}

} // namespace

Result<QByteArray, ErrorInfo> create(const QString& path)
{
    if (path.isEmpty())
        return makeErr(ErrorInfo{kDomain, noSuchFolder, QStringLiteral("No folder path was given.")});
    const QFileInfo info(path);
    if (!info.isDir())
        return makeErr(ErrorInfo{kDomain, noSuchFolder, QStringLiteral("The folder \"%1\" does not exist.").arg(path)});
    return canonicalForm(info.absoluteFilePath()).toUtf8();
}

Result<Resolved, ErrorInfo> resolve(const QByteArray& data)
{
    const auto malformed = [] {
        return makeErr(ErrorInfo{kDomain, notABookmark, QStringLiteral("The bookmark data is not valid.")});
    };
    if (data.isEmpty() || data.contains('\0'))
        return malformed();
    // Stateless makes a character cut off at the end of the data an error instead of input waiting
    // for more bytes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString path = decoder.decode(data);
    if (decoder.hasError() || !path.startsWith(QLatin1Char('/')))
        return malformed();
    // The path goes back as stored, so "/a/b/" keeps its slash and is marked stale.
    return Resolved{path, canonicalForm(path) != path};
}

bool startAccessing(const QString& path)
{
    if (path.isEmpty() || !QFileInfo(path).isDir())
        return false;
    return ::access(QFile::encodeName(path).constData(), R_OK | X_OK) == 0;
}

void stopAccessing(const QString& path)
{
    Q_UNUSED(path);
}

} // namespace tegu::bookmarks
