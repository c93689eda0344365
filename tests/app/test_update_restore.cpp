// An update killed between its two renames leaves the install moved aside as TEGU.back with
// no TEGU beside it. The real application, copied into an install folder that the replace
// probe then replaces and is killed in, puts the install back when it is started from the
// backup, or by the relaunch waiter that finds the install's program gone.

#include "common/test_main.h"
#include "updater/install_locator.h"
#include "updater/relaunch_waiter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <unistd.h>

using namespace tegu;

namespace {

// Gives false when the file can't be opened or takes fewer bytes than given. It creates no
// folders, so the test makes each parent with mkpath first.
bool writeText(const QString& path, const QByteArray& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// A file that is missing or unreadable reads as empty, so the comparison with "old release" at the
// end of the test fails for a lost file as well as for a changed one.
QByteArray readText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Signal 0 is never delivered; kill only reports whether the pid could be signalled. A child that
// has exited but has not been reaped still counts as alive.
bool alive(qint64 pid) { return ::kill(pid_t(pid), 0) == 0; }

} // namespace

class TestUpdateRestore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void restoredByARealStart_data()
    {
        QTest::addColumn<bool>("byWaiter");
        QTest::newRow("the backup's own program") << false;
        QTest::newRow("the relaunch waiter") << true;
    }
    void restoredByARealStart()
    {
        QFETCH(bool, byWaiter);
        QTemporaryDir root;
        // The new release and the probe's signal file live outside the install's parent folder, so
        // that folder holds only what the replace and the restore leave there.
        QTemporaryDir staged;
        const QString install = root.filePath(QStringLiteral("TEGU"));
        const QString program = install + QStringLiteral("/bin/tegu");
        QVERIFY(QDir().mkpath(install + QStringLiteral("/bin")));
        QVERIFY(QDir().mkpath(install + QStringLiteral("/share")));
        // A copy of the real program is needed because the backup's own program is started later,
        // from the folder the install was moved to.
        QVERIFY(QFile::copy(QStringLiteral(TEGU_EXECUTABLE), program));
        QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(writeText(install + QStringLiteral("/share/kept"), "old release"));
        const QString newTree = staged.filePath(QStringLiteral("TEGU"));
        QVERIFY(QDir().mkpath(newTree + QStringLiteral("/bin")));
        // The new release is only a stub script and has no share/kept, so the final checks can
        // tell the old tree from the new one.
        QVERIFY(writeText(newTree + QStringLiteral("/bin/tegu"), "#!/bin/sh\n"));

        // The update's replace, killed once the install is moved aside.
        const QString reached = staged.filePath(QStringLiteral("between-renames"));
        QProcess probe;
        probe.start(QStringLiteral(TEGU_REPLACE_PROBE), {program, QString(), newTree, reached});
        QVERIFY(probe.waitForStarted());
        // The wait also ends when the probe exits by itself, so an early failure shows its error
        // text at once instead of after the full minute.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(reached) || probe.state() == QProcess::NotRunning, 60000);
        QVERIFY2(QFileInfo::exists(reached), probe.readAllStandardError().constData());
        // On Unix this is SIGKILL, which the probe can't catch, so none of its own clean-up runs
        // and the folders stay as they were between the renames.
        probe.kill();
        QVERIFY(probe.waitForFinished(60000));
        const QString backup = install + QStringLiteral(".back");
        // These two checks establish the starting state: no install, and a backup that carries the
        // marker. Without them a replace that never moved anything would pass as a restore.
        QVERIFY(!QFileInfo::exists(install));
        QVERIFY(QFileInfo(backup + QLatin1Char('/') + QLatin1String(kBackupMarkerName)).isFile());
        const QString backupProgram = backup + QStringLiteral("/bin/tegu");

        qint64 pid = 0;
        QProcess app;
        QByteArray output;
        if (byWaiter) {
            // The relaunch after an update whose process has ended: the program it names is gone.
            qputenv("QT_QPA_PLATFORM", "offscreen");
            // startAfterExit is given no environment, so the settings go into the test's own. The
            // other branch hands them to its QProcess instead.
            qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
            QProcess ended;
            ended.start(QStringLiteral("true"), {});
            QVERIFY(ended.waitForStarted());
            // The pid has to be read while the process is still held by QProcess, which reports 0
            // once it has finished. Waiting for the end then reaps it, so the number stands for a
            // process that is gone.
            const qint64 endedPid = ended.processId();
            QVERIFY(ended.waitForFinished());
            QString error;
            // The path to start is the program in the missing install, with the backup's program
            // passed beside it. The pid written back is the one the test watches and later stops.
            QVERIFY2(update::startAfterExit(endedPid, program, &error, backupProgram, &pid), qPrintable(error));
        } else {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
            env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
            app.setProcessEnvironment(env);
            // With both channels merged, the restore line is found whichever of the two it was
            // written to, and a failure shows everything in order.
            app.setProcessChannelMode(QProcess::MergedChannels);
            app.start(backupProgram, {});
            QVERIFY(app.waitForStarted(10000));
            pid = app.processId();
        }
        QVERIFY(pid > 0);
        const QByteArray restoredLine = (QStringLiteral("已从备份恢复: ") + install).toUtf8();
        QElapsedTimer waited;
        waited.start();
        // Three things end the wait: the program is back in place, 90 seconds have passed, or the
        // process is gone, after which nothing more can be expected from it.
        while (!QFileInfo::exists(program) && waited.elapsed() < 90000 && alive(pid)) {
            if (!byWaiter) {
                // Waits up to 200 ms for output, which paces the loop, and the read after it keeps
                // the pipe drained so the application can't block on a full one.
                app.waitForReadyRead(200);
                output += app.readAll();
            } else {
                QTest::qWait(200);
            }
        }
        // Taken before the process is told to stop, so the result says what the running
        // application did and not what happened during its exit.
        const bool restored = QFileInfo::exists(program);
        ::kill(pid_t(pid), SIGTERM);
        if (!byWaiter) {
            if (!app.waitForFinished(30000))
                app.kill();
            output += app.readAll();
        } else {
            // This process is not held by a QProcess here, so its end can only be seen by polling
            // the pid. It must be gone before the temporary folders are removed.
            QTRY_VERIFY_WITH_TIMEOUT(!alive(pid), 30000);
        }
        // Checked only after the process has been stopped, so that a failure leaves nothing
        // running and the message can include the last output.
        QVERIFY2(restored, output.right(3000).constData());
        // The waiter's output is not captured, so only the direct start can be checked for the
        // line naming the restored folder.
        if (!byWaiter)
            QVERIFY2(output.contains(restoredLine), output.right(3000).constData());
        // The old release whole, where it was, without the update's marker; no backup left.
        QCOMPARE(readText(install + QStringLiteral("/share/kept")), QByteArray("old release"));
        QVERIFY(QFileInfo(program).isExecutable());
        QVERIFY(!QFileInfo::exists(install + QLatin1Char('/') + QLatin1String(kBackupMarkerName)));
        QVERIFY(!QFileInfo::exists(backup));
    }
};

TEGU_TEST_MAIN(TestUpdateRestore)
#include "test_update_restore.moc"
