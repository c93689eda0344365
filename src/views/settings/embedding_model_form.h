#pragma once
// The embedding-model form of the settings window: the five values its dialog edits, filled
// from the one embedding model or a catalogue choice, and saved as that model.

#include "catalogues/model_catalogue.h"
#include "state/model_records.h"
#include "views/settings/endpoint_form.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QString>
#include <optional>

namespace tegu {

class AppState;

class EmbeddingModelForm : public EndpointForm {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings view model")
    Q_PROPERTY(int type READ typeIndex WRITE setTypeIndex NOTIFY changed)
    Q_PROPERTY(bool isEditing READ isEditing NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)

public:
    explicit EmbeddingModelForm(AppState& state, QObject* parent = nullptr);

    Q_INVOKABLE void editEmbeddingModel();
    void applyEmbeddingModelSelection(const EmbeddingModelProvider& provider,
                                      const std::optional<EmbeddingModelInfo>& model, const QString& customName);
    Q_INVOKABLE void saveEmbeddingModel();
    Q_INVOKABLE void resetEmbeddingModelForm();
    Q_INVOKABLE void deleteEmbeddingModel();

    int typeIndex() const { return int(EmbeddingModel::allModelTypes().indexOf(m_type)); }
    void setTypeIndex(int index) { pickType(EmbeddingModel::allModelTypes(), index, m_type); }
    // There is one embedding model: the dialog edits it whenever it exists.
    bool isEditing() const;
    bool canSave() const { return !m_name.isEmpty() && !m_address.isEmpty() && !m_model.isEmpty(); }

private:
    AppState& m_state;
    EmbeddingModel::ModelType m_type = EmbeddingModel::ModelType::openai;
};

} // namespace tegu
