#pragma once
// How long a test lets the main thread stay busy: limits set for the optimised build. Built with
// the sanitizers, text layout and the script engine run many times slower, and there a limit
// only tells a hang (minutes, before the fixes these limits hold) from slow work.

#include <QtGlobal>

namespace tegu::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr qint64 kSanitizerSlowdown = 30;
#else
inline constexpr qint64 kSanitizerSlowdown = 1;
#endif

constexpr qint64 busyLimitMs(qint64 optimisedMs) { return optimisedMs * kSanitizerSlowdown; }

} // namespace tegu::test
