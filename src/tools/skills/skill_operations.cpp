#include "tools/skills/skill_operations.h"

#include "platform/bookmarks.h"
#include "platform/log.h"
#include "state/app_state.h"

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

std::optional<QString> loadSkillContent(const QList<SkillDirectory>& directories, const Skill& skill)
{
    const auto directory = std::find_if(directories.cbegin(), directories.cend(),
                                        [&](const SkillDirectory& d) { return d.id == skill.directoryId; });
    if (directory == directories.cend()) {
        logSkills(QStringLiteral("Directory not found for skill: ") + skill.name);
        return std::nullopt;
    }

    // Access through the bookmark while the file is read; no bookmark is made here.
    QString accessed;
    if (directory->bookmarkData) {
        const auto resolved = bookmarks::resolve(*directory->bookmarkData);
        if (!resolved)
            logSkills(QStringLiteral("Failed to resolve bookmark for loading: ") + resolved.error().text);
        else if (bookmarks::startAccessing(resolved.value().path))
            accessed = resolved.value().path;
    }
    auto finish = [&](std::optional<QString> text) {
        if (!accessed.isEmpty())
            bookmarks::stopAccessing(accessed);
        return text;
    };
    auto failed = [&](const QString& error) {
        logSkills(QStringLiteral("加载技能内容失败: ") + error);
        return finish(std::nullopt);
    };

    // Only regular files: a pipe or a device put in place of the file would block or never end.
    const QFileInfo info(skill.path);
    if (info.exists() && !info.isFile())
        return failed(QStringLiteral("\"%1\" is not a regular file").arg(skill.path));
    QFile file(skill.path);
    if (!file.open(QIODevice::ReadOnly))
        return failed(file.errorString());
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return failed(file.errorString());
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return failed(QStringLiteral("\"%1\" is not UTF-8 text").arg(skill.path));
    return finish(std::move(text));
}

} // namespace tegu::skills
