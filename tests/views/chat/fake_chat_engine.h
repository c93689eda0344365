/*
 * Stands in for the conversation engine behind the chat screen. A test writes to view,
 * imageSupport and tools, and the readings are worked out from these at each call, with nothing
 * cached. The operations change none of that state: each one appends a line to calls, so a test
 * that wants streaming after a send has to set it on view itself. Changes to the view's text,
 * images, initialization status and streaming are passed on as inputStateChanged.
 */
#pragma once
// A conversation engine the screen's tests drive: its screen state is theirs to set, its
// readings follow the engine's rules on that state, and every operation is recorded.

#include "conversation/chat_engine.h"

#include <QStringList>

namespace tegu::test {

class FakeChatEngine : public ChatEngine {
public:
    // Mutable because state() is const yet hands out a pointer through which the screen may write.
    mutable ChatViewState view;
    // A plain field: setting it emits no signal, so a screen already listening is not told of the
    // change.
    bool imageSupport = false;
    QSet<QString> tools;
    // "operation(argument, ...)" in the order called; booleans as true or false
    QStringList calls;

    // The loop needs the four signals to have one signature, since the braced list is deduced as a
    // single type.
    FakeChatEngine()
    {
        // as the engine: what the readings depend on changed
        for (auto signal : {&ChatViewState::inputTextChanged, &ChatViewState::attachedImagesChanged,
                            &ChatViewState::acpInitializationStatusChanged, &ChatViewState::streamingChanged})
            connect(&view, signal, this, &ChatEngine::inputStateChanged);
    }

    ChatViewState* state() const override { return &view; }
    // Attached images decide first: with one attached the answer is imageSupport, whatever the
    // text. Without images, text of spaces alone cannot be sent.
    bool canSend() const override
    {
        if (!view.attachedImages().isEmpty())
            return imageSupport;
        return !view.inputText().trimmed().isEmpty();
    }
    bool modelSupportsImage() const override { return imageSupport; }
    QSet<QString> availableTools() const override { return tools; }
    // Enabled during streaming even with no text, because the button then shows the stop symbol.
    // Attached images do not count here, unlike in canSend().
    bool sendButtonEnabled() const override
    {
        return view.isStreaming() || !view.inputText().trimmed().isEmpty();
    }
    QString sendButtonSymbol() const override
    {
        return view.isStreaming() ? QStringLiteral("stop.fill") : QStringLiteral("paperplane.fill");
    }

    void sendMessage() override { record("sendMessage"); }
    void stopGeneration() override { record("stopGeneration"); }
    void selectModel(const QString& modelId) override { record("selectModel", {modelId}); }
    // The ids are joined by spaces into one argument, so a and b are recorded as
    // updateSelectedToolIds(a b).
    void updateSelectedToolIds(const QStringList& toolIds) override
    {
        record("updateSelectedToolIds", {toolIds.join(QLatin1Char(' '))});
    }
    void updateSelectedMemoryLibraryIds(const QStringList& libraryIds) override
    {
        record("updateSelectedMemoryLibraryIds", {libraryIds.join(QLatin1Char(' '))});
    }
    void toggleMemoryLibrary(const QString& libraryId) override { record("toggleMemoryLibrary", {libraryId}); }
    void handleToolConfirmation(const QString& sessionId, const QString& messageId, const QString& entryId,
                                bool approved) override
    {
        record("handleToolConfirmation", {sessionId, messageId, entryId, flag(approved)});
    }
    void alwaysApproveTool(const QString& sessionId, const QString& messageId, const QString& entryId) override
    {
        record("alwaysApproveTool", {sessionId, messageId, entryId});
    }
    void handleBackgroundExecution(const QString& entryId, const QString& modelCallId) override
    {
        record("handleBackgroundExecution", {entryId, modelCallId});
    }
    void handleScreenshotConfirmation(const QString& sessionId, const QString& messageId, const QString& entryId,
                                      bool approved) override
    {
        record("handleScreenshotConfirmation", {sessionId, messageId, entryId, flag(approved)});
    }
    void regenerateFromMessage(const QString& messageId) override { record("regenerateFromMessage", {messageId}); }
    void editAndResend(const QString& messageId, const QString& editedText) override
    {
        record("editAndResend", {messageId, editedText});
    }
    void handleAppear() override { record("handleAppear"); }
    void handleDisappear() override { record("handleDisappear"); }
    void checkSessionFiles() override { record("checkSessionFiles"); }
    void startPortCheckTimer() override { record("startPortCheckTimer"); }
    void stopPortCheckTimer() override { record("stopPortCheckTimer"); }

private:
    static QString flag(bool on) { return on ? QStringLiteral("true") : QStringLiteral("false"); }
    // An approval with ids s, m and e becomes handleToolConfirmation(s, m, e, true), and a call
    // without arguments becomes sendMessage(). Arguments are not escaped, so a comma inside a text
    // looks like a separator.
    void record(const char* operation, const QStringList& arguments = {})
    {
        calls << QLatin1String(operation) + QLatin1Char('(') + arguments.join(QStringLiteral(", ")) + QLatin1Char(')');
    }
};

} // namespace tegu::test
