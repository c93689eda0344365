// A session whose round holds a model's tool call with 50 MB of arguments, first of 21 (the
// others 100 messages each), in a store as that round leaves it: the call, its record, the
// tool's answer and the model's reply each saved in one run, then the quit.
//
// BM_LongArgumentsSaveAfterAppend: the next run, after its first save, appends a message to
// that session and saves. The time column is the save on the calling (main) thread, its
// longest stall for the save; "main_cpu_ms" that thread's CPU time (which a busy machine does
// not inflate); "longest_ms" / "longest_cpu_ms" the same of the longest save (the first: the
// session's long text, loaded as stored, is encoded then). "writer_ms" is the flush after it
// (what the quit waits for), "MB_per_save" the value bytes the store wrote and
// "disk_MB_per_save" what the process handed to write calls from the save to the flush's end
// (the log and the checkpoint included).
// BM_LongArgumentsStartUp: a new process that opens a copy of that store and builds the state
// as start-up does, timed from its launch until the state is ready. The child's own figures:
// "read_MB" the bytes it read by then (rchar: loaded libraries' mapped pages not counted),
// "store_ms" opening the store and "state_ms" building the state; "read_after_MB" what it read
// by the time its reading stopped (the store's own work after the start included, out of the
// timing); "stored_MB" the size of the store's files (the database and its log) it starts on.

#include "common/bench_main.h"
#include "common/history_fixture.h"
#include "common/isolated_home.h"
#include "common/records.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/state_persistence.h"
#include "state/tools_config.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>
#include <cstdio>
#include <ctime>
#include <functional>

using namespace tegu;

namespace {

using bench::makeMessage;
using bench::makeSession;
using bench::processWrittenBytes;
using test::processReadBytes;
using test::at;

constexpr qsizetype kQueryChars = 50'000'000;
constexpr int kOrdinarySessions = 20;
const QString kStoreName = QStringLiteral("defaults.sqlite3");
const QString kFunction = QStringLiteral("web_search");
const QString kCallId = QStringLiteral("call_long_arguments");
const QString kToolError = QStringLiteral("没有找到结果");

double threadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// The arguments as the model sends them: a JSON object of one long query.
const QString& longArguments()
{
    static const QString arguments = QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("query"), QString(kQueryChars, QLatin1Char('q'))}})
            .toJson(QJsonDocument::Compact));
    return arguments;
}

qsizetype storedArgumentChars(const ChatSession& session)
{
    for (const Message& m : session.messages)
        if (m.originToolCalls && !m.originToolCalls->isEmpty())
            return m.originToolCalls->first().arguments.size();
    return -1;
}

qsizetype storedArgumentChars(const AppState& state)
{
    return state.chatSessionCount() > 0 ? storedArgumentChars(state.chatSessionAt(0)) : -1;
}

// The store of `path` as the conversation engine leaves it after the round, saving at each of
// its steps as the engine does: the assistant's message holds the call as the model asked for
// it (originToolCalls, the whole arguments) and the call's card (its query bounded, no
// arguments as they are too long to record); the tool's answer follows, then the reply.
void storeRound(const QString& path)
{
    UserDefaults store(path, StatePersistence::elementLimits());
    AppState state(store);
    const QString& arguments = longArguments();
    const qint64 start = test::kCreatedAtMs + 1000 * 100000;

    ChatSession chat = test::session(QStringLiteral("长参数"));
    chat.selectedToolIds = {QStringLiteral("web-search")};
    chat.authorizedToolTypes = {QStringLiteral("web-search")};
    chat.messages.append(test::message(Message::MessageRole::user, QStringLiteral("search for it"), start));
    const QString callingTools = QStringLiteral("正在调用工具...");
    Message call(QUuid::createUuid(), Message::MessageRole::assistant, callingTools, std::nullopt, at(start + 1000),
                 true);
    call.modelId = QUuid::createUuid();
    call.originToolCalls = QList<Message::OriginToolCall>{{kCallId, kFunction, arguments}};
    Message::ToolCallInfo card;
    card.id = QUuid::createUuid();
    card.toolName = toolDisplayName(kFunction);
    card.query = toolArgumentSummary(arguments, kFunction);
    card.isLoading = true;
    card.infos = QMap<QString, QString>{{QStringLiteral("messageid"), kCallId}};
    call.toolCalls = QList<Message::ToolCallInfo>{card};
    chat.messages.append(call);

    QList<ChatSession> sessions{chat};
    for (int i = 0; i < kOrdinarySessions; ++i)
        sessions.append(makeSession(i));
    state.setChatSessions(std::move(sessions));
    state.setCurrentSessionId(chat.id);
    state.saveData();
    store.flush();

    // The steps come apart (the tool runs, the model answers): each save is written before the
    // next, not joined with it.
    auto step = [&](const std::function<void(ChatSession&)>& fn) {
        state.modifySessionAt(0, AppState::SessionChange::tail, fn);
        state.saveData();
        store.flush();
    };
    step([](ChatSession& cs) { // the tool failed: its card says so
        Message::ToolCallInfo& record = cs.messages.last().toolCalls->first();
        record.isLoading = false;
        record.error = kToolError;
        record.duration = 0.01;
    });
    step([&](ChatSession& cs) { // its answer, and the follow-up request's reply on its way
        cs.messages.last().content.clear();
        cs.messages.last().isLoading = false;
        Message answer = test::message(Message::MessageRole::tool, kToolError, start + 2000);
        answer.tool_call_id = kCallId;
        cs.messages.append(answer);
        cs.messages.append(Message(QUuid::createUuid(), Message::MessageRole::assistant, QString(), std::nullopt,
                                   at(start + 3000), true));
    });
    step([](ChatSession& cs) { // the reply
        cs.messages.last().content = QStringLiteral("完成");
        cs.messages.last().isLoading = false;
    });
} // the quit: the state, then the store, which writes what is left

void BM_LongArgumentsSaveAfterAppend(benchmark::State& bs)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(kStoreName);
    storeRound(path);
    UserDefaults store(path, StatePersistence::elementLimits());
    AppState state(store);
    if (storedArgumentChars(state) != longArguments().size()) {
        bs.SkipWithError("the session with the long arguments was not loaded");
        return;
    }
    state.saveData(); // the first save after a launch encodes the session again
    store.flush();

    double cpuNs = 0, writerNs = 0, bytes = 0, diskBytes = 0, longestNs = 0, longestCpuNs = 0;
    for (auto _ : bs) {
        state.modifySessionAt(0, AppState::SessionChange::tail, [](ChatSession& cs) {
            cs.messages.append(makeMessage(0, int(cs.messages.size())));
        });
        const qint64 bytesBefore = store.stats().bytesWritten;
        const qint64 diskBefore = processWrittenBytes();
        QElapsedTimer t;
        const double cpuBefore = threadCpuNs();
        t.start();
        state.saveData();
        const double wallNs = double(t.nsecsElapsed());
        const double saveCpuNs = threadCpuNs() - cpuBefore;
        bs.SetIterationTime(wallNs / 1e9);
        cpuNs += saveCpuNs;
        if (wallNs > longestNs) {
            longestNs = wallNs;
            longestCpuNs = saveCpuNs;
        }
        t.restart();
        store.flush();
        writerNs += double(t.nsecsElapsed());
        diskBytes += double(processWrittenBytes() - diskBefore);
        bytes += double(store.stats().bytesWritten - bytesBefore);
    }
    const double n = double(bs.iterations());
    bs.counters["main_cpu_ms"] = cpuNs / 1e6 / n;
    bs.counters["longest_ms"] = longestNs / 1e6;
    bs.counters["longest_cpu_ms"] = longestCpuNs / 1e6;
    bs.counters["writer_ms"] = writerNs / 1e6 / n;
    bs.counters["MB_per_save"] = bytes / 1e6 / n;
    bs.counters["disk_MB_per_save"] = diskBytes / 1e6 / n;
}
BENCHMARK(BM_LongArgumentsSaveAfterAppend)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

constexpr const char* kChildOption = "--long-arguments-child=";
constexpr const char* kReady = "start-up-ready"; // after the state's own diagnostic lines
constexpr const char* kLoaded = "start-up-loaded";

// The child of BM_LongArgumentsStartUp: start-up on the store at `path`, then one line with
// the milliseconds spent opening the store and building the state and the bytes read by then,
// and, after it (out of the timing), one with the sessions loaded, the length of the long
// arguments loaded (-1 when missing) and the bytes read once reading stopped for a second.
int startUpChild(int argc, char** argv, const QString& path)
{
    QCoreApplication app(argc, argv);
    QElapsedTimer t;
    t.start();
    UserDefaults store(path, StatePersistence::elementLimits());
    const qint64 storeNs = t.nsecsElapsed();
    t.restart();
    AppState state(store, AppState::Initialisation::complete);
    const qint64 stateNs = t.nsecsElapsed();
    const qint64 read = processReadBytes();
    std::printf("\n%s %.3f %.3f %lld\n", kReady, double(storeNs) / 1e6, double(stateNs) / 1e6,
                static_cast<long long>(read));
    std::fflush(stdout);
    const qsizetype arguments = storedArgumentChars(state);
    qint64 readAfter = processReadBytes();
    for (int seconds = 0; seconds < 60; ++seconds) {
        QThread::sleep(1);
        const qint64 now = processReadBytes();
        if (now == readAfter)
            break;
        readAfter = now;
    }
    std::printf("%s %lld %lld %lld\n", kLoaded, static_cast<long long>(state.chatSessionCount()),
                static_cast<long long>(arguments), static_cast<long long>(readAfter));
    std::fflush(stdout);
    return 0;
}

// Copies the store's files (the database and its log) from one folder to another.
bool copyStore(const QString& from, const QString& to)
{
    const QStringList names = QDir(from).entryList({kStoreName + QLatin1Char('*')}, QDir::Files);
    for (const QString& name : names)
        if (!QFile::copy(from + QLatin1Char('/') + name, to + QLatin1Char('/') + name))
            return false;
    return !names.isEmpty();
}

void BM_LongArgumentsStartUp(benchmark::State& bs)
{
    QTemporaryDir dir;
    const QString round = dir.filePath(QStringLiteral("round"));
    QDir().mkpath(round);
    storeRound(round + QLatin1Char('/') + kStoreName);
    qint64 storedBytes = 0;
    for (const QFileInfo& file : QDir(round).entryInfoList({kStoreName + QLatin1Char('*')}, QDir::Files))
        storedBytes += file.size();
    double storeMs = 0, stateMs = 0, readBytes = 0, readAfterBytes = 0;
    int run = 0;
    for (auto _ : bs) {
        // Each start on the store as the round left it, in a home of its own: a start may
        // tidy the file, which the next must not find done.
        const QString home = dir.filePath(QStringLiteral("home%1").arg(run++));
        const QString data = home + QStringLiteral("/data");
        if (!QDir().mkpath(data) || !copyStore(round, data)) {
            bs.SkipWithError("the store could not be copied");
            break;
        }
        QProcess child;
        child.setProcessEnvironment(test::isolatedEnvironment(home));
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QElapsedTimer t;
        t.start();
        child.start(QCoreApplication::applicationFilePath(),
                    {QString::fromLatin1(kChildOption) + data + QLatin1Char('/') + kStoreName});
        QByteArray out;
        const QByteArray marker = QByteArray("\n") + kReady + ' ';
        while (!(out.contains(marker) && out.indexOf('\n', out.indexOf(marker) + 1) >= 0)
               && child.waitForReadyRead(120000))
            out += child.readAllStandardOutput();
        bs.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
        child.waitForFinished(120000);
        out += child.readAllStandardOutput();
        auto line = [&out](const QByteArray& start) {
            const qsizetype at = out.indexOf(start);
            return at < 0 ? QList<QByteArray>() : out.mid(at + start.size()).split('\n').value(0).split(' ');
        };
        const QList<QByteArray> fields = line(marker);
        const QList<QByteArray> loaded = line(QByteArray("\n") + kLoaded + ' ');
        if (fields.size() != 3 || loaded.size() != 3 || loaded[0].toLongLong() != kOrdinarySessions + 1
            || loaded[1].toLongLong() != longArguments().size()) {
            bs.SkipWithError("the child did not load the session with the long arguments");
            break;
        }
        storeMs += fields[0].toDouble();
        stateMs += fields[1].toDouble();
        readBytes += fields[2].toDouble();
        readAfterBytes += loaded[2].toDouble();
        QDir(home).removeRecursively();
    }
    const double n = double(bs.iterations());
    bs.counters["store_ms"] = storeMs / n;
    bs.counters["state_ms"] = stateMs / n;
    bs.counters["read_MB"] = readBytes / 1e6 / n;
    bs.counters["read_after_MB"] = readAfterBytes / 1e6 / n;
    bs.counters["stored_MB"] = double(storedBytes) / 1e6;
}
BENCHMARK(BM_LongArgumentsStartUp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) { return bench::runOrChild(argc, argv, kChildOption, startUpChild); }
