// What the chat's message list draws of the stored sessions, through the application's window
// (its real state, engine and QML), judged by the window's pixels: rows of every size in every
// place, at start and after a session switch, at the usual and the smallest window size:
// - every row in view is drawn over its whole height, whatever follows it, and the rows in view
//   follow one another with no gap;
// - a session with two answers of 150 KB leaves the main thread idle once shown, and its rows
//   stay drawn;
// - a long history is opened at its end and scrolled to its start, drawn at every step;
// - a search hit in the session already open is brought to the top of the view;
// - an answer of any length (short blocks, one paragraph, one code block) is drawn to its end,
//   and from its end to the first message;
// - a large newest answer is drawn on coming back to its session, from another or from 设置;
// - an answer streaming past a million characters is drawn at its newest end, the list following
//   it, with the main thread's time linear in the answer's length;
// - a long quote whose bold runs over its lines shows no stray "**" in any of its parts;
// - a table without outer pipes streamed in deliveries that end inside a row's first cell stays a
//   table in all of its parts;
// - 复制纯文本 on an answer of 200 KB puts its plain text on the clipboard;
// - a table of 300 rows drawn in parts reads as one table, light and dark: no room between its
//   parts, its header once at its top, its scroll bar once under its last part;
// - an answer streamed under a question typed into a short chat is drawn where it was as its
//   fold control appears;
// - over a middle part of a wide table or code block drawn in parts, the sideways wheel (tilted,
//   a touchpad's swipe, Shift) moves every part as one, and the upright wheel scrolls the list;
// - the input toolbar's 更多 menu shows its information lines readable, light and dark.

#include "common/busy_limit.h"
#include "common/chat_window.h"
#include "common/loopback_server.h"
#include "common/main_thread_probe.h"
#include "common/message_list_checks.h"
#include "common/opened_urls.h"
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/records.h"
#include "common/test_main.h"
#include "common/wait.h"

#include "app/content_view_model.h"
#include "app/tegu_app.h"
#include "conversation/conversation_engine.h"
#include "markdown/markdown_json_parser.h"
#include "markdown/markdown_pieces.h"
#include "markdown/markdown_plain_text.h"
#include "state/app_state.h"
#include "views/chat/chat_screen.h"
#include "views/chat/message_list_controller.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QJsonDocument>
#include <QQuickWindow>
#include <QSet>
#include <QTextDocument>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>
#include <functional>
#include <climits>
#include <ctime>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)
Q_IMPORT_QML_PLUGIN(Tegu_MarkdownPlugin)

using namespace tegu;
using namespace tegu::test;
using Role = Message::MessageRole;

namespace {

// An ordinary Markdown answer of about `chars` characters: headings, paragraphs, a list and a
// code block, in turn.
QString markdownAnswer(int chars, const QString& tag)
{
    QString text;
    for (int section = 0; text.size() < chars; ++section) {
        text += QStringLiteral("## %1 section %2\n\n").arg(tag).arg(section);
        text += QStringLiteral("This paragraph explains part %1 of the answer in plain words, long enough to wrap "
                               "over two or three lines of the chat at its usual width. ")
                    .arg(section)
                    .repeated(2);
        text += QStringLiteral("\n\n- first point of %1\n- second point, a little longer than the first\n- third\n\n")
                    .arg(section);
        if (section % 2 == 0)
            text += QStringLiteral("```cpp\nint step%1(int x)\n{\n    return x * %1 + 1;\n}\n```\n\n").arg(section);
    }
    return text;
}

// A pasted text of about `chars` characters: plain lines, as a log or a note is.
QString pastedText(int chars)
{
    QString text;
    for (int line = 0; text.size() < chars; ++line)
        text += QStringLiteral("pasted line %1: some words of the text the user pasted into the chat\n").arg(line);
    return text;
}

// A test's two rows: the light appearance and the dark ("dark").
void lightAndDark()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

QString idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

// An answer of about `chars` characters in sections of short blocks: a heading, paragraphs, a
// list, a small table and a little code; it ends with `end`.
QString sectionedAnswer(qsizetype chars, const QString& end)
{
    QString text;
    text.reserve(chars + 2000);
    for (int s = 0; text.size() < chars; ++s) {
        text += QStringLiteral("## Section %1\n\nThe first paragraph of section %1 says what the section is about, in "
                               "words long enough to wrap over a line or two.\n\nA second, shorter paragraph.\n\n").arg(s);
        text += QStringLiteral("- point one of %1\n- point two\n- point three\n\n| key | value |\n| --- | --- |\n"
                               "| alpha %1 | 1 |\n| beta | 2 |\n\n```cpp\nint part%1() { return %1; }\n```\n\n").arg(s);
    }
    return text + end;
}

// A streamed answer whose events carry `parts` in turn, each event arriving apart from the one
// before; it ends with [DONE] when `done`.
ScriptedReply streamedParts(const QStringList& parts, bool done = true)
{
    QByteArray stream;
    QList<qsizetype> cuts;
    for (const QString& part : parts) {
        stream += "data: " + QJsonDocument(ScriptedReply::chunk({{QStringLiteral("content"), part}})).toJson(QJsonDocument::Compact)
                  + "\n\n";
        cuts << stream.size();
    }
    cuts.removeLast();
    if (done)
        stream += "data: [DONE]\n\n";
    return ScriptedReply::sseRaw(stream).splitAt(cuts);
}

// `count` short messages, a question and its answer in turn, above the exchange a test makes.
QList<Message> earlierMessages(int count)
{
    QList<Message> ms;
    for (int k = 0; k < count; ++k)
        ms << message(k % 2 ? Message::MessageRole::assistant : Message::MessageRole::user,
                      QStringLiteral("earlier message %1").arg(k));
    return ms;
}

qint64 mainThreadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

QString screenshotPath(const QString& name)
{
    QDir().mkpath(TEGU_BINARY_DIR "/screenshots");
    return QStringLiteral(TEGU_BINARY_DIR "/screenshots/") + name + QStringLiteral(".png");
}

qint64 waitMs(int ms)
{
    QTest::qWait(ms);
    return ms;
}

// The shown items of that name in the shown rows whose name starts with `rowName` (the rows of
// one message), top down: the parts of a block drawn over its pieces.
QList<QQuickItem*> shownParts(QQuickItem* list, const QString& rowName, const QString& item)
{
    QList<QQuickItem*> out;
    for (QQuickItem* row : shownMessageRows(list))
        if (row->objectName().startsWith(rowName))
            out << shownItems(row, item);
    std::sort(out.begin(), out.end(), [](QQuickItem* a, QQuickItem* b) { return sceneRect(a).top() < sceneRect(b).top(); });
    return out;
}

// The shown text item under `item` whose text starts with `start`; null: none.
QQuickItem* shownTextStarting(QQuickItem* item, const QString& start)
{
    if (!item->isVisible())
        return nullptr;
    if (item->inherits("QQuickText") && item->property("text").toString().startsWith(start))
        return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = shownTextStarting(child, start))
            return found;
    return nullptr;
}

// A table of `rows` rows wider than the bubble, under six long column names (`headers`), between
// two short paragraphs.
QString wideTable(int rows, QStringList* headers)
{
    headers->clear();
    for (const char* name : {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"})
        *headers << QStringLiteral("column %1").arg(QLatin1String(name));
    QString text = QStringLiteral("Intro.\n\n| ") + headers->join(QStringLiteral(" | ")) + QStringLiteral(" |\n")
                   + QStringLiteral("|---").repeated(headers->size()) + QStringLiteral("|\n");
    for (int i = 0; i < rows; ++i)
        text += QStringLiteral("| row %1 has a long first cell | second cell %1 | third | fourth cell of row %1 | fifth | sixth |\n").arg(i);
    return text + QStringLiteral("\nAfter the table.\n");
}

// A code block of `lines` lines wider than the bubble, between two short paragraphs.
QString wideCode(int lines)
{
    QString text = QStringLiteral("Intro.\n\n```text\n");
    for (int i = 0; i < lines; ++i)
        text += QStringLiteral("line %1 begins here and goes on well past the right edge of the bubble | col two %1 | col three\n").arg(i, 4);
    return text + QStringLiteral("```\n\nAfter the code.\n");
}

// One wheel event at `at` in the window: a wheel's angle units, a touchpad's pixels, or both.
void wheelAt(QQuickWindow* window, QPointF at, QPoint pixels, QPoint angle, Qt::KeyboardModifiers modifiers,
             Qt::ScrollPhase phase = Qt::NoScrollPhase)
{
    QWheelEvent wheel(at, window->mapToGlobal(at), pixels, angle, Qt::NoButton, modifiers, phase, false,
                      pixels.isNull() ? Qt::MouseEventNotSynthesized : Qt::MouseEventSynthesizedBySystem);
    QCoreApplication::sendEvent(window, &wheel);
}

// The item, or the nearest around it, that has the property `name`; null: none.
QQuickItem* withProperty(QQuickItem* item, const char* name)
{
    for (; item; item = item->parentItem())
        if (item->metaObject()->indexOfProperty(name) >= 0)
            return item;
    return nullptr;
}

} // namespace

class TestMessageListRows : public QObject {
    Q_OBJECT

    struct Shown : ChatWindowOnState {
        QQuickWindow* window() const { return app->mainWindow(); }
        QQuickItem* list() const { return findInWindow(window(), QStringLiteral("messageList")); }
        ChatScreen* screen() const
        {
            QQuickItem* view = findInWindow(window(), QStringLiteral("chatScreen"));
            return view ? view->property("screen").value<ChatScreen*>() : nullptr;
        }
        QQuickItem* row(const Message& m) const { return findInWindow(window(), QStringLiteral("messageRow_") + idText(m.id)); }
        // The rows' Markdown has been laid out: the list stops changing for a moment.
        void settle() const
        {
            qreal last = -1;
            for (int i = 0; i < 100; ++i) {
                QTest::qWait(100);
                const qreal now = list() ? list()->property("contentHeight").toReal() + list()->property("contentY").toReal() : -2;
                if (now == last)
                    return;
                last = now;
            }
        }
    };

    // The window showing `shown` among `others` at `size`: opened on it, or opened on the first
    // of `others` and switched to it.
    static void open(Shown& w, ChatSession shown, QList<ChatSession> others, QSize size, bool bySwitch,
                     bool dark = false, const QString& modelAddress = {})
    {
        AIModel m = model(QStringLiteral("m"));
        if (!modelAddress.isEmpty()) {
            m.address = modelAddress;
            m.token = QStringLiteral("sk-test");
            shown.selectedModelId = m.id;
        }
        others.prepend(shown);
        w.store = std::make_unique<UserDefaults>(w.dir.filePath(QStringLiteral("defaults.sqlite3")));
        w.state = std::make_unique<AppState>(*w.store, AppState::Initialisation::complete);
        w.state->setModels({m});
        if (dark)
            w.state->setTheme(AppState::Theme::dark);
        w.state->setChatSessions(others);
        w.state->setCurrentSessionId(bySwitch && others.size() > 1 ? others.at(1).id : shown.id);
        w.sessionId = shown.id;
        w.app = std::make_unique<TeguApp>(*w.state);
        if (!w.app->createWindow())
            return;
        w.window()->resize(size);
        w.app->show();
        w.ready = QTest::qWaitForWindowExposed(w.window());
        if (bySwitch) {
            w.settle();
            w.state->setCurrentSessionId(shown.id);
        }
        w.settle();
    }

    // The window showing `s` alone at 1100x720, light or dark, its last message's end in view.
    static bool openAtEnd(Shown& w, const ChatSession& s, bool dark = false)
    {
        open(w, s, {}, QSize(1100, 720), false, dark);
        return w.ready && QTest::qWaitFor([&] { return rowEndInView(w.list(), idText(s.messages.last().id)); }, 10000);
    }

    // An answer of about `chars` characters streamed by a loopback model in events of 2,000 (a
    // paragraph each, ended by its number), its stream held open once all of it is sent: the
    // answer still streams. What the window did meanwhile.
    struct LongStream {
        qint64 cpuMs = -1;          // the main thread's CPU time from the send until all the text is in
        qint64 longestOwnMs = -1;   // the main thread's own time between two turns of its loop at worst
        qint64 longestStallMs = -1; // how late a timer due every few milliseconds fired at worst
        bool arrived = false;
        bool newestDrawn = false;   // the last paragraph's number drawn in view, the answer's end in view
        bool followsEnd = false;
        bool streaming = false;     // still loading when that was seen
        QString arrival;            // how the wait for the whole text ended
    };
    // A stream that stands still this long has stopped; one that moves is waited for.
    static constexpr int kStandstillMs = 60000;
    static QString arrivalText(const Progressed& p, qsizetype has, qsizetype of)
    {
        return QStringLiteral("%1 of %2 characters after %3 ms, standing still for %4 ms, the event loop away for %5 ms "
                              "at most")
            .arg(has).arg(of).arg(p.elapsedMs).arg(p.stillMs).arg(p.longestTurnMs);
    }
    static LongStream streamLongAnswer(qsizetype chars)
    {
        LongStream out;
        LoopbackServer server;
        if (!server.listen())
            return out;
        constexpr qsizetype kEventChars = 2000;
        const QString words = QStringLiteral("Words of the long answer that wrap over the width of the chat now and then. ");
        QStringList parts;
        QString mark;
        qsizetype total = 0;
        for (qsizetype i = 0; total < chars; ++i) {
            mark = QStringLiteral("PART%1END").arg(i, 7, 10, QLatin1Char('0'));
            parts << words.repeated(kEventChars / words.size()).left(kEventChars - mark.size() - 2) + mark
                         + QStringLiteral("\n\n");
            total += parts.last().size();
        }
        ScriptedReply reply = streamedParts(parts, false).withDelay(1).withoutLength();
        reply.holdOpen = true;
        server.enqueue(reply);
        const ChatSession s = session(QStringLiteral("long stream"), {message(Role::user, QStringLiteral("earlier question")),
                                                                      message(Role::assistant, QStringLiteral("earlier answer"))});
        Shown w;
        open(w, s, {}, QSize(1100, 720), false, false, server.url());
        QQuickItem* list = w.list();
        if (!w.ready || !list)
            return out;
        const auto answer = [&]() -> const Message* {
            const ChatSession* now = w.state->findSession(s.id);
            return now && now->messages.size() == 4 ? &now->messages.last() : nullptr;
        };
        MainThreadProbe probe;
        const qint64 cpuStart = mainThreadCpuMs();
        probe.start();
        w.app->chatEngine().sendMessage(QStringLiteral("a long answer please"), std::nullopt);
        const Progressed arrived = waitWhileProgressing(
            [&] { return answer() && answer()->content.size() >= total; },
            [&] { return answer() ? qint64(answer()->content.size()) : qint64(-1); }, kStandstillMs);
        out.arrived = arrived.done;
        out.arrival = arrivalText(arrived, answer() ? answer()->content.size() : -1, total);
        probe.stop();
        out.cpuMs = mainThreadCpuMs() - cpuStart;
        out.longestOwnMs = probe.longestOwnMs();
        out.longestStallMs = probe.longestStallMs();
        if (!out.arrived)
            return out;
        const QString answerId = idText(answer()->id);
        out.newestDrawn = QTest::qWaitFor([&] { return markerInView(list, mark) && rowEndInView(list, answerId); }, 30000);
        out.followsEnd = list->property("followEnd").toBool();
        out.streaming = answer() && answer()->isLoading;
        w.app->chatEngine().stopGeneration();
        (void)QTest::qWaitFor([&] { return server.abandonedResponses() == 1; }, 10000);
        return out;
    }

private slots:
    void initTestCase() { failOnQtWarnings(); }

    // Each session opened at its end shows its rows in view whole, the newest at the bottom.
    void rowsOfEverySizeAreDrawn_data()
    {
        QTest::addColumn<QList<Message>>("messages");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("bySwitch");
        QTest::addColumn<bool>("dark");
        const auto q = [](const QString& t) { return message(Role::user, t); };
        const auto a = [](const QString& t) { return message(Role::assistant, t); };
        const QList<Message> longSecond{q(QStringLiteral("first question")), a(markdownAnswer(5000, QStringLiteral("long"))),
                                        q(QStringLiteral("next question")), a(QStringLiteral("short answer"))};
        const QList<Message> pastedFirst{q(pastedText(5000)), a(QStringLiteral("short answer")),
                                         q(QStringLiteral("next question")), a(QStringLiteral("another short answer"))};
        QList<Message> twoInTheMiddle;
        for (int i = 0; i < 4; ++i) {
            twoInTheMiddle << q(QStringLiteral("question %1").arg(i));
            twoInTheMiddle << a(i == 1 || i == 2 ? markdownAnswer(6000, QStringLiteral("middle%1").arg(i))
                                                 : QStringLiteral("answer %1").arg(i));
        }
        const QList<Message> longLast{q(QStringLiteral("first question")), a(QStringLiteral("short")),
                                      q(QStringLiteral("next question")), a(markdownAnswer(12000, QStringLiteral("last")))};
        for (const QSize size : {QSize(1100, 720), QSize(900, 600)}) {
            for (const bool bySwitch : {false, true}) {
                const QString tail = QStringLiteral(" %1x%2%3").arg(size.width()).arg(size.height()).arg(bySwitch ? " switched" : "");
                QTest::newRow(qPrintable("long answer second" + tail)) << longSecond << size << bySwitch << false;
                QTest::newRow(qPrintable("pasted question first" + tail)) << pastedFirst << size << bySwitch << false;
                QTest::newRow(qPrintable("two long answers in the middle" + tail)) << twoInTheMiddle << size << bySwitch << false;
                QTest::newRow(qPrintable("long answer last" + tail)) << longLast << size << bySwitch << false;
            }
        }
        // the dark appearance draws the same rows on another ground
        QTest::newRow("two long answers in the middle 900x600 switched dark") << twoInTheMiddle << QSize(900, 600) << true << true;
    }
    void rowsOfEverySizeAreDrawn()
    {
        QFETCH(QList<Message>, messages);
        QFETCH(QSize, size);
        QFETCH(bool, bySwitch);
        QFETCH(bool, dark);
        const ChatSession s = session(QStringLiteral("shown"), messages);
        Shown w;
        open(w, s, {session(QStringLiteral("other"), {message(Role::user, QStringLiteral("hello"))})}, size, bySwitch, dark);
        QVERIFY(w.ready);
        QQuickItem* list = w.list();
        QVERIFY(list);
        const QString name = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_');
        // at its end: the newest row's end in view, everything in view drawn
        if (!QTest::qWaitFor([&] { return rowEndInView(list, idText(messages.last().id)); }, 10000))
            w.window()->grabWindow().save(screenshotPath(QStringLiteral("rows_") + name + QStringLiteral("_not_at_end")));
        QVERIFY(rowEndInView(list, idText(messages.last().id)));
        QStringList faults = drawnFaults(w.window(), list);
        w.window()->grabWindow().save(screenshotPath(QStringLiteral("rows_") + name + QStringLiteral("_end")));
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
        QVERIFY2(messageLayoutFaults(list).isEmpty(), qPrintable(messageLayoutFaults(list).join('\n')));
        // waiting changes nothing
        QTest::qWait(500);
        faults = drawnFaults(w.window(), list);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
        // scrolled to the start by the user's wheel, a few steps at a time, drawn at every step;
        // every message's row is met on the way
        QSet<QString> met;
        for (int step = 0; step < 200; ++step) {
            for (QQuickItem* row : shownMessageRows(list))
                if (sceneRect(row).intersects(sceneRect(list)))
                    met.insert(row->objectName());
            if (list->property("atYBeginning").toBool() || list->property("contentY").toReal() <= list->property("originY").toReal() - list->property("topMargin").toReal())
                break;
            scrollOver(w.window(), list, 8);
            QTRY_VERIFY_WITH_TIMEOUT(!list->property("moving").toBool(), 10000);
            QTest::qWait(50);
            faults = drawnFaults(w.window(), list);
            if (!faults.isEmpty())
                w.window()->grabWindow().save(screenshotPath(QStringLiteral("rows_") + name + QStringLiteral("_scrolled")));
            QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("step %1: ").arg(step) + faults.join('\n')));
        }
        for (const Message& m : messages)
            QVERIFY2(met.contains(QStringLiteral("messageRow_") + idText(m.id)), qPrintable(m.content.left(40)));
    }

    // Stop of a long answer adds the notice row under it: the answer stays drawn, and so does
    // the notice.
    void aStoppedLongAnswerStaysDrawnWithItsNotice_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("1100x720") << QSize(1100, 720);
        QTest::newRow("900x600") << QSize(900, 600);
    }
    void aStoppedLongAnswerStaysDrawnWithItsNotice()
    {
        QFETCH(QSize, size);
        const ChatSession s = session(QStringLiteral("stop"), {message(Role::user, QStringLiteral("tell me")),
                                                              message(Role::assistant, markdownAnswer(10000, QStringLiteral("stopped")))});
        Shown w;
        open(w, s, {}, size, false);
        QVERIFY(w.ready);
        QQuickItem* list = w.list();
        if (!QTest::qWaitFor([&] { return rowEndInView(list, idText(s.messages.last().id)); }, 10000))
            w.window()->grabWindow().save(screenshotPath(QStringLiteral("rows_stopped_not_at_end")));
        QVERIFY(rowEndInView(list, idText(s.messages.last().id)));
        // the notice the engine adds at a Stop
        const QUuid notice = *w.state->addMessage(Role::assistant, QString(), ConversationEngine::kInterruptedNotice);
        QTRY_VERIFY_WITH_TIMEOUT(rowEndInView(list, idText(notice)), 10000);
        w.settle();
        // the answer's end: its last piece
        QQuickItem* answer = lastPieceRow(list, idText(s.messages.last().id));
        QVERIFY(answer && answer->isVisible());
        QVERIFY(sceneRect(answer).intersects(sceneRect(list)));
        const QStringList faults = drawnFaults(w.window(), list);
        w.window()->grabWindow().save(screenshotPath(QStringLiteral("rows_stopped_") + QString::fromLatin1(QTest::currentDataTag())));
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    }

    // Two answers of 150 KB shown after a switch: once laid out, the list does nothing more (the
    // main thread idles), and two looks a moment apart draw the same.
    void twoLargeAnswersLeaveTheMainThreadIdle()
    {
        const ChatSession s = session(QStringLiteral("large"),
                                      {message(Role::user, QStringLiteral("first")), message(Role::assistant, markdownAnswer(150'000, QStringLiteral("large1"))),
                                       message(Role::user, QStringLiteral("second")), message(Role::assistant, markdownAnswer(160'000, QStringLiteral("large2"))),
                                       message(Role::user, QStringLiteral("third")), message(Role::assistant, QStringLiteral("short"))});
        Shown w;
        open(w, s, {session(QStringLiteral("other"), {message(Role::user, QStringLiteral("hello"))})}, QSize(1100, 720), true);
        QVERIFY(w.ready);
        QQuickItem* list = w.list();
        QTRY_VERIFY_WITH_TIMEOUT(rowEndInView(list, idText(s.messages.last().id)), 20000);
        QTest::qWait(2000);
        const qint64 cpuBefore = mainThreadCpuMs();
        const qint64 waited = waitMs(10000);
        const qint64 spent = mainThreadCpuMs() - cpuBefore;
        qInfo() << "idle main thread" << spent << "ms in" << waited << "ms";
        QVERIFY2(spent <= 500, qPrintable(QStringLiteral("%1 ms of the main thread in %2 ms").arg(spent).arg(waited)));
        // the list's part of the window (the input's caret blinks below it)
        const QImage first = w.window()->grabWindow().copy(sceneRect(list));
        QTest::qWait(300);
        const QImage second = w.window()->grabWindow().copy(sceneRect(list));
        QVERIFY(first == second);
        const QStringList faults = drawnFaults(w.window(), list);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
        // scrolled up into the larger answers, still drawn and still idle
        for (int step = 0; step < 10; ++step) {
            scrollOver(w.window(), list, 4);
            QTRY_VERIFY_WITH_TIMEOUT(!list->property("moving").toBool(), 10000);
        }
        QTest::qWait(1000);
        const QStringList above = drawnFaults(w.window(), list);
        QVERIFY2(above.isEmpty(), qPrintable(above.join('\n')));
        const qint64 cpuAbove = mainThreadCpuMs();
        QTest::qWait(3000);
        qInfo() << "idle above" << mainThreadCpuMs() - cpuAbove << "ms in 3000 ms";
        QVERIFY2(mainThreadCpuMs() - cpuAbove <= 300, qPrintable(QString::number(mainThreadCpuMs() - cpuAbove)));
    }

    // A history of 1,000 sessions of 100 messages: one opened by a switch shows its end, is
    // scrolled to its first message, and is drawn at every step.
    void aLongHistoryOpensAtItsEndAndScrollsToItsStart()
    {
        QList<ChatSession> history;
        for (int i = 0; i < 1000; ++i) {
            QList<Message> ms;
            for (int k = 0; k < 100; ++k)
                ms << message(k % 2 ? Role::assistant : Role::user,
                              k % 10 == 7 ? markdownAnswer(1500, QStringLiteral("s%1m%2").arg(i).arg(k))
                                          : QStringLiteral("session %1 message %2").arg(i).arg(k));
            history << session(QStringLiteral("session %1").arg(i), ms);
        }
        const ChatSession shown = history.takeAt(500);
        Shown w;
        open(w, shown, history.mid(0, 999), QSize(900, 600), true);
        QVERIFY(w.ready);
        QQuickItem* list = w.list();
        QTRY_VERIFY_WITH_TIMEOUT(rowEndInView(list, idText(shown.messages.last().id)), 20000);
        QStringList faults = drawnFaults(w.window(), list);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
        const QString first = QStringLiteral("messageRow_") + idText(shown.messages.first().id);
        bool reached = false;
        for (int step = 0; step < 400 && !reached; ++step) {
            scrollOver(w.window(), list, 8);
            QTRY_VERIFY_WITH_TIMEOUT(!list->property("moving").toBool(), 10000);
            faults = drawnFaults(w.window(), list);
            QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("step %1: ").arg(step) + faults.join('\n')));
            QQuickItem* firstRow = findItem(list, first);
            reached = firstRow && firstRow->isVisible() && sceneRect(firstRow).top() >= sceneRect(list).top();
        }
        QVERIFY(reached);
        // rows made stay near the view
        QVERIFY2(countItemsNamed(list, QStringLiteral("messageRow_")) < 60,
                 qPrintable(QString::number(countItemsNamed(list, QStringLiteral("messageRow_")))));
    }

    // An answer of any length is drawn to its end: at the end of the chat its last words are in
    // view, every band of the view has ink, and the view is drawn at every step up to the first
    // message.
    void anAnswerIsDrawnToItsEnd_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QSize>("size");
        const QString end = QStringLiteral("\n\nThe last words ENDMARK here.\n");
        QString paragraph;
        paragraph.reserve(5'000'100);
        for (int i = 0; paragraph.size() < 5'000'000; ++i)
            paragraph += QStringLiteral("word%1 ").arg(i % 977);
        QString code = QStringLiteral("Some code:\n\n```python\n");
        code.reserve(3'000'000);
        for (int i = 0; i < 100'000; ++i)
            code += QStringLiteral("print(%1)  # a line of the code\n").arg(i);
        code += QStringLiteral("```");
        const QList<std::pair<const char*, QString>> answers{
            {"20 KB of short blocks", sectionedAnswer(20'000, end)},
            {"100 KB", sectionedAnswer(100'000, end)},
            {"1.5 MB", sectionedAnswer(1'500'000, end)},
            {"20 MB", sectionedAnswer(20'000'000, end)},
            {"one paragraph of 5 MB", paragraph + QStringLiteral("ENDMARK")},
            {"a code block of 100,000 lines", code + end},
        };
        for (const auto& [name, text] : answers)
            for (const QSize size : {QSize(1100, 720), QSize(900, 600)})
                QTest::newRow(qPrintable(QStringLiteral("%1 %2x%3").arg(QLatin1String(name)).arg(size.width()).arg(size.height())))
                    << text << size;
    }
    void anAnswerIsDrawnToItsEnd()
    {
        QFETCH(QString, answer);
        QFETCH(QSize, size);
        const ChatSession s = session(QStringLiteral("long"), {message(Role::user, QStringLiteral("the first question")),
                                                              message(Role::assistant, answer)});
        answer = QString(); // the session holds it
        Shown w;
        open(w, s, {}, size, false);
        QVERIFY(w.ready);
        QQuickItem* list = w.list();
        QVERIFY(list);
        const QString name = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_');
        const bool atEnd = QTest::qWaitFor([&] { return markerInView(list, QStringLiteral("ENDMARK")); }, 20000);
        w.window()->grabWindow().save(screenshotPath(QStringLiteral("end_") + name));
        QVERIFY2(atEnd, "the answer's last words are not drawn at the end of the chat");
        QStringList faults = drawnFaults(w.window(), list);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
        // up by the wheel, then by long moves as a scroll bar makes, drawn at every stop
        const auto drawnAfter = [&](const QString& where) {
            QTRY_VERIFY_WITH_TIMEOUT(!list->property("moving").toBool(), 10000);
            QTest::qWait(50);
            const QStringList found = drawnFaults(w.window(), list);
            if (!found.isEmpty())
                w.window()->grabWindow().save(screenshotPath(QStringLiteral("end_") + name + QStringLiteral("_faulty")));
            QVERIFY2(found.isEmpty(), qPrintable(where + QStringLiteral(": ") + found.join('\n')));
        };
        for (int step = 0; step < 5; ++step) {
            scrollOver(w.window(), list, 8);
            drawnAfter(QStringLiteral("wheel %1").arg(step));
            if (QTest::currentTestFailed())
                return;
        }
        const QString first = QStringLiteral("messageRow_") + idText(s.messages.first().id);
        const auto firstInView = [&] {
            QQuickItem* row = findItem(list, first);
            return row && row->isVisible() && sceneRect(row).intersects(sceneRect(list));
        };
        for (int jump = 1; jump <= 12 && !firstInView(); ++jump) {
            const qreal top = list->property("originY").toReal() - list->property("topMargin").toReal();
            const qreal y = list->property("contentY").toReal();
            list->setProperty("contentY", y - (y - top) * jump / 12.0);
            drawnAfter(QStringLiteral("jump %1").arg(jump));
            if (QTest::currentTestFailed())
                return;
        }
        QVERIFY(QMetaObject::invokeMethod(list, "positionViewAtEnd"));
        QTRY_VERIFY_WITH_TIMEOUT(firstInView(), 10000);
        drawnAfter(QStringLiteral("the start"));
        scrollOver(w.window(), list, -8);
        drawnAfter(QStringLiteral("down from the start"));
    }

    // A long move towards the start of a large answer, by Home from the keyboard or as a drag of
    // a scroll bar makes (the list moved, then the row at its top held), fills the view with
    // drawn rows within a few frames: Home puts the question at the top with the answer's first
    // piece under it.
    void aLongMoveTowardsTheStartFillsTheView_data()
    {
        QTest::addColumn<qsizetype>("bytes");
        QTest::addColumn<bool>("byHome");
        for (const qsizetype bytes : {qsizetype(1'500'000), qsizetype(20'000'000)}) {
            const QString size = bytes > 2'000'000 ? QStringLiteral("20 MB") : QStringLiteral("1.5 MB");
            QTest::newRow(qPrintable(size + QStringLiteral(" Home"))) << bytes << true;
            QTest::newRow(qPrintable(size + QStringLiteral(" jump"))) << bytes << false;
        }
    }
    void aLongMoveTowardsTheStartFillsTheView()
    {
        QFETCH(qsizetype, bytes);
        QFETCH(bool, byHome);
        const ChatSession s = session(QStringLiteral("long"), {message(Role::user, QStringLiteral("the first question")),
                                                              message(Role::assistant, sectionedAnswer(bytes, QStringLiteral("\n\nENDMARK\n")))});
        Shown w;
        open(w, s, {}, QSize(1100, 720), false);
        QVERIFY(w.ready);
        w.window()->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(w.window()));
        QQuickItem* list = w.list();
        QVERIFY(list);
        QVERIFY2(QTest::qWaitFor([&] { return markerInView(list, QStringLiteral("ENDMARK")); }, 30000), "the end is not drawn");
        const QString name = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_');
        const QRect view = sceneRect(list);
        const QString answer = QStringLiteral("messageRow_") + idText(s.messages.last().id);
        // the question at the top of the view and a piece of the answer right under it
        const auto questionOnTop = [&]() -> QString {
            QQuickItem* question = w.row(s.messages.first());
            if (!question || !question->isVisible())
                return QStringLiteral("the question is not shown");
            const QRect q = sceneRect(question);
            if (q.top() - view.top() > list->property("topMargin").toInt() + 2 || q.bottom() < view.top())
                return QStringLiteral("the question is at y %1, not at the top %2").arg(q.top()).arg(view.top());
            for (QQuickItem* row : shownMessageRows(list)) {
                const QRect r = sceneRect(row);
                if (row->objectName().startsWith(answer) && qAbs(r.top() - q.bottom() - 1 - list->property("spacing").toInt()) <= 2)
                    return QString();
            }
            return QStringLiteral("no piece of the answer under the question");
        };
        const auto viewFaults = [&](bool home) {
            QStringList faults = drawnFaults(w.window(), list);
            if (home)
                faults << questionOnTop();
            faults.removeAll(QString());
            return faults;
        };
        const auto filled = [&](const char* after, bool home) {
            if (!QTest::qWaitFor([&] { return viewFaults(home).isEmpty(); }, 3000))
                w.window()->grabWindow().save(screenshotPath(QStringLiteral("move_") + name + QLatin1Char('_') + QLatin1String(after)));
            const QStringList faults = viewFaults(home);
            return faults.isEmpty() ? QString() : QStringLiteral("after %1: %2").arg(QLatin1String(after), faults.join('\n'));
        };
        if (byHome) {
            // into the list from the chat input, then to the first message, the end, and back
            QTRY_VERIFY_WITH_TIMEOUT(w.window()->activeFocusItem()
                                         && w.window()->activeFocusItem()->objectName() == QLatin1String("editorText"), 10000);
            QTest::keyClick(w.window(), Qt::Key_Tab, Qt::ShiftModifier);
            QCOMPARE(w.window()->activeFocusItem(), list);
            QTest::keyClick(w.window(), Qt::Key_Home);
            QCOMPARE(filled("Home", true), QString());
            QTest::keyClick(w.window(), Qt::Key_End);
            QVERIFY2(QTest::qWaitFor([&] { return markerInView(list, QStringLiteral("ENDMARK")); }, 3000), "End did not reach the end");
            QCOMPARE(filled("End", false), QString());
            QTest::keyClick(w.window(), Qt::Key_Home);
            QCOMPARE(filled("Home_again", true), QString());
        } else {
            // the wheel away from the end, then two views below the question, the row now at
            // the top held
            scrollOver(w.window(), list, 8);
            QTRY_VERIFY_WITH_TIMEOUT(!list->property("moving").toBool(), 10000);
            QCOMPARE(filled("wheel", false), QString());
            const qreal top = list->property("originY").toReal() - list->property("topMargin").toReal();
            list->setProperty("contentY", top + 2 * list->height());
            QVERIFY(QMetaObject::invokeMethod(list, "hold"));
            QCOMPARE(filled("jump", false), QString());
        }
    }

    // A large newest answer is drawn when its session is opened again, from another session or
    // from 设置: its end in view with ink in every band, at once (not when the user scrolls).
    void aLargeNewestAnswerIsDrawnOnReturn_data()
    {
        QTest::addColumn<bool>("fromSettings");
        QTest::newRow("from another session") << false;
        QTest::newRow("from 设置") << true;
    }
    void aLargeNewestAnswerIsDrawnOnReturn()
    {
        QFETCH(bool, fromSettings);
        const ChatSession s = session(QStringLiteral("large"), {message(Role::user, QStringLiteral("question")),
                                                               message(Role::assistant, sectionedAnswer(100'000, QStringLiteral("\n\nENDMARK")))});
        const ChatSession other = session(QStringLiteral("other"), {message(Role::user, QStringLiteral("hello"))});
        Shown w;
        open(w, s, {other}, QSize(1100, 720), false);
        QVERIFY(w.ready);
        QTRY_VERIFY_WITH_TIMEOUT(markerInView(w.list(), QStringLiteral("ENDMARK")), 20000);
        for (int round = 0; round < 2; ++round) {
            if (fromSettings) {
                w.app->contentViewModel().selectTab(int(ContentViewModel::Tab::Settings));
                QTRY_VERIFY_WITH_TIMEOUT(findInWindow(w.window(), QStringLiteral("settingsScreen")), 20000);
                w.settle();
                w.app->contentViewModel().selectTab(int(ContentViewModel::Tab::Chat));
            } else {
                w.state->setCurrentSessionId(other.id);
                w.settle();
                w.state->setCurrentSessionId(s.id);
            }
            QQuickItem* list = nullptr;
            const bool drawn = QTest::qWaitFor([&] {
                list = w.list();
                return list && list->isVisible() && markerInView(list, QStringLiteral("ENDMARK"))
                       && drawnFaults(w.window(), list).isEmpty();
            }, 5000);
            w.window()->grabWindow().save(screenshotPath(QStringLiteral("return_") + QString::number(round)
                                                         + (fromSettings ? QStringLiteral("_settings") : QStringLiteral("_switch"))));
            QVERIFY2(drawn, qPrintable(QStringLiteral("round %1: ").arg(round)
                                       + (list ? drawnFaults(w.window(), list).join('\n') : QStringLiteral("no list"))));
        }
    }

    // A session shorter than the view is drawn from the top of the view.
    void aShortSessionIsDrawnFromTheTop()
    {
        const ChatSession s = session(QStringLiteral("short"), {message(Role::user, QStringLiteral("a short question")),
                                                               message(Role::assistant, QStringLiteral("a short answer"))});
        Shown w;
        open(w, s, {}, QSize(900, 600), false);
        QVERIFY(w.ready);
        QQuickItem* list = w.list();
        QTRY_VERIFY_WITH_TIMEOUT(w.row(s.messages.first()) && w.row(s.messages.last()), 10000);
        w.window()->grabWindow().save(screenshotPath(QStringLiteral("short_session")));
        const int top = sceneRect(list).top() + list->property("topMargin").toInt();
        QVERIFY2(qAbs(sceneRect(w.row(s.messages.first())).top() - top) <= 2,
                 qPrintable(QStringLiteral("the first message at y %1, the list's top at %2")
                                .arg(sceneRect(w.row(s.messages.first())).top()).arg(top)));
        QVERIFY(sceneRect(w.row(s.messages.last())).top() > sceneRect(w.row(s.messages.first())).bottom());
        const QStringList faults = drawnFaults(w.window(), list);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    }

    // A long answer's middle pieces, most of its rows, make neither its head (the speaker and
    // collapse controls) nor its foot (the action bar, the media): only its first and last pieces
    // have them, shown.
    void onlyTheEndsOfALongAnswerMakeItsHeadAndFoot()
    {
        const ChatSession s = session(QStringLiteral("long"), {message(Role::user, QStringLiteral("the first question")),
                                                              message(Role::assistant, sectionedAnswer(60'000, QStringLiteral("\n\nENDMARK\n")))});
        Shown w;
        open(w, s, {}, QSize(1100, 720), false);
        QVERIFY(w.ready);
        QQuickItem* list = w.list();
        QVERIFY(list);
        const QString answer = idText(s.messages.last().id);
        QTRY_VERIFY_WITH_TIMEOUT(markerInView(list, QStringLiteral("ENDMARK")), 20000);
        const auto shown = [](QQuickItem* row, const QString& name) {
            QQuickItem* item = findItem(row, name);
            return item && item->isVisible();
        };
        QQuickItem* last = lastPieceRow(list, answer);
        QVERIFY(last && !last->property("firstPiece").toBool());
        QVERIFY(shown(last, QStringLiteral("actionBar")));
        QVERIFY(findItem(last, QStringLiteral("moreButton")));
        QVERIFY(!findItem(last, QStringLiteral("sideControls")));
        // the rows of the middle, looked at wherever the list is put along the answer
        const int count = list->property("count").toInt();
        QVERIFY2(count > 6, qPrintable(QStringLiteral("%1 rows").arg(count)));
        int middles = 0;
        for (int row = 1; row < count - 2; row += 2) {
            QVERIFY(QMetaObject::invokeMethod(list, "request", Q_ARG(QVariant, row), Q_ARG(QVariant, false)));
            QTest::qWait(50);
            for (QQuickItem* piece : shownMessageRows(list)) {
                if (!piece->objectName().startsWith(QStringLiteral("messageRow_") + answer)
                    || piece->property("firstPiece").toBool() || piece->property("lastPiece").toBool())
                    continue;
                ++middles;
                for (const QString& name : {QStringLiteral("sideControls"), QStringLiteral("speakerButton"),
                                            QStringLiteral("collapseButton"), QStringLiteral("actionBar"),
                                            QStringLiteral("moreButton"), QStringLiteral("timeText")})
                    QVERIFY2(!findItem(piece, name), qPrintable(name + QStringLiteral(" made in a middle piece")));
            }
        }
        QVERIFY(middles > 0);
        // the first piece, at the start: the head shown
        QVERIFY(QMetaObject::invokeMethod(list, "request", Q_ARG(QVariant, count - 2), Q_ARG(QVariant, false)));
        QTRY_VERIFY_WITH_TIMEOUT(w.row(s.messages.last()) && w.row(s.messages.last())->isVisible(), 10000);
        QQuickItem* first = w.row(s.messages.last());
        QVERIFY(shown(first, QStringLiteral("sideControls")));
        QVERIFY(shown(first, QStringLiteral("collapseButton")));
        QVERIFY(!findItem(first, QStringLiteral("actionBar")));
        const QStringList faults = drawnFaults(w.window(), list);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    }

    // A question typed into a chat shorter than the view, its answer streamed below it: as the
    // stream ends and the answer's fold control appears beside it, the answer's lines are drawn
    // where they were (the questions' action bars, which show edit and regenerate again then,
    // pushed them 3 px down each).
    void aStreamedAnswerStaysAsItsFoldControlAppears()
    {
        LoopbackServer server;
        QVERIFY(server.listen());
        QStringList parts{QStringLiteral("First line of the answer.\n\n")};
        for (int i = 0; i < 2; ++i)
            parts << QStringLiteral("Line %1 of the answer, a few words.\n\n").arg(i);
        server.enqueue(streamedParts(parts).withDelay(200));
        const ChatSession s = session(QStringLiteral("stream"), earlierMessages(2));
        Shown w;
        open(w, s, {}, QSize(1100, 720), false, false, server.url());
        QVERIFY(w.ready);
        QQuickItem* input = findInWindow(w.window(), QStringLiteral("chatInput"));
        QQuickItem* field = input ? findItem(input, QStringLiteral("editorText")) : nullptr;
        QVERIFY(field);
        QTest::mouseClick(w.window(), Qt::LeftButton, {}, sceneRect(field).center());
        QTRY_VERIFY(field->hasActiveFocus());
        for (const QChar c : QStringLiteral("the question"))
            QTest::keyClick(w.window(), c.toLatin1());
        QTest::keyClick(w.window(), Qt::Key_Return);
        const auto messages = [&] { return w.state->findSession(s.id)->messages; };
        QTRY_VERIFY_WITH_TIMEOUT(messages().size() == 4, 10000);
        QCOMPARE(messages().at(2).content, QStringLiteral("the question"));
        const Message answer = messages().last();
        // the answer's first line as drawn on each frame, and whether its fold control shows
        const auto firstLine = [&]() -> QQuickItem* {
            QQuickItem* row = w.row(answer);
            for (QQuickItem* text : row ? shownItems(row, QStringLiteral("markdownText")) : QList<QQuickItem*>())
                if (text->property("text").toString().startsWith(QStringLiteral("First line")))
                    return text;
            return nullptr;
        };
        const auto folds = [&] {
            QQuickItem* row = w.row(answer);
            QQuickItem* fold = row ? findItem(row, QStringLiteral("collapseButton")) : nullptr;
            return fold && fold->isVisible();
        };
        qreal before = -1;
        const QMetaObject::Connection frames = connect(w.window(), &QQuickWindow::afterAnimating, this, [&] {
            if (QQuickItem* line = firstLine(); line && !folds())
                before = line->mapToScene(QPointF(0, 0)).y();
        });
        QTRY_VERIFY_WITH_TIMEOUT(!messages().last().isLoading && folds(), 20000);
        disconnect(frames);
        w.settle();
        QVERIFY(before >= 0);
        QQuickItem* line = firstLine();
        QVERIFY(line);
        QCOMPARE(line->mapToScene(QPointF(0, 0)).y(), before);
    }

    // The question read while its answer streams in below it stays where it is: two looks a
    // second apart see it in the same place, drawn the same.
    void theQuestionReadStaysWhileItsAnswerStreams()
    {
        LoopbackServer server;
        QVERIFY(server.listen());
        QStringList parts;
        for (int i = 0; i < 160; ++i)
            parts << QStringLiteral("Paragraph %1 of the streamed answer, in words that wrap over a line of the chat "
                                    "or two, one after another.\n\n").arg(i).repeated(3);
        server.enqueue(streamedParts(parts).withDelay(70));
        const ChatSession s = session(QStringLiteral("stream"), earlierMessages(8));
        Shown w;
        open(w, s, {}, QSize(1100, 720), false, false, server.url());
        QVERIFY(w.ready);
        QQuickItem* list = w.list();
        w.app->chatEngine().sendMessage(QStringLiteral("the question being read"), std::nullopt);
        const auto messages = [&] { return w.state->findSession(s.id)->messages; };
        QTRY_VERIFY_WITH_TIMEOUT(messages().size() == 10 && messages().last().content.size() > 12'000, 20000);
        const Message question = messages().at(8);
        QCOMPARE(question.content, QStringLiteral("the question being read"));
        // up to the question with the wheel
        const auto row = [&] { return w.row(question); };
        for (int step = 0; step < 60; ++step) {
            if (row() && row()->isVisible() && sceneRect(row()).top() >= sceneRect(list).top() + 40)
                break;
            scrollOver(w.window(), list, 8, 25);
            QTRY_VERIFY_WITH_TIMEOUT(!list->property("moving").toBool(), 10000);
        }
        QVERIFY2(row() && row()->isVisible(), "the question was not reached by the wheel");
        QTest::qWait(200);
        QVERIFY2(row(), "the question's row was let go of once reached");
        const QRect first = sceneRect(row());
        const QImage firstLook = w.window()->grabWindow().copy(first);
        QTest::qWait(1000);
        QVERIFY2(messages().last().isLoading, "the answer ended before the second look");
        QVERIFY2(row(), "the question's row was let go of between the two looks");
        const QRect second = sceneRect(row());
        QVERIFY2(first == second, qPrintable(QStringLiteral("the question moved from y %1 to y %2").arg(first.top()).arg(second.top())));
        QVERIFY(w.window()->grabWindow().copy(second) == firstLook);
        // and once the answer has ended (the question's own foot may change then, below its top)
        QTRY_VERIFY_WITH_TIMEOUT(!messages().last().isLoading, 30000);
        w.settle();
        QVERIFY2(row(), "the question's row was let go of once the answer ended");
        const QRect ended = sceneRect(row());
        QVERIFY2(qAbs(ended.top() - first.top()) <= qAbs(ended.height() - first.height()) + 1,
                 qPrintable(QStringLiteral("the question moved from y %1 to y %2").arg(first.top()).arg(ended.top())));
    }

    // An answer streams slowly with the list at its end: each single click of the wheel upwards,
    // a moment after the one before, moves the content down (older text into view), never
    // towards the newer text, and the list leaves the end at the first click.
    void singleWheelClicksDuringAStreamMoveTheWayTurned()
    {
        LoopbackServer server;
        QVERIFY(server.listen());
        QStringList parts;
        for (int i = 0; i < 200; ++i)
            parts << QStringLiteral("Sentence %1 of the slow answer, a few words that wrap now and then. ").arg(i)
                         + (i % 3 == 2 ? QStringLiteral("\n\n") : QString());
        server.enqueue(streamedParts(parts).withDelay(60));
        const ChatSession s = session(QStringLiteral("wheel"), earlierMessages(6));
        Shown w;
        open(w, s, {}, QSize(1100, 720), false, false, server.url());
        QVERIFY(w.ready);
        QQuickItem* list = w.list();
        w.app->chatEngine().sendMessage(QStringLiteral("a slow answer please"), std::nullopt);
        const auto messages = [&] { return w.state->findSession(s.id)->messages; };
        // streaming, the list following its end
        QTRY_VERIFY_WITH_TIMEOUT(messages().size() == 8 && messages().last().content.size() > 2500, 20000);
        QVERIFY(list->property("followEnd").toBool());
        // a row in view near the list's top, known by its name (a message's first piece, whose
        // text grows while it is the last) or by its name and first words (a later piece), and its top
        const auto keyOf = [](QQuickItem* row) {
            return row->objectName().endsWith(QLatin1String("_piece"))
                       ? row->objectName() + row->property("pieceText").toString().left(40) : row->objectName();
        };
        const auto rowNear = [&](int y) -> std::pair<QString, int> {
            for (QQuickItem* row : shownMessageRows(list)) {
                const QRect r = sceneRect(row);
                if (r.top() <= y && r.bottom() >= y)
                    return {keyOf(row), r.top()};
            }
            return {};
        };
        const auto topOf = [&](const QString& key) {
            for (QQuickItem* row : shownMessageRows(list))
                if (keyOf(row) == key)
                    return sceneRect(row).top();
            return INT_MIN;
        };
        for (int click = 0; click < 4; ++click) {
            const auto [key, before] = rowNear(sceneRect(list).top() + 120);
            QVERIFY2(!key.isEmpty(), qPrintable(QStringLiteral("click %1: no row near the top").arg(click)));
            wheelClick(w.window(), list);
            if (click == 0)
                QVERIFY2(!list->property("followEnd").toBool(), "the first click did not leave the end");
            QTest::qWait(750);
            QVERIFY2(messages().last().isLoading, "the answer ended before the clicks did");
            const int after = topOf(key);
            QVERIFY2(after != INT_MIN, qPrintable(QStringLiteral("click %1: the row read went out of view").arg(click)));
            QVERIFY2(after - before > 20 && after - before < 400,
                     qPrintable(QStringLiteral("click %1 up moved the content by %2 px").arg(click).arg(after - before)));
        }
        QVERIFY(!list->property("followEnd").toBool());
    }

    // A large answer streamed to its end and ended by a notice under it, Stop once its text has
    // arrived or the server cutting the stream, in a fresh chat or after other messages: the
    // main thread is nearly idle over the next ten seconds, and the answer's last line is drawn
    // above the notice.
    void aLargeAnswerEndedByANoticeLeavesTheMainThreadFree_data()
    {
        QTest::addColumn<qsizetype>("chars");
        QTest::addColumn<bool>("cut");
        QTest::addColumn<bool>("afterOthers");
        for (const qsizetype chars : {qsizetype(3'000'000), qsizetype(10'000'000)})
            for (const bool cut : {false, true})
                for (const bool afterOthers : {false, true})
                    QTest::newRow(qPrintable(QStringLiteral("%1 MB %2 %3").arg(chars / 1'000'000)
                                                 .arg(cut ? QStringLiteral("cut") : QStringLiteral("Stop"))
                                                 .arg(afterOthers ? QStringLiteral("after others") : QStringLiteral("first"))))
                        << chars << cut << afterOthers;
    }
    void aLargeAnswerEndedByANoticeLeavesTheMainThreadFree()
    {
        QFETCH(qsizetype, chars);
        QFETCH(bool, cut);
        QFETCH(bool, afterOthers);
        const QString answer = sectionedAnswer(chars, QStringLiteral("\n\nThe LASTLINE of the answer.\n"));
        QByteArray body;
        for (qsizetype at = 0; at < answer.size(); at += 16'000)
            body += "data: " + QJsonDocument(ScriptedReply::chunk({{QStringLiteral("content"), answer.mid(at, 16'000)}}))
                                   .toJson(QJsonDocument::Compact) + "\n\n";
        // no end of the stream: the server closes it (cut) or holds it open until Stop
        ScriptedReply reply = ScriptedReply::sseRaw(body).splitEvery(256 * 1024);
        reply.holdOpen = !cut;
        body.clear();
        LoopbackServer server;
        QVERIFY(server.listen());
        server.enqueue(reply);
        const ChatSession s = session(QStringLiteral("large"), afterOthers ? earlierMessages(4) : QList<Message>());
        Shown w;
        open(w, s, {}, QSize(1400, 900), false, false, server.url());
        QVERIFY(w.ready);
        QQuickItem* list = w.list();
        QVERIFY(list);
        w.app->chatEngine().sendMessage(QStringLiteral("a very long answer"), std::nullopt);
        const auto messages = [&] { return w.state->findSession(s.id)->messages; };
        const qsizetype answerAt = s.messages.size() + 1;
        const auto answerSize = [&] {
            const QList<Message> now = messages();
            return now.size() > answerAt ? qint64(now.at(answerAt).content.size()) : qint64(-1);
        };
        // an answer ended short fails at once
        const auto answerEnded = [&] {
            const QList<Message> now = messages();
            return now.size() > answerAt && !now.at(answerAt).isLoading;
        };
        const Progressed arrived = waitWhileProgressing(
            [&] { return answerSize() == answer.size() || answerEnded(); }, answerSize, kStandstillMs);
        qInfo() << "the answer's text arrived in" << arrived.elapsedMs << "ms, the event loop away for"
                << arrived.longestTurnMs << "ms at most";
        if (answerSize() != answer.size()) {
            const QList<Message> now = messages();
            QStringList asked;
            for (const RecordedRequest& r : server.requests())
                asked << QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path();
            QFAIL(qPrintable(QStringLiteral("%1; %2 messages, the answer %3; the last: %4; the server: %5 connections, "
                                            "%6 open, asked %7")
                                 .arg(arrivalText(arrived, answerSize(), answer.size())).arg(now.size())
                                 .arg(answerEnded() ? QStringLiteral("ended") : QStringLiteral("loading"))
                                 .arg(now.isEmpty() ? QString()
                                                    : (now.last().content + now.last().displayMsg.value_or(QString())).left(200))
                                 .arg(server.acceptedConnections()).arg(server.openConnections())
                                 .arg(asked.join(QStringLiteral(", ")))));
        }
        // from the whole text in: Stop (or the cut), the notice under the answer, ten seconds
        const qint64 cpuBefore = mainThreadCpuMs();
        QElapsedTimer since;
        since.start();
        if (!cut)
            w.app->chatEngine().stopGeneration();
        const Progressed ended = waitWhileProgressing(
            [&] { return messages().size() == answerAt + 2 && !messages().at(answerAt).isLoading; }, [] { return 0; },
            kStandstillMs);
        QVERIFY2(ended, qPrintable(QStringLiteral("no notice under the answer after %1 ms").arg(ended.elapsedMs)));
        QTest::qWait(int(std::max<qint64>(0, 10000 - since.elapsed())));
        const qint64 spent = mainThreadCpuMs() - cpuBefore;
        const qint64 waited = since.elapsed();
        const QString name = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_');
        const bool drawn = QTest::qWaitFor([&] { return markerInView(list, QStringLiteral("LASTLINE"))
                                                        && rowEndInView(list, idText(messages().last().id)); }, 5000);
        w.window()->grabWindow().save(screenshotPath(QStringLiteral("notice_") + name));
        qInfo() << "main thread" << spent << "ms in the" << waited << "ms from the end";
        QVERIFY2(spent < 2000, qPrintable(QStringLiteral("%1 ms of the main thread in the %2 ms from the end").arg(spent).arg(waited)));
        QVERIFY2(drawn, "the answer's last line is not drawn above the notice");
        const QStringList faults = drawnFaults(w.window(), list);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    }

    // The piece read stays where it is while a code block in it opens and while the window
    // is made smaller.
    void thePieceReadStaysWhileACodeBlockOpensAndTheWindowShrinks()
    {
        QString code = QStringLiteral("Here is the whole program:\n\n```cpp\n");
        for (int i = 0; i < 600; ++i)
            code += QStringLiteral("int line%1 = %1; // a line of the program\n").arg(i);
        code += QStringLiteral("```\n\nThat was all of it.\n");
        const ChatSession s = session(QStringLiteral("code"), {message(Role::user, QStringLiteral("show me the program")),
                                                              message(Role::assistant, code),
                                                              message(Role::user, QStringLiteral("and a long text now")),
                                                              message(Role::assistant, sectionedAnswer(20'000, QStringLiteral("end")))});
        Shown w;
        open(w, s, {}, QSize(1100, 720), false);
        QVERIFY(w.ready);
        QQuickItem* list = w.list();
        const auto row = [&] { return w.row(s.messages.at(1)); };
        for (int step = 0; step < 200; ++step) {
            if (row() && row()->isVisible() && sceneRect(row()).top() >= sceneRect(list).top() + 20
                && sceneRect(row()).top() < sceneRect(list).top() + 200)
                break;
            scrollOver(w.window(), list, 8, 25);
            QTRY_VERIFY_WITH_TIMEOUT(!list->property("moving").toBool(), 10000);
        }
        QVERIFY(row() && row()->isVisible());
        w.settle();
        const int top = sceneRect(row()).top();
        const int rows = list->property("count").toInt();
        QQuickItem* expand = findItem(row(), QStringLiteral("expandButton"));
        QVERIFY(expand && expand->isVisible());
        QVERIFY(QMetaObject::invokeMethod(expand, "clicked"));
        w.settle();
        w.window()->grabWindow().save(screenshotPath(QStringLiteral("read_expanded")));
        QVERIFY(row());
        QVERIFY2(qAbs(sceneRect(row()).top() - top) <= 1,
                 qPrintable(QStringLiteral("opened: from y %1 to y %2").arg(top).arg(sceneRect(row()).top())));
        // the code's later lines are in rows of their own
        QVERIFY2(list->property("count").toInt() >= rows + 3, qPrintable(QString::number(list->property("count").toInt())));
        w.window()->resize(900, 600);
        w.settle();
        w.window()->grabWindow().save(screenshotPath(QStringLiteral("read_shrunk")));
        QVERIFY(row());
        QVERIFY2(qAbs(sceneRect(row()).top() - top) <= 1,
                 qPrintable(QStringLiteral("shrunk: from y %1 to y %2").arg(top).arg(sceneRect(row()).top())));
        const QStringList faults = drawnFaults(w.window(), list);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    }

    // 展开 on a code block in parts of the newest answer, the list at its end: the block's first
    // part, where the click was, stays where it was, drawn, and the code's later lines follow it
    // below instead of the list's end being kept.
    void openingACodeBlockAtTheEndKeepsThePlaceClicked()
    {
        QString text = QStringLiteral("Here is the program:\n\n```cpp\n");
        for (int i = 0; i < 600; ++i)
            text += QStringLiteral("int line%1 = %1; // a line of the program\n").arg(i);
        text += QStringLiteral("```\n\nThat was all of it.\n");
        const ChatSession s = session(QStringLiteral("code"), {message(Role::user, QStringLiteral("show me the program")),
                                                              message(Role::assistant, text)});
        Shown w;
        open(w, s, {}, QSize(1100, 720), false);
        QVERIFY(w.ready);
        QQuickItem* list = w.list();
        QTRY_VERIFY_WITH_TIMEOUT(rowEndInView(list, idText(s.messages.last().id)), 10000);
        w.settle();
        QVERIFY(list->property("followEnd").toBool());
        const auto row = [&] { return w.row(s.messages.last()); };
        QVERIFY(row() && row()->isVisible());
        QQuickItem* expand = findItem(row(), QStringLiteral("expandButton"));
        QVERIFY(expand && expand->isVisible());
        QVERIFY(sceneRect(list).contains(sceneRect(expand)));
        const int top = sceneRect(row()).top();
        const int rows = list->property("count").toInt();
        QTest::mouseClick(w.window(), Qt::LeftButton, {}, sceneRect(expand).center());
        QTRY_VERIFY_WITH_TIMEOUT(list->property("count").toInt() > rows, 5000);
        w.settle();
        w.window()->grabWindow().save(screenshotPath(QStringLiteral("expanded_at_end")));
        QVERIFY2(row() && row()->isVisible(), "the block's first part went out of view");
        QVERIFY2(qAbs(sceneRect(row()).top() - top) <= 1,
                 qPrintable(QStringLiteral("the block's first part moved from y %1 to y %2").arg(top).arg(sceneRect(row()).top())));
        QVERIFY(!markerInView(list, QStringLiteral("That was all of it.")));
        const QStringList faults = drawnFaults(w.window(), list);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    }

    // A code block of 3,000 lines, drawn in parts: the copy button on its first part puts the
    // whole block on the clipboard, and its fold control counts the whole block's lines.
    void aCodeBlockInPartsCopiesAndCountsItsWhole()
    {
        QStringList lines;
        for (int i = 0; i < 3000; ++i)
            lines << QStringLiteral("print(%1)  # a line of the code").arg(i);
        const QString code = lines.join(QLatin1Char('\n'));
        const ChatSession s = session(QStringLiteral("code"), {message(Role::user, QStringLiteral("show me the code")),
                                                              message(Role::assistant, QStringLiteral("Some code:\n\n```python\n") + code
                                                                                           + QStringLiteral("\n```\n\nAfter the code.\n"))});
        Shown w;
        open(w, s, {}, QSize(1100, 720), false);
        QVERIFY(w.ready);
        QQuickItem* list = w.list();
        QTRY_VERIFY_WITH_TIMEOUT(rowEndInView(list, idText(s.messages.last().id)), 10000);
        QQuickItem* first = w.row(s.messages.last());
        QVERIFY(first && first->isVisible());
        QQuickItem* copy = findItem(first, QStringLiteral("copyButton"));
        QQuickItem* count = findItem(first, QStringLiteral("expandText"));
        QVERIFY(copy && copy->isVisible() && count);
        QCOMPARE(count->property("text").toString(), QStringLiteral("展开（共3000行）"));
        QVERIFY(sceneRect(list).contains(sceneRect(copy).center()));
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->setText(QStringLiteral("before the click"));
        QTest::mouseClick(w.window(), Qt::LeftButton, {}, sceneRect(copy).center());
        QTRY_VERIFY(clipboard->text() != QStringLiteral("before the click"));
        const QString copied = clipboard->text();
        QVERIFY2(copied == code, qPrintable(QStringLiteral("%1 characters copied of %2, ending \"%3\"")
                                                .arg(copied.size()).arg(code.size()).arg(copied.right(30))));
    }

    // A code block of 3,000 lines drawn in parts is one panel, open or folded, light or dark:
    // down a column of the panel, over the joins of its parts in view, the window shows the
    // panel's one colour (no band of the bubble's colour between two parts, no line across it).
    void aCodeBlockInPartsHasNoSeams_data()
    {
        QTest::addColumn<bool>("expanded");
        QTest::addColumn<bool>("dark");
        QTest::newRow("folded, light") << false << false;
        QTest::newRow("folded, dark") << false << true;
        QTest::newRow("open, light") << true << false;
        QTest::newRow("open, dark") << true << true;
    }
    void aCodeBlockInPartsHasNoSeams()
    {
        QFETCH(bool, expanded);
        QFETCH(bool, dark);
        QStringList lines;
        for (int i = 0; i < 3000; ++i)
            lines << QStringLiteral("print(%1)  # a line").arg(i);
        const ChatSession s = session(QStringLiteral("code"),
                                      {message(Role::user, QStringLiteral("show me the code")),
                                       message(Role::assistant, QStringLiteral("Some code:\n\n```python\n") + lines.join('\n')
                                                                    + QStringLiteral("\n```\n\nAfter the code.\n"))});
        const QString name = QStringLiteral("messageRow_") + idText(s.messages.last().id);
        Shown w;
        QVERIFY(openAtEnd(w, s, dark));
        QQuickItem* list = w.list();
        if (expanded) {
            QQuickItem* expand = findItem(w.row(s.messages.last()), QStringLiteral("expandButton"));
            QVERIFY(expand && expand->isVisible());
            QVERIFY(QMetaObject::invokeMethod(expand, "clicked"));
            w.settle();
        }
        const QRect view = sceneRect(list);
        // the items of that name in the answer's rows in view, top down
        const auto partRects = [&](const QString& item) {
            QList<QRect> out;
            for (QQuickItem* part : shownParts(list, name, item))
                out << sceneRect(part);
            return out;
        };
        const auto panels = [&] { return partRects(QStringLiteral("codePanel")); };
        // open: on from the place clicked (the block's head stays where it was) towards the
        // answer's end, until the join of two parts lies well inside the view
        const auto joinInView = [&] {
            const QList<QRect> p = panels();
            for (qsizetype i = 1; i < p.size(); ++i)
                if (p.at(i).top() > view.top() + 60 && p.at(i).top() < view.bottom() - 60)
                    return true;
            return false;
        };
        for (int step = 0; expanded && step < 40 && !joinInView(); ++step) {
            scrollOver(w.window(), list, -6);
            QTRY_VERIFY_WITH_TIMEOUT(!list->property("moving").toBool(), 10000);
            w.settle();
        }
        QVERIFY(!expanded || joinInView());
        // open: the first line of a part follows the last line of the part above as the lines
        // of one part follow one another (no blank line's room between them)
        if (expanded) {
            const QList<QRect> texts = partRects(QStringLiteral("codeText"));
            QVERIFY(texts.size() >= 2);
            for (qsizetype i = 1; i < texts.size(); ++i)
                QVERIFY2(qAbs(texts.at(i).top() - (texts.at(i - 1).bottom() + 1)) <= 1,
                         qPrintable(QStringLiteral("part %1 starts %2 px after the part above ends")
                                        .arg(i).arg(texts.at(i).top() - texts.at(i - 1).bottom() - 1)));
        }
        // folded: the first part, under the question
        for (int step = 0; !expanded && step < 40 && !(w.row(s.messages.last()) && panels().size() == 1
                                                      && panels().first().top() > view.top() + 20); ++step) {
            scrollOver(w.window(), list, 2);
            QTRY_VERIFY_WITH_TIMEOUT(!list->property("moving").toBool(), 10000);
            w.settle();
        }
        const QList<QRect> shown = panels();
        QVERIFY(!shown.isEmpty());
        const QImage shot = w.window()->grabWindow().convertToFormat(QImage::Format_RGB32);
        shot.save(screenshotPath(QStringLiteral("code_parts_%1_%2").arg(expanded ? "open" : "folded", dark ? "dark" : "light")));
        // Down a column from `top` to `bottom` (inside the view) the window shows one colour: the
        // faults, empty when it does.
        const auto oneColour = [&](const char* what, int x, int top, int bottom) {
            top = qMax(top, view.top());
            bottom = qMin(bottom, view.bottom());
            if (bottom - top < 100)
                return QStringLiteral("%1: only %2 px in view").arg(QLatin1String(what)).arg(bottom - top);
            const QColor ground = shot.pixelColor(x, top);
            QStringList seams;
            for (int y = top; y <= bottom; ++y)
                if (colorDistance(shot.pixelColor(x, y), ground) > 4)
                    seams << QStringLiteral("y %1 %2").arg(y).arg(shot.pixelColor(x, y).name());
            return seams.isEmpty() ? QString()
                                   : QStringLiteral("%1 at x %2 is %3 from y %4 to %5, but %6 pixels differ: %7")
                                         .arg(QLatin1String(what)).arg(x).arg(ground.name()).arg(top).arg(bottom)
                                         .arg(seams.size()).arg(seams.mid(0, 6).join(", "));
        };
        // the panels: a column near their right edge, where no line of code reaches, from the top
        // of the first in view to the bottom of the last (their rounded ends and buttons aside)
        QRect all = shown.first();
        for (const QRect& r : shown)
            all |= r;
        QCOMPARE(oneColour("the code's panel", all.right() - 20, all.top() + 30, all.bottom() - 30), QString());
        // the bubble: a column in its padding, left of the panels, over all the answer's rows in view
        QRect bubbles;
        for (QQuickItem* row : shownMessageRows(list))
            if (row->objectName().startsWith(name))
                bubbles |= sceneRect(findItem(row, QStringLiteral("contentBubble")));
        QCOMPARE(oneColour("the bubble", bubbles.left() + 6, bubbles.top() + 20, bubbles.bottom() - 20), QString());
    }

    // A table of 600 rows, drawn in parts, with one very wide cell late in it: its columns stand
    // in the same places in its first part and in the later part that holds the wide cell.
    void aTableInPartsKeepsItsColumns()
    {
        const QString wide = QStringLiteral("a cell far wider than any column of the table may be");
        QString text = QStringLiteral("Intro.\n\n| id | name | note |\n|---|---|---|\n");
        for (int i = 0; i < 600; ++i)
            text += QStringLiteral("| %1 | %2 | n |\n").arg(i).arg(i == 550 ? wide : QStringLiteral("r%1").arg(i));
        text += QStringLiteral("\nAfter the table.\n");
        const ChatSession s = session(QStringLiteral("table"), {message(Role::user, QStringLiteral("a long table please")),
                                                               message(Role::assistant, text)});
        Shown w;
        QVERIFY(openAtEnd(w, s));
        QQuickItem* list = w.list();
        // the places of a table row's cells in the message row they are drawn in (the header is
        // the first part's alone)
        const auto columns = [](QQuickItem* row, const QStringList& cells) {
            QList<qreal> xs;
            for (const QString& name : cells) {
                QQuickItem* cell = row ? findShownText(row, name) : nullptr;
                if (!cell)
                    return QList<qreal>();
                xs << cell->mapToItem(row, QPointF(0, 0)).x();
            }
            return xs;
        };
        // the later part: the one with the wide cell, at the answer's end
        QQuickItem* wideCell = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((wideCell = findShownText(list, wide)), 10000);
        QQuickItem* later = messageRowOf(wideCell);
        QVERIFY(later && later->objectName().endsWith(QStringLiteral("_piece")));
        w.settle();
        const QList<qreal> laterColumns = columns(later, {QStringLiteral("550"), wide, QStringLiteral("n")});
        QCOMPARE(laterColumns.size(), 3);
        // the first part, up at the chat's start, by the wheel
        const auto firstMade = [&] { return w.row(s.messages.last()) && w.row(s.messages.last())->isVisible(); };
        for (int step = 0; step < 100 && !firstMade(); ++step) {
            scrollOver(w.window(), list, 8);
            QTRY_VERIFY_WITH_TIMEOUT(!list->property("moving").toBool(), 10000);
        }
        QVERIFY(firstMade());
        w.settle();
        QQuickItem* first = w.row(s.messages.last());
        QVERIFY(!findShownText(first, wide));
        const QList<qreal> firstColumns = columns(first, {QStringLiteral("0"), QStringLiteral("r0"), QStringLiteral("n")});
        QCOMPARE(columns(first, {QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("note")}), firstColumns);
        w.window()->grabWindow().save(screenshotPath(QStringLiteral("table_in_parts_first")));
        QCOMPARE(laterColumns, firstColumns);
    }

    // A table whose rows have no outer pipes streamed in deliveries that end inside the first
    // cell of a row crossing a piece's bound: once it has ended, its last rows are drawn as the
    // table's rows, under its columns, not as lines of text with pipes.
    void aStreamedTableWithoutOuterPipesStaysATable()
    {
        QString text = QStringLiteral("The table:\n\nname | kind | note\n--- | --- | ---\n");
        for (int i = 0; i < 400; ++i)
            text += QStringLiteral("item %1, a first cell long enough to hold where a piece ends | kind %2 | n\n").arg(i).arg(i % 7);
        const QString lastCell = QStringLiteral("item 399, a first cell long enough to hold where a piece ends");
        // a delivery ends one character past each bound that lies inside a row's first cell
        const QList<markdown_pieces::Piece> whole = markdown_pieces::split(text);
        QList<qsizetype> ends;
        for (qsizetype k = 1; k < whole.size(); ++k) {
            const qsizetype past = whole.at(k - 1).from + markdown_pieces::kPieceChars + 1;
            if (whole.at(k).continuesTable && whole.at(k).from < past && past < text.indexOf(QLatin1Char('|'), whole.at(k).from))
                ends << past;
        }
        QVERIFY2(ends.size() >= 3, qPrintable(QString::number(ends.size())));
        ends << text.size();
        QByteArray stream;
        QList<qsizetype> cuts;
        for (qsizetype k = 0, from = 0; k < ends.size(); from = ends.at(k++)) {
            const QJsonObject chunk = ScriptedReply::chunk({{QStringLiteral("content"), text.mid(from, ends.at(k) - from)}});
            stream += "data: " + QJsonDocument(chunk).toJson(QJsonDocument::Compact) + "\n\n";
            cuts << stream.size();
        }
        stream += "data: [DONE]\n\n";
        LoopbackServer server;
        QVERIFY(server.listen());
        server.enqueue(ScriptedReply::sseRaw(stream).splitAt(cuts).withDelay(300));
        const ChatSession s = session(QStringLiteral("streamed table"), {});
        Shown w;
        open(w, s, {}, QSize(1100, 720), false, false, server.url());
        QVERIFY(w.ready);
        QQuickItem* list = w.list();
        w.app->chatEngine().sendMessage(QStringLiteral("a long table please"), std::nullopt);
        const auto messages = [&] { return w.state->findSession(s.id)->messages; };
        QTRY_VERIFY_WITH_TIMEOUT(messages().size() == 2 && !messages().last().isLoading, 60000);
        QCOMPARE(messages().last().content, text);
        w.settle();
        QTRY_VERIFY_WITH_TIMEOUT(findShownText(list, lastCell) || markerInView(list, lastCell), 10000);
        w.window()->grabWindow().save(screenshotPath(QStringLiteral("streamed_table_end")));
        QVERIFY2(findShownText(list, lastCell), "the last row is not drawn as a row of the table");
        QVERIFY2(!markerInView(list, QStringLiteral("| kind")), "a row of the table is drawn as a line of text");
    }

    // 复制纯文本 on an answer of 200 KB, drawn in parts (no parse of it is kept): the clipboard
    // gets its whole plain text, as one whose parse is kept gives, without its Markdown.
    void plainTextCopyOfALongAnswer()
    {
        QString text;
        for (int i = 0; text.size() < 200'000; ++i)
            text += QStringLiteral("## Part %1\n\nWords of **part %1** with `code` and a [link](https://example.com/%1).\n\n").arg(i);
        text += QStringLiteral("The last words.");
        const ChatSession s = session(QStringLiteral("copy"), {message(Role::user, QStringLiteral("a long answer")),
                                                              message(Role::assistant, text)});
        const QString expected = *plainTextFromMarkdownJSON(QString::fromUtf8(MarkdownJSONParser().parseToJSON(text)), false);
        QVERIFY(!expected.contains(QStringLiteral("##")) && !expected.contains(QStringLiteral("**")));
        Shown w;
        open(w, s, {}, QSize(1100, 720), false);
        QVERIFY(w.ready);
        QQuickItem* list = w.list();
        const QString id = idText(s.messages.last().id);
        QTRY_VERIFY_WITH_TIMEOUT(rowEndInView(list, id), 10000);
        w.settle();
        // the answer's foot: its more button, shown while the pointer is over the row
        QQuickItem* foot = lastPieceRow(list, id);
        QVERIFY(foot);
        QTest::mouseMove(w.window(), sceneRect(foot).center());
        QQuickItem* more = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((more = findItem(lastPieceRow(list, id), QStringLiteral("moreButton"))) && more->isVisible(), 10000);
        QTest::mouseMove(w.window(), sceneRect(more).center());
        QTest::mouseClick(w.window(), Qt::LeftButton, {}, sceneRect(more).center());
        // the menu's entry, in the window's overlay
        const std::function<QQuickItem*(QQuickItem*)> entryIn = [&](QQuickItem* item) -> QQuickItem* {
            if (!item->isVisible())
                return nullptr;
            if (item->inherits("QQuickAbstractButton") && item->property("text").toString() == QStringLiteral("复制纯文本"))
                return item;
            for (QQuickItem* child : item->childItems())
                if (QQuickItem* found = entryIn(child))
                    return found;
            return nullptr;
        };
        QQuickItem* entry = nullptr;
        const auto findEntry = [&] {
            QQuickItem* top = w.window()->contentItem()->parentItem();
            for (QQuickItem* root : top ? top->childItems() : QList<QQuickItem*>{w.window()->contentItem()})
                if (QQuickItem* found = entryIn(root))
                    return found;
            return static_cast<QQuickItem*>(nullptr);
        };
        QTRY_VERIFY_WITH_TIMEOUT((entry = findEntry()), 10000);
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->setText(QStringLiteral("before the copy"));
        QTest::mouseClick(w.window(), Qt::LeftButton, {}, sceneRect(entry).center());
        QTRY_VERIFY_WITH_TIMEOUT(clipboard->text() != QStringLiteral("before the copy"), 20000);
        const QString copied = clipboard->text();
        QVERIFY2(!copied.contains(QStringLiteral("##")) && !copied.contains(QStringLiteral("**")), qPrintable(copied.left(120)));
        QVERIFY2(copied == expected, qPrintable(QStringLiteral("%1 characters copied of %2, ending \"%3\"")
                                                    .arg(copied.size()).arg(expected.size()).arg(copied.right(30))));
    }

    // A table of 600 rows wider than the bubble, drawn in parts: its bar (under its last part)
    // dragged sideways scrolls every part as far, those in view and those made later, so that its
    // columns stand in the same places in all of them.
    void aTableInPartsScrollsSidewaysAsOne()
    {
        QStringList headers;
        const QString text = wideTable(600, &headers);
        QVERIFY(markdown_pieces::split(text).size() >= 4);
        const ChatSession s = session(QStringLiteral("table"), {message(Role::user, QStringLiteral("a wide table please")),
                                                               message(Role::assistant, text)});
        Shown w;
        QVERIFY(openAtEnd(w, s));
        QQuickItem* list = w.list();
        w.settle();
        const QRect view = sceneRect(list);
        const QString rowName = QStringLiteral("messageRow_") + idText(s.messages.last().id);
        // the table's parts made (their scrolling areas), those in view
        const auto parts = [&](bool inView) {
            QList<QQuickItem*> areas;
            for (QQuickItem* area : shownParts(list, rowName, QStringLiteral("tableArea")))
                if (!inView || view.intersects(sceneRect(area)))
                    areas << area;
            return areas;
        };
        // at the answer's end: the last part with its bar, and the part above it
        const QList<QQuickItem*> bars = shownParts(list, rowName, QStringLiteral("tableScrollBar"));
        QCOMPARE(bars.size(), 1);
        QVERIFY(view.contains(sceneRect(bars.first())));
        QQuickItem* dragged = bars.first()->parentItem();
        QVERIFY(parts(false).size() >= 2 && parts(false).last() == dragged);
        QQuickItem* other = parts(false).at(parts(false).size() - 2);
        // the bar's handle dragged 200 px to the right
        const QPoint from(sceneRect(bars.first()).left() + 12, sceneRect(bars.first()).center().y());
        QTest::mousePress(w.window(), Qt::LeftButton, {}, from);
        for (int dx = 20; dx <= 200; dx += 20)
            QTest::mouseMove(w.window(), from + QPoint(dx, 0), 16);
        QTest::mouseRelease(w.window(), Qt::LeftButton, {}, from + QPoint(200, 0));
        w.settle();
        const auto scrolled = [](QQuickItem* area) { return area->property("contentX").toReal(); };
        const qreal x = scrolled(dragged);
        QVERIFY2(x > 100, qPrintable(QString::number(x)));
        w.window()->grabWindow().save(screenshotPath(QStringLiteral("table_parts_scrolled")));
        QCOMPARE(scrolled(other), x);
        // each column's cells stand in the same place in every part (from the part's left edge,
        // which is the same for every part): the first cell shown in it under the area
        const auto columns = [&](QQuickItem* area) {
            QList<int> xs;
            for (const char* start : {"row ", "second cell", "third", "fourth cell", "fifth", "sixth"}) {
                QQuickItem* found = shownTextStarting(area, QLatin1String(start));
                xs << (found ? qRound(found->mapToItem(area, QPointF(0, 0)).x()) : INT_MIN);
            }
            return xs;
        };
        const QList<int> shownColumns = columns(dragged);
        QVERIFY(!shownColumns.contains(INT_MIN));
        QCOMPARE(columns(other), shownColumns);
        // parts made later, further up, as far
        QSet<QQuickItem*> before;
        for (QQuickItem* area : parts(false))
            before.insert(area);
        int later = 0;
        for (int step = 0; step < 40 && later < 2; ++step) {
            scrollOver(w.window(), list, 4, 60);
            QTRY_VERIFY_WITH_TIMEOUT(!list->property("moving").toBool(), 10000);
            w.settle();
            for (QQuickItem* area : parts(true)) {
                if (before.contains(area))
                    continue;
                before.insert(area);
                ++later;
                QCOMPARE(scrolled(area), x);
                QCOMPARE(columns(area), shownColumns);
            }
        }
        QVERIFY(later >= 1);
    }

    // A table of 300 rows wider than the bubble, drawn in parts, reads as one table, light or
    // dark: from the answer's end up to its start, at every join in view the part below's first
    // row comes right under the part above's last (the window shows the rows' lines one row
    // apart over the join: no room, no header, no bar between them), the header is drawn in the
    // first part alone and the bar under the last part alone.
    void aTableInPartsIsDrawnAsOne_data() { lightAndDark(); }
    void aTableInPartsIsDrawnAsOne()
    {
        QFETCH(bool, dark);
        QStringList headers;
        const QString text = wideTable(300, &headers);
        qsizetype partCount = 0;
        for (const markdown_pieces::Piece& piece : markdown_pieces::split(text))
            partCount += piece.continuesTable || piece.tableGoesOn;
        QVERIFY2(partCount >= 3, qPrintable(QString::number(partCount)));
        const ChatSession s = session(QStringLiteral("table"), {message(Role::user, QStringLiteral("a long table please")),
                                                               message(Role::assistant, text)});
        const QString rowName = QStringLiteral("messageRow_") + idText(s.messages.last().id);
        Shown w;
        QVERIFY(openAtEnd(w, s, dark));
        QQuickItem* list = w.list();
        w.settle();
        const QRect view = sceneRect(list);
        // each part seen, by the text of its piece: whether it ever showed the header, the bar
        QHash<QString, std::pair<bool, bool>> seen;
        QSet<QString> joins;
        QString firstKey;
        QString lastKey;
        for (int step = 0; step < 60; ++step) {
            const QList<QQuickItem*> rows = shownParts(list, rowName, QStringLiteral("tableRows"));
            const QImage shot = w.window()->grabWindow().convertToFormat(QImage::Format_RGB32);
            QString above;
            QRect aboveRect;
            for (QQuickItem* part : rows) {
                const QString key = messageRowOf(part)->property("pieceText").toString();
                QQuickItem* area = part->parentItem()->parentItem();
                const bool header = findShownText(part, headers.first()) != nullptr;
                const bool bar = !shownItems(area, QStringLiteral("tableScrollBar")).isEmpty();
                seen[key].first |= header;
                seen[key].second |= bar;
                if (key.contains(QStringLiteral("| row 0 ")))
                    firstKey = key;
                if (key.contains(QStringLiteral("| row 299 ")))
                    lastKey = key;
                const QRect r = sceneRect(part);
                // a join in view: the rows' lines, down a column in the first cells' left
                // padding, one row apart from a row above the join to a row below it
                if (!above.isEmpty() && r.top() > view.top() + 80 && r.top() < view.bottom() - 80) {
                    QVERIFY2(qAbs(r.top() - (aboveRect.bottom() + 1)) <= 1,
                             qPrintable(QStringLiteral("%1 px between two parts").arg(r.top() - aboveRect.bottom() - 1)));
                    const int x = qMax(r.left(), aboveRect.left()) + 3;
                    const QColor ground = shot.pixelColor(x, r.top() - 20);
                    QList<int> lines;
                    for (int y = r.top() - 75; y <= r.top() + 75; ++y)
                        if (colorDistance(shot.pixelColor(x, y), ground) > 24
                            && (lines.isEmpty() || lines.last() != y - 1))
                            lines << y;
                    QStringList ys;
                    bool even = lines.size() >= 4;
                    for (qsizetype i = 0; i < lines.size(); ++i) {
                        ys << QString::number(lines.at(i));
                        even = even && (i < 2 || lines.at(i) - lines.at(i - 1) == lines.at(1) - lines.at(0));
                    }
                    if (joins.isEmpty())
                        shot.save(screenshotPath(QStringLiteral("table_parts_join_%1").arg(dark ? "dark" : "light")));
                    QVERIFY2(even, qPrintable(QStringLiteral("lines at y %1 over the join at %2").arg(ys.join(u' ')).arg(r.top())));
                    joins.insert(key);
                }
                above = key;
                aboveRect = r;
            }
            // up to the table's first part, its top in view
            if (!firstKey.isEmpty() && !rows.isEmpty() && sceneRect(rows.first()).top() > view.top())
                break;
            scrollOver(w.window(), list, 5, 60);
            QTRY_VERIFY_WITH_TIMEOUT(!list->property("moving").toBool(), 10000);
            w.settle();
        }
        w.window()->grabWindow().save(screenshotPath(QStringLiteral("table_parts_head_%1").arg(dark ? "dark" : "light")));
        QCOMPARE(seen.size(), partCount);
        QCOMPARE(joins.size(), partCount - 1);
        QVERIFY(!firstKey.isEmpty() && !lastKey.isEmpty());
        QStringList headersSeen;
        QStringList barsSeen;
        for (auto it = seen.cbegin(); it != seen.cend(); ++it) {
            if (it.value().first)
                headersSeen << (it.key() == firstKey ? QStringLiteral("first") : QStringLiteral("another"));
            if (it.value().second)
                barsSeen << (it.key() == lastKey ? QStringLiteral("last") : QStringLiteral("another"));
        }
        QCOMPARE(headersSeen, QStringList{QStringLiteral("first")});
        QCOMPARE(barsSeen, QStringList{QStringLiteral("last")});
    }

    // A table of 300 rows, or a code block of 300 lines, wider than the bubble and drawn in
    // parts, the view on one of its middle parts: the wheel tilted sideways, a touchpad's
    // sideways swipe and Shift with the wheel over that part move the table or block sideways,
    // every part made as far as the others (its content drawn that much further left in its
    // area), and the list stays where it is; the upright wheel there scrolls the list and
    // leaves the parts where they are.
    void theSidewaysWheelMovesAWideBlockInParts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("area");   // the parts' scrolling areas
        QTest::addColumn<QString>("content"); // what moves in each
        QStringList headers;
        QTest::newRow("table") << wideTable(300, &headers) << QStringLiteral("tableArea") << QStringLiteral("tableRows");
        QTest::newRow("code block") << wideCode(300) << QStringLiteral("codeArea") << QStringLiteral("codeText");
    }
    void theSidewaysWheelMovesAWideBlockInParts()
    {
        QFETCH(QString, text);
        QFETCH(QString, area);
        QFETCH(QString, content);
        QVERIFY(markdown_pieces::split(text).size() >= 4);
        const ChatSession s = session(QStringLiteral("wide"), {message(Role::user, QStringLiteral("a wide block please")),
                                                              message(Role::assistant, text)});
        const QString rowName = QStringLiteral("messageRow_") + idText(s.messages.last().id);
        Shown w;
        QVERIFY(openAtEnd(w, s));
        QQuickItem* list = w.list();
        w.settle();
        if (area == QLatin1String("codeArea")) {
            // the block drawn in full, by its fold control
            QQuickItem* expand = findItem(w.row(s.messages.last()), QStringLiteral("expandButton"));
            QVERIFY(expand && expand->isVisible());
            QVERIFY(sceneRect(list).contains(sceneRect(expand)));
            QTest::mouseClick(w.window(), Qt::LeftButton, {}, sceneRect(expand).center());
            w.settle();
        }
        const QRect view = sceneRect(list);
        // a part in the middle (parts above and below it) that begins in the upper half of the
        // view, under the part above it, and goes on past the view's middle
        const auto middlePart = [&]() -> QQuickItem* {
            for (QQuickItem* part : shownParts(list, rowName, area)) {
                QQuickItem* block = withProperty(part, "partAbove");
                const QRect r = sceneRect(part);
                if (block && block->property("partAbove").toBool() && block->property("partBelow").toBool()
                    && r.top() > view.top() + 40 && r.top() < view.center().y() - 60 && r.bottom() > view.center().y() + 60)
                    return part;
            }
            return nullptr;
        };
        // by the wheel from where the list is: from the table's end up, from the opened block's
        // head down
        const auto firstPartShown = [&] {
            for (QQuickItem* part : shownParts(list, rowName, area))
                if (QQuickItem* block = withProperty(part, "partAbove"); block && !block->property("partAbove").toBool())
                    return true;
            return false;
        };
        const int towards = firstPartShown() ? -3 : 3;
        for (int step = 0; step < 60 && !middlePart(); ++step) {
            scrollOver(w.window(), list, towards, 60);
            QTRY_VERIFY_WITH_TIMEOUT(!list->property("moving").toBool(), 10000);
            w.settle();
        }
        QQuickItem* middle = middlePart();
        QVERIFY(middle);
        const QPointF at(sceneRect(middle).center().x(), view.center().y() + 20);
        // each part made: where its content is drawn from its area's left edge
        const auto offsets = [&] {
            QHash<QQuickItem*, qreal> out;
            for (QQuickItem* part : shownParts(list, rowName, area)) {
                QQuickItem* moved = findItem(part, content);
                if (moved)
                    out.insert(part, moved->mapToItem(part, QPointF(0, 0)).x());
            }
            return out;
        };
        QHash<QQuickItem*, qreal> before = offsets();
        QVERIFY2(before.size() >= 2, qPrintable(QString::number(before.size())));
        QVERIFY(before.contains(middle));
        const qreal listY = list->property("contentY").toReal();
        // the parts moved by one amount, leftwards, and the list not at all: the faults
        const auto movedAsOne = [&](const char* how) {
            const QHash<QQuickItem*, qreal> now = offsets();
            QStringList faults;
            const qreal by = now.value(middle) - before.value(middle);
            if (by > -1)
                faults << QStringLiteral("the part under the pointer moved by %1 px").arg(by);
            for (auto it = before.cbegin(); it != before.cend(); ++it)
                if (now.contains(it.key()) && qAbs(now.value(it.key()) - it.value() - by) > 0.5)
                    faults << QStringLiteral("a part at y %1 moved by %2 px, the one under the pointer by %3 px")
                                  .arg(sceneRect(it.key()).top()).arg(now.value(it.key()) - it.value()).arg(by);
            if (qAbs(list->property("contentY").toReal() - listY) > 0.5)
                faults << QStringLiteral("the list moved from %1 to %2").arg(listY).arg(list->property("contentY").toReal());
            before = now;
            return faults.isEmpty() ? QString() : QLatin1String(how) + QStringLiteral(": ") + faults.join(QStringLiteral("; "));
        };
        // a wheel tilted to the right, one click
        wheelAt(w.window(), at, {}, QPoint(-120, 0), Qt::NoModifier);
        w.settle();
        QCOMPARE(movedAsOne("the tilted wheel"), QString());
        // a touchpad's swipe to the right
        wheelAt(w.window(), at, {}, {}, Qt::NoModifier, Qt::ScrollBegin);
        for (int i = 0; i < 4; ++i)
            wheelAt(w.window(), at, QPoint(-30, 0), QPoint(-60, 0), Qt::NoModifier, Qt::ScrollUpdate);
        wheelAt(w.window(), at, {}, {}, Qt::NoModifier, Qt::ScrollEnd);
        w.settle();
        QCOMPARE(movedAsOne("the touchpad's swipe"), QString());
        // Shift and the wheel turned down, one click
        wheelAt(w.window(), at, {}, QPoint(0, -120), Qt::ShiftModifier);
        w.settle();
        QCOMPARE(movedAsOne("Shift and the wheel"), QString());
        w.window()->grabWindow().save(screenshotPath(QStringLiteral("sideways_wheel_%1").arg(area)));
        // the upright wheel over the same part: the list up by a click, the parts as they were
        wheelAt(w.window(), at, {}, QPoint(0, 120), Qt::NoModifier);
        w.settle();
        QVERIFY2(list->property("contentY").toReal() < listY - 20,
                 qPrintable(QStringLiteral("the list at %1, from %2").arg(list->property("contentY").toReal()).arg(listY)));
        const QHash<QQuickItem*, qreal> after = offsets();
        for (auto it = after.cbegin(); it != after.cend(); ++it)
            if (before.contains(it.key()))
                QCOMPARE(it.value(), before.value(it.key()));
        // every part made now as far as the one that was under the pointer
        for (auto it = after.cbegin(); it != after.cend(); ++it)
            QCOMPARE(it.value(), before.value(middle));
    }

    // The input toolbar's 更多 menu, light or dark: its lines that only show what the session
    // holds (Token, 调用深度, 延时) read against the menu drawn under them, at least 3:1 (their
    // colour as drawn, faded by any opacity on the way, against the grabbed ground).
    void theMoreMenusInformationLinesAreReadable_data() { lightAndDark(); }
    void theMoreMenusInformationLinesAreReadable()
    {
        QFETCH(bool, dark);
        const ChatSession s = session(QStringLiteral("menu"), {message(Role::user, QStringLiteral("a question")),
                                                              message(Role::assistant, QStringLiteral("an answer"))});
        Shown w;
        open(w, s, {}, QSize(1100, 720), false, dark);
        QVERIFY(w.ready);
        QQuickItem* pill = findInWindow(w.window(), QStringLiteral("statusMenuPill"));
        QVERIFY(pill && pill->isVisible());
        QTest::mouseClick(w.window(), Qt::LeftButton, {}, sceneRect(pill).center());
        QQuickItem* menu = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((menu = openPopupItem(w.window(), QStringLiteral("statusMenu"))), 10000);
        w.settle();
        const QImage shot = w.window()->grabWindow().convertToFormat(QImage::Format_RGB32);
        shot.save(screenshotPath(QStringLiteral("more_menu_%1").arg(dark ? "dark" : "light")));
        for (const QString& start : {QStringLiteral("Token："), QStringLiteral("调用深度："), QStringLiteral("延时：")}) {
            QQuickItem* text = shownTextStarting(menu, start);
            QVERIFY2(text, qPrintable(start));
            const QColor ground = read(shot, sceneRect(text)).background;
            QColor ink = text->property("color").value<QColor>();
            qreal opacity = ink.alphaF();
            for (QQuickItem* item = text; item; item = item->parentItem())
                opacity *= item->opacity();
            ink = QColor::fromRgbF(float(ink.redF() * opacity + ground.redF() * (1 - opacity)),
                                   float(ink.greenF() * opacity + ground.greenF() * (1 - opacity)),
                                   float(ink.blueF() * opacity + ground.blueF() * (1 - opacity)));
            const double ratio = contrast(ink, ground);
            QVERIFY2(ratio >= 3, qPrintable(QStringLiteral("\"%1\" is %2 on %3: %4:1")
                                                .arg(text->property("text").toString(), ink.name(), ground.name())
                                                .arg(ratio, 0, 'f', 2)));
        }
    }

    // A quote of 16,000 characters whose bold phrases run over its line ends, drawn in parts:
    // from the answer's end up to its start, every part shows its bold as bold, no "**".
    void aQuoteInPartsShowsNoStrayMarkup()
    {
        QString text = QStringLiteral("Quoted:\n\n");
        for (int i = 0; text.size() < 16'000; ++i)
            text += QStringLiteral("> plain %1 and **a bold phrase that goes\n> on to the next line %1** then **more bold\n"
                                   "> that goes on %1** and **again from\n> here %1** to the end.\n")
                        .arg(i);
        text += QStringLiteral("\nAfter the quote.\n");
        const qsizetype parts = markdown_pieces::split(text).size();
        QVERIFY(parts >= 4);
        const ChatSession s = session(QStringLiteral("quote"), {message(Role::user, QStringLiteral("quote it")),
                                                               message(Role::assistant, text)});
        Shown w;
        open(w, s, {}, QSize(1100, 720), false);
        QVERIFY(w.ready);
        QQuickItem* list = w.list();
        QTRY_VERIFY_WITH_TIMEOUT(rowEndInView(list, idText(s.messages.last().id)), 10000);
        // the quotes drawn in the list so far, by their first words, and those with a "**"
        QSet<QString> seen;
        QSet<QString> stray;
        std::function<void(QQuickItem*)> look = [&](QQuickItem* item) {
            if (!item->isVisible())
                return;
            if (item->objectName() == QLatin1String("quoteText")) {
                QTextDocument doc;
                doc.setHtml(item->property("text").toString());
                const QString plain = doc.toPlainText();
                seen.insert(plain.left(40));
                if (plain.contains(QStringLiteral("**")))
                    stray.insert(plain.mid(plain.indexOf(QStringLiteral("**")) - 40, 80));
            }
            for (QQuickItem* child : item->childItems())
                look(child);
        };
        const auto firstMade = [&] { return w.row(s.messages.last()) && w.row(s.messages.last())->isVisible(); };
        w.settle();
        look(list);
        for (int step = 0; step < 100 && !firstMade(); ++step) {
            scrollOver(w.window(), list, 4);
            QTRY_VERIFY_WITH_TIMEOUT(!list->property("moving").toBool(), 10000);
            w.settle();
            look(list);
        }
        QVERIFY(firstMade());
        QVERIFY2(stray.isEmpty(), qPrintable(stray.values().join(QStringLiteral(" | "))));
        QVERIFY2(seen.size() >= parts, qPrintable(QStringLiteral("%1 quotes seen of %2 parts").arg(seen.size()).arg(parts)));
    }

    // A search hit in the session already open goes to the top of the view, as one in another
    // session does.
    void aHitInTheOpenSessionIsShownAtTheTop()
    {
        QList<Message> ms;
        for (int k = 0; k < 40; ++k)
            ms << message(k % 2 ? Role::assistant : Role::user,
                          k % 4 == 1 ? markdownAnswer(1200, QStringLiteral("a%1").arg(k)) : QStringLiteral("question %1").arg(k));
        ms[6].content = QStringLiteral("the question with the word lizard in it");
        const ChatSession s = session(QStringLiteral("search"), ms);
        const ChatSession other = session(QStringLiteral("other"), {message(Role::user, QStringLiteral("hello"))});
        for (const bool sameSession : {true, false}) {
            Shown w;
            open(w, s, {other}, QSize(1100, 720), !sameSession);
            QVERIFY(w.ready);
            if (!sameSession)
                w.state->setCurrentSessionId(other.id), w.settle();
            const Message& hit = ms.at(6);
            // typed into the search sheet, the hit chosen there
            ChatScreen* screen = w.screen();
            QVERIFY(screen);
            screen->setProperty("showSearchDialog", true);
            screen->search()->setSearchText(QStringLiteral("lizard"));
            QTRY_VERIFY_WITH_TIMEOUT(!screen->search()->resultList().isEmpty() && !screen->search()->searching(), 10000);
            screen->search()->choose(idText(s.id));
            QQuickItem* list = w.list();
            QTRY_VERIFY_WITH_TIMEOUT(w.row(hit) && w.row(hit)->isVisible(), 10000);
            w.settle();
            QQuickItem* hitRow = w.row(hit);
            QVERIFY2(hitRow && hitRow->isVisible(), sameSession ? "same session" : "other session");
            const QRect r = sceneRect(hitRow);
            const QRect l = sceneRect(list);
            QVERIFY2(r.top() >= l.top() && r.top() <= l.top() + list->property("topMargin").toInt() + 2,
                     qPrintable(QStringLiteral("%1 the hit's top at %2, the list's at %3")
                                    .arg(sameSession ? "same session:" : "other session:").arg(r.top()).arg(l.top())));
            const QStringList faults = drawnFaults(w.window(), list);
            QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
        }
    }

    // A fresh chat, one question and an answer of a few pieces, the list at its end: Home, Up or a
    // search hit for the question shows the question at the top and the answer's first line right
    // under it, the view drawn with no empty band, and the wheel moves the view afterwards.
    void aFreshChatShowsItsAnswerUnderTheQuestion_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("how");
        const QString first = QStringLiteral("FIRSTLINE of the answer, before anything else.\n\n");
        QString code = first + QStringLiteral("The program:\n\n```python\n");
        for (int i = 0; i < 300; ++i)
            code += QStringLiteral("value_%1 = compute(%1)  # a line\n").arg(i);
        code += QStringLiteral("```\n\n") + markdownAnswer(3000, QStringLiteral("after"));
        QString table = first + QStringLiteral("| id | name | note |\n|---|---|---|\n");
        for (int i = 0; i < 300; ++i)
            table += QStringLiteral("| %1 | row %1 | a note |\n").arg(i);
        table += QStringLiteral("\nAfter the table.\n");
        const QList<std::pair<const char*, QString>> answers{
            {"5 KB", first + markdownAnswer(5000, QStringLiteral("five"))},
            {"15 KB", first + markdownAnswer(15000, QStringLiteral("fifteen"))},
            {"code block in parts", code},
            {"table in parts", table},
        };
        for (const auto& [name, text] : answers)
            for (const char* how : {"Home", "Up", "search hit"})
                QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(QLatin1String(name), QLatin1String(how))))
                    << text << QString::fromLatin1(how);
    }
    void aFreshChatShowsItsAnswerUnderTheQuestion()
    {
        QFETCH(QString, answer);
        QFETCH(QString, how);
        QVERIFY(markdown_pieces::split(answer).size() >= 2);
        const ChatSession s = session(QStringLiteral("fresh"), {message(Role::user, QStringLiteral("the question about a lizard")),
                                                               message(Role::assistant, answer)});
        const ChatSession other = session(QStringLiteral("other"), {message(Role::user, QStringLiteral("hello"))});
        Shown w;
        open(w, s, {other}, QSize(1100, 720), false);
        QVERIFY(w.ready);
        w.window()->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(w.window()));
        QQuickItem* list = w.list();
        QVERIFY(list);
        QTRY_VERIFY_WITH_TIMEOUT(rowEndInView(list, idText(s.messages.last().id)), 10000);
        w.settle();
        if (how == QLatin1String("search hit")) {
            ChatScreen* screen = w.screen();
            QVERIFY(screen);
            screen->setProperty("showSearchDialog", true);
            screen->search()->setSearchText(QStringLiteral("lizard"));
            QTRY_VERIFY_WITH_TIMEOUT(!screen->search()->resultList().isEmpty() && !screen->search()->searching(), 10000);
            screen->search()->choose(idText(s.id));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(w.window()->activeFocusItem()
                                         && w.window()->activeFocusItem()->objectName() == QLatin1String("editorText"), 10000);
            QTest::keyClick(w.window(), Qt::Key_Tab, Qt::ShiftModifier);
            QCOMPARE(w.window()->activeFocusItem(), list);
            QTest::keyClick(w.window(), how == QLatin1String("Home") ? Qt::Key_Home : Qt::Key_Up);
        }
        // the question at the top, the answer's first line under it, all drawn
        const auto faults = [&] {
            QStringList found = drawnFaults(w.window(), list);
            QQuickItem* question = w.row(s.messages.first());
            if (!question || !question->isVisible())
                return found << QStringLiteral("the question is not shown");
            const int top = sceneRect(question).top() - sceneRect(list).top();
            if (top < 0 || top > list->property("topMargin").toInt() + 2)
                found << QStringLiteral("the question's top at %1 in the view").arg(top);
            if (!markerInView(list, QStringLiteral("FIRSTLINE")))
                found << QStringLiteral("the answer's first line is not drawn");
            return found;
        };
        const QString name = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_');
        if (!QTest::qWaitFor([&] { return faults().isEmpty(); }, 3000))
            w.window()->grabWindow().save(screenshotPath(QStringLiteral("fresh_") + name));
        QVERIFY2(faults().isEmpty(), qPrintable(faults().join('\n')));
        // and it stays so
        w.settle();
        QVERIFY2(faults().isEmpty(), qPrintable(QStringLiteral("settled: ") + faults().join('\n')));
        // the wheel towards the end moves the view, and again from there
        for (int turn = 0; turn < 2; ++turn) {
            const qreal before = list->property("contentY").toReal();
            scrollOver(w.window(), list, -3);
            QTRY_VERIFY_WITH_TIMEOUT(!list->property("moving").toBool(), 10000);
            QTest::qWait(50);
            const qreal after = list->property("contentY").toReal();
            QVERIFY2(after > before + 20, qPrintable(QStringLiteral("turn %1: the wheel moved the view from %2 to %3")
                                                         .arg(turn).arg(before).arg(after)));
            const QStringList drawn = drawnFaults(w.window(), list);
            QVERIFY2(drawn.isEmpty(), qPrintable(QStringLiteral("after the wheel: ") + drawn.join('\n')));
        }
    }

    // The list is one Tab stop walked from the keyboard: Shift+Tab from the input comes to the
    // list; Up and Down move the current message one message at a time (an answer in pieces is
    // one), ringed and drawn in view; PageUp moves the view up; Home reaches the first message
    // and End the newest; Tab walks the current message's buttons as drawn, then leaves for the
    // input; Shift+Tab goes back in and, from the list, out at once, and from the last button
    // back over the buttons to the list; the menu key opens an answer's actions. The
    // list is drawn after every walk.
    void fortyMessagesWalkedByTheKeyboard_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void fortyMessagesWalkedByTheKeyboard()
    {
        QFETCH(bool, dark);
        QList<Message> ms;
        for (int k = 0; k < 40; ++k)
            ms << message(k % 2 ? Role::assistant : Role::user,
                          k % 6 == 1   ? markdownAnswer(9000, QStringLiteral("long%1").arg(k))
                          : k % 2 == 1 ? QStringLiteral("answer %1").arg(k)
                                       : QStringLiteral("question %1").arg(k));
        Shown w;
        open(w, session(QStringLiteral("walk"), ms), {}, QSize(1100, 720), false, dark);
        QVERIFY(w.ready);
        w.window()->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(w.window()));
        QQuickItem* list = w.list();
        QVERIFY(list);
        QTRY_VERIFY_WITH_TIMEOUT(rowEndInView(list, idText(ms.last().id)), 10000);
        MessageListController* rows = w.screen()->messageList();
        QVERIFY(rows->rowCount() > ms.size()); // some answers are drawn in several pieces
        const auto current = [&] { return rows->property("currentMessage").toString(); };
        const auto focused = [&] { return w.window()->activeFocusItem(); };
        const auto inList = [&](QQuickItem* item) {
            for (; item; item = item->parentItem())
                if (item == list)
                    return true;
            return false;
        };
        const auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
            QTest::keyClick(w.window(), key, modifiers);
            w.settle();
        };
        const auto drawn = [&](const char* after) {
            const QStringList faults = drawnFaults(w.window(), list);
            return faults.isEmpty() ? QString() : QStringLiteral("after %1: %2").arg(QLatin1String(after), faults.join('\n'));
        };
        // the current message's ring is drawn in the list's view: its edge in the ring's colour
        const auto ringDrawn = [&](const Message& m) -> QString {
            const QImage shot = w.window()->grabWindow().convertToFormat(QImage::Format_RGB32);
            const QRect view = sceneRect(list);
            int rings = 0;
            int ink = 0;
            for (QQuickItem* row : shownMessageRows(list)) {
                QQuickItem* ring = findItem(row, QStringLiteral("messageRing"));
                const bool ofMessage = row->objectName().startsWith(QStringLiteral("messageRow_") + idText(m.id));
                if (!ring || !ring->isVisible())
                    continue;
                if (!ofMessage)
                    return QStringLiteral("a ring on another message, %1").arg(row->objectName());
                ++rings;
                QObject* border = ring->childItems().value(0) ? ring->childItems().value(0)->property("border").value<QObject*>() : nullptr;
                const QColor colour = border ? border->property("color").value<QColor>() : QColor();
                const QRect r = sceneRect(ring) & view;
                for (int y = r.top() + 16; y < r.bottom() - 16; ++y)
                    for (int x = r.left(); x < r.left() + 3; ++x)
                        ink += colorDistance(shot.pixelColor(x, y), colour) < 60;
            }
            if (rings == 0)
                return QStringLiteral("no ring on %1").arg(idText(m.id));
            return ink >= 10 ? QString() : QStringLiteral("the ring of %1 is not drawn in the view").arg(idText(m.id));
        };

        // from the input, back into the list: one stop, on the newest message
        QTRY_VERIFY_WITH_TIMEOUT(focused() && focused()->objectName() == QLatin1String("editorText"), 10000);
        press(Qt::Key_Tab, Qt::ShiftModifier);
        QCOMPARE(focused(), list);
        QCOMPARE(current(), idText(ms.last().id));
        QCOMPARE(ringDrawn(ms.last()), QString());

        // up over fourteen messages, long answers among them, and down again over three
        int at = int(ms.size()) - 1;
        for (int i = 0; i < 17; ++i) {
            const bool up = i < 14;
            press(up ? Qt::Key_Up : Qt::Key_Down);
            at += up ? -1 : 1;
            QCOMPARE(current(), idText(ms.at(at).id));
            QCOMPARE(focused(), list);
            QCOMPARE(ringDrawn(ms.at(at)), QString());
            QCOMPARE(drawn(up ? "Up" : "Down"), QString());
        }

        // a page up
        const qreal before = list->property("contentY").toReal();
        press(Qt::Key_PageUp);
        const qreal moved = before - list->property("contentY").toReal();
        QVERIFY2(moved > list->height() / 2 && moved < list->height(), qPrintable(QString::number(moved)));
        QCOMPARE(drawn("PageUp"), QString());
        const auto currentIndex = [&] {
            for (qsizetype k = 0; k < ms.size(); ++k)
                if (idText(ms.at(k).id) == current())
                    return int(k);
            return -1;
        };
        QVERIFY(currentIndex() >= 0 && currentIndex() < at);
        QCOMPARE(ringDrawn(ms.at(currentIndex())), QString());

        // the first message, at the top of the view
        press(Qt::Key_Home);
        QCOMPARE(current(), idText(ms.first().id));
        QCOMPARE(ringDrawn(ms.first()), QString());
        QCOMPARE(drawn("Home"), QString());
        QVERIFY(sceneRect(w.row(ms.first())).top() - sceneRect(list).top() <= list->property("topMargin").toInt() + 2);

        // Tab: the first message's buttons, left to right, then the input
        QStringList walked;
        int lastX = -1;
        for (int i = 0; i < 10 && inList(focused()); ++i) {
            press(Qt::Key_Tab);
            QQuickItem* f = focused();
            if (!inList(f))
                break;
            walked << f->objectName();
            QVERIFY2(f != list && inList(f) && w.row(ms.first()) && inList(w.row(ms.first())), qPrintable(walked.join(',')));
            bool ofFirst = false;
            for (QQuickItem* p = f; p; p = p->parentItem())
                ofFirst |= p == w.row(ms.first());
            QVERIFY2(ofFirst, qPrintable(walked.join(',')));
            QVERIFY2(sceneRect(f).left() > lastX, qPrintable(walked.join(',')));
            QVERIFY(sceneRect(list).contains(sceneRect(f)));
            QVERIFY(f->property("visualFocus").toBool());
            lastX = sceneRect(f).left();
        }
        QVERIFY2(walked.contains(QStringLiteral("editButton")), qPrintable(walked.join(',')));
        QVERIFY(focused());
        QCOMPARE(focused()->objectName(), QStringLiteral("editorText"));

        // Shift+Tab: in, on the message; again: out before the list at once. Tab back in and to
        // the last button, then Shift+Tab walks the buttons back to the message itself, then out
        press(Qt::Key_Tab, Qt::ShiftModifier);
        QCOMPARE(focused(), list);
        QCOMPARE(current(), idText(ms.first().id));
        press(Qt::Key_Tab, Qt::ShiftModifier);
        QVERIFY(focused() && !inList(focused()));
        press(Qt::Key_Tab);
        QCOMPARE(focused(), list);
        for (qsizetype i = 0; i < walked.size(); ++i)
            press(Qt::Key_Tab);
        QVERIFY(focused());
        QCOMPARE(focused()->objectName(), walked.last());
        QStringList back{walked.last()};
        for (int i = 0; i < 10; ++i) {
            press(Qt::Key_Tab, Qt::ShiftModifier);
            if (focused() == list || !inList(focused()))
                break;
            back.prepend(focused()->objectName());
        }
        QCOMPARE(back, walked);
        QCOMPARE(focused(), list);
        press(Qt::Key_Tab, Qt::ShiftModifier);
        QVERIFY(focused() && !inList(focused()));
        press(Qt::Key_Tab);
        QCOMPARE(focused(), list);
        QCOMPARE(drawn("Shift+Tab"), QString());

        // the end, followed again; the menu key opens the newest answer's actions
        press(Qt::Key_End);
        QCOMPARE(current(), idText(ms.last().id));
        QVERIFY(list->property("followEnd").toBool());
        QVERIFY(rowEndInView(list, idText(ms.last().id)));
        QCOMPARE(ringDrawn(ms.last()), QString());
        w.window()->grabWindow().save(screenshotPath(QStringLiteral("keyboard_ring_") + (dark ? "dark" : "light")));
        press(Qt::Key_Menu);
        QQuickItem* menu = nullptr;
        for (QQuickItem* layer : w.window()->contentItem()->childItems())
            if (layer->inherits("QQuickOverlay"))
                for (QQuickItem* item : layer->childItems())
                    if (item->inherits("QQuickPopupItem") && item->isVisible())
                        menu = item;
        QVERIFY2(menu, "no menu opened");
        press(Qt::Key_Escape);
        QTRY_VERIFY(!menu->isVisible());
        QCOMPARE(drawn("the menu"), QString());
    }

    // Tab and Shift+Tab walk every control of the current message, however long it is: from the
    // list, Tab starts at the buttons of its head (its first piece, far out of view and not made)
    // and goes down to those of its foot, then leaves for the input; Shift+Tab from its foot's last
    // control walks the same controls back up to the list, and from the list leaves it. Each control taken is drawn in the list's view, and the list is drawn;
    // leaving the list leaves the view where it was.
    void aLongMessageIsTabbedFromItsHeadToItsFoot_data()
    {
        QTest::addColumn<int>("ups");
        QTest::addColumn<QSize>("size");
        // the newest answer, its foot in view; an older one reached by Up, its head in view
        QTest::newRow("newest answer") << 0 << QSize(1100, 720);
        QTest::newRow("older answer, small window") << 2 << QSize(900, 600);
    }
    void aLongMessageIsTabbedFromItsHeadToItsFoot()
    {
        QFETCH(int, ups);
        QFETCH(QSize, size);
        const QList<Message> ms = {
            message(Role::user, QStringLiteral("question 0")),
            message(Role::assistant, QStringLiteral("answer 1")),
            message(Role::user, QStringLiteral("question 2")),
            message(Role::assistant, markdownAnswer(40000, QStringLiteral("older"))),
            message(Role::user, QStringLiteral("question 4")),
            message(Role::assistant, markdownAnswer(40000, QStringLiteral("newest"))),
        };
        const Message& long_ = ms.at(ms.size() - 1 - ups);
        Shown w;
        open(w, session(QStringLiteral("tab"), ms), {}, size, false);
        QVERIFY(w.ready);
        w.window()->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(w.window()));
        QQuickItem* list = w.list();
        QVERIFY(list);
        QTRY_VERIFY_WITH_TIMEOUT(rowEndInView(list, idText(ms.last().id)), 10000);
        MessageListController* rows = w.screen()->messageList();
        const auto focused = [&] { return w.window()->activeFocusItem(); };
        const auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
            QTest::keyClick(w.window(), key, modifiers);
            w.settle();
        };
        QTRY_VERIFY_WITH_TIMEOUT(focused() && focused()->objectName() == QLatin1String("editorText"), 10000);
        press(Qt::Key_Tab, Qt::ShiftModifier);
        QCOMPARE(focused(), list);
        for (int i = 0; i < ups; ++i)
            press(Qt::Key_Up);
        QCOMPARE(rows->property("currentMessage").toString(), idText(long_.id));

        // one press; the control taken, as "name head|middle|foot", or empty once out of the list
        struct Stop {
            QString name;
            QPointF at; // in the list's content
        };
        // a piece's top in the window, known by its message and its text
        const auto pieceTop = [&](const QString& name, const QString& text) {
            for (QQuickItem* row : shownMessageRows(list))
                if (row->objectName() == name && row->property("pieceText").toString() == text)
                    return sceneRect(row).top();
            return -1;
        };
        const auto walk = [&](bool back, QList<Stop>* stops) -> QString {
            for (int i = 0; i < 200; ++i) {
                QQuickItem* was = messageRowOf(focused());
                const QString wasName = was ? was->objectName() : QString();
                const QString wasText = was ? was->property("pieceText").toString() : QString();
                const int wasTop = was ? sceneRect(was).top() : -1;
                press(Qt::Key_Tab, back ? Qt::ShiftModifier : Qt::NoModifier);
                QQuickItem* f = focused();
                QQuickItem* row = messageRowOf(f);
                if (!row && was && pieceTop(wasName, wasText) != wasTop)
                    return QStringLiteral("leaving the list moved the view: the piece left at y %1 is at %2")
                        .arg(wasTop).arg(pieceTop(wasName, wasText));
                if (!row)
                    return QString();
                if (!row->objectName().startsWith(QStringLiteral("messageRow_") + idText(long_.id)))
                    return QStringLiteral("%1 of another message, %2").arg(f->objectName(), row->objectName());
                const QString piece = row->property("firstPiece").toBool()  ? QStringLiteral("head")
                                      : row->property("lastPiece").toBool() ? QStringLiteral("foot")
                                                                            : QStringLiteral("middle");
                const QString name = f->objectName() + QLatin1Char(' ') + piece;
                if (!sceneRect(list).contains(sceneRect(f)))
                    return QStringLiteral("%1 at y %2, outside the list's view %3..%4")
                        .arg(name).arg(sceneRect(f).top()).arg(sceneRect(list).top()).arg(sceneRect(list).bottom());
                if (!f->property("visualFocus").toBool())
                    return name + QStringLiteral(" shows no ring");
                const QStringList faults = drawnFaults(w.window(), list);
                if (!faults.isEmpty())
                    return QStringLiteral("after %1: %2").arg(name, faults.join('\n'));
                QQuickItem* content = list->property("contentItem").value<QQuickItem*>();
                const QPointF at = f->mapToItem(content, QPointF(0, 0));
                const Stop stop{name, at};
                back ? stops->prepend(stop) : stops->append(stop);
            }
            return QStringLiteral("the walk does not leave the list");
        };
        const auto names = [](const QList<Stop>& stops) {
            QStringList out;
            for (const Stop& s : stops)
                out << s.name;
            return out;
        };

        QList<Stop> down;
        QCOMPARE(walk(false, &down), QString());
        QVERIFY(focused());
        QCOMPARE(focused()->objectName(), QStringLiteral("editorText"));
        const QStringList walked = names(down);
        // the head's buttons first, the foot's last
        const QStringList head = {QStringLiteral("speakerButton head"), QStringLiteral("collapseButton head")};
        QVERIFY2(walked.mid(0, 2) == head, qPrintable(walked.join(',')));
        QVERIFY2(!walked.isEmpty() && walked.last().endsWith(QStringLiteral(" foot")), qPrintable(walked.join(',')));
        // in the order drawn: down the message, left to right along a line
        for (qsizetype i = 1; i < down.size(); ++i) {
            const QPointF a = down.at(i - 1).at;
            const QPointF b = down.at(i).at;
            QVERIFY2(b.y() > a.y() + 4 || (qAbs(b.y() - a.y()) <= 4 && b.x() > a.x()), qPrintable(walked.join(',')));
        }

        // back in by Shift+Tab, and out again at once by the next one
        press(Qt::Key_Tab, Qt::ShiftModifier);
        QCOMPARE(focused(), list);
        press(Qt::Key_Tab, Qt::ShiftModifier);
        QVERIFY(focused() && !messageRowOf(focused()) && focused() != list);
        // in by Tab, to the foot's last control, and the same controls from the foot up to the
        // head, then the list itself, then out before the list
        press(Qt::Key_Tab);
        QCOMPARE(focused(), list);
        for (qsizetype i = 0; i < down.size(); ++i)
            press(Qt::Key_Tab);
        QVERIFY(messageRowOf(focused()));
        QList<Stop> up{down.last()};
        QCOMPARE(walk(true, &up), QString());
        QCOMPARE(names(up), walked);
        QCOMPARE(focused(), list);
        press(Qt::Key_Tab, Qt::ShiftModifier);
        QVERIFY(focused() && !messageRowOf(focused()) && focused() != list);
    }

    // By the keyboard alone, in a long answer: Tab from the list walks the answer's controls to
    // a folded code block's fold control, Space opens the block and leaves the keyboard on that
    // control, at the block's end now; Return on its copy button, back at the top, puts the whole
    // block on the clipboard, Return on a link after it follows the link, and Space on the fold
    // control folds it again, the keyboard staying on it. Every control taken on the way
    // is in the list's view and ringed. The block lies in one piece or over several (its fold
    // control at its end once open).
    void aCodeBlockAndALinkByTheKeyboardAlone_data()
    {
        QTest::addColumn<int>("codeLines");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("linkLine"); // the line after the block that holds the link
        const QString paragraph = QStringLiteral("Read [the keyboard notes](%1) for more.");
        QTest::newRow("a block in one piece, light") << 40 << false << paragraph;
        QTest::newRow("a block in one piece, a quoted link, dark") << 40 << true << QStringLiteral("> ") + paragraph;
        QTest::newRow("a block in parts, light") << 1500 << false << paragraph;
    }
    void aCodeBlockAndALinkByTheKeyboardAlone()
    {
        QFETCH(int, codeLines);
        QFETCH(bool, dark);
        QFETCH(QString, linkLine);
        QStringList lines;
        for (int i = 0; i < codeLines; ++i)
            lines << QStringLiteral("value_%1 = compute(%1)  # step %1").arg(i);
        const QString code = lines.join(QLatin1Char('\n'));
        const QString link = QStringLiteral("https://example.com/docs/keyboard");
        QString text;
        for (int i = 0; text.size() < 9000; ++i)
            text += QStringLiteral("Paragraph %1 of the answer, plain words that wrap over a line or two of the chat "
                                   "at its usual width, with nothing to press in them.\n\n").arg(i);
        text += QStringLiteral("The program:\n\n```python\n") + code + QStringLiteral("\n```\n\n") + linkLine.arg(link)
                + QStringLiteral("\n\n");
        for (int i = 0; text.size() < 30000 + code.size(); ++i)
            text += QStringLiteral("Closing paragraph %1, more plain words to read after the program.\n\n").arg(i);
        QVERIFY(markdown_pieces::split(text).size() >= 5);
        const ChatSession s = session(QStringLiteral("keys"), {message(Role::user, QStringLiteral("the program please")),
                                                              message(Role::assistant, text)});
        Shown w;
        open(w, s, {}, QSize(1100, 720), false, dark);
        QVERIFY(w.ready);
        w.window()->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(w.window()));
        QQuickItem* list = w.list();
        QTRY_VERIFY_WITH_TIMEOUT(rowEndInView(list, idText(s.messages.last().id)), 10000);
        const auto focused = [&] { return w.window()->activeFocusItem(); };
        const auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
            QTest::keyClick(w.window(), key, modifiers);
            w.settle();
        };
        // the control with the keyboard: of the answer, whole in the list's view and ringed
        const auto taken = [&]() -> QString {
            QQuickItem* f = focused();
            QQuickItem* row = messageRowOf(f);
            if (!row || !row->objectName().startsWith(QStringLiteral("messageRow_") + idText(s.messages.last().id)))
                return QStringLiteral("the keyboard is on %1, not on a control of the answer").arg(f ? f->objectName() : "nothing");
            if (!sceneRect(list).contains(sceneRect(f)))
                return QStringLiteral("%1 at y %2, outside the list's view").arg(f->objectName()).arg(sceneRect(f).top());
            QQuickItem* ring = findItem(f, QStringLiteral("focusRing"));
            if (!f->property("visualFocus").toBool() || !ring || !ring->isVisible())
                return f->objectName() + QStringLiteral(" shows no ring");
            return QString();
        };
        // Tab (Shift+Tab back) to the control named so; the controls passed on the way
        const auto tabTo = [&](const QString& name, bool back) -> QString {
            QStringList passed;
            for (int i = 0; i < 60; ++i) {
                press(Qt::Key_Tab, back ? Qt::ShiftModifier : Qt::NoModifier);
                const QString fault = taken();
                if (!fault.isEmpty())
                    return QStringLiteral("after %1: %2").arg(passed.join(','), fault);
                passed << focused()->objectName();
                if (passed.last() == name)
                    return QString();
            }
            return QStringLiteral("%1 not reached: %2").arg(name, passed.join(','));
        };
        QTRY_VERIFY_WITH_TIMEOUT(focused() && focused()->objectName() == QLatin1String("editorText"), 10000);
        press(Qt::Key_Tab, Qt::ShiftModifier);
        QCOMPARE(focused(), list);

        // unfolded by Space on its fold control
        QCOMPARE(tabTo(QStringLiteral("expandButton"), false), QString());
        QQuickItem* fold = focused();
        QVERIFY(findShownText(fold, QStringLiteral("展开（共%1行）").arg(codeLines)));
        const int rowsFolded = list->property("count").toInt();
        press(Qt::Key_Space);
        // open: its later lines drawn in the block, or in parts of their own
        QTRY_VERIFY(!findShownText(list, QStringLiteral("展开（共%1行）").arg(codeLines)));
        if (codeLines < 100) {
            QStringList shown;
            for (QQuickItem* item : shownItems(list, QStringLiteral("codeText")))
                shown << item->property("text").toString();
            QVERIFY(shown.join('\n').contains(lines.last()));
        } else {
            QVERIFY(list->property("count").toInt() >= rowsFolded + 3);
        }
        // the keyboard still on the fold control, at the block's end now, in view
        QTRY_COMPARE(focused() ? focused()->objectName() : QString(), QStringLiteral("expandButton"));
        QVERIFY(findShownText(focused(), QStringLiteral("收起")));
        QTRY_COMPARE(taken(), QString());
        w.window()->grabWindow().save(screenshotPath(QStringLiteral("keys_unfolded_%1_%2").arg(codeLines).arg(dark ? "dark" : "light")));

        // copied whole by Return on its copy button, back up at the block's top
        QCOMPARE(tabTo(QStringLiteral("copyButton"), true), QString());
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->setText(QStringLiteral("before the copy"));
        press(Qt::Key_Return);
        QTRY_VERIFY(clipboard->text() != QStringLiteral("before the copy"));
        QVERIFY2(clipboard->text() == code, qPrintable(QStringLiteral("%1 characters copied of %2").arg(clipboard->text().size()).arg(code.size())));

        // the link after the block followed by Return
        test::OpenedUrls opened(QStringLiteral("https"));
        QCOMPARE(tabTo(QStringLiteral("linkStop"), false), QString());
        QCOMPARE(focused()->property("link").toString(), link);
        w.window()->grabWindow().save(screenshotPath(QStringLiteral("keys_link_%1_%2").arg(codeLines).arg(dark ? "dark" : "light")));
        press(Qt::Key_Return);
        QTRY_COMPARE(opened.urls, QList<QUrl>{QUrl(link)});
        QCOMPARE(taken(), QString());

        // folded again by Space on its fold control, back up at its end: the keyboard on 展开
        QCOMPARE(tabTo(QStringLiteral("expandButton"), true), QString());
        QVERIFY(findShownText(focused(), QStringLiteral("收起")));
        press(Qt::Key_Space);
        QTRY_VERIFY(findShownText(list, QStringLiteral("展开（共%1行）").arg(codeLines)));
        QTRY_COMPARE(focused() ? focused()->objectName() : QString(), QStringLiteral("expandButton"));
        QVERIFY(findShownText(focused(), QStringLiteral("展开（共%1行）").arg(codeLines)));
        QTRY_COMPARE(taken(), QString());
    }

    // PageDown from the first message to the end: after each press the current message is one
    // whose top is in the view, with a line of it below (not one of which only the ring's top
    // edge shows at the bottom), where the view shows the top of any.
    void pageDownMakesCurrentAMessageWhoseTopIsInView_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("usual window") << QSize(1100, 720);
        QTest::newRow("small window") << QSize(900, 600);
    }
    void pageDownMakesCurrentAMessageWhoseTopIsInView()
    {
        QFETCH(QSize, size);
        QList<Message> ms;
        for (int k = 0; k < 40; ++k)
            ms << message(k % 2 ? Role::assistant : Role::user,
                          k % 6 == 1   ? markdownAnswer(3000 + 400 * k, QStringLiteral("long%1").arg(k))
                          : k % 2 == 1 ? QStringLiteral("answer %1 ").arg(k).repeated(1 + k % 5)
                                       : QStringLiteral("question %1").arg(k));
        Shown w;
        open(w, session(QStringLiteral("pages"), ms), {}, size, false);
        QVERIFY(w.ready);
        w.window()->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(w.window()));
        QQuickItem* list = w.list();
        QTRY_VERIFY_WITH_TIMEOUT(rowEndInView(list, idText(ms.last().id)), 10000);
        MessageListController* rows = w.screen()->messageList();
        const auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
            QTest::keyClick(w.window(), key, modifiers);
            w.settle();
        };
        QTRY_VERIFY_WITH_TIMEOUT(w.window()->activeFocusItem() && w.window()->activeFocusItem()->objectName() == QLatin1String("editorText"), 10000);
        press(Qt::Key_Tab, Qt::ShiftModifier);
        QCOMPARE(w.window()->activeFocusItem(), list);
        press(Qt::Key_Home);
        QCOMPARE(rows->property("currentMessage").toString(), idText(ms.first().id));
        QStringList faults;
        int presses = 0;
        for (; presses < 200 && !list->property("followEnd").toBool(); ++presses) {
            press(Qt::Key_PageDown);
            const QString current = rows->property("currentMessage").toString();
            const Message* m = nullptr;
            for (const Message& c : ms)
                if (idText(c.id) == current)
                    m = &c;
            QVERIFY2(m, qPrintable(current));
            // a message's top is in view: its first piece's top, with a line of it below
            const QRect l = sceneRect(list);
            const auto topInView = [&](QQuickItem* row) {
                return row && row->isVisible() && row->property("firstPiece").toBool() && sceneRect(row).top() >= l.top()
                       && sceneRect(row).top() <= l.bottom() - 24;
            };
            QStringList tops;
            bool shown = false; // some piece of the current message is in view
            for (QQuickItem* row : shownMessageRows(list)) {
                if (topInView(row))
                    tops << row->objectName().mid(11, 8);
                shown |= row->objectName().startsWith(QStringLiteral("messageRow_") + current) && (sceneRect(row) & l).height() > 0;
            }
            // (a long answer that fills the view has no top in view: it is the current one then)
            if (!tops.isEmpty() && !topInView(w.row(*m)))
                faults << QStringLiteral("press %1: the current message %2 has its top at y %3, the view %4..%5 shows the tops of %6")
                              .arg(presses + 1).arg(current.left(8))
                              .arg(w.row(*m) ? QString::number(sceneRect(w.row(*m)).top()) : QStringLiteral("(not made)"))
                              .arg(l.top()).arg(l.bottom()).arg(tops.join(','));
            else if (tops.isEmpty() && !shown)
                faults << QStringLiteral("press %1: the current message %2 is not in view").arg(presses + 1).arg(current.left(8));
        }
        QVERIFY2(list->property("followEnd").toBool(), "PageDown did not reach the end");
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
        QVERIFY(presses > 10);
    }

    // Tab and Shift+Tab walk the window's stops, the rows' buttons among them: a stop inside the
    // list is always shown whole in the list's view (the list brings it there).
    void aRowThatTakesTheKeyboardIsInView()
    {
        QList<Message> ms;
        for (int k = 0; k < 30; ++k)
            ms << message(k % 2 ? Role::assistant : Role::user,
                          k % 2 ? markdownAnswer(900, QStringLiteral("a%1").arg(k)) : QStringLiteral("question %1").arg(k));
        const ChatSession s = session(QStringLiteral("keys"), ms);
        Shown w;
        open(w, s, {}, QSize(900, 600), false);
        QVERIFY(w.ready);
        w.window()->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(w.window()));
        QQuickItem* list = w.list();
        QTRY_VERIFY_WITH_TIMEOUT(rowEndInView(list, idText(ms.last().id)), 10000);
        // read from the middle of the chat, then walk the stops both ways
        for (int step = 0; step < 6; ++step) {
            scrollOver(w.window(), list, 6);
            QTRY_VERIFY_WITH_TIMEOUT(!list->property("moving").toBool(), 10000);
        }
        const auto inList = [&](QQuickItem* item) {
            for (QQuickItem* p = item; p; p = p->parentItem())
                if (p == list)
                    return true;
            return false;
        };
        int stopsInList = 0;
        for (const Qt::KeyboardModifier modifier : {Qt::ShiftModifier, Qt::NoModifier}) {
            for (int press = 0; press < 40; ++press) {
                QTest::keyClick(w.window(), Qt::Key_Tab, modifier);
                QTest::qWait(30);
                QQuickItem* focus = w.window()->activeFocusItem();
                if (!focus || !inList(focus))
                    continue;
                ++stopsInList;
                const QRect r = sceneRect(focus);
                const QRect l = sceneRect(list);
                QVERIFY2(l.contains(r), qPrintable(QStringLiteral("%1 at %2,%3 %4x%5 outside the list's view %6..%7")
                                                       .arg(focus->objectName()).arg(r.x()).arg(r.y()).arg(r.width())
                                                       .arg(r.height()).arg(l.top()).arg(l.bottom())));
            }
        }
        QVERIFY2(stopsInList > 0, "no stop inside the list was reached");
    }
    // An answer streamed past a million characters is drawn at its newest end while it streams,
    // the list following that end, as a short one is; the main thread is never held long, and
    // twice the text costs it about twice the time (a whole copy of the text at every piece
    // would cost four times).
    void aLongAnswerIsDrawnAtItsNewestEndWhileItStreams()
    {
        const LongStream half = streamLongAnswer(1'500'000);
        const LongStream whole = streamLongAnswer(3'000'000);
        for (const LongStream* run : {&half, &whole}) {
            qInfo() << "main thread CPU" << run->cpuMs << "ms, longest own stretch" << run->longestOwnMs << "ms, longest stall"
                    << run->longestStallMs << "ms";
            QVERIFY2(run->arrived, qPrintable(run->arrival));
            QVERIFY2(run->newestDrawn, "the answer's newest paragraph is not drawn at the end of the list");
            QVERIFY(run->followsEnd);
            QVERIFY2(run->streaming, "the answer ended before its end was drawn");
            QVERIFY2(run->longestOwnMs < busyLimitMs(2000), qPrintable(QString::number(run->longestOwnMs)));
        }
        QVERIFY2(whole.cpuMs < 3 * half.cpuMs + busyLimitMs(500),
                 qPrintable(QStringLiteral("%1 ms for 3 MB, %2 ms for 1.5 MB").arg(whole.cpuMs).arg(half.cpuMs)));
    }
};

TEGU_TEST_GUI_MAIN(TestMessageListRows)
#include "test_message_list_rows.moc"
