#include "app/window_controller.h"

#include <QGuiApplication>

namespace tegu {

WindowController::WindowController(QObject* parent) : QObject(parent) {}

void WindowController::setMainWindow(QWindow* window)
{
    m_mainWindow = window;
}

void WindowController::performKeyWindowAction(KeyWindowAction action)
{
    QWindow* key = QGuiApplication::focusWindow();
    if (!key)
        return;
    switch (action) {
    case KeyWindowAction::PerformClose:
        key->close();
        break;
    case KeyWindowAction::Miniaturize:
        key->showMinimized();
        break;
    }
}

bool WindowController::bringMainWindowToFront()
{
    QWindow* window = QGuiApplication::focusWindow();
    if (!window && m_mainWindow && m_mainWindow->isVisible()
        && m_mainWindow->visibility() != QWindow::Minimized)
        window = m_mainWindow;
    if (!window)
        return false;
    window->raise();
    window->requestActivate();
    return true;
}

} // namespace tegu
