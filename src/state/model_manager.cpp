// Chat models, local agents and the embedding model.

#include "state/model_manager.h"

#include "state/json_codec.h"
#include "state/service_registry.h"

#include <QSet>
#include <algorithm>

namespace tegu {

namespace {
// Used below to build and strip mirror names, while acpMirrorText and newSessionModelId use
// AIModel::acpPrefix. Both must hold the same text. If they differed, addMissingACPMirrors would
// not recognise a mirror made by addACPClient and would add a second one.
const QString kACPPrefix = QStringLiteral("acp-");
} // namespace

// Gives the text that ties a local agent to its mirror, the entry that represents it in the model
// list. It depends only on the client's id, so it stays the same when the client is edited.
QString ModelManager::acpMirrorText(const QUuid& clientId) { return AIModel::acpPrefix + json::uuidText(clientId); }

void ModelManager::addModel(const QString& name, const QString& address, AIModel::ModelType type, const QString& model,
                            const QString& token, const QStringList& supports, const QStringList& outputs,
                            const QString& extraParams, bool tool_call, bool reasoning,
                            std::optional<qint64> contextLength, const QString& taskStatusApi, bool isDefault)
{
    AIModel m;
    m.id = QUuid::createUuid();
    m.name = name;
    m.address = address;
    m.type = type;
    m.model = model;
    m.token = token;
    m.supports = supports;
    m.outputs = outputs;
    m.extraParams = extraParams;
    m.tool_call = tool_call;
    m.reasoning = reasoning;
    m.contextLength = contextLength;
    m.taskStatusApi = taskStatusApi;
    m.isDefault = isDefault;
    // Clearing the other flags keeps at most one default. The new model is not in the list yet, so
    // its own flag is untouched. When isDefault is false nothing is cleared, and the first model
    // added does not become the default by itself.
    if (isDefault) {
        for (AIModel& other : m_state.m_models)
            other.isDefault = false;
    }
    m_state.m_models.append(std::move(m));
    m_state.listChangedAndSaved(AppState::ListKey::models);
}

// Replaces the whole record that has the same id, so the caller must pass every field, not just
// the changed ones. An unknown id changes nothing and saves nothing.
void ModelManager::updateModel(const AIModel& model)
{
    const auto it = std::find_if(m_state.m_models.begin(), m_state.m_models.end(),
                                 [&](const AIModel& m) { return m.id == model.id; });
    if (it == m_state.m_models.end())
        return;
    // An index stays valid if writing to the list makes a shared QList copy its data; an iterator
    // would still point into the old data.
    const qsizetype row = it - m_state.m_models.begin();
    // Passing a model with the flag off leaves the others alone, so unmarking the current default
    // leaves the list with none.
    if (model.isDefault) {
        for (qsizetype i = 0; i < m_state.m_models.size(); ++i)
            if (i != row)
                m_state.m_models[i].isDefault = false;
    }
    m_state.m_models[row] = model;
    m_state.listChangedAndSaved(AppState::ListKey::models);
}

// Clears every flag, then sets the first match. An id that is not in the list therefore leaves no
// default, and that result is saved too.
void ModelManager::setDefaultModel(const QUuid& id)
{
    for (AIModel& m : m_state.m_models)
        m.isDefault = false;
    for (AIModel& m : m_state.m_models) {
        if (m.id == id) {
            m.isDefault = true;
            break;
        }
    }
    m_state.listChangedAndSaved(AppState::ListKey::models);
}

// Returns a copy of the first marked model, so changes to it reach the list only through
// updateModel.
std::optional<AIModel> ModelManager::defaultModel() const
{
    for (const AIModel& m : m_state.m_models)
        if (m.isDefault)
            return m;
    return std::nullopt;
}

// Falls back to the first model in list order that is not an agent. With an agent marked as
// default, followed by X and Y, the result is X. It is empty when the list holds nothing but
// agents.
std::optional<QUuid> ModelManager::newSessionModelId() const
{
    // A local agent is never the model of a new session, even when marked as the default.
    const auto isAgent = [](const AIModel& m) { return m.name.startsWith(AIModel::acpPrefix); };
    const std::optional<AIModel> preferred = defaultModel();
    if (preferred && !isAgent(*preferred))
        return preferred->id;
    for (const AIModel& m : m_state.m_models)
        if (!isAgent(m))
            return m.id;
    return std::nullopt;
}

// The selection is cleared after the removal so that it does not keep a deleted id, and saving
// comes last to follow both changes. No new default is chosen. If the model was an agent's mirror,
// the agent itself stays, and addMissingACPMirrors would create the mirror again.
void ModelManager::deleteModel(const QUuid& id)
{
    m_state.m_models.removeIf([&](const AIModel& m) { return m.id == id; });
    m_state.listChanged(AppState::ListKey::models);
    if (m_state.m_selectedModelId == id)
        m_state.setSelectedModelId(std::nullopt);
    m_state.saveData();
}

void ModelManager::addACPClient(const QString& clientName, const QString& args, const QMap<QString, QString>& env)
{
    ACPClient client;
    client.id = QUuid::createUuid();
    client.clientName = clientName;
    client.args = args;
    client.env = env;
    client.type = QStringLiteral("stdio");

    // Taken before client is moved into its list below. Both name and model get this text, and the
    // lookups accept either one.
    const QString mirror = acpMirrorText(client.id);
    AIModel model;
    model.id = QUuid::createUuid();
    model.name = mirror;
    model.address = clientName;
    model.type = AIModel::ModelType::custom;
    model.model = mirror;
    model.token = QString();
    model.supports = QStringList{QStringLiteral("text")};
    model.outputs = QStringList{QStringLiteral("text")};
    model.extraParams = QString();
    model.tool_call = true;
    model.reasoning = false;
    model.isDefault = false;
    model.contextLength = std::nullopt;
    model.taskStatusApi = QString();

    // The client goes in before its mirror, so by the time the model list is announced as changed,
    // the agent behind the new entry is already present.
    m_state.m_acpClients.append(std::move(client));
    m_state.listChanged(AppState::ListKey::acpClients);
    m_state.m_models.append(std::move(model));
    m_state.listChangedAndSaved(AppState::ListKey::models);
}

// The id is left alone, so the mirror still matches and the model list needs no change.
void ModelManager::updateACPClient(const QUuid& id, const QString& clientName, const QString& args,
                                   const QMap<QString, QString>& env)
{
    m_state.modifyById(m_state.m_acpClients, AppState::ListKey::acpClients, id, [&](ACPClient& client) {
        client.clientName = clientName;
        client.args = args;
        client.env = env;
    });
}

void ModelManager::deleteACPClient(const QUuid& id)
{
    const auto it = std::find_if(m_state.m_acpClients.cbegin(), m_state.m_acpClients.cend(),
                                 [&](const ACPClient& c) { return c.id == id; });
    if (it == m_state.m_acpClients.cend())
        return;
    m_state.m_acpClients.erase(it);
    m_state.listChanged(AppState::ListKey::acpClients);

    const QString mirror = acpMirrorText(id);
    // Checking both fields finds the mirror even if one of them was edited through updateModel.
    // removeIf returns the number removed, so the change is announced only when there was a
    // mirror.
    if (m_state.m_models.removeIf([&](const AIModel& m) { return m.name == mirror || m.model == mirror; }) > 0) {
        m_state.listChanged(AppState::ListKey::models);
    }

    // The agent is kept under its bare id, without the mirror's prefix.
    if (ACPServiceInterface* acp = ServiceRegistry::acp)
        acp->stop(json::uuidText(id));
    m_state.saveData();
}

// Each call creates a new id, even for unchanged settings. An embeddingModelId recorded in a
// memory under the earlier model will not match the new one.
void ModelManager::setEmbeddingModel(const QString& name, const QString& address, EmbeddingModel::ModelType type,
                                     const QString& model, const QString& token)
{
    EmbeddingModel m;
    m.id = QUuid::createUuid();
    m.name = name;
    m.address = address;
    m.type = type;
    m.model = model;
    m.token = token;
    m_state.setEmbeddingModel(std::optional<EmbeddingModel>(std::move(m)));
    m_state.saveData();
}

// Works on a copy of the list and hands it over once at the end. With clients A and B and a mirror
// only for A, one entry for B is appended.
void ModelManager::addMissingACPMirrors()
{
    QList<AIModel> models = m_state.m_models;
    bool added = false;
    for (const ACPClient& client : std::as_const(m_state.m_acpClients)) {
        const QString mirror = kACPPrefix + json::uuidText(client.id);
        const bool present = std::any_of(models.cbegin(), models.cend(),
                                         [&](const AIModel& m) { return m.name == mirror || m.model == mirror; });
        if (present)
            continue;
        AIModel model;
        model.id = QUuid::createUuid();
        model.name = mirror;
        model.model = mirror;
        model.type = AIModel::ModelType::custom;
        model.token = QString();
        model.extraParams = QString();
        model.taskStatusApi = QString();
        model.supports = QStringList{QStringLiteral("text")};
        model.outputs = QStringList{QStringLiteral("text")};
        model.tool_call = true;
        model.reasoning = false;
        model.isDefault = false;
        model.contextLength = std::nullopt;
        // Left empty here, whereas addACPClient stores the client name, so a mirror must be
        // matched by name or model and not by address.
        model.address = QString();
        models.append(model);
        added = true;
    }
    if (added)
        m_state.setModels(std::move(models));
}

// Drops agent entries whose client is gone and keeps ordinary models in their order. The clients
// must be loaded first: with an empty client list, every agent entry would be removed.
void ModelManager::removeOrphanACPModels()
{
    QSet<QString> clientIds;
    for (const ACPClient& client : std::as_const(m_state.m_acpClients))
        clientIds.insert(json::uuidText(client.id));
    QList<AIModel> kept;
    kept.reserve(m_state.m_models.size());
    for (const AIModel& model : std::as_const(m_state.m_models)) {
        if (!model.isACPModel()) {
            kept.append(model);
            continue;
        }
        // remove edits a string in place, so it runs on a copy. A name of "acp-" plus an id
        // becomes the bare id, the form held in clientIds.
        const QString fromName = QString(model.name).remove(kACPPrefix);
        const QString fromModel = QString(model.model).remove(kACPPrefix);
        if (clientIds.contains(fromName) || clientIds.contains(fromModel))
            kept.append(model);
    }
    // Entries are only dropped, never altered, so equal sizes mean nothing changed and the list
    // need not be set again.
    if (kept.size() != m_state.m_models.size())
        m_state.setModels(std::move(kept));
}

} // namespace tegu
