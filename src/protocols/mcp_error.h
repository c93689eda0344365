#pragma once
// Errors of the MCP client with the texts the user sees.

#include "platform/result.h"

#include <QString>

namespace tegu {

struct MCPError {
    enum class Kind {
        ServerError,
        InvalidURL,
        NoData,
        InvalidResponse,
        InvalidToolDefinition,
        NoTools,
        // A transport or JSON failure: its text is the platform's own and shows as is.
        Other,
    };

    Kind kind = Kind::InvalidResponse;
    QString detail; // serverError's text, or the platform's text for `other`

    static MCPError serverError(QString text) { return {Kind::ServerError, std::move(text)}; }
    static MCPError invalidURL() { return {Kind::InvalidURL, {}}; }
    static MCPError noData() { return {Kind::NoData, {}}; }
    static MCPError invalidResponse() { return {Kind::InvalidResponse, {}}; }
    static MCPError invalidToolDefinition() { return {Kind::InvalidToolDefinition, {}}; }
    static MCPError noTools() { return {Kind::NoTools, {}}; }
    static MCPError other(QString platformText) { return {Kind::Other, std::move(platformText)}; }
    // A line or a message of the server passed kMaxPeerMessageBytes.
    static MCPError tooLarge();
    // What a request waited for in vain, for ms: any byte (Silent), the end of an answer
    // begun (Unfinished), or the answer to it (Unanswered).
    enum class Wait { Silent, Unfinished, Unanswered };
    static MCPError timedOut(Wait wait, int ms);

    QString errorDescription() const;

    bool operator==(const MCPError&) const = default;
};

template <typename T>
using MCPResult = Result<T, MCPError>;

} // namespace tegu
