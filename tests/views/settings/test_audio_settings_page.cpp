// The audio page's rules without a window: the provider selection and what it writes, the
// voice controls of each provider, the new/edit/delete of custom services with the dialog's
// save and cancel, and the voice test buttons' flags.

#include "common/test_main.h"
#include "listed_voices_engine.h"
#include "platform/clock.h"
#include "platform/user_defaults.h"
#include "speech/tts_service.h"
#include "state/app_state.h"
#include "state/save_policy.h"
#include "views/settings/audio_settings_page.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

using namespace tegu;

namespace {
CustomTTSSettings service(const QString& name, const QString& cnVoices = {})
{
    CustomTTSSettings s;
    s.id = QUuid::createUuid();
    s.name = name;
    s.apiUrl = QStringLiteral("https://tts.example.com/tts");
    s.cnVoices = cnVoices;
    return s;
}
} // namespace

class TestAudioSettingsPage : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    int m_stores = 0;
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<TTSService> m_speech;
    std::unique_ptr<AudioSettingsPage> m_page;

private slots:
    void init()
    {
        m_page.reset();
        m_speech.reset();
        m_state.reset();
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("s%1.sqlite3").arg(++m_stores)));
        m_state = std::make_unique<AppState>(*m_store);
        // No engine: the system voice lists are empty, as on a machine without one.
        m_speech = std::make_unique<TTSService>(*m_state, QStringLiteral("none"));
        m_page = std::make_unique<AudioSettingsPage>(*m_state, [this] { return m_speech.get(); });
    }

    void showingSyncsTheSelection()
    {
        const CustomTTSSettings a = service(QStringLiteral("A"));
        const CustomTTSSettings b = service(QStringLiteral("B"));
        m_state->setCustomTTSSettings({a, b});
        m_state->setTtsProvider(AppState::TTSProvider::custom);
        m_page->syncTTSSelection();
        // Custom with none chosen: the first service is chosen and stored.
        QCOMPARE(m_state->selectedCustomTTSId(), std::optional<QUuid>(a.id));
        QCOMPARE(m_page->providerIndex(), 1);
        // The system voices' option says what it is here; its stored raw value is kept.
        QCOMPARE(m_page->providerOptions(), (QStringList{QStringLiteral("系统语音合成"), "A", "B"}));
        m_page->chooseProvider(2);
        QCOMPARE(m_state->selectedCustomTTSId(), std::optional<QUuid>(b.id));
        QCOMPARE(m_state->ttsProvider(), AppState::TTSProvider::custom);
        m_page->chooseProvider(0);
        QCOMPARE(m_state->ttsProvider(), AppState::TTSProvider::apple);
        QCOMPARE(m_state->selectedCustomTTSId(), std::nullopt);
        QCOMPARE(m_store->string(QStringLiteral("ttsProvider")), QStringLiteral("Apple 语音合成"));
        // A selected id that no service has shows no chosen option.
        m_state->setTtsProvider(AppState::TTSProvider::custom);
        m_state->setSelectedCustomTTSId(QUuid::createUuid());
        m_page->syncTTSSelection();
        QCOMPARE(m_page->providerIndex(), -1);
        QVERIFY(m_page->customSelected());
    }

    void voiceControlsFollowTheProvider()
    {
        // System voices with no engine: an empty picker, not an error.
        QVERIFY(m_page->voiceIsPicker(TTSService::kChinese));
        QCOMPARE(m_page->voiceOptions(TTSService::kChinese), QStringList());
        QCOMPARE(m_page->voiceIndex(TTSService::kChinese), -1);

        m_state->setTtsProvider(AppState::TTSProvider::custom);
        QVERIFY(!m_page->voiceIsPicker(TTSService::kChinese));
        QCOMPARE(m_page->voiceText(TTSService::kChinese), QStringLiteral("未选择"));

        const CustomTTSSettings none = service(QStringLiteral("none"));
        const CustomTTSSettings some = service(QStringLiteral("some"), QStringLiteral("x, ,y"));
        m_state->setCustomTTSSettings({none, some});
        m_state->setSelectedCustomTTSId(none.id);
        QCOMPARE(m_page->voiceText(TTSService::kChinese), QStringLiteral("未配置"));
        m_state->setSelectedCustomTTSId(some.id);
        QVERIFY(m_page->voiceIsPicker(TTSService::kChinese));
        QCOMPARE(m_page->voiceOptions(TTSService::kChinese), (QStringList{"x", QStringLiteral("默认"), "y"}));
        QCOMPARE(m_page->voiceIndex(TTSService::kChinese), -1); // the page writes no voice by itself
        // ...and shows the first, which the service is sent.
        QCOMPARE(m_page->voiceShown(TTSService::kChinese), QStringLiteral("x"));
        m_page->chooseVoice(TTSService::kChinese, 2);
        QCOMPARE(m_state->cnVoiceIdentifier(), QStringLiteral("y"));
        QCOMPARE(m_page->voiceIndex(TTSService::kChinese), 2);
        QCOMPARE(m_page->voiceShown(TTSService::kChinese), QStringLiteral("y"));
    }

    // The system voices' box shows the voice that speaks: the stored one when listed, else the
    // one the engine takes instead (a stored identifier names a voice whatever its language).
    void systemVoiceBoxShowsTheVoiceThatSpeaks_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        const QString english = QStringLiteral("Chinese (Mandarin, latin as English)");
        const QString pinyin = QStringLiteral("Chinese (Mandarin, latin as Pinyin)");
        QTest::newRow("chinese, another system's default") << TTSService::kChinese << AppState::kDefaultCnVoice << english;
        QTest::newRow("chinese, no longer installed")
            << TTSService::kChinese << QStringLiteral("speechd/zh-CN/Chinese (Cantonese)") << english;
        QTest::newRow("chinese, listed") << TTSService::kChinese << (QStringLiteral("speechd/zh-CN/") + pinyin) << pinyin;
        QTest::newRow("chinese, an english voice")
            << TTSService::kChinese << QStringLiteral("speechd/en-US/English (America)") << QStringLiteral("English (America)");
        QTest::newRow("english, another system's default")
            << TTSService::kEnglish << AppState::kDefaultEnVoice << QStringLiteral("English (America)");
    }
    void systemVoiceBoxShowsTheVoiceThatSpeaks()
    {
        QFETCH(QString, language);
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        TTSService speech(*m_state, test::listedVoices(test::dispatcherVoices()));
        AudioSettingsPage page(*m_state, [&] { return &speech; });
        language == TTSService::kChinese ? m_state->setCnVoiceIdentifier(stored) : m_state->setEnVoiceIdentifier(stored);
        QCOMPARE(page.voiceShown(language), QStringLiteral("正在读取音色…"));
        QSignalSpy refreshed(&page, &AudioSettingsPage::refreshed);
        QVERIFY(refreshed.wait(5000));
        QCOMPARE(page.voiceShown(language), shown);
        QVERIFY(page.voiceIsPicker(language));
        // Nothing is written until the user picks.
        QCOMPARE(language == TTSService::kChinese ? m_state->cnVoiceIdentifier() : m_state->enVoiceIdentifier(), stored);
    }

    // While a fallback speaks for the engine that could not be made (flite for a daemon that
    // hung), the page lists the fallback's voices; opened again, it asks for the engine, and
    // lists the engine's voices once it can be made.
    void openingAgainListsTheEngineBackFromItsFallback()
    {
        int asked = 0;
        auto engine = [&asked](QObject* context, SpeechEngine::Ready done) {
            if (++asked == 1)
                QTimer::singleShot(0, context, [done] { done(nullptr, QStringLiteral("hung")); });
            else
                test::listedVoices(test::dispatcherVoices())(context, done);
        };
        const QList<SpeechEngine::Voice> flite{{QStringLiteral("slt"), TTSService::kEnglish, QStringLiteral("flite/en-US/slt")}};
        TTSService speech(*m_state, engine, test::listedVoices(flite));
        AudioSettingsPage page(*m_state, [&] { return &speech; });
        const QString pinyin = QStringLiteral("Chinese (Mandarin, latin as Pinyin)");
        m_state->setCnVoiceIdentifier(QStringLiteral("speechd/zh-CN/") + pinyin);

        // A look at the lists makes the engine, or its fallback.
        page.voiceShown(TTSService::kChinese);
        QTRY_VERIFY(!speech.loadingVoices());
        QCOMPARE(page.voiceOptions(TTSService::kEnglish), QStringList{QStringLiteral("slt")});
        QCOMPARE(page.voiceShown(TTSService::kChinese), QStringLiteral("没有可用的音色"));
        QCOMPARE(asked, 1);

        page.syncTTSSelection();
        QCOMPARE(asked, 2);
        QTRY_COMPARE(page.voiceShown(TTSService::kChinese), pinyin);
        QCOMPARE(page.voiceOptions(TTSService::kEnglish),
                 (QStringList{QStringLiteral("English (America)"), QStringLiteral("English (America, New York City)")}));
    }

    // With no voice for a language the box says so, rather than showing nothing.
    void systemVoiceBoxSaysWhenThereIsNoVoice_data()
    {
        QTest::addColumn<bool>("engine");
        QTest::newRow("an engine without chinese voices") << true;
        QTest::newRow("no engine at all") << false;
    }
    void systemVoiceBoxSaysWhenThereIsNoVoice()
    {
        QFETCH(bool, engine);
        QList<SpeechEngine::Voice> englishOnly = test::dispatcherVoices();
        englishOnly.removeIf([](const SpeechEngine::Voice& v) { return v.language == TTSService::kChinese; });
        TTSService listed(*m_state, test::listedVoices(englishOnly));
        TTSService* speech = engine ? &listed : m_speech.get();
        AudioSettingsPage page(*m_state, [&] { return speech; });
        page.voiceShown(TTSService::kChinese);
        QTRY_VERIFY(!speech->loadingVoices());
        QCOMPARE(page.voiceOptions(TTSService::kChinese), QStringList());
        QCOMPARE(page.voiceShown(TTSService::kChinese), QStringLiteral("没有可用的音色"));
        QCOMPARE(page.voiceShown(TTSService::kEnglish),
                 engine ? QStringLiteral("English (America)") : QStringLiteral("没有可用的音色"));
    }

    void newEditSaveAndCancel()
    {
        CustomTTSForm* form = m_page->form();
        m_page->makeNewCustomTTS();
        QVERIFY(form->showing());
        QCOMPARE(form->title(), QStringLiteral("添加自定义 TTS 服务"));
        QCOMPARE(form->saveLabel(), QStringLiteral("添加"));
        QCOMPARE(form->name, QStringLiteral("新TTS服务"));
        QCOMPARE(form->requestBody.size(), 46);
        QCOMPARE(form->requestBody, AudioSettingsPage::kBodyTemplate);
        QVERIFY(form->apiUrl.isEmpty());
        QVERIFY(!form->canSave());
        form->apiUrl = QStringLiteral(" ");
        QVERIFY(form->canSave());
        form->apiUrl = QStringLiteral("http://127.0.0.1:9/tts");
        form->cancel();
        QVERIFY(!form->showing());
        QVERIFY(m_state->customTTSSettings().isEmpty());
        QCOMPARE(form->apiUrl, QStringLiteral("http://127.0.0.1:9/tts")); // kept while the window lives

        m_page->makeNewCustomTTS();
        QVERIFY(form->apiUrl.isEmpty()); // earlier typing discarded
        form->apiUrl = QStringLiteral("http://127.0.0.1:9/tts");
        form->save();
        QCOMPARE(m_state->customTTSSettings().size(), 1);
        const CustomTTSSettings saved = m_state->customTTSSettings().first();
        QCOMPARE(saved.name, QStringLiteral("新TTS服务"));
        QCOMPARE(m_state->ttsProvider(), AppState::TTSProvider::apple); // a new record is not selected

        m_page->chooseProvider(1);
        m_page->editCustomTTS();
        QCOMPARE(form->title(), QStringLiteral("编辑自定义 TTS 服务"));
        QCOMPARE(form->saveLabel(), QStringLiteral("保存"));
        form->name = QStringLiteral("改名");
        form->save();
        QCOMPARE(m_state->customTTSSettings().first().name, QStringLiteral("改名"));
        QCOMPARE(m_state->customTTSSettings().first().id, saved.id);

        // Saving an edit of a record deleted meanwhile changes nothing and closes.
        m_page->editCustomTTS();
        m_state->setCustomTTSSettings({});
        form->save();
        QVERIFY(!form->showing());
        QVERIFY(m_state->customTTSSettings().isEmpty());
    }

    // Delete removes the record, returns to the system voices and clears the stored
    // service, whose key is then gone from the store.
    void deleteReturnsToSystemVoices()
    {
        const CustomTTSSettings a = service(QStringLiteral("A"));
        m_state->setCustomTTSSettings({a});
        m_page->chooseProvider(1);
        QCOMPARE(m_state->selectedCustomTTSId(), std::optional<QUuid>(a.id));
        m_page->deleteCustomTTS();
        QVERIFY(m_state->customTTSSettings().isEmpty());
        QCOMPARE(m_state->ttsProvider(), AppState::TTSProvider::apple);
        QCOMPARE(m_state->selectedCustomTTSId(), std::nullopt);
        QVERIFY(!m_page->customSelected());
        m_state->savePolicy().flush();
        m_store->flush();
        QVERIFY(!m_store->keys().contains(QStringLiteral("selectedCustomTTSId")));
    }

    // A test button starts its language's test and shows it running; pressing it again, or
    // the other language's button, stops it.
    void testButtonsFlags()
    {
        m_page->testVoiceButton(TTSService::kChinese);
        QVERIFY(m_page->isTestingCNVoice());
        m_page->testVoiceButton(TTSService::kEnglish);
        QVERIFY(!m_page->isTestingCNVoice());
        QVERIFY(m_page->isTestingENVoice());
        // Without an engine the test ends at once, and its end clears the flag.
        QTRY_VERIFY_WITH_TIMEOUT(!m_page->isTestingENVoice(), 10000);
        m_page->testVoiceButton(TTSService::kChinese);
        m_page->testVoiceButton(TTSService::kChinese);
        QVERIFY(!m_page->isTestingCNVoice());
    }

    // Sliders dragged through many steps: nothing is written while they move, and one save
    // holding the last values once they settle.
    void aSliderDragSavesOnceItSettles()
    {
        const auto clock = std::make_shared<ManualClock>();
        m_state->savePolicy().setClock(clock);
        const qint64 before = m_state->saveCount();
        for (int i = 1; i <= 20; ++i) {
            m_page->setRate(TTSService::kChinese, 0.05 * i);
            m_page->setVolume(TTSService::kEnglish, 1.0 - 0.02 * i);
            clock->advance(30);
        }
        QCOMPARE(m_page->cnSpeechRate(), 1.0);
        QCOMPARE(m_state->saveCount(), before);
        clock->advance(SavePolicy::kSettleMs);
        QCOMPARE(m_state->saveCount(), before + 1);
        QCOMPARE(m_store->doubleValue("cnSpeechRate").value_or(0), 1.0);
        QCOMPARE(m_store->doubleValue("enSpeechVolume").value_or(0), 0.6);
        clock->advance(10000);
        QCOMPARE(m_state->saveCount(), before + 1);
    }
};

TEGU_TEST_MAIN(TestAudioSettingsPage)
#include "test_audio_settings_page.moc"
