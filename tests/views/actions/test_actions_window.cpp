// The actions tab in the main window under xvfb: a chat saved as an action through the chat
// screen's sheet, run against a strict loopback server, its history row's texts, and a
// trigger added, edited, switched and deleted; light and dark screenshots in the build folder.
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/records.h"
#include "common/strict_chat_server.h"
#include "common/test_main.h"

#include "app/content_view_model.h"
#include "app/tegu_app.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QDir>
#include <QQuickItem>
#include <QScopeGuard>
#include <QQuickStyle>
#include <QQuickWindow>
#include <memory>

using namespace tegu;
using namespace tegu::test;
using Turn = StrictChatServer::Turn;

// Drives one real window with synthetic mouse and key events and checks both the state behind it
// and the texts it shows. Qt Test calls the private slots in the order they are declared, and they
// share one state, so later slots build on what earlier ones stored: the saved action is the one
// that is run, given a trigger and renamed. Items are found by object name, then clicked at the
// centre of their scene rectangle. Since the interface answers asynchronously, checks poll with
// the QTRY macros, and the lookups give null or empty values that a poll can simply try again.
class TestActionsWindow : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    StrictChatServer m_server;
    // Members are destroyed in reverse order. The state holds on to the store and the app to the
    // state, so this order lets each user go before what it uses; the temporary folder above
    // outlives the database file in it.
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<TeguApp> m_app;
    // Id of the seeded chat, kept because the sidebar is later asked by id to save that chat as an
    // action.
    QUuid m_sessionId;

    // Valid only between initTestCase and cleanupTestCase, since it goes through m_app without a
    // null check; nearly every helper below depends on it.
    QQuickWindow* window() const { return m_app->mainWindow(); }
    QQuickItem* item(const QString& name) const { return findItem(window()->contentItem(), name); }
    // The lookup for names that may sit in a sheet or popover; item() above starts from the
    // window's content item.
    QQuickItem* overlayItem(const QString& name) const { return findInWindow(window(), name); }
    bool visible(const QString& name) const
    {
        // A missing item counts as not visible, so a wait for a popover to close is met whether
        // the item is hidden or gone.
        QQuickItem* i = overlayItem(name);
        return i && i->isVisible();
    }
    void click(const QString& name, QQuickItem* within = nullptr)
    {
        // Names such as triggerSwitch or namingField occur in more than one row or sheet; passing
        // `within` picks the one meant.
        QQuickItem* target = within ? findItem(within, name) : overlayItem(name);
        // In a helper this macro returns from the helper only: the test is marked as failed, but
        // the caller runs on to its next line.
        QVERIFY2(target, qPrintable(name));
        // The event goes to a point in the window, not to the item, so callers first wait until
        // the target shows or scroll it into view.
        QTest::mouseClick(window(), Qt::LeftButton, {}, sceneRect(target).center());
    }
    QString text(const QString& name, QQuickItem* within = nullptr) const
    {
        QQuickItem* i = within ? findItem(within, name) : overlayItem(name);
        // A missing item reads as an empty text, which lets QTRY_COMPARE poll until the item
        // exists and has its value.
        return i ? i->property("text").toString() : QString();
    }
    void screenshot(const QString& name)
    {
        QTest::qWait(300); // bindings, loaders and symbols settle before the frame
        // Saving an image does not create folders, so the path is made first; mkpath also succeeds
        // when it is already there.
        QDir().mkpath(QStringLiteral(TEGU_BINARY_DIR "/screenshots"));
        QVERIFY(window()->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/screenshots/%1.png").arg(name)));
    }
    // The texts of every item with this name under root.
    static QStringList texts(QQuickItem* root, const QString& name)
    {
        QStringList out;
        // Null is allowed, so a lookup's result can be passed on directly while a row is still
        // being made.
        if (!root)
            return out;
        if (root->objectName() == name)
            out.append(root->property("text").toString());
        // The walk takes an item before its children and the children in childItems order, so
        // callers can compare the list as a sequence.
        for (QQuickItem* child : root->childItems())
            out += texts(child, name);
        return out;
    }
    void type(const QString& text)
    {
        // Keys go to whatever has the focus in the window, so the field must have it first.
        // toLatin1 turns characters outside Latin-1 into zero, which is why Chinese names are set
        // through properties instead.
        for (const QChar c : text)
            QTest::keyClick(window(), c.toLatin1());
    }
    // Needs at least one stored action. The later tests append theirs, so the action saved from
    // the chat stays first; calling this anew in each poll reads the current state.
    const Action& storedAction() const { return m_state->actions().first(); }
    // How many items of the window (with its popups) have a name that starts so.
    int alive(const QString& prefix) const { return countItemsNamed(window()->contentItem(), prefix); }
    // Scrolls the actions page so that the item's top, or as much of it as fits, is in the
    // window; false without the page.
    bool bringIntoView(QQuickItem* target) const
    {
        QQuickItem* page = item(QStringLiteral("actionDetail"));
        // The page's contentItem is taken as a QQuickItem and checked by class name, because
        // QQuickFlickable is not a public C++ type.
        auto* flickable = page ? page->property("contentItem").value<QQuickItem*>() : nullptr;
        if (!target || !flickable || !flickable->inherits("QQuickFlickable"))
            return false;
        // Mapping to the flickable's inner content item gives a position that does not depend on
        // how far the page is scrolled now.
        const qreal top = target->mapToItem(flickable->property("contentItem").value<QQuickItem*>(), QPointF(0, 0)).y();
        const qreal end = flickable->property("contentHeight").toReal() - flickable->height();
        // The target's top is limited to the scroll range. With a content height of 2000 and a
        // view of 700 the end is 1300, so a top of 1500 gives 1300; content of 500 gives an end of
        // -200, which is raised to 0.
        flickable->setProperty("contentY", std::max(0.0, std::min(top, end)));
        return true;
    }
    // The item shows whole inside each of these scrolling areas and the window.
    bool inView(QQuickItem* target, const QList<QQuickItem*>& areas) const
    {
        // Null is accepted because a lazily made row may not exist yet; the caller's poll then
        // looks it up again.
        if (!target || !target->isVisible())
            return false;
        const QRect rect = sceneRect(target);
        // Being inside a list is not enough, as the list can itself be partly scrolled out of an
        // outer area. With no areas given, only the window is checked.
        for (QQuickItem* area : areas)
            if (!sceneRect(area).contains(rect))
                return false;
        return QRect(0, 0, window()->width(), window()->height()).contains(rect);
    }
    // A new run of the stored action whose answer is `answer`, shown first with its row open;
    // false when the row does not show.
    bool showRunAnswering(const ActionExecution::MessageResult& answer)
    {
        // Copies the newest run for its status and times, so a run must already be in the history:
        // runItAgainstTheServer has to come first.
        ActionExecution run = storedAction().executions.first();
        // Without an id of its own the copy would share the identity of the run it was made from.
        run.id = QUuid::createUuid();
        run.messageResults = {answer};
        QList<Action> actions = m_state->actions();
        // Prepending makes the new run index 0, hence executionRow0 below. The change is made on a
        // copy of the list and handed back through the setter.
        actions.first().executions.prepend(run);
        m_state->setActions(actions);
        if (!QTest::qWaitFor([this] { return visible(QStringLiteral("executionRow0")); }))
            return false;
        click(QStringLiteral("executionHeader"), item(QStringLiteral("executionRow0")));
        return true;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Called before any window is created, so that warnings from loading the interface are
        // covered too.
        tegu::test::failOnQtWarnings();
        // Qt Quick Controls takes its style when the first QML using it loads, so this must come
        // before createWindow.
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        QVERIFY(m_server.listen());
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("defaults.sqlite3")));
        m_state = std::make_unique<AppState>(*m_store);
        AIModel m = model("strict-model");
        // Points the model at the loopback server, which is already listening, so the later run
        // sends its request there.
        m.address = m_server.url();
        m_state->setModels({m});
        // The title and the two messages come back later: the sheet proposes the title as the
        // action's name, and the stored action must hold both messages.
        ChatSession s = session("早报", {message(Message::MessageRole::user, "总结今天的新闻"),
                                        message(Message::MessageRole::assistant, "好的")});
        s.selectedModelId = m.id;
        m_sessionId = s.id;
        m_state->setChatSessions({s});
        m_state->setCurrentSessionId(s.id);
        // The state is filled before the app is built on it, so the window starts with the chat
        // and the model in place.
        m_app = std::make_unique<TeguApp>(*m_state);
        QVERIFY(m_app->createWindow());
        // The common size of the tests; those that resize the window go back to it at their end.
        window()->resize(1100, 820);
        m_app->show();
        // Mouse events and grabbed frames need a window that is really on screen.
        QVERIFY(QTest::qWaitForWindowExposed(window()));
    }

    // Takes the window down while the state, the store and the server still exist. No helper that
    // calls window() may be used after this.
    void cleanupTestCase() { m_app.reset(); }

    // Has to run before an action is saved, as it checks the view for an empty list. The long
    // timeout allows for the tab's view being loaded on its first opening.
    void emptyTabFirst()
    {
        click(QStringLiteral("sidebarButton1"));
        QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("actionsView")), 30000);
        QTRY_VERIFY(visible(QStringLiteral("actionsEmpty")));
        screenshot(QStringLiteral("actions_empty_light"));
    }

    // The chat's context-menu entry opens the sheet with the title; "保存" stores the action.
    void saveAChatAsAnAction()
    {
        click(QStringLiteral("sidebarButton0"));
        QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("chatScreen")), 30000);
        // The view exposes its C++ object as a property; the test goes on from there to the
        // sidebar object and later sets the sheet's name on it.
        QObject* screen = item(QStringLiteral("chatScreen"))->property("screen").value<QObject*>();
        QVERIFY(screen);
        QObject* sidebar = screen->property("sidebar").value<QObject*>();
        // Calls the entry's handler by name without opening the menu. invokeMethod returns false
        // when no method takes these two strings, so a changed signature fails here.
        QVERIFY(QMetaObject::invokeMethod(sidebar, "trigger", Q_ARG(QString, QStringLiteral("saveAsAction")),
                                          Q_ARG(QString, m_sessionId.toString())));
        QTRY_VERIFY(visible(QStringLiteral("actionNameField")));
        QCOMPARE(text(QStringLiteral("actionNameField")), QStringLiteral("早报"));
        // A name of blanks only must count as empty and keep the save button disabled.
        screen->setProperty("actionName", QStringLiteral("   "));
        QTRY_VERIFY(!overlayItem(QStringLiteral("actionSave"))->isEnabled());
        screen->setProperty("actionName", QStringLiteral("每日早报"));
        QTRY_VERIFY(overlayItem(QStringLiteral("actionSave"))->isEnabled());
        click(QStringLiteral("actionSave"));
        // Storing is waited for; after that the first action exists and the checks below can read
        // it directly.
        QTRY_COMPARE(m_state->actions().size(), 1);
        QCOMPARE(storedAction().name, QStringLiteral("每日早报"));
        QCOMPARE(storedAction().messages.size(), 2);
    }

    // Needs the action saved just before. Its detail card is expected as soon as the tab opens,
    // without a click on its row.
    void runItAgainstTheServer()
    {
        click(QStringLiteral("sidebarButton1"));
        QTRY_VERIFY_WITH_TIMEOUT(visible(QStringLiteral("actionDetailCard")), 30000);
        QCOMPARE(text(QStringLiteral("actionName")), QStringLiteral("每日早报"));
        // Queued before the button is pressed, so the answer is ready when the request arrives.
        // The 10 and 5 are the token counts looked for in the row below.
        m_server.enqueue(Turn::text("今天的新闻摘要", 10, 5));
        click(QStringLiteral("runButton"));
        // Two waits in this order: the run must be in the list before first() may be called on it,
        // and only then can its status be polled.
        QTRY_COMPARE_WITH_TIMEOUT(storedAction().executions.size(), 1, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(storedAction().executions.first().status, ActionExecution::ExecutionStatus::success,
                                  30000);
        QVERIFY(m_server.violations().isEmpty());
        QTRY_VERIFY(visible(QStringLiteral("executionRow0")));
        QQuickItem* row = item(QStringLiteral("executionRow0"));
        const QString summary = text(QStringLiteral("executionSummary"), row);
        // The duration in the middle differs from run to run, so only the fixed start and end of
        // the text are compared.
        QVERIFY2(summary.startsWith(QStringLiteral("成功 • ")) && summary.endsWith(QStringLiteral("s • 2个步骤")),
                 qPrintable(summary));
        click(QStringLiteral("executionHeader"), row);
        // The row shows the sum of the two counts from the queued answer: 10 + 5 = 15.
        QTRY_VERIFY(texts(item(QStringLiteral("executionRow0")), QStringLiteral("tokenLine"))
                        .contains(QStringLiteral("15 tokens (10↑ 5↓)")));
        screenshot(QStringLiteral("actions_run_light"));
        m_state->setTheme(AppState::Theme::dark);
        screenshot(QStringLiteral("actions_run_dark"));
        // Back to light, since the following screenshots carry the theme in their names and rely
        // on it being set.
        m_state->setTheme(AppState::Theme::light);
    }

    // Takes one trigger through its whole life on the saved action and leaves the action without
    // triggers again.
    void addEditToggleAndDeleteATrigger()
    {
        QTRY_VERIFY(visible(QStringLiteral("triggersSection")));
        click(QStringLiteral("addTriggerButton"));
        QTRY_VERIFY(visible(QStringLiteral("addTriggerSheetContent")));
        // The rename sheet uses the same names for its field, so the lookups here stay inside this
        // sheet.
        QQuickItem* sheet = overlayItem(QStringLiteral("addTriggerSheetContent"));
        QQuickItem* field = findItem(sheet, QStringLiteral("namingField"));
        QVERIFY(field);
        QCOMPARE(field->property("placeholderText").toString(), QStringLiteral("例如: 0 0 9 * * (每天9点)"));
        QVERIFY(!findItem(sheet, QStringLiteral("namingConfirm"))->isEnabled());
        // The sheet gives its field the focus by itself; typing before that would send the keys
        // elsewhere.
        QTRY_VERIFY(field->hasActiveFocus());
        type(QStringLiteral("0 0 9 * *"));
        QTRY_VERIFY(findItem(sheet, QStringLiteral("namingConfirm"))->isEnabled());
        screenshot(QStringLiteral("actions_add_trigger_light"));
        click(QStringLiteral("namingConfirm"), sheet);
        QTRY_COMPARE(storedAction().triggers.size(), 1);
        QCOMPARE(storedAction().triggers.first().cronExpression, QStringLiteral("0 0 9 * *"));
        QTRY_COMPARE(text(QStringLiteral("triggerCron"), item(QStringLiteral("triggerRow0"))), QStringLiteral("0 0 9 * *"));

        // One press switches the new trigger off. It stays off through the edit below, which shows
        // that saving a new expression does not switch it on again.
        click(QStringLiteral("triggerSwitch"), item(QStringLiteral("triggerRow0")));
        QTRY_VERIFY(!storedAction().triggers.first().isEnabled);

        click(QStringLiteral("triggerEdit"), item(QStringLiteral("triggerRow0")));
        QQuickItem* editField = nullptr;
        // The assignment is inside the polled condition, so each try looks the field up afresh and
        // the pointer ends at the visible one.
        QTRY_VERIFY((editField = findItem(item(QStringLiteral("triggerRow0")), QStringLiteral("triggerEditField")))
                    && editField->isVisible());
        // Emptied first, or the typed expression would be added to the old one.
        editField->setProperty("text", QString());
        editField->forceActiveFocus();
        type(QStringLiteral("0 30 8 * * 1-5"));
        QTRY_COMPARE(editField->property("text").toString(), QStringLiteral("0 30 8 * * 1-5"));
        m_state->setTheme(AppState::Theme::dark);
        screenshot(QStringLiteral("actions_trigger_edit_dark"));
        m_state->setTheme(AppState::Theme::light);
        click(QStringLiteral("triggerSave"), item(QStringLiteral("triggerRow0")));
        // The expression is stored as typed, here with six fields and a range, where the first one
        // had five.
        QTRY_COMPARE(storedAction().triggers.first().cronExpression, QStringLiteral("0 30 8 * * 1-5"));
        QVERIFY(!storedAction().triggers.first().isEnabled);

        QTRY_VERIFY(findItem(item(QStringLiteral("triggerRow0")), QStringLiteral("triggerDelete"))->isVisible());
        click(QStringLiteral("triggerDelete"), item(QStringLiteral("triggerRow0")));
        QTRY_VERIFY(storedAction().triggers.isEmpty());
    }

    // Works on the name given when the action was saved, and leaves the longer name stored for the
    // tests that follow.
    void renameThroughTheSheet()
    {
        click(QStringLiteral("editButton"));
        QTRY_VERIFY(visible(QStringLiteral("renameSheetContent")));
        QQuickItem* sheet = overlayItem(QStringLiteral("renameSheetContent"));
        QQuickItem* field = findItem(sheet, QStringLiteral("namingField"));
        QCOMPARE(field->property("text").toString(), QStringLiteral("每日早报"));
        QTRY_VERIFY(field->hasActiveFocus());
        // End puts the cursor behind the existing text and drops a selection, so the typed part is
        // added and does not replace the name.
        QTest::keyClick(window(), Qt::Key_End);
        type(QStringLiteral("v2"));
        // Return confirms the sheet without a click on its button.
        QTest::keyClick(window(), Qt::Key_Return);
        QTRY_COMPARE(storedAction().name, QStringLiteral("每日早报v2"));
        QTRY_COMPARE(text(QStringLiteral("actionName")), QStringLiteral("每日早报v2"));
    }

    // A run's answer with memories and a search: the badges open their popovers below them,
    // one memory popover per row and one per tool call, each closing again on a second press.
    void popoversOfMemoriesAndToolCalls()
    {
        ActionExecution::MessageResult answer;
        answer.id = QUuid::createUuid();
        answer.role = Message::MessageRole::assistant;
        answer.content = QStringLiteral("带记忆和搜索的回答");
        // The popover shows similarities with two decimals: 0.876 must read 0.88, and 0.5 must
        // read 0.50.
        answer.usedMemories = QList<Message::UsedMemory>{{QStringLiteral("用户喜欢简短的摘要"), 0.876},
                                                         {QStringLiteral("用户住在杭州"), 0.5}};
        Message::ToolCallInfo search;
        search.id = QUuid::createUuid();
        search.toolName = QStringLiteral("网络搜索");
        search.query = QStringLiteral("今日新闻");
        search.duration = 0.42;
        // The second result has neither a snippet nor an address, yet its title must still be
        // listed.
        search.results = QList<Message::SearchResult>{{QStringLiteral("头条一"), QStringLiteral("摘要"), QStringLiteral("https://example.test/1")},
                                                      {QStringLiteral("头条二"), QString(), QString()}};
        answer.toolCalls = QList<Message::ToolCallInfo>{search};
        QVERIFY(showRunAnswering(answer));
        QQuickItem* badge = nullptr;
        QTRY_VERIFY((badge = findItem(item(QStringLiteral("executionRow0")), QStringLiteral("memoryBadge"))) && badge->isVisible());
        click(QStringLiteral("memoryBadge"), item(QStringLiteral("executionRow0")));
        QTRY_VERIFY(visible(QStringLiteral("memoryPopover")));
        QQuickItem* memories = overlayItem(QStringLiteral("memoryPopover"));
        QCOMPARE(texts(memories, QStringLiteral("memoryContent")),
                 (QStringList{QStringLiteral("用户喜欢简短的摘要"), QStringLiteral("用户住在杭州")}));
        QCOMPARE(texts(memories, QStringLiteral("memorySimilarity")), (QStringList{QStringLiteral("0.88"), QStringLiteral("0.50")}));
        // The popover must start at or under the badge's lower edge; one pixel is allowed for
        // rounding.
        QVERIFY(sceneRect(memories).top() >= sceneRect(badge).bottom() - 1);
        screenshot(QStringLiteral("actions_memory_popover_light"));
        QTest::keyClick(window(), Qt::Key_Escape);
        // Waits for the popover to go before the next badge is pressed, so that click does not
        // meet an open popup.
        QTRY_VERIFY(!visible(QStringLiteral("memoryPopover")));

        click(QStringLiteral("toolBadge"), item(QStringLiteral("executionRow0")));
        QTRY_VERIFY(visible(QStringLiteral("toolResultsPopover")));
        QQuickItem* results = overlayItem(QStringLiteral("toolResultsPopover"));
        QCOMPARE(text(QStringLiteral("toolResultsTitle")), QStringLiteral("搜索结果"));
        QCOMPARE(text(QStringLiteral("toolResultsQuery")), QStringLiteral("今日新闻"));
        QCOMPARE(texts(results, QStringLiteral("toolResultTitle")), (QStringList{QStringLiteral("头条一"), QStringLiteral("头条二")}));
        m_state->setTheme(AppState::Theme::dark);
        screenshot(QStringLiteral("actions_tool_popover_dark"));
        m_state->setTheme(AppState::Theme::light);
        QTest::keyClick(window(), Qt::Key_Escape);
        QTRY_VERIFY(!visible(QStringLiteral("toolResultsPopover")));
    }

    // A command's popover from a row near the window's bottom: it stays inside the window,
    // and its results are reachable below a long command, not pushed past the bottom.
    void toolPopoverStaysInsideTheWindow()
    {
        // A lower window than usual leaves less room for the popover to fit in.
        window()->resize(1100, 720);
        ActionExecution::MessageResult answer;
        answer.id = QUuid::createUuid();
        answer.role = Message::MessageRole::assistant;
        answer.content = QStringLiteral("命令的回答");
        Message::ToolCallInfo command;
        command.id = QUuid::createUuid();
        command.toolName = QStringLiteral("命令执行");
        QStringList lines;
        // Sixty lines make the command tall enough to push the results out of the popover if
        // nothing limited its height.
        for (int i = 0; i < 60; ++i)
            lines << QStringLiteral("echo line %1").arg(i);
        command.query = lines.join('\n');
        command.results = QList<Message::SearchResult>{{QStringLiteral("输出"), QStringLiteral("line 0"), QString()}};
        answer.toolCalls = QList<Message::ToolCallInfo>{command};
        QVERIFY(showRunAnswering(answer));
        QQuickItem* badge = nullptr;
        QTRY_VERIFY((badge = findItem(item(QStringLiteral("executionRow0")), QStringLiteral("toolBadge"))) && badge->isVisible());
        click(QStringLiteral("toolBadge"), item(QStringLiteral("executionRow0")));
        QTRY_VERIFY(visible(QStringLiteral("toolResultsPopover")));
        // Lets the popover reach its final size and place before it is measured.
        QTest::qWait(200);
        QQuickItem* results = overlayItem(QStringLiteral("toolResultsPopover"));
        QQuickItem* frame = results->parentItem();
        // Climbs from the content to the popup's own frame, since the whole popup must fit. The
        // class is private, so it is matched by name; without such a parent the loop ends at null
        // and the next check fails.
        while (frame && !frame->inherits("QQuickPopupItem"))
            frame = frame->parentItem();
        QVERIFY(frame);
        const QRectF inWindow(0, 0, window()->width(), window()->height());
        QVERIFY2(inWindow.contains(sceneRect(frame)), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(sceneRect(frame).x()).arg(sceneRect(frame).y()).arg(sceneRect(frame).width()).arg(sceneRect(frame).height())));
        QQuickItem* firstResult = findItem(results, QStringLiteral("toolResultTitle"));
        QVERIFY(firstResult);
        // The first result must begin above the frame's lower edge, so it cannot have been pushed
        // wholly below it.
        QVERIFY(sceneRect(firstResult).top() < sceneRect(frame).bottom());
        screenshot(QStringLiteral("actions_command_popover_1100x720"));
        QTest::keyClick(window(), Qt::Key_Escape);
        QTRY_VERIFY(!visible(QStringLiteral("toolResultsPopover")));
        window()->resize(1100, 820);
    }

    // An action of many rounds, many triggers and a long history whose oldest run holds many
    // results: each list makes only the rows in view (they made one row per entry, the
    // window froze), shows its last row once scrolled to its end, and keeps its place when
    // the action changes.
    void longListsMakeOnlyTheRowsInView_data()
    {
        // Qt Test runs the test below once per row here; the column names must match those given
        // to QFETCH.
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("dark");
        QTest::newRow("1100x720 light") << QSize(1100, 720) << false;
        QTest::newRow("900x600 dark") << QSize(900, 600) << true;
    }
    void longListsMakeOnlyTheRowsInView()
    {
        QFETCH(QSize, size);
        QFETCH(bool, dark);
        // Far above the limit of 100 live rows used below, so a list that made a row for every
        // entry would fail clearly.
        constexpr int kRounds = 1000, kTriggers = 500, kRuns = 10000, kResults = 1000;
        // Gives 1100x720_light or 900x600_dark, so the two runs do not overwrite each other's
        // screenshots.
        const QString suffix = QStringLiteral("%1x%2_%3").arg(size.width()).arg(size.height()).arg(dark ? "dark" : "light");
        Action action;
        action.id = QUuid::createUuid();
        action.name = QStringLiteral("长动作");
        action.createdAt = QDateTime::currentDateTimeUtc();
        for (int i = 0; i < kRounds; ++i) {
            // One round is a question and its answer, so 1000 rounds are 2000 messages.
            action.messages << message(Message::MessageRole::user, QStringLiteral("第 %1 个问题").arg(i))
                            << message(Message::MessageRole::assistant, QStringLiteral("回答 %1").arg(i));
        }
        for (int i = 0; i < kTriggers; ++i) {
            ActionTrigger trigger;
            trigger.id = QUuid::createUuid();
            trigger.cronExpression = QStringLiteral("0 0 0 1 1 *"); // the first of January only
            // Switched off as well, so these triggers cannot start a run during the test; the last
            // one is switched on later.
            trigger.isEnabled = false;
            trigger.createdAt = action.createdAt;
            action.triggers << trigger;
        }
        for (int i = 0; i < kRuns; ++i) {
            ActionExecution run;
            run.id = QUuid::createUuid();
            run.actionId = action.id;
            // Newest first, one minute apart: run 0 starts at the creation time and run 9999
            // starts 599940 seconds earlier, so the last row is the oldest.
            run.startTime = action.createdAt.addSecs(-60 * i);
            run.endTime = run.startTime.addSecs(2);
            run.duration = 2;
            run.status = ActionExecution::ExecutionStatus::success;
            action.executions << run;
        }
        for (int i = 0; i < kResults; ++i) {
            ActionExecution::MessageResult result;
            result.id = QUuid::createUuid();
            result.content = QStringLiteral("结果 %1").arg(i);
            // Only the last, oldest run gets results, and these are looked at after its row is
            // opened.
            action.executions.last().messageResults << result;
        }
        QList<Action> actions = m_state->actions();
        actions.removeIf([&](const Action& a) { return a.name == action.name; }); // the other size's
        actions << action;
        m_state->setActions(actions);
        window()->resize(size);
        m_state->setTheme(dark ? AppState::Theme::dark : AppState::Theme::light);
        // The check macros return from the function when they fail, so a guard restores the theme
        // and the size on that path too.
        const auto lightAgain = qScopeGuard([this] {
            m_state->setTheme(AppState::Theme::light);
            window()->resize(1100, 820);
        });
        click(QStringLiteral("sidebarButton1"));
        // The long action was appended, so its row has the highest index.
        QTRY_VERIFY_WITH_TIMEOUT(visible(QStringLiteral("actionRow%1").arg(actions.size() - 1)), 30000);
        click(QStringLiteral("actionRow%1").arg(actions.size() - 1));
        QTRY_COMPARE(text(QStringLiteral("actionName")), QStringLiteral("长动作"));
        // Rows must exist before they are counted; the limit below would also hold for a history
        // that had not been filled yet.
        QTRY_VERIFY(alive(QStringLiteral("executionRow")) > 0);
        QTest::qWait(200);
        for (const QString& prefix : {QStringLiteral("actionRound"), QStringLiteral("triggerRow"), QStringLiteral("executionRow")})
            QVERIFY2(alive(prefix) < 100, qPrintable(prefix + QStringLiteral(": %1").arg(alive(prefix))));

        // each list at its end shows its last row
        struct List {
            QString name;
            QString rowPrefix;
            int rows;
        };
        const QList<List> lists{{QStringLiteral("roundList"), QStringLiteral("actionRound"), kRounds},
                                {QStringLiteral("triggerList"), QStringLiteral("triggerRow"), kTriggers},
                                {QStringLiteral("executionList"), QStringLiteral("executionRow"), kRuns}};
        for (const List& l : lists) {
            QQuickItem* list = item(l.name);
            QVERIFY2(list, qPrintable(l.name));
            QVERIFY(QMetaObject::invokeMethod(list, "positionViewAtEnd"));
            const QString lastRow = l.rowPrefix + QString::number(l.rows - 1);
            // Scrolling is repeated in each try, because the page's layout may still change while
            // rows are made. The last rows are actionRound999, triggerRow499 and executionRow9999.
            QTRY_VERIFY2(bringIntoView(list) && inView(item(lastRow), {list}), qPrintable(lastRow));
            // Counted again at the end of the list, so rows left behind while scrolling must not
            // pile up.
            QVERIFY2(alive(l.rowPrefix) < 100, qPrintable(l.rowPrefix + QStringLiteral(": %1").arg(alive(l.rowPrefix))));
        }
        screenshot(QStringLiteral("actions_long_history_end_") + suffix);

        // switching the last trigger on changes its row; no list moves
        QQuickItem* triggers = item(QStringLiteral("triggerList"));
        QVERIFY(bringIntoView(triggers));
        // Each list stands at its end by now. A list rebuilt after the change would lose that
        // position, and the comparison below would show it.
        QMap<QString, qreal> places;
        for (const List& l : lists)
            places.insert(l.name, item(l.name)->property("contentY").toReal());
        const QString lastTrigger = QStringLiteral("triggerRow%1").arg(kTriggers - 1);
        click(QStringLiteral("triggerSwitch"), item(lastTrigger));
        // last() twice: the long action is the last one stored, and the switched trigger is the
        // last of its 500.
        QTRY_VERIFY(m_state->actions().last().triggers.last().isEnabled);
        QTRY_VERIFY(findItem(item(lastTrigger), QStringLiteral("triggerSwitch"))->property("checked").toBool());
        for (const List& l : lists)
            QCOMPARE(item(l.name)->property("contentY").toReal(), places.value(l.name));
        screenshot(QStringLiteral("actions_long_triggers_end_") + suffix);

        // the oldest run opened: its results, too, are made as they come into view
        QQuickItem* history = item(QStringLiteral("executionList"));
        const QString oldest = QStringLiteral("executionRow%1").arg(kRuns - 1);
        QVERIFY(bringIntoView(history));
        // The oldest row exists because the history was scrolled to its end above and has just
        // been shown not to move.
        click(QStringLiteral("executionHeader"), item(oldest));
        QTRY_VERIFY(alive(QStringLiteral("resultCard")) > 0);
        QTest::qWait(200);
        QVERIFY2(alive(QStringLiteral("resultCard")) < 100, qPrintable(QString::number(alive(QStringLiteral("resultCard")))));
        QQuickItem* results = findItem(item(oldest), QStringLiteral("resultList"));
        QVERIFY(results);
        // Opening the row makes it taller, so the history is scrolled to its end again before the
        // list inside the row.
        QVERIFY(QMetaObject::invokeMethod(history, "positionViewAtEnd"));
        QVERIFY(QMetaObject::invokeMethod(results, "positionViewAtEnd"));
        const QString lastResult = QStringLiteral("resultCard%1").arg(kResults - 1);
        // The lists are nested: the last card must show within the result list, within the history
        // and within the window.
        QTRY_VERIFY(bringIntoView(history) && inView(findItem(results, lastResult), {results, history}));
        QVERIFY2(alive(QStringLiteral("resultCard")) < 100, qPrintable(QString::number(alive(QStringLiteral("resultCard")))));
        screenshot(QStringLiteral("actions_long_results_end_") + suffix);
        click(QStringLiteral("executionHeader"), item(oldest));
        // Closing the row must release its cards, not merely hide them.
        QTRY_COMPARE(alive(QStringLiteral("resultCard")), 0);
    }

    // Choosing an action far down a long list marks it where it stands: the list does not
    // go back to its top.
    void choosingFarDownTheListKeepsItsPlace()
    {
        constexpr int kActions = 300;
        QList<Action> actions = m_state->actions();
        for (int i = 0; i < kActions; ++i) {
            Action a;
            a.id = QUuid::createUuid();
            a.name = QStringLiteral("动作 %1").arg(i);
            a.createdAt = QDateTime::currentDateTimeUtc();
            // Appended after the actions left by earlier tests, so the last row's index is taken
            // from the list's size, not from kActions.
            actions << a;
        }
        m_state->setActions(actions);
        window()->resize(1100, 720);
        const auto sizeAgain = qScopeGuard([this] { window()->resize(1100, 820); });
        click(QStringLiteral("sidebarButton1"));
        QQuickItem* list = nullptr;
        // Looked up again in each try, since the tab's view may still be loading.
        QTRY_VERIFY_WITH_TIMEOUT((list = item(QStringLiteral("actionListView"))) && list->isVisible(), 30000);
        QVERIFY(QMetaObject::invokeMethod(list, "positionViewAtEnd"));
        const QString last = QStringLiteral("actionRow%1").arg(actions.size() - 1);
        QTRY_VERIFY(inView(item(last), {list}));
        QVERIFY2(alive(QStringLiteral("actionRow")) < 100, qPrintable(QString::number(alive(QStringLiteral("actionRow")))));
        // Taken before the click, with the last row in view, as the position the choice must not
        // change.
        const qreal atEnd = list->property("contentY").toReal();
        click(last);
        // The detail side must show the chosen action first; only then does an unchanged position
        // mean that the choice left the list alone.
        QTRY_COMPARE(text(QStringLiteral("actionName")), actions.last().name);
        QCOMPARE(list->property("contentY").toReal(), atEnd);
        QVERIFY(inView(item(last), {list}));
        screenshot(QStringLiteral("actions_long_list_end_1100x720_light"));
    }
};

// Supplies the program's entry point for this class. The include after it brings in the moc code,
// needed here because the Q_OBJECT class is defined in a source file and not in a header.
TEGU_TEST_GUI_MAIN(TestActionsWindow)
#include "test_actions_window.moc"
