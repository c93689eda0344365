/*
 * Decides which tools a model request offers and puts the conversation into the shape a peer
 * accepts. The selected ids are sorted and cut, split into built-in and MCP ones and turned into
 * function definitions, built-in first. For the history, each assistant message is followed by one
 * answer per call, taken from the tool messages right behind it or made up when there is none.
 * Nothing is remembered between calls; the functions work on what the caller hands over and on
 * current settings.
 */
#include "tools/dispatch/tool_round.h"

#include "state/app_state.h"
#include "tools/catalogue/tool_definitions.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>

namespace tegu::ToolRound {

const QString& repetitionReminder()
{
    static const QString text = QStringLiteral(
        "You have executed this multiple times consecutively. Please pay attention to the frequency and analyze "
        "whether the existing information is sufficient to complete the user's task. If you determine that the "
        "existing content is insufficient to complete the task, then please continue (do not tell the user that you "
        "have already reminded them).");
    return text;
}

QStringList offeredToolIds(QStringList ids)
{
    ids.sort();
    // Duplicates go before the cut, so they take no places: 22 ids of which 3 are repeats leave
    // 19, all offered, and 25 distinct ids leave the first 20 in sorted order.
    ids.removeDuplicates();
    return ids.mid(0, kMaxOfferedTools);
}

bool isToolAvailable(const QString& toolId, const AppState& app, bool notificationAuthorized)
{
    if (toolId == QStringLiteral("system-notification"))
        return notificationAuthorized;
    if (toolId.startsWith(QStringLiteral("task-")))
        return app.taskManagementEnabled();
    // delegation is offered only when there is someone to delegate to
    if (toolId == QStringLiteral("delegate-to-subagent"))
        return !loadSubAgents().isEmpty();
    // An id without a rule of its own counts as available, MCP tools included.
    return true;
}

QSet<QString> availableToolIds(const AppState& app, bool notificationAuthorized)
{
    QSet<QString> ids;
    for (const Tool& t : app.tools())
        if (isToolAvailable(t.id, app, notificationAuthorized))
            ids.insert(t.id);
    return ids;
}

qsizetype offeredToolCount(const QStringList& selectedIds, const QSet<QString>& available)
{
    // As a set, an id selected twice counts once: 25 distinct selected ids with 22 of them
    // available give 20.
    QSet<QString> selected(selectedIds.begin(), selectedIds.end());
    return std::min<qsizetype>(selected.intersect(available).size(), kMaxOfferedTools);
}

ToolDefinitions builtInToolDefinitions(const QSet<QString>& toolIds)
{
    const std::optional<QJsonArray> definitions = buildToolDefinitions(toolIds);
    if (!definitions)
        return std::nullopt;
    QList<QJsonObject> out;
    out.reserve(definitions->size());
    for (const QJsonValue& d : *definitions)
        out.append(d.toObject());
    return out;
}

ToolDefinitions buildToolList(const QStringList& offered, const QList<MCPService>& services,
                              const BuiltInDefinitions& builtIn)
{
    if (offered.isEmpty())
        return std::nullopt;
    QSet<QString> mcpIds;
    for (const MCPService& service : services)
        for (const MCPTool& tool : service.tools)
            mcpIds.insert(tool.id);
    QSet<QString> builtInIds;
    QStringList mcp;
    for (const QString& id : offered) {
        // The fixed names are tested first, so an MCP tool with the same id cannot take their
        // place.
        if (id == QStringLiteral("skills") || id == QStringLiteral("todo_write") || !mcpIds.contains(id))
            builtInIds.insert(id);
        else
            mcp.append(id);
    }
    QList<QJsonObject> definitions;
    if (!builtInIds.isEmpty() && builtIn)
        if (const ToolDefinitions defs = builtIn(builtInIds))
            definitions.append(*defs);
    for (const QString& id : mcp) {
        for (const MCPService& service : services) {
            const auto it = std::find_if(service.tools.begin(), service.tools.end(),
                                         [&](const MCPTool& t) { return t.id == id; });
            // The first service holding the id supplies the definition and the break below ends
            // the search, so an id present in two services is offered once.
            if (it == service.tools.end())
                continue;
            // A tool without a schema is described as taking an object with no properties, so
            // `parameters` is present either way.
            const QJsonObject parameters =
                it->inputSchema ? *it->inputSchema
                                : QJsonObject{{QStringLiteral("type"), QStringLiteral("object")},
                                              {QStringLiteral("properties"), QJsonObject()}};
            definitions.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("function")},
                                           {QStringLiteral("function"),
                                            QJsonObject{{QStringLiteral("name"), it->name},
                                                        {QStringLiteral("description"), it->description},
                                                        {QStringLiteral("parameters"), parameters}}}});
            break;
        }
    }
    if (definitions.isEmpty())
        return std::nullopt;
    return definitions;
}

QList<Message> pairToolMessages(const QList<Message>& messages)
{
    QList<Message> out;
    out.reserve(messages.size());
    qsizetype i = 0;
    while (i < messages.size()) {
        const Message& m = messages.at(i);
        if (m.role == Message::MessageRole::tool) {
            ++i; // a tool message that no call right before it asked for
            continue;
        }
        out.append(m);
        ++i;
        if (m.role != Message::MessageRole::assistant || !m.originToolCalls || m.originToolCalls->isEmpty())
            continue;
        // Calls of one answer may share an id: the n-th of them takes the n-th answer (and card)
        // with that id.
        QHash<QString, QList<const Message*>> answers;
        // The loop takes the whole run of tool messages, so those matching no call are dropped
        // with it. Calls a, a, b followed by answers a1, a2, x come out as a1, a2 and a made-up
        // answer for b.
        for (; i < messages.size() && messages.at(i).role == Message::MessageRole::tool; ++i) {
            const Message& t = messages.at(i);
            answers[t.tool_call_id.value_or(QString())].append(&t);
        }
        QHash<QString, qsizetype> taken;
        for (const Message::OriginToolCall& call : *m.originToolCalls) {
            const qsizetype occurrence = taken[call.id]++;
            const QList<const Message*> answersOfId = answers.value(call.id);
            if (occurrence < answersOfId.size()) {
                out.append(*answersOfId.at(occurrence));
                continue;
            }
            // A call the conversation never answered: waiting, rejected or cut short.
            QString content = kNotAnswered;
            if (m.toolCalls) {
                qsizetype cards = 0;
                for (const Message::ToolCallInfo& entry : *m.toolCalls) {
                    if (!entry.infos || entry.infos->value(QStringLiteral("messageid")) != call.id)
                        continue;
                    // Cards are counted like answers: for the second call with an id, occurrence
                    // is 1, so the first card is passed over and the second decides.
                    if (cards++ < occurrence)
                        continue;
                    if (entry.confirmationState)
                        content = kRejected;
                    break;
                }
            }
            // The made-up answer gets a fresh id on every run and the time of the message that
            // made the call.
            Message answer(QUuid::createUuid(), Message::MessageRole::tool, content, std::nullopt, m.timestamp);
            answer.tool_call_id = call.id;
            out.append(answer);
        }
    }
    return out;
}

} // namespace tegu::ToolRound
