// A control whose making is dropped half way (a sheet closed while its
// list still makes a row off screen) leaves nothing of that making open in its engine. One
// left open kept back the engine's report of every later binding error and made the engine
// warn when it went at the quit.
#include "common/test_main.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlIncubationController>
#include <QQmlIncubator>
#include <QQuickStyle>
#include <QtTest>
#include <atomic>
#include <memory>

namespace {

QStringList g_messages;
QtMessageHandler g_previous = nullptr;

void keepMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    g_messages.append(message);
    if (g_previous)
        g_previous(type, context, message);
}

// Incubates only when the test says so: the making stops where the test wants it.
class Steps : public QQmlIncubationController {};

} // namespace

class TestDroppedMaking : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QQuickStyle::setStyle(QStringLiteral("Basic")); }

    void aHalfMadeControlLeavesNothingOpen_data()
    {
        QTest::addColumn<QString>("source");
        for (const char* type : {"ChoiceBox", "InputField", "PrimaryButton", "SecondaryButton"})
            QTest::newRow(type) << QStringLiteral("%1 {}").arg(QLatin1String(type));
        // a card's test button hides its symbol while the test runs
        QTest::newRow("CardIconButton without its symbol") << QStringLiteral("CardIconButton { symbolShown: false }");
    }
    void aHalfMadeControlLeavesNothingOpen()
    {
        QFETCH(QString, source);
        Steps steps;
        auto engine = std::make_unique<QQmlEngine>();
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine->setIncubationController(&steps);
        QQmlComponent component(engine.get());
        component.setData(("import QtQuick\nimport Tegu.Views.Common\nimport Tegu.Views.Settings\n" + source).toUtf8(),
                          QUrl(QStringLiteral("qrc:/dropped.qml")));
        QVERIFY2(component.isReady(), qPrintable(component.errorString()));
        QQmlIncubator incubator(QQmlIncubator::Asynchronous);
        component.create(incubator);
        QCOMPARE(incubator.status(), QQmlIncubator::Loading);
        // one step: the objects are made, their bindings and completion are still to come
        std::atomic<bool> go{false};
        steps.incubateWhile(&go);
        QCOMPARE(incubator.status(), QQmlIncubator::Loading);
        incubator.clear();
        QCOMPARE(steps.incubatingObjectCount(), 0);

        g_messages.clear();
        g_previous = qInstallMessageHandler(keepMessage);
        engine.reset();
        qInstallMessageHandler(g_previous);
        for (const QString& message : std::as_const(g_messages))
            QVERIFY2(!message.contains(QStringLiteral("in the process of being created")), qPrintable(message));
    }
};

TEGU_TEST_GUI_MAIN(TestDroppedMaking)
#include "test_dropped_making.moc"
