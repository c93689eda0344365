#pragma once
// Window-level actions that QML cannot express on its own: addressing the
// application's key window, and finding the main window for the menu commands.

#include <QObject>
#include <QPointer>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

namespace tegu {

class WindowController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Provided by the application")
public:
    enum class KeyWindowAction { PerformClose, Miniaturize };
    Q_ENUM(KeyWindowAction)

    explicit WindowController(QObject* parent = nullptr);

    // The one main window, once it exists.
    void setMainWindow(QWindow* window);
    QWindow* mainWindow() const { return m_mainWindow; }

    // Sends the action to the application's key window; none: nothing happens.
    Q_INVOKABLE void performKeyWindowAction(tegu::WindowController::KeyWindowAction action);
    // The key window, else the main window while it is shown and not minimised; that
    // window is raised and made key. None: nothing happens. Returns whether one came forward.
    bool bringMainWindowToFront();

private:
    QPointer<QWindow> m_mainWindow;
};

} // namespace tegu
