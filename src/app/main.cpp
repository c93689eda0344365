#include "app/tegu_app.h"
#include "markdown/markdown_json_parser.h"
#include "protocols/acp_service.h"
#include "protocols/mcp_service_manager.h"
#include "protocols/sse_manager.h"
#include "platform/quit_signals.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/cache_manager.h"
#include "state/service_registry.h"
#include "tools/tool_services.h"
#include "views/message/html_preview_windows.h"
#include "web/web_services.h"

#include <QApplication>
#include <QIcon>
#include <QQuickStyle>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)
Q_IMPORT_QML_PLUGIN(Tegu_MarkdownPlugin)

int main(int argc, char** argv)
{
    // Web pages share GL contexts with the window; the widget classes need a QApplication.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    tegu::HTMLPreviewWindows::prepareApplication();
    QApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("TEGU"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("TEGU"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tegu"));
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/Tegu/App/tegu.svg")));
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    tegu::quitOnTerminationSignals();

    // Services the state layer calls, wired before the state loads.
    static tegu::MarkdownJSONParser markdownParser;
    tegu::ServiceRegistry::markdown = &markdownParser;

    // The one state of the run, loaded before any service or view.
    tegu::AppState& state = tegu::AppState::shared();
    // Wired before the state's one-second-later reconnection of MCP services runs.
    auto* mcpManager = new tegu::MCPServiceManager(state, &app);
    tegu::ServiceRegistry::mcp = mcpManager;
    tegu::ServiceRegistry::acp = &tegu::ACPService::shared();
    tegu::WebServices::install(tegu::CacheManager::shared());
    tegu::ToolServices::install(state);
    tegu::HTMLPreviewWindows::install();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] {
        tegu::ToolServices::uninstall();
        tegu::ACPService::shared().stopAll();
        tegu::SSEManager::shared().disconnectAll();
        tegu::WebServices::uninstall();
    });

    tegu::TeguApp shell(state);
    if (!shell.createWindow())
        return 1;
    shell.show();
    app.exec();
    tegu::UserDefaults::standard().flush();
    return 0;
}
