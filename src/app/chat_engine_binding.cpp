/*
 * Joins a chat screen to a conversation engine in both directions. The screen gets a table of
 * callbacks: reads and simple edits go straight to the engine's view state, while actions such as
 * sending, stopping or confirming a tool go through the engine itself. Changes come back through
 * Qt signals connected here. The callbacks hold plain pointers and references, so the engine and
 * its state must outlive every use of the returned table.
 */
#include "app/chat_engine_binding.h"

#include "conversation/conversation_engine.h"

namespace tegu {

namespace {
// The engine calls below that take a model or library id want text, so each such id is put into
// this one upper-case form without braces.
QString idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }
} // namespace

// Bind a given engine and screen once: each call connects the signals again, and Qt keeps
// duplicate connections, so a second call would run every slot twice per change. Nothing is pushed
// to the screen here; it hears only of later changes.
ChatScreen::Engine bindChatEngine(ConversationEngine& engine, ChatScreen& screen)
{
    // Fetched once and dereferenced unchecked, so the engine must already have its state; a state
    // object swapped in later would not reach these callbacks or connections.
    ChatViewState& st = *engine.state();
    ConversationEngine* e = &engine;
    ChatScreen::Engine ops;

    ops.inputText = [&st] { return st.inputText(); };
    ops.setInputText = [&st](const QString& text) { st.setInputText(text); };
    ops.attachedImages = [&st] { return st.attachedImages(); };
    ops.attachImage = [&st](const QImage& image) { st.addAttachedImage(image); };
    ops.removeAttachedImage = [&st](int index) { st.removeAttachedImage(index); };
    ops.isStreaming = [&st] { return st.isStreaming(); };
    ops.streamingMessageId = [&st] { return st.streamingMessageId(); };
    ops.streamingContent = [&st] { return st.streamingContent(); };
    ops.setStreamingState = [&st](std::optional<QUuid> id, const QString& text) { st.setStreaming(id, text); };
    ops.canSend = [e] { return e->canSend(); };
    ops.modelSupportsImage = [e] { return e->modelSupportsImage(); };
    ops.sendMessage = [e] { e->sendMessage(); };
    ops.stopStreaming = [e] { e->stopGeneration(); };
    ops.availableTools = [e] { return e->availableTools(); };
    // No selection reaches the engine as an empty string.
    ops.selectModel = [e](std::optional<QUuid> id) { e->selectModel(id ? idText(*id) : QString()); };
    ops.updateSelectedToolIds = [e](const QStringList& ids) { e->updateSelectedToolIds(ids); };
    ops.updateSelectedMemoryLibraryIds = [e](const QList<QUuid>& ids) {
        QStringList texts;
        for (const QUuid& id : ids)
            texts << idText(id);
        e->updateSelectedMemoryLibraryIds(texts);
    };
    ops.toggleMemoryLibrary = [e](const QUuid& id) { e->toggleMemoryLibrary(idText(id)); };
    // The state marks "no status" with an empty string, which the screen receives as nullopt.
    ops.acpInitializationStatus = [&st]() -> std::optional<QString> {
        if (st.acpInitializationStatus().isEmpty())
            return std::nullopt;
        return st.acpInitializationStatus();
    };
    ops.sessionFiles = [&st] { return st.sessionFiles(); };
    ops.checkSessionFiles = [e] { e->checkSessionFiles(); };
    ops.appear = [e] { e->handleAppear(); };
    ops.disappear = [e] { e->handleDisappear(); };

    // The rows' callbacks act on the session current when they fire.
    ops.confirmScreenshot = [e](const QString& messageId, const QString& callId, bool approved) {
        e->handleScreenshotConfirmation(QString(), messageId, callId, approved);
    };
    ops.confirmTool = [e](const QString& messageId, const QString& callId, bool approved) {
        e->handleToolConfirmation(QString(), messageId, callId, approved);
    };
    ops.alwaysApproveTool = [e](const QString& messageId, const QString& callId) {
        e->alwaysApproveTool(QString(), messageId, callId);
    };
    ops.runInBackground = [e](const QString& callId, const QString& modelCallId) {
        e->handleBackgroundExecution(callId, modelCallId);
    };
    ops.regenerateFromMessage = [e](const QString& messageId) { e->regenerateFromMessage(messageId); };
    ops.editAndResend = [e](const QString& messageId, const QString& text) { e->editAndResend(messageId, text); };
    ops.runningCommandIds = [&st] { return st.runningCommandIds(); };
    ops.portRows = [&st] { return st.portRows(); };
    ops.setPortCheck = [e](bool on) {
        if (on)
            e->startPortCheckTimer();
        else
            e->stopPortCheckTimer();
    };

    // What the engine changes reaches the screen: the input's text, the streamed row alone,
    // the rest of the state through one refresh.
    ChatScreen* s = &screen;
    // Text the screen stored through setInputText can return by this signal; the comparison then
    // leaves the input alone. As the screen is the context object, the connection ends with it.
    QObject::connect(&st, &ChatViewState::inputTextChanged, s, [s, &st] {
        if (s->input()->text() != st.inputText())
            s->input()->setText(st.inputText());
    });
    QObject::connect(&st, &ChatViewState::streamingContentChanged, s, &ChatScreen::streamingStateChanged);
    // The list compiles only while these signals share one signature.
    for (auto signal : {&ChatViewState::streamingChanged, &ChatViewState::attachedImagesChanged,
                        &ChatViewState::sessionFilesChanged, &ChatViewState::acpInitializationStatusChanged})
        QObject::connect(&st, signal, s, &ChatScreen::engineStateChanged);
    QObject::connect(e, &ConversationEngine::inputStateChanged, s, &ChatScreen::engineStateChanged);
    QObject::connect(&st, &ChatViewState::processPortsChanged, s, &ChatScreen::runningCommandsStateChanged);
    return ops;
}

} // namespace tegu
