/*
 * Lists the state's models by id key and looks the model up again whenever a role is read, so no
 * copy of it is held here. At construction and on modelsChanged, resync() builds the keys and
 * passes them to syncKeys(); data() goes from row to key to model through modelAt(). The static
 * helpers turn a model into its text and symbols and need no list.
 */
#include "views/common/model_list_model.h"

#include "state/app_state.h"

#include <QSet>

namespace tegu {

ModelListModel::ModelListModel(AppState& state, QObject* parent) : IdListModel(parent), m_state(state)
{
    connect(&state, &AppState::modelsChanged, this, &ModelListModel::resync);
    resync();
}

bool ModelListModel::isAgentName(const QString& name) { return name.startsWith(QLatin1String("acp-")); }

bool ModelListModel::isAgentModel(const AIModel& model) { return isAgentName(model.name) || isAgentName(model.model); }

QString ModelListModel::displayName(const AIModel& model)
{
    // The prefix is looked for in the name alone, while isAgentModel() also accepts it in the
    // model field, so an entry can count as an agent and still show its own name.
    if (isAgentName(model.name))
        return QStringLiteral("ACP: ") + model.address;
    return model.name;
}

QString ModelListModel::displayName(const AppState& state, const std::optional<QUuid>& modelId)
{
    if (modelId) {
        for (const AIModel& m : state.models())
            if (m.id == *modelId)
                return displayName(m);
    }
    return QStringLiteral("模型");
}

QStringList ModelListModel::capabilitySymbols(const AIModel& model)
{
    QStringList symbols;
    if (model.supports.contains(QLatin1String("text")))
        symbols << QStringLiteral("text.alignleft");
    if (model.supports.contains(QLatin1String("image")))
        symbols << QStringLiteral("photo");
    if (model.tool_call)
        symbols << QStringLiteral("wrench.fill");
    if (model.reasoning)
        symbols << QStringLiteral("lightbulb");
    return symbols;
}

void ModelListModel::resync()
{
    QStringList keys;
    QSet<QString> seen;
    for (const AIModel& m : m_state.models()) {
        const QString key = m.id.toString(QUuid::WithoutBraces).toUpper();
        if (seen.contains(key))
            continue; // lookups by id take the first entry
        seen.insert(key);
        keys << key;
    }
    syncKeys(keys);
    // a model edited in place keeps its row but may show other texts
    if (rowCount() > 0)
        emit dataChanged(index(0), index(rowCount() - 1));
}

// Goes by id and not by position, because a skipped duplicate puts rows and state entries out of
// step: with ids A, B, A, C, row 2 is C, which stands at index 3 in the state.
const AIModel* ModelListModel::modelAt(int row) const
{
    const QUuid id = QUuid::fromString(keys().value(row));
    for (const AIModel& m : m_state.models())
        if (m.id == id)
            return &m;
    return nullptr;
}

QVariant ModelListModel::data(const QModelIndex& index, int role) const
{
    const AIModel* m = index.isValid() ? modelAt(index.row()) : nullptr;
    if (!m)
        return {};
    switch (role) {
    case ModelIdRole:
        return keys().at(index.row());
    case Qt::DisplayRole:
    case DisplayNameRole:
        return displayName(*m);
    case CapabilitySymbolsRole:
        return capabilitySymbols(*m);
    case IsAgentRole:
        return isAgentModel(*m);
    }
    return {};
}

QHash<int, QByteArray> ModelListModel::roleNames() const
{
    return {{ModelIdRole, "modelId"},
            {DisplayNameRole, "displayName"},
            {CapabilitySymbolsRole, "capabilitySymbols"},
            {IsAgentRole, "isAgent"}};
}

} // namespace tegu
