#pragma once
// The speech tests' state: a state on a store of its own, and a recorder of the callbacks
// a run of speech ends with.

#include "platform/user_defaults.h"
#include "speech/tts_service.h"
#include "state/app_state.h"

#include <QTemporaryDir>
#include <memory>

namespace tegu::test {

struct SpeechState {
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> store = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("s.sqlite3")));
    std::unique_ptr<AppState> state = std::make_unique<AppState>(*store);
};

// The ends one owner of speech heard of.
struct SpeechEnds {
    int finished = 0;
    int cancelled = 0;
    QStringList failures; // the lines of the failed ends
    int failed() const { return int(failures.size()); }
    int total() const { return finished + cancelled + failed(); }
    // Stores this owner's callbacks in the service, as a caller does before it starts speech.
    void own(TTSService& service)
    {
        service.setHandlers([this] { ++finished; }, [this] { ++cancelled; },
                            [this](const QString& line) { failures << line; });
    }
};

// The real engine by name, with room for a daemon that starts slowly on a loaded machine
// (the app's own deadline is for a window that must not wait).
inline TTSService::EngineMaker realEngine(const QString& name)
{
    return [name](QObject* context, SpeechEngine::Ready done) { SpeechEngine::make(name, 30000, context, std::move(done)); };
}

} // namespace tegu::test
