#pragma once
// The integrity of a downloaded artefact: its SHA-256 as the feed names it, and an Ed25519
// signature (the multi-part, pre-hashed form, so the file is read in pieces) by the key
// built into the application. Nothing is unpacked or run before both hold.

#include <QByteArray>
#include <QString>

namespace tegu::update {

// Empty when the file at path matches; otherwise what did not ("SHA-256 不符" ...).
// Reads the file in pieces; callable from any thread.
QString verifyArtefact(const QString& path, const QString& sha256Hex, const QString& signatureBase64,
                       const QByteArray& publicKey);

} // namespace tegu::update
