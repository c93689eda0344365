/*
 * Checks the stored JSON form of chat messages, sessions and members by decoding fixture files,
 * encoding the result again and comparing the two. Failure tests take a good fixture, break one
 * value at a slash-separated path and expect the decoder to return an error, for the record alone
 * and for lists that hold it. Further tests cover defaults for older sessions, null and repeated
 * values, non-finite numbers, the long message constructor, copying and the text forms of the
 * enums. Data-driven tests come in pairs: the slot ending in _data fills the table and Qt Test
 * runs the slot of the same name once per row. The test slots share no state, so they don't depend
 * on the order in which they run.
 */
#include "common/test_main.h"
#include "platform/log.h"
#include "state/action_records.h"
#include "state/chat_session.h"
#include "state/json_codec.h"
#include "state/message.h"
#include "records_test_support.h"

#include <QJsonDocument>
#include <QTimeZone>
#include <cmath>
#include <limits>

using namespace tegu;

namespace {

// Loads a fixture and returns its root object. An unreadable fixture ends the whole run through
// qFatal, because this helper returns a value and so can't use QVERIFY, which leaves the calling
// function with a bare return.
QJsonObject fixture(const QString& name)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(tegu::test::readFixture(name), &err);
    // Tests for an object rather than for a parse error, so a file that parses but holds an array
    // at its root is refused too; the message then carries an error text that reports no parse
    // error.
    if (!doc.isObject())
        qFatal("fixture %s: %s", qPrintable(name), qPrintable(err.errorString()));
    return doc.object();
}

// Replaces (or with an undefined value removes) the value at a path such as
// "toolCalls/0/taskInfo/nodes/1/status".
QJsonValue edited(const QJsonValue& root, QStringList path, const QJsonValue& replacement)
{
    // End of the recursion: the path is used up, so the replacement stands in for the whole value.
    // The path is taken by value, so each level shortens its own copy.
    if (path.isEmpty())
        return replacement;
    const QString head = path.takeFirst();
    // JSON values are copied on modification, so every level changes its own copy and hands it
    // back to be stored in its parent. An array step must name an existing index, as writing
    // through arr[i] needs a valid position.
    if (root.isArray()) {
        QJsonArray arr = root.toArray();
        const int i = head.toInt();
        // Removal has to happen in the parent, at the last step of the path, since an undefined
        // value stored in an array would not shorten it. For "images/0" with an undefined
        // replacement, the elements behind index 0 move up by one.
        if (path.isEmpty() && replacement.isUndefined())
            arr.removeAt(i);
        else
            arr[i] = edited(arr.at(i), path, replacement);
        return arr;
    }
    // A missing key reads as undefined and toObject() turns that into an empty object, so a path
    // with a misspelt name creates new objects instead of failing. Paths in the tables must match
    // the fixture exactly.
    QJsonObject obj = root.toObject();
    if (path.isEmpty() && replacement.isUndefined())
        obj.remove(head);
    else
        obj[head] = edited(obj.value(head), path, replacement);
    return obj;
}

// Splits the path and applies the change, leaving root as it was: "toolCalls/0/id" becomes the
// three steps toolCalls, 0 and id. An empty path does not mean the root, because splitting it
// gives one empty step, which would address a key with an empty name.
QJsonObject edit(const QJsonObject& root, const QString& path, const QJsonValue& replacement)
{
    return edited(root, path.split(QLatin1Char('/')), replacement).toObject();
}

// Marks "take this key out" in the tables. It must be spelled out as Undefined, since a
// default-constructed QJsonValue is null, and null is a separate case in these tests.
const QJsonValue removed = QJsonValue(QJsonValue::Undefined);

// Returns the key names in sorted order, so the literal lists compared with it must be written in
// sorted order as well.
QStringList keysOf(const QJsonObject& o)
{
    QStringList k = o.keys();
    k.sort();
    return k;
}

// One-line text of an object. QJsonObject keeps its keys sorted, so two objects with equal content
// give equal text whatever the order of keys in the fixture file.
QString compact(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

// The keys a message may lack. These 20 and the five required ones (id, role, content, timestamp,
// isLoading) make up the 25 keys of the full fixture; a new optional key belongs here too, or its
// null case goes untested.
const QStringList kMessageOptionalKeys = {
    "tool_call_id", "reasoningContent", "inputTokens", "outputTokens", "duration", "status",
    "firstResponseTime", "usedMemories", "toolCalls", "originToolCalls", "displayMsg", "images",
    "responseImages", "cachedImages", "cachedVideos", "videoUrls", "modelId", "parsedMarkdownJSON",
    "actions", "name"};

// The session keys for which both a missing and a null value are errors. The other seven of the 18
// either fall back to a default or stay absent.
const QStringList kSessionRequiredKeys = {
    "id", "title", "systemPrompt", "messages", "selectedToolIds", "selectedMemoryLibraryIds", "contextCount",
    "memorySimilarityThreshold", "maxMemoryCount", "temperature", "createdAt"};

} // namespace

class TestRecordsMessageSession : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // --- stored form: decode, re-encode, compare ------------------------------------------

    void fixtureRoundTrip_data()
    {
        // Column names and types must agree with the QFETCH calls in the test slot; a mismatch
        // shows up only at run time.
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("isSession");
        QTest::newRow("message with all 25 keys") << "message_full.json" << false;
        QTest::newRow("message with the 5 required keys") << "message_minimal.json" << false;
        QTest::newRow("session with all 18 keys") << "session_full.json" << true;
    }
    // Decodes a fixture and expects the encoder to give back the same JSON. This holds only for
    // fixtures already in the form the encoder writes, with upper-case identifiers for instance.
    void fixtureRoundTrip()
    {
        QFETCH(QString, file);
        QFETCH(bool, isSession);
        const QJsonObject stored = fixture(file);
        QJsonObject written;
        if (isSession) {
            auto s = ChatSession::fromJson(stored);
            // The condition inside the message keeps error() from being called on a successful
            // result, even where the macro builds its message before testing.
            QVERIFY2(s.isOk(), qPrintable(s.isErr() ? s.error() : QString()));
            written = s.value().toJson();
        } else {
            auto m = Message::fromJson(stored);
            QVERIFY2(m.isOk(), qPrintable(m.isErr() ? m.error() : QString()));
            written = m.value().toJson();
        }
        // Compares the keys first, so that a lost or added top-level key is reported by name
        // before the full text, nested values included, is compared.
        QCOMPARE(keysOf(written), keysOf(stored));
        QCOMPARE(compact(written), compact(stored));
    }

    // Pins decoded values to their fields. The round trip alone would not notice two fields
    // swapped in both the decoder and the encoder.
    void fullMessageFieldsDecoded()
    {
        auto r = Message::fromJson(fixture(QStringLiteral("message_full.json")));
        QVERIFY(r.isOk());
        const Message& m = r.value();
        QCOMPARE(m.id, QUuid(QStringLiteral("6f9619ff-8b86-d011-b42d-00cf4fc964ff")));
        QCOMPARE(m.role, Message::MessageRole::assistant);
        // The 125 milliseconds show that the fraction of a second survives decoding, and the
        // result is expected in UTC.
        QCOMPARE(m.timestamp, QDateTime(QDate(2024, 4, 11), QTime(22, 38, 10, 125), QTimeZone::utc()));
        // The expected value is wrapped in an optional so that both sides have the same type; an
        // absent field then fails the comparison instead of being dereferenced.
        QCOMPARE(m.inputTokens, std::optional<qint64>(1200));
        QCOMPARE(m.duration, std::optional<double>(3.75));
        QCOMPARE(m.status, std::optional<qint64>(200));
        // Presence and size are checked before at(0), because an index outside the list would stop
        // the program rather than fail this one test.
        QVERIFY(m.usedMemories && m.usedMemories->size() == 1);
        QCOMPARE(m.usedMemories->at(0).similarity, 0.82);
        QVERIFY(m.toolCalls && m.toolCalls->size() == 1);
        const Message::ToolCallInfo& t = m.toolCalls->at(0);
        QCOMPARE(t.confirmationState, std::optional(Message::ToolCallInfo::ConfirmationState::approved));
        QVERIFY(t.taskInfo);
        QCOMPARE(t.taskInfo->nodes.size(), 2);
        // The stored text for this status is "in_progress", which differs from the enumerator's
        // name; rawValues covers the mapping.
        QCOMPARE(t.taskInfo->nodes.at(1).status, TaskStatus::inProgress);
        QCOMPARE(t.processId, std::optional<qint64>(4242));
        // The entries of infos are text, so this is the string "false" and not a boolean. A number
        // in the same place is an error, as the row "infos with a number" shows.
        QCOMPARE(t.infos->value(QStringLiteral("waitingForCompletion")), QStringLiteral("false"));
        // an older inline screenshot and its file path are both kept
        QVERIFY(t.screenshotData && t.screenshotPath);
        QVERIFY(m.actions && m.actions->size() == 1);
        QCOMPARE(m.actions->at(0).status, ActionExecution::ExecutionStatus::success);
        QCOMPARE(m.name, std::optional<QString>(QStringLiteral("小助手")));
    }

    void minimalMessageHasEveryOptionalAbsent()
    {
        auto r = Message::fromJson(fixture(QStringLiteral("message_minimal.json")));
        QVERIFY(r.isOk());
        const Message& m = r.value();
        // These four checks name the same 20 fields as kMessageOptionalKeys, five to a line, so
        // the failing line narrows down which field was filled.
        QVERIFY(!m.tool_call_id && !m.reasoningContent && !m.inputTokens && !m.outputTokens && !m.duration);
        QVERIFY(!m.status && !m.firstResponseTime && !m.usedMemories && !m.toolCalls && !m.originToolCalls);
        QVERIFY(!m.displayMsg && !m.images && !m.responseImages && !m.cachedImages && !m.cachedVideos);
        QVERIFY(!m.videoUrls && !m.modelId && !m.parsedMarkdownJSON && !m.actions && !m.name);
        // A missing timestamp is a decoding error, so this value was read from the fixture and is
        // not a default put in by the decoder.
        QCOMPARE(m.timestamp, json::referenceEpoch());
        QCOMPARE(keysOf(m.toJson()), QStringList({"content", "id", "isLoading", "role", "timestamp"}));
    }

    // Every optional key of a message read as null is absent and not written back.
    void nullOptionalKeysDropped()
    {
        QJsonObject stored = fixture(QStringLiteral("message_full.json"));
        // Starts from the full message so that a real value is replaced under each key, then
        // expects only the five required keys in the output.
        for (const QString& key : kMessageOptionalKeys)
            stored.insert(key, QJsonValue::Null);
        auto r = Message::fromJson(stored);
        QVERIFY2(r.isOk(), qPrintable(r.isErr() ? r.error() : QString()));
        QCOMPARE(keysOf(r.value().toJson()), QStringList({"content", "id", "isLoading", "role", "timestamp"}));

        // A tool call needs its own check, since nulling toolCalls above discards the calls as a
        // whole and never reaches the keys inside them.
        QJsonObject call = fixture(QStringLiteral("message_full.json"))["toolCalls"].toArray().at(0).toObject();
        // These 11 keys are the optional ones of a tool call; the four left over (id, isLoading,
        // query, toolName) are required and must be all that is written.
        for (const char* key : {"args", "results", "duration", "error", "screenshotData", "screenshotPath",
                                "confirmationState", "confirmationMessage", "taskInfo", "processId", "infos"})
            call.insert(QLatin1String(key), QJsonValue::Null);
        auto t = Message::ToolCallInfo::fromJson(call);
        QVERIFY(t.isOk());
        QCOMPARE(keysOf(t.value().toJson()), QStringList({"id", "isLoading", "query", "toolName"}));
    }

    // Reading accepts identifiers in either case, but writing has one form: upper case without
    // braces. QUuid's own text is lower case with braces, so a plain toString() would not meet
    // this.
    void lowerCaseIdentifiersWrittenUpperCase()
    {
        QJsonObject stored = fixture(QStringLiteral("message_minimal.json"));
        stored["id"] = QStringLiteral("c0ffee00-1234-4abc-8def-0123456789ab");
        stored["modelId"] = QStringLiteral("a1b2c3d4-e5f6-4711-8899-aabbccddeeff");
        auto r = Message::fromJson(stored);
        QVERIFY(r.isOk());
        const QJsonObject out = r.value().toJson();
        QCOMPARE(out["id"].toString(), QStringLiteral("C0FFEE00-1234-4ABC-8DEF-0123456789AB"));
        QCOMPARE(out["modelId"].toString(), QStringLiteral("A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF"));
    }

    // --- failures ----------------------------------------------------------------------

    void messageFailures_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonValue>("value");
        // For a required key null is as much an error as a missing key, whereas null under an
        // optional key counts as absent. The loop gives two rows for each of the five keys.
        for (const char* key : {"id", "role", "content", "timestamp", "isLoading"}) {
            QTest::addRow("missing %s", key) << QString::fromLatin1(key) << removed;
            QTest::addRow("null %s", key) << QString::fromLatin1(key) << QJsonValue(QJsonValue::Null);
        }
        // Roles are matched exactly, so a capital letter is enough to make the message fail.
        QTest::newRow("role in other case") << "role" << QJsonValue("User");
        QTest::newRow("role outside the list") << "role" << QJsonValue("developer");
        // QUuid's own parser accepts the braced form, so the decoder has to turn it down itself.
        // The next row ends in G, which is not a hexadecimal digit.
        QTest::newRow("id with braces") << "id" << QJsonValue("{6F9619FF-8B86-D011-B42D-00CF4FC964FF}");
        QTest::newRow("id not a uuid") << "id" << QJsonValue("6F9619FF-8B86-D011-B42D-00CF4FC964FG");
        QTest::newRow("id as number") << "id" << QJsonValue(42);
        QTest::newRow("modelId not a uuid") << "modelId" << QJsonValue("gpt-4o");
        QTest::newRow("timestamp as text") << "timestamp" << QJsonValue("734567890");
        QTest::newRow("isLoading as text") << "isLoading" << QJsonValue("false");
        QTest::newRow("inputTokens as text") << "inputTokens" << QJsonValue("1200");
        // An optional field that is present but wrong is an error: 12.5 is neither cut to 12 nor
        // treated as absent.
        QTest::newRow("inputTokens with a fraction") << "inputTokens" << QJsonValue(12.5);
        QTest::newRow("duration as text") << "duration" << QJsonValue("3.75");
        QTest::newRow("images not a list") << "images" << QJsonValue("data:image/png;base64,AA==");
        // Replaces only the first element, showing that one bad entry fails the whole message
        // instead of being skipped.
        QTest::newRow("images with a number") << "images/0" << QJsonValue(1);
        QTest::newRow("toolCalls as object") << "toolCalls" << QJsonValue(QJsonObject());
        QTest::newRow("tool call without id") << "toolCalls/0/id" << removed;
        QTest::newRow("tool call without toolName") << "toolCalls/0/toolName" << removed;
        QTest::newRow("tool call without query") << "toolCalls/0/query" << removed;
        QTest::newRow("tool call without isLoading") << "toolCalls/0/isLoading" << removed;
        QTest::newRow("tool call id with braces")
            << "toolCalls/0/id" << QJsonValue("{0F2B4C6D-8E9A-4B1C-9D3E-5F7A9B1C3D5E}");
        // "cancelled" is a valid task status but not a confirmation state, so the two sets of raw
        // values must be kept apart.
        QTest::newRow("confirmation state cancelled") << "toolCalls/0/confirmationState" << QJsonValue("cancelled");
        QTest::newRow("confirmation state in capitals") << "toolCalls/0/confirmationState" << QJsonValue("Approved");
        QTest::newRow("processId as text") << "toolCalls/0/processId" << QJsonValue("4242");
        QTest::newRow("infos with a number") << "toolCalls/0/infos/pid" << QJsonValue(4242);
        QTest::newRow("search result without url") << "toolCalls/0/results/0/url" << removed;
        QTest::newRow("task info without nodeCount") << "toolCalls/0/taskInfo/nodeCount" << removed;
        QTest::newRow("task node status with a blank")
            << "toolCalls/0/taskInfo/nodes/1/status" << QJsonValue("in progress");
        QTest::newRow("task node without detail") << "toolCalls/0/taskInfo/nodes/0/detail" << removed;
        QTest::newRow("origin call without arguments") << "originToolCalls/0/arguments" << removed;
        QTest::newRow("used memory similarity as text") << "usedMemories/0/similarity" << QJsonValue("0.82");
        QTest::newRow("cached image without thumbnail") << "cachedImages/0/thumbnailPath" << removed;
        QTest::newRow("cached video without duration") << "cachedVideos/0/duration" << removed;
        // The enumerator is called success, but its name is not the stored text, so the name must
        // be refused.
        QTest::newRow("execution status by case name") << "actions/0/status" << QJsonValue("success");
        QTest::newRow("execution result role unknown") << "actions/0/messageResults/0/role" << QJsonValue("bot");
        // An empty path tells messageFailures to build a root that is not an object; the value
        // column is not used for this row.
        QTest::newRow("not an object") << "" << QJsonValue();
    }
    // Breaks one value of the full message and expects the error to come back from three levels:
    // the message alone, a list of messages and a session that contains it.
    void messageFailures()
    {
        QFETCH(QString, path);
        QFETCH(QJsonValue, value);
        const QJsonObject good = fixture(QStringLiteral("message_full.json"));
        // edit() can only return an object, so the case of a wrong root type is built here by
        // wrapping the good message in an array.
        const QJsonValue bad = path.isEmpty() ? QJsonValue(QJsonArray{good}) : QJsonValue(edit(good, path, value));
        auto r = Message::fromJson(bad);
        QVERIFY(r.isErr());
        QVERIFY(!r.error().isEmpty());

        // one failing message fails every list that holds it
        QJsonArray list{good, bad};
        // The good message stands first, so a decoder that returned the elements read so far would
        // be caught: the list succeeds as a whole or not at all.
        auto all = json::decodeList<Message>(QJsonDocument(list).toJson());
        QVERIFY(all.isErr());
        QJsonObject session = fixture(QStringLiteral("session_full.json"));
        QJsonArray messages = session["messages"].toArray();
        messages.append(bad);
        // toArray() returned a copy, so the extended list must be stored back. Without this line
        // the session would still be valid and the check below would fail.
        session["messages"] = messages;
        QVERIFY(ChatSession::fromJson(session).isErr());
    }

    void sessionFailures_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonValue>("value");
        // Two rows for each of the 11 required keys, 22 in all, ahead of the hand-written cases.
        for (const QString& key : kSessionRequiredKeys) {
            QTest::addRow("missing %s", qPrintable(key)) << key << removed;
            QTest::addRow("null %s", qPrintable(key)) << key << QJsonValue(QJsonValue::Null);
        }
        QTest::newRow("temperature as text") << "temperature" << QJsonValue("0.7");
        QTest::newRow("contextCount with a fraction") << "contextCount" << QJsonValue(6.5);
        QTest::newRow("toolDepth as text") << "toolDepth" << QJsonValue("2");
        QTest::newRow("id with braces") << "id" << QJsonValue("{5E1D0C8B-2A3F-4E6D-9C1B-7A8F6E5D4C3B}");
        QTest::newRow("selectedModelId not a uuid") << "selectedModelId" << QJsonValue("default");
        QTest::newRow("memory library id with braces")
            << "selectedMemoryLibraryIds/0" << QJsonValue("{0A0B0C0D-1E1F-4A2B-8C3D-4E5F6A7B8C9D}");
        QTest::newRow("tool ids not a list") << "selectedToolIds" << QJsonValue("web-search");
        // A default covers only a missing or null key. A value of the wrong type is an error even
        // for keys that have a default, such as isPinned, isGroupChat and members.
        QTest::newRow("isPinned as text") << "isPinned" << QJsonValue("true");
        QTest::newRow("isGroupChat as number") << "isGroupChat" << QJsonValue(1);
        QTest::newRow("authorizedToolTypes as text") << "authorizedToolTypes" << QJsonValue("skills");
        QTest::newRow("members as object") << "members" << QJsonValue(QJsonObject());
        QTest::newRow("member without temperature") << "members/1/temperature" << removed;
        QTest::newRow("member without name") << "members/0/name" << removed;
        QTest::newRow("member model id with braces")
            << "members/1/selectedModelId" << QJsonValue("{A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF}");
        // The fault lies inside a nested message, so the message decoder's error has to be passed
        // up through the session.
        QTest::newRow("message with unknown role") << "messages/1/role" << QJsonValue("Assistant");
    }
    void sessionFailures()
    {
        QFETCH(QString, path);
        QFETCH(QJsonValue, value);
        const QJsonObject good = fixture(QStringLiteral("session_full.json"));
        const QJsonObject bad = edit(good, path, value);
        QVERIFY(ChatSession::fromJson(bad).isErr());
        QJsonArray list{good, bad};
        QVERIFY(json::decodeList<ChatSession>(QJsonDocument(list).toJson()).isErr());
        // Counter-check: the same kind of list with two good sessions decodes, so the failure
        // above comes from the broken one. It also shows that a list may hold two sessions with
        // the same id.
        QVERIFY(json::decodeList<ChatSession>(QJsonDocument(QJsonArray{good, good}).toJson()).isOk());
    }

    // --- session defaults and sets --------------------------------------------------------

    void legacySessionGetsDefaults()
    {
        // A session stored without the newer keys must still load. Four of them take an empty or
        // false default, while toolDepth, acpSessionId and selectedModelId simply stay absent.
        auto r = ChatSession::fromJson(fixture(QStringLiteral("session_legacy.json")));
        QVERIFY2(r.isOk(), qPrintable(r.isErr() ? r.error() : QString()));
        const ChatSession& s = r.value();
        QVERIFY(s.authorizedToolTypes.isEmpty());
        QCOMPARE(s.isPinned, false);
        QCOMPARE(s.isGroupChat, false);
        QVERIFY(s.members.isEmpty());
        QVERIFY(!s.toolDepth);
        QVERIFY(!s.acpSessionId);
        QVERIFY(!s.selectedModelId);
        QCOMPARE(s.selectedToolIds, QStringList{QStringLiteral("web-search")}); // a set of one

        const QJsonObject out = s.toJson();
        // Defaults are written out, so saving such a session adds these four keys, whereas the
        // absent optional ones are left out rather than written as null.
        QCOMPARE(out["authorizedToolTypes"], QJsonValue(QJsonArray()));
        QCOMPARE(out["isPinned"], QJsonValue(false));
        QCOMPARE(out["isGroupChat"], QJsonValue(false));
        QCOMPARE(out["members"], QJsonValue(QJsonArray()));
        QVERIFY(!out.contains("toolDepth"));
        QVERIFY(!out.contains("acpSessionId"));
        QVERIFY(!out.contains("selectedModelId"));
        QVERIFY(!out.contains("someFutureKey"));
        QCOMPARE(out["id"].toString(), QStringLiteral("5E1D0C8B-2A3F-4E6D-9C1B-7A8F6E5D4C3B"));
    }

    void sessionNullDefaultsAndDepth_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<QJsonValue>("written"); // undefined: key left out
        QTest::newRow("isPinned null") << "isPinned" << QJsonValue(QJsonValue::Null) << QJsonValue(false);
        QTest::newRow("isGroupChat null") << "isGroupChat" << QJsonValue(QJsonValue::Null) << QJsonValue(false);
        QTest::newRow("members null") << "members" << QJsonValue(QJsonValue::Null) << QJsonValue(QJsonArray());
        QTest::newRow("authorizedToolTypes null")
            << "authorizedToolTypes" << QJsonValue(QJsonValue::Null) << QJsonValue(QJsonArray());
        QTest::newRow("toolDepth absent") << "toolDepth" << removed << removed;
        QTest::newRow("toolDepth null") << "toolDepth" << QJsonValue(QJsonValue::Null) << removed;
        // Zero is a real depth and differs from "not set". Code that tests the number instead of
        // its presence would drop the key.
        QTest::newRow("toolDepth 0 kept") << "toolDepth" << QJsonValue(0) << QJsonValue(0);
        QTest::newRow("acpSessionId null") << "acpSessionId" << QJsonValue(QJsonValue::Null) << removed;
        QTest::newRow("selectedModelId null") << "selectedModelId" << QJsonValue(QJsonValue::Null) << removed;
        // Repeats are removed while the order of first appearance is kept: skills, cmd-execute,
        // skills becomes skills, cmd-execute.
        QTest::newRow("repeated authorized types")
            << "authorizedToolTypes" << QJsonValue(QJsonArray{"skills", "cmd-execute", "skills"})
            << QJsonValue(QJsonArray{"skills", "cmd-execute"});
        // Both texts spell the same identifier, so repeats have to be found on the parsed value
        // and not on the text. One entry remains, in upper case.
        QTest::newRow("repeated library ids in two cases")
            << "selectedMemoryLibraryIds"
            << QJsonValue(QJsonArray{"0A0B0C0D-1E1F-4A2B-8C3D-4E5F6A7B8C9D", "0a0b0c0d-1e1f-4a2b-8c3d-4e5f6a7b8c9d"})
            << QJsonValue(QJsonArray{"0A0B0C0D-1E1F-4A2B-8C3D-4E5F6A7B8C9D"});
    }
    // Stores one value under one key of the full session, then checks what the encoder writes for
    // that key.
    void sessionNullDefaultsAndDepth()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, stored);
        QFETCH(QJsonValue, written);
        auto r = ChatSession::fromJson(edit(fixture(QStringLiteral("session_full.json")), key, stored));
        QVERIFY2(r.isOk(), qPrintable(r.isErr() ? r.error() : QString()));
        const QJsonObject out = r.value().toJson();
        if (written.isUndefined()) {
            QVERIFY(!out.contains(key));
        } else {
            QCOMPARE(out.value(key), written);
        }
        // Runs for every row: whatever was read, no top-level key of the output may be null.
        for (auto it = out.begin(); it != out.end(); ++it)
            QVERIFY2(!it->isNull(), qPrintable(it.key()));
    }

    // A member's selectedModelId is its optional key: the first member of the fixture has none,
    // and the encoder leaves the key out instead of writing null.
    void memberOptionalModel()
    {
        const QJsonObject stored = fixture(QStringLiteral("session_full.json"))["members"].toArray().at(0).toObject();
        auto r = ChatMember::fromJson(stored);
        QVERIFY(r.isOk());
        QVERIFY(!r.value().selectedModelId);
        QCOMPARE(r.value().temperature, 0.7);
        QCOMPARE(keysOf(r.value().toJson()), QStringList({"id", "name", "systemPrompt", "temperature"}));
    }

    // --- non-finite numbers ------------------------------------------------------------------

    void nonFiniteNumbersNeverStopASave()
    {
        // JSON has no way to write NaN or infinity, and Qt writes null in their place. A null
        // temperature is a decoding error, so a session saved that way could not be loaded again.
        // The encoder must therefore write 0 for a required number and leave an optional one out.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        ChatSession s = ChatSession::fromJson(fixture(QStringLiteral("session_full.json"))).value();
        s.temperature = nan;
        s.memorySimilarityThreshold = -inf;
        // From here on the bad numbers go into nested records, both required ones (temperature,
        // similarity, video duration) and optional ones (the duration of a message and of a tool
        // call).
        s.members[1].temperature = inf;
        s.messages[1].duration = nan;
        s.messages[1].usedMemories = QList<Message::UsedMemory>{{QStringLiteral("m"), inf}};
        s.messages[1].cachedVideos = QList<Message::CachedVideo>{{QStringLiteral("/v.mp4"), nan}};
        Message::ToolCallInfo call;
        call.id = QUuid::createUuid();
        call.duration = inf;
        s.messages[1].toolCalls = QList<Message::ToolCallInfo>{call};

        // Must exist before the encoding below, because the messages checked afterwards are logged
        // during that call.
        LogCapture log;
        const QByteArray text = json::encodeList(QList<ChatSession>{s});
        QVERIFY(!text.isEmpty());
        // The log names the type and the field, so a replaced number can be traced to its place.
        QVERIFY(log.contains(QStringLiteral("ChatSession.temperature")));
        QVERIFY(log.contains(QStringLiteral("ChatMember.temperature")));
        QVERIFY(log.contains(QStringLiteral("Message.duration")));

        // Reading the text back is the real proof: it must decode as a complete list, not merely
        // be non-empty.
        auto back = json::decodeList<ChatSession>(text);
        QVERIFY2(back.isOk(), qPrintable(back.isErr() ? back.error() : QString()));
        const ChatSession& b = back.value().at(0);
        QCOMPARE(b.temperature, 0.0);                // required: written as 0
        QCOMPARE(b.memorySimilarityThreshold, 0.0);
        QCOMPARE(b.members[1].temperature, 0.0);
        QVERIFY(!b.messages[1].duration);            // optional: left out
        QCOMPARE(b.messages[1].usedMemories->at(0).similarity, 0.0);
        QCOMPARE(b.messages[1].cachedVideos->at(0).duration, 0.0);
        QVERIFY(!b.messages[1].toolCalls->at(0).duration);
        // Message 0 was given no bad number, so it must compare equal to the original after the
        // whole trip.
        QCOMPARE(b.messages[0], s.messages[0]);     // the rest is untouched
    }

    // --- constructor, equality and raw values ---------------------------------------------

    void constructorPutsArgumentsInTheirFields()
    {
        // Many neighbouring constructor parameters share a type, so swapped arguments would still
        // compile. Each field therefore gets a value of its own, such as 11 and 22 for the token
        // counts or "img" and "resp" for the image lists.
        const QUuid id = QUuid::createUuid();
        const QUuid model = QUuid::createUuid();
        // The fractions .5 and .25 are exact in binary and are whole milliseconds (500 and 250),
        // so rounding can't disturb the comparison after the round trip below.
        const QDateTime ts = json::dateFromReference(700000000.5);
        const QDateTime first = json::dateFromReference(700000001.25);
        const QList<Message::UsedMemory> mem{{QStringLiteral("mem"), 0.5}};
        Message::ToolCallInfo call;
        call.id = QUuid::createUuid();
        call.toolName = QStringLiteral("命令执行");
        const QList<Message::OriginToolCall> origin{{QStringLiteral("c1"), QStringLiteral("f"), QStringLiteral("{}")}};
        const QList<Message::CachedImage> imgs{{QStringLiteral("/o.png"), QStringLiteral("/t.png")}};
        const QList<Message::CachedVideo> vids{{QStringLiteral("/v.mp4"), 3}};
        const Message m(id, Message::MessageRole::tool, QStringLiteral("content"), QStringLiteral("display"), ts, true,
                        11, 22, 1.5, first, mem, QList<Message::ToolCallInfo>{call}, origin,
                        QStringList{QStringLiteral("img")}, QStringList{QStringLiteral("resp")}, imgs, vids,
                        QStringList{QStringLiteral("vid")}, model, QStringLiteral("[]"), QStringLiteral("call_1"),
                        QStringLiteral("why"), QStringLiteral("成员"));
        QCOMPARE(m.id, id);
        QCOMPARE(m.role, Message::MessageRole::tool);
        QCOMPARE(m.content, QStringLiteral("content"));
        QCOMPARE(m.displayMsg, std::optional<QString>(QStringLiteral("display")));
        QCOMPARE(m.timestamp, ts);
        QCOMPARE(m.isLoading, true);
        QCOMPARE(m.inputTokens, std::optional<qint64>(11));
        QCOMPARE(m.outputTokens, std::optional<qint64>(22));
        QCOMPARE(m.duration, std::optional<double>(1.5));
        QCOMPARE(m.firstResponseTime, std::optional<QDateTime>(first));
        QCOMPARE(m.usedMemories, std::optional(mem));
        QCOMPARE(m.toolCalls->at(0).toolName, QStringLiteral("命令执行"));
        QCOMPARE(m.originToolCalls, std::optional(origin));
        QCOMPARE(m.images, std::optional(QStringList{QStringLiteral("img")}));
        QCOMPARE(m.responseImages, std::optional(QStringList{QStringLiteral("resp")}));
        QCOMPARE(m.cachedImages, std::optional(imgs));
        QCOMPARE(m.cachedVideos, std::optional(vids));
        QCOMPARE(m.videoUrls, std::optional(QStringList{QStringLiteral("vid")}));
        QCOMPARE(m.modelId, std::optional(model));
        QCOMPARE(m.parsedMarkdownJSON, std::optional<QString>(QStringLiteral("[]")));
        QCOMPARE(m.tool_call_id, std::optional<QString>(QStringLiteral("call_1")));
        QCOMPARE(m.reasoningContent, std::optional<QString>(QStringLiteral("why")));
        QCOMPARE(m.name, std::optional<QString>(QStringLiteral("成员")));

        const QJsonObject out = m.toJson();
        // The constructor call passes neither status nor actions, so both stay absent. That leaves
        // 25 - 2 = 23 keys, the number expected below.
        QVERIFY(!out.contains("status"));
        QVERIFY(!out.contains("actions"));
        QCOMPARE(out.size(), 23);
        auto back = Message::fromJson(out);
        QVERIFY(back.isOk());
        // Compares the whole message, including parts the single checks above skip, such as the id
        // of the tool call.
        QCOMPARE(back.value(), m);
    }

    // Changes a copy and checks two things: the original keeps its content, and equality notices
    // the change.
    void copiesAreIndependentAndCompared()
    {
        Message a = Message::fromJson(fixture(QStringLiteral("message_full.json"))).value();
        Message b = a;
        QCOMPARE(b, a);
        (*b.actions)[0].messageResults[0].content = QStringLiteral("changed");
        // Only a text two lists deep was changed, so equality has to compare the nested records
        // and not just their number.
        QVERIFY(!(b == a));
        QCOMPARE(a.actions->at(0).messageResults.at(0).content, QStringLiteral("子任务完成"));
        // Makes both equal again, so that the next inequality can come from status alone.
        b = a;
        b.status = 500;
        QVERIFY(!(b == a));
        // After the move b must not be read again; only the target is checked.
        Message moved = std::move(b);
        QCOMPARE(moved.status, std::optional<qint64>(500));
    }

    // Each row lists the stored texts in the order in which the matching all... function returns
    // the values, because the lists are compared as a whole at the end.
    void rawValues_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("raws");
        QTest::newRow("role") << "role" << QStringList{"user", "assistant", "system", "tool"};
        QTest::newRow("confirmation") << "confirmation" << QStringList{"pending", "approved", "rejected"};
        QTest::newRow("task status") << "task" << QStringList{"pending", "completed", "cancelled", "in_progress"};
    }
    // For each enum, turns every value into its text and back, then tries near misses that must
    // give no value.
    void rawValues()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, raws);
        QStringList written;
        if (kind == "role") {
            for (auto v : Message::allRoles()) {
                written << Message::rawValue(v);
                QCOMPARE(Message::roleFromRaw(Message::rawValue(v)), std::optional(v));
            }
            // The match is exact: letter case is not ignored and a leading blank is not trimmed.
            QVERIFY(!Message::roleFromRaw(QStringLiteral("USER")));
            QVERIFY(!Message::roleFromRaw(QStringLiteral(" user")));
        } else if (kind == "confirmation") {
            using T = Message::ToolCallInfo;
            for (auto v : T::allConfirmationStates()) {
                written << T::rawValue(v);
                QCOMPARE(T::confirmationStateFromRaw(T::rawValue(v)), std::optional(v));
            }
            QVERIFY(!T::confirmationStateFromRaw(QStringLiteral("cancelled")));
        } else {
            for (auto v : allTaskStatuses()) {
                written << rawValue(v);
                QCOMPARE(taskStatusFromRaw(rawValue(v)), std::optional(v));
            }
            // Only "in_progress" is valid. The form with a blank, the enumerator's name and a
            // capital first letter are all refused.
            QVERIFY(!taskStatusFromRaw(QStringLiteral("in progress")));
            QVERIFY(!taskStatusFromRaw(QStringLiteral("inProgress")));
            QVERIFY(!taskStatusFromRaw(QStringLiteral("Pending")));
        }
        // Compares the complete list, so an added, removed or reordered enum value, or a changed
        // text, fails here until the row is adapted.
        QCOMPARE(written, raws);
    }
};

// Supplies the program's entry point for this test class. The .moc include after it is needed
// because a class with Q_OBJECT is defined in a source file, and the generated code must come
// after the full class definition.
TEGU_TEST_MAIN(TestRecordsMessageSession)
#include "test_records_message_session.moc"
