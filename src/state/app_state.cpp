/*
 * Keeps the application's settings, lists and chat sessions, tells listeners about changes and
 * passes operations on to the domain managers. A setting follows one path: store the value, emit
 * its signal and, where the setting is marked for it, ask for a save, which goes through
 * SavePolicy to StatePersistence::save(). List setters and session functions emit too but do not
 * call saveData(), so that is left to their callers. The managers are built with a reference to
 * this object, so their work can come back through these functions. Construction loads the data
 * while saves are held off and allows them as its last step.
 */
#include "state/app_state.h"

#include "platform/appearance.h"
#include "platform/user_defaults.h"
#include "state/action_manager.h"
#include "state/gateway_manager.h"
#include "state/model_manager.h"
#include "state/save_policy.h"
#include "state/session_list.h"
#include "state/session_manager.h"
#include "state/skill_manager.h"
#include "state/state_persistence.h"
#include "state/state_startup.h"
#include "state/statistics_manager.h"
#include "state/tool_manager.h"

#include <algorithm>

namespace tegu {

// --- raw values -------------------------------------------------------------------------------

std::optional<AppState::Theme> AppState::themeFromRaw(const QString& raw) { return caseOfRaw<Theme>(raw); }
// The optional result leaves the fallback for unmatched text to the caller; no default is picked
// here.
std::optional<AppState::Language> AppState::languageFromRaw(const QString& raw) { return caseOfRaw<Language>(raw); }
std::optional<AppState::UIMode> AppState::uiModeFromRaw(const QString& raw) { return caseOfRaw<UIMode>(raw); }
std::optional<AppState::ContentRenderMode> AppState::contentRenderModeFromRaw(const QString& raw)
{
    return caseOfRaw<ContentRenderMode>(raw);
}
std::optional<AppState::GroupChatReplyMode> AppState::groupChatReplyModeFromRaw(const QString& raw)
{
    return caseOfRaw<GroupChatReplyMode>(raw);
}
std::optional<AppState::ArbitrationModelMode> AppState::arbitrationModelModeFromRaw(const QString& raw)
{
    return caseOfRaw<ArbitrationModelMode>(raw);
}
std::optional<AppState::TTSProvider> AppState::ttsProviderFromRaw(const QString& raw)
{
    return caseOfRaw<TTSProvider>(raw);
}
QList<AppState::UIMode> AppState::allUIModes() { return casesOf<UIMode>(); }
QList<AppState::ContentRenderMode> AppState::allContentRenderModes() { return casesOf<ContentRenderMode>(); }
QList<AppState::GroupChatReplyMode> AppState::allGroupChatReplyModes() { return casesOf<GroupChatReplyMode>(); }
QList<AppState::ArbitrationModelMode> AppState::allArbitrationModelModes() { return casesOf<ArbitrationModelMode>(); }
QList<AppState::TTSProvider> AppState::allTTSProviders() { return casesOf<TTSProvider>(); }

// --- life cycle -------------------------------------------------------------------------------

AppState::AppState(UserDefaults& store, QObject* parent) : AppState(store, Initialisation::complete, parent) {}

// The managers receive a reference to an object that is still being built. Their constructors may
// keep it, but must not reach for members initialised after them; that order is the one of the
// declarations in the class, not of this list. The save callback looks up m_persistence when it
// runs, not when it is created. Any value of initialisation other than complete still loads the
// data but skips the start-up steps.
AppState::AppState(UserDefaults& store, Initialisation initialisation, QObject* parent)
    : QObject(parent),
      m_store(store),
      m_modelManager(std::make_unique<ModelManager>(*this)),
      m_sessionManager(std::make_unique<SessionManager>(*this)),
      m_actionManager(std::make_unique<ActionManager>(*this)),
      m_statisticsManager(std::make_unique<StatisticsManager>(*this)),
      m_gatewayManager(std::make_unique<GatewayManager>(*this)),
      m_toolManager(std::make_unique<ToolManager>(*this)),
      m_skillManager(std::make_unique<SkillManager>(*this)),
      m_sessions(std::make_unique<SessionList>()),
      m_persistence(std::make_unique<StatePersistence>(*this, store)),
      m_savePolicy(std::make_unique<SavePolicy>(*this, [this] { m_persistence->save(); }))
{
    // The member initialisers gave every property its initial value; saves requested from
    // here until the end are dropped, not queued.
    m_isInitializing = true;
    // The card colour is computed from the theme and not stored, so a new theme has to announce
    // the colour as well, or views bound to it would keep the old one.
    connect(this, &AppState::themeChanged, this, &AppState::cardBackgroundColorChanged);
    // Found while a caller holds the session: set aside once that caller is done.
    m_sessions->setUnreadableFound([this] {
        // The queued call waits for the event loop, so the list is not altered underneath the code
        // that is reading a session. With this object as context, a call still waiting when the
        // state is destroyed is discarded. The callback is installed before loadData() so that it
        // is already in place while loading.
        QMetaObject::invokeMethod(this, [this] { m_sessionManager->setAsideUnreadable(); }, Qt::QueuedConnection);
    });
    // Loading comes first because the start-up steps work on this same state; run the other way
    // round, they would see initial values and loading could then overwrite their results.
    loadData();
    if (initialisation == Initialisation::complete)
        StateStartUp::run(*this);
    // Has to stay last: ended earlier, the ban on saves would let a request made during loading or
    // start-up write out a state that is only partly filled.
    setIsInitializing(false);
}

// Defined here because destroying a unique_ptr needs the complete type it points to, and the
// includes above supply the managers' definitions. A destructor generated where those types are
// only forward-declared would not compile.
AppState::~AppState() = default;

// The first call builds the state and therefore loads the data, on whichever thread makes that
// call; queued calls to the object are then delivered on that thread. Code that runs inside the
// constructor must use the reference it was given instead of calling shared(), since re-entering
// the initialisation of a local static is undefined behaviour.
AppState& AppState::shared()
{
    // Lives until the process ends; the store is flushed at quit by the application.
    static AppState* instance = new AppState(UserDefaults::standard());
    return *instance;
}

// --- setters: store, notify, and save where the setting saves on set --------------------------

#define TEGU_SAVES_ON_SET_saves true
#define TEGU_SAVES_ON_SET_quiet false
// Generates one setter per settings entry. An entry with name theme and Name Theme gives
// setTheme(), which fills m_theme and emits themeChanged(). The onSet word is pasted onto the
// prefix above, so saves becomes if (true) and quiet becomes if (false); storage and initial are
// ignored in this expansion. There is no comparison with the old value: setting an equal value
// emits again, so a slot that sets the same property from its own signal would recurse.
#define TEGU_DEFINE_SETTER(T, name, Name, storage, initial, onSet)                                              \
    void AppState::set##Name(T v)                                                                               \
    {                                                                                                           \
        m_##name = std::move(v);                                                                                \
        emit name##Changed();                                                                                   \
        if (TEGU_SAVES_ON_SET_##onSet)                                                                          \
            saveData();                                                                                         \
    }
// Directly connected slots run between the store and the save request. They read the new value,
// and what they change in turn is in place before saveData() is called.
TEGU_APP_STATE_SETTINGS(TEGU_DEFINE_SETTER)
#undef TEGU_DEFINE_SETTER

// A stored list drops its cached JSON on every change.
#define TEGU_DEFINE_LIST_SETTER(T, name, Name)                                                                  \
    void AppState::set##Name(QList<T> v)                                                                        \
    {                                                                                                           \
        m_##name = std::move(v);                                                                                \
        listChanged(ListKey::name);                                                                             \
    }
TEGU_APP_STATE_LISTS(TEGU_DEFINE_LIST_SETTER)
#undef TEGU_DEFINE_LIST_SETTER

void AppState::listChanged(ListKey key)
{
    // The cache goes before the signal: a slot that saves in response to the change would
    // otherwise still find the JSON of the old list.
    m_persistence->listChanged(key);
    switch (key) {
// Each list contributes one case, so a list added to TEGU_APP_STATE_LISTS gets its setter and its
// signal here without further edits, provided that ListKey has an enumerator of the same name.
#define TEGU_EMIT_LIST_CHANGED(T, name, Name)                                                                   \
    case ListKey::name:                                                                                         \
        emit name##Changed();                                                                                   \
        break;
        TEGU_APP_STATE_LISTS(TEGU_EMIT_LIST_CHANGED)
#undef TEGU_EMIT_LIST_CHANGED
    case ListKey::count:
        // No signal belongs to this value. Naming it, rather than writing a default, lets the
        // compiler warn about a ListKey that has no case.
        break;
    }
}

// Written by hand beside modifyCustomTTSSettings(); this list does not pass through listChanged(),
// and unlike the generated list setters it asks for a save itself.
void AppState::setCustomTTSSettings(QList<CustomTTSSettings> v)
{
    m_customTTSSettings = std::move(v);
    emit customTTSSettingsChanged();
    saveData();
}

// Edits the stored list in place, so the reference given to the callback must not outlive the
// call. The signal and the save follow even if the callback changed nothing. An empty
// std::function throws std::bad_function_call before either happens.
void AppState::modifyCustomTTSSettings(const std::function<void(QList<CustomTTSSettings>&)>& change)
{
    change(m_customTTSSettings);
    emit customTTSSettingsChanged();
    saveData();
}

// --- chat sessions ----------------------------------------------------------------------------

qsizetype AppState::chatSessionCount() const { return m_sessions->count(); }

// The row must exist: the assertion vanishes in builds without debug checks, and nothing else here
// stops a bad index. The result refers into the session list, so copy what is needed before
// inserting, removing or replacing sessions.
const ChatSession& AppState::chatSessionAt(qsizetype row) const
{
    Q_ASSERT(row >= 0 && row < chatSessionCount());
    return m_sessions->sessionAt(row);
}

QList<ChatSession> AppState::chatSessions() const { return m_sessions->all(); }

// Listeners get one reset instead of a signal per row and must reread the whole list. The current
// session id is left alone, so currentSession() turns empty if the new list lacks that id.
void AppState::setChatSessions(QList<ChatSession> sessions)
{
    m_sessions->replaceAll(std::move(sessions));
    emit chatSessionsReset();
}

AppState::SessionSummary AppState::chatSessionSummaryAt(qsizetype row) const
{
    Q_ASSERT(row >= 0 && row < chatSessionCount());
    // Reads through fieldsAt(), not sessionAt() as the full accessors do. Before adding a field to
    // the summary, check that fieldsAt() fills it in.
    const ChatSession& s = m_sessions->fieldsAt(row);
    return SessionSummary{s.id, s.title, s.createdAt, s.isPinned, s.isGroupChat};
}

std::optional<AppState::SessionSummary> AppState::sessionSummary(const QUuid& id) const
{
    const qsizetype row = indexOfSession(id);
    return row < 0 ? std::nullopt : std::optional(chatSessionSummaryAt(row));
}

QList<AppState::SessionSnapshot> AppState::chatSessionSnapshots() const { return m_sessions->snapshots(); }
bool AppState::sessionMayHold(qsizetype row, QByteArrayView text) const { return m_sessions->mayHold(row, text); }
bool AppState::isSessionDecoded(qsizetype row) const { return m_sessions->isDecoded(row); }
qint64 AppState::sessionDecodeCount() const { return m_sessions->decodeCount(); }

// Callers below take a negative row as "not found". A row is a position, not an identity: after an
// insert or a removal, look it up again from the id.
qsizetype AppState::indexOfSession(const QUuid& id) const { return m_sessions->indexOf(id); }

// Null means the id is unknown. Otherwise the pointer leads into the session list and is meant for
// immediate use, not for keeping while the list changes.
const ChatSession* AppState::findSession(const QUuid& id) const
{
    const qsizetype row = indexOfSession(id);
    return row < 0 ? nullptr : &m_sessions->sessionAt(row);
}

void AppState::insertChatSession(qsizetype row, ChatSession session)
{
    // An out-of-range row is pulled in rather than refused: with 3 sessions, 10 becomes 3 and
    // appends, while -1 becomes 0 and goes to the front. The signal carries the corrected row, so
    // a view adds its entry where the session really went.
    row = std::clamp<qsizetype>(row, 0, chatSessionCount());
    m_sessions->insert(row, std::move(session));
    emit chatSessionInserted(row);
}

void AppState::removeChatSessionAt(qsizetype row)
{
    // Unlike an insert, a removal with a bad row does nothing and emits nothing; clamping it would
    // delete the wrong session.
    if (row < 0 || row >= chatSessionCount())
        return;
    m_sessions->remove(row);
    // By now the session is gone and the row is its former position: after removing row 1 of 3,
    // row 1 already holds what was row 2. A listener that needs the removed session's data must
    // have kept it beforehand.
    emit chatSessionRemoved(row);
}

// Finds the row from the id and leaves the work to modifySessionAt(). The result says whether the
// session was found, not whether fn altered it.
bool AppState::modifySession(const QUuid& id, SessionChange change, const std::function<void(ChatSession&)>& fn)
{
    const qsizetype row = indexOfSession(id);
    if (row < 0)
        return false;
    modifySessionAt(row, change, fn);
    return true;
}

void AppState::modifySessionAt(qsizetype row, SessionChange change, const std::function<void(ChatSession&)>& fn)
{
    if (row < 0 || row >= chatSessionCount())
        return;
    // The same change value goes to the list and to the listeners, and nothing here compares it
    // with what fn did, so the caller has to describe the edit correctly. fn runs before the
    // signal and should edit just the session it is given: adding or removing sessions inside it
    // would shift the rows while this one is in use.
    m_sessions->modify(row, change, fn);
    emit chatSessionChanged(row, change);
}

// --- computed ---------------------------------------------------------------------------------

std::optional<ChatSession> AppState::currentSession() const
{
    // No current id and an id that is not in the list both give an empty result. Otherwise the
    // caller gets a copy; edits to it do not reach the stored session, for which modifySession()
    // is the way.
    if (!m_currentSessionId)
        return std::nullopt;
    if (const ChatSession* s = findSession(*m_currentSessionId))
        return *s;
    return std::nullopt;
}

namespace {
// One probe serves the whole process, whichever state asks. As a local static it is created on
// first use, so it does not depend on the initialisation order of other globals.
std::function<bool()>& darkAppearanceProbe()
{
    static std::function<bool()> probe;
    return probe;
}

// A probe that has been set wins over the desktop, and Appearance::shared() is then not touched by
// this call. An empty std::function tests as false and falls through to the desktop's answer.
bool desktopIsDark()
{
    if (const auto& probe = darkAppearanceProbe())
        return probe();
    return Appearance::shared().isDesktopDark();
}
} // namespace

// Passing an empty function brings back the desktop's answer. No signal is emitted, so a colour
// that was read earlier has to be read again.
void AppState::setDarkAppearanceProbe(std::function<bool()> probe)
{
    darkAppearanceProbe() = std::move(probe);
}

// Computed afresh on each read. With the system theme and no probe, the first read also subscribes
// to desktop changes, so this const getter has a side effect; light and dark never consult the
// desktop.
QColor AppState::cardBackgroundColor() const
{
    bool dark = false;
    switch (m_theme) {
    case Theme::light:
        dark = false;
        break;
    case Theme::dark:
        dark = true;
        break;
    case Theme::system:
        dark = desktopIsDark();
        // The flag keeps this to one connection per state. Without it each read would add another,
        // and after three reads one desktop change would emit the colour signal three times. The
        // connection stays when the theme later becomes light or dark, so a signal can arrive
        // although the colour is the same.
        if (!m_followsDesktopAppearance && !darkAppearanceProbe()) {
            // asked lazily, as the desktop is: a state without a window never opens the bus
            m_followsDesktopAppearance = true;
            connect(&Appearance::shared(), &Appearance::darkChanged, const_cast<AppState*>(this),
                    &AppState::cardBackgroundColorChanged);
        }
        break;
    }
    return dark ? QColor::fromRgbF(1.0, 1.0, 1.0, 0.1) : QColor::fromRgbF(0.5, 0.5, 0.5, 0.05);
}

// --- operations: one-line forwards to the domain managers -------------------------------------

// --- StatePersistence ---
void AppState::saveData() { m_savePolicy->request(SavePolicy::Timing::now); }
void AppState::loadData() { m_persistence->load(); }
QList<AppState::SessionSetAside> AppState::sessionsSetAsideAtLoad() const { return m_persistence->sessionsSetAside(); }
QList<AppState::ElementSetAside> AppState::elementsSetAsideAtLoad() const { return m_persistence->elementsSetAside(); }
// The result is a reference to the persistence object's own record, so copy it if figures from two
// saves are to be compared.
const AppState::SaveStats& AppState::lastSaveStats() const { return m_persistence->lastSaveStats(); }
qint64 AppState::saveCount() const { return m_persistence->saveCount(); }

// --- ModelManager ---
QString AppState::acpMirrorText(const QUuid& clientId) { return ModelManager::acpMirrorText(clientId); }
void AppState::addModel(const QString& name, const QString& address, AIModel::ModelType type, const QString& model,
                        const QString& token, const QStringList& supports, const QStringList& outputs,
                        const QString& extraParams, bool tool_call, bool reasoning, std::optional<qint64> contextLength,
                        const QString& taskStatusApi, bool isDefault)
{
    // Several neighbours share a type, such as supports and outputs or tool_call and reasoning, so
    // swapped arguments would still compile. Keep the order identical on both sides when adding a
    // parameter.
    m_modelManager->addModel(name, address, type, model, token, supports, outputs, extraParams, tool_call, reasoning,
                             contextLength, taskStatusApi, isDefault);
}
void AppState::updateModel(const AIModel& model) { m_modelManager->updateModel(model); }
void AppState::setDefaultModel(const QUuid& id) { m_modelManager->setDefaultModel(id); }
std::optional<AIModel> AppState::defaultModel() const { return m_modelManager->defaultModel(); }
std::optional<QUuid> AppState::newSessionModelId() const { return m_modelManager->newSessionModelId(); }
void AppState::deleteModel(const QUuid& id) { m_modelManager->deleteModel(id); }
void AppState::addACPClient(const QString& clientName, const QString& args, const QMap<QString, QString>& env)
{
    m_modelManager->addACPClient(clientName, args, env);
}
void AppState::updateACPClient(const QUuid& id, const QString& clientName, const QString& args,
                               const QMap<QString, QString>& env)
{
    m_modelManager->updateACPClient(id, clientName, args, env);
}
void AppState::deleteACPClient(const QUuid& id) { m_modelManager->deleteACPClient(id); }
void AppState::setEmbeddingModel(const QString& name, const QString& address, EmbeddingModel::ModelType type,
                                 const QString& model, const QString& token)
{
    m_modelManager->setEmbeddingModel(name, address, type, model, token);
}
void AppState::removeOrphanACPModels() { m_modelManager->removeOrphanACPModels(); }

// --- ActionManager ---
void AppState::saveSessionAsAction(const QString& name, const QUuid& sessionId)
{
    m_actionManager->saveSessionAsAction(name, sessionId);
}
void AppState::addActionTrigger(const QUuid& actionId, const QString& cronExpression)
{
    m_actionManager->addActionTrigger(actionId, cronExpression);
}
// Both ids are needed because triggers are stored inside their action. They have the same type, so
// the compiler does not notice if they are swapped.
void AppState::updateActionTrigger(const QUuid& actionId, const QUuid& triggerId, const QString& cronExpression,
                                   bool isEnabled)
{
    m_actionManager->updateActionTrigger(actionId, triggerId, cronExpression, isEnabled);
}
void AppState::deleteActionTrigger(const QUuid& actionId, const QUuid& triggerId)
{
    m_actionManager->deleteActionTrigger(actionId, triggerId);
}
// Keep the returned id: finishActionExecution() takes an execution id along with the action id.
// The result can be empty, and then there is no run to finish.
std::optional<QUuid> AppState::startActionExecution(const QUuid& actionId)
{
    return m_actionManager->startActionExecution(actionId);
}
void AppState::finishActionExecution(const QUuid& actionId, const QUuid& executionId,
                                     ActionExecution::ExecutionStatus status,
                                     std::optional<QList<ActionExecution::MessageResult>> messageResults,
                                     std::optional<QDateTime> endTime)
{
    m_actionManager->finishActionExecution(actionId, executionId, status, messageResults, endTime);
}
void AppState::deleteActionExecutions(const QUuid& actionId) { m_actionManager->deleteActionExecutions(actionId); }

// --- StatisticsManager ---
void AppState::recordStatistics(StatisticsRecord::RecordType type, std::optional<QUuid> modelId,
                                std::optional<QString> modelName, std::optional<qint64> inputTokens,
                                std::optional<qint64> outputTokens, std::optional<qint64> memoryCount,
                                std::optional<qint64> toolCallCount, std::optional<QString> toolName)
{
    m_statisticsManager->recordStatistics(type, std::move(modelId), modelName, inputTokens, outputTokens, memoryCount,
                                          toolCallCount, toolName);
}
bool AppState::isStatisticsRecordInRange(const StatisticsRecord& record, const QDateTime& start, const QDateTime& end)
{
    // Goes to a static function rather than through m_statisticsManager, so the answer rests on
    // the three arguments.
    return StatisticsManager::isStatisticsRecordInRange(record, start, end);
}

// --- GatewayManager ---
ErrorInfo AppState::gatewayModelMissingError() { return GatewayManager::gatewayModelMissingError(); }
ErrorInfo AppState::gatewayPortInvalidError() { return GatewayManager::gatewayPortInvalidError(); }
ErrorInfo AppState::gatewayServiceUnavailableError() { return GatewayManager::gatewayServiceUnavailableError(); }
QString AppState::gatewayErrorDescription(const ErrorInfo& error)
{
    return GatewayManager::gatewayErrorDescription(error);
}
void AppState::addModelGateway(const QString& title, qint64 port, ModelGateway::OutputType outputType,
                               const QUuid& modelId, bool isEnabled)
{
    m_gatewayManager->addModelGateway(title, port, outputType, modelId, isEnabled);
}
void AppState::updateModelGateway(const ModelGateway& gateway) { m_gatewayManager->updateModelGateway(gateway); }
void AppState::deleteModelGateway(const QUuid& id) { m_gatewayManager->deleteModelGateway(id); }
// A failed start comes back as an ErrorInfo, which gatewayErrorDescription() accepts.
// toggleModelGateway() returns nothing, so a caller that has to report the reason needs this
// function.
VoidResult<ErrorInfo> AppState::startModelGateway(const ModelGateway& gateway)
{
    return m_gatewayManager->startModelGateway(gateway);
}
void AppState::toggleModelGateway(const QUuid& id) { m_gatewayManager->toggleModelGateway(id); }

// --- ToolManager ---
void AppState::setSearchEngineEnabled(const QString& id, std::optional<bool> isEnabled)
{
    m_toolManager->setSearchEngineEnabled(id, isEnabled);
}
void AppState::deleteSearchEngine(const QString& id) { m_toolManager->deleteSearchEngine(id); }
void AppState::updateTool(const QString& id, const ToolSettingsChange& change)
{
    m_toolManager->updateTool(id, change);
}
void AppState::addWebsiteConnection(const QString& domain) { m_toolManager->addWebsiteConnection(domain); }
void AppState::connectWebsite(const QUuid& id, const QList<QNetworkCookie>& cookies,
                              const QMap<QString, QString>& localStorage)
{
    m_toolManager->connectWebsite(id, cookies, localStorage);
}
void AppState::disconnectWebsite(const QUuid& id) { m_toolManager->disconnectWebsite(id); }
void AppState::updateNetworkProxy(const NetworkProxyChange& change) { m_toolManager->updateNetworkProxy(change); }

// --- SkillManager ---
void AppState::addSkillDirectory(const QString& path, std::optional<QByteArray> bookmarkData)
{
    m_skillManager->addSkillDirectory(path, std::move(bookmarkData));
}
void AppState::addDefaultSkillDirectory() { m_skillManager->addDefaultSkillDirectory(); }
// The folder path reaches the caller just as the argument of body, so work on the folder belongs
// inside that callback. The bool is the sole other result and should be checked.
bool AppState::resolveSkillDirectoryAccess(const QUuid& directoryId,
                                           const std::function<void(const QString& folderPath)>& body)
{
    return m_skillManager->resolveSkillDirectoryAccess(directoryId, body);
}
void AppState::refreshSkillDirectory(const QUuid& directoryId) { m_skillManager->refreshSkillDirectory(directoryId); }
// An empty optional and an empty list are different answers: the first carries no scan result, the
// second a result without skills. Code that replaces known skills must not treat them alike.
std::optional<QList<Skill>> AppState::scanSkillDirectory(const QString& folderPath, const QUuid& directoryId,
                                                         const QString& path) const
{
    return m_skillManager->scanSkillDirectory(folderPath, directoryId, path);
}
std::optional<Skill> AppState::parseSkillFile(const QString& path, const QUuid& directoryId) const
{
    return m_skillManager->parseSkillFile(path, directoryId);
}

// --- SessionManager ---
void AppState::createNewSession() { m_sessionManager->createNewSession(); }
void AppState::createNewSessionWithPrompt(const Agent& agent) { m_sessionManager->createNewSessionWithPrompt(agent); }
void AppState::switchToSession(const QUuid& sessionId) { m_sessionManager->switchToSession(sessionId); }
void AppState::convertToGroupChat(const QUuid& sessionId) { m_sessionManager->convertToGroupChat(sessionId); }
void AppState::updateSessionSettings(const QUuid& sessionId, const QString& title, const QString& systemPrompt,
                                     qint64 contextCount, std::optional<double> similarityThreshold,
                                     std::optional<qint64> maxMemoryCount, std::optional<double> temperature,
                                     std::optional<QList<ChatMember>> members)
{
    m_sessionManager->updateSessionSettings(sessionId, title, systemPrompt, contextCount, similarityThreshold,
                                            maxMemoryCount, temperature, members);
}
void AppState::updateSessionMembers(const QUuid& sessionId, const QList<ChatMember>& members)
{
    m_sessionManager->updateSessionMembers(sessionId, members);
}
void AppState::pinSession(const QUuid& sessionId) { m_sessionManager->pinSession(sessionId); }
void AppState::unpinSession(const QUuid& sessionId) { m_sessionManager->unpinSession(sessionId); }
void AppState::setSessionPinned(const QUuid& sessionId, bool pinned)
{
    m_sessionManager->setSessionPinned(sessionId, pinned);
}
void AppState::clearCurrentSessionMessages() { m_sessionManager->clearCurrentSessionMessages(); }
void AppState::deleteSession(const QUuid& sessionId) { m_sessionManager->deleteSession(sessionId); }
void AppState::deleteSessionsBelow(const QUuid& sessionId) { m_sessionManager->deleteSessionsBelow(sessionId); }
// Takes the list by value and hands back the processed one. A list the caller still holds is not
// altered, so the returned messages are the ones to store.
QList<Message> AppState::copyMessageMedia(QList<Message> messages, const QUuid& ownerId) const
{
    return m_sessionManager->copyMessageMedia(std::move(messages), ownerId);
}
// The message id comes first here, while the append functions below take the session first. A
// QUuid converts to the optional parameter, so two swapped ids would compile.
void AppState::forkSession(const QUuid& messageId, std::optional<QUuid> sessionId)
{
    m_sessionManager->forkSession(messageId, std::move(sessionId));
}
qint64 AppState::currentSessionTokenCount() const { return m_sessionManager->currentSessionTokenCount(); }
AppState::ResponseTimeSummary AppState::responseTimeStatistics(const QUuid& sessionId) const
{
    return m_sessionManager->responseTimeStatistics(sessionId);
}
// The result may be empty, so test it before use. A returned id can be given as messageId to the
// functions below, which ties later chunks to this message instead of relying on which one is
// last.
std::optional<QUuid> AppState::addMessageToSession(const QUuid& sessionId, Message::MessageRole role,
                                                   const QString& content, std::optional<QString> displayMsg,
                                                   bool isLoading, std::optional<QStringList> images,
                                                   std::optional<QString> tool_call_id, std::optional<QUuid> modelId)
{
    return m_sessionManager->addMessageToSession(sessionId, role, content, displayMsg, isLoading, images, tool_call_id,
                                                 std::move(modelId));
}
std::optional<QUuid> AppState::addMessage(Message::MessageRole role, const QString& content,
                                          std::optional<QString> displayMsg, bool isLoading,
                                          std::optional<QStringList> images, std::optional<QString> tool_call_id,
                                          std::optional<QUuid> modelId)
{
    return m_sessionManager->addMessage(role, content, displayMsg, isLoading, images, tool_call_id, std::move(modelId));
}
void AppState::resetToolDepth(const QUuid& sessionId) { m_sessionManager->resetToolDepth(sessionId); }
void AppState::markFirstResponseTime(const QUuid& sessionId, std::optional<QUuid> messageId)
{
    m_sessionManager->markFirstResponseTime(sessionId, std::move(messageId));
}
void AppState::updateMessageContent(const QUuid& sessionId, const MessageUpdate& u)
{
    m_sessionManager->updateMessageContent(sessionId, u);
}
void AppState::appendToLastMessage(const QUuid& sessionId, const QString& chunk, std::optional<QUuid> messageId)
{
    m_sessionManager->appendToLastMessage(sessionId, chunk, std::move(messageId));
}
// Has the same parameters as appendToLastMessage(), so a mix-up between answer text and reasoning
// text would not show at compile time.
void AppState::appendReasoningToLastMessage(const QUuid& sessionId, const QString& chunk,
                                            std::optional<QUuid> messageId)
{
    m_sessionManager->appendReasoningToLastMessage(sessionId, chunk, std::move(messageId));
}
void AppState::migrateScreenshotsToCache() { m_sessionManager->migrateScreenshotsToCache(); }
// The map is passed on unchecked. QVariantMap::value() gives an invalid QVariant for a missing
// key, so checking the entries is up to the session manager.
void AppState::handleACPSessionCreated(const QVariantMap& userInfo)
{
    m_sessionManager->handleACPSessionCreated(userInfo);
}

} // namespace tegu
