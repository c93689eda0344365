#include "speech/audio_player.h"

#include "speech/audio_output_probe.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>

namespace tegu {

namespace {
// How long the sound server may take to answer before a file is played.
constexpr int kPlayerOutputDeadlineMs = 2000;
} // namespace

MediaAudioPlayer::MediaAudioPlayer(QObject* parent) : AudioPlayer(parent) {}

void MediaAudioPlayer::makePlayer()
{
    m_player = new QMediaPlayer(this);
    m_output = new QAudioOutput(this);
    m_player->setAudioOutput(m_output);
    // Queued: the media backend may report from inside setSource or play.
    connect(
        m_player, &QMediaPlayer::mediaStatusChanged, this,
        [this](QMediaPlayer::MediaStatus status) {
            if (m_ended)
                return;
            switch (status) {
            case QMediaPlayer::LoadedMedia:
                if (!m_loaded) {
                    m_loaded = true;
                    emit loaded();
                }
                break;
            case QMediaPlayer::EndOfMedia:
                m_ended = true;
                emit finished();
                break;
            case QMediaPlayer::InvalidMedia:
                fail(m_player->errorString().isEmpty() ? QStringLiteral("无法识别的音频格式") : m_player->errorString());
                break;
            default:
                break;
            }
        },
        Qt::QueuedConnection);
    connect(
        m_player, &QMediaPlayer::errorOccurred, this,
        [this](QMediaPlayer::Error, const QString& text) { fail(text); }, Qt::QueuedConnection);
}

MediaAudioPlayer::~MediaAudioPlayer() = default;

void MediaAudioPlayer::load(const QString& path)
{
    m_loaded = false;
    m_ended = false;
    if (m_player) {
        m_player->setSource(QUrl::fromLocalFile(path));
        return;
    }
    // A media player made while no sound server answers keeps the threads and connections it
    // opened for good: the server is asked first, and the player made once one answers.
    probeAudioOutput(kPlayerOutputDeadlineMs, this, [this, path](bool found) {
        if (m_ended)
            return;
        if (!found) {
            fail(QStringLiteral("没有音频输出设备"));
            return;
        }
        makePlayer();
        m_player->setSource(QUrl::fromLocalFile(path));
    });
}

void MediaAudioPlayer::play()
{
    if (m_player)
        m_player->play();
}

void MediaAudioPlayer::stop()
{
    m_ended = true;
    if (m_player)
        m_player->stop();
}

bool MediaAudioPlayer::isPlaying() const
{
    return !m_ended && m_player && m_player->playbackState() == QMediaPlayer::PlayingState;
}

void MediaAudioPlayer::fail(const QString& error)
{
    if (m_ended)
        return;
    m_ended = true;
    emit failed(error);
}

AudioPlayerFactory MediaAudioPlayer::factory()
{
    return [] { return std::make_unique<MediaAudioPlayer>(); };
}

} // namespace tegu
