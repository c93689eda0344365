#include "updater/artefact_check.h"

#include <QFile>
#include <sodium.h>

namespace tegu::update {

QString verifyArtefact(const QString& path, const QString& sha256Hex, const QString& signatureBase64,
                       const QByteArray& publicKey)
{
    if (sodium_init() < 0)
        return QStringLiteral("无法初始化校验库");
    if (publicKey.size() != crypto_sign_PUBLICKEYBYTES)
        return QStringLiteral("应用未内置更新签名公钥");
    const QByteArray expectedHash = QByteArray::fromHex(sha256Hex.toLatin1());
    if (sha256Hex.size() != 2 * crypto_hash_sha256_BYTES || expectedHash.size() != crypto_hash_sha256_BYTES)
        return QStringLiteral("更新信息缺少有效的 SHA-256");
    const auto decoded = QByteArray::fromBase64Encoding(signatureBase64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    const QByteArray signature = decoded ? decoded.decoded : QByteArray();
    if (signature.size() != crypto_sign_BYTES)
        return QStringLiteral("更新信息缺少有效的签名");

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("无法读取更新包: ") + file.errorString();
    crypto_hash_sha256_state hash;
    crypto_hash_sha256_init(&hash);
    crypto_sign_state sign;
    crypto_sign_init(&sign);
    QByteArray buffer(256 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(buffer.data(), buffer.size());
        if (n < 0)
            return QStringLiteral("无法读取更新包: ") + file.errorString();
        if (n == 0)
            break;
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.constData());
        crypto_hash_sha256_update(&hash, bytes, quint64(n));
        crypto_sign_update(&sign, bytes, quint64(n));
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&hash, digest);
    if (sodium_memcmp(digest, expectedHash.constData(), sizeof digest) != 0)
        return QStringLiteral("SHA-256 不符");
    if (crypto_sign_final_verify(&sign, reinterpret_cast<const unsigned char*>(signature.constData()),
                                 reinterpret_cast<const unsigned char*>(publicKey.constData()))
        != 0)
        return QStringLiteral("签名无效");
    return {};
}

} // namespace tegu::update
