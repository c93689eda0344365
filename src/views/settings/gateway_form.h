#pragma once
// The gateway form of the settings window: what the gateway dialog edits, the port as it is
// typed, when it may be saved, and how it becomes a stored gateway.

#include "state/model_records.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QtQml/qqmlregistration.h>
#include <optional>

namespace tegu {

class AppState;

class GatewayForm : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the gateways page")
    Q_PROPERTY(bool showing READ showing NOTIFY showingChanged)
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY changed)
    Q_PROPERTY(QString port READ port WRITE setPort NOTIFY changed)
    Q_PROPERTY(int outputType READ outputTypeIndex WRITE setOutputTypeIndex NOTIFY changed)
    // The model menu: "请选择模型", then the models' names; the index of the chosen one, 0 for
    // none, -1 for a model that is no longer listed.
    Q_PROPERTY(QStringList modelEntries READ modelEntries NOTIFY changed)
    Q_PROPERTY(int modelIndex READ modelIndex WRITE setModelIndex NOTIFY changed)
    Q_PROPERTY(bool isEditing READ isEditing NOTIFY changed)
    Q_PROPERTY(bool isFormValid READ isFormValid NOTIFY changed)

public:
    explicit GatewayForm(AppState& state, QObject* parent = nullptr);

    // What the port field keeps of a typed text: its numeric characters; a number read from
    // them that is 0 or above 65535 becomes "8080".
    static QString filterPort(const QString& text);
    static bool isValidPort(const QString& text);

    bool showing() const { return m_showing; }
    QString title() const { return m_title; }
    void setTitle(const QString& title);
    QString port() const { return m_port; }
    void setPort(const QString& text);
    int outputTypeIndex() const { return int(ModelGateway::allOutputTypes().indexOf(m_outputType)); }
    void setOutputTypeIndex(int index);
    QStringList modelEntries() const;
    int modelIndex() const;
    void setModelIndex(int index);
    const std::optional<QUuid>& selectedModelId() const { return m_selectedModelId; }
    bool isEditing() const { return m_editing.has_value(); }
    bool isFormValid() const;

    // The "新增模型网关" button: the dialog opens with what the last reset left.
    Q_INVOKABLE void openAdd();
    void editModelGateway(const ModelGateway& gateway);
    // Stores the form (nothing without a model or a valid port), resets it and closes the dialog.
    Q_INVOKABLE void save();
    // Resets the form and closes the dialog; nothing is stored.
    Q_INVOKABLE void cancel();
    void saveModelGateway();
    void resetModelGatewayForm();

signals:
    void changed();
    void showingChanged();

private:
    void setShowing(bool on);

    AppState& m_state;
    bool m_showing = false;
    std::optional<ModelGateway> m_editing;
    QString m_title;
    QString m_port = QStringLiteral("8080");
    ModelGateway::OutputType m_outputType = ModelGateway::OutputType::openai;
    std::optional<QUuid> m_selectedModelId;
};

} // namespace tegu
