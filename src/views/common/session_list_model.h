#pragma once
// The chat sessions as the sidebar lists them: pinned sessions first, then the others,
// each run in the state's order. Follows the state row by row; a streamed chunk (which
// changes only a message) touches no row here.

#include "views/common/id_list_model.h"

#include <QSet>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

namespace tegu {

class AppState;

class SessionListModel : public IdListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the screens that list sessions")
public:
    enum Role { SessionIdRole = Qt::UserRole + 1, TitleRole, IsPinnedRole, IsCurrentRole, IsGroupChatRole };

    explicit SessionListModel(AppState& state, QObject* parent = nullptr);

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The session ids in display order.
    static QList<QUuid> displayOrder(const AppState& state);
    Q_INVOKABLE QString sessionIdAt(int row) const { return keys().value(row); }
    // The current session's row; -1 when it is not listed.
    Q_INVOKABLE int currentRow() const { return m_currentKey.isEmpty() ? -1 : int(keys().indexOf(m_currentKey)); }

private:
    void resync();

    AppState& m_state;
    QString m_currentKey;
    QSet<QString> m_pinnedKeys;
};

} // namespace tegu
