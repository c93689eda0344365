// What a message row's buttons ask of the engine, beyond the tool rounds: regenerating walks
// back to the question and drops what follows it, editing resends from the edited question,
// and decisions that name a message, call or session that is not there change nothing.

#include "common/test_main.h"
#include "conversation/engine_fixture.h"

#include <QSignalSpy>
#include <QTest>

using namespace tegu;
using namespace tegu::test;
using Role = Message::MessageRole;
using State = Message::ToolCallInfo::ConfirmationState;

namespace {
// Ids reach the row operations as text. This form, upper case without braces, differs from QUuid's
// default, so the engine must read ids as UUIDs and not compare strings.
QString idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

// Reduces messages to "role:content" so that a request can be compared as a plain list. Ids are
// left out, because resent questions get new ones.
QStringList contents(const QList<Message>& messages)
{
    QStringList out;
    for (const Message& m : messages)
        out << Message::rawValue(m.role) + QLatin1Char(':') + m.content;
    return out;
}

// An assistant message whose only tool call still waits for a decision. The call has its own id,
// separate from the message's, and it is returned through entryId, which must not be null.
Message pendingCall(QUuid* entryId, const QString& tool = QStringLiteral("命令执行"))
{
    Message m(QUuid::createUuid(), Role::assistant, QString());
    Message::ToolCallInfo call;
    call.id = QUuid::createUuid();
    call.toolName = tool;
    call.query = QStringLiteral("ls");
    call.confirmationState = State::pending;
    m.toolCalls = QList<Message::ToolCallInfo>{call};
    *entryId = call.id;
    return m;
}
} // namespace

// The tests put messages straight into the session, call the engine as a row's button would, and
// compare the session and the fakes afterwards. Calls that should have no effect are checked
// against a copy of the session taken before.
class TestConversationRowOperations : public QObject, EngineFixture {
    Q_OBJECT

private slots:
    void regenerateAsksTheQuestionAgain_data()
    {
        // An index into the four messages below. All three rows lead back to the question at index
        // 0, so they share one expected result.
        QTest::addColumn<int>("from"); // the row whose button is pressed
        QTest::newRow("the last answer") << 3;
        QTest::newRow("an answer before a tool message") << 1;
        QTest::newRow("the question itself") << 0;
    }
    void regenerateAsksTheQuestionAgain()
    {
        QFETCH(int, from);
        start();
        // Kept outside the session, so the original ids are still at hand after the engine has
        // replaced the messages.
        const QList<Message> messages{Message(QUuid::createUuid(), Role::user, QStringLiteral("first")),
                                      Message(QUuid::createUuid(), Role::assistant, QStringLiteral("answer")),
                                      Message(QUuid::createUuid(), Role::tool, QStringLiteral("t")),
                                      Message(QUuid::createUuid(), Role::assistant, QStringLiteral("more"))};
        modifyCurrent([&](ChatSession& s) { s.messages = messages; });
        // From index 3 the way back passes "more", the tool message and "answer" before it reaches
        // "first"; from 1 it is one step, and from 0 none.
        engine->regenerateFromMessage(idText(messages.at(from).id));
        // everything from the question on goes; the question is sent again as a new message
        QCOMPARE(fakes.model->requests.size(), 1);
        QCOMPARE(contents(fakes.model->last().messages), QStringList{QStringLiteral("user:first")});
        // The question sent again and the placeholder of its answer; the old answers and the tool
        // message are gone.
        QCOMPARE(current().messages.size(), 2);
        QCOMPARE(current().messages.first().content, QStringLiteral("first"));
        QVERIFY(current().messages.first().id != messages.first().id);
        QVERIFY(lastMessage().isLoading);
    }

    // Two ways to find no question: an answer with no user message before it, and an id that is
    // not in the session. Nothing may be dropped before the question is found, or the lone answer
    // would be lost.
    void regenerateWithoutAQuestionDoesNothing()
    {
        start();
        const Message lone(QUuid::createUuid(), Role::assistant, QStringLiteral("no question"));
        modifyCurrent([&](ChatSession& s) { s.messages = {lone}; });
        const ChatSession before = current();
        engine->regenerateFromMessage(idText(lone.id));
        engine->regenerateFromMessage(idText(QUuid::createUuid()));
        QCOMPARE(current(), before);
        QVERIFY(fakes.model->requests.isEmpty());
    }

    // Editing cuts the session at the edited question: what stands before it stays and is sent as
    // context, what stands after it goes, and the new text takes its place.
    void editResendsFromTheEditedQuestion()
    {
        start();
        const Message keep(QUuid::createUuid(), Role::user, QStringLiteral("keep"));
        const Message old(QUuid::createUuid(), Role::user, QStringLiteral("old"));
        const Message answer(QUuid::createUuid(), Role::assistant, QStringLiteral("a"));
        modifyCurrent([&](ChatSession& s) { s.messages = {keep, old, answer}; });

        // an answer or an unknown message is not edited
        engine->editAndResend(idText(answer.id), QStringLiteral("x"));
        engine->editAndResend(idText(QUuid::createUuid()), QStringLiteral("x"));
        QCOMPARE(current().messages.size(), 3);
        QVERIFY(fakes.model->requests.isEmpty());

        engine->editAndResend(idText(old.id), QStringLiteral("new text"));
        QCOMPARE(fakes.model->requests.size(), 1);
        // The old answer is not in the request, since it answered the text that was replaced.
        QCOMPARE(contents(fakes.model->last().messages), (QStringList{"user:keep", "user:new text"}));
        QCOMPARE(current().messages.size(), 3); // kept, edited, the answer's placeholder
        QCOMPARE(current().messages.at(1).content, QStringLiteral("new text"));
        QVERIFY(lastMessage().isLoading);
    }

    void decisionsOnWhatIsNotThereChangeNothing_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("unknown message") << "message";
        QTest::newRow("unknown call") << "call";
        QTest::newRow("unknown session") << "session";
        QTest::newRow("malformed ids") << "malformed";
    }
    void decisionsOnWhatIsNotThereChangeNothing()
    {
        QFETCH(QString, what);
        start();
        QUuid entryId;
        // The call is truly pending, so with the right ids the decisions below would take effect;
        // only the wrong id of the row holds them back.
        const Message asking = pendingCall(&entryId);
        modifyCurrent([&](ChatSession& s) { s.messages = {Message(QUuid::createUuid(), Role::user, QStringLiteral("q")), asking}; });
        const ChatSession before = current();
        // Each row replaces one of these and leaves the others valid, except the malformed row,
        // which spoils both the message id and the call id.
        QString session, message = idText(asking.id), entry = idText(entryId);
        if (what == QLatin1String("message"))
            message = idText(QUuid::createUuid());
        else if (what == QLatin1String("call"))
            entry = idText(QUuid::createUuid());
        else if (what == QLatin1String("session"))
            session = idText(QUuid::createUuid());
        else
            message = entry = QStringLiteral("not an id");
        // Approving, refusing and always approving run one after another on the same session. The
        // comparison below covers all three, so the call must still be pending after the last.
        engine->handleToolConfirmation(session, message, entry, true);
        engine->handleToolConfirmation(session, message, entry, false);
        engine->alwaysApproveTool(session, message, entry);
        QCOMPARE(current(), before);
        QVERIFY(fakes.tools->calls.isEmpty());
        QVERIFY(fakes.model->requests.isEmpty());
    }

    // Approval for good is stored under a tool type, not the name in the call: "命令执行" becomes
    // "cmd-execute" and "load_skill" becomes "skills". A tool without such a type gets no
    // authorisation, and its call stays pending.
    void alwaysApproveByKindOfTool_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QStringList>("authorised");
        QTest::addColumn<int>("state");
        QTest::newRow("command") << "命令执行" << QStringList{"cmd-execute"} << int(State::approved);
        QTest::newRow("skill") << "load_skill" << QStringList{"skills"} << int(State::approved);
        QTest::newRow("another tool: nothing") << "网络搜索" << QStringList{} << int(State::pending);
    }
    void alwaysApproveByKindOfTool()
    {
        QFETCH(QString, tool);
        QFETCH(QStringList, authorised);
        QFETCH(int, state);
        start(1);
        QUuid entryId;
        const Message asking = pendingCall(&entryId, tool);
        modifyCurrent([&](ChatSession& s) { s.messages = {Message(QUuid::createUuid(), Role::user, QStringLiteral("q")), asking}; });
        engine->alwaysApproveTool(QString(), idText(asking.id), idText(entryId));
        QCOMPARE(current().authorizedToolTypes, authorised);
        // The enum is compared as int because the column holds one. The state is optional, and
        // pendingCall() has set it, so it can be read directly.
        QCOMPARE(int(*current().messages.at(1).toolCalls->first().confirmationState), state);
        // other sessions are not authorised
        for (qsizetype i = 0; i < app().chatSessionCount(); ++i)
            if (app().chatSessionAt(i).id != sessionId)
                QVERIFY(app().chatSessionAt(i).authorizedToolTypes.isEmpty());
    }

    // The decision is recorded on the call, but the chat has moved on: another message follows the
    // one that asked. Running the command now would continue the conversation from an outdated
    // point, so neither a tool nor the model is called.
    void approvingAnOlderMessagesCallRunsNothing()
    {
        start();
        QUuid entryId;
        const Message asking = pendingCall(&entryId);
        modifyCurrent([&](ChatSession& s) {
            // The order matters: the asking message must not be the last one, otherwise this would
            // be an ordinary approval.
            s.messages = {asking, Message(QUuid::createUuid(), Role::assistant, QStringLiteral("later"))};
        });
        engine->handleToolConfirmation(QString(), idText(asking.id), idText(entryId), true);
        QCOMPARE(*current().messages.first().toolCalls->first().confirmationState, State::approved);
        QVERIFY(fakes.tools->calls.isEmpty());
        QVERIFY(fakes.model->requests.isEmpty());
    }
};

// As Q_OBJECT is used in a .cpp file, the moc output is included after the class.
TEGU_TEST_MAIN(TestConversationRowOperations)
#include "test_conversation_row_operations.moc"
