#pragma once
// What a screenshot ends with: the picture's file, or why there is none.

#include "platform/result.h"

#include <QString>

namespace tegu {

enum class ScreenshotFailure {
    Failed,     // bad input, the page failed or passed its deadline, or no picture was made
    NoFreePage, // every page stayed busy for longer than a capture waits for one: nothing loaded
};
using ScreenshotResult = Result<QString, ScreenshotFailure>;

} // namespace tegu
