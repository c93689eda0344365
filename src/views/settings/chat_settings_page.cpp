/*
 * Backs the chat page of the settings window: a set of setting rows bound to AppState, an editor
 * for the quick phrases, and the wipe of the chat history. The phrase editor works on a draft of
 * two texts and an optional id; the state changes only when save() or deletePhrase() writes the
 * whole list back, and the state's own signal then refills the rows QML sees. Some setting rows
 * carry conditions that read the state, so the page has its row model watch the signals behind
 * them. Phrase and history changes are applied through the state's SavePolicy with Timing::now.
 */
#include "views/settings/chat_settings_page.h"

#include "platform/text.h"
#include "state/app_state.h"
#include "state/cache_manager.h"
#include "state/json_codec.h"
#include "state/save_policy.h"
#include "state/service_registry.h"
#include "views/settings/settings_view_model.h"

namespace tegu {

// --- quick phrases --------------------------------------------------------------------------

QuickPhrasesEditor::QuickPhrasesEditor(AppState& state, std::shared_ptr<Clock> clock, QObject* parent)
    : QObject(parent), m_state(state), m_clock(std::move(clock))
{
    // The list follows the state's signal, not save() or deletePhrase(), so a change made
    // elsewhere shows as well. The refill comes before phrasesChanged, so listeners find the new
    // rows.
    connect(&m_state, &AppState::quickPhrasesChanged, this, [this] {
        refresh();
        emit phrasesChanged();
    });
    // The signal tells only of later changes; phrases already in the state need this first fill.
    refresh();
}

void QuickPhrasesEditor::refresh()
{
    // The id travels to QML as text; startEditing() and deletePhrase() parse it back into a QUuid.
    m_phrases.setRecords(m_state.quickPhrases(), [](const QuickPhrase& p) {
        return QVariantMap{{QStringLiteral("id"), json::uuidText(p.id)},
                           {QStringLiteral("title"), p.title},
                           {QStringLiteral("value"), p.value}};
    });
}

QString QuickPhrasesEditor::dialogTitle() const
{
    // Closing leaves m_editing as it is, so the title does not switch while the dialog goes away.
    return m_editing ? QStringLiteral("编辑快捷短语") : QStringLiteral("新增快捷短语");
}

void QuickPhrasesEditor::setEditTitle(const QString& text)
{
    m_title = text;
    // canSave has no signal of its own; this one makes QML read it again after each edit.
    emit dialogChanged();
}

void QuickPhrasesEditor::setEditValue(const QString& text)
{
    m_value = text;
    emit dialogChanged();
}

bool QuickPhrasesEditor::canSave() const
{
    // A title "Hi" with a value of " \n" gives false, since the value trims to nothing.
    return !text::trimWhitespaceAndNewlines(m_title).isEmpty() && !text::trimWhitespaceAndNewlines(m_value).isEmpty();
}

void QuickPhrasesEditor::setShowing(bool on)
{
    m_showing = on;
    // This one signal also announces the title, the texts and canSave, so callers that open the
    // dialog fill the draft first.
    emit dialogChanged();
}

void QuickPhrasesEditor::startAdding()
{
    // An id left from an earlier edit would make save() rewrite that phrase instead of appending a
    // new one.
    m_editing.reset();
    m_title.clear();
    m_value.clear();
    setShowing(true);
}

void QuickPhrasesEditor::startEditing(const QString& id)
{
    const QUuid uuid(id);
    for (const QuickPhrase& p : m_state.quickPhrases())
        if (p.id == uuid) {
            // The draft is a copy, so cancel() has nothing to undo in the list.
            m_editing = p.id;
            m_title = p.title;
            m_value = p.value;
            setShowing(true);
            return;
        }
}

void QuickPhrasesEditor::deletePhrase(const QString& id)
{
    const QUuid uuid(id);
    QList<QuickPhrase> list = m_state.quickPhrases();
    // With an unknown id nothing is removed, yet the list is still set and applied.
    list.removeIf([&](const QuickPhrase& p) { return p.id == uuid; });
    // The lambda moves from a local captured by reference, so it has to run before apply()
    // returns.
    m_state.savePolicy().apply(SavePolicy::Timing::now, [&] { m_state.setQuickPhrases(std::move(list)); });
}

void QuickPhrasesEditor::cancel() { setShowing(false); }

void QuickPhrasesEditor::save()
{
    // QML can call save() directly, so the rule is checked here too and not left to the button.
    if (!canSave())
        return;
    // Read once, so a new phrase starts with the same instant in both of its time fields.
    const QDateTime now = m_clock->now();
    QList<QuickPhrase> list = m_state.quickPhrases();
    // Stays false when the edited phrase was deleted while the dialog was open: the list is then
    // not set, but the dialog still closes.
    bool changed = false;
    if (m_editing) {
        for (QuickPhrase& p : list)
            if (p.id == *m_editing) {
                p.title = m_title;
                p.value = m_value;
                p.updatedAt = now;
                changed = true;
                break;
            }
    } else {
        list.append(QuickPhrase{QUuid::createUuid(), m_title, m_value, now, now});
        changed = true;
    }
    m_state.savePolicy().apply(SavePolicy::Timing::now, [&] {
        if (changed)
            m_state.setQuickPhrases(std::move(list));
    });
    setShowing(false);
}

// --- the page -------------------------------------------------------------------------------

QList<SettingRow> chatSettingRows(AppState& s)
{
    // The conditions and the choices function below keep a reference to the state, so it must
    // outlive the rows.
    QList<SettingRow> rows;
    rows << SettingRow::field(QStringLiteral("tokenLimit"), QStringLiteral("sessionTokenLimit"), QString(),
                              stateSetting(s, "sessionTokenLimit"), TextRule::signedInteger(0),
                              QStringLiteral("例如: 1000000"));
    SettingRow depth = SettingRow::stepper(QStringLiteral("callDepth"), QStringLiteral("maxCallDepth"), QString(),
                                           stateSetting(s, "maxCallDepth"), 0, 100, TextRule::committedInteger(0));
    depth.placeholder = QStringLiteral("例如: 10");
    rows << depth;
    // The labels come without values, so their order has to match the order of the enumerators.
    rows << SettingRow::choice(QStringLiteral("renderMode"), QStringLiteral("contentRenderMode"), QString(),
                               stateSetting(s, "contentRenderMode"),
                               enumChoices<ContentRenderMode>(
                                   {QStringLiteral("Markdown 解析模式"), QStringLiteral("原文模式"),
                                    QStringLiteral("Debug 模式")}));
    rows << SettingRow::toggle(QStringLiteral("sessionFiles"), QStringLiteral("autoShowSessionFiles"),
                               QStringLiteral("自动展示会话文件"), stateSetting(s, "autoShowSessionFiles"));
    rows << SettingRow::toggle(QStringLiteral("parallelChat"), QStringLiteral("parallelChatEnabled"),
                               QStringLiteral("并行聊天"), stateSetting(s, "parallelChatEnabled"));
    rows << SettingRow::toggle(QStringLiteral("autoRetry"), QStringLiteral("autoRetryEnabled"),
                               QStringLiteral("启用自动重试"), stateSetting(s, "autoRetryEnabled"));
    SettingRow retries = SettingRow::stepper(QStringLiteral("autoRetry"), QStringLiteral("autoRetryCount"),
                                             QStringLiteral("重试次数："), stateSetting(s, "autoRetryCount"), 1, 10,
                                             TextRule::committedInteger(1, 10));
    retries.placeholder = QStringLiteral("例如: 1");
    // Asked of the state at each call, not fixed when the row is built. Hiding the row leaves the
    // stored count alone.
    retries.shownWhen = [&s] { return s.autoRetryEnabled(); };
    rows << retries;
    rows << SettingRow::choice(QStringLiteral("groupChat"), QStringLiteral("groupChatReplyMode"), QString(),
                               stateSetting(s, "groupChatReplyMode"),
                               enumChoices<GroupChatReplyMode>({QStringLiteral("自判断模式"), QStringLiteral("仲裁模式")}));
    SettingRow arbiterMode = SettingRow::choice(
        QStringLiteral("arbitration"), QStringLiteral("arbitrationModelMode"), QString(),
        stateSetting(s, "arbitrationModelMode"),
        enumChoices<ArbitrationModelMode>({QStringLiteral("会话模型"), QStringLiteral("自定义")}));
    arbiterMode.shownWhen = [&s] { return s.groupChatReplyMode() == GroupChatReplyMode::arbitration; };
    rows << arbiterMode;
    SettingRow arbiter = SettingRow::choice(QStringLiteral("arbitration"), QStringLiteral("customArbitrationModelId"),
                                            QStringLiteral("选择模型"), stateSetting(s, "customArbitrationModelId"), {});
    // Built anew at each call, so added or renamed models appear. The first entry holds an empty
    // optional, meaning no model; the others wrap their id in the same optional type. Two models
    // give three choices.
    arbiter.choices = [&s] {
        QList<SettingChoice> out{{QStringLiteral("请选择模型"), QVariant::fromValue(std::optional<QUuid>())}};
        for (const AIModel& m : s.models())
            out.append({m.name, QVariant::fromValue(std::optional<QUuid>(m.id))});
        return out;
    };
    // The custom mode can stay stored after the reply mode has left arbitration, so both are
    // checked.
    arbiter.shownWhen = [&s] {
        return s.groupChatReplyMode() == GroupChatReplyMode::arbitration
               && s.arbitrationModelMode() == ArbitrationModelMode::custom;
    };
    rows << arbiter;
    return rows;
}

ChatSettingsPage::ChatSettingsPage(QObject* parent)
    : ChatSettingsPage(SettingsViewModel::appState(), systemClock(), parent)
{
}

// The row model is a child of the page, which therefore deletes it; the phrase editor is a plain
// member.
ChatSettingsPage::ChatSettingsPage(AppState& state, std::shared_ptr<Clock> clock, QObject* parent)
    : QObject(parent), m_state(state), m_phrases(state, std::move(clock)),
      m_rows(new SettingsPage(state, chatSettingRows(state), this))
{
    // What decides whether the retry count, the arbitration mode and the model picker show.
    for (const QMetaMethod& signal :
         {QMetaMethod::fromSignal(&AppState::autoRetryEnabledChanged),
          QMetaMethod::fromSignal(&AppState::groupChatReplyModeChanged),
          QMetaMethod::fromSignal(&AppState::arbitrationModelModeChanged),
          QMetaMethod::fromSignal(&AppState::modelsChanged)})
        m_rows->watch(&m_state, signal);
    // arbitrationShown depends on the reply mode alone, so this one signal covers it.
    connect(&m_state, &AppState::groupChatReplyModeChanged, this, &ChatSettingsPage::arbitrationShownChanged);
}

bool ChatSettingsPage::arbitrationShown() const
{
    return m_state.groupChatReplyMode() == GroupChatReplyMode::arbitration;
}

void ChatSettingsPage::deleteAllHistory()
{
    // The ids are collected first, because the sessions they are read from are gone after the next
    // step.
    QList<QUuid> ids;
    for (qsizetype row = 0; row < m_state.chatSessionCount(); ++row)
        ids.append(m_state.chatSessionSummaryAt(row).id);
    // Clearing comes before creating; the other way round, the new session would be cleared too.
    m_state.savePolicy().apply(SavePolicy::Timing::now, [&] {
        m_state.setChatSessions({});
        m_state.createNewSession();
    });
    // Only each session's folder below the caches folder goes: a folder the user chose is
    // the user's. The group-chat flags of the sessions go with them.
    for (const QUuid& id : ids) {
        CacheManager::shared().deleteSessionCache(id);
        // The interface may be unset; then only the cache folders are removed.
        if (GroupChatStatusInterface* groupChat = ServiceRegistry::groupChat)
            groupChat->removeSession(id);
    }
}

} // namespace tegu
