/*
 * Turns the paths supplied by a callback into rows for QML and routes an opened path by its
 * suffix. The rows are not stored: every read asks the callback again, so a change shows only once
 * rowsChanged is emitted. openFile asks kindOf first. Images take a detour through a background
 * decode and come back over the application's event loop, while HTML and text are signalled before
 * the call returns.
 */
#include "views/chat/session_files_panel.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/text.h"
#include "state/app_state.h"
#include "state/cache_manager.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStringDecoder>
#include <QUrl>

namespace tegu {

namespace {
constexpr auto kTag = "[ChatView] ";
}

SessionFilesPanel::SessionFilesPanel(AppState& state, std::function<QStringList()> files, QObject* parent)
    : QObject(parent), m_state(state), m_files(std::move(files))
{
    // The current session's cache directory decides how the names are shortened, so a switch of
    // session has to announce the rows even when the file list stays the same.
    connect(&state, &AppState::currentSessionIdChanged, this, &SessionFilesPanel::rowsChanged);
}

// Looks at the last suffix only and does not open the file: "Photo.JPG" is an image, while
// "x.tar.gz" has the suffix "gz" and counts as text, as does a name without a suffix.
SessionFilesPanel::Kind SessionFilesPanel::kindOf(const QString& path)
{
    static const QStringList images{"png", "jpg", "jpeg", "gif", "bmp", "webp"};
    const QString ext = QFileInfo(path).suffix().toLower();
    if (images.contains(ext))
        return Kind::image;
    if (ext == QLatin1String("html") || ext == QLatin1String("htm"))
        return Kind::html;
    return Kind::text;
}

QString SessionFilesPanel::symbolFor(const QString& path)
{
    return kindOf(path) == Kind::image ? QStringLiteral("photo") : QStringLiteral("doc");
}

std::optional<QString> SessionFilesPanel::relativePath(const QString& file, const QString& directory)
{
    if (!file.startsWith(directory))
        return std::nullopt;
    QString rest = file.mid(directory.size());
    // The slash is left over when the directory was given without one: "/d/s/a.txt" under "/d/s"
    // leaves "/a.txt", under "/d/s/" it leaves "a.txt" at once.
    if (rest.startsWith(QLatin1Char('/')))
        rest.remove(0, 1);
    return rest;
}

QString SessionFilesPanel::displayName(const QString& file, const std::optional<QString>& directory)
{
    if (directory)
        if (const auto rel = relativePath(file, *directory))
            return *rel;
    return QFileInfo(file).fileName();
}

SessionFilesPanel::TextFile SessionFilesPanel::readTextFile(const QString& path)
{
    TextFile f;
    f.name = QFileInfo(path).fileName();
    QFile file(path);
    // A file that does not open still gives a complete TextFile, so the caller needs no error path
    // of its own.
    if (!file.open(QIODevice::ReadOnly)) {
        f.content = QStringLiteral("(无法以文本形式读取该文件)");
        f.sizeText = QStringLiteral("-");
        return f;
    }
    const QByteArray bytes = file.readAll();
    f.sizeText = text::formatFileSize(QFileInfo(path).size());
    // the first encoding that reads the bytes without fault; Latin 1 reads anything. UTF-16
    // is taken only with its byte-order mark: nearly any even run of bytes decodes as UTF-16,
    // which would turn a Latin 1 file into CJK noise.
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    // The decoder is stateless, so a multi-byte sequence cut off at the end counts as an error
    // instead of waiting for more input. An empty file passes with empty content.
    QString decoded = utf8.decode(bytes);
    if (!utf8.hasError()) {
        f.content = decoded;
        return f;
    }
    // The bytes FF and FE do not occur in valid UTF-8, so a file with this mark has already failed
    // the check above. The mark also gives the byte order: FF FE is little-endian, FE FF
    // big-endian.
    if (bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF")) {
        QStringDecoder utf16(QStringConverter::Utf16, QStringConverter::Flag::Stateless);
        decoded = utf16.decode(bytes);
        if (!utf16.hasError()) {
            f.content = decoded;
            return f;
        }
    }
    f.content = QString::fromLatin1(bytes);
    return f;
}

QVariantList SessionFilesPanel::rows() const
{
    // Without a current session there is no directory, and each row shows its bare file name.
    const auto id = m_state.currentSessionId();
    const std::optional<QString> dir = id ? CacheManager::shared().sessionCacheDirectory(*id) : std::nullopt;
    QVariantList rows;
    for (const QString& path : m_files())
        rows << QVariantMap{{QStringLiteral("path"), path},
                            {QStringLiteral("name"), displayName(path, dir)},
                            {QStringLiteral("symbol"), symbolFor(path)}};
    return rows;
}

QString SessionFilesPanel::countText() const { return QString::number(m_files().size()); }

void SessionFilesPanel::openFile(const QString& path)
{
    switch (kindOf(path)) {
    case Kind::image: {
        // The panel may be destroyed while the worker decodes, so the lambdas carry a guarded
        // pointer instead of this.
        QPointer<SessionFilesPanel> self(this);
        runInBackground(BackgroundPool::files, [self, path] {
            // decoded here only to learn whether it opens; the window decodes its own copy
            const bool decodes = CacheManager::shared().loadImage(path).has_value();
            if (!decodes)
                return;
            // Posted to the application object, which brings the signal back to the main thread;
            // the panel is tested only there.
            QMetaObject::invokeMethod(
                qApp, [self, path] {
                    if (self)
                        emit self->imageOpened(path);
                },
                Qt::QueuedConnection);
        });
        return;
    }
    case Kind::html:
        logLine(QString::fromUtf8(kTag) + QStringLiteral("Opening HTML preview for file: ") +
                urlForLog(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath())));
        emit htmlOpened(path);
        return;
    case Kind::text: {
        const TextFile f = readTextFile(path);
        emit textOpened(path, f.name, f.sizeText, f.content);
        return;
    }
    }
}

} // namespace tegu
