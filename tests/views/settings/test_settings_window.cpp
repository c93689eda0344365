#include "common/quick_items.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "platform/symbol_image_provider.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "views/settings/settings_view_model.h"

#include <QDir>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <memory>

using namespace tegu;

namespace {
// A window holding the settings tab, in the light or dark palette the main window gives.
QByteArray windowQml(bool dark)
{
    const QByteArray colors = dark ? R"(palette.window: "#1e1e1e"; palette.windowText: "#f0f0f0"; palette.text: "#f0f0f0";
        palette.base: "#2b2b2b"; palette.button: "#3a3a3a"; palette.buttonText: "#f0f0f0";
        palette.placeholderText: "#9a9a9a"; palette.highlight: "#0a84ff"; color: "#1e1e1e")"
                                   : R"(palette.window: "#ffffff"; palette.windowText: "#1d1d1f"; palette.text: "#1d1d1f";
        palette.base: "#f5f5f7"; palette.button: "#e8e8e8"; palette.buttonText: "#1d1d1f";
        palette.placeholderText: "#86868b"; palette.highlight: "#007aff"; color: "#ffffff")";
    return "import QtQuick\nimport QtQuick.Controls\nimport Tegu.Views.Settings\n"
           "ApplicationWindow { width: 1100; height: 760; visible: true; " + colors
           + "\n SettingsView { objectName: \"settings\"; anchors.fill: parent } }";
}
} // namespace

class TestSettingsWindow : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;

private slots:
    void initTestCase()
    {
        m_store = std::make_unique<UserDefaults>(m_dir.filePath("defaults.sqlite3"));
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
        m_state->addModel("GPT-4o", "https://api.example.com/v1/chat/completions", AIModel::ModelType::openai,
                          "gpt-4o", "sk-1", {"text", "image"}, {"text"}, "", true, false, 131072, "", true);
        m_state->addModel("DeepThink", "https://api.deep.example/v1/chat/completions", AIModel::ModelType::openai,
                          "deep-r1", "sk-2", {"text"}, {"text"}, "", false, true, std::nullopt, "", false);
        m_state->addModel("acp-agent", "http://127.0.0.1:1/", AIModel::ModelType::custom, "acp-1", "", {"text"},
                          {"text"}, "", true, false, std::nullopt, "", false);
        m_state->setEmbeddingModel("Small", "https://api.example.com/v1/embeddings", EmbeddingModel::ModelType::openai,
                                   "text-embedding-3-small", "sk-3");
        SettingsViewModel::setAppState(m_state.get());
    }

    void modelsPage_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void modelsPage()
    {
        QFETCH(bool, dark);
        QQmlApplicationEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine.addImageProvider(QStringLiteral("symbols"), new SymbolImageProvider);
        engine.loadData(windowQml(dark));
        QCOMPARE(engine.rootObjects().size(), 1);
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QQuickItem* root = window->contentItem();

        // Agent mirrors get no card; the default model has its badge and no star.
        int cards = 0;
        std::function<void(QQuickItem*)> count = [&](QQuickItem* item) {
            if (item->objectName() == "modelCard" && item->isVisible())
                ++cards;
            for (QQuickItem* child : item->childItems())
                count(child);
        };
        QVERIFY(test::waitUntil([&] { cards = 0; count(root); return cards == 2; }));
        QVERIFY(test::findItem(root, "embeddingModelCard"));
        QCOMPARE(test::findItem(root, "sectionTitle")->property("text").toString(), "通用模型设置");

        QDir().mkpath(TEGU_BINARY_DIR "/screenshots");
        const QImage shot = window->grabWindow();
        QVERIFY(shot.save(QStringLiteral(TEGU_BINARY_DIR "/screenshots/settings_models_%1.png").arg(dark ? "dark" : "light")));
        // The sidebar's fill follows the appearance.
        const QColor sidebar = shot.pixelColor(20, shot.height() - 20);
        QCOMPARE(sidebar.lightness() < 100, dark);

        // A sidebar row switches the page; sections without their page show the title alone.
        QQuickItem* about = test::findItem(root, "section_about");
        QVERIFY(about);
        QMetaObject::invokeMethod(about, "clicked");
        QCOMPARE(test::findItem(root, "sectionTitle")->property("text").toString(), "关于");
        QVERIFY(test::findItem(root, "emptySectionPage"));
        QVERIFY(!test::findItem(root, "modelsPage"));
    }
};

TEGU_TEST_GUI_MAIN(TestSettingsWindow)
#include "test_settings_window.moc"
