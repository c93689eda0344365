/*
 * Tests how stored actions and usage statistics are turned from JSON into records and back.
 * Table-driven cases name a record type, a fixture file and often a path and a replacement value;
 * the slot looks the type up in codecFor and hands the rest to a shared check for round trips,
 * failures or optional keys. Hand-written cases then look at decoded fields, raw enumeration
 * texts, repeated set elements, non-finite numbers and executions nested in a message. Row paths
 * and list indexes depend on the order of elements in the two fixtures, so moving an element there
 * changes what a case tests.
 */
#include "common/test_main.h"
#include "platform/log.h"
#include "state/action_records.h"
#include "state/json_codec.h"
#include "records_test_support.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <functional>
#include <limits>

using namespace tegu;
using namespace tegu::test;

namespace {

// Lets a table row pick its record type by a string, since a QtTest column holds one fixed type
// and cannot carry a template argument. A name that is not in the map yields a default-constructed
// ListCodec with no error raised here, so a new type must be added before a row can name it.
ListCodec codecFor(const QString& type)
{
    static const QMap<QString, ListCodec> codecs{
        {"Action", listCodec<Action>()},
        {"StatisticsRecord", listCodec<StatisticsRecord>()},
    };
    return codecs.value(type);
}

} // namespace

// QtTest runs the private slots as tests, but not those ending in _data: it calls them first to
// fill the table for the slot with the matching name. Renaming one of such a pair without the
// other cuts the rows off from the check.
class TestRecordsActions : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void roundTrip_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("file");
        QTest::newRow("actions") << "Action" << "action_actions.json";
        QTest::newRow("statistics") << "StatisticsRecord" << "action_statistics.json";
    }
    void roundTrip()
    {
        QFETCH(QString, type);
        QFETCH(QString, file);
        checkRoundTrip(codecFor(type), file);
    }

    // One broken nested value fails its action (or record) and the whole stored list.
    void decodeFailures_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("path");
        // The type of a streamed argument must match its column, so plain texts and numbers for
        // this column are wrapped in QJsonValue below.
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("errorPart");

        const QString actions = "action_actions.json";
        // The stored text for this trigger type is 定时触发; cron is just the enumerator's name in the
        // code and must not be accepted as data. The path reads as element 0, its triggers,
        // element 1, key type.
        QTest::newRow("trigger type cron") << "Action" << actions << "0.triggers.1.type" << QJsonValue("cron") << "type";
        QTest::newRow("trigger type one character off") << "Action" << actions << "0.triggers.0.type" << QJsonValue("定時触发")
                                                        << "type";
        QTest::newRow("trigger without cronExpression") << "Action" << actions << "0.triggers.0.cronExpression" << kRemove
                                                        << "cronExpression";
        QTest::newRow("status as case name") << "Action" << actions << "0.executions.1.status" << QJsonValue("success") << "status";
        QTest::newRow("status one character off") << "Action" << actions << "0.executions.0.status" << QJsonValue("執行中")
                                                  << "status";
        QTest::newRow("status missing") << "Action" << actions << "0.executions.2.status" << kRemove << "status";
        QTest::newRow("execution actionId bad") << "Action" << actions << "0.executions.0.actionId" << QJsonValue("action-1")
                                                << "actionId";
        QTest::newRow("execution endTime as text") << "Action" << actions << "0.executions.1.endTime" << QJsonValue("soon")
                                                   << "endTime";
        QTest::newRow("result role capitalised") << "Action" << actions << "0.executions.1.messageResults.0.role" << QJsonValue("User")
                                                 << "role";
        QTest::newRow("result without content") << "Action" << actions << "0.executions.1.messageResults.2.content" << kRemove
                                                << "content";
        QTest::newRow("result usedMemory without similarity")
            << "Action" << actions << "0.executions.1.messageResults.1.usedMemories.0.similarity" << kRemove << "similarity";
        QTest::newRow("result tool call bad confirmation")
            << "Action" << actions << "0.executions.1.messageResults.1.toolCalls.0.confirmationState" << QJsonValue("cancelled")
            << "confirmationState";
        QTest::newRow("result inputTokens as text") << "Action" << actions << "0.executions.1.messageResults.1.inputTokens"
                                                    << QJsonValue("300") << "inputTokens";
        QTest::newRow("action without isScheduled") << "Action" << actions << "1.isScheduled" << kRemove << "isScheduled";
        QTest::newRow("action without executions") << "Action" << actions << "1.executions" << kRemove << "executions";
        QTest::newRow("threshold as text") << "Action" << actions << "0.memorySimilarityThreshold" << QJsonValue("0.7")
                                           << "memorySimilarityThreshold";
        // contextCount takes whole numbers; 2.5 has to be refused, not cut to 2.
        QTest::newRow("contextCount fractional") << "Action" << actions << "0.contextCount" << QJsonValue(2.5) << "contextCount";
        // For a bad element of a plain list the expected text is the list's key, whereas the bad
        // message role below is located by index as messages[1].
        QTest::newRow("library id bad") << "Action" << actions << "0.selectedMemoryLibraryIds.0" << QJsonValue("lib") << "selectedMemoryLibraryIds";
        QTest::newRow("tool ids hold a number") << "Action" << actions << "0.selectedToolIds.1" << QJsonValue(3) << "selectedToolIds";
        QTest::newRow("message role bad") << "Action" << actions << "0.messages.1.role" << QJsonValue("bot") << "messages[1]";
        QTest::newRow("message without timestamp") << "Action" << actions << "0.messages.0.timestamp" << kRemove << "timestamp";
        // Null counts as missing for a required key, hence an error that says missing although the
        // key is there.
        QTest::newRow("action id null") << "Action" << actions << "1.id" << kNull << "id: missing";

        const QString stats = "action_statistics.json";
        QTest::newRow("record type capitalised") << "StatisticsRecord" << stats << "0.type" << QJsonValue("ChatCreated") << "type";
        QTest::newRow("record type unknown") << "StatisticsRecord" << stats << "2.type" << QJsonValue("actionFailed") << "type";
        QTest::newRow("tool count as text") << "StatisticsRecord" << stats << "3.toolCallsByName.web-search" << QJsonValue("2")
                                            << "toolCallsByName";
        QTest::newRow("tool count fractional") << "StatisticsRecord" << stats << "3.toolCallsByName.web-search" << QJsonValue(1.5)
                                               << "toolCallsByName";
        QTest::newRow("toolCallsByName as array") << "StatisticsRecord" << stats << "3.toolCallsByName" << QJsonValue(QJsonArray{})
                                                  << "toolCallsByName";
        QTest::newRow("record without timestamp") << "StatisticsRecord" << stats << "1.timestamp" << kRemove << "timestamp";
        QTest::newRow("record modelId bad") << "StatisticsRecord" << stats << "1.modelId" << QJsonValue("gpt") << "modelId";
    }
    void decodeFailures()
    {
        QFETCH(QString, type);
        QFETCH(QString, file);
        QFETCH(QString, path);
        QFETCH(QJsonValue, value);
        QFETCH(QString, errorPart);
        checkDecodeFailure(codecFor(type), file, path, value, errorPart);
    }

    // Optional keys: missing or null read as absent and are left out when written.
    void optionalKeys_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonValue>("value");
        // What the key must hold after the record is written again; kRemove here means that the
        // key must be absent.
        QTest::addColumn<QJsonValue>("written");
        const QString actions = "action_actions.json";
        QTest::newRow("scheduleTime missing") << "Action" << actions << "0.scheduleTime" << kRemove << kRemove;
        QTest::newRow("scheduleTime null") << "Action" << actions << "0.scheduleTime" << kNull << kRemove;
        QTest::newRow("selectedModelId null") << "Action" << actions << "0.selectedModelId" << kNull << kRemove;
        QTest::newRow("endTime null") << "Action" << actions << "0.executions.1.endTime" << kNull << kRemove;
        QTest::newRow("result toolCalls null") << "Action" << actions << "0.executions.1.messageResults.1.toolCalls" << kNull << kRemove;
        // An empty list is a value and not the same as none: it is read and written back as [],
        // whereas the null toolCalls above disappear.
        QTest::newRow("result empty usedMemories kept") << "Action" << actions << "0.executions.1.messageResults.2.usedMemories"
                                                        << QJsonValue(QJsonArray{}) << QJsonValue(QJsonArray{});
        QTest::newRow("modelName null") << "StatisticsRecord" << "action_statistics.json" << "2.modelName" << kNull << kRemove;
        QTest::newRow("empty tool count map kept") << "StatisticsRecord" << "action_statistics.json" << "3.toolCallsByName"
                                                   << QJsonValue(QJsonObject{}) << QJsonValue(QJsonObject{});
        // The key is not part of the record, so it is lost on the next write instead of being
        // carried along.
        QTest::newRow("unknown key ignored") << "StatisticsRecord" << "action_statistics.json" << "0.platform" << QJsonValue("linux")
                                             << kRemove;
    }
    void optionalKeys()
    {
        QFETCH(QString, type);
        QFETCH(QString, file);
        QFETCH(QString, path);
        QFETCH(QJsonValue, value);
        QFETCH(QJsonValue, written);
        checkLenientRead(codecFor(type), file, path, value, written);
    }

    void decodedValues()
    {
        auto r = json::decodeList<Action>(readFixture("action_actions.json"));
        QVERIFY(r.isOk());
        const Action& a = r.value().at(0);
        QCOMPARE(a.messages.size(), 2);
        QCOMPARE(a.messages.at(1).role, Message::MessageRole::assistant);
        QCOMPARE(a.triggers.size(), 2);
        QCOMPARE(a.triggers.at(1).cronExpression, QString("*/30 * * * 1-5"));
        QCOMPARE(a.triggers.at(0).type, ActionTrigger::TriggerType::cron);
        QCOMPARE(a.executions.size(), 3);
        const ActionExecution& running = a.executions.at(0);
        QCOMPARE(running.status, ActionExecution::ExecutionStatus::running);
        // An execution that is still running has no end or duration, and its result list is empty,
        // not absent, because messageResults is not optional.
        QVERIFY(!running.endTime && !running.duration && running.messageResults.isEmpty());
        QCOMPARE(a.executions.at(1).status, ActionExecution::ExecutionStatus::success);
        QCOMPARE(a.executions.at(1).duration, std::optional(12.5));
        QCOMPARE(a.executions.at(2).status, ActionExecution::ExecutionStatus::failed);
        const auto& results = a.executions.at(1).messageResults;
        QVERIFY(!results.at(0).usedMemories && !results.at(0).toolCalls);
        QCOMPARE(results.at(1).usedMemories->at(0).similarity, 0.91);
        QCOMPARE(results.at(1).toolCalls->at(0).infos->value("messageid"), QString("call_1"));
        // The third result stores an empty list; it must stay apart from the first result, whose
        // usedMemories is absent.
        QCOMPARE(results.at(2).usedMemories, std::optional(QList<Message::UsedMemory>{}));
        QCOMPARE(results.at(2).role, Message::MessageRole::tool);
        QCOMPARE(a.scheduleTime, std::optional(json::dateFromReference(700000900)));
        QVERIFY(!r.value().at(1).scheduleTime && !r.value().at(1).selectedModelId);
    }

    void runningExecutionRoundTrip()
    {
        // status is never assigned in this test, so the 执行中 expected below also pins its default
        // to the running state.
        ActionExecution e;
        e.id = QUuid::createUuid();
        e.actionId = QUuid::createUuid();
        // A quarter second is 250 ms, which fits QDateTime's millisecond steps, so the final
        // comparison can demand exact equality.
        e.startTime = json::dateFromReference(700000000.25);
        const QJsonObject o = e.toJson();
        // endTime and duration are left out when unset, while messageResults is written even
        // though it is empty.
        QCOMPARE(sortedKeys(o), QStringList({"actionId", "id", "messageResults", "startTime", "status"}));
        QCOMPARE(o.value("status"), QJsonValue("执行中"));
        QCOMPARE(o.value("id").toString(), json::uuidText(e.id));
        QCOMPARE(o.value("id").toString(), o.value("id").toString().toUpper());
        auto back = ActionExecution::fromJson(o);
        QVERIFY(back.isOk());
        QCOMPARE(back.value(), e);
    }

    void chatCreatedRecordIsMinimal()
    {
        StatisticsRecord s;
        s.id = QUuid::createUuid();
        s.timestamp = json::dateFromReference(700000000);
        s.type = StatisticsRecord::RecordType::chatCreated;
        const QJsonObject o = s.toJson();
        // Unset optional fields such as modelId and toolCallsByName must leave no key behind, not
        // even one holding null.
        QCOMPARE(sortedKeys(o), QStringList({"id", "timestamp", "type"}));
        QCOMPARE(o.value("type"), QJsonValue("chatCreated"));
        QCOMPARE(o.value("timestamp"), QJsonValue(700000000.0));
        QCOMPARE(StatisticsRecord::fromJson(o).value(), s);

        auto stats = json::decodeList<StatisticsRecord>(readFixture("action_statistics.json")).value();
        QCOMPARE(stats.at(3).toolCallsByName, (std::optional<QMap<QString, qint64>>({{"web-search", 2}, {"cmd-execute", 0}})));
        QCOMPARE(stats.at(1).modelName, std::optional(QString("GPT 主力")));
    }

    void enumerationRawValues()
    {
        // Collects the raw texts in the order the list function gives the cases. raw is taken as
        // auto, so each rawValue passed in must be a single static function; an overload would
        // leave its type undeducible.
        auto raws = [](auto all, auto raw) {
            QStringList out;
            for (auto c : all)
                out << raw(c);
            return out;
        };
        QCOMPARE(raws(ActionTrigger::allTriggerTypes(), &ActionTrigger::rawValue), QStringList({"定时触发"}));
        QCOMPARE(raws(ActionExecution::allStatuses(), &ActionExecution::rawValue), QStringList({"执行中", "成功", "失败"}));
        QCOMPARE(raws(StatisticsRecord::allRecordTypes(), &StatisticsRecord::rawValue),
                 QStringList({"chatCreated", "messageExchange", "actionExecuted", "toolCall"}));
        // Each raw text must lead back to its own case, which would fail if two cases shared a
        // text.
        for (auto s : ActionExecution::allStatuses())
            QCOMPARE(ActionExecution::statusFromRaw(ActionExecution::rawValue(s)), s);
        QCOMPARE(ActionExecution::statusFromRaw("success"), std::nullopt);
        // The trailing space matters: the lookup neither trims nor ignores case, as toolcall
        // against toolCall shows below.
        QCOMPARE(ActionExecution::statusFromRaw("成功 "), std::nullopt);
        QCOMPARE(ActionTrigger::triggerTypeFromRaw("cron"), std::nullopt);
        QCOMPARE(StatisticsRecord::recordTypeFromRaw("toolcall"), std::nullopt);
    }

    // Sets are arrays on disk; a repeated element reads once.
    void setsReadWithoutRepeats()
    {
        // The second web-search is dropped and the first-seen order stays, so three elements
        // become web-search, cmd-execute.
        QJsonValue input = withValueAt(fixtureArray("action_actions.json"), {"0", "selectedToolIds"},
                                       QJsonArray{"web-search", "web-search", "cmd-execute"});
        // The two ids differ in the case of one letter. They parse to the same QUuid, so one is
        // left, which means that repeats must be found on parsed ids and not on their text.
        input = withValueAt(input, {"0", "selectedMemoryLibraryIds"},
                            QJsonArray{"1B000000-0000-4000-8000-000000000001", "1b000000-0000-4000-8000-000000000001"});
        auto r = json::decodeList<Action>(compact(input));
        QVERIFY(r.isOk());
        QCOMPARE(r.value().at(0).selectedToolIds, QStringList({"web-search", "cmd-execute"}));
        QCOMPARE(r.value().at(0).selectedMemoryLibraryIds.size(), 1);
    }

    // Non-finite numbers never stop a save and never write what the next load rejects.
    void nonFiniteNumbersStillSave()
    {
        // Must exist before encodeList runs, so that the message logged during the write is
        // captured.
        LogCapture log;
        auto actions = json::decodeList<Action>(readFixture("action_actions.json")).value();
        // JSON has no NaN or infinity. A plain number such as this threshold therefore comes back
        // as 0, while an optional one such as duration comes back absent.
        actions[0].memorySimilarityThreshold = std::numeric_limits<double>::quiet_NaN();
        actions[0].executions[1].duration = std::numeric_limits<double>::infinity();
        actions[0].executions[1].messageResults[1].duration = -std::numeric_limits<double>::infinity();
        const QByteArray text = json::encodeList(actions);
        auto back = json::decodeList<Action>(text);
        QVERIFY2(back.isOk(), qPrintable(back.isErr() ? back.error() : QString()));
        QCOMPARE(back.value().at(0).memorySimilarityThreshold, 0.0);
        QVERIFY(!back.value().at(0).executions.at(1).duration);
        QVERIFY(!back.value().at(0).executions.at(1).messageResults.at(1).duration);
        QVERIFY(log.contains("memorySimilarityThreshold"));
    }

    // A message can carry sub-agent runs; they code through the same records.
    void messageCarriesExecutions()
    {
        const QJsonObject exec = fixtureArray("action_actions.json").at(0)["executions"].toArray().at(1).toObject();
        QJsonObject msg = fixtureArray("action_actions.json").at(0)["messages"].toArray().at(1).toObject();
        msg.insert("actions", QJsonArray{exec});
        auto m = Message::fromJson(msg);
        QVERIFY2(m.isOk(), qPrintable(m.isErr() ? m.error() : QString()));
        QCOMPARE(m.value().actions->size(), 1);
        QCOMPARE(m.value().actions->at(0).status, ActionExecution::ExecutionStatus::success);
        // Comparing the whole object shows that the nested execution, too, loses or gains no key
        // on the way.
        QCOMPARE(m.value().toJson(), msg);
        // A broken execution fails the message around it; it is not skipped.
        msg.insert("actions", QJsonArray{withValueAt(exec, {"status"}, QJsonValue("done"))});
        QVERIFY(Message::fromJson(msg).isErr());
    }
};

// The class is declared in a .cpp file, so the moc output has to be included here for the Q_OBJECT
// members to be defined.
TEGU_TEST_MAIN(TestRecordsActions)
#include "test_records_actions.moc"
