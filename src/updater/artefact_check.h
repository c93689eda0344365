#pragma once
// The integrity of a downloaded artefact: its SHA-256 as the feed names it, and a detached
// Ed25519 signature over the file's bytes by the key built into the application. Nothing is
// unpacked or run before both hold.

#include <QByteArray>
#include <QString>

namespace tegu::update {

// Empty when the file at path matches; otherwise what did not ("SHA-256 不符" ...).
// Callable from any thread.
QString verifyArtefact(const QString& path, const QString& sha256Hex, const QString& signatureBase64,
                       const QByteArray& publicKey);

} // namespace tegu::update
