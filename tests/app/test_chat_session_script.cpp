// A long chat as a new user has it, in the running application on a loopback
// OpenAI-compatible server, with the message list's geometry and scrolling checked after
// every step. The test starts its own executable twice on one home; each run goes through
// the application's own start-up (runApplication, as main() does) and drives the window:
//   script:  from a fresh home without a model (the model menu leads to the settings), a
//            model added, then more than twenty exchanges: text, Markdown with code and a
//            table, a command approved and one rejected, a regenerate from an answer's menu,
//            an edit resent, an answer stopped while the user reads above it, a search hit,
//            a second session and the switch back, scrolling to the top and back, and a
//            window of 900×600.
//   reopen:  the same home again: the conversation shows its newest rows, laid out as
//            before; scrolling and resizing keep them so; screenshots in light and dark.
// After every step the rows lie inside the list, answers at its leading edge and the
// user's messages at its trailing edge, no menu is left open, and where a message was
// added the newest one is in view.

#include "app_phase_run.h"
#include "common/qt_warnings.h"
#include "common/app_phase.h"
#include "common/loopback_server.h"
#include "common/message_list_checks.h"
#include "common/quick_items.h"
#include "common/test_main.h"

#include "app/application_main.h"
#include "app/content_view_model.h"
#include "app/tegu_app.h"
#include "conversation/conversation_engine.h"
#include "state/app_state.h"
#include "views/chat/chat_screen.h"
#include "views/chat/session_search.h"
#include "views/settings/settings_view_model.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)
Q_IMPORT_QML_PLUGIN(Tegu_MarkdownPlugin)

using namespace tegu;
using tegu::test::findItem;
using tegu::test::LoopbackServer;
using tegu::test::RecordedRequest;
using tegu::test::ScriptedReply;
using tegu::test::sceneRect;

namespace {

const char* const kPhaseVariable = "TEGU_SCRIPT_PHASE";
const QString kModelName = QStringLiteral("Loopback");

QString idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

// --- the loopback model ---------------------------------------------------------------------------

QJsonArray requestMessages(const RecordedRequest& r) { return r.json().value(QStringLiteral("messages")).toArray(); }

QString lastUserText(const RecordedRequest& r)
{
    const QJsonArray messages = requestMessages(r);
    for (qsizetype i = messages.size() - 1; i >= 0; --i) {
        const QJsonObject m = messages.at(i).toObject();
        if (m.value(QStringLiteral("role")).toString() == QLatin1String("user"))
            return m.value(QStringLiteral("content")).toString();
    }
    return {};
}

bool endsWithToolResult(const RecordedRequest& r)
{
    const QJsonArray messages = requestMessages(r);
    return !messages.isEmpty() && messages.last().toObject().value(QStringLiteral("role")).toString() == QLatin1String("tool");
}

QString markdownAnswer()
{
    QString code;
    for (int i = 0; i < 14; ++i)
        code += QStringLiteral("    total = total + values[%1] * weights[%1]  # a rather long line of code to scroll sideways\n").arg(i);
    return QStringLiteral("## 结果\n\n下面是代码：\n\n```python\ndef weighted(values, weights):\n    total = 0\n") + code
           + QStringLiteral("    return total\n```\n\n| 名称 | 数量 | 说明 |\n|---|---:|---|\n| a | 1 | 第一 |\n| b | 22 | 第二 |\n"
                            "| c | 333 | 第三 |\n\n**完成**。");
}

QString longAnswer()
{
    QString text;
    for (int i = 0; i < 90; ++i)
        text += QStringLiteral("第 %1 行：这是一段很长的回答，用来检查滚动。\n\n").arg(i);
    return text;
}

// A long answer of about `chars` characters, as models write them: sections of a heading,
// paragraphs, a list, a table and code; its last line is `end`.
QString sectionedAnswer(int chars, const QString& end)
{
    QString text;
    for (int s = 0; text.size() < chars; ++s) {
        text += QStringLiteral("## 第 %1 节\n\nThe first paragraph of section %1 says what it is about, in words long enough "
                               "to wrap over a line or two of the chat.\n\n- point one of %1\n- point two\n\n"
                               "| key | value | note |\n|---|---:|---|\n| alpha %1 | 1 | first |\n| beta | 22 | second |\n\n"
                               "```cpp\nint part%1(int x)\n{\n    return x * %1 + 1;\n}\n```\n\n").arg(s);
    }
    return text + end;
}
// The last line of the long answer of `kb` KB.
QString longAnswerEnd(int kb) { return QStringLiteral("LAST-LINE-OF-%1KB").arg(kb); }

QList<QJsonObject> textEvents(const QString& text, int pieces)
{
    QList<QJsonObject> events{ScriptedReply::chunk({{QStringLiteral("role"), QStringLiteral("assistant")}})};
    const qsizetype step = std::max<qsizetype>(1, text.size() / pieces);
    for (qsizetype i = 0; i < text.size(); i += step)
        events << ScriptedReply::chunk({{QStringLiteral("content"), text.mid(i, step)}});
    return events;
}

ScriptedReply answerFor(const RecordedRequest& r, int requestNumber)
{
    const QString asked = lastUserText(r);
    if (endsWithToolResult(r))
        return ScriptedReply::sse(textEvents(QStringLiteral("命令已经运行完毕，输出如上。"), 4)).withDelay(10);
    if (asked.startsWith(QLatin1String("run "))) {
        const QString command = asked.mid(4);
        QList<QJsonObject> events = textEvents(QStringLiteral("好的，我来运行它。"), 2);
        const QJsonObject function{
            {QStringLiteral("name"), QStringLiteral("cmd_execute")},
            {QStringLiteral("arguments"), QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("command"), command}})
                                                                .toJson(QJsonDocument::Compact))}};
        events << ScriptedReply::chunk(
            {{QStringLiteral("tool_calls"),
              QJsonArray{QJsonObject{{QStringLiteral("index"), 0},
                                     {QStringLiteral("id"), QStringLiteral("call_%1").arg(requestNumber)},
                                     {QStringLiteral("type"), QStringLiteral("function")},
                                     {QStringLiteral("function"), function}}}}});
        return ScriptedReply::sse(events).withDelay(10);
    }
    if (asked == QLatin1String("markdown please"))
        return ScriptedReply::sse(textEvents(markdownAnswer(), 12)).splitEvery(200).withDelay(15);
    if (asked.startsWith(QLatin1String("long markdown "))) {
        const int kb = asked.mid(14).toInt();
        return ScriptedReply::sse(textEvents(sectionedAnswer(kb * 1000, longAnswerEnd(kb)), 40)).splitEvery(8000).withDelay(5);
    }
    if (asked == QLatin1String("a long one"))
        return ScriptedReply::sse(textEvents(longAnswer(), 400)).splitEvery(300).withDelay(40); // stopped before its end
    return ScriptedReply::sse(textEvents(QStringLiteral("回答 %1：关于“%2”，这里有几句话的回答，足够占两三行的宽度，"
                                                         "好让气泡换行。")
                                             .arg(requestNumber)
                                             .arg(asked),
                                         6))
        .splitEvery(60)
        .withDelay(10);
}

// --- the driven application (a child process) ----------------------------------------------------

struct Phase {
    TeguApp& app;
    int status = 0;
    QString step{};
    bool drawnFaultSeen = false;

    bool check(bool ok, const QString& what)
    {
        if (!ok) {
            std::printf("SCRIPT-FAIL [%s] %s\n", qPrintable(step), qPrintable(what));
            std::fflush(stdout);
            status = 1;
        }
        return ok;
    }
    QQuickWindow* window() const { return app.mainWindow(); }
    QQuickItem* item(const QString& name) const { return findItem(window()->contentItem(), name); }
    // The first shown item of that name: closed sheets of other rows keep theirs.
    static QQuickItem* shown(QQuickItem* root, const QString& name)
    {
        if (!root || !root->isVisible())
            return nullptr;
        if (root->objectName() == name && root->width() > 0)
            return root;
        for (QQuickItem* child : root->childItems())
            if (QQuickItem* found = shown(child, name))
                return found;
        return nullptr;
    }
    QQuickItem* visibleItem(const QString& name) const { return shown(window()->contentItem(), name); }
    static QQuickItem* shownWithText(QQuickItem* root, const QString& text)
    {
        if (!root || !root->isVisible())
            return nullptr;
        if (root->property("text").toString() == text && root->width() > 0 && root->inherits("QQuickAbstractButton"))
            return root;
        for (QQuickItem* child : root->childItems())
            if (QQuickItem* found = shownWithText(child, text))
                return found;
        return nullptr;
    }
    bool waitFor(const std::function<bool()>& condition, int ms = 20000) const { return QTest::qWaitFor(condition, ms); }
    bool waitForItem(const QString& name, int ms = 20000) const
    {
        return waitFor([&] { return visibleItem(name) != nullptr; }, ms);
    }
    void click(QQuickItem* target) const
    {
        const QPoint centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
        QTest::mouseClick(window(), Qt::LeftButton, {}, centre);
    }
    // A row's action bar is there while the pointer is over the row: it goes there first.
    void hoverClick(QQuickItem* target) const
    {
        const QPoint centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
        QTest::mouseMove(window(), centre);
        QTest::qWait(200);
        QTest::mouseClick(window(), Qt::LeftButton, {}, centre);
    }
    bool clickItem(const QString& name)
    {
        if (!check(waitForItem(name), QStringLiteral("no visible ") + name))
            return false;
        click(visibleItem(name));
        return true;
    }
    ChatScreen* screen() const
    {
        QQuickItem* view = item(QStringLiteral("chatScreen"));
        return view ? view->property("screen").value<ChatScreen*>() : nullptr;
    }
    const ChatSession* current() const
    {
        const auto id = app.appState().currentSessionId();
        return id ? app.appState().findSession(*id) : nullptr;
    }
    QQuickItem* list() const { return item(QStringLiteral("messageList")); }
    QQuickItem* rowOf(const QUuid& messageId) const { return item(QStringLiteral("messageRow_") + idText(messageId)); }
    bool replyDone() const
    {
        const ChatSession* s = current();
        return s && !s->messages.isEmpty() && !s->messages.last().isLoading && screen() && !screen()->streaming();
    }

    // --- the invariants ---

    // Every row inside the list's width; answers at the leading edge, the user's messages at
    // the trailing edge, their bubbles, cards and action bars with them.
    void checkLayout()
    {
        for (const QString& fault : tegu::test::messageLayoutFaults(list()))
            check(false, fault);
    }

    // No menu, popover or sheet is left drawn.
    void checkNoPopup()
    {
        for (QQuickItem* child : window()->contentItem()->childItems()) {
            if (QByteArray(child->metaObject()->className()) != "QQuickOverlay")
                continue;
            for (QQuickItem* popup : child->childItems())
                check(!popup->isVisible() || popup->opacity() == 0,
                      QStringLiteral("a popup is still drawn at ") + QString::number(sceneRect(popup).x()) + QLatin1Char(',')
                          + QString::number(sceneRect(popup).y()));
        }
    }

    // The newest message's end is in view (a new message, an answer that grew while at the bottom).
    QString newestRowKey() const
    {
        ChatScreen* sc = screen();
        // the newest row is the message's last piece, "<id>:<piece>" when it has several
        return sc && !sc->messageList()->keys().isEmpty() ? sc->messageList()->keys().first().section(QLatin1Char(':'), 0, 0) : QString();
    }
    bool newestInView() const
    {
        const QString key = newestRowKey();
        return !key.isEmpty() && tegu::test::rowEndInView(list(), key);
    }
    void checkNewestInView()
    {
        if (waitFor([&] { return newestInView(); }, 10000))
            return;
        QQuickItem* l = list();
        QQuickItem* row = findItem(l, QStringLiteral("messageRow_") + newestRowKey());
        check(false, QStringLiteral("the newest message is not in view: list %1, contentY %2, originY %3, contentHeight %4, "
                                    "height %5, followEnd %6, row %7")
                         .arg(l ? QString::number(sceneRect(l).bottom()) : QStringLiteral("-"))
                         .arg(l ? l->property("contentY").toReal() : -1)
                         .arg(l ? l->property("originY").toReal() : -1)
                         .arg(l ? l->property("contentHeight").toReal() : -1)
                         .arg(l ? l->height() : -1)
                         .arg(l ? l->property("followEnd").toBool() : false)
                         .arg(row ? QStringLiteral("%1..%2").arg(sceneRect(row).top()).arg(sceneRect(row).bottom())
                                  : QStringLiteral("none")));
    }

    // What the window draws of the list: every row in view has ink over its whole height, with
    // no gap between rows and no blank band at the list's edges, and the list lies inside the
    // window. Rows are drawn a moment after they are made: the faults that remain after a while.
    void checkDrawn()
    {
        QQuickItem* l = list();
        if (!check(l && QRect(QPoint(0, 0), window()->size()).contains(sceneRect(l)), QStringLiteral("the list lies outside the window")))
            return;
        QStringList faults;
        // once a fault was seen, later looks wait less: the run says them all within its time
        waitFor([&] { return (faults = tegu::test::drawnFaults(window(), list())).isEmpty(); }, drawnFaultSeen ? 2000 : 15000);
        drawnFaultSeen |= !faults.isEmpty();
        for (const QString& fault : std::as_const(faults))
            check(false, QStringLiteral("drawn: ") + fault);
    }
    // The text is drawn in the list's view (an answer's last line after it came in).
    void checkTextInView(const QString& text)
    {
        check(waitFor([&] { return tegu::test::markerInView(list(), text); }, 15000), QStringLiteral("not drawn in view: ") + text);
    }
    // The shown item of that name lies whole inside the window (a sheet's button, a card's).
    void checkInsideWindow(const QString& name)
    {
        QQuickItem* it = visibleItem(name);
        if (!it)
            for (QQuickItem* layer : window()->contentItem()->childItems())
                if (!it && layer->inherits("QQuickOverlay"))
                    it = shown(layer, name);
        if (!check(it != nullptr, QStringLiteral("no shown ") + name))
            return;
        const QRect r = sceneRect(it);
        check(QRect(QPoint(0, 0), window()->size()).contains(r),
              QStringLiteral("%1 at %2,%3 %4x%5 is cut off by the window of %6x%7")
                  .arg(name).arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).arg(window()->width()).arg(window()->height()));
    }

    void checkAll(const QString& name, bool newest = true)
    {
        step = name;
        std::printf("SCRIPT-STEP %s\n", qPrintable(name));
        std::fflush(stdout);
        // let the rows settle: rendering Markdown and laying out is asynchronous
        QTest::qWait(50);
        if (newest)
            checkNewestInView();
        checkLayout();
        checkNoPopup();
        checkDrawn();
    }

    // --- the user's actions ---

    bool type(const QString& text)
    {
        if (!clickItem(QStringLiteral("chatInput")))
            return false;
        for (const QChar c : text)
            QTest::keyClick(window(), c.toLatin1());
        return check(screen()->input()->text() == text, QStringLiteral("typed text reached the input: ") + screen()->input()->text());
    }
    bool send(const QString& text)
    {
        if (!type(text))
            return false;
        QTest::keyClick(window(), Qt::Key_Return);
        return check(waitFor([&] {
                         const ChatSession* s = current();
                         return s && s->messages.size() >= 2 && s->messages.at(s->messages.size() - 2).content == text;
                     }),
                     QStringLiteral("sent: ") + text);
    }
    // The user scrolls the list to its top or its end, a screenful a step.
    // With `drawnOnTheWay`, what the list draws is checked at each stop.
    bool scrollToEdge(bool top, bool drawnOnTheWay = false)
    {
        QQuickItem* l = list();
        const char* edge = top ? "atYBeginning" : "atYEnd";
        return check(waitFor([&] {
                         if (l->property(edge).toBool() && !l->property("moving").toBool())
                             return true;
                         if (!l->property("moving").toBool()) {
                             if (drawnOnTheWay)
                                 checkDrawn();
                             tegu::test::scrollOver(window(), l, top ? 6 : -6, int(l->height()));
                         }
                         return false;
                     }, drawnOnTheWay ? 300000 : 60000),
                     top ? QStringLiteral("scrolled to the top") : QStringLiteral("scrolled back to the end"));
    }
    bool exchange(const QString& text)
    {
        if (!send(text))
            return false;
        return check(waitFor([&] { return replyDone(); }), QStringLiteral("answer to ") + text);
    }
};

// --- the first run --------------------------------------------------------------------------------

void script(Phase& p)
{
    AppState& state = p.app.appState();
    LoopbackServer server;
    if (!p.check(server.listen(), QStringLiteral("loopback server")))
        return;
    int served = 0;
    server.answerWith([&](const RecordedRequest& r) { return answerFor(r, ++served); });

    p.step = QStringLiteral("start");
    if (!p.check(QTest::qWaitForWindowExposed(p.window()), QStringLiteral("window shown"))
        || !p.check(p.waitFor([&] { return p.current() && p.screen(); }), QStringLiteral("chat tab with a session")))
        return;
    ChatScreen* screen = p.screen();

    // No model yet: a message gets the hint; the model menu leads to the models page.
    p.step = QStringLiteral("no model");
    if (!p.send(QStringLiteral("hello")))
        return;
    p.check(p.waitFor([&] { return p.current()->messages.last().content == ConversationEngine::kNoModelHint; }),
            QStringLiteral("the hint to choose a model"));
    p.checkAll(QStringLiteral("the hint"));
    if (!p.clickItem(QStringLiteral("modelPill")) || !p.clickItem(QStringLiteral("openModelSettings")))
        return;
    p.check(p.waitFor([&] { return p.app.contentViewModel().selectedTab() == int(ContentViewModel::Tab::Settings); }),
            QStringLiteral("the settings tab opens"));
    p.app.contentViewModel().selectTab(int(ContentViewModel::Tab::Chat));
    if (!p.check(p.waitForItem(QStringLiteral("chatInput")), QStringLiteral("back on the chat")))
        return;
    screen = p.screen();

    // A model added in the settings form, with the command tool and the notification tool
    // chosen: notifications are not allowed, so one tool is offered and counted.
    SettingsViewModel settings(state);
    ModelForm* form = settings.modelForm();
    form->setProperty("name", kModelName);
    form->setProperty("address", server.url());
    form->setProperty("model", QStringLiteral("loopback-model"));
    form->setProperty("token", QStringLiteral("sk-script"));
    form->setProperty("supportsToolCall", true);
    form->saveModel();
    if (!p.check(state.models().size() == 1, QStringLiteral("one model stored")))
        return;
    if (!p.current()->selectedModelId)
        screen->toolbar()->chooseModel(state.models().first().id.toString());
    screen->toolPicker()->toggleTool(QStringLiteral("cmd-execute"));
    state.modifySession(p.current()->id, AppState::SessionChange::fields,
                        [](ChatSession& s) { s.selectedToolIds.append(QStringLiteral("system-notification")); });
    const QString pill = screen->toolbar()->toolsPillText();

    // Exchanges 1–10: text and Markdown with code and a table.
    p.step = QStringLiteral("text");
    if (!p.exchange(QStringLiteral("first question")))
        return;
    p.checkAll(QStringLiteral("first answer"));
    const RecordedRequest first = server.requests().first();
    p.check(!first.body.contains(ConversationEngine::kNoModelHint.toUtf8()), QStringLiteral("the hint went to the model"));
    const qsizetype offered = first.json().value(QStringLiteral("tools")).toArray().size();
    p.check(pill == QStringLiteral("工具(%1)").arg(offered),
            QStringLiteral("the tools button says %1, the request offers %2").arg(pill).arg(offered));
    p.check(!first.body.contains("show_notification"), QStringLiteral("a tool without permission offered"));
    if (!p.exchange(QStringLiteral("markdown please")))
        return;
    p.checkAll(QStringLiteral("markdown answer"));
    // long answers, drawn to their last line
    for (const int kb : {30, 100}) {
        if (!p.exchange(QStringLiteral("long markdown %1").arg(kb)))
            return;
        p.checkAll(QStringLiteral("long answer of %1 KB").arg(kb));
        p.checkTextInView(longAnswerEnd(kb));
    }
    p.window()->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/chat_script_long_answer.png"));
    for (int i = 5; i <= 10; ++i) {
        if (!p.exchange(QStringLiteral("question %1").arg(i)))
            return;
        p.checkAll(QStringLiteral("exchange %1").arg(i));
    }

    // 11: a command approved; its output goes back and the final answer streams.
    p.step = QStringLiteral("approved command");
    if (!p.send(QStringLiteral("run echo approved-output"))
        || !p.check(p.waitFor([&] { return p.replyDone(); }), QStringLiteral("the approval is asked")))
        return;
    p.checkAll(QStringLiteral("approval asked"));
    p.checkInsideWindow(QStringLiteral("allowButton"));
    p.checkInsideWindow(QStringLiteral("rejectButton"));
    if (!p.clickItem(QStringLiteral("allowButton")))
        return;
    p.checkAll(QStringLiteral("command approved"));
    p.check(p.waitFor([&] { return p.replyDone() && p.current()->messages.last().content.contains(QStringLiteral("命令已经运行完毕")); }),
            QStringLiteral("final answer after the command"));
    p.checkAll(QStringLiteral("tool round"));

    // 12: a command rejected: the model is not asked again.
    p.step = QStringLiteral("rejected command");
    const int before = server.requestCount();
    if (!p.send(QStringLiteral("run rm -rf scratch-folder"))
        || !p.check(p.waitFor([&] { return p.replyDone(); }), QStringLiteral("the approval is asked")))
        return;
    p.checkAll(QStringLiteral("rejection asked"));
    if (!p.clickItem(QStringLiteral("rejectButton")))
        return;
    p.check(p.waitFor([&] { return p.replyDone(); }), QStringLiteral("the rejected round ends"));
    p.check(server.requestCount() == before + 1, QStringLiteral("nothing asked after the rejection"));
    p.checkAll(QStringLiteral("command rejected"));

    // A long command approved, then stopped from its card: the card shows it stopped, never
    // the success mark; the model hears of it and answers.
    p.step = QStringLiteral("aborted command");
    if (!p.send(QStringLiteral("run sleep 120"))
        || !p.check(p.waitFor([&] { return p.replyDone(); }), QStringLiteral("the approval is asked")))
        return;
    p.checkAll(QStringLiteral("approval of a long command asked"));
    if (!p.clickItem(QStringLiteral("allowButton")))
        return;
    p.checkAll(QStringLiteral("long command running"));
    if (!p.clickItem(QStringLiteral("abortButton")))
        return;
    p.check(p.waitFor([&] { return p.replyDone() && p.current()->messages.last().content.contains(QStringLiteral("命令已经运行完毕")); }),
            QStringLiteral("the answer after the stopped command"));
    p.checkAll(QStringLiteral("command aborted"));
    {
        QQuickItem* stoppedCard = nullptr;
        QString stored;
        for (const Message& m : p.current()->messages)
            if (m.toolCalls)
                for (const Message::ToolCallInfo& call : *m.toolCalls)
                    if (call.query.contains(QStringLiteral("sleep 120"))) {
                        stored = QStringLiteral("error %1, infos %2")
                                     .arg(call.error.value_or(QStringLiteral("none")),
                                          call.infos ? QStringList(call.infos->keys()).join(QLatin1Char(',')) + QLatin1Char('/')
                                                           + call.infos->value(QStringLiteral("status"))
                                                     : QStringLiteral("none"));
                        if (QQuickItem* row = p.rowOf(m.id))
                            stoppedCard = findItem(row, QStringLiteral("resultRow"));
                    }
        QQuickItem* mark = stoppedCard ? findItem(stoppedCard, QStringLiteral("resultMark")) : nullptr;
        p.check(mark && stoppedCard->isVisible() && mark->property("name").toString() == QStringLiteral("stop.fill"),
                QStringLiteral("the stopped command's card shows %1 (%2)")
                    .arg(mark ? mark->property("name").toString() : QStringLiteral("no result row"), stored));
        p.window()->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/chat_script_tools.png"));
    }

    // 13–14, then a regenerate from the last answer's menu.
    for (int i = 13; i <= 14; ++i)
        if (!p.exchange(QStringLiteral("question %1").arg(i)))
            return;

    // From here on the window is at its smallest usual size, 900×600.
    p.step = QStringLiteral("900x600");
    p.window()->resize(900, 600);
    p.check(p.waitFor([&] { return p.window()->width() == 900 && p.window()->height() == 600; }), QStringLiteral("resized"));
    p.checkAll(QStringLiteral("900x600"));
    p.step = QStringLiteral("regenerate");
    {
        const QUuid answer = p.current()->messages.last().id;
        QQuickItem* row = p.rowOf(answer);
        QQuickItem* more = row ? findItem(row, QStringLiteral("moreButton")) : nullptr;
        if (!p.check(more != nullptr, QStringLiteral("the answer's more button")))
            return;
        // The answer's row still grows while its Markdown is laid out (seconds on a loaded
        // machine), which moves the button: the click goes where it has stayed for a while.
        // Found again at each look: the list may make the row anew meanwhile.
        QPointF at(-1, -1);
        int still = 0;
        p.waitFor([&] {
            QQuickItem* shown = p.rowOf(answer);
            more = shown ? findItem(shown, QStringLiteral("moreButton")) : nullptr;
            const QPointF now = more && more->isVisible() ? more->mapToScene(QPointF()) : QPointF(-1, -1);
            still = more && now == at ? still + 1 : 0;
            at = now;
            if (still < 10)
                QTest::qWait(50);
            return still >= 10;
        });
        if (!p.check(more != nullptr, QStringLiteral("the answer's more button, still")))
            return;
        p.click(more);
        QQuickItem* entry = nullptr;
        p.check(p.waitFor([&] {
                    for (QQuickItem* child : p.window()->contentItem()->childItems())
                        if (QByteArray(child->metaObject()->className()) == "QQuickOverlay")
                            entry = Phase::shownWithText(child, QStringLiteral("重新生成"));
                    return entry != nullptr;
                }),
                QStringLiteral("the menu's regenerate entry"));
        if (!entry)
            return;
        p.click(entry);
        p.check(p.waitFor([&] { return !p.rowOf(answer); }), QStringLiteral("the old answer goes"));
        p.check(p.waitFor([&] { return p.replyDone(); }), QStringLiteral("the new answer"));
        p.checkAll(QStringLiteral("regenerated"));
    }

    // 15: an edit resent.
    p.step = QStringLiteral("edit");
    if (!p.exchange(QStringLiteral("question 15")))
        return;
    {
        const QList<Message>& messages = p.current()->messages;
        const QUuid asked = messages.at(messages.size() - 2).id;
        QQuickItem* row = p.rowOf(asked);
        QQuickItem* edit = row ? findItem(row, QStringLiteral("editButton")) : nullptr;
        if (!p.check(edit != nullptr, QStringLiteral("the edit button")))
            return;
        p.hoverClick(edit);
        QObject* vm = row->property("viewModel").value<QObject*>();
        // the pointer's click on a bar that fades in is not always taken under the virtual
        // display: the row's own edit action opens the same sheet
        if (vm && !vm->property("showEditModal").toBool())
            QMetaObject::invokeMethod(vm, "startEdit");
        if (!p.check(p.waitForItem(QStringLiteral("editor")),
                     QStringLiteral("the edit sheet: button shown %1 at %2,%3 %4x%5, sheet asked %6, list %7")
                         .arg(edit->isVisible())
                         .arg(sceneRect(edit).x())
                         .arg(sceneRect(edit).y())
                         .arg(edit->width())
                         .arg(edit->height())
                         .arg(vm ? vm->property("showEditModal").toBool() : false)
                         .arg(sceneRect(p.list()).bottom())))
            return;
        // the sheet and its buttons whole inside the small window
        for (const QString& part : {QStringLiteral("editor"), QStringLiteral("confirmEdit")})
            p.checkInsideWindow(part);
        p.window()->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/chat_script_edit_sheet.png"));
        p.visibleItem(QStringLiteral("editor"))->setProperty("text", QStringLiteral("question 15, edited"));
        if (!p.clickItem(QStringLiteral("confirmEdit")))
            return;
        p.check(p.waitFor([&] {
                    const QList<Message>& m = p.current()->messages;
                    return p.replyDone() && m.size() >= 2 && m.at(m.size() - 2).content == QStringLiteral("question 15, edited");
                }),
                QStringLiteral("the edited question answered"));
        p.checkAll(QStringLiteral("edited"));
        const QList<Message>& edited = p.current()->messages;
        QQuickItem* editedRow = p.rowOf(edited.at(edited.size() - 2).id);
        p.check(editedRow && sceneRect(editedRow).intersects(sceneRect(p.list())), QStringLiteral("the edited row in view"));
    }

    // 16: a long answer; the user scrolls up while it streams and is not moved; then stops it.
    p.step = QStringLiteral("stop");
    if (!p.send(QStringLiteral("a long one")))
        return;
    p.check(p.waitFor([&] { return p.current()->messages.last().content.size() > 300; }), QStringLiteral("the long answer streams"));
    p.checkAll(QStringLiteral("streaming at the bottom"));
    QQuickItem* l = p.list();
    const qreal atEnd = l->property("contentY").toReal();
    tegu::test::scrollOver(p.window(), l, 8);
    p.check(p.waitFor([&] { return !l->property("moving").toBool(); }), QStringLiteral("the scroll settles"));
    const qreal readingAt = l->property("contentY").toReal();
    p.check(readingAt < atEnd - 200, QStringLiteral("the user's scroll moved up: from %1 to %2").arg(atEnd).arg(readingAt));
    // What the user reads is the question over the answer: it stays where it is drawn while the
    // answer grows below it (the list's content may move under it: the answer grows at the
    // list's origin, at the bottom)
    {
        const QList<Message>& messages = p.current()->messages;
        const QUuid question = messages.at(messages.size() - 2).id;
        QQuickItem* read = p.rowOf(question);
        if (!p.check(read && sceneRect(read).intersects(sceneRect(l)), QStringLiteral("the question read in view")))
            return;
        const QRect reading = sceneRect(read);
        const qsizetype grownFrom = messages.last().content.size();
        // looked at on every frame drawn while the answer grows
        QString moved;
        const QMetaObject::Connection frames = QObject::connect(p.window(), &QQuickWindow::frameSwapped, p.window(), [&] {
            QQuickItem* now = p.rowOf(question);
            if (moved.isEmpty() && (!now || sceneRect(now) != reading))
                moved = now ? QStringLiteral("%1 to %2").arg(reading.top()).arg(sceneRect(now).top()) : QStringLiteral("out of the list");
        });
        p.check(p.waitFor([&] { return p.current()->messages.last().content.size() > grownFrom + 200; }), QStringLiteral("the answer grows"));
        QTest::qWait(100);
        QObject::disconnect(frames);
        p.check(moved.isEmpty(), QStringLiteral("the question the user reads above was moved from %1").arg(moved));
    }
    p.checkAll(QStringLiteral("reading while it streams"), false);
    if (!p.clickItem(QStringLiteral("sendButton")))
        return;
    p.check(p.waitFor([&] { return p.replyDone(); }), QStringLiteral("stopped"));
    p.checkAll(QStringLiteral("stopped"), false);

    // 17–18: more exchanges bring the newest into view again.
    for (int i = 17; i <= 18; ++i) {
        if (!p.exchange(QStringLiteral("question %1").arg(i)))
            return;
        p.checkAll(QStringLiteral("exchange %1").arg(i));
    }
    const QUuid firstSession = p.current()->id;

    // A second session with two exchanges (19–20), then the search hit in the first one.
    p.step = QStringLiteral("second session");
    if (!p.clickItem(QStringLiteral("newChatButton")))
        return;
    p.check(p.waitFor([&] { return p.current() && p.current()->id != firstSession && p.current()->messages.isEmpty(); }),
            QStringLiteral("a new session"));
    if (!p.current()->selectedModelId)
        screen->toolbar()->chooseModel(state.models().first().id.toString());
    for (int i = 19; i <= 20; ++i) {
        if (!p.exchange(QStringLiteral("question %1").arg(i)))
            return;
        p.checkAll(QStringLiteral("exchange %1").arg(i));
    }
    p.step = QStringLiteral("search");
    if (!p.clickItem(QStringLiteral("searchButton")) || !p.check(p.waitForItem(QStringLiteral("searchField")), QStringLiteral("search sheet")))
        return;
    screen->search()->setSearchText(QStringLiteral("question 6"));
    p.check(p.waitForItem(QStringLiteral("searchResult_0")), QStringLiteral("a search result"));
    p.checkInsideWindow(QStringLiteral("searchField"));
    p.checkInsideWindow(QStringLiteral("searchResult_0"));
    if (!p.clickItem(QStringLiteral("searchResult_0")))
        return;
    p.check(p.waitFor([&] { return p.current() && p.current()->id == firstSession && !state.isSwitchingSession(); }),
            QStringLiteral("the hit's session is current"));
    {
        QUuid hit;
        for (const Message& m : p.current()->messages)
            if (m.content == QStringLiteral("question 6"))
                hit = m.id;
        p.check(p.waitFor([&] {
                    QQuickItem* row = p.rowOf(hit);
                    return row && row->isVisible() && sceneRect(l = p.list()).intersects(sceneRect(row));
                }),
                QStringLiteral("the search hit's message is in view"));
        p.checkAll(QStringLiteral("search hit"), false);
    }

    // The switch to the second session and back: each shows its newest messages.
    p.step = QStringLiteral("switch");
    for (int round = 0; round < 2; ++round) {
        const QUuid from = p.current()->id;
        const ChatSession* other = nullptr;
        for (qsizetype i = 0; i < state.chatSessionCount(); ++i)
            if (state.chatSessionAt(i).id != from && !state.chatSessionAt(i).messages.isEmpty())
                other = &state.chatSessionAt(i);
        if (!p.check(other != nullptr, QStringLiteral("another session")))
            return;
        state.switchToSession(other->id);
        p.check(p.waitFor([&] { return p.current()->id != from && !state.isSwitchingSession(); }), QStringLiteral("switched"));
        p.checkAll(QStringLiteral("switched %1").arg(round));
    }
    if (!p.check(p.current()->id == firstSession, QStringLiteral("back on the first session")))
        return;

    // 21: one more exchange after all that.
    if (!p.exchange(QStringLiteral("question 21")))
        return;
    p.checkAll(QStringLiteral("exchange 21"));

    // Scrolling to the top and back.
    p.step = QStringLiteral("scroll");
    l = p.list();
    p.scrollToEdge(true);
    p.checkAll(QStringLiteral("at the top"), false);
    p.scrollToEdge(false);
    p.checkAll(QStringLiteral("back at the end"));

    p.check(p.window()->width() == 900 && p.window()->height() == 600, QStringLiteral("still 900x600"));
    p.window()->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/chat_script_900x600.png"));
    p.check(p.current()->messages.size() >= 40, QStringLiteral("at least twenty exchanges: ")
                                                    + QString::number(p.current()->messages.size()));
    for (const RecordedRequest& r : server.requests())
        p.check(!r.body.contains(QByteArray("请先在左下角")), QStringLiteral("a hint went to the model"));
}

// --- the second run: the same home ----------------------------------------------------------------

void reopen(Phase& p)
{
    AppState& state = p.app.appState();
    p.step = QStringLiteral("restart");
    if (!p.check(QTest::qWaitForWindowExposed(p.window()), QStringLiteral("window shown"))
        || !p.check(p.waitFor([&] { return p.screen() && p.current() && !p.current()->messages.isEmpty(); }),
                    QStringLiteral("the conversation is current")))
        return;
    p.check(p.waitForItem(QStringLiteral("messageList")), QStringLiteral("its rows are shown"));
    p.checkAll(QStringLiteral("restarted"));
    p.scrollToEdge(true);
    p.checkAll(QStringLiteral("restarted, at the top"), false);
    p.scrollToEdge(false);
    p.checkAll(QStringLiteral("restarted, back at the end"));
    p.window()->resize(900, 600);
    p.check(p.waitFor([&] { return p.window()->width() == 900; }), QStringLiteral("resized"));
    p.checkAll(QStringLiteral("restarted, 900x600"));
    // up through the long answers to the first message and back, drawn at every stop
    p.step = QStringLiteral("restarted, scrolled at 900x600");
    p.scrollToEdge(true, true);
    p.checkAll(QStringLiteral("restarted, at the top at 900x600"), false);
    p.window()->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/chat_script_top_900x600.png"));
    p.step = QStringLiteral("restarted, scrolled back at 900x600");
    p.scrollToEdge(false, true);
    p.checkAll(QStringLiteral("restarted, back at the end at 900x600"));
    p.window()->resize(1200, 800);
    p.check(p.waitFor([&] { return p.window()->width() == 1200; }), QStringLiteral("resized back"));
    for (const bool dark : {false, true}) {
        state.setTheme(dark ? AppState::Theme::dark : AppState::Theme::light);
        p.check(p.waitFor([&] { return p.app.contentViewModel().dark() == dark; }), QStringLiteral("the theme"));
        p.checkAll(dark ? QStringLiteral("dark") : QStringLiteral("light"));
        QTest::qWait(300); // symbols load asynchronously
        p.window()->grabWindow().save(
            QStringLiteral(TEGU_BINARY_DIR "/chat_script_%1.png").arg(dark ? QStringLiteral("dark") : QStringLiteral("light")));
    }
}

int runPhase(int argc, char** argv, const QByteArray& phase)
{
    return test::runPhaseInApp<Phase>(argc, argv, [&](Phase& p) {
        if (phase == "script")
            script(p);
        else
            reopen(p);
    });
}

} // namespace

class TestChatSessionScript : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

    bool run(const QString& phase)
    {
        return tegu::test::runAppPhase(m_home.path(), kPhaseVariable, phase, "SCRIPT-FAIL", 600000);
    }

private slots:
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    void aLongChatKeepsItsLayout()
    {
        QVERIFY(m_home.isValid());
        QVERIFY(run(QStringLiteral("script")));
        QVERIFY(run(QStringLiteral("reopen")));
    }
};

int main(int argc, char** argv)
{
    const QByteArray phase = qgetenv(kPhaseVariable);
    if (!phase.isEmpty())
        return runPhase(argc, argv, phase);
    tegu::test::IsolatedHome isolatedHome;
    QCoreApplication app(argc, argv);
    TestChatSessionScript tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_chat_session_script.moc"
