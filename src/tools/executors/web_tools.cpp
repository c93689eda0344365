/*
 * Runs web searches, page loads and screenshots for the model and turns each outcome into a tool
 * message and a record. An executor reads its arguments, checks the address if it has one, lets
 * callReach work out which local origin is open to the call, and starts a service. If the service
 * refuses a local address, that address is noted in a slot shared with the completion, which then
 * asks the user instead of reporting a failure. The address is kept under the prompt's id, and the
 * approved run takes it back by that id.
 */
#include "tools/executors/web_tools.h"

#include "platform/log.h"
#include "platform/text.h"
#include "state/app_state.h"
#include "state/tools_config.h"
#include "tools/dispatch/tool_dispatcher.h"
#include "tools/executors/executor_support.h"
#include "web/web_content_service.h"
#include "web/web_screenshot_service.h"
#include "web/web_search_service.h"
#include "web/web_services.h"

#include <QHash>
#include <QJsonValue>
#include <QPair>
#include <QUrl>
#include <cmath>
#include <memory>

namespace tegu {

namespace {

const QString kSearchName = QStringLiteral("网络搜索");
const QString kContentName = QStringLiteral("网页内容获取");
const QString kScreenshotName = QStringLiteral("网页截图");

// Empty as long as no override is in place; services() then falls back to the defaults.
std::optional<web_tools::Services>& servicesOverride()
{
    static std::optional<web_tools::Services> services;
    return services;
}

web_tools::Services services()
{
    // Asked anew for each call, and handed out as a copy: an override counts for the calls started
    // while it is in place.
    return servicesOverride() ? *servicesOverride() : web_tools::defaultServices();
}

// Null when no row has this id; the callers then keep their defaults. They read the row at once
// and do not carry the pointer into their callbacks.
const Tool* findTool(const AppState& state, const QString& id)
{
    for (const Tool& tool : state.tools()) {
        if (tool.id == id)
            return &tool;
    }
    return nullptr;
}

QString refusedAddressText(const QString& address)
{
    return QStringLiteral("不支持的网址（URL: ") + address + QStringLiteral("），只能访问 http 和 https 网页");
}

// A whole JSON number (800, 800.0), not a text or a fraction; nothing otherwise.
std::optional<double> wholeNumber(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    // Infinity needs its own test because it equals its own truncation. A value such as 800.5
    // fails the second test, since its truncation is 800.
    const double v = value.toDouble();
    if (!std::isfinite(v) || std::trunc(v) != v)
        return std::nullopt;
    return v;
}

// The limits are applied while the value is still a double: 1e12 becomes the upper limit, whereas
// converting it to int first would be undefined.
int clamped(double v, int low, int high) { return int(std::clamp(v, double(low), double(high))); }

// The local address a call's service refused, once it did.
using RefusedAddress = std::shared_ptr<std::optional<QUrl>>;

// The address each waiting prompt names, by session and the prompt's own record (the card
// the user answers): the approved run may reach that origin and no other local one. Two calls
// of one answer may share the model's id; they never share a prompt.
struct NamedAddresses {
    // Both members hold the same keys, so whatever adds or removes an entry has to change both.
    QHash<QPair<QUuid, QUuid>, QUrl> byPrompt;
    QList<QPair<QUuid, QUuid>> order; // oldest first
};
NamedAddresses& namedAddresses()
{
    static NamedAddresses addresses;
    return addresses;
}
constexpr qsizetype kMaxNamedAddresses = 256;

void rememberNamedAddress(const QUuid& sessionId, const QUuid& prompt, const QUrl& address)
{
    NamedAddresses& named = namedAddresses();
    // Prompts long left unanswered make room; theirs fall back to the call's own address.
    while (named.order.size() >= kMaxNamedAddresses)
        named.byPrompt.remove(named.order.takeFirst());
    // If 256 entries were waiting, the oldest has just been dropped, and this one brings the
    // number back to 256.
    named.byPrompt.insert({sessionId, prompt}, address);
    named.order.append({sessionId, prompt});
}

QUrl takeNamedAddress(const QUuid& sessionId, const QUuid& prompt)
{
    if (prompt.isNull())
        return QUrl();
    NamedAddresses& named = namedAddresses();
    // Taking an address also removes it, so it serves one approved run; asking again for the same
    // prompt gives an empty address.
    named.order.removeOne({sessionId, prompt});
    return named.byPrompt.take({sessionId, prompt});
}

// The address a prompt named, as its card showed it (no query, user name or fragment): what a
// page put there unseen does not go along; what the call's own address has, which the user saw
// in its arguments, does.
QString shownAddress(QUrl named, const QString& callAddress)
{
    const QUrl call(callAddress);
    // If the two differ by no more than a trailing slash, as the paths /app and /app/ do, the
    // call's own text is used unchanged.
    if (named.matches(call, QUrl::StripTrailingSlash))
        return callAddress;
    // A part stays only if it equals the call's own. For a call to /a?x=1, a named /b?x=1 keeps
    // its query, while a named /b?y=2 becomes /b. The user name part and the fragment are treated
    // the same way below.
    if (named.query() != call.query())
        named.setQuery(QString());
    if (named.userInfo() != call.userInfo())
        named.setUserInfo(QString());
    if (named.fragment() != call.fragment())
        named.setFragment(QString());
    return named.toString();
}

// What a call may reach and which address it loads. Local addresses as far as the user allowed
// them: on an approved run the origin its prompt named (the call's own address where that is not
// known), and the call then loads the address named, never the page that led there.
struct CallReach {
    LocalAccess access;
    QString address; // empty for a call without one (a search)
};
CallReach callReach(const ToolCallContext& context, const RefusedAddress& refused, const QString& callAddress)
{
    // Only the first refusal is noted; later ones of the same call do not replace it, so the user
    // is asked about the address that stopped the call first.
    CallReach reach{LocalAccess{false, [refused](const QUrl& address) {
                                    if (!*refused)
                                        *refused = address;
                                }, std::nullopt},
                    callAddress};
    // Without an approval the reach has no origin, and a prompt's stored address is not touched.
    if (!context.approved)
        return reach;
    const QUrl named = takeNamedAddress(context.sessionId, context.approvedPrompt);
    // Empty when the run carries no prompt id, or when the entry was already taken or dropped. The
    // call's own address then stands in; a search has none and stays without an origin.
    if (!named.isEmpty()) {
        reach.access.origin = named;
        if (!callAddress.isEmpty())
            reach.address = shownAddress(named, callAddress);
    } else if (!callAddress.isEmpty()) {
        reach.access.origin = QUrl(callAddress);
    }
    return reach;
}

// A call whose service refused a local address: asks the user; fails where nobody can, or
// where the user approved another address than this one.
void answerRefusedAddress(const ToolCallContext& context, const QString& toolName, const QString& query,
                          const QUrl& address)
{
    // An approved run that meets another refusal ends as an error; asking again could lead the
    // user from prompt to prompt.
    if (context.actionPath || context.approved) {
        Message::ToolCallInfo record = toolResultRecord(context, toolName, query);
        reportToolResult(context, localAddressRefusedText(address), std::move(record), true);
        return;
    }
    Message::ToolCallInfo start = ToolUtils::makeToolCallInfo(context.call);
    // Stored under the id of the record that is about to be shown, and before it is shown: the
    // approved run finds the address by this id.
    rememberNamedAddress(context.sessionId, start.id, address);
    start.confirmationMessage =
        web_tools::kLocalAddressConfirmation + QStringLiteral("（") + urlForLog(address) + QStringLiteral("）");
    context.reporter.reportAwaitingConfirmation(std::move(start));
}

} // namespace

namespace web_tools {

QString noFreePageText(const QString& address)
{
    return QStringLiteral("截图失败（URL: ") + address + QStringLiteral("）：同时截图的网页过多（最多 ")
        + QString::number(WebPageHost::kMaxLivePages)
        + QStringLiteral(" 个），等待空闲网页超时，页面未加载。请减少同时截图的数量后重试");
}

QString failedScreenshotText(const QString& address, const QString& reason)
{
    return QStringLiteral("截图失败（URL: ") + address + QStringLiteral("），") + reason;
}

QString fixUpAddress(const QString& address)
{
    // A bare host name gets https in front, while text that begins with http in any letter case
    // stays as given. Whether the result can be used is decided afterwards by isWebAddress.
    if (address.toLower().startsWith(QLatin1String("http")))
        return address;
    return QStringLiteral("https://") + address;
}

// The host is required as well: an empty argument leaves fixUpAddress as a scheme with nothing
// behind it, and is turned away here.
bool isWebAddress(const QString& address)
{
    const QUrl url(address);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
           && !url.host().isEmpty();
}

QString shortened(const QString& text, qsizetype n)
{
    // Counted in graphemes, so the cut falls between visible characters and not inside a combined
    // one. With n = 10, a text of 10 stays whole and one of 11 becomes its first 10 followed by
    // three dots.
    if (text::graphemeCount(text) <= n)
        return text;
    return text::graphemePrefix(text, n) + QStringLiteral("...");
}

QString searchResultText(const Result<QList<WebSearchResult>, WebSearchError>& outcome)
{
    if (!outcome.isOk())
        return QStringLiteral("搜索失败: ") + outcome.error().text();
    // The heading gives the number of all results, even when fewer are listed below it.
    qsizetype total = 0;
    for (const WebSearchResult& engine : outcome.value())
        total += engine.results.size();
    QString text = QStringLiteral("找到 ") + QString::number(total) + QStringLiteral(" 条搜索结果:\n");
    int listed = 0;
    // The count runs on across the engines: the numbering does not start again with each one, and
    // the limit holds for all of them together, so a first engine with many results can use it up.
    for (const WebSearchResult& engine : outcome.value()) {
        for (const WebSearchResult::SearchResultItem& item : engine.results) {
            if (listed == kListedSearchResults)
                return text;
            ++listed;
            text += QString::number(listed) + QStringLiteral(". ") + item.title + QLatin1Char('\n');
            if (!item.description.isEmpty())
                text += QStringLiteral("   ") + item.description + QLatin1Char('\n');
            text += QStringLiteral("   链接: ") + item.url + QStringLiteral("\n\n");
        }
    }
    return text;
}

Services defaultServices()
{
    Services s;
    s.search = [](const QString& query, const QList<SearchEngine>& engines, int resultCount,
                  const QString& excludedHostnames, SearchCompletion completion, const LocalAccess& access) {
        // Looked up when the call is made, not when the struct is built. A missing service is
        // answered right here, so the completion may run before the call returns.
        if (!WebServices::search) {
            completion(Err<WebSearchError>{WebSearchError::underlying(QStringLiteral("网络搜索服务不可用"))});
            return;
        }
        WebServices::search->searchAllEngines(query, engines, resultCount, excludedHostnames, std::move(completion),
                                              access);
    };
    s.fetchContent = [](const QString& url, int maxLength, bool markdownForAgents,
                        WebContentService::Completion completion, const LocalAccess& access) {
        if (!WebServices::content) {
            // Three empty texts mean a failure without a known reason; executeWebContentTool
            // answers them with its general text.
            completion(QString(), QString(), QString());
            return;
        }
        WebServices::content->fetchContent(url, maxLength, std::nullopt, markdownForAgents, std::move(completion),
                                           access);
    };
    s.captureScreenshot = [](const QString& url, int width, int height, int scrollDistance, const QUuid& sessionId,
                             std::function<void(ScreenshotResult)> completion, const LocalAccess& access) {
        if (!WebServices::screenshot) {
            completion(makeErr(ScreenshotFailure()));
            return;
        }
        WebServices::screenshot->captureScreenshot(url, width, height, scrollDistance, sessionId,
                                                   std::move(completion), access);
    };
    return s;
}

// There is a single slot, and the destructor empties it instead of bringing back an earlier value,
// so two overrides must not be nested.
ScopedServicesOverride::ScopedServicesOverride(Services services) { servicesOverride() = std::move(services); }
ScopedServicesOverride::~ScopedServicesOverride() { servicesOverride().reset(); }

} // namespace web_tools

void executeWebSearchTool(const ToolCallContext& context)
{
    const QJsonObject arguments = toolArguments(context);
    const auto query = requireTextArgument(context, arguments, QStringLiteral("query"));
    if (!query)
        return;
    const AppState& state = *context.state;
    QList<SearchEngine> engines;
    for (const SearchEngine& engine : state.searchEngines()) {
        if (engine.isEnabled)
            engines.append(engine);
    }
    // Shared by two callbacks: the one inside the call's access writes the refused address, and
    // the completion reads it.
    const auto refused = std::make_shared<std::optional<QUrl>>();
    // A search has no address of its own and gives callReach an empty one, so an approved run gets
    // its origin from the prompt alone.
    services().search(*query, engines, int(state.searchResultCount()), state.searchExcludedHostnames(),
                      [context, query = *query, refused](Result<QList<WebSearchResult>, WebSearchError> outcome) {
                          // Only a search that failed leads to a prompt. If results came in
                          // although an address was refused, they are reported as usual.
                          if (!outcome.isOk() && *refused) {
                              answerRefusedAddress(context, kSearchName, query, **refused);
                              return;
                          }
                          Message::ToolCallInfo record = toolResultRecord(context, kSearchName, query);
                          QList<Message::SearchResult> items;
                          if (outcome.isOk()) {
                              // The record takes the results of all engines, while the text for
                              // the model stops at kListedSearchResults.
                              for (const WebSearchResult& engine : outcome.value()) {
                                  for (const WebSearchResult::SearchResultItem& item : engine.results)
                                      items.append(resultItem(item.title, item.description, item.url));
                              }
                          }
                          record.results = items;
                          reportToolResult(context, web_tools::searchResultText(outcome), std::move(record),
                                           !outcome.isOk());
                      },
                      callReach(context, refused, QString()).access);
}

void executeWebContentTool(const ToolCallContext& context)
{
    const QJsonObject arguments = toolArguments(context);
    const auto url = requireTextArgument(context, arguments, QStringLiteral("url"));
    if (!url)
        return;
    // Length and format come from the tool's row or these defaults; the call's arguments have no
    // say in them.
    int maxLength = web_tools::kDefaultMaxContentLength;
    bool markdownForAgents = false;
    if (const Tool* row = findTool(*context.state, QStringLiteral("web-content"))) {
        // Clamped as a 64-bit number before the conversion: a value too large for int becomes the
        // largest int instead of wrapping, and a negative one becomes 0.
        if (row->maxContentLength)
            maxLength = int(std::clamp<qint64>(*row->maxContentLength, 0, std::numeric_limits<int>::max()));
        markdownForAgents = row->attrs && row->attrs->value(QStringLiteral("markdownForAgents")) == QLatin1String("true");
    }
    const QString asked = web_tools::fixUpAddress(*url);
    if (!web_tools::isWebAddress(asked)) {
        Message::ToolCallInfo record = toolResultRecord(context, kContentName, web_tools::shortened(asked, 10));
        record.results = QList<Message::SearchResult>{};
        reportToolResult(context, refusedAddressText(asked), std::move(record), true);
        return;
    }
    const auto refused = std::make_shared<std::optional<QUrl>>();
    const CallReach reach = callReach(context, refused, asked);
    // The address that is loaded, shown and reported from here on. On an approved run it may
    // differ from the one asked for.
    const QString address = reach.address;

    auto answer = [context, address](const QString& title, const QString& content, const QString& failure) {
        Message::ToolCallInfo record = toolResultRecord(context, kContentName, web_tools::shortened(address, 10));
        // Empty content is a failure even if a title came with it.
        if (content.isEmpty()) {
            record.results = QList<Message::SearchResult>{};
            reportToolResult(context,
                             QStringLiteral("无法获取网页内容（URL: ") + address + QStringLiteral("），")
                                 + (failure.isEmpty() ? QStringLiteral("可能是超时或网页无法访问") : failure),
                             std::move(record), true);
            return;
        }
        const QString shownTitle = title.isEmpty() ? QStringLiteral("无标题") : title;
        record.results = QList<Message::SearchResult>{
            resultItem(web_tools::shortened(shownTitle, 10), web_tools::shortened(content, 20), address)};
        // The model gets the content in full; only the title and the excerpt on the card are
        // shortened.
        reportToolResult(context,
                         QStringLiteral("网页内容（来自 ") + address + QStringLiteral("，共 ")
                             + QString::number(text::graphemeCount(content)) + QStringLiteral(" 字符）:\n\n") + content,
                         std::move(record), false);
    };

    services().fetchContent(
        address, maxLength, markdownForAgents,
        [context, address, refused, answer = std::move(answer)](const QString& title, const QString& content,
                                                                 const QString& failure) {
            if (content.isEmpty() && *refused)
                answerRefusedAddress(context, kContentName, web_tools::shortened(address, 10), **refused);
            else
                answer(title, content, failure);
        },
        reach.access);
}

void executeScreenshotTool(const ToolCallContext& context)
{
    const QJsonObject arguments = toolArguments(context);
    const auto url = requireTextArgument(context, arguments, QStringLiteral("url"));
    if (!url)
        return;
    // Each side is settled in three steps, the later one winning: default, tool row, argument. The
    // row and the argument have upper limits of their own. An argument that is no whole number,
    // such as 800.5 or a quoted "800", leaves the earlier value in place.
    int width = web_tools::kDefaultScreenshotWidth;
    int height = web_tools::kDefaultScreenshotHeight;
    if (const Tool* row = findTool(*context.state, QStringLiteral("web-screenshot"))) {
        if (row->screenshotWidth)
            width = clamped(double(*row->screenshotWidth), web_tools::kMinScreenshotSide, WebScreenshotService::kMaxSide);
        if (row->screenshotHeight)
            height = clamped(double(*row->screenshotHeight), web_tools::kMinScreenshotSide, WebScreenshotService::kMaxSide);
    }
    // What a model asks for is kept to sizes a page can sensibly be drawn at.
    if (const auto w = wholeNumber(arguments.value(QStringLiteral("width"))))
        width = clamped(*w, web_tools::kMinScreenshotSide, web_tools::kMaxScreenshotSide);
    if (const auto h = wholeNumber(arguments.value(QStringLiteral("height"))))
        height = clamped(*h, web_tools::kMinScreenshotSide, web_tools::kMaxScreenshotSide);
    // Stays 0 without a usable argument, and a negative distance becomes 0 too.
    int scrollDistance = 0;
    if (const auto s = wholeNumber(arguments.value(QStringLiteral("scroll_distance"))))
        scrollDistance = clamped(*s, 0, std::numeric_limits<int>::max());
    const QString asked = web_tools::fixUpAddress(*url);
    // Turned away before callReach, so neither a prompt's stored address nor a service is
    // involved.
    if (!web_tools::isWebAddress(asked)) {
        Message::ToolCallInfo record = toolResultRecord(context, kScreenshotName, asked);
        reportToolResult(context, refusedAddressText(asked), std::move(record), true);
        return;
    }
    const auto refused = std::make_shared<std::optional<QUrl>>();
    const CallReach reach = callReach(context, refused, asked);
    const QString address = reach.address;

    auto answer = [context, address](const ScreenshotResult& outcome) {
        const auto info = ToolsConfig::toolInfo(QStringLiteral("web-screenshot"));
        const QString templ = !info ? QString() : outcome.isOk() ? info->successPrompt : info->failPrompt;
        // The template's text is only the starting point: two known causes replace it below. The
        // lack of a free page is tested first, so its text wins even if the error also carries a
        // reason.
        QString text = ToolsConfig::fillPlaceholders(templ, {{QStringLiteral("url"), address}});
        // Not "timed out or unreachable": the page was never loaded, or why it failed is known.
        if (outcome.isErr() && outcome.error() == ScreenshotFailure::NoFreePage)
            text = web_tools::noFreePageText(address);
        else if (outcome.isErr() && !outcome.error().reason.isEmpty())
            text = web_tools::failedScreenshotText(address, outcome.error().reason);
        Message::ToolCallInfo record = toolResultRecord(context, kScreenshotName, address);
        // On failure the record has neither results nor an image; the error text is all it shows.
        if (outcome.isOk()) {
            record.results = QList<Message::SearchResult>{resultItem(kScreenshotName, address, address)};
            record.screenshotData = outcome.value();
        }
        reportToolResult(context, text, std::move(record), outcome.isErr());
    };

    services().captureScreenshot(
        address, width, height, scrollDistance, context.sessionId,
        [context, address, refused, answer = std::move(answer)](ScreenshotResult outcome) {
            // The noted refusal comes before the error itself; otherwise a refused local address
            // would be reported as an ordinary failed screenshot and the user would not be asked.
            if (outcome.isErr() && *refused)
                answerRefusedAddress(context, kScreenshotName, address, **refused);
            else
                answer(outcome);
        },
        reach.access);
}

} // namespace tegu
