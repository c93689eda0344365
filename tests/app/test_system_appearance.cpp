// The "system" theme under a desktop whose portal (a stand-in on a private session bus) says
// dark at start, then light, then dark again while the window runs: the drawn chat screen and
// a settings page take the desktop's backgrounds after each change, and every text on them
// reads against what is drawn under it; so do a menu or sheet left open through a change.
// PNGs of each step are left in the build folder.

#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/records.h"
#include "common/session_bus.h"
#include "common/test_main.h"
#include "state/app_state_test_support.h"

#include "app/content_view_model.h"
#include "app/tegu_app.h"
#include "platform/appearance.h"

#include <QDBusContext>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDir>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QThread>
#include <QtQml/qqmlextensionplugin.h>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <utility>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)

using namespace tegu;
using namespace tegu::test;

namespace {

const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kColorSchemeKey = QStringLiteral("color-scheme");
constexpr uint kPreferDark = 1;
constexpr uint kPreferLight = 2;
// The menus and sheets that stay open through a change of the desktop: the 工具 menu, a
// session's context menu, the search sheet and 添加智能体.
constexpr const char* kPopups[] = {"toolsPopover", "sessionMenu", "searchDialog", "agentEditSheet", "modelEditDialog"};
// A text that still shows, though faintly: the old colours left 1.15:1 to 1.32:1.
constexpr double kShows = 1.5;

// The desktop portal's settings: the colour scheme, read once and announced when it changes.
// It answers on a thread of its own, as a portal process would, whatever the window's thread
// is busy with.
class StandInPortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    explicit StandInPortal(const QDBusConnection& bus) : m_bus(bus)
    {
        m_thread.start();
        moveToThread(&m_thread);
        m_bus.registerObject(kPortalPath, this, QDBusConnection::ExportAllSlots);
        m_bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
    }
    ~StandInPortal() override
    {
        m_bus.unregisterObject(kPortalPath);
        m_thread.quit();
        m_thread.wait();
    }
    void change(uint scheme)
    {
        m_scheme = scheme;
        QDBusMessage signal = QDBusMessage::createSignal(kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"));
        signal << kAppearanceNamespace << kColorSchemeKey << QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme)));
        m_bus.send(signal);
    }

public slots:
    QDBusVariant ReadOne(const QString& settingsNamespace, const QString& key)
    {
        if (settingsNamespace != kAppearanceNamespace || key != kColorSchemeKey) {
            sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("not found"));
            return {};
        }
        return QDBusVariant(QVariant::fromValue(m_scheme.load()));
    }

private:
    QDBusConnection m_bus;
    QThread m_thread;
    std::atomic<uint> m_scheme = kPreferDark;
};

bool isText(const QQuickItem* item)
{
    return item->inherits("QQuickText") || item->inherits("QQuickTextEdit") || item->inherits("QQuickTextInput");
}

// Where a text is drawn and seen: its box, cut by every clipping item above it; empty when
// it is hidden, see-through or scrolled out.
QRect shownRect(const QQuickItem* item)
{
    QRect r = sceneRect(item);
    for (const QQuickItem* p = item; p; p = p->parentItem()) {
        if (!p->isVisible() || p->opacity() <= 0.01)
            return {};
        if (p->clip())
            r &= sceneRect(p);
    }
    return r;
}

// The shown texts under root with their drawn rectangles.
QList<QPair<QQuickItem*, QRect>> shownTexts(QQuickItem* root, QRect window)
{
    QList<QPair<QQuickItem*, QRect>> out;
    QList<QQuickItem*> todo{root};
    while (!todo.isEmpty()) {
        QQuickItem* item = todo.takeFirst();
        if (!item->isVisible())
            continue;
        todo << item->childItems();
        if (!isText(item) || item->property("text").toString().trimmed().isEmpty())
            continue;
        const QRect r = shownRect(item) & window;
        if (r.width() >= 4 && r.height() >= 6)
            out << qMakePair(item, r);
    }
    return out;
}

} // namespace

class TestSystemAppearance : public QObject, AppStateHarness {
    Q_OBJECT

    PrivateSessionBus m_bus;
    std::unique_ptr<StandInPortal> m_portal;
    std::unique_ptr<TeguApp> m_app;
    QUuid m_emptySession;
    QUuid m_talkSession;

    QQuickWindow* window() const { return m_app->mainWindow(); }
    QQuickItem* item(const QString& name) const { return findInWindow(window(), name); }

    QImage grab()
    {
        QTest::qWait(150);
        return window()->grabWindow().convertToFormat(QImage::Format_RGB32);
    }
    void save(const QImage& image, const QString& name)
    {
        const QString folder = QStringLiteral(TEGU_BINARY_DIR "/app-screenshots");
        QDir().mkpath(folder);
        image.save(folder + QStringLiteral("/system-appearance-%1.png").arg(name));
    }

    // What is wrong with the texts drawn under root: each stands out from what is drawn under
    // it, the primary ones (`primary`, all of which must be shown) as body text must (4.5:1),
    // the secondary ones as the large or secondary texts of a page (3:1, or `others`). Only a
    // field's placeholder is faint on purpose; it still shows.
    QStringList unreadableTexts(const QImage& image, QQuickItem* root, const QStringList& primary, double others = 3.0)
    {
        QStringList out;
        QStringList missing = primary;
        const auto texts = shownTexts(root, image.rect());
        for (const auto& [text, rect] : texts) {
            const QString words = text->property("text").toString();
            const Reading seen = read(image, rect);
            const QString how = QStringLiteral("\"%1\" %2 on %3 (%4:1)")
                                    .arg(words.left(20), seen.ink.name(), seen.background.name())
                                    .arg(seen.ratio, 0, 'f', 2);
            const double least = primary.contains(words)                             ? 4.5
                               : text->objectName() == QStringLiteral("placeholder") ? 1.5
                                                                                     : others;
            missing.removeAll(words);
            if (seen.ratio < least)
                out << how;
        }
        for (const QString& words : std::as_const(missing))
            out << QStringLiteral("\"%1\" not shown").arg(words);
        return out;
    }

    // Waits for the drawn frame to be what `settled` accepts (a change takes a frame or two to
    // reach the screen) and to stay so from one look to the next, so that no fade is under way
    // (a row's action bar fades in under a pointer that rests on it); the last frame taken.
    QImage settledGrab(const std::function<bool(const QImage&)>& settled, int timeoutMs = 15000)
    {
        QImage image;
        QImage before;
        QDeadlineTimer deadline(timeoutMs);
        do
            before = std::exchange(image, grab());
        while (!(image == before && settled(image)) && !deadline.hasExpired());
        return image;
    }

    // The chat tab with the conversation: what is on screen when the desktop changes.
    void showConversation()
    {
        showTab(0);
        m_state->setCurrentSessionId(m_talkSession);
        QTRY_VERIFY_WITH_TIMEOUT(findShownText(item(QStringLiteral("chatScreen")), QStringLiteral("推荐一本书")), 20000);
    }

    void clearInput()
    {
        QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(window(), Qt::Key_Backspace);
    }

    QQuickItem* openPopupItem(const QString& name) const { return tegu::test::openPopupItem(window(), name); }

    // Opens the menu or sheet of that name as a user does; its item once it is open.
    QQuickItem* openPopup(const QString& name)
    {
        QString opener;
        if (name == QStringLiteral("agentEditSheet") || name == QStringLiteral("modelEditDialog")) {
            const bool agents = name == QStringLiteral("agentEditSheet");
            showTab(3);
            QQuickItem* section = nullptr;
            const QString sectionName = agents ? QStringLiteral("section_agents") : QStringLiteral("section_models");
            if (!QTest::qWaitFor([&] { return (section = item(sectionName)) != nullptr; }, 15000))
                return nullptr;
            QMetaObject::invokeMethod(section, "clicked");
            opener = agents ? QStringLiteral("addAgentButton") : QStringLiteral("addCustomModelButton");
        } else {
            showConversation();
            opener = name == QStringLiteral("toolsPopover") ? QStringLiteral("toolsPill")
                   : name == QStringLiteral("searchDialog") ? QStringLiteral("searchButton")
                                                             : QStringLiteral("sessionRow_0");
        }
        QQuickItem* button = nullptr;
        if (!QTest::qWaitFor([&] { return (button = item(opener)) != nullptr && button->isVisible(); }, 15000))
            return nullptr;
        QQuickItem* open = nullptr;
        // a right click on a row still being laid out after the tab's switch misses it: again
        for (int attempt = 0; attempt < 5 && !open; ++attempt) {
            if (name == QStringLiteral("sessionMenu"))
                QTest::mouseClick(window(), Qt::RightButton, {}, sceneRect(button).center());
            else if (attempt == 0)
                QMetaObject::invokeMethod(button, "clicked");
            (void)QTest::qWaitFor([&] { return (open = openPopupItem(name)) != nullptr; }, 3000);
        }
        if (!open)
            return nullptr;
        // drawn as opened, before the desktop changes
        QTest::qWait(100);
        return open;
    }

    void closePopup(const QString& name)
    {
        if (QQuickItem* open = openPopupItem(name))
            QMetaObject::invokeMethod(open->parent(), "close");
        QTRY_VERIFY_WITH_TIMEOUT(!openPopupItem(name), 15000);
    }

    void showTab(int tab)
    {
        m_app->contentViewModel().selectTab(tab);
        QTRY_VERIFY_WITH_TIMEOUT(item(tab == 0 ? QStringLiteral("chatScreen") : QStringLiteral("settingsScreen")), 20000);
    }

private slots:
    void initTestCase()
    {
        failOnQtWarnings();
        // Before anything of this process opens the session bus.
        QVERIFY2(!m_bus.start().isEmpty(), "dbus-daemon did not start");
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus.address().toUtf8());
        m_portal = std::make_unique<StandInPortal>(m_bus.connect(QStringLiteral("stand-in-portal")));

        QQuickStyle::setStyle(QStringLiteral("Basic"));
        AIModel model = tegu::test::model(QStringLiteral("GPT-4o"));
        // the 工具 menu lists tools for a model that calls them
        model.tool_call = true;
        auto empty = session(QStringLiteral("旅行计划"));
        auto talk = session(QStringLiteral("读书笔记"), {message(Message::MessageRole::user, QStringLiteral("推荐一本书")),
                                                          message(Message::MessageRole::assistant, QStringLiteral("可以读一读《城南旧事》。"))});
        for (ChatSession* s : {&empty, &talk})
            s->selectedModelId = model.id;
        m_emptySession = empty.id;
        m_talkSession = talk.id;
        AppState& state = stateWithSessions({empty, talk, session(QStringLiteral("Weekly notes"))}, true);
        state.setModels({model});
        state.setTools({tool(QStringLiteral("web-search"), true, true), tool(QStringLiteral("cmd-execute"), true, true)});
        state.setQuickPhrases({QuickPhrase{QUuid::createUuid(), QStringLiteral("问候"), QStringLiteral("你好"), {}, {}},
                               QuickPhrase{QUuid::createUuid(), QStringLiteral("总结"), QStringLiteral("请总结"), {}, {}}});
        state.setTheme(AppState::Theme::system);
        m_app = std::make_unique<TeguApp>(state);
        m_app->setInstallLocation(InstallLocation{});
        QVERIFY(m_app->createWindow());
        m_app->show();
        QVERIFY(QTest::qWaitForWindowExposed(window()));
        QTRY_VERIFY_WITH_TIMEOUT(Appearance::shared().portalScheme().has_value(), 15000);
        showConversation();
    }

    // a row that failed leaves nothing open for the next
    void cleanup()
    {
        for (const char* popup : kPopups)
            closePopup(QString::fromLatin1(popup));
    }

    void cleanupTestCase()
    {
        m_app.reset();
        closeState();
    }

    // Rows run in order on one window: the desktop as it starts, then its changes.
    void followsTheDesktop_data()
    {
        QTest::addColumn<uint>("scheme");
        QTest::newRow("dark at start") << kPreferDark;
        QTest::newRow("then light") << kPreferLight;
        QTest::newRow("then dark again") << kPreferDark;
    }
    void followsTheDesktop()
    {
        QFETCH(uint, scheme);
        const bool dark = scheme == kPreferDark;
        m_portal->change(scheme);
        QTRY_COMPARE_WITH_TIMEOUT(Appearance::shared().isDark(), dark, 15000);
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
        const QColor detail = dark ? QColor(Qt::black) : QColor(Qt::white);
        const QColor sidebar = dark ? QColor(0x33, 0x33, 0x33) : QColor(Qt::white);
        const auto backgrounds = [&](const QImage& image) {
            return image.pixelColor(50, window()->height() - 20) == sidebar
                && image.pixelColor(window()->width() - 30, 200) == detail;
        };
        const QStringList sessionTitles{QStringLiteral("旅行计划"), QStringLiteral("读书笔记"), QStringLiteral("Weekly notes")};

        // the conversation that was shown as the desktop changed: the answer's card follows
        const QColor card = dark ? QColor(26, 26, 26) : QColor(249, 249, 249);
        const auto cardDrawn = [&](const QImage& frame) {
            for (QQuickItem* bubble : shownItems(item(QStringLiteral("chatScreen")), QStringLiteral("contentBubble")))
                if (colorDistance(read(frame, sceneRect(bubble)).background, card) <= 6)
                    return true;
            return false;
        };
        QImage image = settledGrab([&](const QImage& frame) { return backgrounds(frame) && cardDrawn(frame); });
        save(image, QStringLiteral("conversation-") + tag);
        QCOMPARE(image.pixelColor(50, window()->height() - 20), sidebar);
        QCOMPARE(image.pixelColor(window()->width() - 30, 200), detail);
        QVERIFY2(cardDrawn(image), "no answer drawn on the card of the appearance");
        QStringList faults = unreadableTexts(image, item(QStringLiteral("chatScreen")), sessionTitles);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));

        // the empty chat: greeting, quick prompts, the input and its toolbar
        m_state->setCurrentSessionId(m_emptySession);
        image = settledGrab(backgrounds);
        save(image, QStringLiteral("chat-") + tag);
        QCOMPARE(image.pixelColor(50, window()->height() - 20), sidebar);
        QCOMPARE(image.pixelColor(window()->width() - 30, 200), detail);
        // the input is a box of the appearance, not a white block in the dark
        const QColor field = read(image, sceneRect(item(QStringLiteral("editorText")))).background;
        QVERIFY2(dark ? luminance(field) < 0.05 : luminance(field) > 0.8, qPrintable(field.name()));
        faults = unreadableTexts(image, item(QStringLiteral("chatScreen")),
                                 sessionTitles + QStringList{QStringLiteral("我有什么可以帮您？")});
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));

        // a settings page
        showTab(3);
        image = settledGrab([&](const QImage& frame) { return frame.pixelColor(50, window()->height() - 20) == sidebar; });
        save(image, QStringLiteral("settings-") + tag);
        QCOMPARE(image.pixelColor(50, window()->height() - 20), sidebar);
        faults = unreadableTexts(image, item(QStringLiteral("settingsScreen")), {});
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
        showConversation();
    }

    // The "/" list: a row not highlighted reads as the field's text on the field's ground of
    // the desktop's appearance, the highlighted one white on blue.
    void suggestionRowsFollowTheDesktop_data()
    {
        QTest::addColumn<uint>("scheme");
        QTest::newRow("dark") << kPreferDark;
        QTest::newRow("light") << kPreferLight;
    }
    void suggestionRowsFollowTheDesktop()
    {
        QFETCH(uint, scheme);
        const bool dark = scheme == kPreferDark;
        m_portal->change(scheme);
        QTRY_COMPARE_WITH_TIMEOUT(Appearance::shared().isDark(), dark, 15000);
        showTab(0);
        m_state->setCurrentSessionId(m_emptySession);
        QQuickItem* editor = nullptr;
        QTRY_VERIFY((editor = item(QStringLiteral("editorText"))) != nullptr);
        window()->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window()));
        editor->forceActiveFocus();
        clearInput();
        QTest::keyClick(window(), '/');
        QQuickItem* list = item(QStringLiteral("suggestionList"));
        QTRY_VERIFY_WITH_TIMEOUT(list && list->isVisible(), 15000);
        QQuickItem* highlighted = nullptr;
        QQuickItem* plain = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((highlighted = item(QStringLiteral("suggestionTitle_0"))) && (plain = item(QStringLiteral("suggestionTitle_1"))), 15000);

        const QImage image = settledGrab([&](const QImage& frame) {
            const double ground = luminance(read(frame, sceneRect(plain->parentItem())).background);
            return dark ? ground < 0.05 : ground > 0.8;
        });
        save(image, QStringLiteral("suggestions-") + QString::fromLatin1(QTest::currentDataTag()));
        const Reading row = read(image, sceneRect(plain->parentItem()));
        const QString how = QStringLiteral("%1 on %2 (%3:1)").arg(row.ink.name(), row.background.name()).arg(row.ratio, 0, 'f', 2);
        QVERIFY2(dark ? luminance(row.background) < 0.05 : luminance(row.background) > 0.8, qPrintable(how));
        QVERIFY2(row.ratio >= 4.5, qPrintable(how));
        // inside the row, clear of its edges
        const Reading chosen = read(image, sceneRect(highlighted->parentItem()).adjusted(2, 2, -2, -2));
        QVERIFY2(colorDistance(chosen.background, QColor(0x0a, 0x84, 0xff)) <= 6, qPrintable(chosen.background.name()));
        QVERIFY2(colorDistance(chosen.ink, Qt::white) <= 30, qPrintable(chosen.ink.name()));

        clearInput();
        QTRY_VERIFY(!list->isVisible());
    }

    // A menu or sheet open while the desktop changes takes the new appearance at once: its
    // ground is of that appearance, its main texts read against it as body text must, and
    // every other text still shows (a dimmed 保存 or a group's caption is faint by design).
    void openPopupsFollowTheDesktop_data()
    {
        QTest::addColumn<QString>("popup"); // the menu's or sheet's name
        QTest::addColumn<QStringList>("primary");
        QTest::addColumn<uint>("from");
        QTest::addColumn<uint>("to");
        // closed after the change and opened again after a later one, back to `from`
        QTest::addColumn<bool>("reopened");
        const QList<QPair<const char*, QStringList>> popups{
            {kPopups[0], {QStringLiteral("web-search"), QStringLiteral("cmd-execute")}},
            {kPopups[1], {QStringLiteral("配置聊天"), QStringLiteral("置顶"), QStringLiteral("删除聊天")}},
            // the field's box is what stayed behind; with nothing typed the sheet has no main text
            {kPopups[2], {}},
            {kPopups[3], {QStringLiteral("名称"), QStringLiteral("描述"), QStringLiteral("提示词")}},
            {kPopups[4], {QStringLiteral("添加新模型"), QStringLiteral("模型显示名称"), QStringLiteral("API 地址")}},
        };
        for (const auto& [popup, primary] : popups) {
            QTest::addRow("%s light to dark", popup) << QString::fromLatin1(popup) << primary << kPreferLight << kPreferDark << false;
            QTest::addRow("%s dark to light", popup) << QString::fromLatin1(popup) << primary << kPreferDark << kPreferLight << false;
            QTest::addRow("%s light to dark, reopened in light", popup) << QString::fromLatin1(popup) << primary << kPreferLight << kPreferDark << true;
            QTest::addRow("%s dark to light, reopened in dark", popup) << QString::fromLatin1(popup) << primary << kPreferDark << kPreferLight << true;
        }
    }
    void openPopupsFollowTheDesktop()
    {
        QFETCH(QString, popup);
        QFETCH(QStringList, primary);
        QFETCH(uint, from);
        QFETCH(uint, to);
        QFETCH(bool, reopened);
        m_portal->change(from);
        QTRY_COMPARE_WITH_TIMEOUT(Appearance::shared().isDark(), from == kPreferDark, 15000);
        QQuickItem* shown = openPopup(popup);
        QVERIFY2(shown, qPrintable(popup + QStringLiteral(" did not open")));

        bool dark = to == kPreferDark;
        m_portal->change(to);
        QTRY_COMPARE_WITH_TIMEOUT(Appearance::shared().isDark(), dark, 15000);
        if (reopened) {
            QTest::qWait(100);
            closePopup(popup);
            dark = from == kPreferDark;
            m_portal->change(from);
            QTRY_COMPARE_WITH_TIMEOUT(Appearance::shared().isDark(), dark, 15000);
            shown = openPopup(popup);
            QVERIFY2(shown, qPrintable(popup + QStringLiteral(" did not open again")));
        }
        // the search sheet's field sits on a box of its own; the others are read on their ground
        QQuickItem* field = popup == QStringLiteral("searchDialog") ? findItem(shown, QStringLiteral("searchField")) : nullptr;
        QQuickItem* ground = field ? field->parentItem()->parentItem() : shown;
        const auto ofTheAppearance = [dark](const QColor& c) { return dark ? luminance(c) < 0.1 : luminance(c) > 0.5; };
        const auto readable = [&](const QImage& frame) {
            return ofTheAppearance(read(frame, sceneRect(ground)).background)
                && unreadableTexts(frame, shown, primary, kShows).isEmpty();
        };
        const QImage image = settledGrab(readable, 5000);
        save(image, QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
        const QColor seen = read(image, sceneRect(ground)).background;
        QVERIFY2(ofTheAppearance(seen), qPrintable(QStringLiteral("ground %1").arg(seen.name())));
        const QStringList faults = unreadableTexts(image, shown, primary, kShows);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
        QVERIFY2(!shownTexts(shown, image.rect()).isEmpty(), "no text shown");
    }
};

TEGU_TEST_GUI_MAIN(TestSystemAppearance)
#include "test_system_appearance.moc"
