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
