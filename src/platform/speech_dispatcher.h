#pragma once
// speech-dispatcher through its own client library. The library blocks while it waits for
// the daemon (connecting, and every command), and a daemon that hangs never answers: each
// call runs on a thread of the connection, and its answer comes back on the owner's thread.
// A call that gets no answer within the deadline fails the connection for good, and so does
// the daemon closing it (it went away or was restarted), noticed at once whether a text is
// being spoken or not; the owner makes a new one to try again. The opening first asks the
// daemon on a socket of its own, given up at the deadline: a daemon that hangs keeps no thread
// or socket of an attempt that failed.

#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QTimer;

namespace tegu {

class SpeechDispatcher : public QObject {
    Q_OBJECT
public:
    struct Voice {
        QString name;
        QString language; // as the synthesizer gives it: "cmn", "en-US"
    };
    enum class State { Connecting, Open, Failed };

    // Connects to the daemon of SPEECHD_ADDRESS or the user's own (started when it is
    // installed but not running); ends in opened() or failed(). deadlineMs bounds the whole
    // opening and each later command. The voices are not listed: that takes seconds.
    explicit SpeechDispatcher(int deadlineMs, QObject* parent = nullptr);
    ~SpeechDispatcher() override;

    // The synthesizers' voices without their variants, listed on a connection of its own (no
    // daemon is started for it), so that no speech waits behind the long list. done(voices,
    // error) runs on the main thread within about deadlineMs, never when context is gone first.
    static void listVoices(int deadlineMs, QObject* context, std::function<void(QList<Voice> voices, QString error)> done);

    State state() const { return m_state; }

    // Speaks the text in the language ("zh", "en") with the voice of that name (or the
    // daemon's choice for the language when empty); rate and volume from -100 to 100. A
    // running utterance is cancelled first, silently. Ends in finished(), cancelled() (by
    // someone else) or failed(); started() when the sound begins.
    void say(const QString& text, const QString& language, const QString& voice, int rate, int volume);
    // Cancels this connection's speech; no report follows.
    void stop();

signals:
    void opened();
    void started();
    void finished();
    void cancelled();
    void failed(const QString& reason);

public:
    struct Channel; // shared with the connection's thread

private:
    enum class Event { Begin, End, Cancel };
    void run(std::function<void(Channel&)> task, std::function<void()> answered);
    void fail(const QString& reason);
    void onEvent(int messageId, Event event);
    void onSaid(quint64 utterance, int messageId);

    std::shared_ptr<Channel> m_channel;
    int m_deadlineMs;
    State m_state = State::Connecting;
    QTimer* m_deadline;
    int m_waiting = 0; // commands sent and not answered
    quint64 m_nextUtterance = 0;
    quint64 m_utterance = 0; // the utterance that reports, 0 when none
    int m_messageId = -1; // its message id, once the daemon gave it
    QList<std::pair<int, Event>> m_early; // events that came before their message id
};

} // namespace tegu
