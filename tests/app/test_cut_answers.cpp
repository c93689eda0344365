// Answers that did not arrive whole, through the application's own start-up, stored and shown as
// cut. The test starts its own executable twice on one home:
//   answer: the chat's model (a loopback server in the same process) sends part of an answer and
//           closes its connection between two events, with neither a finish reason nor "[DONE]"
//           (a server killed mid-answer); then, in another session, part of an answer that is
//           still arriving when the application quits. A third session holds an answer with text
//           stored loading, as a killed run leaves it.
//   reopen: the closed one keeps its text with the cut notice under it; the two others keep
//           their text with "回答已中断" under it, in the store and in the window.

#include "app_phase_run.h"
#include "common/app_phase.h"
#include "common/loopback_server.h"
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/records.h"
#include "common/test_main.h"

#include "app/tegu_app.h"
#include "conversation/conversation_engine.h"
#include "state/app_state.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)

using namespace tegu;
using tegu::test::LoopbackServer;
using tegu::test::RecordedRequest;
using tegu::test::ScriptedReply;

namespace {

const char* const kPhaseVariable = "TEGU_CUT_ANSWERS_PHASE";
const QString kClosedTitle = QStringLiteral("closed mid-answer");
const QString kQuitTitle = QStringLiteral("quit mid-answer");
const QString kKilledTitle = QStringLiteral("killed mid-answer");
const QString kClosedText = QStringLiteral("第一段。第二段。");
const QString kQuitText = QStringLiteral("退出前到达的部分");
const QString kKilledText = QStringLiteral("上次被杀死时的部分回答");
const QString kCutNotice = ConversationEngine::kCutNoticePrefix + QStringLiteral("响应数据流在回答结束前断开");

struct Phase {
    TeguApp& app;
    int status = 0;

    bool check(bool ok, const QString& what)
    {
        if (!ok) {
            std::printf("CUT-FAIL %s\n", qPrintable(what));
            std::fflush(stdout);
            status = 1;
        }
        return ok;
    }
};

const ChatSession* sessionTitled(const AppState& state, const QString& title)
{
    for (qsizetype i = 0; i < state.chatSessionCount(); ++i)
        if (state.chatSessionAt(i).title == title)
            return &state.chatSessionAt(i);
    return nullptr;
}

QString shape(const QList<Message>& messages)
{
    QStringList parts;
    for (const Message& m : messages)
        parts.append(Message::rawValue(m.role) + QLatin1Char(':') + m.content.left(40) + QLatin1Char('/')
                     + m.displayMsg.value_or(QString()) + (m.isLoading ? QStringLiteral(" (loading)") : QString()));
    return parts.join(QStringLiteral(" | "));
}

QByteArray textEvent(const QString& text)
{
    return "data: " + QJsonDocument(ScriptedReply::chunk({{QStringLiteral("content"), text}})).toJson(QJsonDocument::Compact)
           + "\n\n";
}

void answer(Phase& p)
{
    AppState& state = p.app.appState();
    // Kept past the phase: the stream held open is cut by the quit, not by the server's end.
    auto* server = new LoopbackServer(&p.app);
    if (!p.check(server->listen(), QStringLiteral("loopback server")))
        return;
    server->answerWith([](const RecordedRequest& request) {
        const QString asked = request.json().value(QStringLiteral("messages")).toArray().last().toObject()
                                  .value(QStringLiteral("content")).toString();
        if (asked == kClosedTitle) // two whole events, then the connection closes
            return ScriptedReply::sseRaw(textEvent(kClosedText.left(4)) + textEvent(kClosedText.mid(4)));
        ScriptedReply open = ScriptedReply::sseRaw(textEvent(kQuitText));
        open.holdOpen = true;
        return open;
    });
    AIModel model = test::model(QStringLiteral("Loopback"));
    model.address = server->url();
    model.token = QStringLiteral("sk-cut");
    state.setModels({model});

    ChatSession killed = test::session(kKilledTitle, {test::message(Message::MessageRole::user, kKilledTitle)});
    Message partial = test::message(Message::MessageRole::assistant, kKilledText);
    partial.isLoading = true;
    killed.messages.append(partial);
    ChatSession closed = test::session(kClosedTitle);
    closed.selectedModelId = model.id;
    ChatSession quit = test::session(kQuitTitle);
    quit.selectedModelId = model.id;
    state.setChatSessions({closed, quit, killed});
    state.setCurrentSessionId(closed.id);
    state.saveData();

    p.app.chatEngine().sendMessage(kClosedTitle, std::nullopt);
    const bool ended = QTest::qWaitFor(
        [&] {
            const ChatSession* s = sessionTitled(state, kClosedTitle);
            return s && s->messages.size() >= 2 && !s->messages.at(1).isLoading;
        },
        30000);
    if (!p.check(ended, QStringLiteral("the closed answer ended")))
        return;

    state.setCurrentSessionId(quit.id);
    p.app.chatEngine().sendMessage(kQuitTitle, std::nullopt);
    const bool arrived = QTest::qWaitFor(
        [&] {
            const ChatSession* s = sessionTitled(state, kQuitTitle);
            return s && s->messages.size() == 2 && s->messages.at(1).content == kQuitText;
        },
        30000);
    p.check(arrived, QStringLiteral("part of the answer arrived before the quit"));
    p.check(server->requestCount() == 2, QStringLiteral("two requests before the quit"));
}

// A message's row in the window: its view model, once the row is there.
QObject* shownRow(Phase& p, const Message& message)
{
    const QString name = QStringLiteral("messageRow_") + message.id.toString(QUuid::WithoutBraces).toUpper();
    QQuickItem* row = nullptr;
    (void)QTest::qWaitFor([&] { return (row = test::findInWindow(p.app.mainWindow(), name)) != nullptr; }, 10000);
    return row ? row->property("viewModel").value<QObject*>() : nullptr;
}

// The session holds the question, the text that arrived and the notice under it, stored and shown.
void checkCut(Phase& p, const QString& title, const QString& text, const QString& notice)
{
    AppState& state = p.app.appState();
    const ChatSession* s = sessionTitled(state, title);
    if (!p.check(s != nullptr, title + QStringLiteral(": stored")))
        return;
    const QList<Message> messages = s->messages;
    const QString got = shape(messages);
    if (!p.check(messages.size() == 3, title + QStringLiteral(": question, text and notice: ") + got))
        return;
    const Message& answer = messages.at(1);
    const Message& under = messages.at(2);
    p.check(!answer.isLoading && answer.content == text && !answer.displayMsg,
            title + QStringLiteral(": the text that arrived stays, shown as text: ") + got);
    p.check(under.role == Message::MessageRole::assistant && under.content.isEmpty() && under.displayMsg == notice
                && !under.isLoading,
            title + QStringLiteral(": the notice under it: ") + got);

    state.setCurrentSessionId(s->id);
    QObject* answerRow = shownRow(p, answer);
    QObject* noticeRow = shownRow(p, under);
    if (!p.check(answerRow && noticeRow, title + QStringLiteral(": both rows are shown")))
        return;
    p.check(!answerRow->property("hasNotice").toBool(), title + QStringLiteral(": the text's row shows the text"));
    p.check(noticeRow->property("mainPiece").toString() == QLatin1String("notice")
                && noticeRow->property("noticeText").toString() == notice,
            title + QStringLiteral(": the row under it shows \"") + noticeRow->property("noticeText").toString()
                + QStringLiteral("\""));
}

void reopen(Phase& p)
{
    checkCut(p, kClosedTitle, kClosedText, kCutNotice);
    checkCut(p, kQuitTitle, kQuitText, ConversationEngine::kInterruptedNotice);
    checkCut(p, kKilledTitle, kKilledText, ConversationEngine::kInterruptedNotice);
}

int runPhase(int argc, char** argv, const QByteArray& phase)
{
    return test::runPhaseInApp<Phase>(argc, argv, [&](Phase& p) {
        if (phase == "answer")
            answer(p);
        else
            reopen(p);
    });
}

} // namespace

class TestCutAnswers : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

    bool run(const QString& phase) { return tegu::test::runAppPhase(m_home.path(), kPhaseVariable, phase, "CUT-FAIL"); }

private slots:
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    void cutAnswersAreStoredAndShownAsCut()
    {
        QVERIFY(m_home.isValid());
        QVERIFY(run(QStringLiteral("answer")));
        QVERIFY(run(QStringLiteral("reopen")));
    }
};

int main(int argc, char** argv)
{
    return tegu::test::phaseTestMain<TestCutAnswers>(argc, argv, kPhaseVariable, runPhase);
}

#include "test_cut_answers.moc"
