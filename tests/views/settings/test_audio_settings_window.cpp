// The audio page and the custom speech service dialog in a settings window under xvfb, light
// and dark: reached from the sidebar, the dialog opened by "新增 TTS 服务", its body typed and
// saved, the new service picked as provider; the voice boxes with speech-dispatcher's voices
// or none, and the sliders, at the window's usual and smallest sizes. It leaves its
// screenshots in the build folder.

#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "listed_voices_engine.h"
#include "settings_window_support.h"
#include "speech/null_audio_sink.h"
#include "platform/symbol_image_provider.h"
#include "platform/user_defaults.h"
#include "speech/tts_service.h"
#include "state/app_state.h"
#include "views/settings/audio_settings_page.h"
#include "views/settings/settings_view_model.h"

#include <QDir>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTemporaryDir>

using namespace tegu;

using tegu::test::click;

class TestAudioSettingsWindow : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // flite is made only where a sound server offers an output.
    tegu::test::NullAudioSink m_sink;
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<TTSService> m_speech;

private slots:
    void initTestCase()
    {
        tegu::test::failOnQtWarnings();
        QVERIFY(m_sink.start());
        m_store = std::make_unique<UserDefaults>(m_dir.filePath("defaults.sqlite3"));
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
        // flite: English voices only, so the Chinese picker shows its empty state.
        m_speech = std::make_unique<TTSService>(*m_state, QStringLiteral("flite"));
        SettingsViewModel::setAppState(m_state.get());
        AudioSettingsPage::setSpeechService([this] { return m_speech.get(); });
    }
    void cleanupTestCase() { AudioSettingsPage::setSpeechService({}); }
    void cleanup() { AudioSettingsPage::setSpeechService([this] { return m_speech.get(); }); }

    void audioPageAndDialog_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void audioPageAndDialog()
    {
        QFETCH(bool, dark);
        const QString suffix = dark ? "dark" : "light";
        m_state->setCustomTTSSettings({});
        m_state->setTtsProvider(AppState::TTSProvider::apple);
        QQmlApplicationEngine engine;
        QQuickWindow* window = test::showSettings(engine, dark);
        QVERIFY(window);
        QQuickItem* root = window->contentItem();
        QDir().mkpath(TEGU_BINARY_DIR "/screenshots");

        QVERIFY(click(root, "section_audio"));
        QCOMPARE(test::findItem(root, "sectionTitle")->property("text").toString(), "音频设置");
        QVERIFY(test::waitUntil([&] { return test::findItem(root, "audioSettingsPage") != nullptr; }));
        QQuickItem* enPicker = test::findItem(root, "voicePicker_en-US");
        QVERIFY(enPicker && enPicker->isVisible());
        QCOMPARE(enPicker->property("count").toInt(), m_speech->availableEnglishVoices().size());
        QCOMPARE(test::findItem(root, "voicePicker_zh-CN")->property("count").toInt(), 0);
        QVERIFY(!test::findItem(root, "editCustomTTSButton")->isVisible());
        // the system voices read as such; the stored raw value stays as it was
        QTRY_COMPARE(test::drawnChoice(window, test::findItem(root, "ttsProviderPicker")), QStringLiteral("系统语音合成"));
        QCOMPARE(m_store->string(QStringLiteral("ttsProvider")), QStringLiteral("Apple 语音合成"));
        QTest::qWait(100);
        QVERIFY(window->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/screenshots/audio_page_%1.png").arg(suffix)));

        // "新增 TTS 服务": the dialog in add mode, saving disabled until an address is typed.
        QVERIFY(click(root, "addCustomTTSButton"));
        QQuickItem* save = nullptr;
        QVERIFY(test::waitUntil([&] { return (save = test::findItem(root, "saveCustomTTSButton")) && save->isVisible(); }));
        QCOMPARE(test::findItem(root, "customTTSDialogHeading")->property("text").toString(), "添加自定义 TTS 服务");
        QCOMPARE(save->property("text").toString(), "添加");
        QVERIFY(!save->property("enabled").toBool());
        QCOMPARE(test::findItem(root, "customTTSNameField")->property("text").toString(), "新TTS服务");
        QQuickItem* url = test::findItem(root, "customTTSApiUrlField");
        QTest::mouseClick(window, Qt::LeftButton, {}, test::sceneRect(url).center());
        QTRY_VERIFY(url->hasActiveFocus());
        for (const QChar c : QStringLiteral("https://tts.example.com/tts"))
            QTest::sendKeyEvent(QTest::Click, window, Qt::Key_unknown, QString(c), Qt::NoModifier);
        QTRY_VERIFY(save->property("enabled").toBool());

        // The body editor: Return alone changes nothing, Shift-Return breaks the line, and typing
        // reaches the form.
        auto* vm = qvariant_cast<SettingsViewModel*>(test::findItem(root, "settings")->property("viewModel"));
        CustomTTSForm* form = vm->audioPage()->form();
        QQuickItem* body = test::findItem(root, "customTTSRequestBodyField");
        QVERIFY(body);
        body->forceActiveFocus(); // below the fold of the dialog's scrolled fields
        QTRY_VERIFY(body->hasActiveFocus());
        body->setProperty("cursorPosition", body->property("length"));
        QTest::keyClick(window, Qt::Key_Return);
        QCOMPARE(form->requestBody, AudioSettingsPage::kBodyTemplate);
        QTest::keyClick(window, Qt::Key_Return, Qt::ShiftModifier);
        QTest::sendKeyEvent(QTest::Click, window, Qt::Key_unknown, QStringLiteral("x"), Qt::NoModifier);
        QTRY_COMPARE(form->requestBody, AudioSettingsPage::kBodyTemplate + QStringLiteral("\nx"));
        QTest::qWait(100);
        QVERIFY(window->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/screenshots/custom_tts_dialog_%1.png").arg(suffix)));
        QVERIFY(click(root, "saveCustomTTSButton"));
        QTRY_COMPARE(m_state->customTTSSettings().size(), 1);
        QCOMPARE(m_state->customTTSSettings().first().apiUrl, QStringLiteral("https://tts.example.com/tts"));
        QTRY_VERIFY(!save->isVisible());

        // The new service picked as provider: edit and delete appear; its voice rows say "未配置".
        vm->audioPage()->chooseProvider(1);
        QTRY_VERIFY(test::findItem(root, "editCustomTTSButton")->isVisible());
        QTRY_VERIFY(test::findItem(root, "voiceText_zh-CN")->isVisible());
        QCOMPARE(test::findItem(root, "voiceText_zh-CN")->property("text").toString(), "未配置");
        QTest::qWait(100);
        QVERIFY(window->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/screenshots/audio_page_custom_%1.png").arg(suffix)));
        QVERIFY(click(root, "deleteCustomTTSButton"));
        QTRY_VERIFY(m_state->customTTSSettings().isEmpty());
        QCOMPARE(m_state->ttsProvider(), AppState::TTSProvider::apple);
    }

    // The voice boxes show the voice that speaks, a stored one of another system included; the
    // two Mandarin voices stay told apart in the box and its list; with no voice the boxes say
    // so; the sliders' handles stand out from the page in either appearance.
    void voiceBoxesAndSliders_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("voices");
        for (const bool dark : {false, true})
            for (const QSize size : {QSize(1100, 720), QSize(900, 600)})
                for (const bool voices : {true, false})
                    QTest::addRow("%s %dx%d %s", dark ? "dark" : "light", size.width(), size.height(),
                                  voices ? "voices" : "no voice")
                        << dark << size << voices;
    }
    void voiceBoxesAndSliders()
    {
        QFETCH(bool, dark);
        QFETCH(QSize, size);
        QFETCH(bool, voices);
        const QString mandarin = QStringLiteral("Chinese (Mandarin, latin as English)");
        const QString pinyin = QStringLiteral("Chinese (Mandarin, latin as Pinyin)");
        m_state->setCustomTTSSettings({});
        m_state->setTtsProvider(AppState::TTSProvider::apple);
        m_state->setIsTextToSpeechEnabled(true);
        // The defaults carried over from another system name no voice here.
        m_state->setCnVoiceIdentifier(AppState::kDefaultCnVoice);
        m_state->setEnVoiceIdentifier(AppState::kDefaultEnVoice);
        TTSService speech(*m_state, test::listedVoices(voices ? test::dispatcherVoices() : QList<SpeechEngine::Voice>{}));
        AudioSettingsPage::setSpeechService([&] { return &speech; });
        QQmlApplicationEngine engine;
        QQuickWindow* window = test::showSettings(engine, dark, size);
        QVERIFY(window);
        QQuickItem* root = window->contentItem();
        QVERIFY(click(root, "section_audio"));
        QVERIFY(test::waitUntil([&] { return test::findItem(root, "audioSettingsPage") != nullptr; }));
        QQuickItem* zh = test::findItem(root, "voicePicker_zh-CN");
        QQuickItem* en = test::findItem(root, "voicePicker_en-US");
        QVERIFY(zh && zh->isVisible() && en && en->isVisible());
        QTRY_COMPARE(test::drawnChoice(window, zh), voices ? mandarin : QStringLiteral("没有可用的音色"));
        QTRY_COMPARE(test::drawnChoice(window, en),
                     voices ? QStringLiteral("English (America)") : QStringLiteral("没有可用的音色"));
        // Names too long for the box keep their ends, where they differ.
        QCOMPARE(zh->property("contentItem").value<QQuickItem*>()->property("elide").toInt(), int(Qt::ElideMiddle));

        // Each slider's handle is drawn light, as in the light appearance, so that it reads on
        // the dark page too.
        const QImage page = window->grabWindow();
        for (const char* key : {"slider_cnRate", "slider_cnVolume", "slider_enRate", "slider_enVolume"}) {
            QQuickItem* slider = test::findItem(root, QString::fromLatin1(key));
            QVERIFY(slider);
            const QColor middle = page.pixelColor(test::sceneRect(slider->property("handle").value<QQuickItem*>()).center());
            QVERIFY2(middle.lightnessF() > 0.85, qPrintable(QStringLiteral("%1: %2").arg(key, middle.name())));
        }
        const QString name = QStringLiteral(TEGU_BINARY_DIR "/screenshots/audio_voices_%1_%2x%3_%4.png")
                                 .arg(dark ? "dark" : "light").arg(size.width()).arg(size.height())
                                 .arg(voices ? "voices" : "none");
        QVERIFY(page.save(name));

        if (!voices)
            return;
        // The open list: both Mandarin voices, each drawn.
        QTest::mouseClick(window, Qt::LeftButton, {}, test::sceneRect(zh).center());
        QQuickItem* first = nullptr;
        QQuickItem* second = nullptr;
        QTRY_VERIFY((first = test::listedEntry(zh, mandarin)) && (second = test::listedEntry(zh, pinyin)));
        QVERIFY(test::sceneRect(first).top() != test::sceneRect(second).top());
        QTest::qWait(100);
        QVERIFY(window->grabWindow().save(QString(name).replace(QStringLiteral("_voices.png"), QStringLiteral("_list.png"))));
        QTest::keyClick(window, Qt::Key_Escape);
    }
};

TEGU_TEST_GUI_MAIN(TestAudioSettingsWindow)
#include "test_audio_settings_window.moc"
