#pragma once
// The update feed update.json and the result of a check. Every key the feed names is
// required; each download also carries the artefact's SHA-256 and Ed25519 signature
// (extra keys, so older decoders still read the feed), without which it cannot install.

#include "platform/result.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>

namespace tegu {

struct UpdateDownloadInfo {
    QString url;
    QString filename;
    QString sha256;    // lower-case hex of the artefact; empty when the feed gives none
    QString signature; // base64 detached signature of the artefact; empty when none

    static Result<UpdateDownloadInfo, QString> fromJson(const QJsonValue& value);
};

struct UpdateJSON {
    QString version;
    QString releaseDate;
    UpdateDownloadInfo arm64;
    UpdateDownloadInfo x64;
    QString releaseNotes;

    static Result<UpdateJSON, QString> fromJson(const QJsonValue& value);
    // The feed's bytes; the error is the decoder's text.
    static Result<UpdateJSON, QString> decode(const QByteArray& data);
    // The download for a processor tag ("arm64", anything else x64).
    const UpdateDownloadInfo& download(const QString& processor) const;
};

struct UpdateInfo {
    QString version;
    QString currentVersion;
    QString releaseNotes;
    QString downloadUrl;
    bool isUpdateAvailable = false;
    // What the download must match before anything of it is unpacked.
    QString sha256;
    QString signature;
};

// A version the feed may name: 1 to 64 of [0-9A-Za-z.+_-], never "..". It becomes part of
// a file name.
bool isValidUpdateVersion(const QString& version);

} // namespace tegu
