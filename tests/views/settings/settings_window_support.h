#pragma once
// The settings tab in a window of its own, light or dark, for the settings window tests.

#include "common/quick_items.h"
#include "common/wait.h"
#include "platform/symbol_image_provider.h"
#include "state/app_state.h"
#include "state/memory_records.h"
#include "state/tool_records.h"
#include "state/tools_config.h"
#include "views/common/focus_hand_over.h"
#include "views/common/focus_in_view.h"

#include <QEventLoop>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <QUuid>
#include <functional>

namespace tegu::test {

// A window holding the settings tab, in the light or dark palette the main window gives.
inline QByteArray windowQml(bool dark, QSize size = {1100, 760})
{
    const QByteArray colors = dark ? R"(palette.window: "#1e1e1e"; palette.windowText: "#f0f0f0"; palette.text: "#f0f0f0";
        palette.base: "#2b2b2b"; palette.button: "#3a3a3a"; palette.buttonText: "#f0f0f0";
        palette.placeholderText: "#9a9a9a"; palette.highlight: "#0a84ff"; color: "#1e1e1e")"
                                   : R"(palette.window: "#ffffff"; palette.windowText: "#1d1d1f"; palette.text: "#1d1d1f";
        palette.base: "#f5f5f7"; palette.button: "#e8e8e8"; palette.buttonText: "#1d1d1f";
        palette.placeholderText: "#86868b"; palette.highlight: "#007aff"; color: "#ffffff")";
    return "import QtQuick\nimport QtQuick.Controls\nimport Tegu.Views.Settings\n"
           "ApplicationWindow { width: " + QByteArray::number(size.width()) + "; height: "
           + QByteArray::number(size.height()) + "; visible: true; " + colors
           + "\n SettingsView { objectName: \"settings\"; anchors.fill: parent } }";
}
// The settings tab in a shown window of the given appearance and size; null when it did not show.
inline QQuickWindow* showSettings(QQmlApplicationEngine& engine, bool dark, QSize size = {1100, 760})
{
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.addImageProvider(QStringLiteral("symbols"), new SymbolImageProvider);
    engine.loadData(windowQml(dark, size));
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
    passFocusFromHiddenControls(window); // as the application's window does
    keepFocusInViewInSheets(window);
    return window && engine.rootObjects().size() == 1 && QTest::qWaitForWindowExposed(window) ? window : nullptr;
}

// Every built-in tool, named and described as the tools page shows them.
inline QList<Tool> builtinTools()
{
    QList<Tool> tools;
    for (const QString& id : ToolsConfig::toolIds()) {
        Tool t;
        t.id = id;
        t.name = ToolsConfig::toolInfo(id)->name;
        t.description = ToolsConfig::toolInfo(id)->cnDescription;
        t.source = Tool::ToolSource::builtin();
        tools << t;
    }
    return tools;
}

// The first item of that name that is shown (a page's rows repeat a name in sections that hide it).
inline QQuickItem* findShown(QQuickItem* root, const QString& name)
{
    if (!root || !root->isVisible())
        return nullptr;
    if (root->objectName() == name)
        return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findShown(child, name))
            return found;
    return nullptr;
}

// After a change: the window has drawn a frame begun since (its items polished and laid out;
// the first frame to end may have been under way already), and the scroll has stopped moving.
// False when no such frame came within a few seconds.
inline bool drawnAfter(QQuickWindow* window, QQuickItem* flick)
{
    // frameSwapped comes from the render thread: it is counted here, through the event loop,
    // and the loop (the receiver) goes before the count does. The loop is run with exec(), so
    // that rows let go of in the frame are deleted as they would be in the application.
    int frames = 0;
    {
        QEventLoop loop;
        QObject::connect(
            window, &QQuickWindow::frameSwapped, &loop,
            [&frames, &loop, window] {
                if (++frames >= 2)
                    loop.quit();
                else
                    window->update();
            },
            Qt::QueuedConnection);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        window->update();
        loop.exec();
    }
    return frames >= 2 && waitUntil([&] { return !flick->property("moving").toBool(); });
}

inline bool click(QQuickItem* root, const QString& name)
{
    QQuickItem* item = nullptr;
    if (!waitUntil([&] { return (item = findShown(root, name)) != nullptr; }, 5000))
        return false;
    return QMetaObject::invokeMethod(item, "clicked");
}

// count memories stored in state, global or all members of one library "项目笔记"; fill gives
// each its text and times.
inline QList<Memory> storeMemories(AppState& state, int count, bool global,
                                   const std::function<void(Memory&, int)>& fill)
{
    QList<Memory> memories;
    MemoryLibrary library;
    library.id = QUuid::createUuid();
    library.name = QStringLiteral("项目笔记");
    for (int i = 0; i < count; ++i) {
        Memory m;
        m.id = QUuid::createUuid();
        m.isGlobal = global;
        fill(m, i);
        memories.append(m);
        library.memoryIds.append(m.id);
    }
    state.setMemories(memories);
    state.setMemoryLibraries(global ? QList<MemoryLibrary>{} : QList<MemoryLibrary>{library});
    return memories;
}

} // namespace tegu::test
