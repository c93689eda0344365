// The memory, website connections and ACP pages in a settings window under xvfb, light and
// dark: each reached from the sidebar, a memory added through its dialog against a loopback
// embedding endpoint, a library's default switch flipped, a connection added through the
// header button, an agent added through its sheet; a memory's unsaved edit kept while its row
// is scrolled away and made again. Screenshots go to the build folder.

#include "common/qt_warnings.h"
#include "common/loopback_server.h"
#include "common/quick_items.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "memory/memory_store.h"
#include "model_client/ai_service.h"
#include "platform/user_defaults.h"
#include "settings_window_support.h"
#include "state/app_state.h"
#include "views/settings/memory_settings_page.h"
#include "views/settings/settings_view_model.h"

#include <QDir>
#include <QJsonArray>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QPointer>
#include <QTemporaryDir>
#include <optional>

using namespace tegu;
using tegu::test::click;
using tegu::test::findItem;
using tegu::test::waitUntil;

class TestMemoryConnectionsACPWindow : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    AIService m_ai;
    std::unique_ptr<MemoryStore> m_memory;
    test::LoopbackServer m_server;

    // An embedding model on the test's server: the memory page shows its lists only with one.
    void setEmbeddingModel()
    {
        EmbeddingModel model;
        model.id = QUuid::createUuid();
        model.name = QStringLiteral("text-embedding-small");
        model.address = m_server.url(QStringLiteral("/v1/embeddings"));
        model.model = QStringLiteral("emb");
        m_state->setEmbeddingModel(model);
    }
    bool shoot(QQuickWindow* window, const QString& name)
    {
        QDir().mkpath(TEGU_BINARY_DIR "/screenshots");
        QTest::qWait(100); // let the last frame land before it is grabbed
        return window->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/screenshots/%1.png").arg(name));
    }
    static void type(QQuickWindow* window, const char* text)
    {
        for (const char* c = text; *c; ++c)
            QTest::keyClick(window, *c);
    }
    static bool setText(QQuickItem* root, const QString& name, const QString& text)
    {
        QQuickItem* field = nullptr;
        if (!waitUntil([&] { return (field = findItem(root, name)) && field->isVisible(); }, 5000))
            return false;
        field->forceActiveFocus();
        field->setProperty("text", text);
        return QMetaObject::invokeMethod(field, "textEdited");
    }

    // Stores count memories, global or all in one library.
    QList<Memory> storeMemories(int count, bool global)
    {
        return tegu::test::storeMemories(*m_state, count, global, [](Memory& m, int i) {
            m.content = QStringLiteral("memory %1").arg(i);
            m.createdAt = m.updatedAt = QDateTime(QDate(2026, 1, 2), QTime(3, 4)).addSecs(i);
        });
    }

private slots:
    void initTestCase()
    {
        tegu::test::failOnQtWarnings();
        QVERIFY(m_server.listen());
        m_store = std::make_unique<UserDefaults>(m_dir.filePath("defaults.sqlite3"));
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
        m_memory = std::make_unique<MemoryStore>(*m_state, m_ai);
        SettingsViewModel::setAppState(m_state.get());
        MemorySettingsPage::setMemoryStore([this] { return m_memory.get(); });
        m_server.answerWith([](const test::RecordedRequest&) {
            QList<double> v;
            for (int i = 0; i < 8; ++i)
                v.append(i / 8.0 - 0.3);
            return test::ScriptedReply::embedding(v);
        });
    }
    void cleanupTestCase() { MemorySettingsPage::setMemoryStore({}); }

    void pages_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void pages()
    {
        QFETCH(bool, dark);
        const QString suffix = dark ? "dark" : "light";
        m_state->setEmbeddingModel(std::nullopt);
        m_state->setMemories({});
        m_state->setMemoryLibraries({});
        m_state->setWebsiteConnections({});
        m_state->setAcpClients({});
        QQmlApplicationEngine engine;
        QQuickWindow* window = test::showSettings(engine, dark);
        QVERIFY(window);
        QQuickItem* root = window->contentItem();

        // Memory: the warning alone without an embedding model.
        QVERIFY(click(root, "section_memory"));
        QVERIFY(waitUntil([&] { return findItem(root, "memorySettingsPage") != nullptr; }));
        QVERIFY(findItem(root, "embeddingModelWarning")->isVisible());
        QVERIFY(!findItem(root, "memoryLists")->isVisible());
        QVERIFY(shoot(window, "memory_page_warning_" + suffix));

        setEmbeddingModel();
        QVERIFY(waitUntil([&] { return findItem(root, "memoryLists")->isVisible(); }));
        QVERIFY(findItem(root, "noGlobalMemories")->isVisible());
        m_memory->addMemoryLibrary(QStringLiteral("项目笔记"));

        // A global memory through the dialog.
        QVERIFY(click(root, "addGlobalMemoryButton"));
        QQuickItem* save = nullptr;
        QVERIFY(waitUntil([&] { return (save = findItem(root, "saveNewMemoryButton")) && save->isVisible(); }));
        QVERIFY(!save->isEnabled());
        QQuickItem* editor = findItem(root, "newMemoryEditorArea");
        QVERIFY(editor);
        editor->forceActiveFocus();
        type(window, "likes green tea");
        QVERIFY(waitUntil([&] { return save->isEnabled(); }));
        QVERIFY(shoot(window, "memory_add_dialog_" + suffix));
        QVERIFY(click(root, "saveNewMemoryButton"));
        QVERIFY(waitUntil([&] { return m_state->memories().size() == 1; }, 10000));
        QCOMPARE(m_state->memories().first().content, QStringLiteral("likes green tea"));

        // A library memory, and the library's default switch.
        QVERIFY(click(root, "addLibraryMemoryButton"));
        QVERIFY(waitUntil([&] { return findItem(root, "libraryPicker") && findItem(root, "libraryPicker")->isVisible(); }));
        QTRY_COMPARE(test::drawnChoice(window, findItem(root, "libraryPicker")), QStringLiteral("选择记忆库"));
        QQuickItem* picker = findItem(root, "libraryPicker");
        QTest::mouseClick(window, Qt::LeftButton, {}, test::sceneRect(picker).center());
        QQuickItem* entry = nullptr;
        QVERIFY(waitUntil([&] { return (entry = test::listedEntry(picker, QStringLiteral("项目笔记"))) != nullptr; }));
        QTest::mouseClick(window, Qt::LeftButton, {}, test::sceneRect(entry).center());
        QTRY_COMPARE(test::drawnChoice(window, picker), QStringLiteral("项目笔记"));
        findItem(root, "newMemoryEditorArea")->forceActiveFocus();
        type(window, "deadline is friday");
        QVERIFY(click(root, "saveNewMemoryButton"));
        QVERIFY(waitUntil([&] { return m_state->memories().size() == 2; }, 10000));
        QCOMPARE(m_state->memoryLibraries().first().memoryIds.size(), 1);
        QQuickItem* toggle = nullptr;
        QVERIFY(waitUntil([&] { return (toggle = findItem(root, "libraryDefaultSwitch")) && toggle->isVisible(); }));
        QVERIFY(QMetaObject::invokeMethod(toggle, "toggle"));
        QVERIFY(QMetaObject::invokeMethod(toggle, "toggled"));
        QVERIFY(waitUntil([&] { return m_state->memoryLibraries().first().isDefaultEnabled; }));
        // The cards are drawn again from the stored list: the new switch shows the stored flag.
        QVERIFY(waitUntil([&] { return (toggle = findItem(root, "libraryDefaultSwitch")) && toggle->property("checked").toBool(); }));
        QVERIFY(findItem(root, "memoryPreview")->property("text").toString().startsWith("[-0.3000"));
        QVERIFY(shoot(window, "memory_page_" + suffix));
        // the creation line's label, date and time stand on one baseline
        QQuickItem* created = test::findShownText(root, QStringLiteral("创建:"));
        QVERIFY(created);
        const auto baseline = [](QQuickItem* text) { return text->mapToScene(QPointF(0, text->baselineOffset())).y(); };
        for (QQuickItem* part : created->parentItem()->childItems())
            if (part->inherits("QQuickText"))
                QCOMPARE(qRound(baseline(part)), qRound(baseline(created)));

        // Edit mode of the global memory.
        QVERIFY(click(root, "editMemoryButton"));
        QVERIFY(waitUntil([&] { return findItem(root, "memoryEditor") != nullptr; }));
        QVERIFY(shoot(window, "memory_edit_" + suffix));
        QVERIFY(click(root, "cancelMemoryEditButton"));

        // Website connections: the empty state, then one added through the header button.
        QVERIFY(click(root, "section_connections"));
        QVERIFY(waitUntil([&] { return findItem(root, "connectionsSettingsPage") != nullptr; }));
        QCOMPARE(findItem(root, "sectionTitle")->property("text").toString(), "连接设置");
        QVERIFY(findItem(root, "connectionsEmptyState")->isVisible());
        QVERIFY(click(root, "addConnectionButton"));
        QVERIFY(setText(root, "connectionDomainField", QStringLiteral("https://news.example.com")));
        QVERIFY(shoot(window, "connection_add_dialog_" + suffix));
        QVERIFY(click(root, "saveConnectionButton"));
        QVERIFY(waitUntil([&] { return m_state->websiteConnections().size() == 1; }));
        m_state->connectWebsite(m_state->websiteConnections().first().id, {}, {});
        m_state->addWebsiteConnection(QStringLiteral("https://mail.example.org"));
        QVERIFY(waitUntil([&] { return findItem(root, "disconnectButton") && findItem(root, "disconnectButton")->isVisible(); }));
        QVERIFY(shoot(window, "connections_page_" + suffix));

        // ACP: an agent added through its sheet.
        QVERIFY(click(root, "section_acp"));
        QVERIFY(waitUntil([&] { return findItem(root, "acpSettingsPage") != nullptr; }));
        QVERIFY(click(root, "addACPButton"));
        QVERIFY(setText(root, "acpClientField", QStringLiteral("opencode")));
        QVERIFY(setText(root, "acpArgsField", QStringLiteral("acp")));
        QVERIFY(shoot(window, "acp_add_dialog_" + suffix));
        QVERIFY(click(root, "saveACPButton"));
        QVERIFY(waitUntil([&] { return m_state->acpClients().size() == 1; }));
        QCOMPARE(m_state->acpClients().first().args, QStringLiteral("acp"));
        QVERIFY(waitUntil([&] { return findItem(root, "acpClientName") != nullptr; }));
        QVERIFY(shoot(window, "acp_page_" + suffix));
    }

    // A memory under edit, its row scrolled so far away that it is let go of, then back: the
    // editor shows what was typed, typing goes on from there, and 保存 stores what it shows.
    // The same for a library's memory.
    void editOutlivesItsRow_data()
    {
        QTest::addColumn<bool>("global");
        QTest::newRow("global memories") << true;
        QTest::newRow("a library's memories") << false;
    }
    void editOutlivesItsRow()
    {
        QFETCH(bool, global);
        setEmbeddingModel();
        const QList<Memory> memories = storeMemories(80, global);
        const QUuid first = memories.first().id;

        QQmlApplicationEngine engine;
        QQuickWindow* window = test::showSettings(engine, false, {900, 600});
        QVERIFY(window);
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QQuickItem* root = window->contentItem();
        auto* flick = findItem(root, "settingsScroll")->property("contentItem").value<QQuickItem*>();
        QVERIFY(flick);
        QVERIFY(click(root, "section_memory"));
        QVERIFY(waitUntil([&] { return test::findShownText(root, QStringLiteral("memory 0")) != nullptr; }));
        const auto settle = [&] { return test::drawnAfter(window, flick); };
        const auto editorArea = [&] { return test::findShown(root, QStringLiteral("memoryEditorArea")); };
        const auto typeAtEnd = [&](const char* text) {
            QQuickItem* area = editorArea();
            QVERIFY(area);
            area->forceActiveFocus();
            area->setProperty("cursorPosition", area->property("length"));
            type(window, text);
        };

        QVERIFY(click(root, "editMemoryButton"));
        QVERIFY(waitUntil([&] { return editorArea() != nullptr; }));
        QCOMPARE(editorArea()->property("text").toString(), QStringLiteral("memory 0"));
        typeAtEnd(" ABC-EDIT");
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(editorArea()->property("text").toString(), QStringLiteral("memory 0 ABC-EDIT"));

        // down to the end, where the edited row is let go of, and back up
        const QPointer<QQuickItem> before = editorArea();
        for (int i = 0; i < 30 && !flick->property("atYEnd").toBool(); ++i) {
            flick->setProperty("contentY", flick->property("contentHeight").toReal() - flick->height());
            QVERIFY(settle());
        }
        QVERIFY(flick->property("atYEnd").toBool());
        QVERIFY(settle());
        // the row whose editor has the keyboard is kept while scrolled away (the keyboard keeps
        // its place); either way the edit is there again below
        if (before)
            QCOMPARE(before->property("text").toString(), QStringLiteral("memory 0 ABC-EDIT"));
        flick->setProperty("contentY", 0);
        QVERIFY(settle());
        QVERIFY(waitUntil([&] { return editorArea() != nullptr; }));
        QCOMPARE(editorArea()->property("text").toString(), QStringLiteral("memory 0 ABC-EDIT"));

        // typing goes on from the edit, and the save stores what the editor shows
        typeAtEnd(" XYZ");
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(editorArea()->property("text").toString(), QStringLiteral("memory 0 ABC-EDIT XYZ"));
        QVERIFY(click(root, "saveMemoryEditButton"));
        const auto stored = [&] {
            for (const Memory& m : m_state->memories())
                if (m.id == first)
                    return m.content;
            return QString();
        };
        QVERIFY(waitUntil([&] { return stored() == QStringLiteral("memory 0 ABC-EDIT XYZ"); }, 10000));
        QVERIFY(waitUntil([&] { return test::findShownText(root, QStringLiteral("memory 0 ABC-EDIT XYZ")) != nullptr; }));
        QVERIFY(!editorArea());
    }

    // A text too long for a stored memory, pasted into the add dialog or a memory's editor:
    // 添加 or 保存 leaves the dialog or the editor open with the text and shows why it was refused,
    // naming its size; nothing is stored or asked of the model. A shorter text then goes
    // through and the reason is gone.
    void refusedTextShownWhereTyped()
    {
        setEmbeddingModel();
        const QList<Memory> memories = storeMemories(1, true);
        const QUuid first = memories.first().id;
        const auto storedText = [&] {
            for (const Memory& m : m_state->memories())
                if (m.id == first)
                    return m.content;
            return QString();
        };
        // in lines, as a pasted document comes: one line of it all takes the editor minutes to lay out
        const QString huge = (QString(79, QLatin1Char('x')) + QLatin1Char('\n')).repeated(int(Memory::kMaxStoredBytes / 80) + 64);
        const int asked = m_server.requestCount();

        QQmlApplicationEngine engine;
        QQuickWindow* window = test::showSettings(engine, false, {900, 700});
        QVERIFY(window);
        QQuickItem* root = window->contentItem();
        QVERIFY(click(root, "section_memory"));
        QVERIFY(waitUntil([&] { return test::findShownText(root, QStringLiteral("memory 0")) != nullptr; }));
        const auto shownError = [&](const char* name) {
            QQuickItem* item = test::findShown(root, QString::fromLatin1(name));
            return item ? item->property("text").toString() : QString();
        };
        // as pasted: the editor reports its new text to the page
        const auto paste = [&](const char* name, const QString& text) {
            QQuickItem* area = nullptr;
            if (!waitUntil([&] { return (area = test::findShown(root, QString::fromLatin1(name))) != nullptr; }))
                return false;
            area->forceActiveFocus();
            return area->setProperty("text", text);
        };
        const auto namesSize = [](const QString& text) {
            return text.contains(QStringLiteral("记忆文本过长（8.5 MB）")) && text.contains(QStringLiteral("8 MB"));
        };

        auto* page = findItem(root, "memorySettingsPage")->property("model").value<QObject*>();
        QVERIFY(page);
        const auto dialogOpen = [&] { return page->property("showingAddMemory").toBool(); };

        // the add dialog
        QVERIFY(click(root, "addGlobalMemoryButton"));
        QVERIFY(paste("newMemoryEditorArea", huge));
        QQuickItem* save = findItem(root, "saveNewMemoryButton");
        QVERIFY(waitUntil([&] { return save->isEnabled(); }));
        QVERIFY(click(root, "saveNewMemoryButton"));
        QVERIFY(waitUntil([&] { return namesSize(shownError("addMemoryError")); }));
        QVERIFY(dialogOpen());
        QCOMPARE(findItem(root, "newMemoryEditorArea")->property("length").toInt(), huge.size());
        QCOMPARE(m_state->memories().size(), 1);
        QVERIFY(paste("newMemoryEditorArea", QStringLiteral("likes green tea")));
        QVERIFY(shownError("addMemoryError").isEmpty());
        QVERIFY(click(root, "saveNewMemoryButton"));
        QVERIFY(waitUntil([&] { return m_state->memories().size() == 2; }, 10000));
        QVERIFY(waitUntil([&] { return !dialogOpen(); }));

        // a memory's editor
        QVERIFY(click(root, "editMemoryButton"));
        QVERIFY(paste("memoryEditorArea", huge));
        QVERIFY(click(root, "saveMemoryEditButton"));
        QVERIFY(waitUntil([&] { return namesSize(shownError("memoryEditError")); }));
        QVERIFY(test::findShown(root, QStringLiteral("memoryEditorArea")));
        QCOMPARE(test::findShown(root, QStringLiteral("memoryEditorArea"))->property("length").toInt(), huge.size());
        QCOMPARE(storedText(), QStringLiteral("memory 0"));
        QVERIFY(paste("memoryEditorArea", QStringLiteral("memory 0 edited")));
        QVERIFY(shownError("memoryEditError").isEmpty());
        QVERIFY(click(root, "saveMemoryEditButton"));
        QVERIFY(waitUntil([&] { return storedText() == QStringLiteral("memory 0 edited"); }, 10000));
        QVERIFY(!test::findShown(root, QStringLiteral("memoryEditorArea")));
        // only the two shorter texts were sent for their vectors
        QCOMPARE(m_server.requestCount() - asked, 2);
    }

    // A memory's pencil reached by Tab and pressed with Space: the editor takes the keyboard,
    // so typed text (a space too) lands there and nothing is saved; 保存 pressed from the
    // keyboard stores the text and gives the keyboard back to the pencil. The trash pressed so
    // hands the keyboard to the trash of the row that takes the deleted row's place, or of the
    // one before it at the end, and Shift+Tab goes on from there. The control with the keyboard
    // shows its ring all along. The global list in the light appearance, a library's in the dark.
    void keyboardEditsAndDeletes_data()
    {
        QTest::addColumn<bool>("global");
        QTest::addColumn<bool>("dark");
        QTest::newRow("global memories, light") << true << false;
        QTest::newRow("a library's memories, dark") << false << true;
    }
    void keyboardEditsAndDeletes()
    {
        QFETCH(bool, global);
        QFETCH(bool, dark);
        setEmbeddingModel();
        const QList<Memory> memories = storeMemories(4, global);
        const auto stored = [&](const QUuid& id) {
            for (const Memory& m : m_state->memories())
                if (m.id == id)
                    return std::optional<Memory>(m);
            return std::optional<Memory>();
        };

        QQmlApplicationEngine engine;
        QQuickWindow* window = test::showSettings(engine, dark, {900, 700});
        QVERIFY(window);
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QQuickItem* root = window->contentItem();
        QVERIFY(click(root, "section_memory"));
        QVERIFY(waitUntil([&] { return test::findShownText(root, QStringLiteral("memory 0")) != nullptr; }));

        // the control with the keyboard, its name, the memory of its row, and its ring shown
        const auto focused = [&] { return window->activeFocusItem(); };
        const auto focusedName = [&] { return focused() ? focused()->objectName() : QString(); };
        const auto focusedRow = [&]() -> QString {
            for (QQuickItem* item = focused(); item; item = item->parentItem())
                if (item->objectName() == QLatin1String("memoryItem"))
                    return test::findItem(item, "memoryContent")->property("text").toString();
            return {};
        };
        const auto ringShown = [&] {
            QQuickItem* ring = focused() ? test::findItem(focused(), "focusRing") : nullptr;
            return focused() && focused()->isVisible() && ring && ring->isVisible();
        };
        const auto tabTo = [&](const QString& name, const QString& row) {
            for (int i = 0; i < 12 && !(focusedName() == name && focusedRow() == row); ++i)
                QTest::keyClick(window, Qt::Key_Tab);
            return focusedName() == name && focusedRow() == row;
        };

        QQuickItem* start = test::findShown(root, QStringLiteral("addGlobalMemoryButton"));
        QVERIFY(start);
        start->forceActiveFocus(Qt::TabFocusReason);
        QVERIFY2(ringShown(), "the header button shows no focus");
        if (!global) {
            QVERIFY(tabTo(QStringLiteral("libraryDefaultSwitch"), QString()));
            QVERIFY2(ringShown(), "the switch shows no focus");
            QVERIFY(shoot(window, QStringLiteral("library_switch_focus_ring_") + (dark ? "dark" : "light")));
        }
        QVERIFY(tabTo(QStringLiteral("editMemoryButton"), QStringLiteral("memory 0")));
        QVERIFY2(ringShown(), "the pencil shows no focus");
        QVERIFY(shoot(window, QStringLiteral("memory_focus_ring_") + (dark ? "dark" : "light")));

        QTest::keyClick(window, Qt::Key_Space);
        QQuickItem* area = nullptr;
        QVERIFY(waitUntil([&] { return (area = test::findShown(root, QStringLiteral("memoryEditorArea"))) != nullptr; }));
        QVERIFY2(waitUntil([&] { return area->hasActiveFocus(); }), qPrintable("the keyboard is at " + focusedName()));
        type(window, " typed");
        QCOMPARE(area->property("text").toString(), QStringLiteral("memory 0 typed"));
        QCOMPARE(stored(memories[0].id)->content, QStringLiteral("memory 0"));
        QCOMPARE(stored(memories[0].id)->updatedAt, memories[0].updatedAt);

        // 保存 from the keyboard: stored, and the keyboard back on the pencil
        QQuickItem* save = test::findShown(root, QStringLiteral("saveMemoryEditButton"));
        QVERIFY(save);
        save->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(window, Qt::Key_Space);
        QVERIFY(waitUntil([&] { return stored(memories[0].id)->content == QStringLiteral("memory 0 typed"); }, 10000));
        QVERIFY(waitUntil([&] { return focusedName() == QLatin1String("editMemoryButton"); }));
        QCOMPARE(focusedRow(), QStringLiteral("memory 0 typed"));
        QVERIFY(ringShown());

        // the trash: the keyboard goes to the next row's trash
        QTest::keyClick(window, Qt::Key_Tab);
        QCOMPARE(focusedName(), QStringLiteral("deleteMemoryButton"));
        QTest::keyClick(window, Qt::Key_Space);
        QVERIFY(waitUntil([&] { return !stored(memories[0].id); }));
        QVERIFY(waitUntil([&] { return focusedName() == QLatin1String("deleteMemoryButton"); }));
        QCOMPARE(focusedRow(), QStringLiteral("memory 1"));
        QVERIFY(ringShown());

        // at the end: to the trash of the row before
        QVERIFY(tabTo(QStringLiteral("deleteMemoryButton"), QStringLiteral("memory 3")));
        QTest::keyClick(window, Qt::Key_Space);
        QVERIFY(waitUntil([&] { return !stored(memories[3].id); }));
        QVERIFY(waitUntil([&] { return focusedName() == QLatin1String("deleteMemoryButton"); }));
        QCOMPARE(focusedRow(), QStringLiteral("memory 2"));
        QVERIFY(ringShown());
        QTest::keyClick(window, Qt::Key_Backtab);
        QCOMPARE(focusedName(), QStringLiteral("editMemoryButton"));
        QCOMPARE(focusedRow(), QStringLiteral("memory 2"));
        QCOMPARE(m_state->memories().size(), 2);
    }
};

TEGU_TEST_GUI_MAIN(TestMemoryConnectionsACPWindow)
#include "test_memory_connections_acp_window.moc"
