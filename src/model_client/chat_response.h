#pragma once
// Readers of complete replies: chat completions, error bodies of streamed replies,
// embeddings. Pure functions of the reply's bytes.

#include "model_client/api_response.h"

#include <QByteArray>
#include <QStringList>
#include <optional>

namespace tegu::chat_response {

// body: nullopt when the transport delivered no body. httpStatus: nullopt without an
// HTTP response. Transport errors are the caller's to report before this. secrets: the
// request's own, masked where the logged reply echoes them.
ModelResult parseChatCompletionResponse(const std::optional<QByteArray>& body, std::optional<int> httpStatus,
                                        const QByteArray& requestBody, double duration,
                                        const QStringList& secrets = {});

// The server's message in a JSON error body ({"error": {"message": ...}}, {"error": "..."}
// or {"message": "..."}); nullopt for anything else.
std::optional<QString> errorMessageOf(const QByteArray& body);

// A reply with a status from 400 up: the server's message, else a short excerpt of the
// body, capped and with the request's secrets masked.
AIServiceError httpErrorOf(int status, const QByteArray& body, const QStringList& secrets);
inline constexpr qsizetype kErrorExcerptChars = 300;

EmbeddingResult parseEmbeddingResponse(const std::optional<QByteArray>& body);

} // namespace tegu::chat_response
