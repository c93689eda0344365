// Download, verification, unpacking, replacement and relaunch: the unpacking's refusals, the
// install locator, the staged replace with its marked backup and the start-up's cleanup (an
// update stopped between its renames included), and the whole chain against a loopback feed
// into a temporary install root, with its refusals.
#include "common/test_main.h"

#include "common/loopback_server.h"
#include "update_fixtures.h"
#include "platform/log.h"
#include "updater/archive_unpack.h"
#include "updater/install_locator.h"
#include "updater/install_replacer.h"
#include "updater/relaunch_waiter.h"
#include "updater/update_checker.h"
#include "updater/update_settings.h"

#include <QDirIterator>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace tegu;
using namespace tegu::test;

namespace {

// root/TEGU with bin/tegu printing `version`, as an older release left it.
QString makeFolderInstall(const QString& root, const QByteArray& version)
{
    // The folder must be called TEGU, since locateInstall() accepts no other name. For version
    // "1.0" the program reads "#!/bin/sh\necho 1.0\n", which the tests compare whole to tell which
    // release lies where.
    const QString install = QDir(root).filePath(QStringLiteral("TEGU"));
    QDir().mkpath(install + QStringLiteral("/bin"));
    writeFile(install + QStringLiteral("/bin/tegu"), "#!/bin/sh\necho " + version + "\n");
    // Owner write stays on because backupRemoval() calls this twice on one root and the second
    // call rewrites the program in place.
    QFile::setPermissions(install + QStringLiteral("/bin/tegu"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return install;
}

QString markerIn(const QString& folder) { return QDir(folder).filePath(QString::fromLatin1(kBackupMarkerName)); }

// Every path under root, relative, sorted: what an unpacking or an install left.
QStringList treeOf(const QString& root)
{
    QStringList out;
    // Hidden and System bring in dot files and links whose target is missing, so a stray entry of
    // either sort still shows up. Links are listed but not followed.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    // The iterator promises no order, and the callers compare whole lists.
    out.sort();
    return out;
}

} // namespace

// Tests the updater's stages singly and then as one chain: unpackArchive() fills a folder,
// locateInstall() describes the install, replaceInstall() swaps in the new item and keeps the old
// one as a marked backup, removeLeftoverAppBackup() tidies or restores at the next start, and
// startAfterExit() launches the program once a process has gone. The InstallLocation carries the
// paths between these stages. The functions that return a string use an empty one for success.
// Installs are built in temporary folders, so a test can compare the complete listing of a root.
class TestUpdateInstall : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanup()
    {
        // These settings are shared by the whole process, and cleanup() runs after a failed test
        // as well, so no feed address or key reaches the next one.
        update::setFeedAddress({});
        update::setPublicKey({});
        update::setRunningVersion({});
    }

    // --- unpacking ---------------------------------------------------------------------------

    void unpacking_data()
    {
        QTest::addColumn<QList<ArchiveEntry>>("entries");
        QTest::addColumn<QString>("failure"); // empty: unpacked
        const QList<ArchiveEntry> tree = installTree("2.0");
        // Appends the extra entry to a copy of a good tree, so the refusal has to come even though
        // the entries before it are in order.
        auto with = [&](const ArchiveEntry& extra) { return QList<ArchiveEntry>(tree) << extra; };
        QTest::newRow("install tree") << tree << QString();
        // Unpacked into unpack/here, this would land at unpack/evil.
        QTest::newRow("entry ../evil") << with({QStringLiteral("../evil"), ArchiveEntry::file, "x"})
                                       << QStringLiteral("不安全的条目: ../evil");
        // Starts inside the install but climbs out: TEGU/.. is the unpack folder and the second ..
        // is its parent, so this too would land at unpack/evil.
        QTest::newRow("entry climbing inside") << with({QStringLiteral("TEGU/../../evil"), ArchiveEntry::file, "x"})
                                               << QStringLiteral("不安全的条目: TEGU/../../evil");
        QTest::newRow("absolute entry") << with({QStringLiteral("/tmp/tegu-evil"), ArchiveEntry::file, "x"})
                                        << QStringLiteral("不安全的条目: /tmp/tegu-evil");
        // A link's target counts from the folder that holds the link: from here/TEGU,
        // ../../outside is unpack/outside. For refused symbolic links the message shows the target
        // as well as the entry.
        QTest::newRow("link out of the folder")
            << with({QStringLiteral("TEGU/out"), ArchiveEntry::symlink, "../../outside"})
            << QStringLiteral("不安全的条目: TEGU/out -> ../../outside");
        QTest::newRow("absolute link") << with({QStringLiteral("TEGU/etc"), ArchiveEntry::symlink, "/etc"})
                                       << QStringLiteral("不安全的条目: TEGU/etc -> /etc");
        // Refused by its type; the message names the entry alone, without the target.
        QTest::newRow("hard link") << with({QStringLiteral("TEGU/hard"), ArchiveEntry::hardlink, "/etc/passwd"})
                                   << QStringLiteral("不安全的条目: TEGU/hard");
        // Each link read alone stays inside; followed through the links before it, it leaves.
        QTest::newRow("link chain leaving the install")
            << (QList<ArchiveEntry>(tree) << ArchiveEntry{QStringLiteral("TEGU/x/A"), ArchiveEntry::symlink, ".."}
                                          << ArchiveEntry{QStringLiteral("TEGU/B"), ArchiveEntry::symlink, "x/A/.."})
            << QStringLiteral("不安全的条目: TEGU/B -> x/A/..");
        // The same chain with its links in the other order: the later link changes where the
        // earlier one leads.
        QTest::newRow("link made to leave by a later one")
            << (QList<ArchiveEntry>(tree) << ArchiveEntry{QStringLiteral("TEGU/B"), ArchiveEntry::symlink, "x/A/.."}
                                          << ArchiveEntry{QStringLiteral("TEGU/x/A"), ArchiveEntry::symlink, ".."})
            << QStringLiteral("不安全的条目: TEGU/B -> x/A/..");
        // From here/TEGU, .. is the unpack folder itself: still inside the destination but outside
        // the TEGU folder, and that is enough to refuse it. The two chains above end at the same
        // place: TEGU/x/A leads to TEGU, and the .. after it to the unpack folder.
        QTest::newRow("link to the unpack folder") << with({QStringLiteral("TEGU/root"), ArchiveEntry::symlink, ".."})
                                                   << QStringLiteral("不安全的条目: TEGU/root -> ..");
        // Following p needs q, and following q needs p again, so neither ever arrives anywhere.
        // The refusal names p, the first of the two in the archive.
        QTest::newRow("links in a loop")
            << (QList<ArchiveEntry>(tree) << ArchiveEntry{QStringLiteral("TEGU/p"), ArchiveEntry::symlink, "q/x"}
                                          << ArchiveEntry{QStringLiteral("TEGU/q"), ArchiveEntry::symlink, "p/x"})
            << QStringLiteral("不安全的条目: TEGU/p -> q/x");
        // TEGU/up leads to the unpack folder, so the second entry would be written as here/evil.
        // SYMLINK is not a message but a marker for unpacking(), which then accepts any non-empty
        // result.
        QTest::newRow("write through a link inside")
            << (QList<ArchiveEntry>(tree) << ArchiveEntry{QStringLiteral("TEGU/up"), ArchiveEntry::symlink, ".."}
                                          << ArchiveEntry{QStringLiteral("TEGU/up/evil"), ArchiveEntry::file, "x"})
            << QStringLiteral("SYMLINK");
    }
    void unpacking()
    {
        QFETCH(QList<ArchiveEntry>, entries);
        QFETCH(QString, failure);
        QTemporaryDir outer;
        // Two levels below the temporary folder, so that an entry climbing one or two levels still
        // lands where the test looks. Under unpack the only proper names are "here" and what lies
        // in it; the filter at the end drops names beginning with h, and anything left over has
        // escaped.
        const QString dest = outer.filePath(QStringLiteral("unpack/here"));
        QVERIFY(QDir().mkpath(dest));
        const QString archive = outer.filePath(QStringLiteral("a.tar.gz"));
        QVERIFY(writeFile(archive, tarGz(entries)));
        const QString result = update::unpackArchive(archive, dest);
        if (failure.isEmpty()) {
            QCOMPARE(result, QString());
            QCOMPARE(treeOf(dest), (QStringList{"TEGU", "TEGU/bin", "TEGU/bin/tegu", "TEGU/lib", "TEGU/lib/libtegu.so",
                                                "TEGU/lib/libtegu.so.1"}));
            // The execute bit has to survive the unpacking, or the installed program could not be
            // started.
            QVERIFY(QFileInfo(dest + QStringLiteral("/TEGU/bin/tegu")).isExecutable());
            // symLinkTarget() gives an absolute path, so a relative link in the archive is
            // expected here with the destination in front.
            QCOMPARE(QFileInfo(dest + QStringLiteral("/TEGU/lib/libtegu.so")).symLinkTarget(),
                     dest + QStringLiteral("/TEGU/lib/libtegu.so.1"));
        } else if (failure == QLatin1String("SYMLINK")) {
            // libarchive itself refuses to write through the link.
            QVERIFY(!result.isEmpty());
        } else {
            QCOMPARE(result, failure);
        }
        // Nothing landed beside or above the folder.
        QCOMPARE(treeOf(outer.filePath(QStringLiteral("unpack"))).filter(QRegularExpression("^[^h]")), QStringList());
        QVERIFY(!QFileInfo::exists(outer.filePath(QStringLiteral("evil"))));
        QVERIFY(!QFileInfo::exists(QStringLiteral("/tmp/tegu-evil")));
    }

    // --- the install locator -----------------------------------------------------------------

    void locator()
    {
        QTemporaryDir root;
        const QString install = makeFolderInstall(root.path(), "1.0");
        const InstallLocation folder = locateInstall(install + QStringLiteral("/bin/tegu"), {});
        QCOMPARE(folder.kind, InstallLocation::Kind::folder);
        QCOMPARE(folder.path, install);
        QCOMPARE(folder.executable, install + QStringLiteral("/bin/tegu"));
        // The backup sits beside the install rather than inside it, so moving the install aside is
        // a rename within one folder.
        QCOMPARE(folder.backupPath(), install + QStringLiteral(".back"));

        const QString image = root.filePath(QStringLiteral("TEGU-x86_64.AppImage"));
        QVERIFY(writeFile(image, "image"));
        // Both arguments describe a usable install here; when an AppImage path is given, it wins
        // over the executable.
        const InstallLocation appImage = locateInstall(install + QStringLiteral("/bin/tegu"), image);
        QCOMPARE(appImage.kind, InstallLocation::Kind::appImage);
        QCOMPARE(appImage.path, image);
        QCOMPARE(appImage.executable, image);
    }

    // Where an install cannot update itself, the reason names the condition that failed.
    void locatorReasons_data()
    {
        QTest::addColumn<QString>("executable"); // relative to a temporary root unless absolute
        QTest::addColumn<QString>("appImage");
        QTest::addColumn<QString>("reason");
        QTest::newRow("build tree") << "build/bin/tegu" << "" << "不在名为 TEGU 的安装文件夹中";
        // The name TEGU alone is not enough: the program must lie in TEGU/bin, not directly in
        // TEGU.
        QTest::newRow("no bin folder") << "TEGU/tegu" << "" << "不在名为 TEGU 的安装文件夹中";
        QTest::newRow("package prefix") << "/usr/bin/tegu" << "" << "软件包管理器";
        // Has the layout of a folder install, yet the /usr prefix decides, and the reason given is
        // the package manager. The absolute paths are used as they stand, so nothing is created
        // for these rows.
        QTest::newRow("TEGU under the prefix") << "/usr/lib/TEGU/bin/tegu" << "" << "软件包管理器";
        // The executable lies in a good folder install, but the missing image is not passed over
        // in favour of it.
        QTest::newRow("missing AppImage") << "TEGU/bin/tegu" << "gone.AppImage" << "找不到 AppImage 文件";
        // locatorReasons() makes this folder without a marker and with the install still in place.
        // In stoppedBetweenRenames() the backup is marked and the install gone, and there the
        // backup's program does resolve to the install.
        QTest::newRow("unmarked TEGU.back") << "TEGU.back/bin/tegu" << "" << "不在名为 TEGU 的安装文件夹中";
    }
    void locatorReasons()
    {
        QFETCH(QString, executable);
        QFETCH(QString, appImage);
        QFETCH(QString, reason);
        QTemporaryDir root;
        makeFolderInstall(root.path(), "1.0");
        QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("build/bin"))));
        QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("TEGU.back/bin"))));
        const QString exe = executable.startsWith(QLatin1Char('/')) ? executable : root.filePath(executable);
        const InstallLocation none = locateInstall(exe, appImage.isEmpty() ? QString() : root.filePath(appImage));
        QVERIFY(!none.canSelfUpdate());
        // The rows hold only a fragment of the reason, so the full text is shown when the match
        // fails.
        QVERIFY2(none.reason.contains(reason), qPrintable(none.reason));
    }

    // --- replacement and the start-up's cleanup -------------------------------------------------

    void replaceFolder()
    {
        QTemporaryDir root;
        // The new release is unpacked outside the install's root, so that the listing of the root
        // below shows only what replaceInstall() itself left.
        QTemporaryDir unpacked;
        const QString install = makeFolderInstall(root.path(), "1.0");
        QVERIFY(writeFile(unpacked.filePath(QStringLiteral("a.tar.gz")), tarGz(installTree("2.0"))));
        QCOMPARE(update::unpackArchive(unpacked.filePath(QStringLiteral("a.tar.gz")), unpacked.path()), QString());
        const InstallLocation location = locateInstall(install + QStringLiteral("/bin/tegu"), {});

        QCOMPARE(update::replaceInstall(location, unpacked.filePath(QStringLiteral("TEGU"))), QString());
        QCOMPARE(readFile(install + QStringLiteral("/bin/tegu")), QByteArray("#!/bin/sh\necho 2.0\n"));
        // The library link must arrive as a link, not as a copy of the file it points to.
        QVERIFY(QFileInfo(install + QStringLiteral("/lib/libtegu.so")).isSymLink());
        // The marker belongs to the backup alone; it is what later allows that folder to be
        // deleted.
        QVERIFY(!QFileInfo::exists(markerIn(install)));
        QCOMPARE(readFile(location.backupPath() + QStringLiteral("/bin/tegu")), QByteArray("#!/bin/sh\necho 1.0\n"));
        QVERIFY(QFileInfo(markerIn(location.backupPath())).isFile());
        // No staging folder is left beside the install.
        QCOMPARE(QDir(root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 (QStringList{"TEGU", "TEGU.back"}));

        // The next update replaces the marked backup; one without the marker stops it.
        QCOMPARE(update::replaceInstall(location, unpacked.filePath(QStringLiteral("TEGU"))), QString());
        // The backup held 1.0 and now holds 2.0, so the earlier backup was dropped and the install
        // of the first replace took its place. That this second call succeeds from the same
        // unpacked folder also shows that replaceInstall() leaves its source where it was.
        QCOMPARE(readFile(location.backupPath() + QStringLiteral("/bin/tegu")), QByteArray("#!/bin/sh\necho 2.0\n"));
        QVERIFY(QFile::remove(markerIn(location.backupPath())));
        // Without the marker the folder could be someone's own data, so the replace stops. The
        // checks after it show that neither the backup nor the install was touched.
        QVERIFY(!update::replaceInstall(location, unpacked.filePath(QStringLiteral("TEGU"))).isEmpty());
        QVERIFY(QFileInfo::exists(location.backupPath() + QStringLiteral("/bin/tegu")));
        QCOMPARE(readFile(install + QStringLiteral("/bin/tegu")), QByteArray("#!/bin/sh\necho 2.0\n"));
    }

    void replaceAppImage()
    {
        QTemporaryDir root;
        const QString image = root.filePath(QStringLiteral("TEGU.AppImage"));
        QVERIFY(writeFile(image, "old image"));
        const QString fresh = root.filePath(QStringLiteral("download"));
        QVERIFY(writeFile(fresh, "new image"));
        // No executable path is needed when there is an image.
        const InstallLocation location = locateInstall(QString(), image);
        QCOMPARE(update::replaceInstall(location, fresh), QString());
        QCOMPARE(readFile(image), QByteArray("new image"));
        // The test sets no permissions on the download, so the execute bit comes from the replace;
        // without it the image could not be started.
        QVERIFY(QFileInfo(image).isExecutable());
        // An image is a single file and has no room for a marker, so its backup is a folder that
        // holds the old image under its own name with the marker next to it.
        QCOMPARE(readFile(location.backupPath() + QStringLiteral("/TEGU.AppImage")), QByteArray("old image"));
        QVERIFY(QFileInfo(markerIn(location.backupPath())).isFile());

        LogCapture log;
        // The image is in place and is the running program, so the backup is no longer needed and
        // goes. With the image missing, the same call restores it, as stoppedBetweenRenames()
        // shows.
        removeLeftoverAppBackup(location, image);
        QVERIFY(!QFileInfo::exists(location.backupPath()));
        QCOMPARE(log.lines(), QStringList{QStringLiteral("备份文件已删除: ") + location.backupPath()});
    }

    void stoppedBetweenRenames_data()
    {
        QTest::addColumn<bool>("appImage");
        QTest::newRow("install folder") << false;
        QTest::newRow("AppImage") << true;
    }
    // Kills a real process between the two renames of a replace, then checks what a start makes of
    // the remains: install missing, marked backup, staging folder. Both kinds of install go
    // through the same steps, and the appImage flag only chooses which argument of locateInstall()
    // is filled.
    void stoppedBetweenRenames()
    {
        QFETCH(bool, appImage);
        QTemporaryDir root;
        QTemporaryDir unpacked;
        InstallLocation location;
        QString newItem;
        QString program;
        if (appImage) {
            program = root.filePath(QStringLiteral("TEGU.AppImage"));
            QVERIFY(writeFile(program, "old image"));
            newItem = unpacked.filePath(QStringLiteral("new.AppImage"));
            QVERIFY(writeFile(newItem, "new image"));
            location = locateInstall(QString(), program);
        } else {
            program = makeFolderInstall(root.path(), "1.0") + QStringLiteral("/bin/tegu");
            QVERIFY(writeFile(unpacked.filePath(QStringLiteral("a.tar.gz")), tarGz(installTree("2.0"))));
            QCOMPARE(update::unpackArchive(unpacked.filePath(QStringLiteral("a.tar.gz")), unpacked.path()), QString());
            newItem = unpacked.filePath(QStringLiteral("TEGU"));
            location = locateInstall(program, {});
        }
        const QByteArray before = readFile(program);

        // A process doing the replace is killed once it has moved the install aside.
        const QString reached = unpacked.filePath(QStringLiteral("between-renames"));
        QProcess probe;
        // The probe gets the two arguments of locateInstall(), one of them empty, then the new
        // item and the path of a file that appears once the install has been moved aside.
        probe.start(QStringLiteral(TEGU_REPLACE_PROBE),
                    {appImage ? QString() : program, appImage ? program : QString(), newItem, reached});
        QVERIFY(probe.waitForStarted());
        // Also ends when the probe exits, so a probe that fails early is reported at once with its
        // error output instead of after the full timeout.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(reached) || probe.state() == QProcess::NotRunning, 60000);
        QVERIFY2(QFileInfo::exists(reached), probe.readAllStandardError().constData());
        probe.kill();
        QVERIFY(probe.waitForFinished(60000));
        // CrashExit shows that the probe was killed in mid-replace; a normal exit would mean it
        // had finished by itself and left nothing to recover.
        QCOMPARE(probe.exitStatus(), QProcess::CrashExit);
        QVERIFY(!QFileInfo::exists(location.path));
        QVERIFY(QFileInfo(markerIn(location.backupPath())).isFile());
        // Gives .TEGU.update-* for the folder and .TEGU.AppImage.update-* for the image; the
        // install's file name is used whole, extension included.
        const QString stagingName = QStringLiteral(".") + QFileInfo(location.path).fileName() + QStringLiteral(".update-*");
        const QStringList staging = QDir(root.path()).entryList({stagingName}, QDir::Dirs | QDir::Hidden);
        QCOMPARE(staging.size(), 1);
        const QString stagingPath = root.filePath(staging.first());

        // What a start finds now, from the install's missing program (a relaunch, a launcher)
        // or from the backup's own: the same install, so that the start puts it back.
        const QString inBackup = location.backupExecutable();
        QCOMPARE(inBackup, appImage ? location.backupPath() + QStringLiteral("/TEGU.AppImage")
                                    : location.backupPath() + QStringLiteral("/bin/tegu"));
        // The first path no longer exists and the second lies in the backup. Both must give the
        // same kind, path and executable as before the kill, since the restore works from that
        // location.
        for (const QString& started : {program, inBackup}) {
            const InstallLocation found = appImage ? locateInstall(QString(), started) : locateInstall(started, {});
            QVERIFY2(found.canSelfUpdate(), qPrintable(started + QStringLiteral(": ") + found.reason));
            QCOMPARE(found.kind, location.kind);
            QCOMPARE(found.path, location.path);
            QCOMPARE(found.executable, location.executable);
        }
        // Started from the backup itself, it puts the install back, without its marker; the
        // staging folder goes.
        LogCapture log;
        // The same call that deletes a leftover backup puts it back when the install is missing.
        // The log lines are compared in order: the staging folder goes first, then the restore.
        removeLeftoverAppBackup(appImage ? locateInstall(QString(), inBackup) : locateInstall(inBackup, {}), inBackup);
        QCOMPARE(log.lines(), (QStringList{QStringLiteral("[Updater] 未完成更新的暂存文件夹已删除: ") + stagingPath,
                                           QStringLiteral("已从备份恢复: ") + location.path}));
        QVERIFY(!QFileInfo::exists(stagingPath));
        QCOMPARE(readFile(program), before);
        QVERIFY(!QFileInfo::exists(location.backupPath()));
        // In a folder install the marker lies in the folder that is moved back, so it has to be
        // taken out. An AppImage's marker stays in the backup folder and goes with it.
        if (!appImage)
            QVERIFY(!QFileInfo::exists(markerIn(location.path)));
        // The listing includes hidden names, so neither staging folder nor backup can remain
        // unnoticed.
        QCOMPARE(QDir(root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{QFileInfo(location.path).fileName()});
        // The process that did this runs from the path it was started from, now gone: it is
        // still the install it put back.
        const InstallLocation after = appImage ? locateInstall(QString(), inBackup) : locateInstall(inBackup, {});
        QCOMPARE(after.path, location.path);
        QCOMPARE(after.executable, location.executable);
    }

    // A staging folder an update killed before its renames left, with no backup beside it;
    // only the updater's own names, as real folders, go.
    void leftoverStaging_data()
    {
        QTest::addColumn<bool>("appImage");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind"); // folder, link or file
        QTest::addColumn<bool>("removed");
        // The name is a dot, the install's file name, ".update-" and six characters, here a1B2c3.
        QTest::newRow("staging folder") << false << ".TEGU.update-a1B2c3" << "folder" << true;
        QTest::newRow("AppImage's staging folder") << true << ".TEGU.AppImage.update-Zz09aQ" << "folder" << true;
        QTest::newRow("another install's") << false << ".Other.update-a1B2c3" << "folder" << false;
        QTest::newRow("not hidden") << false << "TEGU.update-a1B2c3" << "folder" << false;
        // a1B2c3d has seven characters after the dash, so the name is not one of the updater's and
        // stays.
        QTest::newRow("longer suffix") << false << ".TEGU.update-a1B2c3d" << "folder" << false;
        // The name fits, but the entry is a link to a folder with data elsewhere; the data must
        // survive as well as the link.
        QTest::newRow("a link of that name") << false << ".TEGU.update-a1B2c3" << "link" << false;
        QTest::newRow("a file of that name") << false << ".TEGU.update-a1B2c3" << "file" << false;
    }
    void leftoverStaging()
    {
        QFETCH(bool, appImage);
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(bool, removed);
        QTemporaryDir root;
        QTemporaryDir elsewhere;
        InstallLocation location;
        if (appImage) {
            const QString image = root.filePath(QStringLiteral("TEGU.AppImage"));
            QVERIFY(writeFile(image, "image"));
            location = locateInstall(QString(), image);
        } else {
            location = locateInstall(makeFolderInstall(root.path(), "1.0") + QStringLiteral("/bin/tegu"), {});
        }
        QVERIFY(location.canSelfUpdate());
        const QString path = root.filePath(name);
        const QString kept = elsewhere.filePath(QStringLiteral("kept"));
        if (kind == QLatin1String("folder")) {
            // The folder is given contents, so that removing it has to work on a filled folder,
            // which is what a stopped update leaves.
            QVERIFY(QDir().mkpath(path + QStringLiteral("/TEGU/bin")));
            QVERIFY(writeFile(path + QStringLiteral("/TEGU/bin/tegu"), "new"));
        } else if (kind == QLatin1String("link")) {
            QVERIFY(QDir().mkpath(kept));
            QVERIFY(writeFile(kept + QStringLiteral("/data"), "data"));
            QVERIFY(QFile::link(kept, path));
        } else {
            QVERIFY(writeFile(path, "data"));
        }

        LogCapture log;
        removeLeftoverAppBackup(location, location.executable);
        const QFileInfo after(path);
        // exists() follows a link to its target, so isSymLink() is asked as well: a link whose
        // target had been deleted would otherwise count as removed.
        QCOMPARE(after.exists() || after.isSymLink(), !removed);
        // Entries that are passed over leave no line in the log.
        QCOMPARE(log.lines(), removed ? QStringList{QStringLiteral("[Updater] 未完成更新的暂存文件夹已删除: ") + path}
                                      : QStringList());
        if (kind == QLatin1String("link"))
            QCOMPARE(readFile(kept + QStringLiteral("/data")), QByteArray("data"));
        // Whatever happens to the staging folder, the installed program stays.
        QVERIFY(QFileInfo::exists(location.executable));
    }

    void backupRemoval_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("removed");
        QTest::addColumn<QString>("line");
        // The one row that is deleted: a real folder, with a marker that is a file, and not the
        // place the program runs from. The rows below each break one of these conditions, and the
        // last has no backup at all.
        QTest::newRow("marked backup") << "marked" << true << QStringLiteral("备份文件已删除: ");
        QTest::newRow("folder without marker") << "unmarked" << false << QStringLiteral("删除备份文件失败: ");
        QTest::newRow("marker is a folder") << "markerFolder" << false << QStringLiteral("删除备份文件失败: ");
        QTest::newRow("a file of that name") << "file" << false << QStringLiteral("删除备份文件失败: ");
        QTest::newRow("link to a marked folder") << "link" << false << QStringLiteral("删除备份文件失败: ");
        // The marker is in order here; what protects the folder is that the running program lies
        // inside it.
        QTest::newRow("running from the backup") << "running" << false << QStringLiteral("[Updater] 备份文件正在运行");
        QTest::newRow("nothing there") << "none" << false << QString();
    }
    void backupRemoval()
    {
        QFETCH(QString, kind);
        QFETCH(bool, removed);
        QFETCH(QString, line);
        QTemporaryDir root;
        QTemporaryDir elsewhere;
        const QString install = makeFolderInstall(root.path(), "2.0");
        const InstallLocation location = locateInstall(install + QStringLiteral("/bin/tegu"), {});
        const QString backup = location.backupPath();
        QString running = location.executable;
        QString keptElsewhere;
        if (kind == QLatin1String("marked") || kind == QLatin1String("running")) {
            // Builds the state after an update: the 2.0 program is rewritten as 1.0, the folder is
            // renamed to the backup, and a fresh 2.0 install takes its place. The marker is
            // written last, into the backup only.
            makeFolderInstall(root.path(), "1.0");
            QVERIFY(QDir().rename(install, backup));
            makeFolderInstall(root.path(), "2.0");
            QVERIFY(writeFile(markerIn(backup), {}));
            if (kind == QLatin1String("running"))
                running = backup + QStringLiteral("/bin/tegu");
        } else if (kind == QLatin1String("unmarked")) {
            QVERIFY(QDir().mkpath(backup + QStringLiteral("/bin")));
        } else if (kind == QLatin1String("markerFolder")) {
            QVERIFY(QDir().mkpath(markerIn(backup)));
        } else if (kind == QLatin1String("file")) {
            QVERIFY(writeFile(backup, "data"));
        } else if (kind == QLatin1String("link")) {
            keptElsewhere = elsewhere.filePath(QStringLiteral("kept"));
            QVERIFY(QDir().mkpath(keptElsewhere));
            // The target carries a proper marker, so the link itself is the only thing left to
            // refuse.
            QVERIFY(writeFile(markerIn(keptElsewhere), {}));
            QVERIFY(QFile::link(keptElsewhere, backup));
        }

        LogCapture log;
        removeLeftoverAppBackup(location, running);
        const QFileInfo after(backup);
        // In the "none" row nothing is removed, yet nothing is there either, so it is taken out of
        // the expectation.
        QCOMPARE(after.exists() || after.isSymLink(), !removed && kind != QLatin1String("none"));
        QVERIFY(QFileInfo::exists(install + QStringLiteral("/bin/tegu")));
        if (!keptElsewhere.isEmpty())
            QVERIFY(QFileInfo::exists(markerIn(keptElsewhere)));
        if (line.isEmpty()) {
            QVERIFY(log.lines().isEmpty());
        } else {
            QCOMPARE(log.lines().size(), 1);
            QVERIFY2(log.lines().first().startsWith(line), qPrintable(log.lines().first()));
            // The removal's line is compared whole, path included; for the refusals only the start
            // is fixed.
            if (removed)
                QCOMPARE(log.lines().first(), line + backup);
        }
    }

    // --- the relaunch waiter ----------------------------------------------------------------------

    void waiterStartsAfterExit()
    {
        QTemporaryDir dir;
        const QString proof = dir.filePath(QStringLiteral("started"));
        const QString stub = dir.filePath(QStringLiteral("stub"));
        // The proof file appears only if the stub really ran, so the test can tell from outside
        // when the waiter started it.
        QVERIFY(writeFile(stub, "#!/bin/sh\necho started > \"" + QFile::encodeName(proof) + "\"\n"));
        QFile::setPermissions(stub, QFile::ReadOwner | QFile::ExeOwner);
        QProcess old;
        old.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        QVERIFY(old.waitForStarted());

        QString error;
        // The waiter is given a process id and not a handle, so it can wait for a process that is
        // not its own child.
        QVERIFY(update::startAfterExit(old.processId(), stub, &error));
        // While the old process lives the waiter waits: give it time to have started the stub
        // if it were going to, by waiting for a second waiter on a process that has ended.
        const QString control = dir.filePath(QStringLiteral("control"));
        const QString controlStub = dir.filePath(QStringLiteral("controlStub"));
        QVERIFY(writeFile(controlStub, "#!/bin/sh\ntouch \"" + QFile::encodeName(control) + "\"\n"));
        QFile::setPermissions(controlStub, QFile::ReadOwner | QFile::ExeOwner);
        QProcess ended;
        ended.start(QStringLiteral("true"), {});
        QVERIFY(ended.waitForStarted());
        // Read while the process object still has it: QProcess reports 0 once the process has
        // finished. waitForFinished() then collects the child, so the id no longer belongs to a
        // running process.
        const qint64 endedPid = ended.processId();
        QVERIFY(ended.waitForFinished());
        QVERIFY(update::startAfterExit(endedPid, controlStub, &error));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(control), 30000);
        // By now the control waiter, set up later, has already started its stub. The first one has
        // had at least as long and has started nothing, so it is the living process that holds it
        // back.
        QVERIFY(!QFileInfo::exists(proof));

        old.kill();
        // Needed as well as the kill: an ended child keeps its process id until its parent has
        // collected it, and the waiter goes by that id.
        QVERIFY(old.waitForFinished());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(proof), 30000);

        // A program that is missing with no fallback is reported by the call itself, with a text
        // in error, instead of failing later in the waiter.
        QVERIFY(!update::startAfterExit(endedPid, dir.filePath(QStringLiteral("missing")), &error));
        QVERIFY(!error.isEmpty());

        // The program gone by then (an install a kill left moved aside): its backup starts.
        const QString fallbackProof = dir.filePath(QStringLiteral("fallback"));
        const QString fallbackStub = dir.filePath(QStringLiteral("fallbackStub"));
        QVERIFY(writeFile(fallbackStub, "#!/bin/sh\ntouch \"" + QFile::encodeName(fallbackProof) + "\"\n"));
        QFile::setPermissions(fallbackStub, QFile::ReadOwner | QFile::ExeOwner);
        // The same missing program is accepted once a fallback is given, and the fallback is what
        // runs.
        QVERIFY(update::startAfterExit(endedPid, dir.filePath(QStringLiteral("missing")), &error, fallbackStub));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(fallbackProof), 30000);
    }

    // --- the whole chain --------------------------------------------------------------------------

    void endToEnd_data()
    {
        // The fault names the one thing endToEnd() spoils in an otherwise good release. With
        // "none" the alert's title and text stay empty because a successful run ends without an
        // alert.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("alert");  // the last alert's title
        QTest::addColumn<QString>("text");   // a fragment of its text
        QTest::newRow("installs and relaunches") << "none" << QString() << QString();
        // The feed's digest and signature are those of the unspoiled archive, so the bytes served
        // no longer match the digest.
        QTest::newRow("one flipped byte") << "flip" << "错误" << "更新包校验失败: SHA-256 不符";
        // The digest is right and the archive intact; only the key that signed it is not the one
        // the checker was given.
        QTest::newRow("wrong signature") << "signature" << "错误" << "更新包校验失败: 签名无效";
        // The feed itself is still accepted and the update still offered; the missing values are
        // reported only after the user has chosen to download.
        QTest::newRow("feed without integrity keys") << "unsigned" << "下载失败" << "缺少校验数据";
        QTest::newRow("404 page") << "404" << "下载失败" << "下载失败: HTTP 404";
        QTest::newRow("archive entry ../evil") << "evil" << "错误" << "解压更新包失败: 不安全的条目: ../evil";
        QTest::newRow("no program in the tree") << "noProgram" << "错误" << "无法找到更新包中的 TEGU";
        QTest::newRow("download address not https") << "plainHttp" << "下载失败" << "无效的下载链接";
    }
    void endToEnd()
    {
        QFETCH(QString, fault);
        QFETCH(QString, alert);
        QFETCH(QString, text);
        const SigningKey key;
        QTemporaryDir root;
        QTemporaryDir dir;
        const QString install = makeFolderInstall(root.path(), "1.0.0");
        const QString proof = dir.filePath(QStringLiteral("relaunched"));

        // The new release: its program says it started.
        QList<ArchiveEntry> tree = installTree("2.0.0");
        // Entry 2 of the tree is TEGU/bin/tegu; the "noProgram" fault relies on the same position.
        // The new program writes its version to the proof file, so the test can see both that it
        // was started and which release it was.
        tree[2].content = "#!/bin/sh\necho 2.0.0 > \"" + QFile::encodeName(proof) + "\"\n";
        if (fault == QLatin1String("evil"))
            tree.append({QStringLiteral("../evil"), ArchiveEntry::file, "x"});
        if (fault == QLatin1String("noProgram"))
            tree.removeAt(2);
        // Packed after the tree has been spoiled, and digest and signature are taken from this
        // result. "evil" and "noProgram" therefore pass the verification and fail in the stage
        // they are meant for.
        const QByteArray artefact = tarGz(tree);
        QByteArray served = artefact;
        // Changes a single bit a third of the way in and keeps the length, so the size of the
        // download gives nothing away.
        if (fault == QLatin1String("flip"))
            served[served.size() / 3] = char(served.at(served.size() / 3) ^ 0x40);
        const QString signature = fault == QLatin1String("signature") ? SigningKey().sign(artefact) : key.sign(artefact);

        LoopbackServer server;
        QVERIFY(server.listen());
        QString download = server.url(QStringLiteral("/TEGU-2.0.0.tar.gz"));
        // The loopback address is accepted over plain http; with another host in its place the
        // same link is refused.
        if (fault == QLatin1String("plainHttp"))
            download.replace(QStringLiteral("127.0.0.1"), QStringLiteral("updates.example.invalid"));
        const bool unsigned_ = fault == QLatin1String("unsigned");
        server.route(QStringLiteral("/update.json"),
                     ScriptedReply::json(feedObject(QStringLiteral("2.0.0"), download, unsigned_ ? QString() : sha256Hex(artefact),
                                                    unsigned_ ? QString() : signature)));
        if (fault == QLatin1String("404"))
            server.route(QStringLiteral("/TEGU-2.0.0.tar.gz"),
                         ScriptedReply::text("<html><body>Not Found</body></html>", 404, "text/html"));
        else
            server.route(QStringLiteral("/TEGU-2.0.0.tar.gz"), ScriptedReply::text(served, 200, "application/gzip").splitEvery(4096));

        update::setFeedAddress(server.url(QStringLiteral("/update.json")));
        update::setPublicKey(key.publicKey);
        update::setRunningVersion(QStringLiteral("1.0.0"));
        UpdateChecker checker;
        checker.setInstallLocation(locateInstall(install + QStringLiteral("/bin/tegu"), {}));
        QProcess old; // stands for this process in the relaunch
        old.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        QVERIFY(old.waitForStarted());
        checker.setWaitedProcessId(old.processId());
        int quits = 0;
        // Counts the request to quit in place of quitting, which would end the test run.
        checker.setQuitHandler([&] { ++quits; });

        // The check: the feed's address carries the run's time.
        QVERIFY(checker.updateJSONURL().startsWith(server.url(QStringLiteral("/update.json?t="))));
        const auto url = checker.feedURL();
        QVERIFY(url);
        std::optional<UpdateChecker::CheckResult> result;
        // Fetches the feed directly, so that the result can be checked before
        // notifyUpdateAvailable() turns it into an alert. The steps up to the offer are expected
        // to succeed in every row.
        checker.fetchFeed(*url, [&](const UpdateChecker::CheckResult& r) { result = r; });
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 30000);
        QVERIFY2(result->isOk(), qPrintable(result->isOk() ? QString() : result->error().text));
        QVERIFY(result->value().isUpdateAvailable);
        checker.notifyUpdateAvailable(result->value());
        QTRY_COMPARE_WITH_TIMEOUT(checker.alertTitle(), QStringLiteral("发现新版本"), 30000);
        QCOMPARE(checker.alertButtons(), (QStringList{QStringLiteral("下载并安装"), QStringLiteral("稍后提醒")}));

        // Attached before the first button is pressed, so that a step finishing quickly is not
        // missed.
        QSignalSpy steps(&checker, &UpdateChecker::installStepFinished);
        checker.respondToAlert(0);
        QTRY_VERIFY_WITH_TIMEOUT(steps.size() >= 1, 30000);
        // Reached only if the download step succeeded. Rows that fail in that step already show
        // their final alert and skip the install step.
        if (checker.alertTitle() == QStringLiteral("下载完成")) {
            // Downloaded into a private folder of its own.
            const QFileInfo folder(checker.downloadFolder());
            // The result must be empty: the group and others may not read the folder, and others
            // may not write to it.
            QCOMPARE(folder.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), QFile::Permissions());
            QVERIFY(QFileInfo::exists(folder.filePath() + QStringLiteral("/tegu-2.0.0-") + update::processorTag()
                                      + QStringLiteral(".tar.gz")));
            QCOMPARE(checker.alertButtons(), (QStringList{QStringLiteral("更新并重启"), QStringLiteral("稍后更新")}));
            checker.respondToAlert(0);
            // The press returns with a progress alert showing and the install step still to
            // finish; its end is the second signal waited for below.
            QCOMPARE(checker.alertStyle(), QStringLiteral("progress"));
            QTRY_VERIFY_WITH_TIMEOUT(steps.size() >= 2, 60000);
        }

        if (fault == QLatin1String("none")) {
            QVERIFY2(!checker.alertVisible(), qPrintable(checker.alertText()));
            // The checker asks to quit once, after the replace, and leaves the new program to the
            // waiter.
            QCOMPARE(quits, 1);
            QVERIFY(readFile(install + QStringLiteral("/bin/tegu")).contains("2.0.0"));
            QVERIFY(QFileInfo(markerIn(install + QStringLiteral(".back"))).isFile());
            QVERIFY(readFile(install + QStringLiteral(".back/bin/tegu")).contains("1.0.0"));
            // The new program starts only once the old process has gone.
            QVERIFY(!QFileInfo::exists(proof));
            old.kill();
            QVERIFY(old.waitForFinished());
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(proof), 30000);
            QCOMPARE(readFile(proof), QByteArray("2.0.0\n"));
            return;
        }
        old.kill();
        old.waitForFinished();
        QCOMPARE(checker.alertTitle(), alert);
        QVERIFY2(checker.alertText().contains(text), qPrintable(checker.alertText()));
        // A refused update must leave the running program alone.
        QCOMPARE(quits, 0);
        // The install is as it was, with no backup beside it and nothing outside the root.
        QCOMPARE(readFile(install + QStringLiteral("/bin/tegu")), QByteArray("#!/bin/sh\necho 1.0.0\n"));
        // The hidden entries are listed too, so this also rules out a staging folder left behind
        // by the failed run.
        QCOMPARE(QDir(root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"TEGU"});
        QVERIFY(!QFileInfo::exists(QDir::temp().filePath(QStringLiteral("evil"))));
        QVERIFY(!QFileInfo::exists(proof));
        // When the download is what failed, the user is offered a manual download; the title
        // decides which buttons are expected.
        if (alert == QStringLiteral("下载失败"))
            QCOMPARE(checker.alertButtons(), (QStringList{QStringLiteral("手动下载"), QStringLiteral("取消")}));
    }

    // The version becomes part of the download's file name, as in tegu-2.0.0-, so one like ../x
    // would bring a path separator into it. It is refused while the feed is being read: the error
    // names the version field, and the archive is not requested.
    void feedVersionThatClimbsIsRefused()
    {
        LoopbackServer server;
        QVERIFY(server.listen());
        server.route(QStringLiteral("/update.json"),
                     ScriptedReply::json(feedObject(QStringLiteral("../x"), server.url(QStringLiteral("/a.tar.gz")))));
        update::setFeedAddress(server.url(QStringLiteral("/update.json")));
        UpdateChecker checker;
        std::optional<UpdateChecker::CheckResult> result;
        checker.fetchFeed(*checker.feedURL(), [&](const UpdateChecker::CheckResult& r) { result = r; });
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 30000);
        QVERIFY(result->isErr());
        QVERIFY2(result->error().text.contains(QStringLiteral("version")), qPrintable(result->error().text));
        QCOMPARE(server.requestsTo(QStringLiteral("/a.tar.gz")).size(), 0);
    }
};

TEGU_TEST_MAIN(TestUpdateInstall)
#include "test_update_install.moc"
