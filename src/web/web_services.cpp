/*
 * Creates and destroys the shared web services, which other code reaches through these static
 * pointers.
 */
#include "web/web_services.h"

#include "web/web_connection_service.h"
#include "web/web_content_service.h"
#include "web/web_page_host.h"
#include "web/web_screenshot_service.h"
#include "web/web_search_service.h"

namespace tegu {

WebPageHost* WebServices::host = nullptr;
WebSearchService* WebServices::search = nullptr;
WebContentService* WebServices::content = nullptr;
WebScreenshotService* WebServices::screenshot = nullptr;
WebConnectionService* WebServices::connections = nullptr;

void WebServices::install(CacheManager& cache)
{
    // A second call keeps the existing services and ignores its cache argument.
    if (host)
        return;
    host = new WebPageHost();
    // Before content, which takes a reference to it.
    connections = new WebConnectionService(*host);
    search = new WebSearchService(*host);
    content = new WebContentService(*host, *connections);
    screenshot = new WebScreenshotService(*host, cache);
}

void WebServices::uninstall()
{
    // Reverse order of creation: the services hold references to the host, and the search
    // service's destructor still releases pages to it.
    delete screenshot;
    delete content;
    delete search;
    delete connections;
    delete host;
    screenshot = nullptr;
    content = nullptr;
    search = nullptr;
    connections = nullptr;
    host = nullptr;
}

} // namespace tegu
