#include "platform/speech_dispatcher.h"

#include "platform/dispatch.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <libspeechd.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tegu {

namespace {
const QString kClosedText = QStringLiteral("speech-dispatcher 断开了连接");
} // namespace

struct SpeechDispatcher::Channel : std::enable_shared_from_this<SpeechDispatcher::Channel> {
    ~Channel()
    {
        if (watch >= 0)
            close(watch);
        close(wake);
    }

    std::mutex mutex;
    std::deque<std::function<void(Channel&)>> tasks;
    bool closing = false;
    // Counts up for each task and for the closing: the connection's thread waits on it.
    const int wake = eventfd(0, EFD_CLOEXEC);
    // The connection's thread alone uses these.
    SPDConnection* connection = nullptr;
    int clientId = -1;
    // A second descriptor of the daemon's socket: the library closes its own when the daemon
    // goes and says nothing, while this one shows the hang-up until it is closed here (-1 then,
    // which poll skips).
    int watch = -1;
    // Main thread only: the owner, none once it is gone.
    SpeechDispatcher* owner = nullptr;
    // Hands an event of the library's event thread to the owner.
    std::function<void(int messageId, int event)> post;
    // Tells the owner that the daemon closed the connection.
    std::function<void()> hungUp;

    void notify()
    {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t n = write(wake, &one, sizeof(one));
    }
};

namespace {

// The library's event callbacks carry the daemon's client id and nothing of ours: each
// open connection is found by it.
std::mutex g_channelsMutex;
std::map<size_t, std::weak_ptr<SpeechDispatcher::Channel>> g_channels;

void onLibraryEvent(size_t messageId, size_t clientId, SPDNotificationType type)
{
    std::shared_ptr<SpeechDispatcher::Channel> channel;
    {
        std::lock_guard lock(g_channelsMutex);
        const auto it = g_channels.find(clientId);
        if (it != g_channels.end())
            channel = it->second.lock();
    }
    if (channel && channel->post)
        channel->post(int(messageId), int(type));
}

// The daemon has closed its end: it went away, or was restarted.
bool closedByDaemon(int fd)
{
    pollfd watch{fd, POLLRDHUP, 0};
    return fd >= 0 && poll(&watch, 1, 0) == 1 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

QString takeError(char* error, const QString& fallback)
{
    const QString text = error ? QString::fromUtf8(error).trimmed() : fallback;
    free(error);
    return text;
}

// The library writes to the daemon's socket without holding SIGPIPE off: a daemon that went
// away ended the whole process. Blocked on a thread that opens connections (and so on the
// library's event thread it starts), the write fails instead, and a signal left pending goes
// with them.
void holdBrokenPipeOff()
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// Whether the daemon answers, asked on a connection of this thread's own: the library waits
// for its answers without a limit, and a daemon that hangs would keep its thread and socket
// for as long as it hangs. Up to deadlineMs, or until the owner lets go of the channel; true
// also where the library is left to find out (no daemon at the address yet, which it starts,
// one that closed the connection, or an address that is not a local socket).
bool daemonAnswers(SpeechDispatcher::Channel& channel, int deadlineMs)
{
    char* addressError = nullptr;
    SPDConnectionAddress* address = spd_get_default_address(&addressError);
    free(addressError);
    if (!address)
        return true;
    sockaddr_un peer{};
    peer.sun_family = AF_UNIX;
    const bool local = address->method == SPD_METHOD_UNIX_SOCKET && address->unix_socket_name
                       && strlen(address->unix_socket_name) < sizeof(peer.sun_path);
    if (local)
        strcpy(peer.sun_path, address->unix_socket_name);
    SPDConnectionAddress__free(address);
    if (!local)
        return true;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return true;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) < 0 && errno != EINPROGRESS
        && errno != EAGAIN) {
        close(fd);
        return true;
    }
    static const char ask[] = "SET SELF CLIENT_NAME \"tegu:tegu:probe\"\r\n";
    bool asked = false;
    bool answered = false;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const qint64 left = deadlineMs - clock.elapsed();
        if (left <= 0)
            break;
        pollfd waits[2] = {{fd, short(asked ? POLLIN : POLLOUT), 0}, {channel.wake, POLLIN, 0}};
        if (poll(waits, 2, int(left)) < 0) {
            if (errno == EINTR)
                continue;
            answered = true; // nothing learnt: the library finds out
            break;
        }
        if (waits[1].revents & POLLIN) {
            quint64 count = 0;
            [[maybe_unused]] const ssize_t n = read(channel.wake, &count, sizeof(count));
            std::lock_guard lock(channel.mutex);
            if (channel.closing)
                break;
        }
        if (waits[0].revents & (POLLERR | POLLHUP)) {
            answered = true;
            break;
        }
        if (!asked && (waits[0].revents & POLLOUT)) {
            asked = true;
            if (send(fd, ask, sizeof(ask) - 1, MSG_NOSIGNAL) < 0) {
                answered = true;
                break;
            }
        } else if (asked && (waits[0].revents & POLLIN)) {
            // Any reply, or the connection closed: the daemon is not hanging.
            answered = true;
            break;
        }
    }
    close(fd);
    return answered;
}

void serve(std::shared_ptr<SpeechDispatcher::Channel> channel)
{
    holdBrokenPipeOff();
    for (;;) {
        std::function<void(SpeechDispatcher::Channel&)> task;
        {
            std::lock_guard lock(channel->mutex);
            if (channel->closing)
                break;
            if (!channel->tasks.empty()) {
                task = std::move(channel->tasks.front());
                channel->tasks.pop_front();
            }
        }
        if (task) {
            task(*channel);
            continue;
        }
        // Nothing to do: wait for a task, or for the daemon to close the connection, which it
        // does not announce (an idle client and a speaking one hear of it alike).
        pollfd waits[2] = {{channel->wake, POLLIN, 0}, {channel->watch, POLLRDHUP, 0}};
        if (poll(waits, 2, -1) < 0)
            continue;
        if (waits[0].revents & POLLIN) {
            quint64 count = 0;
            [[maybe_unused]] const ssize_t n = read(channel->wake, &count, sizeof(count));
        }
        if (closedByDaemon(channel->watch)) {
            close(std::exchange(channel->watch, -1));
            channel->hungUp();
        }
    }
    if (SPDConnection* connection = channel->connection) {
        {
            std::lock_guard lock(g_channelsMutex);
            g_channels.erase(size_t(channel->clientId));
        }
        spd_close(connection);
    }
}

// The lines "249-name\tlanguage\tvariant" of a voice list. A voice's variants
// ("Name+Variant") repeat it many times over; its own entry is kept.
QList<SpeechDispatcher::Voice> parseVoiceList(const QByteArray& reply)
{
    QList<SpeechDispatcher::Voice> voices;
    for (QByteArray line : reply.split('\n')) {
        line = line.trimmed();
        if (line.size() < 5 || line.at(3) != '-')
            continue;
        const QList<QByteArray> fields = line.mid(4).split('\t');
        const QByteArray variant = fields.value(2);
        if (fields.size() < 2 || (!variant.isEmpty() && variant != "none"))
            continue;
        voices.append({QString::fromUtf8(fields.at(0)), QString::fromUtf8(fields.at(1))});
    }
    return voices;
}

// The daemon's number for this client ("245-12" on the reply's first line), -1 without one.
// Not through the library's own getter: it reads a missing reply (a daemon that closed the
// connection without answering) as a text, and the process crashed.
int clientIdOf(SPDConnection* connection)
{
    char* reply = nullptr;
    const int asked = spd_execute_command_with_reply(connection, "HISTORY GET CLIENT_ID", &reply);
    const QByteArray text(reply ? reply : "");
    free(reply);
    const QByteArray first = text.left(text.indexOf('\n')).trimmed();
    if (asked != 0 || first.size() < 5 || first.at(3) != '-')
        return -1;
    bool ok = false;
    const int id = first.mid(4).toInt(&ok);
    return ok ? id : -1;
}

} // namespace

SpeechDispatcher::SpeechDispatcher(int deadlineMs, QObject* parent)
    : QObject(parent), m_channel(std::make_shared<Channel>()), m_deadlineMs(deadlineMs), m_deadline(new QTimer(this))
{
    m_channel->owner = this;
    std::weak_ptr<Channel> weak = m_channel;
    m_channel->post = [weak](int messageId, int event) {
        postToMain([weak, messageId, event] {
            if (const auto channel = weak.lock(); channel && channel->owner)
                channel->owner->onEvent(messageId, event == SPD_EVENT_BEGIN ? Event::Begin
                                                       : event == SPD_EVENT_END ? Event::End
                                                                                : Event::Cancel);
        });
    };
    m_channel->hungUp = [weak] {
        postToMain([weak] {
            if (const auto channel = weak.lock(); channel && channel->owner)
                channel->owner->fail(kClosedText);
        });
    };
    m_deadline->setSingleShot(true);
    connect(m_deadline, &QTimer::timeout, this,
            [this] { fail(QStringLiteral("speech-dispatcher 在 %1 毫秒内没有回应").arg(m_deadlineMs)); });

    // The thread outlives this object while the library waits for a daemon that does not
    // answer; it ends once the library returns.
    std::thread(serve, m_channel).detach();

    auto error = std::make_shared<QString>();
    run(
        [error, deadlineMs](Channel& channel) {
            if (!daemonAnswers(channel, deadlineMs)) {
                *error = QStringLiteral("speech-dispatcher 在 %1 毫秒内没有回应").arg(deadlineMs);
                return;
            }
            char* openError = nullptr;
            SPDConnection* connection =
                spd_open2("tegu", "main", nullptr, SPD_MODE_THREADED, nullptr, 1, &openError);
            if (!connection) {
                *error = takeError(openError, QStringLiteral("无法连接 speech-dispatcher"));
                return;
            }
            free(openError);
            channel.connection = connection;
            channel.watch = fcntl(connection->socket, F_DUPFD_CLOEXEC, 0);
            channel.clientId = clientIdOf(connection);
            if (channel.clientId < 0) {
                *error = QStringLiteral("speech-dispatcher 没有给出客户端编号");
                return;
            }
            {
                std::lock_guard lock(g_channelsMutex);
                g_channels[size_t(channel.clientId)] = channel.weak_from_this();
            }
            connection->callback_begin = onLibraryEvent;
            connection->callback_end = onLibraryEvent;
            connection->callback_cancel = onLibraryEvent;
            if (spd_set_notification_on(connection, SPDNotification(SPD_BEGIN | SPD_END | SPD_CANCEL)) != 0) {
                *error = QStringLiteral("speech-dispatcher 拒绝了朗读事件");
                return;
            }
        },
        [this, error] {
            if (!error->isEmpty()) {
                fail(*error);
                return;
            }
            m_state = State::Open;
            emit opened();
        });
}

void SpeechDispatcher::listVoices(int deadlineMs, QObject* context, std::function<void(QList<Voice>, QString)> done)
{
    // Whichever comes first, the list or the deadline, settles the call.
    struct Settle {
        std::atomic<bool> settled = false;
    };
    auto settle = std::make_shared<Settle>();
    QPointer<QObject> guard(context);
    auto finish = [settle, guard, done](QList<Voice> voices, QString error) {
        if (settle->settled.exchange(true) || !guard)
            return;
        done(std::move(voices), std::move(error));
    };
    postAfter(deadlineMs, context, [finish, deadlineMs] {
        finish({}, QStringLiteral("speech-dispatcher 在 %1 毫秒内没有列出音色").arg(deadlineMs));
    });
    // A thread of its own, left to end when the library returns: a daemon that hangs keeps it.
    std::thread([finish] {
        holdBrokenPipeOff();
        QList<Voice> voices;
        QString error;
        char* openError = nullptr;
        // The daemon the speaking connection found; none is started for a list.
        SPDConnection* connection = spd_open2("tegu", "voices", nullptr, SPD_MODE_SINGLE, nullptr, 0, &openError);
        if (!connection) {
            error = takeError(openError, QStringLiteral("无法连接 speech-dispatcher"));
        } else {
            free(openError);
            // The library's own listing takes seconds over espeak-ng's thousands of voices (it
            // seeks each item from the reply's start): the reply is read here in one pass.
            char* reply = nullptr;
            const int listed = spd_execute_command_with_reply(connection, "LIST SYNTHESIS_VOICES", &reply);
            const QByteArray lines(reply ? reply : "");
            free(reply);
            if (listed != 0)
                error = QStringLiteral("speech-dispatcher 没有列出音色");
            else
                voices = parseVoiceList(lines);
            spd_close(connection);
        }
        postToMain([finish, voices, error] { finish(voices, error); });
    }).detach();
}

SpeechDispatcher::~SpeechDispatcher()
{
    // The library's event thread may be handing an event over: what it reaches checks the
    // owner on the main thread.
    m_channel->owner = nullptr;
    {
        std::lock_guard lock(m_channel->mutex);
        m_channel->closing = true;
    }
    m_channel->notify();
}

void SpeechDispatcher::run(std::function<void(Channel&)> task, std::function<void()> answered)
{
    ++m_waiting;
    if (!m_deadline->isActive())
        m_deadline->start(m_deadlineMs);
    auto work = [task = std::move(task), answered = std::move(answered)](Channel& channel) {
        task(channel);
        std::weak_ptr<Channel> weak = channel.weak_from_this();
        postToMain([weak, answered] {
            const auto channel = weak.lock();
            SpeechDispatcher* owner = channel ? channel->owner : nullptr;
            if (!owner || owner->m_state == State::Failed)
                return;
            if (--owner->m_waiting == 0)
                owner->m_deadline->stop();
            else
                owner->m_deadline->start(owner->m_deadlineMs);
            answered();
        });
    };
    {
        std::lock_guard lock(m_channel->mutex);
        m_channel->tasks.push_back(std::move(work));
    }
    m_channel->notify();
}

void SpeechDispatcher::fail(const QString& reason)
{
    if (m_state == State::Failed)
        return;
    m_state = State::Failed;
    m_deadline->stop();
    m_utterance = 0;
    emit failed(reason);
}

void SpeechDispatcher::say(const QString& text, const QString& language, const QString& voice, int rate, int volume)
{
    const quint64 utterance = m_utterance = ++m_nextUtterance;
    m_messageId = -1;
    m_early.clear();
    if (m_state != State::Open) {
        QTimer::singleShot(0, this, [this, utterance] {
            if (utterance == m_utterance) {
                m_utterance = 0;
                emit failed(QStringLiteral("speech-dispatcher 未连接"));
            }
        });
        return;
    }
    auto messageId = std::make_shared<int>(-1);
    auto closed = std::make_shared<bool>(false);
    run(
        [messageId, closed, text = text.toUtf8(), language = language.toUtf8(), voice = voice.toUtf8(), rate,
         volume](Channel& channel) {
            SPDConnection* connection = channel.connection;
            // What this connection still speaks ends first; its report is not awaited.
            spd_cancel(connection);
            bool ok = spd_set_language(connection, language.constData()) == 0;
            if (ok && !voice.isEmpty())
                ok = spd_set_synthesis_voice(connection, voice.constData()) == 0;
            ok = ok && spd_set_voice_rate(connection, std::clamp(rate, -100, 100)) == 0
                 && spd_set_volume(connection, std::clamp(volume, -100, 100)) == 0;
            *messageId = ok ? spd_say(connection, SPD_TEXT, text.constData()) : -1;
            // The library fails at once on a connection the daemon closed: that ends it.
            *closed = *messageId < 0 && closedByDaemon(channel.watch);
        },
        [this, utterance, messageId, closed] {
            if (*closed)
                fail(kClosedText);
            else
                onSaid(utterance, *messageId);
        });
}

void SpeechDispatcher::stop()
{
    m_utterance = 0;
    m_messageId = -1;
    m_early.clear();
    if (m_state == State::Open)
        run([](Channel& channel) { spd_cancel(channel.connection); }, [] {});
}

void SpeechDispatcher::onSaid(quint64 utterance, int messageId)
{
    if (utterance != m_utterance)
        return;
    if (messageId < 0) {
        m_utterance = 0;
        emit failed(QStringLiteral("speech-dispatcher 没有接受这段朗读"));
        return;
    }
    m_messageId = messageId;
    const QList<std::pair<int, Event>> early = std::exchange(m_early, {});
    for (const auto& [id, event] : early)
        if (utterance == m_utterance)
            onEvent(id, event);
}

void SpeechDispatcher::onEvent(int messageId, Event event)
{
    if (!m_utterance)
        return;
    if (m_messageId < 0) {
        // The event overtook the answer that names its message.
        if (m_early.size() < 16)
            m_early.append({messageId, event});
        return;
    }
    if (messageId != m_messageId)
        return;
    switch (event) {
    case Event::Begin:
        emit started();
        break;
    case Event::End:
        m_utterance = 0;
        emit finished();
        break;
    case Event::Cancel:
        m_utterance = 0;
        emit cancelled();
        break;
    }
}

} // namespace tegu
