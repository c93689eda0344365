// The chat's message list in the application's window (TeguApp, its real wiring and QML) at
// 1100x720, drawn on the display (run under xvfb-run), over a session of a question and one
// long answer of realistic Markdown (prose, lists, code, tables, quotes). Each benchmark has a
// home of its own.
//
// BM_MessageListWheelToStart: the session opened at its end, then scrolled up by a mouse wheel
//   until the question (the first message) is in view: a notch of 120 units at the middle of the
//   list every 16 ms, as a wheel turned on and on. Arguments: the answer's size, 0 1.5 MB and
//   1 20 MB. Figures:
//     notches            the notches it took (the time column: the wall time they took)
//     frame_max_ms       the longest time between two frames while the list moves, from the
//                        first notch until the question is in view (60 Hz makes 16.7 ms the
//                        shortest)
//     frame_p95_ms       the same, its 95th percentile
//     cpu_per_notch_ms   the main thread's CPU time over the whole scroll, per notch (the
//                        notch's handling, the rows made and the frames drawn)
//     cpu_per_notch_max_ms  the most the main thread spent between two notches
//     reached            1 when the question came into view, 0 when the wheel stopped moving
//                        the list or the time limit (300 s) passed before it
// BM_MessageListSwitchTo1500KB: the sidebar's choice of a session whose newest answer is
//   1.5 MB, from another session, until its first whole frame: the list shown (not the
//   switching placeholder or an empty list), the rows in view made and laid out over the view's
//   whole height, text of the answer drawn in view, and a frame swapped with all that (the
//   time column; wall time). Figures: shown_median_ms / shown_max_ms the same over the
//   iterations, cpu_median_ms the main thread's CPU time over it.
// BM_MessageListMemory20MB: the window opened on a session whose answer is 20 MB, once its end
//   is drawn whole (as above) and the window has settled for 2 s. Figures: rss_MB the process's
//   resident memory, heap_MB the heap in use (the answer's text itself is 2 bytes a character),
//   shown_ms the time from the window's first frame to the answer's first whole frame.

#include "common/app_window.h"
#include "common/bench_main.h"
#include "common/frame_recorder.h"
#include "common/isolated_home.h"
#include "common/quick_items.h"
#include "common/records.h"
#include "common/resident_memory.h"
#include "../markdown/markdown_corpus.h"

#include "views/chat/chat_screen.h"
#include "views/chat/session_sidebar.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QWheelEvent>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>
#include <vector>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)
Q_IMPORT_QML_PLUGIN(Tegu_MarkdownPlugin)

using namespace tegu;
using namespace tegu::bench;
using Role = Message::MessageRole;

namespace {

const QSize kWindowSize(1100, 720);
constexpr int kNotchMs = 16;
constexpr qint64 kScrollLimitMs = 300'000;

QString idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

// A question and an answer of `bytes` bytes of realistic Markdown: distinct answers of 1 to
// 20 KB one after another (as the Markdown benchmarks' corpus, not kept by this program).
ChatSession longAnswerSession(const QString& title, qsizetype bytes)
{
    QByteArray text;
    text.reserve(bytes + 20 * 1024);
    for (unsigned seed = 1; text.size() < bytes; ++seed)
        text += makeAnswer(1024 + (seed * 7919) % (19 * 1024), seed) + "\n";
    return test::session(title, {test::message(Role::user, QStringLiteral("the first question")),
                                 test::message(Role::assistant, QString::fromUtf8(text))});
}

// The rows the list has made and shows, by the name the message row carries.
QList<QQuickItem*> shownRows(QQuickItem* list)
{
    QList<QQuickItem*> rows;
    QQuickItem* content = list ? list->property("contentItem").value<QQuickItem*>() : nullptr;
    if (!content)
        return rows;
    for (QQuickItem* row : content->childItems())
        if (row->objectName().startsWith(QLatin1String("messageRow_")) && row->isVisible() && row->height() > 0)
            rows.append(row);
    return rows;
}

// Some text with characters lies inside `view` under `item`.
bool textDrawnIn(QQuickItem* item, const QRect& view)
{
    if (!item->isVisible() || !view.intersects(test::sceneRect(item)))
        return false;
    if ((item->inherits("QQuickTextEdit") || item->inherits("QQuickText")) && !item->property("text").toString().isEmpty())
        return true;
    const QList<QQuickItem*> children = item->childItems();
    return std::any_of(children.begin(), children.end(), [&](QQuickItem* child) { return textDrawnIn(child, view); });
}

// What the user sees of the list is whole: the list shown and still, the rows in view laid out
// one after another (`fill`: over the view's height, its margins aside), and text of
// `messageId`'s rows drawn in view.
bool wholeView(QQuickItem* list, const QString& messageId, bool fill = true)
{
    if (!list || !list->isVisible() || list->property("count").toInt() == 0 || list->property("moving").toBool())
        return false;
    const QRect view = test::sceneRect(list);
    const int spacing = list->property("spacing").toInt();
    QList<QRect> inView;
    bool text = false;
    for (QQuickItem* row : shownRows(list)) {
        const QRect r = test::sceneRect(row) & view;
        if (r.height() <= 0)
            continue;
        inView << r;
        text = text || (row->objectName().mid(11).startsWith(messageId) && textDrawnIn(row, view));
    }
    if (inView.isEmpty() || !text)
        return false;
    std::sort(inView.begin(), inView.end(), [](const QRect& a, const QRect& b) { return a.top() < b.top(); });
    for (qsizetype i = 1; i < inView.size(); ++i)
        if (inView.at(i).top() - inView.at(i - 1).bottom() - 1 > spacing + 2)
            return false;
    if (!fill)
        return true;
    const int top = list->property("topMargin").toInt();
    const int bottom = list->property("bottomMargin").toInt();
    return inView.first().top() <= view.top() + top + 2 && inView.last().bottom() >= view.bottom() - bottom - 2;
}

// The first frame swapped at which `done` holds, from now: its time in ms, -1 when none
// came within `ms`.
template <typename Done>
double msToFrame(QQuickWindow* window, Done done, int ms)
{
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    double at = -1;
    const auto check = [&] {
        if (at < 0 && done()) {
            at = double(clock.nsecsElapsed()) / 1e6;
            loop.quit();
        }
    };
    // looked at after the swap, by the main thread: the state the frame drew (a change after it
    // asks for another frame, which is looked at in turn)
    const auto swapped = QObject::connect(window, &QQuickWindow::frameSwapped, &loop, check, Qt::QueuedConnection);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    window->update();
    loop.exec();
    QObject::disconnect(swapped);
    return at;
}

// The window on `sessions`, the first current; null window when it did not show.
std::unique_ptr<AppWindow> openOn(const QList<ChatSession>& sessions)
{
    return std::make_unique<AppWindow>(kWindowSize, AppState::Initialisation::loadOnly, [&](AppState& state) {
        state.setChatSessions(sessions);
        state.setCurrentSessionId(sessions.first().id);
    });
}

// The list shown whole at the session's end, the answer's text in view.
bool shownAtEnd(AppWindow& w, const ChatSession& s, int ms = 120'000)
{
    if (!w.window)
        return false;
    const QString answer = idText(s.messages.last().id);
    if (!waitUntil([&] { return w.find(QStringLiteral("messageList")) != nullptr; }, 20'000))
        return false;
    return msToFrame(w.window, [&] { return wholeView(w.find(QStringLiteral("messageList")), answer); }, ms) >= 0;
}

// A notch of the wheel turned away from the user (the list moves towards its start), at the
// middle of the item; each event carries its own time, from which the list works out speeds.
void wheelNotch(QQuickWindow* window, QQuickItem* over)
{
    static QElapsedTimer clock;
    static quint64 last = 0;
    if (!clock.isValid())
        clock.start();
    last = std::max<quint64>(last + 1, quint64(clock.elapsed()));
    const QPointF at = test::sceneRect(over).center();
    QWheelEvent wheel(at, window->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    wheel.setTimestamp(last);
    QCoreApplication::sendEvent(window, &wheel);
}

void BM_MessageListWheelToStart(benchmark::State& st)
{
    test::IsolatedHome home;
    const qsizetype bytes = st.range(0) == 0 ? 1'500'000 : 20'000'000;
    const ChatSession s = longAnswerSession(QStringLiteral("long"), bytes);
    auto w = openOn({s});
    if (!shownAtEnd(*w, s)) {
        st.SkipWithError("the answer's end was not drawn");
        return;
    }
    settle(1000);
    QQuickItem* list = w->find(QStringLiteral("messageList"));
    const QString first = QStringLiteral("messageRow_") + idText(s.messages.first().id);
    const auto firstInView = [&] {
        QQuickItem* row = test::findItem(list, first);
        return row && row->isVisible() && test::sceneRect(row).intersects(test::sceneRect(list));
    };
    Recorder recorder(w->window);
    int notches = 0;
    bool reached = false;
    double cpuMs = 0;
    double cpuMaxMs = 0;
    for (auto _ : st) {
        QEventLoop loop;
        QTimer wheel;
        wheel.setTimerType(Qt::PreciseTimer);
        QElapsedTimer wall;
        qreal lastY = list->property("contentY").toReal();
        int still = 0;
        const qint64 startCpu = threadCpuNs();
        qint64 lastCpu = startCpu;
        QObject::connect(&wheel, &QTimer::timeout, &loop, [&] {
            const qint64 cpu = threadCpuNs();
            if (notches > 0)
                cpuMaxMs = std::max(cpuMaxMs, double(cpu - lastCpu) / 1e6);
            lastCpu = cpu;
            if ((reached = firstInView()) || wall.elapsed() > kScrollLimitMs) {
                loop.quit();
                return;
            }
            // the list no longer moves for the wheel (a second of notches)
            const qreal y = list->property("contentY").toReal();
            still = y == lastY ? still + 1 : 0;
            lastY = y;
            if (still > 1000 / kNotchMs) {
                loop.quit();
                return;
            }
            wheelNotch(w->window, list);
            ++notches;
        });
        wall.start();
        recorder.start();
        wheel.start(kNotchMs);
        loop.exec();
        recorder.stop();
        cpuMs = double(threadCpuNs() - startCpu) / 1e6;
        st.SetIterationTime(double(wall.nsecsElapsed()) / 1e9);
    }
    recorder.report(st);
    st.counters["notches"] = notches;
    st.counters["reached"] = reached ? 1 : 0;
    st.counters["cpu_per_notch_ms"] = notches > 0 ? cpuMs / notches : 0;
    st.counters["cpu_per_notch_max_ms"] = cpuMaxMs;
    st.counters["content_height_px"] = list->property("contentHeight").toReal();
}
BENCHMARK(BM_MessageListWheelToStart)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MessageListSwitchTo1500KB(benchmark::State& st)
{
    test::IsolatedHome home;
    const ChatSession other = test::session(QStringLiteral("other"), {test::message(Role::user, QStringLiteral("hello")),
                                                                     test::message(Role::assistant, QStringLiteral("hi"))});
    const ChatSession large = longAnswerSession(QStringLiteral("large"), 1'500'000);
    // opened on the large session first: it has been shown once, as one the user comes back to
    auto w = openOn({large, other});
    ChatScreen* screen = nullptr;
    if (!shownAtEnd(*w, large)
        || !waitUntil([&] {
               QQuickItem* view = w->find(QStringLiteral("chatScreen"));
               return (screen = view ? view->property("screen").value<ChatScreen*>() : nullptr) != nullptr;
           }, 10'000)) {
        st.SkipWithError("the answer's end was not drawn");
        return;
    }
    const QString answer = idText(large.messages.last().id);
    std::vector<double> shown;
    std::vector<double> cpu;
    for (auto _ : st) {
        screen->sidebar()->selectSession(idText(other.id));
        if (msToFrame(w->window, [&] { return wholeView(w->find(QStringLiteral("messageList")), idText(other.messages.last().id), false); },
                      10'000) < 0) {
            st.SkipWithError("the other session was not drawn");
            return;
        }
        settle(1000);
        const qint64 startCpu = threadCpuNs();
        screen->sidebar()->selectSession(idText(large.id));
        const double ms = msToFrame(w->window, [&] { return wholeView(w->find(QStringLiteral("messageList")), answer); }, 60'000);
        cpu.push_back(double(threadCpuNs() - startCpu) / 1e6);
        if (ms < 0) {
            st.SkipWithError("the large answer was not drawn within 60 s of the switch");
            return;
        }
        shown.push_back(ms);
        st.SetIterationTime(ms / 1e3);
        settle(1000);
    }
    st.counters["shown_median_ms"] = percentile(shown, 0.5);
    st.counters["shown_max_ms"] = percentile(shown, 1);
    st.counters["cpu_median_ms"] = percentile(cpu, 0.5);
}
BENCHMARK(BM_MessageListSwitchTo1500KB)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MessageListMemory20MB(benchmark::State& st)
{
    test::IsolatedHome home;
    const ChatSession s = longAnswerSession(QStringLiteral("large"), 20'000'000);
    for (auto _ : st) {
        QElapsedTimer wall;
        auto w = openOn({s});
        wall.start();
        if (!shownAtEnd(*w, s)) {
            st.SkipWithError("the answer's end was not drawn");
            return;
        }
        st.counters["shown_ms"] = double(wall.nsecsElapsed()) / 1e6;
        settle(2000);
        st.counters["rss_MB"] = residentMB();
        st.counters["heap_MB"] = double(test::heapInUseBytes()) / 1e6;
        st.SetIterationTime(double(wall.nsecsElapsed()) / 1e9);
    }
}
BENCHMARK(BM_MessageListMemory20MB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return tegu::bench::run<QApplication>(argc, argv, true); }
