#pragma once
// The executors of "web_search", "fetch_web_content" and "web_screenshot": each reads its
// arguments and settings, asks one web service and answers with one tool message and one
// record when the service answers. A loopback, private or link-local address (found after
// resolution or at a redirect) turns the call into one that waits for the user's approval,
// as commands do; approved, the call runs again on the address that its own prompt named (not
// the page that led there) and may reach that origin, no other local one. On the action path
// nobody can approve: the call fails.

#include "tools/dispatch/tool_executor.h"
#include "web/screenshot_result.h"
#include "web/web_address_policy.h"
#include "web/web_search_types.h"

#include <QString>
#include <QUuid>
#include <functional>
#include <optional>

namespace tegu {

void executeWebSearchTool(const ToolCallContext& context);
void executeWebContentTool(const ToolCallContext& context);
void executeScreenshotTool(const ToolCallContext& context);

namespace web_tools {

// Screenshot sizes a model may ask for, and the least scrolling.
constexpr int kMinScreenshotSide = 1;
constexpr int kMaxScreenshotSide = 4096;
constexpr int kDefaultScreenshotWidth = 1024;
constexpr int kDefaultScreenshotHeight = 768;
constexpr int kDefaultMaxContentLength = 5000;
// Items listed in the text of a search result; the record keeps all of them.
constexpr int kListedSearchResults = 10;
inline const QString kLocalAddressConfirmation = QStringLiteral("是否允许访问本机或内网地址？");

// What a model reads when its screenshot waited for a free page too long: nothing was loaded.
QString noFreePageText(const QString& address);
// What a model reads when its screenshot's page failed for a known reason (in our words).
QString failedScreenshotText(const QString& address, const QString& reason);

// "https://" before an address that does not begin with "http" (in any case).
QString fixUpAddress(const QString& address);
// True for an http or https address with a host: the only ones the tools load.
bool isWebAddress(const QString& address);
// The first n user-perceived characters and "...", or the whole text when it is not longer.
QString shortened(const QString& text, qsizetype n);
// The text a model reads for a search outcome.
QString searchResultText(const Result<QList<WebSearchResult>, WebSearchError>& outcome);

// The web services as the tools call them; by default those of WebServices (an absent
// service answers as a failed request).
struct Services {
    std::function<void(const QString& query, const QList<SearchEngine>& engines, int resultCount,
                       const QString& excludedHostnames, SearchCompletion completion, const LocalAccess& access)>
        search;
    // `failure`, with an empty content: why, where more is known than that it failed.
    std::function<void(const QString& url, int maxLength, bool markdownForAgents,
                       std::function<void(const QString& title, const QString& content, const QString& failure)> completion,
                       const LocalAccess& access)>
        fetchContent;
    std::function<void(const QString& url, int width, int height, int scrollDistance, const QUuid& sessionId,
                       std::function<void(ScreenshotResult)> completion, const LocalAccess& access)>
        captureScreenshot;
};
Services defaultServices();

// Test aid: while alive, the tools call these services instead.
class ScopedServicesOverride {
public:
    explicit ScopedServicesOverride(Services services);
    ~ScopedServicesOverride();
    ScopedServicesOverride(const ScopedServicesOverride&) = delete;
    ScopedServicesOverride& operator=(const ScopedServicesOverride&) = delete;
};

} // namespace web_tools

} // namespace tegu
