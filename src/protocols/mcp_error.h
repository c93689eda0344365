#pragma once
// Errors of the MCP client with the texts the user sees.

#include "platform/result.h"

#include <QString>

namespace tegu {

struct MCPError {
    enum class Kind {
        serverError,
        invalidURL,
        noData,
        invalidResponse,
        invalidToolDefinition,
        noTools,
        // A transport or JSON failure: its text is the platform's own and shows as is.
        other,
    };

    Kind kind = Kind::invalidResponse;
    QString detail; // serverError's text, or the platform's text for `other`

    static MCPError serverError(QString text) { return {Kind::serverError, std::move(text)}; }
    static MCPError invalidURL() { return {Kind::invalidURL, {}}; }
    static MCPError noData() { return {Kind::noData, {}}; }
    static MCPError invalidResponse() { return {Kind::invalidResponse, {}}; }
    static MCPError invalidToolDefinition() { return {Kind::invalidToolDefinition, {}}; }
    static MCPError noTools() { return {Kind::noTools, {}}; }
    static MCPError other(QString platformText) { return {Kind::other, std::move(platformText)}; }
    // A line or a message of the server passed kMaxPeerMessageBytes.
    static MCPError tooLarge();

    QString errorDescription() const;

    bool operator==(const MCPError&) const = default;
};

template <typename T>
using MCPResult = Result<T, MCPError>;

} // namespace tegu
