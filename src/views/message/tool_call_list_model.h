#pragma once
// The tool-call cards of one message: a row per call, in the message's order. A call keeps its
// place in its message (a round only appends calls, and a call's record is replaced where it
// stands), so a new list of calls is applied by place: only the rows whose record differs are
// reported changed, and rows are added or dropped at the end. A call's result then redraws its
// own card and leaves every other card as it is, where a new list would rebuild them all.

#include "state/message.h"

#include <QAbstractListModel>
#include <QList>
#include <QtQml/qqmlregistration.h>

namespace tegu {

class ToolCallListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of a message row")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        CallRole = Qt::UserRole + 1, // the record (Message::ToolCallInfo)
        ActionsRole,                 // its confirmation buttons: {approve, alwaysApprove, reject}
    };

    using QAbstractListModel::QAbstractListModel;

    void setCalls(const QList<Message::ToolCallInfo>& calls);
    const QList<Message::ToolCallInfo>& calls() const { return m_calls; }
    int count() const { return int(m_calls.size()); }

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : count(); }
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();

private:
    QList<Message::ToolCallInfo> m_calls;
};

} // namespace tegu
