// The chat's message list in the application's window (TeguApp, its real wiring and QML) at
// 1100x720, drawn on the display (run under xvfb-run), over a session of a question and one
// long answer of realistic Markdown (prose, lists, code, tables, quotes). Each benchmark has a
// home of its own.
//
// BM_MessageListWheelToStart: the session opened at its end, then scrolled up to the question
//   (the first message) by a mouse wheel: notches of 120 units at the middle of the list, one
//   every 16 ms, as a wheel turned on and on. A notch moves the list by some 40-55 px, so the
//   whole way takes tens of thousands of notches: the wheel turns for a second (60 notches) at
//   each of 12 places spread evenly from the end to the start, the list moved on between them
//   as a drag of a scroll bar moves it, and at last from two views below the question until it
//   is in view. Arguments: the answer's size, 0 1.5 MB and 1 20 MB. Figures:
//     notches               the notches sent (the time column: the wall time of it all)
//     px_per_notch          how far a notch moved the list, on average
//     notches_end_to_start  the notches the whole way from the end to the question takes at
//                           that pace (its length as the list measured it at the start)
//     frame_max_ms          the longest time between two frames while the wheel turns (from a
//                           stretch's first notch to its first frame, then frame to frame; 60 Hz
//                           makes 16.7 ms the shortest)
//     frame_p95_ms          the same, its 95th percentile
//     cpu_per_notch_ms      the main thread's CPU time while the wheel turns, per notch (the
//                           notch's handling, the rows made and the frames drawn)
//     cpu_per_notch_max_ms  the most the main thread spent between two notches
//     jump_frame_max_ms     after a move between places, the longest time to the first whole
//                           frame (as below); -1: some place was never drawn whole within 30 s
//     reached               1 when the question came into view
//     end_drawn             1 when the end was drawn whole before the wheel turned (else the
//                           wheel turns after 60 s all the same; what the list held is printed)
// BM_MessageListSwitchTo1500KB: the sidebar's choice of a session whose newest answer is
//   1.5 MB, from another session, until its first whole frame: the list shown (not the
//   switching placeholder or an empty list), the rows in view made and laid out over the view's
//   whole height, text of the answer drawn in view, and a frame swapped with all that (the
//   time column; wall time, 20 s when it never came). Figures: shown_median_ms / shown_max_ms
//   the same over the iterations, cpu_median_ms the main thread's CPU time over it, not_drawn
//   the switches with no whole frame within 20 s.
// BM_MessageListPieceRows: what making a piece's row costs. The 1.5 MB answer shown at its end,
//   the list is put at 24 places spread evenly from the end to the start (as a drag of the scroll
//   bar puts it, each far from the last, so that every row in view there is made anew; the
//   question's row the last). Figures:
//     row_cpu_ms            the main thread's CPU time from the move until the rows in view there
//                           are made and laid out, per row made (median over the places)
//     row_cpu_max_ms        the same, its largest
//     place_cpu_ms          the main thread's CPU time from the move to the first whole frame
//                           there (median; the rows made, their layout and the frames drawn)
//     rows_per_place        the rows made at a place, on average
//     items_per_row         the Quick items a row holds, all its descendants (median)
// BM_MessageListMemory20MB: the window opened on a session whose answer is 20 MB, once its end
//   is drawn whole (as above) and the window has settled for 2 s. Figures: rss_MB the process's
//   resident memory, heap_MB the heap in use (the answer's text itself is 2 bytes a character),
//   shown_ms the time from the window's first frame to the answer's first whole frame (-1 and
//   end_drawn 0: none within 60 s; the memory is read all the same).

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
#include <cstdio>
#include <cmath>
#include <mutex>
#include <vector>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)
Q_IMPORT_QML_PLUGIN(Tegu_MarkdownPlugin)

using namespace tegu;
using namespace tegu::bench;
using Role = Message::MessageRole;

namespace {

const QSize kWindowSize(1100, 720);
constexpr int kNotchMs = 16;
// the way from the end to the start in stops; at each, a second of the wheel
constexpr int kStops = 12;
constexpr int kNotchesPerStop = 60;
constexpr int kMaxLastNotches = 2000;
constexpr int kSwitchLimitMs = 20'000;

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

// What the list holds, for a benchmark that cannot go on: its rows' names and places, and
// which draw text in view.
std::string viewText(QQuickItem* list)
{
    if (!list)
        return "no list";
    const QRect view = test::sceneRect(list);
    QStringList rows;
    QQuickItem* content = list->property("contentItem").value<QQuickItem*>();
    for (QQuickItem* row : content ? content->childItems() : QList<QQuickItem*>())
        if (row->objectName().startsWith(QLatin1String("messageRow_"))) {
            const QRect r = test::sceneRect(row);
            rows << QStringLiteral("%1 at %2..%3%4%5").arg(row->objectName().mid(11, 8)).arg(r.top()).arg(r.bottom())
                        .arg(row->isVisible() ? QString() : QStringLiteral(" hidden"))
                        .arg(textDrawnIn(row, view) ? QStringLiteral(" with text in view") : QString());
        }
    return QStringLiteral("the list %1 at %2..%3, %4 rows, moving %5, rows made: %6")
        .arg(list->isVisible() ? QStringLiteral("shown") : QStringLiteral("hidden"))
        .arg(view.top()).arg(view.bottom()).arg(list->property("count").toInt())
        .arg(list->property("moving").toBool()).arg(rows.join(QStringLiteral(", ")))
        .toStdString();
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
bool shownAtEnd(AppWindow& w, const ChatSession& s, int ms = 60'000)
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

// Frame times while the wheel turns: from a stretch's first notch to the first frame, then
// between frames, until the stretch ends (an idle window draws no frames between stretches).
class WheelFrames : public QObject {
public:
    explicit WheelFrames(QQuickWindow* window)
    {
        connect(window, &QQuickWindow::frameSwapped, this, [this] {
            const qint64 t = nowNs();
            std::lock_guard lock(m_mutex);
            if (m_running)
                m_frames.push_back(double(t - m_last) / 1e6);
            m_last = t;
        }, Qt::DirectConnection);
    }
    void start()
    {
        std::lock_guard lock(m_mutex);
        m_last = nowNs();
        m_running = true;
    }
    void stop()
    {
        std::lock_guard lock(m_mutex);
        m_running = false;
    }
    std::vector<double> frames()
    {
        std::lock_guard lock(m_mutex);
        return m_frames;
    }

private:
    std::mutex m_mutex;
    bool m_running = false;
    qint64 m_last = 0;
    std::vector<double> m_frames;
};

void BM_MessageListWheelToStart(benchmark::State& st)
{
    test::IsolatedHome home;
    const qsizetype bytes = st.range(0) == 0 ? 1'500'000 : 20'000'000;
    const ChatSession s = longAnswerSession(QStringLiteral("long"), bytes);
    auto w = openOn({s});
    // the wheel turns from the end also when the end is not drawn whole (end_drawn 0)
    const bool endDrawn = shownAtEnd(*w, s);
    QQuickItem* list = w->find(QStringLiteral("messageList"));
    if (!list) {
        st.SkipWithError("no message list");
        return;
    }
    if (!endDrawn)
        std::fprintf(stderr, "the answer's end was not drawn: %s\n", viewText(list).c_str());
    settle(1000);
    const QString answer = idText(s.messages.last().id);
    const QString first = QStringLiteral("messageRow_") + idText(s.messages.first().id);
    const auto firstInView = [&] {
        QQuickItem* row = test::findItem(list, first);
        return row && row->isVisible() && test::sceneRect(row).intersects(test::sceneRect(list));
    };
    const auto y = [&] { return list->property("contentY").toReal(); };
    // the list's start (the question at the top) and its end, as the list estimates them now
    const auto top = [&] { return list->property("originY").toReal() - list->property("topMargin").toReal(); };
    const auto end = [&] {
        return list->property("originY").toReal() + list->property("contentHeight").toReal()
               + list->property("bottomMargin").toReal() - list->property("height").toReal();
    };
    WheelFrames frames(w->window);
    int notches = 0;
    bool reached = false;
    double moved = 0;
    double distance = 0;
    double cpuMs = 0;
    double cpuMaxMs = 0;
    std::vector<double> jumps;
    // `count` notches (0: until the question is in view, at most kMaxLastNotches), one every kNotchMs
    const auto wheelStretch = [&](int count) {
        QEventLoop loop;
        QTimer wheel;
        wheel.setTimerType(Qt::PreciseTimer);
        int sent = 0;
        qreal lastY = y();
        const qint64 startCpu = threadCpuNs();
        qint64 lastCpu = startCpu;
        QObject::connect(&wheel, &QTimer::timeout, &loop, [&] {
            const qint64 cpu = threadCpuNs();
            if (sent > 0)
                cpuMaxMs = std::max(cpuMaxMs, double(cpu - lastCpu) / 1e6);
            lastCpu = cpu;
            moved += std::abs(y() - lastY);
            lastY = y();
            if ((count > 0 && sent == count) || (count == 0 && ((reached = firstInView()) || sent == kMaxLastNotches))) {
                loop.quit();
                return;
            }
            wheelNotch(w->window, list);
            ++sent;
        });
        frames.start();
        wheel.start(kNotchMs);
        loop.exec();
        frames.stop();
        notches += sent;
        cpuMs += double(threadCpuNs() - startCpu) / 1e6;
        // the flick the last notches started runs out before the list is moved elsewhere
        waitUntil([&] { return !list->property("moving").toBool(); }, 10'000);
    };
    for (auto _ : st) {
        QElapsedTimer wall;
        wall.start();
        distance = end() - top();
        for (int stop = 0; stop <= kStops; ++stop) {
            if (stop > 0) {
                // on to the next place, as a drag of the list's scroll bar makes: a part of the
                // way left, the last one just below the question
                const qreal to = stop < kStops ? y() - (y() - top()) / (kStops + 1 - stop)
                                               : std::min(y(), top() + list->property("height").toReal() * 2);
                list->setProperty("contentY", to);
                // and read from there: the list holds the row now at its top (else it puts the
                // row it held back where it was)
                QMetaObject::invokeMethod(list, "hold");
                jumps.push_back(msToFrame(w->window, [&] { return wholeView(list, answer); }, 30'000));
            }
            wheelStretch(stop < kStops ? kNotchesPerStop : 0);
        }
        st.SetIterationTime(double(wall.nsecsElapsed()) / 1e9);
    }
    const std::vector<double> times = frames.frames();
    st.counters["frame_max_ms"] = percentile(times, 1);
    st.counters["frame_p95_ms"] = percentile(times, 0.95);
    st.counters["notches"] = notches;
    st.counters["px_per_notch"] = notches > 0 ? moved / notches : 0;
    st.counters["notches_end_to_start"] = moved > 0 ? distance / (moved / notches) : 0;
    st.counters["cpu_per_notch_ms"] = notches > 0 ? cpuMs / notches : 0;
    st.counters["cpu_per_notch_max_ms"] = cpuMaxMs;
    st.counters["jump_frame_max_ms"] = std::find(jumps.begin(), jumps.end(), -1.0) != jumps.end() ? -1 : percentile(jumps, 1);
    st.counters["reached"] = reached ? 1 : 0;
    st.counters["end_drawn"] = endDrawn ? 1 : 0;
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
    if (!shownAtEnd(*w, large))
        std::fprintf(stderr, "the answer's end was not drawn at start: %s\n", viewText(w->find(QStringLiteral("messageList"))).c_str());
    if (!waitUntil([&] {
            QQuickItem* view = w->find(QStringLiteral("chatScreen"));
            return (screen = view ? view->property("screen").value<ChatScreen*>() : nullptr) != nullptr;
        }, 10'000)) {
        st.SkipWithError("no chat screen");
        return;
    }
    int notDrawn = 0;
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
        const double ms = msToFrame(w->window, [&] { return wholeView(w->find(QStringLiteral("messageList")), answer); },
                                    kSwitchLimitMs);
        cpu.push_back(double(threadCpuNs() - startCpu) / 1e6);
        if (ms < 0) {
            ++notDrawn;
            std::fprintf(stderr, "the large answer was not drawn within %d ms of the switch: %s\n", kSwitchLimitMs,
                         viewText(w->find(QStringLiteral("messageList"))).c_str());
        } else {
            shown.push_back(ms);
        }
        st.SetIterationTime((ms < 0 ? kSwitchLimitMs : ms) / 1e3);
        settle(1000);
    }
    st.counters["shown_median_ms"] = percentile(shown, 0.5);
    st.counters["shown_max_ms"] = percentile(shown, 1);
    st.counters["cpu_median_ms"] = percentile(cpu, 0.5);
    st.counters["not_drawn"] = notDrawn;
}
BENCHMARK(BM_MessageListSwitchTo1500KB)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The Quick items under `item`, itself included.
int itemsUnder(QQuickItem* item)
{
    int n = 1;
    for (QQuickItem* child : item->childItems())
        n += itemsUnder(child);
    return n;
}

void BM_MessageListPieceRows(benchmark::State& st)
{
    test::IsolatedHome home;
    const ChatSession s = longAnswerSession(QStringLiteral("long"), 1'500'000);
    auto w = openOn({s});
    const bool endDrawn = shownAtEnd(*w, s);
    QQuickItem* list = w->find(QStringLiteral("messageList"));
    if (!list || !endDrawn) {
        st.SkipWithError("the answer's end was not drawn");
        return;
    }
    settle(1000);
    const QString answer = idText(s.messages.last().id);
    constexpr int kPlaces = 24;
    const int rows = list->property("count").toInt();
    std::vector<double> perRow;
    std::vector<double> perPlace;
    std::vector<double> items;
    int rowsMade = 0;
    for (auto _ : st) {
        QElapsedTimer wall;
        wall.start();
        for (int place = 1; place <= kPlaces; ++place) {
            const QList<QQuickItem*> before = shownRows(list);
            // the row there to the top of the view, the list's move to a row and its hold
            const int row = int(std::lround(double(rows - 1) * place / kPlaces));
            const qint64 cpu = threadCpuNs();
            QMetaObject::invokeMethod(list, "request", Q_ARG(QVariant, row), Q_ARG(QVariant, false));
            const qint64 made = threadCpuNs();
            int fresh = 0;
            for (QQuickItem* item : shownRows(list))
                if (!before.contains(item)) {
                    ++fresh;
                    items.push_back(itemsUnder(item));
                }
            if (fresh > 0)
                perRow.push_back(double(made - cpu) / 1e6 / fresh);
            rowsMade += fresh;
            if (msToFrame(w->window, [&] { return wholeView(list, answer, false); }, 10'000) < 0)
                std::fprintf(stderr, "place %d was not drawn whole: %s\n", place, viewText(list).c_str());
            perPlace.push_back(double(threadCpuNs() - cpu) / 1e6);
            settle(200);
        }
        st.SetIterationTime(double(wall.nsecsElapsed()) / 1e9);
    }
    st.counters["row_cpu_ms"] = percentile(perRow, 0.5);
    st.counters["row_cpu_max_ms"] = percentile(perRow, 1);
    st.counters["place_cpu_ms"] = percentile(perPlace, 0.5);
    st.counters["rows_per_place"] = double(rowsMade) / kPlaces;
    st.counters["items_per_row"] = percentile(items, 0.5);
}
BENCHMARK(BM_MessageListPieceRows)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MessageListMemory20MB(benchmark::State& st)
{
    test::IsolatedHome home;
    const ChatSession s = longAnswerSession(QStringLiteral("large"), 20'000'000);
    for (auto _ : st) {
        QElapsedTimer wall;
        auto w = openOn({s});
        wall.start();
        const bool endDrawn = shownAtEnd(*w, s);
        if (!endDrawn)
            std::fprintf(stderr, "the answer's end was not drawn: %s\n", viewText(w->find(QStringLiteral("messageList"))).c_str());
        st.counters["end_drawn"] = endDrawn ? 1 : 0;
        st.counters["shown_ms"] = endDrawn ? double(wall.nsecsElapsed()) / 1e6 : -1;
        settle(2000);
        st.counters["rss_MB"] = residentMB();
        st.counters["heap_MB"] = double(test::heapInUseBytes()) / 1e6;
        st.SetIterationTime(double(wall.nsecsElapsed()) / 1e9);
    }
}
BENCHMARK(BM_MessageListMemory20MB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return tegu::bench::run<QApplication>(argc, argv, true); }
