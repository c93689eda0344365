// The audio page and the custom speech service dialog in a settings window under xvfb, light
// and dark: reached from the sidebar, the dialog opened by "新增 TTS 服务", its body typed and
// saved, the new service picked as provider; it leaves its screenshots in the build folder.

#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "settings_window_support.h"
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
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<TTSService> m_speech;

private slots:
    void initTestCase()
    {
        tegu::test::failOnQtWarnings();
        m_store = std::make_unique<UserDefaults>(m_dir.filePath("defaults.sqlite3"));
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
        // flite: English voices only, so the Chinese picker shows its empty state.
        m_speech = std::make_unique<TTSService>(*m_state, QStringLiteral("flite"));
        SettingsViewModel::setAppState(m_state.get());
        AudioSettingsPage::setSpeechService([this] { return m_speech.get(); });
    }
    void cleanupTestCase() { AudioSettingsPage::setSpeechService({}); }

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
};

TEGU_TEST_GUI_MAIN(TestAudioSettingsWindow)
#include "test_audio_settings_window.moc"
