// The application going away while its window still makes rows asynchronously (a list's cache
// rows are incubated between frames): the engine finishes them before it goes, instead of
// warning that objects were still being created at its destruction.
#include "common/qt_warnings.h"
#include "common/test_main.h"

#include "app/tegu_app.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlIncubator>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <memory>

using namespace tegu;

class TestAppTeardown : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        tegu::test::failOnQtWarnings();
        QQuickStyle::setStyle(QStringLiteral("Basic"));
    }

    void rowsUnderWayAreFinishedBeforeTheEngineGoes()
    {
        QTemporaryDir dir;
        UserDefaults store(dir.filePath(QStringLiteral("defaults.sqlite3")));
        AppState state(store);
        auto app = std::make_unique<TeguApp>(state);
        QVERIFY(app->createWindow());
        QQmlEngine* engine = qmlEngine(app->mainWindow());
        QVERIFY(engine);
        QVERIFY(engine->incubationController());

        auto* component = new QQmlComponent(engine, engine);
        component->setData("import QtQuick\nItem { Item {} Item {} }", QUrl());
        QVERIFY2(component->isReady(), qPrintable(component->errorString()));
        QQmlIncubator incubator(QQmlIncubator::Asynchronous);
        component->create(incubator);
        QVERIFY(incubator.isLoading());

        app.reset();
        // Finished rather than dropped: no warning failed the test, and the row exists.
        QVERIFY(incubator.isReady());
        delete incubator.object();
    }
};

TEGU_TEST_GUI_MAIN(TestAppTeardown)
#include "test_app_teardown.moc"
