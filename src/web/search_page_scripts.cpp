/*
 * Builds the two texts a web search needs: the address of an engine's result page and the
 * JavaScript that reads results from it. Both go by the same engine key, but an unknown key still
 * gets an address of the common form, while its script returns an empty list. The script is a
 * function body with top-level return statements, so it has to be run inside a function. It
 * returns null when no result element is on the page and otherwise a list of title, description
 * and url, which may be empty.
 */
#include "web/search_page_scripts.h"

#include "web/web_page_host.h"
#include "web/web_search_types.h"

#include <QUrl>
#include <algorithm>

namespace tegu::search_pages {

namespace {

// What differs between engines when reading a page. A new engine needs a row and a key in
// selectorsFor, and its own branch in buildEngineSearchURL unless the common address form fits.
struct EngineSelectors {
    // Matches one element per candidate result; the title and description selectors are then
    // applied inside that element.
    QString list;
    QString title;
    QString description;
    bool needsLink; // the title is not itself the link: the first `a` is
    QString addressRule; // JavaScript expression over el, titleEl, linkEl
};

// Keys are compared exactly, case included, and an unknown one gives null. The rows are static, so
// the returned pointer stays valid.
const EngineSelectors* selectorsFor(const QString& key)
{
    static const EngineSelectors baidu{QStringLiteral(".result"), QStringLiteral("h3 a"), QStringLiteral(".cos-row"),
                                       false, QStringLiteral("(el.getAttribute('mu') || titleEl.href || '')")};
    static const EngineSelectors bing{QStringLiteral(".b_algo"), QStringLiteral("h2 a"),
                                      QStringLiteral(".b_caption p"), false, QStringLiteral("(titleEl.href || '')")};
    static const EngineSelectors duckduckgo{QStringLiteral("article[data-testid=\"result\"]"), QStringLiteral("h2 a"),
                                            QStringLiteral("[data-result=\"snippet\"]"), false,
                                            QStringLiteral("(titleEl.href || '')")};
    // The rule has to be a single expression, hence the function called on the spot. It prefers
    // the data-url of an inner element and uses the title's link only where there is no such
    // element.
    static const EngineSelectors sogou{
        QStringLiteral(".vrwrap, .rb"), QStringLiteral("h3 a, .pt a"), QStringLiteral(".str-text, .str_text"), false,
        QStringLiteral("(function () { var d = el.querySelector('[data-docid][data-url]'); "
                       "return d ? (d.getAttribute('data-url') || '') : (titleEl.href || ''); })()")};
    // The title here is a heading without an address of its own, so the url comes from the first
    // link in the element.
    static const EngineSelectors google{QStringLiteral("[data-hveid]"), QStringLiteral("h3"),
                                        QStringLiteral("[data-sncf]"), true, QStringLiteral("(linkEl.href || '')")};
    if (key == QLatin1String("baidu"))
        return &baidu;
    if (key == QLatin1String("bing"))
        return &bing;
    if (key == QLatin1String("duckduckgo"))
        return &duckduckgo;
    if (key == QLatin1String("sogou"))
        return &sogou;
    if (key == QLatin1String("google"))
        return &google;
    return nullptr;
}

} // namespace

QString encodeQueryValue(const QString& query)
{
    // The encoding is done on UTF-8 bytes and yields plain ASCII, so fromLatin1 loses nothing.
    // "C++ & Qt" becomes "C%2B%2B%20%26%20Qt", which keeps the ampersand from starting a new
    // parameter.
    return QString::fromLatin1(QUrl::toPercentEncoding(query));
}

// The paths begin with a slash, so origin must come without one at its end.
QString buildEngineSearchURL(const QString& query, const QString& engineKey, const QString& origin)
{
    const QString q = encodeQueryValue(query);
    if (engineKey == QLatin1String("baidu"))
        return origin + QStringLiteral("/s?wd=") + q;
    if (engineKey == QLatin1String("bing"))
        return origin + QStringLiteral("/search?q=") + q + QStringLiteral("&from=HDRSC1");
    if (engineKey == QLatin1String("duckduckgo"))
        return origin + QStringLiteral("/?q=") + q;
    if (engineKey == QLatin1String("sogou"))
        return origin + QStringLiteral("/web?query=") + q;
    return origin + QStringLiteral("/search?q=") + q;
}

int clampResultCount(int resultCount)
{
    // Keeps the count within 1 to 6: 0 gives 1, 4 stays 4 and 10 gives 6.
    return std::max(std::min(resultCount, 6), 1);
}

QString buildExtractionScript(const QString& engineKey, int resultCount, const QString& excludedHostnames)
{
    const EngineSelectors* sel = selectorsFor(engineKey);
    // An empty list, not null, because null means that the page showed no result elements.
    if (!sel)
        return QStringLiteral("return [];");
    // The address rule may use linkEl without a check, because the condition built here skips
    // elements that lack the link it needs.
    const QString link = sel->needsLink ? QStringLiteral("    var linkEl = el.querySelector('a');\n") : QString();
    const QString found = sel->needsLink ? QStringLiteral("titleEl && linkEl") : QStringLiteral("titleEl");
    // Selectors go in as literals through jsonLiteral because some contain double quotes
    // themselves. An excluded host is searched for anywhere in the address, so subdomains match
    // too. Skipped elements do not count towards maxResults: with a limit of 3 and the first two
    // excluded, reading goes on from the third until three are found or the elements run out.
    return QStringLiteral("var elements = document.querySelectorAll(") + jsonLiteral(sel->list) +
           QStringLiteral(");\n"
                          "if (elements.length === 0) { console.log('no result elements on this page'); return null; }\n"
                          "var excludedHosts = ") +
           jsonLiteral(splitExcludedHosts(excludedHostnames)) + QStringLiteral(";\nvar maxResults = ") +
           QString::number(clampResultCount(resultCount)) +
           QStringLiteral(";\n"
                          "var results = [];\n"
                          "for (var i = 0; i < elements.length; i++) {\n"
                          "    var el = elements[i];\n"
                          "    var titleEl = el.querySelector(") +
           jsonLiteral(sel->title) + QStringLiteral(");\n") + link +
           QStringLiteral("    var descEl = el.querySelector(") + jsonLiteral(sel->description) +
           QStringLiteral(");\n    if (!(") + found + QStringLiteral(")) continue;\n    var url = ") + sel->addressRule +
           QStringLiteral(";\n"
                          "    var excluded = false;\n"
                          "    for (var j = 0; j < excludedHosts.length; j++) {\n"
                          "        if (url.indexOf(excludedHosts[j]) !== -1) { excluded = true; break; }\n"
                          "    }\n"
                          "    if (excluded) continue;\n"
                          "    results.push({ title: (titleEl.textContent || '').trim(),\n"
                          "                   description: descEl ? (descEl.textContent || '').trim() : '',\n"
                          "                   url: url });\n"
                          "    if (results.length >= maxResults) break;\n"
                          "}\n"
                          "return results;");
}

} // namespace tegu::search_pages
