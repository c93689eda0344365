// Group chat in the main window under xvfb: a new chat from the sidebar turned into a group
// chat through its context menu, members added, renamed and removed in the members sheet
// opened from the member strip, and a message answered by the members through a strict
// loopback model server, their replies shown under their names. Light and dark screenshots
// in the build folder.
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/records.h"
#include "common/strict_chat_server.h"
#include "common/test_main.h"

#include "app/tegu_app.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QAbstractItemModel>
#include <QDir>
#include <QJsonArray>
#include <QQmlEngine>
#include <QQmlIncubationController>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSet>
#include <QtQuickTest/quicktest.h>
#include <memory>

using namespace tegu;
using namespace tegu::test;
using Turn = StrictChatServer::Turn;

namespace {

// The member a self-judgement request asks.
QString askedMember(const QJsonObject& body)
{
    const QString prompt = body["messages"].toArray().last().toObject()["content"].toString();
    const QString before = QStringLiteral("你的角色名称是");
    const qsizetype from = prompt.indexOf(before) + before.size();
    return prompt.mid(from, prompt.indexOf(QStringLiteral("，你的身份描述为")) - from);
}

} // namespace

class TestGroupChatWindow : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    StrictChatServer m_server;
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<TeguApp> m_app;
    QHash<QString, int> m_asked;

    QQuickWindow* window() const { return m_app->mainWindow(); }
    QQuickItem* item(const QString& name) const { return findInWindow(window(), name); }
    bool visible(const QString& name) const
    {
        QQuickItem* i = item(name);
        return i && i->isVisible();
    }
    void click(QQuickItem* target, Qt::MouseButton button = Qt::LeftButton)
    {
        QVERIFY(target);
        // the sheet grows and re-centres in the frame after a change: a point taken before
        // that frame's layout can miss the button
        QVERIFY(QQuickTest::qWaitForPolish(window()));
        QTest::mouseClick(window(), button, {}, sceneRect(target).center());
    }
    void click(const QString& name)
    {
        QTRY_VERIFY2(visible(name), qPrintable(name));
        click(item(name));
    }
    void type(const QString& text)
    {
        for (const QChar c : text)
            QTest::keyClick(window(), c.toLatin1());
    }
    void screenshot(const QString& name)
    {
        QTest::qWait(300); // bindings, loaders and symbols settle before the frame
        QDir().mkpath(QStringLiteral(TEGU_BINARY_DIR "/screenshots"));
        QVERIFY(window()->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/screenshots/%1.png").arg(name)));
    }
    const ChatSession& current() const { return *m_state->findSession(*m_state->currentSessionId()); }
    QQuickItem* dialog() const { return item(QStringLiteral("membersSheetContent")); }
    QQuickItem* card(int row) const { return findItem(dialog(), QStringLiteral("memberCard%1").arg(row)); }
    // Every shown name label of the message list, top to bottom.
    QStringList nameLabels() const
    {
        QStringList out;
        std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
            if (i->objectName() == QStringLiteral("groupNameLabel") && i->isVisible())
                out.append(i->property("text").toString());
            for (QQuickItem* child : i->childItems())
                walk(child);
        };
        walk(window()->contentItem());
        return out;
    }

    // Each member speaks once, then stays silent.
    void answerOncePerMember()
    {
        m_server.answerWith([this](const QJsonObject& body, int) {
            const QString member = askedMember(body);
            if (m_asked[member]++ > 0)
                return Turn::text(QStringLiteral("null"));
            return Turn::text(member == QStringLiteral("Bob") ? QStringLiteral("Hi, Bob here")
                                                              : QStringLiteral("大家好，我是") + member,
                              12, 4);
        });
    }

private Q_SLOTS:
    void initTestCase()
    {
        tegu::test::failOnQtWarnings();
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        QVERIFY(m_server.listen());
        answerOncePerMember();
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("defaults.sqlite3")));
        m_state = std::make_unique<AppState>(*m_store);
        AIModel m = model("strict-model", true);
        m.address = m_server.url();
        m_state->setModels({m});
        m_app = std::make_unique<TeguApp>(*m_state);
        QVERIFY(m_app->createWindow());
        window()->resize(1100, 820);
        m_app->show();
        QVERIFY(QTest::qWaitForWindowExposed(window()));
        // typed names reach a field only in the active window
        window()->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window()));
        QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("chatScreen")), 30000);
    }

    void cleanupTestCase()
    {
        // what the window is still making (a row, a sheet closing) is finished before the window
        // goes: on a loaded machine the last test can end while the engine incubates an item
        QQmlEngine* engine = m_app && window() ? qmlEngine(window()) : nullptr;
        QQmlIncubationController* making = engine ? engine->incubationController() : nullptr;
        const bool made = !making || QTest::qWaitFor([&] { return making->incubatingObjectCount() == 0; }, 10000);
        m_app.reset();
        QVERIFY2(made, "the window was still making items 10 s after the last test");
    }

    // "新建聊天", then "开启群聊模式" from the new chat's context menu: the strip shows the
    // user member and the add-member button.
    void aNewGroupChatFromTheSidebar()
    {
        const qsizetype before = m_state->chatSessions().size();
        click(QStringLiteral("newChatButton"));
        QTRY_COMPARE(m_state->chatSessions().size(), before + 1);
        QVERIFY(!current().isGroupChat);
        QTRY_VERIFY(visible(QStringLiteral("sessionRow_0")));
        click(item(QStringLiteral("sessionRow_0")), Qt::RightButton);
        click(QStringLiteral("sessionMenuItem_groupChat"));
        QTRY_VERIFY(current().isGroupChat);
        QCOMPARE(current().members.size(), 1);
        QCOMPARE(current().members.first().name, QStringLiteral("用户"));
        QTRY_VERIFY(visible(QStringLiteral("memberStrip")));
        QVERIFY(visible(QStringLiteral("memberAvatar_用户")));
    }

    // The sheet from the add-member button: the user member is not listed; three members
    // added, the second removed, the first renamed; "保存" stores them after a
    // fresh user member.
    void membersFromTheSheet()
    {
        const QUuid oldUser = current().members.first().id;
        click(QStringLiteral("addMemberButton"));
        QTRY_VERIFY(dialog() && dialog()->isVisible());
        QTRY_VERIFY(visible(QStringLiteral("membersEmptyHint")));
        screenshot(QStringLiteral("group_members_empty_light"));

        QQuickItem* add = findItem(dialog(), QStringLiteral("addMember"));
        for (int row = 0; row < 3; ++row) {
            click(add);
            QTRY_VERIFY(card(row));
        }
        QVERIFY(!visible(QStringLiteral("membersEmptyHint")));
        QCOMPARE(findItem(card(0), QStringLiteral("memberName"))->property("text").toString(), QStringLiteral("新成员1"));
        QCOMPARE(findItem(card(1), QStringLiteral("memberName"))->property("text").toString(), QStringLiteral("新成员2"));

        // the second goes again: the third takes its place
        QQuickItem* list = findItem(dialog(), QStringLiteral("membersList"));
        QTRY_COMPARE(list->height(), 300.0);
        click(findItem(card(1), QStringLiteral("memberRemove")));
        QTRY_VERIFY(!card(2));
        QTRY_COMPARE(list->height(), 240.0);
        QCOMPARE(findItem(card(1), QStringLiteral("memberName"))->property("text").toString(), QStringLiteral("新成员3"));

        // rename the first by typing
        QQuickItem* name = findItem(card(0), QStringLiteral("memberName"));
        click(name);
        QTRY_VERIFY(name->hasActiveFocus());
        QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
        type(QStringLiteral("Bob"));
        QTRY_COMPARE(name->property("text").toString(), QStringLiteral("Bob"));
        QCOMPARE(current().members.size(), 1); // not stored before "保存"
        screenshot(QStringLiteral("group_members_two_light"));
        m_state->setTheme(AppState::Theme::dark);
        screenshot(QStringLiteral("group_members_two_dark"));
        m_state->setTheme(AppState::Theme::light);

        click(findItem(dialog(), QStringLiteral("membersSave")));
        QTRY_VERIFY(!dialog());
        QStringList stored;
        for (const ChatMember& m : current().members)
            stored.append(m.name);
        QCOMPARE(stored, (QStringList{"用户", "Bob", "新成员3"}));
        QVERIFY(current().members.first().id != oldUser);
        QTRY_VERIFY(visible(QStringLiteral("memberAvatar_Bob")));
    }

    // "取消" after edits leaves the members as they are.
    void cancelLeavesTheMembers()
    {
        const QList<ChatMember> before = current().members;
        click(QStringLiteral("memberAvatar_Bob"));
        QTRY_VERIFY(dialog() && dialog()->isVisible());
        QTRY_VERIFY(card(1));
        click(findItem(card(0), QStringLiteral("memberRemove")));
        QTRY_VERIFY(!card(1));
        click(findItem(dialog(), QStringLiteral("membersCancel")));
        QTRY_VERIFY(!dialog());
        QCOMPARE(current().members, before);
    }

    // Escape closes the sheet as "取消" does, and once it is closed a click behind it reaches
    // the chat: the input takes the focus.
    void escapeClosesAndTheChatTakesClicksAgain()
    {
        const QList<ChatMember> before = current().members;
        click(QStringLiteral("memberAvatar_Bob"));
        QTRY_VERIFY(dialog() && dialog()->isVisible());
        QTRY_VERIFY(card(1));
        // pressed at once, before anything in the sheet has the focus
        QTest::keyClick(window(), Qt::Key_Escape);
        QTRY_VERIFY(!dialog());
        QCOMPARE(current().members, before);
        QQuickItem* input = item(QStringLiteral("chatInput"));
        click(input);
        QTRY_VERIFY(window()->activeFocusItem() && input->isAncestorOf(window()->activeFocusItem()));
    }

    // A message to the group: each member answers once through the server, and the list
    // shows each reply under its member's name.
    void membersAnswerUnderTheirNames()
    {
        QQuickItem* input = item(QStringLiteral("chatInput"));
        click(input);
        type(QStringLiteral("hello team"));
        QTest::keyClick(window(), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(current().messages.size() >= 3, 30000);
        // both members are asked once more and stay silent: the chain ends
        QTRY_VERIFY_WITH_TIMEOUT(m_asked.value(QStringLiteral("Bob")) == 2 && m_asked.value(QStringLiteral("新成员3")) == 2,
                                 30000);
        QVERIFY(m_server.violations().isEmpty());
        const QList<Message>& messages = current().messages;
        QCOMPARE(messages.size(), 3);
        QCOMPARE(messages.first().content, QStringLiteral("hello team"));
        QHash<QString, QString> replies;
        for (qsizetype i = 1; i < messages.size(); ++i)
            replies.insert(messages.at(i).name.value_or(QString()), messages.at(i).content);
        QCOMPARE(replies.value(QStringLiteral("Bob")), QStringLiteral("Hi, Bob here"));
        QCOMPARE(replies.value(QStringLiteral("新成员3")), QStringLiteral("大家好，我是新成员3"));
        QStringList expected{*messages.at(1).name, *messages.at(2).name};
        QTRY_COMPARE_WITH_TIMEOUT(nameLabels(), expected, 15000);
        screenshot(QStringLiteral("group_chat_replies_light"));
        m_state->setTheme(AppState::Theme::dark);
        screenshot(QStringLiteral("group_chat_replies_dark"));
        m_state->setTheme(AppState::Theme::light);
    }

    // 添加成员 stays where it is as the list grows and shrinks: clicks at one point add a
    // member each, and delete none; each new member's name is one no other member has, also
    // after a delete.
    void addingKeepsTheAddButtonInPlace()
    {
        QTRY_VERIFY(m_state->currentSessionId() && current().isGroupChat);
        const QList<ChatMember> before = current().members;
        m_state->modifySession(*m_state->currentSessionId(), AppState::SessionChange::fields,
                               [&](ChatSession& s) { s.members = {chatMember(QStringLiteral("用户"))}; });
        click(QStringLiteral("addMemberButton"));
        QTRY_VERIFY(dialog() && dialog()->isVisible());
        QTRY_VERIFY(visible(QStringLiteral("membersEmptyHint")));
        QQuickItem* add = findItem(dialog(), QStringLiteral("addMember"));
        QVERIFY(add);
        QVERIFY(QQuickTest::qWaitForPolish(window()));
        const QPoint at = sceneRect(add).center();
        // the working copy's names, in order (the list makes only the cards in view)
        auto* editor = dialog()->parentItem()->findChild<QAbstractItemModel*>(QStringLiteral("groupMembersEditor"));
        if (!editor)
            for (QQuickItem* up = dialog(); up && !editor; up = up->parentItem())
                editor = up->findChild<QAbstractItemModel*>(QStringLiteral("groupMembersEditor"));
        QVERIFY(editor);
        const auto names = [editor] {
            QStringList out;
            for (int row = 0; row < editor->rowCount(); ++row)
                out << editor->index(row, 0).data(Qt::UserRole + 1).toString();
            return out;
        };
        for (int count = 1; count <= 4; ++count) {
            QTest::mouseClick(window(), Qt::LeftButton, {}, at);
            QTRY_COMPARE(editor->rowCount(), count);
            QVERIFY(QQuickTest::qWaitForPolish(window()));
            QTest::qWait(50);
            QCOMPARE(sceneRect(add).center(), at);
        }
        QCOMPARE(names(), (QStringList{"新成员1", "新成员2", "新成员3", "新成员4"}));
        // the first goes: the next member added takes a name of its own
        click(findItem(card(0), QStringLiteral("memberRemove")));
        QTRY_COMPARE(editor->rowCount(), 3);
        QVERIFY(QQuickTest::qWaitForPolish(window()));
        QCOMPARE(sceneRect(add).center(), at);
        QTest::mouseClick(window(), Qt::LeftButton, {}, at);
        QTRY_COMPARE(editor->rowCount(), 4);
        QCOMPARE(names(), (QStringList{"新成员2", "新成员3", "新成员4", "新成员5"}));
        click(findItem(dialog(), QStringLiteral("membersCancel")));
        QTRY_VERIFY(!dialog());
        m_state->modifySession(*m_state->currentSessionId(), AppState::SessionChange::fields,
                               [&](ChatSession& s) { s.members = before; });
    }

    // Two members of one name (typed so by the user) are two members: a message to the group
    // is answered by both, each under the name, neither skipped as the other's call.
    void membersOfOneNameBothAnswer()
    {
        QTRY_VERIFY(m_state->currentSessionId() && current().isGroupChat);
        const QList<ChatMember> before = current().members;
        const QUuid sessionId = *m_state->currentSessionId();
        m_state->modifySession(sessionId, AppState::SessionChange::whole, [&](ChatSession& s) {
            s.members = {chatMember(QStringLiteral("用户")), chatMember(QStringLiteral("同名"), QStringLiteral("左边的")),
                         chatMember(QStringLiteral("同名"), QStringLiteral("右边的"))};
            s.messages.clear();
        });
        // each speaks once, by its role, then stays silent
        QHash<QString, int> asked;
        m_server.answerWith([&asked](const QJsonObject& body, int) {
            const QString prompt = body["messages"].toArray().last().toObject()["content"].toString();
            const QString role = prompt.contains(QStringLiteral("你的身份描述为：“左边的”")) ? QStringLiteral("左") : QStringLiteral("右");
            if (asked[role]++ > 0)
                return Turn::text(QStringLiteral("null"));
            return Turn::text(role + QStringLiteral("边的同名在此"), 12, 4);
        });
        const auto answerAgain = qScopeGuard([this, before, sessionId] {
            answerOncePerMember();
            m_state->modifySession(sessionId, AppState::SessionChange::fields, [&](ChatSession& s) { s.members = before; });
        });
        QQuickItem* input = item(QStringLiteral("chatInput"));
        click(input);
        type(QStringLiteral("who is there"));
        QTest::keyClick(window(), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(asked.value(QStringLiteral("左")) == 2 && asked.value(QStringLiteral("右")) == 2, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(current().messages.size() == 3, 15000);
        QStringList replies;
        for (qsizetype i = 1; i < current().messages.size(); ++i) {
            QCOMPARE(current().messages.at(i).name, std::optional<QString>(QStringLiteral("同名")));
            replies << current().messages.at(i).content;
        }
        replies.sort();
        QCOMPARE(replies, (QStringList{"右边的同名在此", "左边的同名在此"}));
        QTRY_COMPARE_WITH_TIMEOUT(nameLabels(), (QStringList{"同名", "同名"}), 15000);
    }

    // A group of hundreds of members: the sheet makes cards only for the members in view (it
    // made one per member), shows the last once its list is scrolled to the end, and an edit
    // there leaves the list where it is; "取消" keeps the group as it was.
    void manyMembersMakeOnlyTheCardsInView_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("dark");
        QTest::newRow("1100x720 light") << QSize(1100, 720) << false;
        QTest::newRow("900x600 dark") << QSize(900, 600) << true;
    }
    void manyMembersMakeOnlyTheCardsInView()
    {
        QFETCH(QSize, size);
        QFETCH(bool, dark);
        constexpr int kMembers = 300;
        QTRY_VERIFY(m_state->currentSessionId() && current().isGroupChat);
        QList<ChatMember> members{chatMember(QStringLiteral("用户"))};
        for (int i = 1; i <= kMembers; ++i)
            members << chatMember(QStringLiteral("成员%1").arg(i));
        m_state->modifySession(*m_state->currentSessionId(), AppState::SessionChange::fields,
                               [&](ChatSession& s) { s.members = members; });
        window()->resize(size);
        m_state->setTheme(dark ? AppState::Theme::dark : AppState::Theme::light);
        const auto lightAgain = qScopeGuard([this] {
            m_state->setTheme(AppState::Theme::light);
            window()->resize(1100, 820);
        });
        const auto cardsAlive = [this] { return countItemsNamed(window()->contentItem(), QStringLiteral("memberCard")); };
        click(QStringLiteral("memberAvatar_成员1"));
        QTRY_VERIFY(card(0));
        QTest::qWait(200);
        QVERIFY2(cardsAlive() < 100, qPrintable(QString::number(cardsAlive())));

        QQuickItem* list = findItem(dialog(), QStringLiteral("membersList"));
        QVERIFY(list);
        QVERIFY(QMetaObject::invokeMethod(list, "positionViewAtEnd"));
        const QRect inWindow(0, 0, window()->width(), window()->height());
        QTRY_VERIFY(card(kMembers - 1) && card(kMembers - 1)->isVisible()
                    && sceneRect(list).contains(sceneRect(card(kMembers - 1))) && inWindow.contains(sceneRect(list)));
        QVERIFY2(cardsAlive() < 100, qPrintable(QString::number(cardsAlive())));

        // the last member renamed where it stands
        const qreal atEnd = list->property("contentY").toReal();
        QQuickItem* name = findItem(card(kMembers - 1), QStringLiteral("memberName"));
        click(name);
        QTRY_VERIFY(name->hasActiveFocus());
        type(QStringLiteral("Z"));
        QTRY_COMPARE(name->property("text").toString(), QStringLiteral("成员%1Z").arg(kMembers));
        QCOMPARE(list->property("contentY").toReal(), atEnd);
        screenshot(QStringLiteral("group_members_many_end_%1x%2_%3").arg(size.width()).arg(size.height()).arg(dark ? "dark" : "light"));

        click(findItem(dialog(), QStringLiteral("membersCancel")));
        QTRY_VERIFY(!dialog());
        QCOMPARE(current().members, members);
    }

    // Six members in the smallest window: Tab (Ctrl+Tab out of a prompt) from the first
    // member's name through every control of the sheet's cards. Each control that takes the keyboard stands wholly in the
    // list's view, and the keyboard reaches all six members before the sheet's buttons.
    void theListFollowsTheKeyboard()
    {
        constexpr int kMembers = 6;
        QTRY_VERIFY(m_state->currentSessionId() && current().isGroupChat);
        QList<ChatMember> members{chatMember(QStringLiteral("用户"))};
        for (int i = 1; i <= kMembers; ++i)
            members << chatMember(QStringLiteral("成员%1").arg(i), QStringLiteral("角色%1").arg(i));
        m_state->modifySession(*m_state->currentSessionId(), AppState::SessionChange::fields,
                               [&](ChatSession& s) { s.members = members; });
        window()->resize(900, 600);
        const auto sizeAgain = qScopeGuard([this] { window()->resize(1100, 820); });
        click(QStringLiteral("memberAvatar_成员1"));
        QTRY_VERIFY(card(0));
        QQuickItem* list = findItem(dialog(), QStringLiteral("membersList"));
        QVERIFY(list);
        QQuickItem* first = findItem(card(0), QStringLiteral("memberName"));
        click(first);
        QTRY_VERIFY(first->hasActiveFocus());

        // the card that holds the keyboard, -1 outside the list
        const auto cardOf = [](QQuickItem* focus) {
            for (QQuickItem* i = focus; i; i = i->parentItem())
                if (i->objectName().startsWith(QStringLiteral("memberCard")))
                    return i->objectName().mid(10).toInt();
            return -1;
        };
        QSet<int> reached;
        QStringList path;
        for (int step = 0; step < 60; ++step) {
            QQuickItem* focus = window()->activeFocusItem();
            QVERIFY(focus);
            const int at = cardOf(focus);
            path << QStringLiteral("%1:%2").arg(at).arg(focus->parentItem() ? focus->parentItem()->objectName() : QString());
            if (at < 0)
                break;
            reached.insert(at);
            // laid out and scrolled in the frame after the focus moved
            QVERIFY(QQuickTest::qWaitForPolish(window()));
            QTest::qWait(20);
            const QRect shown = sceneRect(list);
            // the control's drawn part: a text area is cut by the frame it scrolls in
            QRect control = sceneRect(focus);
            for (QQuickItem* around = focus->parentItem(); around && around != list; around = around->parentItem())
                if (around->clip())
                    control &= sceneRect(around);
            QVERIFY2(shown.contains(control),
                     qPrintable(QStringLiteral("member %1: the control %2 stands at %3,%4 %5x%6 outside the list's %7,%8 %9x%10")
                                    .arg(at + 1).arg(focus->metaObject()->className())
                                    .arg(control.x()).arg(control.y()).arg(control.width()).arg(control.height())
                                    .arg(shown.x()).arg(shown.y()).arg(shown.width()).arg(shown.height())));
            // a multi-line field (the prompt) takes Tab: Ctrl+Tab leaves it
            QTest::keyClick(window(), Qt::Key_Tab,
                            focus->inherits("QQuickTextEdit") ? Qt::ControlModifier : Qt::NoModifier);
        }
        QVERIFY2(reached.size() == kMembers, qPrintable(path.join(QStringLiteral(" > "))));

        click(findItem(dialog(), QStringLiteral("membersCancel")));
        QTRY_VERIFY(!dialog());
        QCOMPARE(current().members, members);
        // the rows the larger window shows again are made before the window goes
        window()->resize(1100, 820);
        QVERIFY(QQuickTest::qWaitForPolish(window()));
        QTest::qWait(200);
    }
};

TEGU_TEST_GUI_MAIN(TestGroupChatWindow)
#include "test_group_chat_window.moc"
