#pragma once
// The chat tab's root object: it makes the view models of every part of the screen on the
// application's state, wires them to the conversation engine (through ChatEngine, its one
// face) and holds what the sheets show (the configuration, save-as-action, search, members
// and file sheets).

#include "conversation/chat_engine.h"
#include "views/chat/attachment_sheet.h"
#include "views/chat/chat_config_form.h"
#include "views/chat/chat_toolbar.h"
#include "views/chat/message_list_controller.h"
#include "views/chat/session_files_panel.h"
#include "views/chat/session_search.h"
#include "views/chat/session_sidebar.h"
#include "views/chat/session_status_menu.h"
#include "views/chat/suggestion_editor.h"
#include "views/chat/tool_picker.h"

#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QUuid>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <optional>

namespace tegu {

class AppState;

class ChatScreen : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tegu::SuggestionEditor* input READ input CONSTANT)
    Q_PROPERTY(tegu::ChatToolbar* toolbar READ toolbar CONSTANT)
    Q_PROPERTY(tegu::SessionStatusMenu* statusMenu READ statusMenu CONSTANT)
    Q_PROPERTY(tegu::ToolPicker* toolPicker READ toolPicker CONSTANT)
    Q_PROPERTY(tegu::SessionSidebar* sidebar READ sidebar CONSTANT)
    Q_PROPERTY(tegu::SessionSearch* search READ search CONSTANT)
    Q_PROPERTY(tegu::AttachmentSheet* attachments READ attachments CONSTANT)
    Q_PROPERTY(tegu::SessionFilesPanel* files READ files CONSTANT)
    Q_PROPERTY(tegu::ChatConfigForm* config READ config CONSTANT)
    Q_PROPERTY(tegu::MessageListController* messageList READ messageList CONSTANT)

    Q_PROPERTY(bool showConfigDialog MEMBER m_showConfigDialog NOTIFY sheetsChanged)
    Q_PROPERTY(bool showSearchDialog READ showSearchDialog WRITE setShowSearchDialog NOTIFY sheetsChanged)
    Q_PROPERTY(bool showSaveAsActionDialog MEMBER m_showSaveAsActionDialog NOTIFY sheetsChanged)
    Q_PROPERTY(QString actionName MEMBER m_actionName NOTIFY sheetsChanged)
    // The group members sheet, opened by a member's avatar or the add-member button.
    Q_PROPERTY(bool showGroupChatMembersConfig READ showGroupChatMembersConfig WRITE setShowGroupChatMembersConfig
                   NOTIFY sheetsChanged)
    // {path, name, sizeText, content} while the text viewer shows; empty otherwise
    Q_PROPERTY(QVariantMap selectedFileItem READ selectedFileItem NOTIFY sheetsChanged)
    Q_PROPERTY(QString htmlPreviewPath READ htmlPreviewPath NOTIFY sheetsChanged)

    Q_PROPERTY(bool streaming READ streaming NOTIFY engineChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY engineChanged)
    Q_PROPERTY(bool sendButtonEnabled READ sendButtonEnabled NOTIFY engineChanged)
    Q_PROPERTY(QString sendButtonSymbol READ sendButtonSymbol NOTIFY engineChanged)
    // Told only when the images change: a keystroke must not rebuild the image row.
    Q_PROPERTY(QVariantList attachedImages READ attachedImages NOTIFY attachedImagesChanged)
    Q_PROPERTY(bool showImageWarning READ showImageWarning NOTIFY engineChanged)
    Q_PROPERTY(bool filesPanelShown READ filesPanelShown NOTIFY engineChanged)
    Q_PROPERTY(bool isGroupChat READ isGroupChat NOTIFY sessionChanged)
    // the shown session's id; empty when none
    Q_PROPERTY(QString sessionKey READ sessionKey NOTIFY sessionChanged)
    Q_PROPERTY(QVariantList memberStrip READ memberStrip NOTIFY sessionChanged)
    Q_PROPERTY(bool showsAddMember READ showsAddMember NOTIFY sessionChanged)
    // The running-commands bar: {"processId", "port", "url"} rows, and whether commands run.
    Q_PROPERTY(QVariantList portRows READ portRows NOTIFY runningCommandsChanged)
    Q_PROPERTY(bool hasRunningCommands READ hasRunningCommands NOTIFY runningCommandsChanged)
    // The engine's modal alert (a send over the token limit, a photo not saved): shown while it has a title.
    Q_PROPERTY(bool alertVisible READ alertVisible NOTIFY alertChanged)
    Q_PROPERTY(QString alertTitle READ alertTitle NOTIFY alertChanged)
    Q_PROPERTY(QString alertText READ alertText NOTIFY alertChanged)

public:
    // engine: the conversation engine, living longer than the screen; null: none, the screen
    // shows an idle, empty conversation.
    ChatScreen(AppState& state, ChatEngine* engine, std::unique_ptr<CameraBackend> camera, QObject* parent = nullptr);
    // Made by the chat tab, on the state and engine the application set.
    explicit ChatScreen(QObject* parent = nullptr);
    ~ChatScreen() override;

    // What screens made in QML run on; the application sets both before the window loads.
    static void setAppState(AppState* state);
    using EngineFactory = std::function<ChatEngine*()>;
    static void setEngineFactory(EngineFactory factory);
    // What the sidebar's agent button opens (the agent picker lives above this screen);
    // without one the button says the picker is not available.
    static void setAgentSelectorOpener(std::function<void()> opener);

    SuggestionEditor* input() { return &m_input; }
    ChatToolbar* toolbar() { return m_toolbar.get(); }
    SessionStatusMenu* statusMenu() { return m_statusMenu.get(); }
    ToolPicker* toolPicker() { return m_toolPicker.get(); }
    SessionSidebar* sidebar() { return m_sidebar.get(); }
    SessionSearch* search() { return m_search.get(); }
    AttachmentSheet* attachments() { return m_attachments.get(); }
    SessionFilesPanel* files() { return m_files.get(); }
    ChatConfigForm* config() { return &m_config; }
    MessageListController* messageList() { return m_messageList.get(); }

    bool showSearchDialog() const { return m_showSearchDialog; }
    void setShowSearchDialog(bool shown);
    QVariantMap selectedFileItem() const { return m_selectedFileItem; }
    QString htmlPreviewPath() const { return m_htmlPreviewPath; }

    bool streaming() const;
    bool canSend() const;
    bool sendButtonEnabled() const { return m_engine->sendButtonEnabled(); }
    QString sendButtonSymbol() const { return m_engine->sendButtonSymbol(); }
    // The attached images as small PNG data addresses for the thumbnails, each made once.
    QVariantList attachedImages() const { return m_thumbnails; }
    bool showImageWarning() const;
    bool filesPanelShown() const;
    bool isGroupChat() const;
    QString sessionKey() const;
    QVariantList memberStrip() const;
    bool showsAddMember() const;

    // The session row's "配置聊天": the form takes the session's values and the sheet opens.
    void openSessionConfig(const ChatSession& session);
    void openSaveAsAction(const ChatSession& session);
    Q_INVOKABLE void saveConfig();
    Q_INVOKABLE void cancelConfig();
    Q_INVOKABLE void saveAsAction();
    Q_INVOKABLE void cancelSaveAsAction();
    Q_INVOKABLE void closeFileViewer();
    // The text viewer's folder button: the file selected in the desktop's file manager.
    Q_INVOKABLE void revealSelectedFile() const;
    Q_INVOKABLE void closeHtmlPreview();

    Q_INVOKABLE void removeAttachedImage(int index);
    Q_INVOKABLE void sendOrStop();
    Q_INVOKABLE void openAttachments();
    bool showGroupChatMembersConfig() const { return m_showGroupChatMembersConfig; }
    void setShowGroupChatMembersConfig(bool shown);
    // The state the screen shows: the members sheet reads and stores the members through it.
    AppState& appState() const { return *m_state; }

    // What a message row's buttons ask for, handed to the engine.
    Q_INVOKABLE void confirmScreenshot(const QString& messageId, const QString& toolCallId, bool approved);
    Q_INVOKABLE void confirmTool(const QString& messageId, const QString& toolCallId, bool approved);
    Q_INVOKABLE void alwaysApproveTool(const QString& messageId, const QString& toolCallId);
    Q_INVOKABLE void runInBackground(const QString& toolCallId, const QString& modelCallId);
    Q_INVOKABLE void regenerateFromMessage(const QString& messageId);
    Q_INVOKABLE void editAndResend(const QString& messageId, const QString& text);

    QVariantList portRows() const;
    bool hasRunningCommands() const;

    bool alertVisible() const { return engineState().alertVisible(); }
    QString alertTitle() const { return engineState().alertTitle(); }
    QString alertText() const { return engineState().alertText(); }
    // The alert's button: it closes.
    Q_INVOKABLE void dismissAlert() { engineState().dismissAlert(); }

signals:
    void sheetsChanged();
    void engineChanged();
    void attachedImagesChanged();
    void sessionChanged();
    void runningCommandsChanged();
    void alertChanged();
    // An image of the session's files opens in an image window of its own.
    void imageWindowRequested(const QString& path);

private:
    void build(AppState& state, ChatEngine* engine, std::unique_ptr<CameraBackend> camera);
    // What the engine changes reaches the screen: the input's text, the streamed row alone,
    // the rest through one refresh.
    void followEngine();
    // The engine's state changed (streaming, files, agent status).
    void engineStateChanged();
    // The attached images changed: the thumbnails of new ones are made, those of gone ones dropped.
    void attachedImagesStateChanged();
    // The streamed text or the streaming message changed: only that message's row redraws.
    void streamingStateChanged();
    // The running commands or their ports changed: the bar shows and refreshes while any run.
    void runningCommandsStateChanged();
    ChatViewState& engineState() const { return *m_engine->state(); }
    // A conversation not begun and without a model takes the model a new session would get,
    // so that a model added in the settings is the chat's model.
    void adoptNewSessionModel();

    AppState* m_state = nullptr;
    std::unique_ptr<ChatEngine> m_absentEngine; // stands in when none was given
    ChatEngine* m_engine = nullptr;
    std::optional<QUuid> m_configSessionId;
    std::optional<QUuid> m_saveAsActionSessionId;
    SuggestionEditor m_input;
    ChatConfigForm m_config;
    std::unique_ptr<CurrentSessionWatch> m_watch;
    std::unique_ptr<ChatToolbar> m_toolbar;
    std::unique_ptr<SessionStatusMenu> m_statusMenu;
    std::unique_ptr<ToolPicker> m_toolPicker;
    std::unique_ptr<SessionSidebar> m_sidebar;
    std::unique_ptr<SessionSearch> m_search;
    std::unique_ptr<AttachmentSheet> m_attachments;
    std::unique_ptr<SessionFilesPanel> m_files;
    std::unique_ptr<MessageListController> m_messageList;
    bool m_shownStreaming = false; // what engineChanged last told the screen
    bool m_portCheckRunning = false;
    bool m_showConfigDialog = false;
    bool m_showSearchDialog = false;
    bool m_showSaveAsActionDialog = false;
    bool m_showGroupChatMembersConfig = false;
    QString m_actionName;
    QVariantMap m_selectedFileItem;
    QVariantList m_thumbnails;
    QHash<qint64, QString> m_thumbnailByImage; // by the attached image's cache key
    QString m_htmlPreviewPath;
};

} // namespace tegu
