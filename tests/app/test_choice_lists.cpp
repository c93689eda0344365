// Every drop-down of the application's own window, opened with a click in light and in dark:
// a list that has the room draws each of its entries whole inside its frame (a list given its
// own height without the room of the frame's padding cut its last entry to a sliver), and a
// list longer than the window scrolls to its last entry, drawn whole, by the keys and by the
// wheel. Measured in the window's grab: where each entry lies and the ink of its text.
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/records.h"
#include "common/test_main.h"
#include "common/wait.h"

#include "app/content_view_model.h"
#include "app/tegu_app.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "views/chat/chat_screen.h"

#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QWheelEvent>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>
#include <memory>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)

using namespace tegu;
using Tab = ContentViewModel::Tab;

namespace {

QList<AIModel> models(int count)
{
    QList<AIModel> out;
    for (int i = 1; i <= count; ++i)
        out << test::model(QStringLiteral("model %1").arg(i), i == 1);
    return out;
}

} // namespace

class TestChoiceLists : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<TeguApp> m_app;

    QQuickWindow* window() const { return m_app->mainWindow(); }

    // The first shown item of that name, in the window or its overlay.
    QQuickItem* shown(const QString& name) const
    {
        QQuickItem* root = window()->contentItem()->parentItem() ? window()->contentItem()->parentItem() : window()->contentItem();
        QQuickItem* found = nullptr;
        const bool ok = test::waitUntil([&] { return (found = test::shownItems(root, name).value(0)) != nullptr; });
        return ok ? found : nullptr;
    }
    int openPopups() const
    {
        int open = 0;
        for (QQuickItem* layer : window()->contentItem()->childItems())
            if (layer->inherits("QQuickOverlay"))
                for (QQuickItem* item : layer->childItems())
                    open += item->inherits("QQuickPopupItem") && item->isVisible();
        return open;
    }
    bool press(const QString& name) const
    {
        QQuickItem* button = shown(name);
        return button && QMetaObject::invokeMethod(button, "clicked");
    }
    ChatScreen* screen() const
    {
        QQuickItem* view = shown(QStringLiteral("chatScreen"));
        return view ? view->property("screen").value<ChatScreen*>() : nullptr;
    }

    // The box's open list (its popup's list view, once the popup has opened); null while closed.
    static QQuickItem* listOf(QQuickItem* box)
    {
        auto* popup = box->property("popup").value<QObject*>();
        return popup && popup->property("opened").toBool() ? popup->property("contentItem").value<QQuickItem*>() : nullptr;
    }
    // The entries the list has made and shows, top to bottom.
    static QList<QQuickItem*> entriesOf(QQuickItem* list)
    {
        auto* content = list->property("contentItem").value<QQuickItem*>();
        QList<QQuickItem*> out;
        for (QQuickItem* child : content ? content->childItems() : QList<QQuickItem*>{})
            if (child->isVisible() && child->height() > 0 && child->inherits("QQuickItemDelegate"))
                out << child;
        std::sort(out.begin(), out.end(), [](QQuickItem* a, QQuickItem* b) { return a->y() < b->y(); });
        return out;
    }
    static QString textOf(QQuickItem* entry)
    {
        auto* text = entry->property("contentItem").value<QQuickItem*>();
        return text ? text->property("text").toString() : QString();
    }
    // The entry of that text the list has made; null when none.
    static QQuickItem* entryOf(QQuickItem* list, const QString& text)
    {
        for (QQuickItem* entry : entriesOf(list))
            if (textOf(entry) == text)
                return entry;
        return nullptr;
    }
    // Where the list shows its entries: its own frame inside the window and whatever clips it.
    QRectF sightOf(QQuickItem* list) const
    {
        QRectF sight = list->mapRectToScene(QRectF(0, 0, list->width(), list->height())) & QRectF(QPointF(0, 0), window()->size());
        for (QQuickItem* around = list->parentItem(); around; around = around->parentItem())
            if (around->clip())
                sight &= around->mapRectToScene(around->clipRect());
        return sight;
    }
    // What keeps the entry from being drawn whole in the grab; empty when it is: it lies inside
    // the list's sight, and its text is inked over most of a line's height there.
    QString notWhole(const QImage& shot, QQuickItem* list, QQuickItem* entry) const
    {
        const QString label = textOf(entry);
        const QRectF sight = sightOf(list);
        const QRectF at = entry->mapRectToScene(QRectF(0, 0, entry->width(), entry->height()));
        if (!sight.adjusted(-0.5, -0.5, 0.5, 0.5).contains(at))
            return QStringLiteral("\"%1\" at y %2 to %3, the list shows y %4 to %5")
                .arg(label).arg(at.top()).arg(at.bottom()).arg(sight.top()).arg(sight.bottom());
        auto* text = entry->property("contentItem").value<QQuickItem*>();
        const QRect area = text->mapRectToScene(QRectF(0, 0, text->width(), text->height())).toAlignedRect()
                           & sight.toAlignedRect() & shot.rect();
        // the entry's own ground (its fill where it is the highlighted one), left of its text
        const QColor ground = shot.pixelColor(int(at.left()) + 3, int(at.center().y()));
        int inked = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            bool ink = false;
            for (int x = area.left(); x <= area.right() && !ink; ++x)
                ink = test::colorDistance(shot.pixelColor(x, y), ground) > 150;
            inked += ink;
        }
        const int line = text->property("font").value<QFont>().pixelSize();
        if (inked * 2 < line)
            return QStringLiteral("\"%1\" is inked over %2 rows of the grab (its font %3 px)").arg(label).arg(inked).arg(line);
        return {};
    }
    // Faults of the list as drawn: an entry not made or not whole; empty when all are whole.
    QString listFaults(QQuickItem* box, QQuickItem* list) const
    {
        const QImage shot = window()->grabWindow();
        const QList<QQuickItem*> entries = entriesOf(list);
        QStringList faults;
        if (entries.size() != box->property("count").toInt())
            faults << QStringLiteral("%1 of %2 entries made").arg(entries.size()).arg(box->property("count").toInt());
        for (QQuickItem* entry : entries)
            if (const QString fault = notWhole(shot, list, entry); !fault.isEmpty())
                faults << fault;
        return faults.join(QStringLiteral("; "));
    }
    void saveShot(const QString& name) const
    {
        QDir().mkpath(TEGU_BINARY_DIR "/screenshots");
        QVERIFY(window()->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/screenshots/%1.png").arg(name)));
    }
    // Scrolls the pages the box lies in, as a user would, until it is in view.
    void bringIntoView(QQuickItem* box) const
    {
        for (QQuickItem* page = box->parentItem(); page; page = page->parentItem()) {
            if (!page->inherits("QQuickFlickable"))
                continue;
            const QRectF at = box->mapRectToItem(page, QRectF(0, 0, box->width(), box->height()));
            const qreal y = page->property("contentY").toReal();
            if (at.bottom() > page->height() - 8)
                page->setProperty("contentY", y + at.bottom() - page->height() + 40);
            else if (at.top() < 8)
                page->setProperty("contentY", y + at.top() - 40);
        }
        (void)window()->grabWindow();
    }
    // Opens the box's list with a click on it; the list once it has opened.
    QQuickItem* openList(QQuickItem* box) const
    {
        bringIntoView(box);
        QTest::mouseClick(window(), Qt::LeftButton, {}, test::sceneRect(box).center());
        QQuickItem* list = nullptr;
        test::waitUntil([&] { return (list = listOf(box)) != nullptr; });
        // laid out and drawn
        test::waitUntil([&] { return list && !entriesOf(list).isEmpty(); });
        (void)window()->grabWindow();
        return list;
    }
    // Shows where the box is: a settings section ("#group": a group chat, "#files": the chat's
    // file picker), the sheet its opener opens and the step inside it that shows the box.
    void showBox(const QString& section, const QString& opener, const QString& step)
    {
        if (section == QLatin1String("#group")) {
            ChatSession session = test::session(QStringLiteral("群聊"), {test::message(Message::MessageRole::user, QStringLiteral("大家好"))});
            session.selectedModelId = m_state->models().first().id;
            session.isGroupChat = true;
            session.members = {test::chatMember(QStringLiteral("用户")), test::chatMember(QStringLiteral("甲"))};
            m_state->setChatSessions({session});
            m_state->setCurrentSessionId(session.id);
            m_app->contentViewModel().selectTab(int(Tab::Chat));
        } else if (section == QLatin1String("#files")) {
            // the sheet offers files to a model that reads images
            QList<AIModel> vision = m_state->models();
            vision.first().supports = {QStringLiteral("image")};
            m_state->setModels(vision);
            ChatSession session = test::session(QStringLiteral("文件"));
            session.selectedModelId = m_state->models().first().id;
            m_state->setChatSessions({session});
            m_state->setCurrentSessionId(session.id);
            m_app->contentViewModel().selectTab(int(Tab::Chat));
            ChatScreen* chat = screen();
            QVERIFY(chat);
            chat->openAttachments();
        } else {
            m_app->contentViewModel().selectTab(int(Tab::Settings));
            QVERIFY(press(QStringLiteral("section_") + section));
        }
        if (!opener.isEmpty())
            QVERIFY2(press(opener), qPrintable(opener));
        if (!step.isEmpty())
            QVERIFY2(press(step), qPrintable(step));
    }

private Q_SLOTS:
    void initTestCase()
    {
        tegu::test::failOnQtWarnings();
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("defaults.sqlite3")));
        m_state = std::make_unique<AppState>(*m_store);
        // a new user's one library (the memory page shows its lists with an embedding model)
        m_state->setModels(models(5));
        m_state->setMemoryLibraries({MemoryLibrary{QUuid::createUuid(), QStringLiteral("项目笔记"), {}, false}});
        EmbeddingModel embedding;
        embedding.id = QUuid::createUuid();
        embedding.name = QStringLiteral("embedding");
        embedding.address = QStringLiteral("http://127.0.0.1:9/v1/embeddings");
        embedding.model = QStringLiteral("emb");
        m_state->setEmbeddingModel(embedding);
        // the group chat's arbiter chosen among the models
        m_state->setGroupChatReplyMode(AppState::GroupChatReplyMode::arbitration);
        m_state->setArbitrationModelMode(AppState::ArbitrationModelMode::custom);
        // two speech services of the user's besides the system's
        QList<CustomTTSSettings> services;
        for (const QString& name : {QStringLiteral("语音服务 A"), QStringLiteral("语音服务 B")}) {
            CustomTTSSettings tts;
            tts.id = QUuid::createUuid();
            tts.name = name;
            tts.apiUrl = QStringLiteral("http://127.0.0.1:9/tts");
            services << tts;
        }
        m_state->setCustomTTSSettings(services);
        m_app = std::make_unique<TeguApp>(*m_state);
        m_app->setInstallLocation(InstallLocation{});
        QVERIFY(m_app->createWindow());
        m_app->show();
        QVERIFY(QTest::qWaitForWindowExposed(window()));
        window()->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window()));
    }
    void cleanupTestCase() { m_app.reset(); }
    // each row leaves its list and sheet open
    void cleanup()
    {
        for (int i = 0; i < 4 && openPopups() > 0; ++i) {
            QTest::keyClick(window(), Qt::Key_Escape);
            test::waitUntil([&] { return openPopups() == 0; }, 1000);
        }
        m_state->setTheme(AppState::Theme::light);
        m_state->setModels(models(5));
    }

    // Each box of the window (git grep ChoiceBox src), its list opened with a click: every entry
    // made and drawn whole inside the list's frame.
    void everyEntryIsDrawnWhole_data()
    {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("opener"); // the button that opens the box's sheet
        QTest::addColumn<QString>("step");   // what shows the box in the sheet
        QTest::addColumn<QString>("box");
        QTest::addColumn<int>("entries");
        QTest::addColumn<bool>("dark");
        for (const bool dark : {false, true}) {
            const char* theme = dark ? "dark" : "light";
            QTest::addRow("添加记忆, a library of one, %s", theme)
                << "memory" << "addGlobalMemoryButton" << "libraryScopeButton" << "libraryPicker" << 2 << dark;
            QTest::addRow("新增模型网关, five models, %s", theme)
                << "modelGateways" << "addGatewayButton" << "" << "gatewayModelMenu" << 6 << dark;
            QTest::addRow("仲裁模型, %s", theme) << "chat" << "" << "" << "settingChoice_customArbitrationModelId" << 5 << dark;
            QTest::addRow("TTS 服务, %s", theme) << "audio" << "" << "" << "ttsProviderPicker" << 3 << dark;
            QTest::addRow("a member's 模型, %s", theme) << "#group" << "addMemberButton" << "" << "memberModel" << 5 << dark;
            QTest::addRow("the file picker's filter, %s", theme) << "#files" << "fileCard" << "" << "filePickerFilter" << 1 << dark;
        }
    }
    void everyEntryIsDrawnWhole()
    {
        QFETCH(QString, section);
        QFETCH(QString, opener);
        QFETCH(QString, step);
        QFETCH(QString, box);
        QFETCH(int, entries);
        QFETCH(bool, dark);
        m_state->setTheme(dark ? AppState::Theme::dark : AppState::Theme::light);
        showBox(section, opener, step);
        QQuickItem* picker = shown(box);
        QVERIFY2(picker, qPrintable(box));
        QVERIFY2(picker->property("count").toInt() >= entries, qPrintable(QString::number(picker->property("count").toInt())));
        QQuickItem* list = openList(picker);
        if (!list)
            saveShot(QStringLiteral("choice_%1_%2_closed").arg(box, dark ? "dark" : "light"));
        QVERIFY2(list, "the list did not open");
        const bool whole = test::waitUntil([&] { return listFaults(picker, list).isEmpty(); }, 2000);
        saveShot(QStringLiteral("choice_%1_%2").arg(box, dark ? "dark" : "light"));
        QVERIFY2(whole, qPrintable(listFaults(picker, list)));
    }

    // A list longer than the window: as high as the window lets it, scrolled to its last entry
    // by Down and by the wheel, that entry then drawn whole, on a page and in a modal sheet.
    void aLongListScrollsToItsLastEntry_data()
    {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("opener");
        QTest::addColumn<QString>("box");
        QTest::addColumn<bool>("wheel");
        QTest::addColumn<bool>("dark");
        for (const bool dark : {false, true}) {
            const char* theme = dark ? "dark" : "light";
            QTest::addRow("新增模型网关, Down, %s", theme) << "modelGateways" << "addGatewayButton" << "gatewayModelMenu" << false << dark;
            QTest::addRow("新增模型网关, the wheel, %s", theme) << "modelGateways" << "addGatewayButton" << "gatewayModelMenu" << true << dark;
            QTest::addRow("仲裁模型, Down, %s", theme) << "chat" << "" << "settingChoice_customArbitrationModelId" << false << dark;
            QTest::addRow("仲裁模型, the wheel, %s", theme) << "chat" << "" << "settingChoice_customArbitrationModelId" << true << dark;
        }
    }
    void aLongListScrollsToItsLastEntry()
    {
        QFETCH(QString, section);
        QFETCH(QString, opener);
        QFETCH(QString, box);
        QFETCH(bool, wheel);
        QFETCH(bool, dark);
        m_state->setTheme(dark ? AppState::Theme::dark : AppState::Theme::light);
        m_state->setModels(models(60));
        showBox(section, opener, {});
        QQuickItem* picker = shown(box);
        QVERIFY(picker);
        const int count = picker->property("count").toInt();
        QVERIFY2(count >= 60, qPrintable(QString::number(count)));
        QQuickItem* list = openList(picker);
        QVERIFY2(list, "the list did not open");
        // within the window, the list shorter than its entries
        const QRectF sight = sightOf(list);
        QVERIFY2(sight.height() < list->property("contentHeight").toReal() && sight.height() > window()->height() / 2,
                 qPrintable(QStringLiteral("the list shows %1 px of %2").arg(sight.height()).arg(list->property("contentHeight").toReal())));
        QString last;
        QVERIFY(QMetaObject::invokeMethod(picker, "textAt", Q_RETURN_ARG(QString, last), Q_ARG(int, count - 1)));
        QVERIFY(!last.isEmpty());
        if (wheel) {
            const QPoint at = sight.center().toPoint();
            QElapsedTimer since;
            since.start();
            for (int i = 0; i < 100 && !list->property("atYEnd").toBool(); ++i) {
                QWheelEvent event(at, window()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                                  Qt::NoScrollPhase, false);
                event.setTimestamp(ulong(since.elapsed()) + 1000);
                QCoreApplication::sendEvent(window(), &event);
                QTest::qWait(30);
            }
            QVERIFY2(test::waitUntil([&] { return list->property("atYEnd").toBool() && !list->property("moving").toBool(); }),
                     qPrintable(QStringLiteral("the list at y %1 of %2").arg(list->property("contentY").toReal())
                                    .arg(list->property("contentHeight").toReal())));
        } else {
            // the pointer off the list: an entry moved under it would take the highlight
            const QPoint away(window()->width() - 12, 12);
            QCursor::setPos(window()->mapToGlobal(away));
            QTest::mouseMove(window(), away);
            for (int i = 0; i < count; ++i)
                QTest::keyClick(window(), Qt::Key_Down);
            QCOMPARE(picker->property("highlightedIndex").toInt(), count - 1);
        }
        QQuickItem* entry = nullptr;
        QVERIFY2(test::waitUntil([&] {
                     entry = entryOf(list, last);
                     return entry && notWhole(window()->grabWindow(), list, entry).isEmpty();
                 }),
                 qPrintable(entry ? notWhole(window()->grabWindow(), list, entry) : QStringLiteral("the last entry is not made")));
        saveShot(QStringLiteral("choice_long_%1_%2_%3").arg(box, wheel ? "wheel" : "keys", dark ? "dark" : "light"));
    }
};

TEGU_TEST_GUI_MAIN(TestChoiceLists)
#include "test_choice_lists.moc"
