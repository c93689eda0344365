// The rules of what the window says about saves that cannot land, without a window: the line
// names the cause while it lasts and says when the changes are in again; the quit's question
// names what is not saved and why, and the quit goes on once they are in or are given up.

#include "common/store_write_lock.h"
#include "common/test_main.h"

#include "app/save_status.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/user_defaults.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <chrono>
#include <memory>

using namespace tegu;
using WriteLock = test::StoreWriteLock;
using namespace std::chrono_literals;
using Problem = UserDefaults::WriteProblem;

namespace {

QString nameOf(const QString& unsaved)
{
    if (unsaved.startsWith(QStringLiteral("notes/")))
        return QStringLiteral("笔记「%1」").arg(unsaved.mid(6));
    return unsaved == QStringLiteral("hidden") ? QString() : QStringLiteral("设置与其他数据");
}

} // namespace

class TestSaveStatus : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<UserDefaults> m_store;
    std::shared_ptr<ManualClock> m_clock;
    QString m_path;

    void saveBehindLock()
    {
        auto b = m_store->batch();
        b.setInteger(QStringLiteral("count"), 3);
        b.setElements(QStringLiteral("notes"), {{QStringLiteral("a"), "{}"}, {QStringLiteral("b"), "{}"}});
        b.setInteger(QStringLiteral("hidden"), 1);
    }

private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_path = m_dir->filePath(QStringLiteral("defaults.sqlite3"));
        m_store = std::make_unique<UserDefaults>(m_path);
        m_store->setInteger(QStringLiteral("first"), 1);
        m_store->flush();
        m_clock = std::make_shared<ManualClock>();
    }
    void cleanup()
    {
        m_store.reset();
        m_dir.reset();
    }

    // Every cause the store can give has words of its own in the window.
    void causeNamed_data()
    {
        QTest::addColumn<Problem>("problem");
        QTest::addColumn<QString>("detail");
        // What the file system says stops the writes, on /d/defaults.sqlite3; empty for nothing.
        QTest::addColumn<QString>("access");
        QTest::addColumn<QString>("words");
        const QString io = QStringLiteral("disk I/O error (10)");
        const QString immutable = QStringLiteral("数据文件被标记为不可更改（chattr +i 或 +a）");
        QTest::newRow("disk full") << Problem::diskFull << io << QString() << QStringLiteral("磁盘空间已满");
        QTest::newRow("read-only") << Problem::readOnly << io << QString() << QStringLiteral("不可写入");
        QTest::newRow("held") << Problem::heldByAnother << io << QString() << QStringLiteral("另一个程序占用");
        QTest::newRow("folder gone") << Problem::fileGone << io << QString() << QStringLiteral("数据文件夹已被删除");
        QTest::newRow("folder taken by another start")
            << Problem::folderTaken << io << QString() << QStringLiteral("另一个 TEGU 已在那里启动");
        QTest::newRow("other") << Problem::failed << io << QString() << QStringLiteral("写入出错（disk I/O error (10)）");
        QTest::newRow("read-only, the file immutable")
            << Problem::readOnly << io << immutable << QStringLiteral("无法写入 /d/defaults.sqlite3：") + immutable;
        QTest::newRow("a lost log not written into the store")
            << Problem::logAtRisk << io << QString()
            << QStringLiteral("日志在运行时被删除，其中的更改还没能写进数据文件（disk I/O error (10)）");
        QTest::newRow("a lost log, no room") << Problem::logAtRisk << QString() << QString()
                                             << QStringLiteral("还没能写进数据文件（磁盘空间已满）");
        // Not a full disk: the room for it could not be set apart in an immutable file.
        QTest::newRow("a lost log, the file immutable")
            << Problem::logAtRisk << QString() << immutable
            << QStringLiteral("日志在运行时被删除，其中的更改还没能写进数据文件（无法写入 /d/defaults.sqlite3：") + immutable;
    }
    void causeNamed()
    {
        QFETCH(Problem, problem);
        QFETCH(QString, detail);
        QFETCH(QString, access);
        QFETCH(QString, words);
        UserDefaults::WriteStatus status;
        status.problem = problem;
        status.detail = detail;
        if (!access.isEmpty())
            status.access = {QStringLiteral("/d/defaults.sqlite3"), access, {}};
        QVERIFY2(SaveStatus::causeText(status).contains(words), qPrintable(SaveStatus::causeText(status)));
        if (!access.isEmpty())
            QVERIFY2(!SaveStatus::causeText(status).contains(QStringLiteral("磁盘空间已满")),
                     qPrintable(SaveStatus::causeText(status)));
    }

    // While the writes fail the line says why; once they are in (with no new edit) it says so
    // for a while, then goes.
    void lineWhileFailingAndAfter()
    {
        SaveStatus status(*m_store, m_clock, nameOf);
        QVERIFY(status.line().isEmpty());
        WriteLock lock(m_path);
        QVERIFY(lock.held());
        saveBehindLock();
        QTRY_VERIFY_WITH_TIMEOUT(status.failing(), 20000);
        QVERIFY2(status.line().contains(QStringLiteral("更改未能保存：数据文件正被另一个程序占用")), qPrintable(status.line()));
        QVERIFY(status.quitText().isEmpty()); // no quit asked
        lock.release();
        QTRY_VERIFY_WITH_TIMEOUT(!status.failing(), 20000);
        QCOMPARE(status.line(), QStringLiteral("✓ 之前未保存的更改已全部保存"));
        m_clock->advance(SaveStatus::kSavedLineMs - 1);
        QVERIFY(!status.line().isEmpty());
        m_clock->advance(1);
        QVERIFY(status.line().isEmpty());
    }

    // A quit with changes not in: the question names them (a named one once, those the namer
    // leaves out not at all) and the cause. Waiting, the quit goes on by itself once they are
    // in; giving them up, at once, and the store's close does not wait for them either; nor is
    // a change given up then said to be saved, in the window or the log.
    void quitQuestion_data()
    {
        QTest::addColumn<bool>("wait");
        QTest::newRow("wait") << true;
        QTest::newRow("quit without them") << false;
    }
    void quitQuestion()
    {
        QFETCH(bool, wait);
        auto owned = std::make_unique<SaveStatus>(*m_store, m_clock, nameOf);
        SaveStatus& status = *owned;
        QSignalSpy ready(&status, &SaveStatus::quitReady);
        auto lock = std::make_unique<WriteLock>(m_path);
        QVERIFY(lock->held());
        saveBehindLock();
        QTRY_VERIFY_WITH_TIMEOUT(status.failing(), 20000);
        QVERIFY(!status.quitWhenSaved(200ms));
        QVERIFY(status.quitQuestion());
        QVERIFY(!status.quitMayGoOn());
        const QString text = status.quitText();
        QVERIFY2(text.contains(QStringLiteral("以下更改尚未保存：设置与其他数据、笔记「a」、笔记「b」。")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("原因：数据文件正被另一个程序占用")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("可以等待保存完成")), qPrintable(text));
        if (wait) {
            status.waitForSave();
            QVERIFY(status.quitWaiting());
            QVERIFY(status.quitText().contains(QStringLiteral("完成后会自动退出")));
            QTest::qWait(300);
            QCOMPARE(ready.count(), 0); // not while the lock is held
            lock->release();
            // Looked at now and then while the quit waits.
            QTRY_VERIFY_WITH_TIMEOUT((m_clock->advance(SaveStatus::kQuitLookMs), ready.count() == 1), 20000);
            QVERIFY(status.quitMayGoOn());
            QCOMPARE(m_store->integer(QStringLiteral("count")), std::optional<qint64>(3));
            QVERIFY(m_store->allWritten());
            return;
        }
        LogCapture log;
        status.quitWithoutSaving();
        QCOMPARE(ready.count(), 1);
        QVERIFY(status.quitMayGoOn());
        QVERIFY(!status.quitQuestion());
        // The store's word that nothing fails any more has come.
        QTRY_VERIFY_WITH_TIMEOUT(!status.failing(), 20000);
        QVERIFY2(!status.line().contains(QStringLiteral("已全部保存")), qPrintable(status.line()));
        QVERIFY(!log.contains(QStringLiteral("已全部保存")));
        owned.reset();
        QElapsedTimer closing;
        closing.start();
        m_store.reset();
        QVERIFY2(closing.elapsed() < 3000, qPrintable(QString::number(closing.elapsed())));
    }

    // A quit whose writes are in asks nothing.
    void quitWithEverythingIn()
    {
        SaveStatus status(*m_store, m_clock, nameOf);
        m_store->setInteger(QStringLiteral("count"), 4);
        QVERIFY(status.quitWhenSaved(10s));
        QVERIFY(!status.quitQuestion());
        QVERIFY(status.quitMayGoOn());
    }
};

TEGU_TEST_MAIN(TestSaveStatus)
#include "test_save_status.moc"
