/*
 * Checks a file against an expected hash and signature, returning at the first failure. The key,
 * hash and signature are checked for length before the file is opened; digest and signature are
 * then computed over one mapping of it.
 */
#include "updater/artefact_check.h"

#include <QFile>
#include <sodium.h>

namespace tegu::update {

QString verifyArtefact(const QString& path, const QString& sha256Hex, const QString& signatureBase64,
                       const QByteArray& publicKey)
{
    // sodium_init returns 1 when already initialised, so only a negative result is a failure.
    if (sodium_init() < 0)
        return QStringLiteral("无法初始化校验库");
    if (publicKey.size() != crypto_sign_PUBLICKEYBYTES)
        return QStringLiteral("应用未内置更新签名公钥");
    const QByteArray expectedHash = QByteArray::fromHex(sha256Hex.toLatin1());
    // fromHex skips invalid characters, so both lengths matter: 62 hex digits plus two other
    // characters pass the first test but decode to 31 bytes.
    if (sha256Hex.size() != 2 * crypto_hash_sha256_BYTES || expectedHash.size() != crypto_hash_sha256_BYTES)
        return QStringLiteral("更新信息缺少有效的 SHA-256");
    const auto decoded = QByteArray::fromBase64Encoding(signatureBase64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    const QByteArray signature = decoded ? decoded.decoded : QByteArray();
    if (signature.size() != crypto_sign_BYTES)
        return QStringLiteral("更新信息缺少有效的签名");

    // Plain Ed25519 needs the whole message at once; the file is mapped rather than copied.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("无法读取更新包: ") + file.errorString();
    const qint64 size = file.size();
    static const unsigned char empty = 0;
    // An empty range cannot be mapped, so an empty file gets a valid pointer with length 0 and
    // null means only a failed mapping.
    const unsigned char* bytes = size > 0 ? file.map(0, size) : &empty;
    if (!bytes)
        return QStringLiteral("无法读取更新包: ") + file.errorString();

    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, bytes, quint64(size));
    if (sodium_memcmp(digest, expectedHash.constData(), sizeof digest) != 0)
        return QStringLiteral("SHA-256 不符");
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.constData()), bytes, quint64(size),
                                    reinterpret_cast<const unsigned char*>(publicKey.constData()))
        != 0)
        return QStringLiteral("签名无效");
    return {};
}

} // namespace tegu::update
