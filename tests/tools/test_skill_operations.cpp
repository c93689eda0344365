// Finding, switching and loading skills, and adding a folder picked in the open panel, on
// fixture skill folders.

#include "common/files.h"
#include "common/test_main.h"
#include "platform/bookmarks.h"
#include "platform/log.h"
#include "state/app_state.h"
#include "state/app_state_test_support.h"
#include "tools/skills/skill_operations.h"

#include <QDir>
#include <QFile>
#include <sys/stat.h>

using namespace tegu;
using namespace tegu::test;

namespace {

// Exercises the skill operations on folders written for each test: finding a skill by name,
// switching it on and off, reading its file, and adding a folder picked as a URL. A test writes
// its folders, starts an app state, adds the folders and then works on the state's directory list.
// loadSkillContent goes furthest: it takes a skill as it was scanned, changes the disk or the list
// behind it, and checks both the text and the log. Names are sorted before comparing, so the tests
// do not depend on the order in which a folder is scanned.
QStringList sortedNames(const QList<Skill>& list)
{
    QStringList names;
    for (const Skill& skill : list)
        names.append(skill.name);
    names.sort();
    return names;
}

} // namespace

// Unlike the tool tests, there is no init: each test calls start itself once its files are
// written, and cleanup closes the state afterwards.
class TestSkillOperations : public QObject, AppStateHarness {
    Q_OBJECT

    AppState& start() { return startState(); }

    // Two skills, a folder without "SKILL.md" and a "SKILL.md" at the top, which is no skill.
    QString makeFixture(const QString& name)
    {
        const QString root = m_dir.filePath(name);
        // Clears what an earlier fixture of the same name may have left, links and altered files
        // included.
        QDir(root).removeRecursively();
        writeFile(root + "/alpha/SKILL.md", frontMatter("alpha", "First skill"));
        writeFile(root + "/beta/SKILL.md", frontMatter("beta", "Second skill"));
        QDir().mkpath(root + "/empty");
        // With "empty" this makes two entries a scan has to pass over; addSkillDirectoryFromURL
        // checks that just alpha and beta are listed.
        writeFile(root + "/SKILL.md", frontMatter("top", "at the top"));
        return root;
    }

private slots:
    void cleanup() { closeState(); }

    void findSkillTakesTheFirstDirectoryAndIgnoresTheSwitch()
    {
        const QString one = m_dir.filePath("find/one");
        const QString two = m_dir.filePath("find/two");
        writeFile(one + "/a/SKILL.md", frontMatter("same", "from one"));
        writeFile(two + "/b/SKILL.md", frontMatter("same", "from two"));
        writeFile(two + "/c/SKILL.md", frontMatter("only-two", "x"));
        AppState& s = start();
        // The order of these two calls decides the result: both folders hold a skill named "same",
        // and the first one added wins.
        s.addSkillDirectory(one);
        s.addSkillDirectory(two);

        QCOMPARE(skills::findSkill(s.skillDirectories(), "same")->description, QString("from one"));
        // Lookup is exact about letter case and trailing spaces.
        QVERIFY(!skills::findSkill(s.skillDirectories(), "Same"));
        QVERIFY(!skills::findSkill(s.skillDirectories(), "same "));
        skills::setSkillEnabled(s, skills::findSkill(s.skillDirectories(), "same")->id, false);
        const auto off = skills::findSkill(s.skillDirectories(), "same");
        // A switched-off skill is still returned, and the search does not move on to the copy in
        // the second folder. A caller that wants an enabled skill has to look at isEnabled itself.
        QVERIFY(off && !off->isEnabled);
        QCOMPARE(off->description, QString("from one"));

        // allSkills: directories in list order, switched-off skills included.
        QStringList described;
        for (const Skill& skill : skills::allSkills(s.skillDirectories()))
            described.append(skill.description + (skill.isEnabled ? "" : " (off)"));
        QCOMPARE(described.first(), QString("from one (off)"));
        // Three entries: "same" from each folder plus "only-two". Equal names are not folded into
        // one.
        QCOMPARE(described.size(), 3);
        // The order inside the second folder is left open, so its two skills are looked up instead
        // of compared by position.
        QVERIFY(described.mid(1).contains("from two") && described.mid(1).contains("x"));
    }

    void setSkillEnabled()
    {
        const QString root = makeFixture("switch");
        AppState& s = start();
        s.addSkillDirectory(root);
        // A copy, because the list it came from changes below; its id stays valid for both
        // switches.
        const Skill beta = *skills::findSkill(s.skillDirectories(), "beta");

        qint64 saves = s.saveCount();
        // An id that belongs to no skill changes nothing and does not cause a save.
        skills::setSkillEnabled(s, QUuid::createUuid(), false);
        QCOMPARE(s.saveCount(), saves);

        skills::setSkillEnabled(s, beta.id, false);
        // One switch is one save; the count reaches +2 after beta is switched back on.
        QCOMPARE(s.saveCount(), saves + 1);
        QVERIFY(!skills::findSkill(s.skillDirectories(), "beta")->isEnabled);
        QVERIFY(skills::findSkill(s.skillDirectories(), "alpha")->isEnabled);
        skills::setSkillEnabled(s, beta.id, true);
        QVERIFY(skills::findSkill(s.skillDirectories(), "beta")->isEnabled);
        QCOMPARE(s.saveCount(), saves + 2);
    }

    void loadSkillContent_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("loads");
        // The start of the one log line expected; empty means that nothing may be logged.
        QTest::addColumn<QString>("line");
        QTest::newRow("as scanned") << "" << true << "";
        QTest::newRow("edited after the scan") << "edit" << true << "";
        QTest::newRow("file deleted") << "delete" << false << "[Skills] 加载技能内容失败: ";
        QTest::newRow("file not UTF-8") << "binary" << false << "[Skills] 加载技能内容失败: ";
        QTest::newRow("a pipe in its place") << "pipe" << false << "[Skills] 加载技能内容失败: ";
        QTest::newRow("directory removed from the list") << "unlist" << false
                                                         << "[Skills] Directory not found for skill: alpha";
        // The one row that both loads and logs: a bookmark that does not resolve is reported, but
        // the file is still read.
        QTest::newRow("bookmark that cannot be resolved") << "badBookmark" << true
                                                          << "[Skills] Failed to resolve bookmark for loading: ";
        QTest::newRow("exactly 1 MB") << "oneMB" << true << "";
        QTest::newRow("one byte over 1 MB") << "overOneMB" << false << "[Skills] 加载技能内容失败: ";
        QTest::newRow("a link within its folder") << "linkInside" << true << "";
        QTest::newRow("a link out of its folder") << "linkOut" << false << "[Skills] 加载技能内容失败: ";
        QTest::newRow("a link out through ..") << "linkUp" << false << "[Skills] 加载技能内容失败: ";
        QTest::newRow("its folder replaced by a link") << "folderLink" << false << "[Skills] 加载技能内容失败: ";
    }
    void loadSkillContent()
    {
        QFETCH(QString, change);
        QFETCH(bool, loads);
        QFETCH(QString, line);
        // Each row gets its own folder, named after its tag with spaces replaced: "exactly 1 MB"
        // becomes "load-exactly-1-MB".
        const QString root = makeFixture(QStringLiteral("load-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
        AppState& s = start();
        s.addSkillDirectory(root);
        // Taken before the disk is changed, so the loader is handed a skill as scanned earlier and
        // has to judge the file as it is now.
        const Skill alpha = *skills::findSkill(s.skillDirectories(), "alpha");
        QCOMPARE(alpha.path, root + "/alpha/SKILL.md");
        QByteArray expected = frontMatter("alpha", "First skill");

        if (change == "edit") {
            // The new text has another name and no description. It still loads under the old entry
            // and comes back as written, its placeholder included.
            expected = "---\nname: renamed\n---\nnew body {{content}}\n";
            QVERIFY(writeFile(alpha.path, expected));
        } else if (change == "delete") {
            QVERIFY(QFile::remove(alpha.path));
        } else if (change == "binary") {
            // The bytes FF and FE do not occur in valid UTF-8. The file is refused rather than
            // returned with replacement characters.
            QVERIFY(writeFile(alpha.path, "body \xff\xfe"));
        } else if (change == "pipe") {
            QVERIFY(QFile::remove(alpha.path));
            // Opening a pipe for reading normally blocks until a writer appears, and none does
            // here. A loader that opened it like a plain file would hang the test.
            QCOMPARE(::mkfifo(QFile::encodeName(alpha.path).constData(), 0600), 0);
        } else if (change == "unlist") {
            s.setSkillDirectories({});
        } else if (change == "oneMB" || change == "overOneMB") {
            // Pads to the limit exactly, header included: with a header of 50 bytes, limit - 50
            // bytes of x are added. The comparison adds 1 for the row that has to fail.
            expected += QByteArray(skills::kMaxSkillFileBytes - expected.size() + (change == "overOneMB"), 'x');
            QVERIFY(writeFile(alpha.path, expected));
        } else if (change == "linkInside") {
            expected = "---\nname: alpha\n---\nkept beside it\n";
            QVERIFY(writeFile(root + "/alpha/real.md", expected));
            QVERIFY(QFile::remove(alpha.path));
            // A relative target is resolved from the link's own folder, so this is alpha/real.md,
            // and its text is what has to come back.
            QVERIFY(QFile::link("real.md", alpha.path));
        } else if (change == "linkOut" || change == "linkUp") {
            QVERIFY(writeFile(root + "/outside.md", "secret"));
            QVERIFY(QFile::remove(alpha.path));
            // Both links reach the same file, one by absolute path and one through "..". That file
            // lies within the listed directory but outside alpha, so the limit is the skill's own
            // folder and not the directory that was added.
            QVERIFY(QFile::link(change == "linkOut" ? root + "/outside.md" : QStringLiteral("../outside.md"), alpha.path));
        } else if (change == "folderLink") {
            const QString elsewhere = root + "-elsewhere";
            QDir(elsewhere).removeRecursively();
            // Here SKILL.md stays an ordinary file and the folder above it becomes the link, so
            // checking the last part of the path alone would not notice.
            QVERIFY(QDir().rename(root + "/alpha", elsewhere));
            QVERIFY(QFile::link(elsewhere, root + "/alpha"));
        } else if (change == "badBookmark") {
            QList<SkillDirectory> list = s.skillDirectories();
            // The edit is made on a copy of the list, so it has to be handed back with
            // setSkillDirectories to take effect.
            list[skillDirectoryIndex(s, root)].bookmarkData = QByteArray("relative/not/a/bookmark");
            s.setSkillDirectories(list);
        }

        // Started after the changes above, so that lines logged while setting up do not count.
        LogCapture log;
        const auto text = skills::loadSkillContent(s.skillDirectories(), alpha);
        QCOMPARE(bool(text), loads);
        if (loads)
            QCOMPARE(*text, QString::fromUtf8(expected));
        if (line.isEmpty()) {
            QVERIFY2(log.lines().isEmpty(), qPrintable(log.lines().join('\n')));
        } else {
            QCOMPARE(log.lines().size(), 1);
            // Compared by its start, because the reason that follows depends on the row and the
            // system.
            QVERIFY2(log.lines().first().startsWith(line), qPrintable(log.lines().first()));
        }
    }

    void addSkillDirectoryFromURL()
    {
        // The space in the name also checks that the path survives the way through a URL.
        const QString root = makeFixture("picked folder");
        AppState& s = start();
        const qint64 saves = s.saveCount();
        LogCapture log;
        skills::addSkillDirectoryFromURL(s, QUrl::fromLocalFile(root));
        const qsizetype row = skillDirectoryIndex(s, root);
        // Guards the at() below, which must not be called with a negative index.
        QVERIFY(row >= 0);
        const SkillDirectory& d = s.skillDirectories().at(row);
        QVERIFY(d.bookmarkData);
        // The stored bookmark has to lead back to the very folder that was picked.
        QCOMPARE(bookmarks::resolve(*d.bookmarkData).value().path, root);
        QCOMPARE(sortedNames(d.skills), (QStringList{"alpha", "beta"}));
        QVERIFY(s.saveCount() > saves);
        // The bookmark came from the picked folder: adding by path made none of its own.
        QVERIFY(!log.contains("[Skills] Created bookmark from path: "));

        // A folder that cannot be reached is still listed, without a bookmark or skills.
        const QString gone = m_dir.filePath("never-made");
        // This folder was not created, so there is nothing to bookmark or scan, yet the call still
        // has to add a row.
        skills::addSkillDirectoryFromURL(s, QUrl::fromLocalFile(gone));
        const SkillDirectory& g = s.skillDirectories().at(skillDirectoryIndex(s, gone));
        QVERIFY(!g.bookmarkData);
        QVERIFY(g.skills.isEmpty());
    }
};

TEGU_TEST_MAIN(TestSkillOperations)
#include "test_skill_operations.moc"
