#pragma once
// A player that needs no sound card: a file is audio when it starts as a WAV or an MP3 file
// does; playing ends at once (autoFinish) or when the test says.

#include "speech/audio_player.h"

#include <QFile>
#include <QPointer>

namespace tegu::test {

class FakeAudioPlayer : public AudioPlayer {
public:
    struct Log {
        QList<QByteArray> played; // the bytes of each file played, in order
        QList<QPointer<FakeAudioPlayer>> made;
        bool autoFinish = true;
    };
    static Log& log()
    {
        static Log l;
        return l;
    }
    static AudioPlayerFactory factory()
    {
        return [] {
            auto player = std::make_unique<FakeAudioPlayer>();
            log().made.append(player.get());
            return player;
        };
    }

    void load(const QString& path) override
    {
        QFile file(path);
        m_bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        const bool audio = m_bytes.startsWith("RIFF") || m_bytes.startsWith("ID3");
        QMetaObject::invokeMethod(
            this, [this, audio] { audio ? emit loaded() : emit failed(QStringLiteral("not audio")); },
            Qt::QueuedConnection);
    }
    void play() override
    {
        m_playing = true;
        log().played.append(m_bytes);
        if (log().autoFinish)
            QMetaObject::invokeMethod(this, [this] { finish(); }, Qt::QueuedConnection);
    }
    void stop() override { m_playing = false; }
    bool isPlaying() const override { return m_playing; }
    void finish()
    {
        if (!m_playing)
            return;
        m_playing = false;
        emit finished();
    }

private:
    QByteArray m_bytes;
    bool m_playing = false;
};

} // namespace tegu::test
