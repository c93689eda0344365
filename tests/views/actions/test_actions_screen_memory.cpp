// The actions tab in the application's window over 1,000 actions, three of them due every
// minute and answered by a loopback model, the scheduler on a stepped clock. Each run's start
// and end changes the stored actions, and so does a trigger switched: the screen hears only of
// what such a change altered, and what it makes of a change does not stay behind (each one
// sent the whole list of actions again, which kept about half a megabyte until a collection
// that hardly ever came: 2 MB a minute while the tab was shown).

#include "common/action_fixtures.h"
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/records.h"
#include "common/resident_memory.h"
#include "common/strict_chat_server.h"
#include "common/test_main.h"

#include "actions/action_scheduler_service.h"
#include "app/tegu_app.h"
#include "platform/clock.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QAbstractItemModel>
#include <QMetaProperty>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <memory>

using namespace tegu;
using namespace tegu::test;

namespace {

constexpr int kActions = 1000;
constexpr int kEveryMinute = 3;
constexpr qint64 kMinuteMs = 60000;

enum class Change { tick, switchTrigger, renameAnother };

} // namespace

class TestActionsScreenMemory : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    StrictChatServer m_server;
    std::shared_ptr<ManualClock> m_clock = std::make_shared<ManualClock>();
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<TeguApp> m_app;

    QQuickWindow* window() const { return m_app->mainWindow(); }
    QQuickItem* item(const QString& name) const { return findItem(window()->contentItem(), name); }
    QObject* screenModel() const
    {
        QQuickItem* view = item(QStringLiteral("actionsView"));
        return view ? view->property("model").value<QObject*>() : nullptr;
    }
    QAbstractItemModel* actionRows() const
    {
        QQuickItem* list = item(QStringLiteral("actionListView"));
        return list ? list->property("model").value<QAbstractItemModel*>() : nullptr;
    }

    // One minute on: the actions due run, and their runs end.
    bool tick()
    {
        const int before = finishedRuns(*m_state);
        m_clock->advance(kMinuteMs);
        return QTest::qWaitFor([&] { return finishedRuns(*m_state) >= before + kEveryMinute; }, 30000);
    }
    // The chosen action's last trigger switched by its switch on the screen.
    bool switchTrigger()
    {
        const bool was = m_state->actions().first().triggers.last().isEnabled;
        QQuickItem* row = item(QStringLiteral("triggerRow%1").arg(m_state->actions().first().triggers.size() - 1));
        QQuickItem* toggle = row ? findItem(row, QStringLiteral("triggerSwitch")) : nullptr;
        if (!toggle || !toggle->isVisible())
            return false;
        QTest::mouseClick(window(), Qt::LeftButton, {}, sceneRect(toggle).center());
        return QTest::qWaitFor([&] { return m_state->actions().first().triggers.last().isEnabled != was; }, 5000);
    }
    void rename()
    {
        QList<Action> actions = m_state->actions();
        actions[1].name += QStringLiteral("·");
        m_state->setActions(actions);
    }

private Q_SLOTS:
    void initTestCase()
    {
        failOnQtWarnings();
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        QVERIFY(m_server.listen());
        m_clock->nowValue = QDateTime(QDate(2026, 12, 14), QTime(9, 0, 30), Qt::UTC);
        ActionSchedulerService::shared().setClock(m_clock);
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("defaults.sqlite3")));
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
        AIModel m = model(QStringLiteral("every-minute"));
        m.address = m_server.url();
        m_state->setModels({m});
        QList<Action> actions;
        for (int i = 0; i < kActions; ++i) {
            Action a;
            a.id = QUuid::createUuid();
            a.name = QStringLiteral("动作 %1").arg(i);
            a.selectedModelId = m.id;
            a.createdAt = at(kCreatedAtMs);
            a.messages = {message(Message::MessageRole::user, QStringLiteral("问题 %1").arg(i)),
                          message(Message::MessageRole::assistant, QStringLiteral("回答"))};
            // the shown history as long as its list shows: a run adds a row and drops one
            for (int r = 0; i < kEveryMinute && r < 30; ++r) {
                ActionExecution run;
                run.id = QUuid::createUuid();
                run.actionId = a.id;
                run.startTime = at(kCreatedAtMs + r * kMinuteMs);
                run.endTime = run.startTime.addSecs(2);
                run.duration = 2;
                run.status = ActionExecution::ExecutionStatus::success;
                a.executions.prepend(run);
            }
            a.triggers = fiveTriggers(i, kEveryMinute, a.createdAt);
            actions << a;
        }
        m_state->setActions(actions);
        m_app = std::make_unique<TeguApp>(*m_state);
        QVERIFY(m_app->createWindow());
        window()->resize(1100, 820);
        m_app->show();
        QVERIFY(QTest::qWaitForWindowExposed(window()));
        QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("sidebarButton1")), 10000);
        QTest::mouseClick(window(), Qt::LeftButton, {}, sceneRect(item(QStringLiteral("sidebarButton1"))).center());
        QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("triggerRow4")) && item(QStringLiteral("triggerRow4"))->isVisible(), 30000);
        // the minute the window showed in runs the three at once
        QTRY_COMPARE_WITH_TIMEOUT(finishedRuns(*m_state), 31 * kEveryMinute, 30000);
        QVERIFY(screenModel());
        QVERIFY(actionRows());
    }

    void cleanupTestCase()
    {
        m_app.reset();
        ActionSchedulerService::shared().setClock({});
    }

    // Every notification the screen's model sends while the change goes on is of a value that
    // changed, and the list of actions reports only the rows it changed (the runs' action, the
    // first, is the one shown).
    void aChangeAnnouncesOnlyWhatItChanged_data()
    {
        QTest::addColumn<int>("change");
        QTest::addColumn<int>("rowsChanged");
        QTest::newRow("a minute's runs") << int(Change::tick) << 0;
        QTest::newRow("a trigger switched") << int(Change::switchTrigger) << 0;
        QTest::newRow("another action renamed") << int(Change::renameAnother) << 1;
    }
    void aChangeAnnouncesOnlyWhatItChanged()
    {
        QFETCH(int, change);
        QFETCH(int, rowsChanged);
        QObject* vm = screenModel();
        const QMetaObject* meta = vm->metaObject();
        QList<QMetaProperty> properties;
        QList<QVariant> before;
        QHash<int, std::shared_ptr<QSignalSpy>> spies; // by notify signal
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
            const QMetaProperty p = meta->property(i);
            if (!p.hasNotifySignal())
                continue;
            properties << p;
            before << p.read(vm);
            if (!spies.contains(p.notifySignalIndex()))
                spies.insert(p.notifySignalIndex(), std::make_shared<QSignalSpy>(vm, p.notifySignal()));
        }
        QVERIFY(!properties.isEmpty());
        QSignalSpy rows(actionRows(), &QAbstractItemModel::dataChanged);
        QSignalSpy reset(actionRows(), &QAbstractItemModel::modelReset);
        switch (Change(change)) {
        case Change::tick:
            QVERIFY2(tick(), "runs did not end");
            break;
        case Change::switchTrigger:
            QVERIFY(switchTrigger());
            break;
        case Change::renameAnother:
            rename();
            break;
        }
        QTest::qWait(100);
        QStringList needless;
        for (auto spy = spies.cbegin(); spy != spies.cend(); ++spy) {
            if (spy.value()->isEmpty())
                continue;
            bool changed = false;
            for (int i = 0; i < properties.size(); ++i)
                if (properties.at(i).notifySignalIndex() == spy.key() && properties.at(i).read(vm) != before.at(i))
                    changed = true;
            if (!changed)
                needless << QStringLiteral("%1 ×%2").arg(QString::fromLatin1(meta->method(spy.key()).name())).arg(spy.value()->size());
        }
        QVERIFY2(needless.isEmpty(), qPrintable(QStringLiteral("sent with nothing of theirs changed: ") + needless.join(", ")));
        int changedRows = 0;
        for (const QList<QVariant>& args : std::as_const(rows))
            changedRows += args.at(1).toModelIndex().row() - args.at(0).toModelIndex().row() + 1;
        QCOMPARE(changedRows, rowsChanged);
        QCOMPARE(reset.size(), 0);
        QCOMPARE(actionRows()->rowCount(), kActions);
    }

    // What the heap holds after many changes shown: each one kept about half a megabyte.
    // The runs themselves add some 20 KB a minute to the store and the history.
    void changesKeepNoMemory_data()
    {
        QTest::addColumn<int>("change");
        QTest::addColumn<int>("times");
        QTest::addColumn<qint64>("boundKB");
        QTest::newRow("a minute's runs") << int(Change::tick) << 20 << qint64(8 * 1024);
        QTest::newRow("a trigger switched") << int(Change::switchTrigger) << 30 << qint64(4 * 1024);
    }
    void changesKeepNoMemory()
    {
        QFETCH(int, change);
        QFETCH(int, times);
        QFETCH(qint64, boundKB);
        QTest::qWait(200);
        const qint64 start = heapInUseBytes();
        for (int i = 0; i < times; ++i)
            QVERIFY(Change(change) == Change::tick ? tick() : switchTrigger());
        QTest::qWait(200);
        const qint64 keptKB = (heapInUseBytes() - start) / 1024;
        qInfo("%lld KB kept over %d changes", keptKB, times);
        QVERIFY2(keptKB < boundKB, qPrintable(QStringLiteral("%1 KB kept per change").arg(keptKB / times)));
    }
};

TEGU_TEST_GUI_MAIN(TestActionsScreenMemory)
#include "test_actions_screen_memory.moc"
