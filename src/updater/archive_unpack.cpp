#include "updater/archive_unpack.h"

#include "updater/install_locator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStringList>

#include <archive.h>
#include <archive_entry.h>
#include <memory>

namespace tegu::update {

namespace {

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

// The entry's parts with "." dropped; none when the path is absolute or climbs with "..".
std::optional<QStringList> safeParts(const QString& path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')))
        return std::nullopt;
    QStringList parts;
    for (const QString& part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".."))
            return std::nullopt;
        if (part != QLatin1String("."))
            parts.append(part);
    }
    if (parts.isEmpty())
        return std::nullopt;
    return parts;
}

// The links unpacked so far: where each sits (its parts joined by "/") and its target.
using Links = QHash<QString, QString>;
// Links followed in one resolution before it is given up, as the kernel does.
constexpr int kMaxLinkHops = 40;

// Where target, read from the folder at `at`, leads: each part that names a link already
// unpacked is followed, as the file system will. None when it climbs above the unpack root
// or follows too many links.
std::optional<QStringList> resolveLink(QStringList at, const QString& target, const Links& links, int* hops)
{
    if (target.isEmpty() || target.startsWith(QLatin1Char('/')))
        return std::nullopt;
    for (const QString& part : target.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            if (at.isEmpty())
                return std::nullopt;
            at.removeLast();
            continue;
        }
        at.append(part);
        const auto link = links.constFind(at.join(QLatin1Char('/')));
        if (link == links.cend())
            continue;
        if (++*hops > kMaxLinkHops)
            return std::nullopt;
        auto followed = resolveLink(at.mid(0, at.size() - 1), *link, links, hops);
        if (!followed)
            return std::nullopt;
        at = std::move(*followed);
    }
    return at;
}

// A symbolic link at entryParts pointing to target leads into the install folder (TEGU/ or
// below it), read through the links unpacked so far.
bool linkStaysInside(const QStringList& entryParts, const QString& target, const Links& links)
{
    int hops = 0;
    const auto resolved = resolveLink(entryParts.mid(0, entryParts.size() - 1), target, links, &hops);
    return resolved && !resolved->isEmpty() && resolved->first() == QLatin1String(kInstallFolderName);
}

QString archiveError(archive* a)
{
    const char* text = archive_error_string(a);
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("未知错误");
}

} // namespace

QString unpackArchive(const QString& archivePath, const QString& destination)
{
    std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    if (archive_read_open_filename(in.get(), QFile::encodeName(archivePath).constData(), 64 * 1024) != ARCHIVE_OK)
        return archiveError(in.get());

    std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM
                                                  | ARCHIVE_EXTRACT_SECURE_NODOTDOT
                                                  | ARCHIVE_EXTRACT_SECURE_SYMLINKS
                                                  | ARCHIVE_EXTRACT_NO_OVERWRITE);
    // Entries are written below the folder's real path: no link on the way there, so a link
    // met while writing can only be one the archive made.
    const QString root = QFileInfo(destination).canonicalFilePath();
    if (root.isEmpty())
        return QStringLiteral("目标文件夹不存在");
    qint64 total = 0;
    int entries = 0;
    Links links;
    QStringList linkOrder; // the links in the order unpacked
    archive_entry* entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK)
            return archiveError(in.get());
        if (++entries > kMaxEntries)
            return QStringLiteral("条目过多");
        const QString name = QString::fromUtf8(archive_entry_pathname(entry));
        const auto parts = safeParts(name);
        if (!parts)
            return QStringLiteral("不安全的条目: ") + name;
        if (archive_entry_hardlink(entry))
            return QStringLiteral("不安全的条目: ") + name;
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            const QString target = QString::fromUtf8(archive_entry_symlink(entry));
            if (!linkStaysInside(*parts, target, links))
                return QStringLiteral("不安全的条目: ") + name + QStringLiteral(" -> ") + target;
            links.insert(parts->join(QLatin1Char('/')), target);
            linkOrder.append(parts->join(QLatin1Char('/')));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return QStringLiteral("不支持的条目: ") + name;
        }
        total += archive_entry_size(entry);
        if (total > kMaxUnpackedBytes)
            return QStringLiteral("解压后的内容过大");
        // No set-id bits and nothing writable by others, whatever the archive says.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        const QByteArray full = QFile::encodeName(root + QLatin1Char('/') + parts->join(QLatin1Char('/')));
        archive_entry_set_pathname(entry, full.constData());
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
            return archiveError(out.get());
        if (type == AE_IFREG && archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int rb = archive_read_data_block(in.get(), &block, &size, &offset);
                if (rb == ARCHIVE_EOF)
                    break;
                if (rb != ARCHIVE_OK)
                    return archiveError(in.get());
                if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
                    return archiveError(out.get());
            }
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            return archiveError(out.get());
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        return archiveError(out.get());
    // A later link can change where an earlier one leads (one through the other): each is
    // read again through all of them.
    for (const QString& link : std::as_const(linkOrder))
        if (!linkStaysInside(link.split(QLatin1Char('/')), links.value(link), links))
            return QStringLiteral("不安全的条目: ") + link + QStringLiteral(" -> ") + links.value(link);
    return {};
}

} // namespace tegu::update
