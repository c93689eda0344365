/*
 * Builds what a message-view test needs without a desktop, an audio device or real waiting. A
 * temporary store feeds an application state, which scope guards publish to the static registries
 * the row models and views read, clearing them on exit. The fakes stand behind the same interfaces
 * as the real services and keep what they were asked in public fields. Time is a number that
 * `advance` moves, running callbacks on the caller's thread. Declare a fake or fixture before the
 * guard that publishes it, so that it outlives the registration.
 */
#pragma once
// Shared fixture of the message-view tests: a state on its own store holding the shown
// session, and a speech service that records what it is asked.

#include "common/records.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "views/common/message_list_model.h"
#include "views/message/message_row_model.h"
#include "views/message/speech_service.h"

#include <QTemporaryDir>
#include <memory>

namespace tegu::test {

// Member order matters: the state is built on `*store`, and the store's file lies in `dir`.
// Members are destroyed in reverse, so the state goes first and the folder last.
struct MessageFixture {
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> store;
    std::unique_ptr<AppState> state;
    ChatSession session;

    explicit MessageFixture(QList<Message> messages)
    {
        store = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("store.sqlite3")));
        state = std::make_unique<AppState>(*store, AppState::Initialisation::loadOnly);
        session = test::session(QStringLiteral("会话"), std::move(messages));
        state->setChatSessions({session});
        state->setCurrentSessionId(session.id);
    }
    // Looks the message up in the state by session id at each call, so a test sees changes made
    // since set-up, which the fixture's own `session` need not show. The session must still exist
    // and `i` must be in range.
    const Message& stored(qsizetype i) const { return state->findSession(session.id)->messages.at(i); }
};

// The row models read `state` while this lives, and nothing after, also when a check fails midway.
struct RowModelsReading {
    explicit RowModelsReading(AppState* state)
    {
        MessageListModel::setAppState(state);
        MessageRowModel::setAppState(state);
    }
    ~RowModelsReading()
    {
        MessageListModel::setAppState(nullptr);
        MessageRowModel::setAppState(nullptr);
    }
    // A copy's destructor would clear both registrations while the first guard still lives.
    RowModelsReading(const RowModelsReading&) = delete;
    RowModelsReading& operator=(const RowModelsReading&) = delete;
};

class FakeSpeech : public SpeechServiceInterface {
public:
    bool speaking = false;
    QStringList calls;
    std::function<void()> onFinish;
    std::function<void()> onCancel;
    std::function<void(const QString&)> onFail;
    bool isSpeakingOrPlaying() const override { return speaking; }
    void stop() override
    {
        // No handler is called here; a test that wants the end of speech runs `onFinish`,
        // `onCancel` or `onFail` itself.
        calls << QStringLiteral("stop");
        speaking = false;
    }
    void setHandlers(std::function<void()> finish, std::function<void()> cancel,
                     std::function<void(const QString&)> fail) override
    {
        onFinish = std::move(finish);
        onCancel = std::move(cancel);
        onFail = std::move(fail);
    }
    void speak(const QString& text) override
    {
        calls << QStringLiteral("speak:") + text;
        speaking = true;
    }
    void speakWithCustomService(const QString& text, const QString& messageId, const QString& sessionId) override
    {
        // The three-argument `arg` substitutes in one pass, so a "%2" within the spoken text stays
        // as it is. Text "hi", message "m" and session "s" give "custom:hi|m|s".
        calls << QStringLiteral("custom:%1|%2|%3").arg(text, messageId, sessionId);
        speaking = true;
    }
};

// Registers a speech service for the scope of a test, however the test ends.
struct SpeechRegistration {
    explicit SpeechRegistration(SpeechServiceInterface* service) { SpeechRegistry::setService(service); }
    ~SpeechRegistration() { SpeechRegistry::setService(nullptr); }
};

inline QString upper(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

} // namespace tegu::test

#include "views/message/command_process_control.h"
#include "views/message/view_clock.h"

#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSet>

namespace tegu::test {

// Time moves only when the test says so; repeating timers and delayed blocks fire as it moves.
class FakeClock : public ViewClock {
public:
    double now = 1'700'000'000.0;

    double nowSeconds() const override { return now; }
    // An immediate timer is due at `now` but does not run inside this call; the next `advance`
    // fires it. Otherwise an interval of 500 makes it due half a second from now.
    std::unique_ptr<ViewTimer> startRepeating(int intervalMs, bool immediate, std::function<void()> fn) override
    {
        auto entry = std::make_shared<Repeating>(Repeating{intervalMs, now + (immediate ? 0.0 : intervalMs / 1000.0), fn, true});
        m_repeating.append(entry);
        return std::make_unique<Handle>(entry);
    }
    // The context is watched, so a block whose context has been destroyed is dropped when due. A
    // null context is treated the same way: its block never runs.
    void after(int ms, QObject* context, std::function<void()> fn) override
    {
        m_delayed.append({now + ms / 1000.0, QPointer<QObject>(context), std::move(fn)});
    }
    // Moves time forward in steps of 10 ms, firing what falls due on the way.
    void advance(double seconds)
    {
        // What is already due fires before time moves, so `advance(0)` runs immediate timers. The
        // last step is cut to end at `end`: 0.025 s goes as 10, 10 and 5 ms.
        const double end = now + seconds;
        fireDue();
        while (now < end - 1e-9) {
            now = std::min(end, now + 0.01);
            fireDue();
        }
    }
    int liveTimers() const
    {
        int n = 0;
        for (const auto& r : m_repeating)
            n += r->alive ? 1 : 0;
        return n;
    }

private:
    struct Repeating {
        int intervalMs;
        double due;
        std::function<void()> fn;
        bool alive;
    };
    struct Handle : ViewTimer {
        explicit Handle(std::shared_ptr<Repeating> r) : entry(std::move(r)) {}
        // Dropping the handle stops the timer but leaves its entry in the list, so a callback may
        // destroy its own timer while `fireDue` is walking the indices.
        ~Handle() override { entry->alive = false; }
        std::shared_ptr<Repeating> entry;
    };
    struct Delayed {
        double due;
        QPointer<QObject> context;
        std::function<void()> fn;
    };
    void fireDue()
    {
        for (qsizetype i = 0; i < m_repeating.size(); ++i) {
            // A copy of the pointer, because the callback may start another timer and make the
            // list reallocate.
            const std::shared_ptr<Repeating> r = m_repeating.at(i);
            while (r->alive && r->due <= now + 1e-9) {
                // The next due time is set before the callback runs, and the loop catches up on
                // missed intervals: a 5 ms timer fires about twice in a 10 ms step. An interval of
                // zero would never leave this loop while the timer lives.
                r->due += r->intervalMs / 1000.0;
                r->fn();
            }
        }
        for (qsizetype i = 0; i < m_delayed.size();) {
            if (m_delayed.at(i).due <= now + 1e-9) {
                // Taken out before it runs, so the block may call `after` again. The index stays,
                // as the next entry has moved into this place.
                Delayed d = m_delayed.takeAt(i);
                if (d.context)
                    d.fn();
            } else {
                ++i;
            }
        }
    }
    QList<std::shared_ptr<Repeating>> m_repeating;
    QList<Delayed> m_delayed;
};

// The executor's process table as the card sees it: which pids still run, what was aborted.
class FakeProcessTable : public CommandProcessControl {
public:
    bool abort(qint64 pid) override
    {
        QMutexLocker lock(&m_lock);
        aborted << pid;
        // The pid is logged even when it was not running; the result tells whether it was.
        // Afterwards `isRunning` answers false for it.
        return running.remove(pid);
    }
    bool isRunning(qint64 pid) override
    {
        QMutexLocker lock(&m_lock);
        ++checks;
        return running.contains(pid);
    }
    QSet<qint64> running;
    QList<qint64> aborted;
    int checks = 0;

private:
    QMutex m_lock;
};

struct ProcessTableRegistration {
    explicit ProcessTableRegistration(CommandProcessControl* table) { CommandProcessRegistry::setControl(table); }
    ~ProcessTableRegistration() { CommandProcessRegistry::setControl(nullptr); }
};

} // namespace tegu::test
