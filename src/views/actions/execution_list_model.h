#pragma once
// The execution history of one action as list rows, updated by row: a new run at the head is
// one inserted row, a finished run one changed row; only an unrelated list resets the model.

#include "state/action_records.h"

#include <QAbstractListModel>
#include <QSet>
#include <QtQml/qqmlregistration.h>

namespace tegu {

class ExecutionListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the actions screen")
public:
    enum Role { IdRole = Qt::UserRole + 1, StatusTextRole, StatusColorRole, StartTextRole, SummaryRole, ExpandedRole, ResultsRole };

    explicit ExecutionListModel(QObject* parent = nullptr);

    void setExecutions(const QList<ActionExecution>& executions);
    // Opens or closes one row's details (one at a time, as the screen keeps one id).
    Q_INVOKABLE void toggle(const QString& executionId);
    QString expandedId() const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    QList<ActionExecution> m_executions;
    std::optional<QUuid> m_expanded;
};

} // namespace tegu
