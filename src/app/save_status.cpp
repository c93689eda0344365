#include "app/save_status.h"

#include "platform/log.h"
#include "state/app_state.h"

#include <QHash>
#include <QMetaObject>
#include <QPointer>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[App] ");
// A failure's own text is shown only this long, a session's title too.
constexpr qsizetype kDetailChars = 160;
constexpr qsizetype kTitleChars = 30;
const QString kSessionsKey = QStringLiteral("chatSessions");
} // namespace

SaveStatus::SaveStatus(UserDefaults& store, std::shared_ptr<Clock> clock, Namer namer, QObject* parent)
    : QObject(parent), m_store(store), m_clock(std::move(clock)), m_namer(std::move(namer))
{
    // Called on the store's writer: only asks this thread to look again. A call posted before
    // this object goes is dropped with it.
    QPointer<SaveStatus> self(this);
    m_store.setWriteStatusListener([self] {
        QMetaObject::invokeMethod(
            self.data(),
            [self] {
                if (self)
                    self->refresh();
            },
            Qt::QueuedConnection);
    });
    refresh();
    if (const QString kept = m_store.setAsideAtOpen(); !kept.isEmpty()) {
        m_setAsideNotice = setAsideText(kept);
        m_setAsideTitle = QStringLiteral("数据文件无法读取");
        logLine(kTag + QStringLiteral("⚠️ 数据文件无法读取，已保留为 %1：窗口里会说明这次以空白数据启动").arg(kept));
    }
}

QString SaveStatus::setAsideText(const QString& keptAt)
{
    return QStringLiteral("TEGU 的数据文件无法读取，已原样保留为：\n%1\n（同名的 -wal、-shm 文件也一并保留，如果有的话。）\n\n"
                          "这次 TEGU 以空白数据启动：之前的会话不在这里，所有设置都回到了初始值"
                          "（例如“匿名分析”又是启用的），请到设置里检查。保留的文件没有被改动，请不要删除它，"
                          "以便日后恢复。")
        .arg(keptAt);
}

void SaveStatus::noteSessionsSetAside(const QList<AppState::SessionSetAside>& sessions, bool atUse)
{
    if (sessions.isEmpty())
        return;
    QStringList named;
    for (const AppState::SessionSetAside& session : sessions.mid(0, kNamedSessions)) {
        QString title = session.title.simplified();
        if (title.size() > kTitleChars)
            title = title.left(kTitleChars) + QStringLiteral("…");
        named << (title.isEmpty() ? QStringLiteral("（标题无法读取，编号 %1）").arg(session.id)
                                  : QStringLiteral("「%1」").arg(title));
    }
    if (sessions.size() > kNamedSessions)
        named << QStringLiteral("…（共 %1 个）").arg(sessions.size());
    const QString text =
        (atUse ? QStringLiteral("有 %1 个会话在打开时发现无法读取（保存的内容缺了一部分、被截断或多出了内容），已移出会话列表：\n%2\n\n"
                                "它们保存的内容没有被删除，已原样保留在数据文件 %3 里，以便日后恢复。其他会话和设置照常使用。")
               : QStringLiteral("有 %1 个会话无法读取（保存的内容缺了一部分、被截断或多出了内容），没有载入，所以不在会话列表里：\n%2\n\n"
                                "它们保存的内容没有被删除，已原样保留在数据文件 %3 里，以便日后恢复。其他会话和设置照常载入。"))
            .arg(sessions.size())
            .arg(named.join(QLatin1Char('\n')), m_store.filePath());
    // A store set aside whole is said first; it holds no session to leave out anyway.
    m_setAsideNotice = m_setAsideNotice.isEmpty() ? text : m_setAsideNotice + QStringLiteral("\n\n") + text;
    if (m_setAsideTitle.isEmpty())
        m_setAsideTitle = QStringLiteral("有会话无法读取");
    logLine(kTag + QStringLiteral("⚠️ %1 个会话无法读取，未载入并已原样保留：窗口里会说明").arg(sessions.size()));
    emit changed();
}

QString SaveStatus::listName(const QString& key)
{
    static const QHash<QString, QString> names{
        {QStringLiteral("messages"), QStringLiteral("消息")},
        {QStringLiteral("quickPhrases"), QStringLiteral("快捷短语")},
        {QStringLiteral("models"), QStringLiteral("模型")},
        {QStringLiteral("searchEngines"), QStringLiteral("搜索引擎")},
        {QStringLiteral("actions"), QStringLiteral("动作")},
        {QStringLiteral("memories"), QStringLiteral("记忆")},
        {QStringLiteral("memoryLibraries"), QStringLiteral("记忆库")},
        {QStringLiteral("statisticsRecords"), QStringLiteral("统计记录")},
        {QStringLiteral("tools"), QStringLiteral("工具")},
        {QStringLiteral("websiteConnections"), QStringLiteral("网站连接")},
        {QStringLiteral("modelGateways"), QStringLiteral("模型网关")},
        {QStringLiteral("fileDirectories"), QStringLiteral("文件夹")},
        {QStringLiteral("mcpServices"), QStringLiteral("MCP 服务")},
        {QStringLiteral("acpClients"), QStringLiteral("智能体")},
        {QStringLiteral("skillDirectories"), QStringLiteral("技能文件夹")},
        {QStringLiteral("customTTSSettings"), QStringLiteral("语音服务")},
    };
    return names.value(key, key);
}

QString SaveStatus::settingName(const QString& key)
{
    static const QHash<QString, QString> names{
        {QStringLiteral("networkProxy"), QStringLiteral("网络代理")},
        {QStringLiteral("fileOperationConfig"), QStringLiteral("文件操作")},
        {QStringLiteral("embeddingModel"), QStringLiteral("嵌入模型")},
        {QStringLiteral("theme"), QStringLiteral("外观")},
        {QStringLiteral("language"), QStringLiteral("语言")},
        {QStringLiteral("uiMode"), QStringLiteral("界面模式")},
        {QStringLiteral("currentSessionId"), QStringLiteral("当前会话")},
        {QStringLiteral("maxCallDepth"), QStringLiteral("最大调用深度")},
        {QStringLiteral("autoShowSessionFiles"), QStringLiteral("自动展示会话文件")},
        {QStringLiteral("parallelChatEnabled"), QStringLiteral("并行聊天")},
        {QStringLiteral("autoRetryEnabled"), QStringLiteral("自动重试")},
        {QStringLiteral("autoRetryCount"), QStringLiteral("自动重试次数")},
        {QStringLiteral("groupChatReplyMode"), QStringLiteral("群聊回复模式")},
        {QStringLiteral("arbitrationModelMode"), QStringLiteral("仲裁模式")},
        {QStringLiteral("customArbitrationModelId"), QStringLiteral("仲裁模型")},
        {QStringLiteral("taskManagementEnabled"), QStringLiteral("多步骤任务管理")},
        {QStringLiteral("anonymousAnalyticsEnabled"), QStringLiteral("匿名分析")},
        {QStringLiteral("checkForUpdatesEnabled"), QStringLiteral("自动检查更新")},
        {QStringLiteral("lastUpdateCheckDate"), QStringLiteral("上次检查更新的时间")},
        {QStringLiteral("isTextToSpeechEnabled"), QStringLiteral("语音朗读")},
        {QStringLiteral("ttsProvider"), QStringLiteral("TTS 服务")},
        {QStringLiteral("selectedCustomTTSId"), QStringLiteral("所选的自定义 TTS 服务")},
        {QStringLiteral("cnVoiceIdentifier"), QStringLiteral("中文音色")},
        {QStringLiteral("enVoiceIdentifier"), QStringLiteral("英文音色")},
        {QStringLiteral("cnSpeechRate"), QStringLiteral("中文播放速度")},
        {QStringLiteral("enSpeechRate"), QStringLiteral("英文播放速度")},
        {QStringLiteral("cnSpeechVolume"), QStringLiteral("中文音量")},
        {QStringLiteral("enSpeechVolume"), QStringLiteral("英文音量")},
    };
    return names.value(key, key);
}

void SaveStatus::noteElementsSetAside(const QList<AppState::ElementSetAside>& elements)
{
    if (elements.isEmpty())
        return;
    QStringList named;
    bool inLists = false;
    for (const AppState::ElementSetAside& element : elements.mid(0, kNamedSessions)) {
        if (element.setting) {
            named << QStringLiteral("设置「%1」（已回到默认值）").arg(settingName(element.list));
            continue;
        }
        inLists = true;
        const QString list = listName(element.list);
        if (element.id.isEmpty()) {
            named << QStringLiteral("整个%1列表").arg(list);
            continue;
        }
        QString name = element.name.simplified();
        if (name.size() > kTitleChars)
            name = name.left(kTitleChars) + QStringLiteral("…");
        named << (name.isEmpty() ? QStringLiteral("%1（名称无法读取，编号 %2）").arg(list, element.id)
                                 : QStringLiteral("%1「%2」").arg(list, name));
    }
    if (elements.size() > kNamedSessions)
        named << QStringLiteral("…（共 %1 项）").arg(elements.size());
    const QString text =
        QStringLiteral("有 %1 项数据无法读取（保存的内容缺了一部分、被截断或格式不对），没有载入%2：\n%3\n\n"
                       "它们保存的内容没有被删除，已原样保留在数据文件 %4 里，以便日后恢复。其他数据和设置照常载入。")
            .arg(elements.size())
            .arg(inLists ? QStringLiteral("，所以不在它们的列表里") : QString(), named.join(QLatin1Char('\n')),
                 m_store.filePath());
    m_setAsideNotice = m_setAsideNotice.isEmpty() ? text : m_setAsideNotice + QStringLiteral("\n\n") + text;
    if (m_setAsideTitle.isEmpty())
        m_setAsideTitle = QStringLiteral("有数据无法读取");
    logLine(kTag + QStringLiteral("⚠️ %1 项数据无法读取，未载入并已原样保留：窗口里会说明").arg(elements.size()));
    emit changed();
}

void SaveStatus::dismissSetAsideNotice()
{
    if (m_setAsideNotice.isEmpty())
        return;
    m_setAsideNotice.clear();
    emit changed();
}

SaveStatus::~SaveStatus()
{
    m_store.setWriteStatusListener({});
}

SaveStatus::Namer SaveStatus::namerFor(const AppState& state)
{
    return [&state](const QString& unsaved) -> QString {
        const qsizetype slash = unsaved.indexOf(QLatin1Char('/'));
        if (unsaved.left(slash) != kSessionsKey)
            return QStringLiteral("设置与其他数据");
        if (slash < 0)
            return QStringLiteral("会话列表");
        const ChatSession* session = state.findSession(QUuid::fromString(unsaved.mid(slash + 1)));
        if (!session)
            return QStringLiteral("已删除的会话");
        QString title = session->title.simplified();
        if (title.isEmpty())
            return QStringLiteral("未命名会话");
        if (title.size() > kTitleChars)
            title = title.left(kTitleChars) + QStringLiteral("…");
        return QStringLiteral("会话「%1」").arg(title);
    };
}

QString SaveStatus::causeText(const UserDefaults::WriteStatus& status)
{
    using Problem = UserDefaults::WriteProblem;
    // The file or folder that stops the writes, and why, as the start says it.
    const QString access = status.access.path.isEmpty()
        ? QString()
        : QStringLiteral("无法写入 %1：%2").arg(status.access.path, status.access.cause);
    if (status.problem == Problem::logAtRisk)
        return QStringLiteral("数据文件的日志在运行时被删除，其中的更改还没能写进数据文件（%1）")
            .arg(!access.isEmpty()             ? access
                 : status.detail.isEmpty() ? QStringLiteral("磁盘空间已满")
                                           : status.detail.simplified().left(kDetailChars));
    if (status.problem != Problem::none && !access.isEmpty())
        return access;
    switch (status.problem) {
    case Problem::none: return {};
    case Problem::diskFull: return QStringLiteral("磁盘空间已满");
    case Problem::readOnly: return QStringLiteral("数据文件或所在文件夹不可写入（只读或没有权限）");
    case Problem::heldByAnother: return QStringLiteral("数据文件正被另一个程序占用");
    case Problem::fileGone: return QStringLiteral("数据文件夹已被删除或移走");
    case Problem::folderTaken:
        return QStringLiteral("数据文件夹被删除后，另一个 TEGU 已在那里启动；这里的更改不会写到它的数据里");
    case Problem::logAtRisk:
    case Problem::failed: break;
    }
    QString detail = status.detail.simplified();
    if (detail.size() > kDetailChars)
        detail = detail.left(kDetailChars) + QStringLiteral("…");
    return QStringLiteral("写入出错（%1）").arg(detail);
}

void SaveStatus::refresh()
{
    const UserDefaults::WriteStatus next = m_store.writeStatus();
    const bool wasFailing = failing();
    m_status = next;
    // Said for as long as this process runs, under any passing line.
    const QString kept = m_store.keptForAnother();
    const bool keptNow = !kept.isEmpty() && m_keptLine.isEmpty();
    if (keptNow) {
        m_keptLine = QStringLiteral("ⓘ 数据文件夹被删除后，另一个 TEGU 在那里保存了数据 %1：它没有被覆盖，以后启动的 TEGU 读的是它。"
                                    "这个窗口的数据另存在 %2。")
                         .arg(kept, m_store.filePath());
        logLine(kTag + m_keptLine);
    }
    const int logsMended = m_store.logsMended();
    // One mended while the writes fail is said once they are in, in place of that line.
    const bool logMendedNow = logsMended != m_logsMended && !failing();
    if (!failing())
        m_logsMended = logsMended;
    if (m_status.problem == UserDefaults::WriteProblem::logAtRisk) {
        // For want of room unless the file system names another cause (an immutable file).
        const bool noRoom = m_status.detail.isEmpty() && m_status.access.path.isEmpty();
        const QString cause = !m_status.access.path.isEmpty()
            ? QStringLiteral("无法写入 %1：%2").arg(m_status.access.path, m_status.access.cause)
            : noRoom ? QStringLiteral("磁盘空间已满")
                     : QStringLiteral("写入出错：%1").arg(m_status.detail.simplified().left(kDetailChars));
        const QString line =
            QStringLiteral("⚠️ 数据文件的日志 %1-wal 在运行时被删除或替换，它保存的更改还没能写进 %1（%2）。在那之前，"
                           "这些更改和之后的更改都只在内存里：TEGU 意外退出或不保存就退出，它们就会丢失，数据文件本身保持原样。"
                           "%3写入后这里会告诉你。")
                .arg(m_store.filePath(), cause,
                     noRoom ? QStringLiteral("请腾出磁盘空间，腾出后会自动写入；") : QStringLiteral("正在自动重试；"));
        if (line != m_line)
            logLine(kTag + line);
        setLine(line);
    } else if (failing() && m_status.unsaved.isEmpty()) {
        // Nothing waits yet, but the next change would: said before it is made.
        const QString line =
            QStringLiteral("⚠️ 数据文件现在无法写入：%1。之后的更改会先留在内存里，正在自动重试，写入后这里会告诉你。")
                .arg(causeText(m_status));
        if (line != m_line)
            logLine(kTag + line);
        setLine(line);
    } else if (failing()) {
        setLine(QStringLiteral("⚠️ 更改未能保存：%1。正在自动重试，保存后这里会告诉你。").arg(causeText(m_status)));
    } else if (logMendedNow) {
        // Stays until another line replaces it: nothing was lost, but the user may wonder.
        const QString line = QStringLiteral("ⓘ 数据文件的日志 %1-wal 在运行时被删除或替换：之前的更改已%2全部写入 %1，"
                                            "之后的更改照常保存。")
                                 .arg(m_store.filePath(), wasFailing ? QString() : QStringLiteral("立即"));
        logLine(kTag + line);
        setLine(line);
    } else if (keptNow) {
        setLine(m_keptLine);
    } else if (wasFailing && m_dropped) {
        // Given up, not saved.
        setLine(m_keptLine);
    } else if (wasFailing) {
        logLine(kTag + QStringLiteral("✓ 之前未保存的更改已全部保存"));
        setLine(QStringLiteral("✓ 之前未保存的更改已全部保存"));
        const quint64 shown = m_lineGeneration;
        m_clock->after(kSavedLineMs, this, [this, shown] {
            if (shown == m_lineGeneration) {
                setLine(m_keptLine);
                emit changed();
            }
        });
    }
    emit changed();
    if (m_quitQuestion && m_store.allWritten())
        letQuitGoOn();
}

// While the quit waits, the writes are looked at now and then: slow ones that land change no
// status. The store's file is looked at too, as it is while running (those looks end with the
// quit's start): a lost log whose cause is mended is written into the file then.
void SaveStatus::watchQuit()
{
    m_clock->after(kQuitLookMs, this, [this] {
        if (m_quitMayGoOn)
            return;
        if (++m_quitLooks % kQuitFileLooks == 0)
            m_store.lookForLostFile();
        refresh();
        watchQuit();
    });
}

void SaveStatus::setLine(const QString& line)
{
    ++m_lineGeneration;
    m_line = line;
}

QString SaveStatus::quitText() const
{
    if (!m_quitQuestion)
        return {};
    QStringList named;
    qsizetype more = 0;
    for (const QString& unsaved : m_status.unsaved) {
        const QString name = m_namer ? m_namer(unsaved) : QString();
        if (name.isEmpty() || named.contains(name))
            continue;
        if (named.size() < kNamedChanges)
            named << name;
        else
            ++more;
    }
    QString what = named.isEmpty() ? QStringLiteral("最近的更改") : named.join(QStringLiteral("、"));
    if (more > 0)
        what += QStringLiteral(" 等 %1 项").arg(named.size() + more);
    const QString cause = failing() ? causeText(m_status) : QStringLiteral("正在写入");
    QString text = QStringLiteral("以下更改尚未保存：%1。\n原因：%2。\n").arg(what, cause);
    text += m_quitWaiting ? QStringLiteral("正在等待保存，完成后会自动退出。")
                          : QStringLiteral("可以等待保存完成（完成后自动退出），或放弃这些更改直接退出。");
    return text;
}

bool SaveStatus::quitWhenSaved(std::chrono::milliseconds limit)
{
    if (m_store.flushFor(limit, UserDefaults::Reclaim::atNextStart)) {
        m_quitMayGoOn = true;
        return true;
    }
    m_status = m_store.writeStatus();
    m_quitQuestion = true;
    logLine(kTag + QStringLiteral("⚠️ 退出时仍有更改未保存（%1）：等用户选择等待或放弃")
                .arg(failing() ? causeText(m_status) : QStringLiteral("正在写入")));
    emit changed();
    watchQuit();
    return false;
}

void SaveStatus::waitForSave()
{
    if (!m_quitQuestion || m_quitWaiting)
        return;
    m_quitWaiting = true;
    emit changed();
}

void SaveStatus::quitWithoutSaving()
{
    if (!m_quitQuestion || m_quitMayGoOn)
        return;
    logLine(kTag + QStringLiteral("⚠️ 用户选择放弃未保存的更改并退出"));
    m_dropped = true;
    m_store.dropUnsaved();
    letQuitGoOn();
}

void SaveStatus::letQuitGoOn()
{
    if (m_quitMayGoOn)
        return;
    m_quitMayGoOn = true;
    m_quitQuestion = false;
    emit changed();
    emit quitReady();
}

} // namespace tegu
