// Chat models, local agents and the embedding model.

#include "state/app_state.h"
#include "state/json_codec.h"
#include "state/service_registry.h"

#include <algorithm>

namespace tegu {

// Edits the chat models, the local agents and the embedding model. An agent also appears as a chat
// model, its mirror, which is tied to it by text: this function joins AIModel::acpPrefix and the
// agent's id, addACPClient stores the result as the mirror's name and model, and deleteACPClient
// builds it again to find the mirror. Changing how the text is built would cut stored mirrors off
// from their agents. Edits change the list first, then mark it, emit its signal and save.
QString AppState::acpMirrorText(const QUuid& clientId)
{
    return AIModel::acpPrefix + json::uuidText(clientId);
}

void AppState::addModel(const QString& name, const QString& address, AIModel::ModelType type, const QString& model,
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
    // The other models lose the flag before the new one joins the list, so a model added as
    // default ends up as the only default.
    if (isDefault) {
        for (AIModel& other : m_models)
            other.isDefault = false;
    }
    m_models.append(std::move(m));
    markListChanged(ListKey::models);
    emit modelsChanged();
    saveData();
}

void AppState::updateModel(const AIModel& model)
{
    const auto it = std::find_if(m_models.begin(), m_models.end(), [&](const AIModel& m) { return m.id == model.id; });
    if (it == m_models.end())
        return;
    // Kept as an index so that the loop can skip the edited row and the assignment can address it.
    const qsizetype row = it - m_models.begin();
    if (model.isDefault) {
        for (qsizetype i = 0; i < m_models.size(); ++i)
            if (i != row)
                m_models[i].isDefault = false;
    }
    // Replaces the whole record, so the caller has to pass a complete model: a field left empty
    // there becomes empty in the list.
    m_models[row] = model;
    markListChanged(ListKey::models);
    emit modelsChanged();
    saveData();
}

void AppState::setDefaultModel(const QUuid& id)
{
    // First every flag is dropped, then the first model with this id gets it. An id that matches
    // nothing therefore leaves no default, and defaultModel returns no value.
    for (AIModel& m : m_models)
        m.isDefault = false;
    for (AIModel& m : m_models) {
        if (m.id == id) {
            m.isDefault = true;
            break;
        }
    }
    markListChanged(ListKey::models);
    emit modelsChanged();
    saveData();
}

std::optional<AIModel> AppState::defaultModel() const
{
    for (const AIModel& m : m_models)
        if (m.isDefault)
            return m;
    return std::nullopt;
}

void AppState::deleteModel(const QUuid& id)
{
    m_models.removeIf([&](const AIModel& m) { return m.id == id; });
    markListChanged(ListKey::models);
    emit modelsChanged();
    // A removed model must not stay selected. The save comes after this, once both changes are
    // made.
    if (m_selectedModelId == id)
        setSelectedModelId(std::nullopt);
    saveData();
}

void AppState::addACPClient(const QString& clientName, const QString& args, const QMap<QString, QString>& env)
{
    ACPClient client;
    client.id = QUuid::createUuid();
    client.clientName = clientName;
    client.args = args;
    client.env = env;
    client.type = QStringLiteral("stdio");

    // Built while client still holds its id; client is moved into its list further down.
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

    m_acpClients.append(std::move(client));
    markListChanged(ListKey::acpClients);
    emit acpClientsChanged();
    m_models.append(std::move(model));
    markListChanged(ListKey::models);
    emit modelsChanged();
    saveData();
}

void AppState::updateACPClient(const QUuid& id, const QString& clientName, const QString& args,
                               const QMap<QString, QString>& env)
{
    for (ACPClient& client : m_acpClients) {
        if (client.id != id)
            continue;
        // The id stays as it is, so the mirror text derived from it still matches this agent.
        client.clientName = clientName;
        client.args = args;
        client.env = env;
        markListChanged(ListKey::acpClients);
        emit acpClientsChanged();
        saveData();
        return;
    }
}

void AppState::deleteACPClient(const QUuid& id)
{
    const auto it =
        std::find_if(m_acpClients.cbegin(), m_acpClients.cend(), [&](const ACPClient& c) { return c.id == id; });
    if (it == m_acpClients.cend())
        return;
    m_acpClients.erase(it);
    markListChanged(ListKey::acpClients);
    emit acpClientsChanged();

    const QString mirror = acpMirrorText(id);
    // Testing both fields still finds a mirror that was renamed through updateModel, as long as
    // its model text is unchanged. The models are marked and signalled only if one was removed.
    if (m_models.removeIf([&](const AIModel& m) { return m.name == mirror || m.model == mirror; }) > 0) {
        markListChanged(ListKey::models);
        emit modelsChanged();
    }

    // The agent is kept under its bare id, without the mirror's prefix.
    if (ACPServiceInterface* acp = ServiceRegistry::acp)
        acp->stop(json::uuidText(id));
    saveData();
}

void AppState::setEmbeddingModel(const QString& name, const QString& address, EmbeddingModel::ModelType type,
                                 const QString& model, const QString& token)
{
    // A new id is made on each call, even for unchanged settings. The overload that takes an
    // optional then puts the record in place before the save.
    EmbeddingModel m;
    m.id = QUuid::createUuid();
    m.name = name;
    m.address = address;
    m.type = type;
    m.model = model;
    m.token = token;
    setEmbeddingModel(std::optional<EmbeddingModel>(std::move(m)));
    saveData();
}

} // namespace tegu
