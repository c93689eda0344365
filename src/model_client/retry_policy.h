#pragma once
// When a failed model call is sent again.

#include "model_client/api_response.h"

namespace tegu {

struct RetrySettings {
    bool enabled = true; // "autoRetryEnabled"
    qint64 count = 1;    // "autoRetryCount": retries after the first attempt
};

// attempt: 0 for the first attempt. Only server errors (HTTP 500 to 599) are retried.
inline bool shouldRetry(const RetrySettings& s, int attempt, const ModelError& error)
{
    return s.enabled && attempt < s.count && error.isService(AIServiceError::Case::ServerError)
        && error.service.statusCode >= 500 && error.service.statusCode <= 599;
}

} // namespace tegu
