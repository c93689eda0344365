// The API engines of the web search (tavily, exa): one JSON POST each, twins apart from
// their authentication header, body and description member.

#include "platform/log.h"
#include "state/helpers.h"
#include "web/web_http.h"
#include "web/web_search_service.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[WebSearch] ");

// Reads one entry of the results list. An entry whose title or url is missing or not a string
// gives nothing, while empty strings pass. For Exa a string summary wins, even an empty one, and
// then the text: a null summary with the text "abc" gives "abc". For Tavily the content member is
// used, and anything but a string there leaves the description empty.
std::optional<WebSearchResult::SearchResultItem> parseItem(const QJsonObject& object, bool exa)
{
    const QJsonValue title = object.value(QStringLiteral("title"));
    const QJsonValue url = object.value(QStringLiteral("url"));
    if (!title.isString() || !url.isString())
        return std::nullopt;
    QString description;
    if (exa) {
        const QJsonValue summary = object.value(QStringLiteral("summary"));
        const QJsonValue text = object.value(QStringLiteral("text"));
        description = summary.isString() ? summary.toString() : text.isString() ? text.toString() : QString();
    } else {
        description = object.value(QStringLiteral("content")).toString();
    }
    return WebSearchResult::SearchResultItem{title.toString(), description, url.toString()};
}
} // namespace

// A missing token or address, or an address that httpURL refuses, is answered before this returns;
// once the request is sent, the answer comes from the reply callback. Callers must cope with both
// orders.
void WebSearchService::searchAPI(APIKind kind, const QString& query, const SearchEngine& engine, int resultCount,
                                 const QString& excludedHostnames, EngineCompletion completion,
                                 const LocalAccess& access)
{
    const bool exa = kind == APIKind::Exa;
    const QString word = exa ? QStringLiteral("Exa") : QStringLiteral("Tavily");
    // An absent value becomes an empty string, so the check below treats unset and blank settings
    // alike.
    const QString token = engine.apiToken.value_or(QString());
    const QString endpoint = engine.baseURL.value_or(QString());
    if (token.isEmpty() || endpoint.isEmpty()) {
        completion(makeErr(WebSearchError::of(WebSearchError::Kind::InvalidConfiguration)));
        return;
    }
    QElapsedTimer started;
    started.start();
    logLine(kTag + word + QStringLiteral(" search starting - query: ") + escapedForLog(query) + QStringLiteral(", engine: ") +
            engine.name);
    const std::optional<QUrl> url = httpURL(endpoint);
    if (!url) {
        completion(makeErr(WebSearchError::of(WebSearchError::Kind::InvalidURL)));
        return;
    }

    const QJsonArray hosts = QJsonArray::fromStringList(splitExcludedHosts(excludedHostnames));
    QJsonObject body{{QStringLiteral("query"), query}};
    QNetworkRequest request(*url);
    if (exa) {
        body.insert(QStringLiteral("numResults"), resultCount);
        body.insert(QStringLiteral("type"), QStringLiteral("auto"));
        body.insert(QStringLiteral("excludeDomains"), hosts);
        // Asks for at most 3000 characters of text per result. No summary is requested here, so
        // the text is what parseItem normally falls back on.
        body.insert(QStringLiteral("contents"),
                    QJsonObject{{QStringLiteral("text"), QJsonObject{{QStringLiteral("maxCharacters"), 3000}}}});
        request.setRawHeader("x-api-key", token.toUtf8());
    } else {
        body.insert(QStringLiteral("max_results"), resultCount);
        body.insert(QStringLiteral("exclude_domains"), hosts);
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    }
    // Set by hand because the body is sent as raw bytes; Qt would otherwise label a POST as form
    // data.
    request.setRawHeader("Content-Type", "application/json");
    // The token never follows a redirect to another origin.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);

    // Copied because `engine` is only a reference, which need not live until the reply arrives.
    const QString engineId = engine.id;
    sendBoundedRequest(
        m_network, request, true, QJsonDocument(body).toJson(QJsonDocument::Compact), kMaxAPIReplyBytes,
        m_timing.apiTimeoutMs, this, access,
        [word, exa, engineId, started, completion = std::move(completion)](const WebHTTPReply& reply) {
            // Taken before parsing, so it covers the exchange and not the work below: 1234 ms
            // gives 1.234, logged as 1.23s.
            const double duration = started.elapsed() / 1000.0;
            const QString prefix = kTag + word;
            if (!reply.transportError.isEmpty()) {
                logLine(prefix + QStringLiteral(" - Request failed: ") + escapedForLog(reply.transportError));
                completion(makeErr(WebSearchError::underlying(reply.transportError)));
                return;
            }
            if (reply.body.isEmpty()) {
                logLine(prefix + QStringLiteral(" - No data received"));
                completion(makeErr(WebSearchError::of(WebSearchError::Kind::NoResults)));
                return;
            }
            QJsonParseError parseError;
            const QJsonDocument doc = QJsonDocument::fromJson(reply.body, &parseError);
            if (parseError.error != QJsonParseError::NoError) {
                logLine(prefix + QStringLiteral(" - Failed to parse response: ") + parseError.errorString());
                completion(makeErr(WebSearchError::underlying(parseError.errorString())));
                return;
            }
            // For a document that is not an object, object() is empty and `results` is undefined,
            // so such a reply ends at the format check below, as does an error object without a
            // results list.
            const QJsonValue results = doc.object().value(QStringLiteral("results"));
            // One element that is not an object spoils the whole reply: [{...}, 5] is refused. An
            // empty list passes and leads to a successful result with no items.
            bool listOfObjects = results.isArray();
            for (const QJsonValue& v : results.toArray())
                listOfObjects = listOfObjects && v.isObject();
            if (!doc.isObject() || !listOfObjects) {
                logLine(prefix + QStringLiteral(" - Invalid response format"));
                completion(makeErr(WebSearchError::of(WebSearchError::Kind::NoResults)));
                return;
            }
            WebSearchResult found;
            found.engine = engineId;
            found.duration = duration;
            // Entries that parseItem turns down are skipped without an error, and the rest keep
            // the order of the reply: three objects, one of them without a url, give two results.
            for (const QJsonValue& v : results.toArray()) {
                if (auto item = parseItem(v.toObject(), exa))
                    found.results.append(*item);
            }
            logLine(prefix + QStringLiteral(" - Extracted ") + QString::number(found.results.size()) +
                    QStringLiteral(" results in ") + QString::number(duration, 'f', 2) + QLatin1Char('s'));
            completion(found);
        });
}

} // namespace tegu
