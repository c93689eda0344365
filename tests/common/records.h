#pragma once
// Builders of the stored records the tests start from. Each gives the plain values a new
// record of that kind gets in the app; a test sets the fields it is about on the result.
// Header-only: only tests that link the state library include it.

#include "state/chat_session.h"
#include "state/message.h"
#include "state/model_records.h"
#include "state/network_proxy.h"
#include "state/tool_records.h"

#include <QDateTime>
#include <QUuid>

namespace tegu::test {

// The time most records are created at: 2023-11-14 22:13:20 UTC.
inline constexpr qint64 kCreatedAtMs = 1700000000000;

inline QDateTime at(qint64 msecs) { return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC); }

inline Message message(Message::MessageRole role, const QString& content, qint64 ms = kCreatedAtMs)
{
    return Message(QUuid::createUuid(), role, content, std::nullopt, at(ms));
}

// "m0", "m1", ...: user and assistant in turn, the first from the user, `stepMs` apart.
inline QList<Message> messages(int count, qint64 stepMs = 0)
{
    QList<Message> out;
    for (int i = 0; i < count; ++i)
        out.append(message(i % 2 ? Message::MessageRole::assistant : Message::MessageRole::user,
                           QStringLiteral("m%1").arg(i), kCreatedAtMs + i * stepMs));
    return out;
}

// A session with the settings a new chat gets (context 3, similarity 0.3, 5 memories,
// temperature 0.7), created at kCreatedAtMs.
inline ChatSession session(const QString& title, QList<Message> messages = {})
{
    ChatSession s;
    s.id = QUuid::createUuid();
    s.title = title;
    s.contextCount = 3;
    s.memorySimilarityThreshold = 0.3;
    s.maxMemoryCount = 5;
    s.temperature = 0.7;
    s.createdAt = at(kCreatedAtMs);
    s.messages = std::move(messages);
    return s;
}

// A model whose name is also the model it asks for.
inline AIModel model(const QString& name, bool isDefault = false)
{
    AIModel m;
    m.id = QUuid::createUuid();
    m.name = name;
    m.model = name;
    m.isDefault = isDefault;
    return m;
}

// A group-chat member with a new id.
inline ChatMember chatMember(const QString& name, const QString& systemPrompt = {}, double temperature = 0)
{
    ChatMember m;
    m.id = QUuid::createUuid();
    m.name = name;
    m.systemPrompt = systemPrompt;
    m.temperature = temperature;
    return m;
}

// The members' names, in order.
inline QStringList memberNames(const QList<ChatMember>& members)
{
    QStringList out;
    for (const ChatMember& m : members)
        out.append(m.name);
    return out;
}

// A built-in tool.
inline Tool tool(const QString& id, bool enabled, bool defaultEnabled)
{
    Tool t;
    t.id = id;
    t.name = id;
    t.isEnabled = enabled;
    t.isDefaultEnabled = defaultEnabled;
    t.source = Tool::ToolSource::builtin();
    return t;
}

// An enabled proxy on 127.0.0.1 with the port text as the user typed it.
inline NetworkProxy proxy(NetworkProxy::ProxyType type, const QString& port, const QString& ignoreList = {},
                          bool enabled = true)
{
    NetworkProxy p;
    p.isEnabled = enabled;
    p.proxyType = type;
    p.address = QStringLiteral("127.0.0.1");
    p.port = port;
    p.ignoreList = ignoreList;
    return p;
}

} // namespace tegu::test
