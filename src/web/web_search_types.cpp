/*
 * Supplies the user-facing texts of search errors, the default addresses of the built-in engines,
 * and the parsing of the excluded-hosts text. The functions keep no state of their own, and bad
 * input yields a default or an empty value instead of an error. The search service uses text()
 * when it builds a run's error lines and pageOrigin() when it builds a result page's address.
 */
#include "web/web_search_types.h"

#include "platform/text.h"

#include <QRegularExpression>

namespace tegu {

QString WebSearchError::text() const
{
    switch (kind) {
    case Kind::SearchFailed: return QStringLiteral("搜索失败: ") + message;
    case Kind::NoEnabledEngines: return QStringLiteral("没有启用的搜索引擎");
    case Kind::InvalidURL: return QStringLiteral("无效的搜索 URL");
    case Kind::Timeout: return QStringLiteral("搜索超时");
    case Kind::NoResults: return QStringLiteral("未找到搜索结果");
    case Kind::InvalidConfiguration: return QStringLiteral("搜索引擎配置无效");
    case Kind::Underlying: return message;
    }
    // Reached only if kind holds a value outside the enumerators.
    return message;
}

namespace search_engines {

QString defaultPageOrigin(const QString& engineKey)
{
    if (engineKey == QLatin1String("baidu"))
        return QStringLiteral("https://www.baidu.com");
    if (engineKey == QLatin1String("bing"))
        return QStringLiteral("https://www.bing.com");
    if (engineKey == QLatin1String("duckduckgo"))
        return QStringLiteral("https://duckduckgo.com");
    if (engineKey == QLatin1String("sogou"))
        return QStringLiteral("https://www.sogou.com");
    return QStringLiteral("https://www.google.com");
}

QString defaultAPIEndpoint(SearchEngine::EngineType type)
{
    switch (type) {
    case SearchEngine::EngineType::tavily: return QStringLiteral("https://api.tavily.com/search");
    case SearchEngine::EngineType::exa: return QStringLiteral("https://api.exa.ai/search");
    default: return {};
    }
}

QString pageOrigin(const SearchEngine& engine)
{
    // A baseURL that is present but empty counts as not set.
    if (engine.baseURL && !engine.baseURL->isEmpty()) {
        QString origin = *engine.baseURL;
        // Drops all trailing slashes, so a base ending in "//" joins a path as cleanly as one
        // without.
        while (origin.endsWith(QLatin1Char('/')))
            origin.chop(1);
        return origin;
    }
    return defaultPageOrigin(engine.id);
}

} // namespace search_engines

// For example, "a", a CR LF, a line of blanks and " b " give the two hosts "a" and "b".
QStringList splitExcludedHosts(const QString& excludedHostnames)
{
    // Every line break the text may hold: CR LF, LF, CR, VT, FF, NEL, LS, PS.
    static const QRegularExpression lineBreaks(QStringLiteral("\\r\\n|[\\n\\r\\x{000B}\\x{000C}\\x{0085}\\x{2028}\\x{2029}]"));
    QStringList hosts;
    for (const QString& piece : excludedHostnames.split(lineBreaks, Qt::SkipEmptyParts)) {
        const QString host = text::trimWhitespaceAndNewlines(piece);
        // SkipEmptyParts drops lines with no characters; a line of blanks becomes empty only after
        // trimming and is dropped here.
        if (!host.isEmpty())
            hosts.append(host);
    }
    return hosts;
}

} // namespace tegu
