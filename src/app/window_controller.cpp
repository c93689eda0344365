/*
 * Acts on top-level windows for menu commands and carries the main window's geometry between runs
 * as four integers in a UserDefaults store. Some calls aim at whichever window has focus, others
 * at the one handed to setMainWindow, which is held by a QPointer and so reads as null once that
 * window is destroyed. saveFrame writes the text that restoreFrame later reads; the parsing and
 * clamping sit in a static function that depends only on its arguments.
 */
#include "app/window_controller.h"

#include "platform/user_defaults.h"

#include <QGuiApplication>
#include <QScreen>

namespace tegu {

const QString WindowController::kFrameKey = QStringLiteral("mainWindowFrame");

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
    // The main window stands in only when nothing has focus and it is already on screen; a hidden
    // or minimised one is left as it is, unlike in showMainWindowToUser.
    if (!window && m_mainWindow && m_mainWindow->isVisible()
        && m_mainWindow->visibility() != QWindow::Minimized)
        window = m_mainWindow;
    if (!window)
        return false;
    window->raise();
    window->requestActivate();
    return true;
}

bool WindowController::showMainWindowToUser()
{
    if (!m_mainWindow)
        return false;
    // Only the minimised bit is cleared, so a window that was maximised before keeps that state.
    if (m_mainWindow->windowStates() & Qt::WindowMinimized)
        m_mainWindow->setWindowStates(m_mainWindow->windowStates() & ~Qt::WindowMinimized);
    if (!m_mainWindow->isVisible())
        m_mainWindow->show();
    m_mainWindow->raise();
    m_mainWindow->requestActivate();
    return true;
}

std::optional<QRect> WindowController::restoredFrame(const QString& stored, const QList<QRect>& screens,
                                                     QSize minimum)
{
    const QStringList parts = stored.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.size() != 4)
        return std::nullopt;
    int values[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        values[i] = parts[i].toInt(&ok);
        if (!ok)
            return std::nullopt;
    }
    QRect frame(values[0], values[1], qMax(values[2], minimum.width()), qMax(values[3], minimum.height()));
    // a screen that has gone since, or a window dragged almost off it: the default place
    const QRect* screen = nullptr;
    for (const QRect& s : screens) {
        const QRect common = s.intersected(frame);
        // With a 1920 x 1080 screen at the origin, a frame at x 1850 and 800 wide shares 70
        // columns and is refused; at x 1800 it shares 120 and passes if 50 rows match too. The
        // first match in list order wins, not the largest overlap.
        if (common.width() >= 100 && common.height() >= 50) {
            screen = &s;
            break;
        }
    }
    if (!screen)
        return std::nullopt;
    // The minimum is applied last, so it wins over a screen smaller than it. The top left corner
    // stays as stored.
    frame.setWidth(qMax(minimum.width(), qMin(frame.width(), screen->width())));
    frame.setHeight(qMax(minimum.height(), qMin(frame.height(), screen->height())));
    return frame;
}

void WindowController::restoreFrame(UserDefaults& store)
{
    if (!m_mainWindow)
        return;
    QList<QRect> screens;
    for (const QScreen* screen : QGuiApplication::screens())
        screens << screen->availableGeometry();
    // A missing entry becomes an empty text, which splits into no parts and yields no frame.
    const auto frame = restoredFrame(store.string(kFrameKey).value_or(QString()), screens, m_mainWindow->minimumSize());
    if (frame)
        m_mainWindow->setGeometry(*frame);
}

void WindowController::saveFrame(UserDefaults& store) const
{
    if (!m_mainWindow || m_mainWindow->visibility() == QWindow::Minimized
        || m_mainWindow->visibility() == QWindow::Hidden)
        return;
    const QRect g = m_mainWindow->geometry();
    store.setString(kFrameKey, QStringLiteral("%1 %2 %3 %4").arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height()));
}

} // namespace tegu
