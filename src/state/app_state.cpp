#include "state/app_state.h"

#include "platform/appearance.h"
#include "platform/user_defaults.h"
#include "state/app_state_p.h"
#include "state/json_codec.h"

#include <algorithm>

namespace tegu {

// --- CustomTTSSettings ----------------------------------------------------------------------

Result<CustomTTSSettings, QString> CustomTTSSettings::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("CustomTTSSettings"));
    CustomTTSSettings s;
    s.id = r.uuid("id");
    s.name = r.string("name");
    s.apiUrl = r.string("apiUrl");
    s.apiToken = r.string("apiToken");
    s.requestBody = r.string("requestBody");
    s.responsePath = r.string("responsePath");
    s.cnVoices = r.string("cnVoices");
    s.enVoices = r.string("enVoices");
    if (!r.ok())
        return makeErr(r.error());
    return s;
}

QJsonObject CustomTTSSettings::toJson() const
{
    json::Writer w(QStringLiteral("CustomTTSSettings"));
    w.put("id", id);
    w.put("name", name);
    w.put("apiUrl", apiUrl);
    w.put("apiToken", apiToken);
    w.put("requestBody", requestBody);
    w.put("responsePath", responsePath);
    w.put("cnVoices", cnVoices);
    w.put("enVoices", enVoices);
    return w.take();
}

// --- raw values -------------------------------------------------------------------------------

std::optional<AppState::Theme> AppState::themeFromRaw(const QString& raw) { return caseOfRaw<Theme>(raw); }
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

AppState::AppState(UserDefaults& store, Initialisation initialisation, QObject* parent)
    : QObject(parent), m_store(store)
{
    // The member initialisers gave every property its initial value; saves requested from
    // here until the end are dropped, not queued.
    m_isInitializing = true;
    loadData();
    if (initialisation == Initialisation::complete)
        completeStartUp();
    setIsInitializing(false);
}

AppState::~AppState() = default;

AppState& AppState::shared()
{
    // Lives until the process ends; the store is flushed at quit by the application.
    static AppState* instance = new AppState(UserDefaults::standard());
    return *instance;
}

// --- setters: store, notify, and save where the setting saves on set --------------------------

#define TEGU_SAVES_ON_SET_saves true
#define TEGU_SAVES_ON_SET_quiet false
#define TEGU_DEFINE_SETTER(T, name, Name, storage, initial, onSet)                                              \
    void AppState::set##Name(T v)                                                                               \
    {                                                                                                           \
        m_##name = std::move(v);                                                                                \
        emit name##Changed();                                                                                   \
        if (TEGU_SAVES_ON_SET_##onSet)                                                                          \
            saveData();                                                                                         \
    }
TEGU_APP_STATE_SETTINGS(TEGU_DEFINE_SETTER)
#undef TEGU_DEFINE_SETTER

// A stored list drops its cached JSON on every change.
#define TEGU_DEFINE_LIST_SETTER(T, name, Name)                                                                  \
    void AppState::set##Name(QList<T> v)                                                                        \
    {                                                                                                           \
        m_##name = std::move(v);                                                                                \
        markListChanged(ListKey::name);                                                                         \
        emit name##Changed();                                                                                   \
    }
TEGU_APP_STATE_LISTS(TEGU_DEFINE_LIST_SETTER)
#undef TEGU_DEFINE_LIST_SETTER

void AppState::setCustomTTSSettings(QList<CustomTTSSettings> v)
{
    m_customTTSSettings = std::move(v);
    emit customTTSSettingsChanged();
    saveData();
}

void AppState::modifyCustomTTSSettings(const std::function<void(QList<CustomTTSSettings>&)>& change)
{
    change(m_customTTSSettings);
    emit customTTSSettingsChanged();
    saveData();
}

// --- chat sessions ----------------------------------------------------------------------------

namespace {
std::unique_ptr<AppState::SessionSlot> makeSlot(ChatSession session)
{
    auto slot = std::make_unique<AppState::SessionSlot>();
    slot->session = std::move(session);
    return slot;
}
} // namespace

const ChatSession& AppState::chatSessionAt(qsizetype row) const
{
    Q_ASSERT(row >= 0 && row < chatSessionCount());
    return m_sessions[size_t(row)]->session;
}

QList<ChatSession> AppState::chatSessions() const
{
    QList<ChatSession> out;
    out.reserve(chatSessionCount());
    for (const auto& slot : m_sessions)
        out.append(slot->session);
    return out;
}

void AppState::setChatSessions(QList<ChatSession> sessions)
{
    m_sessions.clear();
    m_changedSlots.clear();
    m_sessions.reserve(size_t(sessions.size()));
    for (ChatSession& s : sessions)
        m_sessions.push_back(makeSlot(std::move(s)));
    m_encodedSessions = QList<EncodedSession>(chatSessionCount());
    sessionsChanged();
    emit chatSessionsReset();
}

qsizetype AppState::indexOfSession(const QUuid& id) const
{
    for (size_t i = 0; i < m_sessions.size(); ++i)
        if (m_sessions[i]->session.id == id)
            return qsizetype(i);
    return -1;
}

const ChatSession* AppState::findSession(const QUuid& id) const
{
    const qsizetype row = indexOfSession(id);
    return row < 0 ? nullptr : &m_sessions[size_t(row)]->session;
}

void AppState::insertChatSession(qsizetype row, ChatSession session)
{
    row = std::clamp<qsizetype>(row, 0, chatSessionCount());
    m_sessions.insert(m_sessions.begin() + row, makeSlot(std::move(session)));
    m_encodedSessions.insert(row, EncodedSession{});
    sessionSlotChanged(m_sessions[size_t(row)].get());
    emit chatSessionInserted(row);
}

void AppState::removeChatSessionAt(qsizetype row)
{
    if (row < 0 || row >= chatSessionCount())
        return;
    SessionSlot* removed = m_sessions[size_t(row)].get();
    if (removed->queued)
        m_changedSlots.erase(std::find(m_changedSlots.begin(), m_changedSlots.end(), removed));
    m_sessions.erase(m_sessions.begin() + row);
    if (row < m_encodedSessions.size())
        m_encodedSessions.removeAt(row);
    m_sessionsJoinNeeded = true;
    emit chatSessionRemoved(row);
}

void AppState::sessionSlotChanged(SessionSlot* slot)
{
    if (!slot->queued) {
        slot->queued = true;
        m_changedSlots.push_back(slot);
    }
    m_sessionsJoinNeeded = true;
}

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
    SessionSlot& slot = *m_sessions[size_t(row)];
    const qsizetype before = slot.session.messages.size();
    fn(slot.session);
    const qsizetype after = slot.session.messages.size();
    slot.fieldsStale = true;
    qsizetype firstStale = slot.firstStaleMessage;
    switch (change) {
    case SessionChange::whole:
        firstStale = 0;
        break;
    case SessionChange::fields:
        // Messages were not meant to change; a changed count still re-encodes what moved.
        if (after != before)
            firstStale = std::min(firstStale, std::min(before, after));
        break;
    case SessionChange::tail:
        firstStale = std::min(firstStale, std::max<qsizetype>(0, std::min(before, after) - 1));
        break;
    }
    slot.firstStaleMessage = firstStale;
    sessionSlotChanged(&slot);
    emit chatSessionChanged(row, change);
}

// --- computed ---------------------------------------------------------------------------------

std::optional<ChatSession> AppState::currentSession() const
{
    if (!m_currentSessionId)
        return std::nullopt;
    if (const ChatSession* s = findSession(*m_currentSessionId))
        return *s;
    return std::nullopt;
}

namespace {
std::function<bool()>& darkAppearanceProbe()
{
    static std::function<bool()> probe;
    return probe;
}

bool desktopIsDark()
{
    if (const auto& probe = darkAppearanceProbe())
        return probe();
    return Appearance::shared().isDark();
}
} // namespace

void AppState::setDarkAppearanceProbe(std::function<bool()> probe)
{
    darkAppearanceProbe() = std::move(probe);
}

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
        break;
    }
    return dark ? QColor::fromRgbF(1.0, 1.0, 1.0, 0.1) : QColor::fromRgbF(0.5, 0.5, 0.5, 0.05);
}

} // namespace tegu
