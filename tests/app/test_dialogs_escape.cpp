// The sheets of the application's own window and Escape: each closes as its 取消 closes it,
// also while one of its fields holds the keyboard, and nothing it held is stored. Opened
// again it shows what it shows after 取消, and Escape closes it again.
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/records.h"
#include "common/test_main.h"
#include "common/wait.h"

#include "app/content_view_model.h"
#include "app/tegu_app.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/save_policy.h"
#include "app/save_status.h"
#include "views/chat/chat_screen.h"
#include "views/chat/chat_toolbar.h"
#include "views/chat/session_sidebar.h"
#include "views/chat/suggestion_editor.h"

#include <QDir>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QtQml/qqmlextensionplugin.h>
#include <memory>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)

using namespace tegu;
using Tab = ContentViewModel::Tab;

namespace {

// Every stored value by key, as the store holds it.
QMap<QString, QByteArray> storedValues(const UserDefaults& store)
{
    QMap<QString, QByteArray> out;
    for (const QString& key : store.keys())
        if (const auto raw = store.rawValue(key))
            out.insert(key, QByteArray::number(int(raw->kind)) + ':' + raw->bytes);
    return out;
}

EmbeddingModel embeddingModel()
{
    EmbeddingModel model;
    model.id = QUuid::createUuid();
    model.name = QStringLiteral("emb");
    model.address = QStringLiteral("http://127.0.0.1:9/v1/embeddings");
    model.model = QStringLiteral("emb");
    return model;
}

} // namespace

class TestDialogsEscape : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<TeguApp> m_app;
    ChatSession m_session;

    QQuickWindow* window() const { return m_app->mainWindow(); }
    // A multi-line field, which Tab types into: Ctrl+Tab leaves it.
    static bool takesTab(QQuickItem* item) { return item && item->inherits("QQuickTextEdit"); }

    // The shown item of that name, once there is one; null when none comes.
    QQuickItem* shown(const QString& name) const
    {
        QQuickItem* found = nullptr;
        const bool ok = test::waitUntil([&] { return (found = test::findItem(window()->contentItem(), name)) && found->isVisible(); });
        return ok ? found : nullptr;
    }

    // The sheet of that name while it is open (its item is shown in the window's overlay);
    // null when it is not.
    QObject* openSheet(const QString& name) const
    {
        QQuickItem* item = test::openPopupItem(window(), name);
        return item ? item->parent() : nullptr;
    }

    // Opens the sheet with its button; whether it opened.
    bool open(const QString& opener, const QString& sheet) const
    {
        QQuickItem* button = shown(opener);
        return button && QMetaObject::invokeMethod(button, "clicked")
               && test::waitUntil([&] { return openSheet(sheet) != nullptr; });
    }
    // The open sheet's own item: its content with its header and footer.
    QQuickItem* content(const QString& sheet) const
    {
        QObject* open = openSheet(sheet);
        QQuickItem* inside = open ? open->property("contentItem").value<QQuickItem*>() : nullptr;
        return inside ? inside->parentItem() : nullptr;
    }
    // The text of the open sheet's field; none for a sheet without fields.
    QString fieldText(const QString& sheet, const QString& field) const
    {
        QQuickItem* input = field.isEmpty() ? nullptr : test::findItem(content(sheet), field);
        return input ? input->property("text").toString() : QString();
    }
    // Gives the field the keyboard and types a draft there; the field's text then.
    QString typeDraft(const QString& sheet, const QString& field) const
    {
        QQuickItem* input = field.isEmpty() ? nullptr : test::findItem(content(sheet), field);
        if (!input)
            return QString();
        input->forceActiveFocus();
        if (!input->hasActiveFocus())
            return QString();
        for (const char c : QByteArrayLiteral("draft"))
            QTest::keyClick(window(), c);
        return input->property("text").toString();
    }

    // The application started again on the chat, with the start's notice of a session set aside
    // shown over it as the window opens: its 知道了 once it has the keyboard; null when it does
    // not. The chat's input, emptied.
    QQuickItem* startWithNotice(ChatScreen*& screen, QQuickItem*& input)
    {
        m_app.reset();
        m_app = std::make_unique<TeguApp>(*m_state);
        m_app->setInstallLocation(InstallLocation{});
        m_app->saveStatus().noteSessionsSetAside({{QUuid::createUuid().toString(), QStringLiteral("读不了的会话")}}, false);
        if (!m_app->createWindow())
            return nullptr;
        m_app->show();
        if (!QTest::qWaitForWindowExposed(window()))
            return nullptr;
        window()->requestActivate();
        if (!QTest::qWaitForWindowActive(window()))
            return nullptr;
        QQuickItem* chat = shown(QStringLiteral("chatScreen"));
        screen = chat ? qobject_cast<ChatScreen*>(chat->property("screen").value<QObject*>()) : nullptr;
        input = shown(QStringLiteral("chatInput"));
        if (!screen || !input)
            return nullptr;
        screen->input()->setText(QString());
        const QString name = QStringLiteral("storeSetAsideDialog");
        if (!test::waitUntil([&] { return openSheet(name) != nullptr; }))
            return nullptr;
        QQuickItem* ok = test::findItem(test::openPopupItem(window(), name), QStringLiteral("storeSetAsideOk"));
        return ok && test::waitUntil([&] { return ok->hasActiveFocus(); }) ? ok : nullptr;
    }

    QMap<QString, QByteArray> settledStore() const
    {
        m_state->savePolicy().flush();
        return storedValues(*m_store);
    }

    // The tab and settings section of the current sheet row shown, with an embedding model where
    // the row asks for one.
    bool showRowsPage()
    {
        QFETCH(Tab, tab);
        QFETCH(QString, section);
        QFETCH(bool, embedding);
        m_state->setEmbeddingModel(embedding ? std::optional<EmbeddingModel>(embeddingModel()) : std::nullopt);
        m_app->contentViewModel().selectTab(int(tab));
        if (section.isEmpty())
            return true;
        QQuickItem* button = shown(QStringLiteral("section_") + section);
        return button && QMetaObject::invokeMethod(button, "clicked");
    }

    // The columns of a sheet row.
    static void addSheetColumns()
    {
        QTest::addColumn<Tab>("tab");
        QTest::addColumn<QString>("section"); // of the settings
        QTest::addColumn<QString>("opener");  // the button that opens the sheet
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<QString>("field"); // where the keyboard is; none for a sheet without fields
        // with an embedding model: the memory page shows its lists, and their sheets, only then
        QTest::addColumn<bool>("embedding");
    }
    // The columns, and the form sheets and the attachment dialog, which both tests open.
    static void addSheetRows()
    {
        addSheetColumns();
        QTest::newRow("ModelEditDialog") << Tab::Settings << "models" << "addCustomModelButton" << "modelEditDialog" << "nameField" << false;
        QTest::newRow("EmbeddingModelEditDialog") << Tab::Settings << "models" << "addEmbeddingModelButton"
                                                  << "embeddingModelEditDialog" << "embeddingNameField" << false;
        QTest::newRow("ConnectionAddDialog") << Tab::Settings << "connections" << "addConnectionButton"
                                             << "connectionAddDialog" << "connectionDomainField" << false;
        QTest::newRow("ACPEditDialog") << Tab::Settings << "acp" << "addACPButton" << "acpAddDialog" << "acpClientField" << false;
        QTest::newRow("ModelGatewayEditDialog") << Tab::Settings << "modelGateways" << "addGatewayButton"
                                                << "gatewayEditDialog" << "gatewayTitleField" << false;
        QTest::newRow("CustomTTSEditDialog") << Tab::Settings << "audio" << "addCustomTTSButton" << "customTTSEditDialog"
                                             << "customTTSNameField" << false;
        QTest::newRow("AddLibraryDialog") << Tab::Settings << "memory" << "addLibraryButton" << "addLibraryDialog"
                                          << "libraryNameField" << true;
        QTest::newRow("AddMemoryDialog") << Tab::Settings << "memory" << "addGlobalMemoryButton" << "addMemoryDialog"
                                         << "newMemoryEditorArea" << true;
        QTest::newRow("AttachmentDialog") << Tab::Chat << "" << "attachmentButton" << "attachmentDialog" << "" << false;
    }

private Q_SLOTS:
    void initTestCase()
    {
        tegu::test::failOnQtWarnings();
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("defaults.sqlite3")));
        m_state = std::make_unique<AppState>(*m_store);
        m_session = test::session(QStringLiteral("保留的会话"), {test::message(Message::MessageRole::user, QStringLiteral("你好"))});
        m_state->setChatSessions({m_session});
        m_state->setCurrentSessionId(m_session.id);
        m_app = std::make_unique<TeguApp>(*m_state);
        m_app->setInstallLocation(InstallLocation{});
        QVERIFY(m_app->createWindow());
        m_app->show();
        QVERIFY(QTest::qWaitForWindowExposed(window()));
        // Escape reaches a sheet only in the window that has the keyboard
        window()->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window()));
    }
    void cleanupTestCase() { m_app.reset(); }

    void escapeCancels_data()
    {
        addSheetRows();
        QTest::newRow("QuickPhraseDialog") << Tab::Settings << "chat" << "addQuickPhraseButton" << "quickPhraseDialog"
                                           << "quickPhraseTitleField" << false;
        QTest::newRow("delete-all confirmation") << Tab::Settings << "chat" << "deleteAllHistoryButton"
                                                 << "deleteHistoryConfirmation" << "" << false;
        QTest::newRow("clear image cache confirmation") << Tab::Settings << "general" << "cacheButton_清理图片缓存"
                                                        << "clearImageCacheAlert" << "" << false;
        QTest::newRow("clear statistics confirmation") << Tab::Settings << "general" << "cacheButton_清理统计信息"
                                                       << "clearStatsAlert" << "" << false;
    }
    void escapeCancels()
    {
        QFETCH(QString, opener);
        QFETCH(QString, sheet);
        QFETCH(QString, field);
        QVERIFY(showRowsPage());
        const auto closed = [&] { return test::waitUntil([&] { return openSheet(sheet) == nullptr; }); };

        // What 取消 leaves for the next opening: the draft, or the form as it starts.
        QVERIFY(open(opener, sheet));
        QString typed = typeDraft(sheet, field);
        QVERIFY(field.isEmpty() || typed.contains(QStringLiteral("draft")));
        QQuickItem* cancel = test::findShownText(content(sheet), QStringLiteral("取消"));
        while (cancel && !cancel->inherits("QQuickAbstractButton"))
            cancel = cancel->parentItem();
        QVERIFY(cancel && QMetaObject::invokeMethod(cancel, "clicked"));
        QVERIFY(closed());
        QVERIFY(open(opener, sheet));
        const QString afterCancel = fieldText(sheet, field);
        const bool cancelKeepsTheDraft = afterCancel == typed;

        // Escape, the keyboard in the field: closed, nothing stored, as after 取消
        typed = typeDraft(sheet, field);
        QVERIFY(field.isEmpty() || typed.contains(QStringLiteral("draft")));
        const QMap<QString, QByteArray> before = settledStore();
        const int sessions = m_state->chatSessionCount();
        QTest::keyClick(window(), Qt::Key_Escape);
        QVERIFY(closed());
        QTest::qWait(50);
        QCOMPARE(settledStore(), before);
        QCOMPARE(m_state->chatSessionCount(), sessions);
        QVERIFY(m_state->findSession(m_session.id));
        QCOMPARE(m_state->findSession(m_session.id)->messages.size(), 1);
        QVERIFY(open(opener, sheet));
        QCOMPARE(fieldText(sheet, field), cancelKeepsTheDraft ? typed : afterCancel);
        QTest::keyClick(window(), Qt::Key_Escape);
        QVERIFY(closed());
    }

    // Each sheet has the keyboard as it opens, before any click: a form's first field takes
    // what is typed at once, and Escape closes the sheet right away.
    void sheetsTakeTheKeyboardAsTheyOpen_data()
    {
        addSheetRows();
        QTest::newRow("添加 MCP 服务") << Tab::Settings << "mcp" << "addMCPServiceButton" << "mcpServiceDialog"
                                   << "mcpNameField" << false;
        QTest::newRow("MCP JSON 编辑器") << Tab::Settings << "mcp" << "mcpJsonButton" << "mcpJsonEditor" << "mcpJsonText"
                                     << false;
        QTest::newRow("添加智能体") << Tab::Settings << "agents" << "addAgentButton" << "agentEditSheet"
                               << "agentTitleField" << false;
        QTest::newRow("添加快捷短语") << Tab::Settings << "chat" << "addQuickPhraseButton" << "quickPhraseDialog"
                                << "quickPhraseTitleField" << false;
        QTest::newRow("AgentSelector") << Tab::Chat << "" << "agentButton" << "agentSelector" << "" << false;
        QTest::newRow("AddSearchEngine") << Tab::Settings << "tools" << "addSearchEngineButton" << "addSearchEngineSheet" << "engineNameField" << false;
        QTest::newRow("SearchEngineDetailSheet") << Tab::Settings << "tools" << "engineInfoButton_bing"
                                                 << "searchEngineDetailSheet" << "" << false;
        QTest::newRow("ModelSelector") << Tab::Settings << "models" << "pickModelButton" << "modelSelector"
                                       << "providerSearchInput" << false;
        QTest::newRow("添加 Skills 目录") << Tab::Settings << "skills" << "addSkillDirectoryButton"
                                      << "addSkillDirectorySheet" << "skillDirectoryPathField" << false;
        QTest::newRow("编辑消息") << Tab::Chat << "" << "editButton" << "editSheet" << "editor" << false;
        QTest::newRow("AuthProviderList") << Tab::Settings << "models" << "authProviderListButton" << "authProviderList"
                                          << "" << false;
        QTest::newRow("ToolDetailSheet") << Tab::Settings << "tools" << "toolDetailButton_web-screenshot" << "toolDetailSheet"
                                         << "" << false;
    }
    void sheetsTakeTheKeyboardAsTheyOpen()
    {
        QFETCH(QString, opener);
        QFETCH(QString, sheet);
        QFETCH(QString, field);
        QVERIFY(showRowsPage());
        QVERIFY(open(opener, sheet));
        if (!field.isEmpty()) {
            QQuickItem* input = test::findItem(content(sheet), field);
            QVERIFY(input);
            QVERIFY(test::waitUntil([&] { return input->hasActiveFocus(); }));
            const QString before = input->property("text").toString();
            for (const char c : QByteArrayLiteral("typed"))
                QTest::keyClick(window(), c);
            const QString after = input->property("text").toString();
            QVERIFY2(after.size() == before.size() + 5 && after.contains(QStringLiteral("typed")), qPrintable(after));
        }
        QTest::keyClick(window(), Qt::Key_Escape);
        QVERIFY(test::waitUntil([&] { return openSheet(sheet) == nullptr; }));
    }

    // 添加附件 → 拍照 (no camera here) → Escape goes back to the cards, a second Escape closes
    // the sheet; opened again, the sheet is drawn as it first was and one Escape closes it.
    void attachmentSheetAfterTheCamera()
    {
        // a model that reads images: the sheet offers the camera only then
        AIModel vision = test::model(QStringLiteral("vision"));
        vision.supports = {QStringLiteral("image")};
        m_state->setModels({vision});
        ChatSession session = m_session;
        session.selectedModelId = vision.id;
        m_state->setChatSessions({session});
        m_app->contentViewModel().selectTab(int(Tab::Chat));
        const QString name = QStringLiteral("attachmentDialog");
        const auto closed = [&] { return test::waitUntil([&] { return openSheet(name) == nullptr; }); };
        // the sheet's frame in the window, and where its 取消 stands in it
        const auto frame = [&] { return test::sceneRect(content(name)); };
        const auto cancelTop = [&] {
            QQuickItem* cancel = test::findItem(content(name), QStringLiteral("attachmentCancel"));
            return cancel ? test::sceneRect(cancel).top() - frame().top() : -1;
        };
        QVERIFY(open(QStringLiteral("attachmentButton"), name));
        QTest::qWait(100);
        const QRect first = frame();
        const int firstCancel = cancelTop();
        QVERIFY(firstCancel > first.height() / 2);

        QQuickItem* camera = shown(QStringLiteral("cameraCard"));
        QVERIFY(camera);
        QTest::mouseClick(window(), Qt::LeftButton, {}, test::sceneRect(camera).center());
        QVERIFY(shown(QStringLiteral("cameraPage")));
        QVERIFY(shown(QStringLiteral("cameraError")));
        QTest::keyClick(window(), Qt::Key_Escape);
        QVERIFY(shown(QStringLiteral("cardsPage")));
        QVERIFY(openSheet(name));
        QTest::keyClick(window(), Qt::Key_Escape);
        QVERIFY(closed());

        QVERIFY(open(QStringLiteral("attachmentButton"), name));
        QTest::qWait(100);
        QCOMPARE(frame(), first);
        QCOMPARE(cancelTop(), firstCancel);
        QTest::keyClick(window(), Qt::Key_Escape);
        QVERIFY(closed());
        m_state->setChatSessions({m_session});
        m_state->setModels({});
    }

    // The two alerts from the keyboard, as they open: Return takes the default (确定, drawn
    // highlighted), Escape cancels. The token limit's alert comes from a message sent with
    // Return in the chat's input; neither key reaches the input behind it or sends anything. The
    // week's statistics go only on Return.
    void alertsAnswerTheKeyboard_data()
    {
        QTest::addColumn<QString>("alert");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("confirms");
        QTest::newRow("Token上限已达到, Return") << "engineAlert" << int(Qt::Key_Return) << true;
        QTest::newRow("Token上限已达到, Enter") << "engineAlert" << int(Qt::Key_Enter) << true;
        QTest::newRow("Token上限已达到, Escape") << "engineAlert" << int(Qt::Key_Escape) << false;
        QTest::newRow("清除本周统计, Return") << "clearAlert" << int(Qt::Key_Return) << true;
        QTest::newRow("清除本周统计, Enter") << "clearAlert" << int(Qt::Key_Enter) << true;
        QTest::newRow("清除本周统计, Escape") << "clearAlert" << int(Qt::Key_Escape) << false;
    }
    void alertsAnswerTheKeyboard()
    {
        QFETCH(QString, alert);
        QFETCH(int, key);
        QFETCH(bool, confirms);
        const bool tokenLimit = alert == QLatin1String("engineAlert");
        const auto restore = qScopeGuard([this] {
            m_state->setSessionTokenLimit(1000000);
            m_state->setChatSessions({m_session});
            m_state->setModels({});
            m_state->setStatisticsRecords({});
        });
        StatisticsRecord record;
        record.id = QUuid::createUuid();
        record.timestamp = QDateTime::currentDateTimeUtc();
        record.type = StatisticsRecord::RecordType::chatCreated;
        m_state->setStatisticsRecords({record});

        if (tokenLimit) {
            // any text is past a limit of one token
            AIModel model = test::model(QStringLiteral("limited"));
            model.address = QStringLiteral("http://127.0.0.1:9/v1/chat/completions");
            m_state->setModels({model});
            ChatSession session = m_session;
            session.selectedModelId = model.id;
            m_state->setChatSessions({session});
            m_state->setSessionTokenLimit(1);
            m_app->contentViewModel().selectTab(int(Tab::Chat));
            QQuickItem* input = shown(QStringLiteral("chatInput"));
            QVERIFY(input);
            QTest::mouseClick(window(), Qt::LeftButton, {}, test::sceneRect(input).center());
            QVERIFY(test::waitUntil([&] { return window()->activeFocusItem() && input->isAncestorOf(window()->activeFocusItem()); }));
            // what an earlier row left in the input goes
            QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(window(), Qt::Key_Delete);
            for (const char c : QByteArrayLiteral("a message of some forty characters here"))
                QTest::keyClick(window(), c);
            QTest::keyClick(window(), Qt::Key_Return);
        } else {
            m_app->contentViewModel().selectTab(int(Tab::Statistics));
            QVERIFY(open(QStringLiteral("clearButton"), alert));
        }
        QVERIFY(test::waitUntil([&] { return openSheet(alert) != nullptr; }));
        QTest::qWait(50);

        QTest::keyClick(window(), Qt::Key(key));
        QVERIFY2(test::waitUntil([&] { return openSheet(alert) == nullptr; }), "the key left the alert up");
        QTest::qWait(50);
        QCOMPARE(m_state->findSession(m_session.id)->messages.size(), 1);
        QCOMPARE(m_state->statisticsRecords().size(), !tokenLimit && confirms ? 0 : 1);
        if (tokenLimit) {
            QVERIFY(m_app->contentViewModel().selectedTab() == int(Tab::Chat));
            QQuickItem* chat = shown(QStringLiteral("chatScreen"));
            auto* screen = chat ? qobject_cast<ChatScreen*>(chat->property("screen").value<QObject*>()) : nullptr;
            QVERIFY(screen);
            QVERIFY(!screen->alertVisible());
            // the keyboard is back in the input, which holds what was typed
            QQuickItem* input = shown(QStringLiteral("chatInput"));
            QVERIFY(input);
            QVERIFY(test::waitUntil([&] { return window()->activeFocusItem() && input->isAncestorOf(window()->activeFocusItem()); }));
            QCOMPARE(window()->activeFocusItem()->property("text").toString(),
                     QStringLiteral("a message of some forty characters here"));
        }
    }

    // Return in a sheet's field takes its default button, as a click on it would: what the sheet
    // adds is added and the sheet closes. 添加嵌入模型 and 添加新模型 from their key field, their
    // other fields filled. Return on a button reached by Tab presses that button.
    void returnTakesTheDefaultButton_data()
    {
        addSheetColumns(); // the field: typed into, then Return there
        QTest::addColumn<QString>("button"); // reached by Tab from the field before Return; none: Return in the field
        QTest::newRow("新建记忆库") << Tab::Settings << "memory" << "addLibraryButton" << "addLibraryDialog"
                                << "libraryNameField" << true << "";
        QTest::newRow("添加 Skills 目录") << Tab::Settings << "skills" << "addSkillDirectoryButton"
                                      << "addSkillDirectorySheet" << "skillDirectoryPathField" << false << "";
        QTest::newRow("添加网站连接") << Tab::Settings << "connections" << "addConnectionButton" << "connectionAddDialog"
                                << "connectionDomainField" << false << "";
        QTest::newRow("添加嵌入模型") << Tab::Settings << "models" << "addEmbeddingModelButton"
                                << "embeddingModelEditDialog" << "tokenField" << false << "";
        QTest::newRow("添加新模型") << Tab::Settings << "models" << "addCustomModelButton" << "modelEditDialog"
                               << "tokenField" << false << "";
        QTest::newRow("添加新模型, on 添加") << Tab::Settings << "models" << "addCustomModelButton" << "modelEditDialog"
                                     << "tokenField" << false << "saveModelButton";
        QTest::newRow("添加新模型, 额外请求参数") << Tab::Settings << "models" << "addCustomModelButton" << "modelEditDialog"
                                       << "modelExtraParamsField" << false << "";
        QTest::newRow("保存为动作") << Tab::Chat << "" << "#saveAsAction" << "saveAsActionDialog" << "actionNameField"
                               << false << "";
        QTest::newRow("保存为动作, on 保存") << Tab::Chat << "" << "#saveAsAction" << "saveAsActionDialog"
                                     << "actionNameField" << false << "actionSave";
    }
    void returnTakesTheDefaultButton()
    {
        QFETCH(QString, opener);
        QFETCH(QString, sheet);
        QFETCH(QString, field);
        QFETCH(QString, button);
        const QList<AIModel> models = m_state->models();
        const auto restore = qScopeGuard([this, models] {
            m_state->setMemoryLibraries({});
            m_state->setSkillDirectories({});
            m_state->setWebsiteConnections({});
            m_state->setEmbeddingModel(std::nullopt);
            m_state->setModels(models);
            m_state->setActions({});
        });
        QVERIFY(showRowsPage());
        // (the memory page adds libraries through the process's memory store, on its own state)
        const auto added = [&] {
            return AppState::shared().memoryLibraries().size() + m_state->skillDirectories().size()
                   + m_state->websiteConnections().size() + (m_state->embeddingModel() ? 1 : 0) + m_state->models().size()
                   + m_state->actions().size();
        };
        const qsizetype before = added();
        if (opener == QLatin1String("#saveAsAction")) {
            // from the session's menu in the sidebar
            QQuickItem* chat = shown(QStringLiteral("chatScreen"));
            auto* screen = chat ? qobject_cast<ChatScreen*>(chat->property("screen").value<QObject*>()) : nullptr;
            QVERIFY(screen);
            screen->sidebar()->trigger(QStringLiteral("saveAsAction"), m_session.id.toString());
            QVERIFY(test::waitUntil([&] { return openSheet(sheet) != nullptr; }));
        } else {
            QVERIFY(open(opener, sheet));
        }
        if (QObject* form = openSheet(sheet)->property("form").value<QObject*>()) {
            form->setProperty("name", QStringLiteral("emb"));
            form->setProperty("address", QStringLiteral("http://127.0.0.1:9/v1/embeddings"));
            form->setProperty("model", QStringLiteral("emb"));
        }
        QQuickItem* input = test::findItem(content(sheet), field);
        QVERIFY(input);
        input->forceActiveFocus();
        QVERIFY(input->hasActiveFocus());
        // (the JSON field takes what is valid)
        for (const char c : field == QLatin1String("modelExtraParamsField") ? QByteArrayLiteral("{}") : QByteArrayLiteral("keys"))
            QTest::keyClick(window(), c);
        if (!button.isEmpty()) {
            QQuickItem* target = test::findItem(content(sheet), button);
            QVERIFY(target && target->isEnabled());
            for (int i = 0; i < 30 && window()->activeFocusItem() != target; ++i)
                QTest::keyClick(window(), Qt::Key_Tab, takesTab(window()->activeFocusItem()) ? Qt::ControlModifier : Qt::NoModifier);
            QCOMPARE(window()->activeFocusItem(), target);
        }
        QTest::keyClick(window(), Qt::Key_Return);
        QVERIFY2(test::waitUntil([&] { return openSheet(sheet) == nullptr; }), "Return left the sheet open");
        QVERIFY2(test::waitUntil([&] { return added() == before + 1; }), qPrintable(QStringLiteral("%1 added to %2").arg(added() - before).arg(before)));
    }

    // The notices that have one answer take it from the keyboard as they show: the start's notice
    // of data set aside (知道了) and the ACP alert (确定, its one button) with Return, the ACP
    // alert with Escape too; neither key reaches the input behind them.
    void noticesAnswerTheKeyboard_data()
    {
        QTest::addColumn<QString>("notice");
        QTest::addColumn<int>("key");
        QTest::newRow("知道了, Return") << "storeSetAsideDialog" << int(Qt::Key_Return);
        QTest::newRow("ACP 模型尚未正式支持, Return") << "agentModelAlert" << int(Qt::Key_Return);
        QTest::newRow("ACP 模型尚未正式支持, Escape") << "agentModelAlert" << int(Qt::Key_Escape);
    }
    void noticesAnswerTheKeyboard()
    {
        QFETCH(QString, notice);
        QFETCH(int, key);
        const auto restore = qScopeGuard([this] {
            m_state->setChatSessions({m_session});
            m_state->setModels({});
        });
        m_app->contentViewModel().selectTab(int(Tab::Chat));
        QQuickItem* chat = shown(QStringLiteral("chatScreen"));
        auto* screen = chat ? qobject_cast<ChatScreen*>(chat->property("screen").value<QObject*>()) : nullptr;
        QVERIFY(screen);
        if (notice == QLatin1String("agentModelAlert")) {
            AIModel agent = test::model(QStringLiteral("acp-coder"));
            agent.address = QStringLiteral("coder");
            m_state->setModels({agent});
            screen->toolbar()->chooseModel(agent.id.toString());
        } else {
            m_app->saveStatus().noteSessionsSetAside({{QUuid::createUuid().toString(), QStringLiteral("读不了的会话")}}, false);
        }
        QVERIFY(test::waitUntil([&] { return openSheet(notice) != nullptr; }));
        QQuickItem* item = test::openPopupItem(window(), notice);
        QStringList buttons;
        for (QQuickItem* b : {test::findItem(item, QStringLiteral("agentModelAlertButton")),
                              test::findItem(item, QStringLiteral("storeSetAsideOk"))})
            if (b && b->isVisible())
                buttons << b->property("text").toString();
        QCOMPARE(buttons, QStringList{notice == QLatin1String("agentModelAlert") ? QStringLiteral("确定") : QStringLiteral("知道了")});
        QTest::qWait(50);
        const QString typed = screen->input()->text();
        QTest::keyClick(window(), Qt::Key(key));
        QVERIFY2(test::waitUntil([&] { return openSheet(notice) == nullptr; }), "the key left the notice up");
        QCOMPARE(screen->input()->text(), typed);
    }

    // 知道了 on the notice shown as the application starts, by Return or by a click, gives the
    // keyboard to the chat input, where what is typed next lands.
    void theNoticeGivesTheKeyboardBack_data()
    {
        QTest::addColumn<bool>("click");
        QTest::newRow("Return") << false;
        QTest::newRow("a click") << true;
    }
    void theNoticeGivesTheKeyboardBack()
    {
        QFETCH(bool, click);
        ChatScreen* screen = nullptr;
        QQuickItem* input = nullptr;
        QQuickItem* ok = startWithNotice(screen, input);
        QVERIFY(ok);
        if (click)
            QTest::mouseClick(window(), Qt::LeftButton, {}, test::sceneRect(ok).center());
        else
            QTest::keyClick(window(), Qt::Key_Return);
        QVERIFY2(test::waitUntil([&] { return openSheet(QStringLiteral("storeSetAsideDialog")) == nullptr; }), "the notice stays");
        QVERIFY2(test::waitUntil([&] { return window()->activeFocusItem() && input->isAncestorOf(window()->activeFocusItem()); }),
                 qPrintable(window()->activeFocusItem() ? window()->activeFocusItem()->objectName() : QStringLiteral("(none)")));
        for (const char c : QByteArrayLiteral("typed next"))
            QTest::keyClick(window(), c);
        QCOMPARE(screen->input()->text(), QStringLiteral("typed next"));
        QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(window(), Qt::Key_Delete);
    }

    // 知道了 has the keyboard as the notice shows, and shows it by its ring, drawn in the accent
    // colour around it, in light and in dark; Tab keeps it there.
    void theNoticesButtonShowsItsRing_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void theNoticesButtonShowsItsRing()
    {
        QFETCH(bool, dark);
        const auto restore = qScopeGuard([this] { m_state->setTheme(AppState::Theme::light); });
        m_state->setTheme(dark ? AppState::Theme::dark : AppState::Theme::light);
        ChatScreen* screen = nullptr;
        QQuickItem* input = nullptr;
        QQuickItem* ok = startWithNotice(screen, input);
        QVERIFY(ok);
        QTest::keyClick(window(), Qt::Key_Tab);
        QVERIFY(ok->hasActiveFocus());
        QQuickItem* ring = test::findItem(ok, QStringLiteral("focusRing"));
        QVERIFY2(ring, "the button has no ring");
        QVERIFY(test::waitUntil([&] { return ring->isVisible(); }));
        QTest::qWait(50);
        const QImage shot = window()->grabWindow();
        QDir().mkpath(TEGU_BINARY_DIR "/screenshots");
        QVERIFY(shot.save(QStringLiteral(TEGU_BINARY_DIR "/screenshots/notice_ring_%1.png").arg(dark ? "dark" : "light")));
        // the ring's top edge, between its rounded corners, in its colour, which stands out
        // from the notice's ground above it
        const QRect r = test::sceneRect(ring);
        const QColor colour = ring->property("border").value<QObject*>()->property("color").value<QColor>();
        int drawn = 0;
        int along = 0;
        for (int x = r.left() + 12; x <= r.right() - 12; ++x, ++along)
            drawn += test::colorDistance(shot.pixelColor(x, r.top() + 1), colour) < 60;
        QVERIFY2(along > 20 && drawn * 10 >= along * 8, qPrintable(QStringLiteral("%1 of %2 pixels of the ring drawn").arg(drawn).arg(along)));
        QVERIFY2(test::colorDistance(shot.pixelColor(r.center().x(), r.top() - 3), colour) > 150,
                 qPrintable(QStringLiteral("the ring %1 on %2").arg(colour.name(), shot.pixelColor(r.center().x(), r.top() - 3).name())));
        QTest::keyClick(window(), Qt::Key_Escape);
        QVERIFY(test::waitUntil([&] { return openSheet(QStringLiteral("storeSetAsideDialog")) == nullptr; }));
    }

    // The image preview window closes on Escape as soon as it shows.
    void imagePreviewClosesOnEscape()
    {
        QImage picture(320, 200, QImage::Format_RGB32);
        picture.fill(QColor(0x33, 0x99, 0xcc));
        const QString path = m_dir.filePath(QStringLiteral("preview.png"));
        QVERIFY(picture.save(path));
        m_app->contentViewModel().selectTab(int(Tab::Chat));
        QQuickItem* chat = shown(QStringLiteral("chatScreen"));
        QVERIFY(chat);
        auto* screen = qobject_cast<ChatScreen*>(chat->property("screen").value<QObject*>());
        QVERIFY(screen);
        const auto preview = [] {
            for (QWindow* w : QGuiApplication::topLevelWindows())
                if (w->isVisible() && w->title() == QStringLiteral("图片预览"))
                    return w;
            return static_cast<QWindow*>(nullptr);
        };
        screen->files()->openFile(path);
        QWindow* shownPreview = nullptr;
        QVERIFY(test::waitUntil([&] { return (shownPreview = preview()) != nullptr; }));
        QVERIFY(QTest::qWaitForWindowActive(shownPreview));
        QTest::keyClick(shownPreview, Qt::Key_Escape);
        QVERIFY(test::waitUntil([&] { return preview() == nullptr; }));
        // the sheets' tests after this one type into the main window
        window()->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window()));
    }
};

TEGU_TEST_GUI_MAIN(TestDialogsEscape)
#include "test_dialogs_escape.moc"
