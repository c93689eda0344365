#pragma once
// Listens to a null sink through its monitor and counts the frames that carry sound (any
// sample not zero): whether speech was heard, not only whether the engine said it spoke. The
// monitor gives silence while nothing plays; it is read on a thread of its own until the
// listener goes or the server does.

#include "speech_test_support.h"

#include <QByteArray>
#include <QTest>
#include <atomic>
#include <functional>
#include <iterator>
#include <thread>

#include <pulse/error.h>
#include <pulse/simple.h>

namespace tegu::test {

class SinkListener {
public:
    // server: as PULSE_SERVER names it; sink: the null sink's name.
    SinkListener(const QByteArray& server, const QByteArray& sink = "null")
    {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
        // Small fragments: the reading thread sees the end soon.
        const pa_buffer_attr buffer{uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(-1), 640};
        int error = 0;
        m_stream = pa_simple_new(server.constData(), "tegu-test", PA_STREAM_RECORD, (sink + ".monitor").constData(),
                                 "listener", &spec, nullptr, &buffer, &error);
        m_error = error;
        if (m_stream)
            m_thread = std::thread([this] { listen(); });
    }
    ~SinkListener()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_stream)
            pa_simple_free(m_stream);
    }
    SinkListener(const SinkListener&) = delete;
    SinkListener& operator=(const SinkListener&) = delete;

    bool listening() const { return m_stream != nullptr; }
    // Why the monitor could not be read, when it could not.
    const char* error() const { return pa_strerror(m_error); }
    // The frames with sound heard so far.
    qint64 soundFrames() const { return m_sound; }
    // All frames read so far, silence too: the monitor is being read.
    qint64 frames() const { return m_frames; }

private:
    void listen()
    {
        qint16 samples[320];
        while (!m_stop) {
            int error = 0;
            if (pa_simple_read(m_stream, samples, sizeof(samples), &error) < 0)
                return;
            qint64 sound = 0;
            for (const qint16 s : samples)
                sound += s != 0;
            m_sound += sound;
            m_frames += qint64(std::size(samples));
        }
    }

    pa_simple* m_stream = nullptr;
    int m_error = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop = false;
    std::atomic<qint64> m_sound = 0;
    std::atomic<qint64> m_frames = 0;
};

// A press that must be spoken to its end and reach the sink; `press` speaks and waits for the end.
inline bool heardOnSink(const QString& label, const std::function<SpeechEnds()>& press)
{
    SinkListener listener(qgetenv("PULSE_SERVER"));
    if (!listener.listening()) {
        qWarning("%s: the sink's monitor could not be read: %s", qPrintable(label), listener.error());
        return false;
    }
    const SpeechEnds ends = press();
    if (ends.finished != 1) {
        qWarning("%s: ended %d finished, %d cancelled, failures: %s", qPrintable(label), ends.finished, ends.cancelled,
                 qPrintable(ends.failures.join(QStringLiteral("; "))));
        return false;
    }
    // The sink's monitor runs a little behind what was played.
    if (!QTest::qWaitFor([&] { return listener.soundFrames() > 1000; }, 10000)) {
        qWarning("%s: %lld of %lld frames with sound", qPrintable(label), listener.soundFrames(), listener.frames());
        return false;
    }
    return true;
}

} // namespace tegu::test
