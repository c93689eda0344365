#pragma once
// The conversation engine's state that the chat screen shows: what the user types and
// attaches, the reply streaming on screen, the session's files, the local agent's status,
// the engine's alert and the ports of running commands. The engine writes it; the screen
// reads it and writes the input. What the screen's sheets and pickers show is the screen's own.

#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

namespace tegu {

// Plain fields: type, name, Name, initial value.
#define TEGU_CHAT_VIEW_FIELDS(X)                                                                                   \
    X(QString, inputText, InputText, QString())                                                                    \
    X(bool, notificationAuthorized, NotificationAuthorized, false)                                                 \
    X(QString, imagePickerError, ImagePickerError, QString())                                                       \
    X(QString, acpInitializationStatus, AcpInitializationStatus, QString())                                        \
    X(QStringList, sessionFiles, SessionFiles, QStringList())                                                      \
    X(QString, alertTitle, AlertTitle, QString())                                                                  \
    X(QString, alertText, AlertText, QString())

#define TEGU_CHAT_VIEW_PROPERTY(T, name, Name, initial) Q_PROPERTY(T name READ name WRITE set##Name NOTIFY name##Changed)
#define TEGU_CHAT_VIEW_ACCESSORS(T, name, Name, initial)                                                           \
    const T& name() const { return m_##name; }                                                                     \
    void set##Name(const T& v)                                                                                     \
    {                                                                                                              \
        if (m_##name == v)                                                                                         \
            return;                                                                                                \
        m_##name = v;                                                                                              \
        emit name##Changed();                                                                                      \
    }
#define TEGU_CHAT_VIEW_SIGNAL(T, name, Name, initial) void name##Changed();
#define TEGU_CHAT_VIEW_MEMBER(T, name, Name, initial) T m_##name = initial;

class ChatViewState : public QObject {
    Q_OBJECT
    TEGU_CHAT_VIEW_FIELDS(TEGU_CHAT_VIEW_PROPERTY)
    // The reply shown on screen: its message id as upper-case UUID text ("" when idle) and
    // the answer text received so far.
    Q_PROPERTY(QString streamingMessageId READ streamingMessageIdText NOTIFY streamingChanged)
    Q_PROPERTY(QString streamingContent READ streamingContent NOTIFY streamingContentChanged)
    Q_PROPERTY(bool isStreaming READ isStreaming NOTIFY streamingChanged)
    Q_PROPERTY(int attachedImageCount READ attachedImageCount NOTIFY attachedImagesChanged)
    // A modal alert is shown while alertTitle is not empty; dismissAlert closes it.
    Q_PROPERTY(bool alertVisible READ alertVisible NOTIFY alertTitleChanged)
    // Rows of the running-commands bar: {"processId", "port", "url"} maps, in display order.
    Q_PROPERTY(QVariantList portRows READ portRows NOTIFY processPortsChanged)

public:
    explicit ChatViewState(QObject* parent = nullptr);

    TEGU_CHAT_VIEW_FIELDS(TEGU_CHAT_VIEW_ACCESSORS)

    const std::optional<QUuid>& streamingMessageId() const { return m_streamingMessageId; }
    QString streamingMessageIdText() const;
    const QString& streamingContent() const { return m_streamingContent; }
    bool isStreaming() const { return m_streamingMessageId.has_value(); }
    // Both together; signals only what changed.
    void setStreaming(std::optional<QUuid> messageId, const QString& content);
    // The streamed text so far, which grows only at its end while its message streams: the state
    // keeps a text of its own and appends what is new. A text shared with the message would be
    // copied whole by the next piece appended to either; a held text whose end the new one does
    // not repeat is replaced.
    void setStreamingContent(const QString& content);

    const QList<QImage>& attachedImages() const { return m_attachedImages; }
    int attachedImageCount() const { return int(m_attachedImages.size()); }
    void setAttachedImages(QList<QImage> images);
    void addAttachedImage(const QImage& image);
    void removeAttachedImage(int index);

    bool alertVisible() const { return !m_alertTitle.isEmpty(); }
    void showAlert(const QString& title, const QString& text);
    void dismissAlert();

    // Listening ports by process id, in the order found.
    const QMap<qint64, QList<int>>& processPorts() const { return m_processPorts; }
    // Replaces the map only when it differs (no signal for an unchanged probe).
    void setProcessPorts(const QMap<qint64, QList<int>>& ports);
    // The process ids the bar lists, in order (set by the engine with the ports).
    const QList<qint64>& runningCommandIds() const { return m_runningCommandIds; }
    void setRunningCommandIds(const QList<qint64>& ids);
    QVariantList portRows() const;

signals:
    TEGU_CHAT_VIEW_FIELDS(TEGU_CHAT_VIEW_SIGNAL)
    void streamingChanged();
    void streamingContentChanged();
    void attachedImagesChanged();
    void processPortsChanged();

private:
    TEGU_CHAT_VIEW_FIELDS(TEGU_CHAT_VIEW_MEMBER)
    std::optional<QUuid> m_streamingMessageId;
    QString m_streamingContent;
    QList<QImage> m_attachedImages;
    QMap<qint64, QList<int>> m_processPorts;
    QList<qint64> m_runningCommandIds;
};

} // namespace tegu
