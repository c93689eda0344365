// An answer that calls fifty tools at once, shown in the application's window, its results
// arriving one by one as the executors post them: each result redraws its own card (the cards
// made for the answer are the ones left at the end), the round costs the main thread little,
// and a quit asked for while results are still queued gets through at once.

#include "common/busy_limit.h"
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/test_main.h"
#include "common/tool_round.h"

#include "app/tegu_app.h"
#include "platform/quit_signals.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <atomic>
#include <csignal>
#include <ctime>
#include <memory>
#include <thread>
#include <unistd.h>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)
Q_IMPORT_QML_PLUGIN(Tegu_MarkdownPlugin)

using namespace tegu;
using namespace std::chrono_literals;
using tegu::test::findItem;

namespace {

constexpr int kCalls = 50;

qint64 threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

class TestToolRoundWindow : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<TeguApp> m_app;

    QQuickItem* card(int i) const
    {
        return findItem(m_app->mainWindow()->contentItem(), QStringLiteral("toolCallCard_%1").arg(i));
    }
    // The window showing a new round of kCalls loading cards; its cards, in order.
    QList<QPointer<QQuickItem>> showRound(const test::ToolRound& round)
    {
        m_state->setChatSessions({round.session});
        m_state->setCurrentSessionId(round.session.id);
        QList<QPointer<QQuickItem>> cards;
        if (!QTest::qWaitFor([&] { return card(kCalls - 1) != nullptr; }, 15000))
            return cards;
        for (int i = 0; i < kCalls; ++i)
            cards.append(card(i));
        return cards;
    }
    static QString statusOf(QQuickItem* card)
    {
        auto* model = card->property("viewModel").value<QObject*>();
        return model ? model->property("statusRow").toString() : QString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        tegu::test::failOnQtWarnings();
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("defaults.sqlite3")));
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
        m_app = std::make_unique<TeguApp>(*m_state);
        QVERIFY(m_app->createWindow());
        m_app->mainWindow()->resize(1200, 900);
        m_app->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_app->mainWindow()));
    }
    void cleanupTestCase()
    {
        m_app.reset();
        m_state.reset();
    }

    // The results come one by one; each card turns to its result, and no card is made again.
    void resultsRedrawOnlyTheirCards()
    {
        const test::ToolRound round(kCalls);
        const QList<QPointer<QQuickItem>> cards = showRound(round);
        QCOMPARE(cards.size(), kCalls);
        for (QQuickItem* c : cards)
            QCOMPARE(statusOf(c), QStringLiteral("loading"));

        const qint64 cpu = threadCpuMs();
        std::thread results = round.answerAll(*m_state, 5ms);
        const bool answered = QTest::qWaitFor([&] { return round.answered(*m_state) == kCalls; }, 300000);
        results.join();
        QVERIFY(answered);
        QTest::qWait(100);
        const qint64 spent = threadCpuMs() - cpu;

        for (int i = 0; i < kCalls; ++i) {
            QVERIFY2(cards.at(i), qPrintable(QStringLiteral("card %1 was made again").arg(i)));
            QCOMPARE(card(i), cards.at(i).data());
            QCOMPARE(statusOf(cards.at(i)), QStringLiteral("result"));
        }
        QVERIFY(!card(kCalls));
        // well under a second where the cards are not made again; tens of seconds where they were
        QVERIFY2(spent < test::busyLimitMs(5000), qPrintable(QStringLiteral("%1 ms of the main thread for %2 results").arg(spent).arg(kCalls)));
    }

    // Every result is posted before the main thread got to most of them, then the quit signal
    // comes: the event loop ends within a few seconds, not once every queued result is drawn.
    void quitGetsThroughDuringTheRound()
    {
        const test::ToolRound round(kCalls);
        QCOMPARE(showRound(round).size(), kCalls);
        quitOnTerminationSignals();
        std::atomic<qint64> signalledAt{-1};
        QElapsedTimer clock;
        clock.start();
        std::thread results = round.answerAll(*m_state, 1ms, [&] {
            signalledAt = clock.elapsed();
            ::kill(::getpid(), SIGTERM);
        });
        // a stuck loop still ends, and fails the time below
        QTimer failsafe;
        failsafe.setSingleShot(true);
        connect(&failsafe, &QTimer::timeout, qApp, &QCoreApplication::quit);
        failsafe.start(120000);
        QCoreApplication::exec();
        const qint64 ended = clock.elapsed();
        results.join();
        std::signal(SIGTERM, SIG_DFL);
        QVERIFY(signalledAt >= 0);
        QVERIFY2(ended - signalledAt < 3000,
                 qPrintable(QStringLiteral("the quit took %1 ms").arg(ended - signalledAt)));
        // what came in before the quit is kept; the rest is drawn afterwards
        QVERIFY(QTest::qWaitFor([&] { return round.answered(*m_state) == kCalls; }, 300000));
    }
};

TEGU_TEST_GUI_MAIN(TestToolRoundWindow)
#include "test_tool_round_window.moc"
