// The model catalogue's picker in the main window under xvfb, over a catalogue whose provider
// lists ten thousand models: the picker makes only the rows in view, its last row shows once
// the list is scrolled to its end, and choosing it leaves the list where it is. Light and dark
// screenshots at both window sizes in the build folder.
#include "catalogues/catalogue_addresses.h"
#include "common/loopback_server.h"
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/test_main.h"

#include "app/tegu_app.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <memory>

using namespace tegu;
using namespace tegu::test;

namespace {

// The label compared in the test spells this number out as 10000, so a change here needs that
// string changed too. The last row's name follows by itself as modelRow_9999.
constexpr int kModels = 10000;

// One provider, with its models keyed by id. QJsonObject keeps its keys sorted as strings, so
// model-10 is written before model-2 and a row's index need not be the number in its model's id.
QByteArray bigCatalogue(const QString& api)
{
    QJsonObject models;
    for (int i = 0; i < kModels; ++i) {
        const QString id = QStringLiteral("model-%1").arg(i);
        models.insert(id, QJsonObject{{"id", id},
                                      {"name", QStringLiteral("Model %1").arg(i)},
                                      {"tool_call", i % 2 == 0},
                                      {"modalities", QJsonObject{{"input", QJsonArray{"text"}}, {"output", QJsonArray{"text"}}}}});
    }
    const QJsonObject root{{"big", QJsonObject{{"id", "big"}, {"name", "Big Provider"}, {"npm", "@ai-sdk/openai-compatible"},
                                               {"api", api}, {"models", models}}}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

} // namespace

class TestCatalogueWindow : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    LoopbackServer m_server;
    // Each of these three is built on the one above it, and members are destroyed in reverse, so
    // the app goes before the state and the state before the store.
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<TeguApp> m_app;

    QQuickWindow* window() const { return m_app->mainWindow(); }
    QQuickItem* item(const QString& name) const { return findInWindow(window(), name); }
    // Says nothing about the viewport: a row that exists but is scrolled out of the list can pass,
    // so the test compares rectangles as well.
    bool shown(const QString& name) const
    {
        QQuickItem* i = item(name);
        return i && i->isVisible() && i->width() > 0;
    }
    // False when the item does not show.
    bool click(const QString& name)
    {
        if (!QTest::qWaitFor([&] { return shown(name); }, 30000))
            return false;
        // The click goes to the window at the centre of the item's rectangle, so it reaches
        // whatever lies on top there. True means that it was sent, not that anything reacted.
        QTest::mouseClick(window(), Qt::LeftButton, {}, sceneRect(item(name)).center());
        return true;
    }
    int rowsAlive() const { return countItemsNamed(window()->contentItem(), QStringLiteral("modelRow_")); }

private Q_SLOTS:
    void initTestCase()
    {
        tegu::test::failOnQtWarnings();
        // The style has to be chosen before the first QML that uses Qt Quick Controls is loaded,
        // hence before createWindow().
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        QVERIFY(m_server.listen());
        m_server.route("/models.json", ScriptedReply::text(bigCatalogue(m_server.url("/v1")), 200, "application/json"));
        // The address is set before the app exists, so no load can start from another one.
        catalogues::setModelCatalogueURL(m_server.url("/models.json"));
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("defaults.sqlite3")));
        m_state = std::make_unique<AppState>(*m_store);
        m_app = std::make_unique<TeguApp>(*m_state);
        QVERIFY(m_app->createWindow());
        m_app->show();
        QVERIFY(QTest::qWaitForWindowExposed(window()));
    }

    // Drops the app and its window while the state, store and server it works with are still
    // alive.
    void cleanupTestCase() { m_app.reset(); }

    // Both rows run in the same window of the same app, so each run has to leave the picker closed
    // for the next.
    void tenThousandModelsMakeOnlyTheRowsInView_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("dark");
        QTest::newRow("1100x720 light") << QSize(1100, 720) << false;
        QTest::newRow("900x600 dark") << QSize(900, 600) << true;
    }
    void tenThousandModelsMakeOnlyTheRowsInView()
    {
        QFETCH(QSize, size);
        QFETCH(bool, dark);
        window()->resize(size);
        m_state->setTheme(dark ? AppState::Theme::dark : AppState::Theme::light);
        const QString suffix = QStringLiteral("%1x%2_%3").arg(size.width()).arg(size.height()).arg(dark ? "dark" : "light");
        QVERIFY(click(QStringLiteral("sidebarButton3")));
        QVERIFY(click(QStringLiteral("pickModelButton")));
        QVERIFY(click(QStringLiteral("providerRow_0")));
        QTRY_VERIFY_WITH_TIMEOUT(rowsAlive() > 0, 30000);
        // Gives the list time to make more rows before they are counted; counting at the first row
        // could pass too early.
        QTest::qWait(200);
        QVERIFY2(rowsAlive() < 100, qPrintable(QString::number(rowsAlive())));
        QCOMPARE(item(QStringLiteral("modelCount"))->property("text").toString(), QStringLiteral("10000 个模型"));

        // to the end: the last model and the entry of a name of one's own below it
        QQuickItem* list = item(QStringLiteral("modelList"));
        QVERIFY(list);
        QVERIFY(QMetaObject::invokeMethod(list, "positionViewAtEnd"));
        const QString lastName = QStringLiteral("modelRow_%1").arg(kModels - 1);
        // The row has to lie wholly inside the list's rectangle, not merely exist. The lookup by
        // name is dereferenced only after shown() has found the item.
        QTRY_VERIFY(shown(lastName) && sceneRect(list).contains(sceneRect(item(lastName)))
                    && shown(QStringLiteral("customEntry")));
        // Counted again after the jump: the rows from the top must not pile up with those at the
        // end.
        QVERIFY2(rowsAlive() < 100, qPrintable(QString::number(rowsAlive())));

        // choosing it marks it where it stands
        const qreal atEnd = list->property("contentY").toReal();
        QVERIFY(click(lastName));
        QTRY_VERIFY(item(lastName) && item(lastName)->property("selected").toBool());
        QTRY_VERIFY(item(QStringLiteral("confirmButton"))->isEnabled());
        // Compared only after the selection has taken effect, so a scroll set off by choosing the
        // row would show here.
        QCOMPARE(list->property("contentY").toReal(), atEnd);
        QTest::qWait(300);
        QDir().mkpath(QStringLiteral(TEGU_BINARY_DIR "/screenshots"));
        QVERIFY(window()->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/screenshots/catalogue_long_%1.png").arg(suffix)));

        QVERIFY(click(QStringLiteral("cancelButton")));
        // Waits until the picker is gone, or the next row's clicks could land on the closing one.
        QTRY_VERIFY(!item(QStringLiteral("providerRow_0")));
    }
};

TEGU_TEST_GUI_MAIN(TestCatalogueWindow)
#include "test_catalogue_window.moc"
