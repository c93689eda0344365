// Many commands running at once in the application's window, on a busy machine where lsof (which
// the bar of the commands' ports runs) takes 1.5 s: the ports' refreshes never run side by side,
// and the application's background work leaves Qt's own pool to the drawing that waits on it, so
// the main thread keeps turning, the round ends when the commands do and a quit gets through.
// The window draws in software, as the application does where there is no GPU.

#include "common/busy_limit.h"
#include "common/command_round.h"
#include "common/main_thread_waits.h"
#include "common/qt_warnings.h"
#include "common/test_main.h"

#include "platform/dispatch.h"
#include "platform/quit_signals.h"
#include "tools/executors/command_executor.h"
#include "tools/tool_services.h"

#include <QFile>
#include <QSGRendererInterface>
#include <QStandardPaths>
#include <QThreadPool>
#include <QtQml/qqmlextensionplugin.h>
#include <csignal>
#include <unistd.h>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)
Q_IMPORT_QML_PLUGIN(Tegu_MarkdownPlugin)

using namespace tegu;
using namespace tegu::test;

namespace {
// The main thread's own work: 50 cards drawn in one round cost over a second on a loaded
// machine; the fault this catches held the thread for minutes.
constexpr qint64 kLongestOwnMs = busyLimitMs(5000);
// Its longest wait on other threads: a lock's moment, not the seconds of port scans (one of
// 8 commands took 12 s) that its drawing waited behind.
constexpr qint64 kLongestWaitMs = busyLimitMs(2000);
} // namespace

class TestRunningCommandsWindow : public QObject {
    Q_OBJECT
    QTemporaryDir m_bin;

    QString lsofLog() const { return m_bin.filePath(QStringLiteral("lsof.log")); }
    // What the slow lsof wrote: a "start" and an "end" line per run.
    QStringList lsofRuns() const
    {
        QFile log(lsofLog());
        if (!log.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The runs of lsof, none beside another: how many, or -1 when two overlapped.
    int lsofRunsOneAtATime() const
    {
        const QStringList lines = lsofRuns();
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (lines.at(i) != (i % 2 ? QLatin1String("end") : QLatin1String("start")))
                return -1;
        return int(lines.size() / 2);
    }

private slots:
    void initTestCase()
    {
        failOnQtWarnings();
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        // lsof as on a busy desktop: found first on PATH, it waits 1.5 s, then asks the real one
        const QString lsof = QStandardPaths::findExecutable(QStringLiteral("lsof"));
        if (lsof.isEmpty())
            QFAIL("lsof is not installed (scripts/setup.sh installs it)");
        QVERIFY(m_bin.isValid());
        QFile slow(m_bin.filePath(QStringLiteral("lsof")));
        QVERIFY(slow.open(QIODevice::WriteOnly));
        slow.write(QStringLiteral("#!/bin/sh\necho start >> '%1'\nsleep 1.5\n'%2' \"$@\"\nstatus=$?\n"
                                  "echo end >> '%1'\nexit $status\n")
                       .arg(lsofLog(), lsof)
                       .toUtf8());
        slow.close();
        QVERIFY(slow.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("PATH", (m_bin.path() + QLatin1Char(':') + qEnvironmentVariable("PATH")).toUtf8());
        QCOMPARE(QStandardPaths::findExecutable(QStringLiteral("lsof")), slow.fileName());
    }

    // The model asks for the commands in one answer: the round ends when the last one does, the
    // main thread turning all along, and lsof runs one at a time. (Past ten results in a row the
    // engine asks the model no more: the round of 50 ends with its results.)
    void roundOfLongCommands_data()
    {
        QTest::addColumn<int>("commands");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<bool>("modelAskedAgain");
        QTest::newRow("8 commands of 25 s") << 8 << 25 << true;
        QTest::newRow("50 commands of 1 s") << 50 << 1 << false;
    }
    void roundOfLongCommands()
    {
        QFETCH(int, commands);
        QFETCH(int, seconds);
        QFETCH(bool, modelAskedAgain);
        QFile::remove(lsofLog());
        CommandRound round(QStringList(commands, QStringLiteral("sleep %1").arg(seconds)));
        QVERIFY(round.ready);
        MainThreadProbe probe;
        MainThreadWaits waits;
        QElapsedTimer clock;
        clock.start();
        probe.start();
        waits.start();
        round.send();
        const bool ended = QTest::qWaitFor([&] { return modelAskedAgain ? round.answered() : round.ended(); },
                                           (seconds + 90) * 1000);
        waits.stop();
        probe.stop();
        const qint64 took = clock.elapsed();
        qInfo() << "round" << took << "ms, longest stall" << probe.longestStallMs() << "ms, of the main thread's own time"
                << probe.longestOwnMs() << "ms, longest wait on other threads" << waits.longestMs() << "ms, lsof runs"
                << lsofRuns().size() / 2;
        QVERIFY(ended);
        // a loaded machine slows the start of 50 commands; a round behind a held pool never ended
        QVERIFY2(took < (seconds + 60) * 1000, qPrintable(QStringLiteral("the round took %1 ms").arg(took)));
        QVERIFY2(waits.longestMs() < kLongestWaitMs, qPrintable(QString::number(waits.longestMs())));
        QVERIFY2(probe.longestOwnMs() < kLongestOwnMs, qPrintable(QString::number(probe.longestOwnMs())));
        // every command ran to its end, and its result went to the model
        QVERIFY(round.ended());
        QCOMPARE(round.server.requests().size(), modelAskedAgain ? 2 : 1);
        if (modelAskedAgain) {
            const QJsonArray sent = round.server.requests().at(1).json().value(QStringLiteral("messages")).toArray();
            int answers = 0;
            for (const QJsonValue& m : sent)
                answers += m.toObject().value(QStringLiteral("role")).toString() == QLatin1String("tool") ? 1 : 0;
            QCOMPARE(answers, commands);
        }
        // the bar's refreshes ran, each after the last had ended
        QVERIFY(QTest::qWaitFor([&] { return lsofRuns().size() % 2 == 0; }, 5000));
        const int runs = lsofRunsOneAtATime();
        QVERIFY2(runs >= 1, qPrintable(lsofRuns().join(QLatin1Char(' '))));
    }

    // The quit (a signal, as the session's end sends) while 50 commands run and their ports are
    // refreshed: the event loop ends at once, and what the application's end waits for (the
    // background pools, Qt's own too) is done within moments once the commands are ended.
    void quitWhileManyCommandsRun()
    {
        QFile::remove(lsofLog());
        CommandRound round(QStringList(50, QStringLiteral("sleep 120")));
        QVERIFY(round.ready);
        MainThreadProbe probe;
        MainThreadWaits waits;
        probe.start();
        waits.start();
        round.send();
        QVERIFY(QTest::qWaitFor([&] { return CommandExecutor::shared().runningCommands().size() == 50; }, 30000));
        QTest::qWait(6000);
        waits.stop();
        probe.stop();
        qInfo() << "longest stall" << probe.longestStallMs() << "ms, of the main thread's own time" << probe.longestOwnMs()
                << "ms, longest wait on other threads" << waits.longestMs() << "ms";
        QVERIFY2(waits.longestMs() < kLongestWaitMs, qPrintable(QString::number(waits.longestMs())));
        QVERIFY2(probe.longestOwnMs() < kLongestOwnMs, qPrintable(QString::number(probe.longestOwnMs())));

        quitOnTerminationSignals();
        QElapsedTimer clock;
        clock.start();
        QTimer::singleShot(0, [] { ::kill(::getpid(), SIGTERM); });
        // a stuck loop still ends, and fails the time below
        QTimer failsafe;
        failsafe.setSingleShot(true);
        connect(&failsafe, &QTimer::timeout, qApp, &QCoreApplication::quit);
        failsafe.start(60000);
        QCoreApplication::exec();
        const qint64 loopEnded = clock.elapsed();
        std::signal(SIGTERM, SIG_DFL);
        QVERIFY2(loopEnded < 3000, qPrintable(QStringLiteral("the loop ended %1 ms after the signal").arg(loopEnded)));

        // the application's part of the quit: the commands end, then its end waits for the pools
        ToolServices::uninstall();
        QVERIFY(CommandExecutor::shared().runningCommands().isEmpty());
        QElapsedTimer drained;
        drained.start();
        for (BackgroundPool pool : {BackgroundPool::compute, BackgroundPool::files, BackgroundPool::programs})
            QVERIFY(backgroundPool(pool).waitForDone(5000));
        QVERIFY2(QThreadPool::globalInstance()->waitForDone(5000), "Qt's pool still holds work");
        QVERIFY2(drained.elapsed() < 5000, qPrintable(QString::number(drained.elapsed())));
        QVERIFY(QTest::qWaitFor([&] { return lsofRuns().size() % 2 == 0; }, 5000));
        QVERIFY2(lsofRunsOneAtATime() >= 1, qPrintable(lsofRuns().join(QLatin1Char(' '))));
    }
};

TEGU_TEST_GUI_MAIN(TestRunningCommandsWindow)
#include "test_running_commands_window.moc"
