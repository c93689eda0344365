#pragma once
// Window-level actions that QML cannot express on its own: addressing the
// application's key window, and finding the main window for the menu commands.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWindow>
#include <QtQml/qqmlregistration.h>
#include <optional>

namespace tegu {

class UserDefaults;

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
    // Another start of the application asked for the window: the main window is shown again
    // when minimised, raised and asked to become key. None: nothing happens.
    bool showMainWindowToUser();

    // The main window's place and size, kept in the store across restarts.
    static const QString kFrameKey;
    // The frame to give the window from the stored text "x y width height": at least the
    // minimum size, no larger than the screen it is on, and on a screen by a good part;
    // none when nothing usable is stored.
    static std::optional<QRect> restoredFrame(const QString& stored, const QList<QRect>& screens, QSize minimum);
    // Called before the window first shows, and when it hides or the application quits.
    void restoreFrame(UserDefaults& store);
    void saveFrame(UserDefaults& store) const;

private:
    QPointer<QWindow> m_mainWindow;
};

} // namespace tegu
