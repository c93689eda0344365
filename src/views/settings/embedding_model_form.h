#pragma once
// The embedding-model form of the settings window: the five values its dialog edits, filled
// from the one embedding model or a catalogue choice, and saved as that model.

#include "catalogues/model_catalogue.h"
#include "state/model_records.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QString>
#include <optional>

namespace tegu {

class AppState;

class EmbeddingModelForm : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings view model")
    Q_PROPERTY(QString name MEMBER m_name NOTIFY changed)
    Q_PROPERTY(QString address MEMBER m_address NOTIFY changed)
    Q_PROPERTY(int type READ typeIndex WRITE setTypeIndex NOTIFY changed)
    Q_PROPERTY(QString model MEMBER m_model NOTIFY changed)
    Q_PROPERTY(QString token MEMBER m_token NOTIFY changed)
    Q_PROPERTY(bool isEditing READ isEditing NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)
    Q_PROPERTY(bool showsEndpointCompletion READ showsEndpointCompletion NOTIFY changed)

public:
    explicit EmbeddingModelForm(AppState& state, QObject* parent = nullptr);

    Q_INVOKABLE void editEmbeddingModel();
    void applyEmbeddingModelSelection(const EmbeddingModelProvider& provider,
                                      const std::optional<EmbeddingModelInfo>& model, const QString& customName);
    Q_INVOKABLE void saveEmbeddingModel();
    Q_INVOKABLE void resetEmbeddingModelForm();
    Q_INVOKABLE void completeEndpointURL();
    Q_INVOKABLE void deleteEmbeddingModel();

    int typeIndex() const { return int(EmbeddingModel::allModelTypes().indexOf(m_type)); }
    void setTypeIndex(int index);
    // There is one embedding model: the dialog edits it whenever it exists.
    bool isEditing() const;
    bool canSave() const { return !m_name.isEmpty() && !m_address.isEmpty() && !m_model.isEmpty(); }
    bool showsEndpointCompletion() const;

signals:
    void changed();
    void presentRequested();

private:
    AppState& m_state;
    QString m_name, m_address, m_model, m_token;
    EmbeddingModel::ModelType m_type = EmbeddingModel::ModelType::openai;
};

} // namespace tegu
