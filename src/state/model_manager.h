#pragma once
// Chat models, local agents (each with its mirrored model) and the embedding model.
// AppState forwards these operations here; the lists stay AppState's, changed through it.

#include "state/app_state.h"

namespace tegu {

class ModelManager {
public:
    explicit ModelManager(AppState& state)
        : m_state(state)
    {
    }

    static QString acpMirrorText(const QUuid& clientId);
    void addModel(const QString& name, const QString& address, AIModel::ModelType type, const QString& model,
                  const QString& token, const QStringList& supports, const QStringList& outputs,
                  const QString& extraParams, bool tool_call, bool reasoning, std::optional<qint64> contextLength,
                  const QString& taskStatusApi, bool isDefault);
    void updateModel(const AIModel& model);
    void setDefaultModel(const QUuid& id);
    std::optional<AIModel> defaultModel() const;
    std::optional<QUuid> newSessionModelId() const;
    void deleteModel(const QUuid& id);
    void addACPClient(const QString& clientName, const QString& args, const QMap<QString, QString>& env);
    void updateACPClient(const QUuid& id, const QString& clientName, const QString& args,
                         const QMap<QString, QString>& env);
    void deleteACPClient(const QUuid& id);
    void setEmbeddingModel(const QString& name, const QString& address, EmbeddingModel::ModelType type,
                           const QString& model, const QString& token);
    void removeOrphanACPModels();
    // Loading: a mirrored model for each agent that lacks one.
    void addMissingACPMirrors();

private:
    AppState& m_state;
};

} // namespace tegu
