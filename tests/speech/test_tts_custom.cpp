// The custom HTTP speech service end to end against a loopback server: the body and headers
// it posts, the audio it takes from the answer, the cache in the session's "tts" folder, and
// which answers never reach that cache. The player is the fake one; the real player is
// checked on a null sound sink by its own test.

#include "common/loopback_server.h"
#include "common/test_main.h"
#include "fake_audio_player.h"
#include "speech_test_support.h"
#include "platform/log.h"
#include "state/helpers.h"
#include "state/save_policy.h"
#include "state/json_codec.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

using namespace tegu;
using namespace tegu::test;

namespace {
// cachePathsUseParsedIdsOnly compares this text verbatim with the name of the session's cache
// folder, so it has to stay in the upper-case, brace-free form the service writes.
const QString kSession = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF");
const QString kMessage = QStringLiteral("0D2F6E4A-1B3C-4D5E-8F90-A1B2C3D4E5F6");
// The quotes around each placeholder belong to the template: filling escapes what goes between
// them but adds none of its own. A template without them would post a body that does not parse as
// JSON.
const QString kTemplate = QStringLiteral("{\n  \"text\": \"{{text}}\",\n  \"voice\": \"{{voice}}\"\n}");
} // namespace

// Each test row gets its own state, loopback server and service from init(), and useService() then
// stores a record whose address points at that server. A press posts to the server, the service
// takes audio from the answer or downloads it, writes it to the cache folder and hands it to the
// fake player, whose shared log shows the bytes that were played. The tests read the outcome from
// four places: the SpeechEnds that owned the run, the server's recorded requests, the player's log
// and the files in the folder. The rule tests in the first half call static functions of the
// service and send nothing.
class TestTTSCustom : public QObject {
    Q_OBJECT
    QTemporaryDir m_fixtures;
    // A real WAV made once for all tests. Played bytes and cached files are compared with it byte
    // for byte, so no test may change it; tests that need distinguishable audio append to a copy.
    QByteArray m_wav;
    // The service is built on this state, so it has to be gone before the state is; cleanup() and
    // the restart test both reset in that order.
    std::unique_ptr<SpeechState> m_s;
    std::unique_ptr<TTSService> m_service;
    std::unique_ptr<LoopbackServer> m_server;
    // The record most recently stored by useService(). Tests copy or edit it and store it again,
    // and cachePath() reads its id, so a path is only meaningful after useService() has run.
    CustomTTSSettings m_record;

    // One service on the loopback server, selected.
    void useService(const QString& path, const QString& responsePath = {}, const QString& token = {})
    {
        // The id is part of the cache file's name, so a new one per call means a file cached under
        // an earlier record cannot answer this one.
        m_record.id = QUuid::createUuid();
        m_record.name = QStringLiteral("本地");
        m_record.apiUrl = m_server->url(path);
        m_record.apiToken = token;
        m_record.requestBody = kTemplate;
        m_record.responsePath = responsePath;
        // Two Chinese names make the stored voice matter, while the single English name is chosen
        // whatever is stored.
        m_record.cnVoices = QStringLiteral("zh-a, zh-b");
        m_record.enVoices = QStringLiteral("en-a");
        m_s->state->setCustomTTSSettings({m_record});
        m_s->state->setSelectedCustomTTSId(m_record.id);
        m_s->state->setTtsProvider(AppState::TTSProvider::custom);
    }
    // Built by hand rather than from audioCachePath(), so comparing ttsFiles() with the name from
    // cachePath() also checks that cached files land in this folder.
    QString ttsFolder() const { return TTSService::audioCacheDirectory(kSession) + QStringLiteral("/tts"); }
    // A folder that does not exist lists as empty, so comparing with an empty list holds whether
    // the folder was never made or was left without files.
    QStringList ttsFiles() const { return QDir(ttsFolder()).entryList(QDir::Files); }
    QString cachePath(const QString& text) const
    {
        return TTSService::audioCachePath(kSession, kMessage, text, m_record.id);
    }
    // Speaks through the custom service and waits for the run's end.
    void speakAndWait(SpeechEnds& ends, const QString& text, const QString& message = kMessage)
    {
        // Ownership is taken before the press so that its end is counted. The wait is for a total
        // of exactly one, so each call needs a fresh SpeechEnds: one that already holds an end
        // would pass at once or never match. When the wait times out, the macro returns from this
        // helper only, and the caller goes on to its own checks.
        ends.own(*m_service);
        m_service->speakWithCustomService(text, message, kSession);
        QTRY_COMPARE_WITH_TIMEOUT(ends.total(), 1, 30000);
    }

private slots:
    void initTestCase()
    {
        const QString wav = m_fixtures.filePath(QStringLiteral("hello.wav"));
        // Needs espeak-ng on the PATH. QProcess::execute gives a negative value when the program
        // cannot start or crashes, so comparing with 0 stops the whole test here instead of
        // letting later ones run with empty audio.
        QCOMPARE(QProcess::execute(QStringLiteral("espeak-ng"), {QStringLiteral("-w"), wav, QStringLiteral("hello")}), 0);
        QFile file(wav);
        QVERIFY(file.open(QIODevice::ReadOnly));
        m_wav = file.readAll();
        QVERIFY(m_wav.startsWith("RIFF"));
    }
    void init()
    {
        // The log is shared by all fake players and outlives a test. Resetting it drops the bytes
        // played earlier and also restores autoFinish, which newerRequestWins() turns off.
        FakeAudioPlayer::log() = {};
        m_s = std::make_unique<SpeechState>();
        m_server = std::make_unique<LoopbackServer>();
        // The server listens before any test calls useService(), which takes the record's address
        // from it.
        QVERIFY(m_server->listen());
        // No speech engine: the custom service needs none.
        m_service = std::make_unique<TTSService>(*m_s->state, QStringLiteral("none"), FakeAudioPlayer::factory());
        // The folder depends only on the constant session id, so files from the previous row would
        // still be there and upset the file counts.
        QDir(ttsFolder()).removeRecursively();
    }
    void cleanup()
    {
        // The service goes first, while the state it was built on still exists. The restart test
        // has already reset some of these, and resetting an empty pointer does nothing.
        m_service.reset();
        m_server.reset();
        m_s.reset();
    }

    // --- rules ----------------------------------------------------------------------------

    void fillsTheBody_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("voice"); // "-": none
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << QStringLiteral("hi") << QStringLiteral("v1") << QStringLiteral("{\"t\":\"hi\",\"v\":\"v1\"}");
        QTest::newRow("quotes, backslash, newline, tab")
            << QStringLiteral("say \"x\"\\\n\tend") << QStringLiteral("v")
            << QStringLiteral("{\"t\":\"say \\\"x\\\"\\\\\\n\\tend\",\"v\":\"v\"}");
        QTest::newRow("control character") << QStringLiteral("a\x01") << QStringLiteral("v")
                                           << QStringLiteral("{\"t\":\"a\\u0001\",\"v\":\"v\"}");
        QTest::newRow("no voice leaves its placeholder")
            << QStringLiteral("hi") << QStringLiteral("-") << QStringLiteral("{\"t\":\"hi\",\"v\":\"{{voice}}\"}");
        // Inserted text must not be scanned again for placeholders. Replacing {{text}} first and
        // {{voice}} afterwards over the whole body would turn this row into "t":"v".
        QTest::newRow("a text holding the voice placeholder stays as typed")
            << QStringLiteral("{{voice}}") << QStringLiteral("v") << QStringLiteral("{\"t\":\"{{voice}}\",\"v\":\"v\"}");
        QTest::newRow("chinese") << QStringLiteral("你好") << QStringLiteral("声") << QStringLiteral("{\"t\":\"你好\",\"v\":\"声\"}");
    }
    void fillsTheBody()
    {
        QFETCH(QString, text);
        QFETCH(QString, voice);
        QFETCH(QString, expected);
        // The dash stands for no voice at all, which is not the same as a voice with an empty
        // name.
        const std::optional<QString> v = voice == QStringLiteral("-") ? std::nullopt : std::optional<QString>(voice);
        QCOMPARE(TTSService::fillRequestBody(QStringLiteral("{\"t\":\"{{text}}\",\"v\":\"{{voice}}\"}"), text, v), expected);
    }

    void extractsValues_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected"); // JSON of the value, "-": none
        QTest::newRow("dotted") << QStringLiteral("output.audio.url") << QStringLiteral("\"u\"");
        QTest::newRow("array index") << QStringLiteral("list.0") << QStringLiteral("\"a\"");
        // An index is read as a signed number, so "+2" is 2 and picks the third element, "c".
        QTest::newRow("plus sign") << QStringLiteral("list.+2") << QStringLiteral("\"c\"");
        // A negative index parses as a number but is out of range; it does not count back from the
        // end, which would give "c".
        QTest::newRow("negative") << QStringLiteral("list.-1") << QStringLiteral("-");
        QTest::newRow("past the end") << QStringLiteral("list.5") << QStringLiteral("-");
        QTest::newRow("not a number") << QStringLiteral("list.x") << QStringLiteral("-");
        QTest::newRow("missing member") << QStringLiteral("output.video") << QStringLiteral("-");
        // "output.audio.url" already reaches the text "u", and a text has no members, so one more
        // component finds nothing.
        QTest::newRow("through a text") << QStringLiteral("output.audio.url.more") << QStringLiteral("-");
        // An empty path yields no value rather than the whole root object.
        QTest::newRow("empty path") << QString() << QStringLiteral("-");
        QTest::newRow("empty component") << QStringLiteral("output..url") << QStringLiteral("-");
        // The value keeps its JSON type: the expected 3 has no quotes, so a conversion to text
        // would fail the row.
        QTest::newRow("number") << QStringLiteral("n") << QStringLiteral("3");
    }
    void extractsValues()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        const QJsonObject root = QJsonDocument::fromJson(
                                     R"({"output":{"audio":{"url":"u"}},"list":["a","b","c"],"n":3})")
                                     .object();
        const std::optional<QJsonValue> found = TTSService::extractValue(root, path);
        if (expected == QStringLiteral("-")) {
            QVERIFY(!found);
        } else {
            // Has to come before the dereference below: when nothing was found the macro returns
            // from the test.
            QVERIFY(found);
            // The value is wrapped in an array because a QJsonDocument holds only an array or an
            // object at its top. The text "u" is therefore compared as ["u"].
            QCOMPARE(QJsonDocument(QJsonArray{*found}).toJson(QJsonDocument::Compact),
                     QByteArray("[") + expected.toUtf8() + "]");
        }
    }

    void choosesTheVoice_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("expected"); // "-": none
        QTest::newRow("empty list") << QString() << QStringLiteral("a") << QStringLiteral("-");
        // Pieces that are empty as split are dropped, so a list of commas names no voice, like an
        // empty list.
        QTest::newRow("only commas") << QStringLiteral(",,") << QStringLiteral("a") << QStringLiteral("-");
        // The name is trimmed, and a single name is used even though the stored "x" does not match
        // it.
        QTest::newRow("one name whatever is stored") << QStringLiteral(" solo ") << QStringLiteral("x")
                                                     << QStringLiteral("solo");
        QTest::newRow("stored one of several") << QStringLiteral("a, b,c") << QStringLiteral("b") << QStringLiteral("b");
        // With several names and no match, the first in the list is the fallback.
        QTest::newRow("stored none of them") << QStringLiteral("a,b") << QStringLiteral("z") << QStringLiteral("a");
        // The middle piece holds a space and a tab, so it is not dropped as empty before trimming,
        // and it then becomes an empty name. The stored voice is empty too and matches it, so the
        // result is that empty name and not the fallback "a".
        QTest::newRow("blank piece is an empty name") << QStringLiteral("a, \t ,b") << QString() << QString();
    }
    void choosesTheVoice()
    {
        QFETCH(QString, list);
        QFETCH(QString, stored);
        QFETCH(QString, expected);
        SpeechState s;
        s.state->setEnVoiceIdentifier(stored);
        CustomTTSSettings record;
        record.enVoices = list;
        const std::optional<QString> voice = TTSService::chooseCustomVoice(TTSService::kEnglish, record, *s.state);
        if (expected == QStringLiteral("-"))
            QVERIFY(!voice);
        else
            QCOMPARE(voice, std::optional<QString>(expected));
    }

    // --- end to end -----------------------------------------------------------------------

    // The posted body is the filled template, a valid JSON text that carries the text with
    // its quotes and line breaks; Authorization goes only with a token.
    void postsTheFilledTemplate_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("voice");
        // No row tells the service which language to use: the voice it posts shows which list it
        // picked from the text. English can only give en-a.
        QTest::newRow("token, english") << QStringLiteral("sk-secret") << QStringLiteral("He said \"hi\"\nthen left.")
                                        << QStringLiteral("en-a");
        // zh-b is the second name in the list, so the fallback to the first name, zh-a, would not
        // pass this row.
        QTest::newRow("no token, chinese") << QString() << QStringLiteral("我说：\"好的\"\n\t再见") << QStringLiteral("zh-b");
    }
    void postsTheFilledTemplate()
    {
        QFETCH(QString, token);
        QFETCH(QString, text);
        QFETCH(QString, voice);
        useService(QStringLiteral("/tts"), {}, token);
        // Stored for both rows; the English one shows that the Chinese choice does not leak into
        // it.
        m_s->state->setCnVoiceIdentifier(QStringLiteral("zh-b"));
        // useService() was given no response path, so the body of this answer is itself taken as
        // the audio.
        m_server->route(QStringLiteral("/tts"), ScriptedReply::text(m_wav, 200, "audio/wav"));
        SpeechEnds ends;
        speakAndWait(ends, text);
        QCOMPARE(ends.finished, 1);
        const RecordedRequest request = m_server->lastRequest();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(request.hasHeader("Authorization"), !token.isEmpty());
        if (!token.isEmpty())
            QCOMPARE(request.header("Authorization"), "Bearer " + token.toUtf8());
        QJsonParseError error;
        const QJsonObject body = QJsonDocument::fromJson(request.body, &error).object();
        // Checked before the members are read, since a body that does not parse gives an empty
        // object and the later comparisons would only show empty texts.
        QCOMPARE(error.error, QJsonParseError::NoError);
        // Decoding the body must give back the typed text exactly, which covers the escaping of
        // quotes, line breaks and tabs over the wire.
        QCOMPARE(body.value(QStringLiteral("text")).toString(), text);
        QCOMPARE(body.value(QStringLiteral("voice")).toString(), voice);
    }

    // Raw audio bytes are cached under the message, text and service and played; a second
    // press plays the cached file and sends nothing.
    void rawAudioIsCachedAndPlayedOnce()
    {
        useService(QStringLiteral("/tts"));
        m_server->route(QStringLiteral("/tts"), ScriptedReply::text(m_wav, 200, "audio/wav"));
        const QString text = QStringLiteral("Read this aloud.");
        SpeechEnds first;
        speakAndWait(first, text);
        QCOMPARE(first.finished, 1);
        QCOMPARE(FakeAudioPlayer::log().played, QList<QByteArray>{m_wav});
        QFile cached(cachePath(text));
        QVERIFY(cached.open(QIODevice::ReadOnly));
        QCOMPARE(cached.readAll(), m_wav);
        // Exactly one file, with the final name: a temporary file left beside it would fail this.
        QCOMPARE(ttsFiles(), QStringList{QFileInfo(cachePath(text)).fileName()});
        // The text enters the name only through its MD5, which is why another text under the same
        // message gets a file of its own.
        QVERIFY(QFileInfo(cachePath(text)).fileName().contains(md5Hex(text)));

        SpeechEnds second;
        speakAndWait(second, text);
        QCOMPARE(second.finished, 1);
        // Still the one request of the first press, while the player's log has grown to two: the
        // second reading came from the cached file.
        QCOMPARE(m_server->requestCount(), 1);
        QCOMPARE(FakeAudioPlayer::log().played.size(), 2);

        // Another text of the same message is another file and another request.
        SpeechEnds third;
        speakAndWait(third, text + QStringLiteral(" Again."));
        QCOMPARE(m_server->requestCount(), 2);
        QCOMPARE(ttsFiles().size(), 2);
    }

    // A JSON answer names the audio's address at a dotted path; the audio is downloaded.
    void downloadsTheAudioAtThePath_data()
    {
        QTest::addColumn<QString>("responsePath");
        // The server's address is known only once it listens, so the rows carry a marker that the
        // test fills in.
        QTest::addColumn<QByteArray>("answer"); // "%1" is the audio's address
        QTest::newRow("object path") << QStringLiteral("output.audio.url")
                                     << QByteArray(R"({"output":{"audio":{"url":"%1"}}})");
        QTest::newRow("array path") << QStringLiteral("data.0.url") << QByteArray(R"({"data":[{"url":"%1"}]})");
    }
    void downloadsTheAudioAtThePath()
    {
        QFETCH(QString, responsePath);
        QFETCH(QByteArray, answer);
        useService(QStringLiteral("/tts"), responsePath);
        // With a response path set, this answer is read as JSON and only the audio it points to is
        // cached and played.
        m_server->route(QStringLiteral("/tts"),
                        ScriptedReply::text(QString::fromUtf8(answer).arg(m_server->url(QStringLiteral("/a.wav"))).toUtf8(),
                                            200, "application/json"));
        m_server->route(QStringLiteral("/a.wav"), ScriptedReply::text(m_wav, 200, "audio/wav"));
        SpeechEnds ends;
        speakAndWait(ends, QStringLiteral("hello"));
        QCOMPARE(ends.finished, 1);
        QCOMPARE(m_server->requestsTo(QStringLiteral("/a.wav")).size(), 1);
        // The service is asked with POST, but the audio is fetched with a plain GET.
        QCOMPARE(m_server->requestsTo(QStringLiteral("/a.wav")).first().method, QByteArray("GET"));
        QCOMPARE(FakeAudioPlayer::log().played, QList<QByteArray>{m_wav});
        QVERIFY(QFileInfo::exists(cachePath(QStringLiteral("hello"))));
    }

    // Answers that are not audio end the run and leave no file behind (neither the cache
    // file nor a temporary one); the next press asks the service again.
    void failuresLeaveNoCacheFile_data()
    {
        QTest::addColumn<QString>("responsePath");
        QTest::addColumn<ScriptedReply>("answer");
        QTest::addColumn<ScriptedReply>("download");
        QTest::addColumn<QString>("line");
        // The reply at the audio's address for rows that should end before any download.
        const ScriptedReply none = ScriptedReply::text("unused", 404);
        QTest::newRow("401 with a JSON error, no path")
            << QString() << ScriptedReply::json(QJsonObject{{"error", "bad token"}}, 401) << none
            << QStringLiteral("TTS API 请求失败: HTTP 401");
        QTest::newRow("502 HTML page")
            << QString() << ScriptedReply::text("<html><body>Bad Gateway</body></html>", 502, "text/html") << none
            << QStringLiteral("TTS API 请求失败: HTTP 502");
        // With status 200 and no response path the page passes as audio until the player refuses
        // it, so the run ends with the player's line and not with an HTTP one.
        QTest::newRow("200 HTML page is not audio")
            << QString() << ScriptedReply::text("<html><body>hello</body></html>", 200, "text/html") << none
            << QStringLiteral("播放音频文件失败: ");
        // The member "output" exists but is a number, so the path stops there.
        QTest::newRow("nothing at the path")
            << QStringLiteral("output.audio.url") << ScriptedReply::json(QJsonObject{{"output", 1}}) << none
            << QStringLiteral("未能从响应中提取音频: output.audio.url");
        QTest::newRow("download answers 404")
            << QStringLiteral("url") << ScriptedReply::json(QJsonObject{{"url", "%1"}}) << ScriptedReply::text(QByteArray(), 404)
            << QStringLiteral("下载音频失败: HTTP 404");
        // The status is 200, so only the check for an empty download can end this run.
        QTest::newRow("download is empty")
            << QStringLiteral("url") << ScriptedReply::json(QJsonObject{{"url", "%1"}}) << ScriptedReply::text(QByteArray(), 200)
            << QStringLiteral("音频文件为空");
        QTest::newRow("empty body") << QString() << ScriptedReply::text(QByteArray(), 200) << none
                                    << QStringLiteral("TTS API 返回空数据");
        // The only row that has a path and a text at it, yet never gets as far as a download.
        QTest::newRow("address that does not parse")
            << QStringLiteral("url") << ScriptedReply::json(QJsonObject{{"url", "not an address"}}) << none
            << QStringLiteral("无效的音频 URL: ");
    }
    void failuresLeaveNoCacheFile()
    {
        QFETCH(QString, responsePath);
        QFETCH(ScriptedReply, answer);
        QFETCH(ScriptedReply, download);
        QFETCH(QString, line);
        // The token is there for the log check further down; it must be sent without being written
        // to the log.
        useService(QStringLiteral("/tts"), responsePath, QStringLiteral("tok"));
        // Fills in the download address for the rows that carry the marker; the others are left as
        // they are.
        answer.body.replace("%1", m_server->url(QStringLiteral("/a.wav")).toUtf8());
        m_server->route(QStringLiteral("/tts"), answer);
        m_server->route(QStringLiteral("/a.wav"), download);
        LogCapture log;
        SpeechEnds ends;
        speakAndWait(ends, QStringLiteral("hello"));
        // The owner is told why, in the words of the log.
        QCOMPARE(ends.failed(), 1);
        // Only the beginning is compared, because some of the expected lines end in a colon with a
        // detail after it.
        QVERIFY2(ends.failures.first().startsWith(line), qPrintable(ends.failures.first()));
        QVERIFY2(log.contains(QStringLiteral("[TTSService] ") + line), qPrintable(log.lines().join('\n')));
        QVERIFY(!log.contains(QStringLiteral("tok")));
        QVERIFY(FakeAudioPlayer::log().played.isEmpty());
        QCOMPARE(ttsFiles(), QStringList());
        // The count is taken before the second press. One more request afterwards shows that
        // nothing from the failed run was found in the cache.
        const int requests = m_server->requestsTo(QStringLiteral("/tts")).size();
        SpeechEnds again;
        speakAndWait(again, QStringLiteral("hello"));
        QCOMPARE(m_server->requestsTo(QStringLiteral("/tts")).size(), requests + 1);
    }

    // A cached file that turns out not to play is removed, so the next press asks again.
    void unplayableCacheFileIsRemoved()
    {
        useService(QStringLiteral("/tts"));
        m_server->route(QStringLiteral("/tts"), ScriptedReply::text(m_wav, 200, "audio/wav"));
        const QString path = cachePath(QStringLiteral("hello"));
        // init() removed the folder, so it has to be made before a file can be planted in it.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{\"error\":\"cached by an older version\"}");
        // Closing writes the bytes out, so the service finds the full content when it opens the
        // file.
        file.close();
        SpeechEnds first;
        speakAndWait(first, QStringLiteral("hello"));
        // The planted file was used and nothing was sent: a cached file that fails to play ends
        // the press and does not fall back to the service within the same run.
        QCOMPARE(m_server->requestCount(), 0);
        QVERIFY(!QFileInfo::exists(path));
        SpeechEnds second;
        speakAndWait(second, QStringLiteral("hello"));
        QCOMPARE(m_server->requestCount(), 1);
        // Only the WAV is in the log, so the planted bytes were never counted as played.
        QCOMPARE(FakeAudioPlayer::log().played, QList<QByteArray>{m_wav});
    }

    // A stop wins over audio still on its way: it is cached but not played.
    void stopWinsOverAudioInFlight()
    {
        useService(QStringLiteral("/tts"));
        // The server owns the exchange and may delete it if the connection closes; the pointer
        // then turns null, and it also serves as the sign that the request has arrived.
        QPointer<LoopbackExchange> held;
        m_server->handler = [&](const RecordedRequest&, LoopbackExchange* exchange) { held = exchange; };
        SpeechEnds ends;
        ends.own(*m_service);
        m_service->speakWithCustomService(QStringLiteral("hello"), kMessage, kSession);
        QTRY_VERIFY_WITH_TIMEOUT(held, 30000);
        QVERIFY(m_service->isActive());
        // The request has reached the server and no answer has gone out, so the stop falls exactly
        // between the two.
        m_service->stop();
        QTRY_COMPARE_WITH_TIMEOUT(ends.cancelled, 1, 10000);
        QVERIFY(!m_service->isActive());
        held->respond(200, "audio/wav", m_wav);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(cachePath(QStringLiteral("hello"))), 30000);
        // The final file can appear while a temporary one is still in the folder, so the count is
        // waited for too.
        QTRY_COMPARE_WITH_TIMEOUT(ttsFiles().size(), 1, 30000);
        QVERIFY(FakeAudioPlayer::log().played.isEmpty());
        // The late audio must not report a second end to an owner that has already heard it was
        // cancelled.
        QCOMPARE(ends.total(), 1);
    }

    // A newer request wins over an older one whose audio comes later; the older owner hears
    // it was cancelled when the newer started.
    void newerRequestWins()
    {
        useService(QStringLiteral("/tts"));
        const QString otherMessage = QStringLiteral("11111111-2222-3333-4444-555555555555");
        QPointer<LoopbackExchange> held;
        // The two requests are told apart by the text in their bodies: the older one is held back,
        // the newer one is answered at once. The added suffixes make the two audios differ, so the
        // log shows whose bytes were played.
        m_server->handler = [&](const RecordedRequest& request, LoopbackExchange* exchange) {
            if (QJsonDocument::fromJson(request.body).object().value(QStringLiteral("text")).toString()
                == QStringLiteral("older"))
                held = exchange;
            else
                exchange->respond(200, "audio/wav", m_wav + "newer");
        };
        // Keeps the newer audio playing. If it finished by itself, the run would be over before
        // the older audio arrives and the checks below would prove nothing.
        FakeAudioPlayer::log().autoFinish = false;
        SpeechEnds older;
        older.own(*m_service);
        m_service->speakWithCustomService(QStringLiteral("older"), kMessage, kSession);
        QTRY_VERIFY_WITH_TIMEOUT(held, 30000);
        SpeechEnds newer;
        newer.own(*m_service);
        m_service->speakWithCustomService(QStringLiteral("newer"), otherMessage, kSession);
        QTRY_COMPARE_WITH_TIMEOUT(older.cancelled, 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(FakeAudioPlayer::log().played.size(), 1, 30000);
        // Answered only after the newer audio has started, which is the order under test.
        held->respond(200, "audio/wav", m_wav + "older");
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(cachePath(QStringLiteral("older"))), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(ttsFiles().size(), 2, 30000);
        QCOMPARE(FakeAudioPlayer::log().played, QList<QByteArray>{m_wav + "newer"});
        // The older audio went to the cache without ending or replacing the newer run.
        QVERIFY(m_service->isActive());
        QCOMPARE(newer.total(), 0);
        // The player does not finish by itself here, so the newer run needs a stop to end.
        m_service->stop();
        QTRY_COMPARE_WITH_TIMEOUT(newer.cancelled, 1, 10000);
        QCOMPARE(older.total(), 1);
    }

    // Which service speaks: the selected one when it has an address, else the first that
    // has one; with none, nothing is sent and the run ends.
    void choosesAUsableService()
    {
        useService(QStringLiteral("/second"));
        CustomTTSSettings blank = m_record;
        blank.id = QUuid::createUuid();
        blank.apiUrl.clear();
        CustomTTSSettings first = m_record;
        first.id = QUuid::createUuid();
        first.apiUrl = m_server->url(QStringLiteral("/first"));
        m_server->route(QStringLiteral("/first"), ScriptedReply::text(m_wav, 200, "audio/wav"));
        // The selected record has no address, so the list order decides: the blank one is skipped
        // and /first comes before /second.
        m_s->state->setCustomTTSSettings({blank, first, m_record});
        m_s->state->setSelectedCustomTTSId(blank.id);
        SpeechEnds ends;
        speakAndWait(ends, QStringLiteral("hello"));
        QCOMPARE(m_server->requestsTo(QStringLiteral("/first")).size(), 1);
        // One request in total, so /second was not tried as well.
        QCOMPARE(m_server->requestCount(), 1);

        m_s->state->setCustomTTSSettings({blank});
        SpeechEnds none;
        // speakAndWait() is not used here because the moment right after the call has to be looked
        // at first.
        none.own(*m_service);
        m_service->speakWithCustomService(QStringLiteral("other"), kMessage, kSession);
        QCOMPARE(none.total(), 0); // never before the call returns
        QTRY_COMPARE_WITH_TIMEOUT(none.total(), 1, 10000);
        QCOMPARE(none.failures, QStringList{QStringLiteral("没有可用的 TTS 服务")});
        QCOMPARE(m_server->requestCount(), 1);
    }

    // Only http and https addresses are posted to: a file address would make a local file
    // the audio.
    void postsOnlyToWebAddresses()
    {
        useService(QStringLiteral("/tts"));
        QFile secret(m_fixtures.filePath(QStringLiteral("secret.wav")));
        QVERIFY(secret.open(QIODevice::WriteOnly));
        // The file holds playable audio, so if it were ever read the run would finish; only a
        // refusal of the address can give the expected failure.
        secret.write(m_wav);
        secret.close();
        m_record.apiUrl = QUrl::fromLocalFile(secret.fileName()).toString();
        // The id is unchanged, so the selection made in useService() still points to this record.
        m_s->state->setCustomTTSSettings({m_record});
        SpeechEnds ends;
        speakAndWait(ends, QStringLiteral("hello"));
        QCOMPARE(ends.failures, QStringList{QStringLiteral("TTS 服务地址无效")});
        QVERIFY(FakeAudioPlayer::log().played.isEmpty());
        QCOMPARE(ttsFiles(), QStringList());
    }

    // Cache paths come from parsed UUIDs: ids that are not UUID text never reach a path.
    void cachePathsUseParsedIdsOnly()
    {
        useService(QStringLiteral("/tts"));
        m_server->route(QStringLiteral("/tts"), ScriptedReply::text(m_wav, 200, "audio/wav"));
        const QString root = TTSService::audioCacheDirectory(kSession);
        QCOMPARE(QFileInfo(root).fileName(), kSession);
        SpeechEnds ends;
        ends.own(*m_service);
        m_service->speakWithCustomService(QStringLiteral("hello"), QStringLiteral("../../escaped"), kSession);
        // An id that is not a UUID does not fail the reading; the audio is cached under a
        // substitute.
        QTRY_COMPARE_WITH_TIMEOUT(ends.finished, 1, 30000);
        const QStringList files = ttsFiles();
        QCOMPARE(files.size(), 1);
        // The name is a message UUID in upper case, the text's MD5 in lower-case hex and the
        // service's UUID, joined by dashes. The ending is .mp3 even though the bytes here are WAV.
        static const QRegularExpression name(QStringLiteral(
            "^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}-[0-9a-f]{32}-[0-9A-F-]{36}\\.mp3$"));
        QVERIFY2(name.match(files.first()).hasMatch(), qPrintable(files.first()));
        QVERIFY(!QFileInfo::exists(QFileInfo(root).absolutePath() + QStringLiteral("/escaped")));

        // A session id that is not UUID text gets a fresh folder named by a UUID.
        const QString fresh = TTSService::audioCacheDirectory(QStringLiteral("../../x"));
        QVERIFY(!QUuid(QFileInfo(fresh).fileName()).isNull());
        // The substitute folder sits beside the session's own folder, so the dots in the id had no
        // effect on where it is.
        QCOMPARE(QFileInfo(fresh).absolutePath(), QFileInfo(root).absolutePath());
    }

    // Clearing the selected service removes its key: a restart does not bring it back.
    void clearedSelectionStaysClearedAfterRestart()
    {
        const QUuid id = QUuid::createUuid();
        // Set first so that there is a selection to clear; a state that never had one would pass
        // without showing anything.
        m_s->state->setSelectedCustomTTSId(id);
        m_s->state->setSelectedCustomTTSId(std::nullopt);
        // The state's pending saves go to the store first, then the store is flushed to its file.
        // The other way round, the change could miss the file that is opened again below.
        m_s->state->savePolicy().flush();
        m_s->store->flush();
        const QString path = m_s->dir.filePath(QStringLiteral("s.sqlite3"));
        // Taken down from the user to the used: service, state, store. m_s itself stays, since it
        // holds the folder with the database that is opened next.
        m_service.reset();
        m_s->state.reset();
        m_s->store.reset();
        // A second store and state on the same file stand in for the restarted program, so what
        // they see can only come from the disk.
        UserDefaults store(path);
        AppState restarted(store);
        QCOMPARE(restarted.selectedCustomTTSId(), std::nullopt);
    }
};

TEGU_TEST_MAIN(TestTTSCustom)
#include "test_tts_custom.moc"
