#pragma once
// The web services of the run, made and wired by the application at start-up. Callers in
// higher folders (the tools) reach them here; before install() every pointer is null, which
// callers answer as an absent web service.

namespace tegu {

class CacheManager;
class WebConnectionService;
class WebContentService;
class WebPageHost;
class WebScreenshotService;
class WebSearchService;

struct WebServices {
    static WebPageHost* host;
    static WebSearchService* search;
    static WebContentService* content;
    static WebScreenshotService* screenshot;
    static WebConnectionService* connections;

    // Creates the services once, on the main thread (web pages need the application object).
    static void install(CacheManager& cache);
    // Destroys them, pages before profiles; called when the application quits.
    static void uninstall();
};

} // namespace tegu
