#pragma once
// The application's window (TeguApp on a state and store of its own, its real engine and QML)
// showing one chat, for tests and benchmarks that drive a conversation through the window.

#include "app/tegu_app.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <memory>

namespace tegu::test {

struct ChatWindowOnState {
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> store;
    std::unique_ptr<AppState> state;
    std::unique_ptr<TeguApp> app;
    QUuid sessionId;
    bool ready = false; // the window is shown

    // Shows the window on `chat`, whose model `chatModel` is the only one.
    void open(const AIModel& chatModel, const ChatSession& chat)
    {
        sessionId = chat.id;
        store = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("defaults.sqlite3")));
        state = std::make_unique<AppState>(*store, AppState::Initialisation::complete);
        state->setModels({chatModel});
        state->setChatSessions({chat});
        state->setCurrentSessionId(chat.id);
        app = std::make_unique<TeguApp>(*state);
        if (!app->createWindow())
            return;
        app->mainWindow()->resize(1000, 700);
        app->show();
        ready = QTest::qWaitForWindowExposed(app->mainWindow());
        QTest::qWait(300);
    }
    // the window before the state it shows, both before the store
    ~ChatWindowOnState()
    {
        app.reset();
        state.reset();
    }
};

} // namespace tegu::test
