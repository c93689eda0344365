// Every settings section in a window under xvfb, light and dark, at the two smallest sizes a
// user meets: each opens at its top, the end of its page scrolls fully into view, and the
// page's last control there lies wholly inside the view and takes a press. It leaves a
// screenshot of each page's end in the build folder.

#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "settings_window_support.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "views/settings/settings_view_model.h"

#include <QDir>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QWheelEvent>
#include <functional>

using namespace tegu;
using tegu::test::click;
using tegu::test::findItem;
using tegu::test::sceneRect;

namespace {

// What a user can press or type into: controls and text inputs that are shown and enabled.
bool isControl(const QQuickItem* item)
{
    return item->isVisible() && item->isEnabled() && item->width() > 0 && item->height() > 0
           && (item->inherits("QQuickControl") || item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit"))
           && (!item->inherits("QQuickTextEdit") || !item->property("readOnly").toBool());
}

// The control of the page lowest down (its bottom edge), the one nearest the end.
QQuickItem* lastControl(QQuickItem* item, QQuickItem* best = nullptr)
{
    if (!item->isVisible())
        return best;
    if (isControl(item) && (!best || sceneRect(item).bottom() > sceneRect(best).bottom()))
        best = item;
    for (QQuickItem* child : item->childItems())
        best = lastControl(child, best);
    return best;
}

void wheel(QQuickWindow* window, QPoint at)
{
    QWheelEvent event(at, window->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(window, &event);
}

bool within(const QQuickItem* ancestor, const QQuickItem* item)
{
    for (; item; item = item->parentItem())
        if (item == ancestor)
            return true;
    return false;
}

} // namespace

class TestSettingsSectionsWindow : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;

private slots:
    void initTestCase()
    {
        tegu::test::failOnQtWarnings();
        QDir().mkpath(TEGU_BINARY_DIR "/screenshots");
        m_store = std::make_unique<UserDefaults>(m_dir.filePath("defaults.sqlite3"));
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
        // the built-in tools' page with every tool and the stock search engines
        m_state->setTools(test::builtinTools());
        m_state->setSearchEngines(SearchEngine::defaultEngines());
        SettingsViewModel::setAppState(m_state.get());
    }
    void cleanupTestCase() { SettingsViewModel::setAppState(nullptr); }

    void pageEndsInView_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("dark");
        for (const QSize size : {QSize(900, 600), QSize(1100, 720)})
            for (const bool dark : {false, true})
                QTest::addRow("%dx%d %s", size.width(), size.height(), dark ? "dark" : "light") << size << dark;
    }
    void pageEndsInView()
    {
        QFETCH(QSize, size);
        QFETCH(bool, dark);
        QQmlApplicationEngine engine;
        QQuickWindow* window = test::showSettings(engine, dark, size);
        QVERIFY(window);
        QQuickItem* root = window->contentItem();
        QQuickItem* scroll = findItem(root, "settingsScroll");
        QVERIFY(scroll);
        auto* flick = scroll->property("contentItem").value<QQuickItem*>();
        QVERIFY(flick);
        QQuickItem* loader = findItem(root, "settingsPageLoader");
        QVERIFY(loader);

        bool first = true;
        for (const SettingsViewModel::SectionInfo& section : SettingsViewModel::sections()) {
            const QByteArray key = section.key.toUtf8();
            if (!first) {
                // the section before is still being scrolled down when this one is chosen
                flick->setProperty("contentY", 0);
                wheel(window, sceneRect(scroll).center());
                wheel(window, sceneRect(scroll).center());
            }
            first = false;
            QVERIFY2(click(root, "section_" + section.key), key);
            QVERIFY2(test::waitUntil([&] { return findItem(root, "sectionTitle")->property("text") == section.title; }),
                     key);
            QVERIFY2(test::waitUntil([&] { return !flick->property("moving").toBool(); }), key);
            auto* page = loader->property("item").value<QQuickItem*>();
            QVERIFY2(page, key);
            // it opens at its top, wherever the section before was scrolled to
            QVERIFY2(flick->property("contentY").toDouble() == 0,
                     key + " opens at " + QByteArray::number(flick->property("contentY").toDouble()));
            QVERIFY2(sceneRect(page).top() > sceneRect(scroll).top(), key);

            // to the end with the wheel, as far as the view lets it go
            QVERIFY2(test::waitUntil([&] {
                wheel(window, sceneRect(scroll).center());
                return flick->property("atYEnd").toBool();
            }), key);
            QVERIFY2(test::waitUntil([&] { return !flick->property("moving").toBool(); }), key);
            const QRect view = sceneRect(scroll);
            QVERIFY2(sceneRect(page).bottom() < view.bottom(), key + " ends out of reach");
            QVERIFY(window->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/screenshots/settings_end_%1_%2x%3_%4.png")
                                                  .arg(section.key)
                                                  .arg(size.width())
                                                  .arg(size.height())
                                                  .arg(dark ? "dark" : "light")));
            QQuickItem* control = lastControl(page);
            if (!control)
                continue; // a page that offers nothing to press
            const QRect where = sceneRect(control);
            QVERIFY2(view.contains(where), key + " " + control->metaObject()->className() + " " + control->objectName().toUtf8()
                                               + " only partly shown");

            // a press on it reaches it (and is let go of outside, so nothing is done)
            QTest::mousePress(window, Qt::LeftButton, {}, where.center());
            QQuickItem* grabber = window->mouseGrabberItem();
            if (grabber)
                grabber->ungrabMouse();
            QTest::mouseRelease(window, Qt::LeftButton, {}, where.center());
            QVERIFY2(within(control, grabber), key + " takes no press");
        }
    }

    // Tab through a long page: each control that takes the focus is scrolled wholly into view,
    // those below the first screen included. Then another section, and this one again, open at
    // their top.
    void tabKeepsTheFocusInView_data()
    {
        QTest::addColumn<QString>("section");
        for (const char* key : {"chat", "general", "tools"})
            QTest::newRow(key) << QString::fromLatin1(key);
    }
    void tabKeepsTheFocusInView()
    {
        QFETCH(QString, section);
        QQmlApplicationEngine engine;
        QQuickWindow* window = test::showSettings(engine, false, {900, 600});
        QVERIFY(window);
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QQuickItem* root = window->contentItem();
        QQuickItem* scroll = findItem(root, "settingsScroll");
        auto* flick = scroll->property("contentItem").value<QQuickItem*>();
        QQuickItem* loader = findItem(root, "settingsPageLoader");
        QVERIFY(click(root, "section_" + section));
        QQuickItem* page = nullptr;
        QVERIFY(test::waitUntil([&] { return (page = loader->property("item").value<QQuickItem*>()) && page->isVisible(); }));
        const QRect view = sceneRect(scroll);

        // from the first control of the page on
        QQuickItem* first = nullptr;
        std::function<void(QQuickItem*)> topmost = [&](QQuickItem* item) {
            if (!item->isVisible())
                return;
            if (isControl(item) && item->property("focusPolicy").toInt() & Qt::TabFocus
                && (!first || sceneRect(item).top() < sceneRect(first).top()))
                first = item;
            for (QQuickItem* child : item->childItems())
                topmost(child);
        };
        topmost(page);
        QVERIFY(first);
        first->forceActiveFocus(Qt::TabFocusReason);
        QVERIFY(first->hasActiveFocus());
        QQuickItem* focused = first;
        for (int i = 0; i < 80; ++i) {
            // a text area keeps Tab for itself: the next control of the chain takes the focus instead
            if (focused->inherits("QQuickTextEdit"))
                focused->nextItemInFocusChain()->forceActiveFocus(Qt::TabFocusReason);
            else
                QTest::keyClick(window, Qt::Key_Tab);
            QQuickItem* now = window->activeFocusItem();
            if (!within(page, now) || now == focused)
                break;
            focused = now;
            QVERIFY(test::waitUntil([&] { return !flick->property("moving").toBool(); }));
            QVERIFY2(view.contains(sceneRect(focused)),
                     qPrintable(QStringLiteral("%1 %2 at %3..%4 out of the view %5..%6")
                                    .arg(focused->metaObject()->className(), focused->objectName())
                                    .arg(sceneRect(focused).top())
                                    .arg(sceneRect(focused).bottom())
                                    .arg(view.top())
                                    .arg(view.bottom())));
        }
        // the page was tabbed through to below its first screen
        QVERIFY(flick->property("contentY").toDouble() > 0);

        const QString other = section == "general" ? "chat" : "general";
        for (const QString& key : {other, section}) {
            QVERIFY(click(root, "section_" + key));
            QVERIFY(test::waitUntil([&] { return loader->property("item").value<QQuickItem*>() != page; }));
            page = loader->property("item").value<QQuickItem*>();
            QCOMPARE(flick->property("contentY").toDouble(), 0.0);
        }
    }

    // Each section's top, and the sheets its buttons open, light and dark at both sizes: every
    // sheet lies wholly inside the window and closes again. It leaves a screenshot of each.
    void sheetsInsideTheWindow_data() { pageEndsInView_data(); }
    void sheetsInsideTheWindow()
    {
        QFETCH(QSize, size);
        QFETCH(bool, dark);
        const QString suffix = QStringLiteral("%1x%2_%3").arg(size.width()).arg(size.height()).arg(dark ? "dark" : "light");
        const QHash<QString, QStringList> sheets{
            {"models", {"pickModelButton", "addCustomModelButton", "addEmbeddingModelButton"}},
            {"chat", {"addQuickPhraseButton"}},
            {"tools", {"addSearchEngineButton"}},
            {"mcp", {"addMCPServiceButton", "mcpJsonButton"}},
            {"acp", {"addACPButton"}},
            {"agents", {"addAgentButton"}},
            {"connections", {"addConnectionButton"}},
            {"audio", {"addCustomTTSButton"}},
            {"modelGateways", {"addGatewayButton"}},
            {"general", {"text:清理图片缓存", "text:清理统计信息"}},
        };
        QQmlApplicationEngine engine;
        QQuickWindow* window = test::showSettings(engine, dark, size);
        QVERIFY(window);
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QQuickItem* root = window->contentItem();
        QQuickItem* overlay = nullptr;
        for (QQuickItem* top : {root, root->parentItem()})
            for (QQuickItem* child : top ? top->childItems() : QList<QQuickItem*>{})
                if (child->inherits("QQuickOverlay"))
                    overlay = child;
        QVERIFY(overlay);
        const auto shownSheets = [&] {
            QList<QQuickItem*> shown;
            for (QQuickItem* child : overlay->childItems())
                if (child->isVisible() && child->inherits("QQuickPopupItem") && child->parent()
                    && child->parent()->property("opened").toBool())
                    shown << child;
            return shown;
        };
        // (qWait: a sheet made by a loader goes with the loader's deferred deletion)
        const auto allClosed = [&](int ms) {
            for (int waited = 0; waited <= ms; waited += 50) {
                if (shownSheets().isEmpty())
                    return true;
                QTest::qWait(50);
            }
            return false;
        };
        const QRect inWindow(QPoint(0, 0), size);
        QQuickItem* loader = findItem(root, "settingsPageLoader");
        for (const SettingsViewModel::SectionInfo& section : SettingsViewModel::sections()) {
            const QByteArray key = section.key.toUtf8();
            QVERIFY2(click(root, "section_" + section.key), key);
            QVERIFY2(test::waitUntil([&] {
                auto* page = loader->property("item").value<QQuickItem*>();
                return findItem(root, "sectionTitle")->property("text") == section.title && page && page->isVisible();
            }), key);
            QTest::qWait(50);
            QVERIFY(window->grabWindow().save(
                QStringLiteral(TEGU_BINARY_DIR "/screenshots/settings_top_%1_%2.png").arg(section.key, suffix)));
            for (const QString& button : sheets.value(section.key)) {
                const QByteArray what = key + " " + button.toUtf8();
                QQuickItem* item = button.startsWith("text:") ? test::findShownText(root, button.mid(5)) : test::findShown(root, button);
                QVERIFY2(item, what);
                while (item && !item->inherits("QQuickAbstractButton"))
                    item = item->parentItem(); // from the text to its button
                QVERIFY2(item && QMetaObject::invokeMethod(item, "clicked"), what);
                QVERIFY2(test::waitUntil([&] { return !shownSheets().isEmpty(); }), what + " opens nothing");
                QTest::qWait(300); // the sheet's opening transition
                for (QQuickItem* sheet : shownSheets())
                    QVERIFY2(inWindow.contains(sceneRect(sheet)),
                             what + " sheet at " + QByteArray::number(sceneRect(sheet).x()) + ","
                                 + QByteArray::number(sceneRect(sheet).y()) + " "
                                 + QByteArray::number(sceneRect(sheet).width()) + "x"
                                 + QByteArray::number(sceneRect(sheet).height()));
                QVERIFY(window->grabWindow().save(
                    QStringLiteral(TEGU_BINARY_DIR "/screenshots/settings_sheet_%1_%2.png").arg(QString(button).remove("text:"), suffix)));
                QTest::keyClick(window, Qt::Key_Escape);
                if (!allClosed(1000)) {
                    QQuickItem* cancel = test::findShownText(overlay, QStringLiteral("取消"));
                    QVERIFY2(cancel, what + " has no 取消");
                    QMetaObject::invokeMethod(cancel->inherits("QQuickAbstractButton") ? cancel : cancel->parentItem(), "clicked");
                }
                QVERIFY2(allClosed(10000), what + " stays open");
            }
        }
    }
};

TEGU_TEST_GUI_MAIN(TestSettingsSectionsWindow)
#include "test_settings_sections_window.moc"
