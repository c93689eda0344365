/*
 * Joins one conversation engine and the application's state to the view models of the chat screen.
 * Both constructors go through build, which makes the parts, gives them callbacks into the engine
 * and then follows the engine's signals. User actions reach the engine through those callbacks or
 * the methods QML invokes, and results come back as changes of its ChatViewState. These are sorted
 * by cost: a streamed chunk updates the message list, while a start, an end or a change of files
 * refreshes more. The sheets keep their own flags and values here and share one signal,
 * sheetsChanged.
 */
#include "views/chat/chat_screen.h"

#include "platform/file_manager.h"
#include "platform/png.h"
#include "state/app_state.h"
#include "state/json_codec.h"
#include "views/chat/chat_input.h"

namespace tegu {

namespace {
// Not owned. It is read when a screen is made in QML, which falls back to AppState::shared() while
// it is null.
AppState* g_state = nullptr;
std::function<void()>& agentSelectorOpener()
{
    // Made on the first call, so a setter can run before or after the other statics of the program
    // are initialised.
    static std::function<void()> opener;
    return opener;
}

ChatScreen::EngineFactory& engineFactory()
{
    static ChatScreen::EngineFactory factory;
    return factory;
}

// The screen without an engine: nothing streams, nothing can be sent, operations do nothing.
class AbsentChatEngine final : public ChatEngine {
public:
    // Hands out the same object on each call, so the connections made in followEngine and the
    // later reads through engineState() meet on one state. The member is mutable because this
    // method is const but gives a pointer that can be written through.
    ChatViewState* state() const override { return &m_state; }
    bool canSend() const override { return false; }
    bool modelSupportsImage() const override { return false; }
    QSet<QString> availableTools() const override { return {}; }
    bool sendButtonEnabled() const override { return false; }
    QString sendButtonSymbol() const override { return QStringLiteral("paperplane.fill"); }
    void sendMessage() override {}
    void stopGeneration() override {}
    void selectModel(const QString&) override {}
    void updateSelectedToolIds(const QStringList&) override {}
    void updateSelectedMemoryLibraryIds(const QStringList&) override {}
    void toggleMemoryLibrary(const QString&) override {}
    void handleToolConfirmation(const QString&, const QString&, const QString&, bool) override {}
    void alwaysApproveTool(const QString&, const QString&, const QString&) override {}
    void handleBackgroundExecution(const QString&, const QString&) override {}
    void handleScreenshotConfirmation(const QString&, const QString&, const QString&, bool) override {}
    void regenerateFromMessage(const QString&) override {}
    void editAndResend(const QString&, const QString&) override {}
    void handleAppear() override {}
    void handleDisappear() override {}
    void checkSessionFiles() override {}
    void startPortCheckTimer() override {}
    void stopPortCheckTimer() override {}

private:
    mutable ChatViewState m_state;
};
} // namespace

// Affects screens made afterwards; one that exists keeps the state it was built on.
void ChatScreen::setAppState(AppState* state) { g_state = state; }
void ChatScreen::setEngineFactory(EngineFactory factory) { engineFactory() = std::move(factory); }
void ChatScreen::setAgentSelectorOpener(std::function<void()> opener) { agentSelectorOpener() = std::move(opener); }

ChatScreen::ChatScreen(AppState& state, ChatEngine* engine, std::unique_ptr<CameraBackend> camera, QObject* parent)
    : QObject(parent)
{
    build(state, engine, std::move(camera));
    // Has to follow build, which creates the session watch and sets the engine that this uses.
    adoptNewSessionModel();
}

ChatScreen::ChatScreen(QObject* parent) : QObject(parent)
{
    AppState& state = g_state ? *g_state : AppState::shared();
    // The order matters. The engine from the factory may already hold text or a running reply, and
    // signals tell only of later changes, so engineStateChanged reads its present state once.
    // handleAppear comes last, when the connections are in place to carry whatever it changes.
    build(state, engineFactory() ? engineFactory()() : nullptr, makeMultimediaCamera());
    engineStateChanged();
    adoptNewSessionModel();
    m_engine->handleAppear();
}

ChatScreen::~ChatScreen()
{
    // The timer is stopped only if this screen started it. The engine can still be called here
    // even when it is the absent one, since members are destroyed after this body ends.
    if (m_portCheckRunning)
        m_engine->stopPortCheckTimer();
    m_engine->handleDisappear();
}

void ChatScreen::build(AppState& state, ChatEngine* engine, std::unique_ptr<CameraBackend> camera)
{
    m_state = &state;
    if (!engine) {
        m_absentEngine = std::make_unique<AbsentChatEngine>();
        engine = m_absentEngine.get();
    }
    m_engine = engine;
    m_watch = std::make_unique<CurrentSessionWatch>(state);
    // One change of the watch is passed on as two signals, because the properties are split
    // between them: sessionChanged covers the id and members, engineChanged the flags such as
    // canSend and filesPanelShown.
    connect(m_watch.get(), &CurrentSessionWatch::changed, this, &ChatScreen::sessionChanged);
    connect(m_watch.get(), &CurrentSessionWatch::changed, this, &ChatScreen::engineChanged);

    // the input: Return sends when the engine says a message can go
    m_input.setSuggestionSource([this] { return chat_input::inputSuggestions(*m_state); });
    // Return does nothing while an answer streams, unlike the button's sendOrStop, which stops it.
    m_input.setOnEnter([this] {
        if (chat_input::shouldSendOnEnter(streaming(), canSend()))
            m_engine->sendMessage();
    });
    // the engine tells what follows from the text (the send button) by inputStateChanged
    connect(&m_input, &SuggestionEditor::textChanged, this, [this] {
        // The comparison ends the round trip with followEngine. Typing "a" sets the engine's text
        // to "a"; when that change is signalled back, the two texts are equal and neither side
        // writes again.
        if (engineState().inputText() != m_input.text())
            engineState().setInputText(m_input.text());
    });

    ChatToolbar::Operations ops;
    // No chosen model is passed to the engine as an empty string.
    ops.selectModel = [this](std::optional<QUuid> id) { m_engine->selectModel(id ? json::uuidText(*id) : QString()); };
    ops.updateSelectedToolIds = [this](const QStringList& ids) { m_engine->updateSelectedToolIds(ids); };
    ops.setMemoryLibraries = [this](const QList<QUuid>& ids) {
        QStringList texts;
        for (const QUuid& id : ids)
            texts << json::uuidText(id);
        m_engine->updateSelectedMemoryLibraryIds(texts);
    };
    ops.toggleMemoryLibrary = [this](const QUuid& id) { m_engine->toggleMemoryLibrary(json::uuidText(id)); };
    ops.availableTools = [this] { return m_engine->availableTools(); };
    m_toolbar = std::make_unique<ChatToolbar>(state, ops);

    m_statusMenu = std::make_unique<SessionStatusMenu>(
        state,
        [this]() -> std::optional<QString> {
            // An empty status becomes no value, so the menu can tell "nothing to report" from a
            // text to show.
            const QString& status = engineState().acpInitializationStatus();
            return status.isEmpty() ? std::nullopt : std::optional<QString>(status);
        },
        [this] { return streaming(); });

    // The selection is read from the watch at each call, so the picker follows a change of
    // session. Its choice goes through the toolbar's operations instead of straight to the engine,
    // so m_toolbar must exist by the time a tool is picked.
    m_toolPicker = std::make_unique<ToolPicker>(
        state,
        [this] {
            const ChatSession* s = m_watch->current();
            return s ? s->selectedToolIds : QStringList();
        },
        [this] { return m_engine->availableTools(); },
        [this](const QStringList& ids) { m_toolbar->operations().updateSelectedToolIds(ids); });
    connect(m_watch.get(), &CurrentSessionWatch::changed, m_toolPicker.get(), &ToolPicker::refresh);

    m_sidebar = std::make_unique<SessionSidebar>(
        state, SessionSidebar::Openers{[this](const ChatSession& s) { openSessionConfig(s); },
                                       [this](const ChatSession& s) { openSaveAsAction(s); },
                                       agentSelectorOpener(),
                                       [this] { setShowSearchDialog(true); }});
    m_search = std::make_unique<SessionSearch>(state);
    // Closing goes through the setter and not the flag, because the setter also resets the search.
    connect(m_search.get(), &SessionSearch::closeRequested, this, [this] { setShowSearchDialog(false); });

    // Images go into the engine's state and not into this screen; the thumbnails follow from
    // attachedImagesChanged. The camera backend is handed over here, so the parameter is spent
    // afterwards.
    m_attachments = std::make_unique<AttachmentSheet>(
        state,
        AttachmentSheet::Hooks{[this] { return m_engine->modelSupportsImage(); },
                               [this](const QImage& image) { engineState().addAttachedImage(image); },
                               [this] { m_engine->checkSessionFiles(); },
                               [this](const QString& title, const QString& text) {
                                   engineState().showAlert(title, text);
                               }},
        std::move(camera));

    m_files = std::make_unique<SessionFilesPanel>(state, [this] { return engineState().sessionFiles(); });
    connect(m_files.get(), &SessionFilesPanel::textOpened, this,
            [this](const QString& path, const QString& name, const QString& size, const QString& content) {
                // Filling the map is what opens the text viewer; closeFileViewer empties it again.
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
    connect(m_files.get(), &SessionFilesPanel::imageOpened, this, &ChatScreen::imageWindowRequested);
    MessageListController::Streaming streamingHooks;
    streamingHooks.messageId = [this] { return engineState().streamingMessageId(); };
    streamingHooks.content = [this] { return engineState().streamingContent(); };
    streamingHooks.set = [this](std::optional<QUuid> id, const QString& text) { engineState().setStreaming(id, text); };
    // sendMessage takes no text, so it has to be in the engine's state first. Setting it there
    // directly as well as in the input keeps the send from depending on the textChanged
    // connection. A draft in the input is replaced.
    streamingHooks.sendText = [this](const QString& text) {
        m_input.setText(text);
        engineState().setInputText(text);
        m_engine->sendMessage();
    };
    m_messageList = std::make_unique<MessageListController>(state, streamingHooks);
    // a search hit shows its message
    connect(m_search.get(), &SessionSearch::messageChosen, m_messageList.get(), &MessageListController::revealMessage);

    connect(&state, &AppState::autoShowSessionFilesChanged, this, &ChatScreen::engineChanged);
    connect(&state, &AppState::modelsChanged, this, &ChatScreen::engineChanged);
    connect(&state, &AppState::modelsChanged, this, &ChatScreen::adoptNewSessionModel);
    // Comes after the parts are made, because the slots it connects use m_statusMenu, m_files and
    // m_messageList without checking them. The call after it makes thumbnails for images the
    // engine holds already.
    followEngine();
    attachedImagesStateChanged();
}

void ChatScreen::followEngine()
{
    // Fetched once for all these connections, while engineState() asks the engine each time. An
    // engine must therefore return the same state object for as long as the screen lives, or its
    // changes would go unheard.
    ChatViewState* st = m_engine->state();
    connect(st, &ChatViewState::inputTextChanged, this, [this, st] {
        // The other half of the text sync set up in build. When the typing itself caused the
        // change, the texts match and the editor is left alone.
        if (m_input.text() != st->inputText())
            m_input.setText(st->inputText());
    });
    // Kept apart from the full refresh below because it fires as text streams in, when reloading
    // the files and menus each time would be waste.
    connect(st, &ChatViewState::streamingContentChanged, this, &ChatScreen::streamingStateChanged);
    // The signals listed here must have the same signature, since the loop deduces one pointer
    // type for them.
    for (auto signal : {&ChatViewState::streamingChanged, &ChatViewState::sessionFilesChanged,
                        &ChatViewState::acpInitializationStatusChanged})
        connect(st, signal, this, &ChatScreen::engineStateChanged);
    connect(st, &ChatViewState::attachedImagesChanged, this, &ChatScreen::attachedImagesStateChanged);
    // the engine's readings (a keystroke changes them): only the screen's flags are read again
    connect(m_engine, &ChatEngine::inputStateChanged, this, &ChatScreen::engineChanged);
    connect(st, &ChatViewState::processPortsChanged, this, &ChatScreen::runningCommandsStateChanged);
    connect(st, &ChatViewState::alertTitleChanged, this, &ChatScreen::alertChanged);
    connect(st, &ChatViewState::alertTextChanged, this, &ChatScreen::alertChanged);
}

void ChatScreen::adoptNewSessionModel()
{
    // only when the models change or the screen appears: a model the user took away in
    // this conversation stays away until then
    const ChatSession* s = m_watch->current();
    // Nothing is adopted without a session, over a model already selected, or once the
    // conversation has messages.
    if (!s || s->selectedModelId || !s->messages.isEmpty())
        return;
    if (const std::optional<QUuid> id = m_state->newSessionModelId())
        m_engine->selectModel(json::uuidText(*id));
}

void ChatScreen::engineStateChanged()
{
    const QString& text = engineState().inputText();
    // Needed besides the connection in followEngine, for text the engine held before that
    // connection was made.
    if (text != m_input.text())
        m_input.setText(text);
    m_statusMenu->agentStatusChanged();
    m_files->refresh();
    m_messageList->streamingChanged();
    // Recorded before the signal goes out, so that streamingStateChanged, called for the same
    // start or end, finds no difference and does not refresh the screen a second time.
    m_shownStreaming = streaming();
    emit engineChanged();
}

void ChatScreen::attachedImagesStateChanged()
{
    QVariantList thumbnails;
    // A fresh map is built on each call and replaces the old one, so the entries of removed images
    // drop out without a separate clean-up.
    QHash<qint64, QString> byImage;
    for (const QImage& image : engineState().attachedImages()) {
        // The lookup inserts a null string for a new key, and null means not made yet. For images
        // A, B, A with A known from before, the first A comes from the old map, B is encoded, and
        // the second A is found here.
        QString& url = byImage[image.cacheKey()];
        if (url.isNull())
            url = m_thumbnailByImage.value(image.cacheKey());
        // The scaling makes the image cover 200 x 200 and keeps its proportions: 800 x 400 becomes
        // 400 x 200. An image smaller than that is enlarged.
        if (url.isNull()) {
            // small enough to decode at once, large enough for a 100-point tile on a 2x screen
            const QByteArray png =
                encodePNG(image.scaled(200, 200, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation))
                    .value_or(QByteArray());
            // If encoding fails, this is still a non-null string without image data, so the image
            // keeps its place in the row and is not encoded again on the next change.
            url = QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
        }
        // One entry for each image, in the engine's order, even for duplicates:
        // removeAttachedImage uses the position in this list as the index in the engine's.
        thumbnails << url;
    }
    // Replaced only after the loop, which still reads the old map for thumbnails to reuse.
    m_thumbnailByImage = std::move(byImage);
    m_thumbnails = std::move(thumbnails);
    emit attachedImagesChanged(); // the image warning follows the engine's own input signal
}

void ChatScreen::streamingStateChanged()
{
    m_messageList->streamingChanged();
    // a chunk leaves the rest of the screen as it is; a reply that starts or ends does not
    if (streaming() != m_shownStreaming) {
        m_shownStreaming = streaming();
        m_statusMenu->agentStatusChanged();
        emit engineChanged();
    }
}

void ChatScreen::runningCommandsStateChanged()
{
    // the bar appears with the first running command and its refresh runs until the last ends
    const bool running = hasRunningCommands();
    // Only the change between none and some counts. Going from 0 to 1 commands starts the timer, 1
    // to 2 leaves it running, 2 to 0 stops it. The flag is set before the engine is called, so a
    // port change signalled from inside that call does not start or stop it twice.
    if (running != m_portCheckRunning) {
        m_portCheckRunning = running;
        if (running)
            m_engine->startPortCheckTimer();
        else
            m_engine->stopPortCheckTimer();
    }
    // Sent even when the timer is left as it was, since the rows can change while commands keep
    // running.
    emit runningCommandsChanged();
}

QVariantList ChatScreen::portRows() const { return engineState().portRows(); }

bool ChatScreen::hasRunningCommands() const { return !engineState().runningCommandIds().isEmpty(); }

void ChatScreen::setShowSearchDialog(bool shown)
{
    if (shown == m_showSearchDialog)
        return;
    // Set before the reset, so a close request raised during it would return at the check above.
    m_showSearchDialog = shown;
    if (!shown)
        m_search->reset();
    emit sheetsChanged();
}

bool ChatScreen::streaming() const { return engineState().isStreaming(); }
bool ChatScreen::canSend() const { return m_engine->canSend(); }

bool ChatScreen::showImageWarning() const
{
    return !engineState().attachedImages().isEmpty() && !m_engine->modelSupportsImage();
}

bool ChatScreen::filesPanelShown() const
{
    // Depends on a setting and on the file list, which is why changes of either one lead to
    // engineChanged.
    return m_state->autoShowSessionFiles() && !engineState().sessionFiles().isEmpty();
}

QString ChatScreen::sessionKey() const
{
    const ChatSession* s = m_watch->current();
    return s ? s->id.toString(QUuid::WithoutBraces) : QString();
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
    // The id is kept and not the session, so saveConfig can reach it later even if another session
    // has become current.
    m_configSessionId = session.id;
    m_config.load(session);
    // The flag is written directly and not through the QML property, so the signal has to be
    // emitted by hand, here and in the other sheet methods.
    m_showConfigDialog = true;
    emit sheetsChanged();
}

void ChatScreen::openSaveAsAction(const ChatSession& session)
{
    m_saveAsActionSessionId = session.id;
    // The session's title is the suggested name; QML edits it through the actionName property.
    m_actionName = session.title;
    m_showSaveAsActionDialog = true;
    emit sheetsChanged();
}

void ChatScreen::setShowGroupChatMembersConfig(bool shown)
{
    if (m_showGroupChatMembersConfig == shown)
        return;
    m_showGroupChatMembersConfig = shown;
    emit sheetsChanged();
}

void ChatScreen::saveConfig()
{
    // Return reaches here as well as the button, which is disabled without a title
    if (!m_config.canSave())
        return;
    // the session the sheet was opened for, whichever is current now
    if (m_configSessionId)
        m_state->updateSessionSettings(*m_configSessionId, m_config.title(), m_config.systemPrompt(),
                                       m_config.contextCount(), m_config.memorySimilarityThreshold(),
                                       m_config.maxMemoryCount(), m_config.temperature());
    // Reached only with a form that can be saved; otherwise the sheet stays open with the user's
    // entries.
    m_showConfigDialog = false;
    emit sheetsChanged();
}

void ChatScreen::cancelConfig()
{
    // The form keeps its edits for now; openSessionConfig loads it from a session before the sheet
    // is shown again.
    m_showConfigDialog = false;
    emit sheetsChanged();
}

void ChatScreen::saveAsAction()
{
    if (m_saveAsActionSessionId)
        m_state->saveSessionAsAction(m_actionName, *m_saveAsActionSessionId);
    // Cleared after the save, which takes the name from this member.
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
    // With no file selected the map has no such key, the path comes out empty and nothing is
    // opened.
    const QString path = m_selectedFileItem.value(QStringLiteral("path")).toString();
    if (!path.isEmpty())
        revealInFileManager(path);
}

void ChatScreen::closeHtmlPreview()
{
    m_htmlPreviewPath.clear();
    emit sheetsChanged();
}

void ChatScreen::removeAttachedImage(int index)
{
    // a thumbnail built for a list that has changed since removes nothing
    if (index < 0 || index >= engineState().attachedImageCount())
        return;
    // The thumbnails are not touched here; they are rebuilt when the engine's state reports the
    // change.
    engineState().removeAttachedImage(index);
}

void ChatScreen::sendOrStop()
{
    // Streaming is tested first, so one button serves both purposes and a press during a reply
    // stops it, even if a message could be sent.
    if (streaming())
        m_engine->stopGeneration();
    else if (canSend())
        m_engine->sendMessage();
    // Sent even if neither branch ran, so the button's state is read again after each press.
    emit engineChanged();
}

void ChatScreen::openAttachments() { m_attachments->open(); }

// The rows' buttons act on the session current when they are pressed.
void ChatScreen::confirmScreenshot(const QString& messageId, const QString& toolCallId, bool approved)
{
    m_engine->handleScreenshotConfirmation(QString(), messageId, toolCallId, approved);
}

void ChatScreen::confirmTool(const QString& messageId, const QString& toolCallId, bool approved)
{
    m_engine->handleToolConfirmation(QString(), messageId, toolCallId, approved);
}

void ChatScreen::alwaysApproveTool(const QString& messageId, const QString& toolCallId)
{
    m_engine->alwaysApproveTool(QString(), messageId, toolCallId);
}

void ChatScreen::runInBackground(const QString& toolCallId, const QString& modelCallId)
{
    m_engine->handleBackgroundExecution(toolCallId, modelCallId);
}

void ChatScreen::regenerateFromMessage(const QString& messageId) { m_engine->regenerateFromMessage(messageId); }

void ChatScreen::editAndResend(const QString& messageId, const QString& text)
{
    // The edited text goes to the engine as an argument and not by way of m_input, so this call
    // leaves a draft in the input alone.
    m_engine->editAndResend(messageId, text);
}

} // namespace tegu
