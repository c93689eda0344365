// Older messages kept their tool calls' screenshots inline as base64 text; they move into
// image files in the session's "img" folder. A file is named by the MD5 of the image, so
// running the step again (the paths reach the store only with a later save) finds the
// file already there instead of writing a second copy.

#include "state/session_manager.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "state/session_list.h"
#include "state/cache_manager.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QSaveFile>
#include <QtConcurrent/QtConcurrentMap>
#include <vector>

namespace tegu {

namespace {

// The migration's own lines and those about the cache files it writes.
const QString kTag = QStringLiteral("[Migration] ");
const QString kCacheTag = QStringLiteral("[CacheManager] ");

void logMigrationCache(const QString& text) { logLine(kCacheTag + text); }

// The bytes after the "base64," marker, or nothing when there is no marker or they do not decode.
std::optional<QByteArray> decodeInlineImage(const QString& text)
{
    static const QString marker = QStringLiteral("base64,");
    const qsizetype at = text.indexOf(marker);
    if (at < 0)
        return std::nullopt;
    auto decoded = QByteArray::fromBase64Encoding(QStringView(text).mid(at + marker.size()).toLatin1(),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

// Writes one inline screenshot into the session's image folder; its path, or nothing (with
// a diagnostic line) when it cannot be had. Any thread.
std::optional<QString> storeScreenshot(const QString& text, const QUuid& sessionId)
{
    const auto dir = CacheManager::shared().sessionImageDirectory(sessionId);
    if (!dir) {
        logMigrationCache(QStringLiteral("❌ 缓存目录不可用"));
        return std::nullopt;
    }
    const auto bytes = decodeInlineImage(text);
    if (!bytes) {
        logMigrationCache(QStringLiteral("❌ 无效的 base64 数据"));
        return std::nullopt;
    }
    const QString name = QString::fromLatin1(QCryptographicHash::hash(*bytes, QCryptographicHash::Md5).toHex());
    const QString path = *dir + QLatin1Char('/') + name + QStringLiteral(".png");
    const QFileInfo existing(path);
    if (existing.isFile() && existing.size() == bytes->size())
        return path;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(*bytes) != bytes->size() || !file.commit()) {
        logMigrationCache(QStringLiteral("❌ 保存 base64 图片失败: ") + file.errorString());
        return std::nullopt;
    }
    logMigrationCache(QStringLiteral("✓ Base64 图片已保存: ") + path);
    return path;
}

struct PendingScreenshot {
    qsizetype row;
    qsizetype message;
    qsizetype call;
    QUuid sessionId;
    QString data;
    std::optional<QString> path;
};

} // namespace

void SessionManager::migrateScreenshotsToCache()
{
    if (m_state.m_sessions->isEmpty())
        return;

    std::vector<PendingScreenshot> pending;
    for (qsizetype row = 0; row < m_state.m_sessions->count(); ++row) {
        // A session still encoded is decoded only when its stored text names a screenshot.
        if (!m_state.m_sessions->mayHold(row, "\"screenshotData\""))
            continue;
        const ChatSession& session = m_state.m_sessions->slotAt(row).session;
        const QList<Message>& messages = session.messages;
        for (qsizetype i = 0; i < messages.size(); ++i) {
            const auto& calls = messages.at(i).toolCalls;
            if (!calls)
                continue;
            for (qsizetype j = 0; j < calls->size(); ++j) {
                const Message::ToolCallInfo& call = calls->at(j);
                if (call.screenshotData && !call.screenshotPath)
                    pending.push_back({row, i, j, session.id, *call.screenshotData, std::nullopt});
            }
        }
    }
    if (pending.empty())
        return;

    // Decoding and writing run in parallel; the results are applied in order on this thread.
    CacheManager::shared(); // made here, on the main thread, before the workers use it
    QtConcurrent::blockingMap(&backgroundPool(BackgroundPool::files), pending,
                              [](PendingScreenshot& p) { p.path = storeScreenshot(p.data, p.sessionId); });

    bool migrated = false;
    qsizetype firstStale = -1;
    qsizetype currentRow = -1;
    auto finishRow = [&] {
        if (currentRow < 0 || firstStale < 0)
            return;
        SessionSlot& slot = m_state.m_sessions->slotAt(currentRow);
        slot.firstStaleMessage = std::min(slot.firstStaleMessage, firstStale);
        m_state.m_sessions->slotChanged(&slot);
        emit m_state.chatSessionChanged(currentRow, AppState::SessionChange::whole);
    };
    for (const PendingScreenshot& p : pending) {
        if (p.row != currentRow) {
            finishRow();
            currentRow = p.row;
            firstStale = -1;
        }
        if (!p.path)
            continue; // stays inline; tried again at the next launch
        Message& message = m_state.m_sessions->slotAt(p.row).session.messages[p.message];
        (*message.toolCalls)[p.call].screenshotPath = *p.path;
        if (firstStale < 0 || p.message < firstStale)
            firstStale = p.message;
        logLine(kTag + QStringLiteral("已迁移截图到缓存: ") + *p.path);
        migrated = true;
    }
    finishRow();

    if (migrated) {
        m_state.saveData();
        logLine(kTag + QStringLiteral("截图迁移完成"));
    }
}

} // namespace tegu
