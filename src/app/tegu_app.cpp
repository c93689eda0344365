#include "app/tegu_app.h"

#include "actions/action_execution_service.h"
#include "actions/action_scheduler_service.h"
#include "app/content_view_model.h"
#include "app/menu_commands.h"
#include "app/save_status.h"
#include "app/speech_wiring.h"
#include "app/window_controller.h"
#include "catalogues/agent_service.h"
#include "platform/log.h"
#include "platform/session_events.h"
#include "conversation/conversation_engine.h"
#include "group_chat/group_chat_service.h"
#include "state/service_registry.h"
#include "platform/symbol_image_provider.h"
#include "state/app_state.h"
#include "state/cache_manager.h"
#include "updater/update_checker.h"
#include "views/common/focus_hand_over.h"
#include "views/common/focus_in_view.h"
#include "views/common/popup_palettes.h"
#include "views/common/popup_wheel.h"
#include "views/common/message_list_model.h"
#include "views/message/message_row_model.h"
#include "views/message/speech_service.h"
#include "views/catalogues/agent_selector_presenter.h"
#include "views/chat/chat_screen.h"
#include "markdown/markdown_renderer.h"
#include "views/settings/audio_settings_page.h"
#include "views/settings/settings_view_model.h"
#include "views/actions/actions_view_model.h"
#include "views/statistics/statistics_page_model.h"

#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlError>
#include <QQmlIncubator>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[App] ");
const QUrl kMainWindowUrl(QStringLiteral("qrc:/Tegu/App/Main.qml"));

// The chat engine's view of group chat: it only needs how many members were asked.
class GroupChatPort final : public GroupChat {
public:
    explicit GroupChatPort(std::shared_ptr<GroupChatService> service) : m_service(std::move(service)) {}
    void checkGroupChatReplies(double temperature, const QUuid& sessionId, const QList<ChatMember>& members,
                               std::function<void(int)> done) override
    {
        m_service->checkGroupChatReplies(temperature, sessionId, members, [done](QList<ChatMember> replied) {
            if (done)
                done(int(replied.size()));
        });
    }

private:
    std::shared_ptr<GroupChatService> m_service;
};
} // namespace

TeguApp::TeguApp(AppState& state, QObject* parent)
    : QObject(parent), m_state(state), m_contentViewModel(new ContentViewModel(this)),
      m_windowController(new WindowController(this)),
      m_menuCommands(new MenuCommands(state, *m_windowController, this)),
      // a chosen agent starts a new chat with its title and prompt
      m_agentSelector(new AgentSelectorPresenter([]() -> AgentService& { return AgentService::shared(); },
                                                 CacheManager::shared(),
                                                 [&state](const Agent& agent) { state.createNewSessionWithPrompt(agent); },
                                                 this)),
      m_saveStatus(new SaveStatus(state.store(), systemClock(), SaveStatus::namerFor(state), this)),
      m_install(runningInstall()), m_speech(std::make_unique<AppSpeech>(state))
{
    m_saveStatus->noteSessionsSetAside(state.sessionsSetAsideAtLoad(), false);
    m_saveStatus->noteElementsSetAside(state.elementsSetAsideAtLoad());
    connect(&state, &AppState::sessionsSetAside, m_saveStatus,
            [this](const QList<AppState::SessionSetAside>& sessions) { m_saveStatus->noteSessionsSetAside(sessions, true); });
    MarkdownRenderer::setQuitting(false); // the windows of an application made after a quit parse again
    SpeechRegistry::setService(m_speech.get());
    AudioSettingsPage::setSpeechService([this] { return &m_speech->service(); });
    m_services.autoCheckForUpdates = [](AppState& s) { UpdateChecker::shared().autoCheckForUpdates(s); };
    m_contentViewModel->bindToAppState(state);
    SettingsViewModel::setAppState(&state);
    StatisticsPageModel::setAppState(&state);
    ActionsViewModel::setAppState(&state);
    MessageListModel::setAppState(&state);
    MessageRowModel::setAppState(&state);
    ChatScreen::setAppState(&state);
    ChatScreen::setEngineFactory([this] { return &chatEngine(); });
    ChatScreen::setAgentSelectorOpener([this] { m_agentSelector->open(); });
    // Runs of an earlier process that never finished stay failed, not running for ever.
    ActionExecutionService::failInterruptedRuns(state, QDateTime::currentDateTimeUtc());
    // So do answers and tool calls it left loading: no spinner under a finished conversation.
    ConversationEngine::markInterruptedMessages(state);
    // The delegation tool and the actions screen run actions through the one executor.
    ActionServices::executor = &ActionExecutionService::shared();
    // Group members answer through that executor; clearing or deleting a session drops its flags.
    m_groupChat = std::make_shared<GroupChatService>(state);
    ServiceRegistry::groupChat = m_groupChat.get();
    m_services.startActionScheduler = [](AppState& s) {
        ActionSchedulerService& scheduler = ActionSchedulerService::shared();
        // logind's sleep and lock signals pause the schedule; followed from the first start on
        static SessionEvents* const events = [&scheduler] {
            auto* e = new SessionEvents(&scheduler);
            scheduler.attachSessionEvents(e);
            return e;
        }();
        Q_UNUSED(events);
        scheduler.start(s);
    };
}

TeguApp::~TeguApp()
{
    // Rows a list makes between frames (its cache rows) are finished, not dropped half made
    // with the engine; bounded, since nothing waits for them.
    if (QQmlIncubationController* incubation = m_engine ? m_engine->incubationController() : nullptr)
        incubation->incubateFor(500);
    // The window goes before the objects its bindings read, the engine before its state.
    m_engine.reset();
    m_chatEngine.reset();
    ChatScreen::setEngineFactory({});
    ChatScreen::setAgentSelectorOpener({});
    SpeechRegistry::setService(nullptr);
    AudioSettingsPage::setSpeechService({});
    if (ActionSchedulerService::shared().state() == &m_state)
        ActionSchedulerService::shared().stop();
    if (ActionServices::executor == &ActionExecutionService::shared())
        ActionServices::executor = nullptr;
    if (ServiceRegistry::groupChat == m_groupChat.get())
        ServiceRegistry::groupChat = nullptr;
}

void TeguApp::interruptConversations()
{
    MarkdownRenderer::setQuitting(true);
    if (m_chatEngine)
        m_chatEngine->interruptAll();
    if (m_groupChat)
        m_groupChat->interruptAll(ConversationEngine::kInterruptedNotice);
}

ConversationEngine& TeguApp::chatEngine()
{
    if (!m_chatEngine) {
        ConversationServices services;
        services.tools = builtInToolDispatcher(m_state);
        services.notifications = systemNotificationPermission();
        services.groupChat = std::make_shared<GroupChatPort>(m_groupChat);
        services.fillMissing();
        m_chatViewState = std::make_unique<ChatViewState>();
        m_chatEngine = std::make_unique<ConversationEngine>(m_state, *m_chatViewState, std::move(services));
    }
    return *m_chatEngine;
}

TeguApp::PreparedWindow::PreparedWindow() = default;
TeguApp::PreparedWindow::PreparedWindow(PreparedWindow&&) noexcept = default;
TeguApp::PreparedWindow& TeguApp::PreparedWindow::operator=(PreparedWindow&&) noexcept = default;
TeguApp::PreparedWindow::~PreparedWindow()
{
    component.reset(); // before its engine
}

TeguApp::PreparedWindow TeguApp::prepareWindow()
{
    PreparedWindow prepared;
    prepared.engine = std::make_unique<QQmlApplicationEngine>();
    prepared.engine->addImportPath(QStringLiteral("qrc:/"));
    prepared.engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    prepared.engine->addImageProvider(QStringLiteral("symbols"), new SymbolImageProvider);
    // Compiles the window and every type it names; its errors are reported by the load.
    prepared.component = std::make_unique<QQmlComponent>(prepared.engine.get(), kMainWindowUrl);
    return prepared;
}

bool TeguApp::createWindow(PreparedWindow prepared)
{
    if (m_window)
        return true;
    if (!prepared.engine)
        prepared = prepareWindow();
    m_engine = std::move(prepared.engine);
    m_engine->setInitialProperties({
        {QStringLiteral("viewModel"), QVariant::fromValue(m_contentViewModel)},
        {QStringLiteral("windowController"), QVariant::fromValue(m_windowController)},
        {QStringLiteral("menuCommands"), QVariant::fromValue(m_menuCommands)},
        {QStringLiteral("updateChecker"), QVariant::fromValue(static_cast<QObject*>(&UpdateChecker::shared()))},
        {QStringLiteral("agentSelector"), QVariant::fromValue(m_agentSelector)},
        {QStringLiteral("saveStatus"), QVariant::fromValue(m_saveStatus)},
    });
    QObject::connect(m_engine.get(), &QQmlApplicationEngine::warnings, this, [](const QList<QQmlError>& warnings) {
        for (const QQmlError& w : warnings)
            logLine(kTag + QStringLiteral("QML: ") + w.toString());
    });
    m_engine->load(kMainWindowUrl);
    prepared.component.reset();
    const QList<QObject*> roots = m_engine->rootObjects();
    m_window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
    if (!m_window) {
        logLine(kTag + QStringLiteral("❌ 主窗口创建失败"));
        return false;
    }
    passFocusFromHiddenControls(m_window);
    keepFocusInViewInSheets(m_window);
    followPaletteInPopups(m_window);
    passWheelToPopupLists(m_window);
    m_windowController->setMainWindow(m_window);
    m_windowController->restoreFrame(m_state.store());
    // kept while the window is still shown: a hidden window reports no useful frame
    connect(m_window, &QWindow::xChanged, this, &TeguApp::keepFrame);
    connect(m_window, &QWindow::yChanged, this, &TeguApp::keepFrame);
    connect(m_window, &QWindow::widthChanged, this, &TeguApp::keepFrame);
    connect(m_window, &QWindow::heightChanged, this, &TeguApp::keepFrame);
    connect(m_window, &QWindow::visibleChanged, this, [this](bool visible) {
        if (visible)
            onWindowShown();
    });
    return true;
}

void TeguApp::keepFrame()
{
    if (m_window && m_window->isVisible())
        m_windowController->saveFrame(m_state.store());
}

void TeguApp::show()
{
    if (m_window)
        m_window->show();
}

void TeguApp::onWindowShown()
{
    // One window, one start-up: running it again would report gateways that already
    // run as failed and switch them off.
    if (m_startUp)
        return;
    m_startUp = new StartUpSequence(m_state, m_services, m_install, this);
    m_startUp->startUpOnAppear();
    emit startedUp();
}

} // namespace tegu
