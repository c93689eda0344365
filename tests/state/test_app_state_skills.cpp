// Skill directories: the default folder added at start-up, adding and rescanning
// directories, access through bookmarks, scanning and the front matter of "SKILL.md".

#include "common/files.h"
#include "common/test_main.h"
#include "app_state_test_support.h"
#include "platform/log.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/json_codec.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

using namespace tegu;
using namespace tegu::test;

namespace {

// Reads the variable afresh on each call, so inside an EnvOverride the result follows the changed
// value. The variable must point to a scratch folder before the tests run, since init() deletes
// this folder with all its contents.
QString defaultFolder()
{
    return qEnvironmentVariable("XDG_CACHE_HOME") + QStringLiteral("/com.tegu/skills");
}

// Sorted, so that the comparisons do not depend on the order in which a scan meets the folders.
QStringList sortedNames(const QList<Skill>& skills)
{
    QStringList names;
    for (const Skill& s : skills)
        names.append(s.name);
    names.sort();
    return names;
}

// A set drops duplicates. Its size therefore equals the number of skills only when all their ids
// differ, which one test uses as its check.
QSet<QUuid> idsOf(const QList<Skill>& skills)
{
    QSet<QUuid> ids;
    for (const Skill& s : skills)
        ids.insert(s.id);
    return ids;
}

// Sets an environment variable for one scope.
class EnvOverride {
public:
    // The old value is read in the initialiser list, before the body overwrites it. Only the
    // pointer to the name is kept, so the name must outlive the object, as a string literal does.
    // The change applies to the whole process.
    EnvOverride(const char* name, const QByteArray& value) : m_name(name), m_old(qgetenv(name))
    {
        qputenv(name, value);
    }
    // Restoring in the destructor also covers an early return, which QVERIFY and QCOMPARE make
    // when they fail.
    ~EnvOverride() { qputenv(m_name, m_old); }

private:
    const char* m_name;
    QByteArray m_old;
};

} // namespace

class TestAppStateSkills : public QObject, protected AppStateHarness {
    Q_OBJECT


    // A state loaded from the store at path (a new empty store by default).
    AppState& start(const QString& path = {},
                    AppState::Initialisation initialisation = AppState::Initialisation::loadOnly)
    {
        // The tests imitate a restart by calling this again with the same path. They copy what
        // they want to compare out of the old state first.
        return startState(path, initialisation);
    }

    // A directory holding two skills, a folder without "SKILL.md", one with a front matter
    // lacking its description, a hidden skill, a skill two levels down, a "SKILL.md" at its
    // top, a plain file and a link to a skill folder.
    QString makeFixture(const QString& name)
    {
        const QString root = m_dir.filePath(name);
        // Removes what an earlier use of the same name may have left behind, so the scan counts
        // depend only on the entries written below.
        QDir(root).removeRecursively();
        writeFile(root + "/alpha/SKILL.md", frontMatter("alpha", "First skill"));
        writeFile(root + "/beta/SKILL.md", frontMatter("beta", "Second skill"));
        writeFile(root + "/beta/notes.md", "not a skill file");
        QDir().mkpath(root + "/empty");
        // The name has to match "SKILL.md" exactly. The front matter is complete, so only the
        // lower-case file name keeps this one out.
        writeFile(root + "/empty/skill.md", frontMatter("lower", "wrong file name"));
        // "descripton" is not the one misspelling that the parser accepts, so the description is
        // missing. Such a file gives no skill, and no line in the log either.
        writeFile(root + "/broken/SKILL.md", "---\nname: broken\ndescripton: misspelt\n---\n");
        writeFile(root + "/.hidden/SKILL.md", frontMatter("hidden", "hidden folder"));
        writeFile(root + "/nested/deeper/SKILL.md", frontMatter("deep", "two levels down"));
        writeFile(root + "/SKILL.md", frontMatter("top", "at the top"));
        writeFile(root + "/readme.txt", "plain file");
        // The link is named "linked" and points to the alpha folder. If links were followed, a
        // second skill called "alpha" would appear in the scan.
        QFile::link(root + "/alpha", root + "/linked");
        return root;
    }

private Q_SLOTS:
    // The default folder is scanned when start-up adds it, so skills left there by an earlier test
    // would turn up in the next one.
    void init() { QDir(defaultFolder()).removeRecursively(); }

    void cleanup()
    {
        closeState();
    }

    // --- the default folder at start-up -----------------------------------------------------

    void emptyStoreStartUpAddsTheDefaultFolderOnce()
    {
        const QString path = newStorePath();
        SkillDirectory first;
        {
            // Here the capture has to come before the start, because the lines written during
            // start-up are the ones under test.
            LogCapture log;
            AppState& s = start(path, AppState::Initialisation::complete);
            // init() has just deleted this folder, so the start-up itself must have created it.
            QVERIFY(QFileInfo(defaultFolder()).isDir());
            QCOMPARE(s.skillDirectories().size(), 1);
            first = s.skillDirectories().first();
            QCOMPARE(first.path, defaultFolder());
            QVERIFY(first.skills.isEmpty());
            // A bookmark holds the UTF-8 bytes of the folder's path. The tests below build theirs
            // in the same way.
            QCOMPARE(first.bookmarkData, std::optional<QByteArray>(defaultFolder().toUtf8()));
            QVERIFY(!first.id.isNull());
            QVERIFY(qAbs(first.createdAt.secsTo(QDateTime::currentDateTimeUtc())) < 60);

            const QStringList lines = log.lines();
            const QStringList expected = {
                "[Skills] 添加默认技能目录: " + defaultFolder(),
                "[Skills] Created bookmark from path: " + defaultFolder(),
                "[Skills] Successfully scanned directory: " + defaultFolder() + ", found 0 skill(s)",
            };
            // Start-up may log other lines around these, so the first expected line is searched
            // for and the three are then compared as one unbroken run.
            const qsizetype at = lines.indexOf(expected.first());
            QVERIFY2(at >= 0, qPrintable(lines.join('\n')));
            QCOMPARE(lines.mid(at, 3), expected);

            // The saves of adding are dropped while initialising: only the "uiMode" repair is stored.
            QCOMPARE(s.saveCount(), 0);
            m_store->flush();
            QCOMPARE(m_store->keys(), QStringList{"uiMode"});
            // This explicit save is what puts the default folder into the store. Without it the
            // second start would add a new record, with another id.
            s.saveData();
            m_store->flush();
        }
        {
            LogCapture log;
            AppState& s = start(path, AppState::Initialisation::complete);
            // Comparing the whole record, with its id and creation time, proves that it was loaded
            // and not added a second time. The silent log shows that nothing was scanned.
            QCOMPARE(s.skillDirectories(), QList<SkillDirectory>{first});
            QVERIFY(!log.contains("[Skills]"));
        }
    }

    // Skills placed in the default folder are found when it is added, and kept as stored
    // (no rescan) at the next start-up even when the folder changed meanwhile.
    void storedSkillsAreKeptAsTheyAre()
    {
        writeFile(defaultFolder() + "/one/SKILL.md", frontMatter("one", "the first"));
        writeFile(defaultFolder() + "/two/SKILL.md", frontMatter("two", "the second"));
        const QString path = newStorePath();
        QList<SkillDirectory> saved;
        {
            AppState& s = start(path);
            QCOMPARE(s.skillDirectories().size(), 1);
            QCOMPARE(sortedNames(s.skillDirectories().first().skills), (QStringList{"one", "two"}));
            // A switched-off skill stays off across the restart.
            QList<SkillDirectory> list = s.skillDirectories();
            // The list is edited as a copy and handed back as a whole. Which of the two skills
            // comes first does not matter, because the final check compares the complete lists.
            list.first().skills.first().isEnabled = false;
            s.setSkillDirectories(list);
            s.saveData();
            saved = s.skillDirectories();
        }
        // One skill folder goes and another appears. A rescan at the next start would find "one"
        // and "three", while the stored list still says "one" and "two".
        QVERIFY(QDir(defaultFolder() + "/two").removeRecursively());
        writeFile(defaultFolder() + "/three/SKILL.md", frontMatter("three", "the third"));
        AppState& s = start(path);
        QCOMPARE(s.skillDirectories(), saved);
    }

    // A stored list without the default folder gets it appended after its own entries; a
    // deleted default folder comes back.
    void defaultFolderIsAppendedToAStoredList()
    {
        // This record has no bookmark, and its folder is not created by the test. It must
        // nevertheless come through start-up unchanged, ahead of the default folder.
        SkillDirectory other;
        other.id = QUuid::createUuid();
        other.path = m_dir.filePath("elsewhere");
        other.createdAt = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
        const QString path = newStorePath();
        {
            // The inner block ends this store object before the state opens the same path.
            UserDefaults prepared(path);
            prepared.setData("skillDirectories", json::encodeList(QList<SkillDirectory>{other}));
        }
        AppState& s = start(path);
        QCOMPARE(s.skillDirectories().size(), 2);
        QCOMPARE(s.skillDirectories().at(0), other);
        QCOMPARE(s.skillDirectories().at(1).path, defaultFolder());
    }

    void defaultFolderUnavailable()
    {
        const QString blocker = m_dir.filePath("blocker");
        QVERIFY(writeFile(blocker, "a file where the caches folder would be"));
        // The cache folder would lie beneath a plain file, so it cannot be created. The override
        // must be in place before the start, and defaultFolder() would follow it while it lasts.
        EnvOverride cache("XDG_CACHE_HOME", QFile::encodeName(blocker + "/cache"));
        LogCapture log;
        AppState& s = start();
        QVERIFY(s.skillDirectories().isEmpty());
        QVERIFY(log.lines().contains("[Skills] ❌ 无法获取或创建默认技能目录"));
        QVERIFY(!log.contains("添加默认技能目录"));
    }

    void addingTheDefaultFolderAgainDoesNothing()
    {
        AppState& s = start();
        const auto before = s.skillDirectories();
        const qint64 saves = s.saveCount();
        LogCapture log;
        // The start has already added this folder. A second call changes nothing: no record, no
        // save, no scan and no line in the log.
        s.addDefaultSkillDirectory();
        QCOMPARE(s.skillDirectories(), before);
        QCOMPARE(s.saveCount(), saves);
        QVERIFY(!log.contains("[Skills]"));
    }

    // --- adding and scanning ------------------------------------------------------------------

    void addingScansImmediateSubFolders()
    {
        const QString root = makeFixture("fixture");
        AppState& s = start();
        const qint64 saves = s.saveCount();
        LogCapture log;
        s.addSkillDirectory(root);

        // The default folder is entry 0 and the added directory comes last, so two entries are
        // expected.
        QCOMPARE(s.skillDirectories().size(), 2);
        const SkillDirectory& d = s.skillDirectories().last();
        QCOMPARE(d.path, root);
        QCOMPARE(d.bookmarkData, std::optional<QByteArray>(root.toUtf8()));
        // Of the fixture's entries only two qualify. A followed link would show as a second
        // "alpha", and a deeper search would bring in "deep".
        QCOMPARE(sortedNames(d.skills), (QStringList{"alpha", "beta"}));
        for (const Skill& skill : d.skills) {
            // The path can be built from the skill's name only because the fixture gives these
            // folders the same names as their skills.
            QCOMPARE(skill.path, root + "/" + skill.name + "/SKILL.md");
            QCOMPARE(skill.description, skill.name == "alpha" ? QString("First skill") : QString("Second skill"));
            QCOMPARE(skill.directoryId, d.id);
            QVERIFY(skill.isEnabled);
            QVERIFY(!skill.id.isNull());
        }
        QCOMPARE(idsOf(d.skills).size(), 2);

        // Access comes first and the scan after it, so the line about the bookmark precedes the
        // one with the count.
        QCOMPARE(log.lines(), (QStringList{
                                  "[Skills] Created bookmark from path: " + root,
                                  "[Skills] Successfully scanned directory: " + root + ", found 2 skill(s)",
                              }));
        // The rescan saves, then the adding.
        QCOMPARE(s.saveCount(), saves + 2);
        m_store->flush();
        // Reads the list back from the store after the flush, to show that the saved form carries
        // the skills and the bookmark as well as the path.
        const auto stored = json::decodeList<SkillDirectory>(*m_store->data("skillDirectories"));
        QVERIFY(stored);
        QCOMPARE(stored.value(), s.skillDirectories());
    }

    void aGivenBookmarkIsKept()
    {
        const QString root = makeFixture("given");
        AppState& s = start();
        LogCapture log;
        s.addSkillDirectory(root, QByteArray(root.toUtf8()));
        QCOMPARE(s.skillDirectories().last().bookmarkData, std::optional<QByteArray>(root.toUtf8()));
        QCOMPARE(s.skillDirectories().last().skills.size(), 2);
        // The given bookmark resolves to the folder, so none has to be made and the log has no
        // line about creating one.
        QVERIFY(!log.contains("Created bookmark"));
    }

    void aMissingPathStillBecomesARecord()
    {
        const QString missing = m_dir.filePath("does/not/exist");
        AppState& s = start();
        const qint64 saves = s.saveCount();
        LogCapture log;
        s.addSkillDirectory(missing);

        QCOMPARE(s.skillDirectories().size(), 2);
        const SkillDirectory& d = s.skillDirectories().last();
        QCOMPARE(d.path, missing);
        QVERIFY(d.skills.isEmpty());
        // No bookmark is made for a folder that cannot be reached, but the record stays in the
        // list with an empty set of skills.
        QVERIFY(!d.bookmarkData);
        QCOMPARE(log.lines(), (QStringList{
                                  "[Skills] Unable to access directory: " + missing,
                                  "[Skills] Please remove and re-add this directory in Skills settings to restore "
                                  "access permissions",
                              }));
        QCOMPARE(s.saveCount(), saves + 1); // the failed rescan saves nothing
    }

    void theSamePathCanBeListedTwice()
    {
        const QString root = makeFixture("twice");
        AppState& s = start();
        s.addSkillDirectory(root);
        s.addSkillDirectory(root);
        QCOMPARE(s.skillDirectories().size(), 3);
        // Both references are taken after the second add, because appending a record can move the
        // earlier ones.
        const SkillDirectory& a = s.skillDirectories().at(1);
        const SkillDirectory& b = s.skillDirectories().at(2);
        QCOMPARE(a.path, b.path);
        QVERIFY(a.id != b.id);
        QCOMPARE(b.skills.first().directoryId, b.id);
        // The skills have the same paths in both records, yet their ids differ. A skill's id is
        // carried over only when its own record is rescanned, not from another record of the same
        // folder.
        QVERIFY(idsOf(a.skills).intersects(idsOf(b.skills)) == false);
    }

    // A rescan keeps the id and the switch of a skill found at the same path; a skill whose
    // folder was renamed is a new one.
    void rescanKeepsIdAndSwitchAtTheSamePath()
    {
        const QString root = makeFixture("rescan");
        const QString store = newStorePath();
        AppState& s = start(store);
        s.addSkillDirectory(root);
        const qsizetype row = skillDirectoryIndex(s, root);
        QList<SkillDirectory> list = s.skillDirectories();
        Skill alpha;
        // The loop changes the local copy, and the state sees it only through
        // setSkillDirectories(). The skill is copied after its switch has been turned off, and its
        // id serves as the expected one after the rescan.
        for (Skill& skill : list[row].skills) {
            if (skill.name == "alpha") {
                skill.isEnabled = false;
                alpha = skill;
            }
        }
        QVERIFY(!alpha.id.isNull());
        s.setSkillDirectories(list);
        const QSet<QUuid> oldIds = idsOf(list[row].skills);
        writeFile(root + "/gamma/SKILL.md", frontMatter("gamma", "Third skill"));
        // Only the folder gets a new name, while the front matter still says "beta". The skill
        // keeps its name but changes its path, which shows that a rescan matches skills by path.
        QVERIFY(QDir().rename(root + "/beta", root + "/beta2"));
        // A changed front matter is read again; the skill stays the same one.
        writeFile(root + "/alpha/SKILL.md", frontMatter("alpha", "Changed text"));

        const qint64 saves = s.saveCount();
        LogCapture log;
        s.refreshSkillDirectory(list[row].id);
        // This is a copy, because the state is started anew below and the skills are compared
        // after that.
        const SkillDirectory d = s.skillDirectories().at(row);
        QCOMPARE(sortedNames(d.skills), (QStringList{"alpha", "beta", "gamma"}));
        for (const Skill& skill : d.skills) {
            if (skill.name == "alpha") {
                QCOMPARE(skill.id, alpha.id);
                QVERIFY(!skill.isEnabled);
                QCOMPARE(skill.description, QString("Changed text"));
            } else {
                // Both "beta", now in beta2, and "gamma" count as new: each has an id that was not
                // there before and starts switched on.
                QVERIFY(!oldIds.contains(skill.id));
                QVERIFY(skill.isEnabled);
            }
        }
        QCOMPARE(s.saveCount(), saves + 1);
        QVERIFY(log.lines().contains("[Skills] Successfully scanned directory: " + root + ", found 3 skill(s)"));
        // The switch survives a save and a new start.
        const QList<SkillDirectory> reloaded = start(store).skillDirectories();
        QCOMPARE(reloaded.at(row).skills, d.skills);
    }

    void rescanWithoutAccessKeepsTheList()
    {
        const QString root = makeFixture("vanishing");
        AppState& s = start();
        s.addSkillDirectory(root);
        const auto before = s.skillDirectories();
        QVERIFY(QDir(root).removeRecursively());

        const qint64 saves = s.saveCount();
        LogCapture log;
        // The record still has the bookmark made when it was added. That is tried first and then
        // the plain path, and both fail. The skills found earlier stay listed, so losing a folder
        // for a while does not lose their ids and switches.
        s.refreshSkillDirectory(before.last().id);
        QCOMPARE(s.skillDirectories(), before);
        QCOMPARE(s.saveCount(), saves);
        QCOMPARE(log.lines(), (QStringList{
                                  "[Skills] Failed to access bookmark URL, will try direct path access",
                                  "[Skills] Unable to access directory: " + root,
                                  "[Skills] Please remove and re-add this directory in Skills settings to restore "
                                  "access permissions",
                              }));
    }

    // The default folder is read straight through its path: no bookmark is looked at or made,
    // and a scan that fails drops the whole rescan.
    void defaultFolderNeedsNoBookmark()
    {
        writeFile(defaultFolder() + "/one/SKILL.md", frontMatter("one", "the first"));
        AppState& s = start();
        QList<SkillDirectory> list = s.skillDirectories();
        // Bytes that are no usable bookmark. Had they been looked at, the log would have a line
        // about it, and a renewed bookmark would make the list differ from the one set here.
        list.first().bookmarkData = QByteArray("not a bookmark");
        s.setSkillDirectories(list);
        const QUuid id = list.first().id;

        {
            LogCapture log;
            QString seen;
            QVERIFY(s.resolveSkillDirectoryAccess(id, [&](const QString& folder) { seen = folder; }));
            QCOMPARE(seen, defaultFolder());
            QVERIFY(log.lines().isEmpty());
            QCOMPARE(s.skillDirectories(), list);
        }
        QVERIFY(QDir(defaultFolder()).removeRecursively());
        {
            const qint64 saves = s.saveCount();
            LogCapture log;
            // For the default folder access succeeds without a check, so it is the scan that
            // fails. That gives a different message from the one for other directories. The list
            // and the save count stay as they were.
            s.refreshSkillDirectory(id);
            QCOMPARE(s.skillDirectories(), list);
            QCOMPARE(s.saveCount(), saves);
            QCOMPARE(log.lines().size(), 1);
            QVERIFY2(log.lines().first().startsWith("[Skills] 扫描技能目录失败: "), qPrintable(log.lines().first()));
            // The line must be longer than its prefix, which means that a reason for the failure
            // follows it.
            QVERIFY(log.lines().first().size() > QString("[Skills] 扫描技能目录失败: ").size());
        }
    }

    // --- access through bookmarks -----------------------------------------------------------

    void accessThroughBookmarks_data()
    {
        QTest::addColumn<std::optional<QByteArray>>("bookmark");
        QTest::addColumn<QStringList>("lines"); // "@" stands for the directory's path
        QTest::addColumn<QString>("kept");      // the bookmark afterwards
        QTest::addColumn<QString>("reached");   // the folder the body runs on

        // Only the paths are needed here. The folders themselves are created by the test function
        // for each row.
        const QByteArray root = m_dir.filePath("access").toUtf8();
        const QString other = m_dir.filePath("access-other");
        QTest::newRow("valid bookmark") << std::optional<QByteArray>(root) << QStringList{} << "@" << "@";
        // The bookmark decides, not the path in the record. The body runs on the other folder,
        // nothing is logged and the bookmark stays as it was.
        QTest::newRow("bookmark of another folder wins")
            << std::optional<QByteArray>(other.toUtf8()) << QStringList{} << other << other;
        // The trailing slash still leads to the folder but differs from the form that a new
        // bookmark would have, and so it counts as stale. It is replaced by one without the slash.
        QTest::newRow("stale bookmark is recreated")
            << std::optional<QByteArray>(root + "/")
            << QStringList{"[Skills] Bookmark is stale for directory: @, will attempt to recreate",
                           "[Skills] Successfully recreated bookmark for directory: @"}
            << "@" << "@/"; // the body runs on the folder as the old bookmark names it
        // A relative path is not a valid bookmark, so resolving it already fails. In the next row
        // the bookmark is an absolute path that resolves, but its folder does not exist, which
        // gives a different first line.
        QTest::newRow("unresolvable bookmark falls back to the path")
            << std::optional<QByteArray>(QByteArray("relative/bookmark"))
            << QStringList{"[Skills] Failed to resolve bookmark: The bookmark data is not valid., will try direct "
                           "path access",
                           "[Skills] Successfully created bookmark from direct path access: @"}
            << "@" << "@";
        QTest::newRow("bookmark of a gone folder falls back to the path")
            << std::optional<QByteArray>(m_dir.filePath("gone").toUtf8())
            << QStringList{"[Skills] Failed to access bookmark URL, will try direct path access",
                           "[Skills] Successfully created bookmark from direct path access: @"}
            << "@" << "@";
        QTest::newRow("no bookmark") << std::optional<QByteArray>()
                                     << QStringList{"[Skills] Successfully created bookmark from direct path access: @"}
                                     << "@" << "@";
    }
    void accessThroughBookmarks()
    {
        QFETCH(std::optional<QByteArray>, bookmark);
        QFETCH(QStringList, lines);
        QFETCH(QString, kept);
        QFETCH(QString, reached);
        const QString folder = m_dir.filePath("access");
        // Each folder holds one skill with a name of its own. The skill found by the rescan at the
        // end therefore tells which of the two folders was scanned.
        writeFile(folder + "/a/SKILL.md", frontMatter("a", "in access"));
        writeFile(m_dir.filePath("access-other/b/SKILL.md"), frontMatter("b", "in access-other"));
        kept.replace("@", folder);
        reached.replace("@", folder);

        AppState& s = start();
        SkillDirectory d;
        d.id = QUuid::createUuid();
        d.path = folder;
        d.createdAt = QDateTime::currentDateTimeUtc();
        d.bookmarkData = bookmark;
        // The record is set directly and not through addSkillDirectory(). That way the bookmark is
        // exactly the one of the row, and no scan has touched it before the access is tested.
        s.setSkillDirectories(QList<SkillDirectory>(s.skillDirectories()) << d);

        LogCapture log;
        QString seen;
        int calls = 0;
        QVERIFY(s.resolveSkillDirectoryAccess(d.id, [&](const QString& f) {
            seen = f;
            ++calls;
        }));
        // However many attempts the access needed, the body runs once, on the folder that was
        // finally reached.
        QCOMPARE(calls, 1);
        // replaceInStrings() changes the list in place and returns it, so the placeholder is
        // filled in before the comparison.
        QCOMPARE(log.lines(), lines.replaceInStrings("@", folder));
        QCOMPARE(s.skillDirectories().last().bookmarkData, std::optional<QByteArray>(kept.toUtf8()));
        QCOMPARE(seen, reached);

        // A rescan scans the folder reached and saves the renewed bookmark with the skills.
        s.refreshSkillDirectory(d.id);
        m_store->flush();
        const auto stored = json::decodeList<SkillDirectory>(*m_store->data("skillDirectories"));
        QVERIFY(stored);
        const SkillDirectory& saved = stored.value().last();
        QCOMPARE(saved.bookmarkData, std::optional<QByteArray>(kept.toUtf8()));
        QCOMPARE(saved.skills.size(), 1);
        // The first access has already renewed the bookmark, so this rescan goes through the new
        // one. In the stale row the path therefore begins with the folder without its slash and
        // has no double slash in it.
        QCOMPARE(saved.skills.first().path, kept + "/" + saved.skills.first().name + "/SKILL.md");
    }

    void accessToAnUnknownDirectory()
    {
        AppState& s = start();
        const auto before = s.skillDirectories();
        LogCapture log;
        bool ran = false;
        QVERIFY(!s.resolveSkillDirectoryAccess(QUuid::createUuid(), [&](const QString&) { ran = true; }));
        QVERIFY(!ran);
        QCOMPARE(log.lines(), QStringList{"[Skills] Directory not found"});

        // A rescan of an unknown id says nothing and saves nothing.
        const qint64 saves = s.saveCount();
        // A second capture keeps the line checked above out of this check. The rescan logs nothing
        // at all, not even the "Directory not found" that the direct access gives for an unknown
        // id.
        LogCapture quiet;
        s.refreshSkillDirectory(QUuid::createUuid());
        QVERIFY(quiet.lines().isEmpty());
        QCOMPARE(s.saveCount(), saves);
        QCOMPARE(s.skillDirectories(), before);
    }

    void scanOfAMissingFolderFails()
    {
        AppState& s = start();
        LogCapture log;
        // A failed scan returns an empty optional, whereas a folder without skills returns a list
        // with nothing in it. A rescan needs the difference to know whether it may replace the old
        // list.
        const auto found = s.scanSkillDirectory(m_dir.filePath("absent"), QUuid::createUuid(), "stored");
        QVERIFY(!found);
        QCOMPARE(log.lines().size(), 1);
        QVERIFY(log.lines().first().startsWith("[Skills] 扫描技能目录失败: "));
    }

    void scanOfAnEmptyFolder()
    {
        const QString root = m_dir.filePath("nothing");
        QDir().mkpath(root);
        AppState& s = start();
        LogCapture log;
        // The first argument is the folder that is read and the third is the text used in the log.
        // They differ here on purpose, to show which of them appears in the line.
        const auto found = s.scanSkillDirectory(root + "/", QUuid::createUuid(), "as stored");
        QVERIFY(found);
        QVERIFY(found->isEmpty());
        QCOMPARE(log.lines(), QStringList{"[Skills] Successfully scanned directory: as stored, found 0 skill(s)"});
    }

    // --- front matter -----------------------------------------------------------------------

    void parseSkillFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("description");
        QTest::addColumn<bool>("warns");

        // Rows made with this helper must give a skill with the stated name and description. The
        // last argument tells whether the warning about the misspelt key is expected too.
        auto ok = [](const char* row, QByteArray content, QString name, QString description, bool warns = false) {
            QTest::newRow(row) << content << true << name << description << warns;
        };
        auto none = [](const char* row, QByteArray content, bool warns = false) {
            QTest::newRow(row) << content << false << QString() << QString() << warns;
        };

        // Keys are compared without regard to case, and a matching pair of quotes around the value
        // is removed. The colon inside the second value stays.
        ok("quoted values, key case", "---\nName: \"Demo\"\ndescription: 'Does: things'\n---\n", "Demo", "Does: things");
        // Everything before the first "---" is skipped, even a line that looks like a key, so
        // "ignored" does not become the name.
        ok("text before the front matter", "# Title\nname: ignored\n---\nname: n\ndescription: d\n---\n", "n", "d");
        ok("keys after the end are ignored", "---\nname: n\ndescription: d\n---\nname: other\n", "n", "d");
        ok("unclosed runs to the end", "---\nname: n\n\ndescription: d", "n", "d");
        ok("later key wins", "---\nname: a\nname: b\ndescription: d\n---", "b", "d");
        // "deacription" is accepted in place of "description", but with a warning. It fills the
        // same value, so in the next two rows whichever key comes later in the file wins, and the
        // warning appears either way.
        ok("typo alone", "---\nname: n\ndeacription: typo\n---", "n", "typo", true);
        ok("description after typo wins", "---\nname: n\ndeacription: typo\ndescription: right\n---", "n", "right",
           true);
        ok("typo after description wins", "---\nname: n\ndescription: right\ndeacription: typo\n---", "n", "typo",
           true);
        // The first and last characters must be the same quote. Here one is double and the other
        // single, so the values are kept with their quotes.
        ok("mixed quotes kept", "---\nname: \"mixed'\ndescription: 'x\"\n---", "\"mixed'", "'x\"");
        ok("two single quotes give empty", "---\nname: ''\ndescription: d\n---", "", "d");
        // A lone quote is the first and the last character at once, and removing it leaves an
        // empty value. The key still counts as present, so the skill is valid.
        ok("one quote gives empty", "---\nname: \"\ndescription: d\n---", "", "d");
        ok("only one layer", "---\nname: \"'n'\"\ndescription: d\n---", "'n'", "d");
        // What counts is that both keys are there, not that they have a value.
        ok("empty values count", "---\nname:\ndescription:\n---", "", "");
        ok("crlf", "---\r\nname: n\r\ndescription: d\r\n---\r\n", "n", "d");
        // The line and paragraph separators, the next-line character, the vertical tab and the
        // form feed all end a line. The text splits into "---", "name: n", "description: d",
        // "---", "x" and "y", of which the last two come after the end.
        ok("other line breaks", QString::fromUtf16(u"---\u2028name: n\u2029description: d\u0085---\vx\fy").toUtf8(),
           "n", "d");
        // Blanks are removed around delimiters, keys and values, including the ideographic space
        // U+3000 and the no-break space U+00A0.
        ok("blanks trimmed", QString::fromUtf16(u"\t ---  \n\u3000name\t:\u00a0 n \ndescription :d\n ---").toUtf8(),
           "n", "d");
        ok("first colon splits", "---\nname: a: b\ndescription: http://x\n---", "a: b", "http://x");
        ok("lines without colon ignored", "---\njust text\nname: n\ndescription: d\n---", "n", "d");
        ok("other keys ignored", "---\nversion: 2\nname: n\ndescription: d\n---", "n", "d");
        // The mark must be dropped first. Otherwise the first line would not equal "---", the
        // closing line would be taken as the opening one, and no keys would follow it.
        ok("byte order mark", "\xef\xbb\xbf---\nname: n\ndescription: d\n---", "n", "d");
        ok("unicode", "---\nname: 写作\ndescription: 帮助写作\n---", "写作", "帮助写作");
        none("no delimiter", "name: n\ndescription: d\n");
        none("no name", "---\ndescription: d\n---");
        none("no description", "---\nname: n\n---");
        none("typo in key", "---\nname: n\ndescripton: d\n---");
        none("delimiter with text", "--- x\nname: n\ndescription: d\n--- x");
        none("four hyphens", "----\nname: n\ndescription: d\n----");
        none("empty file", "");
        // Zero bytes are valid UTF-8, so this is not a reading failure. The text merely has no
        // delimiter, and the result is no skill and an empty log.
        none("zeros", QByteArray(4096, '\0'));
    }
    void parseSkillFile()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, valid);
        QFETCH(QString, name);
        QFETCH(QString, description);
        QFETCH(bool, warns);
        // The row's name becomes a folder name, which gives each row a file of its own. A row name
        // must therefore not contain a slash.
        const QString path = m_dir.filePath(QStringLiteral("parse/%1/SKILL.md").arg(QTest::currentDataTag()));
        QVERIFY(writeFile(path, content));
        AppState& s = start();
        const QUuid directoryId = QUuid::createUuid();
        LogCapture log;
        const auto skill = s.parseSkillFile(path, directoryId);
        QCOMPARE(bool(skill), valid);
        if (skill) {
            QCOMPARE(skill->name, name);
            QCOMPARE(skill->description, description);
            QCOMPARE(skill->path, path);
            QCOMPARE(skill->directoryId, directoryId);
            QVERIFY(skill->isEnabled);
            QVERIFY(!skill->id.isNull());
        }
        const QString warning =
            "[Skills] Warning: 'deacription' typo found in " + path + ". Please use 'description' instead.";
        // Rows without a skill expect no line either. A file that can be read but has no usable
        // front matter is passed over in silence, unlike the unreadable files below.
        QCOMPARE(log.lines(), warns ? QStringList{warning} : QStringList{});
    }

    void unreadableFilesGiveNoSkill_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("not utf-8") << "binary";
        QTest::newRow("cut character at the end") << "cut";
        QTest::newRow("a folder named SKILL.md") << "folder";
        QTest::newRow("a pipe named SKILL.md") << "pipe";
        QTest::newRow("missing") << "missing";
    }
    void unreadableFilesGiveNoSkill()
    {
        QFETCH(QString, kind);
        const QString path = m_dir.filePath(QStringLiteral("unreadable/%1/SKILL.md").arg(kind));
        // The parent folder is created for every kind. "missing" matches none of the branches
        // below, so its folder exists while the file does not.
        QDir().mkpath(QFileInfo(path).absolutePath());
        if (kind == "binary")
            QVERIFY(writeFile(path, "---\nname: \xff\xfe\ndescription: d\n---\n"));
        else if (kind == "cut")
            QVERIFY(writeFile(path, "---\nname: n\ndescription: d\n---\n\xe5\x86"));
        else if (kind == "folder")
            QVERIFY(QDir().mkpath(path));
        else if (kind == "pipe")
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);

        AppState& s = start();
        LogCapture log;
        QVERIFY(!s.parseSkillFile(path, QUuid::createUuid()));
        QCOMPARE(log.lines().size(), 1);
        // This prefix has no "[Skills]" tag, unlike the message for a directory whose scan fails.
        QVERIFY2(log.lines().first().startsWith("解析技能文件失败: "), qPrintable(log.lines().first()));
        QVERIFY(log.lines().first().size() > QString("解析技能文件失败: ").size());
    }

    // Only the first megabyte is read: a huge file costs no more, and a front matter beyond
    // it is not found.
    void hugeFiles()
    {
        const QByteArray head = frontMatter("big", "large body");
        QByteArray body(3 * 1024 * 1024, 'x');
        const QString top = m_dir.filePath("huge/top/SKILL.md");
        QVERIFY(writeFile(top, head + body));
        const QString late = m_dir.filePath("huge/late/SKILL.md");
        // The front matter starts after three megabytes of filler and so lies beyond the part that
        // is read. That gives no skill but is not an error, as the empty log at the end shows.
        QVERIFY(writeFile(late, body + "\n" + head));
        // A three-byte character that straddles the limit is not a decoding error.
        QByteArray straddling = head;
        // The filler brings the text to one byte short of the limit. Of the three bytes of the
        // next character, 0xe5 is then the last one read, and 0x86 and 0x99 lie beyond it.
        straddling += QByteArray(AppState::kSkillFileReadLimit - straddling.size() - 1, 'y');
        straddling += "\xe5\x86\x99 and more";
        const QString cut = m_dir.filePath("huge/cut/SKILL.md");
        QVERIFY(writeFile(cut, straddling));

        AppState& s = start();
        LogCapture log;
        const auto big = s.parseSkillFile(top, QUuid::createUuid());
        QVERIFY(big);
        QCOMPARE(big->name, QString("big"));
        QVERIFY(!s.parseSkillFile(late, QUuid::createUuid()));
        const auto cutSkill = s.parseSkillFile(cut, QUuid::createUuid());
        QVERIFY(cutSkill);
        QCOMPARE(cutSkill->description, QString("large body"));
        QVERIFY(log.lines().isEmpty());
    }

    // A "SKILL.md" that is a link is read when it stays inside its skill folder, and refused
    // when it leads out of it, like a skill folder that is a link.
    void linkedSkillFiles()
    {
        const QString root = m_dir.filePath("linked-files");
        QDir(root).removeRecursively();
        QVERIFY(writeFile(root + "/alpha/SKILL.md", frontMatter("alpha", "plain")));
        QVERIFY(writeFile(root + "/inside/real.md", frontMatter("inside", "a link beside it")));
        // A relative target is resolved from the folder that holds the link, so this leads to
        // inside/real.md, next to the link.
        QVERIFY(QFile::link("real.md", root + "/inside/SKILL.md"));
        QVERIFY(writeFile(m_dir.filePath("outside.md"), frontMatter("outside", "read from elsewhere")));
        QDir().mkpath(root + "/out");
        QVERIFY(QFile::link(m_dir.filePath("outside.md"), root + "/out/SKILL.md"));
        QDir().mkpath(root + "/up");
        // From the "up" folder two steps lead to the folder above the scanned one, where
        // outside.md was written. The target exists, so it is its place that gets the link
        // refused, not a missing file.
        QVERIFY(QFile::link("../../outside.md", root + "/up/SKILL.md"));
        AppState& s = start();
        LogCapture log;
        const auto found = s.scanSkillDirectory(root, QUuid::createUuid(), root);
        QVERIFY(found);
        QCOMPARE(sortedNames(*found), (QStringList{"alpha", "inside"}));
        // The log also has the summary line of the scan, so the refusals are picked out by their
        // prefix. They are the links in "out" and "up", one absolute and one relative.
        const QStringList refused = log.lines().filter(QStringLiteral("解析技能文件失败: "));
        QCOMPARE(refused.size(), 2);
        for (const QString& line : refused)
            QVERIFY2(line.contains("leads out of"), qPrintable(line));
    }

    // A bad "SKILL.md" in one folder does not stop the scan of the others.
    void unreadableSkillFileIsSkipped()
    {
        const QString root = makeFixture("with-bad-file");
        writeFile(root + "/binary/SKILL.md", "---\nname: \xff\ndescription: d\n---");
        AppState& s = start();
        LogCapture log;
        const auto found = s.scanSkillDirectory(root, QUuid::createUuid(), root);
        QVERIFY(found);
        QCOMPARE(sortedNames(*found), (QStringList{"alpha", "beta"}));
        // One line comes from the undecodable file and one is the summary at the end. The
        // fixture's "broken" folder adds none, since a missing description is not logged.
        QCOMPARE(log.lines().size(), 2);
        QVERIFY(log.lines().first().startsWith("解析技能文件失败: "));
        QCOMPARE(log.lines().last(), "[Skills] Successfully scanned directory: " + root + ", found 2 skill(s)");
    }

};

// As the class with Q_OBJECT is defined in this .cpp file, its moc output is included below the
// class.
TEGU_TEST_MAIN(TestAppStateSkills)
#include "test_app_state_skills.moc"
