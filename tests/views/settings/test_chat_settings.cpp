// The chat settings page without a window: what its fields and steppers store and when that
// reaches the store, which rows show in which mode, the deletion of the whole history, and the
// quick phrases with their dialog.

#include "common/test_main.h"
#include "platform/clock.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/cache_manager.h"
#include "state/json_codec.h"
#include "state/save_policy.h"
#include "views/settings/chat_settings_page.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <memory>

using namespace tegu;

// Drives a ChatSettingsPage by row key, as the view would, and reads each result from the running
// AppState, from the UserDefaults store beneath it, or from a second AppState loaded from that
// store as at the next launch. Settings take one of three paths: saved as soon as they change,
// saved once a settle period has passed, or held in memory only. All tests share the members that
// init() builds anew, above all the ManualClock, which moves only when a test advances it. A store
// check made without advancing it therefore shows an immediate save, or that none has come yet.
class TestChatSettings : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Raised before each use, so the first test opens s1.sqlite3 and none finds settings that an
    // earlier one stored.
    int m_count = 0;
    // Declared from the bottom layer up: the state is built on the store and the page on the
    // state. Members are destroyed in reverse order, so the page goes first and the store last.
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::shared_ptr<ManualClock> m_clock;
    std::unique_ptr<ChatSettingsPage> m_page;

    // The reference belongs to the current page and must not be kept past init(), which replaces
    // the page.
    SettingsPage& rows() { return *m_page->rows(); }
    QuickPhrasesEditor& phrases() { return *m_page->quickPhrases(); }
    // Reads the visibility role of the row's model entry, so a row's hiding is checked through its
    // model data without any QML loaded.
    bool shown(const QString& key) { return rows().index(rows().rowOf(key)).data(SettingsPage::ShownRole).toBool(); }
    // The state as the next launch reads it from the store.
    std::unique_ptr<AppState> reloaded() { return std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly); }

private slots:
    // Qt Test runs this before every test function, and for a data-driven one before every row, so
    // no row sees the edits of the row before it.
    void init()
    {
        // The page and then the state go before the store they rest on is replaced; assigning
        // m_store first would leave both alive over a destroyed store.
        m_page.reset();
        m_state.reset();
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("s%1.sqlite3").arg(++m_count)));
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
        m_clock = std::make_shared<ManualClock>();
        // Set before any test changes a setting, so that no delayed save depends on real time.
        m_state->savePolicy().setClock(m_clock);
        // The page gets the same clock as the save policy, so the times it stamps on quick phrases
        // can be compared exactly with m_clock->now().
        m_page = std::make_unique<ChatSettingsPage>(*m_state, m_clock);
    }

    void tokenLimit_data()
    {
        // Each row starts from a limit of 1000000 and types one text. A negative number is raised
        // to 0 and a leading plus is accepted; the rows ending at 1000000 leave the limit where it
        // started.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<qint64>("limit");
        QTest::newRow("negative") << "-5" << qint64(0);
        QTest::newRow("plus sign") << "+42" << qint64(42);
        QTest::newRow("group separator") << "1,000" << qint64(1000000);
        QTest::newRow("exponent") << "1e6" << qint64(1000000);
        QTest::newRow("leading space") << " 7" << qint64(1000000);
        // The number is beyond the qint64 maximum of 9223372036854775807. The limit is left alone,
        // neither wrapped round nor set to that maximum.
        QTest::newRow("twenty digits") << "12345678901234567890" << qint64(1000000);
        QTest::newRow("empty") << "" << qint64(1000000);
    }
    void tokenLimit()
    {
        QFETCH(QString, typed);
        QFETCH(qint64, limit);
        QCOMPARE(rows().text("sessionTokenLimit"), "1000000");
        rows().editText("sessionTokenLimit", typed);
        QCOMPARE(m_state->sessionTokenLimit(), limit);
        QCOMPARE(rows().text("sessionTokenLimit"), typed); // kept as typed
    }

    void tokenLimitKeyByKey()
    {
        // The limit follows every key press without a commit, so typing "2000" passes through 2,
        // 20, 200 and 2000.
        QList<qint64> seen;
        QString typed;
        for (const QChar c : QStringLiteral("2000")) {
            typed += c;
            rows().editText("sessionTokenLimit", typed);
            seen << m_state->sessionTokenLimit();
        }
        QCOMPARE(seen, (QList<qint64>{2, 20, 200, 2000}));
        // An emptied field is no number, so the last good limit, 2000, stays in force instead of
        // falling back to the default.
        rows().editText("sessionTokenLimit", "");
        QCOMPARE(m_state->sessionTokenLimit(), 2000);
        // Never kept between launches.
        m_state->savePolicy().flush();
        QCOMPARE(reloaded()->sessionTokenLimit(), 1000000);
    }

    // Committed numbers are pulled into range and reach the store once they settle, not before.
    void committedNumbers_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<qint64>("stored");
        // A typed depth has a lower bound of 0 but is not held to the stepper's maximum: 250 stays
        // 250 here, while setValue() stops at 100. Typed retries are held to 1 through 10 at both
        // ends.
        QTest::newRow("depth -3") << "maxCallDepth" << "-3" << qint64(0);
        QTest::newRow("depth 250") << "maxCallDepth" << "250" << qint64(250);
        QTest::newRow("retries 0") << "autoRetryCount" << "0" << qint64(1);
        QTest::newRow("retries 25") << "autoRetryCount" << "25" << qint64(10);
    }
    void committedNumbers()
    {
        QFETCH(QString, key);
        QFETCH(QString, typed);
        QFETCH(qint64, stored);
        rows().editText(key, typed);
        // Committing is what rewrites the field: after it, "25" in the retries field reads "10",
        // whereas the token limit's field keeps its typed text.
        rows().commitText(key);
        // One key serves as the row's key, the AppState property's name and the store's key, so
        // renaming one of them breaks this test.
        QCOMPARE(m_state->property(key.toLatin1()).toLongLong(), stored);
        QCOMPARE(rows().text(key), QString::number(stored));
        QVERIFY(m_state->savePolicy().hasPendingSave());
        // integer() returns an optional, and an empty one means the key has not been written at
        // all. The check must come before the clock is advanced.
        QVERIFY(!m_store->integer(key)); // not yet
        m_clock->advance(SavePolicy::kSettleMs);
        QCOMPARE(m_store->integer(key), stored);
    }

    void steppersStayInTheirRange()
    {
        // One past the maximum is pulled back to it: 101 becomes 100 here, and 11 retries become
        // 10 below.
        rows().setValue("maxCallDepth", 101);
        QCOMPARE(m_state->maxCallDepth(), 100);
        rows().setValue("autoRetryCount", 11);
        QCOMPARE(m_state->autoRetryCount(), 10);
        // A held stepper: one save for the run.
        const qint64 saves = m_state->saveCount();
        // The clock stands still during the loop, so all five steps fall within one settle period.
        // The count rises by one and the store holds the last value, 5.
        for (int v = 1; v <= 5; ++v)
            rows().setValue("autoRetryCount", v);
        m_clock->advance(SavePolicy::kSettleMs);
        QCOMPARE(m_state->saveCount(), saves + 1);
        QCOMPARE(m_store->integer("autoRetryCount"), 5);
    }

    // Switches save at once; turning retries off hides the count and keeps it.
    void switches()
    {
        rows().setValue("autoShowSessionFiles", true);
        // Read without advancing the clock, so a switch that waited for the settle period would
        // fail here.
        QCOMPARE(m_store->boolean("autoShowSessionFiles"), true);
        rows().setValue("parallelChatEnabled", true);
        QCOMPARE(m_store->boolean("parallelChatEnabled"), true);
        // Set to a known value first, so that the "4" read after switching retries off and on
        // again shows that hiding the row did not reset it.
        m_state->setAutoRetryCount(4);
        QVERIFY(shown("autoRetryCount"));
        rows().setValue("autoRetryEnabled", false);
        QCOMPARE(m_store->boolean("autoRetryEnabled"), false);
        QVERIFY(!shown("autoRetryCount"));
        rows().setValue("autoRetryEnabled", true);
        QVERIFY(shown("autoRetryCount"));
        QCOMPARE(rows().text("autoRetryCount"), "4");
    }

    // The group-chat choices: which rows show, and each choice stored when it is made.
    void groupChat()
    {
        QVERIFY(shown("groupChatReplyMode"));
        QVERIFY(!shown("arbitrationModelMode"));
        QVERIFY(!shown("customArbitrationModelId"));
        QVERIFY(!m_page->arbitrationShown());
        // Attached before the choice, so it counts only the change from hidden to shown; choosing
        // arbitration must announce that exactly once.
        QSignalSpy arbitration(m_page.get(), &ChatSettingsPage::arbitrationShownChanged);
        rows().choose("groupChatReplyMode", 1);
        QCOMPARE(m_store->string("groupChatReplyMode"), "arbitration");
        QVERIFY(m_page->arbitrationShown());
        QCOMPARE(arbitration.size(), 1);
        QVERIFY(shown("arbitrationModelMode"));
        QVERIFY(!shown("customArbitrationModelId"));
        rows().choose("arbitrationModelMode", 1);
        QCOMPARE(m_store->string("arbitrationModelMode"), "custom");
        QVERIFY(shown("customArbitrationModelId"));
        // The row number is taken once and used again after a model is added, which relies on the
        // row keeping its place.
        const int picker = rows().rowOf("customArbitrationModelId");
        // Entry 0 is the prompt to pick a model, so models start at index 1; choose(picker, 1)
        // below picks the first one, 甲.
        QCOMPARE(rows().index(picker).data(SettingsPage::ChoicesRole).toStringList(), QStringList{"请选择模型"});
        m_state->addModel("甲", "https://a.example/v1", AIModel::ModelType::openai, "m", "t", {"text"}, {"text"}, "",
                          true, false, std::nullopt, "", false);
        // The open page's choices follow the state: the new model is offered without rebuilding
        // the page.
        QCOMPARE(rows().index(picker).data(SettingsPage::ChoicesRole).toStringList(), (QStringList{"请选择模型", "甲"}));
        rows().choose(picker, 1);
        // Stored without any later save: the next launch has all three.
        const auto next = reloaded();
        QCOMPARE(next->groupChatReplyMode(), GroupChatReplyMode::arbitration);
        QCOMPARE(next->arbitrationModelMode(), ArbitrationModelMode::custom);
        QCOMPARE(next->customArbitrationModelId(), std::optional(m_state->models().first().id));
        // Back to self-judgement: the sub-section goes, the choices stay.
        rows().choose("groupChatReplyMode", 0);
        // Only visibility is undone. The stored mode stays custom, so returning to arbitration
        // finds the earlier choice.
        QVERIFY(!m_page->arbitrationShown());
        QVERIFY(!shown("arbitrationModelMode"));
        QVERIFY(!shown("customArbitrationModelId"));
        QCOMPARE(m_state->arbitrationModelMode(), ArbitrationModelMode::custom);
    }

    void renderModeHoldsUntilQuit()
    {
        // The choice changes the running state to debug, while a state loaded from the same store
        // still has markdown.
        rows().choose("contentRenderMode", 2);
        QCOMPARE(m_state->contentRenderMode(), ContentRenderMode::debug);
        QCOMPARE(reloaded()->contentRenderMode(), ContentRenderMode::markdown);
    }

    // Every session goes with its folder under the caches folder; a folder the user chose
    // stays, and so do quick phrases and statistics.
    void deleteAllHistory()
    {
        // Put in place before the deletion so that its survival can be checked afterwards.
        m_state->setQuickPhrases({QuickPhrase{QUuid::createUuid(), "问候", "你好", m_clock->now(), m_clock->now()}});
        for (int i = 0; i < 3; ++i)
            m_state->createNewSession();
        // A state opened with loadOnly on a new store has no sessions, so three creations give
        // exactly three.
        QCOMPARE(m_state->chatSessionCount(), 3);
        const qsizetype statistics = m_state->statisticsRecords().size();
        QVERIFY(statistics >= 3);

        // The cache manager is shared by the whole process and is not rebuilt by init(), unlike
        // the store and the state.
        const std::optional<QString> root = CacheManager::shared().cacheDirectory();
        QVERIFY(root);
        QStringList cacheFolders;
        for (qsizetype row = 0; row < 3; ++row) {
            // A session's folder is named by its id as text, so these paths must be collected
            // while the sessions still exist.
            const QString folder = *root + "/" + json::uuidText(m_state->chatSessionSummaryAt(row).id);
            // The file sits one level down, so each folder is not empty and must be removed with
            // its contents.
            QVERIFY(QDir().mkpath(folder + "/img"));
            QFile shot(folder + "/img/shot.png");
            QVERIFY(shot.open(QIODevice::WriteOnly));
            cacheFolders << folder;
        }
        // The temporary folder deletes itself when it goes out of scope, so the check that
        // notes.txt survived has to be made within this test.
        QTemporaryDir chosen;
        QFile kept(chosen.filePath("notes.txt"));
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.close();
        // The first session now has two folders, the one under the caches folder and the chosen
        // one. Deleting must remove the former and leave the latter.
        CacheManager::shared().setCustomSessionDirectory(m_state->chatSessionSummaryAt(0).id, chosen.path());
        // Kept to show that the one session left is a new one and not the first of the old three.
        const QUuid before = m_state->chatSessionSummaryAt(0).id;

        m_page->deleteAllHistory();
        QCOMPARE(m_state->chatSessionCount(), 1);
        const AppState::SessionSummary left = m_state->chatSessionSummaryAt(0);
        QCOMPARE(left.title, "新的聊天");
        QVERIFY(left.id != before);
        // The new session may become current only after the event loop has run, so this waits, for
        // up to five seconds.
        QTRY_COMPARE_WITH_TIMEOUT(m_state->currentSessionId(), std::optional(left.id), 5000);
        for (const QString& folder : cacheFolders)
            QVERIFY2(!QFileInfo::exists(folder), qPrintable(folder));
        QVERIFY(QFileInfo::exists(chosen.filePath("notes.txt")));
        QCOMPARE(m_state->quickPhrases().size(), 1);
        QCOMPARE(m_state->statisticsRecords().size(), statistics + 1); // the new session's creation
        // The clock has not moved, so the deletion reached the store without waiting for the
        // settle period.
        QCOMPARE(reloaded()->chatSessionCount(), 1);
    }

    // --- quick phrases ---------------------------------------------------------------------

    void saveNeedsBothTexts_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("canSave");
        QTest::newRow("both") << "问候" << "你好" << true;
        QTest::newRow("spaces only title") << "   " << "你好" << false;
        QTest::newRow("line breaks only value") << "问候" << "\n\n" << false;
        QTest::newRow("empty") << "" << "" << false;
        // U+3000 is the full-width space typed with Chinese input; a title made only of it counts
        // as blank, like one of plain spaces.
        QTest::newRow("ideographic space") << "\u3000" << "你好" << false;
    }
    void saveNeedsBothTexts()
    {
        QFETCH(QString, title);
        QFETCH(QString, value);
        QFETCH(bool, canSave);
        phrases().startAdding();
        phrases().setEditTitle(title);
        phrases().setEditValue(value);
        QCOMPARE(phrases().canSave(), canSave);
        // Called even when canSave() is false, to show that save() itself refuses a blank text and
        // does not rely on a disabled button.
        phrases().save();
        QCOMPARE(m_state->quickPhrases().size(), canSave ? 1 : 0);
    }

    void addEditDelete()
    {
        phrases().startAdding();
        QVERIFY(phrases().showingEditDialog());
        QCOMPARE(phrases().dialogTitle(), "新增快捷短语");
        phrases().setEditTitle("  问候 ");
        phrases().setEditValue("你好\n世界\n");
        phrases().save();
        QVERIFY(!phrases().showingEditDialog());
        QCOMPARE(m_state->quickPhrases().size(), 1);
        // A copy, so the original id and times remain for comparison after the edit below.
        const QuickPhrase first = m_state->quickPhrases().first();
        // Blank space counts only when deciding whether saving is allowed; the stored text is not
        // trimmed.
        QCOMPARE(first.title, "  问候 "); // as typed
        QCOMPARE(first.value, "你好\n世界\n");
        QCOMPARE(first.createdAt, m_clock->now());
        QCOMPARE(first.updatedAt, m_clock->now());
        QCOMPARE(reloaded()->quickPhrases().value(0).title, "  问候 "); // saved at once

        phrases().startAdding();
        QCOMPARE(phrases().editTitle(), ""); // opens empty
        // The same title as the first phrase, on purpose: titles may repeat, and phrases are told
        // apart by id.
        phrases().setEditTitle("  问候 ");
        phrases().setEditValue("第二条");
        phrases().save();
        QCOMPARE(m_state->quickPhrases().size(), 2);

        // Editing the first keeps its place, id and creation.
        m_clock->advance(60000);
        // The clock was moved on by a minute first; without that, the new updatedAt would equal
        // the old one and the later check would fail.
        phrases().startEditing(json::uuidText(first.id));
        QCOMPARE(phrases().dialogTitle(), "编辑快捷短语");
        QCOMPARE(phrases().editValue(), "你好\n世界\n");
        // Only the value is changed; the title loaded by startEditing() is saved back as it was.
        phrases().setEditValue("您好");
        phrases().save();
        const QuickPhrase edited = m_state->quickPhrases().first();
        QCOMPARE(edited.id, first.id);
        QCOMPARE(edited.createdAt, first.createdAt);
        QVERIFY(edited.updatedAt > first.updatedAt);
        QCOMPARE(edited.value, "您好");
        QCOMPARE(m_state->quickPhrases().at(1).value, "第二条");

        // Cancel changes nothing.
        phrases().startEditing(json::uuidText(first.id));
        phrases().setEditTitle("别的");
        phrases().cancel();
        QCOMPARE(m_state->quickPhrases().first().title, "  问候 ");

        // Deleting one of two with the same title leaves the other.
        const QUuid second = m_state->quickPhrases().at(1).id;
        phrases().deletePhrase(json::uuidText(first.id));
        QCOMPARE(m_state->quickPhrases().size(), 1);
        QCOMPARE(m_state->quickPhrases().first().id, second);
        QCOMPARE(reloaded()->quickPhrases().size(), 1);
        // The editor's own list model must follow the state, so after the deletion it also holds
        // one phrase.
        QCOMPARE(phrases().phrases()->count(), 1);
    }

    // An edited phrase deleted meanwhile is not brought back; the dialog still closes.
    void editOfDeletedPhrase()
    {
        const QuickPhrase p{QUuid::createUuid(), "甲", "乙", m_clock->now(), m_clock->now()};
        m_state->setQuickPhrases({p});
        phrases().startEditing(json::uuidText(p.id));
        // Takes the phrase away beneath the open dialog, so save() finds no record with the id
        // being edited.
        m_state->setQuickPhrases({});
        phrases().save();
        QVERIFY(m_state->quickPhrases().isEmpty());
        QVERIFY(!phrases().showingEditDialog());
    }
};

// The .moc include after this is needed because the Q_OBJECT class is defined in a source file,
// not in a header.
TEGU_TEST_MAIN(TestChatSettings)
#include "test_chat_settings.moc"
