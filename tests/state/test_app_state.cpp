// The state object itself: initial values, notification and save on assignment,
// the initialising guard, sessions changed in place, the computed properties and the
// settings enumerations.

#include "common/records.h"
#include "common/test_main.h"
#include "app_state_test_support.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/json_codec.h"

#include <QMetaProperty>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace tegu;
using namespace tegu::test;

namespace {

// Messages a millisecond apart, and no tool turns yet.
ChatSession sampleSession(const QString& title, int messageCount = 0)
{
    // Starts from the shared test session, then fixes the tool depth. Zero is a value in its own
    // right: savedSessionsFollowEveryChange sets the field to nothing for one session to cover the
    // other case.
    ChatSession s = test::session(title, messages(messageCount, 1));
    s.toolDepth = 0;
    return s;
}

// The order matters as much as the names. equalAssignmentNotifiesAndSaves collects the saving
// properties in the order the meta-object lists them and compares the two lists whole, so a saving
// property added in the middle of the declarations belongs at the same place here.
const QStringList kSavesOnSet = {
    QStringLiteral("theme"), QStringLiteral("language"), QStringLiteral("contentRenderMode"),
    QStringLiteral("uiMode"), QStringLiteral("anonymousAnalyticsEnabled"), QStringLiteral("isTextToSpeechEnabled"),
    QStringLiteral("ttsProvider"), QStringLiteral("selectedCustomTTSId"), QStringLiteral("cnVoiceIdentifier"),
    QStringLiteral("enVoiceIdentifier"), QStringLiteral("cnSpeechRate"), QStringLiteral("enSpeechRate"),
    QStringLiteral("cnSpeechVolume"), QStringLiteral("enSpeechVolume"),
};

} // namespace

// Qt Test runs the private slots as tests, feeding each one from the slot of the same name ending
// in _data where there is one. The harness holds the state and its store between calls, so the
// reference a test gets from fresh() must not be used after closeState().
class TestAppState : public QObject, protected AppStateHarness {
    Q_OBJECT


    // A new state object on a new, empty store.
    AppState& fresh() { return startState(); }

private Q_SLOTS:
    // Qt Test calls this after each test function and after each data row, also when the test
    // failed, so no row starts with the state or probe of the one before.
    void cleanup()
    {
        closeState();
        // The probe is static and outlives the state object. Without this reset, the answer set by
        // a row of cardBackgroundColorFollowsTheTheme would still be in force in later tests.
        AppState::setDarkAppearanceProbe({});
    }

    void initialValues_data()
    {
        QTest::addColumn<QString>("property");
        QTest::addColumn<QVariant>("expected");
        // The name serves both as the row's tag and as the property to read, so a failure names
        // the property directly.
        auto row = [](const char* name, QVariant v) { QTest::newRow(name) << QString::fromLatin1(name) << v; };
        row("isInitializing", false); // cleared once the initialiser is done
        row("theme", QVariant::fromValue(AppState::Theme::light));
        row("language", QVariant::fromValue(AppState::Language::chinese));
        row("contentRenderMode", QVariant::fromValue(AppState::ContentRenderMode::markdown));
        row("uiMode", QVariant::fromValue(AppState::UIMode::regular));
        // An empty optional is wrapped with its type. A plain QVariant() would be invalid and
        // could not tell an optional number from an optional text or id.
        row("requestedTabIndex", QVariant::fromValue(std::optional<qint64>()));
        row("requestedSettingsSection", QVariant::fromValue(std::optional<QString>()));
        row("currentSessionId", QVariant::fromValue(std::optional<QUuid>()));
        row("isSwitchingSession", false);
        row("selectedModelId", QVariant::fromValue(std::optional<QUuid>()));
        row("selectedMemoryLibraryId", QVariant::fromValue(std::optional<QUuid>()));
        // The cast is needed: a bare 1000000 would make a QVariant of int, and the type comparison
        // in initialValues would fail although the numbers agree.
        row("sessionTokenLimit", qint64(1000000));
        row("maxCallDepth", qint64(10));
        row("autoShowSessionFiles", false);
        row("parallelChatEnabled", false);
        row("autoRetryEnabled", true);
        row("autoRetryCount", qint64(1));
        row("groupChatReplyMode", QVariant::fromValue(AppState::GroupChatReplyMode::automatic));
        row("arbitrationModelMode", QVariant::fromValue(AppState::ArbitrationModelMode::session));
        row("customArbitrationModelId", QVariant::fromValue(std::optional<QUuid>()));
        row("embeddingModel", QVariant::fromValue(std::optional<EmbeddingModel>()));
        row("searchResultCount", qint64(3));
        row("searchExcludedHostnames", QString());
        row("networkProxy", QVariant::fromValue(NetworkProxy{}));
        row("fileOperationConfig",
            QVariant::fromValue(FileOperationConfig{{QStringLiteral("."), QStringLiteral("node_modules")}}));
        row("taskManagementEnabled", true);
        row("anonymousAnalyticsEnabled", true);
        row("checkForUpdatesEnabled", true);
        row("lastUpdateCheckDate", QVariant::fromValue(std::optional<QDateTime>()));
        row("isTextToSpeechEnabled", true);
        row("ttsProvider", QVariant::fromValue(AppState::TTSProvider::apple));
        row("selectedCustomTTSId", QVariant::fromValue(std::optional<QUuid>()));
        row("cnVoiceIdentifier", QStringLiteral("com.apple.voice.compact.zh-CN.TingTing"));
        row("enVoiceIdentifier", QStringLiteral("com.apple.voice.compact.en-US.Samantha"));
        row("cnSpeechRate", 0.5);
        row("enSpeechRate", 0.5);
        row("cnSpeechVolume", 1.0);
        row("enSpeechVolume", 1.0);
    }

    // On an empty store every property keeps the initial value of its declaration.
    void initialValues()
    {
        QFETCH(QString, property);
        QFETCH(QVariant, expected);
        AppState& s = fresh();
        // Reading goes by name through the property system. An unknown name gives an invalid
        // QVariant, which the next check reports before any value is compared.
        const QVariant actual = s.property(property.toLatin1().constData());
        QVERIFY2(actual.isValid(), "no such property");
        // The type is compared first because QVariant's equality converts between number types: an
        // int 10 equals a qint64 10, so a property whose type had changed would pass on the value
        // alone.
        QCOMPARE(actual.metaType(), expected.metaType());
        QVERIFY2(actual == expected, qPrintable(property));
    }

    void initialCollectionsAreEmpty()
    {
        AppState& s = fresh();
        QCOMPARE(s.chatSessionCount(), 0);
        QVERIFY(s.messages().isEmpty());
        QVERIFY(s.quickPhrases().isEmpty());
        QVERIFY(s.models().isEmpty());
        QVERIFY(s.searchEngines().isEmpty());
        QVERIFY(s.actions().isEmpty());
        QVERIFY(s.memories().isEmpty());
        QVERIFY(s.memoryLibraries().isEmpty());
        QVERIFY(s.statisticsRecords().isEmpty());
        QVERIFY(s.tools().isEmpty());
        QVERIFY(s.websiteConnections().isEmpty());
        QVERIFY(s.modelGateways().isEmpty());
        QVERIFY(s.fileDirectories().isEmpty());
        QVERIFY(s.mcpServices().isEmpty());
        QVERIFY(s.acpClients().isEmpty());
        // Loading lists the caches folder's skills folder on its own.
        QCOMPARE(s.skillDirectories().size(), 1);
        // The expected path is built from the environment, as an unset variable reads as an empty
        // text and would leave a path starting at the root. XDG_CACHE_HOME therefore has to be set
        // before this test runs.
        QCOMPARE(s.skillDirectories().first().path, qEnvironmentVariable("XDG_CACHE_HOME") + "/com.tegu/skills");
        QVERIFY(s.skillDirectories().first().skills.isEmpty());
        QVERIFY(s.customTTSSettings().isEmpty());
        QVERIFY(!s.currentSession());
        QVERIFY(!s.networkProxy().isEnabled);
        QCOMPARE(s.networkProxy().proxyType, NetworkProxy::ProxyType::http);
    }

    // Every writable property notifies once on an assignment of its own value; exactly
    // the settings that save on set run a save.
    void equalAssignmentNotifiesAndSaves()
    {
        // Works from the meta-object instead of a written list, so a property added to the state
        // is covered without touching this test. What it does need is an entry in kSavesOnSet if
        // its setter saves.
        AppState& s = fresh();
        const QMetaObject* mo = s.metaObject();
        QStringList saving;
        // Starting at the offset skips the properties inherited from QObject, such as objectName,
        // which are not settings.
        for (int i = mo->propertyOffset(); i < mo->propertyCount(); ++i) {
            const QMetaProperty p = mo->property(i);
            // Checked before the read-only ones are skipped, so a computed property also has to
            // have a notify signal.
            QVERIFY2(p.hasNotifySignal(), p.name());
            if (!p.isWritable())
                continue;
            // The current value is written back unchanged, which makes each assignment an equal
            // one and leaves the state as it was for the next property. This includes
            // isInitializing, which is written back as false and so does not turn saving off
            // halfway through the loop.
            const QVariant value = p.read(&s);
            QSignalSpy spy(&s, p.notifySignal());
            const qint64 before = s.saveCount();
            QVERIFY2(p.write(&s, value), p.name());
            QCOMPARE(spy.count(), 1);
            QVERIFY2(p.read(&s) == value, p.name());
            // The counter tells whether the setter ran a save. A setter that saves must do so
            // once: with 4 saves before, 5 is accepted and 6 fails.
            if (s.saveCount() != before) {
                QCOMPARE(s.saveCount(), before + 1);
                saving.append(QString::fromLatin1(p.name()));
            }
        }
        QCOMPARE(saving, kSavesOnSet);
    }

    void assignmentSavesOnlyWhereTheSettingSays()
    {
        AppState& s = fresh();
        UserDefaults& store = *m_store;

        s.setTheme(AppState::Theme::dark);
        // The store holds the enumeration's raw text, not its number or its name in the code.
        QCOMPARE(store.string(QStringLiteral("theme")), QStringLiteral("暗色"));

        // This setter changes the state alone. The store keeps 10 until some save runs, and since
        // a save covers all stored settings, the explicit one below brings in the 12.
        s.setMaxCallDepth(12);
        QCOMPARE(store.integer(QStringLiteral("maxCallDepth")), qint64(10)); // written by the theme's save
        s.saveData();
        QCOMPARE(store.integer(QStringLiteral("maxCallDepth")), qint64(12));

        // Removed behind the state's back: an equal assignment of a saving setting writes it again.
        store.remove(QStringLiteral("maxCallDepth"));
        // The theme is dark already, yet the save still runs and puts back a key that belongs to
        // another setting. A save that trusted its memory of what it last wrote would leave the
        // key missing.
        s.setTheme(AppState::Theme::dark);
        QCOMPARE(store.integer(QStringLiteral("maxCallDepth")), qint64(12));

        // Saves, but the value itself is never stored.
        const qint64 saves = s.saveCount();
        s.setContentRenderMode(AppState::ContentRenderMode::raw);
        QCOMPARE(s.saveCount(), saves + 1);
        QVERIFY(!store.contains(QStringLiteral("contentRenderMode")));

        // Collections: only the speech services save on set, and an in-place change saves once.
        const qint64 beforeModels = s.saveCount();
        AIModel model;
        model.id = QUuid::createUuid();
        model.name = QStringLiteral("m");
        // Assigning the models leaves the save counter alone; they reach the store with the next
        // save, whatever starts it.
        s.setModels({model});
        QCOMPARE(s.saveCount(), beforeModels);

        QSignalSpy ttsSpy(&s, &AppState::customTTSSettingsChanged);
        const qint64 beforeTTS = s.saveCount();
        // The function gets the list itself to change. However much it does inside, there is one
        // notification and one save after it returns, which is what the two counters below check.
        s.modifyCustomTTSSettings([](QList<CustomTTSSettings>& list) {
            CustomTTSSettings t;
            t.id = QUuid::createUuid();
            t.name = QStringLiteral("tts");
            list.append(t);
        });
        QCOMPARE(s.saveCount(), beforeTTS + 1);
        QCOMPARE(ttsSpy.count(), 1);
        // Reads the list back from the store's bytes, so the comparison covers encoding and
        // decoding and not just that something was written.
        const auto stored = json::decodeList<CustomTTSSettings>(store.data(QStringLiteral("customTTSSettings")).value());
        QVERIFY(stored.isOk());
        QCOMPARE(stored.value(), s.customTTSSettings());
    }

    void noSaveWhileInitialising()
    {
        AppState& s = fresh();
        UserDefaults& store = *m_store;
        // Taken after the start, so that whatever keys loading itself has written are not mistaken
        // for the work of a save.
        const QStringList keysBefore = store.keys();
        // Raises by hand the mark that holds during loading. The lines after it try each way to a
        // save: plain setters, a collection that saves on set, a session insert and the explicit
        // call.
        s.setIsInitializing(true);
        const qint64 saves = s.saveCount();
        s.setTheme(AppState::Theme::dark);
        s.setCnSpeechRate(0.9);
        s.setCustomTTSSettings({CustomTTSSettings{QUuid::createUuid(), {}, {}, {}, {}, {}, {}, {}}});
        s.insertChatSession(0, sampleSession(QStringLiteral("x")));
        s.saveData();
        // A refused save is not counted, so the counter stands still as well as the store.
        QCOMPARE(s.saveCount(), saves);
        QCOMPARE(store.keys(), keysBefore);

        // Dropped, not queued: clearing the mark writes nothing by itself.
        s.setIsInitializing(false);
        QCOMPARE(store.keys(), keysBefore);
        // The values assigned under the mark were kept in the state, so the first save after it
        // writes them all: the dark theme and the one inserted session.
        s.saveData();
        QCOMPARE(store.string(QStringLiteral("theme")), QStringLiteral("暗色"));
        QCOMPARE(storedSessions(store).size(), 1);
    }

    // The constructor loads with saves suppressed: a store with data gets nothing but the
    // missing "uiMode" written.
    void loadingWritesOnlyTheUIModeRepair()
    {
        const QString path = m_dir.filePath(QStringLiteral("loading.sqlite3"));
        {
            // The inner scope closes this store before the same file is opened again, so the state
            // loads from what reached the disk. uiMode is left out on purpose, as it is the one
            // key the load has to add.
            UserDefaults store(path);
            store.setString(QStringLiteral("theme"), QStringLiteral("暗色"));
            store.setDouble(QStringLiteral("cnSpeechRate"), 0.8);
            store.setData(QStringLiteral("customTTSSettings"), "[]");
        }
        UserDefaults store(path);
        // Pending writes are flushed before the counter is read, and again after the load. Writes
        // counted late would otherwise blur the difference of one row checked below.
        store.flush();
        const qint64 rowsBefore = store.stats().rowsWritten;
        // Built directly on this store instead of through the harness. It is declared after the
        // store and so is destroyed before it, while the store it refers to still exists.
        AppState s(store, AppState::Initialisation::loadOnly);
        store.flush();
        QCOMPARE(s.theme(), AppState::Theme::dark);
        QCOMPARE(s.cnSpeechRate(), 0.8);
        QCOMPARE(store.stats().rowsWritten, rowsBefore + 1);
        QCOMPARE(store.string(QStringLiteral("uiMode")), QStringLiteral("常规模式"));
        // The missing key went to the store without a save: one row was written, but the save
        // counter is still zero.
        QCOMPARE(s.saveCount(), 0);
    }

    // --- sessions ---------------------------------------------------------------------------

    void sessionChangedInPlaceSignalsOnlyThatRow()
    {
        AppState& s = fresh();
        s.setChatSessions({sampleSession(QStringLiteral("a"), 4), sampleSession(QStringLiteral("b"), 4),
                           sampleSession(QStringLiteral("c"), 4)});
        const QUuid idB = s.chatSessionAt(1).id;
        // Kept as an address to be compared later. It would change if the session were copied out,
        // edited and put back in a new place, which is costly for long histories.
        const ChatSession* addressBefore = &s.chatSessionAt(1);

        QSignalSpy changed(&s, &AppState::chatSessionChanged);
        QSignalSpy reset(&s, &AppState::chatSessionsReset);
        const ChatSession* seen = nullptr;
        QVERIFY(s.modifySession(idB, AppState::SessionChange::tail, [&](ChatSession& cs) {
            seen = &cs;
            cs.messages.last().content += QStringLiteral(" more");
        }));
        // The function works on the held session itself, not on a copy put back.
        QCOMPARE(seen, addressBefore);
        QCOMPARE(&s.chatSessionAt(1), addressBefore);
        QCOMPARE(changed.count(), 1);
        // The signal carries the row and the kind of change. Session b is at row 1, and the kind
        // is passed on as the caller gave it, so listeners can refresh just the end of that
        // session.
        QCOMPARE(changed.at(0).at(0).value<qsizetype>(), qsizetype(1));
        QCOMPARE(changed.at(0).at(1).value<AppState::SessionChange>(), AppState::SessionChange::tail);
        QCOMPARE(reset.count(), 0);
        // The four messages are numbered from zero, so the last one began as "m3".
        QCOMPARE(s.chatSessionAt(1).messages.last().content, QStringLiteral("m3 more"));

        // For an unknown id the function is not called, the result is false and no signal is sent,
        // so the count of changes stays at 1.
        QVERIFY(!s.modifySession(QUuid::createUuid(), AppState::SessionChange::whole,
                                 [](ChatSession&) { QFAIL("called for an unknown id"); }));
        QCOMPARE(changed.count(), 1);
    }

    void sessionInsertRemoveSignalRows()
    {
        AppState& s = fresh();
        QSignalSpy inserted(&s, &AppState::chatSessionInserted);
        QSignalSpy removed(&s, &AppState::chatSessionRemoved);
        s.insertChatSession(0, sampleSession(QStringLiteral("old")));
        s.insertChatSession(0, sampleSession(QStringLiteral("new")));
        // An index past the end is brought back to the end. With two sessions held, 99 becomes row
        // 2, and the signal has to report that 2, because a view would act on the row it is given.
        s.insertChatSession(99, sampleSession(QStringLiteral("last")));
        QCOMPARE(s.chatSessionAt(0).title, QStringLiteral("new"));
        QCOMPARE(s.chatSessionAt(2).title, QStringLiteral("last"));
        QCOMPARE(inserted.count(), 3);
        QCOMPARE(inserted.at(2).at(0).value<qsizetype>(), qsizetype(2));
        // The rows are new, old, last at this point. Taking out row 1 removes old and moves last
        // up to row 1.
        s.removeChatSessionAt(1);
        QCOMPARE(removed.count(), 1);
        QCOMPARE(s.chatSessionCount(), 2);
        QCOMPARE(s.chatSessionAt(1).title, QStringLiteral("last"));
        // There is no row 5, so nothing is removed and no signal is sent.
        s.removeChatSessionAt(5);
        QCOMPARE(removed.count(), 1);
    }

    // What a save writes equals the sessions held, after every kind of change, and only
    // the changed parts are encoded again.
    void savedSessionsFollowEveryChange()
    {
        AppState& s = fresh();
        UserDefaults& store = *m_store;
        // One session with its optional fields filled and one with hardly any, so that both
        // present and absent values go through the encoder and back.
        ChatSession rich = sampleSession(QStringLiteral("rich"), 3);
        rich.acpSessionId = QStringLiteral("acp-1");
        rich.selectedModelId = QUuid::createUuid();
        rich.selectedToolIds = {QStringLiteral("web-search"), QStringLiteral("skills")};
        rich.isGroupChat = true;
        rich.members = {ChatMember{QUuid::createUuid(), QStringLiteral("用户"), {}, 0.7, std::nullopt}};
        ChatSession bare = sampleSession(QStringLiteral("bare"));
        bare.toolDepth = std::nullopt;
        const ChatSession third = sampleSession(QStringLiteral("third"), 2);
        s.setChatSessions({rich, bare, third});
        s.saveData();
        QCOMPARE(storedSessions(store), s.chatSessions());
        // The first save has nothing to reuse: three sessions, and 3 + 0 + 2 messages.
        QCOMPARE(s.lastSaveStats().sessionsEncoded, 3);
        QCOMPARE(s.lastSaveStats().messagesEncoded, 5);

        // Streaming-like change: the last message and one appended.
        s.modifySession(third.id, AppState::SessionChange::tail, [](ChatSession& cs) {
            // The tail kind promises that no message before the last one was touched. The edited
            // message and the appended one are encoded, which makes 2; an edit further up under
            // this kind could be missing from the stored bytes.
            cs.messages.last().content += QStringLiteral("…");
            cs.messages.append(message(Message::MessageRole::user, QStringLiteral("next"), 1700000009000));
            cs.toolDepth = 4;
        });
        s.saveData();
        QCOMPARE(s.lastSaveStats().sessionsEncoded, 1);
        QCOMPARE(s.lastSaveStats().messagesEncoded, 2);
        QCOMPARE(storedSessions(store), s.chatSessions());

        // Fields only.
        s.modifySession(rich.id, AppState::SessionChange::fields, [](ChatSession& cs) {
            cs.title = QStringLiteral("renamed");
            cs.isPinned = true;
            // Clears a value that is already stored, to show that the old one does not linger in
            // the encoded session.
            cs.acpSessionId = std::nullopt;
        });
        s.saveData();
        QCOMPARE(s.lastSaveStats().sessionsEncoded, 1);
        // The session's own fields are encoded again around message bytes that are reused, hence
        // one session and no messages.
        QCOMPARE(s.lastSaveStats().messagesEncoded, 0);
        QCOMPARE(storedSessions(store), s.chatSessions());

        // Anything: messages replaced in the middle, then cleared.
        s.modifySession(rich.id, AppState::SessionChange::whole,
                        [](ChatSession& cs) { cs.messages[1].content = QStringLiteral("edited"); });
        s.saveData();
        // The whole kind says nothing about where the change was, so all three messages are
        // encoded although one was edited.
        QCOMPARE(s.lastSaveStats().messagesEncoded, 3);
        QCOMPARE(storedSessions(store), s.chatSessions());
        s.modifySession(rich.id, AppState::SessionChange::whole, [](ChatSession& cs) { cs.messages.clear(); });
        s.saveData();
        QCOMPARE(storedSessions(store), s.chatSessions());
        QVERIFY(storedSessions(store).first().messages.isEmpty());

        // A new session at the front and one removed: only the new one is encoded.
        s.insertChatSession(0, sampleSession(QStringLiteral("newest"), 1));
        // The rows are newest, rich, bare, third, so this removes bare. The kept sessions move to
        // other rows but their encoded bytes are still good; just the new one with its single
        // message is encoded.
        s.removeChatSessionAt(2);
        s.saveData();
        QCOMPARE(s.lastSaveStats().sessionsEncoded, 1);
        QCOMPARE(s.lastSaveStats().messagesEncoded, 1);
        QCOMPARE(storedSessions(store), s.chatSessions());
        QCOMPARE(storedSessions(store).size(), 3);

        // Nothing changed: the history is not handed to the store again.
        s.saveData();
        // With no change since the last save, the sessions are not even joined into one value,
        // which would cost time in proportion to the whole history.
        QVERIFY(!s.lastSaveStats().sessionsJoined);
        QCOMPARE(s.lastSaveStats().listsEncoded, 0);

        // An emptied list is written as an empty array.
        s.setChatSessions({});
        s.saveData();
        QCOMPARE(store.data(QStringLiteral("chatSessions")), QByteArray("[]"));
    }

    // A long session is kept encoded in runs of messages; after each kind of change its stored
    // bytes are exactly those of the same session encoded afresh, and only what changed was
    // encoded again.
    void longSessionSavedAsAFreshEncoding_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("encoded"); // messages encoded by the save after the change
        // The counts follow from the first stale message: editing message i of 60 makes 60 - i
        // stale, so 9 gives 51 and 29 gives 31. They must not depend on where a run of messages
        // begins or ends.
        QTest::newRow("last message edited") << QStringLiteral("edit last") << 1;
        // Three messages are appended, and the tail kind also counts the former last one as
        // changed: 3 + 1 = 4.
        QTest::newRow("messages appended") << QStringLiteral("append") << 4;
        QTest::newRow("first message edited") << QStringLiteral("edit 0") << 60;
        QTest::newRow("message 9 edited") << QStringLiteral("edit 9") << 51;
        QTest::newRow("message 10 edited") << QStringLiteral("edit 10") << 50;
        QTest::newRow("message 11 edited") << QStringLiteral("edit 11") << 49;
        QTest::newRow("a middle message edited") << QStringLiteral("edit 29") << 31;
        // The cut keeps messages 0 to 28. It is reported as a whole change, so all 29 are encoded
        // again.
        QTest::newRow("cut after a middle message") << QStringLiteral("cut") << 29;
        QTest::newRow("fields only") << QStringLiteral("rename") << 0;
        QTest::newRow("all messages removed") << QStringLiteral("clear") << 0;
    }
    void longSessionSavedAsAFreshEncoding()
    {
        QFETCH(QString, change);
        QFETCH(int, encoded);
        // 60 messages of about 3 KB: several runs of encoded messages.
        ChatSession long_ = sampleSession(QStringLiteral("long"), 60);
        // Neighbouring messages get different letters, so a run that was dropped, doubled or put
        // in the wrong place shows in the byte comparison.
        for (qsizetype i = 0; i < long_.messages.size(); ++i)
            long_.messages[i].content = QString(3000, QChar(u'a' + char16_t(i % 26)));
        AppState& s = fresh();
        // The short session comes first, so the long one sits at row 1. The comparison at the end
        // relies on that position.
        s.setChatSessions({sampleSession(QStringLiteral("other"), 2), long_});
        s.saveData();
        // Two saves, so that the runs are shared with the store when the change comes.
        s.modifySession(long_.id, AppState::SessionChange::tail,
                        [](ChatSession& cs) { cs.messages.last().content += QStringLiteral("!"); });
        s.saveData();

        if (change.startsWith(QLatin1String("edit ")) && change != QLatin1String("edit last")) {
            // Written into by id, as a reply is: only that message and those after it are stale.
            const qsizetype index = change.mid(5).toInt();
            // The text after "edit " is the index. The message is found by the id passed last, not
            // by being last in the session, and long_ can still supply that id because the held
            // session was copied from it.
            s.appendToLastMessage(long_.id, QStringLiteral("改"), long_.messages[index].id);
        } else if (change == QLatin1String("edit last")) {
            s.modifySession(long_.id, AppState::SessionChange::tail,
                            [](ChatSession& cs) { cs.messages.last().content = QStringLiteral("新的结尾"); });
        } else if (change == QLatin1String("append")) {
            s.modifySession(long_.id, AppState::SessionChange::tail, [](ChatSession& cs) {
                for (int i = 0; i < 3; ++i)
                    cs.messages.append(message(Message::MessageRole::user, QString(20000, QLatin1Char('z'))));
            });
        } else if (change == QLatin1String("cut")) {
            s.modifySession(long_.id, AppState::SessionChange::whole, [](ChatSession& cs) { cs.messages.resize(29); });
        } else if (change == QLatin1String("rename")) {
            s.modifySession(long_.id, AppState::SessionChange::fields,
                            [](ChatSession& cs) { cs.title = QStringLiteral("改名"); });
        } else {
            s.modifySession(long_.id, AppState::SessionChange::whole, [](ChatSession& cs) { cs.messages.clear(); });
        }
        s.saveData();
        // Checked here because the next save replaces these statistics with its own.
        QCOMPARE(s.lastSaveStats().messagesEncoded, qsizetype(encoded));
        // A second change on top of the first, where the runs were just cut.
        s.modifySession(long_.id, AppState::SessionChange::tail, [](ChatSession& cs) {
            // In the "clear" case this appends to an empty session, and in the "cut" case to one
            // whose later messages have just gone.
            cs.messages.append(message(Message::MessageRole::assistant, QStringLiteral("再一条")));
        });
        s.saveData();

        const ChatSession now = s.chatSessionAt(1);
        QTemporaryDir dir;
        UserDefaults reference(dir.filePath(QStringLiteral("reference.sqlite3")));
        {
            // A second state that has not seen these sessions before has no encoded runs to reuse,
            // so its bytes are a fresh encoding. The scope ends it before its store is read.
            AppState encoder(reference, AppState::Initialisation::loadOnly);
            encoder.setChatSessions({s.chatSessionAt(0), now});
            encoder.saveData();
        }
        QCOMPARE(m_store->data(QStringLiteral("chatSessions")), reference.data(QStringLiteral("chatSessions")));
        m_store->flush();
        // A second store opened on the same file after the flush reads what is on disk, where the
        // comparison above could be met from what the first store holds in memory.
        UserDefaults reopened(m_store->filePath());
        QCOMPARE(reopened.data(QStringLiteral("chatSessions")), reference.data(QStringLiteral("chatSessions")));
    }

    void currentSessionFollowsTheId()
    {
        AppState& s = fresh();
        ChatSession a = sampleSession(QStringLiteral("a"));
        ChatSession twin = sampleSession(QStringLiteral("twin"));
        // Two sessions share an id here, which makes the outcome of the lookup depend on the order
        // of the list.
        twin.id = a.id;
        s.setChatSessions({sampleSession(QStringLiteral("first")), a, twin});
        QVERIFY(!s.currentSession());
        s.setCurrentSessionId(a.id);
        QVERIFY(s.currentSession());
        QCOMPARE(s.currentSession()->title, QStringLiteral("a")); // the one nearer the front
        // An id that matches nothing gives no current session; there is no falling back to the
        // first one.
        s.setCurrentSessionId(QUuid::createUuid());
        QVERIFY(!s.currentSession());
    }

    void cardBackgroundColorFollowsTheTheme_data()
    {
        QTest::addColumn<AppState::Theme>("theme");
        QTest::addColumn<bool>("desktopDark");
        QTest::addColumn<bool>("darkLook");
        // The desktop is set to the opposite of the theme in the first two rows, so a fixed theme
        // that followed the desktop would fail.
        QTest::newRow("light") << AppState::Theme::light << true << false;
        QTest::newRow("dark") << AppState::Theme::dark << false << true;
        QTest::newRow("system, dark desktop") << AppState::Theme::system << true << true;
        QTest::newRow("system, light desktop") << AppState::Theme::system << false << false;
    }

    void cardBackgroundColorFollowsTheTheme()
    {
        QFETCH(AppState::Theme, theme);
        QFETCH(bool, desktopDark);
        QFETCH(bool, darkLook);
        // Installed before the state exists, so the answer is in place from its start. The flag is
        // captured by value because the probe stays installed after this function has returned.
        AppState::setDarkAppearanceProbe([desktopDark] { return desktopDark; });
        AppState& s = fresh();
        s.setTheme(theme);
        const QColor c = s.cardBackgroundColor();
        if (darkLook) {
            // rgb() reports an opaque colour whatever the alpha is, so the alpha needs a check of
            // its own.
            QCOMPARE(c.rgb(), QColor(Qt::white).rgb());
            // QColor keeps each channel as a 16-bit whole number, so 0.1 comes back as 6554 /
            // 65535, about 0.10001. An exact comparison would fail.
            QVERIFY(qAbs(c.alphaF() - 0.1f) < 0.001f);
        } else {
            QCOMPARE(c.red(), 128);
            QCOMPARE(c.green(), 128);
            QCOMPARE(c.blue(), 128);
            QVERIFY(qAbs(c.alphaF() - 0.05f) < 0.001f);
        }
    }

    // --- enumerations and the speech service record -------------------------------------------

    void rawValuesMatchExactly()
    {
        QCOMPARE(AppState::themeFromRaw(QStringLiteral("亮色")), AppState::Theme::light);
        QCOMPARE(AppState::themeFromRaw(QStringLiteral("跟随系统")), AppState::Theme::system);
        // Raw values are the stored texts. The name used in the code, a trailing space or another
        // letter case gives no value instead of a near match.
        QVERIFY(!AppState::themeFromRaw(QStringLiteral("light")));
        QVERIFY(!AppState::themeFromRaw(QStringLiteral("亮色 ")));
        QCOMPARE(AppState::languageFromRaw(QStringLiteral("English")), AppState::Language::english);
        QVERIFY(!AppState::languageFromRaw(QStringLiteral("english")));
        QCOMPARE(AppState::uiModeFromRaw(QStringLiteral("简洁模式")), AppState::UIMode::compact);
        QVERIFY(!AppState::uiModeFromRaw(QStringLiteral("compact")));
        QCOMPARE(AppState::groupChatReplyModeFromRaw(QStringLiteral("auto")),
                 AppState::GroupChatReplyMode::automatic);
        QVERIFY(!AppState::groupChatReplyModeFromRaw(QStringLiteral("Auto")));
        QCOMPARE(AppState::ttsProviderFromRaw(QStringLiteral("自定义 TTS 服务")), AppState::TTSProvider::custom);
        QCOMPARE(AppState::rawValue(AppState::TTSProvider::apple), QStringLiteral("Apple 语音合成"));
        QCOMPARE(AppState::rawValue(AppState::ArbitrationModelMode::custom), QStringLiteral("custom"));
        QCOMPARE(AppState::rawValue(AppState::ContentRenderMode::debug), QStringLiteral("debug"));
        // The extra parentheses keep the macro from taking the commas inside the braces as
        // separate arguments.
        QCOMPARE(AppState::allContentRenderModes(),
                 (QList<AppState::ContentRenderMode>{AppState::ContentRenderMode::markdown,
                                                     AppState::ContentRenderMode::raw,
                                                     AppState::ContentRenderMode::debug}));
        QCOMPARE(AppState::allTTSProviders().size(), 2);
        QCOMPARE(AppState::allUIModes().first(), AppState::UIMode::regular);
    }

    void customTTSSettingsJson_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("decodes");
        // Seven of the eight keys, without the outer braces. Each row adds its own form of
        // enVoices, so that key is the one thing that differs between them.
        const QByteArray base = R"("id":"0F4C2C55-0B5E-4C55-9E53-3C4A1D2B9A01","name":"n","apiUrl":"https://x","apiToken":"t",)"
                                R"("requestBody":"{}","responsePath":"a.b","cnVoices":"x,y")";
        QTest::newRow("complete") << QByteArray("{" + base + R"(,"enVoices":"e"})") << true;
        // Unknown keys are ignored when reading. The test body then checks that writing gives
        // eight keys, so the ninth is not carried along.
        QTest::newRow("extra key") << QByteArray("{" + base + R"(,"enVoices":"e","more":1})") << true;
        QTest::newRow("no enVoices") << QByteArray("{" + base + "}") << false;
        // Null is treated like a missing key, and a number is not turned into a text: both make
        // the whole record fail.
        QTest::newRow("enVoices null") << QByteArray("{" + base + R"(,"enVoices":null})") << false;
        QTest::newRow("enVoices number") << QByteArray("{" + base + R"(,"enVoices":3})") << false;
        QTest::newRow("lower-case id") << QByteArray(R"({"id":"0f4c2c55-0b5e-4c55-9e53-3c4a1d2b9a01","name":"n",)"
                                                     R"("apiUrl":"","apiToken":"","requestBody":"","responsePath":"",)"
                                                     R"("cnVoices":"","enVoices":""})")
                                       << true;
    }

    void customTTSSettingsJson()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, decodes);
        const auto r = CustomTTSSettings::fromJson(QJsonDocument::fromJson(json).object());
        QCOMPARE(r.isOk(), decodes);
        if (!decodes)
            return;
        const QJsonObject written = r.value().toJson();
        QCOMPARE(written.size(), 8);
        // Ids are written in capitals whatever they were read as. The lower-case row is the one
        // that exercises the change; for the others the text is already in that form.
        QCOMPARE(written.value(QStringLiteral("id")).toString(), written.value(QStringLiteral("id")).toString().toUpper());
        const auto again = CustomTTSSettings::fromJson(written);
        QVERIFY(again.isOk());
        // Reading the written form gives an equal record, so the change in the id's letter case
        // does not alter which record it is.
        QCOMPARE(again.value(), r.value());
    }
};

TEGU_TEST_MAIN(TestAppState)
#include "test_app_state.moc"
