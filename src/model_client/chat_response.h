#pragma once
// Readers of complete replies: chat completions, error bodies of streamed replies,
// embeddings. Pure functions of the reply's bytes.

#include "model_client/api_response.h"

#include <QByteArray>
#include <optional>

namespace tegu::chat_response {

// body: nullopt when the transport delivered no body. httpStatus: nullopt without an
// HTTP response. Transport errors are the caller's to report before this.
ModelResult parseChatCompletionResponse(const std::optional<QByteArray>& body, std::optional<int> httpStatus,
                                        const QByteArray& requestBody, double duration);

// The server's message in a JSON error body ({"error": {"message": ...}}, {"error": "..."}
// or {"message": "..."}); nullopt for anything else.
std::optional<QString> errorMessageOf(const QByteArray& body);

EmbeddingResult parseEmbeddingResponse(const std::optional<QByteArray>& body);

} // namespace tegu::chat_response
