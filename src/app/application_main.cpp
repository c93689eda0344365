#include "app/application_main.h"

#include "app/holder_wait.h"
#include "app/saved_beside.h"
#include "app/save_status.h"
#include "app/start_failure.h"
#include "app/tegu_app.h"
#include "app/window_controller.h"
#include "gateway/gateway_service.h"
#include "markdown/markdown_json_parser.h"
#include "model_client/ai_service.h"
#include "protocols/acp_service.h"
#include "protocols/mcp_service_manager.h"
#include "protocols/sse_manager.h"
#include "platform/huge_pages.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/quit_signals.h"
#include "platform/single_instance.h"
#include "platform/store_access.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/cache_manager.h"
#include "state/save_policy.h"
#include "state/service_registry.h"
#include "state/state_persistence.h"
#include "tools/tool_services.h"
#include "views/message/html_preview_windows.h"
#include "views/statistics/track_service.h"
#include "web/web_egress_proxy.h"
#include "web/web_services.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <QWindow>
#include <memory>
#include <thread>

namespace tegu {

namespace {
constexpr qsizetype kStartUpHeapBytes = qsizetype(32) << 20;
// How long the quit waits for the last changes, behind its hidden windows, before it asks.
constexpr std::chrono::milliseconds kQuitSaveWait{1500};
const QString kTag = QStringLiteral("[App] ");
// The process-wide store's file in the data folder (see UserDefaults::standard()).
const QString kStoreFileName = QStringLiteral("defaults.sqlite3");
} // namespace

int runApplication(int& argc, char** argv, const std::function<void(TeguApp&)>& shown)
{
    // One process holds the store, from before its first read to after its last write: a start
    // while another runs brings that one's window forward and ends; one while another is
    // starting, quitting or hung waits for it, and says so.
    const QString dataFolder = paths::dataRoot();
    // A store this user cannot write is never used as if saves landed, nor shown as an empty
    // application over the data it holds.
    if (const auto problem = storeAccessProblem(QDir(dataFolder).filePath(kStoreFileName)))
        return showStartFailure(argc, argv, QStringLiteral("TEGU 无法写入 %1：%2").arg(problem->path, problem->cause),
                                problem->mend);
    QString refusal;
    SingleInstance::Start start;
    {
        HolderWait wait(argc, argv, dataFolder);
        start = SingleInstance::claim(dataFolder, std::ref(wait), &refusal);
    }
    if (start == SingleInstance::Start::Forwarded) {
        logLine(kTag + QStringLiteral("TEGU 已在运行：已请它的窗口到前面"));
        return 0;
    }
    if (start == SingleInstance::Start::GaveUp)
        return 1;
    if (start == SingleInstance::Start::Unreachable)
        return showStartFailure(argc, argv, QStringLiteral("另一个 TEGU 正在使用这些数据，但无法请它的窗口到前面：%1。").arg(refusal),
                                QStringLiteral("请删除这个文件夹（需要时用 sudo rm -r），或让 XDG_RUNTIME_DIR 指向只属于你的文件夹；"
                                               "正在运行的 TEGU 几秒内会重新开始应答，然后再启动 TEGU 即可。"));
    if (start == SingleInstance::Start::Refused)
        return showStartFailure(argc, argv, refusal,
                                QStringLiteral("没有这个锁，TEGU 无法确认没有另一个 TEGU 正在写入这些数据。"
                                               "请确认数据文件夹属于你并且可写（例如 chown -R 你的用户名 %1），再启动 TEGU。")
                                    .arg(dataFolder));

    // Before the first thread: the store's read of a long history grows one heap in large
    // steps (see loadAll), which the C library's per-thread heaps would split.
    useOneHeap();
    // A store that a window of TEGU saved beside this folder's (the folder was taken from it while
    // it ran) is named, and taken if the user wants, before the store is read.
    const QString storePath = SingleInstance::storePath(dataFolder);
    std::unique_ptr<QApplication> application;
    const auto makeApplication = [&] {
        // The renderer and the web engine's GL set-up; the widget classes need a QApplication.
        HTMLPreviewWindows::prepareApplication();
        application = std::make_unique<QApplication>(argc, argv);
    };
    if (const auto beside = findSavedBeside(storePath)) {
        makeApplication();
        if (!offerSavedBeside(storePath, *beside))
            return 1;
        // The file taken is locked like the store it replaced.
        QString unlocked;
        if (!SingleInstance::claimAgain(dataFolder, &unlocked))
            logLine(kTag + QStringLiteral("⚠️ ") + unlocked);
    }
    // The start-up's own allocations (about 10 MB on the main heap with an empty store, more
    // with a long history's state) fault once per huge page, not per 4 KB; the reserve ends
    // with the first frame.
    auto startUpHeap = std::make_unique<HugePageHeapReserve>(kStartUpHeapBytes);
    // The store is read while the application object and the display connection are set up:
    // neither waits for the other, and with a long history the read is the longer of the two.
    // Each kind of stored record loads only up to what one can hold; a larger one is set aside.
    UserDefaults::setStandardElementLimits(StatePersistence::elementLimits());
    std::jthread openStore([] { UserDefaults::standard(); });

    if (!application)
        makeApplication();
    QApplication& app = *application;
    // Before any page: the engine's connections all go through the app's own judge.
    web_egress::routeEngineThroughProxy();
    QGuiApplication::setApplicationName(QStringLiteral("TEGU"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("TEGU"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tegu"));
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/Tegu/App/tegu.svg")));
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    quitOnTerminationSignals();
    // Later starts are answered until the quit begins; from then on they wait for this process
    // to end. Connected first, so that it runs before the quit's other steps.
    SingleInstance instance(dataFolder);
    instance.listen();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &instance, &SingleInstance::stopListening);

    // Services the state layer calls, wired before the state loads.
    static MarkdownJSONParser markdownParser;
    ServiceRegistry::markdown = &markdownParser;

    // The window's types compile while the store is read: only making it needs the state.
    TeguApp::PreparedWindow window = TeguApp::prepareWindow();

    // The one state of the run, loaded before any service or view.
    openStore.join();
    // Nor one that could not be opened at all: the disk filled meanwhile, or what the database said.
    if (!UserDefaults::standard().isPersistent()) {
        if (const auto full = storeRoomProblem(dataFolder))
            return showStartFailure(argc, argv, QStringLiteral("TEGU 无法写入 %1：%2").arg(full->path, full->cause),
                                    full->mend);
        return showStartFailure(argc, argv,
                                QStringLiteral("TEGU 无法打开数据文件 %1：%2")
                                    .arg(UserDefaults::standard().filePath(), UserDefaults::standard().openError()),
                                QStringLiteral("TEGU 没有打开这些数据，以免在这里做的一切在退出时丢失。请修复后再启动 TEGU。"));
    }
    // A store made by this start is locked now that it is there.
    QString unlocked;
    if (!SingleInstance::claimAgain(dataFolder, &unlocked))
        logLine(kTag + QStringLiteral("⚠️ ") + unlocked);
    // The folder deleted while running: the store made again there takes the lock again first,
    // so that later starts still find this process; never beside one that started meanwhile.
    UserDefaults::standard().setLostFileGuard(
        [dataFolder](QString* why) { return SingleInstance::claimAgain(dataFolder, why); });
    AppState& state = AppState::shared();
    // Wired before the state's one-second-later reconnection of MCP services runs.
    auto* mcpManager = new MCPServiceManager(state, &app);
    ServiceRegistry::mcp = mcpManager;
    ServiceRegistry::acp = &ACPService::shared();
    ServiceRegistry::gateway = &GatewayService::shared();
    WebServices::install(CacheManager::shared());
    ToolServices::install(state);
    HTMLPreviewWindows::install();

    TeguApp shell(state);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &shell, [&shell] {
        // Before the commands are killed: their rounds end as interrupted, not answered.
        shell.interruptConversations();
        ToolServices::uninstall();
        GatewayService::shared().stopAll();
        ACPService::shared().stopAll();
        SSEManager::shared().disconnectAll();
        // After the peers that feed it: its thread ends before the exit handlers run.
        mcp::stopReaders();
        WebServices::uninstall();
    });
    auto* tracker = new TrackService(state, UserDefaults::standard(), TrackService::buildBaseURL(), systemClock(),
                                     QTimeZone::systemTimeZone(), &app);
    shell.startUpServices().trackUV = [tracker] { tracker->trackUV(); };
    if (!shell.createWindow(std::move(window)))
        return 1;
    // The data folder or the store deleted while running is found within a few seconds, not only
    // by the next save: the store is made again with every value, or says that another process
    // took the folder meanwhile.
    QObject::connect(&instance, &SingleInstance::checked, &shell, [] { UserDefaults::standard().lookForLostFile(); });
    QObject::connect(&instance, &SingleInstance::activationRequested, &shell, [&shell] {
        if (shell.windowController().showMainWindowToUser())
            logLine(kTag + QStringLiteral("又一次启动：主窗口已到前面"));
    });
    QObject::connect(
        shell.mainWindow(), &QQuickWindow::frameSwapped, &shell, [&startUpHeap] { startUpHeap.reset(); },
        Qt::SingleShotConnection);
    shell.show();
    if (shown)
        QTimer::singleShot(0, &shell, [&shell, &shown] { shown(shell); });
    app.exec();
    // The windows go at once: what follows is written behind them.
    const auto hideWindows = [] {
        for (QWindow* window : QGuiApplication::topLevelWindows())
            window->hide();
        QGuiApplication::sync();
    };
    hideWindows();
    // Edits that had not settled yet (a slider let go just before quitting) are written now.
    state.savePolicy().flush();
    // Changes that cannot land (a full disk, a file another program holds) do not end in
    // silence: the window comes back and asks whether to wait for them or quit without them.
    SaveStatus& saves = shell.saveStatus();
    if (!saves.quitWhenSaved(kQuitSaveWait)) {
        QObject::connect(&saves, &SaveStatus::quitReady, &app, &QCoreApplication::quit, Qt::QueuedConnection);
        // Closing the window or another quit asks again.
        while (!saves.quitMayGoOn()) {
            shell.windowController().showMainWindowToUser();
            app.exec();
        }
        hideWindows();
    }
    // This window's data went beside another process's store: where, before the window goes.
    if (const QString kept = UserDefaults::standard().keptForAnother(); !kept.isEmpty())
        sayWhereSavedBeside(kept, UserDefaults::standard().filePath());
    // A rewrite that gives space back is not waited for: the next start does it.
    UserDefaults::standard().flush(UserDefaults::Reclaim::atNextStart);
    // The model client's stream parsers end with the last events that fed them (the sync above
    // runs some): their threads are gone before the exit handlers destroy what their tasks use.
    AIService::shared().streamWorkers().waitForDone();
    return 0;
}

} // namespace tegu
