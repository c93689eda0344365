#pragma once
// Skill directories: adding, scanning and reaching them.
// AppState forwards these operations here; the lists stay AppState's, changed through it.

#include "state/app_state.h"

#include <QFile>

namespace tegu {

// Why a skill's "SKILL.md" was not opened.
struct SkillFileError {
    enum class Kind {
        unreadable,    // missing, not a regular file, or not readable
        outsideFolder, // leads out of its skill folder through a link, or the folder is a link
    };
    Kind kind;
    QString text;
};

// Opens a skill's "SKILL.md" for reading: a regular file that stays inside its skill folder
// once links are followed, in a skill folder that is no link itself.
std::optional<SkillFileError> openSkillFile(QFile& file, const QString& path);

// The front matter of a "SKILL.md": the lines between the first two "---" lines, each a key,
// ":" and a value (blanks around both dropped, one layer of matching quotes taken off the
// value); a later line of the same key wins. The one reading of it, for the scan and the
// download alike.
struct SkillFrontMatter {
    std::optional<QString> name;
    std::optional<QString> description;
    bool misspelledDescription = false; // given as "deacription", read all the same
};
SkillFrontMatter parseSkillFrontMatter(const QString& content);

class SkillManager {
public:
    explicit SkillManager(AppState& state)
        : m_state(state)
    {
    }

    void addSkillDirectory(const QString& path, std::optional<QByteArray> bookmarkData);
    void addDefaultSkillDirectory();
    bool resolveSkillDirectoryAccess(const QUuid& directoryId,
                                     const std::function<void(const QString& folderPath)>& body);
    void refreshSkillDirectory(const QUuid& directoryId);
    std::optional<QList<Skill>> scanSkillDirectory(const QString& folderPath, const QUuid& directoryId,
                                                   const QString& path) const;
    std::optional<Skill> parseSkillFile(const QString& path, const QUuid& directoryId) const;

private:
    AppState& m_state;
};

} // namespace tegu
