/*
 * Connects the MCP service records in AppState to the settings page, its add form and its JSON
 * editor. Each change of the stored services runs refresh(), which rebuilds the cards and their
 * nested tool lists, so the views read from the state and are not edited directly. Adding,
 * connecting, disconnecting and deleting go through the service manager, while the JSON editor
 * merges its text and writes the whole list back through the save policy. The editor relies on
 * open() running before save(), because open() records which service each key stands for.
 */
#include "views/settings/mcp_settings_page.h"

#include "platform/log.h"
#include "platform/text.h"
#include "protocols/mcp_service_manager.h"
#include "state/app_state.h"
#include "state/save_policy.h"
#include "views/settings/mcp_json.h"

#include <QJsonDocument>

namespace tegu {

// --- the add form -------------------------------------------------------------------------------

MCPServiceForm::MCPServiceForm(AppState& state, std::function<MCPServiceManager*()> manager, QObject* parent)
    : QObject(parent), m_state(state), m_manager(std::move(manager))
{
}

void MCPServiceForm::setModeIndex(int index)
{
    const QList<MCPService::MCPMode> modes = MCPService::allModes();
    // The index counts in the order of allModes(). An index outside that list, such as -1 for no
    // selection, leaves the mode alone, and choosing the current mode again emits nothing.
    if (index < 0 || index >= modes.size() || modes[index] == mode)
        return;
    mode = modes[index];
    emit changed();
}

void MCPServiceForm::setShowing(bool on)
{
    if (on == m_showing)
        return;
    m_showing = on;
    emit showingChanged();
}

QString MCPServiceForm::headerProblem() const
{
    // Asked at every keystroke: a text that is no JSON object yet is not worth a log line.
    if (!QJsonDocument::fromJson(headers.toUtf8()).isObject())
        return {};
    // No problem becomes the empty string, which canSave() and save() both test for.
    return MCPServiceManager::headerProblem(MCPServiceManager::parseHeaderText(headers)).value_or(QString());
}

void MCPServiceForm::save()
{
    // Bad headers return before anything is touched, so the dialog stays open with its texts. An
    // empty name or url instead skips the block below: nothing is added, the dialog closes and the
    // fields keep what was typed.
    if (!headerProblem().isEmpty())
        return;
    if (canSave()) {
        if (MCPServiceManager* manager = m_manager())
            manager->addMCPService(name, url, mode, headers); // saves
        name.clear();
        url.clear();
        headers.clear();
        mode = MCPService::MCPMode::httpStream;
        // Assigning the members from C++ emits nothing by itself, so one signal covers all four
        // fields.
        emit changed();
    }
    setShowing(false);
}

// --- the JSON editor ---------------------------------------------------------------------------

MCPJSONEditor::MCPJSONEditor(AppState& state, QObject* parent) : QObject(parent), m_state(state) {}

void MCPJSONEditor::setShowing(bool on)
{
    if (on == m_showing)
        return;
    m_showing = on;
    emit showingChanged();
}

void MCPJSONEditor::setResultText(const QString& text)
{
    if (text == m_resultText)
        return;
    m_resultText = text;
    emit resultTextChanged();
}

void MCPJSONEditor::open()
{
    setResultText({});
    MCPJSONExport exported = exportMCPJSON(m_state.mcpServices());
    text = exported.text;
    // Kept in step with the text. If two services are named "files", the second is written as
    // "files (2)", and this map leads that key back to the second service on saving.
    m_ids = std::move(exported.ids);
    emit textChanged();
    setShowing(true);
}

bool MCPJSONEditor::save()
{
    // The merge starts from the list as it is now, not as it was at open(), so a service added in
    // between is kept.
    std::optional<MCPJSONMerge> merged = mergeMCPJSON(m_state.mcpServices(), text, m_ids);
    if (!merged) {
        logLine(QStringLiteral("Failed to import MCP JSON"));
        // in place of what an earlier save said, which no longer holds
        setResultText(mcpJSONProblem(text));
        return false;
    }
    // Only the services are moved out; the refused entries are still read below.
    m_state.savePolicy().apply(SavePolicy::Timing::now, [&] { m_state.setMCPServices(std::move(merged->services)); });
    if (merged->refused.isEmpty()) {
        setResultText({});
        setShowing(false);
        return true;
    }
    // The refused entries stay in the text to be corrected; a later save updates the entries
    // already taken in place.
    constexpr qsizetype kShownRefusals = 20;
    QStringList lines{QStringLiteral("以下 %1 项未导入，其余已保存：").arg(merged->refused.size())};
    // With 25 refusals, 20 are listed and the closing line counts the other 5.
    for (qsizetype i = 0; i < std::min(kShownRefusals, merged->refused.size()); ++i)
        lines.append(QStringLiteral("“%1”：%2").arg(merged->refused[i].name, merged->refused[i].reason));
    if (merged->refused.size() > kShownRefusals)
        lines.append(QStringLiteral("……另有 %1 项").arg(merged->refused.size() - kShownRefusals));
    logLine(QStringLiteral("MCP JSON import refused %1 entries").arg(merged->refused.size()));
    setResultText(lines.join(QLatin1Char('\n')));
    // True means the text was merged, even though the sheet stays open for the refused entries.
    return true;
}

// --- the page ----------------------------------------------------------------------------------

namespace {
// Why some of the service's headers are left out of its requests, one header a line; empty
// when none is. A store with very many such headers names the first ones and counts the rest
// (the connection's log names them all).
QString headerProblemText(const MCPService& service)
{
    constexpr qsizetype kNamed = 100;
    const QStringList problems = MCPServiceManager::headerProblems(service.headers);
    if (problems.isEmpty())
        return {};
    QStringList lines{QStringLiteral("未发送的 Header：")};
    // mid() stops at the end of a shorter list. With 130 problems, 100 are named and 30 counted.
    lines.append(problems.mid(0, kNamed));
    if (problems.size() > kNamed)
        lines.append(QStringLiteral("……另有 %1 个").arg(problems.size() - kNamed));
    return lines.join(QLatin1Char('\n'));
}

// A connected service's tools, in its order.
void fillTools(RowListModel& model, const MCPService& service)
{
    // A disconnected service shows no tools even if its record still holds some.
    model.setRecords(
        service.isConnected ? service.tools : QList<MCPTool>(), [](const MCPTool& t) { return t.id; },
        [](const MCPTool& t) {
            return QVariantMap{{QStringLiteral("id"), t.id},
                               {QStringLiteral("name"), t.name},
                               {QStringLiteral("description"), t.description}};
        });
}
} // namespace

// The form gets a callback, so the manager is looked up at each save rather than fixed here. The
// signal reports only later changes, hence the first refresh() by hand.
MCPSettingsPage::MCPSettingsPage(AppState& state, MCPServiceManager* manager, QObject* parent)
    : QObject(parent), m_state(state), m_manager(manager), m_form(state, [this] { return this->manager(); }), m_editor(state),
      m_tools(this, fillTools)
{
    connect(&m_state, &AppState::mcpServicesChanged, this, &MCPSettingsPage::refresh);
    refresh();
}

MCPServiceManager* MCPSettingsPage::manager() const
{
    // The QPointer turns null when the given manager is destroyed, and the shared one is then
    // used.
    return m_manager ? m_manager.data() : MCPServiceManager::shared();
}

void MCPSettingsPage::refresh()
{
    // Goes before the cards are built, since card() takes each service's tool list from m_tools.
    m_tools.follow(m_state.mcpServices());
    m_services.setRecords(m_state.mcpServices(), [this](const MCPService& s) { return card(s); });
    emit servicesChanged();
}

QVariantMap MCPSettingsPage::card(const MCPService& s)
{
    // The endpoint is shown for SSE only. The tool count is that of the stored record, whether or
    // not the service is connected.
    const bool sse = s.mode == MCPService::MCPMode::sse;
    return QVariantMap{
        {QStringLiteral("id"), s.id.toString(QUuid::WithoutBraces)},
        {QStringLiteral("name"), s.name},
        {QStringLiteral("url"), s.url},
        {QStringLiteral("mode"), MCPService::rawValue(s.mode)},
        {QStringLiteral("isConnected"), s.isConnected},
        {QStringLiteral("toolCount"), QString::number(s.tools.size()) + QStringLiteral(" 个工具")},
        {QStringLiteral("endpoint"), sse ? s.endpoint.value_or(QString()) : QString()},
        {QStringLiteral("error"), s.connectionError.value_or(QString())},
        {QStringLiteral("headerProblem"), headerProblemText(s)},
        {QStringLiteral("lastConnection"),
         s.lastConnectionTime ? QStringLiteral("最后连接: ") + text::formatDateTime(*s.lastConnectionTime) : QString()},
        {QStringLiteral("tools"), QVariant::fromValue<QObject*>(m_tools.of(s))},
    };
}

bool MCPSettingsPage::hasServices() const { return !m_state.mcpServices().isEmpty(); }

void MCPSettingsPage::connectService(const QString& id)
{
    // The id is the text card() wrote without braces, which QUuid also parses; text it cannot
    // parse gives the null id.
    if (MCPServiceManager* m = manager())
        m->connectMCPService(QUuid(id));
}

void MCPSettingsPage::disconnectService(const QString& id)
{
    if (MCPServiceManager* m = manager())
        m->disconnectMCPService(QUuid(id)); // saves
}

void MCPSettingsPage::deleteService(const QString& id)
{
    if (MCPServiceManager* m = manager())
        m->deleteMCPService(QUuid(id)); // saves
}

} // namespace tegu
