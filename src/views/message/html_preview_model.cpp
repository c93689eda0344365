/*
 * Backs a preview window with the size text, the save button and the alert after a save. The size
 * is worked out once at construction, while the button's wording and action follow from whether
 * m_savedFilePath is set. A successful save sets that path, so the next press reveals the file
 * instead of writing again. One alert state drives the title, the visibility and the offer to open
 * the folder.
 */
#include "views/message/html_preview_model.h"

#include "platform/file_manager.h"
#include "platform/log.h"
#include "platform/text.h"
#include "state/cache_manager.h"
#include "views/message/image_preview_window_model.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[HTMLPreview] ");

// A document's size: under a kilobyte its bytes, which the file-size form rounds to "0 KB"
QString documentSize(qint64 bytes)
{
    return bytes < 1000 ? QStringLiteral("%1 B").arg(bytes) : text::formatFileSize(bytes);
}
} // namespace

// m_sizeText reads m_input rather than the parameter, which has been moved from by then; this
// relies on m_input being declared first.
HTMLPreviewModel::HTMLPreviewModel(Input input, CacheManager& cache, QObject* parent)
    : QObject(parent), m_input(std::move(input)), m_cache(cache),
      m_sizeText(sizeTextFor(m_input.content, m_input.localFilePath))
{
}

QString HTMLPreviewModel::fileNameFor(const QString& content, PreviewContentType type,
                                      const std::optional<QUuid>& sessionId, const std::optional<QUuid>& messageId)
{
    // The message id wins over the session id. An id starting 3f2a9c with the three-character HTML
    // text "<p>" gives "3F2A9C-3.html".
    const std::optional<QUuid>& id = messageId ? messageId : sessionId;
    if (!id)
        return QString();
    return id->toString(QUuid::WithoutBraces).toUpper().left(6) + QLatin1Char('-')
        + QString::number(text::graphemeCount(content)) + QLatin1Char('.')
        + (type == PreviewContentType::SVG ? QStringLiteral("svg") : QStringLiteral("html"));
}

QString HTMLPreviewModel::sizeTextFor(const std::optional<QString>& content, const std::optional<QString>& localFilePath)
{
    // Present but empty content still counts as content and gives "0 B", without a look at the
    // file.
    if (content)
        return documentSize(content->toUtf8().size());
    if (!localFilePath)
        return QStringLiteral("0 B");
    const QFileInfo info(*localFilePath);
    if (info.exists() && info.isFile())
        return documentSize(info.size());
    return info.fileName();
}

QByteArray HTMLPreviewModel::mimeTypeFor(PreviewContentType type)
{
    return type == PreviewContentType::SVG ? QByteArrayLiteral("image/svg+xml; charset=utf-8")
                                           : QByteArrayLiteral("text/html; charset=utf-8");
}

QString HTMLPreviewModel::saveButtonSymbol() const
{
    return saved() ? QStringLiteral("folder") : QStringLiteral("square.and.arrow.down");
}

QString HTMLPreviewModel::saveButtonText() const
{
    return saved() ? QStringLiteral("打开目录") : QStringLiteral("保存");
}

QString HTMLPreviewModel::saveButtonHelp() const
{
    return saved() ? QStringLiteral("打开文件所在目录") : QStringLiteral("保存文件到会话目录");
}

QString HTMLPreviewModel::alertTitle() const
{
    switch (m_alert) {
    case Alert::Saved:
        return QStringLiteral("文件已保存");
    case Alert::Failed:
        return QStringLiteral("保存失败");
    case Alert::None:
        break;
    }
    return QString();
}

void HTMLPreviewModel::saveToSessionDirectory()
{
    if (saved()) {
        reveal();
        return;
    }
    if (!m_input.content) {
        logLine(kTag + QStringLiteral("无内容可保存"));
        return;
    }
    if (!m_input.sessionId) {
        logLine(kTag + QStringLiteral("会话ID不可用"));
        return;
    }
    const std::optional<QString> folder = m_cache.sessionCacheDirectory(*m_input.sessionId);
    if (!folder) {
        logLine(kTag + QStringLiteral("无法获取会话目录"));
        return;
    }
    const QString name = fileNameFor(*m_input.content, m_input.contentType, m_input.sessionId, m_input.messageId);
    // Two blocks of one message can share a name; the second gets a numbered one.
    const QString path = ImagePreviewWindowModel::freeFileName(QDir(*folder).filePath(name));
    // QSaveFile writes to a temporary file and puts it at the path only on commit, so a failed
    // save leaves no partial file there. Constructing it opens nothing, so the folder can still be
    // made below.
    QSaveFile file(path);
    const QByteArray bytes = m_input.content->toUtf8();
    QString error;
    if (!QDir().mkpath(*folder))
        error = QStringLiteral("无法创建目录: ") + *folder;
    else if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        error = file.errorString();
    if (!error.isEmpty()) {
        logLine(kTag + QStringLiteral("保存文件失败: ") + error);
        showAlert(Alert::Failed, error);
        return;
    }
    logLine(kTag + QStringLiteral("文件已保存到: ") + path);
    // Set before savedChanged is emitted, since saved() and the button texts read it. After a
    // failure it stays empty, so another press tries the save again.
    m_savedFilePath = path;
    emit savedChanged();
    showAlert(Alert::Saved, QStringLiteral("文件已保存到会话目录：") + path);
}

void HTMLPreviewModel::closeAlert(bool openFolder)
{
    // Must be read before showAlert() clears the alert state it depends on; afterwards it would be
    // false and the folder would not open.
    const bool offered = alertOffersFolder();
    showAlert(Alert::None, QString());
    if (openFolder && offered)
        reveal();
}

void HTMLPreviewModel::reveal()
{
    revealInFileManager(m_savedFilePath);
}

void HTMLPreviewModel::showAlert(Alert alert, const QString& text)
{
    m_alert = alert;
    m_alertText = text;
    emit alertChanged();
}

} // namespace tegu
