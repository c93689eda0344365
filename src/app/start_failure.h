#pragma once
// A start that must not go on (its data cannot be written, or its folder cannot be locked)
// says why in a window of its own and ends: the log line and the window name the file, the
// cause and what mends it.

#include <QString>

namespace tegu {

// Shows `what` (the headline: which file, and the cause) and `mend` under it, and returns 1
// once the window is closed (or the process is asked to end). Makes the application object
// when there is none yet.
int showStartFailure(int& argc, char** argv, const QString& what, const QString& mend);

} // namespace tegu
