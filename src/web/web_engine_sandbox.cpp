/*
 * Turns the engine's sandbox off through its environment variable when the effective user id is 0.
 */
#include "web/web_engine_sandbox.h"

#include "platform/log.h"

#include <QtGlobal>
#include <unistd.h>

namespace tegu::web_engine {

namespace {
const QString kTag = QStringLiteral("[WebEngine] ");
const char* const kSandboxOff = "QTWEBENGINE_DISABLE_SANDBOX";
} // namespace

bool sandboxMustBeOff(unsigned effectiveUserId, bool alreadyOff)
{
    return effectiveUserId == 0 && !alreadyOff;
}

bool prepareSandbox()
{
    // An unset variable reads as 0. A second call finds it set and returns false, so the line is
    // logged once.
    if (!sandboxMustBeOff(unsigned(::geteuid()), qEnvironmentVariableIntValue(kSandboxOff) != 0))
        return false;
    qputenv(kSandboxOff, "1");
    logLine(kTag + QStringLiteral("running as root: web pages run without the browser sandbox"));
    return true;
}

} // namespace tegu::web_engine
