#include "views/settings/embedding_model_form.h"

#include "state/app_state.h"
#include "views/settings/model_form.h"

namespace tegu {

EmbeddingModelForm::EmbeddingModelForm(AppState& state, QObject* parent) : QObject(parent), m_state(state)
{
    connect(&m_state, &AppState::embeddingModelChanged, this, &EmbeddingModelForm::changed);
}

void EmbeddingModelForm::editEmbeddingModel()
{
    const auto& current = m_state.embeddingModel();
    if (!current)
        return;
    m_name = current->name;
    m_address = current->address;
    m_type = current->type;
    m_model = current->model;
    m_token = current->token;
    emit changed();
    emit presentRequested();
}

void EmbeddingModelForm::applyEmbeddingModelSelection(const EmbeddingModelProvider& provider,
                                                      const std::optional<EmbeddingModelInfo>& model,
                                                      const QString& customName)
{
    m_address = provider.apiEndpoint;
    m_type = provider.isOpenAICompatible ? EmbeddingModel::ModelType::openai : EmbeddingModel::ModelType::custom;
    m_name = model ? model->name : customName;
    m_model = model ? model->id : customName;
    emit changed();
    emit presentRequested();
}

void EmbeddingModelForm::saveEmbeddingModel()
{
    if (auto current = m_state.embeddingModel()) {
        current->name = m_name;
        current->address = m_address;
        current->type = m_type;
        current->model = m_model;
        current->token = m_token;
        m_state.setEmbeddingModel(*current);
        m_state.saveData();
    } else {
        m_state.setEmbeddingModel(m_name, m_address, m_type, m_model, m_token);
    }
    resetEmbeddingModelForm();
}

void EmbeddingModelForm::resetEmbeddingModelForm()
{
    m_type = EmbeddingModel::ModelType::openai;
    m_name.clear();
    m_address.clear();
    m_model.clear();
    m_token.clear();
    emit changed();
}

void EmbeddingModelForm::completeEndpointURL()
{
    m_address = ModelForm::completeEndpoint(m_address, QStringLiteral("embeddings"));
    emit changed();
}

void EmbeddingModelForm::deleteEmbeddingModel()
{
    m_state.setEmbeddingModel(std::optional<EmbeddingModel>());
    m_state.saveData();
}

void EmbeddingModelForm::setTypeIndex(int index)
{
    const auto all = EmbeddingModel::allModelTypes();
    if (index < 0 || index >= all.size() || all[index] == m_type)
        return;
    m_type = all[index];
    emit changed();
}

bool EmbeddingModelForm::isEditing() const { return m_state.embeddingModel().has_value(); }

bool EmbeddingModelForm::showsEndpointCompletion() const { return ModelForm::offersEndpointCompletion(m_address); }

} // namespace tegu
