#pragma once
// The application's own window (TeguApp, its wiring and its QML) on a state of its own, shown
// on the display (run under xvfb-run), for the window benchmarks: its items found by name,
// clicked as a user does, and what a change costs until the frame that shows it.

#include "common/frame_recorder.h"
#include "common/quick_items.h"

#include "app/tegu_app.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QEventLoop>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSize>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QTest>
#include <memory>

namespace tegu::bench {

struct AppWindow {
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> store;
    std::unique_ptr<AppState> state;
    std::unique_ptr<TeguApp> app;
    QQuickWindow* window = nullptr; // null when the window did not show

    // `fill` sets the state up before the app is made from it; `init` as the state starts
    // (`complete`: with the built-in tools and engines, as the application starts it).
    template <typename Fill>
    AppWindow(QSize size, AppState::Initialisation init, Fill fill)
    {
        store = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("defaults.sqlite3")));
        state = std::make_unique<AppState>(*store, init);
        fill(*state);
        app = std::make_unique<TeguApp>(*state);
        if (!app->createWindow())
            return;
        app->mainWindow()->resize(size);
        app->show();
        if (QTest::qWaitForWindowExposed(app->mainWindow()))
            window = app->mainWindow();
    }
    explicit AppWindow(QSize size, AppState::Initialisation init = AppState::Initialisation::loadOnly)
        : AppWindow(size, init, [](AppState&) {})
    {
    }

    QQuickItem* find(const QString& name) const { return window ? test::findItem(window->contentItem(), name) : nullptr; }
    // The item once it is made and shown; null after `ms`.
    QQuickItem* waitForShown(const QString& name, int ms = 10000) const
    {
        QQuickItem* item = nullptr;
        waitUntil([&] { return (item = find(name)) != nullptr && item->isVisible(); }, ms);
        return item && item->isVisible() ? item : nullptr;
    }
    // A left click in the item's middle, as the user makes it.
    void click(QQuickItem* item) const
    {
        QTest::mouseClick(window, Qt::LeftButton, {}, item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    }
};

// What `act` costs until the first frame shown after it at which `done` holds: the main
// thread's CPU time (the handler, bindings, polish and, with the basic render loop, the drawing
// as well) and the wall time (a main thread that waits shows only there).
struct FrameCost {
    double cpuMs = 0;
    double wallMs = 0;
    bool shown = false; // false: no such frame within the time-out
};
template <typename Act, typename Done>
FrameCost costToFrame(QQuickWindow* window, Act act, Done done, int timeoutMs = 10000)
{
    QEventLoop frame;
    bool shown = false;
    const auto swapped = QObject::connect(
        window, &QQuickWindow::frameSwapped, &frame,
        [&] {
            if (done()) {
                shown = true;
                frame.quit();
            }
        },
        Qt::QueuedConnection);
    QTimer::singleShot(timeoutMs, &frame, &QEventLoop::quit);
    const qint64 cpu = threadCpuNs();
    const qint64 wall = nowNs();
    act();
    frame.exec();
    FrameCost cost{double(threadCpuNs() - cpu) / 1e6, double(nowNs() - wall) / 1e6, shown};
    QObject::disconnect(swapped);
    return cost;
}

} // namespace tegu::bench
