/*
 * Asks the PulseAudio server for its sinks on a private main loop, turned by hand in the calling
 * thread until the list is complete, the connection fails or the deadline passes. probeAudioOutput
 * runs that blocking search on a background pool and posts the answer to the main thread.
 */
#include "speech/audio_output_probe.h"

#include "platform/dispatch.h"

#include <QElapsedTimer>
#include <QPointer>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

namespace tegu {

namespace {

struct Probe {
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    bool listed = false;
    int outputs = 0;
};

} // namespace

bool findAudioOutput(int deadlineMs)
{
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop)
        return false;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "tegu");
    Probe probe;
    bool found = false;
    if (context) {
        // Set before connecting: the connect call moves the state on from unconnected, which does
        // not count as good, and without that report the wait below would end at once.
        pa_context_set_state_callback(
            context, [](pa_context* c, void* data) { static_cast<Probe*>(data)->state = pa_context_get_state(c); },
            &probe);
        QElapsedTimer clock;
        clock.start();
        // Each turn waits no longer than what is left of the deadline.
        auto turn = [&] {
            const qint64 left = deadlineMs - clock.elapsed();
            // The poll timeout is in microseconds: with 500 of 2000 ms gone, 1500 ms become
            // 1500000.
            if (left <= 0 || pa_mainloop_prepare(loop, int(left) * 1000) < 0 || pa_mainloop_poll(loop) < 0
                || pa_mainloop_dispatch(loop) < 0)
                return false;
            return true;
        };
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
            while (probe.state != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(probe.state) && turn()) {
            }
            if (probe.state == PA_CONTEXT_READY) {
                pa_operation* listing = pa_context_get_sink_info_list(
                    context,
                    [](pa_context*, const pa_sink_info* sink, int eol, void* data) {
                        // Runs once per sink, then with eol set; eol is nonzero on an error too,
                        // which also ends the wait.
                        auto* p = static_cast<Probe*>(data);
                        if (eol)
                            p->listed = true;
                        else if (sink)
                            ++p->outputs;
                    },
                    &probe);
                while (listing && !probe.listed && PA_CONTEXT_IS_GOOD(probe.state) && turn()) {
                }
                if (listing)
                    pa_operation_unref(listing);
                // A count cut short by the deadline or a lost connection does not pass, even above
                // zero.
                found = probe.listed && probe.outputs > 0;
            }
            pa_context_disconnect(context);
        }
        pa_context_unref(context);
    }
    pa_mainloop_free(loop);
    return found;
}

void probeAudioOutput(int deadlineMs, QObject* context, std::function<void(bool found)> done)
{
    QPointer<QObject> guard(context);
    runInBackground(BackgroundPool::programs, [deadlineMs, guard, done = std::move(done)] {
        const bool found = findAudioOutput(deadlineMs);
        // guard is tested in the posted step, on the main thread, because context may go while the
        // search runs.
        postToMain([guard, done, found] {
            if (guard)
                done(found);
        });
    });
}

} // namespace tegu
