#pragma once
// The application's window (TeguApp on a state of its own, its real engine, dispatcher,
// command executor and QML) with a loopback model that asks for one tool call (a shell command
// by default), or for many commands at once, and then answers "完成". For the tests and the
// benchmarks of commands in the window, with the probe of the main thread.

#include "common/chat_window.h"
#include "common/records.h"
#include "common/loopback_server.h"
#include "common/main_thread_probe.h"

#include "app/tegu_app.h"
#include "conversation/conversation_engine.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "tools/executors/command_executor.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QTest>
#include <memory>

namespace tegu::test {

struct CommandRound : ChatWindowOnState {
    static inline const QString kDone = QStringLiteral("完成");
    static inline const QString kCallId = QStringLiteral("call_output");

    LoopbackServer server; // ready: it listens and the window is shown

    // The model asks for `command` (run without asking: the session allows commands for good).
    explicit CommandRound(const QString& command)
        : CommandRound(QStringLiteral("cmd_execute"),
                       QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("command"), command}})
                                             .toJson(QJsonDocument::Compact)),
                       QStringLiteral("cmd-execute"))
    {
    }
    // The model asks for `function` of the tool `toolId` with these arguments, streamed in
    // pieces of 64 KB, under the call id `callId`; with the call's result it answers kDone.
    CommandRound(const QString& function, const QString& arguments, const QString& toolId,
                 const QString& callId = kCallId)
    {
        if (!server.listen())
            return;
        server.answerWith([function, arguments, callId](const RecordedRequest& r) {
            const QJsonArray sent = r.json().value(QStringLiteral("messages")).toArray();
            if (!sent.isEmpty() && sent.last().toObject().value(QStringLiteral("role")).toString() == QLatin1String("tool"))
                return ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk({{QStringLiteral("content"), kDone}})});
            QList<QJsonObject> events;
            for (qsizetype at = 0; at == 0 || at < arguments.size(); at += 64 * 1024) {
                QJsonObject call{{QStringLiteral("index"), 0},
                                 {QStringLiteral("function"),
                                  QJsonObject{{QStringLiteral("arguments"), arguments.mid(at, 64 * 1024)}}}};
                if (at == 0) {
                    call.insert(QStringLiteral("id"), callId);
                    call.insert(QStringLiteral("type"), QStringLiteral("function"));
                    call[QStringLiteral("function")] = QJsonObject{{QStringLiteral("name"), function},
                                                                   {QStringLiteral("arguments"), arguments.mid(0, 64 * 1024)}};
                }
                events << ScriptedReply::chunk({{QStringLiteral("tool_calls"), QJsonArray{call}}});
            }
            return ScriptedReply::sse(events);
        });
        open(toolId);
    }
    // The model asks for each of `commands` at once, in one answer (calls call_0, call_1, ...).
    explicit CommandRound(const QStringList& commands)
    {
        if (!server.listen())
            return;
        server.answerWith([commands](const RecordedRequest& r) {
            // the calls' results come back together (the engine adds a user turn after them)
            for (const QJsonValue& m : r.json().value(QStringLiteral("messages")).toArray())
                if (m.toObject().value(QStringLiteral("role")).toString() == QLatin1String("tool"))
                    return ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk({{QStringLiteral("content"), kDone}})});
            QList<QJsonObject> events;
            for (qsizetype i = 0; i < commands.size(); ++i) {
                const QJsonObject arguments{{QStringLiteral("command"), commands.at(i)}};
                events << ScriptedReply::toolCallChunk(int(i), QStringLiteral("call_%1").arg(i), QStringLiteral("cmd_execute"),
                                                       QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact)));
            }
            return ScriptedReply::sse(events);
        });
        open(QStringLiteral("cmd-execute"));
    }

    // The model's server and the window on a session that offers and allows `toolId`.
    void open(const QString& toolId)
    {
        AIModel m = model(QStringLiteral("loopback"));
        m.address = server.url();
        m.token = QStringLiteral("sk-test");
        ChatSession s = session(QStringLiteral("命令"));
        s.selectedModelId = m.id;
        s.selectedToolIds = {toolId};
        s.authorizedToolTypes = {toolId};
        ChatWindowOnState::open(m, s);
    }
    // the window goes before its model's server
    ~CommandRound()
    {
        app.reset();
        state.reset();
    }

    void send() { app->chatEngine().sendMessage(QStringLiteral("请运行命令"), std::nullopt); }
    const ChatSession& chat() const { return *state->findSession(sessionId); }
    // The record of the one call in the session, or nothing before it is there.
    std::optional<Message::ToolCallInfo> record() const
    {
        for (const Message& m : chat().messages)
            if (m.toolCalls && !m.toolCalls->isEmpty())
                return m.toolCalls->first();
        return std::nullopt;
    }
    QString storedOutput() const
    {
        const auto r = record();
        return r && r->infos ? r->infos->value(QStringLiteral("output")) : QString();
    }
    // Every call of the session's answers has its result, no message is loading any more and no
    // command runs.
    bool ended() const
    {
        for (const Message& m : chat().messages) {
            if (m.isLoading)
                return false;
            for (const Message::ToolCallInfo& call : m.toolCalls.value_or(QList<Message::ToolCallInfo>{}))
                if (call.isLoading)
                    return false;
        }
        return !chat().messages.isEmpty() && CommandExecutor::shared().runningCommands().isEmpty();
    }
    // The model's last answer is in and no longer loading.
    bool answered() const
    {
        const QList<Message>& messages = chat().messages;
        return !messages.isEmpty() && messages.last().content == kDone && !messages.last().isLoading;
    }
};

} // namespace tegu::test
