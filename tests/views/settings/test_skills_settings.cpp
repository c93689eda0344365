// The skills page without a window: the directory cards, adding, rescanning, switching and
// deleting, and the download of a "SKILL.md" from a loopback server: the addresses taken,
// the name read from the front matter as the scan reads it, names that would leave the
// directory refused, the size cap, error statuses and bodies that are not UTF-8, and a
// folder that already exists never overwritten.

#include "common/loopback_server.h"
#include "common/test_main.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/json_codec.h"
#include "views/settings/skills_settings_page.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <memory>

using namespace tegu;
using tegu::test::LoopbackServer;
using tegu::test::ScriptedReply;

namespace {

void writeSkill(const QString& folder, const QString& name, const QString& description)
{
    QDir().mkpath(folder);
    QFile f(folder + "/SKILL.md");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("---\nname: %1\ndescription: %2\n---\n正文\n").arg(name, description).toUtf8());
}

// The names of the folders inside dir.
QStringList foldersOf(const QString& dir)
{
    return QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

} // namespace

class TestSkillsSettings : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_count = 0;
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<SkillsSettingsPage> m_page;
    std::unique_ptr<QTemporaryDir> m_skills;
    LoopbackServer m_server;

    QString directoryId(int at = 0) const { return json::uuidText(m_state->skillDirectories().at(at).id); }

    // Downloads the address into the first directory; the dialog's error, empty on success.
    QString download(const QString& address)
    {
        m_page->openDownload(directoryId());
        SkillDownloadDialog* dialog = m_page->download();
        if (!dialog)
            return "no dialog";
        QSignalSpy done(dialog, &SkillDownloadDialog::downloadComplete);
        dialog->setSkillUrl(address);
        if (!dialog->canDownload())
            return "refused address";
        dialog->downloadSkill();
        if (!dialog->isDownloading())
            return "not started";
        if (!QTest::qWaitFor([&] { return !m_page->download() || !m_page->download()->isDownloading(); }, 15000))
            return "never ended";
        if (!done.isEmpty())
            return {};
        return dialog->errorMessage();
    }

private slots:
    void initTestCase() { QVERIFY(m_server.listen()); }

    void init()
    {
        m_page.reset();
        m_state.reset();
        m_server.clear();
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("s%1.sqlite3").arg(++m_count)));
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
        m_state->setSkillDirectories({}); // no default folder: the directories are the test's
        m_page = std::make_unique<SkillsSettingsPage>(*m_state);
        // inside the test's own folder: what lies beside it is then this test's alone
        m_skills = std::make_unique<QTemporaryDir>(m_dir.filePath("skills-XXXXXX"));
        writeSkill(m_skills->filePath("pdf"), "pdf", "读 PDF");
        writeSkill(m_skills->filePath("xlsx"), "xlsx", "表格");
    }

    void cards()
    {
        QCOMPARE(m_page->directories()->count(), 0);
        m_page->addDirectory(m_skills->path(), {});
        m_page->addDirectory("/nowhere/at/all", {});
        m_page->addDirectory(m_skills->path(), {}); // twice: two cards
        const QVariantList cards = m_page->directories()->rows();
        QCOMPARE(cards.size(), 3);
        QCOMPARE(cards[0].toMap().value("skillCount").toInt(), 2);
        QCOMPARE(cards[0].toMap().value("label").toString(), m_skills->path());
        QCOMPARE(cards[1].toMap().value("skillCount").toInt(), 0);
        QVERIFY(m_store->contains("skillDirectories"));

        QCOMPARE(SkillsSettingsPage::directoryLabel("/home/u/.cache/com.tegu/skills"), "应用默认 SKills 目录");
        QCOMPARE(SkillsSettingsPage::directoryLabel("/other/com.tegu/skills"), "应用默认 SKills 目录");
        QCOMPARE(SkillsSettingsPage::directoryLabel("/other/com.tegu/skills2"), "/other/com.tegu/skills2");

        // One skill switched off: only that one.
        const QVariantList skills = qobject_cast<RowListModel*>(cards[0].toMap().value("skills").value<QObject*>())->rows();
        m_page->setSkillEnabled(skills[0].toMap().value("id").toString(), false);
        const QList<Skill>& now = m_state->skillDirectories().first().skills;
        QCOMPARE(now[0].isEnabled, false);
        QCOMPARE(now[1].isEnabled, true);

        // Deleting forgets the card; the folder stays.
        m_page->deleteDirectory(directoryId(1));
        QCOMPARE(m_page->directories()->count(), 2);
        QVERIFY(QFileInfo::exists(m_skills->filePath("pdf/SKILL.md")));

        // A picked folder wins over the typed path.
        QTemporaryDir picked;
        m_page->addDirectory("typed", QUrl::fromLocalFile(picked.path()));
        QCOMPARE(m_state->skillDirectories().last().path, picked.path());
        // Blanks are a path like any other.
        m_page->addDirectory("  ", {});
        QCOMPARE(m_state->skillDirectories().last().path, "  ");
    }

    // A skill that a chat request does not carry whole says so on its row: a long description
    // is cut there, a skill with a long name left out.
    void rowsSayWhatARequestCuts()
    {
        writeSkill(m_skills->filePath("long"), "long", QString(900 * 1024, u'd'));
        writeSkill(m_skills->filePath("named"), QString(1025, u'n'), "d");
        m_page->addDirectory(m_skills->path(), {});
        const QVariantList cards = m_page->directories()->rows();
        QCOMPARE(cards.size(), 1);
        QHash<QString, QString> notes;
        for (const QVariant& row : qobject_cast<RowListModel*>(cards[0].toMap().value("skills").value<QObject*>())->rows())
            notes.insert(row.toMap().value("name").toString().left(8), row.toMap().value("requestNote").toString());
        QCOMPARE(notes.size(), 4);
        QCOMPARE(notes.value("pdf"), QString());
        QCOMPARE(notes.value("xlsx"), QString());
        QCOMPARE(notes.value("long"), QStringLiteral("描述过长，对话请求中只带前 1024 个字符"));
        QCOMPARE(notes.value("nnnnnnnn"), QStringLiteral("名称超过 1024 个字符，未列入对话请求"));
    }

    void addresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("valid");
        QTest::newRow("https") << "https://example.com/a/SKILL.md" << true;
        QTest::newRow("http") << "http://127.0.0.1:8000/SKILL.md" << true;
        QTest::newRow("upper-case scheme") << "HTTPS://example.com/SKILL.md" << false;
        QTest::newRow("ftp") << "ftp://example.com/SKILL.md" << false;
        QTest::newRow("leading blank") << " https://example.com/SKILL.md" << false;
        QTest::newRow("no scheme") << "example.com/SKILL.md" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("empty") << "" << false;
    }
    void addresses()
    {
        QFETCH(QString, address);
        QFETCH(bool, valid);
        QCOMPARE(SkillDownloadDialog::isValidURL(address), valid);
    }

    // The name, read by the scan's own reading of the front matter.
    void skillName_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << "---\nname: pdf\ndescription: d\n---\n" << "pdf";
        QTest::newRow("key case and blanks") << "---\nName:   pdf  \n---\n" << "pdf";
        QTest::newRow("double quotes keep inner blanks") << "---\nname: \"pdf tools\"\n---\n" << "pdf tools";
        QTest::newRow("mismatched quotes") << "---\nname: \"pdf'\n---\n" << "\"pdf'";
        QTest::newRow("only the first colon") << "---\nname: a: b\n---\n" << "a: b";
        QTest::newRow("before the block") << "name: early\n---\ndescription: d\n---\n" << "unknown";
        QTest::newRow("after the block") << "---\ndescription: d\n---\nname: late\n" << "unknown";
        QTest::newRow("key containing name") << "---\nskill-name: x\n---\n" << "unknown";
        QTest::newRow("no front matter") << "# 技能\n" << "unknown";
        QTest::newRow("empty value") << "---\nname:\n---\n" << "unknown";
        QTest::newRow("empty") << "" << "unknown";
        QTest::newRow("CRLF lines") << "---\r\nname: crlf\r\n---\r\n" << "crlf";
    }
    void skillName()
    {
        QFETCH(QString, content);
        QFETCH(QString, name);
        QCOMPARE(SkillDownloadDialog::extractSkillName(content), name);
    }

    void downloadsIntoANewFolder()
    {
        m_page->addDirectory(m_skills->path(), {});
        const QByteArray body = "---\nname: pdf-tools\ndescription: 处理 PDF\n---\n正文 ✓\n";
        m_server.route("/pdf/SKILL.md", ScriptedReply::text(body, 200, "text/markdown"));
        QCOMPARE(download(m_server.url("/pdf/SKILL.md")), QString());
        QStringList created = foldersOf(m_skills->path());
        created.removeAll("pdf");
        created.removeAll("xlsx");
        QCOMPARE(created.size(), 1);
        QVERIFY(QRegularExpression("^pdf-tools-([1-9][0-9]?|100)$").match(created.first()).hasMatch());
        QFile written(m_skills->filePath(created.first() + "/SKILL.md"));
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), body);
        // The success rescanned the directory and closed the dialog.
        QCOMPARE(m_state->skillDirectories().first().skills.size(), 3);
        QVERIFY(!m_page->download());
    }

    void downloadFailures_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::newRow("name climbing out") << QByteArray("---\nname: ../../evil\n---\n") << 200 << "保存失败: 技能名称无效";
        QTest::newRow("name with a separator") << QByteArray("---\nname: a/b\n---\n") << 200 << "保存失败: 技能名称无效";
        QTest::newRow("hidden name") << QByteArray("---\nname: .ssh\n---\n") << 200 << "保存失败: 技能名称无效";
        QTest::newRow("dot dot") << QByteArray("---\nname: ..\n---\n") << 200 << "保存失败: 技能名称无效";
        QTest::newRow("not UTF-8") << QByteArray("---\nname: \xff\xfe\n---\n") << 200 << "下载内容无效";
        QTest::newRow("error status") << QByteArray("---\nname: page\n---\n") << 404 << "下载失败: ";
        QTest::newRow("too large") << QByteArray(SkillDownloadDialog::kMaxBytes + 1, 'x') << 200 << "下载失败: 文件超过 1 MB";
    }
    void downloadFailures()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, error);
        m_page->addDirectory(m_skills->path(), {});
        const QStringList before = foldersOf(m_skills->path());
        const QStringList outside = foldersOf(QFileInfo(m_skills->path()).absolutePath());
        m_server.route("/SKILL.md", ScriptedReply::text(body, status, "text/markdown"));
        const QString got = download(m_server.url("/SKILL.md"));
        QVERIFY2(got.startsWith(error), qPrintable(got));
        // Nothing written, in the directory or beside it.
        QCOMPARE(foldersOf(m_skills->path()), before);
        QCOMPARE(foldersOf(QFileInfo(m_skills->path()).absolutePath()), outside);
        QVERIFY(m_page->download()); // the dialog stays open
    }

    void refusedConnection()
    {
        m_page->addDirectory(m_skills->path(), {});
        LoopbackServer closed;
        QVERIFY(closed.listen());
        const QString address = closed.url("/SKILL.md");
        closed.stop();
        QVERIFY(download(address).startsWith("下载失败: "));
    }

    // Every number of a name taken: nothing is overwritten.
    void existingFoldersAreKept()
    {
        m_page->addDirectory(m_skills->path(), {});
        for (int n = 1; n <= 100; ++n)
            writeSkill(m_skills->filePath(QStringLiteral("dup-%1").arg(n)), "dup", "旧的");
        m_server.route("/SKILL.md", ScriptedReply::text("---\nname: dup\n---\nnew\n", 200, "text/markdown"));
        QVERIFY(download(m_server.url("/SKILL.md")).startsWith("保存失败: "));
        for (int n = 1; n <= 100; ++n) {
            QFile f(m_skills->filePath(QStringLiteral("dup-%1/SKILL.md").arg(n)));
            QVERIFY(f.open(QIODevice::ReadOnly));
            QVERIFY(f.readAll().contains("旧的"));
        }
        // With 99 taken, the one free number is the one used.
        QVERIFY(QDir(m_skills->filePath("dup-42")).removeRecursively());
        QCOMPARE(download(m_server.url("/SKILL.md")), QString());
        QFile f(m_skills->filePath("dup-42/SKILL.md"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("---\nname: dup\n---\nnew\n"));
    }

    // Closed while the file is on its way: it still lands and the directory is rescanned.
    void closedDuringTheFetch()
    {
        m_page->addDirectory(m_skills->path(), {});
        ScriptedReply slow = ScriptedReply::text("---\nname: late\ndescription: d\n---\n", 200, "text/markdown");
        slow.headDelayMs = 300;
        m_server.route("/SKILL.md", slow);
        m_page->openDownload(directoryId());
        m_page->download()->setSkillUrl(m_server.url("/SKILL.md"));
        m_page->download()->downloadSkill();
        m_page->closeDownload();
        QVERIFY(!m_page->download());
        QTRY_COMPARE_WITH_TIMEOUT(m_state->skillDirectories().first().skills.size(), 3, 15000);
        QCOMPARE(m_page->closedDownloadError(), QString());
    }

    // Closed while the file is on its way, and then it cannot land (the directory's folder
    // replaced by a file: the tests may run as root, which a folder's permissions do not stop)
    // or the server refuses it: the page says why and names the address, until the next
    // download is opened.
    void closedDuringAFetchThatFails_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("folderBlocked");
        QTest::addColumn<QString>("error");
        QTest::newRow("folder cannot be written") << 200 << true << "保存失败: 无法创建文件夹 ";
        QTest::newRow("error status") << 404 << false << "下载失败: ";
    }
    void closedDuringAFetchThatFails()
    {
        QFETCH(int, status);
        QFETCH(bool, folderBlocked);
        QFETCH(QString, error);
        m_page->addDirectory(m_skills->path(), {});
        ScriptedReply slow = ScriptedReply::text("---\nname: late\ndescription: d\n---\n", status, "text/markdown");
        slow.headDelayMs = 300;
        m_server.route("/SKILL.md", slow);
        m_page->openDownload(directoryId());
        const QString address = m_server.url("/SKILL.md");
        m_page->download()->setSkillUrl(address);
        m_page->download()->downloadSkill();
        m_page->closeDownload();
        const QString folder = m_skills->path();
        const QString aside = folder + ".aside";
        auto restore = qScopeGuard([&] {
            QFile::remove(folder);
            QDir().rename(aside, folder);
        });
        if (folderBlocked) {
            QVERIFY(QDir().rename(folder, aside));
            QFile blocker(folder);
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!m_page->closedDownloadError().isEmpty(), 15000);
        const QString said = m_page->closedDownloadError();
        QVERIFY2(said.startsWith(error) && said.endsWith("（" + address + "）"), qPrintable(said));
        restore.dismiss();
        if (folderBlocked) {
            QVERIFY(QFile::remove(folder));
            QVERIFY(QDir().rename(aside, folder));
        }
        QCOMPARE(foldersOf(folder), (QStringList{"pdf", "xlsx"}));
        m_page->openDownload(directoryId());
        QCOMPARE(m_page->closedDownloadError(), QString());
    }
};

TEGU_TEST_MAIN(TestSkillsSettings)
#include "test_skills_settings.moc"
