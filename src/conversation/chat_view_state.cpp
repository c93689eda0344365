/*
 * Stores what the chat screen displays and turns writes into change signals, with guards against
 * signals for unchanged values. The streamed reply is an id plus a text extended in place, and the
 * port rows are built on request from two separately set members that share one signal.
 */
#include "conversation/chat_view_state.h"

#include "platform/text.h"

namespace tegu {

ChatViewState::ChatViewState(QObject* parent)
    : QObject(parent)
{
}

QString ChatViewState::streamingMessageIdText() const
{
    return m_streamingMessageId ? m_streamingMessageId->toString(QUuid::WithoutBraces).toUpper() : QString();
}

void ChatViewState::setStreaming(std::optional<QUuid> messageId, const QString& content)
{
    const bool idChanged = m_streamingMessageId != messageId;
    m_streamingMessageId = messageId;
    // another message's text: nothing of the one held goes on in it
    const bool dropped = idChanged && !m_streamingContent.isEmpty();
    if (dropped)
        m_streamingContent = QString();
    // The old text is already gone here, so a listener cannot pair the new id with the previous
    // message's text.
    if (idChanged)
        emit streamingChanged();
    // setStreamingContent returns early when both texts are empty, so the drop has to be announced
    // here.
    if (dropped && content.isEmpty())
        emit streamingContentChanged();
    setStreamingContent(content);
}

void ChatViewState::setStreamingContent(const QString& content)
{
    const qsizetype held = m_streamingContent.size();
    if (held == 0 && content.isEmpty())
        return;
    if (text::goesOnFrom(m_streamingContent, content)) {
        if (held == content.size())
            return;
        // Appends the new end: with "Hel" held and "Hello" given, held is 3 and "lo" is added.
        m_streamingContent.append(QStringView(content).sliced(held));
    } else {
        // Built from the raw characters to force a deep copy; plain assignment would share the
        // caller's buffer.
        m_streamingContent = QString(content.constData(), content.size());
    }
    emit streamingContentChanged();
}

void ChatViewState::setAttachedImages(QList<QImage> images)
{
    if (images.isEmpty() && m_attachedImages.isEmpty())
        return;
    m_attachedImages = std::move(images);
    emit attachedImagesChanged();
}

void ChatViewState::addAttachedImage(const QImage& image)
{
    m_attachedImages.append(image);
    emit attachedImagesChanged();
}

void ChatViewState::removeAttachedImage(int index)
{
    if (index < 0 || index >= m_attachedImages.size())
        return;
    m_attachedImages.removeAt(index);
    emit attachedImagesChanged();
}

void ChatViewState::showAlert(const QString& title, const QString& text)
{
    // The text goes first because visibility follows the title: when the alert appears, its text
    // is already set.
    setAlertText(text);
    setAlertTitle(title);
}

void ChatViewState::dismissAlert()
{
    setAlertTitle(QString());
    setAlertText(QString());
}

void ChatViewState::setProcessPorts(const QMap<qint64, QList<int>>& ports)
{
    if (m_processPorts == ports)
        return;
    m_processPorts = ports;
    emit processPortsChanged();
}

void ChatViewState::setRunningCommandIds(const QList<qint64>& ids)
{
    if (m_runningCommandIds == ids)
        return;
    m_runningCommandIds = ids;
    emit processPortsChanged();
}

QVariantList ChatViewState::portRows() const
{
    QVariantList rows;
    for (qint64 pid : m_runningCommandIds) {
        // A process id without an entry yields an empty list and so adds no row.
        for (int port : m_processPorts.value(pid)) {
            const QString address = QStringLiteral("http://127.0.0.1:%1/").arg(port);
            const QUrl url(address, QUrl::StrictMode);
            rows.append(QVariantMap{{QStringLiteral("processId"), pid},
                                    {QStringLiteral("port"), port},
                                    {QStringLiteral("url"), url.isValid() ? address : QString()}});
        }
    }
    return rows;
}

} // namespace tegu
