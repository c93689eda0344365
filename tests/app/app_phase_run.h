#pragma once
// The child side of a start-up test's phase: the application runs with its own start-up, the
// phase's body runs once the window is shown, and the application quits. The exit status is
// the application's when it failed, else the phase's.

#include "app/application_main.h"
#include "app/tegu_app.h"

#include <QCoreApplication>
#include <functional>

namespace tegu::test {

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

} // namespace tegu::test
