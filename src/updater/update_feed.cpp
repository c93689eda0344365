/*
 * Turns the bytes of the update feed into an UpdateJSON, or into one error text for the user.
 * decode parses the JSON and hands the object to UpdateJSON::fromJson, which reads each download
 * through UpdateDownloadInfo::fromJson and checks the version last. Nothing partly read gets out:
 * one failed field fails the whole feed.
 */
#include "updater/update_feed.h"

#include "state/json_codec.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>

namespace tegu {

bool isValidUpdateVersion(const QString& version)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9A-Za-z.+_-]{1,64}$"));
    // The character set alone would let 1..2 through, since single dots are allowed.
    return pattern.match(version).hasMatch() && !version.contains(QLatin1String(".."));
}

Result<UpdateDownloadInfo, QString> UpdateDownloadInfo::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("DownloadInfo"));
    UpdateDownloadInfo d;
    d.url = r.string("url");
    d.filename = r.string("filename");
    // A missing checksum or signature is not an error here but becomes an empty string, which
    // downloadUpdate later refuses. Lower case gives the hex one form, however the feed writes it.
    d.sha256 = r.optString("sha256").value_or(QString()).toLower();
    d.signature = r.optString("signature").value_or(QString());
    if (!r.ok())
        return makeErr(r.error());
    return d;
}

Result<UpdateJSON, QString> UpdateJSON::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("UpdateJSON"));
    UpdateJSON f;
    f.version = r.string("version");
    f.releaseDate = r.string("releaseDate");
    const QJsonObject downloads = r.objectValue("downloads");
    // The nested reader keeps its own error, so it has to be passed to the outer one or a bad
    // download entry would go unnoticed.
    if (r.ok()) {
        json::Reader d(downloads, QStringLiteral("downloads"));
        f.arm64 = d.record<UpdateDownloadInfo>("arm64");
        f.x64 = d.record<UpdateDownloadInfo>("x64");
        if (!d.ok())
            r.fail(d.error());
    }
    f.releaseNotes = r.string("releaseNotes");
    // Checked only when all else was read, so an earlier error keeps its message. The quoted
    // version is cut to 80 characters because the feed decides its length.
    if (r.ok() && !isValidUpdateVersion(f.version))
        r.fail(QStringLiteral("version: not a version: \"%1\"").arg(f.version.left(80)));
    if (!r.ok())
        return makeErr(r.error());
    return f;
}

Result<UpdateJSON, QString> UpdateJSON::decode(const QByteArray& data)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError)
        return makeErr(QStringLiteral("数据格式不正确: ") + error.errorString());
    if (!document.isObject())
        return makeErr(QStringLiteral("数据格式不正确: 不是 JSON 对象"));
    auto feed = fromJson(document.object());
    if (feed.isErr())
        return makeErr(QStringLiteral("数据格式不正确: ") + feed.error());
    return feed;
}

const UpdateDownloadInfo& UpdateJSON::download(const QString& processor) const
{
    return processor == QLatin1String("arm64") ? arm64 : x64;
}

} // namespace tegu
