#pragma once
// The result-page address of a page engine and the script that reads its results.
// Pure functions, callable from any thread.

#include <QString>

namespace tegu::search_pages {

// The query encoded as a query value: everything but unreserved characters is
// percent-encoded (UTF-8), "&", "=", "+", "#" and "?" included, a blank as %20.
QString encodeQueryValue(const QString& query);

// origin: scheme, host and port of the engine ("https://www.bing.com").
QString buildEngineSearchURL(const QString& query, const QString& engineKey, const QString& origin);

// The body of a function run by WebPageHost::runScript. It returns null when the page holds
// no result element, else a list of {title, description, url} objects.
QString buildExtractionScript(const QString& engineKey, int resultCount, const QString& excludedHostnames);

// The wanted number of results clamped to 1..6.
int clampResultCount(int resultCount);

} // namespace tegu::search_pages
