/*
 * Applies a new list of calls to the rows that attached views already show, and serves each row's
 * record and confirmation buttons. setCalls compares both lists place by place, then trims or
 * extends the tail, so views get narrow change signals instead of a reset.
 */
#include "views/message/tool_call_list_model.h"

#include "views/message/message_row_model.h"

namespace tegu {

void ToolCallListModel::setCalls(const QList<Message::ToolCallInfo>& calls)
{
    const int before = count();
    const int after = int(calls.size());
    const int kept = std::min(before, after);
    // the records that changed in place, reported in runs of neighbouring rows
    for (int row = 0; row < kept;) {
        if (m_calls.at(row) == calls.at(row)) {
            ++row;
            continue;
        }
        // Extends the run while the next row differs too: if rows 1, 2 and 4 of five differ, the
        // signals cover 1 to 2, then 4 to 4.
        int last = row;
        while (last + 1 < kept && !(m_calls.at(last + 1) == calls.at(last + 1)))
            ++last;
        for (int i = row; i <= last; ++i)
            m_calls[i] = calls.at(i);
        emit dataChanged(index(row), index(last));
        row = last + 1;
    }
    // Going from five rows to three removes rows 3 to 4; Qt needs this inclusive range announced
    // before the list changes.
    if (after < before) {
        beginRemoveRows({}, after, before - 1);
        m_calls.resize(after);
        endRemoveRows();
    } else if (after > before) {
        beginInsertRows({}, before, after - 1);
        m_calls.append(calls.mid(before));
        endInsertRows();
    }
    if (after != before)
        emit countChanged();
}

QVariant ToolCallListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Message::ToolCallInfo& call = m_calls.at(index.row());
    switch (role) {
    case CallRole:
        return QVariant::fromValue(call);
    case ActionsRole:
        return MessageRowModel::confirmationActionsOf(call);
    default:
        return {};
    }
}

QHash<int, QByteArray> ToolCallListModel::roleNames() const
{
    return {{CallRole, QByteArrayLiteral("call")}, {ActionsRole, QByteArrayLiteral("actions")}};
}

} // namespace tegu
