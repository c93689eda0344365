#pragma once
// The engine's per-reply and per-round state, shared by its source files.

#include "conversation/conversation_engine.h"
#include "conversation/engine_helpers.h"

#include <QElapsedTimer>

namespace tegu {

struct ConversationEngine::ReplyContext {
    QUuid sessionId;
    QUuid placeholderId;
    QUuid requestId;
    std::shared_ptr<ModelCall> call; // null while tools run
    QString text;                    // answer text streamed so far
    AIModel model;
    std::optional<QList<Message::UsedMemory>> usedMemories;
    QStringList offeredToolIds; // tools that went with the request
    bool firstChunkSeen = false;
    // Since the store last took the text that has streamed in, and how long that took.
    QElapsedTimer sinceSave;
    qint64 lastSaveMs = 0;
    bool finished = false; // completed; cleared from the screen shortly after
    // The answer's long tool arguments were read and encoded on a worker.
    bool argumentsPrepared = false;
};

struct ConversationEngine::ToolRound {
    QUuid sessionId;
    QUuid messageId; // the assistant message that asked for the tools
    QUuid requestId;
    AIModel model;
    QStringList offeredToolIds;
    QList<APIResponse::ToolCall> calls;
    QList<QUuid> entryIds;          // id of each call's entry under the message, by position
    QList<bool> answered;           // each call has its answer among results
    QList<ToolResultEntry> results; // answers in the order they came
    QList<int> resultPositions;     // the call of each of results
    QSet<int> running;              // dispatched and not reported
    QSet<int> waiting;              // waiting for the user's approval
    bool statisticsRecorded = false;
    bool announcedWaiting = false;
    bool anyApproved = false;
    bool closed = false; // its answers go to no request any more

    int positionOfCall(const QString& callId) const
    {
        for (int i = 0; i < calls.size(); ++i)
            if (calls.at(i).id == callId)
                return i;
        return -1;
    }
    int positionOfEntry(const QUuid& entryId) const { return int(entryIds.indexOf(entryId)); }
    void answer(int position, const QList<ToolResultEntry>& entries)
    {
        if (answered[position])
            return;
        answered[position] = true;
        // Calls that share the model's id are told apart by their place alone: among them the
        // answers keep the calls' order, whenever each came.
        qsizetype at = results.size();
        for (qsizetype i = 0; i < results.size(); ++i) {
            const int other = resultPositions.at(i);
            if (other > position && calls.at(other).id == calls.at(position).id) {
                at = i;
                break;
            }
        }
        for (const ToolResultEntry& entry : entries) {
            results.insert(at, entry);
            resultPositions.insert(at, position);
            ++at;
        }
    }
};

} // namespace tegu
