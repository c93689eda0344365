#pragma once
// The saved actions as the tab's list rows: a name and whether it is the chosen one. Kept by
// row: a change of the stored actions reports only the rows whose name or mark changed (a run
// or a trigger reports none), and the screen never receives the whole list again, whose
// script copies of a thousand rows each outlived the change until a collection long after.

#include "state/action_records.h"
#include "views/common/id_list_model.h"

#include <QHash>
#include <QtQml/qqmlregistration.h>
#include <optional>

namespace tegu {

class ActionListModel : public IdListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the actions screen")
public:
    enum Role { IdRole = Qt::UserRole + 1, NameRole, SelectedRole };

    using IdListModel::IdListModel;

    // Brings the rows to these actions, `selected` marked.
    void sync(const QList<Action>& actions, const std::optional<QUuid>& selected);

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    struct Row {
        QUuid id;
        QString name;
        bool selected = false;
        bool operator==(const Row&) const = default;
    };

    QList<QUuid> m_ids; // in row order, for the usual change that keeps them
    QHash<QString, Row> m_byKey;
};

} // namespace tegu
