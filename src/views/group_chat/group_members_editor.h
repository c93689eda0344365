#pragma once
// The group members sheet: a working copy of a session's AI members that the cards edit,
// written back in one piece when the user saves. The member named "用户" stands for the
// user: it is never shown, and saving without one puts a fresh one first.

#include "state/chat_session.h"
#include "views/chat/chat_screen.h"

#include <QAbstractListModel>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <functional>

namespace tegu {

class AppState;

class GroupMembersEditor : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    // The chat screen that presents the sheet: its current session's members are read
    // once when it is set, and written back on saving.
    Q_PROPERTY(tegu::ChatScreen* screen READ screen WRITE setScreen NOTIFY screenChanged)
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
    // The list's height: 120 per member, at most 300.
    Q_PROPERTY(int listHeight READ listHeight NOTIFY countChanged)
    Q_PROPERTY(int maxListHeight READ maxListHeight CONSTANT)
    // The picker's entries: "默认模型", then every configured model's name.
    Q_PROPERTY(QStringList modelNames READ modelNames NOTIFY modelNamesChanged)

public:
    enum Role {
        NameRole = Qt::UserRole + 1,
        SystemPromptRole,
        TemperatureRole,
        TemperatureLabelRole, // one decimal, as the label shows it
        TemperatureTextRole,  // as the number field shows it, in the user's locale
        ModelIndexRole,       // the picker's entry; -1 for a model no longer configured
        ModelTextRole,        // what the picker shows
    };
    Q_ENUM(Role)

    // How the sheet reaches its presenter: read gives the members when the sheet opens,
    // write stores the saved list, close hides the sheet.
    struct Binding {
        std::function<QList<ChatMember>()> read;
        std::function<void(const QList<ChatMember>&)> write;
        std::function<void()> close;
    };

    static const QString kUserMemberName;
    static constexpr double kDefaultTemperature = 0.7;
    static constexpr int kRowHeight = 120;
    static constexpr int kMaxListHeight = 300;

    explicit GroupMembersEditor(QObject* parent = nullptr);
    GroupMembersEditor(AppState& state, Binding binding, QObject* parent = nullptr);

    ChatScreen* screen() const { return m_screen; }
    void setScreen(ChatScreen* screen);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int listHeight() const;
    int maxListHeight() const { return kMaxListHeight; }
    QStringList modelNames() const;
    const QList<ChatMember>& editedMembers() const { return m_members; }

    Q_INVOKABLE void addMember();
    Q_INVOKABLE void removeMember(int row);
    Q_INVOKABLE void setName(int row, const QString& name);
    Q_INVOKABLE void setSystemPrompt(int row, const QString& prompt);
    Q_INVOKABLE void setTemperature(int row, double temperature);
    // A number typed into the field, read in the user's locale; false (nothing changed)
    // when it is no number.
    Q_INVOKABLE bool setTemperatureText(int row, const QString& text);
    // 0 is "默认模型" (no model of its own), n the n-th configured model.
    Q_INVOKABLE void setModelIndex(int row, int index);
    Q_INVOKABLE void save();
    Q_INVOKABLE void cancel();

    // The list saving stores: the working copy, with a fresh user member first when none
    // of it is named "用户".
    static QList<ChatMember> savedMembers(QList<ChatMember> edited);

signals:
    void screenChanged();
    void countChanged();
    void modelNamesChanged();

private:
    void open(AppState& state, Binding binding);
    bool validRow(int row) const { return row >= 0 && row < m_members.size(); }
    void changed(int row, const QList<int>& roles);

    AppState* m_state = nullptr;
    ChatScreen* m_screen = nullptr;
    Binding m_binding;
    QList<ChatMember> m_members;
};

} // namespace tegu
