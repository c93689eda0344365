// The chat tab in the application's main window (TeguApp, its real engine and QML), drawn
// on the display (run under xvfb-run), with sessions of 2,000 Markdown messages (code blocks
// and tables). Figures:
//   frame_p95_ms / frame_max_ms  time between two frames shown (frameSwapped to frameSwapped)
//                                while the screen keeps changing (the display's 60 Hz pace
//                                makes 16.7 ms the shortest)
//   work_p95_ms                  scene sync and drawing of one frame (the render thread, with
//                                the main thread held during the sync)
//   late_p95_ms / late_max_ms    how late a main-thread timer due every 4 ms fires: how long the
//                                main thread left events waiting
//   busy_pct                     main-thread CPU time over wall time
//
// BM_ChatWindowStream100PerSecond: an answer streams at 100 chunks/s into the shown session
//   for 3 s, each chunk handled as the engine handles it (the message and the screen state).
// BM_ChatWindowSwitchTo2000: the sidebar's choice of the other 2,000-message session until the
//   first frame that shows its rows (the time column); after_change_p95_ms counts from the
//   change of the current session. Argument 0: the click as the sidebar makes it (the session
//   changes at once); 1: the delayed switch that a new session still makes, with its 100 ms pause.
// BM_ChatWindowScroll2000: the shown session scrolled from top to bottom, 1,000 px per 16 ms, three
//   times down and up; rss_growth_MB is resident memory after the third pass minus after the first.
// BM_ChatWindowLongAnswersInTheMiddle: a session of 20 messages with two answers of 150 KB and two
//   of 5,000 characters in the middle, switched to and from; the time column is the switch to its
//   first frame, main_cpu_10s_* the main thread's CPU time in the 10 s after it is shown.
// BM_ChatWindowSearch1000x100: a query typed into the search dialog over 1,000 sessions × 100
//   messages until its first results (the time column), with the main thread's longest delay.
// BM_ChatWindowTypeWithImages: 72 characters typed into the input, key after key, with the
//   argument's number of images attached (240×160 and 1600×900); cpu_per_key_ms is the main
//   thread's CPU time per key, the keys' handling and the frames that follow them.
// BM_ChatWindowSuggestionArrows10000: "/" typed over 10,000 quick phrases, then 100 presses of
//   Down; cpu_per_press_ms is the main thread's CPU time per press (the time column: all 100).

#include "common/bench_main.h"
#include "common/frame_recorder.h"
#include "common/quick_items.h"
#include "common/records.h"

#include "app/tegu_app.h"
#include "conversation/conversation_engine.h"
#include "markdown/markdown_json_parser.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "views/chat/chat_screen.h"

#include <QEventLoop>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest/QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <ctime>
#include <unistd.h>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)
Q_IMPORT_QML_PLUGIN(Tegu_MarkdownPlugin)

using namespace tegu;
using namespace tegu::bench;
using Role = Message::MessageRole;

namespace {

QString markdownAnswer(int n)
{
    return QStringLiteral("Here is **step %1** of the plan, with `code` and a table.\n\n"
                          "```cpp\nint step%1(int x)\n{\n    return x * %1 + 7;\n}\n```\n\n"
                          "| name | value | note |\n|---|---|---|\n| alpha | %1 | first |\n| beta | %2 | second |\n\n"
                          "Then the next paragraph explains the result in a few more words.")
        .arg(n)
        .arg(n * 2);
}

// A stored session: answers keep their parsed form, as the rows store it once drawn.
ChatSession markdownSession(const QString& title, int count)
{
    static MarkdownJSONParser parser;
    QList<Message> messages;
    messages.reserve(count);
    for (int i = 0; i < count; ++i) {
        Message m = test::message(i % 2 ? Role::assistant : Role::user,
                                  i % 2 ? markdownAnswer(i) : QStringLiteral("Question %1: how does this part work?").arg(i));
        if (m.role == Role::assistant)
            m.parsedMarkdownJSON = QString::fromUtf8(parser.parseToJSON(m.content));
        messages << m;
    }
    return test::session(title, messages);
}

// The application's window on a state of its own holding `sessions`; the first is current.
struct ChatWindow {
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> store;
    std::unique_ptr<AppState> state;
    std::unique_ptr<TeguApp> app;
    std::unique_ptr<Recorder> recorder;
    ChatScreen* screen = nullptr;

    explicit ChatWindow(const QList<ChatSession>& sessions)
    {
        store = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("defaults.sqlite3")));
        state = std::make_unique<AppState>(*store, AppState::Initialisation::loadOnly);
        state->setChatSessions(sessions);
        state->setCurrentSessionId(sessions.first().id);
        app = std::make_unique<TeguApp>(*state);
        if (!app->createWindow())
            return;
        app->mainWindow()->resize(1200, 800);
        app->show();
        if (!QTest::qWaitForWindowExposed(app->mainWindow()))
            return;
        waitUntil([&] { return (screen = findScreen()) != nullptr; }, 10000);
        recorder = std::make_unique<Recorder>(app->mainWindow());
        settle(500);
    }
    ~ChatWindow()
    {
        recorder.reset();
        app.reset();
    }
    ChatScreen* findScreen() const
    {
        QQuickItem* view = test::findItem(app->mainWindow()->contentItem(), QStringLiteral("chatScreen"));
        return view ? view->property("screen").value<ChatScreen*>() : nullptr;
    }
    QQuickItem* list() const { return test::findItem(app->mainWindow()->contentItem(), QStringLiteral("messageList")); }
    static void settle(int ms) { bench::settle(ms); }
    bool ready() const { return screen && recorder; }
};

void BM_ChatWindowStream100PerSecond(benchmark::State& st)
{
    ChatWindow w({markdownSession(QStringLiteral("long"), 2000)});
    if (!w.ready()) {
        st.SkipWithError("no window");
        return;
    }
    ChatViewState& view = *w.app->chatEngine().state();
    const QUuid sid = *w.state->currentSessionId();
    const QString answer = markdownAnswer(4242).repeated(6);
    for (auto _ : st) {
        w.state->addMessage(Role::assistant, QString(), std::nullopt, true);
        const QUuid placeholder = w.state->findSession(sid)->messages.last().id;
        view.setStreaming(placeholder, QString());
        ChatWindow::settle(300);
        QString text;
        int offset = 0;
        QTimer chunks;
        chunks.setTimerType(Qt::PreciseTimer);
        QObject::connect(&chunks, &QTimer::timeout, [&] {
            const QString piece = answer.mid(offset % answer.size(), 12);
            offset += 12;
            // what the engine does with a chunk
            text += piece;
            w.state->appendToLastMessage(sid, piece, placeholder);
            view.setStreamingContent(text);
        });
        QElapsedTimer wall;
        wall.start();
        w.recorder->start();
        chunks.start(10);
        ChatWindow::settle(3000);
        chunks.stop();
        w.recorder->stop();
        st.SetIterationTime(double(wall.nsecsElapsed()) / 1e9);
        view.setStreaming(std::nullopt, QString());
        ChatWindow::settle(200);
    }
    w.recorder->report(st);
}
BENCHMARK(BM_ChatWindowStream100PerSecond)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ChatWindowSwitchTo2000(benchmark::State& st)
{
    ChatWindow w({markdownSession(QStringLiteral("first"), 2000), markdownSession(QStringLiteral("second"), 2000)});
    if (!w.ready()) {
        st.SkipWithError("no window");
        return;
    }
    const QString ids[2] = {w.state->chatSessionAt(0).id.toString(QUuid::WithoutBraces).toUpper(),
                            w.state->chatSessionAt(1).id.toString(QUuid::WithoutBraces).toUpper()};
    int target = 1;
    std::vector<double> times;
    std::vector<double> afterChange;
    for (auto _ : st) {
        const QString id = ids[target];
        target = 1 - target;
        const qint64 start = nowNs();
        qint64 switched = -1;
        QMetaObject::Connection c = QObject::connect(w.state.get(), &AppState::currentSessionIdChanged,
                                                     [&] { switched = nowNs(); });
        if (st.range(0) == 0)
            w.screen->sidebar()->selectSession(id);
        else
            w.state->switchToSession(QUuid::fromString(id));
        // the rows of the chosen session are laid out, then the next frame shows them
        waitUntil(
            [&] {
                QQuickItem* list = w.list();
                return w.screen->messageList()->conversationId() == id && list && list->isVisible()
                       && list->property("count").toInt() > 0;
            },
            10000);
        const int swaps = w.recorder->swaps();
        waitUntil([&] { return w.recorder->swaps() > swaps; }, 5000);
        const qint64 shown = nowNs();
        QObject::disconnect(c);
        st.SetIterationTime(double(shown - start) / 1e9);
        times.push_back(double(shown - start) / 1e6);
        afterChange.push_back(switched > 0 ? double(shown - switched) / 1e6 : 0);
        ChatWindow::settle(300);
    }
    st.counters["min_ms"] = percentile(times, 0);
    st.counters["median_ms"] = percentile(times, 0.5);
    st.counters["p95_ms"] = percentile(times, 0.95);
    st.counters["after_change_p95_ms"] = percentile(afterChange, 0.95);
}
BENCHMARK(BM_ChatWindowSwitchTo2000)->Arg(0)->Arg(1)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ChatWindowScroll2000(benchmark::State& st)
{
    ChatWindow w({markdownSession(QStringLiteral("long"), 2000)});
    if (!w.ready()) {
        st.SkipWithError("no window");
        return;
    }
    QQuickItem* list = w.list();
    double afterFirst = 0;
    double afterThird = 0;
    for (auto _ : st) {
        QElapsedTimer wall;
        wall.start();
        w.recorder->start();
        for (int pass = 0; pass < 3; ++pass) {
            // the list is laid out from the bottom: its end is the oldest message
            QMetaObject::invokeMethod(list, "positionViewAtEnd");
            ChatWindow::settle(50);
            // down to the end, one step per frame
            while (!list->property("atYEnd").toBool()) {
                list->setProperty("contentY", list->property("contentY").toDouble() + 1000);
                ChatWindow::settle(16);
            }
            if (pass == 0)
                afterFirst = residentMB();
        }
        afterThird = residentMB();
        w.recorder->stop();
        st.SetIterationTime(double(wall.nsecsElapsed()) / 1e9);
    }
    w.recorder->report(st);
    st.counters["rss_MB"] = afterThird;
    st.counters["rss_growth_MB"] = afterThird - afterFirst;
}
BENCHMARK(BM_ChatWindowScroll2000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A stored answer of about `chars` characters of ordinary Markdown.
QString longMarkdownAnswer(int chars)
{
    QString text;
    for (int n = 0; text.size() < chars; ++n)
        text += markdownAnswer(n) + QStringLiteral("\n\n");
    return text;
}

void BM_ChatWindowLongAnswersInTheMiddle(benchmark::State& st)
{
    QList<Message> messages;
    for (int i = 0; i < 10; ++i) {
        messages << test::message(Role::user, QStringLiteral("Question %1").arg(i));
        // two answers of 150 KB and two of 5,000 characters among short ones
        const int chars = i == 3 || i == 6 ? 150'000 : i == 4 || i == 7 ? 5'000 : 0;
        messages << test::message(Role::assistant, chars ? longMarkdownAnswer(chars) : markdownAnswer(i));
    }
    ChatWindow w({test::session(QStringLiteral("other"), {test::message(Role::user, QStringLiteral("hello"))}),
                  test::session(QStringLiteral("long answers"), messages)});
    if (!w.ready()) {
        st.SkipWithError("no window");
        return;
    }
    const QUuid ids[2] = {w.state->chatSessionAt(0).id, w.state->chatSessionAt(1).id};
    int target = 1;
    std::vector<double> shownMs;
    std::vector<double> idleCpuMs;
    for (auto _ : st) {
        const qint64 start = nowNs();
        w.state->setCurrentSessionId(ids[target]);
        waitUntil([&] { return w.list() && w.list()->isVisible() && w.list()->property("count").toInt() > 0; }, 10000);
        const int swaps = w.recorder->swaps();
        waitUntil([&] { return w.recorder->swaps() > swaps; }, 5000);
        const qint64 shown = nowNs();
        st.SetIterationTime(double(shown - start) / 1e9);
        shownMs.push_back(double(shown - start) / 1e6);
        // what the main thread spends once the session is on screen: its rows laid out, then idle
        const qint64 cpu = threadCpuNs();
        ChatWindow::settle(10000);
        if (target == 1)
            idleCpuMs.push_back(double(threadCpuNs() - cpu) / 1e6);
        target = 1 - target;
    }
    st.counters["shown_median_ms"] = percentile(shownMs, 0.5);
    st.counters["main_cpu_10s_max_ms"] = percentile(idleCpuMs, 1);
    st.counters["main_cpu_10s_median_ms"] = percentile(idleCpuMs, 0.5);
}
BENCHMARK(BM_ChatWindowLongAnswersInTheMiddle)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ChatWindowSearch1000x100(benchmark::State& st)
{
    QList<ChatSession> sessions;
    sessions.reserve(1000);
    for (int s = 0; s < 1000; ++s) {
        QList<Message> messages;
        for (int m = 0; m < 100; ++m)
            messages << test::message(m % 2 ? Role::assistant : Role::user,
                                      QStringLiteral("The quick brown fox %1 jumps over the lazy dog in session %2, 中文也在这里。")
                                          .arg(m)
                                          .arg(s));
        sessions << test::session(QStringLiteral("Session %1").arg(s), messages);
    }
    ChatWindow w(sessions);
    if (!w.ready()) {
        st.SkipWithError("no window");
        return;
    }
    SessionSearch* search = w.screen->search();
    w.screen->setShowSearchDialog(true);
    ChatWindow::settle(300);
    int n = 0;
    for (auto _ : st) {
        search->setSearchText(QString());
        ChatWindow::settle(100);
        w.recorder->start();
        const qint64 start = nowNs();
        // a text found in one session only: every message is looked at
        search->setSearchText(QStringLiteral("session 99%1,").arg(n++ % 10));
        waitUntil([&] { return !search->results().isEmpty(); }, 10000);
        st.SetIterationTime(double(nowNs() - start) / 1e9);
        w.recorder->stop();
        st.counters["late_max_ms"] = std::max(double(st.counters["late_max_ms"]), w.recorder->lateMax());
    }
}
BENCHMARK(BM_ChatWindowSearch1000x100)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Gives the chat input the keyboard in the window that has it; false when it does not come.
bool focusInput(ChatWindow& w)
{
    QQuickWindow* window = w.app->mainWindow();
    window->requestActivate();
    if (!QTest::qWaitForWindowActive(window))
        return false;
    QQuickItem* editor = test::findItem(window->contentItem(), QStringLiteral("editorText"));
    if (!editor)
        return false;
    editor->forceActiveFocus();
    return editor->hasActiveFocus();
}

void BM_ChatWindowTypeWithImages(benchmark::State& st)
{
    ChatWindow w({test::session(QStringLiteral("s"))});
    if (!w.ready() || !focusInput(w)) {
        st.SkipWithError("no window");
        return;
    }
    ChatViewState& view = *w.app->chatEngine().state();
    const QSize sizes[] = {{240, 160}, {1600, 900}};
    for (int i = 0; i < st.range(0); ++i) {
        QImage image(sizes[i % 2], QImage::Format_RGB32);
        image.fill(QColor(0x33, 0x99, 0xcc));
        view.addAttachedImage(image);
    }
    ChatWindow::settle(500);
    const QByteArray text = QByteArrayLiteral("The quick brown fox jumps over the lazy dog, then types on and on until ");
    double cpuPerKey = 0;
    for (auto _ : st) {
        view.setInputText(QString());
        ChatWindow::settle(200);
        const qint64 start = nowNs();
        const qint64 cpu = threadCpuNs();
        for (const char c : text)
            QTest::keyClick(w.app->mainWindow(), c);
        waitUntil([&] { return view.inputText().size() == text.size(); }, 30000);
        ChatWindow::settle(100);
        cpuPerKey = double(threadCpuNs() - cpu) / 1e6 / double(text.size());
        st.SetIterationTime(double(nowNs() - start) / 1e9);
    }
    st.counters["cpu_per_key_ms"] = cpuPerKey;
}
BENCHMARK(BM_ChatWindowTypeWithImages)->Arg(0)->Arg(2)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ChatWindowSuggestionArrows10000(benchmark::State& st)
{
    ChatWindow w({test::session(QStringLiteral("s"))});
    if (!w.ready() || !focusInput(w)) {
        st.SkipWithError("no window");
        return;
    }
    QList<QuickPhrase> phrases;
    for (int i = 0; i < 10000; ++i)
        phrases << QuickPhrase{QUuid::createUuid(), QStringLiteral("第%1条很长的快捷短语").arg(i, 5, 10, QLatin1Char('0')),
                               QStringLiteral("phrase %1").arg(i), {}, {}};
    w.state->setQuickPhrases(phrases);
    SuggestionEditor& input = *w.screen->input();
    QTest::keyClick(w.app->mainWindow(), '/');
    if (!waitUntil([&] { return input.suggestionsShown(); }, 10000)) {
        st.SkipWithError("no list");
        return;
    }
    ChatWindow::settle(300);
    constexpr int kPresses = 100;
    double cpuPerPress = 0;
    for (auto _ : st) {
        const qint64 start = nowNs();
        const qint64 cpu = threadCpuNs();
        const int target = (input.selectedIndex() + kPresses) % int(phrases.size());
        for (int i = 0; i < kPresses; ++i)
            QTest::keyClick(w.app->mainWindow(), Qt::Key_Down);
        waitUntil([&] { return input.selectedIndex() == target; }, 30000);
        ChatWindow::settle(50);
        cpuPerPress = double(threadCpuNs() - cpu) / 1e6 / kPresses;
        st.SetIterationTime(double(nowNs() - start) / 1e9);
    }
    st.counters["cpu_per_press_ms"] = cpuPerPress;
}
BENCHMARK(BM_ChatWindowSuggestionArrows10000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return tegu::bench::run<QApplication>(argc, argv, true); }
