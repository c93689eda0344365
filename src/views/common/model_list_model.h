#pragma once
// The configured chat models as pickers list them, in stored order: the shown name (a local
// agent as "ACP: " and its client's name) and the capability symbols.

#include "views/common/id_list_model.h"

#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <optional>

namespace tegu {

class AppState;
struct AIModel;

class ModelListModel : public IdListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the screens that list models")
public:
    enum Role { ModelIdRole = Qt::UserRole + 1, DisplayNameRole, CapabilitySymbolsRole, IsAgentRole };

    explicit ModelListModel(AppState& state, QObject* parent = nullptr);

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // A local agent stands in the list as a model named "acp-" and its client id.
    static bool isAgentName(const QString& name);
    static bool isAgentModel(const AIModel& model);
    // The text shown for a model: "ACP: " and its address for an agent, else its name.
    static QString displayName(const AIModel& model);
    // The same for an id looked up in state; "模型" when absent or unknown.
    static QString displayName(const AppState& state, const std::optional<QUuid>& modelId);
    // The symbols of what the model takes and does, in the order they are drawn:
    // "text.alignleft", "photo", "wrench.fill", "lightbulb".
    static QStringList capabilitySymbols(const AIModel& model);

private:
    void resync();
    const AIModel* modelAt(int row) const;

    AppState& m_state;
};

} // namespace tegu
