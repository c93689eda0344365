#pragma once
// The child side of a start-up test's phase: the application runs with its own start-up, the
// phase's body runs once the window is shown, and the application quits. The exit status is
// the application's when it failed, else the phase's.

#include "app/application_main.h"
#include "app/tegu_app.h"
#include "common/app_phase.h"
#include "common/isolated_home.h"
#include "common/quick_items.h"
#include "state/app_state.h"

#include <QTest>

#include <QCoreApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <functional>
#include <memory>

namespace tegu::test {

// Says "PHASE-LINE <text>" each time the window's save line shows a new text.
inline void sayShownSaveLines(TeguApp& app)
{
    QQuickWindow* window = app.mainWindow();
    auto* look = new QTimer(&app);
    auto shown = std::make_shared<QString>();
    QObject::connect(look, &QTimer::timeout, &app, [window, shown] {
        QQuickItem* text = findItem(window->contentItem(), QStringLiteral("saveStatusText"));
        const QString now = text && text->isVisible() ? text->property("text").toString() : QString();
        if (now == *shown)
            return;
        *shown = now;
        if (!now.isEmpty())
            say("PHASE-LINE " + now.toUtf8().replace('\n', ' '));
    });
    look->start(50);
}

// The session with this id in state; null when there is none.
inline const ChatSession* sessionWithId(const AppState& state, const QUuid& id)
{
    for (qsizetype i = 0; i < state.chatSessionCount(); ++i)
        if (state.chatSessionAt(i).id == id)
            return &state.chatSessionAt(i);
    return nullptr;
}

// The session's answer to its n-th question, once it has ended; nothing while it runs.
inline std::optional<Message> endedAnswer(const AppState& state, const QUuid& session, int n = 1)
{
    const ChatSession* s = sessionWithId(state, session);
    int questions = 0;
    for (qsizetype i = 0; s && i + 1 < s->messages.size(); ++i) {
        if (s->messages.at(i).role != Message::MessageRole::user || ++questions != n)
            continue;
        const Message& answer = s->messages.at(i + 1);
        if (answer.role == Message::MessageRole::assistant && !answer.isLoading)
            return answer;
    }
    return std::nullopt;
}

// Phase: a type made from the application (`Phase{app}`) with an int `status`.
template <typename Phase>
int runPhaseInApp(int argc, char** argv, const std::function<void(Phase&)>& body)
{
    int status = 1;
    const int exitCode = runApplication(argc, argv, [&](TeguApp& app) {
        Phase p{app};
        body(p);
        status = p.status;
        QCoreApplication::quit();
    });
    return exitCode != 0 ? exitCode : status;
}

// The main() of a test whose phases run in children of its own executable: with `variable`
// set this process is such a child and runs runPhase(argc, argv, phase); otherwise it runs the
// test class Test on an isolated home.
template <typename Test>
int phaseTestMain(int argc, char** argv, const char* variable,
                  const std::function<int(int, char**, const QByteArray&)>& runPhase)
{
    const QByteArray phase = qgetenv(variable);
    if (!phase.isEmpty())
        return runPhase(argc, argv, phase);
    IsolatedHome isolatedHome;
    QCoreApplication app(argc, argv);
    Test tc;
    return QTest::qExec(&tc, argc, argv);
}

} // namespace tegu::test
