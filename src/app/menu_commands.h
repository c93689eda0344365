#pragma once
// The application menu's two commands: "关于 TEGU" and "设置" (Ctrl+,). Both only
// publish requests on the state and bring the main window forward; the main window
// and the settings screen serve the requests.

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace tegu {

class AppState;
class WindowController;

class MenuCommands : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Provided by the application")
public:
    MenuCommands(AppState& state, WindowController& windows, QObject* parent = nullptr);

    static QString aboutTitle() { return QStringLiteral("关于 TEGU"); }
    static QString settingsTitle() { return QStringLiteral("设置"); }

    // Settings tab, then its about section, then the window forward.
    Q_INVOKABLE void openAboutCommand();
    // Settings tab, then the window forward; the settings section is left as it is.
    Q_INVOKABLE void openSettingsCommand();

private:
    AppState& m_state;
    WindowController& m_windows;
};

} // namespace tegu
