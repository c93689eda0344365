/*
 * Lists the local agents of AppState as rows, holds the form that adds or edits one, and runs
 * connection tests through ACPService. Edits go to AppState, whose change signal is passed on as
 * clientsChanged and rebuilds the rows; the steps of a test emit the same signal. A test ends in
 * applyTestResult, in the timeout or by deletion, and m_testRun, raised at its start and again at
 * its end, tells a late callback that its test is over. Environment values enter the form masked,
 * and typedEnv puts the stored ones back before they are saved.
 */
#include "views/settings/acp_settings_page.h"

#include "platform/log.h"

#include "platform/dispatch.h"
#include "protocols/acp_service.h"
#include "state/app_state.h"
#include "views/settings/settings_view_model.h"

#include <QPointer>
#include <QVariantMap>

namespace tegu {

namespace {
// The service knows an agent by this upper-case form, while the rows carry the id in the lower
// case that toString gives.
QString agentKey(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

QString statusText(ACPSettingsPage::TestStatus status)
{
    switch (status) {
    case ACPSettingsPage::TestStatus::testing: return QStringLiteral("testing");
    case ACPSettingsPage::TestStatus::success: return QStringLiteral("success");
    case ACPSettingsPage::TestStatus::failed: return QStringLiteral("failed");
    case ACPSettingsPage::TestStatus::idle: break;
    }
    return QStringLiteral("idle");
}

// Spaces and tabs only: line breaks are already gone when a key or value is trimmed.
QString trimBlanks(const QString& text)
{
    // Separator_Space covers the no-break and ideographic spaces too, but not the tab, which is a
    // control character and needs its own test.
    auto blank = [](QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; };
    qsizetype begin = 0, end = text.size();
    while (begin < end && blank(text.at(begin)))
        ++begin;
    while (end > begin && blank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}
} // namespace

ACPSettingsPage::ACPSettingsPage(AppState& state, ACPService* acp, QObject* parent)
    : QObject(parent), m_state(state), m_acp(acp)
{
    // every change of the list or of a test's state shows in the rows
    connect(this, &ACPSettingsPage::clientsChanged, this, &ACPSettingsPage::refresh);
    // Forwarded signal to signal. As refresh was connected to clientsChanged first, it runs before
    // listeners connected later, and they find the rows already rebuilt.
    connect(&m_state, &AppState::acpClientsChanged, this, &ACPSettingsPage::clientsChanged);
    refresh();
}

ACPSettingsPage::ACPSettingsPage(QObject* parent) : ACPSettingsPage(SettingsViewModel::appState(), nullptr, parent) {}

// The shared service is looked up at each call, not at construction, when none was passed in.
ACPService& ACPSettingsPage::acp() const { return m_acp ? *m_acp : ACPService::shared(); }

void ACPSettingsPage::refresh()
{
    m_clients.setRecords(m_state.acpClients(), [this](const ACPClient& client) {
        const std::optional<TestResult> last = result(client.id);
        // Joins the stored record with the page's own test maps. A duration of 0.1234 seconds is
        // shown as "123.40ms".
        return QVariantMap{
            {QStringLiteral("id"), client.id.toString(QUuid::WithoutBraces)},
            {QStringLiteral("clientName"), client.clientName},
            {QStringLiteral("args"), client.args},
            {QStringLiteral("status"), statusText(status(client.id))},
            {QStringLiteral("hasResult"), last.has_value()},
            {QStringLiteral("version"), last ? last->version : QString()},
            {QStringLiteral("durationText"), last ? QString::asprintf("%.2fms", last->duration * 1000) : QString()},
        };
    });
}

// The result is independent of the status: a failed test leaves the previous good result in place,
// so a row can be "failed" and still show a version.
std::optional<ACPSettingsPage::TestResult> ACPSettingsPage::result(const QUuid& id) const
{
    const auto it = m_results.constFind(id);
    if (it == m_results.cend())
        return std::nullopt;
    return *it;
}

void ACPSettingsPage::setShowingAddACP(bool on)
{
    if (m_showingAdd == on)
        return;
    m_showingAdd = on;
    emit sheetsChanged();
}

void ACPSettingsPage::setShowingEditACP(bool on)
{
    if (m_showingEdit == on)
        return;
    m_showingEdit = on;
    emit sheetsChanged();
}

bool ACPSettingsPage::anyTesting() const
{
    for (TestStatus s : m_statuses)
        if (s == TestStatus::testing)
            return true;
    return false;
}

// The pointer leads into the list held by AppState and must not be kept across a change of it;
// startEditing takes a copy for the time the sheet is open.
const ACPClient* ACPSettingsPage::find(const QUuid& id) const
{
    for (const ACPClient& client : m_state.acpClients())
        if (client.id == id)
            return &client;
    return nullptr;
}

QMap<QString, QString> ACPSettingsPage::typedEnv() const
{
    QMap<QString, QString> env = parseEnvText(clientEnvText);
    if (!m_editing)
        return env;
    // Masking a sample text yields the mask itself. With TOKEN=abc stored, a typed "TOKEN=***"
    // becomes abc again, while a "***" under a key the agent does not hold stays as typed.
    const QString mask = redacted(QStringLiteral("x"));
    for (auto it = env.begin(); it != env.end(); ++it)
        if (it.value() == mask && m_editing->env.contains(it.key()))
            it.value() = m_editing->env.value(it.key());
    return env;
}

// Taken by value, so the caller's record keeps its real values.
QMap<QString, QString> ACPSettingsPage::maskedEnv(QMap<QString, QString> env)
{
    for (QString& value : env)
        value = redacted(value);
    return env;
}

void ACPSettingsPage::revealEnv()
{
    if (m_envRevealed)
        return;
    // Goes through typedEnv, so edits made before the reveal survive. The text is rebuilt from the
    // map: lines come back sorted by key, and those the parser drops vanish.
    clientEnvText = formatEnvText(typedEnv());
    m_envRevealed = true;
    emit formChanged();
}

void ACPSettingsPage::addClient()
{
    // an add sheet that starts from an edited agent's masked values adds the real ones
    m_state.addACPClient(clientName, clientArgs, typedEnv());
    // Cleared only after the state has taken the values, since typedEnv reads clientEnvText.
    clientName.clear();
    clientArgs.clear();
    clientEnvText.clear();
    emit formChanged();
    setShowingAddACP(false);
}

void ACPSettingsPage::startEditing(const QString& id)
{
    const ACPClient* client = find(QUuid::fromString(id));
    if (!client)
        return;
    // saveEdit takes the id from this copy and typedEnv the masked values. It stays set after the
    // sheet closes.
    m_editing = *client;
    clientName = client->clientName;
    clientArgs = client->args;
    // secrets live in agents' environments: shown masked until asked for
    clientEnvText = formatEnvText(maskedEnv(client->env));
    m_envRevealed = false;
    emit formChanged();
    setShowingEditACP(true);
}

void ACPSettingsPage::saveEdit()
{
    if (m_editing)
        m_state.updateACPClient(m_editing->id, clientName, clientArgs, typedEnv());
    setShowingEditACP(false);
}

void ACPSettingsPage::deleteClient(const QString& id)
{
    const QUuid uuid = QUuid::fromString(id);
    // Deleting stops the agent, which drops a test waiting for it: that test ends here.
    if (m_statuses.value(uuid) == TestStatus::testing) {
        // Without the status anyTesting no longer blocks the next test, and the raised number
        // makes the pending answer and timeout of this one count as late.
        m_statuses.remove(uuid);
        ++m_testRun;
    }
    m_state.deleteACPClient(uuid);
    emit clientsChanged();
}

void ACPSettingsPage::testConnection(const QString& id)
{
    const ACPClient* client = find(QUuid::fromString(id));
    if (!client || anyTesting())
        return;
    const QUuid clientId = client->id;
    m_statuses.insert(clientId, TestStatus::testing);
    // Both callbacks below capture this number. If a test starts as run 5, its end raises the
    // counter to 6, and whichever callback comes second sees the mismatch and leaves the page
    // alone.
    const quint64 run = ++m_testRun;
    emit clientsChanged();

    const QString key = agentKey(clientId);
    // The answer may arrive after the page or the service is gone, so both are held by guarded
    // pointers, checked on the main thread just before use.
    QPointer<ACPSettingsPage> self(this);
    ACPService* service = &acp();
    QPointer<ACPService> guard(service);
    service->start(key, *client, QUuid::createUuid(),
                   [self, guard, clientId, key, run](bool, std::optional<QString>, std::optional<QString> agent,
                                                     std::optional<double> seconds) {
                       postToMain([self, guard, clientId, key, run, agent, seconds] {
                           if (self && self->m_testRun == run)
                               self->applyTestResult(clientId, agent, seconds);
                           // The agent the test started goes, also when the page has closed.
                           if (guard)
                               guard->stop(key);
                       });
                   });
    // The margin lets the service's own timeout report first: an answer limit of 30000 ms would
    // put this check at 40000 ms.
    postAfter(ACPService::answerTimeoutMs() + kTestGiveUpMarginMs, this, [this, clientId, key, run] {
        if (m_testRun != run || m_statuses.value(clientId) != TestStatus::testing)
            return;
        // From here a late answer no longer touches the page, though its callback still stops the
        // agent.
        ++m_testRun;
        m_statuses.insert(clientId, TestStatus::failed);
        emit clientsChanged();
        acp().stop(key);
    });
}

void ACPSettingsPage::applyTestResult(const QUuid& id, const std::optional<QString>& agent,
                                      std::optional<double> seconds)
{
    // Success needs both the version and the time; one without the other counts as failed.
    if (!agent || !seconds) {
        m_statuses.insert(id, TestStatus::failed);
    } else {
        m_results.insert(id, TestResult{*agent, *seconds});
        m_statuses.insert(id, TestStatus::success);
    }
    ++m_testRun;
    emit clientsChanged();
}

QMap<QString, QString> ACPSettingsPage::parseEnvText(const QString& text)
{
    QMap<QString, QString> env;
    for (const QString& piece : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // Also removes the carriage return that a pasted Windows line ending leaves behind.
        const QString line = piece.trimmed();
        if (line.isEmpty())
            continue;
        // The first "=" splits the line, so "A=b=c" gives key "A" and value "b=c". As the line is
        // already trimmed, "D= " is dropped just like "D=".
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Both sides must hold something: "=x", "D=" and "C" are dropped.
        if (eq <= 0 || eq == line.size() - 1)
            continue;
        env.insert(trimBlanks(line.left(eq)), trimBlanks(line.mid(eq + 1)));
    }
    return env;
}

QString ACPSettingsPage::formatEnvText(const QMap<QString, QString>& env)
{
    QStringList lines;
    // The map iterates in key order, so equal environments give equal text.
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        lines << it.key() + QLatin1Char('=') + it.value();
    return lines.join(QLatin1Char('\n'));
}

} // namespace tegu
