// The window's close control while an alert is up, through the application's own start-up in a
// child of this executable: a message past the session's token limit raises "Token上限已达到",
// or 清除本周统计 asks for its confirmation; a press on the close control, with the alert still
// up, closes the window and the application quits as it does without the alert.

#include "app_phase_run.h"
#include "common/app_phase.h"
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/records.h"
#include "common/test_main.h"

#include "app/content_view_model.h"
#include "app/tegu_app.h"
#include "conversation/conversation_engine.h"
#include "state/app_state.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)

using namespace tegu;

namespace {

const char* const kPhaseVariable = "TEGU_ALERT_CLOSE_PHASE";

struct Phase {
    TeguApp& app;
    int status = 0;

    bool check(bool ok, const QString& what)
    {
        if (!ok) {
            std::printf("ALERT-CLOSE-FAIL %s\n", qPrintable(what));
            std::fflush(stdout);
            status = 1;
        }
        return ok;
    }
};

// Raises the token limit's alert: a message past a limit of one token.
QString raiseTokenLimitAlert(Phase& p)
{
    AppState& state = p.app.appState();
    AIModel model = test::model(QStringLiteral("limited"));
    model.address = QStringLiteral("http://127.0.0.1:9/v1/chat/completions");
    state.setModels({model});
    ChatSession session = test::session(QStringLiteral("limited"));
    session.selectedModelId = model.id;
    state.setChatSessions({session});
    state.setCurrentSessionId(session.id);
    state.setSessionTokenLimit(1);
    state.saveData();
    p.app.chatEngine().sendMessage(QStringLiteral("a message of some forty characters here"), std::nullopt);
    return QStringLiteral("engineAlert");
}

// Asks to clear the week's statistics, from the statistics tab's button.
QString raiseClearConfirmation(Phase& p)
{
    StatisticsRecord record;
    record.id = QUuid::createUuid();
    record.timestamp = QDateTime::currentDateTimeUtc();
    record.type = StatisticsRecord::RecordType::chatCreated;
    p.app.appState().setStatisticsRecords({record});
    p.app.contentViewModel().selectTab(int(ContentViewModel::Tab::Statistics));
    QQuickItem* clear = nullptr;
    (void)QTest::qWaitFor([&] { return (clear = test::findInWindow(p.app.mainWindow(), QStringLiteral("clearButton"))); },
                          10000);
    p.check(clear && QMetaObject::invokeMethod(clear, "clicked"), QStringLiteral("the clear button is pressed"));
    return QStringLiteral("clearAlert");
}

void closeUnderTheAlert(Phase& p, const QByteArray& which)
{
    QQuickWindow* window = p.app.mainWindow();
    const QString alert = which == "statistics" ? raiseClearConfirmation(p) : raiseTokenLimitAlert(p);
    const bool up = QTest::qWaitFor([&] { return test::openPopupItem(window, alert) != nullptr; }, 10000);
    if (!p.check(up, alert + QStringLiteral(" is up")))
        return;
    QQuickItem* close = test::findInWindow(window, QStringLiteral("closeControl"));
    if (!p.check(close && close->isVisible(), QStringLiteral("the close control is shown")))
        return;

    // the window has the keyboard, as the user's window has when its control is pressed
    window->requestActivate();
    if (!p.check(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == window; }, 5000),
                 QStringLiteral("the window is active")))
        return;
    bool lastWindowClosed = false;
    const QMetaObject::Connection quitting =
        QObject::connect(qGuiApp, &QGuiApplication::lastWindowClosed, &p.app, [&] { lastWindowClosed = true; });
    QTest::mouseClick(window, Qt::LeftButton, {}, test::sceneRect(close).center());
    const bool closed = QTest::qWaitFor([&] { return !window->isVisible(); }, 5000);
    p.check(closed, QStringLiteral("a press on the close control closes the window under the alert"));
    p.check(lastWindowClosed, QStringLiteral("the application quits as the last window closes"));
    QObject::disconnect(quitting);
}

int runPhase(int argc, char** argv, const QByteArray& phase)
{
    return test::runPhaseInApp<Phase>(argc, argv, [&](Phase& p) { closeUnderTheAlert(p, phase); });
}

} // namespace

class TestAlertClose : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    void closeControlWorksUnderTheAlert_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::newRow("Token上限已达到") << "tokenLimit";
        QTest::newRow("清除本周统计") << "statistics";
    }
    void closeControlWorksUnderTheAlert()
    {
        QFETCH(QString, phase);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QVERIFY(tegu::test::runAppPhase(home.path(), kPhaseVariable, phase, "ALERT-CLOSE-FAIL"));
    }
};

int main(int argc, char** argv)
{
    return tegu::test::phaseTestMain<TestAlertClose>(argc, argv, kPhaseVariable, runPhase);
}

#include "test_alert_close.moc"
