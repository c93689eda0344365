// Large answers streamed into the chat tab of the application's window (TeguApp, its real
// wiring and QML), drawn on the display (run under xvfb-run). Each answer arrives in 300
// chunks, one every 10 ms, each handled as the engine handles it (the message and the
// screen's streaming text), then ends as a reply ends (its stored content, then the screen's
// streaming state), and is watched until its view has its blocks.
// Figures:
//   late_max_ms   the main thread's longest busy stretch: how late a timer due every 4 ms
//                 fired at worst, from the first chunk until the ended answer is shown
//   done_ms       from the first chunk until the ended answer is shown
//   cpu_s         the main thread's CPU time over the same span
//   rss_MB        resident memory when the answer is shown
// Arguments: 0 Markdown of 400 KB, 1 Markdown of 2 MB, 2 a table of 100,000 rows (2.2 MB),
// 3 one line of 5 MB, 4 a code block of 10 MB, 5 reasoning of 20 MB before a short answer.
//
// BM_BurstAnswer: an answer streamed by a loopback model as small deltas, the whole stream
// (2 or 4 MB) sent at once, as a buffering proxy or a fast local model delivers it, taken in by
// the real model client and engine. Figures, from the send until the session holds the answer
// as ended:
//   main_cpu_ms        the main thread's CPU time
//   longest_stall_ms   how late a timer due every 5 ms fired at worst
//   longest_own_ms     the main thread's own CPU time between two such firings at worst
//   answer_chars       the answer's length
//
// BM_LongStreamedAnswer: an answer of 60 MB (Markdown: prose, or tables of 40 rows) streamed by a
// loopback model (on a thread of its own) in pieces of 4 KB, one every millisecond, taken in by
// the real model client, engine and chat tab. A search is typed once half the answer has arrived;
// once the session holds the answer as ended and its view has its blocks, the application quits
// (the third argument 1: the application quits once half the answer has arrived, as a logout
// during the stream). Figures:
//   peak_MB        the peak resident memory from the send until the quit (the loopback model's
//                  copy of the stream included)
//   held_MB        the heap in use once the ended answer is shown (the loopback model's copy of
//                  the stream included); text_MB the answer's text in memory (two bytes a character)
//   app_held_MB    what the application holds then beyond what it held before the send (the
//                  answer's text included; the loopback model's copies and the benchmark's own
//                  copy of the answer left out)
//   main_cpu_s     the main thread's CPU time from the send until the session holds the answer
//   stream_s       the wall time of the same span
//   search_ms      from the search typed until its first results
//   quit_ms        the quit's own steps (the conversations interrupted), the window and state
//                  torn down and the background pools drained, as at quit
//   answer_chars   the answer's length (at the quit, what the session holds)
//
// BM_LargeAnswerEnd: a chat's first exchange, an answer of 10 MB of Markdown in short sections
// (a heading, paragraphs, a list, a small table and a little code in each) streamed by a
// loopback model (on a thread of its own) in events of 16,000 characters, ended with a notice
// under it: the first argument 0, Stop once the whole text has arrived (the stream held open);
// 1, the server closing the stream before its end. Figures, from the whole text in:
//   main_cpu_ms    the main thread's CPU time over the next 10 s (Stop, the notice and the
//                  answer's end laid out and drawn)
//   end_drawn      1 when the answer's last line and the notice are drawn in the list then

#include "common/app_window.h"
#include "common/bench_main.h"
#include "common/loopback_server.h"
#include "common/main_thread_probe.h"
#include "common/message_list_checks.h"
#include "common/records.h"
#include "common/resident_memory.h"
#include "../markdown/markdown_corpus.h"

#include "conversation/chat_view_state.h"
#include "conversation/conversation_engine.h"
#include "markdown/markdown_renderer.h"
#include "platform/dispatch.h"
#include "views/chat/chat_screen.h"
#include "views/chat/session_search.h"

#include <QApplication>
#include <QJsonDocument>
#include <QThread>
#include <QThreadPool>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)
Q_IMPORT_QML_PLUGIN(Tegu_MarkdownPlugin)

using namespace tegu;
using namespace tegu::bench;
using Role = Message::MessageRole;

namespace {

constexpr int kChunks = 300;
constexpr int kChunkMs = 10;

struct Answer {
    QString reasoning;
    QString content;
};

Answer largeAnswer(int kind)
{
    switch (kind) {
    case 0:
        return {{}, QString::fromUtf8(corpus(400 * 1000))};
    case 1:
        return {{}, QString::fromUtf8(corpus(2 * 1000 * 1000))};
    case 2: {
        QString table = QStringLiteral("| id | name | value |\n|---|---|---|\n");
        for (int i = 0; i < 100000; ++i)
            table += QStringLiteral("| %1 | n%1 | v |\n").arg(i);
        return {{}, table};
    }
    case 3:
        return {{}, QStringLiteral("word 字 ").repeated(5 * 1000 * 1000 / 7)};
    case 4:
        return {{}, QStringLiteral("```cpp\n") + QStringLiteral("    int value = compute(x, y); // 计算\n").repeated(10 * 1000 * 1000 / 37)
                        + QStringLiteral("```\n")};
    default:
        return {QStringLiteral("先想一想这个问题。Think about the question first. ").repeated(20 * 1000 * 1000 / 44),
                QStringLiteral("The answer is **42**.")};
    }
}

MarkdownRenderer* answerRenderer(const AppWindow& w, const QUuid& messageId)
{
    const QString key = messageId.toString(QUuid::WithoutBraces).toUpper();
    for (QQuickItem* item : test::shownItems(w.window->contentItem(), QStringLiteral("markdown"))) {
        auto* renderer = item->property("renderer").value<MarkdownRenderer*>();
        if (renderer && renderer->messageId() == key)
            return renderer;
    }
    return nullptr;
}

void BM_LargeAnswer(benchmark::State& st)
{
    const Answer answer = largeAnswer(int(st.range(0)));
    AppWindow w(QSize(1200, 800), AppState::Initialisation::loadOnly, [](AppState& state) {
        const ChatSession s = test::session(QStringLiteral("s"), {test::message(Role::user, QStringLiteral("Go"))});
        state.setChatSessions({s});
        state.setCurrentSessionId(s.id);
    });
    if (!w.window || !w.waitForShown(QStringLiteral("chatScreen"))) {
        st.SkipWithError("no window");
        return;
    }
    Recorder recorder(w.window);
    ChatViewState& view = *w.app->chatEngine().state();
    const QUuid sid = *w.state->currentSessionId();
    settle(500);
    for (auto _ : st) {
        w.state->addMessage(Role::assistant, QString(), std::nullopt, true);
        const QUuid placeholder = w.state->findSession(sid)->messages.last().id;
        view.setStreaming(placeholder, QString());
        settle(300);

        // the reasoning first, then the answer, each in its share of the chunks
        const qsizetype total = answer.reasoning.size() + answer.content.size();
        const qsizetype step = total / kChunks + 1;
        qsizetype offset = 0;
        QString text;
        QTimer chunks;
        chunks.setTimerType(Qt::PreciseTimer);
        QObject::connect(&chunks, &QTimer::timeout, [&] {
            if (offset >= total) {
                chunks.stop();
                return;
            }
            if (offset < answer.reasoning.size()) {
                const QString piece = answer.reasoning.mid(offset, step);
                offset += piece.size();
                w.state->appendReasoningToLastMessage(sid, piece, placeholder);
                return;
            }
            const QString piece = answer.content.mid(offset - answer.reasoning.size(), step);
            offset += piece.size();
            text += piece;
            w.state->appendToLastMessage(sid, piece, placeholder);
            view.setStreamingContent(text);
        });
        const double rssBefore = residentMB();
        const qint64 start = nowNs();
        recorder.start();
        chunks.start(kChunkMs);
        waitUntil([&] { return !chunks.isActive(); }, 600000);
        // the reply ends: its content stored, then the screen's streaming state
        AppState::MessageUpdate u;
        u.messageId = placeholder;
        u.content = text;
        u.isLoading = false;
        if (!answer.reasoning.isEmpty())
            u.reasoningContent = answer.reasoning;
        w.state->updateMessageContent(sid, u);
        view.setStreaming(std::nullopt, QString());
        const bool shown = waitUntil(
            [&] {
                MarkdownRenderer* r = answerRenderer(w, placeholder);
                return r && r->shown() && !r->isWorking() && !r->isStreaming() && r->blocks().rowCount() > 0;
            },
            600000);
        settle(200);
        recorder.stop();
        const double doneMs = double(nowNs() - start) / 1e6;
        st.SetIterationTime(doneMs / 1e3);
        recorder.report(st);
        st.counters["done_ms"] = doneMs;
        st.counters["shown"] = shown ? 1 : 0;
        st.counters["rss_MB"] = residentMB();
        st.counters["rss_growth_MB"] = residentMB() - rssBefore;
    }
}
BENCHMARK(BM_LargeAnswer)->DenseRange(0, 5)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BurstAnswer(benchmark::State& st)
{
    const qint64 streamBytes = st.range(0) * 1000 * 1000;
    test::LoopbackServer server;
    if (!server.listen()) {
        st.SkipWithError("no server");
        return;
    }
    QList<QByteArray> events;
    QString whole;
    for (qint64 bytes = 0, i = 0; bytes < streamBytes; ++i) {
        const QString piece = i % 100 == 99 ? QStringLiteral("段落。\n\n") : QStringLiteral(" lizard 蜥蜴%1").arg(i % 10);
        whole += piece;
        events.append(QJsonDocument(test::ScriptedReply::chunk({{QStringLiteral("content"), piece}})).toJson(QJsonDocument::Compact));
        bytes += events.last().size() + 8;
    }
    QUuid sid;
    AppWindow w(QSize(1200, 800), AppState::Initialisation::complete, [&](AppState& state) {
        AIModel m = test::model(QStringLiteral("loopback"));
        m.address = server.url();
        m.token = QStringLiteral("sk-bench");
        ChatSession s = test::session(QStringLiteral("s"));
        s.selectedModelId = m.id;
        sid = s.id;
        state.setModels({m});
        state.setChatSessions({s});
        state.setCurrentSessionId(s.id);
    });
    if (!w.window || !w.waitForShown(QStringLiteral("chatScreen"))) {
        st.SkipWithError("no window");
        return;
    }
    settle(500);
    double cpu = 0;
    test::MainThreadProbe probe;
    for (auto _ : st) {
        server.enqueue(test::ScriptedReply::sse(events));
        const qint64 wall = nowNs();
        const qint64 cpuStart = threadCpuNs();
        probe.start();
        w.app->chatEngine().sendMessage(QStringLiteral("说吧"), std::nullopt);
        const auto answered = [&] {
            const Message& last = w.state->findSession(sid)->messages.last();
            return last.role == Message::MessageRole::assistant && !last.isLoading;
        };
        if (!waitUntil(answered, 600000)) {
            st.SkipWithError("no answer within 10 minutes");
            return;
        }
        probe.stop();
        cpu = double(threadCpuNs() - cpuStart) / 1e6;
        st.SetIterationTime(double(nowNs() - wall) / 1e9);
        if (w.state->findSession(sid)->messages.last().content != whole) {
            st.SkipWithError("the answer is not whole");
            return;
        }
    }
    st.counters["main_cpu_ms"] = cpu;
    st.counters["longest_stall_ms"] = double(probe.longestStallMs());
    st.counters["longest_own_ms"] = double(probe.longestOwnMs());
    st.counters["answer_chars"] = double(whole.size());
}
BENCHMARK(BM_BurstAnswer)->Arg(2)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A loopback model on a thread of its own, so that sending the stream costs the main thread nothing.
class ThreadedModel {
public:
    explicit ThreadedModel(const test::ScriptedReply& reply)
    {
        m_thread.start();
        m_context.moveToThread(&m_thread);
        QMetaObject::invokeMethod(
            &m_context,
            [&] {
                m_server = new test::LoopbackServer;
                if (m_server->listen()) {
                    m_server->enqueue(reply);
                    m_url = m_server->url();
                }
            },
            Qt::BlockingQueuedConnection);
    }
    ~ThreadedModel()
    {
        QMetaObject::invokeMethod(&m_context, [&] { delete m_server; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    QString url() const { return m_url; }

private:
    QThread m_thread;
    QObject m_context;
    test::LoopbackServer* m_server = nullptr;
    QString m_url;
};

// Markdown of about `bytes` made of tables of 40 rows and four columns, a line of prose before each.
QByteArray tablesCorpus(qsizetype bytes)
{
    QByteArray out;
    for (int table = 0; out.size() < bytes; ++table) {
        out += "表 " + QByteArray::number(table) + "：各项的名称、类型与说明 Table of names and types.\n\n";
        out += "| 名称 Name | Type | 数量 | 说明 Notes |\n|---|:-:|--:|---|\n";
        for (int row = 0; row < 40; ++row)
            out += "| item_" + QByteArray::number(row) + " | `int` | " + QByteArray::number(table * 40 + row)
                   + " | **唯一标识** of the row |\n";
        out += "\n";
    }
    return out;
}

void BM_LongStreamedAnswer(benchmark::State& st)
{
    constexpr qsizetype kPiece = 4096;
    const qsizetype bytes = st.range(0) * 1000 * 1000;
    const bool tables = st.range(1) == 1;
    const bool quitMidway = st.range(2) == 1;
    const QString answer = QString::fromUtf8(tables ? tablesCorpus(bytes) : corpus(bytes));
    QByteArray body;
    qsizetype pieces = 0;
    for (qsizetype at = 0; at < answer.size(); at += kPiece, ++pieces) {
        const QJsonObject event = test::ScriptedReply::chunk({{QStringLiteral("content"), answer.mid(at, kPiece)}});
        body += test::sseFrame(QJsonDocument(event).toJson(QJsonDocument::Compact));
    }
    body += test::sseFrame("[DONE]");
    test::ScriptedReply reply = test::ScriptedReply::sseRaw(body);
    reply.pieceSize = body.size() / pieces + 1;
    reply.pieceDelayMs = 1;
    // what the model's queue holds until the request takes the reply off it
    const qint64 queuedBytes = body.size();
    body.clear();
    auto model = std::make_unique<ThreadedModel>(reply);
    reply = {};
    if (model->url().isEmpty()) {
        st.SkipWithError("no server");
        return;
    }
    QUuid sid;
    auto w = std::make_unique<AppWindow>(QSize(1200, 800), AppState::Initialisation::complete, [&](AppState& state) {
        AIModel m = test::model(QStringLiteral("loopback"));
        m.address = model->url();
        m.token = QStringLiteral("sk-bench");
        ChatSession s = test::session(QStringLiteral("蜥蜴长答"));
        s.selectedModelId = m.id;
        sid = s.id;
        state.setModels({m});
        state.setChatSessions({s});
        state.setCurrentSessionId(s.id);
    });
    QQuickItem* screenItem = w->window ? w->waitForShown(QStringLiteral("chatScreen")) : nullptr;
    auto* screen = screenItem ? screenItem->property("screen").value<ChatScreen*>() : nullptr;
    if (!screen) {
        st.SkipWithError("no window");
        return;
    }
    SessionSearch* search = screen->search();
    screen->setShowSearchDialog(true);
    settle(500);
    for (auto _ : st) {
        test::resetPeakResident();
        const qint64 heapBefore = test::heapInUseBytes();
        const qint64 wall = nowNs();
        const qint64 cpuStart = threadCpuNs();
        w->app->chatEngine().sendMessage(QStringLiteral("说吧"), std::nullopt);
        const auto last = [&]() -> const Message& { return w->state->findSession(sid)->messages.last(); };
        // half the answer in: a search typed
        if (!waitUntil([&] { return last().role == Role::assistant && last().content.size() >= answer.size() / 2; }, 600000)) {
            st.SkipWithError("half the answer did not come within 10 minutes");
            return;
        }
        if (quitMidway) {
            // a logout while the answer streams: the application's quit steps, then its teardown
            const QUuid answerId = last().id;
            const qint64 quitStart = nowNs();
            w->app->interruptConversations();
            // the answer, not the notice under it that the quit adds
            qsizetype kept = 0;
            for (const Message& m : w->state->findSession(sid)->messages)
                if (m.id == answerId)
                    kept = m.content.size();
            w.reset();
            backgroundPool(BackgroundPool::compute).waitForDone();
            backgroundPool(BackgroundPool::files).waitForDone();
            st.counters["quit_ms"] = double(nowNs() - quitStart) / 1e6;
            st.counters["answer_chars"] = double(kept);
            st.counters["peak_MB"] = double(test::peakResidentMB());
            st.SetIterationTime(double(nowNs() - wall) / 1e9);
            continue;
        }
        const qint64 searchStart = nowNs();
        search->setSearchText(QStringLiteral("蜥蜴长答"));
        const bool found = waitUntil([&] { return !search->results().isEmpty(); }, 600000);
        st.counters["search_ms"] = found ? double(nowNs() - searchStart) / 1e6 : -1;
        if (!waitUntil([&] { return last().role == Role::assistant && !last().isLoading; }, 600000)) {
            st.SkipWithError("no answer within 10 minutes");
            return;
        }
        st.counters["main_cpu_s"] = double(threadCpuNs() - cpuStart) / 1e9;
        st.counters["stream_s"] = double(nowNs() - wall) / 1e9;
        st.SetIterationTime(double(nowNs() - wall) / 1e9);
        const qsizetype got = last().content.size();
        const bool whole = got == answer.size() && last().content.endsWith(answer.right(1000));
        st.counters["answer_chars"] = double(got);
        if (!whole) {
            st.SkipWithError("the answer is not whole");
            return;
        }
        // what the ended answer holds once its view is shown
        const QUuid answerId = last().id;
        const bool shown = waitUntil(
            [&] {
                MarkdownRenderer* r = answerRenderer(*w, answerId);
                return r && r->shown() && !r->isWorking() && !r->isStreaming() && r->blocks().rowCount() > 0;
            },
            600000);
        settle(500);
        st.counters["shown"] = shown ? 1 : 0;
        const qint64 held = test::heapInUseBytes();
        st.counters["held_MB"] = double(held) / 1e6;
        st.counters["text_MB"] = double(got) * 2 / 1e6;
        // the application's own part: what it holds now beyond what it held before the send,
        // the model's copies (what it holds now, and the queued reply before the send) left out
        model.reset();
        const qint64 modelHeld = held - test::heapInUseBytes();
        st.counters["app_held_MB"] = double((held - modelHeld) - (heapBefore - queuedBytes)) / 1e6;
        // the quit: the window and the state go, then what runs on the pools is waited for
        const qint64 quitStart = nowNs();
        w.reset();
        backgroundPool(BackgroundPool::compute).waitForDone();
        backgroundPool(BackgroundPool::files).waitForDone();
        st.counters["quit_ms"] = double(nowNs() - quitStart) / 1e6;
        st.counters["peak_MB"] = double(test::peakResidentMB());
    }
}
// Markdown of about `chars` characters in sections of short blocks: a heading, paragraphs, a
// list, a small table and a little code.
QString sectionedAnswer(qsizetype chars)
{
    QString text;
    text.reserve(chars + 2000);
    for (int s = 0; text.size() < chars; ++s) {
        text += QStringLiteral("## Section %1\n\nThe first paragraph of section %1 says what the section is about, in "
                               "words long enough to wrap over a line or two.\n\nA second, shorter paragraph.\n\n").arg(s);
        text += QStringLiteral("- point one of %1\n- point two\n- point three\n\n| key | value |\n| --- | --- |\n"
                               "| alpha %1 | 1 |\n| beta | 2 |\n\n```cpp\nint part%1() { return %1; }\n```\n\n").arg(s);
    }
    return text;
}

void BM_LargeAnswerEnd(benchmark::State& st)
{
    const bool cut = st.range(0) == 1;
    const QString answer = sectionedAnswer(10 * 1000 * 1000) + QStringLiteral("\n\nThe LASTLINE of the answer.\n");
    QByteArray body;
    for (qsizetype at = 0; at < answer.size(); at += 16000) {
        const QJsonObject event = test::ScriptedReply::chunk({{QStringLiteral("content"), answer.mid(at, 16000)}});
        body += test::sseFrame(QJsonDocument(event).toJson(QJsonDocument::Compact));
    }
    test::ScriptedReply reply = test::ScriptedReply::sseRaw(body).splitEvery(256 * 1024);
    reply.holdOpen = !cut;
    body.clear();
    auto model = std::make_unique<ThreadedModel>(reply);
    reply = {};
    if (model->url().isEmpty()) {
        st.SkipWithError("no server");
        return;
    }
    QUuid sid;
    auto w = std::make_unique<AppWindow>(QSize(1400, 900), AppState::Initialisation::complete, [&](AppState& state) {
        AIModel m = test::model(QStringLiteral("loopback"));
        m.address = model->url();
        m.token = QStringLiteral("sk-bench");
        ChatSession s = test::session(QStringLiteral("长答"));
        s.selectedModelId = m.id;
        sid = s.id;
        state.setModels({m});
        state.setChatSessions({s});
        state.setCurrentSessionId(s.id);
    });
    QQuickItem* list = w->window ? w->waitForShown(QStringLiteral("chatScreen")) : nullptr;
    if (!list) {
        st.SkipWithError("no window");
        return;
    }
    settle(500);
    for (auto _ : st) {
        const qint64 wall = nowNs();
        w->app->chatEngine().sendMessage(QStringLiteral("说吧"), std::nullopt);
        const auto messages = [&]() -> const QList<Message>& { return w->state->findSession(sid)->messages; };
        if (!waitUntil([&] { return messages().size() >= 2 && messages().at(1).content.size() == answer.size(); }, 300000)) {
            st.SkipWithError("the answer did not arrive within 5 minutes");
            return;
        }
        const qint64 cpuStart = threadCpuNs();
        const qint64 endStart = nowNs();
        if (!cut)
            w->app->chatEngine().stopGeneration();
        waitUntil([&] { return messages().size() == 3; }, 10000);
        settle(int(std::max<qint64>(0, 10000 - (nowNs() - endStart) / 1000000)));
        st.counters["main_cpu_ms"] = double(threadCpuNs() - cpuStart) / 1e6;
        QQuickItem* view = w->find(QStringLiteral("messageList"));
        st.counters["end_drawn"] = view && messages().size() == 3 && test::markerInView(view, QStringLiteral("LASTLINE"))
                                           && test::rowEndInView(view, messages().last().id.toString(QUuid::WithoutBraces).toUpper())
                                       ? 1 : 0;
        st.SetIterationTime(double(nowNs() - wall) / 1e9);
    }
    w.reset();
    backgroundPool(BackgroundPool::compute).waitForDone();
    backgroundPool(BackgroundPool::files).waitForDone();
}
BENCHMARK(BM_LargeAnswerEnd)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_LongStreamedAnswer)
    ->Args({60, 0, 0})
    ->Args({60, 1, 0})
    ->Args({60, 0, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return tegu::bench::run<QApplication>(argc, argv, true); }
