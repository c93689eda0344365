#pragma once
// Records and errors of a web search, and where the built-in engines live.

#include "state/tool_records.h"

#include <QList>
#include <QString>
#include <functional>

namespace tegu {

struct WebSearchResult {
    struct SearchResultItem {
        QString title;
        QString description;
        QString url;
        bool operator==(const SearchResultItem&) const = default;
    };

    QString engine; // the engine's id
    QList<SearchResultItem> results;
    double duration = 0; // seconds

    bool operator==(const WebSearchResult&) const = default;
};

struct WebSearchError {
    enum class Kind { SearchFailed, NoEnabledEngines, InvalidURL, Timeout, NoResults, InvalidConfiguration, Underlying };

    Kind kind = Kind::SearchFailed;
    // SearchFailed: its message; Underlying: the description of the error that caused it.
    QString message;

    static WebSearchError of(Kind kind) { return {kind, {}}; }
    static WebSearchError underlying(const QString& description) { return {Kind::Underlying, description}; }
    // The user-facing description.
    QString text() const;

    bool operator==(const WebSearchError&) const = default;
};

using EngineCompletion = std::function<void(Result<WebSearchResult, WebSearchError>)>;
using SearchCompletion = std::function<void(Result<QList<WebSearchResult>, WebSearchError>)>;

namespace search_engines {
// The page origin of a built-in page engine key; keys that are none of the five get
// the "google" origin, as they get its address form.
QString defaultPageOrigin(const QString& engineKey);
// The search endpoint that a new tavily or exa engine is given; empty for page engines.
QString defaultAPIEndpoint(SearchEngine::EngineType type);
// Where a page engine's result page is loaded from: its own baseURL when set, else the default.
QString pageOrigin(const SearchEngine& engine);
} // namespace search_engines

// The excluded host text split into hosts: one per line, trimmed, blank lines dropped,
// order and duplicates kept.
QStringList splitExcludedHosts(const QString& excludedHostnames);

} // namespace tegu
