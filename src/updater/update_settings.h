#pragma once
// What the build tells the updater: the feed's address, the key that signs the artefacts,
// the running version and processor, and which addresses it may fetch from.

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace tegu::update {

// The feed's address without the per-run query; empty when the build names none.
QString feedAddress();
// The Ed25519 public key (32 bytes) artefacts must be signed with; empty when none is built in.
QByteArray publicKey();
// The version of the running application, e.g. "0.1.0".
QString runningVersion();
// The maker's website and the page for reporting a problem; empty when the build names none.
QString websiteAddress();
QString feedbackAddress();
// "arm64" or "x64": the feed's download key for the processor this build runs on.
QString processorTag();

// Test aids: an empty value restores the build's own.
void setFeedAddress(const QString& address);
void setPublicKey(const QByteArray& key);
void setRunningVersion(const QString& version);

// Feeds and artefacts come over https only; a build with tests also takes plain http on a
// loopback address (the tests' own servers).
bool isAcceptedAddress(const QUrl& url);
// The rule itself, for both kinds of build.
bool isAcceptedAddress(const QUrl& url, bool loopbackHttp);

} // namespace tegu::update
