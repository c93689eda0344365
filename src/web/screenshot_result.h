#pragma once
// What a screenshot ends with: the picture's file, or why there is none.

#include "platform/result.h"

#include <QString>

namespace tegu {

struct ScreenshotFailure {
    enum Kind {
        Failed,     // bad input, the page failed or passed its deadline, or no picture was made
        NoFreePage, // every page stayed busy for longer than a capture waits for one: nothing loaded
    };
    ScreenshotFailure(Kind kind = Failed, QString why = {}) : kind(kind), reason(std::move(why)) {}

    Kind kind;
    // Why the page did not load, as the model reads it, where that is known (refused, not
    // found, a certificate's problem, a page that left for another site).
    QString reason;

    bool operator==(Kind other) const { return kind == other; }
};
using ScreenshotResult = Result<QString, ScreenshotFailure>;

} // namespace tegu
