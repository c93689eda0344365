// Long lists in the settings window under xvfb: ten thousand of each kind of row a user or a
// file can add (services, a service's tools, models, memories, a library's memories, website
// connections, gateways, local agents, agents, skill directories, a directory's skills,
// quick phrases) open on their page, light and dark at the two smallest sizes. The page
// scrolls to its end and back to its top; at each stop the last (or first) row is shown
// wholly inside the view, the rows in view do not overlap, and only a screenful of row items
// exists. It leaves a screenshot of each page's top and end. A row deleted from four of the
// lists keeps the rows around it where they were. The tools page's search engines, a list
// inside the page, reach their last engine with a screenful of rows, and visits of that page
// hold no more memory than those rows cost.

#include "common/busy_limit.h"
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "memory/memory_store.h"
#include "model_client/ai_service.h"
#include "platform/user_defaults.h"
#include "protocols/mcp_service_manager.h"
#include "settings_window_support.h"
#include "state/app_state.h"
#include "state/cache_manager.h"
#include "views/settings/memory_settings_page.h"
#include "views/settings/settings_view_model.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <ctime>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// from the sanitizer's runtime (the compiler ships no header of it here)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace tegu;
using tegu::test::click;
using tegu::test::findItem;
using tegu::test::sceneRect;

namespace {

constexpr int kRows = 10000;
// Row items a page may hold for a view of 600 or 720 pixels; a page that makes a row item for
// every row holds ten thousand.
constexpr int kMostItems = 100;

QString label(const char* kind, int i) { return QStringLiteral("%1-%2").arg(QLatin1String(kind)).arg(i, 5, 10, QChar('0')); }

QDateTime when(int i) { return QDateTime(QDate(2026, 1, 2), QTime(3, 4)).addSecs(i); }

// The state holding kRows rows of the list, every other list empty.
void fill(AppState& state, const QString& list)
{
    state.setMCPServices({});
    state.setModels({});
    state.setMemories({});
    state.setMemoryLibraries({});
    state.setWebsiteConnections({});
    state.setModelGateways({});
    state.setAcpClients({});
    state.setSkillDirectories({});
    state.setQuickPhrases({});
    QVERIFY(CacheManager::shared().saveCustomAgents({}));

    if (list == "services" || list == "tools") {
        QList<MCPService> services;
        for (int i = 0; i < (list == "services" ? kRows : 1); ++i) {
            MCPService s;
            s.id = QUuid::createUuid();
            s.name = label("service", i);
            s.url = QStringLiteral("http://127.0.0.1:%1/mcp").arg(1000 + i);
            s.createdAt = when(i);
            services.append(s);
        }
        if (list == "tools") {
            MCPService& s = services.first();
            s.isConnected = true;
            for (int i = 0; i < kRows; ++i)
                s.tools.append(MCPTool{MCPTool::makeId(s.id, label("tool", i)), s.id, label("tool", i),
                                       i % 3 ? QStringLiteral("Answers with what it was given") : QString(), std::nullopt});
        }
        state.setMCPServices(services);
    } else if (list == "models") {
        QList<AIModel> models;
        for (int i = 0; i < kRows; ++i) {
            AIModel m;
            m.id = QUuid::createUuid();
            m.name = label("model", i);
            m.model = QStringLiteral("chat-%1").arg(i);
            m.address = QStringLiteral("http://127.0.0.1:9/v1/chat/completions");
            m.supports = i % 2 ? QStringList{"text", "image"} : QStringList{"text"};
            m.isDefault = i == 0;
            models.append(m);
        }
        state.setModels(models);
    } else if (list == "memories" || list == "libraryMemories") {
        tegu::test::storeMemories(state, kRows, list == "memories", [&](Memory& m, int i) {
            m.content = label("memory", i);
            // every seventh row a longer text that wraps, below it
            if (i % 7 == 5)
                m.content += QStringLiteral("\n记得把周报发给团队，") + QString(120, QChar(u'长'));
            m.createdAt = when(i);
            m.updatedAt = when(i);
        });
    } else if (list == "connections") {
        QList<WebsiteConnection> connections;
        for (int i = 0; i < kRows; ++i) {
            WebsiteConnection c;
            c.id = QUuid::createUuid();
            c.domain = label("site", i);
            c.isConnected = i % 2;
            c.lastConnectionTime = when(i);
            c.createdAt = when(i);
            connections.append(c);
        }
        state.setWebsiteConnections(connections);
    } else if (list == "gateways") {
        QList<ModelGateway> gateways;
        for (int i = 0; i < kRows; ++i)
            gateways.append(ModelGateway{QUuid::createUuid(), label("gateway", i), 20000 + i,
                                         ModelGateway::OutputType::openai, QUuid::createUuid(), false});
        state.setModelGateways(gateways);
    } else if (list == "clients") {
        QList<ACPClient> clients;
        for (int i = 0; i < kRows; ++i)
            clients.append(ACPClient{QUuid::createUuid(), label("client", i), QStringLiteral("--acp"), {}, QStringLiteral("stdio")});
        state.setAcpClients(clients);
    } else if (list == "agents") {
        QList<Agent> agents;
        for (int i = 0; i < kRows; ++i)
            agents.append(Agent{label("agent", i), QStringLiteral("你是第 %1 个助手。").arg(i), QStringLiteral("助手"), std::nullopt});
        QVERIFY(CacheManager::shared().saveCustomAgents(agents));
    } else if (list == "directories" || list == "skills") {
        QList<SkillDirectory> directories;
        for (int i = 0; i < (list == "directories" ? kRows : 1); ++i) {
            SkillDirectory d;
            d.id = QUuid::createUuid();
            d.path = label("directory", i); // shown as it is
            d.createdAt = when(i);
            directories.append(d);
        }
        if (list == "skills") {
            SkillDirectory& d = directories.first();
            for (int i = 0; i < kRows; ++i)
                d.skills.append(Skill{QUuid::createUuid(), label("skill", i), QStringLiteral("Turns notes into a summary"),
                                      d.path + QStringLiteral("/%1/SKILL.md").arg(i), d.id, i % 2 == 0});
        }
        state.setSkillDirectories(directories);
    } else if (list == "phrases") {
        QList<QuickPhrase> phrases;
        for (int i = 0; i < kRows; ++i)
            phrases.append(QuickPhrase{QUuid::createUuid(), label("phrase", i), QStringLiteral("你好\n世界"), when(i), when(i)});
        state.setQuickPhrases(phrases);
    }
}

bool isRow(const QQuickItem* item, const QString& row)
{
    const QString name = item->objectName();
    return name == row || (name.startsWith(row) && name.at(row.size()) == QLatin1Char('_'));
}

// The row items of the window, shown or not: the items a page made for its rows.
void collectRows(QQuickItem* item, const QString& row, QList<QQuickItem*>& out)
{
    if (isRow(item, row))
        out.append(item);
    for (QQuickItem* child : item->childItems())
        collectRows(child, row, out);
}

QList<QQuickItem*> rowItems(QQuickWindow* window, const QString& row)
{
    QList<QQuickItem*> out;
    collectRows(window->contentItem(), row, out);
    return out;
}

// The settings window, a section's page shown in it; no page when it did not show.
struct SectionPage {
    QQuickWindow* window = nullptr;
    QQuickItem* scroll = nullptr;
    QQuickItem* flick = nullptr;
    QQuickItem* page = nullptr;
};
SectionPage showSection(QQmlApplicationEngine& engine, const QString& section, bool dark, QSize size)
{
    SectionPage shown;
    shown.window = test::showSettings(engine, dark, size);
    if (!shown.window)
        return shown;
    QQuickItem* root = shown.window->contentItem();
    shown.scroll = findItem(root, "settingsScroll");
    QQuickItem* loader = findItem(root, "settingsPageLoader");
    shown.flick = shown.scroll ? shown.scroll->property("contentItem").value<QQuickItem*>() : nullptr;
    if (!shown.flick || !loader || !click(root, "section_" + section))
        return shown;
    QQuickItem* page = nullptr;
    if (test::waitUntil([&] { return (page = loader->property("item").value<QQuickItem*>()) && page->isVisible(); }))
        shown.page = page;
    return shown;
}

// The defaults and `count` search engines added with the "+" sheet.
QList<SearchEngine> manyEngines(int count = kRows)
{
    QList<SearchEngine> engines = SearchEngine::defaultEngines();
    for (int i = 0; i < count; ++i) {
        SearchEngine e;
        e.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        e.name = label("engine", i);
        e.isEnabled = i % 2 == 0;
        e.engineType = i % 2 ? SearchEngine::EngineType::exa : SearchEngine::EngineType::tavily;
        e.baseURL = QStringLiteral("http://127.0.0.1:9/search");
        e.apiToken = QStringLiteral("tvly-%1").arg(i, 8, 10, QChar('0'));
        engines.append(e);
    }
    return engines;
}

qint64 threadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// What the process holds: its resident memory; under AddressSanitizer, whose quarantine keeps
// freed memory resident a while, the bytes allocated and not freed.
qint64 heldBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    return statm.readAll().split(' ').value(1).toLongLong() * sysconf(_SC_PAGESIZE);
#endif
}

} // namespace

class TestSettingsLongListsWindow : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    AIService m_ai;
    std::unique_ptr<MemoryStore> m_memory;
    std::unique_ptr<MCPServiceManager> m_manager; // deletes the services

private slots:
    void initTestCase()
    {
        tegu::test::failOnQtWarnings();
        QDir().mkpath(TEGU_BINARY_DIR "/screenshots");
        m_store = std::make_unique<UserDefaults>(m_dir.filePath("defaults.sqlite3"));
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
        m_memory = std::make_unique<MemoryStore>(*m_state, m_ai);
        m_manager = std::make_unique<MCPServiceManager>(*m_state);
        SettingsViewModel::setAppState(m_state.get());
        MemorySettingsPage::setMemoryStore([this] { return m_memory.get(); });
        EmbeddingModel model;
        model.id = QUuid::createUuid();
        model.name = QStringLiteral("text-embedding-small");
        model.address = QStringLiteral("http://127.0.0.1:9/v1/embeddings");
        model.model = QStringLiteral("emb");
        m_state->setEmbeddingModel(model);
    }
    void cleanupTestCase()
    {
        MemorySettingsPage::setMemoryStore({});
        SettingsViewModel::setAppState(nullptr);
        m_manager.reset();
    }

    void scrollsThrough_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("dark");
        const struct {
            const char* list;
            const char* section;
            const char* row;
            const char* kind;
        } lists[] = {
            {"services", "mcp", "mcpCard", "service"},
            {"tools", "mcp", "toolCell", "tool"},
            {"models", "models", "modelCard", "model"},
            {"memories", "memory", "memoryItem", "memory"},
            {"libraryMemories", "memory", "memoryItem", "memory"},
            {"connections", "connections", "connectionCard", "site"},
            {"gateways", "modelGateways", "gatewayCard", "gateway"},
            {"clients", "acp", "acpClientRow", "client"},
            {"agents", "agents", "agentRow", "agent"},
            {"directories", "skills", "skillDirectoryCard", "directory"},
            {"skills", "skills", "skillCell", "skill"},
            {"phrases", "chat", "quickPhraseRow", "phrase"},
        };
        for (const auto& l : lists) {
            QTest::addRow("%s 900x600 light", l.list) << l.list << l.section << l.row << l.kind << QSize(900, 600) << false;
            QTest::addRow("%s 1100x720 dark", l.list) << l.list << l.section << l.row << l.kind << QSize(1100, 720) << true;
        }
    }
    void scrollsThrough()
    {
        QFETCH(QString, list);
        QFETCH(QString, section);
        QFETCH(QString, row);
        QFETCH(QString, kind);
        QFETCH(QSize, size);
        QFETCH(bool, dark);
        fill(*m_state, list);
        if (QTest::currentTestFailed())
            return;
        QQmlApplicationEngine engine;
        const SectionPage shown = showSection(engine, section, dark, size);
        QVERIFY(shown.page);
        QQuickWindow* window = shown.window;
        QQuickItem* scroll = shown.scroll;
        QQuickItem* flick = shown.flick;
        QQuickItem* page = shown.page;
        const QRect view = sceneRect(scroll);
        const QString shot = QStringLiteral(TEGU_BINARY_DIR "/screenshots/settings_long_%1_%2x%3_%4_%5.png")
                                 .arg(list)
                                 .arg(size.width())
                                 .arg(size.height())
                                 .arg(dark ? "dark" : "light");

        // At a stop of the scroll, the row with this text is shown wholly inside the view and
        // the shown rows do not overlap.
        const auto shownAt = [&](const QString& text) -> QByteArray {
            QQuickItem* item = test::findShownText(page, text);
            if (!item)
                return text.toUtf8() + " not shown";
            if (!view.contains(sceneRect(item)))
                return text.toUtf8() + " out of the view";
            QList<QRect> shown;
            for (QQuickItem* r : rowItems(window, row))
                if (r->isVisible() && sceneRect(r).intersects(view))
                    shown.append(sceneRect(r));
            std::sort(shown.begin(), shown.end(), [](const QRect& a, const QRect& b) {
                return a.top() != b.top() ? a.top() < b.top() : a.left() < b.left();
            });
            for (qsizetype i = 1; i < shown.size(); ++i)
                for (qsizetype j = 0; j < i; ++j)
                    if (shown[j].intersects(shown[i]))
                        return "rows overlap at " + QByteArray::number(shown[i].top());
            return {};
        };
        const auto settle = [&] { return test::drawnAfter(window, flick); };

        // Down from the page's top in steps of half the view, as far as the first row (the
        // list may begin below other sections); where it stands then.
        const QString first = label(kind.toLatin1().constData(), 0);
        const auto downToFirst = [&] {
            for (int i = 0; i < 40 && !shownAt(first).isEmpty(); ++i) {
                flick->setProperty("contentY", flick->property("contentY").toReal() + view.height() / 2);
                if (!settle())
                    return -1;
            }
            QQuickItem* item = test::findShownText(page, first);
            return item ? sceneRect(item).top() : -1;
        };

        // the top: rows for the view only
        QVERIFY(settle());
        const qsizetype atTop = rowItems(window, row).size();
        QVERIFY2(atTop < kMostItems, QByteArray::number(atTop) + " row items");
        QVERIFY(window->grabWindow().save(shot.arg("top")));
        const int firstTop = downToFirst();
        const qreal firstY = flick->property("contentY").toReal();
        QVERIFY2(shownAt(first).isEmpty(), shownAt(first));

        // to the end: its height settles as the rows there are measured
        const QString last = label(kind.toLatin1().constData(), kRows - 1);
        for (int i = 0; i < 50 && !(flick->property("atYEnd").toBool() && shownAt(last).isEmpty()); ++i) {
            flick->setProperty("contentY", std::max(0.0, flick->property("contentHeight").toReal() - flick->height()));
            QVERIFY(settle());
        }
        QVERIFY(flick->property("atYEnd").toBool());
        QVERIFY2(shownAt(last).isEmpty(), shownAt(last));
        QVERIFY2(sceneRect(page).bottom() < view.bottom(), "the page ends out of reach");
        const qsizetype atEnd = rowItems(window, row).size();
        QVERIFY2(atEnd < kMostItems, QByteArray::number(atEnd) + " row items");
        QVERIFY(window->grabWindow().save(shot.arg("end")));

        // and back: the first row where it stood before
        flick->setProperty("contentY", 0);
        QVERIFY(settle());
        QCOMPARE(downToFirst(), firstTop);
        QCOMPARE(flick->property("contentY").toReal(), firstY);
        QVERIFY2(shownAt(first).isEmpty(), shownAt(first));
        QVERIFY(rowItems(window, row).size() < kMostItems);
    }

    // A row deleted in the middle of the list or near its end: the rows around it stay where
    // they were drawn (the one above it unmoved, the one below in its place), and the view
    // does not go back to the list's top.
    void deleteKeepsThePlace_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("nearEnd");
        const struct {
            const char* list;
            const char* section;
            const char* row;
            const char* kind;
            const char* button;
        } lists[] = {
            {"gateways", "modelGateways", "gatewayCard", "gateway", "deleteGatewayButton"},
            {"services", "mcp", "mcpCard", "service", "deleteServiceButton"},
            {"connections", "connections", "connectionCard", "site", "deleteConnectionButton"},
            {"phrases", "chat", "quickPhraseRow", "phrase", "deleteQuickPhrase"},
        };
        for (const auto& l : lists) {
            QTest::addRow("%s middle", l.list) << l.list << l.section << l.row << l.kind << l.button << false;
            QTest::addRow("%s near the end", l.list) << l.list << l.section << l.row << l.kind << l.button << true;
        }
    }
    void deleteKeepsThePlace()
    {
        QFETCH(QString, list);
        QFETCH(QString, section);
        QFETCH(QString, row);
        QFETCH(QString, kind);
        QFETCH(QString, button);
        QFETCH(bool, nearEnd);
        fill(*m_state, list);
        if (QTest::currentTestFailed())
            return;
        QQmlApplicationEngine engine;
        const SectionPage shown = showSection(engine, section, false, {900, 600});
        QVERIFY(shown.page);
        QQuickWindow* window = shown.window;
        QQuickItem* scroll = shown.scroll;
        QQuickItem* flick = shown.flick;
        const auto settle = [&] { return test::drawnAfter(window, flick); };
        QVERIFY(settle());

        // to the middle of the list, or a view above its end
        for (int i = 0; i < 50 && !flick->property("atYEnd").toBool(); ++i) {
            flick->setProperty("contentY", std::max(0.0, flick->property("contentHeight").toReal() - flick->height()));
            QVERIFY(settle());
        }
        const qreal end = flick->property("contentY").toReal();
        flick->setProperty("contentY", nearEnd ? end - flick->height() : end / 2);
        QVERIFY(settle());
        QVERIFY(settle());

        // the rows wholly in view, top to bottom, by the number in their label
        const QRect view = sceneRect(scroll);
        const auto shownRows = [&] {
            QList<std::pair<int, QQuickItem*>> shown;
            for (QQuickItem* r : rowItems(window, row)) {
                if (!r->isVisible() || !view.contains(sceneRect(r)))
                    continue;
                const QString prefix = kind + QLatin1Char('-');
                QQuickItem* text = nullptr;
                std::function<void(QQuickItem*)> find = [&](QQuickItem* item) {
                    if (!text && item->property("text").toString().startsWith(prefix))
                        text = item;
                    for (QQuickItem* child : item->childItems())
                        find(child);
                };
                find(r);
                if (text)
                    shown.append({text->property("text").toString().mid(prefix.size()).toInt(), r});
            }
            std::sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            return shown;
        };
        const auto before = shownRows();
        QVERIFY2(before.size() >= 3, QByteArray::number(before.size()) + " rows in view");
        const qsizetype middle = before.size() / 2;
        const int gone = before[middle].first;
        const int above = before[middle - 1].first;
        const int below = before[middle + 1].first;
        QVERIFY2(gone > 1000, QByteArray::number(gone));
        const int aboveTop = sceneRect(before[middle - 1].second).top();
        const int goneTop = sceneRect(before[middle].second).top();
        QQuickItem* deleteButton = test::findShown(before[middle].second, button);
        QVERIFY(deleteButton);
        // clicked as a user does: the button takes the focus, and goes with its row
        QTest::mouseClick(window, Qt::LeftButton, {}, sceneRect(deleteButton).center());
        QVERIFY(settle());
        QVERIFY(settle());

        const auto after = shownRows();
        const auto topOf = [&](int number) {
            for (const auto& [n, item] : after)
                if (n == number)
                    return sceneRect(item).top();
            return -1;
        };
        QVERIFY2(std::none_of(after.begin(), after.end(), [&](const auto& r) { return r.first == gone; }), "the row stays");
        QCOMPARE(topOf(above), aboveTop);
        QCOMPARE(topOf(below), goneTop);
    }

    // From the keyboard in the middle of a long list: a row's pencil opens its sheet, and the
    // save gives the keyboard back to that pencil; the row's trash deletes it and hands the
    // keyboard to the trash of the row in its place; Shift+Tab goes on from there. The view
    // stays where it was all along (it never jumps to the list's end).
    void keyboardKeepsThePlace()
    {
        fill(*m_state, "phrases");
        QQmlApplicationEngine engine;
        const SectionPage shown = showSection(engine, "chat", false, {900, 600});
        QVERIFY(shown.page);
        QQuickWindow* window = shown.window;
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QQuickItem* flick = shown.flick;
        const QRect view = sceneRect(shown.scroll);
        const auto settle = [&] { return test::drawnAfter(window, flick); };
        QVERIFY(settle());
        // far down the list, its rows there made and measured
        flick->setProperty("contentY", flick->property("contentHeight").toReal() / 2);
        QVERIFY(settle());
        QVERIFY(settle());

        // the control with the keyboard: its name, its row's label, and whether it shows wholly
        const auto focused = [&] { return window->activeFocusItem(); };
        const auto focusedName = [&] { return focused() ? focused()->objectName() : QString(); };
        const auto focusedRow = [&]() -> QString {
            for (QQuickItem* item = focused(); item; item = item->parentItem()) {
                if (!isRow(item, "quickPhraseRow"))
                    continue;
                QString text;
                std::function<void(QQuickItem*)> find = [&](QQuickItem* i) {
                    if (text.isEmpty() && i->property("text").toString().startsWith(QLatin1String("phrase-")))
                        text = i->property("text").toString();
                    for (QQuickItem* child : i->childItems())
                        find(child);
                };
                find(item);
                return text;
            }
            return {};
        };
        const auto inView = [&] { return focused() && view.contains(sceneRect(focused())); };

        QQuickItem* middle = nullptr;
        for (QQuickItem* r : rowItems(window, "quickPhraseRow"))
            if (r->isVisible() && sceneRect(r).center().y() > view.center().y() && view.contains(sceneRect(r)) && !middle)
                middle = r;
        QVERIFY(middle);
        QQuickItem* pencil = test::findShown(middle, QStringLiteral("editQuickPhrase"));
        QVERIFY(pencil);
        pencil->forceActiveFocus(Qt::TabFocusReason);
        const QString title = focusedRow();
        const int number = title.mid(7).toInt();
        QVERIFY2(number > 1000, qPrintable(title));
        const qreal at = flick->property("contentY").toReal();

        QTest::keyClick(window, Qt::Key_Space);
        QQuickItem* field = nullptr;
        QVERIFY(test::waitUntil([&] { return (field = test::findShown(window->contentItem(), QStringLiteral("quickPhraseTitleField"))) != nullptr; }));
        QVERIFY(test::waitUntil([&] { return field->hasActiveFocus(); }));
        field->setProperty("cursorPosition", field->property("length"));
        QTest::keyClick(window, 'X');
        QQuickItem* save = test::findShown(window->contentItem(), QStringLiteral("saveQuickPhraseButton"));
        QVERIFY(save);
        save->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(window, Qt::Key_Space);
        QVERIFY(test::waitUntil([&] { return m_state->quickPhrases()[number].title == title + "X"; }));
        QVERIFY2(test::waitUntil([&] { return focusedName() == QLatin1String("editQuickPhrase"); }),
                 qPrintable("the keyboard is at " + focusedName()));
        QCOMPARE(focusedRow(), title + "X");
        QVERIFY(focused()->property("visualFocus").toBool());
        QVERIFY(settle());
        QVERIFY(inView());
        QCOMPARE(flick->property("contentY").toReal(), at);

        QTest::keyClick(window, Qt::Key_Tab);
        QCOMPARE(focusedName(), QStringLiteral("deleteQuickPhrase"));
        QTest::keyClick(window, Qt::Key_Space);
        QVERIFY(test::waitUntil([&] { return m_state->quickPhrases().size() == kRows - 1; }));
        QVERIFY(test::waitUntil([&] { return focusedName() == QLatin1String("deleteQuickPhrase"); }));
        QCOMPARE(focusedRow(), label("phrase", number + 1));
        QVERIFY(focused()->property("visualFocus").toBool());
        QTest::keyClick(window, Qt::Key_Backtab);
        QCOMPARE(focusedName(), QStringLiteral("editQuickPhrase"));
        QCOMPARE(focusedRow(), label("phrase", number + 1));
        QVERIFY(settle());
        QVERIFY(inView());
        QCOMPARE(flick->property("contentY").toReal(), at);
    }

    // Tab from the page's first control on: each control that takes the focus is scrolled
    // wholly into view, and the focus goes from card to card in their order.
    void tabWalksTheCards()
    {
        fill(*m_state, "services");
        QQmlApplicationEngine engine;
        QQuickWindow* window = test::showSettings(engine, false, {900, 600});
        QVERIFY(window);
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QQuickItem* root = window->contentItem();
        QQuickItem* scroll = findItem(root, "settingsScroll");
        auto* flick = scroll->property("contentItem").value<QQuickItem*>();
        QVERIFY(click(root, "section_mcp"));
        QQuickItem* first = nullptr;
        QVERIFY(test::waitUntil([&] { return (first = test::findShown(root, "connectButton")) != nullptr; }));
        first->forceActiveFocus(Qt::TabFocusReason);
        const QRect view = sceneRect(scroll);
        // the number in the name of the card that holds the item
        const auto cardOf = [](QQuickItem* item) {
            for (; item; item = item->parentItem())
                if (item->objectName().startsWith("mcpCard_"))
                    return item->objectName().section('-', -1).toInt();
            return -1;
        };
        int card = 0;
        for (int i = 0; i < 60; ++i) {
            QTest::keyClick(window, Qt::Key_Tab);
            QQuickItem* now = window->activeFocusItem();
            QVERIFY(test::drawnAfter(window, flick));
            const int at = cardOf(now);
            QVERIFY2(at == card || at == card + 1,
                     qPrintable(QStringLiteral("from card %1 to %2 (%3)").arg(card).arg(at).arg(now ? now->objectName() : "none")));
            card = at;
            QVERIFY2(view.contains(sceneRect(now)), qPrintable(QStringLiteral("card %1's %2 out of the view").arg(at).arg(now->objectName())));
        }
        QVERIFY(card >= 20);
        QVERIFY(rowItems(window, "mcpCard").size() < kMostItems);
    }

    // The search engines a user adds with "+", ten thousand of them: the tools page makes rows
    // for the engines in view only, down to the last engine, which the add button follows; a
    // switch acts on its own engine, and one deleted through its detail gives its place to the
    // next, whose switch then acts on that one.
    void searchEnginesShowOnlyTheRowsInView()
    {
        fill(*m_state, QString());
        const QList<SearchEngine> engines = manyEngines();
        m_state->setSearchEngines(engines);
        const auto restore = qScopeGuard([&] { m_state->setSearchEngines(SearchEngine::defaultEngines()); });
        m_state->setTools(test::builtinTools());
        QQmlApplicationEngine engine;
        const SectionPage shown = showSection(engine, "tools", false, {900, 600});
        QVERIFY(shown.page);
        QQuickWindow* window = shown.window;
        QQuickItem* flick = shown.flick;
        QQuickItem* page = shown.page;
        const QRect view = sceneRect(shown.scroll);
        const auto settle = [&] { return test::drawnAfter(window, flick); };
        const QString shot = QStringLiteral(TEGU_BINARY_DIR "/screenshots/settings_long_engines_900x600_light_%1.png");
        QVERIFY(settle());
        QVERIFY(test::findShown(page, "engineRow_bing"));
        QVERIFY2(rowItems(window, "engineRow").size() < kMostItems,
                 QByteArray::number(rowItems(window, "engineRow").size()) + " row items");
        QVERIFY(window->grabWindow().save(shot.arg("top")));

        // down to the last engine: the view goes to the list's end until it shows that engine
        const auto wholly = [&](const QString& name) {
            QQuickItem* item = test::findShown(page, name);
            return item && view.contains(sceneRect(item));
        };
        const QString lastRow = "engineRow_" + engines.last().id;
        QQuickItem* list = findItem(page, "searchEngineList");
        QVERIFY(list);
        auto* content = flick->property("contentItem").value<QQuickItem*>();
        for (int i = 0; i < 50 && !wholly(lastRow); ++i) {
            const qreal end = list->mapToItem(content, QPointF(0, list->height())).y();
            flick->setProperty("contentY", std::max(0.0, end + 60 - flick->height()));
            QVERIFY(settle());
        }
        QVERIFY2(wholly(lastRow), "the last engine is out of reach");
        QVERIFY(test::findShownText(test::findShown(page, lastRow), label("engine", kRows - 1)));
        QVERIFY(wholly("addSearchEngineButton"));
        QVERIFY2(rowItems(window, "engineRow").size() < kMostItems,
                 QByteArray::number(rowItems(window, "engineRow").size()) + " row items");
        QVERIFY(window->grabWindow().save(shot.arg("end")));

        // the last engine's switch
        const auto flip = [&](const QString& id) {
            QQuickItem* toggle = test::findShown(page, "engineSwitch_" + id);
            if (!toggle)
                return false;
            QTest::mouseClick(window, Qt::LeftButton, {}, sceneRect(toggle).center());
            return settle();
        };
        const auto enabled = [&](const QString& id) {
            for (const SearchEngine& e : m_state->searchEngines())
                if (e.id == id)
                    return e.isEnabled;
            return false;
        };
        QVERIFY(flip(engines.last().id));
        QCOMPARE(enabled(engines.last().id), !engines.last().isEnabled);

        // an engine near the end deleted through its detail; the next one takes its place
        const SearchEngine gone = engines.at(engines.size() - 4);
        const SearchEngine next = engines.at(engines.size() - 3);
        QVERIFY(wholly("engineRow_" + gone.id));
        const QPoint goneAt = sceneRect(test::findShown(page, "engineRow_" + gone.id)).topLeft();
        QQuickItem* info = test::findShown(page, "engineInfoButton_" + gone.id);
        QTest::mouseClick(window, Qt::LeftButton, {}, sceneRect(info).center());
        QVERIFY(click(window->contentItem(), "deleteEngineButton"));
        QVERIFY(settle());
        QCOMPARE(m_state->searchEngines().size(), engines.size() - 1);
        QVERIFY(std::none_of(m_state->searchEngines().begin(), m_state->searchEngines().end(),
                             [&](const SearchEngine& e) { return e.id == gone.id; }));
        QVERIFY(!test::findShown(page, "engineRow_" + gone.id));
        QVERIFY(test::findShown(page, "engineRow_" + next.id));
        QCOMPARE(sceneRect(test::findShown(page, "engineRow_" + next.id)).topLeft(), goneAt);
        QVERIFY(flip(next.id));
        QCOMPARE(enabled(next.id), !next.isEnabled);
        QCOMPARE(enabled(engines.last().id), !engines.last().isEnabled);
    }

    // Fifty notches of the wheel in one second over a long list, delivered through the event
    // loop as the display's are: the view follows them, and the main thread is never busy for
    // long at a time, over the search engines' grid as over the quick phrases.
    void wheelKeepsTheMainThreadFree_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<int>("count");
        QTest::newRow("engines 1000") << "engines" << 1000;
        QTest::newRow("engines 10000") << "engines" << kRows;
        QTest::newRow("phrases 10000") << "phrases" << kRows;
    }
    void wheelKeepsTheMainThreadFree()
    {
        QFETCH(QString, list);
        QFETCH(int, count);
        const bool engines = list == "engines";
        fill(*m_state, engines ? QString() : list);
        if (engines) {
            m_state->setSearchEngines(manyEngines(count));
            m_state->setTools(test::builtinTools());
        }
        const auto restore = qScopeGuard([&] { m_state->setSearchEngines(SearchEngine::defaultEngines()); });
        QQmlApplicationEngine engine;
        const SectionPage shown = showSection(engine, engines ? "tools" : "chat", false, {900, 600});
        QVERIFY(shown.page);
        QQuickWindow* window = shown.window;
        QQuickItem* flick = shown.flick;
        QQuickItem* rows = findItem(shown.page, engines ? "searchEngineList" : "quickPhraseList");
        QVERIFY(rows);
        // the list's top at the view's top
        auto* content = flick->property("contentItem").value<QQuickItem*>();
        flick->setProperty("contentY", rows->mapToItem(content, QPointF(0, 0)).y());
        QVERIFY(test::drawnAfter(window, flick));
        const qreal startY = flick->property("contentY").toReal();

        // a timer due every 4 ms on the main thread: how late it comes is how long the thread
        // was busy
        QElapsedTimer clock;
        clock.start();
        qint64 lastBeat = 0;
        qint64 longest = 0;
        QTimer beat;
        beat.setTimerType(Qt::PreciseTimer);
        connect(&beat, &QTimer::timeout, this, [&] {
            const qint64 now = clock.nsecsElapsed();
            longest = std::max(longest, now - lastBeat);
            lastBeat = now;
        });
        const QPoint at = sceneRect(shown.scroll).center();
        const QPoint global = window->mapToGlobal(at);
        std::thread wheel([window, at, global] {
            QElapsedTimer since;
            since.start();
            for (int notch = 0; notch < 50; ++notch) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                auto* event = new QWheelEvent(at, global, QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                                              Qt::NoScrollPhase, false);
                event->setTimestamp(ulong(since.elapsed()) + 1000);
                QCoreApplication::postEvent(window, event);
            }
        });
        lastBeat = clock.nsecsElapsed();
        beat.start(4);
        const qint64 cpu = threadCpuNs();
        std::atomic<bool> sent = false;
        QTimer::singleShot(1100, this, [&] { sent = true; });
        const bool stopped = test::waitUntil([&] { return sent && !flick->property("moving").toBool(); }, 60000);
        wheel.join();
        QVERIFY(test::drawnAfter(window, flick));
        const qint64 spentMs = (threadCpuNs() - cpu) / 1000000;
        beat.stop();
        const qint64 longestMs = longest / 1000000;
        qInfo("%s: longest busy stretch %lld ms, main thread %lld ms", QTest::currentDataTag(), longestMs, spentMs);
        QVERIFY(stopped);
        QVERIFY2(flick->property("contentY").toReal() > startY + 1000,
                 QByteArray::number(flick->property("contentY").toReal() - startY) + " px scrolled");
        QVERIFY2(longestMs < test::busyLimitMs(800), QByteArray::number(longestMs) + " ms busy without a break");
    }

    // The tools page with ten thousand engines holds about what a screenful of rows costs
    // while shown, not a row item for every engine, and gives it back when left: visits do
    // not add up.
    void searchEngineVisitsHoldLittleMemory()
    {
        fill(*m_state, QString());
        m_state->setSearchEngines(manyEngines());
        const auto restore = qScopeGuard([&] { m_state->setSearchEngines(SearchEngine::defaultEngines()); });
        m_state->setTools(test::builtinTools());
        QQmlApplicationEngine engine;
        QQuickWindow* window = test::showSettings(engine, false, {900, 600});
        QVERIFY(window);
        QQuickItem* root = window->contentItem();
        auto* flick = findItem(root, "settingsScroll")->property("contentItem").value<QQuickItem*>();
        const auto show = [&](const QString& section, const std::function<bool()>& shown) {
            return click(root, "section_" + section) && test::waitUntil(shown, 60000) && test::drawnAfter(window, flick);
        };
        const auto toolsShown = [&] { return test::findShown(root, "engineRow_bing") != nullptr; };
        const auto toolsGone = [&] { return findItem(root, "toolsSettingsPage") == nullptr; };
        constexpr qint64 kMB = 1024 * 1024;
        QVERIFY(show("general", toolsGone));
        const qint64 before = heldBytes();
        qint64 mostWhileShown = 0;
        for (int visit = 0; visit < 4; ++visit) {
            QVERIFY(show("tools", toolsShown));
            mostWhileShown = std::max(mostWhileShown, heldBytes() - before);
            QVERIFY(show("general", toolsGone));
        }
        const qint64 after = heldBytes() - before;
        qInfo("page shown: %lld KB, after four visits: %lld KB", mostWhileShown / 1024, after / 1024);
        QVERIFY2(mostWhileShown < 40 * kMB, QByteArray::number(mostWhileShown / 1024) + " KB held while the page is shown");
        QVERIFY2(after < 40 * kMB, QByteArray::number(after / 1024) + " KB held after four visits");
    }
};

TEGU_TEST_GUI_MAIN(TestSettingsLongListsWindow)
#include "test_settings_long_lists_window.moc"
