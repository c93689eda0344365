#include "views/chat/chat_screen.h"

#include "platform/file_manager.h"
#include "platform/png.h"
#include "state/app_state.h"
#include "views/chat/chat_input.h"

namespace tegu {

namespace {
AppState* g_state = nullptr;
ChatScreen::EngineFactory& engineFactory()
{
    static ChatScreen::EngineFactory factory;
    return factory;
}

template <typename R, typename... A>
R callOr(const std::function<R(A...)>& fn, R fallback, A... args)
{
    return fn ? fn(args...) : fallback;
}

// Calls an engine operation the screen was given; an absent one does nothing.
template <typename... P, typename... A>
void callIf(const std::function<void(P...)>& fn, A&&... args)
{
    if (fn)
        fn(std::forward<A>(args)...);
}
} // namespace

void ChatScreen::setAppState(AppState* state) { g_state = state; }
void ChatScreen::setEngineFactory(EngineFactory factory) { engineFactory() = std::move(factory); }

ChatScreen::ChatScreen(AppState& state, Engine engine, std::unique_ptr<CameraBackend> camera, QObject* parent)
    : QObject(parent)
{
    build(state, std::move(engine), std::move(camera));
    adoptNewSessionModel();
}

ChatScreen::ChatScreen(QObject* parent) : QObject(parent)
{
    AppState& state = g_state ? *g_state : AppState::shared();
    build(state, Engine(), makeMultimediaCamera());
    if (engineFactory())
        m_engine = engineFactory()(*this);
    engineStateChanged();
    adoptNewSessionModel();
    callIf(m_engine.appear);
}

ChatScreen::~ChatScreen()
{
    if (m_portCheckRunning)
        callIf(m_engine.setPortCheck, false);
    callIf(m_engine.disappear);
}

void ChatScreen::build(AppState& state, Engine engine, std::unique_ptr<CameraBackend> camera)
{
    m_state = &state;
    m_engine = std::move(engine);
    m_watch = std::make_unique<CurrentSessionWatch>(state);
    connect(m_watch.get(), &CurrentSessionWatch::changed, this, &ChatScreen::sessionChanged);
    connect(m_watch.get(), &CurrentSessionWatch::changed, this, &ChatScreen::engineChanged);

    // the input: Return sends when the engine says a message can go
    m_input.setSuggestionSource([this] { return chat_input::inputSuggestions(*m_state); });
    m_input.setOnEnter([this] {
        if (chat_input::shouldSendOnEnter(streaming(), canSend()) && m_engine.sendMessage)
            m_engine.sendMessage();
    });
    connect(&m_input, &SuggestionEditor::textChanged, this, [this] {
        if (m_engine.setInputText && (!m_engine.inputText || m_engine.inputText() != m_input.text()))
            m_engine.setInputText(m_input.text());
        emit engineChanged();
    });

    ChatToolbar::Operations ops;
    ops.selectModel = [this](std::optional<QUuid> id) {
        if (m_engine.selectModel)
            m_engine.selectModel(id);
    };
    ops.updateSelectedToolIds = [this](const QStringList& ids) {
        if (m_engine.updateSelectedToolIds)
            m_engine.updateSelectedToolIds(ids);
    };
    ops.setMemoryLibraries = [this](const QList<QUuid>& ids) {
        if (m_engine.updateSelectedMemoryLibraryIds)
            m_engine.updateSelectedMemoryLibraryIds(ids);
    };
    ops.toggleMemoryLibrary = [this](const QUuid& id) {
        if (m_engine.toggleMemoryLibrary)
            m_engine.toggleMemoryLibrary(id);
    };
    ops.availableTools = [this] { return callOr(m_engine.availableTools, QSet<QString>()); };
    m_toolbar = std::make_unique<ChatToolbar>(state, ops);

    m_statusMenu = std::make_unique<SessionStatusMenu>(
        state, [this] { return callOr(m_engine.acpInitializationStatus, std::optional<QString>()); });

    m_toolPicker = std::make_unique<ToolPicker>(
        state,
        [this] {
            const ChatSession* s = m_watch->current();
            return s ? s->selectedToolIds : QStringList();
        },
        [this] { return m_toolbar->selectedAvailableToolCount(); },
        [this](const QStringList& ids) { m_toolbar->operations().updateSelectedToolIds(ids); });
    connect(m_watch.get(), &CurrentSessionWatch::changed, m_toolPicker.get(), &ToolPicker::refresh);

    m_sidebar = std::make_unique<SessionSidebar>(
        state, SessionSidebar::Openers{[this](const ChatSession& s) { openSessionConfig(s); },
                                       [this](const ChatSession& s) { openSaveAsAction(s); },
                                       [this] {
                                           m_showAgentSelector = true;
                                           emit sheetsChanged();
                                       },
                                       [this] { setShowSearchDialog(true); }});
    m_search = std::make_unique<SessionSearch>(state);
    connect(m_search.get(), &SessionSearch::closeRequested, this, [this] { setShowSearchDialog(false); });

    m_attachments = std::make_unique<AttachmentSheet>(
        state,
        AttachmentSheet::Hooks{[this] { return callOr(m_engine.modelSupportsImage, false); },
                               [this](const QImage& image) {
                                   if (m_engine.attachImage)
                                       m_engine.attachImage(image);
                                   emit engineChanged();
                               },
                               [this] {
                                   if (m_engine.checkSessionFiles)
                                       m_engine.checkSessionFiles();
                               }},
        std::move(camera));

    m_files = std::make_unique<SessionFilesPanel>(state, [this] { return callOr(m_engine.sessionFiles, QStringList()); });
    connect(m_files.get(), &SessionFilesPanel::textOpened, this,
            [this](const QString& path, const QString& name, const QString& size, const QString& content) {
                m_selectedFileItem = {{QStringLiteral("path"), path},
                                      {QStringLiteral("name"), name},
                                      {QStringLiteral("sizeText"), size},
                                      {QStringLiteral("content"), content}};
                emit sheetsChanged();
            });
    connect(m_files.get(), &SessionFilesPanel::htmlOpened, this, [this](const QString& path) {
        m_htmlPreviewPath = path;
        emit sheetsChanged();
    });
    connect(m_files.get(), &SessionFilesPanel::imageOpened, this, [this](const QString& path) {
        m_imagePreviewPath = path;
        emit sheetsChanged();
    });
    MessageListController::Streaming streamingHooks;
    streamingHooks.messageId = [this] { return callOr(m_engine.streamingMessageId, std::optional<QUuid>()); };
    streamingHooks.content = [this] { return callOr(m_engine.streamingContent, QString()); };
    streamingHooks.set = [this](std::optional<QUuid> id, const QString& text) {
        if (m_engine.setStreamingState)
            m_engine.setStreamingState(id, text);
    };
    streamingHooks.sendText = [this](const QString& text) {
        m_input.setText(text);
        if (m_engine.setInputText)
            m_engine.setInputText(text);
        if (m_engine.sendMessage)
            m_engine.sendMessage();
    };
    m_messageList = std::make_unique<MessageListController>(state, streamingHooks);

    connect(&state, &AppState::autoShowSessionFilesChanged, this, &ChatScreen::engineChanged);
    connect(&state, &AppState::modelsChanged, this, &ChatScreen::engineChanged);
    connect(&state, &AppState::modelsChanged, this, &ChatScreen::adoptNewSessionModel);
}

void ChatScreen::adoptNewSessionModel()
{
    // only when the models change or the screen appears: a model the user took away in
    // this conversation stays away until then
    const ChatSession* s = m_watch->current();
    if (!s || s->selectedModelId || !s->messages.isEmpty())
        return;
    if (const std::optional<QUuid> id = m_state->newSessionModelId())
        callIf(m_engine.selectModel, id);
}

void ChatScreen::engineStateChanged()
{
    if (m_engine.inputText) {
        const QString text = m_engine.inputText();
        if (text != m_input.text())
            m_input.setText(text);
    }
    m_statusMenu->agentStatusChanged();
    m_files->refresh();
    m_messageList->streamingChanged();
    m_shownStreaming = streaming();
    emit engineChanged();
}

void ChatScreen::streamingStateChanged()
{
    m_messageList->streamingChanged();
    // a chunk leaves the rest of the screen as it is; a reply that starts or ends does not
    if (streaming() != m_shownStreaming) {
        m_shownStreaming = streaming();
        emit engineChanged();
    }
}

void ChatScreen::runningCommandsStateChanged()
{
    // the bar appears with the first running command and its refresh runs until the last ends
    const bool running = hasRunningCommands();
    if (running != m_portCheckRunning) {
        m_portCheckRunning = running;
        callIf(m_engine.setPortCheck, running);
    }
    emit runningCommandsChanged();
}

QVariantList ChatScreen::portRows() const { return callOr(m_engine.portRows, QVariantList()); }

bool ChatScreen::hasRunningCommands() const { return !callOr(m_engine.runningCommandIds, QList<qint64>()).isEmpty(); }

void ChatScreen::setShowSearchDialog(bool shown)
{
    if (shown == m_showSearchDialog)
        return;
    m_showSearchDialog = shown;
    if (!shown)
        m_search->reset();
    emit sheetsChanged();
}

bool ChatScreen::streaming() const { return callOr(m_engine.isStreaming, false); }
bool ChatScreen::canSend() const { return callOr(m_engine.canSend, false); }

QVariantList ChatScreen::attachedImages() const
{
    QVariantList list;
    for (const QImage& image : callOr(m_engine.attachedImages, QList<QImage>())) {
        const QByteArray png =
            encodePNG(image.scaled(200, 200, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation)).value_or(QByteArray());
        list << QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
    }
    return list;
}

bool ChatScreen::showImageWarning() const
{
    return !callOr(m_engine.attachedImages, QList<QImage>()).isEmpty() && !callOr(m_engine.modelSupportsImage, false);
}

bool ChatScreen::filesPanelShown() const
{
    return m_state->autoShowSessionFiles() && !callOr(m_engine.sessionFiles, QStringList()).isEmpty();
}

bool ChatScreen::isGroupChat() const
{
    const ChatSession* s = m_watch->current();
    return s && s->isGroupChat;
}

QVariantList ChatScreen::memberStrip() const
{
    const ChatSession* s = m_watch->current();
    return s ? chat_input::memberStrip(*s) : QVariantList();
}

bool ChatScreen::showsAddMember() const
{
    const ChatSession* s = m_watch->current();
    return s && chat_input::showsAddMember(*s);
}

void ChatScreen::openSessionConfig(const ChatSession& session)
{
    m_configSessionId = session.id;
    m_config.load(session);
    m_showConfigDialog = true;
    emit sheetsChanged();
}

void ChatScreen::openSaveAsAction(const ChatSession& session)
{
    m_saveAsActionSessionId = session.id;
    m_actionName = session.title;
    m_showSaveAsActionDialog = true;
    emit sheetsChanged();
}

void ChatScreen::saveConfig()
{
    // the session the sheet was opened for, whichever is current now
    if (m_configSessionId)
        m_state->updateSessionSettings(*m_configSessionId, m_config.title(), m_config.systemPrompt(),
                                       m_config.contextCount(), m_config.memorySimilarityThreshold(),
                                       m_config.maxMemoryCount(), m_config.temperature());
    m_showConfigDialog = false;
    emit sheetsChanged();
}

void ChatScreen::cancelConfig()
{
    m_showConfigDialog = false;
    emit sheetsChanged();
}

void ChatScreen::saveAsAction()
{
    if (m_saveAsActionSessionId)
        m_state->saveSessionAsAction(m_actionName, *m_saveAsActionSessionId);
    m_actionName.clear();
    m_showSaveAsActionDialog = false;
    emit sheetsChanged();
}

void ChatScreen::cancelSaveAsAction()
{
    m_actionName.clear();
    m_showSaveAsActionDialog = false;
    emit sheetsChanged();
}

void ChatScreen::closeFileViewer()
{
    m_selectedFileItem.clear();
    emit sheetsChanged();
}

void ChatScreen::revealSelectedFile() const
{
    const QString path = m_selectedFileItem.value(QStringLiteral("path")).toString();
    if (!path.isEmpty())
        revealInFileManager(path);
}

void ChatScreen::closeHtmlPreview()
{
    m_htmlPreviewPath.clear();
    emit sheetsChanged();
}

void ChatScreen::closeImagePreview()
{
    m_imagePreviewPath.clear();
    emit sheetsChanged();
}

void ChatScreen::removeAttachedImage(int index)
{
    // a thumbnail built for a list that has changed since removes nothing
    if (index < 0 || index >= callOr(m_engine.attachedImages, QList<QImage>()).size())
        return;
    if (m_engine.removeAttachedImage)
        m_engine.removeAttachedImage(index);
    emit engineChanged();
}

void ChatScreen::sendOrStop()
{
    if (streaming()) {
        if (m_engine.stopStreaming)
            m_engine.stopStreaming();
    } else if (canSend() && m_engine.sendMessage) {
        m_engine.sendMessage();
    }
    emit engineChanged();
}

void ChatScreen::openAttachments() { m_attachments->open(); }

void ChatScreen::openMembersConfig()
{
    m_showMembers = true;
    emit sheetsChanged();
}

void ChatScreen::confirmScreenshot(const QString& messageId, const QString& toolCallId, bool approved)
{
    callIf(m_engine.confirmScreenshot, messageId, toolCallId, approved);
}

void ChatScreen::confirmTool(const QString& messageId, const QString& toolCallId, bool approved)
{
    callIf(m_engine.confirmTool, messageId, toolCallId, approved);
}

void ChatScreen::alwaysApproveTool(const QString& messageId, const QString& toolCallId)
{
    callIf(m_engine.alwaysApproveTool, messageId, toolCallId);
}

void ChatScreen::runInBackground(const QString& toolCallId, const QString& modelCallId)
{
    callIf(m_engine.runInBackground, toolCallId, modelCallId);
}

void ChatScreen::regenerateFromMessage(const QString& messageId)
{
    callIf(m_engine.regenerateFromMessage, messageId);
}

void ChatScreen::editAndResend(const QString& messageId, const QString& text)
{
    callIf(m_engine.editAndResend, messageId, text);
}

} // namespace tegu
