#pragma once
// The player of the custom speech service's audio files, behind a small interface so that
// the service's rules can be checked without a sound card.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QAudioOutput;
class QMediaPlayer;

namespace tegu {

// One file at a time: load() answers with loaded() once the file is known to be playable
// audio, or failed(); play() then plays it to finished(), or failed() on a decode error.
// Signals come on the main thread, never before the call that caused them has returned.
class AudioPlayer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void load(const QString& path) = 0;
    virtual void play() = 0;
    virtual void stop() = 0;
    virtual bool isPlaying() const = 0;

signals:
    void loaded();
    void finished();
    void failed(const QString& error);
};

using AudioPlayerFactory = std::function<std::unique_ptr<AudioPlayer>()>;

// QMediaPlayer on the default audio output.
class MediaAudioPlayer : public AudioPlayer {
    Q_OBJECT
public:
    explicit MediaAudioPlayer(QObject* parent = nullptr);
    ~MediaAudioPlayer() override;

    void load(const QString& path) override;
    void play() override;
    void stop() override;
    bool isPlaying() const override;

    static AudioPlayerFactory factory();

private:
    void makePlayer();
    void fail(const QString& error);

    QMediaPlayer* m_player = nullptr; // made once a sound server answered
    QAudioOutput* m_output = nullptr;
    bool m_loaded = false;
    bool m_ended = false;
};

} // namespace tegu
