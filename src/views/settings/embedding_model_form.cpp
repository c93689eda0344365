/*
 * Carries the single embedding model between AppState and the dialog's fields. The fields are
 * filled from the stored model or from a catalogue choice, each followed by presentRequested to
 * open the dialog; saving writes them back and resets them. The stored model stays untouched until
 * the save.
 */
#include "views/settings/embedding_model_form.h"

#include "state/app_state.h"
#include "state/save_policy.h"

namespace tegu {

EmbeddingModelForm::EmbeddingModelForm(AppState& state, QObject* parent)
    : EndpointForm(QStringLiteral("embeddings"), parent), m_state(state)
{
    // isEditing depends on the stored model and not on a field, so a change in the state must
    // notify the form's bindings too.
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
    // Without a catalogue model the custom name serves as both the display name and the model id.
    m_name = model ? model->name : customName;
    m_model = model ? model->id : customName;
    emit changed();
    emit presentRequested();
}

void EmbeddingModelForm::saveEmbeddingModel()
{
    // Works on a copy of the stored model, so whatever it holds beyond these five values survives
    // the edit.
    if (auto current = m_state.embeddingModel()) {
        current->name = m_name;
        current->address = m_address;
        current->type = m_type;
        current->model = m_model;
        current->token = m_token;
        m_state.savePolicy().apply(SavePolicy::Timing::now, [&] { m_state.setEmbeddingModel(*current); });
    } else {
        m_state.setEmbeddingModel(m_name, m_address, m_type, m_model, m_token);
    }
    resetEmbeddingModelForm();
}

void EmbeddingModelForm::resetEmbeddingModelForm()
{
    // clearEndpointFields covers just the four shared texts, so the type is put back here.
    m_type = EmbeddingModel::ModelType::openai;
    clearEndpointFields();
    emit changed();
}

void EmbeddingModelForm::deleteEmbeddingModel()
{
    m_state.savePolicy().apply(SavePolicy::Timing::now,
                               [&] { m_state.setEmbeddingModel(std::optional<EmbeddingModel>()); });
}

bool EmbeddingModelForm::isEditing() const { return m_state.embeddingModel().has_value(); }

} // namespace tegu
