/*
 * Keeps one action's runs as list rows and turns each new list into the smallest model change it
 * can, so a view keeps its place. setExecutions compares run ids to pick between a row insert, row
 * updates and a reset. Which row is open is held as a run id, not a row number, so it stays with
 * its run when rows shift down. data reads both and builds each value on request.
 */
#include "views/actions/execution_list_model.h"

#include "views/actions/execution_row_text.h"

#include <QVariantList>

namespace tegu {

ExecutionListModel::ExecutionListModel(QObject* parent) : QAbstractListModel(parent) {}

void ExecutionListModel::setExecutions(const QList<ActionExecution>& executions)
{
    // Compares ids by position, with a read from aFrom on. The size test comes first, so at(aFrom
    // + i) stays in range.
    const auto sameIds = [](const QList<ActionExecution>& a, qsizetype aFrom, const QList<ActionExecution>& b) {
        if (a.size() - aFrom != b.size())
            return false;
        for (qsizetype i = 0; i < b.size(); ++i)
            if (a.at(aFrom + i).id != b.at(i).id)
                return false;
        return true;
    };
    // Holds when dropping the first run leaves the known ids: [C, B, A] against [B, A]. A first
    // run arriving in an empty model also passes, as 1 - 1 equals 0.
    if (!executions.isEmpty() && sameIds(executions, 1, m_executions)) {
        beginInsertRows({}, 0, 0); // a new run at the head
        m_executions.prepend(executions.first());
        endInsertRows();
        return;
    }
    if (sameIds(executions, 0, m_executions)) {
        for (qsizetype i = 0; i < executions.size(); ++i) {
            if (executions.at(i) == m_executions.at(i))
                continue;
            // The row is stored before the signal, since views answer dataChanged by calling data.
            m_executions[i] = executions.at(i);
            emit dataChanged(index(int(i)), index(int(i)));
        }
        return;
    }
    beginResetModel();
    m_executions = executions;
    endResetModel();
}

void ExecutionListModel::toggle(const QString& executionId)
{
    const QUuid id(executionId);
    // Both ids are needed below: opening B while A is open changes two rows, A closing and B
    // opening.
    const std::optional<QUuid> before = m_expanded;
    m_expanded = (m_expanded == id) ? std::nullopt : std::optional<QUuid>(id);
    for (qsizetype i = 0; i < m_executions.size(); ++i) {
        const QUuid rowId = m_executions.at(i).id;
        // An empty optional equals no id, so with nothing open before or after, that side matches
        // no row.
        if (rowId == before || rowId == m_expanded)
            emit dataChanged(index(int(i)), index(int(i)), {ExpandedRole, ResultsRole});
    }
}

QString ExecutionListModel::expandedId() const
{
    return m_expanded ? m_expanded->toString(QUuid::WithoutBraces) : QString();
}

int ExecutionListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_executions.size());
}

QVariant ExecutionListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_executions.size())
        return {};
    const ActionExecution& e = m_executions.at(index.row());
    switch (role) {
    case IdRole:
        return e.id.toString(QUuid::WithoutBraces);
    case StatusTextRole:
        return ExecutionRowText::statusText(e.status);
    case StatusColorRole:
        return ExecutionRowText::statusColor(e.status);
    case StartTextRole:
        return ExecutionRowText::startText(e.startTime);
    case SummaryRole:
        return ExecutionRowText::summaryLine(e);
    case ExpandedRole:
        return m_expanded == e.id;
    case ResultsRole: {
        // built only for the open row
        QVariantList cards;
        if (m_expanded == e.id)
            for (const ActionExecution::MessageResult& r : e.messageResults)
                cards.append(ExecutionRowText::resultCard(r));
        return cards;
    }
    }
    return {};
}

QHash<int, QByteArray> ExecutionListModel::roleNames() const
{
    return {{IdRole, "executionId"},   {StatusTextRole, "statusText"}, {StatusColorRole, "statusColor"},
            {StartTextRole, "startText"}, {SummaryRole, "summary"},       {ExpandedRole, "expanded"},
            {ResultsRole, "results"}};
}

} // namespace tegu
