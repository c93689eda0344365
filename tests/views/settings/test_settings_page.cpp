// The settings page model: rows declared as the settings pages declare them (chat, tools,
// audio and general settings), what each control stores and shows, and when the state is
// saved (a switch or a choice at once, a slider, a stepper or typed text once settled, and
// at quit). The settle timer runs on a clock moved by hand.

#include "common/test_main.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "platform/clock.h"
#include "state/save_policy.h"
#include "state/tool_records.h"
#include "views/settings/settings_page.h"

#include <QDirIterator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <memory>

using namespace tegu;
using Control = SettingRow::Control;

namespace {

// Only the id, name and source are set. Optional numbers stay empty unless a test fills them,
// which lets the rows' value_or fallbacks show.
Tool builtInTool(const QString& id)
{
    Tool t;
    t.id = id;
    t.name = id;
    t.source = Tool::ToolSource::builtin();
    return t;
}

// The rows of the coming pages, as they will declare them.
QList<SettingRow> sampleRows(AppState& s)
{
    // The first argument of each row names its section. rowsShowTheirControls expects the sections
    // in the order they first appear here, so moving a block changes that result.
    const QString chat = QStringLiteral("chat"), tools = QStringLiteral("tools"), audio = QStringLiteral("audio"),
                  general = QStringLiteral("general");
    QList<SettingRow> rows;
    // A signed rule stores while typing and raises low numbers to its minimum: "-5" stays in the
    // field but stores 0.
    rows << SettingRow::field(chat, "sessionTokenLimit", "会话Token上限", stateSetting(s, "sessionTokenLimit"),
                              TextRule::signedInteger(0), "例如: 1000000");
    // The two ranges serve different paths. The stepper bounds 0 to 100 apply to setValue, so 250
    // becomes 100, while the text rule has only a lower bound, so a typed and committed 250 is
    // stored as 250.
    rows << SettingRow::stepper(chat, "maxCallDepth", "最大调用深度", stateSetting(s, "maxCallDepth"), 0, 100,
                                TextRule::committedInteger(0));
    rows << SettingRow::choice(chat, "contentRenderMode", "内容渲染模式", stateSetting(s, "contentRenderMode"),
                               enumChoices<ContentRenderMode>({"Markdown 解析模式", "原文模式", "Debug 模式"}));
    rows << SettingRow::toggle(chat, "autoRetryEnabled", "启用自动重试", stateSetting(s, "autoRetryEnabled"));
    // Here the stepper and the text rule share the range 1 to 10, so both paths end within it: a
    // typed 25 becomes 10 and a step to 0 becomes 1.
    SettingRow retries = SettingRow::stepper(chat, "autoRetryCount", "重试次数：", stateSetting(s, "autoRetryCount"),
                                             1, 10, TextRule::committedInteger(1, 10));
    // The condition is a function over the state, asked when the row's role is read. It captures
    // the state by reference, so the state must outlive the rows.
    retries.shownWhen = [&s] { return s.autoRetryEnabled(); };
    rows << retries;
    rows << SettingRow::choice(chat, "groupChatReplyMode", "群聊设置", stateSetting(s, "groupChatReplyMode"),
                               enumChoices<GroupChatReplyMode>({"自判断模式", "仲裁模式"}));
    SettingRow arbiter = SettingRow::choice(chat, "customArbitrationModelId", "选择模型",
                                            stateSetting(s, "customArbitrationModelId"), {});
    // The options come from a function instead of a fixed list, so a model added later appears
    // without declaring the row again.
    arbiter.choices = [&s] {
        // Option 0 carries an empty optional, and models carry a filled one of the same type.
        // Choosing option 0 therefore clears the setting, and a cleared setting is shown as option
        // 0.
        QList<SettingChoice> out{{"请选择模型", QVariant::fromValue(std::optional<QUuid>())}};
        for (const AIModel& m : s.models())
            out.append({m.name, QVariant::fromValue(std::optional<QUuid>(m.id))});
        return out;
    };
    rows << arbiter;

    // A tool row takes a reader and a writer. The reader's 5000 is what the row reports while the
    // tool has no length of its own. The digits rule drops other characters as they are typed and
    // stores a number only when it lies in 1 to 100000.
    rows << SettingRow::field(tools, "maxContentLength", "最大文本长度",
                              toolSetting(
                                  s, "web-content",
                                  [](const Tool& t) { return QVariant(t.maxContentLength.value_or(5000)); },
                                  [](AppState::ToolSettingsChange& c, const QVariant& v) {
                                      // The change names just this field, so the tool's other
                                      // settings stay as they are.
                                      c.maxContentLength = v.toLongLong();
                                  }),
                              TextRule::digits(1, 100000), "5000");
    rows << SettingRow::field(tools, "screenshotWidth", "截图宽度",
                              toolSetting(
                                  s, "web-screenshot",
                                  [](const Tool& t) { return QVariant(t.screenshotWidth.value_or(1024)); },
                                  [](AppState::ToolSettingsChange& c, const QVariant& v) {
                                      c.screenshotWidth = v.toLongLong();
                                  }),
                              TextRule::digits(1, 4096), "1024");
    rows << SettingRow::toggle(tools, "markdownForAgents", "Markdown for Agents",
                               toolSetting(
                                   s, "web-content",
                                   [](const Tool& t) {
                                       // Missing attributes, a missing key and any text other than
                                       // "true" all read as off.
                                       return QVariant(t.attrs && t.attrs->value("markdownForAgents") == "true");
                                   },
                                   [](AppState::ToolSettingsChange& c, const QVariant& v) {
                                       c.attributeName = QStringLiteral("markdownForAgents");
                                       // Switching off writes the text "false" instead of removing
                                       // the key, so an explicit off remains in the tool's
                                       // attributes.
                                       c.attributeValue = v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
                                   }));
    // The last numbers are the low end, the high end, the step and the decimals shown. Values snap
    // to the grid 0.50, 0.55 up to 1.00, and 0.9 is shown as "0.90".
    rows << SettingRow::slider(tools, "replaceSimilarity", "替换相似度",
                               toolSetting(
                                   s, "memory-update",
                                   [](const Tool& t) { return QVariant(t.replaceSimilarity.value_or(0.9)); },
                                   [](AppState::ToolSettingsChange& c, const QVariant& v) {
                                       c.replaceSimilarity = v.toDouble();
                                   }),
                               0.5, 1.0, 0.05, 2);
    // A committed rule stores nothing while typing. The number is pulled into 1 to 6 at
    // commitText, so "7" stays visible until then and becomes 6.
    rows << SettingRow::field(tools, "searchResultCount", "每个搜索引擎的结果数量", stateSetting(s, "searchResultCount"),
                              TextRule::committedInteger(1, 6), "3");
    // The plain rule keeps the text exactly, including surrounding spaces and blank lines.
    rows << SettingRow::field(tools, "searchExcludedHostnames", "排除域名", stateSetting(s, "searchExcludedHostnames"),
                              TextRule::plain());

    rows << SettingRow::toggle(audio, "isTextToSpeechEnabled", "启用语音朗读", stateSetting(s, "isTextToSpeechEnabled"));
    SettingRow rate = SettingRow::slider(audio, "cnSpeechRate", "中文播放速度", stateSetting(s, "cnSpeechRate"), 0.1, 2.0,
                                         0.1, 1);
    // Unlike shownWhen, this leaves the row visible and only makes it inactive while speech is
    // off.
    rate.enabledWhen = [&s] { return s.isTextToSpeechEnabled(); };
    rows << rate;

    // No labels are passed, so enumChoices supplies its own; rowsShowTheirControls checks the
    // three that result.
    rows << SettingRow::choice(general, "theme", "主题", stateSetting(s, "theme"), enumChoices<AppState::Theme>());
    // A binding built by hand: a reader, a writer, the object that signals and the signals that
    // announce a change. Without the signal the page would have no notice of a proxy change made
    // elsewhere.
    SettingBinding proxyOn{[&s] { return QVariant(s.networkProxy().isEnabled); },
                           [&s](const QVariant& v) {
                               // Only isEnabled is filled in, so the switch hands over no other
                               // proxy setting.
                               AppState::NetworkProxyChange change;
                               change.isEnabled = v.toBool();
                               s.updateNetworkProxy(change);
                           }, &s,
                           {QMetaMethod::fromSignal(&AppState::networkProxyChanged)}};
    rows << SettingRow::toggle(general, "proxyEnabled", "启用", proxyOn);
    return rows;
}

} // namespace

// Qt Test calls init before each test function and again before each data row, so no case sees the
// edits of an earlier one.
class TestSettingsPage : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Numbers the store files, so each init opens a new one in the shared temporary directory and
    // finds no values left by an earlier case.
    int m_count = 0;
    // The state uses the store and the page uses the state. Members are destroyed in reverse order
    // of declaration, so keep this order: page first, then state, then store.
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<SettingsPage> m_page;
    std::shared_ptr<ManualClock> m_clock;

    SettingsPage& page() { return *m_page; }
    // Returns null for an unknown id, and the tests dereference the result directly, so ask only
    // for tools that are set at that point. They look the tool up again after each edit instead of
    // keeping the pointer.
    const Tool* tool(const QString& id) const
    {
        for (const Tool& t : m_state->tools())
            if (t.id == id)
                return &t;
        return nullptr;
    }

private slots:
    void init()
    {
        // The old page and state go first. Assigning m_store destroys the previous store, which
        // the previous state was built on.
        m_page.reset();
        m_state.reset();
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("s%1.sqlite3").arg(++m_count)));
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
        m_clock = std::make_shared<ManualClock>();
        // The manual clock is in place before any edit, so settling happens only when a test calls
        // advance, without real waiting.
        m_state->savePolicy().setClock(m_clock);
        Tool content = builtInTool("web-content");
        // 8000 differs from the row's fallback of 5000, so a test can tell a kept value from a
        // missing one.
        content.maxContentLength = 8000;
        // These are the three ids the tool rows are bound to. The last two have no numbers of
        // their own and so show the fallbacks 1024 and 0.90.
        m_state->setTools({content, builtInTool("web-screenshot"), builtInTool("memory-update")});
        m_page = std::make_unique<SettingsPage>(*m_state, sampleRows(*m_state));
    }

    // What QML sees of a row.
    void rowsShowTheirControls()
    {
        QCOMPARE(page().sections(), (QStringList{"chat", "tools", "audio", "general"}));
        // Reads through a model index and a role, the way a view does, instead of through the
        // page's own value and text functions.
        auto role = [&](const QString& key, SettingsPage::Role r) { return page().index(page().rowOf(key)).data(r); };
        QCOMPARE(role("maxCallDepth", SettingsPage::ControlRole).toString(), "stepper");
        QCOMPARE(role("maxCallDepth", SettingsPage::MaximumRole).toDouble(), 100.0);
        QCOMPARE(role("maxCallDepth", SettingsPage::TextRole).toString(), "10");
        QCOMPARE(role("contentRenderMode", SettingsPage::ChoicesRole).toStringList(),
                 (QStringList{"Markdown 解析模式", "原文模式", "Debug 模式"}));
        QCOMPARE(role("contentRenderMode", SettingsPage::ChoiceIndexRole).toInt(), 0);
        QCOMPARE(role("theme", SettingsPage::ChoicesRole).toStringList(), (QStringList{"亮色", "暗色", "跟随系统"}));
        QCOMPARE(role("sessionTokenLimit", SettingsPage::TextRole).toString(), "1000000");
        QCOMPARE(role("sessionTokenLimit", SettingsPage::PlaceholderRole).toString(), "例如: 1000000");
        QCOMPARE(role("maxContentLength", SettingsPage::TextRole).toString(), "8000");
        QCOMPARE(role("screenshotWidth", SettingsPage::TextRole).toString(), "1024"); // the tool has none
        QCOMPARE(role("replaceSimilarity", SettingsPage::TextRole).toString(), "0.90");
        QCOMPARE(role("cnSpeechRate", SettingsPage::TextRole).toString(), "0.5");
        QCOMPARE(role("markdownForAgents", SettingsPage::ValueRole).toBool(), false);
        QCOMPARE(role("isTextToSpeechEnabled", SettingsPage::ControlRole).toString(), "toggle");
        // QML finds roles by name, so renaming one in the model would break the pages without a
        // compile error.
        QVERIFY(page().roleNames().values().contains("choiceIndex"));
    }

    // Fields typed into: what the field keeps and what is stored (the tool or setting
    // keeps its value when nothing is).
    void typedText_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QVariant>("stored");
        QTest::newRow("letters dropped") << "maxContentLength" << "12a3" << "123" << QVariant(qint64(123));
        QTest::newRow("upper bound") << "maxContentLength" << "100000" << "100000" << QVariant(qint64(100000));
        // A digits rule refuses a number outside its range instead of clamping it. The field keeps
        // 100001 while the tool keeps the 8000 from init.
        QTest::newRow("above range") << "maxContentLength" << "100001" << "100001" << QVariant(qint64(8000));
        QTest::newRow("zero") << "maxContentLength" << "0" << "0" << QVariant(qint64(8000));
        QTest::newRow("emptied") << "maxContentLength" << "" << "" << QVariant(qint64(8000));
        QTest::newRow("full-width digits kept, not read") << "maxContentLength" << "４２" << "４２"
                                                          << QVariant(qint64(8000));
        // The screenshot tool has no width, so the 1024 here is the reader's fallback and means
        // that nothing was written.
        QTest::newRow("width above range") << "screenshotWidth" << "4097" << "4097" << QVariant(qint64(1024));
        QTest::newRow("width") << "screenshotWidth" << "w1920px" << "1920" << QVariant(qint64(1920));
        // This row does clamp: -5 is a readable integer below the minimum 0, so 0 is stored while
        // the field still shows -5.
        QTest::newRow("negative limit") << "sessionTokenLimit" << "-5" << "-5" << QVariant(qint64(0));
        QTest::newRow("plus sign") << "sessionTokenLimit" << "+42" << "+42" << QVariant(qint64(42));
        QTest::newRow("group separator") << "sessionTokenLimit" << "1,000" << "1,000" << QVariant(qint64(1000000));
        QTest::newRow("exponent") << "sessionTokenLimit" << "1e6" << "1e6" << QVariant(qint64(1000000));
        QTest::newRow("leading space") << "sessionTokenLimit" << " 5" << " 5" << QVariant(qint64(1000000));
        // The number exceeds the signed 64-bit maximum of 9223372036854775807. It is refused, not
        // wrapped or cut to the limit.
        QTest::newRow("beyond 64 bits") << "sessionTokenLimit" << "99999999999999999999" << "99999999999999999999"
                                        << QVariant(qint64(1000000));
        QTest::newRow("domains as typed") << "searchExcludedHostnames" << " a.com\n\nb.org " << " a.com\n\nb.org "
                                          << QVariant(QString(" a.com\n\nb.org "));
    }
    void typedText()
    {
        QFETCH(QString, key);
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        QFETCH(QVariant, stored);
        // There is no commit here: the rules tested store, or refuse, as soon as the text is
        // edited.
        page().editText(key, typed);
        QCOMPARE(page().text(key), shown);
        QCOMPARE(page().value(key), stored);
    }

    // Typed key by key: each accepted number is stored, a refused one keeps the last.
    void keyByKey()
    {
        QString typed;
        QList<qint64> seen;
        for (const QChar c : QStringLiteral("4097")) {
            typed += c;
            page().editText("screenshotWidth", typed);
            // -1 would mark a width that was never stored, which no accepted input can produce.
            seen << tool("web-screenshot")->screenshotWidth.value_or(-1);
        }
        // 4, 40 and 409 lie within 1 to 4096 and are stored in turn. 4097 does not, so the last
        // entry repeats 409.
        QCOMPARE(seen, (QList<qint64>{4, 40, 409, 409}));
        // The page holds the typed text apart from the stored value, so the two may differ until
        // reload drops the text.
        QCOMPARE(page().text("screenshotWidth"), "4097");
        // Shown again: the field reads the stored value.
        page().reload();
        QCOMPARE(page().text("screenshotWidth"), "409");
    }

    // Numbers committed (Return or leaving the field) are pulled into range; the field then
    // shows what was stored. Steppers move within their own range.
    void committedNumbers_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<qint64>("stored");
        QTest::newRow("results 0") << "searchResultCount" << "0" << qint64(1);
        QTest::newRow("results 7") << "searchResultCount" << "7" << qint64(6);
        QTest::newRow("results -5") << "searchResultCount" << "-5" << qint64(1);
        // Text that is no number ends at 3, not at either end of the range 1 to 6.
        QTest::newRow("results not a number") << "searchResultCount" << "many" << qint64(3);
        QTest::newRow("retries 0") << "autoRetryCount" << "0" << qint64(1);
        QTest::newRow("retries 25") << "autoRetryCount" << "25" << qint64(10);
        QTest::newRow("depth -3") << "maxCallDepth" << "-3" << qint64(0);
        // The rule of this row has no upper bound, so the stepper's 100 does not limit typed
        // numbers.
        QTest::newRow("depth beyond the stepper") << "maxCallDepth" << "250" << qint64(250);
    }
    void committedNumbers()
    {
        QFETCH(QString, key);
        QFETCH(QString, typed);
        QFETCH(qint64, stored);
        // Starting values differ from row to row, so the value is read here instead of being
        // listed in the table.
        const QVariant before = page().value(key);
        page().editText(key, typed);
        QCOMPARE(page().text(key), typed);
        QCOMPARE(page().value(key), before); // nothing before the commit
        page().commitText(key);
        QCOMPARE(page().value(key).toLongLong(), stored);
        // The commit also replaces the typed text: after "0" for the retries the field reads "1".
        QCOMPARE(page().text(key), QString::number(stored));
    }

    void steppersAndSliders_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("moved");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("shown");
        QTest::newRow("depth above") << "maxCallDepth" << QVariant(250) << QVariant(qint64(100)) << "100";
        QTest::newRow("depth below") << "maxCallDepth" << QVariant(-1) << QVariant(qint64(0)) << "0";
        QTest::newRow("retries below") << "autoRetryCount" << QVariant(0) << QVariant(qint64(1)) << "1";
        // 0.93 is 8.6 steps of 0.05 above 0.5. That rounds to 9 steps, which gives 0.95.
        QTest::newRow("similarity onto a step") << "replaceSimilarity" << QVariant(0.93) << QVariant(0.95) << "0.95";
        QTest::newRow("similarity one step down") << "replaceSimilarity" << QVariant(0.85) << QVariant(0.85) << "0.85";
        QTest::newRow("similarity low end") << "replaceSimilarity" << QVariant(0.1) << QVariant(0.5) << "0.50";
        QTest::newRow("rate high end") << "cnSpeechRate" << QVariant(5.0) << QVariant(2.0) << "2.0";
    }
    void steppersAndSliders()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, moved);
        QFETCH(QVariant, stored);
        QFETCH(QString, shown);
        page().setValue(key, moved);
        // Stepping in binary fractions need not hit a decimal such as 0.95 exactly, so doubles get
        // a small tolerance. Whole numbers must match exactly.
        if (stored.typeId() == QMetaType::Double)
            QVERIFY2(qAbs(page().value(key).toDouble() - stored.toDouble()) < 1e-9, qPrintable(page().value(key).toString()));
        else
            QCOMPARE(page().value(key), stored);
        QCOMPARE(page().text(key), shown);
    }

    // Only the field named changes on a tool; an attribute switch writes "true" or "false".
    void toolRowsChangeOnlyTheirField()
    {
        page().setValue("markdownForAgents", true);
        // The whole map is compared, so a stray extra attribute would fail too.
        QCOMPARE(tool("web-content")->attrs, (QMap<QString, QString>{{"markdownForAgents", "true"}}));
        page().setValue("markdownForAgents", false);
        QCOMPARE(tool("web-content")->attrs, (QMap<QString, QString>{{"markdownForAgents", "false"}}));
        QCOMPARE(tool("web-content")->maxContentLength, qint64(8000));
        page().setValue("replaceSimilarity", 0.95);
        QCOMPARE(tool("memory-update")->replaceSimilarity, 0.95);
        QVERIFY(!tool("memory-update")->isDefaultEnabled);

        // The tool gone: the row shows nothing and writes nothing.
        m_state->setTools({});
        // With no tool to read, the value is an invalid QVariant, not the 0.9 fallback, which
        // applies only to a tool without a number.
        QVERIFY(!page().value("replaceSimilarity").isValid());
        // The write must be dropped quietly: it may neither crash nor bring the tool back.
        page().setValue("replaceSimilarity", 0.6);
        QVERIFY(m_state->tools().isEmpty());
    }

    void choices()
    {
        page().choose("contentRenderMode", 1);
        QCOMPARE(m_state->contentRenderMode(), ContentRenderMode::raw);
        QCOMPARE(page().index(page().rowOf("contentRenderMode")).data(SettingsPage::ChoiceIndexRole).toInt(), 1);
        // The valid options are 0 to 2. An index past the end is ignored, so the earlier choice
        // stands.
        page().choose("contentRenderMode", 3); // no such option
        QCOMPARE(m_state->contentRenderMode(), ContentRenderMode::raw);

        // Options that follow the models.
        const int arbiter = page().rowOf("customArbitrationModelId");
        QCOMPARE(page().index(arbiter).data(SettingsPage::ChoicesRole).toStringList(), QStringList{"请选择模型"});
        m_state->addModel("甲", "https://a.example/v1", AIModel::ModelType::openai, "m", "t", {"text"}, {"text"}, "",
                          true, false, std::nullopt, "", false);
        // The same row now lists the new model, because its options are worked out again when the
        // role is read.
        QCOMPARE(page().index(arbiter).data(SettingsPage::ChoicesRole).toStringList(),
                 (QStringList{"请选择模型", "甲"}));
        page().choose(arbiter, 1);
        // Option 1 is the first model, since the empty choice takes index 0. What is stored is the
        // model's id, not its position.
        QCOMPARE(m_state->customArbitrationModelId(), std::optional(m_state->models().first().id));
        QCOMPARE(page().index(arbiter).data(SettingsPage::ChoiceIndexRole).toInt(), 1);
        page().choose(arbiter, 0);
        QCOMPARE(m_state->customArbitrationModelId(), std::nullopt);
        QCOMPARE(page().index(arbiter).data(SettingsPage::ChoiceIndexRole).toInt(), 0);
    }

    // Rows shown or enabled by another setting follow it, and the page says so.
    void shownAndEnabledFollowTheirSetting()
    {
        // These indexes are kept across the edits below. That works because a hidden row stays in
        // the model and only its ShownRole changes; removing rows would shift or invalidate them.
        const QModelIndex retries = page().index(page().rowOf("autoRetryCount"));
        const QModelIndex rate = page().index(page().rowOf("cnSpeechRate"));
        QVERIFY(retries.data(SettingsPage::ShownRole).toBool());
        QVERIFY(rate.data(SettingsPage::ActiveRole).toBool());
        QSignalSpy changed(&page(), &QAbstractItemModel::dataChanged);
        page().setValue("autoRetryEnabled", false);
        QVERIFY(!changed.isEmpty());
        QVERIFY(!retries.data(SettingsPage::ShownRole).toBool());
        QCOMPARE(m_state->autoRetryCount(), qint64(1)); // hidden, kept
        // Emptied so that the next check counts only signals caused by the change that follows.
        changed.clear();
        // This bypasses the page, so the row can follow only through the state's own change
        // signal.
        m_state->setIsTextToSpeechEnabled(false); // changed elsewhere
        QVERIFY(!changed.isEmpty());
        QVERIFY(!rate.data(SettingsPage::ActiveRole).toBool());
    }

    // When each control's change reaches the store.
    void saveTiming_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("action"); // "value", "choose", "type", "commit"
        QTest::addColumn<QVariant>("input");
        // True means the save happens within the call itself; false means it waits until the
        // settle time has passed.
        QTest::addColumn<bool>("atOnce");
        QTest::newRow("switch") << "autoRetryEnabled" << "value" << QVariant(false) << true;
        QTest::newRow("tool switch") << "markdownForAgents" << "value" << QVariant(true) << true;
        QTest::newRow("proxy switch") << "proxyEnabled" << "value" << QVariant(true) << true;
        QTest::newRow("choice") << "groupChatReplyMode" << "choose" << QVariant(1) << true;
        QTest::newRow("saving choice") << "theme" << "choose" << QVariant(1) << true;
        QTest::newRow("slider of a saving setting") << "cnSpeechRate" << "value" << QVariant(1.0) << false;
        QTest::newRow("tool slider") << "replaceSimilarity" << "value" << QVariant(0.6) << false;
        QTest::newRow("stepper") << "maxCallDepth" << "value" << QVariant(20) << false;
        QTest::newRow("typed tool number") << "maxContentLength" << "type" << QVariant("1234") << false;
        // Typing alone stores nothing for this row, so the commit is what starts the wait.
        QTest::newRow("typed, committed") << "autoRetryCount" << "commit" << QVariant("4") << false;
    }
    void saveTiming()
    {
        QFETCH(QString, key);
        QFETCH(QString, action);
        QFETCH(QVariant, input);
        QFETCH(bool, atOnce);
        // Counts are compared with this starting point, so saves made during setup do not matter.
        const qint64 before = m_state->saveCount();
        if (action == "value") {
            page().setValue(key, input);
        } else if (action == "choose") {
            page().choose(key, input.toInt());
        } else {
            page().editText(key, input.toString());
            if (action == "commit")
                page().commitText(key);
        }
        QCOMPARE(m_state->saveCount(), before + (atOnce ? 1 : 0));
        // Stops one millisecond short of the settle time, where a waiting edit must still be
        // unsaved. The single millisecond after it reaches the limit exactly.
        m_clock->advance(SavePolicy::kSettleMs - 1);
        QCOMPARE(m_state->saveCount(), before + (atOnce ? 1 : 0));
        m_clock->advance(1);
        // Both kinds end at one save: a waiting edit has just been written, and one saved at once
        // must not be written again by the timer.
        QCOMPARE(m_state->saveCount(), before + 1);
        m_clock->advance(10000);
        QCOMPARE(m_state->saveCount(), before + 1);
    }

    // A slider dragged through every step and a number typed key by key: one save once they
    // settle, holding the last values; a run cut short by quitting is saved once at quit.
    void aRunOfEditsSavesOnce()
    {
        const qint64 before = m_state->saveCount();
        // Eleven positions take the similarity from 0.5 to 1.0 and the speech rate from 0.1 to
        // 1.1. The pauses of 40 ms, and of 120 ms between keys below, must stay shorter than the
        // settle time or the run would be saved in pieces.
        for (int i = 0; i <= 10; ++i) {
            page().setValue("replaceSimilarity", 0.5 + 0.05 * i);
            page().setValue("cnSpeechRate", 0.1 * (i + 1));
            m_clock->advance(40);
        }
        QString typed;
        for (const QChar c : QStringLiteral("2048")) {
            typed += c;
            // "2", "20", "204" and "2048" are all in range, so each is stored in the tool in turn
            // and the last must be the one saved.
            page().editText("maxContentLength", typed);
            m_clock->advance(120);
        }
        QCOMPARE(m_state->saveCount(), before);
        m_clock->advance(SavePolicy::kSettleMs);
        QCOMPARE(m_state->saveCount(), before + 1);
        // Read from the store, not the state, to show that the single save wrote the final slider
        // position.
        QCOMPARE(m_store->doubleValue("cnSpeechRate").value_or(0), 1.1);
        const auto tools = m_store->data("tools");
        // The tools are stored as JSON text, so this search relies on there being no space after
        // the colon.
        QVERIFY(tools && tools->contains("\"maxContentLength\":2048"));

        page().setValue("maxCallDepth", 33);
        m_clock->advance(100);
        // Only 100 ms have passed, so the edit is still waiting; flush writes it without the rest
        // of the delay.
        m_state->savePolicy().flush(); // quit
        QCOMPARE(m_state->saveCount(), before + 2);
        QCOMPARE(m_store->integer("maxCallDepth"), qint64(33));
        // Flushing must also end the wait, or the old timer would save a second time here.
        m_clock->advance(10000);
        QCOMPARE(m_state->saveCount(), before + 2);
    }

    // Screens leave saving to the page model and the state's operations.
    void viewsNeverSave()
    {
        // TEGU_SOURCE_DIR must be a string literal set by the build, as it is joined to the path
        // at compile time. The test therefore needs the source tree present when it runs.
        QDirIterator it(QStringLiteral(TEGU_SOURCE_DIR "/src/views"), {"*.cpp", "*.h", "*.qml"}, QDir::Files,
                        QDirIterator::Subdirectories);
        QStringList saving;
        int files = 0;
        while (it.hasNext()) {
            QFile f(it.next());
            QVERIFY(f.open(QIODevice::ReadOnly));
            ++files;
            // This is a plain text search, so the call written in a comment or a string counts as
            // well.
            if (f.readAll().contains("saveData("))
                saving << it.filePath();
        }
        // Guards against a wrong path: with no files found, the list of offenders would be empty
        // and the test would pass without checking anything.
        QVERIFY(files > 20);
        QVERIFY2(saving.isEmpty(), qPrintable(saving.join(", ")));
    }
};

// Supplies the program's entry point for this class. The moc include after it is needed because a
// Q_OBJECT class defined in a .cpp file has its generated code compiled in the same file.
TEGU_TEST_MAIN(TestSettingsPage)
#include "test_settings_page.moc"
