#include "app/tegu_app.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QGuiApplication>
#include <QIcon>
#include <QQuickStyle>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("TEGU"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("TEGU"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tegu"));
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/Tegu/App/tegu.svg")));
    QQuickStyle::setStyle(QStringLiteral("Basic"));

    // The one state of the run, loaded before any service or view.
    tegu::TeguApp shell(tegu::AppState::shared());
    if (!shell.createWindow())
        return 1;
    shell.show();
    app.exec();
    tegu::UserDefaults::standard().flush();
    return 0;
}
