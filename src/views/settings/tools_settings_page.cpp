/*
 * Feeds the settings page for built-in tools: it builds the setting rows, the order of sections
 * and dividers, the search engine list, the detail sheets and the notification status. Reads come
 * from the shared app state. Engine edits go back through its save policy, and the rows write
 * through their own setting bindings. Change signals from the state rebuild the cached layout and
 * engine rows, so the methods that edit engines do not touch those rows themselves. The add-engine
 * form holds its own draft and reaches the state only when an engine is added.
 */
#include "views/settings/tools_settings_page.h"

#include "catalogues/auth_provider_service.h"
#include "platform/text.h"
#include "state/app_state.h"
#include "state/cache_manager.h"
#include "state/save_policy.h"
#include "state/tools_config.h"
#include "tools/executors/system_notification_service.h"
#include "views/settings/settings_view_model.h"
#include "web/web_search_types.h"

#include <QPointer>

namespace tegu {

namespace {
const QString kDivider = QStringLiteral("divider");
const QString kToolSection = QStringLiteral("tool");
} // namespace

// --- the add-engine sheet -------------------------------------------------------------------

AddSearchEngineForm::AddSearchEngineForm(AppState& state, QObject* parent) : QObject(parent), m_state(state)
{
    // Only the address is filled here, for the default type; the name stays empty until open() or
    // setTypeIndex() sets it.
    baseURL = search_engines::defaultAPIEndpoint(type);
}

const QList<SearchEngine::EngineType>& AddSearchEngineForm::types()
{
    // The order is shared: typeLabels() lists the labels in it and typeIndex() is a position in
    // it, so index 0 is Tavily and 1 is Exa.
    static const QList<SearchEngine::EngineType> list{SearchEngine::EngineType::tavily, SearchEngine::EngineType::exa};
    return list;
}

QString AddSearchEngineForm::displayName(SearchEngine::EngineType type)
{
    // Every type other than exa gets the Tavily label, so a type added to types() needs its own
    // case here.
    return type == SearchEngine::EngineType::exa ? QStringLiteral("Exa") : QStringLiteral("Tavily");
}

QStringList AddSearchEngineForm::typeLabels() const
{
    QStringList out;
    for (SearchEngine::EngineType t : types())
        out << displayName(t);
    return out;
}

void AddSearchEngineForm::setTypeIndex(int index)
{
    // An index outside the list, such as -1 for no selection, leaves the draft untouched and sends
    // no signal.
    if (index < 0 || index >= types().size())
        return;
    type = types()[index];
    // Name and address follow the type even if the user had edited them; the token is kept.
    name = displayName(type);
    baseURL = search_engines::defaultAPIEndpoint(type);
    emit changed();
}

void AddSearchEngineForm::open()
{
    // The whole draft is reset before the single signal, so the sheet never shows a mix of old and
    // new fields.
    type = SearchEngine::EngineType::tavily;
    name = displayName(type);
    baseURL = search_engines::defaultAPIEndpoint(type);
    token.clear();
    m_showing = true;
    emit changed();
}

void AddSearchEngineForm::close()
{
    m_showing = false;
    emit changed();
}

void AddSearchEngineForm::add()
{
    // canAdd() only tests for empty text, so a name of three spaces enables the button and is
    // stopped here. Trimming serves the test alone: " My engine " is stored with its spaces.
    if (text::trimWhitespaceAndNewlines(name).isEmpty() || text::trimWhitespaceAndNewlines(token).isEmpty())
        return;
    SearchEngine engine;
    // The id is a fresh UUID in upper case without braces, 36 characters long. Switching and
    // deleting an engine find it by this id, not by name, so two engines may share a name.
    engine.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    engine.name = name;
    engine.isEnabled = true;
    engine.engineType = type;
    engine.baseURL = baseURL;
    engine.apiToken = token;
    // The list is copied, extended and handed back whole, which keeps the existing engines in
    // their order with the new one last.
    QList<SearchEngine> engines = m_state.searchEngines();
    engines.append(engine);
    // The lambda refers to the local list and moves it away, so it has to run before this method
    // returns, and only once.
    m_state.savePolicy().apply(SavePolicy::Timing::now, [&] { m_state.setSearchEngines(std::move(engines)); });
    close();
}

// --- rows -----------------------------------------------------------------------------------

QList<SettingRow> toolSettingRows(AppState& s)
{
    using Change = AppState::ToolSettingsChange;
    QList<SettingRow> rows;
    // Section and key are the same text here: the tool "web-search" gets "default:web-search" for
    // both, which keeps these switches apart from the rows in the section "web-search".
    for (const QString& id : ToolsSettingsPage::pageToolIds())
        rows << SettingRow::toggle(QStringLiteral("default:") + id, QStringLiteral("default:") + id,
                                   QStringLiteral("默认启用"),
                                   toolSetting(
                                       s, id, [](const Tool& t) { return QVariant(t.isDefaultEnabled); },
                                       [](Change& c, const QVariant& v) { c.isDefaultEnabled = v.toBool(); }));
    rows << SettingRow::toggle(QStringLiteral("skills"), QStringLiteral("requireConfirmation"),
                               QStringLiteral("加载技能是否需要二次确认"),
                               toolSetting(
                                   s, QStringLiteral("skills"), [](const Tool& t) { return QVariant(t.requireConfirmation); },
                                   [](Change& c, const QVariant& v) { c.requireConfirmation = v.toBool(); }));

    // A length or size typed into its field, stored while it lies in range.
    auto sizeField = [&s](const QString& section, const QString& key, const QString& label, const QString& toolId,
                          std::optional<qint64> Tool::*field, std::optional<qint64> Change::*change, qint64 fallback,
                          qint64 maximum) {
        // The two member pointers pick which field of the tool is read and which field of the
        // change is written, so one helper serves all three sizes. The fallback is shown both as
        // the value when the tool has none and as the hint text: 5000 for the content length, with
        // 1 to 100000 accepted.
        return SettingRow::field(section, key, label,
                                 toolSetting(
                                     s, toolId,
                                     [field, fallback](const Tool& t) { return QVariant((t.*field).value_or(fallback)); },
                                     [change](Change& c, const QVariant& v) { c.*change = v.toLongLong(); }),
                                 TextRule::digits(1, maximum), QString::number(fallback));
    };
    rows << sizeField(QStringLiteral("web-content"), QStringLiteral("maxContentLength"), QStringLiteral("最大文本长度"),
                      QStringLiteral("web-content"), &Tool::maxContentLength, &Change::maxContentLength, 5000, 100000);
    rows << SettingRow::toggle(QStringLiteral("web-content"), QStringLiteral("markdownForAgents"),
                               QStringLiteral("Markdown for Agents"),
                               toolSetting(
                                   s, QStringLiteral("web-content"),
                                   [](const Tool& t) {
                                       // A tool without attributes, or with any text other than
                                       // exactly "true", shows the switch as off.
                                       return QVariant(t.attrs && t.attrs->value(QStringLiteral("markdownForAgents"))
                                                                      == QStringLiteral("true"));
                                   },
                                   [](Change& c, const QVariant& v) {
                                       // Attributes are held as text, so the switch is written as
                                       // "true" or "false", and the name must go with the value to
                                       // say which attribute changes.
                                       c.attributeName = QStringLiteral("markdownForAgents");
                                       c.attributeValue = v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
                                   }));
    rows << sizeField(QStringLiteral("web-screenshot"), QStringLiteral("screenshotWidth"), QStringLiteral("截图宽度"),
                      QStringLiteral("web-screenshot"), &Tool::screenshotWidth, &Change::screenshotWidth, 1024, 4096);
    rows << sizeField(QStringLiteral("web-screenshot"), QStringLiteral("screenshotHeight"), QStringLiteral("截图高度"),
                      QStringLiteral("web-screenshot"), &Tool::screenshotHeight, &Change::screenshotHeight, 768, 4096);
    // This row and the next are bound to properties of the app state by name, not to a field of a
    // tool.
    rows << SettingRow::field(QStringLiteral("web-search"), QStringLiteral("searchResultCount"), QString(),
                              stateSetting(s, "searchResultCount"), TextRule::committedInteger(1, 6),
                              QStringLiteral("3"));
    rows << SettingRow::field(QStringLiteral("web-search:excluded"), QStringLiteral("searchExcludedHostnames"), QString(),
                              stateSetting(s, "searchExcludedHostnames"), TextRule::plain(),
                              QStringLiteral("每行输入一个要排除的域名"));
    // A tool without a stored similarity shows 0.9.
    rows << SettingRow::slider(QStringLiteral("memory-update"), QStringLiteral("replaceSimilarity"), QString(),
                               toolSetting(
                                   s, QStringLiteral("memory-update"),
                                   [](const Tool& t) { return QVariant(t.replaceSimilarity.value_or(0.9)); },
                                   [](Change& c, const QVariant& v) { c.replaceSimilarity = v.toDouble(); }),
                               0.5, 1.0, 0.05, 2);
    return rows;
}

// --- the page -------------------------------------------------------------------------------

const QStringList& ToolsSettingsPage::pageToolIds()
{
    // This order decides the page order in makeLayout(), and each id here also gets a default
    // switch in toolSettingRows().
    static const QStringList ids{
        QStringLiteral("web-search"),    QStringLiteral("web-content"),         QStringLiteral("web-screenshot"),
        QStringLiteral("skills"),        QStringLiteral("system-notification"), QStringLiteral("todo_write"),
        QStringLiteral("cmd-execute"),   QStringLiteral("memory-update"),       QStringLiteral("delegate-to-subagent"),
    };
    return ids;
}

// The service is passed as a function, so shared() is not called until a notification method needs
// it. The written return type matters: without it the lambda would return by value instead of by
// reference.
ToolsSettingsPage::ToolsSettingsPage(QObject* parent)
    : ToolsSettingsPage(
          SettingsViewModel::appState(), []() -> SystemNotificationService& { return SystemNotificationService::shared(); },
          parent)
{
}

ToolsSettingsPage::ToolsSettingsPage(AppState& state,
                                               std::function<SystemNotificationService&()> notifications,
                                               QObject* parent)
    : QObject(parent), m_state(state), m_notifications(std::move(notifications)),
      m_rows(new SettingsPage(state, toolSettingRows(state), this)), m_addEngine(state)
{
    // The layout is computed before the signals are connected, so the first updateTools() compares
    // against a real layout and not an empty one.
    m_layout = makeLayout();
    updateEngines();
    connect(&m_state, &AppState::toolsChanged, this, &ToolsSettingsPage::updateTools);
    connect(&m_state, &AppState::searchEnginesChanged, this, &ToolsSettingsPage::updateEngines);
    connect(&m_state, &AppState::embeddingModelChanged, this, &ToolsSettingsPage::embeddingModelChanged);
}

// Returns a pointer to the list's own element, or null when no tool has the id. Use it at once and
// do not keep it across a change of the tools.
const Tool* ToolsSettingsPage::findTool(const QString& id) const
{
    for (const Tool& t : m_state.tools())
        if (t.id == id)
            return &t;
    return nullptr;
}

void ToolsSettingsPage::updateTools()
{
    // The revision rises before the signal, so whoever reads it in answer already gets the new
    // number.
    ++m_revision;
    emit toolsChanged();
    // Flipping a tool's switch changes no section, so the layouts compare equal and layoutChanged
    // stays silent; it is sent only when a tool appears or disappears.
    if (QVariantList layout = makeLayout(); layout != m_layout) {
        m_layout = std::move(layout);
        emit layoutChanged();
    }
}

QVariantList ToolsSettingsPage::makeLayout() const
{
    // One divider between two neighbouring sections; none after the last.
    QVariantList out;
    for (const QString& id : pageToolIds()) {
        if (!findTool(id))
            continue;
        // The divider goes in front of a section once something precedes it, so absent tools leave
        // no stray or double divider. With only "web-search" and "skills" present, the result is
        // tool, divider, tool.
        if (!out.isEmpty())
            out.append(QVariantMap{{QStringLiteral("kind"), kDivider}, {QStringLiteral("id"), QString()}});
        out.append(QVariantMap{{QStringLiteral("kind"), kToolSection}, {QStringLiteral("id"), id}});
    }
    return out;
}

QString ToolsSettingsPage::shortDescription(const QString& description)
{
    // Counted in graphemes, so a character built from several code units is not cut in half. A
    // text of 20 is shown whole; one of 21 becomes its first 20 and three dots.
    constexpr qsizetype kShown = 20;
    if (text::graphemeCount(description) <= kShown)
        return description;
    return text::graphemePrefix(description, kShown) + QStringLiteral("...");
}

QVariantMap ToolsSettingsPage::tool(const QString& id) const
{
    const Tool* t = findTool(id);
    if (!t)
        return {{QStringLiteral("present"), false}};
    // The catalogue's Chinese text wins; a tool the catalogue does not know falls back to its own
    // description.
    const std::optional<ToolsConfig::ToolInfo> info = ToolsConfig::toolInfo(id);
    return {{QStringLiteral("present"), true},
            {QStringLiteral("name"), t->name},
            {QStringLiteral("description"), shortDescription(info ? info->cnDescription : t->description)}};
}

void ToolsSettingsPage::updateEngines()
{
    const QList<SearchEngine> list = m_state.searchEngines();
    QStringList keys;
    keys.reserve(list.size());
    for (const SearchEngine& engine : list)
        keys.append(engine.id);
    // The row builder holds its own copy of the list, so the keys and the rows it makes stay in
    // step even if the state's list changes later. The position in each row is what
    // setEngineEnabled() and showEngineDetail() take back.
    m_engines.setRows(std::move(keys), [list](qsizetype i) {
        return QVariantMap{{QStringLiteral("position"), int(i)},
                           {QStringLiteral("id"), list[i].id},
                           {QStringLiteral("name"), list[i].name},
                           {QStringLiteral("isEnabled"), list[i].isEnabled}};
    });
}

void ToolsSettingsPage::setEngineEnabled(int position, bool on)
{
    if (position < 0 || position >= m_state.searchEngines().size())
        return;
    // The position is turned into an id at once, and the change is made by id.
    const QString id = m_state.searchEngines().at(position).id;
    m_state.savePolicy().apply(SavePolicy::Timing::now, [&] { m_state.setSearchEngineEnabled(id, on); });
}

QVariantMap ToolsSettingsPage::toolDetail() const
{
    // No tool chosen yet and a tool missing from the catalogue give the same answer, hasInfo
    // false.
    const std::optional<ToolsConfig::ToolInfo> info =
        m_detailToolId ? ToolsConfig::toolInfo(*m_detailToolId) : std::nullopt;
    if (!info)
        return {{QStringLiteral("hasInfo"), false}};
    auto orDash = [](const QString& s) { return s.isEmpty() ? QStringLiteral("-") : s; };
    return {{QStringLiteral("hasInfo"), true},
            {QStringLiteral("name"), info->name},
            {QStringLiteral("cnDescription"), info->cnDescription},
            {QStringLiteral("description"), info->description},
            {QStringLiteral("systemPrompt"), orDash(info->systemPrompt)},
            {QStringLiteral("successPrompt"), orDash(info->successPrompt)},
            {QStringLiteral("failPrompt"), orDash(info->failPrompt)}};
}

void ToolsSettingsPage::showToolDetail(const QString& id)
{
    m_detailToolId = id;
    m_showingToolDetail = true;
    emit toolDetailChanged();
}

void ToolsSettingsPage::closeToolDetail()
{
    // The chosen id is kept, so toolDetail() still gives the same texts after the sheet is closed.
    m_showingToolDetail = false;
    emit toolDetailChanged();
}

QVariantMap ToolsSettingsPage::engineDetail() const
{
    if (!m_detailEngine)
        return {{QStringLiteral("present"), false}};
    const SearchEngine& e = *m_detailEngine;
    QString type = SearchEngine::rawValue(e.engineType);
    // Only the first letter is raised, so "abc" would show as "Abc". The test for empty text is
    // needed because an empty string has no first character to index.
    if (!type.isEmpty())
        type[0] = type[0].toUpper();
    // Defaults are recognised by id, so a default engine stays undeletable whatever its name or
    // address.
    const bool isDefault = std::any_of(SearchEngine::defaultEngines().begin(), SearchEngine::defaultEngines().end(),
                                       [&](const SearchEngine& d) { return d.id == e.id; });
    const QString token = e.apiToken.value_or(QString());
    return {{QStringLiteral("present"), true},
            {QStringLiteral("name"), e.name},
            {QStringLiteral("type"), type},
            {QStringLiteral("isEnabled"), e.isEnabled},
            {QStringLiteral("baseURL"), e.baseURL.value_or(QString())},
            // Shown only masked, by the one rule every token on screen follows.
            {QStringLiteral("token"), token.isEmpty() ? QString() : AuthProviderService::maskAPIKey(token)},
            {QStringLiteral("deletable"), !isDefault}};
}

void ToolsSettingsPage::showEngineDetail(int position)
{
    if (position < 0 || position >= m_state.searchEngines().size())
        return;
    // The detail works on a copy: later edits to the engine do not show in the sheet until it is
    // opened again.
    m_detailEngine = m_state.searchEngines().at(position);
    m_showingEngineDetail = true;
    emit engineDetailChanged();
}

void ToolsSettingsPage::closeEngineDetail()
{
    m_showingEngineDetail = false;
    emit engineDetailChanged();
}

void ToolsSettingsPage::deleteDetailEngine()
{
    if (!m_detailEngine)
        return;
    // Deletion goes by the copy's id, so it finds the right engine even if positions have shifted
    // since the sheet opened.
    const QString id = m_detailEngine->id;
    m_state.savePolicy().apply(SavePolicy::Timing::now, [&] { m_state.deleteSearchEngine(id); });
    closeEngineDetail();
}

void ToolsSettingsPage::refreshNotificationStatus()
{
    // The answer may arrive after the page is destroyed. The guarded pointer is then null and the
    // answer is dropped.
    QPointer<ToolsSettingsPage> self(this);
    m_notifications().deliverAuthorizationStatus([self](bool allowed) {
        if (!self)
            return;
        self->m_notificationAuthorized = allowed;
        emit self->notificationChanged();
    });
}

void ToolsSettingsPage::requestNotificationPermission()
{
    // An earlier refusal is cleared and announced before asking, so the old message does not stand
    // while the user decides.
    m_notificationError.reset();
    emit notificationChanged();
    QPointer<ToolsSettingsPage> self(this);
    m_notifications().deliverPermissionResult([self](bool granted) {
        if (!self)
            return;
        if (granted) {
            self->m_notificationAuthorized = true;
            self->m_notificationError.reset();
        } else {
            // A refusal sets only the message; the authorized flag keeps its last value until
            // refreshNotificationStatus() brings a new one.
            self->m_notificationError = kNotificationRefused;
        }
        emit self->notificationChanged();
    });
}

bool ToolsSettingsPage::hasEmbeddingModel() const { return m_state.embeddingModel().has_value(); }

int ToolsSettingsPage::subAgentCount() const
{
    // When no list of agents can be loaded, the count is 0, the same as for a list without
    // sub-agents.
    const std::optional<QList<Agent>> agents = CacheManager::shared().loadCustomAgents();
    if (!agents)
        return 0;
    return int(std::count_if(agents->begin(), agents->end(), [](const Agent& a) { return a.isSubAgent(); }));
}

} // namespace tegu
