// Answers that arrive faster than the window takes them, through the application's window, its
// real engine and model client, from a loopback model:
// - an answer of 2 MB in one burst is taken in with bounded main-thread time, and the session
//   holds all of it; an answer streamed in many pieces keeps no room to grow once it ends;
// - a stream without end: the session's stored copy follows it while it runs, Stop closes the
//   connection at once and keeps the text, with "回答已中断" under it; a Stop before any text, or
//   after the whole answer, adds no notice;
// - SIGTERM to the application (its own start-up, in a child process of this test) during such a
//   stream: it ends at once, and the next start finds the text that had arrived, with the notice;
// - a whole answer of megabytes read while the model client's parse is held back (a busy
//   machine): Stop, and SIGTERM, keep every byte of it as a complete answer, and the quit parses
//   nothing for the closing window.

#include "app_phase_run.h"
#include "common/app_phase.h"
#include "common/busy_limit.h"
#include "common/chat_window.h"
#include "common/loopback_server.h"
#include "common/main_thread_probe.h"
#include "common/pool_gate.h"
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/records.h"

#include "app/tegu_app.h"
#include "conversation/chat_view_state.h"
#include "conversation/conversation_engine.h"
#include "markdown/markdown_renderer.h"
#include "model_client/ai_service.h"
#include "platform/log.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/json_codec.h"

#include <QApplication>
#include <QJsonDocument>
#include <QProcess>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)
Q_IMPORT_QML_PLUGIN(Tegu_MarkdownPlugin)

using namespace tegu;
using namespace tegu::test;

namespace {

const char* const kPhaseVariable = "TEGU_ANSWER_FLOOD_PHASE";
const char* const kServerVariable = "TEGU_ANSWER_FLOOD_SERVER";
const QString kTitle = QStringLiteral("flood");
// The unit of the endless answer; the kept text is made of whole or cut units.
const QString kUnit = QStringLiteral("蜥蜴 lizard ");
// Far more than the window's own work between two turns of its loop, far less than taking in
// megabytes piece by piece (tens of seconds).
constexpr qint64 kLongestOwnMs = busyLimitMs(1500);

QByteArray deltaEvent(const QString& content)
{
    return "data: " + QJsonDocument(ScriptedReply::chunk({{QStringLiteral("content"), content}})).toJson(QJsonDocument::Compact)
           + "\n\n";
}

ScriptedReply endlessAnswer() { return ScriptedReply::endlessStream(deltaEvent(kUnit)); }

// A whole answer of about 5 MB of small deltas, as a fast model streams it: its text, and the
// stream with its end.
const QString& burstText()
{
    static const QString text = [] {
        QString t;
        for (int i = 0; t.size() < 1'000'000; ++i)
            t += QStringLiteral("蜥蜴 lizard %1 ").arg(i);
        return t;
    }();
    return text;
}
const QByteArray& burstStream()
{
    static const QByteArray body = [] {
        QByteArray b;
        const QString& text = burstText();
        for (qsizetype at = 0; at < text.size(); at += 40)
            b += deltaEvent(text.mid(at, 40));
        return b + "data: [DONE]\n\n";
    }();
    return body;
}
// Logged once the model client has read the whole of burstStream().
QString burstReadLine() { return QStringLiteral("Transfer ended, %1 bytes read").arg(burstStream().size()); }

qint64 threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Text made of whole units and at most one cut one at its end.
bool madeOfUnits(const QString& text)
{
    const qsizetype whole = text.size() / kUnit.size() * kUnit.size();
    return text.left(whole) == kUnit.repeated(whole / kUnit.size()) && kUnit.startsWith(text.mid(whole));
}

// A message's row in the window: its view model, once the row is there.
QObject* shownRow(QQuickWindow* window, const Message& message)
{
    const QString name = QStringLiteral("messageRow_") + message.id.toString(QUuid::WithoutBraces).toUpper();
    QQuickItem* row = nullptr;
    (void)QTest::qWaitFor([&] { return (row = findInWindow(window, name)) != nullptr; }, 10000);
    return row ? row->property("viewModel").value<QObject*>() : nullptr;
}

// The row shows the notice "回答已中断" alone.
bool showsInterruptedNotice(QObject* row)
{
    return row && row->property("mainPiece").toString() == QLatin1String("notice")
           && row->property("noticeText").toString() == ConversationEngine::kInterruptedNotice;
}

bool isInterruptedNotice(const Message& m)
{
    return m.role == Message::MessageRole::assistant && m.content.isEmpty() && !m.isLoading
           && m.displayMsg == ConversationEngine::kInterruptedNotice;
}

// The window on a state of its own, with one chat whose model is `modelAddress`.
struct ChatWindow : ChatWindowOnState {
    explicit ChatWindow(const QString& modelAddress)
    {
        AIModel m = model(QStringLiteral("loopback"));
        m.address = modelAddress;
        m.token = QStringLiteral("sk-test");
        ChatSession s = session(kTitle);
        s.selectedModelId = m.id;
        open(m, s);
    }
    void send() { app->chatEngine().sendMessage(QStringLiteral("说吧"), std::nullopt); }
    const QList<Message>& messages() const { return state->findSession(sessionId)->messages; }
    // The question's answer (a notice may follow it); loading until it is there.
    Message answer() const
    {
        const QList<Message>& all = messages();
        if (all.size() >= 2)
            return all.at(1);
        Message none;
        none.isLoading = true;
        return none;
    }
    // The session's messages as the store holds them; none when it holds no session yet.
    QList<Message> storedMessages() const
    {
        const auto stored = json::decodeList<ChatSession>(store->data(QStringLiteral("chatSessions")).value_or(QByteArray()));
        if (stored.isErr() || stored.value().isEmpty())
            return {};
        return stored.value().first().messages;
    }
    // The answer as the store holds it; empty when it holds none yet.
    std::optional<Message> storedAnswer() const
    {
        const QList<Message> stored = storedMessages();
        return stored.size() < 2 ? std::nullopt : std::optional<Message>(stored.at(1));
    }
};

// --- the application as a child process ----------------------------------------------------

struct Phase {
    TeguApp& app;
    int status = 0;
    bool check(bool ok, const char* what)
    {
        if (!ok) {
            std::printf("FLOOD-FAIL %s\n", what);
            std::fflush(stdout);
            status = 1;
        }
        return ok;
    }
};

// The one chat of the child's application, on the parent's model; stored.
ChatSession openChatWithParentsModel(AppState& state)
{
    AIModel m = model(QStringLiteral("loopback"));
    m.address = QString::fromUtf8(qgetenv(kServerVariable));
    m.token = QStringLiteral("sk-test");
    state.setModels({m});
    ChatSession s = session(kTitle);
    s.selectedModelId = m.id;
    state.setChatSessions({s});
    state.setCurrentSessionId(s.id);
    state.saveData();
    return s;
}

// Sends a message to the parent's endless model and returns with the answer streaming: the
// application runs on until the parent's SIGTERM.
int floodUntilTerminated(int argc, char** argv)
{
    return runApplication(argc, argv, [](TeguApp& app) {
        AppState& state = app.appState();
        const ChatSession s = openChatWithParentsModel(state);
        app.chatEngine().sendMessage(QStringLiteral("说吧"), std::nullopt);
        // Said once the answer shows text.
        auto* poll = new QTimer(&app);
        QObject::connect(poll, &QTimer::timeout, poll, [&state, poll, id = s.id] {
            const ChatSession* chat = state.findSession(id);
            if (chat && chat->messages.size() == 2 && chat->messages.last().content.size() > 1000) {
                std::printf("FLOOD-STREAMING\n");
                std::fflush(stdout);
                poll->deleteLater();
            }
        });
        poll->start(20);
    });
}

// The whole burst is read while the model client's parse is held back; the application runs on
// until the parent's SIGTERM. Its quit must parse nothing for the closing window.
int burstBehindUntilTerminated(int argc, char** argv)
{
    return runApplication(argc, argv, [](TeguApp& app) {
        openChatWithParentsModel(app.appState());
        auto* parsing = new PoolGate(AIService::shared().streamWorkers());
        auto* log = new LogCapture;
        app.chatEngine().sendMessage(QStringLiteral("说吧"), std::nullopt);
        auto* poll = new QTimer(&app);
        QObject::connect(poll, &QTimer::timeout, poll, [log, poll] {
            if (log->contains(burstReadLine())) {
                std::printf("FLOOD-BEHIND\n");
                std::fflush(stdout);
                poll->deleteLater();
            }
        });
        poll->start(20);
        // After the application's own quit steps (connected before this): the conversations
        // have been interrupted, and no view of the closing window parses the answer.
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, &app, [&app, parsing, log] {
            int views = 0;
            int working = 0;
            for (QQuickItem* item : shownItems(app.mainWindow()->contentItem(), QStringLiteral("markdown")))
                if (auto* renderer = item->property("renderer").value<MarkdownRenderer*>()) {
                    ++views;
                    working += renderer->isWorking() ? 1 : 0;
                }
            std::printf("FLOOD-QUIT %d views, %d parsing\n", views, working);
            if (views == 0)
                std::printf("FLOOD-FAIL the answer shows no text at the quit\n");
            if (working > 0)
                std::printf("FLOOD-FAIL a view parses at the quit\n");
            std::fflush(stdout);
            delete parsing;
            delete log;
        });
    });
}

void reopenAfterTermination(Phase& p)
{
    const AppState& state = p.app.appState();
    if (!p.check(state.chatSessionCount() == 1, "one session stored"))
        return;
    const QList<Message>& messages = state.chatSessionAt(0).messages;
    if (!p.check(messages.size() >= 2, "the question and its answer stored"))
        return;
    const Message& answer = messages.at(1);
    p.check(!answer.isLoading, "the answer is not loading");
    p.check(answer.content.size() > 1000 && madeOfUnits(answer.content), "the answer keeps the text that arrived");
    p.check(!answer.displayMsg, "the answer shows its text");
    if (!p.check(messages.size() == 3 && isInterruptedNotice(messages.at(2)), "the interrupted notice under the answer"))
        return;
    p.check(showsInterruptedNotice(shownRow(p.app.mainWindow(), messages.at(2))), "the window shows the notice");
    std::printf("FLOOD-KEPT %lld characters\n", qlonglong(answer.content.size()));
    std::fflush(stdout);
}

// The next start after the quit that came behind the burst: the whole answer, complete.
void reopenWholeBurst(Phase& p)
{
    const AppState& state = p.app.appState();
    if (!p.check(state.chatSessionCount() == 1, "one session stored"))
        return;
    const QList<Message>& messages = state.chatSessionAt(0).messages;
    if (!p.check(messages.size() == 2, "the question and its answer stored, no notice"))
        return;
    const Message& answer = messages.at(1);
    p.check(!answer.isLoading, "the answer is not loading");
    p.check(!answer.displayMsg, "the answer shows its text");
    p.check(answer.content == burstText(), "the answer holds every byte that had arrived");
    std::printf("FLOOD-KEPT %lld of %lld characters\n", qlonglong(answer.content.size()), qlonglong(burstText().size()));
    std::fflush(stdout);
}

int runPhase(int argc, char** argv, const QByteArray& phase)
{
    if (phase == "flood")
        return floodUntilTerminated(argc, argv);
    if (phase == "behind")
        return burstBehindUntilTerminated(argc, argv);
    if (phase == "reopen-whole")
        return runPhaseInApp<Phase>(argc, argv, [](Phase& p) { reopenWholeBurst(p); });
    return runPhaseInApp<Phase>(argc, argv, [](Phase& p) { reopenAfterTermination(p); });
}

} // namespace

namespace {

// Starts this test's executable as the application of `phase`, on `home`, with the model at
// `serverUrl`; its output gathers in `output`.
void startPhase(QProcess& app, QByteArray& output, const QString& home, const QString& phase, const QString& serverUrl)
{
    QProcessEnvironment env = appPhaseEnvironment(home, kPhaseVariable, phase);
    env.insert(QString::fromLatin1(kServerVariable), serverUrl);
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&app, &QProcess::readyRead, &app, [&app, &output] { output += app.readAll(); });
    app.start(QCoreApplication::applicationFilePath(), {});
}

// SIGTERM to the application: it ends within a minute (else it is killed), normally and with
// status 0.
bool terminatedWell(QProcess& app, QByteArray& output)
{
    ::kill(pid_t(app.processId()), SIGTERM);
    const bool ended = QTest::qWaitFor([&] { return app.state() == QProcess::NotRunning; }, 60000);
    if (!ended) {
        app.kill();
        app.waitForFinished();
    }
    output += app.readAll();
    return ended && app.exitStatus() == QProcess::NormalExit && app.exitCode() == 0;
}

} // namespace

class TestAnswerFlood : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { failOnQtWarnings(); }

    // A stream of 2 MB of small deltas, as a model sends them, arriving at once, as a buffering
    // proxy or a fast local model delivers it.
    void burstOfMegabytesIsTakenInAtOnce()
    {
        LoopbackServer server;
        QVERIFY(server.listen());
        QList<QByteArray> events;
        qsizetype bytes = 0;
        QString whole;
        for (int i = 0; bytes < 2'000'000; ++i) {
            const QString piece = i % 100 == 99 ? QStringLiteral("段落。\n\n") : QStringLiteral(" lizard 蜥蜴%1").arg(i % 10);
            whole += piece;
            events.append(QJsonDocument(ScriptedReply::chunk({{QStringLiteral("content"), piece}})).toJson(QJsonDocument::Compact));
            bytes += events.last().size() + 8;
        }
        server.enqueue(ScriptedReply::sse(events));
        ChatWindow w(server.url());
        QVERIFY(w.ready);

        MainThreadProbe probe;
        const qint64 cpuStart = threadCpuMs();
        probe.start();
        w.send();
        const bool answered = QTest::qWaitFor([&] { return !w.answer().isLoading && w.answer().role == Message::MessageRole::assistant; },
                                              180000);
        probe.stop();
        const qint64 cpu = threadCpuMs() - cpuStart;
        qInfo() << "answer of" << whole.size() << "characters in" << events.size() << "events: main thread CPU" << cpu << "ms, longest own stretch"
                << probe.longestOwnMs() << "ms, longest stall" << probe.longestStallMs() << "ms";
        QVERIFY(answered);
        QCOMPARE(w.answer().content.size(), whole.size());
        QVERIFY(w.answer().content == whole);
        QVERIFY2(cpu < busyLimitMs(3000), qPrintable(QString::number(cpu)));
        QVERIFY2(probe.longestOwnMs() < kLongestOwnMs, qPrintable(QString::number(probe.longestOwnMs())));
        // and the store holds it
        const std::optional<Message> stored = w.storedAnswer();
        QVERIFY(stored);
        QVERIFY(stored->content == whole);
    }

    // An answer past a million characters: a piece appended to the session's message grows its
    // text in place, as no row, view or screen state shares the growing text to be copied at
    // the next piece (the screen's state keeps a text of its own, which grows in place too and
    // holds the whole answer); the session and the store get it all.
    void longAnswerGrowsInPlace()
    {
        LoopbackServer server;
        QVERIFY(server.listen());
        const QString piece = QStringLiteral("蜥蜴 lizard %1\n").repeated(500); // 8000 characters
        const qsizetype pieces = 1'000'000 / piece.size() + 500;
        QByteArray body;
        for (qsizetype i = 0; i < pieces; ++i)
            body += deltaEvent(piece);
        body += "data: [DONE]\n\n";
        server.enqueue(ScriptedReply::sseRaw(body).splitEvery(body.size() / pieces + 1).withDelay(5));
        ChatWindow w(server.url());
        QVERIFY(w.ready);
        const ChatViewState& screen = *w.app->chatEngine().state();

        int taken = 0;
        int newBuffers = 0;
        int newScreenBuffers = 0;
        qsizetype longestShown = 0;
        const QChar* last = nullptr;
        const QChar* lastShown = nullptr;
        const auto look = [&] {
            const QList<Message>& all = w.messages();
            if (all.size() < 2 || !all.at(1).isLoading)
                return;
            const QString& text = all.at(1).content;
            if (text.size() > piece.size()) {
                ++taken;
                newBuffers += text.constData() != last;
                newScreenBuffers += screen.streamingContent().constData() != lastShown;
            }
            last = text.constData();
            lastShown = screen.streamingContent().constData();
        };
        QObject::connect(w.state.get(), &AppState::messageChanged, w.state.get(), look);
        QObject::connect(&screen, &ChatViewState::streamingContentChanged, w.state.get(),
                         [&] { longestShown = std::max(longestShown, screen.streamingContent().size()); });
        w.send();
        QVERIFY(QTest::qWaitFor([&] { return !w.answer().isLoading && w.answer().role == Message::MessageRole::assistant; },
                                180000));
        QCOMPARE(w.answer().content.size(), piece.size() * pieces);
        QVERIFY(w.answer().content == piece.repeated(pieces));
        // ended, it keeps no room to grow beyond its text
        QVERIFY2(w.answer().content.capacity() - w.answer().content.size() <= 4096,
                 qPrintable(QStringLiteral("%1 characters held").arg(w.answer().content.capacity())));
        qInfo() << newBuffers << "new buffers of the message," << newScreenBuffers << "of the screen's text, in" << taken
                << "pieces taken in";
        QVERIFY2(taken >= 50, qPrintable(QString::number(taken)));
        QVERIFY2(newBuffers * 5 < taken, qPrintable(QStringLiteral("%1 of %2 pieces").arg(newBuffers).arg(taken)));
        QVERIFY2(newScreenBuffers * 5 < taken, qPrintable(QStringLiteral("%1 of %2 pieces").arg(newScreenBuffers).arg(taken)));
        // the screen held all of the answer
        QCOMPARE(longestShown, piece.size() * pieces);
        QVERIFY(QTest::qWaitFor([&] { return w.storedAnswer() && !w.storedAnswer()->isLoading; }, 30000));
        QVERIFY(w.storedAnswer()->content == piece.repeated(pieces));
    }

    // A model that streams without end: the store follows the answer while it streams, and Stop
    // gets through at once, closes the connection and keeps the text.
    void stopEndsAnEndlessStream()
    {
        LoopbackServer server;
        QVERIFY(server.listen());
        server.enqueue(endlessAnswer());
        ChatWindow w(server.url());
        QVERIFY(w.ready);

        MainThreadProbe probe;
        probe.start();
        w.send();
        QVERIFY(QTest::qWaitFor([&] { return w.answer().content.size() > 50'000; }, 120000));
        QVERIFY(w.answer().isLoading);
        // what arrived is stored while it streams, not only at its end
        const bool storedWhileStreaming = QTest::qWaitFor([&] {
            const std::optional<Message> stored = w.storedAnswer();
            return stored && stored->content.size() > 10'000;
        }, 10000);

        QElapsedTimer stop;
        qint64 handledAfterMs = -1;
        stop.start();
        QTimer::singleShot(0, w.app.get(), [&] {
            handledAfterMs = stop.elapsed();
            w.app->chatEngine().stopGeneration();
        });
        QVERIFY(QTest::qWaitFor([&] { return server.abandonedResponses() == 1; }, 60000));
        const qint64 closedAfterMs = stop.elapsed();
        probe.stop();
        qInfo() << "Stop handled after" << handledAfterMs << "ms, the connection closed after" << closedAfterMs
                << "ms; main thread's longest own stretch" << probe.longestOwnMs() << "ms, stall"
                << probe.longestStallMs() << "ms";
        QVERIFY2(handledAfterMs >= 0 && handledAfterMs < busyLimitMs(1500), qPrintable(QString::number(handledAfterMs)));
        QVERIFY2(closedAfterMs < busyLimitMs(3000), qPrintable(QString::number(closedAfterMs)));
        QVERIFY2(probe.longestOwnMs() < kLongestOwnMs, qPrintable(QString::number(probe.longestOwnMs())));
        QVERIFY(storedWhileStreaming);

        // the text stays, no longer loading, and so it is stored
        const QString kept = w.answer().content;
        QVERIFY(!w.answer().isLoading);
        QVERIFY(kept.size() > 10000);
        QVERIFY(madeOfUnits(kept));
        QTest::qWait(300);
        QCOMPARE(w.answer().content, kept);
        // with the notice under it, in the window and in the store
        QCOMPARE(w.messages().size(), 3);
        QVERIFY(!w.answer().displayMsg);
        QVERIFY(isInterruptedNotice(w.messages().at(2)));
        QVERIFY(showsInterruptedNotice(shownRow(w.app->mainWindow(), w.messages().at(2))));
        const QList<Message> stored = w.storedMessages();
        QCOMPARE(stored.size(), 3);
        QVERIFY(!stored.at(1).isLoading);
        QCOMPARE(stored.at(1).content, kept);
        QVERIFY(isInterruptedNotice(stored.at(2)));
    }

    // A Stop with no text cut short adds no notice: before any text has arrived the answer stays
    // empty and unshown, as it always was; right after the whole answer it stays as it came.
    void stopWithoutCutTextAddsNoNotice_data()
    {
        QTest::addColumn<bool>("answerArrives");
        QTest::newRow("before any text") << false;
        QTest::newRow("after the whole answer") << true;
    }
    void stopWithoutCutTextAddsNoNotice()
    {
        QFETCH(bool, answerArrives);
        const QString text = QStringLiteral("完整的回答");
        LoopbackServer server;
        QVERIFY(server.listen());
        if (answerArrives)
            server.enqueue(ScriptedReply::sseRaw(deltaEvent(text) + "data: [DONE]\n\n"));
        else
            server.enqueue(ScriptedReply::sseRaw({}).stalled());
        ChatWindow w(server.url());
        QVERIFY(w.ready);
        w.send();
        QVERIFY(server.waitForRequests(1, 30000));
        if (answerArrives)
            QVERIFY(QTest::qWaitFor([&] { return !w.answer().isLoading; }, 30000));
        else
            QTest::qWait(300);
        w.app->chatEngine().stopGeneration();
        QTest::qWait(300);

        const QString expected = answerArrives ? text : QString();
        QCOMPARE(w.messages().size(), 2);
        QVERIFY(!w.answer().isLoading);
        QCOMPARE(w.answer().content, expected);
        QVERIFY(!w.answer().displayMsg);
        QObject* row = shownRow(w.app->mainWindow(), w.answer());
        QVERIFY(row);
        QCOMPARE(row->property("mainPiece").toString(), answerArrives ? QStringLiteral("bubble") : QStringLiteral("none"));
        const QList<Message> stored = w.storedMessages();
        QCOMPARE(stored.size(), 2);
        QVERIFY(!stored.at(1).isLoading);
        QCOMPARE(stored.at(1).content, expected);
        QVERIFY(!stored.at(1).displayMsg);
    }

    // A whole answer of about 5 MB has been read while the model client's parse is held back (a
    // busy machine): Stop keeps every byte of it, and the answer, whose end came with it, is
    // complete: no notice, in the window and in the store.
    void stopBehindAFastStreamKeepsEveryByte()
    {
        const QString whole = burstText();
        LoopbackServer server;
        QVERIFY(server.listen());
        server.enqueue(ScriptedReply::sseRaw(burstStream()));
        ChatWindow w(server.url());
        QVERIFY(w.ready);
        PoolGate parsing(AIService::shared().streamWorkers());
        LogCapture log;
        w.send();
        QVERIFY(QTest::qWaitFor([&] { return log.contains(burstReadLine()); }, 60000));
        QVERIFY(w.answer().content.size() < whole.size()); // most of it waits for the parse

        w.app->chatEngine().stopGeneration();
        QCOMPARE(w.answer().content.size(), whole.size());
        QVERIFY(w.answer().content == whole);
        QVERIFY(!w.answer().isLoading);
        QVERIFY(!w.answer().displayMsg);
        QCOMPARE(w.messages().size(), 2);
        parsing.release();
        QObject* row = shownRow(w.app->mainWindow(), w.answer());
        QVERIFY(row);
        QCOMPARE(row->property("mainPiece").toString(), QStringLiteral("bubble"));
        QVERIFY(QTest::qWaitFor([&] {
            const QList<Message> stored = w.storedMessages();
            return stored.size() == 2 && !stored.at(1).isLoading && stored.at(1).content == whole;
        }, 30000));
        QCOMPARE(w.messages().size(), 2);
    }

    // SIGTERM while the whole answer waits for the parse: the quit keeps every byte of it as a
    // complete answer, and parses nothing for the window it closes.
    void terminationBehindAFastStreamKeepsEveryByte()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        LoopbackServer server;
        QVERIFY(server.listen());
        server.enqueue(ScriptedReply::sseRaw(burstStream()));

        QProcess app;
        QByteArray output;
        startPhase(app, output, home.path(), QStringLiteral("behind"), server.url());
        QVERIFY2(QTest::qWaitFor([&] { return output.contains("FLOOD-BEHIND"); }, 60000), output.right(3000).constData());

        QVERIFY2(terminatedWell(app, output), output.right(3000).constData());
        QByteArray said; // the child's own lines
        for (const QByteArray& line : output.split('\n'))
            if (line.startsWith("FLOOD-"))
                said += line + '\n';
        QVERIFY2(said.contains("FLOOD-QUIT") && !said.contains("FLOOD-FAIL"), said.constData());

        QByteArray reopened;
        QVERIFY(runAppPhase(home.path(), kPhaseVariable, QStringLiteral("reopen-whole"), "FLOOD-FAIL", 120000, &reopened));
        const qsizetype kept = reopened.indexOf("FLOOD-KEPT");
        qInfo() << reopened.mid(kept, reopened.indexOf('\n', kept) - kept).constData();
    }

    // SIGTERM to the application while the model floods it: the quit ends the process at once,
    // and the next start shows the text that had arrived.
    void terminationDuringAnEndlessStreamKeepsTheText()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        LoopbackServer server;
        QVERIFY(server.listen());
        server.enqueue(endlessAnswer());

        QProcess app;
        QByteArray output;
        startPhase(app, output, home.path(), QStringLiteral("flood"), server.url());
        QVERIFY(QTest::qWaitFor([&] { return output.contains("FLOOD-STREAMING"); }, 60000));
        // well into the flood
        QTest::qWait(3000);

        QElapsedTimer quit;
        quit.start();
        const bool ended = terminatedWell(app, output);
        const qint64 endedAfterMs = quit.elapsed();
        qInfo() << "the application ended" << endedAfterMs << "ms after SIGTERM;" << server.endlessBytesSent() / 1e6
                << "MB sent";
        QVERIFY2(ended, output.right(3000).constData());
        // within 1 s on a quiet machine; a loaded one lengthens the quit's own
        // steps, while a flood that holds the loop kept it running for a minute and more
        QVERIFY2(endedAfterMs < busyLimitMs(5000), qPrintable(QString::number(endedAfterMs)));

        QByteArray reopened;
        QVERIFY(runAppPhase(home.path(), kPhaseVariable, QStringLiteral("reopen"), "FLOOD-FAIL", 120000, &reopened));
        const qsizetype kept = reopened.indexOf("FLOOD-KEPT");
        qInfo() << reopened.mid(kept, reopened.indexOf('\n', kept) - kept).constData();
    }
};

int main(int argc, char** argv)
{
    const QByteArray phase = qgetenv(kPhaseVariable);
    if (!phase.isEmpty())
        return runPhase(argc, argv, phase);
    IsolatedHome isolatedHome;
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestAnswerFlood tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_answer_flood.moc"
