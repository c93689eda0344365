#pragma once
// What the chat screen asks of the conversation engine, declared once: the screen state the
// engine writes, the readings of the current session the screen shows and the operations of
// the screen's parts. ConversationEngine implements it; the screen's tests use a fake.

#include "conversation/chat_view_state.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

namespace tegu {

class ChatEngine : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // The input, the attached images, the reply streaming on screen, the session's files,
    // the local agent's status and the running commands with their ports.
    virtual ChatViewState* state() const = 0;

    // --- readings on the current session; inputStateChanged when any may have changed --------
    virtual bool canSend() const = 0;
    virtual bool modelSupportsImage() const = 0;
    virtual QSet<QString> availableTools() const = 0;
    // The send button: the stop button while a reply streams, else it sends the input.
    virtual bool sendButtonEnabled() const = 0;
    virtual QString sendButtonSymbol() const = 0;

    // --- sending ----------------------------------------------------------------------------------
    // The input field's text and attachments.
    virtual void sendMessage() = 0;
    // Stops the current session's reply; the text received so far stays.
    virtual void stopGeneration() = 0;

    // --- toolbar selections on the current session, ids as upper-case UUID text -----------------
    virtual void selectModel(const QString& modelId) = 0; // "" for none
    virtual void updateSelectedToolIds(const QStringList& toolIds) = 0;
    virtual void updateSelectedMemoryLibraryIds(const QStringList& libraryIds) = 0;
    virtual void toggleMemoryLibrary(const QString& libraryId) = 0;

    // --- a message row's buttons; ids as upper-case UUID text, sessionId empty: the current one --
    virtual void handleToolConfirmation(const QString& sessionId, const QString& messageId, const QString& entryId,
                                        bool approved) = 0;
    virtual void alwaysApproveTool(const QString& sessionId, const QString& messageId, const QString& entryId) = 0;
    virtual void handleBackgroundExecution(const QString& entryId, const QString& modelCallId) = 0;
    virtual void handleScreenshotConfirmation(const QString& sessionId, const QString& messageId,
                                              const QString& entryId, bool approved) = 0;
    virtual void regenerateFromMessage(const QString& messageId) = 0;
    virtual void editAndResend(const QString& messageId, const QString& editedText) = 0;

    // --- the screen shows and goes away -----------------------------------------------------------
    virtual void handleAppear() = 0;
    virtual void handleDisappear() = 0;
    virtual void checkSessionFiles() = 0;
    // The ports of the running commands are refreshed while the commands bar shows.
    virtual void startPortCheckTimer() = 0;
    virtual void stopPortCheckTimer() = 0;

signals:
    void inputStateChanged();
};

} // namespace tegu
