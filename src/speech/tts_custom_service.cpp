// The custom HTTP speech service: the body template, the audio found in the answer, the
// session's audio cache and its playback.

#include "speech/tts_service.h"

#include "platform/log.h"
#include "state/app_state.h"
#include "state/cache_manager.h"
#include "state/helpers.h"
#include "state/json_codec.h"
#include "platform/text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTimer>

namespace tegu {

namespace {
// Speaks a text through a service the user has set up. speakWithCustomService() opens a run and
// plays the cached file, or posts the filled-in template. handleCustomTTSResponse() takes the
// answer as the audio itself or as JSON naming an address for downloadAudio(), and both ways meet
// in saveAudio() and playAudioFile(). The run's id goes along through the callbacks and is
// compared with the current run, so a request that was stopped or replaced can still fill the
// cache but neither sounds nor reports to the handlers. Failures pass through fail(), which logs
// them and ends the run.
const QString kTag = QStringLiteral("[TTSService] ");

// The value as the content of a JSON string: quotation marks, reverse solidi and control
// characters escaped, no quotation marks around it.
QString jsonStringContent(const QString& value)
{
    QString out;
    out.reserve(value.size() + 8);
    for (const QChar c : value) {
        switch (c.unicode()) {
        case '"': out += QStringLiteral("\\\""); break;
        case '\\': out += QStringLiteral("\\\\"); break;
        case '\b': out += QStringLiteral("\\b"); break;
        case '\f': out += QStringLiteral("\\f"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        default:
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out;
}

// A decimal integer with an optional sign and nothing else.
std::optional<qint64> arrayIndex(const QString& component)
{
    // The sign is taken off for the digit check only; the conversion below reads the whole
    // component. "+2" gives 2, and "-1" gives -1, which extractValue() turns down as out of range.
    QString digits = component;
    if (digits.startsWith(QLatin1Char('+')) || digits.startsWith(QLatin1Char('-')))
        digits = digits.mid(1);
    if (digits.isEmpty())
        return std::nullopt;
    // toLongLong() alone would ignore blanks around the number, so " 1" would pass as an index
    // without this check.
    for (const QChar c : digits)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    // Stays false for a run of digits too large for 64 bits, which then counts as no index.
    bool ok = false;
    const qint64 n = component.toLongLong(&ok);
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

QString httpStatusText(QNetworkReply* reply)
{
    // Without a status this would read "HTTP 0", so callers first deal with a network error that
    // came without one.
    return QStringLiteral("HTTP %1").arg(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
}

bool answered2xx(QNetworkReply* reply)
{
    // The attribute is invalid when no HTTP answer arrived. A redirect that was not followed keeps
    // its 3xx status and counts as a failure.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() && status.toInt() >= 200 && status.toInt() < 300;
}

// The id as a UUID, or a fresh one: only parsed UUIDs name folders and files.
QUuid parsedOrFresh(const QString& id)
{
    // Text that does not parse gives the null UUID. The fresh one differs at each call, so audio
    // saved under it is not found again by a later press.
    const QUuid parsed(id);
    return parsed.isNull() ? QUuid::createUuid() : parsed;
}
} // namespace

// One request of the custom service: who owns it and where its audio goes.
struct TTSService::Fetch {
    // The id from beginRun(). It is checked with owns() when an answer arrives, as another run may
    // have begun by then.
    quint64 run = 0;
    // Fixed when the request starts, so the audio lands under the message, text and service it was
    // asked for.
    QString cacheFile;
    // Member names and array indexes joined by dots; empty when the answer itself is expected to
    // be the audio.
    QString responsePath;
};

// --- rules ----------------------------------------------------------------------------------

QStringList TTSService::splitVoiceList(const QString& list)
{
    QStringList out;
    for (const QString& piece : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        qsizetype start = 0;
        qsizetype end = piece.size();
        auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
        // Only spaces and tabs are trimmed, and inner ones stay: " Amy B " gives "Amy B". The
        // start < end test keeps a piece of blanks only from being read past its end.
        while (start < end && blank(piece.at(start)))
            ++start;
        while (end > start && blank(piece.at(end - 1)))
            --end;
        out.append(piece.mid(start, end - start));
    }
    return out;
}

std::optional<QString> TTSService::chooseCustomVoice(const QString& language, const CustomTTSSettings& service,
                                                     const AppState& state)
{
    const bool chinese = language == kChinese;
    const QStringList voices = splitVoiceList(chinese ? service.cnVoices : service.enVoices);
    // No voice is not an error: fillRequestBody() then leaves a "{{voice}}" in the template as it
    // stands.
    if (voices.isEmpty())
        return std::nullopt;
    if (voices.size() == 1)
        return voices.first();
    // The same setting serves the system voices, so it may hold an identifier this service does
    // not know. It counts only when the list has it; otherwise the first voice is taken.
    const QString stored = chinese ? state.cnVoiceIdentifier() : state.enVoiceIdentifier();
    return voices.contains(stored) ? stored : voices.first();
}

QString TTSService::fillRequestBody(const QString& requestBody, const QString& text, const std::optional<QString>& voice)
{
    // Both values go in at once, so a text that holds "{{voice}}" stays as it was typed.
    const QString textMark = QStringLiteral("{{text}}");
    const QString voiceMark = QStringLiteral("{{voice}}");
    QString out;
    qsizetype at = 0;
    while (at < requestBody.size()) {
        // Near the end mid() returns a shorter string, which simply does not match, so no bounds
        // check is needed.
        if (requestBody.mid(at, textMark.size()) == textMark) {
            // The template brings the quotation marks: {"input":"{{text}}"} with the text a"b
            // becomes {"input":"a\"b"}.
            out += jsonStringContent(text);
            at += textMark.size();
        } else if (voice && requestBody.mid(at, voiceMark.size()) == voiceMark) {
            out += jsonStringContent(*voice);
            at += voiceMark.size();
        } else {
            out += requestBody.at(at++);
        }
    }
    return out;
}

std::optional<QJsonValue> TTSService::extractValue(const QJsonValue& value, const QString& path)
{
    // Goes one level down per component: "data.0.url" on {"data":[{"url":"x"}]} passes the object,
    // the array and the inner object, and returns "x".
    QJsonValue current = value;
    // An empty path still splits into one empty component, so it looks for a member with an empty
    // name and does not return the root.
    for (const QString& component : path.split(QLatin1Char('.'))) {
        if (current.isObject()) {
            // contains() tells a missing member from one that is null: the first ends the search,
            // the second is a value.
            const QJsonObject object = current.toObject();
            if (!object.contains(component))
                return std::nullopt;
            current = object.value(component);
        } else if (current.isArray()) {
            const QJsonArray array = current.toArray();
            const std::optional<qint64> index = arrayIndex(component);
            if (!index || *index < 0 || *index >= array.size())
                return std::nullopt;
            current = array.at(*index);
        } else {
            // A string, number, boolean or null has nothing below it, so a path that goes on from
            // there finds nothing.
            return std::nullopt;
        }
    }
    return current;
}

// --- cache ----------------------------------------------------------------------------------

QString TTSService::audioCacheDirectory(const QString& sessionId)
{
    const QUuid session = parsedOrFresh(sessionId);
    if (const std::optional<QString> folder = CacheManager::shared().sessionCacheDirectory(session))
        return *folder;
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return documents + QStringLiteral("/Chats/") + json::uuidText(session);
}

QString TTSService::audioCachePath(const QString& sessionId, const QString& messageId, const QString& text,
                                   const QUuid& serviceId)
{
    // The hash of the text and the service's id are part of the name, so an edited message or
    // another service gets a file of its own.
    const QString name = json::uuidText(parsedOrFresh(messageId)) + QLatin1Char('-') + md5Hex(text) + QLatin1Char('-')
                         + json::uuidText(serviceId) + QStringLiteral(".mp3");
    return audioCacheDirectory(sessionId) + QStringLiteral("/tts/") + name;
}

// --- speaking -------------------------------------------------------------------------------

const CustomTTSSettings* TTSService::chooseService() const
{
    const QList<CustomTTSSettings>& services = m_state.customTTSSettings();
    auto usable = [](const CustomTTSSettings& s) { return !s.apiUrl.isEmpty(); };
    // A selected service that is gone or has no address is passed over for the first one that has
    // an address.
    if (const std::optional<QUuid> selected = m_state.selectedCustomTTSId())
        for (const CustomTTSSettings& s : services)
            if (s.id == *selected && usable(s))
                return &s;
    for (const CustomTTSSettings& s : services)
        if (usable(s))
            return &s;
    return nullptr;
}

void TTSService::speakWithCustomService(const QString& text, const QString& messageId, const QString& sessionId)
{
    // Whatever sounds stops, and its owner hears that it was cancelled.
    stop();
    // Begun before the checks below, so that their failures have a run through which to reach the
    // handlers.
    const quint64 run = beginRun();
    const CustomTTSSettings* chosen = chooseService();
    if (!chosen)
        return fail(run, QStringLiteral("没有可用的 TTS 服务"));
    const CustomTTSSettings service = *chosen;
    auto fetch = std::make_shared<Fetch>();
    fetch->run = run;
    fetch->cacheFile = audioCachePath(sessionId, messageId, text, service.id);
    fetch->responsePath = service.responsePath;
    // audioCachePath() only builds the name. The folder must exist before saveAudio() writes its
    // temporary file there.
    QDir().mkpath(QFileInfo(fetch->cacheFile).absolutePath());

    // Audio cached for this message, text and service: played, nothing sent.
    if (QFileInfo::exists(fetch->cacheFile)) {
        // The empty third argument says that the file is in its place already and must not be
        // moved once it loads.
        playAudioFile(run, fetch->cacheFile, {});
        return;
    }
    // Only http and https addresses are posted to: the answer becomes a file that is played.
    const std::optional<QUrl> address = httpURL(service.apiUrl);
    if (!address)
        return fail(run, QStringLiteral("TTS 服务地址无效"));
    const std::optional<QString> voice = chooseCustomVoice(detectLanguage(text), service, m_state);
    QNetworkRequest request(*address);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (!service.apiToken.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + service.apiToken.toUtf8());
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // The token and the body never follow a redirect to another origin.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setTransferTimeout(kRequestTimeoutMs);
    // Keeps isActive() true while the request is under way.
    m_fetchRun = run;
    QNetworkReply* reply = watch(m_network->post(request, fillRequestBody(service.requestBody, text, voice).toUtf8()));
    connect(reply, &QNetworkReply::finished, this, [this, fetch, reply] { handleCustomTTSResponse(fetch, reply); });
    emit activeChanged();
}

QNetworkReply* TTSService::watch(QNetworkReply* reply)
{
    // The whole exchange has a deadline besides the idle one, and its body a size limit.
    auto* deadline = new QTimer(reply);
    // A child of the reply, so it goes with it and cannot fire on a deleted one.
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, reply, [reply] {
        // Set before abort(), which makes the reply emit finished(): the handler reads the
        // property to tell a limit from a network error.
        reply->setProperty("teguLimit", QStringLiteral("超时"));
        reply->abort();
    });
    deadline->start(2 * kRequestTimeoutMs);
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > kMaxAudioBytes) {
            reply->setProperty("teguLimit", QStringLiteral("超过 %1 MB").arg(kMaxAudioBytes / (1024 * 1024)));
            reply->abort();
        }
    });
    return reply;
}

void TTSService::handleCustomTTSResponse(std::shared_ptr<Fetch> fetch, QNetworkReply* reply)
{
    reply->deleteLater();
    // A newer request may have put its own run here, and that mark must stay.
    if (m_fetchRun == fetch->run)
        m_fetchRun = 0;
    // Looked at first: a reply aborted halfway may already carry a 200 status and would pass the
    // checks below with part of its body.
    const QString limit = reply->property("teguLimit").toString();
    if (!limit.isEmpty())
        return fail(fetch->run, QStringLiteral("TTS API 请求失败: ") + limit);
    // Only a successful answer is audio; an error page never reaches the cache.
    if (reply->error() != QNetworkReply::NoError && !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return fail(fetch->run, QStringLiteral("TTS API 请求失败: ") + text::networkErrorText(reply->error(), reply->errorString()));
    // An answer such as 404 also sets reply->error(), but it has a status, so it gets past the
    // check above and is reported here as "HTTP 404".
    if (!answered2xx(reply))
        return fail(fetch->run, QStringLiteral("TTS API 请求失败: ") + httpStatusText(reply));
    const QByteArray body = reply->readAll();
    if (body.isEmpty())
        return fail(fetch->run, QStringLiteral("TTS API 返回空数据"));

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // A body that is not JSON is taken to be the audio itself; whether it plays is left to the
    // player.
    if (error.error != QJsonParseError::NoError || document.isNull())
        return saveAudio(fetch, body);
    const QJsonValue root = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    const QString& path = fetch->responsePath;
    const std::optional<QJsonValue> found = extractValue(root, path);
    if (found && found->isString()) {
        const QString upgraded = upgradeToHTTPS(found->toString());
        if (const std::optional<QUrl> address = httpURL(upgraded))
            return downloadAudio(fetch, *address);
        return fail(fetch->run, QStringLiteral("无效的音频 URL: ") + urlForLog(QUrl(upgraded)));
    }
    // With no path set, a JSON body without an address goes to the player too, and it is dropped
    // from disk if it does not load.
    if (path.isEmpty())
        return saveAudio(fetch, body);
    fail(fetch->run, QStringLiteral("未能从响应中提取音频: ") + path);
}

void TTSService::downloadAudio(std::shared_ptr<Fetch> fetch, const QUrl& address)
{
    // A new request without the Authorization header: the service's token is not sent to the
    // address named in the answer.
    QNetworkRequest request(address);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(kRequestTimeoutMs);
    // The first reply's handler has cleared the mark; it is set again so that isActive() holds
    // through the download. A stopped run must not overwrite the mark of a newer one.
    if (owns(fetch->run))
        m_fetchRun = fetch->run;
    QNetworkReply* reply = watch(m_network->get(request));
    connect(reply, &QNetworkReply::finished, this, [this, fetch, reply] {
        reply->deleteLater();
        if (m_fetchRun == fetch->run)
            m_fetchRun = 0;
        const QString limit = reply->property("teguLimit").toString();
        if (!limit.isEmpty())
            return fail(fetch->run, QStringLiteral("下载音频失败: ") + limit);
        if (reply->error() != QNetworkReply::NoError
            && !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
            return fail(fetch->run, QStringLiteral("下载音频失败: ") + text::networkErrorText(reply->error(), reply->errorString()));
        if (!answered2xx(reply))
            return fail(fetch->run, QStringLiteral("下载音频失败: ") + httpStatusText(reply));
        const QByteArray bytes = reply->readAll();
        if (bytes.isEmpty())
            return fail(fetch->run, QStringLiteral("音频文件为空"));
        saveAudio(fetch, bytes);
    });
}

void TTSService::saveAudio(std::shared_ptr<Fetch> fetch, const QByteArray& bytes)
{
    // Written aside first: the file joins the cache only once the player takes it.
    const QString temporary = fetch->cacheFile + QStringLiteral(".%1.part").arg(QRandomGenerator::global()->generate(), 0, 16);
    QFile file(temporary);
    // The byte count catches a short write, and flush() brings out errors that buffering would
    // hide until close().
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush()) {
        // Read before close(), which clears the error text.
        const QString error = file.errorString();
        file.close();
        QFile::remove(temporary);
        return fail(fetch->run, QStringLiteral("保存音频文件失败: ") + error);
    }
    file.close();
    playAudioFile(fetch->run, temporary, fetch->cacheFile);
}

void TTSService::playAudioFile(quint64 run, const QString& file, const QString& cacheFile)
{
    std::unique_ptr<AudioPlayer> made = m_players();
    AudioPlayer* player = made.get();
    if (owns(run)) {
        // Before the new player takes the place: an old one that is still loading is handed on to
        // finish and cache its file.
        dropPlayer();
        m_player = std::move(made);
        m_playerRun = run;
        m_playerLoaded = false;
    } else {
        // Audio of a stopped or older request: cached once it loads, never played.
        made.release()->setParent(this);
    }
    // Belongs to this player alone, unlike m_playerLoaded, which speaks for the current one. It
    // tells the failure handler whether the file has moved to its cache name yet.
    auto loaded = std::make_shared<bool>(false);
    connect(player, &AudioPlayer::loaded, this, [this, player, run, file, cacheFile, loaded] {
        *loaded = true;
        if (!cacheFile.isEmpty()) {
            // rename() does not replace an existing file, so one left by an earlier request for
            // the same audio has to go first.
            QFile::remove(cacheFile);
            QFile::rename(file, cacheFile);
        }
        if (m_player.get() == player) {
            // Set before the branch below: dropPlayer() would otherwise take this player for one
            // still loading and keep it. stop() leaves a player that is not yet playing in place,
            // so its run can be over by now.
            m_playerLoaded = true;
            if (owns(run))
                player->play();
            else
                dropPlayer();
        } else {
            // Already handed on, so caching the file was all it had left to do.
            player->deleteLater();
        }
        emit activeChanged();
    });
    connect(player, &AudioPlayer::finished, this, [this, player, run] {
        if (m_player.get() == player)
            dropPlayer();
        // Has no effect when the run is over or replaced, as endRun() checks the owner.
        endRun(run, false);
    });
    connect(player, &AudioPlayer::failed, this, [this, player, run, file, cacheFile, loaded](const QString& error) {
        // A file that does not play is not kept: the next press asks the service again.
        QFile::remove(*loaded && !cacheFile.isEmpty() ? cacheFile : file);
        if (m_player.get() == player)
            dropPlayer();
        else
            player->deleteLater();
        fail(run, (*loaded ? QStringLiteral("音频播放错误: ") : QStringLiteral("播放音频文件失败: "))
                      + (error.isEmpty() ? QStringLiteral("未知错误") : error));
    });
    // Called after the connections are made, so that a report given during the call is not lost.
    player->load(file);
    emit activeChanged();
}

void TTSService::dropPlayer()
{
    if (!m_player)
        return;
    // Ownership leaves the unique_ptr here, and m_player is empty from now on, so this player's
    // later reports take the branch of one that is no longer current.
    AudioPlayer* player = m_player.release();
    m_playerRun = 0;
    if (!m_playerLoaded) {
        // Still deciding whether its file plays: it finishes that and goes into the cache.
        player->setParent(this);
        return;
    }
    // Cut off before stop(), so that stopping brings no report back into this object.
    player->disconnect(this);
    player->stop();
    // Not deleted at once: the call may come from within one of the player's own signals.
    player->deleteLater();
}

void TTSService::fail(quint64 run, const QString& line)
{
    // Written to the log even for a run that is over; endRun() then tells the handlers only if the
    // run is still the current one.
    logLine(kTag + escapedForLog(line));
    endRun(run, false, line);
}

} // namespace tegu
