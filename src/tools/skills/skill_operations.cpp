/*
 * Searches and changes lists of skill folders and reads skill texts from disk. Searching works on
 * the list passed in, while switching a skill or adding a folder goes through AppState. For a chat
 * request, the lengths of a skill's name and description choose its form, and the form decides the
 * line it gets. Loading goes from the skill to its directory, to that directory's bookmark and
 * then to the file, and ends in the whole text or nothing.
 */
#include "tools/skills/skill_operations.h"

#include "platform/bookmarks.h"
#include "platform/log.h"
#include "state/app_state.h"
#include "state/skill_manager.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

namespace tegu::skills {

namespace {
const QString kTag = QStringLiteral("[Skills] ");
void logSkills(const QString& text) { logLine(kTag + text); }
} // namespace

void addSkillDirectoryFromURL(AppState& state, const QUrl& url)
{
    const QString path = url.isLocalFile() ? url.toLocalFile() : url.path();
    std::optional<QByteArray> bookmark;
    // The bookmark is made while access is open. If access or creation fails, the folder is still
    // added, only without a bookmark.
    if (bookmarks::startAccessing(path)) {
        auto made = bookmarks::create(path);
        if (made)
            bookmark = std::move(made.value());
        else
            logSkills(QStringLiteral("创建技能目录书签失败: ") + made.error().text);
        bookmarks::stopAccessing(path);
    }
    state.addSkillDirectory(path, std::move(bookmark));
}

void setSkillEnabled(AppState& state, const QUuid& skillId, bool enabled)
{
    // Works on a copy that is handed back whole. The return must follow the move at once, as both
    // loops still refer into the moved list.
    QList<SkillDirectory> directories = state.skillDirectories();
    for (SkillDirectory& directory : directories) {
        for (Skill& skill : directory.skills) {
            if (skill.id == skillId) {
                skill.isEnabled = enabled;
                state.setSkillDirectories(std::move(directories));
                state.saveData();
                return;
            }
        }
    }
}

// Lengths count UTF-16 units and the limit itself still fits: a description of 1024 is Whole, one
// of 1025 is DescriptionCut. The name is tested first, so a name that is too long leaves the skill
// out whatever its description.
RequestForm requestForm(const Skill& skill)
{
    if (skill.name.size() > kMaxRequestNameChars)
        return RequestForm::LeftOut;
    return skill.description.size() > kMaxRequestDescriptionChars ? RequestForm::DescriptionCut : RequestForm::Whole;
}

QString requestLines(const QList<SkillDirectory>& directories)
{
    QString lines;
    for (const SkillDirectory& dir : directories) {
        for (const Skill& skill : dir.skills) {
            if (!skill.isEnabled)
                continue;
            switch (requestForm(skill)) {
            case RequestForm::LeftOut:
                break;
            case RequestForm::Whole:
                lines += skill.name + QStringLiteral(": ") + skill.description + QLatin1Char('\n');
                break;
            case RequestForm::DescriptionCut: {
                qsizetype end = kMaxRequestDescriptionChars;
                // This form means more than 1024 units, so index 1024 exists. If it holds a low
                // surrogate, its high half is at 1023; the cut then moves to 1023 and drops both.
                if (skill.description.at(end).isLowSurrogate())
                    --end; // not between the halves of a character
                lines += skill.name + QStringLiteral(": ");
                lines += QStringView(skill.description).first(end);
                lines += QStringLiteral("…\n");
                break;
            }
            }
        }
    }
    return lines;
}

QList<Skill> allSkills(const QList<SkillDirectory>& directories)
{
    QList<Skill> skills;
    for (const SkillDirectory& directory : directories)
        skills.append(directory.skills);
    return skills;
}

std::optional<Skill> findSkill(const QList<SkillDirectory>& directories, const QString& name)
{
    for (const SkillDirectory& directory : directories) {
        for (const Skill& skill : directory.skills) {
            if (skill.name == name)
                return skill;
        }
    }
    return std::nullopt;
}

std::optional<QString> loadSkillContent(const QList<SkillDirectory>& directories, const Skill& skill,
                                        QString* refusal)
{
    const auto directory = std::find_if(directories.cbegin(), directories.cend(),
                                        [&](const SkillDirectory& d) { return d.id == skill.directoryId; });
    if (directory == directories.cend()) {
        logSkills(QStringLiteral("Directory not found for skill: ") + skill.name);
        return std::nullopt;
    }

    // Access through the bookmark while the file is read; no bookmark is made here.
    QString accessed;
    // A bookmark that gives no access does not end the load: the file is still tried by its path.
    // accessed then stays empty, so nothing is released later.
    if (directory->bookmarkData) {
        const auto resolved = bookmarks::resolve(*directory->bookmarkData);
        if (!resolved)
            logSkills(QStringLiteral("Failed to resolve bookmark for loading: ") + resolved.error().text);
        else if (bookmarks::startAccessing(resolved.value().path))
            accessed = resolved.value().path;
    }
    // From here on each return passes through finish, which balances a successful startAccessing.
    // A new exit that skips it would leave the access open.
    auto finish = [&](std::optional<QString> text) {
        if (!accessed.isEmpty())
            bookmarks::stopAccessing(accessed);
        return text;
    };
    // Leaves refusal untouched, so that a caller can tell a plain failure from a refusal.
    auto failed = [&](const QString& error) {
        logSkills(QStringLiteral("加载技能内容失败: ") + error);
        return finish(std::nullopt);
    };

    // The reason goes to the caller, the error to the log.
    auto refused = [&](const QString& reason, const QString& error) {
        if (refusal)
            *refusal = reason;
        return failed(error);
    };

    QFile file;
    if (const auto error = openSkillFile(file, skill.path)) {
        if (error->kind == SkillFileError::Kind::outsideFolder)
            return refused(QStringLiteral("its SKILL.md leads out of the skill's folder"), error->text);
        return failed(error->text);
    }
    // The text goes to the model whole: a larger file is refused, never cut.
    const QString tooLarge = QStringLiteral("its SKILL.md is larger than 1 MB");
    if (file.size() > kMaxSkillFileBytes)
        return refused(tooLarge, QStringLiteral("\"%1\" is larger than 1 MB").arg(skill.path));
    // Asks for one byte past the limit: 1048576 bytes pass, while 1048577 prove the file too large
    // without reading the rest.
    const QByteArray bytes = file.read(kMaxSkillFileBytes + 1);
    if (file.error() != QFileDevice::NoError)
        return failed(file.errorString());
    if (bytes.size() > kMaxSkillFileBytes) // grew since
        return refused(tooLarge, QStringLiteral("\"%1\" is larger than 1 MB").arg(skill.path));
    // Stateless turns a character cut off at the end of the bytes into an error, instead of
    // keeping it for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return failed(QStringLiteral("\"%1\" is not UTF-8 text").arg(skill.path));
    return finish(std::move(text));
}

} // namespace tegu::skills
