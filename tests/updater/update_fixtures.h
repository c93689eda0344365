/*
 * Builds release data in memory, so a test can get from a version string to a servable download
 * without ready-made files. installTree() lists entries, tarGz() packs them, and the packed bytes
 * can go through sha256Hex() and SigningKey::sign() into the texts that feedObject() takes. Digest
 * and signature have to be made from the finished archive bytes, because changing those bytes
 * afterwards invalidates both. The helpers share no state; a key pair lives in its own SigningKey
 * object.
 */
#pragma once
// What the updater tests sign, pack and serve: a signing key pair, artefacts signed with it,
// .tar.gz archives written entry by entry (hostile ones included), and feeds.

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

namespace tegu::test {

// Each object makes a fresh random pair, so a signature from one SigningKey does not verify under
// another's public key.
struct SigningKey {
    QByteArray publicKey;
    QByteArray secretKey;
    SigningKey()
    {
        // sodium_init() returns 1 when the library is already initialised, so a second SigningKey
        // in the same process passes; a negative value is the failure.
        if (sodium_init() < 0)
            qFatal("libsodium");
        // libsodium writes both keys through raw pointers, so the arrays need their full size
        // first.
        publicKey.resize(crypto_sign_PUBLICKEYBYTES);
        secretKey.resize(crypto_sign_SECRETKEYBYTES);
        crypto_sign_keypair(reinterpret_cast<unsigned char*>(publicKey.data()),
                            reinterpret_cast<unsigned char*>(secretKey.data()));
    }
    // The base64 detached Ed25519 signature of bytes.
    QString sign(const QByteArray& bytes) const
    {
        // An Ed25519 signature has a fixed 64 bytes, hence no length is asked for below; in base64
        // it becomes 88 characters.
        QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
        crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(bytes.constData()), quint64(bytes.size()),
                             reinterpret_cast<const unsigned char*>(secretKey.constData()));
        return QString::fromLatin1(signature.toBase64());
    }
};

inline QString sha256Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// True when the file opened and took as many bytes as were given; earlier content is dropped, and
// a missing parent folder makes it false.
inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// An unreadable file and an empty one both give an empty array.
inline QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct ArchiveEntry {
    enum Kind { file, folder, symlink, hardlink };
    QString path;
    Kind kind = file;
    QByteArray content; // file: its bytes; links: the target
    int mode = 0644;
};

// A .tar.gz of the entries, written as given (no path is cleaned).
inline QByteArray tarGz(const QList<ArchiveEntry>& entries)
{
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    // libarchive writes straight into this 8 MiB block and keeps its address, so the array must
    // not be resized or copied over until the archive is closed.
    QByteArray buffer(8 << 20, '\0');
    size_t used = 0;
    archive_write_open_memory(a, buffer.data(), size_t(buffer.size()), &used);
    for (const ArchiveEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        const QByteArray path = e.path.toUtf8();
        archive_entry_set_pathname(entry, path.constData());
        archive_entry_set_perm(entry, e.mode);
        switch (e.kind) {
        case ArchiveEntry::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            // The tar header carries the size and precedes the data, so it has to be known before
            // archive_write_header().
            archive_entry_set_size(entry, e.content.size());
            break;
        case ArchiveEntry::folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case ArchiveEntry::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.content.constData());
            break;
        case ArchiveEntry::hardlink:
            // A hard link is a regular entry with a link target; it gets neither a size nor data
            // here.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.content.constData());
            break;
        }
        archive_write_header(a, entry);
        if (e.kind == ArchiveEntry::file)
            archive_write_data(a, e.content.constData(), size_t(e.content.size()));
        archive_entry_free(entry);
    }
    // Closing writes the end of the tar and gzip streams, so used is final after this and the cut
    // to length has to follow.
    archive_write_close(a);
    archive_write_free(a);
    buffer.truncate(qsizetype(used));
    return buffer;
}

// An install tree TEGU/ whose program prints its version: what the new release ships.
inline QList<ArchiveEntry> installTree(const QByteArray& version)
{
    // Folders come before what they hold. The symlink's target is relative to TEGU/lib, so the
    // tree works wherever it is unpacked.
    return {
        {QStringLiteral("TEGU"), ArchiveEntry::folder, {}, 0755},
        {QStringLiteral("TEGU/bin"), ArchiveEntry::folder, {}, 0755},
        {QStringLiteral("TEGU/bin/tegu"), ArchiveEntry::file, "#!/bin/sh\necho " + version + "\n", 0755},
        {QStringLiteral("TEGU/lib"), ArchiveEntry::folder, {}, 0755},
        {QStringLiteral("TEGU/lib/libtegu.so.1"), ArchiveEntry::file, "library " + version, 0644},
        {QStringLiteral("TEGU/lib/libtegu.so"), ArchiveEntry::symlink, "libtegu.so.1", 0777},
    };
}

// A feed naming version, with both downloads pointing at url and carrying sha256/signature
// when given.
inline QJsonObject feedObject(const QString& version, const QString& url, const QString& sha256 = {},
                              const QString& signature = {}, const QString& notes = QStringLiteral("修复问题"))
{
    QJsonObject download{{QStringLiteral("url"), url}, {QStringLiteral("filename"), QStringLiteral("TEGU.tar.gz")}};
    // An empty argument leaves the key out altogether, which gives a feed without a digest or
    // signature rather than one with blank values.
    if (!sha256.isEmpty())
        download.insert(QStringLiteral("sha256"), sha256);
    if (!signature.isEmpty())
        download.insert(QStringLiteral("signature"), signature);
    return {{QStringLiteral("version"), version},
            {QStringLiteral("releaseDate"), QStringLiteral("2026-12-01")},
            {QStringLiteral("downloads"), QJsonObject{{QStringLiteral("arm64"), download}, {QStringLiteral("x64"), download}}},
            {QStringLiteral("releaseNotes"), notes}};
}

} // namespace tegu::test
