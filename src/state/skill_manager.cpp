// Skill directories: adding, access through bookmarks, scanning and front matter.

#include "state/skill_manager.h"

#include "state/cache_manager.h"
#include "platform/bookmarks.h"
#include "platform/log.h"
#include "platform/text.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

namespace tegu {

namespace {

// Keeps the user's list of skill folders and turns each subfolder holding a "SKILL.md" into a
// skill record. Adding a folder appends an entry to AppState's list and then refreshes it by id;
// the refresh obtains access, scans the folder while that access is held, and merges the result
// with the skills already known. Access runs through a stored bookmark first and the plain path
// second, and what is learned on the way is written back to the entry. The scan hands each
// "SKILL.md" through an opening check, a bounded read, UTF-8 decoding and the front matter reader.
// Failures are logged and returned as empty results, so an unreadable folder leaves its former
// skills in place.
const QString kTag = QStringLiteral("[Skills] ");

void logSkills(const QString& text) { logLine(kTag + text); }

// Where a folder is reached: a relative path counts from the current folder.
QString folderPathOf(const QString& path)
{
    // An empty path is handed back as it is, so it is not resolved against the current folder.
    if (path.isEmpty())
        return path;
    return QFileInfo(path).absoluteFilePath();
}

// Joins with exactly one slash: "/a//" and "b" give "/a/b". The size check keeps the root's own
// slash, so "/" and "b" give "/b".
QString joinPath(const QString& folder, const QString& name)
{
    QString base = folder;
    while (base.size() > 1 && base.endsWith(QLatin1Char('/')))
        base.chop(1);
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    return base + name;
}

// Matches the ending alone, so the part ahead of it may vary; a path with a trailing slash does
// not match.
bool isDefaultSkillsFolder(const QString& path) { return path.endsWith(QStringLiteral("/com.tegu/skills")); }

// LF, VT, FF and CR form the range; NEL and the Unicode line and paragraph separators are tested
// singly.
bool isLineBreak(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

// Every break character ends a line, so "a\r\nb" gives "a", "" and "b". The empty extra line does
// no harm to the front matter reader, which skips lines without a colon.
QStringList splitLines(const QString& text)
{
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (isLineBreak(text.at(i))) {
            lines.append(text.mid(start, i - start));
            start = i + 1;
        }
    }
    // The rest after the last break is a line too, even when empty: n breaks give n + 1 lines.
    lines.append(text.mid(start));
    return lines;
}

// One layer of matching double quotes, else of matching single quotes.
QString unquote(const QString& value)
{
    for (const QChar quote : {QLatin1Char('"'), QLatin1Char('\'')}) {
        // A lone quote character both starts and ends the value, hence the size check: it becomes
        // empty text instead of a negative-length cut.
        if (value.startsWith(quote) && value.endsWith(quote))
            return value.size() >= 2 ? value.mid(1, value.size() - 2) : QString();
    }
    return value;
}

// Closes the folder on every way out of the scan. It must be made only once opendir has succeeded,
// since it closes without a null check.
struct DirCloser {
    DIR* dir;
    ~DirCloser() { ::closedir(dir); }
};

} // namespace

// Adds the folder even when no bookmark could be made; the entry then relies on its path. A
// bookmark passed in is stored unchanged, without trying the path.
void SkillManager::addSkillDirectory(const QString& path, std::optional<QByteArray> bookmarkData)
{
    if (!bookmarkData) {
        const QString folder = folderPathOf(path);
        if (bookmarks::startAccessing(folder)) {
            auto made = bookmarks::create(folder);
            if (made) {
                logSkills(QStringLiteral("Created bookmark from path: ") + path);
                bookmarkData = std::move(made.value());
            } else {
                logSkills(QStringLiteral("Failed to create bookmark from path: ") + made.error().text);
            }
            // Access is held only while the bookmark is made; the refresh below asks for it again.
            bookmarks::stopAccessing(folder);
        }
    }

    SkillDirectory directory;
    directory.id = QUuid::createUuid();
    directory.path = path;
    directory.createdAt = QDateTime::currentDateTimeUtc();
    directory.bookmarkData = std::move(bookmarkData);
    const QUuid id = directory.id;

    QList<SkillDirectory> list = m_state.m_skillDirectories;
    list.append(std::move(directory));
    // The entry has to be in the state's list before the refresh, which looks it up by id.
    m_state.setSkillDirectories(std::move(list));

    refreshSkillDirectory(id);
    // The refresh returns early when the folder cannot be reached or scanned, so the new entry is
    // saved here regardless.
    m_state.saveData();
}

// Can be called repeatedly: an entry with exactly the same path text ends it early. The check is
// made here because addSkillDirectory makes none.
void SkillManager::addDefaultSkillDirectory()
{
    const auto folder = CacheManager::shared().defaultSkillsDirectory();
    if (!folder) {
        logSkills(QStringLiteral("❌ 无法获取或创建默认技能目录"));
        return;
    }
    for (const SkillDirectory& directory : std::as_const(m_state.m_skillDirectories)) {
        if (directory.path == *folder)
            return;
    }
    logSkills(QStringLiteral("添加默认技能目录: ") + *folder);
    addSkillDirectory(*folder, std::nullopt);
}

// Runs body with the folder while access is held. True means that body ran, not that its work
// succeeded; false means the id is unknown or access was refused, and body was not called.
bool SkillManager::resolveSkillDirectoryAccess(const QUuid& directoryId,
                                               const std::function<void(const QString& folderPath)>& body)
{
    qsizetype index = -1;
    for (qsizetype i = 0; i < m_state.m_skillDirectories.size(); ++i) {
        if (m_state.m_skillDirectories.at(i).id == directoryId) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        logSkills(QStringLiteral("Directory not found"));
        return false;
    }
    // Path and bookmark are copied because keepBookmark changes the entry while both are still in
    // use.
    const QString path = m_state.m_skillDirectories.at(index).path;
    const std::optional<QByteArray> stored = m_state.m_skillDirectories.at(index).bookmarkData;

    // Writes through the index found above, so the list must keep its order until this is called;
    // each caller does so before body runs.
    auto keepBookmark = [&](QByteArray bytes) {
        m_state.m_skillDirectories[index].bookmarkData = std::move(bytes);
        m_state.listChanged(AppState::ListKey::skillDirectories);
    };
    // Expects access to have been started by the caller and gives it up as soon as body returns,
    // so body must finish its reading before returning and not put it off.
    auto runOn = [&](const QString& folder) {
        body(folder);
        bookmarks::stopAccessing(folder);
        return true;
    };

    // The application's own folder needs no grant.
    if (isDefaultSkillsFolder(path)) {
        body(folderPathOf(path));
        return true;
    }

    if (stored) {
        const auto resolved = bookmarks::resolve(*stored);
        // A bookmark that does not resolve is not final: control falls through to the plain path
        // below, as it does when access to the resolved folder is refused.
        if (!resolved) {
            logSkills(QStringLiteral("Failed to resolve bookmark: ") + resolved.error().text
                      + QStringLiteral(", will try direct path access"));
        } else if (!resolved.value().stale) {
            const QString folder = resolved.value().path;
            if (bookmarks::startAccessing(folder))
                return runOn(folder);
            logSkills(QStringLiteral("Failed to access bookmark URL, will try direct path access"));
        } else {
            const QString folder = resolved.value().path;
            logSkills(QStringLiteral("Bookmark is stale for directory: ") + path
                      + QStringLiteral(", will attempt to recreate"));
            // A stale bookmark still names a folder. Access comes first because the replacement is
            // made from that folder, and if making it fails the folder is still used this time.
            if (bookmarks::startAccessing(folder)) {
                auto fresh = bookmarks::create(folder);
                if (fresh) {
                    keepBookmark(std::move(fresh.value()));
                    logSkills(QStringLiteral("Successfully recreated bookmark for directory: ") + path);
                } else {
                    logSkills(QStringLiteral("Failed to recreate bookmark: ") + fresh.error().text);
                }
                return runOn(folder);
            }
            logSkills(QStringLiteral("Failed to access bookmark URL, will try direct path access"));
        }
    }

    const QString folder = folderPathOf(path);
    if (!bookmarks::startAccessing(folder)) {
        logSkills(QStringLiteral("Unable to access directory: ") + path);
        logSkills(QStringLiteral("Please remove and re-add this directory in Skills settings to restore access "
                                 "permissions"));
        return false;
    }
    // The bookmark is made while access is held and replaces the one that did not work. Failure
    // here only means the next call starts from the old state again.
    auto made = bookmarks::create(folder);
    if (made) {
        keepBookmark(std::move(made.value()));
        logSkills(QStringLiteral("Successfully created bookmark from direct path access: ") + path);
    } else {
        logSkills(QStringLiteral("Failed to create bookmark from direct path: ") + made.error().text);
    }
    return runOn(folder);
}

// Replaces an entry's skills with those found on disk. Skills no longer found disappear, while a
// failed access or scan changes none of them.
void SkillManager::refreshSkillDirectory(const QUuid& directoryId)
{
    qsizetype index = -1;
    for (qsizetype i = 0; i < m_state.m_skillDirectories.size(); ++i) {
        if (m_state.m_skillDirectories.at(i).id == directoryId) {
            index = i;
            break;
        }
    }
    if (index < 0)
        return;
    const QString storedPath = m_state.m_skillDirectories.at(index).path;

    // Stays empty when the scan fails, which is different from a list with no skills: the latter
    // clears the entry, the former must not.
    std::optional<QList<Skill>> found;
    const bool reached = resolveSkillDirectoryAccess(
        directoryId, [&](const QString& folder) { found = scanSkillDirectory(folder, directoryId, storedPath); });
    if (!reached || !found)
        return;

    // A skill found again at the same path keeps its id and its switch.
    const QList<Skill>& before = m_state.m_skillDirectories.at(index).skills;
    // Name and description come from the new scan. The match is on the full file path, so a folder
    // now reached under another path gives its skills new ids and switches them on.
    for (Skill& skill : *found) {
        const auto old = std::find_if(before.cbegin(), before.cend(),
                                      [&](const Skill& known) { return known.path == skill.path; });
        if (old != before.cend()) {
            skill.id = old->id;
            skill.isEnabled = old->isEnabled;
        }
    }
    m_state.m_skillDirectories[index].skills = std::move(*found);
    m_state.listChangedAndSaved(AppState::ListKey::skillDirectories);
}

// Looks one level deep for "SKILL.md". An error in reading the folder gives up the whole scan, so
// a partial list is not taken for the complete one; a file that does not parse costs only its own
// skill. The path argument serves the log line, folderPath is what is opened.
std::optional<QList<Skill>> SkillManager::scanSkillDirectory(const QString& folderPath, const QUuid& directoryId,
                                                             const QString& path) const
{
    auto failed = [](int error) -> std::optional<QList<Skill>> {
        logSkills(QStringLiteral("扫描技能目录失败: ") + qt_error_string(error));
        return std::nullopt;
    };

    const QByteArray folderName = QFile::encodeName(folderPath);
    DIR* dir = ::opendir(folderName.constData());
    if (!dir)
        return failed(errno);
    const DirCloser closer{dir};

    QList<Skill> skills;
    for (;;) {
        // readdir returns null both at the end and on error; only errno tells them apart, so it is
        // cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0)
                return failed(errno);
            break;
        }
        // Hidden entries (and "." and "..") are not looked at.
        if (entry->d_name[0] == '.')
            continue;
        const QString entryPath = joinPath(folderPath, QFile::decodeName(entry->d_name));
        // The entry's own kind: a link to a folder is not a folder.
        bool isDirectory = false;
        // Some file systems do not report the kind in the entry, so it is asked for separately;
        // lstat keeps to the link itself, in line with d_type.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info;
            if (::lstat(QFile::encodeName(entryPath).constData(), &info) != 0)
                return failed(errno);
            isDirectory = S_ISDIR(info.st_mode);
        } else {
            isDirectory = entry->d_type == DT_DIR;
        }
        if (!isDirectory)
            continue;
        const QString skillFile = joinPath(entryPath, QStringLiteral("SKILL.md"));
        if (!QFileInfo::exists(skillFile))
            continue;
        if (auto skill = parseSkillFile(skillFile, directoryId))
            skills.append(std::move(*skill));
    }

    logSkills(QStringLiteral("Successfully scanned directory: ") + path + QStringLiteral(", found ")
              + QString::number(skills.size()) + QStringLiteral(" skill(s)"));
    return skills;
}

// An empty result means success, with the file open and positioned at its start; a value is the
// reason for refusal. The checks before opening sort out what must not be opened, the one after it
// looks at where the open file lies.
std::optional<SkillFileError> openSkillFile(QFile& file, const QString& path)
{
    using Kind = SkillFileError::Kind;
    const QString folder = QFileInfo(path).absolutePath();
    struct stat folderInfo;
    if (::lstat(QFile::encodeName(folder).constData(), &folderInfo) == 0 && S_ISLNK(folderInfo.st_mode))
        return SkillFileError{Kind::outsideFolder,
                              QStringLiteral("\"%1\" leads out of its skill folder, a link").arg(path)};
    // Only regular files are read: a pipe or a device would block or never end.
    const QFileInfo info(path);
    // A missing file passes this test on purpose and fails at open, which supplies the system's
    // own error text.
    if (info.exists() && !info.isFile())
        return SkillFileError{Kind::unreadable, QStringLiteral("\"%1\" is not a regular file").arg(path)};
    file.setFileName(path);
    if (!file.open(QIODevice::ReadOnly))
        return SkillFileError{Kind::unreadable, file.errorString()};
    // Where the opened file is, links followed: what was opened is checked, so a link changed
    // in between cannot lead elsewhere.
    QString real = QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(file.handle()));
    // Without a usable /proc entry the path is resolved by name instead.
    if (real.isEmpty())
        real = info.canonicalFilePath();
    QString inside = QFileInfo(folder).canonicalFilePath();
    // The closing slash makes the prefix test stop at a folder boundary: "/s/a/" does not match
    // "/s/ab/SKILL.md".
    if (!inside.endsWith(QLatin1Char('/')))
        inside += QLatin1Char('/');
    // A folder that cannot be resolved leaves just "/", which every absolute path would match; the
    // size check refuses it.
    if (inside.size() < 2 || !real.startsWith(inside)) {
        file.close();
        return SkillFileError{Kind::outsideFolder, QStringLiteral("\"%1\" leads out of its skill folder").arg(path)};
    }
    return std::nullopt;
}

// Text before the first "---" is skipped, so content without that line yields neither field.
// Without a second "---" reading runs to the end of the content.
SkillFrontMatter parseSkillFrontMatter(const QString& content)
{
    SkillFrontMatter out;
    bool inside = false;
    for (const QString& rawLine : splitLines(content)) {
        const QString line = text::trimWhitespace(rawLine);
        if (line == QStringLiteral("---")) {
            if (inside)
                break;
            inside = true;
            continue;
        }
        if (!inside)
            continue;
        // Only the first colon separates, so "description: use: a" gives the value "use: a".
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0)
            continue;
        const QString key = text::trimWhitespace(line.left(colon)).toLower();
        // Blanks are dropped before the quotes, so those inside quotes survive.
        const QString value = unquote(text::trimWhitespace(line.mid(colon + 1)));
        if (key == QStringLiteral("name")) {
            out.name = value;
        } else if (key == QStringLiteral("description")) {
            out.description = value;
        } else if (key == QStringLiteral("deacription")) {
            // Stays set even if a correctly spelled line follows and replaces the value.
            out.misspelledDescription = true;
            out.description = value;
        }
    }
    return out;
}

// Gives no skill when the file cannot be opened, read or decoded, each of which is logged, or when
// name or description is missing, which is not. A key with an empty value counts as present.
std::optional<Skill> SkillManager::parseSkillFile(const QString& path, const QUuid& directoryId) const
{
    auto failed = [](const QString& error) -> std::optional<Skill> {
        logLine(QStringLiteral("解析技能文件失败: ") + escapedForLog(error));
        return std::nullopt;
    };

    QFile file;
    if (const auto error = openSkillFile(file, path))
        return failed(error->text);
    // The front matter is looked for in the first megabyte only.
    const QByteArray bytes = file.read(AppState::kSkillFileReadLimit);
    if (file.error() != QFileDevice::NoError)
        return failed(file.errorString());
    // Asked after the read: a file of exactly the limit's size still counts as whole. For a whole
    // file, an unfinished character at the end is an error; for a cut one, such as "é" (C3 A9)
    // split after C3, it is not.
    const bool whole = file.atEnd();
    // A file cut at the limit may end inside a character; that part is left undecoded.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           whole ? QStringDecoder::Flag::Stateless : QStringDecoder::Flag::Default);
    // Converting to QString is what runs the decoder, so hasError means something only after this
    // line.
    const QString content = decoder.decode(bytes);
    if (decoder.hasError())
        return failed(QStringLiteral("\"%1\" is not UTF-8 text").arg(path));

    const SkillFrontMatter front = parseSkillFrontMatter(content);
    if (front.misspelledDescription)
        logSkills(QStringLiteral("Warning: 'deacription' typo found in ") + path
                  + QStringLiteral(". Please use 'description' instead."));
    const std::optional<QString>& name = front.name;
    const std::optional<QString>& description = front.description;
    if (!name || !description)
        return std::nullopt;

    Skill skill;
    // A provisional id: the refresh puts the former id and switch back when the path was known
    // before.
    skill.id = QUuid::createUuid();
    skill.name = *name;
    skill.description = *description;
    skill.path = path;
    skill.directoryId = directoryId;
    skill.isEnabled = true;
    return skill;
}

} // namespace tegu
