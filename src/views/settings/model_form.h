#pragma once
// The chat-model form of the settings window: what the model dialog edits, how it is filled
// from a stored model or a catalogue choice, when it may be saved, and how it becomes a
// stored model.

#include "catalogues/model_catalogue.h"
#include "state/model_records.h"
#include "views/settings/endpoint_form.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QSet>
#include <QString>
#include <optional>

namespace tegu {

class AppState;

class ModelForm : public EndpointForm {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings view model")
    Q_PROPERTY(int type READ typeIndex WRITE setTypeIndex NOTIFY changed)
    Q_PROPERTY(bool supportsText READ supportsText WRITE setSupportsText NOTIFY changed)
    Q_PROPERTY(bool supportsImage READ supportsImage WRITE setSupportsImage NOTIFY changed)
    Q_PROPERTY(QString extraParams READ extraParams WRITE setExtraParams NOTIFY changed)
    Q_PROPERTY(bool supportsToolCall MEMBER m_supportsToolCall NOTIFY changed)
    Q_PROPERTY(bool supportsReasoning MEMBER m_supportsReasoning NOTIFY changed)
    Q_PROPERTY(QString contextLength MEMBER m_contextLength NOTIFY changed)
    Q_PROPERTY(QString taskStatusApi MEMBER m_taskStatusApi NOTIFY changed)
    Q_PROPERTY(bool isEditing READ isEditing NOTIFY changed)
    Q_PROPERTY(QString jsonError READ jsonErrorText NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)
    Q_PROPERTY(bool showsTaskStatusApi READ showsTaskStatusApi NOTIFY changed)

public:
    explicit ModelForm(AppState& state, QObject* parent = nullptr);

    // "128k" for 131072; "4000"; "" for none.
    static QString formatContextLength(std::optional<qint64> length);
    // The typed text back to a token count: the first digits, times 1024 when the text holds a "k".
    static std::optional<qint64> parseContextLength(const QString& text);
    // Why the extra parameters are not a JSON object or array; nullopt when they are (or empty).
    static std::optional<QString> validateExtraParams(const QString& text);

    void editModel(const AIModel& model);
    Q_INVOKABLE bool editModelWithId(const QString& id);
    // A catalogue choice: a model of the provider, or (model absent) a name the user typed.
    void applyModelSelection(const ChatModelProvider& provider, const std::optional<ChatModelInfo>& model,
                             const QString& customName);
    // A choice of the one-click authorization list: only what it carries is filled (a model
    // wins over a custom name; the tool-call and reasoning flags stay for a custom name).
    void applyAuthProviderSelection(const std::optional<ChatModelProvider>& provider,
                                    const std::optional<ChatModelInfo>& model, const QString& customName,
                                    const QString& apiKey);
    Q_INVOKABLE void saveModel();
    Q_INVOKABLE void resetModelForm();
    Q_INVOKABLE void copyModel();

    int typeIndex() const { return int(AIModel::allModelTypes().indexOf(m_type)); }
    void setTypeIndex(int index) { pickType(AIModel::allModelTypes(), index, m_type); }
    bool supportsText() const { return m_supports.contains(QStringLiteral("text")); }
    void setSupportsText(bool on) { setSupport(QStringLiteral("text"), on); }
    bool supportsImage() const { return m_supports.contains(QStringLiteral("image")); }
    void setSupportsImage(bool on) { setSupport(QStringLiteral("image"), on); }
    QString extraParams() const { return m_extraParams; }
    void setExtraParams(const QString& text);
    bool isEditing() const { return m_editingModel.has_value(); }
    QString jsonErrorText() const { return m_jsonError.value_or(QString()); }
    bool canSave() const;
    bool showsTaskStatusApi() const { return m_type == AIModel::ModelType::asyncTask; }

private:
    void setSupport(const QString& member, bool on);
    void fillFromProvider(const ChatModelProvider& provider);
    void fillFromCatalogueModel(const ChatModelInfo& model);
    void fillFromCustomName(const QString& name);

    AppState& m_state;
    QString m_extraParams, m_contextLength, m_taskStatusApi;
    AIModel::ModelType m_type = AIModel::ModelType::openai;
    QStringList m_supports{QStringLiteral("text")};
    QStringList m_outputs{QStringLiteral("text")};
    bool m_supportsToolCall = false;
    bool m_supportsReasoning = false;
    std::optional<AIModel> m_editingModel;
    std::optional<QString> m_jsonError;
};

} // namespace tegu
