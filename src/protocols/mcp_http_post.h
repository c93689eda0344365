#pragma once
// One JSON-RPC POST of the MCP client (internal to the protocols folder).

#include "protocols/mcp_json_rpc.h"

#include <QUrl>
#include <functional>
#include <optional>

namespace tegu::mcp {

struct PostOutcome {
    // Set when no HTTP reply came (refused, reset, timed out: the platform's text), or when
    // the body of a request without an id passed the size limit (tooLarge).
    std::optional<MCPError> transportError;
    std::optional<int> status;
    HeaderList responseHeaders;
    // For a request with an id: the answer found in the body, or why there is none.
    std::optional<MCPResult<QJsonObject>> answer;
};

// Sends body to url with the headers (already merged), on a connection of its own, and calls
// done once on the main thread. A reply head past HttpExchange::kMaxHeadBytes is not read on:
// the transport error names the bound. A 307 or 308 within the origin is followed; any other
// redirect is a transport error naming its address, and a reply cut before its framing ends
// (with no answer in what came) one saying so. With an id the reply body is read until the answer to that id arrives, or until a
// line or message passes the size limit (the answer is then tooLarge); the rest of the body
// is then not waited for; a body with no answer under a status other than 2xx is an answer
// naming that status. The request ends at totalMs in all (requestTotalMs() when not given), or
// after requestTimeoutMs() without data: either is a transport error saying what it waited for.
void postRPC(const QUrl& url, const HeaderList& headers, const QByteArray& body, std::optional<qint64> id,
             std::function<void(PostOutcome)> done, std::optional<int> totalMs = std::nullopt);

// Runs task on the worker that reads peers' bytes (event streams, reply bodies) in arrival
// order, so that decoding and parsing never hold up the main thread; it hands finished
// messages over. Main thread. Once the readers are stopped, the task is dropped.
void onReader(std::function<void()> task);
// Bytes handed to that worker and not yet read, past which a reader stops taking more.
qsizetype readerBacklogLimit();

// The platform's error text of a failed request in the words a user reads, with the request's address (Qt names it
// whole in some texts) shown as the diagnostics show addresses: without its query.
QString platformErrorText(int code, QString text, const QUrl& url);

} // namespace tegu::mcp
