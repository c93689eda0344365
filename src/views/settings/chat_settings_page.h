#pragma once
// The chat settings page: the session token limit, the call depth, the render mode, the
// session-files, parallel-chat and retry switches with the retry count, the group-chat
// modes with the arbitration model, the quick phrases with their dialog, and the deletion of
// the whole chat history. The settings are rows of the settings page model, which saves them.

#include "platform/clock.h"
#include "views/settings/row_list_model.h"
#include "views/settings/settings_page.h"

#include <QObject>
#include <QUuid>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <optional>

namespace tegu {

class AppState;

// The quick phrases: their list, and the add or edit dialog with its two texts.
class QuickPhrasesEditor : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the chat settings page")
    // Each phrase: id, title, value, in list order.
    Q_PROPERTY(tegu::RowListModel* phrases READ phrases CONSTANT)
    Q_PROPERTY(bool showingEditDialog READ showingEditDialog NOTIFY dialogChanged)
    Q_PROPERTY(QString dialogTitle READ dialogTitle NOTIFY dialogChanged)
    Q_PROPERTY(QString editTitle READ editTitle WRITE setEditTitle NOTIFY dialogChanged)
    Q_PROPERTY(QString editValue READ editValue WRITE setEditValue NOTIFY dialogChanged)
    Q_PROPERTY(bool canSave READ canSave NOTIFY dialogChanged)

public:
    QuickPhrasesEditor(AppState& state, std::shared_ptr<Clock> clock, QObject* parent = nullptr);

    RowListModel* phrases() { return &m_phrases; }
    bool showingEditDialog() const { return m_showing; }
    // "新增快捷短语" while adding, "编辑快捷短语" while editing.
    QString dialogTitle() const;
    QString editTitle() const { return m_title; }
    void setEditTitle(const QString& text);
    QString editValue() const { return m_value; }
    void setEditValue(const QString& text);
    // Both texts hold more than blanks and line breaks; they are stored as typed.
    bool canSave() const;
    const std::optional<QUuid>& editingPhraseId() const { return m_editing; }

    Q_INVOKABLE void startAdding();
    // An id no phrase has opens nothing.
    Q_INVOKABLE void startEditing(const QString& id);
    // Every phrase with this id goes, without a question, and the list is saved.
    Q_INVOKABLE void deletePhrase(const QString& id);
    Q_INVOKABLE void cancel();
    // Replaces the edited phrase in its place (id and creation kept) or appends a new one,
    // saves and closes. An edited phrase deleted meanwhile is not brought back.
    Q_INVOKABLE void save();

signals:
    void phrasesChanged();
    void dialogChanged();

private:
    void setShowing(bool on);
    void refresh();

    AppState& m_state;
    std::shared_ptr<Clock> m_clock;
    bool m_showing = false;
    std::optional<QUuid> m_editing;
    QString m_title;
    QString m_value;
    RowListModel m_phrases;
};

class ChatSettingsPage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(ChatSettingsModel)
    Q_PROPERTY(tegu::SettingsPage* rows READ rows CONSTANT)
    Q_PROPERTY(tegu::QuickPhrasesEditor* quickPhrases READ quickPhrases CONSTANT)
    // The arbitration sub-section ("仲裁模型") stands under the reply mode in arbitration mode only.
    Q_PROPERTY(bool arbitrationShown READ arbitrationShown NOTIFY arbitrationShownChanged)

public:
    // Made by the chat page, on the state the settings window uses.
    explicit ChatSettingsPage(QObject* parent = nullptr);
    ChatSettingsPage(AppState& state, std::shared_ptr<Clock> clock, QObject* parent = nullptr);

    SettingsPage* rows() { return m_rows; }
    QuickPhrasesEditor* quickPhrases() { return &m_phrases; }
    bool arbitrationShown() const;

    // "删除": every session goes, with its folder under the caches folder (a folder the user
    // chose for a session stays); one new session "新的聊天" becomes the current one.
    // Quick phrases, statistics, actions, memories and settings stay.
    Q_INVOKABLE void deleteAllHistory();

signals:
    void arbitrationShownChanged();

private:
    AppState& m_state;
    QuickPhrasesEditor m_phrases;
    SettingsPage* m_rows;
};

// The rows of the chat page, by section: "tokenLimit", "callDepth", "renderMode",
// "sessionFiles", "parallelChat", "autoRetry", "groupChat" (the reply mode), "arbitration" (the
// arbitration model's mode and picker).
QList<SettingRow> chatSettingRows(AppState& state);

} // namespace tegu
